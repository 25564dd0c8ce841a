"""The TFLite reader's shape and layout handlers: RESHAPE, SQUEEZE, EXPAND_DIMS,
TRANSPOSE, PAD, PADV2, RESIZE_BILINEAR, RESIZE_NEAREST_NEIGHBOR, SHAPE and FILL.

Fixtures come from TensorFlow's TFLite converter (tests/fixtures/tflite,
make_shape_fixtures.py): a Keras model in float32 and int8, a function with
unknown extents that keeps the operators the converter would otherwise fold
away, and the same function with its inputs stored as constants, with the
values the TFLite interpreter computes for it. Operators with unusual contents
(parameters, options, malformed operands) are built here with the FlatBuffers
builder.
"""

import json

import numpy as np
import pytest

import orvane.ovmx as ovmx
import tflite_builder
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer
from orvane_ovm.tflite_frontend import TFLiteImporter
from tflite_builder import FIXTURES, Op, T, fixture, imported, prepared, snapshot
from writer_support import decode_model

OPTIONS = json.loads((FIXTURES / "shape_options.json").read_text())
RUNTIME_SHAPES = json.loads((FIXTURES / "shape_runtime_shapes.json").read_text())

CALC_WARNING = ("WARNING: Calculations are unable to provide" + " " * 17 + "output shape, using tensor shape, which may"
                + " " * 17 + "be incorrect in specific cases.")
NOT_IMPLEMENTED = "Calculation not implemented for "
HANDLED = {"RESHAPE", "SQUEEZE", "EXPAND_DIMS", "TRANSPOSE", "PAD", "PADV2", "RESIZE_BILINEAR",
           "RESIZE_NEAREST_NEIGHBOR", "SHAPE", "FILL"}
KEYS = {
    "RESHAPE": ["op", "input", "datatype", "format", "output_shape"],
    "SQUEEZE": ["op", "input", "datatype", "output_shape"],
    "EXPAND_DIMS": ["op", "input", "datatype", "format", "output_shape"],
    "TRANSPOSE": ["op", "input", "axes", "datatype", "output_shape"],
    "PAD": ["op", "input", "head", "tail", "value", "datatype", "output_shape"],
    "PADV2": ["op", "input", "head", "tail", "value", "datatype", "output_shape"],
    "RESIZE_BILINEAR": ["op", "input", "mode", "align_corners", "half_pixel_centers", "datatype", "output_shape"],
    "RESIZE_NEAREST_NEIGHBOR": ["op", "input", "mode", "align_corners", "half_pixel_centers", "datatype",
                                "output_shape"],
    "SHAPE": ["op", "datatype", "output_shape", "np_tensor"],
    "FILL": ["op", "datatype", "output_shape", "np_tensor"],
}
KIND = {"RESHAPE": "reshape", "SQUEEZE": "reshape", "EXPAND_DIMS": "reshape", "TRANSPOSE": "transpose",
        "PAD": "pad", "PADV2": "pad", "RESIZE_BILINEAR": "resize", "RESIZE_NEAREST_NEIGHBOR": "resize",
        "SHAPE": "constant", "FILL": "constant"}
QUANT_KEYS = ["quant_scale", "zero_point", "quant_axis"]
OVM_OP_NAMES = {v: k for k, v in vars(ovmx.Op).items() if not k.startswith("_")}


# --- hand-built models ---------------------------------------------------------------------

def fill_options(b, table, fields):
    """Fields: squeeze_dims=list or new_shape=list (both in the first slot), align_corners=bool,
    half_pixel_centers=bool."""
    dims = fields.get("squeeze_dims", fields.get("new_shape"))
    dims_off = tflite_builder.vector(b, dims) if dims is not None else None
    # The two resize tables keep their flags in different slots: the
    # bilinear one still reserves two deprecated fields in front.
    first = 2 if table == "ResizeBilinearOptions" else 0
    b.StartObject(4)
    if dims_off is not None:
        b.PrependUOffsetTRelativeSlot(0, dims_off, 0)
    if "align_corners" in fields:
        b.PrependBoolSlot(first, fields["align_corners"], False)
    if "half_pixel_centers" in fields:
        b.PrependBoolSlot(first + 1, fields["half_pixel_centers"], False)
    return b.EndObject()


def build(tensors, operators, inputs=None):
    return tflite_builder.build(tensors, operators, inputs, fill_options)


def two_input(name, x, param, out, **op_kwargs):
    """`name` reading x (input 0) and param (input 1) into out."""
    return build([x, param, out], [Op(name, [0, 1], [2], **op_kwargs)])


def layer(reader, name="out"):
    return dict(reader.nxgraph.nodes[name])


QUANT = {"scale": [0.05], "zero_point": [-3], "dim": 0}


# --- converted Keras models ------------------------------------------------------------------


