"""The ONNX quantized-operator handlers: QuantizeLinear and DequantizeLinear, the
QLinear operators and QGemm.

Models come from tests/fixtures/onnx/make_onnx_quant_fixtures.py (onnx.helper);
onnxruntime's results stored beside them are the oracle for output shapes and
for the folded value of a concatenation of constants. Edge cases run single
handlers on hand-made layers.
"""

import pathlib

import numpy as np
import onnx
import pytest
from onnx import helper

from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"
FIVE_DIM = "Unable to handle, 5-dim layer {}, please trim the model before this node."


def imported(name):
    """A reader that has imported sources and nodes, without the clean-up."""
    r = ONNXImporter(str(FIXTURES / name))
    r.output_names.extend(o.name for o in onnx.load(str(FIXTURES / name)).graph.output)
    r.generate_import_graph()
    r.import_inputs()
    r.import_constants()
    r.import_nodes()
    return r


def reader_with(layers):
    r = ONNXImporter(str(FIXTURES / "chain.onnx"))
    for name, attrs in layers.items():
        r.nxgraph.add_node(name, **attrs)
    return r


def act(shape, fmt="nchw", dtype=np.uint8, op="external", **extra):
    return dict(op=op, datatype=dtype, format=fmt, output_shape=list(shape), **extra)


def const(value, dtype=None):
    value = np.asarray(value, dtype)
    return dict(op="constant", datatype=value.dtype.type, format="none", output_shape=list(value.shape or [1]),
                np_tensor=value.reshape(value.shape or [1]))


def params(**extra):
    """Scale and zero-point constants: s1/z1 .. s4/z4, and any extra ones."""
    layers = {}
    for i in range(1, 5):
        layers[f"s{i}"] = const([0.5 * i], np.float32)
        layers[f"z{i}"] = const([10 * i], np.uint8)
    layers.update(extra)
    return layers


def quant_keys(layer):
    return (layer["quant_scale"].tolist(), layer["zero_point"].tolist(), layer["quant_axis"])


def run(r, op, inputs, out="y", **attrs):
    getattr(r, "import_" + op)(helper.make_node(op, inputs, [out], **attrs))
    return r.nxgraph


# --- whole models against onnxruntime -------------------------------------------------------


@pytest.mark.parametrize("model", ["quant_ops", "quant_matmul", "quant_concat"])
def test_output_shapes_match_onnxruntime(model):
    g = imported(model + ".onnx").nxgraph
    ref = np.load(FIXTURES / (model + "_ref.npz"))
    checked = [k for k in ref.files if g.has_node(k)]
    assert len(checked) >= 2
    for name in checked:
        assert g.nodes[name]["output_shape"] == list(ref[name].shape), name


def test_ops_model_layers_and_quantization():
    g = imported("quant_ops.onnx").nxgraph
    ops = {n: g.nodes[n]["op"] for n in ["xq", "c", "d", "s", "m", "p", "l", "g", "a", "cat", "y"]}
    assert ops == dict(xq="quant", c="conv", d="conv", s="add", m="mul", p="avg_pool", l="leaky_relu",
                       g="sigmoid", a="avg_pool", cat="concat", y="dequant")
    c = g.nodes["c"]
    # SAME_UPPER with stride 2 on 8 with kernel 3: total padding 1, put after.
    assert (c["head"], c["tail"], c["stride"], c["format"]) == ([0, 0], [1, 1], [2, 2], "nchw")
    assert list(g.predecessors("c")) == ["xq", "w", "b"] and c["bias"] == "b"
    # The second convolution finds the bias taken and reads its own copy.
    assert g.nodes["d"]["bias"] == "b_1" and list(g.predecessors("b_1")) == [] and list(g.successors("b_1")) == ["d"]
    np.testing.assert_array_equal(g.nodes["b_1"]["np_tensor"], g.nodes["b"]["np_tensor"])
    w_s = np.linspace(0.01, 0.03, 6).astype(np.float32)
    np.testing.assert_array_equal(g.nodes["b"]["quant_scale"], np.float32(0.05) * w_s)
    np.testing.assert_array_equal(g.nodes["b_1"]["quant_scale"], np.float32(0.05) * np.float32([0.02]))
    assert g.nodes["b"]["zero_point"].dtype == np.int32 and g.nodes["b"]["zero_point"].tolist() == [0] * 6
    # Per-channel filter scales run along the filter's output channels.
    np.testing.assert_array_equal(g.nodes["w"]["quant_scale"], w_s)
    assert g.nodes["w"]["quant_axis"] == 0
    # Each producer carries the parameters its consumers state for its output.
    for name, (scale, zero) in dict(xq=(0.05, 128), c=(0.1, 120), d=(0.08, 125), m=(0.2, 100),
                                    p=(0.12, 115), l=(0.1, 90), g=(1 / 256, 0), cat=(0.005, 2)).items():
        np.testing.assert_allclose(g.nodes[name]["quant_scale"], [scale], rtol=1e-7)
        assert g.nodes[name]["zero_point"].tolist() == [zero] and g.nodes[name]["quant_axis"] == 0, name
    assert g.nodes["l"]["alpha"] == pytest.approx(0.2)
    assert g.nodes["a"]["size"] == [4, 4]
    # Scales and zero points get no edges.
    assert list(g.successors("c_s")) == [] and list(g.successors("x_z")) == []


