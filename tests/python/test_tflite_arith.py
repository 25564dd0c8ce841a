"""The TFLite reader's arithmetic and activation handlers: ADD, SUB, MUL, DIV,
LOGISTIC, TANH, RELU, RELU6, PRELU, LEAKY_RELU and HARD_SWISH.

Fixtures come from TensorFlow's TFLite converter (tests/fixtures/tflite,
make_arith_fixtures.py): Keras models in float32 and int8, and models whose
inputs were turned into stored constants, with the values the TFLite interpreter
computes for them. Operators with unusual contents (options, bad operands,
quantization corner cases) are built here with the FlatBuffers builder.
"""

import json

import numpy as np
import pytest

import tflite_builder
from orvane_ovm.tflite_frontend import TFLiteImporter
from tflite_builder import FIXTURES, Op, T, fixture, imported, prepared, snapshot

OPTIONS = json.loads((FIXTURES / "arith_options.json").read_text())

KIND = {"ADD": "add", "SUB": "sub", "MUL": "mul", "DIV": "div", "LOGISTIC": "sigmoid", "TANH": "tanh",
        "RELU": "relu", "RELU6": "relu6", "PRELU": "prelu", "LEAKY_RELU": "leaky_relu"}
BINARY = {"ADD", "SUB", "MUL", "DIV"}
ACTIVATION = {0: "linear", 1: "relu", 3: "relu6", 4: "tanh"}
NOT_IMPLEMENTED = "Calculation not implemented for %s"
FUSE_WARNING = "WARNING: Fused Activation Code %d not supported" + " " * 17 + "defaulting to no activation."


def names_of(info):
    return {t["index"]: t["name"] for t in info["tensors"]}


# --- hand-built models ---------------------------------------------------------------------

def fill_options(b, table, fields):
    b.StartObject(2)
    if "activation" in fields:
        b.PrependInt8Slot(0, fields["activation"], 0)
    if "alpha" in fields:
        b.PrependFloat32Slot(0, fields["alpha"], 0.0)
    return b.EndObject()


def build(tensors, operators, inputs=None):
    """Operators fill their options with activation=code and alpha=float."""
    return tflite_builder.build(tensors, operators, inputs, fill_options)


def binary_model(name="ADD", x=None, y=None, out=None, **op_kwargs):
    tensors = [x or T("x", [1, 2]), y or T("y", [1, 2]), out or T("out", [1, 2])]
    return build(tensors, [Op(name, [0, 1], [2], **op_kwargs)])


def unary_model(name, x=None, out=None, **op_kwargs):
    tensors = [x or T("x", [1, 3]), out or T("out", [1, 3])]
    return build(tensors, [Op(name, [0], [1], **op_kwargs)])


# --- converted Keras models ------------------------------------------------------------------


@pytest.mark.parametrize("stem", ["arith_float", "arith_int8"])
def test_keras_models_import_into_their_layers(stem):
    path, info = fixture(stem)
    names = names_of(info)
    tensors = {t["index"]: t for t in info["tensors"]}
    reader = imported(path)
    g = reader.nxgraph
    seen = set()
    for op in info["operators"]:
        kind = op["op_name"]
        seen.add(kind)
        out = names[op["outputs"][0]]
        assert reader.tensor_map[op["outputs"][0]] == out
        layer = g.nodes[out]
        producers = [names[i] for i in op["inputs"]]
        out_tensor = tensors[op["outputs"][0]]
        assert np.dtype(layer["datatype"]) == np.dtype(out_tensor["dtype"])
        if out_tensor["scales"]:
            np.testing.assert_array_equal(layer["quant_scale"], np.float32(out_tensor["scales"]))
            np.testing.assert_array_equal(layer["zero_point"], out_tensor["zero_points"])
            assert layer["quant_axis"] == out_tensor["quantized_dimension"]
        else:
            assert "quant_scale" not in layer and "zero_point" not in layer
        stored = OPTIONS[stem][out]

        if kind == "HARD_SWISH" and out_tensor["dtype"] == "float32":
            assert layer["op"] == "mul" and layer["x"] == producers[0]
            assert g.nodes[layer["y"]]["op"] == "div"
            continue
        if kind == "HARD_SWISH":
            assert {k: layer[k] for k in ("op", "x", "hard", "beta")} == {
                "op": "swish", "x": producers[0], "hard": 1, "beta": 1}
            assert list(g.predecessors(out)) == [producers[0]]
            continue

        assert layer["op"] == KIND[kind]
        assert layer["x"] == producers[0]
        assert "np_tensor" not in layer  # every operator reads a model input
        if kind in BINARY:
            assert layer["y"] == producers[1]
            assert layer["activation"] == ACTIVATION[stored["fused_activation"]]
            assert list(g.predecessors(out)) == list(dict.fromkeys(producers))
        elif kind == "PRELU":
            assert layer["scales"] == producers[1] and "activation" not in layer
            assert list(g.predecessors(out)) == producers
        else:
            assert "y" not in layer and "activation" not in layer
            assert list(g.predecessors(out)) == producers[:1]
            assert layer["output_shape"] == g.nodes[producers[0]]["output_shape"]
            if kind == "LEAKY_RELU":
                assert layer["alpha"] == stored["alpha"] == np.float64(np.float32(0.2))
    assert seen >= {"ADD", "SUB", "MUL", "LOGISTIC", "TANH", "RELU", "RELU6", "PRELU", "LEAKY_RELU",
                    "HARD_SWISH"}
    assert "DIV" in seen or stem == "arith_int8"


