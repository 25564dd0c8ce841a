"""The TFLite reader's one-input handlers: FLOOR, EXP, ABS, NEG, SIN, COS, SQRT,
ELU, L2_NORMALIZATION, CAST, QUANTIZE, DEQUANTIZE, SOFTMAX and MEAN.

Fixtures come from TensorFlow's TFLite converter (tests/fixtures/tflite,
make_unary_fixtures.py): Keras models in float32 and int8 (with QUANTIZE and
DEQUANTIZE at the ends of the int8 one), and models whose inputs were turned into
stored constants, with the values the TFLite interpreter computes for them.
Operators with unusual contents are built here with the FlatBuffers builder.
"""

import json

import numpy as np
import pytest

import tflite_builder
from orvane_ovm.tflite_frontend import TFLiteImporter
from tflite_builder import FIXTURES, Op, T, fixture, imported, prepared, snapshot

OPTIONS = json.loads((FIXTURES / "unary_options.json").read_text())
NOT_IMPLEMENTED = "Calculation not implemented for %s"

ELEMENTWISE = {"FLOOR": "floor", "EXP": "exp", "ABS": "abs", "NEG": "neg", "SIN": "sin", "COS": "cos",
               "SQRT": "sqrt", "ELU": "elu", "L2_NORMALIZATION": "l2_normalization", "CAST": "cast"}
FOLDING = {"FLOOR": np.floor, "EXP": np.exp, "ABS": np.absolute}
QUANT_KEYS = ["quant_scale", "zero_point", "quant_axis"]


def failing_import(model):
    """A reader ready for its operators, with a snapshot of its graph."""
    reader = prepared(model)
    return reader, snapshot(reader)


# --- hand-built models ---------------------------------------------------------------------------

def fill_options(b, table, fields):
    """Fields: beta=float, keep_dims=bool."""
    b.StartObject(1)
    if "beta" in fields:
        b.PrependFloat32Slot(0, fields["beta"], 0.0)
    if "keep_dims" in fields:
        b.PrependBoolSlot(0, fields["keep_dims"], False)
    return b.EndObject()


def build(tensors, operators):
    return tflite_builder.build(tensors, operators, fill_options=fill_options)


def one_op(name, x=None, out=None, **op_kwargs):
    return build([x or T("x", [1, 3]), out or T("out", [1, 3])], [Op(name, [0], [1], **op_kwargs)])


def mean_model(x_shape, axes, out_shape, keep_dims=None, axes_dtype="int32", x=None, out=None, **op_kwargs):
    fields = {} if keep_dims is None else {"keep_dims": keep_dims}
    fields.update(op_kwargs)
    axes_value = np.asarray(axes, axes_dtype)
    tensors = [x or T("x", x_shape), T("axes", list(axes_value.shape), axes_dtype, axes_value),
               out or T("out", out_shape)]
    return build(tensors, [Op("MEAN", [0, 1], [2], **fields)])


# --- converted Keras models -------------------------------------------------------------------------


def check_quantization(layer, tensor):
    if tensor["scales"]:
        assert list(layer)[-3:] == QUANT_KEYS
        np.testing.assert_array_equal(layer["quant_scale"], np.float32(tensor["scales"]))
        np.testing.assert_array_equal(layer["zero_point"], tensor["zero_points"])
        assert layer["quant_axis"] == tensor["quantized_dimension"]
    else:
        assert not set(QUANT_KEYS) & set(layer)


