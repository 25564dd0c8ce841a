"""The ONNX layer handlers: convolutions, pooling, batch normalization, matrix
products, activations, constants, casts, clips, Identity and Mod.

Models come from tests/fixtures/onnx/make_onnx_layer_fixtures.py (onnx.helper);
onnxruntime's results stored beside them are the oracle for every output shape
and folded value, onnx.numpy_helper for decoded constants. Edge cases run single
handlers on hand-made layers.
"""

import math
import pathlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"


def imported(name):
    """A reader that has imported sources and nodes, without the clean-up."""
    r = ONNXImporter(str(FIXTURES / name))
    r.output_names.extend(o.name for o in onnx.load(str(FIXTURES / name)).graph.output)
    r.generate_import_graph()
    r.import_inputs()
    r.import_constants()
    r.import_nodes()
    return r


def reference(name):
    return dict(np.load(FIXTURES / name))


def reader_with(layers, **options):
    """A reader whose graph holds the given layers (name -> attributes)."""
    r = ONNXImporter(str(FIXTURES / "chain.onnx"), **options)
    for name, attrs in layers.items():
        r.nxgraph.add_node(name, **attrs)
    return r


def act(shape, fmt="nchw", dtype=np.float32, **extra):
    return dict(op="external", datatype=dtype, format=fmt, output_shape=list(shape), **extra)


def const(value, **extra):
    value = np.asarray(value)
    return dict(op="constant", datatype=value.dtype.type, format="none", output_shape=list(value.shape),
                np_tensor=value, **extra)


def in_edges(g, name):
    return [(p, name) for p in g.predecessors(name)]


def snapshot(g):
    return list(g.nodes), list(g.edges)


# --- whole models against onnxruntime --------------------------------------------------


@pytest.mark.parametrize("model", ["layers_conv", "layers_dense"])
def test_output_shapes_match_onnxruntime(model):
    r = imported(model + ".onnx")
    ref = reference(model + "_ref.npz")
    for name, value in ref.items():
        assert r.nxgraph.nodes[name]["output_shape"] == list(value.shape), name


def test_conv_model_layers():
    g = imported("layers_conv.onnx").nxgraph
    c1 = dict(g.nodes["c1"])
    assert list(c1) == ["op", "input", "filter", "dilation", "stride", "head", "tail", "groups", "datatype",
                        "format", "output_shape", "bias"]
    assert (c1["op"], c1["input"], c1["filter"], c1["bias"]) == ("conv", "x", "w1", "b1")
    assert (c1["stride"], c1["head"], c1["tail"], c1["groups"], c1["format"]) == ([2, 2], [1, 1], [1, 1], 1, "nchw")
    assert in_edges(g, "c1") == [("x", "c1"), ("w1", "c1"), ("b1", "c1")]
    assert not any(k in c1 for k in ("quant_scale", "zero_point", "activation", "np_tensor"))

    c2 = g.nodes["c2"]
    assert (c2["groups"], c2["head"], c2["tail"]) == (8, [1, 1], [1, 1])
    assert "bias" not in c2 and in_edges(g, "c2") == [("c1", "c2"), ("wd", "c2")]

    ct = g.nodes["ct"]
    assert ct["op"] == "transpose_conv" and ct["head"] == [1, 1]
    assert ct["tail"] == [0, 0]  # the output padding is taken from the end padding
    assert g.nodes["ctg"]["groups"] == 2

    bn = dict(g.nodes["bn"])
    assert list(bn)[:7] == ["op", "input", "scale", "offset", "mean", "variance", "epsilon"]
    assert bn["epsilon"] == "bn_bn_epsilon_ov" and bn["format"] == "nchw"
    eps = g.nodes["bn_bn_epsilon_ov"]["np_tensor"]
    assert eps.dtype == np.float32 and eps.tolist() == [np.float32(1e-3)]
    assert in_edges(g, "bn") == [(s, "bn") for s in ("c2", "gamma", "beta", "mean", "var", "bn_bn_epsilon_ov")]

    assert (g.nodes["clp"]["min"], g.nodes["clp"]["max"]) == ("lo", "hi")
    assert (g.nodes["mp"]["op"], g.nodes["mp"]["tail"]) == ("max_pool", [1, 1])
    assert g.nodes["mps"]["head"] == [1, 1] and g.nodes["mps"]["tail"] == [0, 0]
    assert g.nodes["gap"]["size"] == [12, 12] and g.nodes["gap"]["format"] == "nchw"
    assert g.nodes["sm"]["axes"] == [1]
    assert g.nodes["lr"]["alpha"] == float(np.float32(0.2))


def test_dense_model_layers():
    g = imported("layers_dense.onnx").nxgraph
    g1, g2 = dict(g.nodes["g1"]), dict(g.nodes["g2"])
    assert list(g1) == ["op", "A", "B", "transposeA", "transposeB", "datatype", "format", "output_shape", "bias"]
    assert (g1["op"], g1["transposeB"], g1["bias"]) == ("dense", False, "g1_b")
    assert (g2["op"], g2["transposeB"], g2["format"]) == ("linear", True, "none")
    assert in_edges(g, "g2") == [("g1", "g2"), ("g2_w", "g2"), ("g2_b", "g2")]
    assert g.nodes["mm"]["op"] == "matmul" and g.nodes["sm"]["axes"] == [1]


def test_constants_decode_as_numpy_helper():
    r = imported("layers_values.onnx")
    g = r.nxgraph
    for node in onnx.load(str(FIXTURES / "layers_values.onnx")).graph.node:
        if node.op_type != "Constant":
            continue
        want = numpy_helper.to_array(node.attribute[0].t)
        layer = g.nodes[node.output[0]]
        got = layer["np_tensor"]
        assert got.dtype == want.dtype and layer["datatype"] is want.dtype.type
        assert got.shape == (want.shape or (1,)) and layer["output_shape"] == list(got.shape)
        np.testing.assert_array_equal(got, want.reshape(got.shape))
        assert layer["format"] == "none" and g.in_degree(node.output[0]) == 0


def test_folds_match_onnxruntime():
    g = imported("layers_values.onnx").nxgraph
    ref = reference("layers_values_ref.npz")
    for name in ("filled", "zeros", "as_i32", "as_bool", "as_f64", "floored", "truncated", "same"):
        got = g.nodes[name]["np_tensor"]
        assert got.dtype == ref[name].dtype, name
        np.testing.assert_array_equal(got, ref[name], err_msg=name)
    assert g.nodes["as_i32"]["op"] == "cast" and in_edges(g, "as_i32") == [("k_raw", "as_i32")]
    assert g.nodes["filled"]["op"] == "constant" and g.in_degree("filled") == 0
    # The input of a cast keeps its own value.
    assert g.nodes["k_raw"]["np_tensor"].dtype == np.float32