def test_matmul_model_layers():
    g = imported("quant_matmul.onnx").nxgraph
    assert g.nodes["aq_ov_matmul_reshape"]["output_shape"] == [3, 4]
    mm = g.nodes["mm_ov_batch_matmul"]
    assert (mm["A"], mm["B"], mm["output_shape"]) == ("aq_ov_matmul_reshape", "bm", [3, 5])
    assert list(g.predecessors("mm")) == ["mm_ov_batch_matmul"] and g.nodes["mm"]["op"] == "reshape"
    # A's parameters go to the reshape that feeds the product.
    assert g.nodes["aq_ov_matmul_reshape"]["zero_point"].tolist() == [128]
    qg = g.nodes["qg"]
    assert (qg["op"], qg["transposeA"], qg["transposeB"], qg["bias"]) == ("matmul", False, True, "bias")
    assert list(g.predecessors("qg")) == ["gq", "bg", "bias"]
    assert quant_keys(qg) == ([0.05000000074505806], [130], 0)
    np.testing.assert_array_equal(g.nodes["bias"]["quant_scale"],
                                  np.float32(0.02) * np.linspace(0.01, 0.05, 5).astype(np.float32))
    assert g.nodes["bias"]["zero_point"].dtype == np.int32


def test_concat_of_constants_is_what_onnxruntime_computes():
    # Operands quantized unlike the result are converted: ties round to even and
    # values beyond the type saturate.
    g = imported("quant_concat.onnx").nxgraph
    ref = np.load(FIXTURES / "quant_concat_ref.npz")
    value = g.nodes["cat"]["np_tensor"]
    assert value.dtype == np.uint8
    np.testing.assert_array_equal(value, ref["cat"])


# --- QuantizeLinear and DequantizeLinear ---------------------------------------------------


@pytest.mark.parametrize("op, inputs, zp, dtype", [
    ("DequantizeLinear", ["x", "s1"], np.zeros(1, np.int32), np.float32),
    ("QuantizeLinear", ["x", "s1"], np.zeros(1, np.uint8), np.uint8),
    ("QuantizeLinear", ["x", "s1", "zi"], np.array([-3], np.int8), np.int8),
    ("DequantizeLinear", ["x", "s1", "z1"], np.array([10], np.uint8), np.float32),
    ("QuantizeLinear", ["x", "s1", ""], np.zeros(1, np.uint8), np.uint8),
])
def test_quant_dequant_keys(op, inputs, zp, dtype):
    r = reader_with(params(x=act([1, 3, 4, 4], dtype=np.float32 if op[0] == "Q" else np.uint8),
                           zi=const([-3], np.int8)))
    before = dict(r.nxgraph.nodes["x"])
    g = run(r, op, inputs)
    y = g.nodes["y"]
    assert list(y) == ["op", "x", "quant_scale", "zero_point", "quant_axis", "datatype", "format", "output_shape"]
    assert y["zero_point"].dtype == zp.dtype and y["zero_point"].tolist() == zp.tolist()
    assert (y["datatype"], y["quant_axis"], y["format"], y["output_shape"]) == (dtype, 1, "nchw", [1, 3, 4, 4])
    assert list(g.predecessors("y")) == ["x"]
    assert dict(g.nodes["x"]).keys() == before.keys()


@pytest.mark.parametrize("layer, axis, want", [
    (act([1, 3, 4, 4]), -1, dict(quant_axis=3, output_shape=[1, 3, 4, 4])),
    (act([1, 3, 4, 4]), 0, dict(quant_axis=0, output_shape=[1, 3, 4, 4])),
    (act([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]), -1,
     dict(quant_axis=4, output_shape=[2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5])),
    (act([1, 2, 3, 4, 5, 6]), 1, dict(quant_axis=1, output_shape=[2, 3, 4, 5, 6], base_shape=[1, 2, 3, 4, 5, 6])),
])
def test_dequant_axis_and_five_dims(layer, axis, want):
    g = run(reader_with(params(x=layer)), "DequantizeLinear", ["x", "s1", "z1"], axis=axis)
    assert {k: g.nodes["y"].get(k) for k in want} == want


