"""The TFLite reader's slicing, splitting, packing and concatenation handlers:
CONCATENATION, STRIDED_SLICE, SLICE, SPLIT, SPLIT_V, PACK and UNPACK.

Fixtures come from TensorFlow's TFLite converter (tests/fixtures/tflite,
make_slicing_fixtures.py): a Keras model in float32 and int8, and the same
models with their inputs turned into stored constants, with the values the
TFLite interpreter computes for them. Operators with unusual contents (masks,
bad parameters, quantization corner cases) are built here with the FlatBuffers
builder.
"""

import json

import numpy as np
import pytest

import tflite_builder
from orvane_ovm.tflite_frontend import TFLiteImporter
from tflite_builder import FIXTURES, C, Op, T, fixture, imported, prepared, snapshot

OPTIONS = json.loads((FIXTURES / "slicing_options.json").read_text())
UNEQUAL = "Cannot split node into equal segments."
FUSE_WARNING = "WARNING: Fused Activation Code %d not supported" + " " * 17 + "defaulting to no activation."
HANDLED = {"CONCATENATION", "STRIDED_SLICE", "SLICE", "SPLIT", "SPLIT_V", "PACK", "UNPACK"}


def layer_keys(layer):
    return list(layer.keys())


# --- hand-built models ---------------------------------------------------------------------

# Field slots of the options tables, in table order.
OPTION_FIELDS = {
    "ConcatenationOptions": [("axis", "int32"), ("activation", "int8")],
    "StridedSliceOptions": [("begin_mask", "int32"), ("end_mask", "int32"), ("ellipsis_mask", "int32"),
                            ("new_axis_mask", "int32"), ("shrink_axis_mask", "int32"), ("offset", "bool")],
    "SplitOptions": [("num_splits", "int32")],
    "SliceOptions": [],
    "PackOptions": [("values_count", "int32"), ("axis", "int32")],
    "UnpackOptions": [("num", "int32"), ("axis", "int32")],
    "SplitVOptions": [("num_splits", "int32")],
}


def fill_options(b, table, fields):
    """Writes the fields given (by name) into their slots of the table."""
    slots = OPTION_FIELDS[table]
    b.StartObject(max(len(slots), 1))
    for slot, (field, kind) in enumerate(slots):
        if field in fields:
            value = fields[field]
            {"int32": b.PrependInt32Slot, "int8": b.PrependInt8Slot,
             "bool": b.PrependBoolSlot}[kind](slot, value, not value)
    return b.EndObject()


def build(tensors, operators, inputs=None):
    return tflite_builder.build(tensors, operators, inputs, fill_options)


def one_op(name, tensors, inputs, outputs, **op_kwargs):
    return build(tensors, [Op(name, inputs, outputs, **op_kwargs)])


def strided_model(shape, begin, end, strides, value=None, out_shape=(1,), **masks):
    tensors = [T("x", shape, value=value), C("b", begin), C("e", end), C("s", strides), T("out", out_shape)]
    return one_op("STRIDED_SLICE", tensors, [0, 1, 2, 3], [4], **masks)


def slice_model(shape, begin, size, value=None, dtype="float32"):
    tensors = [T("x", shape, dtype, value=value), C("b", begin), C("n", size), T("out", [1], dtype)]
    return one_op("SLICE", tensors, [0, 1, 2], [3])


# --- converted Keras models ------------------------------------------------------------------


def slice_of(g, name):
    """The slice layer standing behind an output: the layer itself, or the slice a
    reshape drops axes of."""
    layer = g.nodes[name]
    return g.nodes[layer["input"]] if layer["op"] == "reshape" else layer


@pytest.mark.parametrize("stem", ["slicing_float", "slicing_int8"])
def test_keras_models_import_with_the_shapes_tflite_stores(stem):
    path, info = fixture(stem)
    names = {t["index"]: t["name"] for t in info["tensors"]}
    tensors = {t["index"]: t for t in info["tensors"]}
    reader = imported(path)
    g = reader.nxgraph
    seen = set()
    for op in info["operators"]:
        kind = op["op_name"]
        if kind not in HANDLED:
            continue
        seen.add(kind)
        data_pos = 1 if kind == "SPLIT" else 0
        producers = [names[i] for i in op["inputs"]]
        for out_index in op["outputs"]:
            out = names[out_index]
            assert reader.tensor_map[out_index] == out
            layer = g.nodes[out]
            t = tensors[out_index]
            assert layer["output_shape"] == t["shape"], out
            assert np.dtype(layer["datatype"]) == np.dtype(t["dtype"])
            if t["scales"]:
                np.testing.assert_array_equal(layer["quant_scale"], np.float32(t["scales"]))
                np.testing.assert_array_equal(layer["zero_point"], t["zero_points"])
            else:
                assert "quant_scale" not in layer
            assert "np_tensor" not in layer
            if kind in ("CONCATENATION", "PACK"):
                assert layer["op"] == "concat" and layer["activation"] == "linear"
                sources = [g.nodes[v]["input"] if kind == "PACK" else v for v in layer["values"]]
                assert sources == producers
                assert list(g.predecessors(out)) == list(dict.fromkeys(layer["values"]))
                continue
            cut = slice_of(g, out)
            assert cut["op"] == "slice" and cut["input"] == producers[data_pos]
            assert cut["axes"] == list(range(len(g.nodes[producers[data_pos]]["output_shape"])))
            # The layers name the data input only: parameter inputs get no edge.
            assert list(g.predecessors(layer["input"] if layer["op"] == "reshape" else out)) == [producers[data_pos]]
            if kind == "UNPACK" or (kind == "STRIDED_SLICE" and OPTIONS[stem][out]["shrinkAxisMask"]):
                assert layer["op"] == "reshape" and layer["format"] == "none"
                assert layer["input"] == out + "_ov_slice"
            else:
                assert layer["op"] == "slice"
            assert ("strides" in cut) == (kind == "STRIDED_SLICE")
    assert seen == HANDLED


