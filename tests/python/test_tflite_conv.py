"""The TFLite convolution, pooling, transposed-convolution and fully connected
handlers, and the space-to-batch form of dilated convolutions.

The layers are checked as the handlers leave them, before the reader's clean-up
(filters still in the stored layout). Fixtures come from TensorFlow's TFLite
converter (tests/fixtures/tflite/make_conv_fixtures.py); what the TFLite
interpreter reports and computes for them is stored beside them and is the
oracle: a NumPy evaluation of each layer from its attributes must give the
interpreter's values. Cases the converter does not produce (odd options, a
missing bias, malformed operators) are built here with the FlatBuffers builder.
"""

import json

import flatbuffers
import numpy as np
import pytest

import tflite_builder
from orvane_ovm.tflite_frontend import TFLiteImporter
from tflite_builder import FIXTURES, imported

KINDS = {"CONV_2D": "conv", "DEPTHWISE_CONV_2D": "conv", "TRANSPOSE_CONV": "transpose_conv",
         "AVERAGE_POOL_2D": "avg_pool", "MAX_POOL_2D": "max_pool", "FULLY_CONNECTED": "linear"}
FUSED_WARNING = ("WARNING: Fused Activation Code 2 not supported" + " " * 17 + "defaulting to no activation.")


def fixture(stem):
    with open(FIXTURES / (stem + ".json")) as f:
        info = json.load(f)
    return FIXTURES / (stem + ".tflite"), info, dict(np.load(FIXTURES / (stem + ".npz")))


def plain(record):
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in record.items() if k != "np_tensor"}


# --- NumPy evaluation of a layer from its attributes ------------------------------------------


def activate(y, activation):
    return {"linear": y, "relu": np.maximum(y, 0), "relu6": np.clip(y, 0, 6), "tanh": np.tanh(y)}[activation]


def pad_hw(x, head, tail, value=0.0):
    return np.pad(x, [(0, 0), (head[1], tail[1]), (head[2], tail[2]), (0, 0)], constant_values=value)


def windows(x, size, stride, dilation, out_hw):
    """Yields (i, j, patch[N, kh, kw, C]) over the output positions."""
    for i in range(out_hw[0]):
        for j in range(out_hw[1]):
            rows = i * stride[1] + np.arange(size[0]) * dilation[1]
            cols = j * stride[2] + np.arange(size[1]) * dilation[2]
            yield i, j, x[:, rows][:, :, cols]


def eval_conv(rec, x, w, b):
    """conv in the stored filter layout [O, KH, KW, I] (depthwise [1, KH, KW, C*M])."""
    groups = rec["groups"]
    if w.shape[0] == 1 and groups > 1 and w.shape[3] == rec["output_shape"][3]:
        w = w.transpose(3, 1, 2, 0)  # depthwise: one input channel per output
    o, kh, kw, per_group = w.shape
    xp = pad_hw(x, rec["head"], rec["tail"])
    out = np.zeros(rec["output_shape"], np.float64)
    per_out = o // groups
    for i, j, patch in windows(xp, (kh, kw), rec["stride"], rec["dilation"], rec["output_shape"][1:3]):
        for g in range(groups):
            part = patch[..., g * per_group:(g + 1) * per_group]
            ws = w[g * per_out:(g + 1) * per_out]
            out[:, i, j, g * per_out:(g + 1) * per_out] = np.einsum("nhwc,ohwc->no", part, ws)
    if b is not None:
        out += b
    return activate(out, rec["activation"])


def eval_pool(rec, x):
    size = rec["size"][1:3]
    out = np.zeros(rec["output_shape"], np.float64)
    if rec["op"] == "max_pool":
        xp = pad_hw(x, rec["head"], rec["tail"], -np.inf)
        for i, j, patch in windows(xp, size, rec["stride"], [1, 1, 1, 1], out.shape[1:3]):
            out[:, i, j] = patch.max(axis=(1, 2))
    else:
        # Padding does not count towards the average.
        xp = pad_hw(x, rec["head"], rec["tail"], np.nan)
        for i, j, patch in windows(xp, size, rec["stride"], [1, 1, 1, 1], out.shape[1:3]):
            out[:, i, j] = np.nanmean(patch, axis=(1, 2))
    return activate(out, rec["activation"])


def eval_transpose_conv(rec, x, w, b):
    n, h, wd, _ = x.shape
    o, kh, kw, _ = w.shape
    s = rec["stride"]
    full = np.zeros((n, (h - 1) * s[1] + kh, (wd - 1) * s[2] + kw, o))
    for i in range(h):
        for j in range(wd):
            full[:, i * s[1]:i * s[1] + kh, j * s[2]:j * s[2] + kw] += np.einsum("nc,ohwc->nhwo", x[:, i, j], w)
    head, tail = rec["head"], rec["tail"]
    full = np.pad(full, [(0, 0), (0, max(0, -tail[1])), (0, max(0, -tail[2])), (0, 0)])
    oh, ow = rec["output_shape"][1:3]
    out = full[:, head[1]:head[1] + oh, head[2]:head[2] + ow]
    if b is not None:
        out = out + b
    return activate(out, rec["activation"])


def eval_linear(rec, a, w, b):
    y = a.reshape(-1, w.shape[1]) @ w.T.astype(np.float64) + b
    return activate(y, rec["activation"]).reshape(rec["output_shape"])


# --- converter fixtures ---------------------------------------------------------------------


def handled_ops(info):
    return [op for op in info["operators"] if op["op_name"] in KINDS]


