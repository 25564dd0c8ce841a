"""The ONNX shape handlers: Concat, Reshape, Flatten, Squeeze, Unsqueeze,
Transpose, Slice, Split, Gather, Expand, Shape, Pad, Resize and ReduceMean.

Models come from tests/fixtures/onnx/make_onnx_shape_fixtures.py (onnx.helper);
onnxruntime's outputs, stored beside them, are the oracle for folded values and
for the extents of activations.
"""

import pathlib
import re

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"
FIVE_DIM = "Unable to handle, 5-dim layer %s, please trim the model before this node."


def path(name):
    return str(FIXTURES / name)


def imported(name):
    """A reader that has imported sources and nodes, without the clean-up."""
    r = ONNXImporter(path(name))
    r.output_names.extend(o.name for o in onnx.load(path(name)).graph.output)
    r.generate_import_graph()
    r.import_inputs()
    r.import_constants()
    r.import_nodes()
    return r


def reference(name):
    return np.load(FIXTURES / (name + "_ref.npz"))


def reader_with(layers):
    """A reader whose graph holds the given layers (name -> attributes)."""
    r = ONNXImporter(path("chain.onnx"))
    for name, attrs in layers.items():
        r.nxgraph.add_node(name, **attrs)
    return r


def act(shape, fmt="nchw", dtype=np.float32, **extra):
    return dict(op="external", datatype=dtype, format=fmt, output_shape=list(shape), **extra)


def const(value, dtype=None, **extra):
    value = np.asarray(value, dtype=dtype)
    shape = list(value.shape) or [1]
    return dict(op="constant", datatype=value.dtype.type, format="none", output_shape=shape,
                np_tensor=value.reshape(shape), **extra)


def layer(r, name):
    return dict(r.nxgraph.nodes[name])


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs if isinstance(outputs, list) else [outputs], **attrs)


# --- models checked against onnxruntime ------------------------------------------------------


def test_flattening_chain_folds_into_the_reshape_target():
    r = imported("shape_chain.onnx")
    # The open batch of x is filled before the nodes are read: Shape gives it.
    assert layer(r, "shp")["op"] == "constant" and layer(r, "shp")["np_tensor"].tolist() == [1, 64, 7, 7]
    assert layer(r, "target")["np_tensor"].tolist() == [1, -1]
    assert layer(r, "y")["output_shape"] == [1, 3136]
    # The shape computations feed no edge into the reshape.
    assert list(r.nxgraph.predecessors("y")) == ["x"]

    g, _, outputs = ONNXImporter(path("shape_chain.onnx")).run()
    assert outputs == ["y"]
    assert g.nodes["y"]["output_shape"] == reference("shape_chain")["y.shape"].tolist()


FOLDED = ["cat", "cat_int", "resh", "flat", "tr", "tr_default", "unsq", "sq", "sl", "sl_rev", "sl_order", "sp0",
          "sp1", "ga", "ga_neg", "shp"]


def test_constant_folds_match_onnxruntime():
    r = imported("shape_fold.onnx")
    ref = reference("shape_fold")
    for name in FOLDED:
        rec = layer(r, name)
        want = ref[name]
        got = rec["np_tensor"]
        assert got.dtype == want.dtype, name
        np.testing.assert_array_equal(got, want, err_msg=name)
        assert rec["output_shape"] == list(want.shape), name
    # Folded layers keep their kind and their edge until the clean-up.
    assert layer(r, "tr")["op"] == "transpose" and list(r.nxgraph.predecessors("tr")) == ["a"]
    assert layer(r, "ga")["op"] == "constant" and list(r.nxgraph.predecessors("ga")) == []


@pytest.mark.parametrize("model", ["shape_layers", "shape_old_forms", "shape_resize10", "shape_new_forms"])
def test_activation_shapes_match_onnxruntime(model):
    r = imported(model + ".onnx")
    ref = reference(model)
    for name in r.output_names:
        assert layer(r, name)["output_shape"] == ref[name + ".shape"].tolist(), name
        assert "np_tensor" not in layer(r, name) or model == "shape_new_forms"
    if model == "shape_new_forms":
        for name in ("shp", "shp_tail"):
            np.testing.assert_array_equal(layer(r, name)["np_tensor"], ref[name])


def test_shape_layers_run_to_the_end():
    g, inputs, outputs = ONNXImporter(path("shape_layers.onnx")).run()
    assert inputs == ["x"] and len(outputs) == 18
    ref = reference("shape_layers")
    for name in ("tr", "sl", "pd", "mean_drop", "fl", "resh"):
        assert g.nodes[name]["output_shape"] == ref[name + ".shape"].tolist(), name
    # A resize works on NHWC data in the file, with or without a convolution in the model.
    n, c, h, w = ref["rs_scales.shape"].tolist()
    assert g.nodes["rs_scales"]["output_shape"] == [n, h, w, c]


# --- Concat --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "formats, want",
    [(["nchw", "nchw"], "nchw"), (["nhwc", "nhwc"], "nhwc"), (["nhwc", "nchw"], "none"), (["nchw", "none"], "none")],
)
def test_concat_layout_vote(formats, want):
    r = reader_with({"a": act([1, 16, 8, 8], formats[0]), "b": act([1, 32, 8, 8], formats[1])})
    r.import_Concat(node("Concat", ["a", "b"], "c", axis=-3))
    rec = layer(r, "c")
    assert list(rec) == ["op", "values", "axis", "datatype", "format", "output_shape"]
    assert rec["values"] == ["a", "b"] and rec["axis"] == 1 and rec["format"] == want
    assert rec["output_shape"] == [1, 48, 8, 8]
    assert list(r.nxgraph.predecessors("c")) == ["a", "b"]


def test_concat_shapes_and_repeats():
    r = reader_with({"p": act([2, 3], "none"), "q": act([4, 3], "none"), "u": act([-1, 16, 8, 8]),
                     "v": act([-1, 32, 8, 8])})
    r.import_Concat(node("Concat", ["p", "q"], "pq"))
    r.import_Concat(node("Concat", ["p", "p"], "pp"))
    r.import_Concat(node("Concat", ["u", "v"], "uv", axis=1))
    r.import_Concat(node("Concat", ["u", "v"], "unknown", axis=0))
    assert layer(r, "pq")["output_shape"] == [6, 3]
    assert layer(r, "pp")["values"] == ["p", "p"] and layer(r, "pp")["output_shape"] == [4, 3]
    assert list(r.nxgraph.predecessors("pp")) == ["p"]
    assert layer(r, "uv")["output_shape"] == [-1, 48, 8, 8]
    # An unknown part leaves the joined extent unknown.
    assert layer(r, "unknown")["output_shape"] == [-1, 16, 8, 8]


@pytest.mark.parametrize("axis, base, out, base_axis, new_axis", [
    (2, [1, 2, 6, 4, 5], [2, 6, 4, 5], 2, 1),
    (-1, [1, 2, 3, 4, 10], [2, 3, 4, 10], 4, 3),
])
def test_concat_five_dim_form(axis, base, out, base_axis, new_axis):
    five = act([2, 3, 4, 5], "none", base_shape=[1, 2, 3, 4, 5])
    r = reader_with({"a": five, "b": dict(five)})
    r.import_Concat(node("Concat", ["a", "b"], "c", axis=axis))
    rec = layer(r, "c")
    assert (rec["base_shape"], rec["output_shape"], rec["base_axis"], rec["axis"]) == (base, out, base_axis, new_axis)
    assert list(rec) == ["op", "values", "axis", "datatype", "format", "output_shape", "base_shape", "base_axis"]


def test_concat_errors():
    five = act([2, 3, 4, 5], "none", base_shape=[1, 2, 3, 4, 5])
    r = reader_with({"a": five, "b": dict(five), "big": act([2, 1, 3, 4, 5], "none"), "m": act([1, 3], "none")})
    for inputs, out in ((["a", "b"], "c0"), (["a"], "c1"), (["big", "big"], "c2")):
        axis = 1 if out == "c2" else 0
        with pytest.raises(ValueError, match=FIVE_DIM % out):
            r.import_Concat(node("Concat", inputs, out, axis=axis))
        assert r.nxgraph.has_node(out)
    with pytest.raises(ValueError, match="axis 2 is outside"):
        r.import_Concat(node("Concat", ["m", "m"], "c3", axis=2))
    with pytest.raises(KeyError, match="nowhere"):
        r.import_Concat(node("Concat", ["m", "nowhere"], "c4", axis=1))
    assert not r.nxgraph.has_node("c3") and not r.nxgraph.has_node("c4")