def test_keras_float_model_layer_ranges():
    reader = imported(fixture("slicing_float")[0])
    g = reader.nxgraph
    cuts = {k: (slice_of(g, n)["begin"], slice_of(g, n)["end"], slice_of(g, n).get("strides"))
            for k, n in [("strided", "PartitionedCall_1:0"), ("masked", "PartitionedCall_1:1"),
                         ("row", "PartitionedCall_1:2"), ("window", "PartitionedCall_1:3")]}
    assert cuts == {
        "strided": ([0, 1, 0, 0], [1, 7, 8, 8], [1, 2, 2, 1]),
        # begin_mask and end_mask 2 take all of axis 1; the end -1 counts from the end.
        "masked": ([0, 0, 2, 0], [1, 8, 7, 5], [1, 1, 1, 1]),
        # t[:, 2, :, 1:7]: axis 1 shrunk to position 2, masks 5 on axes 0 and 2.
        "row": ([0, 2, 0, 1], [1, 3, 8, 7], [1, 1, 1, 1]),
        "window": ([0, 2, 3, 0], [1, 7, 7, 6], None),
    }
    parts = [g.nodes[v] for v in g.nodes["PartitionedCall_1:5"]["values"]]
    assert [(p["begin"], p["end"]) for p in parts] == [([0, 5, 0, 0], [1, 8, 8, 6]), ([0, 2, 0, 0], [1, 5, 8, 6]),
                                                       ([0, 0, 0, 0], [1, 2, 8, 6])]


@pytest.mark.parametrize("stem", ["slicing_fold_float", "slicing_fold_int8"])
def test_constant_inputs_fold_to_the_interpreters_values(stem, capsys):
    path, info = fixture(stem)
    computed = dict(np.load(FIXTURES / (stem + "_computed.npz")))
    names = {t["index"]: t["name"] for t in info["tensors"]}
    reader = imported(path)
    g = reader.nxgraph
    checked = set()
    for op in info["operators"]:
        if op["op_name"] not in HANDLED:
            continue
        constant = all("np_tensor" in g.nodes[reader.tensor_map[i]] for i in op["inputs"])
        for out_index in op["outputs"]:
            name = names[out_index]
            layer = g.nodes[name]
            if not constant:
                # int8 PACK reads requantized values, which the reader does not compute.
                assert "np_tensor" not in layer and op["op_name"] == "PACK" and stem.endswith("int8")
                continue
            expected = computed[name]
            value = layer["np_tensor"]
            assert value.dtype == expected.dtype and value.shape == expected.shape, name
            np.testing.assert_array_equal(value, expected, err_msg=name)
            assert layer["op"] != "constant"
            checked.add(op["op_name"])
    assert checked == HANDLED - ({"PACK"} if stem.endswith("int8") else set())

    # After the clean-up the folded outputs are constants of the same values.
    reader = TFLiteImporter(str(path))
    reader.run()
    g = reader.nxgraph
    outputs = [names[i] for i in info["outputs"]]
    for name in outputs:
        if name in computed and g.nodes[name]["op"] == "constant":
            np.testing.assert_array_equal(g.nodes[name]["np_tensor"], computed[name], err_msg=name)
    assert sum(g.nodes[n]["op"] == "constant" for n in outputs) >= len(outputs) - (1 if stem.endswith("int8") else 0)


def test_converted_model_runs_through_the_whole_import():
    reader = TFLiteImporter(str(fixture("slicing_float")[0]))
    reader.run()
    g = reader.nxgraph
    ops = {g.nodes[n]["op"] for n in g.nodes}
    assert ops <= {"external", "constant", "slice", "reshape", "concat"}
    # Parameter constants fed nothing but the handlers' reads: the clean-up drops them.
    assert not any(g.nodes[n]["op"] == "constant" for n in g.nodes)


# --- CONCATENATION ---------------------------------------------------------------------------


def concat_model(shapes, axis, activation=0, values=None, out_shape=(1,), dtype="float32", quant=None,
                 out_quant=None, inputs=None):
    tensors = [T(f"x{i}", s, dtype, None if values is None else values[i], quant and quant[i])
               for i, s in enumerate(shapes)]
    tensors.append(T("out", out_shape, dtype, quant=out_quant))
    ins = list(range(len(shapes))) if inputs is None else inputs
    return one_op("CONCATENATION", tensors, ins, [len(shapes)], axis=axis, activation=activation)


@pytest.mark.parametrize("shapes,axis,inputs,expected_shape,expected_axis", [
    ([[1, 8, 8, 2], [1, 8, 8, 3], [1, 8, 8, 5]], 3, None, [1, 8, 8, 10], 3),
    ([[1, 4, 4, 8]], 3, [0, 0], [1, 4, 4, 16], 3),
    ([[2, 3], [4, 3]], -2, None, [6, 3], 0),
    ([[1, 4, 4, 2], [1, 4, 4, 1]], -1, None, [1, 4, 4, 3], 3),
    ([[1, 5]], 1, None, [1, 5], 1),
])
def test_concatenation_layer(shapes, axis, inputs, expected_shape, expected_axis):
    reader = imported(concat_model(shapes, axis, inputs=inputs))
    g = reader.nxgraph
    layer = g.nodes["out"]
    names = [f"x{i}" for i in (inputs or range(len(shapes)))]
    assert layer_keys(layer) == ["op", "values", "axis", "activation", "datatype", "output_shape"]
    assert layer["values"] == names and layer["axis"] == expected_axis
    assert layer["output_shape"] == expected_shape
    assert list(g.predecessors("out")) == list(dict.fromkeys(names))
    assert g.nodes["x0"]["output_shape"] == shapes[0]


@pytest.mark.parametrize("code,activation,warned", [(0, "linear", False), (1, "relu", False), (3, "relu6", False),
                                                    (4, "tanh", False), (2, "linear", True), (5, "linear", True)])
def test_concatenation_fused_activation(code, activation, warned, capsys):
    reader = imported(concat_model([[1, 2], [1, 2]], 1, activation=code), capsys)
    assert reader.nxgraph.nodes["out"]["activation"] == activation
    assert capsys.readouterr().out == (FUSE_WARNING.replace("%d", str(code)) + "\n" if warned else "")