# --- convolution ------------------------------------------------------------------------


def conv_case(x, w, **attrs):
    r = reader_with({"x": act(x), "w": const(np.zeros(w, np.float32))})
    r.import_Conv(helper.make_node("Conv", ["x", "w"], ["y"], **attrs))
    return dict(r.nxgraph.nodes["y"])


@pytest.mark.parametrize(
    "x, w, attrs, head, tail, shape",
    [
        ([1, 3, 224, 224], [64, 3, 7, 7], dict(strides=[2, 2], pads=[3, 3, 3, 3]), [3, 3], [3, 3], [1, 64, 112, 112]),
        ([1, 32, 112, 112], [32, 1, 3, 3], dict(group=32, pads=[1, 1, 1, 1]), [1, 1], [1, 1], [1, 32, 112, 112]),
        ([1, 8, 10, 10], [8, 8, 3, 3], dict(pads=[0, 1, 2, 3]), [0, 1], [2, 3], [1, 8, 10, 12]),
        ([1, 3, 224, 224], [16, 3, 3, 3], dict(strides=[2, 2], auto_pad="SAME_UPPER"), [0, 0], [1, 1],
         [1, 16, 112, 112]),
        ([1, 3, 224, 224], [16, 3, 3, 3], dict(strides=[2, 2], auto_pad="SAME_LOWER"), [1, 1], [0, 0],
         [1, 16, 112, 112]),
        ([1, 8, 7, 8], [8, 8, 3, 3], dict(auto_pad="SAME_UPPER", strides=[2, 2]), [1, 0], [1, 1], [1, 8, 4, 4]),
        ([1, 8, 7, 8], [8, 8, 3, 3], dict(auto_pad="SAME_LOWER", strides=[2, 2]), [1, 1], [1, 0], [1, 8, 4, 4]),
        ([1, 8, 10, 10], [8, 8, 3, 3], dict(dilations=[2, 2], auto_pad="SAME_LOWER"), [2, 2], [2, 2], [1, 8, 10, 10]),
        ([1, 8, 10, 10], [8, 8, 3, 3], dict(dilations=[2], pads=[1, 2, 0, 0]), [1, 2], [0, 0], [1, 8, 7, 10]),
        ([1, 8, 10, 10], [8, 8, 3, 3], dict(strides=[2, 2], kernel_shape=[3, 3]), [0, 0], [0, 0], [1, 8, 4, 4]),
        ([1, 8, 5, 5], [8, 8, 5, 5], dict(strides=[2 ** 31 - 1, 2 ** 31 - 1]), [0, 0], [0, 0], [1, 8, 1, 1]),
        ([1, 8, 4, 4], [8, 8, 1, 1], dict(strides=[2, 2], pads=[1, 1, 1, 1], auto_pad="SAME_UPPER"), [1, 1], [1, 1],
         [1, 8, 3, 3]),
        ([-1, 3, 224, 224], [64, 3, 3, 3], {}, [0, 0], [0, 0], [-1, 64, 222, 222]),
    ],
)
def test_conv_window(x, w, attrs, head, tail, shape):
    y = conv_case(x, w, **attrs)
    assert (y["head"], y["tail"], y["output_shape"]) == (head, tail, shape)
    assert y["format"] == "nchw" and y["groups"] == attrs.get("group", 1)


def test_conv_lists_are_the_layers_own():
    r = reader_with({"x": act([1, 8, 4, 4], "none"), "w": const(np.zeros((8, 8, 1, 1), np.float32))})
    r.import_Conv(helper.make_node("Conv", ["x", "w"], ["y1"]))
    r.import_Conv(helper.make_node("Conv", ["x", "w"], ["y2"]))
    y1, y2 = r.nxgraph.nodes["y1"], r.nxgraph.nodes["y2"]
    y1["output_shape"][0] = 5  # a new Python list: writing back is explicit
    hd = y1["head"]
    hd[0] = 9
    y1["head"] = hd
    assert y2["head"] == [0, 0] and r.nxgraph.nodes["x"]["output_shape"] == [1, 8, 4, 4]
    assert y1["format"] == "nchw"  # whatever the input's tag


def test_conv_bias_forms():
    layers = {"x": act([1, 8, 4, 4]), "w": const(np.zeros((8, 8, 1, 1), np.float32)),
              "b": const(np.zeros(8, np.float32))}
    r = reader_with(layers)
    r.import_Conv(helper.make_node("Conv", ["x", "w", ""], ["empty"]))
    assert "bias" not in r.nxgraph.nodes["empty"] and r.nxgraph.in_degree("empty") == 2
    with pytest.raises(KeyError, match="nowhere"):
        r.import_Conv(helper.make_node("Conv", ["x", "w", "nowhere"], ["bad"]))
    assert not r.nxgraph.has_node("bad") and not r.nxgraph.has_node("nowhere")


