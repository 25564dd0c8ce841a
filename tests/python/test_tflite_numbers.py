"""TFLite layers whose converted form once computed something else than the
TFLite interpreter: int8 dense layers followed by sigmoid or tanh, and depthwise
convolutions of a one-channel input. Each file is run by the NumPy evaluator of
OVM files (ovm_reference.py) and compared with the interpreter's output.
"""

import pathlib

import numpy as np
import pytest

import ovm_reference as ref
import tflite_builder
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer

tf = pytest.importorskip("tensorflow")

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "tflite"


def convert(path):
    return bytes(OrvaneExporter(OrvaneOptimizer(str(path)), "net", mem_map=False).run())


def interpreter_output(content, x):
    """The real input the interpreter saw, its real output and the output's step
    (0 for a float output)."""
    it = tf.lite.Interpreter(model_content=content)
    it.allocate_tensors()
    d, o = it.get_input_details()[0], it.get_output_details()[0]
    feed, real = x.astype(np.float32), x
    if d["dtype"] != np.float32:
        s, z = d["quantization"]
        feed = np.clip(np.round(x / s) + z, -128, 127).astype(d["dtype"])
        real = (feed.astype(np.float64) - z) * s
    it.set_tensor(d["index"], feed)
    it.invoke()
    y, step = it.get_tensor(o["index"]).astype(np.float64), 0.0
    if o["dtype"] != np.float32:
        step, z = o["quantization"]
        y = (y - z) * step
    return real, y, step


def run_file(buf, real):
    layers, _, outputs = ref.read_model(buf)
    return ref.run(buf, {0: real})[layers[outputs[0]].name], layers, layers[outputs[0]]


@pytest.mark.parametrize("stem, kind", [("dense_sigmoid_int8", "sigmoid"), ("dense_tanh_int8", "tanh")])
def test_int8_dense_keeps_its_sigmoid_or_tanh_on_the_activations_grid(stem, kind):
    # The Dense output's grid is not the activation's: folded into the dense
    # layer, the activation's values were clipped and rounded on the wrong one.
    path = FIXTURES / (stem + ".tflite")
    content = path.read_bytes()
    x = np.random.default_rng(0).standard_normal((4, 1, 12))
    buf = convert(path)
    for sample in x:
        real, want, step = interpreter_output(content, sample)
        got, layers, out = run_file(buf, real)
        assert np.max(np.abs(got.reshape(want.shape) - want)) <= step + 1e-9, stem
    (dense,) = [l for l in layers if l.kind == "dense"]
    assert ref.activation_of(dense) in (None, "linear")
    assert out.kind != "dense" and out.datatype == "I8" and out.scale.tolist() == [pytest.approx(step)]


def depthwise_with_channel_scale(weights, bias, scale):
    """DEPTHWISE_CONV_2D of a [1, 5, 6, 1] input with multiplier 8, then MUL by a
    constant of one value per output channel."""
    def options(b, table, fields):
        if table == "DepthwiseConv2DOptions":
            b.StartObject(7)
            b.PrependInt32Slot(1, 1, 0)  # stride w
            b.PrependInt32Slot(2, 1, 0)  # stride h
            b.PrependInt32Slot(3, 8, 0)  # depth multiplier
            b.PrependInt32Slot(5, 1, 1)
            b.PrependInt32Slot(6, 1, 1)
            return b.EndObject()
        b.StartObject(1)
        return b.EndObject()

    T, Op = tflite_builder.T, tflite_builder.Op
    return tflite_builder.build(
        [T("x", [1, 5, 6, 1]), T("w", [1, 3, 3, 8], value=weights), T("b", [8], value=bias),
         T("c", [1, 5, 6, 8]), T("m", [8], value=scale), T("y", [1, 5, 6, 8])],
        [Op("DEPTHWISE_CONV_2D", [0, 1, 2], [3], "DepthwiseConv2DOptions"), Op("MUL", [3, 4], [5])],
        fill_options=options, outputs=[5])