@pytest.mark.parametrize("first", [-1, 2])
def test_five_dim_error_leaves_the_layer(first):
    r = reader_with(params(x=act([first, 2, 3, 4, 5])))
    with pytest.raises(ValueError, match=FIVE_DIM.format("y").replace(".", r"\.")):
        run(r, "QuantizeLinear", ["x", "s1", "z1"])
    assert r.nxgraph.has_node("y")


def test_missing_scale_or_zero_point_values():
    r = reader_with(params(x=act([1, 3]), v=act([1]), w=act([1])))
    # The system's message comes first; the cause follows it.
    graph_input = "is a graph input, not a constant; it must be an initializer (or folded to one)"
    with pytest.raises(ValueError, match=r"^Cannot retrieve scale for node y\. ") as e:
        run(r, "DequantizeLinear", ["x", "v", "z1"])
    assert str(e.value) == "Cannot retrieve scale for node y. The scale 'v' " + graph_input
    # The zero point is examined first.
    with pytest.raises(ValueError, match=r"^Cannot retrieve zero point for node y\. ") as e:
        run(r, "QuantizeLinear", ["x", "v", "w"])
    assert str(e.value) == "Cannot retrieve zero point for node y. The zero point 'w' " + graph_input
    assert not r.nxgraph.has_node("y")


# --- the QLinear frame: activations, add, mul ----------------------------------------------


@pytest.mark.parametrize("op, x, want", [
    ("QLinearSigmoid", act([1, 3, 8, 8, 8]), dict(output_shape=[3, 8, 8, 8], base_shape=[1, 3, 8, 8, 8])),
    ("QLinearSigmoid", act([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]),
     dict(output_shape=[2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5])),
    ("QLinearSigmoid", act([1, 1, 2, 3, 4, 5]), dict(output_shape=[1, 2, 3, 4, 5], base_shape=[1, 1, 2, 3, 4, 5])),
    ("QLinearLeakyRelu", act([2, 3, 4, 5, 6]), dict(output_shape=[2, 3, 4, 5, 6], base_shape=None, alpha=0.1)),
    ("QLinearLeakyRelu", act([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]),
     dict(output_shape=[2, 3, 4, 5], base_shape=None)),
])
def test_activation_shapes(op, x, want):
    x.update(quant_scale=np.float32([9]), zero_point=np.uint8([9]), quant_axis=1)
    g = run(reader_with(params(x=x)), op, ["x", "s1", "z1", "s2", "z2"])
    assert {k: g.nodes["y"].get(k) for k in want} == want
    assert quant_keys(g.nodes["y"]) == ([1.0], [20], 0)
    assert quant_keys(g.nodes["x"]) == ([0.5], [10], 0)
    assert list(g.predecessors("y")) == ["x"] and list(g.successors("s1")) == []


def test_sigmoid_five_dim_error_before_stamping():
    r = reader_with(params(x=act([2, 3, 4, 5, 6])))
    with pytest.raises(ValueError, match="5-dim layer y,"):
        run(r, "QLinearSigmoid", ["x", "s1", "z1", "s2", "z2"])
    assert r.nxgraph.has_node("y") and "quant_scale" not in r.nxgraph.nodes["x"]


def test_leaky_relu_last_alpha_wins():
    r = reader_with(params(x=act([1, 4])))
    node = helper.make_node("QLinearLeakyRelu", ["x", "s1", "z1", "s2", "z2"], ["y"])
    node.attribute.extend([helper.make_attribute("alpha", 0.3), helper.make_attribute("alpha", 0.7)])
    r.import_QLinearLeakyRelu(node)
    assert r.nxgraph.nodes["y"]["alpha"] == pytest.approx(0.7)


@pytest.mark.parametrize("x, y, shape, add_fmt, mul_fmt", [
    (act([1, 64, 56, 56]), act([64, 1, 1], "none"), [1, 64, 56, 56], "nchw", "nchw"),
    (act([1, 64, 1, 1], "none"), act([1, 64, 56, 56]), [1, 64, 56, 56], "nchw", "nchw"),
    (act([1, 64, 56, 56], "none"), act([1, 64, 56, 56]), [1, 64, 56, 56], "none", "nchw"),
    (act([1, 3, 1], "nchw"), act([1, 3, 4], "nhwc"), [1, 3, 4], "nhwc", "nchw"),
    (act([-1, 3, 4]), act([1, 3, 4], "none"), [-1, 3, 4], "nchw", "nchw"),
    # Both operands broadcast: the result is neither's shape, and keeps a layout.
    (act([1, 3, 1]), act([1, 1, 4], "nhwc"), [1, 3, 4], "nhwc", "nchw"),
    (act([1, 3, 1]), act([1, 1, 4], "none"), [1, 3, 4], "nchw", "nchw"),
])
def test_add_and_mul_shape_and_format(x, y, shape, add_fmt, mul_fmt):
    for op, fmt in (("QLinearAdd", add_fmt), ("QLinearMul", mul_fmt)):
        g = run(reader_with(params(a=dict(x), b=dict(y))), op, ["a", "s1", "z1", "b", "s2", "z2", "s3", "z3"])
        out = g.nodes["y"]
        assert (out["op"], out["output_shape"], out["format"]) == (op[7:].lower(), shape, fmt)
        assert quant_keys(out) == ([1.5], [30], 0) and quant_keys(g.nodes["b"]) == ([1.0], [20], 0)
        assert list(g.predecessors("y")) == ["a", "b"]