@pytest.mark.parametrize(
    "op, x, w, attrs, message",
    [
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(strides=[1, 1, 1]), "strides"),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(pads=[0] * 6), "pads"),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(strides=[0, 1]), "strides"),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(dilations=[1, -1]), "dilations"),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(group=0), "group"),
        ("Conv", [1, 8, 4, 4], [8, 4, 3, 3], {}, "channels"),
        ("Conv", [1, 8, 4, 4], [6, 2, 3, 3], dict(group=4), "groups"),
        ("Conv", [1, 8, 16], [8, 8, 3], {}, "dimensions"),
        ("Conv", [1, 8, 4, 4, 4], [8, 8, 3, 3, 3], {}, "dimensions"),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(strides=[2 ** 50, 1]), "out of range"),
        ("ConvTranspose", [1, 8, 4, 4], [8, 16, 3, 3], dict(strides=[1, 1, 1]), "strides"),
        ("ConvTranspose", [1, 8, 4, 4], [8, 16, 3, 3], dict(output_shape=[8, 8]), "output_shape"),
        ("ConvTranspose", [1, 8, 4, 4], [8, 16, 3, 3], dict(strides=[2, 2], output_padding=[1, 1]),
         "output_padding"),
        ("ConvTranspose", [1, 8, 4, 4], [4, 16, 3, 3], {}, "channels"),
        ("ConvTranspose", [1, 8, 4], [8, 16, 3], {}, "dimensions"),
        # Window attributes a layer cannot hold: each refusal names the attribute.
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(pads=[-1, -1, -1, -1]), '"pads" must not be negative'),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(pads=[1]), '"pads" has 1 entries; it needs 4'),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(pads=[1, 2]), '"pads" has 2 entries'),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(pads=[100000] * 4), "larger than the 2 GiB"),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(auto_pad="bogus"), '"auto_pad" bogus is not one of'),
        ("Conv", [1, 8, 10, 10], [8, 8, 3, 3], dict(kernel_shape=[9, 9]),
         r'"kernel_shape" \[9, 9\] differs from the filter\'s extents \[3, 3\]'),
        ("Conv", [1, 8, 2, 2], [8, 8, 5, 5], dict(strides=[2, 2]), "output extent would be below 1"),
        ("Conv", [1, 8, 4, 4], [8, 8, 3, 3], dict(dilations=[2 ** 31 - 1, 1]), "output extent would be below 1"),
        ("ConvTranspose", [1, 8, 4, 4], [8, 16, 3, 3], dict(group=2, kernel_shape=[7, 7]), '"kernel_shape"'),
        ("ConvTranspose", [1, 8, 4, 4], [8, 16, 3, 3], dict(pads=[-1, 0, 0, 0]), '"pads" must not be negative'),
        ("ConvTranspose", [1, 8, 4, 4], [8, 16, 3, 3], dict(pads=[3, 3, 3, 3]), "extent would be below 1"),
        ("ConvTranspose", [1, 8, 4, 4], [8, 16, 3, 3], dict(auto_pad="same"), '"auto_pad" same'),
    ],
)
def test_malformed_convolutions_are_refused(op, x, w, attrs, message):
    r = reader_with({"x": act(x), "w": const(np.zeros(w, np.float32))})
    before = snapshot(r.nxgraph)
    with pytest.raises(ValueError, match=message) as err:
        getattr(r, "import_" + op)(helper.make_node(op, ["x", "w"], ["y"], **attrs))
    assert "'y'" in str(err.value)  # names the node
    assert snapshot(r.nxgraph) == before


def test_nodes_without_operands_are_value_errors():
    r = reader_with({"x": act([1, 8, 4, 4])})
    for op, inputs in [("Conv", ["x"]), ("ConvTranspose", ["x"]), ("BatchNormalization", ["x", "x", "x", "x"]),
                       ("Gemm", ["x"]), ("MatMul", ["x"]), ("Mod", ["x"])]:
        with pytest.raises(ValueError, match=op):
            getattr(r, "import_" + op)(helper.make_node(op, inputs, ["y"]))
    with pytest.raises(ValueError, match="output"):
        r.import_MaxPool(helper.make_node("MaxPool", ["x"], []))
    assert list(r.nxgraph.nodes) == ["x"]


def test_missing_input_layer_is_a_key_error():
    r = reader_with({"w": const(np.zeros((8, 8, 3, 3), np.float32))})
    with pytest.raises(KeyError, match="ghost"):
        r.import_Conv(helper.make_node("Conv", ["ghost", "w"], ["y"]))
    assert list(r.nxgraph.nodes) == ["w"]


# --- transposed convolution ------------------------------------------------------------


@pytest.mark.parametrize(
    "x, w, attrs, head, tail, shape",
    [
        ([1, 8, 4, 4], [8, 16, 3, 3], {}, [0, 0], [0, 0], [1, 16, 6, 6]),
        ([1, 8, 4, 4], [8, 16, 4, 4], dict(strides=[2, 2], pads=[1, 1, 1, 1]), [1, 1], [1, 1], [1, 16, 8, 8]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(pads=[1, 2, 0, 0]), [1, 2], [0, 0], [1, 16, 5, 4]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(strides=[2]), [0, 0], [0, 0], [1, 16, 9, 6]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(dilations=[2, 2]), [0, 0], [0, 0], [1, 16, 8, 8]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(auto_pad="SAME_UPPER", strides=[2, 2]), [0, 0], [1, 1], [1, 16, 8, 8]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(auto_pad="SAME_LOWER", strides=[2, 2]), [1, 1], [0, 0], [1, 16, 8, 8]),
        ([1, 8, 5, 5], [8, 16, 3, 3], dict(auto_pad="SAME_UPPER", strides=[2, 2]), [0, 0], [1, 1], [1, 16, 10, 10]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(auto_pad="SAME_UPPER", strides=[3, 3]), [0, 0], [0, 0], [1, 16, 12, 12]),
        ([1, 8, 5, 4], [8, 16, 3, 2], dict(auto_pad="SAME_LOWER", strides=[2, 2]), [1, 0], [0, 0], [1, 16, 10, 8]),
        ([1, 8, 4, 4], [8, 16, 1, 1], dict(auto_pad="SAME_UPPER", strides=[2, 2], pads=[1, 1, 1, 1]), [1, 1],
         [1, 1], [1, 16, 5, 5]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(pads=[2, 2, 2, 2], auto_pad="SAME_UPPER", strides=[2, 2]), [0, 0],
         [1, 1], [1, 16, 8, 8]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(auto_pad="VALID", pads=[1, 1, 1, 1]), [1, 1], [1, 1], [1, 16, 4, 4]),
        ([1, 8, 4, 4], [8, 16, 3, 3], dict(strides=[2, 2], pads=[1, 1, 1, 1], output_padding=[1, 0]), [1, 1],
         [0, 1], [1, 16, 8, 7]),
    ],
)
def test_conv_transpose_window(x, w, attrs, head, tail, shape):
    r = reader_with({"x": act(x), "w": const(np.zeros(w, np.float32)), "b": const(np.zeros(16, np.float32))})
    r.import_ConvTranspose(helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], **attrs))
    y = dict(r.nxgraph.nodes["y"])
    assert (y["head"], y["tail"], y["output_shape"]) == (head, tail, shape)
    assert y["op"] == "transpose_conv" and list(y)[-1] == "bias" and r.nxgraph.in_degree("y") == 3