@pytest.mark.parametrize("stem", ["unary_float", "unary_int8"])
def test_keras_models_import_into_their_layers(stem, capsys):
    path, info = fixture(stem)
    names = {t["index"]: t["name"] for t in info["tensors"]}
    tensors = {t["index"]: t for t in info["tensors"]}
    reader = imported(path, capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    seen = set()
    for op in info["operators"]:
        kind = op["op_name"]
        out_index = op["outputs"][0]
        out, tensor = names[out_index], tensors[out_index]
        producer = names[op["inputs"][0]]
        layer = g.nodes[out]
        assert reader.tensor_map[out_index] == out
        assert np.dtype(layer["datatype"]) == np.dtype(tensor["dtype"])
        # Every layer's shape is the one TFLite stores for the operator's output.
        assert layer["output_shape"] == tensor["shape"], out
        assert "np_tensor" not in layer
        seen.add(kind)

        if kind in ELEMENTWISE or kind in ("QUANTIZE", "DEQUANTIZE", "SOFTMAX"):
            assert layer["x"] == producer
            assert list(g.predecessors(out)) == [producer]
            if kind == "CAST":
                assert not set(QUANT_KEYS) & set(layer)
            else:
                check_quantization(layer, tensor)
        if kind in ELEMENTWISE:
            assert list(layer)[:4] == ["op", "x", "datatype", "output_shape"]
            assert layer["op"] == ELEMENTWISE[kind]
        elif kind == "QUANTIZE":
            assert list(layer)[:5] == ["op", "x", "datatype", "format", "output_shape"]
            assert layer["op"] == "quant" and layer["format"] == "none"
        elif kind == "DEQUANTIZE":
            assert list(layer) == ["op", "x", "datatype", "output_shape"]
            # The parameters of the codes stay on the input layer.
            check_quantization(g.nodes[producer], tensors[op["inputs"][0]])
        elif kind == "SOFTMAX":
            assert list(layer)[:7] == ["op", "x", "axes", "beta", "datatype", "format", "output_shape"]
            assert layer["axes"] == [len(tensor["shape"]) - 1]
            assert layer["beta"] == OPTIONS[stem][out]["beta"] == 1.0
        elif kind == "MEAN":
            keep = OPTIONS[stem][out].get("keep_dims", False)
            reduce_name = out + "_mean_reduction_ov" if keep else out
            reduce = g.nodes[reduce_name]
            assert list(reduce)[:5] == ["op", "input", "axes", "datatype", "output_shape"]
            assert (reduce["op"], reduce["input"], reduce["axes"]) == ("mean_reduce", producer, [1, 2])
            assert reduce["output_shape"] == [1, tensor["shape"][-1]]
            assert list(g.predecessors(reduce_name)) == [producer]
            assert names[op["inputs"][1]] not in g.predecessors(reduce_name)
            check_quantization(reduce, tensor)
            if keep:
                assert list(layer)[:4] == ["op", "input", "datatype", "output_shape"]
                assert (layer["op"], layer["input"]) == ("reshape", reduce_name)
                assert list(g.predecessors(out)) == [reduce_name]
                check_quantization(layer, tensor)
    expected = {"unary_float": set(ELEMENTWISE) | {"SOFTMAX", "MEAN"},
                "unary_int8": {"QUANTIZE", "DEQUANTIZE", "ABS", "ELU", "L2_NORMALIZATION", "MEAN", "SOFTMAX"}}
    assert seen >= expected[stem]
    assert any(v.get("keep_dims") for v in OPTIONS[stem].values())


def test_keras_models_run_through_the_clean_up(capsys):
    # Every operator has a handler, so every model output survives.
    for stem in ("unary_float", "unary_int8"):
        path, info = fixture(stem)
        graph, inputs, outputs = TFLiteImporter(str(path)).run()
        names = {t["index"]: t["name"] for t in info["tensors"]}
        assert sorted(outputs) == sorted(names[i] for i in info["outputs"])
        assert all(o in graph for o in outputs)


# --- constant folding against the TFLite interpreter -------------------------------------------------


@pytest.mark.parametrize("stem", ["fold_unary_float", "fold_unary_int8"])
def test_constant_inputs_fold_to_the_interpreters_values(stem, capsys):
    path, info = fixture(stem)
    computed = dict(np.load(FIXTURES / (stem + "_computed.npz")))
    reader = imported(path, capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    tensors = {t["name"]: t for t in info["tensors"]}
    kinds = set()
    assert computed
    for name, expected in computed.items():
        layer = g.nodes[name]
        kinds.add(layer["op"])
        value = layer["np_tensor"]
        assert value.dtype == expected.dtype and np.dtype(layer["datatype"]) == expected.dtype, name
        assert value.shape == expected.shape, name
        if expected.dtype == np.int8:
            # The interpreter's fixed-point kernels round a step differently at times.
            assert np.abs(value.astype(np.int32) - expected).max() <= 1, name
        elif layer["op"] == "dequant":
            # Exact, unless the codes behind it differ by one step.
            scale = g.nodes[layer["x"]]["quant_scale"][0]
            assert np.abs(value - expected).max() <= scale * 1.0001, name
        else:
            np.testing.assert_allclose(value, expected, rtol=1e-6, atol=1e-7, err_msg=name)
        assert layer["op"] != "constant" and g.in_degree(name) == 1
        assert tensors[name]["shape"] == layer["output_shape"]
    expected_kinds = {"floor", "exp", "abs", "softmax"} if stem.endswith("float") else {
        "abs", "exp", "softmax", "dequant"}
    assert kinds == expected_kinds
    # After the clean-up the model's outputs are constants holding those values.
    reader.clean_graph()
    for t in info["tensors"]:
        if t["index"] in info["outputs"]:
            assert g.nodes[t["name"]]["op"] == "constant"


def test_quantized_fold_works_on_real_values():
    # Different input and output parameters: abs of the codes would be far off.
    codes = np.int8([-100, -20, 0, 50, 127])
    x = T("x", [5], "int8", codes, dict(scale=[0.05], zero_point=[10]))
    out = T("out", [5], "int8", quant=dict(scale=[0.04], zero_point=[-128]))
    value = imported(one_op("ABS", x, out)).nxgraph.nodes["out"]["np_tensor"]
    real = np.abs((codes.astype(np.float64) - 10) * np.float32(0.05))
    expected = np.clip(np.rint(real / np.float32(0.04)) - 128, -128, 127).astype(np.int8)
    np.testing.assert_array_equal(value, expected)
    assert value.dtype == np.int8


def test_float16_weights_are_widened_to_the_interpreters_values():
    path, info = fixture("conv_relu6_residual_f16")
    computed = dict(np.load(FIXTURES / "conv_relu6_residual_f16_computed.npz"))
    reader = imported(path)
    names = {t["index"]: t["name"] for t in info["tensors"]}
    dequantized = [op for op in info["operators"] if op["op_name"] == "DEQUANTIZE"]
    assert dequantized
    for op in dequantized:
        layer = reader.nxgraph.nodes[names[op["outputs"][0]]]
        assert list(layer) == ["op", "x", "datatype", "output_shape", "np_tensor"]
        assert layer["op"] == "dequant" and layer["np_tensor"].dtype == np.float32
        np.testing.assert_array_equal(layer["np_tensor"], computed[str(op["outputs"][0])])


# --- the unary frame --------------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(ELEMENTWISE))
def test_unary_frame(name, capsys):
    quant = dict(scale=[0.5], zero_point=[3], dim=0)
    model = one_op(name, T("x", [2, 3], "int8", quant=dict(scale=[0.1], zero_point=[0])),
                   T("out", [2, 3], "int32" if name == "CAST" else "int8", quant=quant))
    reader = imported(model, capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    layer = g.nodes["out"]
    keys = ["op", "x", "datatype", "output_shape"]
    expected = {"op": ELEMENTWISE[name], "x": "x", "output_shape": [2, 3]}
    if name == "CAST":
        assert list(layer) == keys and np.dtype(layer["datatype"]) == np.int32
    else:
        assert list(layer) == keys + QUANT_KEYS and np.dtype(layer["datatype"]) == np.int8
        assert layer["quant_scale"].dtype == np.float32 and layer["quant_scale"].tolist() == [0.5]
        assert layer["zero_point"].dtype == np.int64 and layer["zero_point"].tolist() == [3]
        assert layer["quant_axis"] == 0
    assert {k: layer[k] for k in expected} == expected
    assert list(g.edges) == [("x", "out")] and reader.tensor_map[1] == "out"
    # The shape list is the layer's own.
    shape = layer["output_shape"]
    shape[0] = 99
    assert g.nodes["x"]["output_shape"] == [2, 3]

    # A constant input: folded by FLOOR, EXP and ABS, reported by the others.
    value = np.float32([[-1.5, 0.25, 2.0], [3.75, -0.5, 0.0]])
    reader = imported(one_op(name, T("x", [2, 3], value=value), T("out", [2, 3])), capsys)
    printed = capsys.readouterr().out.splitlines()
    layer = reader.nxgraph.nodes["out"]
    if name in FOLDING:
        assert printed == []
        assert layer["np_tensor"].dtype == np.float32
        np.testing.assert_allclose(layer["np_tensor"], FOLDING[name](value), rtol=1e-6)
        assert reader.nxgraph.nodes["x"]["np_tensor"].tolist() == value.tolist()
    else:
        assert printed == [NOT_IMPLEMENTED % name]
        assert "np_tensor" not in layer
    assert layer["op"] == ELEMENTWISE[name] and reader.tensor_map[1] == "out"


@pytest.mark.parametrize("quant,keys", [
    (None, False),
    (dict(scale=None, zero_point=[0]), False),
    (dict(scale=[0.5], zero_point=None), False),
    (dict(scale=[], zero_point=[]), True),
    (dict(scale=[0.1, 0.2, 0.3], zero_point=[0, 1, 2], dim=1), True),
])
def test_quantization_copy(quant, keys):
    layer = imported(one_op("NEG", out=T("out", [1, 3], quant=quant))).nxgraph.nodes["out"]
    if not keys:
        assert list(layer) == ["op", "x", "datatype", "output_shape"]
        return
    assert list(layer)[4:] == QUANT_KEYS
    assert layer["quant_scale"].tolist() == pytest.approx(quant["scale"])
    assert layer["zero_point"].tolist() == quant["zero_point"]
    assert layer["quant_axis"] == quant.get("dim", 0)


@pytest.mark.parametrize("name,x,out,expected", [
    ("FLOOR", T("x", [3], "float16", np.float16([1.5, -1.5, 2])), T("out", [3], "float16"),
     np.float16([1, -2, 2])),
    ("EXP", T("x", [2], value=np.float32([0, 100])), T("out", [2]), np.float32([1, np.inf])),
    # Plain integers keep integer semantics: abs wraps at the type's minimum.
    ("ABS", T("x", [3], "int32", np.int32([-5, 7, -2147483648])), T("out", [3], "int32"),
     np.int32([5, 7, -2147483648])),
    ("FLOOR", T("x", [2], "int32", np.int32([-3, 4])), T("out", [2], "int32"), np.int32([-3, 4])),
    # Per-axis input parameters, quantized output.
    ("EXP", T("x", [2, 2], "int8", np.int8([[0, 10], [-10, 20]]), dict(scale=[0.1, 0.05], zero_point=[0, 0], dim=1)),
     T("out", [2, 2], "int8", quant=dict(scale=[0.02], zero_point=[-128])),
     np.int8(np.clip(np.rint(np.exp(np.float64([[0, 0.5], [-1, 1]])) / np.float32(0.02)) - 128, -128, 127))),
])
def test_fold_table(name, x, out, expected):
    value = imported(one_op(name, x, out)).nxgraph.nodes["out"]["np_tensor"]
    assert value.dtype == expected.dtype
    np.testing.assert_allclose(value, expected, rtol=1e-6)


def test_folded_values_feed_the_next_fold():
    model = build([T("x", [3], value=np.float32([-1.5, 0.5, 2.25])), T("f", [3]), T("e", [3]), T("n", [3])],
                  [Op("FLOOR", [0], [1]), Op("EXP", [1], [2]), Op("NEG", [2], [3])])
    g = imported(model).nxgraph
    np.testing.assert_array_equal(g.nodes["f"]["np_tensor"], np.float32([-2, 0, 2]))
    np.testing.assert_allclose(g.nodes["e"]["np_tensor"], np.exp(np.float32([-2, 0, 2])), rtol=1e-6)
    assert "np_tensor" not in g.nodes["n"]


def test_second_operator_with_the_same_output_name_updates_the_layer():
    quant = dict(scale=[0.5], zero_point=[0])
    tensors = [T("a", [2]), T("b", [2]), T("out", [2], quant=quant), T("out", [2])]
    reader = imported(build(tensors, [Op("EXP", [0], [2]), Op("NEG", [1], [3])]))
    g = reader.nxgraph
    assert list(g.nodes) == ["a", "b", "out"]
    layer = g.nodes["out"]
    assert (layer["op"], layer["x"]) == ("neg", "b")
    assert list(layer) == ["op", "x", "datatype", "output_shape"] + QUANT_KEYS
    assert list(g.edges) == [("a", "out"), ("b", "out")]
    assert reader.tensor_map[2] == reader.tensor_map[3] == "out"


@pytest.mark.parametrize("name", ["ABS", "QUANTIZE", "DEQUANTIZE", "SOFTMAX", "MEAN"])
def test_missing_inputs(name):
    # An absent input is a malformed operator; an input whose producer was not
    # imported has no layer. Neither leaves anything behind.
    extra = [T("axes", [1], "int32", [0])] if name == "MEAN" else []
    tensors = [T("x", [1, 3]), T("out", [1, 3])] + extra
    axes = [2] if name == "MEAN" else []
    reader, before = failing_import(build(tensors, [Op(name, [-1] + axes, [1])]))
    with pytest.raises(ValueError, match=name + " operator 0 leaves out its input 0"):
        reader.import_operations()
    assert snapshot(reader) == before

    tensors = [T("x", [1, 3]), T("y", [1, 3]), T("out", [1, 3])] + extra
    axes = [3] if name == "MEAN" else []
    reader, before = failing_import(build(tensors, [Op("LOG", [0], [1]), Op(name, [1] + axes, [2])]))
    with pytest.raises(ValueError, match="^the model uses operators this converter does not support: LOG$"):
        reader.import_operations()
    assert snapshot(reader) == before


# --- QUANTIZE and DEQUANTIZE ----------------------------------------------------------------------------


def test_quantize(capsys):
    out = T("q", [1, 4], "int8", quant=dict(scale=[0.02], zero_point=[-128], dim=0))
    reader = imported(one_op("QUANTIZE", T("x", [1, 4]), out), capsys)
    assert capsys.readouterr().out == ""
    layer = reader.nxgraph.nodes["q"]
    assert list(layer) == ["op", "x", "datatype", "format", "output_shape"] + QUANT_KEYS
    assert (layer["op"], layer["x"], layer["format"], layer["output_shape"]) == ("quant", "x", "none", [1, 4])
    assert np.dtype(layer["datatype"]) == np.int8
    assert layer["quant_scale"].tolist() == [np.float32(0.02)] and layer["zero_point"].tolist() == [-128]

    # A constant input is reported, not computed; an output without parameters
    # gives a layer without them.
    reader = imported(one_op("QUANTIZE", T("x", [1, 4], value=np.float32([[0, 1, 2, 3]])), T("q", [1, 4], "int8")),
                      capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED % "QUANTIZE"]
    assert list(reader.nxgraph.nodes["q"]) == ["op", "x", "datatype", "format", "output_shape"]


@pytest.mark.parametrize("x,expected", [
    (T("x", [3], "int8", [-1, 1, 3], dict(scale=[0.5], zero_point=[-1])), [0.0, 1.0, 2.0]),
    (T("x", [3], "uint8", [0, 128, 255], dict(scale=[0.25], zero_point=[128])), [-32.0, 0.0, 31.75]),
    (T("x", [1, 2], "int8", [[2, 4]], dict(scale=[0.5, 0.25], zero_point=[0, 0], dim=1)), [[1.0, 1.0]]),
    # Parameters along an axis other than the last.
    (T("x", [2, 3], "int8", [[2, 4, 6], [2, 4, 6]], dict(scale=[0.5, 2.0], zero_point=[0, 1], dim=0)),
     [[1, 2, 3], [2, 6, 10]]),
    (T("x", [2], "int16", [-32768, 32767], dict(scale=[1 / 32768], zero_point=[0])), [-1.0, 32767 / 32768]),
    (T("x", [2], "float16", np.float16([0.1, -2.5])), np.float16([0.1, -2.5]).astype(np.float32)),
])
def test_dequantize_of_constants(x, expected, capsys):
    reader = imported(one_op("DEQUANTIZE", x, T("out", x["shape"])), capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    layer = g.nodes["out"]
    assert list(layer) == ["op", "x", "datatype", "output_shape", "np_tensor"]
    assert (layer["op"], layer["x"], layer["output_shape"]) == ("dequant", "x", x["shape"])
    assert layer["np_tensor"].dtype == np.float32
    np.testing.assert_array_equal(layer["np_tensor"], np.float32(expected))
    # The constant keeps its codes and its parameters.
    assert g.nodes["x"]["np_tensor"].dtype == x["dtype"]
    assert ("quant_scale" in g.nodes["x"]) == (x["quant"] is not None)


def test_dequantize_reads_the_codes_with_the_inputs_parameters():
    # Parameters on the float output describe no codes; the layer carries them,
    # the value still comes from the input's.
    x = T("x", [2], "int8", [4, 8], dict(scale=[0.5], zero_point=[0]))
    out = T("out", [2], quant=dict(scale=[2.0], zero_point=[3]))
    layer = imported(one_op("DEQUANTIZE", x, out)).nxgraph.nodes["out"]
    assert list(layer) == ["op", "x", "datatype", "output_shape"] + QUANT_KEYS + ["np_tensor"]
    assert layer["quant_scale"].tolist() == [2.0] and layer["zero_point"].tolist() == [3]
    np.testing.assert_array_equal(layer["np_tensor"], np.float32([2, 4]))


@pytest.mark.parametrize("x,message", [
    (T("x", [2], "int8"), "carries no quantization parameters"),
    (T("x", [2], "int8", [1, 2]), "carries no quantization parameters"),
    (T("x", [2], "int8", [1, 2], dict(scale=[], zero_point=[])), "carries no quantization parameters"),
    (T("x", [2], "int8", [1, 2], dict(scale=[0.0], zero_point=[0])), "scales must be positive"),
])
def test_dequantize_without_usable_parameters_is_a_value_error(x, message):
    reader, before = failing_import(one_op("DEQUANTIZE", x, T("out", [2])))
    with pytest.raises(ValueError, match=message):
        reader.import_operations()
    assert snapshot(reader) == before


@pytest.mark.parametrize("x,message", [
    (T("x", [2], "int8", [1, 2], dict(scale=[0.5, 0.5, 0.5], zero_point=[0, 0, 0])),
     "holds 3 quantization scales and zero points along axis 0, whose extent is 2"),
    (T("x", [2], "int8", [1, 2], dict(scale=[0.5, 0.5], zero_point=[0])),
     "holds 2 quantization scales but 1 zero point"),
])
def test_dequantize_of_a_constant_whose_table_does_not_fit_it_is_refused_when_the_constant_is_read(x, message):
    with pytest.raises(ValueError, match="tensor 0 \\('x'\\), which operator 0 \\(DEQUANTIZE\\) reads, " + message):
        prepared(one_op("DEQUANTIZE", x, T("out", [2])))


def test_dequantize_of_an_activation():
    x = T("x", [1, 4], "int8", quant=dict(scale=[0.1], zero_point=[5], dim=0))
    reader = imported(one_op("DEQUANTIZE", x, T("out", [1, 4])))
    g = reader.nxgraph
    assert list(g.nodes["out"]) == ["op", "x", "datatype", "output_shape"]
    assert list(g.nodes["x"])[-3:] == QUANT_KEYS


# --- SOFTMAX --------------------------------------------------------------------------------------------


def softmax(v, beta, axis=-1):
    z = beta * np.asarray(v, np.float64)
    e = np.exp(z - z.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


@pytest.mark.parametrize("value,beta,expected", [
    ([[1, 2, 3]], 1.0, [[0.0900, 0.2447, 0.6652]]),
    ([[1, 2, 3]], 2.0, [[0.0159, 0.1173, 0.8668]]),
    ([[1, 2, 3]], 0.0, [[1 / 3, 1 / 3, 1 / 3]]),
    ([[0, 1], [2, 2]], 1.0, [[0.2689, 0.7311], [0.5, 0.5]]),
    # Large values do not overflow.
    ([[1000, 1000, 990]], 1.0, softmax([[1000, 1000, 990]], 1.0)),
    ([[-3, 0, 3]], -1.0, softmax([[-3, 0, 3]], -1.0)),
])
def test_softmax_folds(value, beta, expected, capsys):
    value = np.float32(value)
    model = one_op("SOFTMAX", T("x", list(value.shape), value=value), T("out", list(value.shape)), beta=beta)
    reader = imported(model, capsys)
    assert capsys.readouterr().out == ""
    layer = reader.nxgraph.nodes["out"]
    assert layer["np_tensor"].dtype == np.float32
    np.testing.assert_allclose(layer["np_tensor"], expected, atol=5e-5)
    np.testing.assert_allclose(layer["np_tensor"].sum(axis=-1), 1, rtol=1e-6)
    assert layer["beta"] == beta


def test_softmax_layer(capsys):
    reader = imported(one_op("SOFTMAX", T("x", [1, 10]), T("out", [1, 10]), beta=1.0), capsys)
    assert capsys.readouterr().out == ""
    layer = reader.nxgraph.nodes["out"]
    assert list(layer) == ["op", "x", "axes", "beta", "datatype", "format", "output_shape"]
    assert {k: layer[k] for k in ("op", "x", "axes", "beta", "format", "output_shape")} == {
        "op": "softmax", "x": "x", "axes": [1], "beta": 1.0, "format": "none", "output_shape": [1, 10]}

    # The last axis, whatever the rank, as TFLite normalises; the value agrees.
    value = np.random.default_rng(1).uniform(-4, 4, (1, 2, 3, 5)).astype(np.float32)
    model = one_op("SOFTMAX", T("x", [1, 2, 3, 5], value=value), T("out", [1, 2, 3, 5]), beta=1.0)
    layer = imported(model).nxgraph.nodes["out"]
    assert layer["axes"] == [3]
    np.testing.assert_allclose(layer["np_tensor"], softmax(value, 1.0), rtol=1e-6)

    # A table without beta reads the schema's default.
    assert imported(one_op("SOFTMAX")).nxgraph.nodes["out"]["beta"] == 0.0


def test_quantized_softmax_folds_to_codes_of_the_output():
    codes = np.int8([[-100, 0, 100]])
    x = T("x", [1, 3], "int8", codes, dict(scale=[0.02], zero_point=[0]))
    out = T("out", [1, 3], "int8", quant=dict(scale=[1 / 256], zero_point=[-128]))
    layer = imported(one_op("SOFTMAX", x, out, beta=1.0)).nxgraph.nodes["out"]
    expected = np.clip(np.rint(softmax(codes * np.float32(0.02), 1.0) * 256) - 128, -128, 127).astype(np.int8)
    assert layer["np_tensor"].dtype == np.int8
    np.testing.assert_array_equal(layer["np_tensor"], expected)
    assert list(layer)[-4:] == QUANT_KEYS + ["np_tensor"]


@pytest.mark.parametrize("x,options,message", [
    (T("x", [1, 3]), None, "SOFTMAX operator 0 has no SoftmaxOptions"),
    (T("x", [1, 3]), "AddOptions", "SOFTMAX operator 0 carries AddOptions where SoftmaxOptions belong"),
    (T("x", []), "SoftmaxOptions", "SOFTMAX operator 0 reads a scalar"),
])
def test_malformed_softmax_is_a_value_error(x, options, message):
    reader, before = failing_import(one_op("SOFTMAX", x, T("out", [1, 3]), options=options))
    with pytest.raises(ValueError, match=message):
        reader.import_operations()
    assert snapshot(reader) == before


# --- MEAN -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("x_shape,axes,keep,layer_axes,out_shape,kept_shape", [
    ([1, 10, 10, 8], [-1], False, [3], [1, 10, 10], None),
    ([1, 7, 7, 512], [2, 1], False, [1, 2], [1, 512], None),
    ([1, 7, 7, 512], [-2, 1], True, [1, 2], [1, 512], [1, 1, 1, 512]),
    ([8], [0], False, [0], [], None),
    ([8], [0], True, [0], [], [1]),
    ([2, 3, 4], np.int32(1), False, [1], [2, 4], None),  # a scalar axes constant
    ([2, 3, 4], [2, -1, 0], True, [0, 2], [3], [1, 3, 1]),  # an axis named twice counts once
])
def test_mean_layers(x_shape, axes, keep, layer_axes, out_shape, kept_shape, capsys):
    model = mean_model(x_shape, axes, kept_shape or out_shape, keep)
    reader = imported(model, capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    reduce_name = "out_mean_reduction_ov" if keep else "out"
    assert list(g.nodes) == ["x", "axes"] + (["out_mean_reduction_ov", "out"] if keep else ["out"])
    reduce = g.nodes[reduce_name]
    assert list(reduce) == ["op", "input", "axes", "datatype", "output_shape"]
    assert (reduce["op"], reduce["input"], reduce["axes"], reduce["output_shape"]) == (
        "mean_reduce", "x", layer_axes, out_shape)
    edges = [("x", reduce_name)]
    if keep:
        layer = g.nodes["out"]
        assert list(layer) == ["op", "input", "datatype", "output_shape"]
        assert (layer["op"], layer["input"], layer["output_shape"]) == ("reshape", reduce_name, kept_shape)
        edges.append((reduce_name, "out"))
    assert list(g.edges) == edges
    assert reader.tensor_map[2] == "out"


def test_mean_with_kept_dimensions_feeds_the_next_operator_from_its_reshape(capsys):
    quant = dict(scale=[0.25], zero_point=[-3], dim=0)
    tensors = [T("x", [1, 4, 4, 2], "int8", quant=quant), T("axes", [2], "int32", [1, 2]),
               T("m", [1, 1, 1, 2], "int8", quant=quant), T("e", [1, 1, 1, 2], "int8", quant=quant)]
    reader = imported(build(tensors, [Op("MEAN", [0, 1], [2], keep_dims=True), Op("ABS", [2], [3])]), capsys)
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    assert list(g.predecessors("e")) == ["m"] and g.nodes["e"]["x"] == "m"
    for name in ("m_mean_reduction_ov", "m"):
        layer = g.nodes[name]
        assert list(layer)[-3:] == QUANT_KEYS
        assert (layer["quant_scale"].tolist(), layer["zero_point"].tolist(), layer["quant_axis"]) == (
            [0.25], [-3], 0)
    # Each layer has arrays of its own.
    g.nodes["m"]["zero_point"][0] = 7
    assert g.nodes["m_mean_reduction_ov"]["zero_point"].tolist() == [-3]


def test_mean_of_a_constant_is_reported_once(capsys):
    x = T("x", [2, 3], value=np.ones((2, 3), np.float32))
    reader = imported(mean_model([2, 3], [1], [2, 1], True, x=x), capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED % "MEAN"]
    assert not any("np_tensor" in reader.nxgraph.nodes[n] for n in ("out", "out_mean_reduction_ov"))


def test_mean_without_the_keep_field_drops_the_axes():
    g = imported(mean_model([2, 3], [1], [2])).nxgraph
    assert list(g.nodes) == ["x", "axes", "out"] and g.nodes["out"]["op"] == "mean_reduce"


def test_mean_helper_name_does_not_overwrite_a_layer():
    tensors = [T("x", [2, 3]), T("out_mean_reduction_ov", [1], value=np.float32([5])),
               T("axes", [1], "int32", [1]), T("out", [2, 1]), T("sum", [2, 1])]
    g = imported(build(tensors, [Op("MEAN", [0, 2], [3], keep_dims=True), Op("ADD", [1, 3], [4])])).nxgraph
    assert g.nodes["out_mean_reduction_ov"]["np_tensor"].tolist() == [5]
    assert g.nodes["out"]["input"] == "out_mean_reduction_ov_1"


@pytest.mark.parametrize("axes,axes_tensor,options,message", [
    ([4], None, "ReducerOptions", "axis 4 is out of range for an input of rank 4"),
    ([-5], None, "ReducerOptions", "axis -5 is out of range"),
    ([1.0], "float32", "ReducerOptions", "hold float32 values, not integers"),
    ([1], "computed", "ReducerOptions", "its axes 'axes' are not a constant"),
    ([1], None, None, "MEAN operator 0 has no ReducerOptions"),
    ([1], None, "SoftmaxOptions", "carries SoftmaxOptions where ReducerOptions belong"),
])
def test_malformed_mean_is_a_value_error(axes, axes_tensor, options, message):
    if axes_tensor == "computed":
        tensors = [T("x", [1, 2, 2, 3]), T("axes", [1], "int32"), T("out", [1, 2, 3])]
    else:
        dtype = axes_tensor or "int32"
        tensors = [T("x", [1, 2, 2, 3]), T("axes", [1], dtype, np.asarray(axes, dtype)), T("out", [1, 2, 3])]
    reader, before = failing_import(build(tensors, [Op("MEAN", [0, 1], [2], options=options)]))
    with pytest.raises(ValueError, match=message):
        reader.import_operations()
    assert snapshot(reader) == before