def test_concat_folds_only_known_values():
    r = reader_with({"c5": const([5], np.int64), "c79": const([7, 9], np.int64), "x": act([2], "none"),
                     "bad": const([[1, 2]], np.int64)})
    r.import_Concat(node("Concat", ["c5", "c79"], "j"))
    r.import_Concat(node("Concat", ["c5", "x"], "k"))
    r.import_Concat(node("Concat", ["c79"], "single"))
    assert layer(r, "j")["np_tensor"].tolist() == [5, 7, 9] and layer(r, "j")["output_shape"] == [3]
    assert layer(r, "j")["np_tensor"].dtype == np.int64 and layer(r, "j")["datatype"] is np.int64
    assert "np_tensor" not in layer(r, "k")
    assert layer(r, "single")["np_tensor"].tolist() == [7, 9]
    with pytest.raises(ValueError, match="Concat node 'm'"):
        r.import_Concat(node("Concat", ["c5", "bad"], "m"))


# --- Reshape and Flatten ----------------------------------------------------------------------


@pytest.mark.parametrize("shape, target, want", [
    ([1, 3, 4, 5], [1, -1], [1, 60]),
    ([-1, 3, 4, 5], [0, -1], [-1, 60]),
    ([-1, 3, 4, 5], [-1, 60], [1, 60]),
    ([2, 3, 4], [-1, -1, 4], [-1, 6, 4]),
    ([1, 1, 1, 1], [], []),
    ([1, 2, 3, 4], [0, 0, -1], [1, 2, 12]),
])
def test_reshape_targets(shape, target, want):
    r = reader_with({"x": act(shape), "t": const(target, np.int64)})
    r.import_Reshape(node("Reshape", ["x", "t"], "y"))
    rec = layer(r, "y")
    assert list(rec) == ["op", "input", "datatype", "format", "output_shape"]
    assert rec["output_shape"] == want and rec["format"] == "none"
    assert list(r.nxgraph.predecessors("y")) == ["x"]


def test_reshape_five_dim_quant_and_fold():
    r = reader_with({"x": act([1, 6, 4, 5]), "t5": const([1, 2, 3, 4, 5], np.int64),
                     "f": act([2, 3, 4, 5], "none", base_shape=[1, 2, 3, 4, 5]), "t3": const([0, -1, 5], np.int64),
                     "q": act([1, 24], quant_scale=[0.5], zero_point=[3], quant_axis=1),
                     "t6": const([1, 2, 3, 1, 4, 1], np.int64),
                     "c": const(np.arange(6, dtype=np.int32).reshape(2, 3)), "t32": const([3, -1], np.int64)})
    r.import_Reshape(node("Reshape", ["x", "t5"], "y5"))
    r.import_Reshape(node("Reshape", ["f", "t3"], "y3"))
    r.import_Reshape(node("Reshape", ["q", "t6"], "y6"))
    r.import_Reshape(node("Reshape", ["c", "t32"], "yc"))
    assert layer(r, "y5")["output_shape"] == [2, 3, 4, 5] and layer(r, "y5")["base_shape"] == [1, 2, 3, 4, 5]
    assert layer(r, "y3")["output_shape"] == [1, 24, 5]
    y6 = layer(r, "y6")
    assert y6["output_shape"] == [2, 3, 1, 4, 1] and y6["base_shape"] == [1, 2, 3, 1, 4, 1]
    assert (y6["quant_scale"], y6["zero_point"], y6["quant_axis"]) == ([0.5], [3], 1)
    assert list(y6)[-3:] == ["quant_scale", "zero_point", "quant_axis"]
    yc = layer(r, "yc")
    assert yc["output_shape"] == [3, 2] and yc["np_tensor"].dtype == np.int32
    assert yc["np_tensor"].tolist() == [[0, 1], [2, 3], [4, 5]]


def test_reshape_errors():
    r = reader_with({"x": act([1, 3, 4, 5]), "seven": const([7, -1], np.int64), "six": const([2, 3], np.int64),
                     "long": act([1, 120]), "empty": const(np.zeros(0, np.int64)), "t5": const([2, 3, 4, 5, 1], np.int64), "dyn": act([2], "none"),
                     "neg": const([-2, 30], np.int64), "zero": const([0, 0, 0, 0, 0, -1], np.int64)})
    for target in ("seven", "six", "empty"):
        with pytest.raises(ValueError, match="^Improper Reshape: '.*': Reshape node 'y_%s': 60 input elements do not fill the target" % target):
            r.import_Reshape(node("Reshape", ["x", target], "y_" + target))
        assert not r.nxgraph.has_node("y_" + target)
    with pytest.raises(ValueError, match=FIVE_DIM % "y5"):
        r.import_Reshape(node("Reshape", ["long", "t5"], "y5"))
    with pytest.raises(ValueError, match=r"Reshape node 'yd': the parameter shape \('dyn'\) is a graph input, not a constant"):
        r.import_Reshape(node("Reshape", ["x", "dyn"], "yd"))
    with pytest.raises(ValueError, match="has 1 inputs"):
        r.import_Reshape(node("Reshape", ["x"], "y1"))
    with pytest.raises(ValueError, match="Reshape node 'yn'.*-2"):
        r.import_Reshape(node("Reshape", ["x", "neg"], "yn"))
    with pytest.raises(IndexError, match="Reshape node 'yz'"):
        r.import_Reshape(node("Reshape", ["x", "zero"], "yz"))


@pytest.mark.parametrize("shape, axis, want", [
    ([1, 3, 4, 5], None, [1, 60]),
    ([2, 3, 4], 0, [1, 24]),
    ([2, 3, 4], -1, [6, 4]),
    ([2, 3, 4], 3, [24, 1]),
    ([-1, 3, 4, 5], None, [-1, 60]),
    # The batch's unknown extent inside a product counts as the batch (1).
    ([-1, 3, 4, 5], 0, [1, 60]),
    ([-1, 3, 4, 5], 2, [3, 20]),
    ([-1, 3, -1], 0, [1, -1]),
])
def test_flatten(shape, axis, want):
    r = reader_with({"x": act(shape, quant_scale=[1.0], zero_point=[0], quant_axis=0)})
    attrs = {} if axis is None else {"axis": axis}
    r.import_Flatten(node("Flatten", ["x"], "y", **attrs))
    rec = layer(r, "y")
    assert rec["output_shape"] == want and rec["format"] == "none" and rec["quant_axis"] == 0


def test_flatten_five_dim_input_fold_and_errors():
    r = reader_with({"f": act([2, 3, 4, 5], "none", base_shape=[1, 2, 3, 4, 5]),
                     "c": const(np.arange(24, dtype=np.int8).reshape(2, 3, 4)), "x": act([2, 3])})
    r.import_Flatten(node("Flatten", ["f"], "yf"))
    r.import_Flatten(node("Flatten", ["c"], "yc"))
    # The axis counts on the whole shape, the leading 1 the reader drops included.
    assert layer(r, "yf")["output_shape"] == [1, 120] and "base_shape" not in layer(r, "yf")
    assert layer(r, "yc")["np_tensor"].shape == (2, 12) and layer(r, "yc")["np_tensor"].dtype == np.int8
    n = node("Flatten", ["x"], "two")
    n.attribute.extend([helper.make_attribute("axis", 1), helper.make_attribute("axis", 2)])
    r.import_Flatten(n)
    assert layer(r, "two")["output_shape"] == [6, 1]
    with pytest.raises(ValueError, match="Flatten node 'bad'"):
        r.import_Flatten(node("Flatten", ["x"], "bad", axis=3))


# --- Squeeze and Unsqueeze --------------------------------------------------------------------