# --- pooling ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "op, x, attrs, size, stride, head, tail, shape",
    [
        ("AveragePool", [1, 16, 32, 32], {}, [1, 1], [1, 1], [0, 0], [0, 0], [1, 16, 32, 32]),
        ("AveragePool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], strides=[2, 2]), [2, 2], [2, 2], [0, 0], [0, 0],
         [1, 8, 3, 3]),
        ("AveragePool", [1, 8, 10, 10], dict(kernel_shape=[3], pads=[1, 2, 3, 4]), [3, 1], [1, 1], [1, 2], [3, 4],
         [1, 8, 12, 16]),
        ("MaxPool", [1, 64, 112, 112], dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]), [3, 3],
         [2, 2], [1, 1], [1, 1], [1, 64, 56, 56]),
        ("MaxPool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=0), [2, 2], [2, 2], [0, 0],
         [0, 0], [1, 8, 3, 3]),
        ("MaxPool", [1, 8, 8, 8], dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1), [2, 2], [2, 2], [0, 0],
         [0, 0], [1, 8, 4, 4]),
        ("MaxPool", [-1, 8, -1, 5], dict(kernel_shape=[3, 1]), [3, 1], [1, 1], [0, 0], [0, 0], [-1, 8, -1, 5]),
        ("MaxPool", [1, 8, 7, 8], dict(kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_UPPER"), [3, 3], [2, 2],
         [1, 0], [1, 1], [1, 8, 4, 4]),
        ("AveragePool", [1, 8, 7, 8], dict(kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_LOWER"), [3, 3],
         [2, 2], [1, 1], [1, 0], [1, 8, 4, 4]),
    ],
)
def test_pool_window(op, x, attrs, size, stride, head, tail, shape):
    r = reader_with({"x": act(x, "none")})
    getattr(r, "import_" + op)(helper.make_node(op, ["x"], ["y"], **attrs))
    y = dict(r.nxgraph.nodes["y"])
    assert list(y) == ["op", "input", "size", "stride", "head", "tail", "datatype", "format", "output_shape"]
    assert (y["size"], y["stride"], y["head"], y["tail"], y["output_shape"]) == (size, stride, head, tail, shape)
    assert y["op"] == ("avg_pool" if op == "AveragePool" else "max_pool") and y["format"] == "none"
    assert in_edges(r.nxgraph, "y") == [("x", "y")]


@pytest.mark.parametrize("attrs, padded", [
    (dict(kernel_shape=[3, 3], pads=[1, 0, 2, 1], count_include_pad=1), True),
    (dict(kernel_shape=[3, 3], auto_pad="SAME_UPPER", count_include_pad=1), True),
    (dict(kernel_shape=[3, 3], count_include_pad=1), False),   # nothing padded: no pad layer
    (dict(kernel_shape=[3, 3], pads=[1, 0, 2, 1], count_include_pad=0), False),
])
def test_average_pool_counting_padding_pads_with_zeros_first(attrs, padded):
    r = reader_with({"x": act([1, 8, 7, 7], "none")})
    r.import_AveragePool(helper.make_node("AveragePool", ["x"], ["y"], **attrs))
    y = dict(r.nxgraph.nodes["y"])
    if not padded:
        assert y["input"] == "x" and "head" in y
        return
    pad = dict(r.nxgraph.nodes[y["input"]])
    assert "head" not in y and "tail" not in y
    assert (pad["op"], pad["input"], pad["value"]) == ("pad", "x", 0.0)
    assert pad["head"][:2] == [0, 0] and pad["tail"][:2] == [0, 0]
    assert pad["output_shape"] == [1, 8, 7 + pad["head"][2] + pad["tail"][2], 7 + pad["head"][3] + pad["tail"][3]]
    assert y["output_shape"] == [1, 8, pad["output_shape"][2] - 2, pad["output_shape"][3] - 2]
    assert in_edges(r.nxgraph, "y") == [(y["input"], "y")]