def test_one_channel_depthwise_is_a_one_group_convolution(tmp_path):
    # C = 1, M = 8: one group, whose filter a one-group convolution reads as
    # [H, W, in, out]. The int8 file, made by the converter, keeps its scales on
    # the output channels.
    path = FIXTURES / "depthwise_one_channel_int8.tflite"
    buf = convert(path)
    real, want, step = interpreter_output(path.read_bytes(), np.random.default_rng(1).standard_normal((1, 6, 7, 1)))
    got, layers, conv = run_file(buf, real)
    assert np.max(np.abs(got - want)) <= step + 1e-9
    filt = layers[conv.inputs[1]]
    assert conv.kind == "conv2d" and int(conv.data("groups")[0]) == 1
    assert filt.shape == [3, 3, 1, 8] and len(filt.scale) == 8 and filt.axis == 3

    # Float: a per-channel multiplication folded into the convolution scales
    # each output channel by its own value.
    rng = np.random.default_rng(2)
    weights = rng.uniform(-1, 1, (1, 3, 3, 8)).astype(np.float32)
    bias = rng.uniform(-1, 1, 8).astype(np.float32)
    scale = np.arange(1, 9, dtype=np.float32)
    content = depthwise_with_channel_scale(weights, bias, scale)
    path = tmp_path / "depthwise_mul.tflite"
    path.write_bytes(content)
    buf = convert(path)
    real, want, _ = interpreter_output(content, rng.standard_normal((1, 5, 6, 1)))
    got, layers, conv = run_file(buf, real)
    assert [l.kind for l in layers if l.kind not in ("input", "constant")] == ["conv2d"]
    assert layers[conv.inputs[1]].shape == [3, 3, 1, 8]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("stem, shape, kinds", [
    # dense layers whose sigmoid (worked out in float) and tanh each keep their own grid
    ("dense_chain_int8", (1, 12), ["dense", "dense", "exp", "add", "divide", "dense", "tanh"]),
    # one group per channel, eight filters each, then a 1x1 convolution
    ("depthwise_three_channels_int8", (1, 6, 7, 3), ["conv2d", "conv2d", "tanh"]),
    # a one-channel input with two filters: a one-group convolution
    ("depthwise_multiplier_2_int8", (1, 6, 7, 1), ["conv2d", "exp", "add", "divide"]),
])
def test_int8_keras_chains_agree_with_the_interpreter(stem, shape, kinds):
    path = FIXTURES / (stem + ".tflite")
    content = path.read_bytes()
    buf = convert(path)
    for seed in range(3):
        real, want, step = interpreter_output(content, np.random.default_rng(seed).standard_normal(shape))
        got, layers, out = run_file(buf, real)
        assert np.max(np.abs(got.reshape(want.shape) - want)) <= step + 1e-9, (stem, seed)
    assert [l.kind for l in layers if l.kind not in ("input", "constant", "quant", "dequant")] == kinds


# (the cut tensor's stored shape and shape signature, default_shape, the file's input shape or the refusal)
TFLITE_CUT_INPUTS = {
    "stated": ([1, 6, 5, 3], None, None, [1, 6, 5, 3]),
    "stated_not_the_default": ([1, 6, 5, 3], None, [1, 224, 224, 3], [1, 6, 5, 3]),
    "open_extents": ([1, 1, 1, 3], [1, -1, -1, 3], [1, 6, 5, 3], [1, 6, 5, 3]),
    # a default that contradicts a stated extent: the stated one is kept, and a warning says so
    "contradiction": ([1, 1, 1, 3], [1, -1, -1, 3], [1, 6, 5, 4], [1, 6, 5, 3]),
}


@pytest.mark.parametrize("shape, signature, default_shape, result", TFLITE_CUT_INPUTS.values(),
                         ids=TFLITE_CUT_INPUTS.keys())
