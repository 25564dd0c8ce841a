"""The MMdnn layer handlers: model inputs, convolution, batch normalization, pooling,
fully connected, concatenation, n-ary sum, softmax and log-softmax, on IR models from
tests/fixtures/mmdnn (make_mmdnn_layer_fixtures.py), and a small CNN converted end to
end into an OVM file."""

import os

import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane.engine.errors import ShapePropagationError
from orvane_ovm.mmdnn_frontend import MMdnnImporter
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer
from writer_support import decode_model

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn")
OP_NAMES = {v: k for k, v in vars(ovmx.Op).items() if not k.startswith("_")}


def fixture(name):
    return os.path.join(FIXTURES, name)


def run(name):
    return MMdnnImporter(fixture(name)).run()


def rec(g, name):
    return dict(g.nodes[name])


def stored(name):
    return np.load(fixture(name + ".npy"), allow_pickle=True).item()


# --- a small CNN -----------------------------------------------------------------------


def test_small_cnn_imports_into_layers():
    g, inputs, outputs = run("small_cnn")
    w = stored("small_cnn")
    assert inputs == ["input"] and outputs == ["prob"]
    assert rec(g, "input") == {"op": "external", "shape": [1, 8, 8, 3], "output_shape": [1, 8, 8, 3]}

    conv1 = rec(g, "conv1")
    assert conv1 == {"op": "conv", "input": "input", "filter": "conv1_filter", "stride": [1, 1],
                     "dilation": [1, 1], "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0], "groups": 1,
                     "bias": "conv1_bias", "output_shape": [1, 8, 8, 4]}
    np.testing.assert_array_equal(g.nodes["conv1_filter"]["np_tensor"], w["conv1"]["weights"])
    np.testing.assert_array_equal(g.nodes["conv1_bias"]["np_tensor"], w["conv1"]["bias"])
    assert g.nodes["conv1_filter"]["dtype"] is np.float32
    assert list(g.predecessors("conv1")) == ["conv1_filter", "conv1_bias", "input"]

    bn = rec(g, "bn")
    assert bn == {"op": "batch_normalization", "input": "conv1", "mean": "bn_mean", "variance": "bn_var",
                  "offset": "bn_offset", "scale": "bn_scale", "epsilon": "bn_eps",
                  "output_shape": [1, 8, 8, 4], "data_format": "NHWC"}
    for suffix, key in (("_scale", "scale"), ("_offset", "bias"), ("_mean", "mean"), ("_var", "var")):
        np.testing.assert_array_equal(g.nodes["bn" + suffix]["np_tensor"], w["bn"][key])
    eps = g.nodes["bn_eps"]["np_tensor"]
    assert eps.dtype == np.float64 and eps.shape == (1,) and eps[0] == np.float32(0.001)
    assert list(g.predecessors("bn")) == ["bn_scale", "bn_offset", "bn_mean", "bn_var", "bn_eps", "conv1"]

    assert rec(g, "pool") == {"op": "max_pool", "input": "relu", "size": [1, 2, 2, 1], "stride": [1, 2, 2, 1],
                              "dilation": [1, 1, 1, 1], "head": [0, 0, 0, 0], "tail": [0, 0, 0, 0],
                              "output_shape": [1, 4, 4, 4]}
    # Global pooling takes its window from the input, whatever kernel_shape says.
    assert rec(g, "gap")["op"] == "avg_pool" and rec(g, "gap")["size"] == [1, 4, 4, 1]

    # The dilated filter is spread over its 5x5 window, taps two apart, zeros
    # between; the layer then spreads nothing more.
    conv2 = rec(g, "conv2")
    assert conv2["dilation"] == [1, 1] and conv2["bias"] == 0.0 and conv2["input"] == "pool"
    spread = g.nodes["conv2_filter"]["np_tensor"]
    expected = np.zeros((5, 5, 4, 4), np.float32)
    expected[::2, ::2] = w["conv2"]["weights"]
    np.testing.assert_array_equal(spread, expected)
    assert g.nodes["conv2_filter"]["shape"] == g.nodes["conv2_filter"]["output_shape"] == [5, 5, 4, 4]

    assert rec(g, "cat") == {"op": "concat", "axis": 3, "values": ["pool", "conv2"], "output_shape": [1, 4, 4, 8]}

    # Fully connected: flatten, matmul by the stored matrix, add the stored bias.
    assert rec(g, "fc_reshape") == {"op": "reshape", "input": "gap", "shape": [1, 8], "output_shape": [1, 8],
                                    "maintain_format": False}
    assert rec(g, "fc_mul") == {"op": "matmul", "A": "fc_reshape", "B": "fc_b", "transposeA": False,
                                "transposeB": False, "output_shape": [1, 10]}
    assert rec(g, "fc") == {"op": "add", "x": "fc_mul", "y": "fc_bias", "output_shape": [1, 10]}
    np.testing.assert_array_equal(g.nodes["fc_b"]["np_tensor"], w["fc"]["weights"])
    np.testing.assert_array_equal(g.nodes["fc_bias"]["np_tensor"], w["fc"]["bias"])
    assert rec(g, "prob") == {"op": "softmax", "x": "fc", "output_shape": [1, 10], "axes": [1]}


