"""Converted models compute what their source computes.

Small models made by TensorFlow (Keras layers converted to TFLite, float and int8)
and by onnx.helper are converted end to end, run by the NumPy evaluator of OVM
files (ovm_reference.py) and compared, layer by layer by name, with the TFLite
interpreter or onnxruntime on a seeded random input. Float layers must agree to a
relative 1e-4; an int8 layer, computed from the interpreter's own inputs to it,
within two quantization steps. The first layer that disagrees is named.
"""

import numpy as np
import pytest

import ovm_reference as ref
import tflite_builder
from model_cache import app_model, to_tflite
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer

tf = pytest.importorskip("tensorflow")
keras = tf.keras

FLOAT_TOLERANCE = 1e-4
INT8_STEPS = 2


def convert(path, **options):
    return bytes(OrvaneExporter(OrvaneOptimizer(path, **options), "net", mem_map=False).run())


def compare(buf, reference, steps=None, aligned=lambda name, value, shape: value, forced=None, x=None,
            expect=()):
    """Checks every layer the reference also computed; returns the names compared."""
    got = ref.run(buf, {0: x}, forced=forced)
    layers = {l.name: l for l in ref.read_model(buf)[0]}
    compared = []
    for name, layer in layers.items():
        if layer.kind in ("constant", "input") or name not in reference or name not in got:
            continue
        want = aligned(name, reference[name], layer.shape)
        if want is None:
            continue
        have = got[name]
        if have.shape != want.shape and [d for d in have.shape if d != 1] == [d for d in want.shape if d != 1]:
            want = want.reshape(have.shape)  # the same values, kept with their unit axes
        assert have.shape == want.shape, (name, have.shape, want.shape)
        err = float(np.max(np.abs(have - want))) if have.size else 0.0
        if layer.quantized:
            step = max(ref.step_of(layer), steps.get(name, 0.0) if steps else 0.0)
            assert err <= INT8_STEPS * step + 1e-9, "first wrong layer: %s %s, off by %.3g steps" % (
                layer.kind, name, err / step)
        else:
            bound = FLOAT_TOLERANCE * max(float(np.max(np.abs(want))) if want.size else 0.0, 1e-3)
            assert err <= bound, "first wrong layer: %s %s, off by %.3g (largest value %.3g)" % (
                layer.kind, name, err, float(np.max(np.abs(want))))
        compared.append(name)
    for name in expect:
        assert name in compared, name
    return compared


# --- TFLite ------------------------------------------------------------------------------------------


def tflite_reference(content, x):
    """Every tensor the interpreter computed, as real values, with its quantization step."""
    it = tf.lite.Interpreter(model_content=content, experimental_preserve_all_tensors=True)
    d = it.get_input_details()[0]
    if list(d["shape"]) != list(x.shape):
        it.resize_tensor_input(d["index"], list(x.shape))
    it.allocate_tensors()
    d = it.get_input_details()[0]
    feed, real = x.astype(np.float32), x.astype(np.float64)
    if d["dtype"] != np.float32:
        s, z = d["quantization"]
        info = np.iinfo(d["dtype"])
        feed = np.clip(np.round(x / s) + z, info.min, info.max).astype(d["dtype"])
        real = (feed.astype(np.float64) - z) * s
    it.set_tensor(d["index"], feed)
    it.invoke()
    values, steps = {}, {}
    for t in it.get_tensor_details():
        try:
            v = it.get_tensor(t["index"])
        except ValueError:
            continue
        s, z = t["quantization"]
        if v.dtype == np.float32 or not s:
            values[t["name"]] = v.astype(np.float64)
        else:
            values[t["name"]] = (v.astype(np.float64) - z) * s
            steps[t["name"]] = s
    out = it.get_output_details()[0]["name"]
    return real, values, steps, out, activation_outputs(it)


TFLITE_ACTIVATIONS = {"RELU": "relu", "RELU6": "relu6", "LOGISTIC": "sigmoid", "TANH": "tanh"}


def activation_outputs(it):
    """{tensor name: (activation, name of its output)} for each tensor whose only
    reader is an activation operator."""
    names = {t["index"]: t["name"] for t in it.get_tensor_details()}
    readers = {}
    for op in it._get_ops_details():
        for i in op["inputs"]:
            readers.setdefault(i, []).append(op)
    return {names[i]: (TFLITE_ACTIVATIONS[ops[0]["op_name"]], names[ops[0]["outputs"][0]])
            for i, ops in readers.items() if len(ops) == 1 and ops[0]["op_name"] in TFLITE_ACTIVATIONS}