def test_add_five_dims_datatype_and_shared_operand():
    r = reader_with(params(a=act([2, 8, 8, 16], base_shape=[1, 2, 8, 8, 16], fmt="none"),
                           b=act([2, 8, 8, 16], dtype=np.int8), k=const([[1]], np.uint8)))
    g = run(r, "QLinearAdd", ["a", "s1", "z1", "b", "s2", "z2", "s3", "z3"])
    assert (g.nodes["y"]["output_shape"], g.nodes["y"]["base_shape"], g.nodes["y"]["format"]) == \
        ([2, 8, 8, 16], [1, 2, 8, 8, 16], "nchw")
    # A constant first operand gives way to the second's element type; nothing is folded.
    g = run(r, "QLinearMul", ["k", "s1", "z1", "b", "s2", "z2", "s3", "z3"], out="m")
    assert g.nodes["m"]["datatype"] == np.int8 and "np_tensor" not in g.nodes["m"]
    g = run(r, "QLinearAdd", ["b", "s1", "z1", "b", "s2", "z2", "s3", "z3"], out="bb")
    assert list(g.predecessors("bb")) == ["b"] and quant_keys(g.nodes["b"]) == ([1.0], [20], 0)
    r = reader_with(params(a=act([2, 2, 8, 8, 16]), b=act([2, 8, 8, 16])))
    with pytest.raises(ValueError, match="5-dim layer y,"):
        run(r, "QLinearAdd", ["a", "s1", "z1", "b", "s2", "z2", "s3", "z3"])
    assert "quant_scale" not in r.nxgraph.nodes["a"]


# --- QLinearMatMul and QGemm ------------------------------------------------------------------


@pytest.mark.parametrize("a, b, reshaped, product, final", [
    ([4, 8], [8, 5], None, [4, 5], [4, 5]),
    ([1, 4, 8], [8, 5], [4, 8], [4, 5], [1, 4, 5]),
    ([2, 4, 8], [8, 5], None, [2, 4, 5], [2, 4, 5]),
    ([1, 1, 4, 8], [8, 5], [4, 8], [4, 5], [1, 1, 4, 5]),
    ([1, 3, 4, 8], [8, 5], None, [1, 3, 4, 5], [1, 3, 4, 5]),
    ([-1, 4, 8], [8, 5], None, [-1, 4, 5], [-1, 4, 5]),
    ([1, 1, 1, 4, 8], [8, 5], [4, 8], [4, 5], [1, 1, 1, 4, 5]),
    ([8], [8, 5], None, [5], [5]),
    ([2, 4, 8], [2, 8, 5], None, [2, 4, 5], [2, 4, 5]),
    # B's batch extents broadcast with A's, as in the float MatMul.
    ([1, 8, 64], [2, 64, 32], [8, 64], [2, 8, 32], [2, 8, 32]),
    ([4, 8], [3, 8, 5], None, [3, 4, 5], [3, 4, 5]),
    ([1, 1, 4, 8], [3, 8, 5], [4, 8], [3, 4, 5], [1, 3, 4, 5]),
    ([2, 1, 4, 8], [3, 8, 5], None, [2, 3, 4, 5], [2, 3, 4, 5]),
])
def test_matmul_chain_shapes(a, b, reshaped, product, final):
    if -1 not in a:
        assert list(np.matmul(np.ones(a), np.ones(b)).shape) == final
    g = run(reader_with(params(a=act(a, "none"), b=const(np.ones(b, np.uint8)))), "QLinearMatMul",
            ["a", "s1", "z1", "b", "s2", "z2", "s3", "z3"])
    operand = "a_ov_matmul_reshape" if reshaped else "a"
    assert g.has_node("a_ov_matmul_reshape") == bool(reshaped)
    if reshaped:
        assert g.nodes[operand]["output_shape"] == reshaped and list(g.predecessors(operand)) == ["a"]
        assert "quant_scale" not in g.nodes["a"]
    mm = g.nodes["y_ov_batch_matmul"]
    assert (mm["A"], mm["output_shape"], g.nodes["y"]["output_shape"]) == (operand, product, final)
    assert "base_shape" not in g.nodes["y"]
    assert list(g.predecessors("y_ov_batch_matmul")) == [operand, "b"]
    assert quant_keys(g.nodes[operand]) == ([0.5], [10], 0) and quant_keys(g.nodes["b"]) == ([1.0], [20], 0)
    assert quant_keys(mm) == quant_keys(g.nodes["y"]) == ([1.5], [30], 0)