@pytest.mark.parametrize("stem", ["conv_float", "conv_int8"])
def test_fixture_layers_match_the_interpreter(stem):
    path, info, values = fixture(stem)
    tensors = {t["index"]: t for t in info["tensors"]}
    reader = imported(path)
    graph, tmap = reader.nxgraph, reader.tensor_map
    ops = handled_ops(info)
    assert {op["op_name"] for op in ops} == set(KINDS)
    for op in ops:
        out = tensors[op["outputs"][0]]
        name = out["name"]
        rec = graph.nodes[name]
        assert tmap[op["outputs"][0]] == name
        assert rec["op"] == KINDS[op["op_name"]], name
        # Shapes are what the interpreter reports for the output tensor.
        assert rec["output_shape"] == out["shape"], name
        assert rec["datatype"] == np.dtype(out["dtype"])
        if out["scales"]:
            assert rec["quant_scale"].dtype == np.float32 and rec["zero_point"].dtype == np.int64
            np.testing.assert_array_equal(rec["quant_scale"], np.float32(out["scales"]))
            assert rec["zero_point"].tolist() == out["zero_points"]
            assert rec["quant_axis"] == out["quantized_dimension"]
        else:
            assert not {"quant_scale", "zero_point", "quant_axis"} & set(rec)
        names = [tmap[i] if i >= 0 else None for i in op["inputs"]]
        if rec["op"] == "linear":
            assert (rec["A"], rec["B"]) == tuple(names[:2])
            inputs = [rec["A"], rec["B"], rec["bias"]]
        elif rec["op"] == "transpose_conv":
            assert (rec["input"], rec["filter"], rec.get("bias")) == (names[2], names[1], names[3])
            inputs = [names[2], names[1], names[3]]
        elif rec["op"] == "conv":
            assert (rec["input"], rec["filter"], rec["bias"]) == tuple(names)
            inputs = names
        else:
            assert rec["input"] == names[0]
            inputs = names[:1]
        assert list(graph.predecessors(name)) == inputs
        # Weights stay as stored: the handlers touch no operand.
        for i in op["inputs"][1:]:
            if i >= 0 and graph.nodes[tmap[i]]["op"] == "constant":
                np.testing.assert_array_equal(graph.nodes[tmap[i]]["np_tensor"], values[str(i)])


def test_fixture_window_attributes():
    path, info, _ = fixture("conv_float")
    graph = imported(path).nxgraph
    by_kind = {}
    for op in handled_ops(info):
        rec = plain(graph.nodes[info["tensors"][op["outputs"][0]]["name"]])
        by_kind.setdefault(op["op_name"], []).append(rec)
    convs = {(tuple(r["stride"]), tuple(r["dilation"]), r["output_shape"][3], tuple(r["head"]), tuple(r["tail"]),
              r["groups"], r["activation"]) for r in by_kind["CONV_2D"]}
    assert convs == {
        ((1, 1, 1, 1), (1, 1, 1, 1), 4, (0, 1, 1, 0), (0, 1, 1, 0), 1, "relu"),     # SAME
        ((1, 1, 1, 1), (1, 1, 1, 1), 4, (0, 0, 0, 0), (0, 0, 0, 0), 1, "linear"),   # VALID, and 1x1
        ((1, 2, 2, 1), (1, 1, 1, 1), 4, (0, 1, 0, 0), (0, 1, 1, 0), 1, "relu6"),    # strided SAME
        ((1, 1, 1, 1), (1, 2, 2, 1), 4, (0, 2, 2, 0), (0, 2, 2, 0), 1, "linear"),   # dilated SAME
        ((1, 1, 1, 1), (1, 2, 2, 1), 4, (0, 0, 0, 0), (0, 0, 0, 0), 1, "linear"),   # dilated VALID
    }
    (dw,) = by_kind["DEPTHWISE_CONV_2D"]
    assert (dw["groups"], dw["output_shape"], dw["format"]) == (3, [1, 9, 10, 6], "nhwc")
    pools = sorted((r["op"], r["size"], r["stride"], r["head"], r["tail"]) for r in
                   by_kind["AVERAGE_POOL_2D"] + by_kind["MAX_POOL_2D"])
    assert pools == [
        ("avg_pool", [1, 3, 3, 1], [1, 2, 2, 1], [0, 1, 0, 0], [0, 1, 1, 0]),
        ("max_pool", [1, 2, 2, 1], [1, 2, 2, 1], [0, 0, 0, 0], [0, 0, 0, 0]),
        ("max_pool", [1, 3, 3, 1], [1, 2, 2, 1], [0, 1, 0, 0], [0, 1, 1, 0]),
    ]
    # Transposed convolutions: kernel 3, stride 2 from 9x10 to 18x20 leaves a total
    # padding of 1 per axis, which goes to the tail as TensorFlow crops it.
    tconvs = sorted((r["output_shape"], r["stride"], r["head"], r["tail"], r["dilation"], r["activation"])
                    for r in by_kind["TRANSPOSE_CONV"])
    assert tconvs == [
        ([1, 18, 20, 4], [1, 2, 2, 1], [0, 0, 0, 0], [0, 1, 1, 0], [1, 1, 1, 1], "linear"),
        ([1, 18, 20, 4], [1, 2, 2, 1], [0, 1, 1, 0], [0, 1, 1, 0], [1, 1, 1, 1], "linear"),
        ([1, 19, 12, 2], [1, 2, 1, 1], [0, 0, 0, 0], [0, 0, 0, 0], [1, 1, 1, 1], "linear"),
    ]
    assert all("groups" not in r for r in by_kind["TRANSPOSE_CONV"])


def test_float_layers_compute_what_the_interpreter_computes():
    path, info, values = fixture("conv_float")
    tensors = {t["index"]: t for t in info["tensors"]}
    graph = imported(path).nxgraph
    checked = 0
    for op in handled_ops(info):
        rec = graph.nodes[tensors[op["outputs"][0]]["name"]]
        expected = values[str(op["outputs"][0])]
        ins = [values[str(i)] if i >= 0 else None for i in op["inputs"]]
        if rec["op"] == "conv":
            got = eval_conv(rec, ins[0], ins[1], ins[2])
        elif rec["op"] in ("avg_pool", "max_pool"):
            got = eval_pool(rec, ins[0])
        elif rec["op"] == "linear":
            bias = graph.nodes[rec["bias"]]["np_tensor"]
            got = eval_linear(rec, ins[0], ins[1], bias)
        else:
            got = eval_transpose_conv(rec, ins[2], ins[1], ins[3] if len(ins) > 3 else None)
        np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-4, err_msg=rec["op"])
        checked += 1
    assert checked == len(handled_ops(info))