def test_a_cut_input_takes_the_shape_the_tensor_states(tmp_path, shape, signature, default_shape, result):
    # x -> RELU -> t -> TANH -> y, cut at t: where x >= 0, t is x.
    T, Op = tflite_builder.T, tflite_builder.Op
    content = tflite_builder.build([T("x", [1, 6, 5, 3]), T("t", shape, signature=signature), T("y", [1, 6, 5, 3])],
                                   [Op("RELU", [0], [1]), Op("TANH", [1], [2])], outputs=[2])
    path = tmp_path / "m.tflite"
    path.write_bytes(content)
    options = {"subgraph_names": [["t"], ["y"]]}
    if default_shape is not None:
        options["default_shape"] = default_shape
    if isinstance(result, str):
        with pytest.raises(ValueError) as err:
            OrvaneOptimizer(str(path), **options)
        assert str(err.value) == result.format(path=path)
        return
    buf = bytes(OrvaneExporter(OrvaneOptimizer(str(path), **options), "net", mem_map=False).run())
    layers, inputs, _ = ref.read_model(buf)
    assert layers[inputs[0]].shape == result
    x = np.abs(np.random.default_rng(4).standard_normal((1, 6, 5, 3))).astype(np.float32)
    real, want, _ = interpreter_output(content, x)
    got, _, _ = run_file(buf, real)
    np.testing.assert_allclose(got.reshape(want.shape), want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("f_shape, cut, default_shape, shapes, warned", [
    # two inputs stating different channels: each keeps its own, the one the default contradicts is warned of
    ([1, 32, -1, -1], [], [1, 2, 8, 8], [[1, 2, 8, 8], [1, 32, 8, 8]], ["f"]),
    # a default of another number of extents leaves them as without a default, and is warned of
    ([1, 32, -1, -1], [], [1, 8, 8], [[1, 2, 224, 224], [1, 32, 224, 224]], ["y", "f"]),
    # an input and a cut input of other ranks: each takes what the default has for it
    ([1, -1, 2], ["t"], [1, 8, 2], [[1, 8, 2]], ["y"]),
])
def test_inputs_of_different_extents_each_take_the_default_on_their_own(tmp_path, capsys, f_shape, cut,
                                                                        default_shape, shapes, warned):
    T, Op = tflite_builder.T, tflite_builder.Op
    ones = [1 if n < 0 else n for n in f_shape]
    content = tflite_builder.build(
        [T("y", [1, 2, 1, 1], signature=[1, 2, -1, -1]), T("f", ones, signature=f_shape),
         T("t", ones, signature=f_shape), T("z", ones)],
        [Op("RELU", [1], [2]), Op("TANH", [2], [3])], inputs=[0, 1], outputs=[3])
    path = tmp_path / "m.tflite"
    path.write_bytes(content)
    capsys.readouterr()
    opt = OrvaneOptimizer(str(path), subgraph_names=[cut, []], default_shape=default_shape)
    graph = opt.ox_nx_graph
    # y, which the cut at t leaves unread, is no input of the part converted.
    assert [graph.nodes[n]["output_shape"] for n in opt.importer.filled_inputs if n in graph] == shapes
    out = capsys.readouterr().out.splitlines()
    assert [l.split("'")[1] for l in out if l.startswith("WARNING: TFLite")] == warned


# (the input's stored shape and shape signature, options, the file's input shape or the refusal, the line printed)
TFLITE_OPEN_INPUTS = {
    # a batch given is written as given; without one the stored batch stands
    "batch_given": ([1, 6, 5, 3], [-1, 6, 5, 3], {"default_shape": [2, 6, 5, 3]}, [2, 6, 5, 3], "provided"),
    "batch_open": ([1, 6, 5, 3], [-1, 6, 5, 3], {}, [1, 6, 5, 3],
                   "[-1, 6, 5, 3], using [1,6,5,3]: the extents it states, and those of the default shape "
                   "[1,224,224,3] where it leaves them open."),
    # the built-in default fills what the model leaves open, and gives way to what it states
    "built_in": ([1, 1, 1, 3], [-1, -1, -1, 3], {}, [1, 224, 224, 3], ", using the built-in default shape "
                 "[1,224,224,3]."),
    "built_in_gives_way": ([1, 3, 1, 1], [1, 3, -1, -1], {}, [1, 3, 224, 224],
                           "[1, 3, -1, -1], using [1,3,224,224]: the extents it states, and those of the default "
                           "shape [1,224,224,3] where it leaves them open."),
    # a default of another number of extents gives its extents by position
    "built_in_of_another_rank": ([1, 1, 10], [1, -1, 10], {}, [1, 224, 10],
                                 "[1, -1, 10], using [1,224,10]: the extents it states, and the default's extents at "
                                 "their positions (1 past its last) where it leaves them open, as the default shape "
                                 "[1,224,224,3] has 4 extents, not 3; give a default shape of 3 extents to choose "
                                 "them."),
    # a default given in the other layout is read so where that keeps the stated channels, and the line says so
    "given_in_the_other_layout": ([1, 1, 1, 3], [-1, -1, -1, 3], {"default_shape": [1, 3, 64, 64]}, [1, 64, 64, 3],
                                  "[-1, -1, -1, 3], using [1,64,64,3]: the extents it states, and those of the default "
                                  "shape [1,3,64,64] where it leaves them open, the default read channels first to "
                                  "keep the 3 channels the input states."),
    # a default given that contradicts a stated extent of an input with open ones, the batch among them: the stated
    # extents are kept and a warning says so (the line names none)
    "given_contradicting": ([1, 3, 8, 8], [-1, 3, 8, 8], {"default_shape": [1, 8, 8, 3]}, [1, 3, 8, 8], None),
    # where the input states every extent, or the default has another number of extents, the model's shape stands
    "given_to_a_stated_input": ([1, 6, 5, 3], None, {"default_shape": [1, 8, 8, 3]}, [1, 6, 5, 3], None),
    "given_of_another_rank": ([1, 10], [-1, 10], {"default_shape": [1, 8, 8, 3]}, [1, 10], None),
}


@pytest.mark.parametrize("shape, signature, options, result, line", TFLITE_OPEN_INPUTS.values(),
                         ids=TFLITE_OPEN_INPUTS.keys())
def test_graph_inputs_take_the_batch_or_the_default_shape(tmp_path, capsys, shape, signature, options, result, line):
    T, Op = tflite_builder.T, tflite_builder.Op
    content = tflite_builder.build([T("x", shape, signature=signature), T("y", shape)], [Op("TANH", [0], [1])],
                                   outputs=[1])
    path = tmp_path / "m.tflite"
    path.write_bytes(content)
    if isinstance(result, str):
        with pytest.raises(ValueError) as err:
            OrvaneOptimizer(str(path), **options)
        assert str(err.value) == result.format(path=path)
        return
    capsys.readouterr()
    buf = bytes(OrvaneExporter(OrvaneOptimizer(str(path), **options), "net", mem_map=False).run())
    used = [l for l in capsys.readouterr().out.splitlines() if "definitive input shape" in l]
    if line is None:
        assert used == []
    else:
        text = ", using default shape provided of %s." % str(result).replace(" ", "") if line == "provided" else \
            line if line.startswith(",") else " " + line
        assert used == ["The TFLite model does not have a definitive input shape for input x" + text]
    layers, inputs, _ = ref.read_model(buf)
    assert layers[inputs[0]].shape == result
    x = np.random.default_rng(5).standard_normal(result).astype(np.float32)
    it = tf.lite.Interpreter(model_content=content)
    it.resize_tensor_input(it.get_input_details()[0]["index"], result)
    it.allocate_tensors()
    it.set_tensor(it.get_input_details()[0]["index"], x)
    it.invoke()
    want = it.get_tensor(it.get_output_details()[0]["index"])
    got, _, _ = run_file(buf, x)
    np.testing.assert_allclose(got.reshape(want.shape), want, rtol=1e-5, atol=1e-6)