@pytest.mark.parametrize("a, b, attrs, shape", [
    ([2, 3], [3, 4], {}, [2, 4]),
    ([3, 2], [3, 4], dict(transA=1), [2, 4]),
    ([2, 3], [4, 3], dict(transB=1), [2, 4]),
    ([3, 2], [4, 3], dict(transA=2, transB=1, beta=0.5, alpha=1.0), [2, 4]),
    ([-1, 3], [3, 4], dict(transA=0), [-1, 4]),
])
def test_qgemm_shapes(a, b, attrs, shape):
    g = run(reader_with(params(a=act(a, "none"), b=act(b, "none"))), "QGemm", ["a", "s1", "z1", "b", "s2", "z2"],
            **attrs)
    y = g.nodes["y"]
    assert list(y) == ["op", "A", "B", "transposeA", "transposeB", "datatype", "format", "output_shape"]
    assert (y["output_shape"], y["transposeA"], y["format"]) == (shape, bool(attrs.get("transA")), "none")
    assert list(g.predecessors("y")) == ["a", "b"] and quant_keys(g.nodes["a"]) == ([0.5], [10], 0)


def test_qgemm_scaled_product_is_refused_untouched():
    r = reader_with(params(a=act([2, 3]), b=act([3, 4])))
    before = list(r.nxgraph.nodes), {k: dict(r.nxgraph.nodes[k]).keys() for k in r.nxgraph.nodes}
    with pytest.raises(ValueError, match="^Support not implemented for scaled QGemm calls$"):
        run(r, "QGemm", ["a", "s1", "z1", "b", "s2", "z2"], alpha=0.5)
    assert (list(r.nxgraph.nodes), {k: dict(r.nxgraph.nodes[k]).keys() for k in r.nxgraph.nodes}) == before


def test_qgemm_bias_only_with_nine_inputs():
    layers = params(a=act([2, 3]), b=act([3, 4]), c=const(np.zeros(4, np.int32)))
    g = run(reader_with(layers), "QGemm", ["a", "s1", "z1", "b", "s2", "z2", "c", "s3"])
    assert "bias" not in g.nodes["y"] and "quant_scale" not in g.nodes["y"]
    g = run(reader_with(layers), "QGemm", ["a", "s1", "z1", "b", "s2", "z2", "c", "s3", "z3"])
    assert g.nodes["y"]["bias"] == "c" and list(g.predecessors("y")) == ["a", "b", "c"]
    assert quant_keys(g.nodes["y"]) == ([1.5], [30], 0)
    assert quant_keys(g.nodes["c"]) == ([0.5], [0], 0)


# --- QLinearConv ----------------------------------------------------------------------------


def conv_layers(x=(1, 4, 8, 8), w=(6, 4, 3, 3), w_scales=1, **extra):
    return params(x=act(x), w=const(np.ones(w, np.int8)), ws=const(np.full(w_scales, 0.25, np.float32)),
                  wz=const(np.zeros(w_scales, np.int8)), b=const(np.arange(w[0], dtype=np.int32)), **extra)


CONV = ["x", "s1", "z1", "w", "ws", "wz", "s3", "z3"]


