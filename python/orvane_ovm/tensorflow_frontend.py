"""Reader of in-memory TensorFlow graphs: the graph is converted by TensorFlow's own
TFLite converter and the result read by the TFLite reader."""

import os
import tempfile

from ._tf_inputs import (DEFAULT_SHAPE, check_tensor_names, fit_default_shape, missing_names_error,
                         placeholder_extents, unread_nodes)

_SKIP_OUTPUT_OPS = {"Const", "NoOp", "Assert", "Identity"}


class TensorflowImporter:
    def __init__(self, graph, default_shape=None, user_ops=None, subgraph_names=None):
        self.graph = graph
        self.default_shape = default_shape if default_shape is not None else list(DEFAULT_SHAPE)
        self.user_ops = user_ops if user_ops is not None else []
        self.subgraph_names = subgraph_names if subgraph_names is not None else []

    def _names(self):
        if self.subgraph_names:
            return list(self.subgraph_names[0]), list(self.subgraph_names[1])
        inputs = [n.name for n in self.graph.node if n.op == "Placeholder"]
        return inputs, unread_nodes(self.graph, _SKIP_OUTPUT_OPS | {"Placeholder"})

    def _input_shapes(self, name):
        """The shape to convert the first input for, where the graph leaves extents of it
        open: default_shape fills those, and only those."""
        extents = placeholder_extents(self.graph, name)
        if extents is None:
            return {name: list(self.default_shape)}
        if None not in extents:
            return {}
        return {name: fit_default_shape(self.default_shape, name, extents)}

    def run(self):
        from .tf_bridge import quiet_tensorflow, tflite_converter_from_frozen_graph
        from .tflite_frontend import TFLiteImporter

        inputs, outputs = self._names()
        if self.subgraph_names:
            check_tensor_names(self.graph, inputs, outputs)
        if not inputs or not outputs:
            raise missing_names_error(self.graph)
        shapes = self._input_shapes(inputs[0])
        with tempfile.TemporaryDirectory() as tmp, quiet_tensorflow():
            path = os.path.join(tmp, "graph.pb")
            with open(path, "wb") as f:
                f.write(self.graph.SerializeToString())
            converter = tflite_converter_from_frozen_graph(path, inputs, outputs, shapes)
            model = converter.convert()
        return TFLiteImporter(model).run()