@pytest.mark.parametrize("shape, axes, want", [
    ([1, 3, 1, 5], None, [3, 5]),
    ([-1, 1, 7, 1], None, [-1, 7]),
    ([1, 512, 1, 1], ("attr", [2, 3]), [1, 512]),
    ([1, 512, 1, 1], ("input", [3, 2]), [1, 512]),
    ([1, 512, 1, 1], ("input", [-1, -2]), [1, 512]),
    ([2, 4, 6], ("attr", [1]), [2, 6]),
    ([5, 1, 1, 7], ("attr", [1, 1]), [5, 7]),
    ([1], None, []),
])
def test_squeeze(shape, axes, want):
    r = reader_with({"x": act(shape, dtype=np.int8, quant_scale=[1.0], zero_point=[0], quant_axis=0)})
    inputs, attrs = ["x"], {}
    if axes and axes[0] == "attr":
        attrs["axes"] = axes[1]
    elif axes:
        r.nxgraph.add_node("ax", **const(axes[1], np.int64))
        inputs.append("ax")
    r.import_Squeeze(node("Squeeze", inputs, "y", **attrs))
    rec = layer(r, "y")
    assert rec == {"op": "reshape", "input": "x", "datatype": np.int8, "format": "none", "output_shape": want}
    if axes and axes[0] == "input":
        assert layer(r, "ax")["np_tensor"].tolist() == axes[1]


@pytest.mark.parametrize("shape, axes, want", [
    ([3, 4], [0], [1, 3, 4]),
    ([3, 4], [0, 3], [1, 3, 4, 1]),
    ([3, 4], [3, 0], [1, 3, 4, 1]),
    ([3, 4], [-1], [3, 4, 1]),
    ([3, 4], [1, -1], [3, 1, 4, 1]),
    ([5], [0], [5]),
    ([5], [-2], [5]),
    ([1], [0], [1]),
    ([5], [1], [5, 1]),
    ([5], [0, 1], [1, 1, 5]),
    ([-1, 64], [2, 3], [-1, 64, 1, 1]),
    ([2, 3], [], [2, 3]),
    ([1, 2, 3, 4], [4], [1, 2, 3, 4, 1]),
])
def test_unsqueeze(shape, axes, want):
    r = reader_with({"x": act(shape), "ax": const(axes, np.int64)})
    r.import_Unsqueeze(node("Unsqueeze", ["x", "ax"], "y"))
    r.import_Unsqueeze(node("Unsqueeze", ["x"], "z", **({"axes": axes} if axes else {})))
    assert layer(r, "y")["output_shape"] == want == layer(r, "z")["output_shape"]
    assert "base_shape" not in layer(r, "y")


def test_squeeze_unsqueeze_fold_and_errors():
    r = reader_with({"c": const(np.arange(6).reshape(2, 3)), "ax0": const([0], np.int64), "x": act([2, 3, 4]),
                     "dyn": act([1], "none", dtype=np.int64), "f": act([2, 3, 1, 5], base_shape=[1, 2, 3, 1, 5])})
    r.import_Unsqueeze(node("Unsqueeze", ["c", "ax0"], "u"))
    u = layer(r, "u")
    assert u["op"] == "reshape" and u["np_tensor"].shape == (1, 2, 3) and u["np_tensor"].dtype == np.int64
    assert list(r.nxgraph.predecessors("u")) == ["c"]
    r.import_Squeeze(node("Squeeze", ["u", "ax0"], "s"))
    assert layer(r, "s")["np_tensor"].shape == (2, 3)
    r.import_Squeeze(node("Squeeze", ["f"], "sf"))
    assert layer(r, "sf")["output_shape"] == [2, 3, 5] and "base_shape" not in layer(r, "sf")
    for op in ("Squeeze", "Unsqueeze"):
        with pytest.raises(ValueError, match=r"the parameter axes \('dyn'\) is a graph input, not a constant"):
            getattr(r, "import_" + op)(node(op, ["x", "dyn"], "k" + op))
        assert not r.nxgraph.has_node("k" + op)
    with pytest.raises(IndexError, match="Squeeze node 'bad'"):
        r.import_Squeeze(node("Squeeze", ["x"], "bad", axes=[3]))
    with pytest.raises(IndexError, match="Squeeze node 'twice'"):
        r.import_Squeeze(node("Squeeze", ["x"], "twice", axes=[2, 2]))
    with pytest.raises(IndexError, match="Unsqueeze node 'far'"):
        r.import_Unsqueeze(node("Unsqueeze", ["x"], "far", axes=[9]))
    # Removing an extent other than 1 from a value cannot keep its elements.
    with pytest.raises(ValueError, match="Squeeze node 'lossy'"):
        r.import_Squeeze(node("Squeeze", ["c"], "lossy", axes=[0]))


# --- Transpose ----------------------------------------------------------------------------------


def test_transpose_layout_and_shapes():
    r = reader_with({"x": act([1, 3, 224, 224]), "n": act([-1, 3, 8, 8], "none")})
    r.import_Transpose(node("Transpose", ["x"], "t", perm=[0, 2, 3, 1]))
    r.import_Transpose(node("Transpose", ["x"], "rev"))
    r.import_Transpose(node("Transpose", ["n"], "swap", perm=[1, 0]))
    t = layer(r, "t")
    assert list(t) == ["op", "input", "axes", "datatype", "format", "output_shape"]
    assert (t["axes"], t["output_shape"], t["format"]) == ([0, 2, 3, 1], [1, 224, 224, 3], "nhwc")
    rev = layer(r, "rev")
    assert (rev["axes"], rev["output_shape"], rev["format"]) == ([3, 2, 1, 0], [224, 224, 3, 1], "whcn")
    swap = layer(r, "swap")
    assert (swap["axes"], swap["output_shape"], swap["format"]) == ([1, 0, 2, 3], [3, -1, 8, 8], "none")


def test_transpose_five_dim_quant_and_fold():
    r = reader_with({"f": act([2, 58, 28, 28], "none", base_shape=[1, 2, 58, 28, 28]),
                     "six": act([1, 2, 3, 4, 5, 6], "none"), "q": act([1, 2, 3, 4], quant_scale=[0.1],
                                                                      zero_point=[1], quant_axis=3),
                     "half": act([1, 2, 3, 4], quant_scale=[0.1]), "c": const([[1, 2, 3], [4, 5, 6]], np.int16)})
    r.import_Transpose(node("Transpose", ["f"], "t5", perm=[0, 2, 1, 3, 4]))
    t5 = layer(r, "t5")
    assert (t5["base_shape"], t5["output_shape"], t5["base_axes"], t5["axes"]) == (
        [1, 58, 2, 28, 28], [58, 2, 28, 28], [0, 2, 1, 3, 4], [1, 0, 2, 3])
    r.import_Transpose(node("Transpose", ["six"], "t6", perm=[0, 1, 2, 3, 5, 4]))
    assert layer(r, "t6")["output_shape"] == [2, 3, 4, 6, 5]
    r.import_Transpose(node("Transpose", ["q"], "tq", perm=[0, 2, 3, 1]))
    r.import_Transpose(node("Transpose", ["half"], "th", perm=[0, 2, 3, 1]))
    assert (layer(r, "tq")["quant_scale"], layer(r, "tq")["zero_point"], layer(r, "tq")["quant_axis"]) == ([0.1], [1], 3)
    assert "quant_scale" not in layer(r, "th")
    r.import_Transpose(node("Transpose", ["c"], "tc", perm=[1, 0]))
    tc = layer(r, "tc")
    assert tc["np_tensor"].tolist() == [[1, 4], [2, 5], [3, 6]] and tc["np_tensor"].dtype == np.int16
    assert tc["output_shape"] == [3, 2] and list(r.nxgraph.predecessors("tc")) == ["c"]