def absorbed_activations(buf, values, activations):
    """The reference with each layer that absorbed the activation behind it
    compared with that activation's output: the layer keeps its own name."""
    values = dict(values)
    for layer in ref.read_model(buf)[0]:
        act = ref.activation_of(layer) if "activation" in layer.params else None
        if act not in (None, "linear") and activations.get(layer.name, (None,))[0] == act:
            values[layer.name] = values[activations[layer.name][1]]
    return values


def check_tflite(tmp_path, model, int8, shape, seed=0, **options):
    return check_tflite_bytes(tmp_path, to_tflite(model, int8, shape), int8, shape, seed, **options)


def check_tflite_bytes(tmp_path, content, int8, shape, seed=0, **options):
    path = str(tmp_path / ("int8.tflite" if int8 else "float.tflite"))
    with open(path, "wb") as f:
        f.write(content)
    x = np.random.default_rng(seed).standard_normal(shape)
    real, values, steps, out, activations = tflite_reference(content, x)
    buf = convert(path, **options)
    values = absorbed_activations(buf, values, activations)
    forced = values if int8 else None
    compared = compare(buf, values, steps=steps, forced=forced, x=real, expect=[out])
    if int8:
        # The chained run, from the input alone, still lands near the interpreter's output.
        chained = ref.run(buf, {0: real})[out]
        assert np.max(np.abs(chained - values[out])) <= 8 * steps[out], out
    return compared


def inputs(shape):
    return keras.Input(shape=shape[1:], batch_size=shape[0])


def seeded(model, seed=3):
    """Random non-zero weights everywhere (Keras starts some at zero or one)."""
    rng = np.random.default_rng(seed)
    model.set_weights([rng.uniform(0.2, 1.0, w.shape).astype(np.float32) * rng.choice([-1, 1], w.shape)
                       if "variance" not in v.name else rng.uniform(0.5, 1.5, w.shape).astype(np.float32)
                       for v, w in zip(model.weights, model.get_weights())])
    return model


L = keras.layers


def conv_model(shape):
    x = inputs(shape)
    a = L.Conv2D(6, 3, padding="same", activation="relu")(x)
    b = L.DepthwiseConv2D(3, padding="same", activation="relu6")(a)
    c = L.Conv2D(5, 3, strides=2, padding="same")(b)
    d = L.Conv2D(4, 3, dilation_rate=2, padding="valid")(b)
    return keras.Model(x, [L.Concatenate()([L.Flatten()(c), L.Flatten()(d)])])


def tconv_model(shape):
    # Kernel 3, stride 2, 7x7 to 14x14: an odd total padding per axis.
    x = inputs(shape)
    return keras.Model(x, L.Conv2DTranspose(4, 3, strides=2, padding="same")(x))


def tconv_even_model(shape):
    x = inputs(shape)
    return keras.Model(x, L.Conv2DTranspose(3, 4, strides=2, padding="same", activation="relu")(x))


def pool_model(shape):
    x = inputs(shape)
    a = L.MaxPooling2D(3, strides=2, padding="same")(x)
    b = L.AveragePooling2D(3, strides=2, padding="same")(x)
    c = L.AveragePooling2D(2)(x)
    return keras.Model(x, [L.Concatenate()([L.Flatten()(a), L.Flatten()(b), L.Flatten()(c)])])


def padded_pool_model(shape):
    # Explicit zero padding before pooling: the zeros take part in the max and in
    # the average's count, unlike a pool's own padding.
    x = L.Conv2D(3, 1)(inputs_ := inputs(shape))
    a = L.AveragePooling2D(3, strides=1)(L.ZeroPadding2D(1)(x))
    m = L.MaxPooling2D(2, strides=1)(L.ZeroPadding2D((1, 2))(x))
    return keras.Model(inputs_, [L.Concatenate()([L.Flatten()(a), L.Flatten()(m)])])


def dense_model(shape):
    x = inputs(shape)
    h = L.Dense(7, activation="relu")(L.Flatten()(x))
    return keras.Model(x, L.Dense(5)(h))


def elementwise_model(shape):
    x = inputs(shape)
    a = L.Conv2D(4, 1)(x)
    s = L.Activation("sigmoid")(a)
    t = L.Activation("tanh")(x)
    m = L.Multiply()([s, t])
    p = L.Add()([m, x])
    q = L.Subtract()([p, a])
    r = L.LeakyReLU(0.2)(q)
    u = L.PReLU(shared_axes=[1, 2])(r)
    return keras.Model(x, u)


def swish_model(shape):
    x = inputs(shape)
    a = L.Conv2D(4, 1)(x)
    h = L.Lambda(lambda t: t * tf.nn.relu6(t + 3) / 6)(a)
    w = L.Activation("swish")(a)
    return keras.Model(x, L.Add()([h, w]))