def test_small_cnn_without_weights_gets_made_up_parameters(capsys):
    g, _, _ = run("small_cnn_noweights")
    f = g.nodes["conv1_filter"]["np_tensor"]
    assert f.shape == (3, 3, 3, 4) and f.dtype == np.float64 and ((f >= 0) & (f < 1)).all()
    assert g.nodes["conv1_bias"]["np_tensor"].shape == (1, 4)
    np.testing.assert_array_equal(g.nodes["bn_scale"]["np_tensor"], np.ones(4))
    np.testing.assert_array_equal(g.nodes["bn_offset"]["np_tensor"], np.zeros(4))
    assert g.nodes["bn_mean"]["np_tensor"].shape == (4,)
    # [K, units] from the flattened input, and a zero bias whatever use_bias says.
    assert g.nodes["fc_b"]["np_tensor"].shape == (8, 10)
    np.testing.assert_array_equal(g.nodes["fc_bias"]["np_tensor"], np.zeros(10))


def test_made_up_parameters_are_the_same_in_every_conversion(capsys):
    # Each parameter is drawn for its node and its name alone: a second import
    # gets the same values, and the file the same bytes.
    made_up = ("conv1_filter", "conv1_bias", "bn_mean", "bn_var", "conv2_filter", "fc_b")
    first, again = (run("small_cnn_noweights")[0] for _ in range(2))
    for name in made_up:
        np.testing.assert_array_equal(first.nodes[name]["np_tensor"], again.nodes[name]["np_tensor"])
    assert not np.array_equal(first.nodes["bn_mean"]["np_tensor"], first.nodes["bn_var"]["np_tensor"])
    convert = lambda: OrvaneExporter(OrvaneOptimizer(fixture("small_cnn_noweights")), "net").run()  # noqa: E731
    assert convert() == convert()


def _without_entries(weights):
    return {}


def _conv1_only(weights):
    return {"conv1": weights["conv1"]}


def _other_model(weights):
    return {"other/" + name: params for name, params in weights.items()}


# A weights file that holds nothing is no weights, as a missing one is: the model
# converts with made-up parameters and a warning naming every node that got them.
# One that holds weights for some nodes and not others is refused, naming them all.
@pytest.mark.parametrize("change, refused", [
    (_without_entries, None),
    (_conv1_only, "nodes bn, conv2 and fc, which need their weights"),
    (_other_model, "nodes conv1, bn, conv2 and fc, which need their weights"),
])
def test_a_weights_file_without_weights_for_the_model(tmp_path, capsys, change, refused):
    import shutil
    prefix = str(tmp_path / "small_cnn")
    shutil.copy(fixture("small_cnn.pb"), prefix + ".pb")
    np.save(prefix + ".npy", change(stored("small_cnn")), allow_pickle=True)
    if refused:
        with pytest.raises(KeyError) as info:
            OrvaneOptimizer(prefix)
        assert info.value.args[0] == ("MMdnn IR graph %s.pb: the weights file %s.npy holds no entry for %s; give the "
                                      "weights file made for this graph, or none to convert without weights"
                                      % (prefix, prefix, refused))
        return
    data = OrvaneExporter(OrvaneOptimizer(prefix), "net").run()
    assert ("Warning! No weights were found for nodes conv1, bn, conv2 and fc: the weights file %s.npy holds none. "
            "Converting without weights.\n" % prefix) in capsys.readouterr().out
    assert data == OrvaneExporter(OrvaneOptimizer(fixture("small_cnn_noweights")), "net").run()