@pytest.mark.parametrize("stem", ["shape_float", "shape_int8"])
def test_keras_models_import_into_their_layers(stem):
    path, info = fixture(stem)
    constants = np.load(FIXTURES / (stem + ".npz"))
    names = {t["index"]: t["name"] for t in info["tensors"]}
    reader = imported(path)
    graph = reader.nxgraph
    seen = set()
    for op in info["operators"]:
        kind = op["op_name"]
        if kind not in HANDLED:
            continue
        seen.add(kind)
        out = info["tensors"][op["outputs"][0]]
        rec = layer(reader, out["name"])
        quantized = bool(out["scales"])
        assert list(rec) == KEYS[kind] + (QUANT_KEYS if quantized else [])
        assert rec["op"] == KIND[kind]
        assert rec["output_shape"] == out["shape"], kind
        assert np.dtype(rec["datatype"]) == np.dtype(out["dtype"])
        if quantized:
            np.testing.assert_array_equal(rec["quant_scale"], np.float32(out["scales"]))
            np.testing.assert_array_equal(rec["zero_point"], out["zero_points"])
            assert rec["quant_axis"] == out["quantized_dimension"]
        source = reader.tensor_map[op["inputs"][0]]
        assert rec["input"] == source
        # Parameter inputs are read for their values only.
        assert list(graph.predecessors(out["name"])) == [source]
        assert reader.tensor_map[op["outputs"][0]] == out["name"]
        param = constants[str(op["inputs"][1])]
        if kind == "TRANSPOSE":
            assert rec["axes"] == param.tolist()
        elif kind == "PAD":
            assert (rec["head"], rec["tail"]) == (param[:, 0].tolist(), param[:, 1].tolist())
            assert rec["value"] == 0 and type(rec["value"]) is int
        elif kind.startswith("RESIZE"):
            assert rec["mode"] == (1 if kind == "RESIZE_BILINEAR" else 0)
            flags = OPTIONS[stem][out["name"]]
            assert (rec["align_corners"], rec["half_pixel_centers"]) == (
                flags["align_corners"], flags["half_pixel_centers"])
        elif kind == "RESHAPE":
            assert rec["format"] == "none"
            assert names[op["inputs"][1]] not in {rec["input"]}
    assert seen == {"TRANSPOSE", "RESHAPE", "PAD", "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"}


@pytest.mark.parametrize("stem", ["shape_float", "shape_int8", "shape_dynamic", "shape_dynamic_int8", "shape_fold"])
def test_converted_models_run_through_the_reader(stem, capsys):
    path, info = fixture(stem)
    graph, inputs, outputs = TFLiteImporter(str(path)).run()
    out = capsys.readouterr().out
    assert "not supported" not in out
    assert outputs == [info["tensors"][i]["name"] for i in info["outputs"]]
    for name in outputs:
        assert name in graph


@pytest.mark.parametrize("stem", ["shape_dynamic", "shape_dynamic_int8"])
def test_operators_with_unknown_extents_take_the_interpreters_shapes(stem):
    """Functions with unknown extents: their stored output shapes are partly
    placeholders, so the shapes are checked against the interpreter's for
    inputs of the stored input shapes."""
    path, info = fixture(stem)
    shapes = RUNTIME_SHAPES[stem]
    constants = np.load(FIXTURES / (stem + ".npz"))
    computed = np.load(FIXTURES / "shape_fold_computed.npz")
    reader = imported(path)
    checked = set()
    for op in info["operators"]:
        kind = op["op_name"]
        if kind not in HANDLED:
            continue
        out = info["tensors"][op["outputs"][0]]
        rec = layer(reader, out["name"])
        assert rec["output_shape"] == shapes[out["name"]], (kind, out["name"])
        quantized = bool(out["scales"])
        assert list(rec) == KEYS[kind] + (QUANT_KEYS if quantized and kind not in ("SHAPE", "FILL") else [])
        assert np.dtype(rec["datatype"]) == np.dtype(out["dtype"])
        if quantized:
            np.testing.assert_array_equal(rec["zero_point"], out["zero_points"])
        if kind in ("SHAPE", "FILL"):
            # The same function, with its inputs stored, gave these values.
            np.testing.assert_array_equal(rec["np_tensor"], computed[out["name"]])
            assert rec["np_tensor"].dtype == computed[out["name"]].dtype
            assert list(reader.nxgraph.predecessors(out["name"])) == []
        else:
            assert "np_tensor" not in rec
        if kind == "PADV2":
            fill = constants[str(op["inputs"][2])]
            # A quantized model pads with the stored code, not the real value.
            assert rec["value"] == fill.item() and type(rec["value"]) is type(fill.item())
            assert type(rec["value"]) is (int if quantized else float)
            if not quantized:
                assert rec["value"] == -2.5
        if kind.startswith("RESIZE"):
            flags = OPTIONS[stem][out["name"]]
            assert (rec["align_corners"], rec["half_pixel_centers"]) == (
                flags["align_corners"], flags["half_pixel_centers"])
        checked.add(kind)
    expected = HANDLED if stem == "shape_dynamic" else {"SQUEEZE", "EXPAND_DIMS", "PAD", "PADV2"}
    assert checked == expected