def test_concatenation_folds_constant_inputs():
    a, b = np.float32([[1, 2], [3, 4]]), np.float32([[5], [6]])
    g = imported(concat_model([[2, 2], [2, 1]], 1, activation=1, values=[a, b])).nxgraph
    layer = g.nodes["out"]
    np.testing.assert_array_equal(layer["np_tensor"], np.concatenate([a, b], axis=1))
    # The layer stays a concat until the clean-up; the activation is the clean-up's to apply.
    assert layer["op"] == "concat" and layer["activation"] == "relu" and layer["values"] == ["x0", "x1"]
    layer["np_tensor"][0, 0] = 99
    assert g.nodes["x0"]["np_tensor"][0, 0] == 1

    one = imported(concat_model([[2, 2]], 0, values=[a])).nxgraph
    assert not np.shares_memory(one.nodes["out"]["np_tensor"], one.nodes["x0"]["np_tensor"])
    np.testing.assert_array_equal(one.nodes["out"]["np_tensor"], a)

    model = build([T("x0", [2, 2], value=a), T("x1", [2, 1]), T("out", [2, 3])],
                  [Op("CONCATENATION", [0, 1], [2], axis=1)])
    assert "np_tensor" not in imported(model).nxgraph.nodes["out"]


def test_concatenation_brings_quantized_parts_to_the_output_scale():
    # Equal parameters join the stored codes; other scales are rescaled as the
    # runtime's uint8 kernel rescales them (round half away from zero).
    a, b = np.uint8([[10, 200]]), np.uint8([[0, 255]])
    quant = [dict(scale=[0.5], zero_point=[10]), dict(scale=[0.25], zero_point=[0])]
    model = concat_model([[1, 2], [1, 2]], 1, values=[a, b], dtype="uint8", quant=quant,
                         out_quant=dict(scale=[0.5], zero_point=[10]))
    value = imported(model).nxgraph.nodes["out"]["np_tensor"]
    real_b = b.astype(np.float64) * 0.25
    expected_b = np.clip(np.floor(real_b / 0.5 + 0.5) + 10, 0, 255)
    np.testing.assert_array_equal(value, np.concatenate([a, expected_b.astype(np.uint8)], axis=1))
    assert value.dtype == np.uint8

    same = concat_model([[1, 2], [1, 2]], 1, values=[a, b], dtype="uint8", quant=[quant[0], quant[0]],
                        out_quant=quant[0])
    np.testing.assert_array_equal(imported(same).nxgraph.nodes["out"]["np_tensor"], np.concatenate([a, b], 1))


@pytest.mark.parametrize("shapes,axis,match", [
    ([[1, 8, 8, 2], [1, 6, 6, 3]], 3, "cannot be joined on axis 3"),
    ([[1, 2], [1, 2, 1]], 1, "cannot be joined"),
    ([[1, 2], [1, 2]], 2, "axis 2 is outside the 2 axes"),
    ([[1, 2], [1, 2]], -3, "axis -3 is outside"),
    ([[]], 0, "outside the 0 axes"),
])
def test_concatenation_rejects_inputs_that_do_not_join(shapes, axis, match):
    model = concat_model(shapes, axis)
    reader = TFLiteImporter(model)
    reader.generate_import_graph()
    reader.import_inputs()
    before = snapshot(reader)
    with pytest.raises(ValueError, match=r"CONCATENATION operator 0 \('out'\): .*" + match):
        reader.import_operations()
    assert snapshot(reader) == before


def test_concatenation_without_options_joins_on_axis_0():
    model = build([T("a", [2, 3]), T("b", [1, 3]), T("out", [3, 3])], [Op("CONCATENATION", [0, 1], [2], None)])
    layer = imported(model).nxgraph.nodes["out"]
    assert layer["axis"] == 0 and layer["output_shape"] == [3, 3] and layer["activation"] == "linear"


def test_concatenation_of_a_missing_producer_names_that_producer(capsys):
    # ROUND is reported, not imported: its output has no layer.
    tensors = [T("x", [1, 2]), T("r", [1, 2]), T("out", [1, 4])]
    model = build(tensors, [Op("ROUND", [0], [1], None), Op("CONCATENATION", [0, 1], [2], axis=1)])
    with pytest.raises(ValueError, match="^the model uses operators this converter does not support: ROUND$"):
        imported(model)


# --- STRIDED_SLICE -----------------------------------------------------------------------------


@pytest.mark.parametrize("begin,end,strides,masks,exp_begin,exp_end,exp_shape", [
    ([0, 2, 2, 0], [1, 8, 8, 3], [1, 1, 1, 1], {}, [0, 2, 2, 0], [1, 8, 8, 3], [1, 6, 6, 3]),
    ([0, 2, 2, 0], [1, 8, 8, 3], [1, 2, 2, 1], {}, [0, 2, 2, 0], [1, 8, 8, 3], [1, 3, 3, 3]),
    ([0, 1, 1, 0], [1, 10, 10, 3], [1, 2, 2, 1], {}, [0, 1, 1, 0], [1, 10, 10, 3], [1, 5, 5, 3]),
    ([0, 4, 4, 0], [1, 8, 8, 3], [1, 1, 1, 1], dict(begin_mask=6), [0, 0, 0, 0], [1, 8, 8, 3], [1, 8, 8, 3]),
    ([0, 0, 0, 0], [0, 1, 1, 0], [1, 1, 1, 1], dict(end_mask=15), [0, 0, 0, 0], [1, 10, 10, 3], [1, 10, 10, 3]),
    ([0, 4, 0, 0], [1, 8, 8, 3], [1, 1, 1, 1], dict(begin_mask=16), [0, 4, 0, 0], [1, 8, 8, 3], [1, 4, 8, 3]),
    # Counted from the end, and cut to the axis.
    ([0, -3, 0, 0], [1, -1, 7, 3], [1, 1, 1, 1], {}, [0, 7, 0, 0], [1, 9, 7, 3], [1, 2, 7, 3]),
    ([0, 0, 0, 0], [1, 10, 100, 3], [1, 1, 1, 1], {}, [0, 0, 0, 0], [1, 10, 10, 3], [1, 10, 10, 3]),
    ([0, -100, 12, 0], [1, 5, 20, 3], [1, 1, 1, 1], {}, [0, 0, 10, 0], [1, 5, 10, 3], [1, 5, 0, 3]),
    # An end before its begin is an empty range.
    ([0, 6, 0, 0], [1, 2, 10, 3], [1, 1, 1, 1], {}, [0, 6, 0, 0], [1, 6, 10, 3], [1, 0, 10, 3]),
])
def test_strided_slice_ranges(begin, end, strides, masks, exp_begin, exp_end, exp_shape):
    reader = imported(strided_model([1, 10, 10, 3], begin, end, strides, **masks))
    g = reader.nxgraph
    layer = g.nodes["out"]
    assert layer_keys(layer) == ["op", "input", "axes", "begin", "end", "strides", "datatype", "output_shape"]
    assert layer["input"] == "x" and layer["axes"] == [0, 1, 2, 3]
    assert (layer["begin"], layer["end"], layer["strides"]) == (exp_begin, exp_end, strides)
    assert layer["output_shape"] == exp_shape
    assert list(g.predecessors("out")) == ["x"]
    assert all(g.out_degree(p) == 0 for p in ("b", "e", "s"))
    assert reader.tensor_map[4] == "out"