@pytest.mark.parametrize(
    "op, x, attrs, message",
    [
        ("AveragePool", [1, 8, 7, 7], dict(kernel_shape=[2, 2, 2]), "kernel_shape"),
        ("MaxPool", [1, 8, 7, 7], dict(strides=[0, 1]), "strides"),
        ("MaxPool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1), "ceil_mode"),
        ("MaxPool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], dilations=[2, 2]), "dilations"),
        ("MaxPool", [1, 8, 1, 4], dict(kernel_shape=[4, 1], strides=[2, 1]), "larger than the padded input"),
        ("MaxPool", [1, 8, -1, 4], dict(kernel_shape=[3, 1], auto_pad="SAME_UPPER"), "spatial extents"),
        ("AveragePool", [1, 8, 7, 7], dict(kernel_shape=[3, 3], auto_pad="SAME"), "auto_pad"),
        ("AveragePool", [1, 8, 7], dict(kernel_shape=[2]), "dimensions"),
        ("GlobalAveragePool", [1, 4, 3, 7, 7], {}, "dimensions"),
        ("GlobalAveragePool", [1, 4, 7], {}, "dimensions"),
        ("MaxPool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], pads=[1, 1]), '"pads" has 2 entries'),
        ("MaxPool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], pads=[0, -1, 0, 0]), '"pads" must not be negative'),
        ("AveragePool", [1, 8, 7, 7], dict(kernel_shape=[1, 1], pads=[100000] * 4, count_include_pad=1),
         "larger than the 2 GiB"),
    ],
)
def test_malformed_pools_are_refused(op, x, attrs, message):
    r = reader_with({"x": act(x)})
    with pytest.raises(ValueError, match=message):
        getattr(r, "import_" + op)(helper.make_node(op, ["x"], ["y"], **attrs))
    assert list(r.nxgraph.nodes) == ["x"]


def test_global_average_pool():
    r = reader_with({"x": act([1, 256, 7, 7], extra_key=1), "h": act([-1, 8, -1, 5], "none")})
    r.import_GlobalAveragePool(helper.make_node("GlobalAveragePool", ["x"], ["y"]))
    r.import_GlobalAveragePool(helper.make_node("GlobalAveragePool", ["h"], ["z"]))
    y, z = dict(r.nxgraph.nodes["y"]), dict(r.nxgraph.nodes["z"])
    assert (y["size"], y["stride"], y["head"], y["tail"]) == ([7, 7], [1, 1], [0, 0], [0, 0])
    assert (y["output_shape"], y["format"], "extra_key" in y) == ([1, 256, 1, 1], "nchw", False)
    assert (z["size"], z["output_shape"]) == ([-1, 5], [-1, 8, 1, 1])


# --- batch normalization -------------------------------------------------------------------


def test_batch_normalization():
    layers = {"x": act([1, 32, 56, 56])}
    layers.update({n: const(np.ones(32, np.float32)) for n in "gbmv"})
    r = reader_with(layers)
    r.import_BatchNormalization(helper.make_node("BatchNormalization", ["x", "g", "b", "m", "v"], ["bn1"],
                                                 momentum=0.5))
    g = r.nxgraph
    assert list(g.nodes)[-2:] == ["bn1_bn_epsilon_ov", "bn1"]
    eps = dict(g.nodes["bn1_bn_epsilon_ov"])
    assert list(eps) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    assert eps["np_tensor"].dtype == np.float32 and eps["np_tensor"][0] == np.float32(1e-05)
    bn = dict(g.nodes["bn1"])
    assert bn == dict(op="batch_normalization", input="x", scale="g", offset="b", mean="m", variance="v",
                      epsilon="bn1_bn_epsilon_ov", datatype=np.float32, format="nchw", output_shape=[1, 32, 56, 56])
    assert in_edges(g, "bn1") == [(s, "bn1") for s in ("x", "g", "b", "m", "v", "bn1_bn_epsilon_ov")]
    with pytest.raises(KeyError, match="missing_v"):
        r.import_BatchNormalization(helper.make_node("BatchNormalization", ["x", "g", "b", "m", "missing_v"], ["bn2"]))
    assert not g.has_node("bn2_bn_epsilon_ov") and not g.has_node("missing_v")


# --- Gemm and MatMul -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, attrs, op, shape",
    [
        ([-1, 512], [512, 10], {}, "dense", [-1, 10]),
        ([1, 512], [10, 512], dict(transB=1), "linear", [1, 10]),
        ([1, 512], [512, 10], dict(transA=0, alpha=1.0, beta=1.0), "dense", [1, 10]),
    ],
)
def test_gemm(a, b, attrs, op, shape):
    r = reader_with({"a": act(a, "none"), "b": const(np.zeros(b, np.float32)), "c": const(np.zeros(10, np.float32))})
    r.import_Gemm(helper.make_node("Gemm", ["a", "b", "c"], ["y"], **attrs))
    r.import_Gemm(helper.make_node("Gemm", ["a", "b"], ["nobias"], **attrs))
    y = r.nxgraph.nodes["y"]
    assert (y["op"], y["output_shape"], y["bias"]) == (op, shape, "c")
    assert y["transposeB"] is bool(attrs.get("transB", 0)) and y["transposeA"] is False
    assert "bias" not in r.nxgraph.nodes["nobias"] and r.nxgraph.in_degree("nobias") == 2


@pytest.mark.parametrize(
    "a, b, attrs, message",
    [
        ([512, 1], [10, 512], dict(transA=1, transB=1), "transA"),
        ([1, 512], [512, 10], dict(alpha=0.5), "alpha"),
        ([1, 512], [512, 10], dict(beta=0.0), "beta"),
        ([1, 512], [256, 10], {}, "rows"),
        ([1, 2, 512], [512, 10], {}, "two-dimensional"),
    ],
)
def test_gemm_that_would_compute_wrong_values_is_refused(a, b, attrs, message):
    r = reader_with({"a": act(a, "none"), "b": const(np.zeros(b, np.float32)), "c": const(np.zeros(10, np.float32))})
    with pytest.raises(ValueError, match=message):
        r.import_Gemm(helper.make_node("Gemm", ["a", "b", "c"], ["y"], **attrs))
    assert not r.nxgraph.has_node("y")


@pytest.mark.parametrize(
    "a, b, shape",
    [
        ([1, 8, 64], [64, 32], [1, 8, 32]),
        ([-1, 64], [64, 32], [-1, 32]),
        ([1, 3, 4], [2, 4, 5], [2, 3, 5]),
        ([-1, 3, 4], [2, 4, 5], [2, 3, 5]),
        ([2, 3, 4], [4], [2, 3]),
        ([4], [2, 4, 5], [2, 5]),
    ],
)
def test_matmul_shapes_follow_numpy(a, b, shape):
    r = reader_with({"a": act(a, "none"), "b": const(np.zeros(b, np.float32))})
    r.import_MatMul(helper.make_node("MatMul", ["a", "b"], ["y"]))
    y = dict(r.nxgraph.nodes["y"])
    assert y == dict(op="matmul", A="a", B="b", transposeA=False, transposeB=False, datatype=np.float32,
                     format="none", output_shape=shape)
    known = [d if d > 0 else 2 for d in a]
    assert list(np.matmul(np.zeros(known), np.zeros(b)).shape)[-len(shape) + 1:] == shape[1:]


@pytest.mark.parametrize("a, b", [([2, 3, 4], [5, 4, 6]), ([2, 3], [4, 5])])
def test_matmul_mismatch_is_refused(a, b):
    r = reader_with({"a": act(a, "none"), "b": const(np.zeros(b, np.float32))})
    with pytest.raises(ValueError, match="MatMul node 'y'"):
        r.import_MatMul(helper.make_node("MatMul", ["a", "b"], ["y"]))


# --- activations ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fixture, shape, attrs, axes",
    [("chain.onnx", [1, 1000], {}, [1]), ("chain.onnx", [1, 3, 4, 4], {}, [3]),
     ("chain.onnx", [1, 10], dict(axis=-1), [1]), ("chain.onnx", [1, 3, 4, 4], dict(axis=-1), [3]),
     ("chain.onnx", [1, 3, 4, 4], dict(axis=1), [1]), ("chain.onnx", [1, 3, 4, 4], dict(axis=-2), [2]),
     ("chain.onnx", [1, 3, 4, 4], dict(axis=0, k=1), [0]),
     # Before operator set 13 the input is flattened to a matrix at `axis` (default 1).
     ("shape_old_forms.onnx", [1, 1000], {}, [1]), ("shape_old_forms.onnx", [1, 3, 4, 4], {}, [1, 2, 3]),
     ("shape_old_forms.onnx", [1, 3, 4, 4], dict(axis=-2), [2, 3])],
)
def test_softmax_axes(fixture, shape, attrs, axes):
    r = ONNXImporter(str(FIXTURES / fixture))
    r.nxgraph.add_node("x", **act(shape, quant_scale=np.ones(1, np.float32)))
    r.import_Softmax(helper.make_node("Softmax", ["x"], ["y"], **attrs))
    assert dict(r.nxgraph.nodes["y"]) == dict(op="softmax", x="x", axes=axes, datatype=np.float32, format="nchw",
                                              output_shape=shape)


def test_softmax_axis_outside_the_input_is_refused():
    r = reader_with({"x": act([1, 3, 4, 4])})
    for axis in (4, 5, -5):
        with pytest.raises(ValueError, match="axis"):
            r.import_Softmax(helper.make_node("Softmax", ["x"], ["y"], axis=axis))


def test_leaky_relu_and_batch_substitution():
    r = reader_with({"x": act([-1, -1], "none", dtype=np.int8)})
    r.import_LeakyRelu(helper.make_node("LeakyRelu", ["x"], ["a"]))
    r.import_LeakyRelu(helper.make_node("LeakyRelu", ["x"], ["b"], alpha=0.2))
    r.import_Softmax(helper.make_node("Softmax", ["x"], ["s"]))
    a, b = dict(r.nxgraph.nodes["a"]), dict(r.nxgraph.nodes["b"])
    assert list(a) == ["op", "x", "alpha", "datatype", "format", "output_shape"]
    assert (a["alpha"], b["alpha"], a["datatype"]) == (0.01, float(np.float32(0.2)), np.int8)
    r.set_batch()
    for name in "xabs":
        assert r.nxgraph.nodes[name]["output_shape"] == [1, -1], name


def test_hard_swish_chain_for_float32():
    r = reader_with({"a": act([1, 16, 8, 8])})
    r.import_TFL_HARD_SWISH(helper.make_node("TFL_HARD_SWISH", ["a"], ["b"]))
    g = r.nxgraph
    assert list(g.nodes) == ["a", "b_ov_3", "b_ov_plus_3", "b_ov_relu6", "b_ov_6", "b_ov_div6", "b"]
    for name, value in (("b_ov_3", 3.0), ("b_ov_6", 6.0)):
        c = dict(g.nodes[name])
        assert list(c) == ["op", "output_shape", "datatype", "format", "np_tensor"]
        assert (c["output_shape"], c["format"], c["np_tensor"].dtype, c["np_tensor"].tolist()) == (
            [1], "none", np.float32, [value])
    expected = {"b_ov_plus_3": ("add", "a", "b_ov_3"), "b_ov_relu6": ("relu6", "b_ov_plus_3", None),
                "b_ov_div6": ("div", "b_ov_relu6", "b_ov_6"), "b": ("mul", "a", "b_ov_div6")}
    for name, (op, x, y) in expected.items():
        layer = dict(g.nodes[name])
        assert (layer["op"], layer["x"], layer.get("y")) == (op, x, y)
        assert list(layer)[-3:] == ["output_shape", "format", "datatype"]
        assert (layer["output_shape"], layer["format"], layer["datatype"]) == ([1, 16, 8, 8], "nchw", np.float32)
    assert list(g.edges) == [("a", "b_ov_plus_3"), ("a", "b"), ("b_ov_3", "b_ov_plus_3"),
                             ("b_ov_plus_3", "b_ov_relu6"), ("b_ov_relu6", "b_ov_div6"), ("b_ov_6", "b_ov_div6"),
                             ("b_ov_div6", "b")]
    # The chain computes hard swish, checked in NumPy against the formula.
    v = np.linspace(-5, 5, 11, dtype=np.float32)
    chain = v * np.minimum(np.maximum(v + g.nodes["b_ov_3"]["np_tensor"], 0), 6) / g.nodes["b_ov_6"]["np_tensor"]
    np.testing.assert_allclose(chain, v * np.clip(v + 3, 0, 6) / 6)


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.float16])
def test_hard_swish_single_layer_for_other_types(dtype):
    r = reader_with({"a": act([1, 16, 8, 8], "none", dtype=dtype, quant_scale=np.ones(1, np.float32))})
    r.import_TFL_HARD_SWISH(helper.make_node("TFL_HARD_SWISH", ["a"], ["b"]))
    assert dict(r.nxgraph.nodes["b"]) == dict(op="swish", x="a", hard=1, beta=1, datatype=dtype, format="none",
                                              output_shape=[1, 16, 8, 8])
    assert list(r.nxgraph.edges) == [("a", "b")]