def binary_cases():
    for stem in ("arith_float", "arith_int8", "fold_float", "fold_int8", "fold_int32"):
        path, info = fixture(stem)
        names = names_of(info)
        shapes = {t["index"]: t["shape"] for t in info["tensors"]}
        for op in info["operators"]:
            if op["op_name"] in BINARY:
                x, y = (shapes[i] for i in op["inputs"])
                yield pytest.param(stem, names[op["outputs"][0]], shapes[op["outputs"][0]],
                                   id=f"{stem}-{op['op_name']}-{x}-{y}")


@pytest.mark.parametrize("stem,name,stored_shape", list(binary_cases()))
def test_binary_output_shape_is_the_shape_tflite_stores(stem, name, stored_shape):
    reader = imported(fixture(stem)[0])
    assert reader.nxgraph.nodes[name]["output_shape"] == stored_shape


def test_the_fixtures_cover_mutual_broadcasting():
    # The shapes where neither operand's own shape is the answer.
    _, info = fixture("arith_float")
    shapes = {t["index"]: t["shape"] for t in info["tensors"]}
    pairs = [tuple(tuple(shapes[i]) for i in op["inputs"]) for op in info["operators"] if op["op_name"] in BINARY]
    assert ((1, 4, 4, 1), (1, 1, 1, 8)) in pairs
    assert ((1, 1, 1, 8), ()) in pairs or ((1, 1, 1, 8), (1,)) in pairs


# --- calc_binary_shape -------------------------------------------------------------------------


@pytest.mark.parametrize("x,y,expected", [
    ([1, 4, 4, 8], [8], [1, 4, 4, 8]),
    ([8], [1, 4, 4, 8], [1, 4, 4, 8]),
    ([], [], []),
    ([], [3], [3]),
    ([1, 4, 4, 1], [1, 1, 1, 8], [1, 4, 4, 8]),
    ([1, 1, 1, 16], [1, 8, 8, 1], [1, 8, 8, 16]),
    ([2, 1, 3], [4, 1], [2, 4, 3]),
    ([0, 7], [1, 7], [0, 7]),
    ([1, 0], [5, 1], [5, 0]),
    # Unknown extents take what they are broadcast against.
    ([-1, 10], [1, 10], [-1, 10]),
    ([-1, 10], [5, 1], [5, 10]),
    ([-1, 1], [-1, 3], [-1, 3]),
])
def test_calc_binary_shape_is_the_numpy_broadcast(x, y, expected):
    reader = TFLiteImporter(binary_model())
    xs, ys = list(x), list(y)
    result = reader.calc_binary_shape(xs, ys)
    assert result == expected
    if all(d >= 0 for d in x + y):
        assert result == list(np.broadcast_shapes(tuple(x), tuple(y)))
    result.append(99)
    assert xs == x and ys == y
    assert reader.calc_binary_shape(x=y, y=x) == expected