def test_transpose_errors():
    r = reader_with({"f": act([2, 3, 4, 5], "none", base_shape=[1, 2, 3, 4, 5]), "x": act([1, 3, 8, 8]),
                     "two": act([2, 2, 3, 4, 5], "none"), "short": act([1, 2, 3, 4, 5], "nchw")})
    with pytest.raises(ValueError, match=FIVE_DIM % "t1"):
        r.import_Transpose(node("Transpose", ["f"], "t1", perm=[1, 0, 2, 3, 4]))
    with pytest.raises(ValueError, match=FIVE_DIM % "t2"):
        r.import_Transpose(node("Transpose", ["two"], "t2", perm=[0, 1, 2, 4, 3]))
    for perm, out in (([0, 1, 2, 3, 4], "long"), ([0, 1, 2, 4], "past"), ([0, -1, 2, 3], "neg")):
        with pytest.raises(IndexError, match="Transpose node '%s'" % out):
            r.import_Transpose(node("Transpose", ["x"], out, perm=perm))
    with pytest.raises(ValueError, match="Transpose node 'dup'.*twice"):
        r.import_Transpose(node("Transpose", ["x"], "dup", perm=[0, 1, 1, 3]))
    with pytest.raises(IndexError, match="layout tag"):
        r.import_Transpose(node("Transpose", ["short"], "tag", perm=[0, 1, 2, 4, 3]))
    for name in ("long", "past", "neg", "dup", "tag"):
        assert not r.nxgraph.has_node(name)


# --- Slice ------------------------------------------------------------------------------------


def slice_reader(shape, *params, fmt="nchw", **extra):
    layers = {"x": act(shape, fmt, **extra)}
    for name, value in zip(("st", "en", "ax", "sp"), params):
        layers[name] = const(value, np.int64)
    return reader_with(layers), ["x", "st", "en", "ax", "sp"][:1 + len(params)]


@pytest.mark.parametrize("shape, params, begin, end, strides, out", [
    ([1, 3, 224, 224], ([-10], [10 ** 12], [2]), [0, 0, 214, 0], [1, 3, 224, 224], [1, 1, 1, 1], [1, 3, 10, 224]),
    ([1, 4, 6, 6], ([0, 1, 0, 0], [1, 3, 6, 6]), [0, 1, 0, 0], [1, 3, 6, 6], [1, 1, 1, 1], [1, 2, 6, 6]),
    ([1, 3, 5, 5], ([0], [5], [3], [2]), [0, 0, 0, 0], [1, 3, 5, 5], [1, 1, 1, 2], [1, 3, 5, 3]),
    ([1, 3, 5, 5], ([0], [6], [3]), [0, 0, 0, 0], [1, 3, 5, 5], [1, 1, 1, 1], [1, 3, 5, 5]),
    ([-1, 3, 8, 8], ([0], [2], [1]), [0, 0, 0, 0], [-1, 2, 8, 8], [1, 1, 1, 1], [-1, 2, 8, 8]),
    # Negative and unordered axes land on their own dimension.
    ([1, 4, 6, 8], ([1, 2], [3, 5], [-1, 1]), [0, 2, 0, 1], [1, 4, 6, 3], [1, 1, 1, 1], [1, 2, 6, 2]),
    # Starts past the extent leave nothing; a reverse slice is bounded.
    ([1, 4, 6, 8], ([9], [20], [3]), [0, 0, 0, 8], [1, 4, 6, 8], [1, 1, 1, 1], [1, 4, 6, 0]),
    ([1, 4, 6, 8], ([-1], [-100], [3], [-3]), [0, 0, 0, 7], [1, 4, 6, -1], [1, 1, 1, -3], [1, 4, 6, 3]),
    # Steps at the 64-bit limits take one element, without overflowing the count.
    ([1, 3, 5, 5], ([1], [5], [3], [2 ** 63 - 1]), [0, 0, 0, 1], [1, 3, 5, 5], [1, 1, 1, 2 ** 63 - 1], [1, 3, 5, 1]),
    ([1, 3, 5, 5], ([-1], [-100], [3], [-2 ** 63]), [0, 0, 0, 4], [1, 3, 5, -1], [1, 1, 1, -2 ** 63], [1, 3, 5, 1]),
])
def test_slice_input_form(shape, params, begin, end, strides, out):
    r, inputs = slice_reader(shape, *params, quant_scale=[1.0], zero_point=[0], quant_axis=0)
    r.import_Slice(node("Slice", inputs, "y"))
    rec = layer(r, "y")
    assert list(rec) == ["op", "input", "axes", "begin", "end", "strides", "datatype", "format", "output_shape"]
    assert rec["axes"] == list(range(len(shape)))
    assert (rec["begin"], rec["end"], rec["strides"], rec["output_shape"]) == (begin, end, strides, out)
    assert rec["format"] == "nchw" and list(r.nxgraph.predecessors("y")) == ["x"]


def test_slice_attribute_form_and_fold():
    r = reader_with({"x": act([1, 4, 8, 8]), "c": const(np.arange(6, dtype=np.int16)),
                     "st": const([1], np.int64), "en": const([6], np.int64), "ax": const([0], np.int64),
                     "sp": const([2], np.int64)})
    r.import_Slice(node("Slice", ["x"], "a", axes=[1], starts=[1], ends=[3]))
    a = layer(r, "a")
    assert (a["begin"], a["end"], a["strides"], a["output_shape"]) == ([0, 1, 0, 0], [1, 3, 8, 8], [1, 1, 1, 1],
                                                                       [1, 2, 8, 8])
    r.import_Slice(node("Slice", ["c", "st", "en", "ax", "sp"], "f"))
    f = layer(r, "f")
    assert f["np_tensor"].tolist() == [1, 3, 5] and f["np_tensor"].dtype == np.int16 and f["output_shape"] == [3]


@pytest.mark.parametrize("start, end, step", [(1, 6, 2 ** 63 - 1), (5, -100, -2 ** 63), (-1, -7, -2 ** 63 + 1),
                                               (0, 6, 4), (4, 0, -3)])
def test_slice_fold_matches_numpy_for_any_step(start, end, step):
    data = np.arange(6, dtype=np.int32)
    r = reader_with({"c": const(data), "st": const([start], np.int64), "en": const([end], np.int64),
                     "ax": const([0], np.int64), "sp": const([step], np.int64)})
    r.import_Slice(node("Slice", ["c", "st", "en", "ax", "sp"], "f"))
    f = layer(r, "f")
    expected = data[start:end:step]
    np.testing.assert_array_equal(f["np_tensor"], expected)
    assert f["output_shape"] == [len(expected)]


def test_slice_warnings(capsys):
    r = reader_with({"x": act([1, 4, 8, 8]), "dyn": act([1], "none", dtype=np.int64), "st": const([1], np.int64),
                     "en": const([3], np.int64)})
    r.import_Slice(node("Slice", ["x", "dyn", "dyn"], "s1"))
    r.import_Slice(node("Slice", ["x", "st", "dyn"], "s2"))
    assert capsys.readouterr().out == (
        "WARNING: Cannot determine start tensor for slice node s1. Cannot generate slice node.\n"
        "WARNING: Cannot determine end tensor for slice node s2. Cannot generate slice node.\n")
    assert not r.nxgraph.has_node("s1") and not r.nxgraph.has_node("s2")
    r.import_Slice(node("Slice", ["x", "st", "en", "dyn", "dyn"], "s3"))
    assert capsys.readouterr().out == ("WARNING: Cannot determine axes tensor. Defaulting\n"
                                       "WARNING: Cannot determine stride values. Defaulting to 1\n")
    # Without axes the starts and ends cover the leading axes: here axis 0 alone.
    assert layer(r, "s3")["output_shape"] == [0, 4, 8, 8] and layer(r, "s3")["strides"] == [1, 1, 1, 1]
    # Omitted optional inputs take their defaults quietly.
    r.import_Slice(node("Slice", ["x", "st", "en", "", ""], "s4"))
    assert capsys.readouterr().out == ""
    assert layer(r, "s4")["output_shape"] == [0, 4, 8, 8]


def test_slice_malformed_nodes():
    r = reader_with({"x": act([1, 4, 8, 8]), "two": const([0, 0], np.int64), "one": const([1], np.int64),
                     "zero": const([0], np.int64), "five": const([5], np.int64), "dup": const([1, -3], np.int64),
                     "many": const([0, 0, 0, 0, 0], np.int64)})
    cases = [(["x", "two", "one"], "1 ends"), (["x", "one", "one", "five"], "axis 5"),
             (["x", "zero", "one", "one", "zero"], "step of 0"), (["x", "two", "two", "dup"], "twice"),
             (["x", "many", "many"], "5 axes")]
    for k, (inputs, text) in enumerate(cases):
        with pytest.raises(ValueError, match="Slice node 'bad%d'.*%s" % (k, text)):
            r.import_Slice(node("Slice", inputs, "bad%d" % k))
        assert not r.nxgraph.has_node("bad%d" % k)
    with pytest.raises(KeyError):
        r.import_Slice(node("Slice", ["x", "", "one"], "noname"))