# --- Constant, ConstantOfShape, Cast --------------------------------------------------------


def test_constant_forms():
    r = reader_with({})
    four = raw_tensor(TensorProto.FLOAT, [], np.arange(4, dtype=np.float32).tobytes())
    both = numpy_helper.from_array(np.array([1, 2], np.int32), "t")
    both.int32_data.extend([9, 9])
    r.import_Constant(helper.make_node("Constant", [], ["four"], value=four))
    r.import_Constant(helper.make_node("Constant", [], ["raw_wins"], value=both))
    node = helper.make_node("Constant", [], ["twice"], value=numpy_helper.from_array(np.zeros(3, np.float32)))
    node.attribute.append(helper.make_attribute("value", numpy_helper.from_array(np.array([[5]], np.int64))))
    r.import_Constant(node)
    g = r.nxgraph
    assert g.nodes["four"]["output_shape"] == [4] and g.nodes["four"]["np_tensor"].tolist() == [0, 1, 2, 3]
    assert g.nodes["raw_wins"]["np_tensor"].tolist() == [1, 2]
    assert g.nodes["twice"]["np_tensor"].tolist() == [[5]] and g.nodes["twice"]["datatype"] is np.int64


def raw_tensor(data_type, dims, data):
    t = TensorProto(data_type=data_type, dims=dims)
    t.raw_data = data
    return t


@pytest.mark.parametrize(
    "tensor, error",
    [
        (raw_tensor(TensorProto.FLOAT, [2, 2], b"\0" * 12), ValueError),
        (raw_tensor(TensorProto.FLOAT, [], b"\0" * 6), ValueError),
        (raw_tensor(TensorProto.BFLOAT16, [1], b"\0" * 2), ValueError),
        (helper.make_tensor("t", TensorProto.FLOAT16, [2], [1.0, 2.0]), ValueError),  # typed float16: not read
    ],
)
def test_bad_constant_tensors_add_nothing(tensor, error):
    r = reader_with({})
    with pytest.raises(error):
        r.import_Constant(helper.make_node("Constant", [], ["k"], value=tensor))
    with pytest.raises(ValueError, match="Constant node 'k'"):
        r.import_Constant(helper.make_node("Constant", [], ["k"], value_float=1.0))
    assert list(r.nxgraph.nodes) == []


@pytest.mark.parametrize(
    "shape, batch, value, want_shape",
    [([1, -1, 4], 8, np.array([0.0], np.float32), [1, 8, 4]), ([-1, -1], 2, np.array([1], np.int64), [2, 2]),
     ([-1, -1], 1, np.array([True]), [1, 1]), ([], 1, np.array([3], np.int32), []),
     ([2, 0], 1, np.array([1.5], np.float64), [2, 0])],
)
def test_constant_of_shape(shape, batch, value, want_shape):
    r = reader_with({"s": const(np.array(shape, np.int32 if batch == 1 else np.int64))}, batch=batch)
    r.import_ConstantOfShape(helper.make_node("ConstantOfShape", ["s"], ["k"],
                                              value=numpy_helper.from_array(value.reshape(1))))
    k = dict(r.nxgraph.nodes["k"])
    assert list(k) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    assert (k["op"], k["format"], k["output_shape"], k["datatype"]) == ("constant", "none", want_shape,
                                                                        value.dtype.type)
    np.testing.assert_array_equal(k["np_tensor"], np.full(want_shape, value[0], value.dtype))
    assert k["np_tensor"].dtype == value.dtype and r.nxgraph.in_degree("k") == 0


