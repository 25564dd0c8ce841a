"""Reader of in-memory TensorFlow graphs: the graph is converted by TensorFlow's own
TFLite converter and the result read by the TFLite reader."""

import os
import tempfile

_SKIP_OUTPUT_OPS = {"Const", "NoOp", "Assert", "Identity"}


class TensorflowImporter:
    def __init__(self, graph, default_shape=None, user_ops=None, subgraph_names=None):
        self.graph = graph
        self.default_shape = default_shape if default_shape is not None else [1, 224, 224, 3]
        self.user_ops = user_ops if user_ops is not None else []
        self.subgraph_names = subgraph_names if subgraph_names is not None else []

    def _names(self):
        if self.subgraph_names:
            return list(self.subgraph_names[0]), list(self.subgraph_names[1])
        consumed = set()
        for node in self.graph.node:
            for name in node.input:
                consumed.add(name.lstrip("^").split(":")[0])
        inputs = [n.name for n in self.graph.node if n.op == "Placeholder"]
        outputs = [n.name for n in self.graph.node
                   if n.name not in consumed and n.op not in _SKIP_OUTPUT_OPS | {"Placeholder"}]
        return inputs, outputs

    def _open_shape(self, name):
        for node in self.graph.node:
            if node.name == name and "shape" in node.attr:
                shape = node.attr["shape"].shape
                return shape.unknown_rank or any(d.size < 0 for d in shape.dim)
        return True

    def run(self):
        from .tf_bridge import quiet_tensorflow, tflite_converter_from_frozen_graph
        from .tflite_frontend import TFLiteImporter

        inputs, outputs = self._names()
        if not inputs or not outputs:
            raise ValueError("the TensorFlow graph has no input or no output to convert: give the names of the "
                             "tensors to start and end at in subgraph_names")
        with tempfile.TemporaryDirectory() as tmp, quiet_tensorflow():
            path = os.path.join(tmp, "graph.pb")
            with open(path, "wb") as f:
                f.write(self.graph.SerializeToString())
            # default_shape fills in only an input shape the graph leaves open.
            shapes = {inputs[0]: list(self.default_shape)} if self._open_shape(inputs[0]) else {}
            converter = tflite_converter_from_frozen_graph(path, inputs, outputs, shapes)
            model = converter.convert()
        return TFLiteImporter(model).run()