@pytest.mark.parametrize("name", ["small_cnn", "small_cnn_noweights"])
def test_small_cnn_converts_to_ovm(name, capsys):
    model = decode_model(OrvaneExporter(OrvaneOptimizer(fixture(name)), "net").run())
    ops = {l["name"]: OP_NAMES[l["type"]] for l in model["layers"]}
    # Batch normalization and relu fold into conv1; matmul + add become one dense layer.
    assert {k: v for k, v in ops.items() if v != "constant"} == {
        "input": "input", "conv1": "conv2d", "pool": "pool2d", "conv2": "conv2d", "cat": "concat",
        "gap": "pool2d", "fc_reshape": "reshape", "fc_mul": "dense", "prob": "softmax"}
    assert len(model["inputs"]) == 1 and len(model["outputs"]) == 1


# --- handler cases ---------------------------------------------------------------------


def test_fully_connected_over_2d_input_ignores_stored_bias_without_use_bias():
    g, _, _ = run("fc_2d")
    assert "fc_reshape" not in g.nodes
    assert rec(g, "fc_mul")["A"] == "a" and rec(g, "fc_mul")["output_shape"] == [1, 10]
    np.testing.assert_array_equal(g.nodes["fc_bias"]["np_tensor"], np.zeros(10))


def test_add_n_lists_every_position_with_one_edge_per_layer():
    g, _, _ = run("add_n")
    assert rec(g, "s") == {"op": "add_n", "values": ["a", "b", "a", "late"], "output_shape": [1, 4, 4, 8]}
    assert list(g.predecessors("s")) == ["a", "b", "late"]
    # The producer that comes later in the IR was imported ahead of the sum.
    assert list(g.nodes).index("late") < list(g.nodes).index("s")


def test_log_softmax_is_softmax_then_log_under_the_node_name():
    g, _, outputs = run("log_softmax")
    assert rec(g, "ls") == {"op": "log", "x": "ls_softmax", "output_shape": [1, 1000]}
    assert rec(g, "ls_softmax") == {"op": "softmax", "x": "a", "output_shape": [1, 1000], "axes": [1]}
    assert list(g.predecessors("ls_softmax")) == ["a"]
    assert rec(g, "out")["x"] == "ls" and list(g.successors("ls_softmax")) == ["ls"]
    assert outputs == ["out"]


def test_concat_with_negative_axis_skips_the_last_dimension():
    g, _, _ = run("concat_negative_axis")
    assert rec(g, "cat") == {"op": "concat", "axis": -1, "values": ["a", "b"], "output_shape": [1, 8, 20]}