def test_constant_inputs_fold_into_the_interpreters_values(capsys):
    path, info = fixture("shape_fold")
    computed = np.load(FIXTURES / "shape_fold_computed.npz")
    reader = imported(path, capsys)
    lines = capsys.readouterr().out.splitlines()
    by_kind = {}
    for op in info["operators"]:
        by_kind.setdefault(op["op_name"], []).append(info["tensors"][op["outputs"][0]]["name"])

    folded = by_kind["TRANSPOSE"] + by_kind["RESHAPE"] + ["Squeeze"] + by_kind["SHAPE"] + by_kind["FILL"]
    for name in folded:
        rec = layer(reader, name)
        np.testing.assert_array_equal(rec["np_tensor"], computed[name])
        assert rec["np_tensor"].dtype == computed[name].dtype
        assert rec["output_shape"] == list(computed[name].shape)
    # The layer fed by the folded FILL folds in turn.
    np.testing.assert_array_equal(layer(reader, "Identity_3")["np_tensor"], computed["Identity_3"])
    # A folded layer keeps its op, its input and its edge until the clean-up.
    transpose = layer(reader, by_kind["TRANSPOSE"][0])
    assert transpose["op"] == "transpose" and list(reader.nxgraph.predecessors(by_kind["TRANSPOSE"][0])) == ["image"]

    reported = ["PAD", "PADV2", "RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"]
    for kind in reported:
        assert lines.count(NOT_IMPLEMENTED + kind) == 1
        assert "np_tensor" not in layer(reader, by_kind[kind][0])
    assert not any(line.startswith(NOT_IMPLEMENTED) and line[len(NOT_IMPLEMENTED):] in
                   {"RESHAPE", "TRANSPOSE", "SQUEEZE", "EXPAND_DIMS"} for line in lines)

    # The clean-up turns the folded outputs into constants ("transpose" only
    # feeds the folded reshape, so it is pruned).
    reader.clean_graph()
    assert "transpose" not in reader.nxgraph
    for name in by_kind["RESHAPE"] + ["Identity_8", "Identity_3"]:
        rec = layer(reader, name)
        assert rec["op"] == "constant"
        np.testing.assert_array_equal(rec["np_tensor"], computed[name])


# --- RESHAPE ---------------------------------------------------------------------------------


@pytest.mark.parametrize("in_shape, target, expected", [
    ([1, 7, 7, 64], [1, -1], [1, 3136]),
    ([1, 3136], [1, 7, 7, 64], [1, 7, 7, 64]),
    ([-1, 7, 7, 64], [-1, 3136], [1, 3136]),
    ([1, 10, 20], [0, -1], [1, 200]),
    ([2, 3, 4], [-1], [24]),
    ([1, 10, 20], np.array([[1, 200]]), [1, 200]),
    ([0, 4], [-1], [0]),
    ([-1, 10], [0, -1], [-1, 10]),
])
def test_reshape_resolves_its_target(in_shape, target, expected):
    target = np.asarray(target, np.int32)
    reader = imported(two_input("RESHAPE", T("x", in_shape), T("shape", list(target.shape), "int32", target),
                                T("out", [9])))
    rec = layer(reader)
    assert rec == {"op": "reshape", "input": "x", "datatype": np.float32, "format": "none",
                   "output_shape": expected}
    assert list(reader.nxgraph.predecessors("out")) == ["x"]
    assert layer(reader, "x")["output_shape"] == in_shape


def test_reshape_without_a_target_value_uses_the_stored_shape(capsys):
    for stored, expected in (([1, 128], [1, 128]), ([-1, 128], [1, 128])):
        model = two_input("RESHAPE", T("x", [1, 8, 16]), T("shape", [2], "int32"), T("out", stored))
        reader = imported(model, capsys)
        assert capsys.readouterr().out.splitlines() == [CALC_WARNING]
        assert layer(reader)["output_shape"] == expected


def test_reshape_without_any_target_is_refused(capsys):
    model = two_input("RESHAPE", T("x", [1, 8, 16]), T("shape", [2], "int32"), T("out", None))
    with pytest.raises(ValueError, match="^RESHAPE 'out': the target shape is not known at conversion time and "
                                         "the output tensor stores no shape"):
        imported(model, capsys)
    assert capsys.readouterr().out.splitlines() == [CALC_WARNING]