def test_strided_slice_folds_constant_data():
    data = np.arange(6, dtype=np.float32)
    g = imported(strided_model([6], [1], [6], [2], value=data)).nxgraph
    layer = g.nodes["out"]
    assert layer["output_shape"] == [3] and layer["op"] == "slice"
    np.testing.assert_array_equal(layer["np_tensor"], [1, 3, 5])
    assert layer["np_tensor"].dtype == np.float32
    np.testing.assert_array_equal(g.nodes["x"]["np_tensor"], data)
    grid = np.arange(60, dtype=np.int32).reshape(3, 4, 5)
    model = build([T("x", [3, 4, 5], "int32", grid), C("b", [0, -3, 1]), C("e", [3, 4, -1]), C("s", [2, 1, 2]),
                   T("out", [2, 3, 2], "int32")], [Op("STRIDED_SLICE", [0, 1, 2, 3], [4], end_mask=1)])
    np.testing.assert_array_equal(imported(model).nxgraph.nodes["out"]["np_tensor"], grid[0:3:2, 1:4, 1:4:2])


def test_strided_slice_shrinks_axes_through_a_reshape():
    grid = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    # grid[:, -1, 1:3]: axis 1 is taken at one position and dropped.
    model = strided_model([2, 3, 4], [0, -1, 1], [0, 0, 3], [1, 1, 1], value=grid, out_shape=[2, 2],
                          begin_mask=1, end_mask=1, shrink_axis_mask=2)
    reader = imported(model)
    g = reader.nxgraph
    cut, out = g.nodes["out_ov_slice"], g.nodes["out"]
    assert (cut["begin"], cut["end"], cut["output_shape"]) == ([0, 2, 1], [2, 3, 3], [2, 1, 2])
    assert "np_tensor" not in cut
    assert layer_keys(out) == ["op", "input", "datatype", "format", "output_shape", "np_tensor"]
    assert out["input"] == "out_ov_slice" and out["output_shape"] == [2, 2]
    np.testing.assert_array_equal(out["np_tensor"], grid[:, -1, 1:3])
    assert list(g.nodes)[-2:] == ["out_ov_slice", "out"] and reader.tensor_map[4] == "out"
    assert list(g.edges)[-2:] == [("x", "out_ov_slice"), ("out_ov_slice", "out")]


def test_strided_slice_copies_the_output_quantization():
    tensors = [T("x", [4], "int8", quant=dict(scale=[0.5], zero_point=[1])), C("b", [0]), C("e", [2]), C("s", [1]),
               T("out", [2], "int8", quant=dict(scale=[0.25], zero_point=[-3], dim=0))]
    layer = imported(one_op("STRIDED_SLICE", tensors, [0, 1, 2, 3], [4])).nxgraph.nodes["out"]
    assert layer_keys(layer)[-3:] == ["quant_scale", "zero_point", "quant_axis"]
    assert layer["quant_scale"].dtype == np.float32 and layer["zero_point"].dtype == np.int64
    assert (list(layer["quant_scale"]), list(layer["zero_point"]), layer["quant_axis"]) == ([0.25], [-3], 0)


@pytest.mark.parametrize("begin,end,strides,masks,error,match", [
    ([0, 0], [2, 2], [1, -1], {}, ValueError, "stride on axis 1 is negative"),
    ([0, 0], [2, 2], [1, 0], {}, ValueError, "stride on axis 1 is 0"),
    ([0, 0], [2, 2], [1, 1], dict(ellipsis_mask=1), ValueError, "ellipsis mask"),
    ([0, 0], [2, 2], [1, 1], dict(new_axis_mask=2), ValueError, "new-axis mask"),
    ([0, 0], [2, 2], [1, 1], dict(offset=True), ValueError, "offsets"),
    ([0, 5], [2, 2], [1, 1], dict(shrink_axis_mask=2), ValueError, "position 5 of axis 1"),
    ([0, 0, 0], [2, 2], [1, 1], {}, AssertionError,
     r"^The begin node does not have a valid shape: .+: its begin has shape \[3\], not one value for each"),
    ([0, 0], [2], [1, 1], {}, AssertionError,
     r"^The end node does not have a valid shape: .+: its end has shape \[1\], not one value for each"),
    ([0, 0], [2, 2], [1], {}, ValueError, "strides of shape"),
    ([[0, 0]], [2, 2], [1, 1], {}, AssertionError, "begin node"),
])
def test_strided_slice_rejects_what_it_cannot_express(begin, end, strides, masks, error, match):
    reader = prepared(strided_model([2, 3], begin, end, strides, **masks))
    before = snapshot(reader)
    with pytest.raises(error, match=match):
        reader.import_operations()
    assert snapshot(reader) == before