@pytest.mark.parametrize("name, node, inputs, printed", [
    ("concat_bad_dims", "cat", ["a", "b"], ""),
    ("concat_bad_rank", "cat", ["a", "b"], ""),
    ("pool_3d", "p", ["a"], "Input to AvgPool is not 4D\n"),
])
def test_failed_shape_checks_leave_a_bare_layer_and_raise(name, node, inputs, printed, capsys):
    r = MMdnnImporter(fixture(name))
    with pytest.raises(ShapePropagationError) as info:
        r.run()
    graph = info.value.graph
    assert graph is r.nxgraph and info.value.node_name == node
    assert dict(graph.nodes[node]) == {}
    assert list(graph.predecessors(node)) == inputs
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("name, error, message", [
    ("pool_lower_case", AttributeError, "Unknown Pooling type"),
    ("conv_group2", AssertionError, "Orvane does not support grouped convolutions that are not depthwise."),
    ("conv_no_group", AssertionError, "Orvane does not support grouped convolutions that are not depthwise."),
    # A forged kernel extent in a model without weights is refused before allocating.
    ("conv_huge_kernel", ValueError, "node c: parameter extents out of range"),
    ("conv_huge_dilation", ValueError, "node c: dilation factor 4611686018427387904 is out of range"),
    # Window attributes no layer can hold (make_mmdnn_layer_fixtures.window_cases).
    ("conv_pads_short", ValueError, 'node c: "pads" has 4 entries; it needs 8, a begin and an end value for each of '
                                    "the four axes"),
    ("conv_pads_negative", ValueError, 'node c: "pads" must not be negative, not -1'),
    ("pool_pads_negative", ValueError, 'node p: "pads" must not be negative, not -1'),
    ("conv_stride_zero", ValueError, 'node c: "strides" must be positive, not 0'),
    ("conv_dilations_two", ValueError, "conv_dilations_two.pb, node 'c' (Conv): \"dilations\" has 2 entries; it "
                                       "needs 4, one for each axis, or none for no dilation"),
    ("conv_dilations_one", ValueError, "conv_dilations_one.pb, node 'c' (Conv): \"dilations\" has 1 entry; it "
                                       "needs 4, one for each axis, or none for no dilation"),
    ("conv_empty_output", ValueError, "node c: the output extent 0 along axis 1 is below 1"),
    ("conv_huge_output", ValueError, "node c: the output of shape [1, 100000, 100000, 4] would be larger than the "
                                     "2 GiB one tensor can hold"),
    ("conv_rank3_output", ValueError, "node c: the output shape [1, 8, 4] has 3 entries; a convolution or pooling "
                                      "layer needs 4 (NHWC)"),
    ("conv_kernel_mismatch", ValueError, 'node c: "kernel_shape" [5, 5, 4, 4] differs from the filter\'s extents '
                                         "[3, 3, 4, 4]"),
])
def test_handler_errors(name, error, message):
    with pytest.raises(error) as info:
        run(name)
    assert message in str(info.value)


def _small_cnn_with(tmp_path, change):
    """small_cnn with its stored weights changed by `change(weights)`."""
    weights = stored("small_cnn")
    change(weights)
    prefix = tmp_path / "small_cnn"
    with open(fixture("small_cnn.pb"), "rb") as f:
        (tmp_path / "small_cnn.pb").write_bytes(f.read())
    np.save(str(prefix) + ".npy", weights)
    return str(prefix)


def _set(node, key, value):
    def change(w):
        if key is None:
            w[node] = value
        elif value is None:
            del w[node][key]
        else:
            w[node][key] = value
    return change