def slice_model(dims, starts, ends, axes, steps):
    ints = lambda name, v: numpy_helper.from_array(np.array(v, np.int64), name)
    graph = helper.make_graph(
        [helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"])], "slice",
        [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, dims)],
        [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)],
        [ints("st", starts), ints("en", ends), ints("ax", axes), ints("sp", steps)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


def run_slice_layer(x, rec):
    """What a slice layer takes: along axes[i], the indices begin[i] + k*strides[i]
    while they lie before end[i] (after it for a negative step)."""
    picks = []
    for axis, b, e, s in zip(rec["axes"], rec["begin"], rec["end"], rec["strides"]):
        assert axis == len(picks)
        picks.append(list(range(b, min(e, x.shape[axis]) if s > 0 else max(e, -1), s)))
    return x[np.ix_(*picks)]


@pytest.mark.parametrize("dims, batch, starts, ends, axes, steps", [
    # Backwards to index 0: the bound before index 0 is no unknown extent.
    ([1, 5], 1, [3], [-100], [1], [-1]),
    ([2, 6], 1, [-1, 4], [-100, -7], [0, 1], [-1, -2]),
    # The unknown batch is still substituted beside such a bound.
    (["N", 6], 3, [5], [-100], [1], [-2]),
    (["N", 6], 2, [1], [5], [1], [2]),
])
def test_reverse_slices_survive_the_batch_substitution(dims, batch, starts, ends, axes, steps):
    import onnxruntime as ort
    model = slice_model(dims, starts, ends, axes, steps)
    g, _, _ = ONNXImporter(model, batch=batch).run()
    rec = dict(g.nodes["y"])
    shape = [batch if d == "N" else d for d in dims]
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    want, = ort.InferenceSession(model, providers=["CPUExecutionProvider"]).run(None, {"x": x})
    got = run_slice_layer(x, rec)
    np.testing.assert_array_equal(got, want)
    assert rec["output_shape"] == list(want.shape)


# --- Split ------------------------------------------------------------------------------------


def test_split_equal_parts_own_lists():
    r = reader_with({"x": act([1, 6, 4, 4])})
    r.import_Split(node("Split", ["x"], ["a", "b", "c"], axis=1))
    for k, name in enumerate("abc"):
        rec = layer(r, name)
        assert list(rec) == ["op", "input", "axes", "begin", "end", "datatype", "format", "output_shape"]
        assert (rec["begin"], rec["end"], rec["axes"]) == ([0, 2 * k, 0, 0], [1, 2 * k + 2, 4, 4], [0, 1, 2, 3])
        assert rec["output_shape"] == [1, 2, 4, 4] and rec["format"] == "nchw"
    assert list(r.nxgraph.successors("x")) == ["a", "b", "c"]


@pytest.mark.parametrize("shape, attrs, sizes_input, ends, shapes", [
    ([1, 6, 4, 4], {"axis": 1, "split": [2, 4]}, None, [2, 6], [[1, 2, 4, 4], [1, 4, 4, 4]]),
    ([1, 6, 4, 4], {"axis": 1}, [1, 5], [1, 6], [[1, 1, 4, 4], [1, 5, 4, 4]]),
    ([1, 6, 4, 4], {"axis": 1, "split": [3, 3]}, [1, 5], [3, 6], [[1, 3, 4, 4], [1, 3, 4, 4]]),
    ([1, 4, 4, 6], {"axis": -1}, None, [3, 6], [[1, 4, 4, 3], [1, 4, 4, 3]]),
    ([1, 7], {"axis": 1}, None, [4, 7], [[1, 4], [1, 3]]),  # the last part is the smaller one
    ([-1, 6, 4, 4], {"axis": 1}, None, [3, 6], [[-1, 3, 4, 4], [-1, 3, 4, 4]]),
])
def test_split_sizes(shape, attrs, sizes_input, ends, shapes):
    layers = {"x": act(shape)}
    inputs = ["x"]
    if sizes_input:
        layers["s"] = const(sizes_input, np.int64)
        inputs.append("s")
    r = reader_with(layers)
    r.import_Split(node("Split", inputs, ["p", "q"], **attrs))
    axis = attrs["axis"] % len(shape)
    assert [layer(r, n)["end"][axis] for n in "pq"] == ends
    assert [layer(r, n)["output_shape"] for n in "pq"] == shapes
    assert layer(r, "p")["end"][0] == shape[0]


def test_split_five_dim_and_fold():
    r = reader_with({"f": act([2, 6, 8, 8], "none", base_shape=[1, 2, 6, 8, 8]), "big": act([2, 2, 6, 8, 8]),
                     "c": const(np.arange(6, dtype=np.uint8))})
    r.import_Split(node("Split", ["f"], ["o0", "o1"], axis=2))
    o0, o1 = layer(r, "o0"), layer(r, "o1")
    assert (o0["base_shape"], o0["output_shape"], o0["base_axes"], o0["axes"]) == (
        [1, 2, 3, 8, 8], [2, 3, 8, 8], [0, 1, 2, 3, 4], [0, 1, 2, 3])
    assert (o0["base_begin"], o0["begin"], o0["base_end"], o0["end"]) == (
        [0, 0, 0, 0, 0], [0, 0, 0, 0], [1, 2, 3, 8, 8], [2, 3, 8, 8])
    assert (o1["base_begin"], o1["begin"], o1["base_end"], o1["end"]) == (
        [0, 0, 3, 0, 0], [0, 3, 0, 0], [1, 2, 6, 8, 8], [2, 6, 8, 8])
    with pytest.raises(ValueError, match=FIVE_DIM % "b0"):
        r.import_Split(node("Split", ["big"], ["b0", "b1"], axis=2))
    assert r.nxgraph.has_node("b0") and not r.nxgraph.has_node("b1")
    r.import_Split(node("Split", ["c"], ["c0", "c1"], axis=0, split=[2, 4]))
    assert layer(r, "c0")["np_tensor"].tolist() == [0, 1] and layer(r, "c1")["np_tensor"].tolist() == [2, 3, 4, 5]
    assert layer(r, "c1")["np_tensor"].dtype == np.uint8 and "strides" not in layer(r, "c1")


def test_split_malformed_nodes():
    r = reader_with({"x": act([1, 6, 4, 4]), "dyn": act([2], "none", dtype=np.int64), "u": act([-1, -1, 4, 4])})
    with pytest.raises(ValueError, match=r"the parameter split \('dyn'\) is a graph input, not a constant"):
        r.import_Split(node("Split", ["x", "dyn"], ["a", "b"], axis=1))
    for k, (inputs, attrs) in enumerate([(["x"], {"axis": 4}), (["x"], {"axis": 1, "split": [1, 2]}),
                                          (["x"], {"axis": 1, "split": [7, -1]}), (["x"], {"axis": 1, "split": [6]}),
                                          (["u"], {"axis": 1})]):
        with pytest.raises(ValueError, match="Split node 'bad%d_a'" % k):
            r.import_Split(node("Split", inputs, ["bad%d_a" % k, "bad%d_b" % k], **attrs))
        assert not r.nxgraph.has_node("bad%d_a" % k)


# --- Gather -----------------------------------------------------------------------------------


@pytest.mark.parametrize("axis, index, want", [
    (None, [2, 0], [[5, 6], [1, 2]]),
    (1, [1], [[2], [4], [6]]),
    (0, [-1], [[5, 6]]),
    (-1, [[0, 1], [1, 0]], [[[1, 2], [2, 1]], [[3, 4], [4, 3]], [[5, 6], [6, 5]]]),
])
def test_gather_of_constants(axis, index, want):
    r = reader_with({"d": const([[1, 2], [3, 4], [5, 6]], np.int32), "i": const(index, np.int64)})
    attrs = {} if axis is None else {"axis": axis}
    r.import_Gather(node("Gather", ["d", "i"], "g", **attrs))
    rec = layer(r, "g")
    assert list(rec) == ["op", "datatype", "output_shape", "format", "np_tensor"]
    assert rec["op"] == "constant" and rec["np_tensor"].tolist() == want and rec["np_tensor"].dtype == np.int32
    assert rec["output_shape"] == list(np.array(want).shape) and rec["format"] == "none"
    assert list(r.nxgraph.predecessors("g")) == []


@pytest.mark.parametrize("data, index, begin, end, slice_shape, out", [
    (act([-1, 3, 224, 224]), 0, [0, 0, 0, 0], [1, 3, 224, 224], [1, 3, 224, 224], [3, 224, 224]),
    (act([4, 10], "none"), 2, [2, 0], [3, 10], [1, 10], [10]),
    (act([4, 10], "none"), -1, [3, 0], [4, 10], [1, 10], [10]),
    (act([2, 3, 4, 5, 6], "none"), 1, [1, 0, 0, 0, 0], [2, 3, 4, 5, 6], [1, 3, 4, 5, 6], [3, 4, 5, 6]),
])
def test_gather_slice_route(data, index, begin, end, slice_shape, out):
    r = reader_with({"d": data, "i": const([index], np.int64)})
    r.import_Gather(node("Gather", ["d", "i"], "g"))
    s, g = layer(r, "g_slice"), layer(r, "g")
    assert list(s) == ["op", "input", "axes", "begin", "end", "datatype", "format", "output_shape"]
    assert (s["begin"], s["end"], s["output_shape"], s["axes"]) == (begin, end, slice_shape, list(range(len(begin))))
    assert g == {"op": "reshape", "input": "g_slice", "datatype": np.float32, "format": "none", "output_shape": out}
    assert list(r.nxgraph.edges) == [("d", "g_slice"), ("g_slice", "g")]


@pytest.mark.parametrize("index", [0, -1])
def test_gather_of_the_leading_1_of_held_data(index):
    # Data held without its leading 1 has that 1 as the only entry of axis 0: the
    # result holds the data's values as they are (an index the model itself
    # gives as a list keeps the data's form; test_onnx_results runs both).
    r = reader_with({"d": act([2, 3, 4, 5], "none", base_shape=[1, 2, 3, 4, 5]), "i": const([index], np.int64)})
    r.import_Gather(node("Gather", ["d", "i"], "g"))
    assert layer(r, "g") == {"op": "reshape", "input": "d", "datatype": np.float32, "format": "none",
                             "output_shape": [2, 3, 4, 5]}
    assert list(r.nxgraph.edges) == [("d", "g")]


def test_gather_without_a_route():
    r = reader_with({"d": act([4, 10], "none"), "two": const([0, 1], np.int64), "one": const([1], np.int64),
                     "sq": const([[1]], np.int64), "dyn": act([1], "none", dtype=np.int64),
                     "c": const(np.arange(40).reshape(4, 10))})
    n = r.nxgraph.number_of_nodes()
    # Data known only at run time: only a single index on axis 0 has a layer.
    run_time = ("the data ('d') is known only at run time, and such a gather is converted only for a single index "
                "on axis 0; this one takes indices of shape ")
    for name, index, attrs, shape in [("g1", "one", {"axis": 1}, "[1] on axis 1"), ("g2", "two", {}, "[2]"),
                                      ("g3", "sq", {}, "[1, 1]")]:
        with pytest.raises(ValueError, match=re.escape("Gather node '%s': %s%s" % (name, run_time, shape)) + "$"):
            r.import_Gather(node("Gather", ["d", index], name, **attrs))
    assert r.nxgraph.number_of_nodes() == n
    for data in ("d", "c"):
        with pytest.raises(ValueError, match="Gather node 'g4': Unable to determine Gather op output: the parameter "
                                             r"indices \('dyn'\) is a graph input, not a constant"):
            r.import_Gather(node("Gather", [data, "dyn"], "g4"))
    r.import_Gather(node("Gather", ["c", "one"], "kept"))
    assert layer(r, "kept")["output_shape"] == [1, 10]
    r.nxgraph.add_node("four", **const([4], np.int64))
    for k, (attrs, index) in enumerate([({}, "four"), ({"axis": 2}, "one")]):
        with pytest.raises(IndexError, match="Gather node 'bad%d'" % k):
            r.import_Gather(node("Gather", ["c", index], "bad%d" % k, **attrs))
    with pytest.raises(IndexError, match="Gather node 'far'"):
        r.import_Gather(node("Gather", ["d", "four"], "far"))


# --- Expand and Shape ------------------------------------------------------------------------


def test_expand_layers():
    r = reader_with({"x": act([1, 3, 1, 1], quant_scale=[1.0], zero_point=[0], quant_axis=0),
                     "s": const([1, 3, 4, 4], np.int64), "i": act([1, 1], "none", dtype=np.int8),
                     "s6": const([1, 8, 10, 2, 10, 2], np.int64), "s0": const([0, 1], np.int64),
                     "c": const(np.ones((1, 1), np.float32))})
    r.import_Expand(node("Expand", ["x", "s"], "e"))
    assert list(r.nxgraph.nodes)[-2:] == ["e_ov_ones", "e"]
    ones, e = layer(r, "e_ov_ones"), layer(r, "e")
    assert list(ones) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    assert ones["np_tensor"].dtype == np.float32 and ones["np_tensor"].shape == (1, 3, 4, 4)
    assert np.all(ones["np_tensor"] == 1) and ones["format"] == "none"
    assert e == {"op": "mul", "x": "x", "y": "e_ov_ones", "datatype": np.float32, "format": "nchw",
                 "output_shape": [1, 3, 4, 4]}
    assert list(r.nxgraph.predecessors("e")) == ["x", "e_ov_ones"]
    r.import_Expand(node("Expand", ["i", "s6"], "e6"))
    assert layer(r, "e6")["output_shape"] == [1, 8, 10, 2, 10, 2] and "base_shape" not in layer(r, "e6")
    assert layer(r, "e6_ov_ones")["np_tensor"].dtype == np.int8 and layer(r, "e6")["datatype"] is np.int8
    r.import_Expand(node("Expand", ["i", "s0"], "e0"))
    assert layer(r, "e0_ov_ones")["np_tensor"].shape == (0, 1) and layer(r, "e0")["output_shape"] == [0, 1]
    r.import_Expand(node("Expand", ["c", "s"], "ec"))
    assert "np_tensor" not in layer(r, "ec")


def test_expand_broadcast_shape_and_errors():
    r = reader_with({"x": act([1, 3, 1, 1]), "s2": const([1, 1, 2], np.int64), "neg": const([1, -3], np.int64),
                     "huge": const([1 << 20, 1 << 20], np.int64), "dyn": act([2], "none", dtype=np.int64),
                     "clash": const([1, 4, 1, 1], np.int64)})
    # A target with 1 where the input is wider keeps the input's extent.
    r.import_Expand(node("Expand", ["x", "s2"], "eb"))
    assert layer(r, "eb_ov_ones")["output_shape"] == [1, 1, 2] and layer(r, "eb")["output_shape"] == [1, 3, 1, 2]
    n = r.nxgraph.number_of_nodes()
    with pytest.raises(ValueError, match=r"the parameter shape \('dyn'\) is a graph input, not a constant"):
        r.import_Expand(node("Expand", ["x", "dyn"], "e1"))
    for k, target in enumerate(["neg", "huge", "clash"]):
        with pytest.raises(ValueError, match="Expand node 'bad%d'" % k):
            r.import_Expand(node("Expand", ["x", target], "bad%d" % k))
    assert r.nxgraph.number_of_nodes() == n


def test_shape_constants():
    r = reader_with({"a": act([1, 64, 56, 56], quant_scale=[1.0], zero_point=[0], quant_axis=0),
                     "b": act([-1, 3, 224, 224]), "v": act([7], "none"), "input": act([1, 3, 224, 224])})
    for src in ("a", "b", "v", "input"):
        r.import_Shape(node("Shape", [src], "s_" + src))
    s = layer(r, "s_a")
    assert list(s) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    assert s["datatype"] is np.int64 and s["np_tensor"].dtype == np.int64 and s["output_shape"] == [4]
    assert s["np_tensor"].tolist() == [1, 64, 56, 56] and list(r.nxgraph.predecessors("s_a")) == []
    assert layer(r, "s_b")["np_tensor"].tolist() == [-1, 3, 224, 224]
    assert layer(r, "s_v")["np_tensor"].tolist() == [7] and layer(r, "s_v")["output_shape"] == [1]
    # A tensor called "input" reports its own shape like any other.
    assert layer(r, "s_input")["np_tensor"].tolist() == [1, 3, 224, 224]
    r.import_Shape(node("Shape", ["a"], "part", start=1, end=-1))
    assert layer(r, "part")["np_tensor"].tolist() == [64, 56] and layer(r, "part")["output_shape"] == [2]
    r.set_batch()
    assert layer(r, "s_b")["np_tensor"].tolist() == [-1, 3, 224, 224]
    with pytest.raises(KeyError, match="nowhere"):
        r.import_Shape(node("Shape", ["nowhere"], "s_n"))


# --- Pad --------------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, pads, head, tail, out", [
    ([1, 3, 224, 224], [0, 0, 1, 1, 0, 0, 1, 1], [0, 0, 1, 1], [0, 0, 1, 1], [1, 3, 226, 226]),
    ([1, 8, 10, 10], [0, 0, 0, 1, 0, 0, 2, 3], [0, 0, 0, 1], [0, 0, 2, 3], [1, 8, 12, 14]),
    ([1, 8, 10, 10], [1, 1], [1, 1, 0, 0], [0, 0, 0, 0], [2, 9, 10, 10]),
    ([1, 3, 10, 10], [0, 0, -1, -1, 0, 0, -1, -1], [0, 0, -1, -1], [0, 0, -1, -1], [1, 3, 8, 8]),
    ([-1, 3, 4, 4], [0, 0, 1, 1, 0, 0, 1, 1], [0, 0, 1, 1], [0, 0, 1, 1], [-1, 3, 6, 6]),
])
def test_pad_amounts(shape, pads, head, tail, out):
    r = reader_with({"x": act(shape, quant_scale=[1.0], zero_point=[0], quant_axis=0), "p": const(pads, np.int64)})
    r.import_Pad(node("Pad", ["x", "p"], "y"))
    r.import_Pad(node("Pad", ["x"], "z", pads=pads))
    for name in "yz":
        rec = layer(r, name)
        assert list(rec) == ["op", "input", "head", "tail", "value", "datatype", "format", "output_shape"]
        assert (rec["head"], rec["tail"], rec["output_shape"], rec["value"]) == (head, tail, out, 0)
        assert rec["format"] == "nchw"