def test_fully_connected_fixture_shapes_and_zero_bias():
    path, info, _ = fixture("conv_int8")
    tensors = {t["index"]: t for t in info["tensors"]}
    reader = imported(path)
    graph = reader.nxgraph
    fcs = {tuple(tensors[op["inputs"][1]]["shape"]): graph.nodes[tensors[op["outputs"][0]]["name"]]
           for op in info["operators"] if op["op_name"] == "FULLY_CONNECTED"}
    # [1, 9, 10, 3] read as rows of 3: keep_num_dims keeps the leading axes, without
    # it the rows are flattened as the runtime does.
    assert fcs[(5, 3)]["output_shape"] == [1, 9, 10, 5]
    assert fcs[(2, 3)]["output_shape"] == [90, 2]
    assert fcs[(5, 12)]["output_shape"] == [1, 5] and fcs[(5, 12)]["activation"] == "relu"
    no_bias = fcs[(3, 12)]
    name = no_bias["bias"]
    layer = name[:-len("_ov_linear_zeros_bias")]
    assert name.endswith("_ov_linear_zeros_bias") and graph.nodes[layer] == no_bias
    bias = graph.nodes[name]
    assert bias["op"] == "constant" and bias["output_shape"] == [3] and bias["datatype"] == np.int8
    np.testing.assert_array_equal(bias["np_tensor"], np.zeros(3, np.int8))
    assert bias["np_tensor"].dtype == np.int8
    assert bias["quant_scale"].tolist() == [1.0] and bias["quant_scale"].dtype == np.float32
    assert bias["zero_point"].tolist() == [0] and bias["zero_point"].dtype == np.int8
    assert bias["quant_axis"] == 0
    # The generated bias stands right before its layer.
    nodes = list(graph.nodes)
    assert nodes.index(name) + 1 == nodes.index(layer)


# --- dilated convolutions between SPACE_TO_BATCH_ND and BATCH_TO_SPACE_ND ----------------------