def test_reshape_folds_a_constant_and_copies_its_output_quantization():
    value = np.arange(6, dtype=np.int8).reshape(2, 3)
    model = two_input("RESHAPE", T("x", [2, 3], "int8", value, quant={"scale": [0.5], "zero_point": [1]}),
                      T("shape", [1], "int32", [-1]), T("out", [6], "int8", quant=QUANT))
    reader = imported(model)
    rec = layer(reader)
    assert list(rec) == KEYS["RESHAPE"] + QUANT_KEYS + ["np_tensor"]
    np.testing.assert_array_equal(rec["np_tensor"], value.reshape(-1))
    assert rec["np_tensor"].dtype == np.int8
    np.testing.assert_array_equal(rec["quant_scale"], np.float32([0.05]))
    np.testing.assert_array_equal(rec["zero_point"], [-3])
    assert rec["input"] == "x" and list(reader.nxgraph.predecessors("out")) == ["x"]


@pytest.mark.parametrize("inputs, options, fields, stored, expected, warned", [
    ([0], "ReshapeOptions", {"new_shape": [0, 12]}, [9], [2, 12], False),
    ([0], "ReshapeOptions", {"new_shape": [-1]}, [9], [24], False),
    ([0, -1], "ReshapeOptions", {"new_shape": [4, -1]}, [9], [4, 6], False),
    ([0], "ReshapeOptions", {}, [6, 4], [6, 4], True),
    ([0], None, {}, [-1, 6], [4, 6], True),
])
def test_reshape_without_a_shape_input_takes_its_options_or_the_stored_shape(
        inputs, options, fields, stored, expected, warned, capsys):
    model = build([T("x", [2, 3, 4]), T("out", stored)], [Op("RESHAPE", inputs, [1], options, **fields)])
    reader = imported(model, capsys)
    assert capsys.readouterr().out.splitlines() == ([CALC_WARNING] if warned else [])
    assert layer(reader) == {"op": "reshape", "input": "x", "datatype": np.float32, "format": "none",
                             "output_shape": expected}


def test_reshape_options_of_another_kind_are_refused():
    model = build([T("x", [2, 3]), T("out", [6])], [Op("RESHAPE", [0], [1], "AddOptions")])
    with pytest.raises(ValueError, match="^RESHAPE 'out': the operator carries AddOptions where ReshapeOptions"):
        imported(model)