@pytest.mark.parametrize("change, message", [
    # A transposed matrix would be multiplied as it stands.
    (_set("fc", "weights", np.zeros((10, 8), np.float32)),
     'node fc: the stored "weights" has shape [10, 8]; the layer needs [8, 10]'),
    (_set("fc", "bias", np.zeros(9, np.float32)), 'node fc: the stored "bias" has shape [9]; the layer needs [10]'),
    (_set("fc", "weights", None),
     'node fc: the weights file has no "weights" for this node; the layer needs an array of shape [8, 10]'),
    (_set("conv1", "weights", np.zeros((3, 3, 4, 4), np.float32)),
     'node conv1: the stored "weights" has shape [3, 3, 4, 4]; the layer needs [any, any, 3, 4]'),
    (_set("conv1", "bias", np.zeros((2, 2), np.float32)),
     'node conv1: the stored "bias" has shape [2, 2]; the layer needs [4]'),
    (_set("bn", "mean", None),
     'node bn: the weights file has no "mean" for this node; the layer needs an array of shape [4]'),
    (_set("bn", "scale", np.ones(5, np.float32)), 'node bn: the stored "scale" has shape [5]; the layer needs [4]'),
    (_set("bn", "scale", np.ones((1, 4), np.float32)),
     'node bn: the stored "scale" has shape [1, 4]; the layer needs [4]'),
    # Folded, a negative variance would give NaN weights.
    (_set("bn", "var", np.array([1, 1, -0.5, 1], np.float32)),
     'node bn: the stored "var" holds -0.5 at channel 2; a variance must be a number of at least 0'),
    (_set("conv1", None, [np.zeros(3)]),
     "node conv1: its entry in the weights file is a list, not a dictionary of named arrays"),
    (_set("fc", "weights", "8x10"),
     'node fc: the stored "weights" holds text; the layer needs numbers of shape [8, 10]'),
    # Element types the writer has no form for, and values that are no array.
    (_set("conv1", "weights", np.ones((3, 3, 3, 4), bool)),
     'node conv1: the stored "weights" holds bool values, which the converter does not write; the layer needs '
     'integer, float32 or float64 numbers of shape [any, any, 3, 4]'),
    (_set("bn", "mean", np.zeros(4, np.float16)),
     'node bn: the stored "mean" holds float16 values, which the converter does not write; the layer needs '
     'integer, float32 or float64 numbers of shape [4]'),
    (_set("fc", "bias", np.zeros(10, np.complex64)),
     'node fc: the stored "bias" holds complex64 values, which the converter does not write; the layer needs '
     'integer, float32 or float64 numbers of shape [10]'),
    (_set("conv1", "bias", [{"a": 1}]),
     'node conv1: its entry in the weights file is a dictionary whose "bias" is a list, not an array of numbers'),
])
def test_stored_weights_are_checked_against_the_layer(tmp_path, change, message):
    prefix = _small_cnn_with(tmp_path, change)
    with pytest.raises(ValueError) as info:
        MMdnnImporter(prefix).run()
    assert str(info.value) == message


def test_stored_weights_of_the_shapes_the_layers_need_still_convert(tmp_path):
    # A convolution's bias kept as [1, C], the form the reader makes one in, converts.
    prefix = _small_cnn_with(tmp_path, lambda w: w["conv1"].update(bias=w["conv1"]["bias"].reshape(1, 4)))
    assert OrvaneExporter(OrvaneOptimizer(prefix), "n").run()[4:8] == b"OVMx"


@pytest.mark.parametrize("op, lists, message", [
    ("MaxPoolWithArgmax", {"ksize": [1, 2, 2, 1], "strides": [1, 2, 2]},
     'node p: "strides" has 3 entries; a pooling window needs 4, one for each axis'),
    ("MaxPoolWithArgmax", {"ksize": [], "strides": [1, 2, 2, 1]},
     'node p: "ksize" has 0 entries; a pooling window needs 4, one for each axis'),
    ("MaxPoolWithArgmax", {"ksize": [1, 0, 2, 1], "strides": [1, 2, 2, 1]}, 'node p: "ksize" must be positive, not 0'),
    ("Pool", {"kernel_shape": [], "strides": [1, 2, 2, 1], "pads": [0] * 8},
     'node p: "kernel_shape" has 0 entries; a pooling window needs 4, one for each axis'),
    ("Pool", {"kernel_shape": [1, 2, 2], "strides": [1, 2, 2, 1], "pads": [0] * 8},
     'node p: "kernel_shape" has 3 entries; a pooling window needs 4, one for each axis'),
    ("Pool", {"kernel_shape": [1, 2, 2, 1], "strides": [1, 2 ** 40, 2, 1], "pads": [0] * 8},
     'node p: "strides" holds 1099511627776, more than a layer can hold (2147483647)'),
])
def test_pooling_windows_are_checked(tmp_path, op, lists, message):
    from orvane_ovm.mmdnn_frontend import graph_mmdnn

    g = graph_mmdnn.GraphDef()
    a = g.node.add(name="a", op="DataInput")
    a.attr["_output_shapes"].list.shape.add().dim.extend([graph_mmdnn.TensorShape.Dim(size=d) for d in (1, 8, 8, 4)])
    p = g.node.add(name="p", op=op, input=["a"])
    p.attr["_output_shapes"].list.shape.add().dim.extend([graph_mmdnn.TensorShape.Dim(size=d) for d in (1, 4, 4, 4)])
    p.attr["pooling_type"].s = b"MAX"
    p.attr["padding"].s = b"VALID"
    for key, values in lists.items():
        p.attr[key].list.i.extend(values)
    (tmp_path / "m.pb").write_bytes(g.SerializeToString())
    with pytest.raises(ValueError) as info:
        MMdnnImporter(str(tmp_path / "m")).run()
    assert str(info.value) == message