def test_dilated_pattern_imports_as_dilated_convolutions():
    path, info, values = fixture("dilated_pattern")
    tensors = {t["index"]: t for t in info["tensors"]}
    by_name = {t["name"]: t["index"] for t in info["tensors"]}
    reader = imported(path)
    graph = reader.nxgraph
    assert not [n for n in graph.nodes if graph.nodes[n]["op"] == "space_to_batch"]
    convs = {tensors[op["outputs"][0]]["name"]: op for op in info["operators"] if op["op_name"] == "CONV_2D"}
    for name in convs:
        rec = graph.nodes[name]
        assert rec["dilation"] == [1, 2, 2, 1] and rec["stride"] == [1, 1, 1, 1]
        assert rec["input"] in ("image", "even")
        assert list(graph.predecessors(name))[0] == rec["input"]
    # Paddings less crops (plus the inner SAME padding, scaled by the block).
    assert (graph.nodes["Relu;Conv2D"]["head"], graph.nodes["Relu;Conv2D"]["tail"]) == ([0, 2, 2, 0], [0, 2, 2, 0])
    assert graph.nodes["Relu;Conv2D"]["activation"] == "relu"
    assert (graph.nodes["Conv2D_1"]["head"], graph.nodes["Conv2D_1"]["tail"]) == ([0, 2, 2, 0], [0, 2, 2, 0])
    assert (graph.nodes["Conv2D_2"]["head"], graph.nodes["Conv2D_2"]["tail"]) == ([0, 0, 0, 0], [0, 0, 0, 0])
    # Batch-to-space outputs stand for the layers before them, and the model
    # outputs are listed under those layers.
    tmap = reader.tensor_map
    assert tmap[by_name["Identity"]] == "Relu;Conv2D" and tmap[by_name["Identity_1"]] == "Conv2D_1"
    assert tmap[by_name["Identity_2"]] == "add"
    assert reader.output_names == ["Relu;Conv2D", "Conv2D_1", "add"]
    for out, layer in (("Identity", "Relu;Conv2D"), ("Identity_1", "Conv2D_1")):
        assert graph.nodes[layer]["output_shape"] == tensors[by_name[out]]["shape"]
    assert graph.nodes["add"]["output_shape"] == tensors[by_name["Identity_2"]]["shape"]

    def run(name, x):
        op = convs[name]
        return eval_conv(graph.nodes[name], x, values[str(op["inputs"][1])], values[str(op["inputs"][2])])

    image, even = values[str(by_name["image"])], values[str(by_name["even"])]
    for out, layer in (("Identity", "Relu;Conv2D"), ("Identity_1", "Conv2D_1")):
        np.testing.assert_allclose(run(layer, image), values[str(by_name[out])], rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(run("Conv2D_2", even) + run("Conv2D_3", even), values[str(by_name["Identity_2"])],
                               rtol=1e-4, atol=1e-4)


def test_crops_that_no_convolution_absorbs_are_refused():
    path, _, _ = fixture("dilated_crops_after_add")
    with pytest.raises(ValueError, match="^BATCH_TO_SPACE_ND 'Identity': crops"):
        imported(path)


# --- hand-built models --------------------------------------------------------------------------

CODES = {"AVERAGE_POOL_2D": 1, "CONV_2D": 3, "DEPTHWISE_CONV_2D": 4, "FULLY_CONNECTED": 9, "MAX_POOL_2D": 17,
         "BATCH_TO_SPACE_ND": 37, "SPACE_TO_BATCH_ND": 38, "TRANSPOSE_CONV": 67}
# Union tag and the slot of each field of the option tables.
OPTIONS = {
    "conv": (1, {"padding": (0, "b"), "stride_w": (1, "i"), "stride_h": (2, "i"), "act": (3, "b"),
                 "dil_w": (4, "i"), "dil_h": (5, "i")}),
    "dw": (2, {"padding": (0, "b"), "stride_w": (1, "i"), "stride_h": (2, "i"), "mult": (3, "i"), "act": (4, "b"),
               "dil_w": (5, "i"), "dil_h": (6, "i")}),
    "pool": (5, {"padding": (0, "b"), "stride_w": (1, "i"), "stride_h": (2, "i"), "fw": (3, "i"), "fh": (4, "i"),
                 "act": (5, "b")}),
    "fc": (8, {"act": (0, "b"), "weights_format": (1, "b"), "keep_num_dims": (2, "b")}),
    "tconv": (49, {"padding": (0, "b"), "stride_w": (1, "i"), "stride_h": (2, "i"), "act": (3, "b")}),
}
DEFAULTS = {"conv": dict(stride_w=1, stride_h=1, dil_w=1, dil_h=1), "tconv": dict(stride_w=1, stride_h=1),
            "dw": dict(stride_w=1, stride_h=1, dil_w=1, dil_h=1, mult=1), "pool": dict(stride_w=1, stride_h=1),
            "fc": {}}


def build(tensors, operators, inputs=(0,), outputs=None):
    """A TFLite model. tensors: (name, shape, type code, data bytes or None, quant
    dict or None); operators: (builtin name, inputs, outputs, options kind or None,
    option values)."""
    b = flatbuffers.Builder(1024)
    names = sorted({op[0] for op in operators})
    buffers, tensor_offs = [tflite_builder.buffer_table(b, b"")], []
    for name, shape, type_code, data, quant in tensors:
        buffer_index = 0
        if data is not None:
            buffers.append(tflite_builder.buffer_table(b, data))
            buffer_index = len(buffers) - 1
        tensor_offs.append(tflite_builder.tensor_table(b, name, shape, type_code, buffer_index, quant or None))
    op_offs = []
    for name, ins, outs, kind, opts in operators:
        options = None
        if kind is not None:
            tag, slots = OPTIONS[kind]
            b.StartObject(8)
            for field, value in {**DEFAULTS[kind], **opts}.items():
                slot, size = slots[field]
                (b.PrependInt8Slot if size == "b" else b.PrependInt32Slot)(slot, value, -99)
            options = (tag, b.EndObject())
        op_offs.append(tflite_builder.operator_table(b, names.index(name), ins, outs, options))
    graph_off = tflite_builder.subgraph_table(
        b, tensor_offs, inputs, outputs if outputs is not None else [operators[-1][2][0]], op_offs)
    codes = [(min(CODES[name], 127), CODES[name]) for name in names]
    return tflite_builder.finish(b, codes, [graph_off], buffers)


F32, I32, I8 = 0, 2, 9


def const(name, array, type_code=None, quant=None):
    array = np.asarray(array)
    code = type_code if type_code is not None else {np.float32: F32, np.int32: I32, np.int8: I8}[array.dtype.type]
    return (name, list(array.shape), code, array.tobytes(), quant)


def conv_model(in_shape, filt_shape, kind="conv", inputs=(0, 1, 2), out_type=F32, out_quant=None, **opts):
    op = "DEPTHWISE_CONV_2D" if kind == "dw" else "CONV_2D"
    o = filt_shape[3] if kind == "dw" else filt_shape[0]
    tensors = [("x", in_shape, F32, None, None), const("w", np.ones(filt_shape, np.float32)),
               const("b", np.zeros(o, np.float32)), ("y", [1, 1, 1, o], out_type, None, out_quant)]
    return build(tensors, [(op, list(inputs), [3], kind, opts)])


@pytest.mark.parametrize("extent, kernel, stride, dilation, padding, out, head, tail", [
    (224, 3, 1, 1, 0, 224, 1, 1),
    (224, 3, 2, 1, 0, 112, 0, 1),    # even input: the odd unit goes to the tail
    (225, 3, 2, 1, 0, 113, 1, 1),
    (5, 1, 2, 1, 0, 3, 0, 0),
    (5, 1, 3, 1, 0, 2, 0, 0),        # total -1: no negative padding
    (10, 3, 1, 2, 0, 10, 2, 2),      # effective extent 5
    (224, 3, 2, 1, 1, 111, 0, 0),
    (2, 2, 2, 2, 1, 1, 0, 0),        # trunc(-0.5) + 1
])
def test_convolution_window_rules(extent, kernel, stride, dilation, padding, out, head, tail):
    model = conv_model([1, extent, 7, 3], [32, kernel, 1, 3], padding=padding, stride_h=stride, dil_h=dilation)
    rec = imported(model).nxgraph.nodes["y"]
    assert rec["output_shape"] == [1, out, 7, 32]
    assert (rec["head"], rec["tail"]) == ([0, head, 0, 0], [0, tail, 0, 0])
    assert (rec["stride"], rec["dilation"]) == ([1, stride, 1, 1], [1, dilation, 1, 1])
    assert list(rec) == ["op", "input", "filter", "bias", "dilation", "stride", "head", "tail", "groups",
                         "activation", "datatype", "format", "output_shape"]


def test_convolution_without_bias():
    for inputs in ((0, 1, -1), (0, 1)):
        graph = imported(conv_model([1, 4, 4, 3], [2, 1, 1, 3], inputs=inputs)).nxgraph
        assert "bias" not in graph.nodes["y"] and list(graph.predecessors("y")) == ["x", "w"]


def test_depthwise_groups_and_improper_multiplier():
    graph = imported(conv_model([1, 112, 112, 32], [1, 3, 3, 64], kind="dw", mult=2)).nxgraph
    assert graph.nodes["y"]["groups"] == 32 and graph.nodes["y"]["output_shape"] == [1, 112, 112, 64]
    # O / M is not compared with the input channels.
    graph = imported(conv_model([1, 8, 8, 32], [1, 3, 3, 64], kind="dw", mult=1)).nxgraph
    assert graph.nodes["y"]["groups"] == 64
    for mult in (3, 0):
        reader = TFLiteImporter(conv_model([1, 112, 112, 32], [1, 3, 3, 64], kind="dw", mult=mult))
        with pytest.raises(ValueError) as err:
            reader.run()
        # The operator is named before the reader's own words.
        assert str(err.value) == ("DEPTHWISE_CONV_2D 'y': Improper depth multipler for input channels" + " " * 21 +
                                  "32, output channels 64 and depth multiplier %d" % mult)
        assert "y" not in reader.nxgraph


def test_a_refusal_shows_a_name_holding_a_nul_whole():
    # The text once ended at the NUL: "DEPTHWISE_CONV_2D 'y", naming nothing.
    tensors = [("x", [1, 8, 8, 32], F32, None, None), const("w", np.ones([1, 3, 3, 64], np.float32)),
               const("b", np.zeros(64, np.float32)), ("y\x00z", [1, 1, 1, 64], F32, None, None)]
    reader = TFLiteImporter(build(tensors, [("DEPTHWISE_CONV_2D", [0, 1, 2], [3], "dw", {"mult": 3})]))
    with pytest.raises(ValueError) as err:
        reader.run()
    assert str(err.value).startswith("DEPTHWISE_CONV_2D 'y\\x00z': Improper depth multipler for input channels")


def test_grouped_convolution_takes_its_groups_from_the_filter():
    rec = imported(conv_model([1, 4, 4, 8], [6, 1, 1, 2])).nxgraph.nodes["y"]
    assert rec["groups"] == 4


def test_fused_activations_and_quantization(capsys):
    quant = dict(scale=[0.5], zero_point=[-3], dim=0)
    for code, activation in ((0, "linear"), (1, "relu"), (3, "relu6"), (4, "tanh"), (2, "linear")):
        capsys.readouterr()
        rec = imported(conv_model([1, 4, 4, 3], [2, 1, 1, 3], act=code, out_type=I8, out_quant=quant)).nxgraph.nodes["y"]
        assert rec["activation"] == activation
        assert capsys.readouterr().out.splitlines() == ([FUSED_WARNING] if code == 2 else [])
        assert rec["datatype"] == np.int8
        assert rec["quant_scale"].tolist() == [0.5] and rec["zero_point"].tolist() == [-3] and rec["quant_axis"] == 0


def test_constant_data_input_is_reported(capsys):
    tensors = [const("x", np.ones((1, 3, 3, 2), np.float32)), const("w", np.ones((2, 1, 1, 2), np.float32)),
               const("b", np.zeros(2, np.float32)), ("y", [1, 3, 3, 2], F32, None, None),
               ("p", [1, 3, 3, 2], F32, None, None)]
    model = build(tensors, [("CONV_2D", [0, 1, 2], [3], "conv", {}),
                            ("MAX_POOL_2D", [0], [4], "pool", dict(fw=1, fh=1))], inputs=[], outputs=[3, 4])
    capsys.readouterr()
    graph = imported(model).nxgraph
    assert capsys.readouterr().out.splitlines() == ["Calculation not implemented for CONV_2D",
                                                    "Calculation not implemented for MAX_POOL_2D"]
    assert "np_tensor" not in graph.nodes["y"] and "np_tensor" not in graph.nodes["p"]


def pool_model(in_shape, kind="MAX_POOL_2D", **opts):
    return build([("x", in_shape, F32, None, None), ("y", in_shape, F32, None, None)],
                 [(kind, [0], [1], "pool", opts)])


@pytest.mark.parametrize("shape, size, stride, padding, out, head, tail", [
    ([1, 7, 7, 32], 3, 2, 0, [1, 4, 4, 32], [0, 1, 1, 0], [0, 1, 1, 0]),
    ([1, 8, 7, 16], 3, 2, 0, [1, 4, 4, 16], [0, 0, 1, 0], [0, 1, 1, 0]),
    ([1, 5, 224, 1], 1, 3, 0, [1, 2, 75, 1], [0, 0, 0, 0], [0, 0, 0, 0]),
    ([1, 8, 2, 1], 3, 2, 1, [1, 3, 1, 1], [0, 0, 0, 0], [0, 0, 0, 0]),
])
def test_pooling_window_rules(shape, size, stride, padding, out, head, tail):
    recs = {}
    for kind in ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
        model = pool_model(shape, kind, padding=padding, fh=size, fw=size, stride_h=stride, stride_w=stride, act=1)
        reader = imported(model)
        recs[kind] = plain(reader.nxgraph.nodes["y"])
        assert reader.nxgraph.nodes["x"]["output_shape"] == shape
    avg, mx = recs["AVERAGE_POOL_2D"], recs["MAX_POOL_2D"]
    assert (avg.pop("op"), mx.pop("op")) == ("avg_pool", "max_pool") and avg == mx
    assert mx == {"input": "x", "size": [1, size, size, 1], "stride": [1, stride, stride, 1], "head": head,
                  "tail": tail, "activation": "relu", "datatype": np.float32, "format": "nhwc", "output_shape": out}


def tconv_model(kernel, stride=(2, 2), padding=0, bias=True, const_shape=True, inputs=None):
    tensors = [("x", [1, 4, 4, 32], F32, None, None), const("w", np.ones((16, kernel, kernel, 32), np.float32)),
               const("shape", np.array([1, 8, 8, 16], np.int32)) if const_shape else ("shape", [4], I32, None, None),
               const("b", np.zeros(16, np.float32)), ("y", [1, 8, 8, 16], F32, None, None)]
    ins = inputs if inputs is not None else ([2, 1, 0, 3] if bias else [2, 1, 0])
    return build(tensors, [("TRANSPOSE_CONV", ins, [4], "tconv",
                            dict(padding=padding, stride_h=stride[0], stride_w=stride[1]))],
                 inputs=[0] if const_shape else [0, 2])


@pytest.mark.parametrize("kernel, stride, head, tail", [
    (3, (2, 2), [0, 0, 0, 0], [0, 1, 1, 0]),     # total 1: the larger half last, as TensorFlow
    (4, (2, 2), [0, 1, 1, 0], [0, 1, 1, 0]),
    (1, (2, 2), [0, 0, 0, 0], [0, -1, -1, 0]),   # total -1 is kept in the tail
    (3, (2, 1), [0, 0, 0, 0], [0, 1, -2, 0]),    # each axis with its own stride
])
def test_transpose_conv_padding(kernel, stride, head, tail):
    rec = plain(imported(tconv_model(kernel, stride)).nxgraph.nodes["y"])
    assert rec == {"op": "transpose_conv", "input": "x", "filter": "w", "dilation": [1, 1, 1, 1],
                   "stride": [1, stride[0], stride[1], 1], "head": head, "tail": tail, "activation": "linear",
                   "datatype": np.float32, "format": "nhwc", "output_shape": [1, 8, 8, 16], "bias": "b"}
    valid = plain(imported(tconv_model(kernel, stride, padding=1)).nxgraph.nodes["y"])
    assert (valid["head"], valid["tail"]) == ([0, 0, 0, 0], [0, 0, 0, 0])


def test_transpose_conv_bias_and_shape_sources(capsys):
    for model in (tconv_model(3, bias=False), tconv_model(3, inputs=[2, 1, 0, -1])):
        graph = imported(model).nxgraph
        assert "bias" not in graph.nodes["y"] and list(graph.predecessors("y")) == ["x", "w"]
    graph = imported(tconv_model(3)).nxgraph
    assert list(graph.predecessors("y")) == ["x", "w", "b"]
    capsys.readouterr()
    graph = imported(tconv_model(3, const_shape=False)).nxgraph
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Calculations are unable to provide" + " " * 17 + "output shape, using tensor shape, which may" +
        " " * 17 + "be incorrect in specific cases."]
    assert graph.nodes["y"]["output_shape"] == [1, 8, 8, 16]


