"""The conversion object's attributes are the caller's own objects, read when the code
runs, and its passes are looked up on the object by name when their step comes."""

import numpy as np
import pytest

import orvane_ovm.optimizer as optimizer
from orvane_ovm._core import LayerGraph
from orvane_ovm.optimizer import OrvaneOptimizer


class ListReader:
    """A reader whose run() hands over its own graph and name lists."""

    def __init__(self):
        self.graph = LayerGraph()
        self.graph.add_node("in", op="external", output_shape=[1, 4])
        self.graph.add_node("r", op="relu", x="in", output_shape=[1, 4])
        self.graph.add_edge("in", "r")
        self.inputs, self.outputs = ["in"], ["r"]

    def run(self):
        return self.graph, self.inputs, self.outputs


class Stub(OrvaneOptimizer):
    def get_importer(self, *args):
        self.importer = ListReader()


def schedule_names():
    return [row[0] for row in optimizer._schedule()]


# --- options ---------------------------------------------------------------------------

def test_options_are_kept_as_given_and_read_when_the_gates_are_tested():
    skips, target = [], ["armv8"]
    o = Stub("m", skip_optimizations=skips, panel_shuffle=target, transpose_conv_filter_datatype=5,
             quant_tensor=1, activation_datatype="uint8")
    assert o.skip_optimizations is skips and o.panel_shuffle is target
    assert o.transpose_conv_filter_datatype == 5 and type(o.transpose_conv_filter_datatype) is int
    assert o.quant_tensor == 1 and type(o.quant_tensor) is int
    steps = o._open_steps()
    assert {"relu6_optimization", "fold_padding_optimization", "panel_shuffle_optimization",
            "adjust_transpose_conv_filter_datatype", "to_tensor_quant"} <= set(steps)

    skips.append("relu6")                     # the caller's list, after construction
    o.skip_optimizations.append("fold_pad")   # the attribute itself
    o.panel_shuffle = []
    o.activation_datatype = b"uint8"          # not the string: never equal to it
    o.transpose_conv_filter_datatype = "none"
    o.quant_tensor = 0
    closed = {"relu6_optimization", "fold_padding_optimization", "panel_shuffle_optimization",
              "force_activations_to_uint8", "adjust_transpose_conv_filter_datatype", "to_tensor_quant"}
    assert not closed & set(o._open_steps())

    o.skip_optimizations = {"quant_pool"}     # any collection of keys
    assert "quantize_pool" not in o._open_steps() and "relu6_optimization" in o._open_steps()


def test_a_pass_sees_the_option_value_itself(capsys):
    o = Stub("m", transpose_conv_filter_datatype=5)
    o.adjust_transpose_conv_filter_datatype()
    assert capsys.readouterr().out == "Cannot adjust transpose convolution filter to 5 currently.\n"


@pytest.mark.parametrize("field,value,error,text", [
    ("input_type", None, ValueError, "input_type must be one of 'none', 'float32', 'int8' or 'uint8', not None"),
    ("output_type", "INT8", ValueError, "output_type must be one of 'none', 'float32', 'int8' or 'uint8', not 'INT8'"),
    ("skip_optimizations", 4, TypeError, "skip_optimizations must be a list of pass keys, not int"),
    # A plain string would be read character by character and skip nothing.
    ("skip_optimizations", "conv_mul4", TypeError, "skip_optimizations must be a list of pass keys, not str"),
    ("orig_outputs", ["r", 3], TypeError, "orig_outputs must be a list of layer names, found int"),
    ("relabeled_names", ["a"], TypeError, "relabeled_names must map layer names to layer names, not list"),
])
def test_unusable_attributes_are_refused_when_a_run_reads_them(field, value, error, text):
    o = Stub("m")
    setattr(o, field, value)
    with pytest.raises(error) as err:
        o.optimize()
    assert str(err.value) == text and o.optimized is False


@pytest.mark.parametrize("table,text", [
    ([("in", np.zeros(1))], "tensor_dict must map layer names to arrays, not list"),
    ({1: np.zeros(1)}, "tensor_dict must map layer names to arrays, found the key 1"),
])
def test_a_constant_table_is_refused_when_set_unless_it_maps_names(table, text):
    o = Stub("m")
    before = o.tensor_dict
    with pytest.raises(TypeError) as err:
        o.tensor_dict = table
    assert str(err.value) == text and o.tensor_dict is before
    o.tensor_dict = {"w": [1.5, 2.5]}
    assert list(o.tensor_dict) == ["w"] and o.tensor_dict["w"].tolist() == [1.5, 2.5]


# --- name lists --------------------------------------------------------------------------

def test_reader_lists_are_kept_and_a_pass_changes_them_in_place():
    o = Stub("m")
    reader = o.importer
    assert o.orig_inputs is reader.inputs and o.orig_outputs is reader.outputs
    o.optimize()
    assert o.orig_outputs is reader.outputs