def test_constant_of_shape_refusals():
    r = reader_with({"x": act([1, 3]), "neg": const(np.array([2, -3], np.int64)),
                     "f": const(np.array([2.0], np.float32)), "big": const(np.array([2 ** 20, 2 ** 20], np.int64)),
                     "ok": const(np.array([2], np.int64))})
    with pytest.raises(ValueError) as e:
        r.import_ConstantOfShape(helper.make_node("ConstantOfShape", ["x"], ["k"]))
    assert str(e.value) == ("Unable to import ConstantOfShape, cannot determine shape. The shape 'x' is a graph input, "
                            "not a constant; it must be an initializer (or folded to one)")
    for source in ("neg", "f", "big"):
        with pytest.raises(ValueError, match="ConstantOfShape node 'k'"):
            r.import_ConstantOfShape(helper.make_node("ConstantOfShape", [source], ["k"]))
    with pytest.raises(ValueError, match="one element"):
        r.import_ConstantOfShape(helper.make_node("ConstantOfShape", ["ok"], ["k"],
                                                  value=numpy_helper.from_array(np.zeros(2, np.float32))))
    assert not r.nxgraph.has_node("k")


def test_cast():
    r = reader_with({"x": act([1, 2, 3, 4, 5], quant_scale=np.ones(1, np.float32), zero_point=np.zeros(1)),
                     "c": const(np.array([1.7, -1.7], np.float32)), "s": const(np.array(["a"], object))})
    r.import_Cast(helper.make_node("Cast", ["x"], ["xi"], to=TensorProto.INT64))
    r.import_Cast(helper.make_node("Cast", ["x"], ["same"]))
    node = helper.make_node("Cast", ["c"], ["ci"], to=TensorProto.FLOAT)
    node.attribute.append(helper.make_attribute("to", TensorProto.INT32))
    r.import_Cast(node)
    g = r.nxgraph
    assert dict(g.nodes["xi"]) == dict(op="cast", x="x", datatype=np.int64, format="none",
                                       output_shape=[1, 2, 3, 4, 5])
    assert g.nodes["same"]["datatype"] is np.float32
    ci = g.nodes["ci"]
    assert ci["datatype"] is np.int32 and ci["np_tensor"].dtype == np.int32 and ci["np_tensor"].tolist() == [1, -1]
    assert g.nodes["c"]["np_tensor"].tolist() == [np.float32(1.7), np.float32(-1.7)]
    before = snapshot(g)
    with pytest.raises(ValueError,
                       match="Cast node 'bf': its \"to\" type is bfloat16, which the converter does not read"):
        r.import_Cast(helper.make_node("Cast", ["x"], ["bf"], to=TensorProto.BFLOAT16))
    with pytest.raises(ValueError, match="Cast node 'sv'"):
        r.import_Cast(helper.make_node("Cast", ["c"], ["sv"], to=TensorProto.STRING))
    assert snapshot(g) == before


# --- Clip ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "attrs, lo, hi, warnings",
    [
        (dict(min=0.0, max=6.0), 0.0, 6.0, []),
        ({}, -math.inf, math.inf, ["min", "max"]),
        (dict(max=2.5), -math.inf, 2.5, ["min"]),
        (dict(min=0.0), 0.0, math.inf, ["max"]),
    ],
)
def test_clip_attribute_form(attrs, lo, hi, warnings, capsys):
    r = reader_with({"x": act([1, 16, 8, 8], dtype=np.int8)})
    r.import_Clip(helper.make_node("Clip", ["x"], ["y"], **attrs))
    out = capsys.readouterr().out.splitlines()
    text = {"min": "WARNING: attribute min not detected. Using default values of negative infinity.",
            "max": "WARNING: attribute max not detected. Using default values of positive infinity."}
    assert out == [text[w] for w in warnings]
    g = r.nxgraph
    assert list(g.nodes) == ["x", "y_ov_min", "y_ov_max", "y"]
    for name, value in (("y_ov_min", lo), ("y_ov_max", hi)):
        c = dict(g.nodes[name])
        assert list(c) == ["op", "datatype", "format", "output_shape", "np_tensor"]
        assert c["datatype"] is np.float32 and c["np_tensor"].dtype == np.float32
        assert (c["output_shape"], c["np_tensor"].tolist()) == ([1], [value])
    assert dict(g.nodes["y"]) == dict(op="clip", input="x", min="y_ov_min", max="y_ov_max", datatype=np.int8,
                                      format="nchw", output_shape=[1, 16, 8, 8])
    assert in_edges(g, "y") == [("x", "y"), ("y_ov_min", "y"), ("y_ov_max", "y")]


def test_clip_input_form(capsys):
    r = reader_with({"x": act([1, 2, 3, 4, 5], base_shape=[1, 1, 2, 3, 4, 5]), "lo": const(np.float32([0])),
                     "hi": const(np.float32([6]))})
    r.import_Clip(helper.make_node("Clip", ["x", "lo", "hi"], ["y"], min=-1.0, max=1.0))
    r.import_Clip(helper.make_node("Clip", ["x", "lo", "lo"], ["same"]))
    r.import_Clip(helper.make_node("Clip", ["x", "", "hi"], ["no_min"]))
    r.import_Clip(helper.make_node("Clip", ["x", "lo"], ["no_max"]))
    assert capsys.readouterr().out == ""
    g = r.nxgraph
    y = dict(g.nodes["y"])
    # Held as its input is, without the leading 1 of more than four extents.
    assert (y["min"], y["max"], y["output_shape"], y["base_shape"]) == ("lo", "hi", [1, 2, 3, 4, 5],
                                                                        [1, 1, 2, 3, 4, 5])
    assert in_edges(g, "same") == [("x", "same"), ("lo", "same")]
    assert g.nodes["no_min"]["min"] == "no_min_ov_min" and g.nodes["no_min_ov_min"]["np_tensor"][0] == -np.inf
    assert g.nodes["no_max"]["max"] == "no_max_ov_max" and g.nodes["no_max_ov_max"]["np_tensor"][0] == np.inf
    before = snapshot(g)
    with pytest.raises(KeyError, match="ghost"):
        r.import_Clip(helper.make_node("Clip", ["x", "lo", "ghost"], ["bad"]))
    assert snapshot(g) == before