def fc_model(a, w, bias=None, out_type=F32, inputs=None, out_shape=(1, 1), **opts):
    tensors = [a if isinstance(a, tuple) else const("a", a), const("w", w),
               const("b", bias) if bias is not None else ("b", [1], F32, None, None),
               ("y", list(out_shape), out_type, None, None)]
    ins = inputs if inputs is not None else [0, 1, 2 if bias is not None else -1]
    return build(tensors, [("FULLY_CONNECTED", ins, [3], "fc", opts)],
                 inputs=[0] if isinstance(a, tuple) else [])


def test_fully_connected_folds_constant_operands():
    a = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
    w = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], np.float32)
    graph = imported(fc_model(a, w, np.array([0, 0, 0, 10], np.float32))).nxgraph
    rec = graph.nodes["y"]
    assert rec["op"] == "linear" and rec["output_shape"] == [2, 4]
    np.testing.assert_array_equal(rec["np_tensor"], [[1, 2, 3, 16], [4, 5, 6, 25]])
    assert rec["np_tensor"].dtype == np.float32
    graph = imported(fc_model(a, w)).nxgraph
    np.testing.assert_array_equal(graph.nodes["y"]["np_tensor"], a @ w.T)
    # Integer operands compute in their promoted type, as NumPy's matmul does.
    ai, wi = np.array([[100, -7]], np.int8), np.array([[3, 2], [-1, 1]], np.int8)
    graph = imported(fc_model(ai, wi, np.array([5, 6], np.int32), out_type=I32)).nxgraph
    expected = (ai @ wi.T) + np.array([5, 6], np.int32)
    assert graph.nodes["y"]["np_tensor"].dtype == expected.dtype
    np.testing.assert_array_equal(graph.nodes["y"]["np_tensor"], expected)
    # A computed data input is not folded.
    graph = imported(fc_model(("a", [2, 3], F32, None, None), w)).nxgraph
    assert "np_tensor" not in graph.nodes["y"]