@pytest.mark.parametrize("x, w, attrs, head, tail, shape", [
    ((1, 3, 8, 8), (16, 3, 3, 3), dict(strides=[2, 2], auto_pad="SAME_UPPER"), [0, 0], [1, 1], [1, 16, 4, 4]),
    ((1, 3, 8, 8), (16, 3, 3, 3), dict(strides=[2, 2], auto_pad="SAME_LOWER"), [1, 1], [0, 0], [1, 16, 4, 4]),
    ((1, 3, 8, 8), (16, 3, 3, 3), dict(auto_pad="SAME_UPPER"), [1, 1], [1, 1], [1, 16, 8, 8]),
    ((1, 3, 8, 8), (16, 3, 1, 1), dict(strides=[2, 2], auto_pad="SAME_UPPER", pads=[1, 0, 0, 1]),
     [1, 0], [0, 1], [1, 16, 5, 5]),
    ((1, 3, 8, 8), (16, 3, 3, 3), dict(dilations=[2, 2]), [0, 0], [0, 0], [1, 16, 4, 4]),
    ((-1, 8, 9, 9), (8, 1, 3, 3), dict(group=8, pads=[1, 1, 1, 1], auto_pad="VALID"), [1, 1], [1, 1], [-1, 8, 9, 9]),
])
def test_conv_window_and_shape(x, w, attrs, head, tail, shape):
    g = run(reader_with(conv_layers(x, w)), "QLinearConv", CONV, **attrs)
    y = g.nodes["y"]
    assert list(y) == ["op", "input", "filter", "dilation", "stride", "head", "tail", "groups", "datatype", "format",
                       "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert (y["head"], y["tail"], y["output_shape"], y["format"]) == (head, tail, shape, "nchw")
    assert y["groups"] == attrs.get("group", 1) and list(g.predecessors("y")) == ["x", "w"]
    assert quant_keys(g.nodes["x"]) == ([0.5], [10], 0) and quant_keys(y) == ([1.5], [30], 0)


def test_conv_bias_copies_and_scales():
    r = reader_with(conv_layers(w_scales=6, b_1=act([1])))
    g = run(r, "QLinearConv", CONV + ["b"], out="c1")
    assert g.nodes["c1"]["bias"] == "b" and quant_keys(g.nodes["b"]) == ([0.125] * 6, [0] * 6, 0)
    run(r, "QLinearConv", CONV + ["b"], out="c2")
    run(r, "QLinearConv", CONV[:4] + ["s2", "z2", "s3", "z3", "b"], out="c3")
    # b_1 was taken before: the copies are b_2 and b_3.
    assert (g.nodes["c2"]["bias"], g.nodes["c3"]["bias"]) == ("b_2", "b_3")
    copy = g.nodes["b_3"]
    assert copy["op"] == "constant" and copy["np_tensor"].tolist() == list(range(6))
    assert quant_keys(copy) == ([0.5], [0], 0) and copy["zero_point"].dtype == np.int32
    assert quant_keys(g.nodes["b"]) == ([0.125] * 6, [0] * 6, 0) and list(g.successors("b")) == ["c1"]
    np.testing.assert_array_equal(g.nodes["w"]["quant_scale"], [1.0])  # the last stamp wins
    # An omitted bias is no bias.
    g = run(r, "QLinearConv", CONV + [""], out="c4")
    assert "bias" not in g.nodes["c4"] and list(g.predecessors("c4")) == ["x", "w"]


# --- pooling ----------------------------------------------------------------------------------


POOL = ["x", "s1", "z1", "s2", "z2"]


@pytest.mark.parametrize("x, attrs, size, head, tail, shape", [
    ([1, 8, 7, 7], {}, [1, 1], [0, 0], [0, 0], [1, 8, 7, 7]),
    ([1, 8, 7, 7], dict(kernel_shape=[3, 3], strides=[2, 2]), [3, 3], [0, 0], [0, 0], [1, 8, 3, 3]),
    ([1, 8, 7, 7], dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]), [3, 3], [1, 1], [1, 1],
     [1, 8, 4, 4]),
    ([1, 8, 8, 8], dict(kernel_shape=[3, 3], strides=[2, 2]), [3, 3], [0, 0], [0, 0], [1, 8, 3, 3]),
    ([-1, 8, 8, 8], dict(kernel_shape=[3], pads=[1, 2, 0, 0]), [3, 1], [1, 2], [0, 0], [-1, 8, 7, 10]),
])
def test_average_pool_window(x, attrs, size, head, tail, shape, capsys):
    g = run(reader_with(params(x=act(x))), "QLinearAveragePool", POOL, **attrs)
    y = g.nodes["y"]
    assert (y["size"], y["head"], y["tail"], y["output_shape"]) == (size, head, tail, shape)
    assert quant_keys(y) == ([1.0], [20], 0) and quant_keys(g.nodes["x"]) == ([0.5], [10], 0)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("auto_pad, head, tail", [("SAME_UPPER", [0, 0], [1, 1]), ("SAME_LOWER", [1, 1], [0, 0]),
                                                   ("VALID", [0, 0], [0, 0])])
def test_average_pool_auto_pad_matches_the_float_pool(capsys, auto_pad, head, tail):
    attrs = dict(kernel_shape=[2, 2], strides=[2, 2], auto_pad=auto_pad)
    g = run(reader_with(params(x=act([1, 8, 7, 7]))), "QLinearAveragePool", POOL, **attrs)
    assert capsys.readouterr().out == ""
    extent = 3 if auto_pad == "VALID" else 4
    assert (g.nodes["y"]["head"], g.nodes["y"]["tail"]) == (head, tail)
    assert g.nodes["y"]["output_shape"] == [1, 8, extent, extent]
    r = reader_with({"x": act([1, 8, 7, 7])})
    r.import_AveragePool(helper.make_node("AveragePool", ["x"], ["f"], **attrs))
    assert {k: r.nxgraph.nodes["f"][k] for k in ("size", "stride", "head", "tail", "output_shape")} == \
        {k: g.nodes["y"][k] for k in ("size", "stride", "head", "tail", "output_shape")}