def test_pad_value_forms(capsys):
    r = reader_with({"x": act([1, 3, 4, 4]), "p": const([0, 0, 1, 1, 0, 0, 1, 1], np.int64),
                     "half": const(np.array(0.5, np.float32)), "dyn": act([1], "none"),
                     "ax": const([2, 3], np.int64), "p4": const([1, 2, 3, 4], np.int64),
                     "c": const(np.ones((2, 2), np.float32))})
    r.import_Pad(node("Pad", ["x"], "none"))
    assert layer(r, "none")["head"] == [0] * 4 and layer(r, "none")["output_shape"] == [1, 3, 4, 4]
    r.import_Pad(node("Pad", ["x", "p", "half"], "v"))
    assert layer(r, "v")["value"] == 0.5
    r.import_Pad(node("Pad", ["x", "p", "dyn"], "w"))
    assert capsys.readouterr().out == "WARNING: Unable to determine pad value. Defaulting to 0.\n"
    assert layer(r, "w")["value"] == 0
    r.import_Pad(node("Pad", ["x", "p"], "both", pads=[0, 0, 2, 2, 0, 0, 2, 2], mode="constant"))
    assert layer(r, "both")["head"] == [0, 0, 2, 2]
    # The newest form names the padded axes.
    r.import_Pad(node("Pad", ["x", "p4", "half", "ax"], "axes"))
    rec = layer(r, "axes")
    assert (rec["head"], rec["tail"], rec["value"], rec["output_shape"]) == ([0, 0, 1, 2], [0, 0, 3, 4], 0.5,
                                                                              [1, 3, 8, 10])
    r.import_Pad(node("Pad", ["c"], "pc", pads=[1, 1, 1, 1]))
    assert "np_tensor" not in layer(r, "pc") and list(r.nxgraph.predecessors("pc")) == ["c"]
    assert capsys.readouterr().out == ""