# --- matrix products, max pooling with argmax, constants ----------------------------------


def test_matmul_turns_a_constant_b_once_and_checks_inner_extents():
    g, _, _ = run("matmul")
    # The constant comes after the product in the IR: imported on demand, turned,
    # and left turned when the dispatch reaches it again.
    w = g.nodes["w"]
    np.testing.assert_array_equal(w["np_tensor"], np.arange(15, dtype=np.float32).reshape(5, 3).T)
    assert w["shape"] == w["output_shape"] == [3, 5]
    assert rec(g, "mm") == {"op": "matmul", "A": "a", "B": "w", "transposeA": False, "transposeB": False,
                            "output_shape": [4, 5]}
    assert list(g.predecessors("mm")) == ["a", "w"]
    # transpose_a compares extent 0 of both; one edge when A and B are one layer.
    assert rec(g, "mm_ta")["output_shape"] == [5, 5] and rec(g, "mm_ta")["transposeA"] is True
    assert list(g.predecessors("mm_ta")) == ["b"]


def test_matmul_inner_extent_mismatch(capsys):
    r = MMdnnImporter(fixture("matmul_bad"))
    with pytest.raises(ShapePropagationError) as info:
        r.run()
    assert info.value.node_name == "mm" and dict(r.nxgraph.nodes["mm"]) == {}
    assert list(r.nxgraph.predecessors("mm")) == ["a", "b"]
    assert capsys.readouterr().out == "node_a shape[4, 3] node_b shape[2, 5]\nFalse\n"


def test_max_pool_with_argmax_computes_its_own_shape_and_padding():
    g, _, _ = run("maxpool_argmax")
    # SAME over 7 with window 2, stride 2: 4 outputs, the one padding row at the end.
    assert rec(g, "same") == {"op": "max_pool", "input": "a", "size": [1, 2, 2, 1], "stride": [1, 2, 2, 1],
                              "dilation": [1, 1, 1, 1], "head": [0, 0, 0, 0], "tail": [0, 1, 1, 0],
                              "output_shape": [1, 4, 4, 16]}
    assert rec(g, "valid")["output_shape"] == [1, 3, 3, 16] and rec(g, "valid")["tail"] == [0, 0, 0, 0]