def test_strided_slice_needs_parameters_known_at_conversion_time():
    tensors = [T("x", [4]), T("b", [1], "int32"), C("e", [2]), C("s", [1]), T("out", [2])]
    reader = prepared(one_op("STRIDED_SLICE", tensors, [0, 1, 2, 3], [4]))
    before = snapshot(reader)
    with pytest.raises(KeyError, match="begin input 'b' has no value"):
        reader.import_operations()
    assert snapshot(reader) == before

    tensors[1] = C("b", [0.0], "float32")
    with pytest.raises(ValueError, match="begin holds float32 values"):
        imported(one_op("STRIDED_SLICE", tensors, [0, 1, 2, 3], [4]))


# --- SLICE ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("shape,begin,size,exp_begin,exp_end,exp_shape", [
    ([1, 10, 10, 3], [0, 2, 3, 0], [1, 5, 4, -1], [0, 2, 3, 0], [1, 7, 7, 3], [1, 5, 4, 3]),
    ([10], [-4], [2], [6], [8], [2]),
    ([10], [4], [-1], [4], [10], [6]),
    ([10], [4], [-3], [4], [10], [6]),
    ([10], [3], [0], [3], [3], [0]),
    ([10], [10], [0], [10], [10], [0]),
])
def test_slice_ranges(shape, begin, size, exp_begin, exp_end, exp_shape):
    reader = imported(slice_model(shape, begin, size))
    g = reader.nxgraph
    layer = g.nodes["out"]
    assert layer_keys(layer) == ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]
    assert layer["axes"] == list(range(len(shape)))
    assert (layer["begin"], layer["end"], layer["output_shape"]) == (exp_begin, exp_end, exp_shape)
    assert list(g.predecessors("out")) == ["x"] and g.out_degree("b") == 0 and g.out_degree("n") == 0


def test_slice_folds_constant_data():
    data = np.int8([[1, 2, 3], [4, 5, 6]])
    g = imported(slice_model([2, 3], [0, 1], [-1, 2], value=data, dtype="int8")).nxgraph
    layer = g.nodes["out"]
    assert (layer["end"], layer["output_shape"], layer["op"]) == ([2, 3], [2, 2], "slice")
    np.testing.assert_array_equal(layer["np_tensor"], [[2, 3], [5, 6]])
    assert layer["np_tensor"].dtype == np.int8
    np.testing.assert_array_equal(g.nodes["x"]["np_tensor"], data)


@pytest.mark.parametrize("begin,size,error,match", [
    ([0, 0, 0], [1, 1], AssertionError,
     r"^The begin node does not have a valid shape: .+: its begin has shape \[3\], not one value for each"),
    ([0, 0], [1, 1, 1], AssertionError,
     r"^The end node does not have a valid shape: .+: its size has shape \[3\], not one value for each"),
    ([0, 4], [1, 1], ValueError, r"SLICE operator 0 \('out'\): its begin 4 lies outside axis 1"),
    ([0, -4], [1, 1], ValueError, "its begin -4 lies outside"),
    ([0, 1], [1, 3], ValueError, "its size 3 from position 1 runs past axis 1"),
    ([0, 0], [3, 1], ValueError, "runs past axis 0"),
])
def test_slice_rejects_ranges_outside_the_data(begin, size, error, match):
    reader = prepared(slice_model([2, 3], begin, size))
    before = snapshot(reader)
    with pytest.raises(error, match=match):
        reader.import_operations()
    assert snapshot(reader) == before


# --- SPLIT, SPLIT_V ------------------------------------------------------------------------------


def split_model(shape, axis, n, value=None, axis_shape=None, out_types=None, out_quant=None):
    outs = [T(f"o{k}", [1], (out_types or {}).get(k, "float32"), quant=(out_quant or {}).get(k)) for k in range(n)]
    tensors = [C("axis", axis, shape=axis_shape), T("x", shape, value=value)] + outs
    return one_op("SPLIT", tensors, [0, 1], list(range(2, 2 + n)), num_splits=n)


@pytest.mark.parametrize("axis,axis_shape", [([3], None), ([-1], None), (3, [])])
def test_split_layers(axis, axis_shape):
    reader = imported(split_model([1, 8, 8, 6], axis, 3, axis_shape=axis_shape))
    g = reader.nxgraph
    for k in range(3):
        layer = g.nodes[f"o{k}"]
        assert layer_keys(layer) == ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]
        assert layer["axes"] == [0, 1, 2, 3] and layer["output_shape"] == [1, 8, 8, 2]
        assert layer["begin"] == [0, 0, 0, 2 * k] and layer["end"] == [1, 8, 8, 2 * k + 2]
        assert list(g.predecessors(f"o{k}")) == ["x"] and reader.tensor_map[2 + k] == f"o{k}"
    assert g.out_degree("axis") == 0 and g.nodes["x"]["output_shape"] == [1, 8, 8, 6]


def test_split_one_output_and_folding():
    layer = imported(split_model([2, 3], [1], 1)).nxgraph.nodes["o0"]
    assert (layer["begin"], layer["end"], layer["output_shape"]) == ([0, 0], [2, 3], [2, 3])

    data = np.arange(12, dtype=np.int32).reshape(4, 3)
    tensors = [C("axis", [0]), T("x", [4, 3], "int32", data), T("o0", [2, 3], "int32"), T("o1", [2, 3], "int32")]
    g = imported(one_op("SPLIT", tensors, [0, 1], [2, 3])).nxgraph
    np.testing.assert_array_equal(g.nodes["o0"]["np_tensor"], [[0, 1, 2], [3, 4, 5]])
    np.testing.assert_array_equal(g.nodes["o1"]["np_tensor"], [[6, 7, 8], [9, 10, 11]])
    g.nodes["o0"]["np_tensor"][0, 0] = 50
    assert g.nodes["x"]["np_tensor"][0, 0] == 0


def test_split_outputs_keep_their_own_type_and_quantization():
    q = dict(scale=[0.5], zero_point=[2], dim=0)
    model = split_model([4], [0], 2, out_types={0: "int8", 1: "int16"}, out_quant={0: q, 1: dict(scale=[0.5])})
    g = imported(model).nxgraph
    assert np.dtype(g.nodes["o0"]["datatype"]) == np.int8 and np.dtype(g.nodes["o1"]["datatype"]) == np.int16
    assert list(g.nodes["o0"]["zero_point"]) == [2] and "quant_scale" not in g.nodes["o1"]