@pytest.mark.parametrize("stem", ["reshape_input", "reshape_new_shape", "reshape_no_target", "reshape_no_options"])
def test_converted_reshapes_keep_their_target_wherever_it_is_stored(stem, capsys):
    # The converter's Dense -> Reshape((3, 8)), with the target moved out of input 1
    # (make_reshape_fixtures.py). The file is evaluated here from its own constants
    # and compared with what the interpreter computes.
    refs = np.load(FIXTURES / "reshape_cases.npz")
    model = decode_model(OrvaneExporter(OrvaneOptimizer(str(FIXTURES / (stem + ".tflite"))), "net").run())
    warned = CALC_WARNING in capsys.readouterr().out
    assert warned == (stem in ("reshape_no_target", "reshape_no_options"))
    kinds = {OVM_OP_NAMES[l["type"]]: l for l in model["layers"]}
    reshape = kinds["reshape"]
    assert reshape["shape"] == [1, 3, 8]
    consts = [l for l in model["layers"] if OVM_OP_NAMES[l["type"]] == "constant"]
    weights = next(np.asarray(l["params"][0]["data_f32"]).reshape(6, 6) for l in consts
                   if l["shape"] == [6, 6])
    bias = next(np.asarray(l["params"][0]["data_f32"]) for l in consts if l["shape"] == [6])
    # The writer stores the dense filter as [in, out].
    computed = (refs["x"] @ weights + bias).reshape(reshape["shape"])
    # The edits leave the values alone: where the interpreter cannot run a file,
    # the unedited file's output stands for it.
    expected = refs[stem] if stem in refs else refs["reshape_input"]
    np.testing.assert_allclose(computed, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("in_shape, target, message", [
    ([16], [3, -1], "Improper Reshape"),
    ([4, 4], [-1, -1], "does not hold the 16 elements"),
    ([4, 4], [2, 4], "does not hold the 16 elements"),
    ([5, 4], [0, -1], "does not hold the 20 elements"),
    ([4, 4], [-2, 8], "invalid entry"),
    ([16], [-1, 0], "copies axis 1"),
    ([16], [2 ** 40, -1], "invalid entry"),
])
def test_reshape_refuses_targets_that_cannot_hold_the_input(in_shape, target, message):
    model = two_input("RESHAPE", T("x", in_shape), T("shape", [len(target)], "int64", target), T("out", [16]))
    reader = prepared(model)
    before = snapshot(reader)
    with pytest.raises(ValueError) as err:
        reader.import_operations()
    if message == "Improper Reshape":
        assert str(err.value).startswith("Improper Reshape: RESHAPE 'out': 16 input elements do not fill")
    else:
        assert str(err.value).startswith("RESHAPE 'out': ") and message in str(err.value)
    assert snapshot(reader) == before


def test_reshape_of_a_float_target_is_refused():
    model = two_input("RESHAPE", T("x", [4]), T("shape", [1], "float32", [4.0]), T("out", [4]))
    with pytest.raises(ValueError, match="RESHAPE 'out': the target shape holds float32 values"):
        imported(model)


# --- SQUEEZE and EXPAND_DIMS --------------------------------------------------------------


@pytest.mark.parametrize("in_shape, dims, expected", [
    ([1, 7, 1, 5], [0, 2], [7, 5]),
    ([1, 7, 1, 5], [2, 0], [7, 5]),
    ([1, 1, 1, 1001], None, [1001]),
    ([1, 1, 1, 1001], [], [1001]),
    ([2, 3], None, [2, 3]),
    ([1, 1], None, []),
    ([4, 1], [-1], [4]),
    ([1, 4], [-2, 0], [4]),
    ([3, 1, 2], [1, 1], [3, 2]),
    ([3, 1, 2], [5], [3, 1, 2]),
    ([-1, 1, 4], [1], [-1, 4]),
])
def test_squeeze_removes_the_named_axes(in_shape, dims, expected):
    model = build([T("x", in_shape), T("out", [9])],
                  [Op("SQUEEZE", [0], [1], "SqueezeOptions", squeeze_dims=dims)])
    reader = imported(model)
    assert layer(reader) == {"op": "reshape", "input": "x", "datatype": np.float32, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("out")) == ["x"]


def test_squeeze_without_options_removes_every_unit_axis_and_folds_to_a_scalar():
    value = np.array([[2.5]], np.float32)
    reader = imported(build([T("x", [1, 1], value=value), T("out", [])], [Op("SQUEEZE", [0], [1])]))
    rec = layer(reader)
    assert rec["output_shape"] == [] and "format" not in rec
    assert rec["np_tensor"].shape == () and rec["np_tensor"] == np.float32(2.5)
    assert layer(reader, "x")["output_shape"] == [1, 1]


@pytest.mark.parametrize("options, fields, message", [
    ("SqueezeOptions", {"squeeze_dims": [1]}, r"it removes axis 1 of the input shape \[1, 3\], whose extent is not 1"),
    ("AddOptions", {}, "the operator carries AddOptions where SqueezeOptions belong"),
])
def test_squeeze_refuses_what_it_cannot_read_soundly(options, fields, message):
    model = build([T("x", [1, 3]), T("out", [3])], [Op("SQUEEZE", [0], [1], options, **fields)])
    with pytest.raises(ValueError, match="^SQUEEZE 'out': " + message):
        imported(model)


@pytest.mark.parametrize("axis, expected", [
    (0, [1, 2, 3]), (1, [2, 1, 3]), (2, [2, 3, 1]), (-1, [2, 3, 1]), (-3, [1, 2, 3]), (7, [2, 3, 1]),
    (-9, [1, 2, 3]), ([1, 0], [2, 1, 3]),
])
def test_expand_dims_inserts_a_unit_axis(axis, expected):
    axis = np.asarray(axis, np.int32)
    value = np.arange(6, dtype=np.float32).reshape(2, 3)
    for x in (T("x", [2, 3]), T("x", [2, 3], value=value)):
        reader = imported(two_input("EXPAND_DIMS", x, T("axis", list(axis.shape), "int32", axis), T("out", [9])))
        rec = layer(reader)
        assert list(rec)[:5] == KEYS["EXPAND_DIMS"]
        assert rec["format"] == "none" and rec["output_shape"] == expected
        assert list(reader.nxgraph.predecessors("out")) == ["x"]
        assert layer(reader, "x")["output_shape"] == [2, 3]
        if x["value"] is not None:
            np.testing.assert_array_equal(rec["np_tensor"], value.reshape(expected))
        else:
            assert "np_tensor" not in rec


def test_expand_dims_needs_a_constant_axis():
    model = two_input("EXPAND_DIMS", T("x", [2, 3]), T("axis", [], "int32"), T("out", [2, 3, 1]))
    reader = prepared(model)
    before = snapshot(reader)
    with pytest.raises(ValueError) as err:
        reader.import_operations()
    assert str(err.value) == "Cannot determine dimension to expand: out"
    assert snapshot(reader) == before


# --- TRANSPOSE -------------------------------------------------------------------------------


@pytest.mark.parametrize("perm, expected", [
    ([0, 3, 1, 2], [1, 3, 224, 224]),
    ([[0, 3, 1, 2]], [1, 3, 224, 224]),
    ([0, 1, 2, 3], [1, 224, 224, 3]),
])
def test_transpose_permutes_the_extents(perm, expected):
    perm = np.asarray(perm, np.int32)
    reader = imported(two_input("TRANSPOSE", T("x", [1, 224, 224, 3]), T("perm", list(perm.shape), "int32", perm),
                                T("out", [9]), ))
    assert layer(reader) == {"op": "transpose", "input": "x", "axes": perm.reshape(-1).tolist(),
                             "datatype": np.float32, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("out")) == ["x"]


def test_transpose_folds_a_constant_input():
    value = np.arange(6, dtype=np.int32).reshape(2, 3)
    reader = imported(two_input("TRANSPOSE", T("x", [2, 3], "int32", value), T("perm", [2], "int32", [1, 0]),
                                T("out", [3, 2], "int32", quant=QUANT)))
    rec = layer(reader)
    assert list(rec) == KEYS["TRANSPOSE"] + QUANT_KEYS + ["np_tensor"]
    assert rec["output_shape"] == [3, 2]
    np.testing.assert_array_equal(rec["np_tensor"], value.T)


@pytest.mark.parametrize("perm", [[0, 0, 1, 2], [0, 1, 2], [0, 1, 2, 4], [-1, 0, 1, 2], [0, 1, 2, 3, 4]])
def test_transpose_refuses_what_is_not_a_permutation(perm):
    model = two_input("TRANSPOSE", T("x", [1, 2, 3, 4]), T("perm", [len(perm)], "int32", perm), T("out", [4]))
    with pytest.raises(ValueError, match=r"^TRANSPOSE 'out': the permutation .* does not name each axis"):
        imported(model)


def test_transpose_needs_a_constant_permutation():
    model = two_input("TRANSPOSE", T("x", [2, 3]), T("perm", [2], "int32"), T("out", [3, 2]))
    with pytest.raises(ValueError) as err:
        imported(model)
    assert str(err.value) == "Unable to retrieve perm values from" + " " * 17 + "node perm."


# --- PAD and PADV2 ---------------------------------------------------------------------------


def test_pad_widens_every_axis():
    paddings = np.array([[0, 0], [1, 2], [3, 4], [0, 0]], np.int32)
    reader = imported(two_input("PAD", T("x", [1, 5, 6, 3]), T("pads", [4, 2], "int32", paddings), T("out", [9])))
    assert layer(reader) == {"op": "pad", "input": "x", "head": [0, 1, 3, 0], "tail": [0, 2, 4, 0], "value": 0,
                             "datatype": np.float32, "output_shape": [1, 8, 13, 3]}
    assert list(reader.nxgraph.predecessors("out")) == ["x"]


def test_pad_of_a_quantized_tensor_fills_with_integer_zero_and_reports_a_constant_input(capsys):
    value = np.zeros((1, 2, 2, 1), np.int8)
    model = two_input("PAD", T("x", [1, 2, 2, 1], "int8", value, quant=QUANT),
                      T("pads", [4, 2], "int64", np.zeros((4, 2))), T("out", [1, 2, 2, 1], "int8", quant=QUANT))
    reader = imported(model, capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED + "PAD"]
    rec = layer(reader)
    assert list(rec) == KEYS["PAD"] + QUANT_KEYS
    assert rec["value"] == 0 and type(rec["value"]) is int
    assert rec["output_shape"] == [1, 2, 2, 1]


@pytest.mark.parametrize("dtype, fill, expected", [
    ("float32", [-2.5, 9.0], -2.5),
    ("int8", [-128], -128),
    ("int32", 7, 7),
    ("float16", 0.5, 0.5),
])
def test_padv2_fills_with_the_first_element_as_a_plain_number(dtype, fill, expected):
    fill = np.asarray(fill, dtype)
    tensors = [T("x", [2, 2], dtype), T("pads", [2, 2], "int32", [[1, 0], [0, 2]]),
               T("fill", list(fill.shape), dtype, fill), T("out", [3, 4], dtype)]
    reader = imported(build(tensors, [Op("PADV2", [0, 1, 2], [3])]))
    rec = layer(reader)
    assert list(rec) == KEYS["PADV2"]
    assert rec["value"] == expected and type(rec["value"]) is type(expected)
    assert rec["output_shape"] == [3, 4]
    assert list(reader.nxgraph.predecessors("out")) == ["x"]


@pytest.mark.parametrize("tensors, operators, message", [
    ([T("x", [1, 5, 6, 3]), T("pads", [3, 2], "int32", np.ones((3, 2))), T("out", [1])],
     [Op("PAD", [0, 1], [2])], r"the paddings have the shape \[3, 2\], not \[4, 2\]"),
    ([T("x", [1, 5]), T("pads", [2, 3], "int32", np.ones((2, 3))), T("out", [1])],
     [Op("PAD", [0, 1], [2])], r"the paddings have the shape \[2, 3\], not \[2, 2\]"),
    ([T("x", [1, 5]), T("pads", [2, 2], "int32", [[0, 0], [-3, -3]]), T("out", [1])],
     [Op("PAD", [0, 1], [2])], "give it the extent -1"),
    ([T("x", [1, 5]), T("pads", [2, 2], "float32", np.ones((2, 2))), T("out", [1])],
     [Op("PAD", [0, 1], [2])], "the paddings holds float32 values"),
    ([T("x", [1, 5]), T("pads", [2, 2], "int32"), T("out", [1])],
     [Op("PAD", [0, 1], [2])], "the paddings are not known at conversion time"),
    ([T("x", [1, 5]), T("pads", [2, 2], "int32", np.ones((2, 2))), T("out", [1])],
     [Op("PADV2", [0, 1], [2])], "the operator has 2 inputs, position 2 is needed"),
    ([T("x", [1, 5]), T("pads", [2, 2], "int32", np.ones((2, 2))), T("fill", []), T("out", [1])],
     [Op("PADV2", [0, 1, 2], [3])], "the fill value is not known at conversion time"),
    ([T("x", [1, 5]), T("pads", [2, 2], "int32", np.ones((2, 2))), T("fill", [2, 2], value=np.ones((2, 2))),
      T("out", [1])], [Op("PADV2", [0, 1, 2], [3])], r"the fill value of shape \[2, 2\] is not a single value"),
])
def test_pads_refuse_malformed_operands(tensors, operators, message):
    reader = prepared(build(tensors, operators))
    before = snapshot(reader)
    with pytest.raises(ValueError, match=f"^{operators[0]['name']} 'out': .*{message}"):
        reader.import_operations()
    assert snapshot(reader) == before


# --- RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR ----------------------------------------------


@pytest.mark.parametrize("kind, mode", [("RESIZE_BILINEAR", 1), ("RESIZE_NEAREST_NEIGHBOR", 0)])
@pytest.mark.parametrize("in_shape, size, expected", [
    ([1, 10, 20, 3], [20, 40], [1, 20, 40, 3]),
    ([1, 8, 8, 16], [4, 4], [1, 4, 4, 16]),
    ([1, 8, 8, 16], [8, 8], [1, 8, 8, 16]),
])
def test_resize_takes_its_extents_from_the_size(kind, mode, in_shape, size, expected):
    options = "ResizeBilinearOptions" if kind == "RESIZE_BILINEAR" else "ResizeNearestNeighborOptions"
    reader = imported(two_input(kind, T("x", in_shape), T("size", [2], "int32", size), T("out", [9]),
                                options=options, align_corners=True, half_pixel_centers=False))
    assert layer(reader) == {"op": "resize", "input": "x", "mode": mode, "align_corners": True,
                             "half_pixel_centers": False, "datatype": np.float32, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("out")) == ["x"]


@pytest.mark.parametrize("kind", ["RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"])
def test_resize_of_a_constant_is_reported_and_keeps_its_quantization(kind, capsys):
    value = np.zeros((1, 2, 2, 1), np.int8)
    model = two_input(kind, T("x", [1, 2, 2, 1], "int8", value, quant=QUANT), T("size", [2], "int32", [4, 4]),
                      T("out", [1, 4, 4, 1], "int8", quant=QUANT))
    reader = imported(model, capsys)
    assert capsys.readouterr().out.splitlines() == [NOT_IMPLEMENTED + kind]
    rec = layer(reader)
    # No options table: both flags clear, as the runtime reads such an operator.
    assert list(rec) == KEYS[kind] + QUANT_KEYS
    assert (rec["align_corners"], rec["half_pixel_centers"]) == (False, False)
    assert "np_tensor" not in rec


@pytest.mark.parametrize("x, size, options, message", [
    (T("x", [1, 4, 4, 3]), T("size", [2], "int32"), None, "the size is not known at conversion time"),
    (T("x", [1, 4, 4, 3]), T("size", [3], "int32", [2, 2, 2]), None, r"the size \[2, 2, 2\] is not a height"),
    (T("x", [1, 4, 4, 3]), T("size", [2], "int32", [0, 2]), None, r"the size \[0, 2\] is not a height"),
    (T("x", [4, 4, 3]), T("size", [2], "int32", [2, 2]), None, r"its input has the shape \[4, 4, 3\]"),
    (T("x", [1, 4, 4, 3]), T("size", [2], "int32", [2, 2]), "AddOptions",
     "the operator carries AddOptions where ResizeBilinearOptions belong"),
])
def test_resize_refuses_malformed_operands(x, size, options, message):
    model = two_input("RESIZE_BILINEAR", x, size, T("out", [1]), options=options)
    with pytest.raises(ValueError, match="^RESIZE_BILINEAR 'out': " + message):
        imported(model)


# --- SHAPE and FILL --------------------------------------------------------------------------


@pytest.mark.parametrize("in_shape, dtype, constant", [
    ([1, 224, 224, 3], "int32", False),
    ([1, 224, 224, 3], "int64", False),
    ([2, 3], "int32", True),
    ([], "int32", False),
])
def test_shape_is_a_constant_of_the_recorded_extents(in_shape, dtype, constant):
    # A constant input gives its shape, never its value.
    x = T("x", in_shape, value=np.ones(in_shape, np.float32) if constant else None)
    model = build([x, T("out", [len(in_shape)], dtype, quant=QUANT)], [Op("SHAPE", [0], [1])])
    reader = imported(model)
    rec = layer(reader)
    assert list(rec) == KEYS["SHAPE"]
    assert rec["output_shape"] == [len(in_shape)] and rec["datatype"] == np.dtype(dtype).type
    np.testing.assert_array_equal(rec["np_tensor"], np.asarray(in_shape, dtype))
    assert rec["np_tensor"].dtype == np.dtype(dtype) and rec["np_tensor"].shape == (len(in_shape),)
    assert list(reader.nxgraph.predecessors("out")) == []
    assert list(reader.nxgraph.successors("x")) == []


@pytest.mark.parametrize("dims, fill, dtype, expected", [
    ([2, 3], np.int32(7), "int32", np.full((2, 3), 7, np.int32)),
    ([2, 3], np.float32(7.9), "int32", np.full((2, 3), 7, np.int32)),
    ([3, 0], np.float32(1.5), "float32", np.zeros((3, 0), np.float32)),
    ([[2], [1]], np.float32(-1), "float32", np.full((2, 1), -1, np.float32)),
])
def test_fill_builds_its_value_at_conversion_time(dims, fill, dtype, expected):
    dims = np.asarray(dims, np.int32)
    tensors = [T("dims", list(dims.shape), "int32", dims), T("value", [], fill.dtype, fill),
               T("out", [9], dtype, quant=QUANT)]
    reader = imported(build(tensors, [Op("FILL", [0, 1], [2])]))
    rec = layer(reader)
    assert list(rec) == KEYS["FILL"]
    assert rec["output_shape"] == list(expected.shape)
    np.testing.assert_array_equal(rec["np_tensor"], expected)
    assert rec["np_tensor"].dtype == expected.dtype and rec["np_tensor"].shape == expected.shape
    assert list(reader.nxgraph.predecessors("out")) == []


def test_fill_of_empty_dims_holds_one_value_without_axes():
    # A stored constant cannot be empty (it would hold no data), so the empty
    # dims come from the shape of a scalar.
    tensors = [T("x", []), T("dims", [0], "int32"), T("value", [], "float32", 1.5), T("out", [])]
    reader = imported(build(tensors, [Op("SHAPE", [0], [1]), Op("FILL", [1, 2], [3])]))
    rec = layer(reader)
    assert rec["output_shape"] == []
    assert rec["np_tensor"].shape == () and rec["np_tensor"] == np.float32(1.5)


def test_fill_with_computed_dims_uses_the_stored_shape(capsys):
    tensors = [T("dims", [2], "int32"), T("value", [], "float32", 2.0), T("out", [2, 2])]
    reader = imported(build(tensors, [Op("FILL", [0, 1], [2])]), capsys)
    assert capsys.readouterr().out.splitlines() == [CALC_WARNING]
    np.testing.assert_array_equal(layer(reader)["np_tensor"], np.full((2, 2), 2.0, np.float32))


def test_fill_needs_a_constant_value():
    tensors = [T("dims", [2], "int32", [2, 2]), T("value", [], "float32"), T("out", [2, 2])]
    reader = prepared(build(tensors, [Op("FILL", [0, 1], [2])]))
    before = snapshot(reader)
    with pytest.raises(ValueError) as err:
        reader.import_operations()
    assert str(err.value) == "Unable to calculate fill value for node out."
    assert snapshot(reader) == before


@pytest.mark.parametrize("dims, message", [
    ([100000, 100000, 100], r"the dims \[100000, 100000, 100\] ask for 1000000000000 elements, more than"),
    ([2, -1], r"the dims \[2, -1\] hold an invalid extent"),
])
def test_fill_refuses_dims_it_cannot_materialise(dims, message):
    tensors = [T("dims", [len(dims)], "int32", dims), T("value", [], "float32", 1.0), T("out", [1])]
    with pytest.raises(ValueError, match="^FILL 'out': " + message):
        imported(build(tensors, [Op("FILL", [0, 1], [2])]))


# --- operands that do not resolve --------------------------------------------------------------


def test_operands_without_layers_name_the_operator():
    # The data comes from an operator the reader only reports.
    tensors = [T("x", [1, 2, 2, 4]), T("s2d", [1, 1, 1, 16]), T("shape", [1], "int32", [-1]), T("out", [16])]
    model = build(tensors, [Op("SPACE_TO_DEPTH", [0], [1]), Op("RESHAPE", [1, 2], [3])])
    with pytest.raises(ValueError, match="^the model uses operators this converter does not support: SPACE_TO_DEPTH$"):
        imported(model)

    model = build([T("x", [2, 3]), T("out", [3, 2])], [Op("TRANSPOSE", [0, -1], [1])])
    with pytest.raises(ValueError, match="^TRANSPOSE 'out': input 1 is required but marked absent"):
        imported(model)