def test_max_pool_same_padding_over_an_extent_at_the_64_bit_limit():
    g, _, _ = run("maxpool_argmax_huge")
    big = (1 << 63) - 1
    out = -(-big // 2)
    total = max((out - 1) * 2 + 2 - big, 0)
    r = rec(g, "same")
    assert r["output_shape"] == [1, out, 4, 16]
    assert r["head"] == [0, total // 2, 0, 0] and r["tail"] == [0, total - total // 2, 1, 0]


def test_constants_decode_value_lists_and_raw_bytes(capsys):
    g, _, _ = run("constants")
    cases = {
        "f_scalar": (np.array([0.5], np.float32), []),
        "i_fill": (np.full((2, 3), 7, np.int32), [2, 3]),
        "f_first": (np.ones(4, np.float32), [4]),  # the first value fills when counts differ
        "i_rank0": (np.array(7, np.int32), []),
        "raw": (np.array([[1, -2], [3, 4]], np.int32), [2, 2]),
    }
    for name, (value, extents) in cases.items():
        layer = g.nodes[name]
        assert layer["op"] == "constant" and layer["shape"] == layer["output_shape"] == extents
        assert layer["np_tensor"].dtype == value.dtype and layer["dtype"] is value.dtype.type
        np.testing.assert_array_equal(layer["np_tensor"], value)
        assert layer["np_tensor"].shape == value.shape
    assert "empty" not in g.nodes
    assert capsys.readouterr().out.startswith("empty const: empty\n")


@pytest.mark.parametrize("name, error, message", [
    ("const_int64", ValueError, "cannot reshape"),
    ("const_int64_list", ValueError, "Type 9 is not currently supported"),
    ("const_raw_rank0", AssertionError, "tf_shape is None!"),
    # Extents far beyond the bytes present are refused without allocating.
    ("const_raw_huge", ValueError, "cannot reshape"),
])
def test_constant_errors(name, error, message):
    with pytest.raises(error) as info:
        run(name)
    assert message in str(info.value)


# --- cuDNN GRU ---------------------------------------------------------------------------

GRU_KEYS = ["w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"]


@pytest.mark.parametrize("name, state", [("gru", "h0"), ("gru_zero_state", "rnn_h")])
def test_cudnn_gru_splits_the_blob_into_six_constants(name, state):
    g, _, outputs = run(name)
    assert rec(g, "rnn") == {"op": "cudnn_gru", "input": "x", "h": state,
                             **{k: "rnn_" + k for k in GRU_KEYS}, "output_shape": [1, 5, 8]}
    assert list(g.predecessors("rnn")) == ["x", state] + ["rnn_" + k for k in GRU_KEYS]
    assert "blob" not in g.nodes and outputs == ["out"]
    h = rec(g, state)
    # A constant state becomes a variable and stays one, though its Const node
    # comes again in the dispatch; a missing one is a zero state.
    assert h["op"] == "variable" and h["output_shape"] == [1, 1, 8]
    np.testing.assert_array_equal(h["np_tensor"], np.full((1, 1, 8), 0.25 if state == "h0" else 0, np.float32))
    for k in GRU_KEYS:
        layer = rec(g, "rnn_" + k)
        assert layer["label"] == "rnn/" + k and layer["np_dtype"] is np.float32
        assert layer["shape"] == layer["output_shape"] == list(layer["np_tensor"].shape)


def test_cudnn_gru_other_modes_are_refused():
    with pytest.raises(AssertionError, match="CudnnRNN import only supports GRU"):
        run("gru_lstm")


def test_gru_weights_converter_follows_the_cudnn_blob_layout():
    from orvane_ovm.gru_weights import GRUWeightsConverter
    rng = np.random.default_rng(3)
    n, u = 3, 2
    w, r, b = rng.standard_normal((3, u, n)), rng.standard_normal((3, u, u)), rng.standard_normal((6, u))
    blob = np.concatenate([w.ravel(), r.ravel(), b.ravel()])
    out = GRUWeightsConverter(n, u).convert_cudnn_memblob_to_tf(blob, u, n)
    assert list(out) == GRU_KEYS
    # Reset and update gates: one kernel over [input, state], biases summed.
    np.testing.assert_array_equal(out["w_ir"], np.block([[w[0].T, w[1].T], [r[0].T, r[1].T]]))
    np.testing.assert_array_equal(out["b_ir"], np.concatenate([b[0] + b[3], b[1] + b[4]]))
    np.testing.assert_array_equal(out["w_h"], w[2].T)
    np.testing.assert_array_equal(out["r_h"], r[2].T)
    np.testing.assert_array_equal(out["b_wh"], b[2])
    np.testing.assert_array_equal(out["b_rh"], b[5])
    with pytest.raises(ValueError, match="does not fit"):
        GRUWeightsConverter(n, u).convert_cudnn_memblob_to_tf(blob[:-1], u, n)


def test_unpadded_conv_takes_over_a_pad_layer_even_through_an_identity():
    g, _, _ = run("conv_pad")
    absorbs = rec(g, "absorbs")
    assert (absorbs["input"], absorbs["head"], absorbs["tail"]) == ("x", [0, 1, 1, 0], [0, 2, 2, 0])
    assert list(g.predecessors("absorbs")) == ["absorbs_filter", "x"]
    # Padding of its own: the pad layer stays its input.
    keeps = rec(g, "keeps")
    assert (keeps["input"], keeps["head"], keeps["tail"]) == ("pad", [0, 1, 1, 0], [0, 1, 1, 0])
    assert list(g.predecessors("keeps")) == ["keeps_filter", "pad"]
    assert list(g.predecessors("pad")) == ["x", "paddings"]