def test_pad_errors(capsys):
    r = reader_with({"x": act([1, 3, 4, 4]), "dyn": act([1], "none"), "p": const([0] * 8, np.int64)})
    with pytest.raises(ValueError, match="^'.*': Pad node 'r': Unable to support pad type reflect.$"):
        r.import_Pad(node("Pad", ["x", "p", "dyn"], "r", mode="reflect"))
    assert capsys.readouterr().out == "WARNING: Unable to determine pad value. Defaulting to 0.\n"
    with pytest.raises(ValueError, match="^Cannot get pad shapes for node e.$"):
        r.import_Pad(node("Pad", ["x", ""], "e"))
    with pytest.raises(ValueError, match=r"the parameter pads \('dyn'\) is a graph input, not a constant"):
        r.import_Pad(node("Pad", ["x", "dyn"], "k"))
    with pytest.raises(IndexError, match="Pad node 'long'"):
        r.import_Pad(node("Pad", ["x"], "long", pads=[0] * 9))
    with pytest.raises(ValueError, match="Pad node 'shrink'"):
        r.import_Pad(node("Pad", ["x"], "shrink", pads=[0, 0, -3, 0, 0, 0, -3, 0]))
    with pytest.raises(ValueError, match="Pad node 'over'"):
        r.import_Pad(node("Pad", ["x"], "over", pads=[0, 0, 2 ** 62, 0, 0, 0, 2 ** 62, 0]))
    for name in ("r", "e", "k", "long", "shrink", "over"):
        assert not r.nxgraph.has_node(name)


# --- Resize -----------------------------------------------------------------------------------


def resize_reader():
    return reader_with({"x": act([1, 3, 10, 10], quant_scale=[1.0], zero_point=[0], quant_axis=0),
                        "x7": act([1, 3, 7, 7]), "xb": act([-1, 3, 4, 4]),
                        "sc": const(np.array([1, 1, 2, 2], np.float32)),
                        "sc15": const(np.array([1, 1, 1.5, 1.5], np.float32)),
                        "sz": const([1, 3, 32, 48], np.int64), "dyn": act([4], "none", dtype=np.int64),
                        "dynf": act([4], "none"), "sc5": const(np.ones(5, np.float32)),
                        "sc3": const(np.ones(3, np.float32)), "nan": const(np.array([1, 1, np.nan, 1], np.float32))})


def test_resize_defaults_and_shapes():
    r = resize_reader()
    r.import_Resize(node("Resize", ["x", "", "sc"], "a", mode="nearest"))
    a = layer(r, "a")
    assert a == {"op": "resize", "input": "x", "mode": 0, "align_corners": False, "half_pixel_centers": True,
                 "cubic_coeff_a": -0.75, "exclude_outside": 0, "extrap_value": 0.0,
                 "nearest_mode": "round_prefer_floor", "datatype": np.float32, "format": "nchw",
                 "output_shape": [1, 3, 20, 20]}
    assert list(a) == ["op", "input", "mode", "align_corners", "half_pixel_centers", "cubic_coeff_a",
                       "exclude_outside", "extrap_value", "nearest_mode", "datatype", "format", "output_shape"]
    r.import_Resize(node("Resize", ["x7", "sc15"], "b"))
    assert layer(r, "b")["output_shape"] == [1, 3, 10, 10]
    r.import_Resize(node("Resize", ["xb", "sc"], "c"))
    assert layer(r, "c")["output_shape"] == [-1, 3, 8, 8]
    r.import_Resize(node("Resize", ["x", "", "", "sz"], "d"))
    r.import_Resize(node("Resize", ["x", "", "sc", "sz"], "e"))
    assert layer(r, "d")["output_shape"] == [1, 3, 32, 48] == layer(r, "e")["output_shape"]