def shape_model(shape):
    x = inputs(shape)
    p = L.ZeroPadding2D(((1, 0), (2, 1)))(x)
    c = L.Cropping2D(((1, 1), (0, 2)))(p)
    t = L.Permute((2, 1, 3))(c)
    r = L.Reshape((-1, 4))(t)
    m = L.GlobalAveragePooling2D()(x)
    s = L.Softmax()(r)
    return keras.Model(x, [L.Concatenate()([L.Flatten()(s), m])])


def resize_model(shape):
    x = inputs(shape)
    n = L.Resizing(2 * shape[1], 2 * shape[2], interpolation="nearest")(x)
    b = L.Resizing(2 * shape[1], 2 * shape[2], interpolation="bilinear")(x)
    d = L.Resizing(shape[1] - 2, shape[2] - 1, interpolation="bilinear")(x)
    return keras.Model(x, [L.Concatenate()([L.Flatten()(L.Add()([n, b])), L.Flatten()(d)])])


def unary_model(shape):
    x = inputs(shape)
    a = L.Conv2D(4, 1)(x)
    f = L.Lambda
    outs = [f(tf.abs)(a), f(lambda v: tf.sqrt(tf.abs(v) + 0.5))(a), f(tf.exp)(a), L.ReLU()(a),
            L.ReLU(6.0)(a), f(lambda v: v / (tf.abs(v) + 1.0))(a)]
    return keras.Model(x, L.Concatenate()(outs))


def slicing_model(shape):
    x = inputs(shape)
    a = L.Conv2D(6, 1)(x)
    f = L.Lambda
    p, q, r = f(lambda v: tf.split(v, 3, axis=-1))(a)
    u, w = f(lambda v: tf.split(v, [2, 4], axis=-1))(a)
    split = L.Concatenate()([L.Add()([p, q]), r, L.Multiply()([u, w[..., :2]])])
    stacked = f(lambda v: tf.stack(tf.unstack(v, axis=1), axis=2))(a)
    squeezed = f(lambda v: tf.expand_dims(tf.squeeze(v[:, :1], axis=1), 1))(a)
    cut = f(lambda v: tf.slice(v, [0, 1, 2, 0], [1, 3, 2, 3]))(a)
    return keras.Model(x, [L.Concatenate()([L.Flatten()(v) for v in (split, stacked, squeezed, cut)])])


def any_size_model(shape):
    # Made for any image size: the file stores placeholder extents for the input.
    x = keras.Input(shape=(None, None, shape[3]), batch_size=1)
    return keras.Model(x, L.Conv2D(4, 3, strides=2, padding="same", activation="relu")(x))


def batchnorm_model(shape):
    x = inputs(shape)
    return keras.Model(x, L.BatchNormalization()(L.Conv2D(4, 3)(x)))


TFLITE_MODELS = [
    ("conv", conv_model, (1, 9, 10, 3), {}),
    ("transpose_conv_odd_padding", tconv_model, (1, 7, 7, 3), {}),
    ("transpose_conv_even_padding", tconv_even_model, (1, 5, 6, 2), {}),
    ("pool", pool_model, (1, 9, 10, 3), {}),
    ("padded_pool", padded_pool_model, (1, 6, 7, 3), {}),
    ("dense", dense_model, (1, 4, 5, 3), {}),
    ("elementwise", elementwise_model, (1, 6, 7, 4), {}),
    ("swish", swish_model, (1, 6, 7, 3), {}),
    ("shape", shape_model, (1, 6, 7, 4), {}),
    ("resize", resize_model, (1, 5, 6, 3), {}),
    ("batchnorm", batchnorm_model, (1, 7, 8, 3), {}),
    # ABS, SQRT, EXP, RELU, RELU6, DIV.
    ("unary", unary_model, (1, 6, 7, 3), {}),
    # SPLIT, SPLIT_V, PACK, UNPACK, SQUEEZE, EXPAND_DIMS, SLICE.
    ("slicing", slicing_model, (1, 6, 7, 3), {}),
    ("any_size_input", any_size_model, (1, 12, 14, 3), dict(default_shape=[1, 12, 14, 3])),
]


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("name, build, shape, options", TFLITE_MODELS, ids=[m[0] for m in TFLITE_MODELS])
def test_tflite_layers_compute_what_the_interpreter_computes(tmp_path, name, build, shape, options, int8):
    keras.utils.set_random_seed(0)
    check_tflite(tmp_path, seeded(build(shape)), int8, shape, **options)