@pytest.mark.parametrize("x,y", [([1, 2, 3], [3, 2, 2]), ([2], [3]), ([0, 7], [1, 6]), ([4, 4], [2, 1, 4, 3])])
def test_calc_binary_shape_rejects_shapes_that_do_not_broadcast(x, y):
    reader = TFLiteImporter(binary_model())
    with pytest.raises(ValueError, match="do not broadcast"):
        reader.calc_binary_shape(x, y)


# --- constant folding against the TFLite interpreter -------------------------------------------


@pytest.mark.parametrize("stem", ["fold_float", "fold_int8", "fold_int32"])
def test_constant_subgraphs_fold_to_the_interpreters_values(stem, capsys):
    path, info = fixture(stem)
    computed = dict(np.load(FIXTURES / (stem + "_computed.npz")))
    reader = imported(path, capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    assert computed
    for name, expected in computed.items():
        layer = g.nodes[name]
        value = layer["np_tensor"]
        assert value.dtype == expected.dtype and np.dtype(layer["datatype"]) == expected.dtype, name
        assert value.shape == expected.shape, name
        if stem == "fold_int8":
            # The interpreter's fixed-point kernels round a step differently at times.
            assert np.abs(value.astype(np.int32) - expected).max() <= 1, name
        elif stem == "fold_int32":
            np.testing.assert_array_equal(value, expected, err_msg=name)
        else:
            np.testing.assert_allclose(value, expected, rtol=2e-6, atol=1e-7, err_msg=name)
        # Folding keeps the operator's layer: its kind, references and edges.
        assert layer["op"] != "constant" and g.in_degree(name) >= 1


def test_fold_applies_the_fused_activation():
    reader = imported(fixture("fold_float")[0])
    layer = reader.nxgraph.nodes["PartitionedCall_1:1"]
    assert layer["activation"] == "relu6"
    d = np.float32([-1.5, 0.5, 2.0, 2.5]).reshape(1, 2, 2, 1)
    c = np.float32([-2.5, 0.75, 4.0]).reshape(1, 1, 1, 3)
    np.testing.assert_array_equal(layer["np_tensor"], np.clip(d * c, 0, 6))


def test_quantized_fold_works_on_real_values():
    path, info = fixture("fold_int8")
    reader = imported(path)
    g = reader.nxgraph
    layer = g.nodes["functional_3/sum_relu/Relu;functional_3/sum/Add"]
    a, b = g.nodes[layer["x"]], g.nodes[layer["y"]]

    def real(rec, v):
        return (v.astype(np.float64) - rec["zero_point"]) * rec["quant_scale"]

    expected = np.maximum(real(a, a["np_tensor"]) + real(b, b["np_tensor"]), 0)
    codes = np.clip(np.rint(expected / layer["quant_scale"]) + layer["zero_point"], -128, 127)
    np.testing.assert_array_equal(layer["np_tensor"], codes.astype(np.int8))
    # Adding the raw codes would be far off.
    raw = (a["np_tensor"].astype(np.int32) + b["np_tensor"]).clip(-128, 127)
    assert np.abs(raw - layer["np_tensor"]).max() > 10


@pytest.mark.parametrize("name,x,y,expected", [
    ("ADD", [1, 2], [10], [11, 12]),
    ("MUL", [1, 2], [10], [10, 20]),
    ("SUB", [5, 7], [2, 2], [3, 5]),
    ("DIV", [[6, 9]], [3], [[2, 3]]),
    ("DIV", [1, -1], [0, 0], [np.inf, -np.inf]),
])
def test_float_folding_table(name, x, y, expected):
    xs, ys = np.float32(x), np.float32(y)
    out_shape = list(np.broadcast_shapes(xs.shape, ys.shape))
    model = binary_model(name, T("x", list(xs.shape), value=xs), T("y", list(ys.shape), value=ys),
                         T("out", out_shape))
    layer = imported(model).nxgraph.nodes["out"]
    assert layer["np_tensor"].dtype == np.float32
    np.testing.assert_array_equal(layer["np_tensor"], np.float32(expected))
    assert layer["output_shape"] == out_shape and layer["x"] == "x" and layer["y"] == "y"


def test_per_axis_quantized_operands_fold_on_their_real_values():
    codes = np.int8([[10, -20, 30], [-40, 50, -60]])
    scales, zeros = np.float32([0.1, 0.2, 0.3]), np.int64([0, 1, -1])
    x = T("x", [2, 3], "int8", codes, dict(scale=scales, zero_point=zeros, dim=1))
    y = T("y", [1], "int8", [4], dict(scale=[0.5], zero_point=[2]))
    out = T("out", [2, 3], "int8", quant=dict(scale=[0.25], zero_point=[-3]))
    value = imported(binary_model("MUL", x, y, out)).nxgraph.nodes["out"]["np_tensor"]
    real = (codes - zeros) * scales.astype(np.float64) * ((4 - 2) * 0.5)
    expected = np.clip(np.rint(real / 0.25) - 3, -128, 127).astype(np.int8)
    np.testing.assert_array_equal(value, expected)

    x["quant"]["dim"] = 0  # three scales along an axis of two: refused when the constant is read
    with pytest.raises(ValueError, match="3 quantization scales and zero points along axis 0, whose extent is 2"):
        imported(binary_model("MUL", x, y, out))


def test_folds_too_large_to_compute_are_left_to_the_runtime(capsys):
    x = T("x", [4096, 1], value=np.ones((4096, 1), np.float32))
    y = T("y", [1, 4097], value=np.ones((1, 4097), np.float32))
    reader = imported(binary_model("ADD", x, y, T("out", [4096, 4097])), capsys)
    assert capsys.readouterr().out == ""
    layer = reader.nxgraph.nodes["out"]
    assert "np_tensor" not in layer and layer["output_shape"] == [4096, 4097]


def test_integer_folding_keeps_integer_semantics():
    xs, ys = np.int32([7, -7, 2147483647, -9]), np.int32([2, 2, 1, 4])
    for name, expected in [("ADD", [9, -5, -2147483648, -5]), ("SUB", [5, -9, 2147483646, -13]),
                           ("MUL", [14, -14, 2147483647, -36]), ("DIV", [3, -3, 2147483647, -2])]:
        model = binary_model(name, T("x", [4], "int32", xs), T("y", [4], "int32", ys), T("out", [4], "int32"))
        value = imported(model).nxgraph.nodes["out"]["np_tensor"]
        assert value.dtype == np.int32, name
        np.testing.assert_array_equal(value, expected, err_msg=name)


def test_integer_division_by_zero_is_a_value_error():
    model = binary_model("DIV", T("x", [2], "int32", [4, 5]), T("y", [2], "int32", [2, 0]), T("out", [2], "int32"))
    reader = prepared(model)
    before = snapshot(reader)
    with pytest.raises(ValueError, match="DIV operator 0 divides by zero"):
        reader.import_operations()
    assert snapshot(reader) == before


def test_same_tensor_twice_gives_one_edge_and_folds_to_twice_the_value():
    x = T("x", [3], value=np.float32([1, 2.5, -4]))
    model = build([x, T("out", [3])], [Op("ADD", [0, 0], [1])])
    g = imported(model).nxgraph
    layer = g.nodes["out"]
    assert layer["x"] == layer["y"] == "x"
    assert list(g.edges) == [("x", "out")]
    np.testing.assert_array_equal(layer["np_tensor"], np.float32([2, 5, -8]))


def test_one_constant_operand_does_not_fold():
    model = binary_model("MUL", y=T("y", [2], value=np.float32([2, 3])))
    g = imported(model).nxgraph
    layer = g.nodes["out"]
    assert "np_tensor" not in layer and layer["op"] == "mul"
    assert list(layer) == ["op", "x", "y", "activation", "datatype", "output_shape"]
    assert g.nodes["x"]["op"] == "external" and g.nodes["y"]["op"] == "constant"


def test_constant_operands_that_do_not_broadcast_are_a_value_error():
    # Stored shapes that broadcast while the stored values do not.
    model = binary_model("ADD", T("x", [1, 2], value=np.float32([[1, 2]])), T("y", [1, 3], value=np.float32([[1, 2, 3]])))
    with pytest.raises(ValueError, match="ADD operator 0"):
        imported(model)


# --- sigmoid and tanh folding ------------------------------------------------------------------


@pytest.mark.parametrize("name,x,out,expected", [
    ("LOGISTIC", T("x", [3], value=np.float32([0, 2, -2])), T("out", [3]),
     np.float32(1) / (1 + np.exp(-np.float32([0, 2, -2])))),
    ("LOGISTIC", T("x", [2], value=np.float32([-1000, 1000])), T("out", [2]), np.float32([0, 1])),
    ("LOGISTIC", T("x", [1], "int32", [0]), T("out", [1]), np.float32([0.5])),
    ("TANH", T("x", [1, 4], value=np.float32([[-3, -0.5, 0, 1]])), T("out", [1, 4]),
     np.tanh(np.float32([[-3, -0.5, 0, 1]]))),
    # Quantized: real values in, codes of the output's parameters out.
    ("LOGISTIC", T("x", [3], "int8", [-40, 0, 40], dict(scale=[0.05], zero_point=[0])),
     T("out", [3], "int8", quant=dict(scale=[1 / 256], zero_point=[-128])),
     np.int8(np.clip(np.rint(1 / (1 + np.exp(-np.float64([-2, 0, 2]))) * 256) - 128, -128, 127))),
    ("TANH", T("x", [3], "int8", [-40, 0, 40], dict(scale=[0.05], zero_point=[0])),
     T("out", [3], "int8", quant=dict(scale=[1 / 128], zero_point=[0])),
     np.int8(np.clip(np.rint(np.tanh(np.float64([-2, 0, 2])) * 128), -128, 127))),
])
def test_sigmoid_and_tanh_fold(name, x, out, expected, capsys):
    reader = imported(unary_model(name, x=x, out=out), capsys)
    assert capsys.readouterr().out == ""
    layer = reader.nxgraph.nodes["out"]
    assert layer["op"] == KIND[name] and layer["x"] == "x"
    assert layer["np_tensor"].dtype == expected.dtype
    np.testing.assert_allclose(layer["np_tensor"], expected, rtol=1e-6)
    # The input's value is left alone.
    assert reader.nxgraph.nodes["x"]["np_tensor"].dtype == x["dtype"]


def test_folded_sigmoid_feeds_a_second_fold():
    model = build([T("x", [2], value=np.float32([0, 1])), T("s1", [2]), T("s2", [2])],
                  [Op("LOGISTIC", [0], [1]), Op("LOGISTIC", [1], [2])])
    g = imported(model).nxgraph
    first = np.float32(1) / (1 + np.exp(-np.float32([0, 1])))
    np.testing.assert_allclose(g.nodes["s2"]["np_tensor"], 1 / (1 + np.exp(-first)), rtol=1e-6)


# --- activations that only report constant inputs -----------------------------------------------


@pytest.mark.parametrize("name,extra", [("RELU", {}), ("RELU6", {}), ("LEAKY_RELU", {"alpha": 0.2})])
def test_one_input_activations(name, extra, capsys):
    # On a model input: nothing printed, the layer shares its input's shape.
    g = imported(unary_model(name, **extra), capsys).nxgraph
    assert capsys.readouterr().out == ""
    layer = g.nodes["out"]
    expected = {"op": KIND[name], "x": "x", "datatype": np.float32, "output_shape": [1, 3]}
    if name == "LEAKY_RELU":
        expected = {"op": "leaky_relu", "x": "x", "alpha": 0.20000000298023224, "datatype": np.float32,
                    "output_shape": [1, 3]}
    assert list(layer) == list(expected)
    assert {k: layer[k] for k in expected} == expected
    assert list(g.edges) == [("x", "out")]

    # On a constant: one line naming the operator, no value, the layer as usual.
    model = unary_model(name, x=T("x", [1, 3], value=np.float32([[-1, 3, 9]])), **extra)
    reader = imported(model, capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED % name]
    layer = reader.nxgraph.nodes["out"]
    assert "np_tensor" not in layer and layer["op"] == KIND[name]
    assert reader.tensor_map[1] == "out"


def test_relu_after_a_folded_sigmoid_reports(capsys):
    model = build([T("x", [2], value=np.float32([0, 1])), T("s", [2]), T("r", [2])],
                  [Op("LOGISTIC", [0], [1]), Op("RELU", [1], [2])])
    reader = imported(model, capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED % "RELU"]
    assert "np_tensor" in reader.nxgraph.nodes["s"] and "np_tensor" not in reader.nxgraph.nodes["r"]


def test_prelu(capsys):
    tensors = [T("x", [1, 2, 3]), T("alpha", [1, 1, 3], value=np.float32([[[0.1, 0.2, 0.3]]])), T("out", [1, 2, 3])]
    g = imported(build(tensors, [Op("PRELU", [0, 1], [2])]), capsys).nxgraph
    assert capsys.readouterr().out == ""
    layer = g.nodes["out"]
    assert list(layer) == ["op", "x", "scales", "datatype", "output_shape"]
    assert (layer["op"], layer["x"], layer["scales"], layer["output_shape"]) == ("prelu", "x", "alpha", [1, 2, 3])
    assert list(g.predecessors("out")) == ["x", "alpha"]
    assert "np_tensor" in g.nodes["alpha"]

    # A constant x is reported once; the same tensor twice gives one edge.
    tensors = [T("x", [3], value=np.float32([-1, 0, 1])), T("out", [3], "float32")]
    reader = imported(build(tensors, [Op("PRELU", [0, 0], [1])]), capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED % "PRELU"]
    layer = reader.nxgraph.nodes["out"]
    assert layer["x"] == layer["scales"] == "x" and "np_tensor" not in layer
    assert list(reader.nxgraph.edges) == [("x", "out")]


# --- hard-swish --------------------------------------------------------------------------------


def test_float32_hard_swish_is_written_out(capsys):
    quant = dict(scale=[0.1], zero_point=[0])
    model = build([T("x", [1, 2, 2, 3]), T("hs", [1, 2, 2, 3], quant=quant), T("after", [1, 2, 2, 3])],
                  [Op("HARD_SWISH", [0], [1]), Op("RELU", [1], [2])])
    reader = imported(model, capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    assert list(g.nodes) == ["x", "hs_ov_3", "hs_ov_plus_3", "hs_ov_relu6", "hs_ov_6", "hs_ov_div6", "hs", "after"]
    assert list(g.edges) == [("x", "hs_ov_plus_3"), ("x", "hs"), ("hs_ov_3", "hs_ov_plus_3"),
                             ("hs_ov_plus_3", "hs_ov_relu6"), ("hs_ov_relu6", "hs_ov_div6"),
                             ("hs_ov_6", "hs_ov_div6"), ("hs_ov_div6", "hs"), ("hs", "after")]
    assert [list(g.predecessors(n)) for n in ("hs_ov_plus_3", "hs_ov_div6", "hs")] == [
        ["x", "hs_ov_3"], ["hs_ov_relu6", "hs_ov_6"], ["x", "hs_ov_div6"]]
    for name, value in (("hs_ov_3", 3.0), ("hs_ov_6", 6.0)):
        layer = g.nodes[name]
        assert list(layer) == ["op", "output_shape", "datatype", "np_tensor"]
        assert layer["op"] == "constant" and layer["output_shape"] == [1]
        assert layer["np_tensor"].dtype == np.float32 and layer["np_tensor"].tolist() == [value]
    expected = {"hs_ov_plus_3": ("add", "x", "hs_ov_3"), "hs_ov_relu6": ("relu6", "hs_ov_plus_3", None),
                "hs_ov_div6": ("div", "hs_ov_relu6", "hs_ov_6"), "hs": ("mul", "x", "hs_ov_div6")}
    for name, (kind, x, y) in expected.items():
        layer = g.nodes[name]
        keys = ["op", "x"] + (["y"] if y else []) + ["output_shape", "datatype"]
        assert list(layer) == keys, name
        assert (layer["op"], layer["x"], layer.get("y")) == (kind, x, y)
        assert layer["output_shape"] == [1, 2, 2, 3] and np.dtype(layer["datatype"]) == np.float32
    assert reader.tensor_map[1] == "hs" and g.nodes["after"]["x"] == "hs"


def test_float32_hard_swish_of_a_constant_computes_nothing(capsys):
    model = unary_model("HARD_SWISH", x=T("x", [1, 3], value=np.float32([[-4, 0, 4]])))
    g = imported(model, capsys).nxgraph
    assert capsys.readouterr().out == ""
    assert len(g) == 7
    assert [n for n in g.nodes if "np_tensor" in g.nodes[n]] == ["x", "out_ov_3", "out_ov_6"]


def test_hard_swish_helper_names_do_not_overwrite_layers():
    model = build([T("x", [3]), T("out_ov_3", [3], value=np.float32([7, 7, 7])), T("out", [3]), T("sum", [3])],
                  [Op("HARD_SWISH", [0], [2]), Op("ADD", [1, 2], [3])])
    g = imported(model).nxgraph
    assert g.nodes["out_ov_3"]["np_tensor"].tolist() == [7, 7, 7]
    assert g.nodes["out_ov_plus_3"]["y"] == "out_ov_3_1"
    assert g.nodes["out_ov_3_1"]["np_tensor"].tolist() == [3]


@pytest.mark.parametrize("dtype", ["int8", "uint8", "float16"])
def test_other_hard_swish_types_keep_one_swish_layer(dtype, capsys):
    quant = dict(scale=[0.02], zero_point=[3]) if dtype != "float16" else None
    model = unary_model("HARD_SWISH", x=T("x", [1, 3], dtype, quant=quant), out=T("out", [1, 3], dtype, quant=quant))
    g = imported(model, capsys).nxgraph
    assert capsys.readouterr().out == ""
    assert list(g.nodes) == ["x", "out"] and list(g.edges) == [("x", "out")]
    layer = g.nodes["out"]
    keys = ["op", "x", "hard", "beta", "datatype", "output_shape"]
    assert list(layer) == keys + (["quant_scale", "zero_point", "quant_axis"] if quant else [])
    assert (layer["op"], layer["hard"], layer["beta"], np.dtype(layer["datatype"])) == ("swish", 1, 1, np.dtype(dtype))

    model = unary_model("HARD_SWISH", x=T("x", [1, 3], dtype, [[1, 2, 3]], quant), out=T("out", [1, 3], dtype, quant=quant))
    reader = imported(model, capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED % "HARD_SWISH"]
    assert "np_tensor" not in reader.nxgraph.nodes["out"]


# --- options and fused activations -------------------------------------------------------------


@pytest.mark.parametrize("fields,activation,warned", [
    ({}, "linear", None), ({"activation": 0}, "linear", None), ({"activation": 1}, "relu", None),
    ({"activation": 3}, "relu6", None), ({"activation": 4}, "tanh", None),
    ({"activation": 2}, "linear", 2), ({"activation": 5}, "linear", 5),
])
@pytest.mark.parametrize("name", sorted(BINARY))
def test_fused_activation_codes(name, fields, activation, warned, capsys):
    reader = imported(binary_model(name, **fields), capsys)
    out = capsys.readouterr().out
    assert out.splitlines() == ([FUSE_WARNING.replace("%d", str(warned))] if warned is not None else [])
    layer = reader.nxgraph.nodes["out"]
    assert layer["activation"] == activation and layer["op"] == KIND[name]
    assert list(reader.nxgraph.edges) == [("x", "out"), ("y", "out")]


def test_fused_tanh_applies_to_a_folded_value():
    model = binary_model("ADD", T("x", [2], value=np.float32([0.5, -1])), T("y", [2], value=np.float32([0.25, 3])),
                         T("out", [2]), activation=4)
    value = imported(model).nxgraph.nodes["out"]["np_tensor"]
    np.testing.assert_allclose(value, np.tanh(np.float32([0.75, 2])), rtol=1e-6)


@pytest.mark.parametrize("model,message", [
    (binary_model("ADD", options=None), "ADD operator 0 has no AddOptions"),
    (binary_model("SUB", options="MulOptions"), "SUB operator 0 carries MulOptions where SubOptions belong"),
    (unary_model("LEAKY_RELU", options=None), "LEAKY_RELU operator 0 has no LeakyReluOptions"),
    (build([T("x", [2]), T("out", [2])], [Op("MUL", [0], [1])]), "MUL operator 0 lists 1 input; it needs 2"),
    (build([T("x", [2]), T("out", [2])], [Op("DIV", [0, -1], [1])]), "DIV operator 0 leaves out its input 1"),
    (build([T("x", [2]), T("out", [2])], [Op("PRELU", [0], [1])]), "PRELU operator 0 lists 1 input; it needs 2"),
    (build([T("x", [2]), T("out", [2])], [Op("TANH", [], [1])]), "TANH operator 0 lists 0 inputs; it needs 1"),
    (binary_model("ADD", T("x", [2, 3]), T("y", [4, 3]), T("out", [2, 3])),
     r"ADD operator 0: the shapes \[2, 3\] and \[4, 3\] do not broadcast together"),
    # Slopes that would broadcast the input on their side.
    (build([T("x", [1, 4, 1]), T("alpha", [1, 1, 5], value=np.ones((1, 1, 5), np.float32)), T("out", [1, 4, 5])],
           [Op("PRELU", [0, 1], [2])]),
     r"PRELU operator 0: its slopes of shape \[1, 1, 5\] broadcast its input of shape \[1, 4, 1\] to \[1, 4, 5\], "
     r"but a prelu layer gives its input's shape"),
    (build([T("x", [1, 4]), T("alpha", [3], value=np.ones(3, np.float32)), T("out", [1, 4])],
           [Op("PRELU", [0, 1], [2])]), r"PRELU operator 0: the shapes \[1, 4\] and \[3\] do not broadcast together"),
    (binary_model("ADD", T("x", [2], value=np.float32([1, 2])), T("y", [2], value=np.float32([1, 2])),
                  T("out", [2], "int8", quant=dict(scale=[0.0], zero_point=[0]))), "quantization scale 0"),
])
def test_malformed_operators_are_value_errors_that_change_nothing(model, message):
    reader = prepared(model)
    before = snapshot(reader)
    with pytest.raises(ValueError, match=message):
        reader.import_operations()
    assert snapshot(reader) == before


def test_input_from_an_unsupported_operator_names_that_operator(capsys):
    model = build([T("x", [2]), T("m", [2]), T("out", [2])], [Op("MAXIMUM", [0, 0], [1], options=None),
                                                               Op("RELU", [1], [2])])
    reader = TFLiteImporter(model)
    with pytest.raises(ValueError, match="^the model uses operators this converter does not support: MAXIMUM$"):
        reader.run()
    assert "out" not in reader.nxgraph and 2 not in reader.tensor_map
    assert capsys.readouterr().out.splitlines()[-1] == "Operation MAXIMUM not supported"


# --- quantization copy -------------------------------------------------------------------------


@pytest.mark.parametrize("quant,keys", [
    (None, None),
    (dict(scale=[0.5]), None),
    (dict(zero_point=[3]), None),
    (dict(scale=[0.5], zero_point=[3]), ([0.5], [3], 0)),
    (dict(scale=[], zero_point=[]), ([], [], 0)),
    (dict(scale=[0.5, 0.25], zero_point=[0, 0], dim=1), ([0.5, 0.25], [0, 0], 1)),
])
@pytest.mark.parametrize("name", ["SUB", "TANH", "PRELU", "LEAKY_RELU"])
def test_quantization_copy(name, quant, keys):
    out = T("out", [1, 2], "int8", quant=quant)
    tensors = [T("x", [1, 2], "int8"), T("y", [1, 2], "int8"), out]
    inputs = [0, 1] if name in ("SUB", "PRELU") else [0]
    fields = {"alpha": 0.1} if name == "LEAKY_RELU" else {}
    layer = imported(build(tensors, [Op(name, inputs, [2], **fields)])).nxgraph.nodes["out"]
    if keys is None:
        assert not {"quant_scale", "zero_point", "quant_axis"} & set(layer)
    else:
        assert list(layer)[-3:] == ["quant_scale", "zero_point", "quant_axis"]
        assert layer["quant_scale"].dtype == np.float32 and layer["zero_point"].dtype == np.int64
        assert (layer["quant_scale"].tolist(), layer["zero_point"].tolist(), layer["quant_axis"]) == keys


def test_output_named_like_an_existing_layer_updates_it_in_place():
    tensors = [T("x", [2]), T("y", [2]), T("x_copy", [2]), T("out", [2])]
    model = build(tensors, [Op("RELU", [0], [2]), Op("ADD", [2, 1], [3])])
    reader = prepared(model)
    # A layer of the output's name made by someone else keeps its place and its own keys.
    reader.nxgraph.add_node("out", op="constant", format="nhwc")
    reader.import_operations()
    g = reader.nxgraph
    assert list(g.nodes) == ["x", "y", "out", "x_copy"]
    layer = g.nodes["out"]
    assert layer["op"] == "add" and layer["format"] == "nhwc" and layer["x"] == "x_copy"