@pytest.mark.parametrize("shape,axis,n,error,match", [
    ([1, 8, 8, 6], [3], 4, ValueError, r"^SPLIT operator 0 \('o0'\): Cannot split node into equal segments.$"),
    ([2, 3], [2], 1, ValueError, r"SPLIT operator 0 \('o0'\): its axis 2 is outside the 2 axes"),
    ([2, 3], [-3], 1, ValueError, "axis -3 is outside"),
    ([2, 3], [0, 1], 1, ValueError, "axis holds 2 values"),
])
def test_split_rejections_leave_the_graph_alone(shape, axis, n, error, match):
    reader = prepared(split_model(shape, axis, n))
    before = snapshot(reader)
    with pytest.raises(error, match=match):
        reader.import_operations()
    assert snapshot(reader) == before


def split_v_model(shape, sizes, axis, n, value=None, axis_shape=None):
    outs = [T(f"o{k}", [1]) for k in range(n)]
    tensors = [T("x", shape, value=value), C("sizes", sizes), C("axis", axis, shape=axis_shape)] + outs
    return one_op("SPLIT_V", tensors, [0, 1, 2], list(range(3, 3 + n)), num_splits=n)


@pytest.mark.parametrize("shape,sizes,axis,n,axis_shape,begins,shapes", [
    ([1, 10, 4], [2, -1, 3], [1], 3, None, [0, 2, 7], [2, 5, 3]),
    ([8], [3, -1], [0], 2, None, [0, 3], [3, 5]),
    ([1, 2, 3, 8], [3, 5], [-1], 2, None, [0, 3], [3, 5]),
    ([1, 2, 3, 8], [3, 5], -1, 2, [], [0, 3], [3, 5]),
    ([10], [2, 3], [0], 2, None, [0, 2], [2, 3]),  # the rest belongs to no output
    ([10], [2, 3, 5], [0], 2, None, [0, 2], [2, 3]),  # sizes without outputs make no layer
    ([10], [4, 0, 6], [0], 3, None, [0, 4, 4], [4, 0, 6]),
])
def test_split_v_layers(shape, sizes, axis, n, axis_shape, begins, shapes):
    reader = imported(split_v_model(shape, sizes, axis, n, axis_shape=axis_shape))
    g = reader.nxgraph
    a = (axis if isinstance(axis, int) else axis[0]) % len(shape)
    assert [name for name in g.nodes if name.startswith("o")] == [f"o{k}" for k in range(n)]
    for k in range(n):
        layer = g.nodes[f"o{k}"]
        assert layer_keys(layer) == ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]
        exp_begin = [0] * len(shape)
        exp_begin[a] = begins[k]
        exp_end, exp_shape = list(shape), list(shape)
        exp_end[a], exp_shape[a] = begins[k] + shapes[k], shapes[k]
        assert (layer["begin"], layer["end"], layer["output_shape"]) == (exp_begin, exp_end, exp_shape)
        assert layer["axes"] == list(range(len(shape))) and list(g.predecessors(f"o{k}")) == ["x"]
    assert g.out_degree("sizes") == 0 and g.out_degree("axis") == 0 and g.nodes["x"]["output_shape"] == shape


def test_split_v_folds_each_stretch():
    data = np.arange(20, dtype=np.float32).reshape(2, 10)
    g = imported(split_v_model([2, 10], [2, -1, 3], [1], 3, value=data)).nxgraph
    for name, part in zip(("o0", "o1", "o2"), np.split(data, [2, 7], axis=1)):
        np.testing.assert_array_equal(g.nodes[name]["np_tensor"], part)
        assert g.nodes[name]["np_tensor"].dtype == np.float32
    g.nodes["o1"]["np_tensor"][:] = -1
    np.testing.assert_array_equal(g.nodes["x"]["np_tensor"], data)


@pytest.mark.parametrize("sizes,axis,n,match", [
    ([2, 3], [0], 3, "3 outputs but 2 sizes"),
    ([-1, -1], [0], 2, "sizes"),
    ([4, 7], [0], 2, "do not fit axis 0 of extent 10"),
    ([12, -1], [0], 2, "do not fit"),
    ([-2, 12], [0], 2, "do not fit"),
    ([5, 5], [1], 2, "axis 1 is outside the 1 axes"),
])
def test_split_v_rejections_leave_the_graph_alone(sizes, axis, n, match):
    reader = prepared(split_v_model([10], sizes, axis, n))
    before = snapshot(reader)
    with pytest.raises(ValueError, match=r"SPLIT_V operator 0 \('o0'\): .*" + match):
        reader.import_operations()
    assert snapshot(reader) == before


def test_split_v_without_a_known_size_list_is_a_key_error():
    tensors = [T("x", [10]), T("sizes", [2], "int32"), C("axis", [0]), T("o0", [5]), T("o1", [5])]
    with pytest.raises(KeyError, match="size list input 'sizes' has no value"):
        imported(one_op("SPLIT_V", tensors, [0, 1, 2], [3, 4]))


# --- PACK ---------------------------------------------------------------------------------------------


def pack_model(shapes, axis, values=None, inputs=None, dtypes=None, quant=None, out_shape=(1,), scalar=False):
    tensors = []
    for i, s in enumerate(shapes):
        value = None if values is None else values[i]
        tensors.append(T(f"x{i}", [] if scalar else s, (dtypes or {}).get(i, "float32"), value,
                         (quant or {}).get(i)))
    tensors.append(T("out", out_shape))
    ins = list(range(len(shapes))) if inputs is None else inputs
    return one_op("PACK", tensors, ins, [len(shapes)], axis=axis, values_count=len(ins))