def conv_options(b, table, fields):
    """Conv2DOptions or TransposeConvOptions: padding, stride w, stride h (slots 0-2)."""
    b.StartObject(6)
    b.PrependInt8Slot(0, fields.get("padding", 0), 0)
    b.PrependInt32Slot(1, 1, 0)
    b.PrependInt32Slot(2, 1, 0)
    if table == "Conv2DOptions":
        b.PrependInt32Slot(4, 1, 1)
        b.PrependInt32Slot(5, 1, 1)
    return b.EndObject()


def shared_filter_models():
    """Hand-built files whose one filter tensor another operator reads too."""
    rng = np.random.default_rng(6)
    w = rng.uniform(-1, 1, (4, 3, 3, 4)).astype(np.float32)
    zeros = np.zeros(4, np.float32)
    added = tflite_builder.build(
        [tflite_builder.T("x", [4, 3, 3, 4]), tflite_builder.T("w", [4, 3, 3, 4], value=w),
         tflite_builder.T("b", [4], value=zeros), tflite_builder.T("c", [4, 1, 1, 4]),
         tflite_builder.T("s", [4, 3, 3, 4]), tflite_builder.T("c2", [4, 3, 3, 4])],
        [tflite_builder.Op("CONV_2D", [0, 1, 2], [3], "Conv2DOptions", padding=1),
         tflite_builder.Op("ADD", [0, 1], [4]),
         tflite_builder.Op("CONV_2D", [0, 1, 2], [5], "Conv2DOptions")], fill_options=conv_options)
    turned = tflite_builder.build(
        [tflite_builder.T("x", [1, 5, 5, 4]), tflite_builder.T("w", [4, 3, 3, 4], value=w),
         tflite_builder.T("b", [4], value=zeros), tflite_builder.T("c", [1, 5, 5, 4]),
         tflite_builder.T("size", [4], "int32", value=[1, 5, 5, 4]), tflite_builder.T("y", [1, 5, 5, 4])],
        [tflite_builder.Op("CONV_2D", [0, 1, 2], [3], "Conv2DOptions"),
         tflite_builder.Op("TRANSPOSE_CONV", [4, 1, 3], [5], "TransposeConvOptions")], fill_options=conv_options)
    return [("filter_also_added", added, (4, 3, 3, 4), "s"), ("filter_of_conv_and_transpose_conv", turned,
                                                               (1, 5, 5, 4), "y")]


SHARED_FILTER_MODELS = shared_filter_models()


@pytest.mark.parametrize("name, content, shape, last", SHARED_FILTER_MODELS, ids=[m[0] for m in SHARED_FILTER_MODELS])
def test_tflite_filter_buffer_read_by_another_operator(tmp_path, name, content, shape, last):
    compared = check_tflite_bytes(tmp_path, content, False, shape)
    assert {"c", last} <= set(compared)


def test_input_made_for_any_size_takes_the_default_shape(tmp_path, capsys):
    model = seeded(any_size_model((1, 12, 14, 3)))
    path = str(tmp_path / "any_size.tflite")
    with open(path, "wb") as f:
        f.write(to_tflite(model, False, (1, 12, 14, 3)))
    capsys.readouterr()
    convert(path, default_shape=[1, 12, 14, 3])
    line = capsys.readouterr().out.splitlines()[0]
    assert line.startswith("The TFLite model does not have a definitive input shape for input ")
    assert line.endswith(", using default shape provided of [1,12,14,3].")
    # A default that contradicts a stated extent keeps what the input states, one of
    # another number of extents converts it as without a default; either is warned
    # of. An extent below 1 is refused.
    for default, shape, why in (([1, 12, 14, 4], [1, 12, 14, 3], "contradicts"),
                                ([1, 12, 14], [1, 224, 224, 3], "has 3 extents, not 4")):
        layers, inputs_, _ = ref.read_model(convert(path, default_shape=default))
        assert layers[inputs_[0]].shape == shape
        (warning,) = [l for l in capsys.readouterr().out.splitlines() if l.startswith("WARNING: TFLite input")]
        assert "states the extents [1, -1, -1, 3]" in warning and why in warning
    with pytest.raises(ValueError, match="the default shape \\[1, 0, 14, 3\\] has the extent 0, which the open "
                                         "extents of TFLite input .* \\[1, -1, -1, 3\\] cannot take"):
        convert(path, default_shape=[1, 0, 14, 3])
    # Without a default the stored placeholder extents stay.
    layers, inputs_, _ = ref.read_model(convert(path, default_shape=[]))
    assert layers[inputs_[0]].shape == [1, 1, 1, 3]


# --- ONNX --------------------------------------------------------------------------------------------

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