def q(scale, zero_point, dim=0):
    return dict(scale=list(np.atleast_1d(scale)), zero_point=list(np.atleast_1d(zero_point)), dim=dim)


def real(codes, quant):
    axis_shape = [-1 if d == quant["dim"] else 1 for d in range(codes.ndim)]
    scale = np.float64(quant["scale"]).reshape(axis_shape)
    return (codes.astype(np.float64) - np.float64(quant["zero_point"]).reshape(axis_shape)) * scale


@pytest.mark.parametrize("a, qa, w, qw, bias, qb, out_type, qo", [
    # 10 * 10 + 10 * 10 = 200 saturates an int8 output of scale 1.
    (np.int8([[100, 100]]), q(0.1, 0), np.int8([[100, 100]]), q(0.1, 0), None, None, I8, q(1.0, 0)),
    (np.int8([[-100, -100]]), q(0.1, 0), np.int8([[100, 100]]), q(0.1, 0), None, None, I8, q(1.0, 0)),
    # Zero points, per-channel weights and a bias in units of the operand scales.
    (np.uint8([[130, 120, 255], [0, 128, 7]]), q(0.5, 128), np.int8([[10, -20, 3], [127, 0, -128]]),
     q([0.1, 0.2], [0, 0]), np.int32([10, -5]), q([0.05, 0.1], [0, 0]), 3, q(0.25, 100)),
    # A float output takes the real value.
    (np.int8([[100, -3]]), q(0.1, 0), np.int8([[100, 7]]), q(0.1, 0), np.float32([1.5]), None, F32, None),
])
def test_quantized_constants_fold_in_real_terms(a, qa, w, qw, bias, qb, out_type, qo):
    rows, outs = a.shape[0], w.shape[0]
    tensors = [("a", list(a.shape), I8 if a.dtype == np.int8 else 3, a.tobytes(), qa),
               ("w", list(w.shape), I8, w.tobytes(), qw),
               const("b", bias, quant=qb) if bias is not None else ("b", [1], F32, None, None),
               ("y", [rows, outs], out_type, None, qo)]
    model = build(tensors, [("FULLY_CONNECTED", [0, 1, 2 if bias is not None else -1], [3], "fc", {})], inputs=[])
    value = imported(model).nxgraph.nodes["y"]["np_tensor"]
    expected = real(a, qa) @ real(w, qw).T
    if bias is not None:
        expected = expected + (real(bias, qb) if qb else bias)
    if qo is not None:
        info = np.iinfo({I8: np.int8, 3: np.uint8}[out_type])
        expected = np.clip(np.rint(expected / qo["scale"][0]) + qo["zero_point"][0], info.min, info.max)
        assert value.dtype == {I8: np.int8, 3: np.uint8}[out_type]
        np.testing.assert_array_equal(value, expected)
    else:
        assert value.dtype == np.float32
        np.testing.assert_allclose(value, expected, rtol=1e-6)