@pytest.mark.parametrize("axis", [0, -1])
def test_pack_of_single_values_joins_them(axis):
    values = [np.float32([v]) for v in (1, 2, 3)]
    g = imported(pack_model([[1]] * 3, axis, values=values, scalar=True)).nxgraph
    layer = g.nodes["out"]
    assert layer_keys(layer) == ["op", "values", "axis", "activation", "datatype", "output_shape", "np_tensor"]
    assert layer["values"] == ["x0", "x1", "x2"] and layer["axis"] == axis and layer["output_shape"] == [3]
    np.testing.assert_array_equal(layer["np_tensor"], [1, 2, 3])
    assert not any(n.endswith("_ov_pack_reshape") for n in g.nodes)


@pytest.mark.parametrize("axis,stored_axis,reshape_shape,out_shape", [
    (0, 0, [1, 2, 3], [2, 2, 3]),
    (1, 1, [2, 1, 3], [2, 2, 3]),
    (2, 2, [2, 3, 1], [2, 3, 2]),
    (-1, 2, [2, 3, 1], [2, 3, 2]),
    (-3, 0, [1, 2, 3], [2, 2, 3]),
])
def test_pack_reshapes_its_inputs_then_joins_them(axis, stored_axis, reshape_shape, out_shape):
    values = [np.arange(6, dtype=np.float32).reshape(2, 3), np.arange(6, 12, dtype=np.float32).reshape(2, 3)]
    reader = imported(pack_model([[2, 3], [2, 3]], axis, values=values))
    g = reader.nxgraph
    layer = g.nodes["out"]
    assert layer["values"] == ["x0_ov_pack_reshape", "x1_ov_pack_reshape"]
    assert (layer["axis"], layer["output_shape"], layer["activation"]) == (stored_axis, out_shape, "linear")
    for i in range(2):
        reshape = g.nodes[f"x{i}_ov_pack_reshape"]
        assert layer_keys(reshape) == ["op", "input", "datatype", "output_shape"]
        assert reshape["input"] == f"x{i}" and reshape["output_shape"] == reshape_shape
        assert list(g.predecessors(f"x{i}_ov_pack_reshape")) == [f"x{i}"]
    assert list(g.predecessors("out")) == layer["values"] and reader.tensor_map[2] == "out"
    np.testing.assert_array_equal(layer["np_tensor"], np.stack(values, axis=axis))


def test_pack_of_one_input_twice_shares_its_reshape():
    g = imported(pack_model([[4]], 0, inputs=[0, 0])).nxgraph
    layer = g.nodes["out"]
    assert layer["values"] == ["x0_ov_pack_reshape"] * 2 and layer["output_shape"] == [2, 4]
    assert list(g.edges) == [("x0", "x0_ov_pack_reshape"), ("x0_ov_pack_reshape", "out")]

    single = imported(pack_model([[2, 3]], 1)).nxgraph.nodes["out"]
    assert single["values"] == ["x0_ov_pack_reshape"] and single["output_shape"] == [2, 1, 3]


def test_pack_reshapes_keep_their_inputs_type_and_quantization():
    q = dict(scale=[0.5], zero_point=[3], dim=0)
    model = pack_model([[2], [2]], 0, dtypes={0: "int8", 1: "float16"}, quant={0: q})
    g = imported(model).nxgraph
    r0, r1 = g.nodes["x0_ov_pack_reshape"], g.nodes["x1_ov_pack_reshape"]
    assert np.dtype(r0["datatype"]) == np.int8 and np.dtype(r1["datatype"]) == np.float16
    assert np.dtype(g.nodes["out"]["datatype"]) == np.float32 and "quant_scale" not in g.nodes["out"]
    assert list(r0["quant_scale"]) == [0.5] and list(r0["zero_point"]) == [3] and r0["quant_axis"] == 0
    r0["zero_point"][0] = 9
    assert g.nodes["x0"]["zero_point"][0] == 3
    assert "quant_scale" not in r1


def test_pack_keeps_two_packs_of_one_input_apart():
    tensors = [T("x", [2]), T("a", [2, 2]), T("b", [2, 2])]
    model = build(tensors, [Op("PACK", [0, 0], [1], axis=0), Op("PACK", [0, 0], [2], axis=1)])
    g = imported(model).nxgraph
    first, second = g.nodes["a"]["values"][0], g.nodes["b"]["values"][0]
    assert first != second
    assert g.nodes[first]["output_shape"] == [1, 2] and g.nodes[second]["output_shape"] == [2, 1]


def test_pack_of_inputs_of_shape_one_keeps_their_axis():
    # Tensors of shape [1] are not single values: packing two gives [2, 1].
    layer = imported(pack_model([[1], [1]], 0)).nxgraph.nodes["out"]
    assert layer["output_shape"] == [2, 1] and layer["values"] == ["x0_ov_pack_reshape", "x1_ov_pack_reshape"]


@pytest.mark.parametrize("shapes,axis,match", [
    ([[2, 3], [3, 2]], 0, "has the shape \\[3, 2\\], not the shape \\[2, 3\\]"),
    ([[2, 3], [2, 3]], 3, "axis 3 is outside the 3 axes"),
    ([[2, 3], [2, 3]], -4, "axis -4 is outside"),
])
def test_pack_rejections_leave_the_graph_alone(shapes, axis, match):
    reader = TFLiteImporter(pack_model(shapes, axis))
    reader.generate_import_graph()
    reader.import_inputs()
    before = snapshot(reader)
    with pytest.raises(ValueError, match=r"PACK operator 0 \('out'\): .*" + match):
        reader.import_operations()
    assert snapshot(reader) == before


def test_pack_of_single_values_on_another_axis_is_rejected():
    with pytest.raises(ValueError, match="axis 1 is outside the 1 axes of its single values"):
        imported(pack_model([[1], [1]], 1, values=[np.float32([1]), np.float32([2])], scalar=True))


def test_pack_folds_only_when_every_input_is_constant():
    model = pack_model([[2], [2]], 0, values=[np.float32([1, 2]), None])
    assert "np_tensor" not in imported(model).nxgraph.nodes["out"]


# --- UNPACK -------------------------------------------------------------------------------------------


def unpack_model(shape, axis, n, value=None, dtype="float32", out_quant=None):
    outs = [T(f"o{k}", [1], quant=(out_quant or {}).get(k)) for k in range(n)]
    tensors = [T("x", shape, dtype, value)] + outs
    return one_op("UNPACK", tensors, [0], list(range(1, 1 + n)), axis=axis, num=n)