def onnx_model(nodes, x_shape, initializers, opset=13, domains=(), int8=(), outputs=None):
    """A float model from its nodes; every node output (or each of `outputs`) is
    a graph output, so the runtime reports each layer's value."""
    rng = np.random.default_rng(5)
    inits = [numpy_helper.from_array(rng.uniform(-1, 1, s).astype(np.float32) if isinstance(s, tuple)
                                     else np.asarray(s), n) for n, s in initializers.items()]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)] +
                              [helper.make_opsetid(d, 1) for d in domains])
    model.ir_version = 7
    inferred = onnx.shape_inference.infer_shapes(model, strict_mode=not domains)
    del model.graph.output[:]
    for node in nodes:
        for name in node.output:
            if outputs is not None and name not in outputs:
                continue
            found = [v for v in list(inferred.graph.value_info) + list(inferred.graph.output) if v.name == name]
            model.graph.output.append(found[0] if found and found[0].type.tensor_type.HasField("shape")
                                      else helper.make_tensor_value_info(
                                          name, TensorProto.INT8 if name in int8 else TensorProto.FLOAT, None))
    if not domains:  # the checker knows no contributed operators
        onnx.checker.check_model(model)
    return model


ACTIVATIONS = ("Relu", "Clip", "Tanh", "Sigmoid")


def onnx_reference(model, x):
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    names = [o.name for o in sess.get_outputs()]
    values = dict(zip(names, sess.run(names, {"x": x.astype(np.float32)})))
    # A layer that absorbed the activation behind it keeps its name and computes
    # the activation's output.
    consumers = {}
    for node in model.graph.node:
        for i in node.input:
            consumers.setdefault(i, []).append(node)
    fused = {}
    for node in model.graph.node:
        after = consumers.get(node.output[0], [])
        if node.op_type in ("Conv", "ConvTranspose", "Gemm") and len(after) == 1 \
                and after[0].op_type in ACTIVATIONS:
            fused[node.output[0]] = values[after[0].output[0]]
    # Integer results are stored values, not the reals they stand for: the
    # dequantized layer behind them is compared instead.
    return {k: v.astype(np.float64) for k, v in values.items() if v.dtype == np.float32}, fused


def nchw_aligned(name, value, shape):
    if list(value.shape) == list(shape):
        return value
    if value.ndim == 4 and list(value.transpose(0, 2, 3, 1).shape) == list(shape):
        return value.transpose(0, 2, 3, 1)
    return None


def check_onnx(tmp_path, model, x_shape, expect=("y",)):
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    x = np.random.default_rng(2).standard_normal(x_shape)
    values, fused = onnx_reference(model, x)
    buf = convert(path)
    layers = {l.name: l for l in ref.read_model(buf)[0]}
    reference = dict(values)
    # A batch normalization becomes a multiply that keeps its name and an add
    # behind it that computes its result: the name holds only the first step.
    for node in model.graph.node:
        if node.op_type == "BatchNormalization" and layers.get(node.output[0]) is not None \
                and layers[node.output[0]].kind != "batchnorm":
            del reference[node.output[0]]
    for name, v in fused.items():
        if ref.activation_of(layers[name]) not in (None, "linear") if name in layers else False:
            reference[name] = v
    layers_in = [l for l in layers.values() if l.kind == "input"]
    feed = x.transpose(0, 2, 3, 1) if list(layers_in[0].shape) != list(x_shape) else x
    return compare(buf, reference, aligned=nchw_aligned, x=feed, expect=expect)


N = helper.make_node