def dequantized_outputs():
    g = LayerGraph()
    q = dict(quant_scale=np.array([0.5], np.float32), zero_point=np.array([3], np.int8), quant_axis=0,
             datatype=np.int8)
    g.add_node("Q", op="conv", output_shape=[2], **q)
    g.add_node("P", op="dequant", x="Q", datatype=np.float32, output_shape=[2])
    g.add_node("Q2", op="conv", output_shape=[2], **q)
    g.add_node("P2", op="dequant", x="Q2", datatype=np.float32, output_shape=[2])
    g.add_edge("Q", "P")
    g.add_edge("Q2", "P2")
    return g


def test_an_output_appended_by_the_caller_reaches_the_pass():
    outputs = ["P"]
    o = OrvaneOptimizer._from_graph(dequantized_outputs(), [], outputs)
    o.orig_outputs.append("P2")
    o.output_type = "int8"
    o.adjust_output_type()
    # Both dequantize outputs were dropped for their int8 inputs, in the caller's list.
    assert o.orig_outputs is outputs and outputs == ["Q", "Q2"]
    assert "P2" not in o.ox_nx_graph


def normalization_output():
    g = LayerGraph()
    g.add_node("in", op="external", output_shape=[1, 4, 4, 2])
    for key, value in dict(mean=0.0, variance=1.0, scale=2.0, offset=4.0, epsilon=0.001).items():
        g.add_node("bn_" + key, op="constant", output_shape=[1], np_tensor=np.array([value], np.float32))
    g.add_node("bn", op="batch_normalization", input="in", output_shape=[1, 4, 4, 2],
               **{k: "bn_" + k for k in ("mean", "variance", "scale", "offset", "epsilon")})
    for src in ("in", "bn_mean", "bn_variance", "bn_scale", "bn_offset", "bn_epsilon"):
        g.add_edge(src, "bn")
    return g


def test_relabels_go_both_ways_through_the_callers_dict():
    o = OrvaneOptimizer._from_graph(normalization_output(), ["in"], ["bn"])
    relabeled = o.relabeled_names
    relabeled["earlier"] = "gone"
    o.batchnorm_removal_optimization()
    assert o.relabeled_names is relabeled and relabeled == {"earlier": "gone", "bn": "bn_add"}
    assert o.orig_outputs == ["bn_add"]

    g = LayerGraph()
    g.add_node("A", op="relu")
    g.add_node("B", op="relu")
    g.add_node("p", op="max_pool", alt_input="A")
    o = OrvaneOptimizer._from_graph(g, [], [])
    o.relabeled_names["A"] = "B"
    o.update_alt_inputs()
    assert o.ox_nx_graph.nodes["p"]["alt_input"] == "B"


# --- passes looked up by name --------------------------------------------------------------

def test_every_step_calls_the_method_of_its_name_on_the_object():
    o = Stub("m")
    calls = []
    for name in schedule_names():
        setattr(o, name, lambda name=name: calls.append(name))
    o.optimize()
    # The default gates, in schedule order; built or not, the object's method runs.
    assert calls == o._open_steps() and len(calls) == 31
    assert o.optimized is True
    o.optimize()
    assert len(calls) == 31


class Overriding(Stub):
    def const_unary_binary_optimization(self):
        self.log.append("const")
        # Gates are tested when their step comes: these close step 29 and open step 37.
        self.skip_optimizations.append("fold_pad")
        self.quant_tensor = True
        self.orig_outputs.append("in")

    def fold_padding_optimization(self):
        self.log.append("fold_pad")

    def to_tensor_quant(self):
        self.log.append(("to_tensor", list(self.orig_outputs)))


def test_a_subclass_pass_runs_in_its_step_and_later_gates_see_its_changes():
    o = Overriding("m")
    o.log = []
    o.optimize()
    assert o.log == ["const", ("to_tensor", ["r", "in"])]


def test_a_failing_pass_stops_the_schedule_and_the_next_run_starts_over():
    o = Stub("m")
    calls = []

    def first():
        calls.append("first")

    def failing():
        calls.append("relu6")
        if calls.count("relu6") == 1:
            raise ValueError("bad layer")

    o.const_unary_binary_optimization = first
    o.relu6_optimization = failing
    o.rsqrt_eps_optimization = lambda: calls.append("after")
    with pytest.raises(ValueError, match="bad layer"):
        o.optimize()
    assert calls == ["first", "relu6"] and o.optimized is False
    o.optimize()
    assert calls == ["first", "relu6", "first", "relu6", "after"] and o.optimized is True


def test_the_writer_runs_the_objects_schedule_and_reads_the_lists_it_left():
    from orvane_ovm.model_writer import OrvaneExporter
    from writer_support import decode_model

    class Scheduled(Stub):
        def optimize_network(self):
            self.calls.append("schedule")
            self.orig_outputs.append("in")

    o = Scheduled("m")
    o.calls = []
    model = decode_model(OrvaneExporter(o, "model", mem_map=False).run())
    assert o.calls == ["schedule"] and o.optimized is True
    names = [layer["name"] for layer in model["layers"]]
    assert [names[i] for i in model["outputs"]] == ["r", "in"]