def test_unpack_layers():
    reader = imported(unpack_model([2, 3, 4], 1, 3))
    g = reader.nxgraph
    assert list(g.nodes)[1:] == ["o0_ov_slice", "o0", "o1_ov_slice", "o1", "o2_ov_slice", "o2"]
    for k in range(3):
        cut, out = g.nodes[f"o{k}_ov_slice"], g.nodes[f"o{k}"]
        assert layer_keys(cut) == ["op", "input", "axes", "begin", "end", "datatype", "output_shape"]
        assert (cut["input"], cut["axes"], cut["begin"], cut["end"], cut["output_shape"]) == (
            "x", [0, 1, 2], [0, k, 0], [2, k + 1, 4], [2, 1, 4])
        assert layer_keys(out) == ["op", "input", "datatype", "format", "output_shape"]
        assert (out["input"], out["format"], out["output_shape"]) == (f"o{k}_ov_slice", "none", [2, 4])
        assert reader.tensor_map[1 + k] == f"o{k}"
        assert list(g.predecessors(f"o{k}")) == [f"o{k}_ov_slice"]
    assert list(g.successors("x")) == ["o0_ov_slice", "o1_ov_slice", "o2_ov_slice"]


@pytest.mark.parametrize("shape,axis,n,begins,out_shape", [
    ([2, 3, 4], -1, 4, lambda k: [0, 0, k], [2, 3]),
    ([3], 0, 3, lambda k: [k], []),
])
def test_unpack_axes(shape, axis, n, begins, out_shape):
    g = imported(unpack_model(shape, axis, n)).nxgraph
    for k in range(n):
        assert g.nodes[f"o{k}_ov_slice"]["begin"] == begins(k)
        assert g.nodes[f"o{k}"]["output_shape"] == out_shape


@pytest.mark.parametrize("axis,n", [(0, 2), (1, 3)])
def test_unpack_folds_each_piece_onto_its_reshape(axis, n):
    data = np.int16([[0, 1, 2], [3, 4, 5]])
    g = imported(unpack_model([2, 3], axis, n, value=data, dtype="int16")).nxgraph
    for k, piece in enumerate(np.moveaxis(data, axis, 0)):
        value = g.nodes[f"o{k}"]["np_tensor"]
        assert value.dtype == np.int16
        np.testing.assert_array_equal(value, piece)
        assert "np_tensor" not in g.nodes[f"o{k}_ov_slice"]
    g.nodes["o0"]["np_tensor"][0] = 7
    np.testing.assert_array_equal(g.nodes["x"]["np_tensor"], data)


def test_unpack_quantization_is_each_outputs_own():
    q = dict(scale=[0.5], zero_point=[1], dim=0)
    g = imported(unpack_model([2, 2], 0, 2, out_quant={0: q, 1: dict(scale=[0.5])})).nxgraph
    for name in ("o0_ov_slice", "o0"):
        assert list(g.nodes[name]["quant_scale"]) == [0.5] and g.nodes[name]["quant_axis"] == 0
    assert all("quant_scale" not in g.nodes[n] for n in ("o1_ov_slice", "o1"))


@pytest.mark.parametrize("shape,axis,n,match", [
    ([2, 3], 1, 2, r"^UNPACK operator 0 \('o0'\): Cannot split node into equal segments.$"),
    ([2, 4], 1, 2, r"UNPACK operator 0 \('o0'\): it unpacks axis 1 of extent 4 into 2 outputs"),
    ([2, 3], 2, 3, "axis 2 is outside the 2 axes"),
    ([2, 3], -3, 2, "axis -3 is outside"),
])
def test_unpack_rejections_leave_the_graph_alone(shape, axis, n, match):
    reader = TFLiteImporter(unpack_model(shape, axis, n))
    reader.generate_import_graph()
    reader.import_inputs()
    before = snapshot(reader)
    with pytest.raises(ValueError, match=match):
        reader.import_operations()
    assert snapshot(reader) == before


# --- shared checks --------------------------------------------------------------------------------------


@pytest.mark.parametrize("model,match", [
    (build([T("x", [4]), T("out", [4])], [Op("CONCATENATION", [0], [1], "PackOptions")]),
     "carries PackOptions where ConcatenationOptions belong"),
    (build([T("x", [4]), C("b", [0]), T("out", [4])], [Op("SLICE", [0, 1], [2])]),
     "lists 2 inputs; input 2 is needed"),
    (build([T("x", [4]), C("b", [0]), C("n", [1]), T("out", [4])], [Op("SLICE", [0, 1, -1], [3])]),
     "leaves out its input 2"),
    (build([T("x", [-1, 4]), C("b", [0, 0]), C("n", [1, 1]), T("out", [1, 1])], [Op("SLICE", [0, 1, 2], [3])]),
     r"input layer 'x' has the shape \[-1, 4\], with an extent that is not known"),
])
def test_malformed_operators_are_value_errors_naming_them(model, match):
    with pytest.raises(ValueError, match=match):
        imported(model)


def test_constant_data_whose_value_disagrees_with_its_shape_is_rejected():
    # A layer whose value does not have its recorded extents could be cut past its end.
    tensors = [T("x", [4]), C("b", [0]), C("n", [4]), T("out", [4])]
    reader = prepared(one_op("SLICE", tensors, [0, 1, 2], [3]))
    reader.nxgraph.nodes["x"]["np_tensor"] = np.zeros(2, np.float32)
    with pytest.raises(ValueError, match="value of its input layer 'x' has the shape \\[2\\]"):
        reader.import_operations()


@pytest.mark.parametrize("stem", ["slicing_float", "slicing_int8"])
def test_converted_models_reach_an_ovm_file(stem, capsys):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    data = OrvaneExporter(OrvaneOptimizer(str(fixture(stem)[0])), "net", mem_map=False).run()
    assert data[4:8] == b"OVMx"
    out = capsys.readouterr().out
    assert "not supported" not in out and "unsupported" not in out