def conv_nodes():
    return [N("Conv", ["x", "w", "b"], ["c"], pads=[1, 0, 2, 1], strides=[1, 2]), N("Relu", ["c"], ["r"]),
            N("Conv", ["r", "wg"], ["g"], group=2, kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
            N("ConvTranspose", ["g", "wt", "bt"], ["t"], strides=[2, 2], pads=[1, 0, 0, 1]),
            N("ConvTranspose", ["t", "ws"], ["y"], kernel_shape=[2, 2])]


ONNX_MODELS = [
    # Transposed convolutions with in != out and in == out channels.
    ("conv", lambda: onnx_model(conv_nodes(), [1, 3, 6, 8],
                                {"w": (4, 3, 3, 2), "b": (4,), "wg": (6, 2, 3, 3), "wt": (6, 5, 3, 3),
                                 "bt": (5,), "ws": (5, 5, 2, 2)}), [1, 3, 6, 8]),
    # Softmax without axis: the operator set's default (flattening before 13).
    ("softmax_opset11", lambda: onnx_model([N("Conv", ["x", "w"], ["c"]), N("Softmax", ["c"], ["y"])],
                                           [1, 3, 4, 5], {"w": (6, 3, 1, 1)}, opset=11), [1, 3, 4, 5]),
    ("softmax_opset13", lambda: onnx_model([N("Conv", ["x", "w"], ["c"]), N("Softmax", ["c"], ["y"])],
                                           [1, 3, 4, 5], {"w": (6, 3, 1, 1)}), [1, 3, 4, 5]),
    ("softmax_2d_opset11", lambda: onnx_model([N("Flatten", ["x"], ["f"]), N("Gemm", ["f", "w", "b"], ["g"]),
                                               N("Softmax", ["g"], ["y"])], [1, 2, 3, 4],
                                              {"w": (24, 7), "b": (7,)}, opset=11), [1, 2, 3, 4]),
    # Average pooling that counts the padding, and one that does not.
    ("avg_pool_count_pad", lambda: onnx_model(
        [N("Conv", ["x", "w"], ["c"]),
         N("AveragePool", ["c"], ["p"], kernel_shape=[3, 3], pads=[1, 1, 2, 0], count_include_pad=1),
         N("AveragePool", ["c"], ["q"], kernel_shape=[3, 2], strides=[2, 2], auto_pad="SAME_UPPER",
           count_include_pad=1),
         N("AveragePool", ["c"], ["r"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
         N("Flatten", ["p"], ["fp"]), N("Flatten", ["q"], ["fq"]), N("Flatten", ["r"], ["fr"]),
         N("Concat", ["fp", "fq", "fr"], ["y"], axis=1)], [1, 3, 7, 6], {"w": (4, 3, 1, 1)}), [1, 3, 7, 6]),
    # No convolution: pooling, batch normalization and resize on NCHW data.
    ("no_conv", lambda: onnx_model(
        [N("MaxPool", ["x"], ["m"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]),
         N("BatchNormalization", ["m", "s", "o", "mu", "var"], ["bn"]),
         N("Resize", ["bn", "", "scales"], ["rs"], mode="nearest"),
         N("AveragePool", ["rs"], ["y"], kernel_shape=[2, 2], strides=[2, 2])],
        [1, 3, 8, 10], {"s": (3,), "o": (3,), "mu": (3,), "var": np.array([0.5, 1.0, 2.0], np.float32),
                        "scales": np.array([1, 1, 2, 2], np.float32)}), [1, 3, 8, 10]),
    # Quantized average pooling with SAME padding, read like the float pooling.
    ("qlinear_avg_pool", lambda: onnx_model(
        [N("QuantizeLinear", ["x", "s", "z"], ["q"]),
         N("QLinearAveragePool", ["q", "s", "z", "s2", "z2"], ["p"], domain="com.microsoft", kernel_shape=[3, 3],
           strides=[2, 2], auto_pad="SAME_UPPER"),
         N("DequantizeLinear", ["p", "s2", "z2"], ["y"])],
        [1, 3, 7, 8], {"s": np.array(0.02, np.float32), "z": np.array(3, np.int8),
                       "s2": np.array(0.01, np.float32), "z2": np.array(-2, np.int8)}, domains=["com.microsoft"],
        int8=["q", "p"]),
     [1, 3, 7, 8]),
    ("math", lambda: onnx_model(
        [N("Mul", ["x", "x"], ["sq"]), N("Exp", ["x"], ["e"]), N("Log", ["e"], ["lg"]),
         N("Pow", ["sq", "two"], ["pw"]), N("Div", ["pw", "e"], ["dv"]), N("Add", ["dv", "lg"], ["ad"]),
         N("Transpose", ["ad"], ["t"], perm=[0, 1, 3, 2]), N("MatMul", ["ad", "t"], ["mm"]),
         N("ReduceMean", ["mm"], ["rm"], axes=[3], keepdims=1), N("Concat", ["mm", "rm"], ["y"], axis=3)],
        [1, 3, 4, 5], {"two": np.array([2.0], np.float32)}), [1, 3, 4, 5]),
    # A recurrent layer, expanded into dense and element-wise layers per step.
    ("gru", lambda: onnx_model([N("GRU", ["x", "W", "R", "B", "", "h0"], ["seq", "y"], hidden_size=4)], [5, 1, 3],
                               {"W": (1, 12, 3), "R": (1, 12, 4), "B": (1, 24), "h0": (1, 1, 4)}), [5, 1, 3]),
    ("gru_linear_before_reset", lambda: onnx_model(
        [N("GRU", ["x", "W", "R", "B", "", "h0"], ["seq", "y"], hidden_size=4, linear_before_reset=1)], [5, 1, 3],
        {"W": (1, 12, 3), "R": (1, 12, 4), "B": (1, 24), "h0": (1, 1, 4)}), [5, 1, 3]),
    ("dense_and_shape", lambda: onnx_model(
        [N("Conv", ["x", "w"], ["c"]), N("Sigmoid", ["c"], ["s"]), N("Mul", ["c", "s"], ["m"]),
         N("GlobalAveragePool", ["m"], ["gap"]), N("Transpose", ["m"], ["tr"], perm=[0, 2, 3, 1]),
         N("ReduceMean", ["tr"], ["rm"], axes=[1, 2], keepdims=0), N("Flatten", ["gap"], ["fg"]),
         N("Add", ["fg", "rm"], ["a"]), N("Gemm", ["a", "wg", "bg"], ["g"], transB=1), N("LeakyRelu", ["g"], ["y"],
                                                                                          alpha=0.3)],
        [1, 3, 5, 6], {"w": (4, 3, 3, 3), "wg": (7, 4), "bg": (7,)}), [1, 3, 5, 6]),
]


@pytest.mark.parametrize("name, build, x_shape", ONNX_MODELS, ids=[m[0] for m in ONNX_MODELS])
def test_onnx_layers_compute_what_onnxruntime_computes(tmp_path, name, build, x_shape):
    check_onnx(tmp_path, build(), x_shape)


def transposes(*names_and_perms):
    """A chain of Transpose nodes from `c`: (output name, perm) each."""
    nodes, source = [], "c"
    for name, perm in names_and_perms:
        nodes.append(N("Transpose", [source], [name], perm=perm))
        source = name
    return nodes


def shared_int8(shape, seed=4):
    return np.random.default_rng(seed).integers(-100, 100, shape).astype(np.int8)


# Valid graphs of unusual shape; each names what it holds to.
UNUSUAL_ONNX = [
    # Outputs between transposes that cancel keep their layers and their numbers.
    ("outputs_inside_cancelling_pairs", lambda: onnx_model(
        [N("Conv", ["x", "w"], ["c"])] + transposes(("a", [0, 2, 3, 1]), ("b", [0, 3, 1, 2]), ("d", [0, 2, 3, 1]),
                                                    ("e", [0, 3, 1, 2])) + [N("Relu", ["e"], ["y"])],
        [1, 3, 5, 6], {"w": (4, 3, 3, 3)}, outputs=("a", "d", "y")), [1, 3, 5, 6], ("a", "d", "y")),
    ("two_output_transposes_of_one_conv", lambda: onnx_model(
        [N("Conv", ["x", "w"], ["c"]), N("Transpose", ["c"], ["a"], perm=[0, 2, 3, 1]),
         N("Transpose", ["c"], ["y"], perm=[0, 2, 3, 1])], [1, 3, 5, 6], {"w": (4, 3, 3, 3)}, outputs=("a", "y")),
     [1, 3, 5, 6], ("a", "y")),
    # A batch of right-hand matrices stays a matrix product, float and quantized.
    ("matmul_batched_constant", lambda: onnx_model([N("MatMul", ["x", "w"], ["m"]), N("Relu", ["m"], ["y"])],
                                                   [1, 8, 64], {"w": (2, 64, 32)}), [1, 8, 64], ("m", "y")),
    ("qlinear_matmul_batched_constant", lambda: onnx_model(
        [N("QuantizeLinear", ["x", "s", "z"], ["q"]),
         N("QLinearMatMul", ["q", "s", "z", "w", "ws", "wz", "s2", "z2"], ["m"]),
         N("DequantizeLinear", ["m", "s2", "z2"], ["y"])], [1, 8, 16],
        {"s": np.array(0.02, np.float32), "z": np.array(3, np.int8), "w": shared_int8((2, 16, 8)),
         "ws": np.array(0.01, np.float32), "wz": np.array(0, np.int8), "s2": np.array(0.05, np.float32),
         "z2": np.array(-2, np.int8)}, int8=["q", "m"]), [1, 8, 16], ("y",)),
    # One initializer read as a filter and as something else: each reader sees
    # the value in its own order.
    ("filter_also_added", lambda: onnx_model([N("Conv", ["x", "w"], ["c"]), N("Add", ["c", "w"], ["y"])],
                                             [1, 4, 3, 3], {"w": (4, 4, 3, 3)}), [1, 4, 3, 3], ("c", "y")),
    ("filter_also_multiplied", lambda: onnx_model([N("Conv", ["x", "w"], ["c"]), N("MatMul", ["x", "w"], ["y"])],
                                                  [1, 4, 3, 3], {"w": (4, 4, 3, 3)}), [1, 4, 3, 3], ("c", "y")),
    ("filter_of_conv_and_conv_transpose", lambda: onnx_model(
        [N("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), N("ConvTranspose", ["c", "w"], ["y"])],
        [1, 4, 5, 5], {"w": (4, 4, 3, 3)}), [1, 4, 5, 5], ("c", "y")),
    ("filter_of_grouped_conv_and_conv_transpose", lambda: onnx_model(
        [N("Conv", ["x", "w"], ["c"], group=2, pads=[1, 1, 1, 1]), N("ConvTranspose", ["c", "w"], ["y"])],
        [1, 4, 5, 5], {"w": (4, 2, 3, 3)}), [1, 4, 5, 5], ("c", "y")),
    ("quantized_weight_also_added", lambda: onnx_model(
        [N("QuantizeLinear", ["x", "xs", "xz"], ["xq"]), N("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
         N("DequantizeLinear", ["wq", "ws", "wz"], ["wd"]), N("Conv", ["xd", "wd"], ["c"]),
         N("DequantizeLinear", ["wq", "ws", "wz"], ["wd2"]), N("Add", ["xd", "wd2"], ["y"])], [1, 4, 3, 3],
        {"wq": shared_int8((4, 4, 3, 3)), "ws": np.array(0.02, np.float32), "wz": np.array(0, np.int8),
         "xs": np.array(0.05, np.float32), "xz": np.array(0, np.int8)}, int8=["xq"]), [1, 4, 3, 3], ("c", "y")),
    # A channels-last quantized global pooling reads its NHWC data as it is.
    ("qlinear_global_pool_channels_last", lambda: onnx_model(
        [N("QuantizeLinear", ["x", "s", "z"], ["q"]),
         N("QLinearGlobalAveragePool", ["q", "s", "z", "s2", "z2"], ["p"], domain="com.microsoft", channels_last=1),
         N("DequantizeLinear", ["p", "s2", "z2"], ["y"])], [1, 7, 7, 4],
        {"s": np.array(0.02, np.float32), "z": np.array(3, np.int8), "s2": np.array(0.01, np.float32),
         "z2": np.array(-2, np.int8)}, domains=["com.microsoft"], int8=["q", "p"]), [1, 7, 7, 4], ("y",)),
    # Quantization per channel of an activation keeps its channel axis, with
    # and without the layout conversion.
    ("per_axis_activation_quantization", lambda: onnx_model(
        [N("QuantizeLinear", ["x", "s", "z"], ["q"], axis=1), N("DequantizeLinear", ["q", "s", "z"], ["y"], axis=1)],
        [1, 3, 3, 2], {"s": np.array([0.01, 0.02, 0.05], np.float32), "z": np.array([0, 3, -2], np.int8)},
        int8=["q"]), [1, 3, 3, 2], ("y",)),
    ("per_axis_quantization_after_conv", lambda: onnx_model(
        [N("Conv", ["x", "w"], ["c"]), N("QuantizeLinear", ["c", "s", "z"], ["q"], axis=1),
         N("DequantizeLinear", ["q", "s", "z"], ["y"], axis=1)],
        [1, 3, 3, 4], {"w": (3, 3, 1, 1), "s": np.array([0.01, 0.02, 0.05], np.float32),
                       "z": np.array([0, 3, -2], np.int8)}, int8=["q"]), [1, 3, 3, 4], ("c", "y")),
]


@pytest.mark.parametrize("name, build, x_shape, expect", UNUSUAL_ONNX, ids=[m[0] for m in UNUSUAL_ONNX])
def test_unusual_onnx_graphs_compute_what_onnxruntime_computes(tmp_path, name, build, x_shape, expect):
    check_onnx(tmp_path, build(), x_shape, expect=expect)


def test_filters_without_other_readers_are_permuted_in_place(tmp_path):
    """A filter read by its convolutions alone is not copied."""
    model = onnx_model([N("Conv", ["x", "w"], ["c"]), N("Conv", ["c", "w"], ["y"], pads=[1, 1, 1, 1])],
                       [1, 4, 5, 5], {"w": (4, 4, 3, 3)})
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    names = [l.name for l in ref.read_model(convert(path))[0] if l.kind == "constant" and l.shape == [3, 3, 4, 4]]
    assert names == ["w", "w_copy1"]  # the stored filter and the shared-filter split's copy, no third


# --- Keras applications ------------------------------------------------------------------------------

APPS = [("MobileNetV2", 96), ("MobileNetV3Small", 96), ("EfficientNetB0", 96)]


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("name, size", APPS, ids=[a[0] for a in APPS])
def test_keras_applications(tmp_path, name, size, int8):
    path = app_model(name, size, int8)
    with open(path, "rb") as f:
        content = f.read()
    x = np.random.default_rng(0).uniform(-1, 1, (1, size, size, 3))
    real, values, steps, out, activations = tflite_reference(content, x)
    buf = convert(path)
    values = absorbed_activations(buf, values, activations)
    compared = compare(buf, values, steps=steps, forced=values if int8 else None, x=real, expect=[out])
    assert len(compared) > 20