@pytest.mark.parametrize("code, dtype, quantized", [
    (F32, np.float32, False), (I8, np.int8, True), (3, np.uint8, True), (I32, np.int32, True),
    (7, np.int16, False)])
def test_fully_connected_zero_bias_types(code, dtype, quantized):
    graph = imported(fc_model(("a", [4, 256], F32, None, None), np.ones((10, 256), np.float32),
                              out_type=code)).nxgraph
    bias = graph.nodes["y_ov_linear_zeros_bias"]
    assert bias["np_tensor"].dtype == dtype and bias["datatype"] == dtype and bias["output_shape"] == [10]
    assert ("quant_scale" in bias) == quantized
    if quantized:
        assert bias["zero_point"].dtype == dtype
    assert graph.nodes["y"]["output_shape"] == [4, 10]
    assert list(graph.predecessors("y")) == ["a", "w", "y_ov_linear_zeros_bias"]


def test_fully_connected_options(capsys):
    a = ("a", [2, 3, 4], F32, None, None)
    w = np.ones((5, 4), np.float32)
    assert imported(fc_model(a, w)).nxgraph.nodes["y"]["output_shape"] == [6, 5]
    assert imported(fc_model(a, w, keep_num_dims=1)).nxgraph.nodes["y"]["output_shape"] == [2, 3, 5]
    capsys.readouterr()
    rec = imported(fc_model(a, w, act=2)).nxgraph.nodes["y"]
    assert rec["activation"] == "linear" and capsys.readouterr().out.splitlines() == [FUSED_WARNING]
    # Only two inputs: no bias.
    graph = imported(fc_model(a, w, inputs=[0, 1])).nxgraph
    assert graph.nodes["y"]["bias"] == "y_ov_linear_zeros_bias"


# --- malformed operators --------------------------------------------------------------------------


@pytest.mark.parametrize("model, message", [
    (conv_model([1, 4, 4, 3], [2, 1, 1, 3], inputs=(0,)), "^CONV_2D 'y': the operator has 1 inputs"),
    (conv_model([1, 4, 4, 3], [2, 1, 3]), "^CONV_2D 'y': the filter 'w' has shape"),
    (conv_model([4, 4, 3], [2, 1, 1, 3]), "^CONV_2D 'y': the data input 'x' has shape"),
    (conv_model([1, 4, 4, 3], [2, 1, 1, 3], stride_h=0), "^CONV_2D 'y': stride 0"),
    (conv_model([1, 4, 4, 3], [2, 1, 1, 3], dil_w=-1), "^CONV_2D 'y': dilation -1"),
    (conv_model([1, 2, 4, 3], [2, 5, 1, 3], padding=1), "^CONV_2D 'y': the window"),
    (conv_model([1, 4, 4, 5], [2, 1, 1, 3]), "^CONV_2D 'y': the filter reads 3 channels"),
    (build([("x", [1, 4, 4, 3], F32, None, None), ("y", [1, 4, 4, 3], F32, None, None)],
           [("MAX_POOL_2D", [0], [1], None, {})]), "^MAX_POOL_2D 'y': the operator has no Pool2DOptions"),
    (build([("x", [1, 4, 4, 3], F32, None, None), ("y", [1, 4, 4, 3], F32, None, None)],
           [("MAX_POOL_2D", [0], [1], "conv", {})]), "^MAX_POOL_2D 'y': the operator has no Pool2DOptions"),
    (conv_model([1, 4, 4, 3], [2, 3, 1, 3], dil_h=2**31 - 1), "^CONV_2D 'y': dilated window extent"),
    (pool_model([1, 4, 4, 3], fh=0, fw=1), "^MAX_POOL_2D 'y': window extent 0"),
    # Window options outside the format, and an output no tensor can hold.
    (conv_model([1, 4, 4, 3], [2, 1, 1, 3], padding=2), r"^CONV_2D 'y': padding 2 is neither SAME \(0\) nor VALID"),
    (pool_model([1, 4, 4, 3], padding=-1), r"^MAX_POOL_2D 'y': padding -1 is neither SAME"),
    (conv_model([1, 30000, 30000, 3], [1000, 1, 1, 3]),
     r"^CONV_2D 'y': the output of shape \[1, 30000, 30000, 1000\] would be larger than the 2 GiB"),
    (tconv_model(3, inputs=[2, 1]), "^TRANSPOSE_CONV 'y': the operator has 2 inputs"),
    (fc_model(("a", [2, 3], F32, None, None), np.ones((5, 4), np.float32)), "^FULLY_CONNECTED 'y': the data input"),
    (fc_model(("a", [2, 4], F32, None, None), np.ones((5, 4), np.float32), weights_format=1),
     "^FULLY_CONNECTED 'y': weights in a shuffled format"),
])
def test_malformed_operators_are_value_errors(model, message):
    reader = TFLiteImporter(model)
    with pytest.raises(ValueError, match=message):
        reader.run()
    assert "y" not in reader.nxgraph


