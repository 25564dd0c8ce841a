"""Reader of in-memory TensorFlow graphs: the part of the graph its outputs are computed
from is converted by TensorFlow's own TFLite converter and the result read by the TFLite
reader."""

from ._tf_graph import Cut, check_nodes, one_output_each
from ._tf_inputs import (DEFAULT_SHAPE, check_tensor_names, fit_default_shape, names_to_convert, outputs_taken_line,
                         split_names, tensor_specs)


class TensorflowImporter:
    """`default_shape` None: none given; the built-in one fills the extents the inputs
    leave open, as a given one does (see fit_default_shape)."""

    def __init__(self, graph, default_shape=None, user_ops=None, subgraph_names=None):
        self.graph = graph
        self._default_shape_given = default_shape is not None
        self.default_shape = default_shape if default_shape is not None else list(DEFAULT_SHAPE)
        self.user_ops = user_ops if user_ops is not None else []
        self.subgraph_names = subgraph_names if subgraph_names is not None else []
        # Where the conversion object read the graph from, for its errors.
        self.origin = "the TensorFlow graph"
        # The inputs whose open extents the default filled, as the other readers name them.
        self.filled_inputs = []

    def _input_shapes(self, names):
        """The shape to convert each input for, where the graph leaves extents of it open
        or does not say: its stated extents, and default_shape's where it leaves them open.
        Each input the default fills is named in one line."""
        placeholders = {n.name for n in self.graph.node if n.op.startswith("Placeholder")}
        shapes = {}
        for name, (extents, _dtype) in tensor_specs(self.graph, names).items():
            if extents is not None and None not in extents:
                continue
            shapes[name], line = fit_default_shape(self.default_shape, self._default_shape_given, name, extents,
                                                   cut=name not in placeholders)
            self.filled_inputs.append(name)
            print(line)
        return shapes

    def run(self):
        from .tf_bridge import quiet_tensorflow, tflite_converter_from_frozen_graph
        from .tflite_frontend import TFLiteImporter

        check_nodes(self.graph, self.origin)
        inputs, outputs = names_to_convert(self.graph, self.subgraph_names, self.origin)
        check_tensor_names(self.graph, inputs, outputs)
        given = [bool(names) for names in split_names(self.subgraph_names)]
        if not given[1]:
            print(outputs_taken_line(self.origin, outputs))
        cut = Cut(self.graph, self.origin, inputs, outputs, given)
        with quiet_tensorflow():
            cut.check()
            shapes = self._input_shapes(inputs)
            with cut.file() as path, cut.converting():
                converter = tflite_converter_from_frozen_graph(path, inputs, outputs, shapes)
                model = converter.convert()
        return TFLiteImporter(one_output_each(model, outputs, self.origin)).run()