@pytest.mark.parametrize("x, channels_last, size, shape", [
    ([1, 64, 7, 7], [], [7, 7], [1, 64, 1, 1]),
    ([1, 7, 7, 64], [1], [7, 7], [1, 1, 1, 64]),
    ([1, 7, 7, 64], [-1, 0], [7, 7], [1, 1, 1, 64]),
    ([1, 64, 7, 5], [0], [7, 5], [1, 64, 1, 1]),
])
def test_global_average_pool(x, channels_last, size, shape):
    r = reader_with(params(x=act(x)))
    node = helper.make_node("QLinearGlobalAveragePool", POOL, ["y"])
    node.attribute.extend(helper.make_attribute("channels_last", v) for v in channels_last)
    r.import_QLinearGlobalAveragePool(node)
    y = r.nxgraph.nodes["y"]
    assert (y["size"], y["output_shape"], y["stride"], y["format"]) == (size, shape, [1, 1], "nchw")


# --- QLinearConcat ----------------------------------------------------------------------------


@pytest.mark.parametrize("a, b, axis, want", [
    (act([1, 8, 4, 4]), act([1, 16, 4, 4]), 1, dict(output_shape=[1, 24, 4, 4], axis=1, format="nchw")),
    (act([1, 8, 4, 4]), act([1, 16, 4, 4]), -3, dict(output_shape=[1, 24, 4, 4], axis=1)),
    (act([2, 3], "nhwc"), act([5, 3], "nhwc"), None, dict(output_shape=[7, 3], axis=0, format="nhwc")),
    (act([1, 2, 3], "nchw"), act([1, 2, 3], "none"), 2, dict(output_shape=[1, 2, 6], format="none")),
    (act([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]), act([2, 6, 4, 5], base_shape=[1, 2, 6, 4, 5]), 2,
     dict(output_shape=[2, 9, 4, 5], base_shape=[1, 2, 9, 4, 5], base_axis=2, axis=1)),
    (act([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]), act([2, 6, 4, 5], base_shape=[1, 2, 6, 4, 5]), -3,
     dict(output_shape=[2, 9, 4, 5], base_axis=2, axis=1)),
])
def test_concat_shape_axis_format(a, b, axis, want):
    attrs = {} if axis is None else dict(axis=axis)
    g = run(reader_with(params(a=a, b=b)), "QLinearConcat", ["s1", "z1", "a", "s2", "z2", "b", "s3", "z3"], **attrs)
    assert {k: g.nodes["y"].get(k) for k in want} == want
    assert g.nodes["y"]["values"] == ["a", "b"] and list(g.predecessors("y")) == ["a", "b"]
    assert quant_keys(g.nodes["y"]) == ([0.5], [10], 0)


def test_concat_stamps_only_missing_keys():
    layers = params(a=act([1, 2], quant_scale=np.float32([7]), zero_point=np.uint8([7]), quant_axis=1),
                    b=act([1, 2], quant_scale=np.float32([8])), c=act([1, 2]))
    g = run(reader_with(layers), "QLinearConcat",
            ["s1", "z1", "a", "s2", "z2", "b", "s3", "z3", "c", "s4", "z4", "c", "s4", "z4"], axis=1)
    assert quant_keys(g.nodes["a"]) == ([7.0], [7], 1)
    assert quant_keys(g.nodes["b"]) == ([8.0], [30], 0)
    assert quant_keys(g.nodes["c"]) == ([2.0], [40], 0)
    assert g.nodes["y"]["values"] == ["a", "b", "c", "c"] and g.nodes["y"]["output_shape"] == [1, 8]
    assert list(g.predecessors("y")) == ["a", "b", "c"] and "np_tensor" not in g.nodes["y"]


def test_concat_folds_constants_in_the_results_quantization():
    k1, k2 = np.arange(6, dtype=np.uint8).reshape(2, 3), np.arange(12, dtype=np.uint8).reshape(4, 3)
    layers = params(k1=const(k1), k2=const(k2), s9=const([1.0], np.float32), z9=const([20], np.uint8))
    g = run(reader_with(layers), "QLinearConcat", ["s1", "z1", "k1", "s1", "z1", "k2", "s9", "z9"])
    # k1 shares the result's quantization; k2's integers are re-expressed in it.
    want = np.concatenate([k1, np.clip(np.rint((k2.astype(np.float32) - 20) / 0.5) + 10, 0, 255)]).astype(np.uint8)
    np.testing.assert_array_equal(g.nodes["y"]["np_tensor"], want)
    np.testing.assert_array_equal(g.nodes["k2"]["np_tensor"], k2)


@pytest.mark.parametrize("shape, axis", [([1, 2, 3, 4, 5], None), ([2, 3, 4, 5, 6], 1)])
def test_concat_five_dim_errors(shape, axis):
    attrs = {} if axis is None else dict(axis=axis)
    r = reader_with(params(a=act(shape)))
    with pytest.raises(ValueError, match="5-dim layer y,"):
        run(r, "QLinearConcat", ["s1", "z1", "a", "s2", "z2"], **attrs)
    assert r.nxgraph.has_node("y")