@pytest.mark.parametrize("attrs, mode, align, half, warning", [
    ({"mode": "linear", "coordinate_transformation_mode": "align_corners"}, 1, True, False, ""),
    ({"mode": "cubic", "cubic_coeff_a": -0.5}, 0, False, True,
     "WARNING: Mode cubic is unsupported,                 defaulting to NEAREST\n"),
    ({"coordinate_transformation_mode": "asymmetric"}, 0, False, False, ""),
    # Every resized extent is above 1: pytorch_half_pixel samples as half_pixel.
    ({"coordinate_transformation_mode": "pytorch_half_pixel"}, 0, False, True, ""),
])
def test_resize_modes(attrs, mode, align, half, warning, capsys):
    r = resize_reader()
    r.import_Resize(node("Resize", ["x", "", "sc"], "y", **attrs))
    rec = layer(r, "y")
    assert (rec["mode"], rec["align_corners"], rec["half_pixel_centers"]) == (mode, align, half)
    assert rec["cubic_coeff_a"] == attrs.get("cubic_coeff_a", -0.75)
    assert capsys.readouterr().out == warning


def test_resize_warnings_and_errors(capsys):
    r = resize_reader()
    r.import_Resize(node("Resize", ["x", "", "sc"], "crop", coordinate_transformation_mode="tf_crop_and_resize"))
    r.import_Resize(node("Resize", ["x", "", "", "dyn"], "unknown", mode="cubic"))
    assert capsys.readouterr().out == (
        "WARNING: We do not currently support                 crop and resize.\n"
        "WARNING: Unable to determine sizes tensor. Please contact support.\n")
    assert not r.nxgraph.has_node("crop") and not r.nxgraph.has_node("unknown")
    with pytest.raises(ValueError, match=r"the parameter scales \('dynf'\) is a graph input, not a constant"):
        r.import_Resize(node("Resize", ["x", "", "dynf"], "k"))
    with pytest.raises(IndexError, match="Resize node 'more'"):
        r.import_Resize(node("Resize", ["x", "", "sc5"], "more"))
    for name, scales in (("fewer", "sc3"), ("nan", "nan")):
        with pytest.raises(ValueError, match="Resize node '%s'" % name):
            r.import_Resize(node("Resize", ["x", "", scales], name))
    with pytest.raises(ValueError, match="Resize node 'none'"):
        r.import_Resize(node("Resize", ["x", "sc", ""], "none"))


# --- ReduceMean -------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, attrs, axes, keep, fmt, out", [
    ([1, 64, 7, 7], {"axes": [2, 3]}, [2, 3], True, "nchw", [1, 64, 1, 1]),
    ([1, 64, 7, 7], {"axes": [2, 3], "keepdims": 0}, [2, 3], False, "none", [1, 64]),
    ([2, 3, 4], {"axes": [-1]}, [2], True, "nchw", [2, 3, 1]),
    ([1, 2, 3, 4], {"axes": [3, 1]}, [1, 3], True, "nchw", [1, 1, 3, 1]),
    ([1, 2, 3, 4], {"axes": [1], "keepdims": 2}, [1], True, "nchw", [1, 1, 3, 4]),
    ([-1, 64, 7, 7], {"axes": [0]}, [0], True, "nchw", [1, 64, 7, 7]),
    ([-1, 64, 7, 7], {"axes": [0], "keepdims": 0}, [0], False, "none", [64, 7, 7]),
    # No axes reduce every axis, unless the node asks for nothing then.
    ([2, 3], {"keepdims": 0}, [0, 1], False, "none", []),
    ([2, 3], {"noop_with_empty_axes": 1}, [], True, "nchw", [2, 3]),
])
def test_reduce_mean(shape, attrs, axes, keep, fmt, out):
    r = reader_with({"x": act(shape, quant_scale=[1.0], zero_point=[0], quant_axis=0)})
    r.import_ReduceMean(node("ReduceMean", ["x"], "m", **attrs))
    rec = layer(r, "m")
    assert rec == {"op": "mean_reduce", "input": "x", "axes": axes, "keep_dims": keep, "datatype": np.float32,
                   "format": fmt, "output_shape": out}
    assert list(rec) == ["op", "input", "axes", "keep_dims", "datatype", "format", "output_shape"]


def test_reduce_mean_axes_input_and_errors():
    r = reader_with({"x": act([1, 2, 3, 4]), "ax": const([-1], np.int64), "dyn": act([1], "none", dtype=np.int64),
                     "c": const(np.ones((2, 2), np.float32))})
    r.import_ReduceMean(node("ReduceMean", ["x", "ax"], "m"))
    assert layer(r, "m")["axes"] == [3] and layer(r, "m")["output_shape"] == [1, 2, 3, 1]
    r.import_ReduceMean(node("ReduceMean", ["c"], "mc", axes=[0]))
    assert "np_tensor" not in layer(r, "mc") and list(r.nxgraph.predecessors("mc")) == ["c"]
    with pytest.raises(IndexError, match="ReduceMean node 'four'"):
        r.import_ReduceMean(node("ReduceMean", ["x"], "four", axes=[4]))
    with pytest.raises(IndexError, match="ReduceMean node 'low'"):
        r.import_ReduceMean(node("ReduceMean", ["x"], "low", axes=[-5]))
    with pytest.raises(ValueError, match="ReduceMean node 'dup'"):
        r.import_ReduceMean(node("ReduceMean", ["x"], "dup", axes=[1, -3]))
    with pytest.raises(ValueError, match="ReduceMean node 'dyn'"):
        r.import_ReduceMean(node("ReduceMean", ["x", "dyn"], "dyn"))


# --- untrusted nodes --------------------------------------------------------------------------


HANDLERS = ["Concat", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Slice", "Split", "Gather",
            "Expand", "Shape", "Pad", "Resize", "ReduceMean"]


def test_random_nodes_never_crash(capsys):
    # Random parameters from a model must end in an exception of the reader's
    # kinds or in layers; never in a crash or a runaway allocation.
    rng = np.random.default_rng(7)
    values = [-(2 ** 63), -(2 ** 40), -7, -2, -1, 0, 1, 2, 3, 5, 2 ** 31, 2 ** 62]
    r = reader_with({"x": act([1, 3, 4, 4]), "u": act([-1, 2, 5]), "s": act([], "none"),
                     "f": act([2, 3, 4, 5], "none", base_shape=[1, 2, 3, 4, 5]),
                     "c": const(np.arange(24, dtype=np.float32).reshape(2, 3, 4)),
                     "five": const(np.arange(120, dtype=np.int8).reshape(1, 2, 3, 4, 5))})
    params = []
    for k in range(12):
        n = int(rng.integers(0, 6))
        name = "p%d" % k
        r.nxgraph.add_node(name, **const(rng.choice(values, n).astype(np.int64) if n else np.zeros(0, np.int64)))
        params.append(name)
    r.nxgraph.add_node("fs", **const(np.array([1, 2, np.inf, -1, 1e30], np.float32)))
    params.append("fs")
    for trial in range(3000):
        op = HANDLERS[trial % len(HANDLERS)]
        data = str(rng.choice(["x", "u", "s", "f", "c", "five"]))
        inputs = [data] + [str(rng.choice(params)) for _ in range(int(rng.integers(0, 5)))]
        outputs = ["o%d_%d" % (trial, i) for i in range(int(rng.integers(1, 3)))]
        n = helper.make_node(op, inputs, outputs)
        for key in ("axis", "axes", "perm", "split", "starts", "ends", "pads", "keepdims"):
            if rng.random() < 0.3:
                if key in ("axis", "keepdims"):
                    n.attribute.append(helper.make_attribute(key, int(rng.choice(values))))
                else:
                    ints = [int(v) for v in rng.choice(values, int(rng.integers(0, 6)))]
                    n.attribute.append(helper.make_attribute(key, ints, attr_type=onnx.AttributeProto.INTS))
        try:
            getattr(r, "import_" + op)(n)
        except (ValueError, KeyError, IndexError, TypeError):
            pass
    capsys.readouterr()