def test_missing_operand_is_a_key_error():
    # The bias is a tensor that neither the model holds nor any operator writes.
    tensors = [("x", [1, 4, 4, 3], F32, None, None), const("w", np.ones((2, 1, 1, 3), np.float32)),
               ("z", [2], F32, None, None), ("y", [1, 4, 4, 2], F32, None, None)]
    model = build(tensors, [("CONV_2D", [0, 1, 2], [3], "conv", {})])
    with pytest.raises(KeyError, match="CONV_2D 'y': input tensor 2"):
        TFLiteImporter(model).run()


def test_operand_that_is_the_operators_own_output_is_refused():
    # The bias names the operator's own output, which has no layer yet.
    model = conv_model([1, 4, 4, 3], [2, 1, 1, 3], inputs=(0, 1, 3))
    with pytest.raises(ValueError, match=r"operator 0 \(CONV_2D\) reads tensor 3 \('y'\), which is its own output"):
        TFLiteImporter(model).run()


def s2b_model(consumer, block=(2, 2), paddings=((0, 0), (0, 0)), block_const=True):
    tensors = [("x", [1, 8, 8, 3], F32, None, None),
               const("block", np.array(block, np.int32)) if block_const else ("block", [2], I32, None, None),
               const("pad", np.array(paddings, np.int32)), ("s", [4, 4, 4, 3], F32, None, None),
               const("w", np.ones((2, 3, 3, 3), np.float32)), const("b", np.zeros(2, np.float32)),
               ("y", [4, 2, 2, 2], F32, None, None)]
    ops = [("SPACE_TO_BATCH_ND", [0, 1, 2], [3], None, {})]
    if consumer == "pool":
        ops.append(("AVERAGE_POOL_2D", [3], [6], "pool", dict(fh=1, fw=1)))
    else:
        ops.append(("CONV_2D", [3, 4, 5], [6], "conv", dict(padding=1, dil_h=3, dil_w=3)))
    return build(tensors, ops, inputs=[0] if block_const else [0, 1])


def test_space_to_batch_marker():
    # A convolution after the marker takes the block as dilation (times its own)
    # and removes it; the paddings set head and tail.
    graph = imported(s2b_model("conv", paddings=((4, 4), (2, 4)))).nxgraph
    assert "s" not in graph
    rec = graph.nodes["y"]
    assert rec["input"] == "x" and list(graph.predecessors("y")) == ["x", "w", "b"]
    assert rec["dilation"] == [1, 6, 6, 1] and rec["head"] == [0, 4, 2, 0] and rec["tail"] == [0, 4, 4, 0]
    assert rec["output_shape"] == [1, 4, 2, 2]
    # A marker no convolution reads stays, with its input's shape and no quantization.
    graph = imported(s2b_model("pool")).nxgraph
    assert plain(graph.nodes["s"]) == {"op": "space_to_batch", "input": "x", "dilation": [2, 2],
                                       "datatype": np.float32, "output_shape": [1, 8, 8, 3]}
    assert graph.nodes["y"]["input"] == "s" and graph.nodes["y"]["output_shape"] == [1, 8, 8, 3]
    with pytest.raises(ValueError, match="^SPACE_TO_BATCH_ND 's': the block shape must be a constant"):
        imported(s2b_model("pool", block_const=False))
    with pytest.raises(ValueError, match="^CONV_2D 'y': the padded extent 9 is not a multiple"):
        imported(s2b_model("conv", paddings=((0, 1), (0, 0))))


@pytest.mark.parametrize("stem", ["conv_float", "conv_int8", "dilated_pattern"])
def test_corrupted_models_fail_cleanly(stem):
    """Random byte changes: whatever the verifier lets through, the handlers meet
    with an exception or an import, never a crash."""
    data = (FIXTURES / (stem + ".tflite")).read_bytes()
    rng = np.random.default_rng(17)
    for _ in range(150):
        damaged = bytearray(data)
        for at in rng.integers(0, len(data), 4):
            damaged[at] = rng.integers(0, 256)
        try:
            imported(bytes(damaged))
        except (ValueError, KeyError, IndexError, TypeError):
            pass


def test_random_operands_and_options_fail_cleanly(capsys):
    """Operators with arbitrary extents and option values: each imports or stops
    with a ValueError or KeyError, never a crash or a silent negative extent."""
    rng = np.random.default_rng(29)
    extremes = [-(2**31), -1, 0, 1, 2, 3, 7, 2**31 - 1]

    def value():
        return int(rng.choice(extremes)) if rng.random() < 0.5 else int(rng.integers(1, 6))

    def shape(rank):
        return [value() for _ in range(rank)]

    for _ in range(300):
        kind = rng.choice(["conv", "dw", "pool", "tconv"])
        opts = dict(padding=int(rng.integers(0, 3)), stride_h=value(), stride_w=value())
        if kind in ("conv", "dw"):
            opts.update(dil_h=value(), dil_w=value(), act=int(rng.integers(0, 6)))
            if kind == "dw":
                opts["mult"] = value()
            model = build([("x", shape(int(rng.integers(3, 6))), F32, None, None),
                           ("w", shape(4), F32, None, None), ("b", [1], F32, None, None),
                           ("y", [1], F32, None, None)],
                          [("DEPTHWISE_CONV_2D" if kind == "dw" else "CONV_2D", [0, 1, 2], [3], kind, opts)],
                          inputs=[0, 1, 2])
        elif kind == "pool":
            model = pool_model(shape(4), fh=value(), fw=value(), **opts)
        else:
            model = build([("x", shape(4), F32, None, None), ("w", shape(4), F32, None, None),
                           const("shape", np.array(shape(4), np.int32)), ("y", [1], F32, None, None)],
                          [("TRANSPOSE_CONV", [2, 1, 0], [3], "tconv", opts)], inputs=[0, 1])
        try:
            graph = imported(model).nxgraph
        except (ValueError, KeyError):
            continue
        rec = graph.nodes["y"]
        assert all(d >= 1 for d in rec["output_shape"][1:3]), rec
        if rec["op"] != "transpose_conv":
            assert min(rec["head"] + rec["tail"]) >= 0
    capsys.readouterr()