# --- malformed nodes ------------------------------------------------------------------------


BAD = dict(zero=const([0.0], np.float32), neg=const([-1.0], np.float32), nan=const([np.nan], np.float32),
           inf=const([np.inf], np.float32), iscale=const([1], np.int32), big=const([300], np.int32),
           two=const([1, 2], np.uint8), fz=const([0.0], np.float32), run=act([1]), wide=act([2, 3, 4]),
           b342=const(np.ones((3, 4, 2), np.uint8)), b52=const(np.ones((5, 2), np.uint8)))


@pytest.mark.parametrize("op, inputs, message", [
    ("QLinearSigmoid", ["x", "zero", "z1", "s2", "z2"], "positive and finite"),
    ("QLinearSigmoid", ["x", "s1", "z1", "neg", "z2"], "positive and finite"),
    ("QLinearAdd", ["x", "nan", "z1", "x", "s2", "z2", "s3", "z3"], "positive and finite"),
    ("QLinearMul", ["x", "s1", "z1", "x", "inf", "z2", "s3", "z3"], "positive and finite"),
    ("QuantizeLinear", ["x", "iscale", "z1"], "floating-point"),
    ("QLinearLeakyRelu", ["x", "s1", "big", "s2", "z2"], "outside the range of uint8"),
    ("DequantizeLinear", ["x", "s1", "two"], "2 entries for 1 scales"),
    ("QLinearSigmoid", ["x", "s1", "fz", "s2", "z2"], "must hold integers"),
    ("QLinearSigmoid", ["x", "s1", "z1", "run", "z2"], "'run' (input 3) is a graph input, not a constant; it must be an initializer"),
    ("QLinearSigmoid", ["x", "s1", "z1", "s2"], "has 4 inputs; 5 are required"),
    ("QLinearAdd", ["x", "s1", "z1", "", "s2", "z2", "s3", "z3"], "input 3 is required but omitted"),
    ("QLinearConv", ["x", "s1", "z1", "w", "s2", "z2", "s3", "z3"], "only four-dimensional"),
    ("QLinearAveragePool", ["x", "s1", "z1", "s2", "z2"], "only four-dimensional"),
    ("QGemm", ["x", "s1", "z1", "x", "s2", "z2"], "must be matrices"),
    ("QLinearMatMul", ["x", "s1", "z1", "s1", "s2", "z2", "s3", "z3"], "B must have at least two axes"),
    ("QLinearMatMul", ["wide", "s1", "z1", "b342", "s2", "z2", "s3", "z3"], "batch extents 2 and 3 do not broadcast"),
    ("QLinearMatMul", ["x", "s1", "z1", "b52", "s2", "z2", "s3", "z3"], "A has 4 columns but B has 5 rows"),
    ("QLinearConcat", ["s1", "z1", "x", "s2"], "has 4 inputs"),
])
def test_malformed_nodes_name_the_node(op, inputs, message):
    r = reader_with(params(x=act([1, 3, 4]), w=const(np.ones((2, 3, 1), np.int8)), **BAD))
    nodes = list(r.nxgraph.nodes)
    with pytest.raises(ValueError, match=f"{op} node 'y'") as e:
        run(r, op, inputs)
    assert message in str(e.value)
    assert list(r.nxgraph.nodes) == nodes and "quant_scale" not in r.nxgraph.nodes["x"]


def test_per_channel_scales_must_match_their_axis():
    layers = conv_layers(w_scales=5)
    layers["ws"] = const(np.full(5, 0.25, np.float32))
    layers["wz"] = const(np.zeros(5, np.int8))
    r = reader_with(layers)
    with pytest.raises(ValueError, match="has 5 scales for the 6 entries of its axis 0"):
        run(r, "QLinearConv", CONV)
    r = reader_with(params(x=act([1, 3, 4, 4]), s=const([0.1, 0.2], np.float32), z=const([0, 0], np.uint8)))
    with pytest.raises(ValueError, match="2 scales for the 3 entries of its axis 1"):
        run(r, "DequantizeLinear", ["x", "s", "z"])
    r = reader_with(params(x=act([1, 8, 2, 2])))
    with pytest.raises(ValueError, match="window is larger than the padded input"):
        run(r, "QLinearAveragePool", POOL, kernel_shape=[3, 3])


def test_whole_import_keeps_the_folded_concatenation(capsys):
    g, inputs, outputs = ONNXImporter(str(FIXTURES / "quant_concat.onnx")).run()
    assert (inputs, outputs) == (["x"], ["cat", "xi"])
    assert g.nodes["cat"]["op"] == "constant"
    np.testing.assert_array_equal(g.nodes["cat"]["np_tensor"], np.load(FIXTURES / "quant_concat_ref.npz")["cat"])