# --- Identity and Mod ----------------------------------------------------------------------


def test_identity_duplicates_the_producer():
    r = reader_with({"x": act([-1, 8, 4, 4]), "w": const(np.ones((8, 8, 1, 1), np.float32)),
                     "b": const(np.zeros(8, np.float32))})
    r.import_Conv(helper.make_node("Conv", ["x", "w", "b"], ["c"]))
    r.nxgraph.nodes["c"]["quant_scale"] = np.ones(1, np.float32)
    r.import_Identity(helper.make_node("Identity", ["c"], ["i"]))
    r.import_Identity(helper.make_node("Identity", ["w"], ["wi"]))
    g = r.nxgraph
    c, i = dict(g.nodes["c"]), dict(g.nodes["i"])
    assert list(i) == list(c) and all(np.array_equal(i[k], c[k]) for k in c)
    assert in_edges(g, "i") == [("x", "i"), ("w", "i"), ("b", "i")]
    assert g.in_degree("wi") == 0
    g.nodes["wi"]["np_tensor"][0, 0, 0, 0] = 5.0  # arrays are not shared
    assert g.nodes["w"]["np_tensor"][0, 0, 0, 0] == 1.0
    r.set_batch()
    assert g.nodes["c"]["output_shape"] == g.nodes["i"]["output_shape"] == [1, 8, 4, 4]


def test_identity_of_a_model_input_keeps_the_input_in_use():
    r = reader_with({"x": act([1, 3, 4, 4])})
    r.import_Identity(helper.make_node("Identity", ["x"], ["y"]))
    assert dict(r.nxgraph.nodes["y"]) == dict(op="reshape", input="x", datatype=np.float32, format="nchw",
                                              output_shape=[1, 3, 4, 4])
    assert list(r.nxgraph.edges) == [("x", "y")]


@pytest.mark.parametrize(
    "a, b, attrs, want",
    [
        ([7], [3], {}, [1]), ([-7], [3], {}, [2]), ([7], [-3], {}, [-2]), ([7.5], [2.0], {}, [1.5]),
        ([-7], [3], dict(fmod=1), [-1]), ([10, 4], [3, 5], {}, [1, 4]), (np.int32(9), [4], {}, [1]),
        (np.float32([-7.5]), np.float32([2]), dict(fmod=1), [-1.5]), (np.float32([-7.5]), np.float32([2]), {}, [0.5]),
    ],
)
def test_mod_folds(a, b, attrs, want):
    r = reader_with({"a": const(np.atleast_1d(a)), "b": const(np.asarray(b))})
    r.import_Mod(helper.make_node("Mod", ["a", "b"], ["m"], **attrs))
    m = dict(r.nxgraph.nodes["m"])
    # The remainder keeps the operands' element type.
    dtype = np.result_type(np.atleast_1d(a), np.asarray(b))
    assert list(m) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    assert (m["op"], m["datatype"], m["format"], m["output_shape"]) == ("constant", dtype.type, "none", [len(want)])
    assert m["np_tensor"].dtype == dtype and m["np_tensor"].tolist() == want
    assert r.nxgraph.in_degree("m") == 0


def test_mod_refusals():
    r = reader_with({"a": const(np.array([7])), "z": const(np.array([0])), "x": act([1, 3]),
                     "two": const(np.array([1, 2, 3]))})
    for inputs, error in ((["a", "z"], ValueError), (["x", "a"], ValueError)):
        with pytest.raises(error):
            r.import_Mod(helper.make_node("Mod", inputs, ["m"]))
    r.nxgraph.add_node("pair", **const(np.array([1, 2])))
    with pytest.raises(ValueError):
        r.import_Mod(helper.make_node("Mod", ["two", "pair"], ["m"]))
    assert not r.nxgraph.has_node("m")


def test_float_mod_gives_what_numpy_gives():
    # Infinities and zero divisors make NaN, as in NumPy; a zero remainder
    # takes the divisor's sign.
    a = np.array([np.inf, 7.0, 6.0, -6.0], np.float32)
    b = np.array([7.0, 0.0, -3.0, 3.0], np.float32)
    for fmod, numpy_op in ((0, np.mod), (1, np.fmod)):
        r = reader_with({"a": const(a), "b": const(b)})
        r.import_Mod(helper.make_node("Mod", ["a", "b"], ["m"], fmod=fmod))
        with np.errstate(invalid="ignore", divide="ignore"):
            want = numpy_op(a, b)
        got = r.nxgraph.nodes["m"]["np_tensor"]
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, want)
        assert np.array_equal(np.signbit(got[2:]), np.signbit(want[2:]))


# --- whole reader and hostile attributes ------------------------------------------------


def test_reader_run_keeps_every_output(capsys):
    graph, inputs, outputs = ONNXImporter(str(FIXTURES / "layers_conv.onnx")).run()
    assert inputs == ["x"] and outputs == list(reference("layers_conv_ref.npz"))
    assert all(graph.has_node(name) for name in outputs)
    assert capsys.readouterr().out.startswith("ONNX model has ")


@pytest.mark.parametrize("model", ["layers_conv.onnx", "layers_dense.onnx", "layers_values.onnx"])
def test_hostile_attribute_values_never_crash(model):
    # Every integer attribute of every node set to values no model should hold:
    # the handler either imports the node or refuses it with a Python error.
    r = imported(model)
    for node in onnx.load(str(FIXTURES / model)).graph.node:
        for k, attr in enumerate(node.attribute):
            for bad in ([0], [-1], [2 ** 62], [-(2 ** 62)], [], [1] * 7):
                mutated = onnx.NodeProto()
                mutated.CopyFrom(node)
                a = mutated.attribute[k]
                if a.type == onnx.AttributeProto.INTS:
                    del a.ints[:]
                    a.ints.extend(bad)
                elif a.type == onnx.AttributeProto.INT and bad:
                    a.i = bad[0]
                else:
                    continue
                mutated.output[0] = "mutant"
                try:
                    getattr(r, "import_" + node.op_type)(mutated)
                except (ValueError, KeyError):
                    assert not r.nxgraph.has_node("mutant")
                r.nxgraph.remove_nodes_from([n for n in r.nxgraph.nodes if n.startswith("mutant")])
