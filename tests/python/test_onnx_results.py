"""ONNX graphs whose converted file used to compute something else than the
model, or whose conversion never ended: batch normalization over three axes,
Mod of constants, an input format the graph contradicts, Resize with
pytorch_half_pixel and Resize to extents no tensor can hold. Each file is run
by the NumPy evaluator of OVM files and compared with onnxruntime (or NumPy
where onnxruntime has no form of the operator)."""

import subprocess
import sys

import numpy as np
import pytest

import ovm_reference as ref
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

N = helper.make_node


def model(nodes, x_shape, initializers, y_type=TensorProto.FLOAT, opset=13):
    inits = [numpy_helper.from_array(np.asarray(v), n) for n, v in initializers.items()]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info(nodes[-1].output[0], y_type, None)],
                              inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 7
    return m


def runtime(m, x):
    sess = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(None, {"x": x})[0]


def convert(tmp_path, m, **options):
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    return bytes(OrvaneExporter(OrvaneOptimizer(path, **options), "net", mem_map=False).run())


def file_output(buf, x):
    layers, _, outputs = ref.read_model(buf)
    values = ref.run(buf, {0: x})
    return values[layers[outputs[0]].name]


def assert_close(got, want):
    assert got.shape == want.shape, (got.shape, want.shape)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5 * max(1.0, float(np.max(np.abs(want)))))


def rng_values(shape, seed=3, low=-1.0, high=1.0):
    return np.random.default_rng(seed).uniform(low, high, shape).astype(np.float32)


# --- batch normalization -----------------------------------------------------------------------


def bn_params(c, seed=7):
    return {"s": rng_values(c, seed), "o": rng_values(c, seed + 1), "mu": rng_values(c, seed + 2),
            "var": rng_values(c, seed + 3, 0.2, 2.0)}


def bn_alone(shape):
    return model([N("BatchNormalization", ["x", "s", "o", "mu", "var"], ["y"], epsilon=1e-3)], shape,
                 bn_params(shape[1]))


def bn_between(shape):
    # Each side keeps the normalization a layer of its own in the file.
    return model([N("Relu", ["x"], ["r"]), N("BatchNormalization", ["r", "s", "o", "mu", "var"], ["b"]),
                  N("Sigmoid", ["b"], ["y"])], shape, bn_params(shape[1]))


def bn_after_matmul(shape):
    # MatMul, a reshape to [N, C, 1], the normalization and a reshape back: the
    # normalization folds into the weights.
    n, k = shape
    return model([N("MatMul", ["x", "w"], ["m"]), N("Reshape", ["m", "s3"], ["r"]),
                  N("BatchNormalization", ["r", "s", "o", "mu", "var"], ["b"]), N("Reshape", ["b", "s2"], ["y"])],
                 shape, dict(bn_params(6), w=rng_values((k, 6), 11), s3=np.array([n, 6, 1], np.int64),
                             s2=np.array([n, 6], np.int64)))


BATCH_NORMS = [
    ("three_axes_l_differs", bn_alone, [2, 4, 5]),
    ("three_axes_l_equals_c", bn_alone, [2, 4, 4]),
    ("three_axes_between_layers", bn_between, [1, 3, 3]),
    ("two_axes", bn_alone, [3, 4]),
    ("four_axes", bn_alone, [1, 3, 4, 5]),
    ("three_axes_after_matmul", bn_after_matmul, [2, 5]),
]


@pytest.mark.parametrize("name, build, shape", BATCH_NORMS, ids=[b[0] for b in BATCH_NORMS])
def test_batch_normalization_applies_per_channel(tmp_path, name, build, shape):
    m = build(shape)
    x = rng_values(shape, 1, -2.0, 2.0)
    want = runtime(m, x)
    buf = convert(tmp_path, m)
    layers = ref.read_model(buf)[0]
    feed = x.transpose(0, 2, 3, 1) if len(shape) == 4 else x
    got = file_output(buf, feed)
    assert_close(got.transpose(0, 3, 1, 2) if len(shape) == 4 else got, want)
    # The normalization became a multiplication and an addition of the same
    # element type, or folded into the weights.
    assert all(l.kind != "batchnorm" for l in layers)
    if name == "three_axes_after_matmul":
        assert [l.kind for l in layers if l.kind not in ("input", "constant")] == ["dense"]
    assert all(l.datatype == "F32" for l in layers if l.kind in ("add", "multiply"))


@pytest.mark.parametrize("shape, error", [
    ([1, 2, 3, 4, 5], r"m\.onnx': BatchNormalization node 'y'.*the input has 5 dimensions; batch normalization is "
                      r"supported on inputs of 2, 3 or 4 dimensions"),
    ([4], r"BatchNormalization node 'y'.*the input has 1 dimensions"),
])
def test_batch_normalization_of_other_ranks_is_refused(tmp_path, shape, error):
    m = model([N("BatchNormalization", ["x", "s", "o", "mu", "var"], ["y"])], shape,
              bn_params(shape[1] if len(shape) > 1 else 4))
    with pytest.raises(ValueError, match=error):
        convert(tmp_path, m)


def test_batch_normalization_over_three_axes_needs_channel_vectors(tmp_path):
    params = bn_params(4)
    params["var"] = rng_values(3, 2, 0.5, 1.0)
    m = model([N("BatchNormalization", ["x", "s", "o", "mu", "var"], ["y"])], [2, 4, 5], params)
    with pytest.raises(ValueError, match=r"BatchNormalization node 'y'.*the variance 'var' holds 3 values for the "
                                         r"4 channels of the input \[2, 4, 5\]"):
        convert(tmp_path, m)


# --- Mod ----------------------------------------------------------------------------------------


MODS = [
    # dividend, divisor, fmod
    (np.array([5.5, -5.5, 7.25, -7.25], np.float32), np.array([2, 2, -3, -3], np.float32), 1),
    (np.array([5.5, -5.5, 7.25, -7.25], np.float32), np.array([2, 2, -3, -3], np.float32), 0),
    (np.array([7, -7, 7, -7], np.int32), np.array([3, 3, -3, -3], np.int32), 0),
    (np.array([7, -7, 7, -7], np.int32), np.array([3, 3, -3, -3], np.int32), 1),
    (np.array([100, -100, 27, -128], np.int8), np.array([7, 7, -5, 3], np.int8), 0),
    (np.array([200, 13], np.uint8), np.array([7, 5], np.uint8), 0),
    (np.array([2 ** 64 - 1, 10], np.uint64), np.array([7, 3], np.uint64), 0),
]


def mod_reference(a, b, fmod):
    if fmod == 0 and a.dtype.kind == "f":
        return np.mod(a, b)  # onnxruntime takes floats with fmod 1 only
    m = model([N("Identity", ["x"], ["unused"]), N("Mod", ["a", "b"], ["y"], fmod=fmod)], [1], {"a": a, "b": b},
              helper.np_dtype_to_tensor_dtype(a.dtype))
    got = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"]).run(
        ["y"], {"x": np.zeros(1, np.float32)})[0]
    # NumPy's fmod and mod agree with the runtime.
    assert np.array_equal(got, np.fmod(a, b) if fmod else np.mod(a, b))
    return got


@pytest.mark.parametrize("a, b, fmod", MODS, ids=["%s_fmod%d" % (a.dtype, f) for a, b, f in MODS])
def test_mod_keeps_the_element_type_and_the_sign_rule(tmp_path, a, b, fmod):
    from orvane_ovm.onnx_frontend import ONNXImporter

    want = mod_reference(a, b, fmod)
    path = str(tmp_path / "m.onnx")
    onnx.save(model([N("Mod", ["a", "b"], ["y"], fmod=fmod)], [1], {"a": a, "b": b},
                    helper.np_dtype_to_tensor_dtype(a.dtype)), path)
    graph = ONNXImporter(path).run()[0]
    y = graph.nodes["y"]
    assert np.dtype(y["datatype"]) == want.dtype and y["output_shape"] == list(want.shape)
    assert y["np_tensor"].dtype == want.dtype and y["np_tensor"].tobytes() == want.tobytes()


def test_float_mod_reaches_the_file(tmp_path):
    a = np.array([5.5, -5.5, 7.25], np.float32)
    b = np.array([2, 2, -3], np.float32)
    m = model([N("Mod", ["a", "b"], ["k"], fmod=1), N("Add", ["x", "k"], ["y"])], [1, 3], {"a": a, "b": b})
    x = rng_values([1, 3])
    want = runtime(m, x)
    assert_close(file_output(convert(tmp_path, m), x), want)
    np.testing.assert_allclose(want - x, [[1.5, -1.5, 1.25]], atol=1e-6)


# --- input format --------------------------------------------------------------------------------


def test_input_format_that_the_graph_contradicts_is_refused(tmp_path):
    m = model([N("Conv", ["x", "w"], ["y"])], [1, 4, 6, 6], {"w": rng_values((3, 4, 3, 3))})
    with pytest.raises(ValueError) as e:
        convert(tmp_path, m, onnx_input_format="nhwc")
    assert str(e.value).endswith(
        "m.onnx': Conv node 'y': its input 'x' of shape [1, 4, 6, 6] is NCHW data to this node (4 channels, as the "
        "filter [3, 4, 3, 3] expects), but the input format \"nhwc\" declares that model input NHWC, so the file "
        "would read its last extent, 6, as the channels; convert with the input format \"nchw\", or give the model "
        "a Transpose to NCHW after that input")


@pytest.mark.parametrize("nodes, params, error", [
    # Computed from the input, the data is still NHWC to the file.
    ([N("Relu", ["x"], ["r"]), N("Conv", ["r", "w"], ["y"])], {"w": rng_values((3, 4, 3, 3))},
     r"Conv node 'y': its input 'r' of shape \[1, 4, 6, 6\] .* it is NHWC data .* its last extent, 6,"),
    ([N("ConvTranspose", ["x", "w"], ["y"])], {"w": rng_values((4, 2, 3, 3))},
     r"ConvTranspose node 'y': its input 'x' .* as the filter \[4, 2, 3, 3\] expects"),
    # Channels that happen to agree are still read along another axis.
    ([N("BatchNormalization", ["x", "s", "o", "mu", "var"], ["y"])], bn_params(4),
     r"BatchNormalization node 'y': its input 'x' of shape \[1, 4, 6, 4\] is NCHW data to this node \(4 channels, "
     r"as the per-channel parameters expect\), but the input format \"nhwc\" declares that model input NHWC"),
])
def test_nhwc_data_read_as_nchw_is_refused(tmp_path, nodes, params, error):
    shape = [1, 4, 6, 4] if nodes[0].op_type == "BatchNormalization" else [1, 4, 6, 6]
    with pytest.raises(ValueError, match=error):
        convert(tmp_path, model(nodes, shape, params), onnx_input_format="nhwc")


@pytest.mark.parametrize("input_format", ["nhwc", "nchw"])
def test_input_format_the_graph_agrees_with_converts(tmp_path, input_format):
    if input_format == "nhwc":
        nodes, shape = [N("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]), N("Conv", ["t", "w"], ["y"])], [1, 6, 6, 4]
    else:
        nodes, shape = [N("Conv", ["x", "w"], ["y"])], [1, 4, 6, 6]
    m = model(nodes, shape, {"w": rng_values((3, 4, 3, 3))})
    x = rng_values(shape, 4)
    want = runtime(m, x)
    buf = convert(tmp_path, m, onnx_input_format=input_format)
    got = file_output(buf, x if input_format == "nhwc" else x.transpose(0, 2, 3, 1))
    assert_close(got.transpose(0, 3, 1, 2), want)


# --- matrix products and reshapes among channels-first layers ------------------------------------


def conv_after(nodes, channels):
    # A 1x1 convolution reads its input as NCHW data, so the layout conversion
    # meets the layers before it.
    return nodes + [N("Conv", [nodes[-1].output[0], "cw"], ["y"])], {"cw": rng_values((2, channels, 1, 1), 9)}


def chain(nodes, params, shape, channels=None):
    if channels is not None:
        nodes, conv_params = conv_after(nodes, channels)
        params = dict(params, **conv_params)
    return nodes, params, shape


def i64(*v):
    return np.array(v, np.int64)


LAYOUT_CHAINS = [
    # A matrix product over the last axis of a 4-D tensor is no image layer.
    ("matmul_4d_then_batch_norm", *chain([N("MatMul", ["x", "w"], ["m"]),
                                          N("BatchNormalization", ["m", "s", "o", "mu", "var"], ["y"])],
                                         dict(bn_params(3), w=rng_values((5, 6), 5)), [1, 3, 4, 5])),
    ("matmul_4d_then_conv", *chain([N("MatMul", ["x", "w"], ["m"])], {"w": rng_values((5, 6), 5)}, [1, 3, 4, 5], 3)),
    # A reshape to 4-D takes its elements in NCHW order.
    ("reshape_4d_then_conv", *chain([N("Reshape", ["x", "s"], ["r"])], {"s": i64(1, 5, 3, 4)}, [1, 3, 4, 5], 5)),
    ("relu_reshape_4d_then_conv", *chain([N("Relu", ["x"], ["q"]), N("Reshape", ["q", "s"], ["r"])],
                                         {"s": i64(1, 5, 3, 4)}, [1, 3, 4, 5], 5)),
    ("conv_reshape_4d_then_conv", *chain([N("Conv", ["x", "c0"], ["q"]), N("Reshape", ["q", "s"], ["r"])],
                                         {"c0": rng_values((3, 3, 1, 1), 1), "s": i64(2, 5, 3, 4)}, [2, 3, 4, 5], 5)),
    ("reshape_2d_to_4d_then_conv", *chain([N("Reshape", ["x", "s"], ["r"])], {"s": i64(1, 3, 4, 5)}, [1, 60], 3)),
    ("gemm_reshape_to_4d_then_conv", *chain([N("Gemm", ["x", "w", "b"], ["g"], transB=1), N("Reshape", ["g", "s"], ["r"])],
                                            {"w": rng_values((60, 10), 1), "b": rng_values(60, 2),
                                             "s": i64(1, 3, 4, 5)}, [1, 10], 3)),
    ("unsqueeze_then_conv", *chain([N("Unsqueeze", ["x", "ax"], ["u"])], {"ax": i64(1)}, [2, 4, 5], 1)),
    # Reshapes that list their elements alike in NHWC stay converted.
    ("reshape_regrouping_rows_then_conv", *chain([N("Conv", ["x", "c0"], ["q"]), N("Reshape", ["q", "s"], ["r"])],
                                                 {"c0": rng_values((3, 3, 1, 1), 1), "s": i64(1, 3, 2, 10)},
                                                 [1, 3, 4, 5], 3)),
    ("pooled_reshape_then_conv", *chain([N("GlobalAveragePool", ["x"], ["p"]), N("Reshape", ["p", "s"], ["r"])],
                                        {"s": i64(1, 1, 3, 1)}, [1, 3, 4, 5], 1)),
]


@pytest.mark.parametrize("name, nodes, params, shape", LAYOUT_CHAINS, ids=[c[0] for c in LAYOUT_CHAINS])
def test_matrix_products_and_reshapes_keep_the_element_order(tmp_path, name, nodes, params, shape):
    m = model(nodes, shape, params)
    x = rng_values(shape, 1, -2.0, 2.0)
    want = runtime(m, x)
    buf = convert(tmp_path, m)
    layers, inputs, outputs = ref.read_model(buf)
    # The file takes the input as the model has it, or in NHWC order where the
    # layout conversion reached it.
    stated = layers[inputs[0]].shape
    feed = x if stated == list(x.shape) else x.transpose(0, 2, 3, 1)
    assert stated == list(feed.shape)
    got = file_output(buf, feed)
    assert_close(got if list(got.shape) == list(want.shape) else got.transpose(0, 3, 1, 2), want)
    if name.startswith(("reshape_regrouping", "pooled_reshape")):
        assert all(l.kind != "shuffle" for l in layers)


# --- broadcasting on both sides ------------------------------------------------------------------


def two_input_model(op, x_shape, y_shape, y_constant):
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)]
    inits = []
    first = N("Relu", ["x"], ["r"])
    if op.startswith("Conv"):
        # A convolution first: the layers around it take the channels-last order.
        op = op[len("Conv"):]
        first = N("Conv", ["x", "w"], ["r"])
        inits.append(numpy_helper.from_array(rng_values([x_shape[1], x_shape[1], 1, 1], 8), "w"))
    if y_constant:
        inits.append(numpy_helper.from_array(rng_values(y_shape, 9, 0.5, 1.5), "y_in"))
    else:
        inputs.append(helper.make_tensor_value_info("y_in", TensorProto.FLOAT, y_shape))
    graph = helper.make_graph([first, N(op, ["r", "y_in"], ["s"]), N("Sigmoid", ["s"], ["y"])],
                              "g", inputs, [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    return m


def in_layout(a, shape):
    """`a` in the axis order of a file layer of shape `shape`: as it is, or
    channels last."""
    return a if list(a.shape) == list(shape) else a.transpose(0, 2, 3, 1)


@pytest.mark.parametrize("op, x_shape, y_shape, y_constant", [
    ("Add", [1, 4, 1, 6], [1, 1, 5, 1], False),
    ("Sub", [1, 1, 5, 1], [1, 4, 1, 6], False),
    ("Mul", [1, 4, 1, 6], [1, 1, 5, 1], True),
    ("Div", [1, 4, 1, 1], [1, 1, 5, 6], True),
    ("Add", [4, 1], [1, 5], False),
    ("Mul", [2, 1, 6], [2, 5, 1], False),
    ("Add", [2, 1, 6], [5, 1], True),
    ("ConvAdd", [1, 4, 1, 6], [1, 1, 5, 1], True),
    ("ConvMul", [1, 4, 1, 6], [1, 1, 5, 1], False),
    ("ConvSub", [1, 4, 1, 1], [1, 1, 5, 6], False),
])
def test_elementwise_layers_broadcast_both_operands(tmp_path, op, x_shape, y_shape, y_constant):
    m = two_input_model(op, x_shape, y_shape, y_constant)
    x = rng_values(x_shape, 3)
    feeds = {"x": x}
    if not y_constant:
        feeds["y_in"] = rng_values(y_shape, 4, 0.5, 1.5)
    sess = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    want = sess.run(None, feeds)[0]
    buf = convert(tmp_path, m)
    layers, inputs, outputs = ref.read_model(buf)
    shapes = {layers[i].name: layers[i].shape for i in inputs}
    values = ref.run(buf, {n: in_layout(v, shapes[n]) for n, v in feeds.items()})
    got = values[layers[outputs[0]].name]
    assert_close(got if got.shape == want.shape else got.transpose(0, 3, 1, 2), want)


# --- Gather of a single index ---------------------------------------------------------------------


def gather_model(data_shape, index, axis, constant_data, index_as):
    """A Gather of one index, given as an initializer or a Constant node. With
    constant data the gathered value is added to the input, else the input is
    the data."""
    tensor = numpy_helper.from_array(np.asarray(index, np.int64), "i")
    nodes, inits = [], {}
    if index_as == "constant":
        nodes.append(N("Constant", [], ["i"], value=tensor))
    else:
        inits["i"] = np.asarray(index, np.int64)
    if constant_data:
        inits["d"] = np.arange(np.prod(data_shape), dtype=np.float32).reshape(data_shape)
        nodes += [N("Gather", ["d", "i"], ["g"], axis=axis), N("Add", ["g", "x"], ["y"])]
        x_shape = [1]
    else:
        nodes += [N("Relu", ["x"], ["r"]), N("Gather", ["r", "i"], ["g"], axis=axis), N("Sigmoid", ["g"], ["y"])]
        x_shape = list(data_shape)
    return model(nodes, x_shape, inits), x_shape


@pytest.mark.parametrize("index_as", ["initializer", "constant"])
@pytest.mark.parametrize("data_shape, index, axis, constant_data", [
    # A scalar index drops the axis, a one-entry list keeps it.
    ([1, 4, 5, 6], 2, 1, True),
    ([1, 4, 5, 6], -1, -1, True),
    ([1, 4, 5, 6], 0, 0, True),
    ([4, 5], 3, 1, True),
    ([1, 4, 5, 6], [2], 2, True),
    ([3, 4, 5], 1, 0, False),
    ([3, 4, 5], [1], 0, False),
    ([3, 4, 5], [-1], 0, False),
    # Five axes: the gathered constant takes the reader's rule for them, so the
    # layer that reads it computes the shape it states.
    ([1, 4, 5, 6], [[0, 1], [3, 2]], 1, True),
])
def test_gather_of_known_indices_has_the_model_shape(tmp_path, data_shape, index, axis, constant_data, index_as):
    m, x_shape = gather_model(data_shape, index, axis, constant_data, index_as)
    x = rng_values(x_shape, 5)
    want = runtime(m, x)
    got = file_output(convert(tmp_path, m), x)
    if want.ndim > 4:
        want = want.reshape(want.shape[1:])
    assert_close(got, want)


# --- Resize ---------------------------------------------------------------------------------------


def resize_model(shape, sizes, mode):
    return model([N("Relu", ["x"], ["r"]),
                  N("Resize", ["r", "", "", "sizes"], ["y"], mode=mode,
                    coordinate_transformation_mode="pytorch_half_pixel")],
                 shape, {"sizes": np.array(sizes, np.int64)})


@pytest.mark.parametrize("shape, sizes, mode, warned", [
    ([1, 2, 4, 5], [1, 2, 8, 7], "linear", False),
    ([1, 2, 6, 6], [1, 2, 4, 9], "linear", False),
    ([1, 2, 8, 8], [1, 2, 4, 4], "nearest", False),
    ([1, 2, 4, 5], [1, 2, 1, 7], "linear", True),
])
def test_resize_pytorch_half_pixel(tmp_path, capsys, shape, sizes, mode, warned):
    m = resize_model(shape, sizes, mode)
    x = rng_values(shape, 5)
    want = runtime(m, x)
    buf = convert(tmp_path, m)
    out = capsys.readouterr().out
    assert ("reads other source entries than the resize layer" in out) == warned
    if not warned:
        assert_close(file_output(buf, x.transpose(0, 2, 3, 1)).transpose(0, 3, 1, 2), want)
    if mode == "linear":
        resize = [l for l in ref.read_model(buf)[0] if l.kind == "resize"][0]
        assert bool(resize.data("half_pixel_centers")[0]) == (not warned)


TRANSFORMS = ["half_pixel", "half_pixel_symmetric", "pytorch_half_pixel", "align_corners", "asymmetric",
              "tf_half_pixel_for_nn"]
SAMPLINGS = [("nearest", "round_prefer_floor"), ("nearest", "round_prefer_ceil"), ("nearest", "floor"),
             ("nearest", "ceil"), ("linear", None)]


def scaled_resize_model(transform, mode, nearest_mode, scale, shape=(1, 2, 4, 6)):
    """A Resize by `scale` on both spatial axes; without a transform, the
    operator of set 10, which has no coordinate transformation or nearest mode."""
    attrs = {"mode": mode}
    if transform:
        attrs["coordinate_transformation_mode"] = transform
    if nearest_mode:
        attrs["nearest_mode"] = nearest_mode
    inputs = ["r", "", "scales"] if transform else ["r", "scales"]
    m = model([N("Relu", ["x"], ["r"]), N("Resize", inputs, ["y"], **attrs)], list(shape),
              {"scales": np.array([1, 1, scale, scale], np.float32)}, opset=19 if transform else 10)
    m.ir_version = 9
    return m


@pytest.mark.parametrize("scale", [2.0, 1.5])
@pytest.mark.parametrize("mode, nearest_mode", SAMPLINGS)
@pytest.mark.parametrize("transform", TRANSFORMS)
def test_resize_flags_sample_as_the_model_or_are_warned(tmp_path, capsys, transform, mode, nearest_mode, scale):
    check_resize_against_runtime(tmp_path, capsys, scaled_resize_model(transform, mode, nearest_mode, scale))


@pytest.mark.parametrize("shape, scale", [([1, 2, 4, 6], 2.0), ([1, 2, 6, 6], 1.5), ([1, 2, 10, 10], 0.6),
                                          ([1, 2, 9, 9], 0.5), ([1, 2, 5, 7], 1.7)])
@pytest.mark.parametrize("mode", ["nearest", "linear"])
def test_resize_of_operator_set_10_samples_as_it_defines(tmp_path, capsys, mode, shape, scale):
    check_resize_against_runtime(tmp_path, capsys, scaled_resize_model(None, mode, None, scale, shape))


def check_resize_against_runtime(tmp_path, capsys, m):
    # Either the file computes what onnxruntime does, or the conversion says
    # that its values will differ; never a silent other image.
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    x = rng_values(shape, 7, 0.0, 1.0)
    want = runtime(m, x)
    buf = convert(tmp_path, m)
    warned = "reads other source entries than the resize layer" in capsys.readouterr().out
    got = file_output(buf, x.transpose(0, 2, 3, 1)).transpose(0, 3, 1, 2)
    assert got.shape == want.shape
    same = np.allclose(got, want, rtol=1e-5, atol=1e-5)
    assert same != warned, "warned" if warned else "differs silently"


@pytest.mark.parametrize("nearest_mode, scale, flags", [
    # floor of (d + 0.5) / scale is how the layer's half-pixel centres pick; at
    # a whole scale the plain corners pick the same, and the mode's own flags stay.
    ("floor", 1.5, (False, True)),
    ("floor", 2.0, (False, False)),
    # The rounding modes pick entries no pair of flags does: warned.
    ("round_prefer_floor", 2.0, None),
    ("round_prefer_ceil", 2.0, None),
])
def test_resize_tf_half_pixel_for_nn(tmp_path, capsys, nearest_mode, scale, flags):
    buf = convert(tmp_path, scaled_resize_model("tf_half_pixel_for_nn", "nearest", nearest_mode, scale))
    out = capsys.readouterr().out
    assert ("WARNING: Resize node 'y': mode nearest with \"coordinate_transformation_mode\" tf_half_pixel_for_nn and "
            "\"nearest_mode\" %s reads other source entries than the resize layer; its values will differ"
            % nearest_mode in out) == (flags is None)
    if flags:
        resize = [l for l in ref.read_model(buf)[0] if l.kind == "resize"][0]
        assert (bool(resize.data("align_corners")[0]), bool(resize.data("half_pixel_centers")[0])) == flags


@pytest.mark.parametrize("shape, last, values, axis", [
    ([1, 2, 5, 6], "scales", [1, 2, 2, 2], "channel"),
    ([2, 2, 5, 6], "scales", [2, 1, 2, 2], "batch"),
    ([1, 2, 5, 6], "sizes", [1, 3, 10, 12], "channel"),
])
def test_resize_of_the_batch_or_channel_axis_is_refused(tmp_path, shape, last, values, axis):
    # The resize layer scales the two spatial axes only: its output would keep
    # the input's batch and channels while the file states the model's.
    dtype = np.float32 if last == "scales" else np.int64
    inputs = ["r", "", "s"] if last == "scales" else ["r", "", "", "s"]
    m = model([N("Relu", ["x"], ["r"]), N("Resize", inputs, ["y"], mode="nearest")], shape,
              {"s": np.array(values, dtype)})
    runtime(m, rng_values(shape))  # a model onnxruntime runs
    with pytest.raises(ValueError) as e:
        convert(tmp_path, m)
    out = [int(v * d) if last == "scales" else v for v, d in zip(values, shape)]
    assert str(e.value) == (
        "'%s': Resize node 'y': it changes the %s extent (from %s to %s), but the resize layer scales only the two "
        "spatial axes; give the batch and channel axes the scale 1" % (tmp_path / "m.onnx", axis, shape, out))


HUGE_RESIZE = r"""
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from orvane_ovm.optimizer import OrvaneOptimizer

last, values, in_shape = sys.argv[2], eval(sys.argv[3]), eval(sys.argv[4])
param = numpy_helper.from_array(np.array(values, np.float32 if last == "scales" else np.int64), "p")
inputs = ["x", "", "p"] if last == "scales" else ["x", "", "", "p"]
graph = helper.make_graph([helper.make_node("Resize", inputs, ["y"], mode="nearest")], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, in_shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [param])
onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), sys.argv[1])
try:
    OrvaneOptimizer(sys.argv[1])
except ValueError as e:
    print(e)
"""


@pytest.mark.parametrize("last, values, in_shape, shape", [
    ("scales", "[1, 1, 1e15, 1]", "[1, 3, 4, 4]", "[1, 3, 3999999947964416, 4]"),  # 1e15 as a float32
    ("scales", "[1, 1, 1e9, 1e9]", "[1, 3, 4, 4]", "[1, 3, 4000000000, 4000000000]"),
    ("sizes", "[1, 3, 2 ** 40, 4]", "[1, 3, 4, 4]", "[1, 3, 1099511627776, 4]"),
    # an open (zero) extent beside a huge one
    ("scales", "[1, 1, 1.5, 2]", "[1, 4, 0, 4294967295]", "[1, 4, 0, 8589934590]"),
])
def test_resize_to_extents_no_tensor_holds_is_refused_at_once(tmp_path, last, values, in_shape, shape):
    # In a child: the conversion used to visit every output entry.
    proc = subprocess.run([sys.executable, "-c", HUGE_RESIZE, str(tmp_path / "m.onnx"), last, values, in_shape],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == (
        "'%s': Resize node 'y': the output of shape %s would be larger than the 2 GiB one tensor can hold; check the "
        "scales or sizes" % (tmp_path / "m.onnx", shape))


# --- five axes ---------------------------------------------------------------------------------
# A graph input of five extents with a leading 1 is held without it, as every other
# such layer is; the layers after it count their axes on the whole shape.


def c_ones(shape):
    return np.ones(shape, np.float32) * 0.5


FIVE_AXES = [
    ("transpose", [N("Transpose", ["x"], ["y"], perm=[0, 3, 1, 4, 2])], [1, 2, 3, 4, 5], {}),
    ("relu", [N("Relu", ["x"], ["y"])], [1, 2, 3, 4, 5], {}),
    ("add_constant", [N("Add", ["x", "c"], ["y"])], [1, 2, 3, 4, 5], {"c": c_ones([1, 2, 3, 4, 5])}),
    ("add_itself", [N("Add", ["x", "x"], ["y"])], [1, 2, 3, 4, 5], {}),
    ("relu_transpose", [N("Relu", ["x"], ["r"]), N("Transpose", ["r"], ["y"], perm=[0, 2, 1, 3, 4])],
     [1, 2, 3, 4, 5], {}),
    ("softmax", [N("Softmax", ["x"], ["y"], axis=2)], [1, 2, 3, 4, 5], {}),
    ("flatten", [N("Flatten", ["x"], ["y"], axis=2)], [1, 2, 3, 4, 5], {}),
    ("slice", [N("Slice", ["x", "s", "e", "a"], ["y"])], [1, 2, 3, 4, 5],
     {"s": np.array([1], np.int64), "e": np.array([3], np.int64), "a": np.array([3], np.int64)}),
    ("squeeze", [N("Squeeze", ["x", "a"], ["y"])], [1, 2, 1, 4, 5], {"a": np.array([2], np.int64)}),
    ("reshape", [N("Reshape", ["x", "s"], ["y"])], [1, 2, 3, 4, 5], {"s": np.array([6, 4, 5], np.int64)}),
    ("unsqueeze_squeeze", [N("Unsqueeze", ["x", "a"], ["u"]), N("Squeeze", ["u", "a"], ["y"])], [4, 1, 6, 6],
     {"a": np.array([0], np.int64)}),
    ("slice_keeping_the_leading_axis", [N("Slice", ["x", "s", "e", "a"], ["y"])], [1, 2, 3, 4, 5],
     {"s": np.array([0, 1], np.int64), "e": np.array([1, 3], np.int64), "a": np.array([0, -1], np.int64)}),
    ("reduce_mean", [N("ReduceMean", ["x"], ["y"], axes=[2, -1])], [1, 2, 3, 4, 5], {}),
    ("pad", [N("Pad", ["x", "p"], ["y"])], [1, 2, 3, 4, 5],
     {"p": np.array([0, 0, 1, 0, 2, 0, 1, 0, 0, 1], np.int64)}),
    ("leaky_relu_transpose", [N("LeakyRelu", ["x"], ["r"]), N("Transpose", ["r"], ["y"], perm=[0, 2, 1, 3, 4])],
     [1, 2, 3, 4, 5], {}),
    ("concat", [N("Concat", ["x", "x"], ["y"], axis=2)], [1, 2, 3, 4, 5], {}),
    ("mul_broadcast", [N("Mul", ["x", "c"], ["y"])], [1, 2, 3, 4, 5], {"c": c_ones([4, 5])}),
    ("matmul", [N("MatMul", ["x", "w"], ["y"])], [1, 2, 3, 4, 5], {"w": c_ones([5, 6])}),
    # Layers after these read the result on its whole shape.
    ("matmul_transpose", [N("MatMul", ["x", "w"], ["m"]), N("Transpose", ["m"], ["y"], perm=[0, 4, 1, 3, 2])],
     [1, 2, 3, 4, 5], {"w": rng_values([3, 5, 6], 8)}),
    ("identity_transpose", [N("Identity", ["x"], ["i"]), N("Transpose", ["i"], ["y"], perm=[0, 4, 1, 3, 2])],
     [1, 2, 3, 4, 5], {}),
    ("clip_transpose", [N("Clip", ["x", "lo", "hi"], ["c"]), N("Transpose", ["c"], ["y"], perm=[0, 4, 1, 3, 2])],
     [1, 2, 3, 4, 5], {"lo": np.float32(0), "hi": np.float32(6)}),
    ("gather_of_the_leading_axis", [N("Gather", ["x", "i"], ["y"], axis=0)], [1, 2, 3, 4, 5],
     {"i": np.array(0, np.int64)}),
    ("gather_list_transpose", [N("Gather", ["x", "i"], ["g"], axis=0),
                               N("Transpose", ["g"], ["y"], perm=[0, 4, 1, 3, 2])], [1, 2, 3, 4, 5],
     {"i": np.array([-1], np.int64)}),
    ("gather_of_six_axes", [N("Gather", ["x", "i"], ["y"], axis=0)], [1, 2, 3, 2, 4, 5], {"i": np.array([0], np.int64)}),
    ("squeeze_of_six_axes_relu", [N("Squeeze", ["x", "a"], ["s"]), N("Relu", ["s"], ["y"])], [1, 2, 1, 3, 4, 5],
     {"a": np.array([2], np.int64)}),
    ("unsqueeze_to_six_axes_relu", [N("Unsqueeze", ["x", "a"], ["u"]), N("Relu", ["u"], ["y"])], [1, 2, 3, 4, 5],
     {"a": np.array([3], np.int64)}),
    ("expand_relu", [N("Expand", ["x", "s"], ["e"]), N("Relu", ["e"], ["y"])], [1, 2, 1, 4, 5],
     {"s": np.array([1, 2, 3, 4, 5], np.int64)}),
    ("expand_transpose", [N("Expand", ["x", "s"], ["e"]), N("Transpose", ["e"], ["y"], perm=[0, 4, 1, 3, 2])],
     [1, 2, 1, 4, 5], {"s": np.array([3, 1, 1], np.int64)}),
]


@pytest.mark.parametrize("nodes, shape, inits", [c[1:] for c in FIVE_AXES], ids=[c[0] for c in FIVE_AXES])
def test_five_axis_inputs_compute_what_the_model_does(tmp_path, nodes, shape, inits):
    m = model(nodes, shape, inits)
    x = rng_values(shape, 5)
    want = runtime(m, x)
    buf = convert(tmp_path, m)
    layers, inputs, _ = ref.read_model(buf)
    held = layers[inputs[0]].shape
    assert held == (shape[1:] if len(shape) > 4 else shape)
    got = file_output(buf, x.reshape(held))
    # The file holds the result without its leading 1 where the model has five axes.
    assert got.size == want.size and list(got.shape) == (list(want.shape[1:]) if want.ndim > 4 else list(want.shape))
    assert_close(got.reshape(want.shape), want)


@pytest.mark.parametrize("nodes, cause", [
    ([N("Relu", ["u"], ["r"]), N("Squeeze", ["r", "a"], ["y"])],
     "layer r (relu) states the output shape [4, 1, 6, 6], but its input of shape [1, 4, 1, 6, 6] has 5 axes, not 4"),
    ([N("Concat", ["u", "u"], ["y"], axis=2)],
     "layer y (concat) states the output shape [4, 2, 6, 6], but its operand u of shape [1, 4, 1, 6, 6] has 5 axes, "
     "not 4"),
], ids=["relu", "concat"])
def test_a_layer_that_reads_five_axes_as_four_is_refused(tmp_path, nodes, cause):
    # The Unsqueeze keeps its five axes for a Squeeze or Reshape after it; a layer
    # held without the leading 1 cannot read them, and no file computes it.
    m = model([N("Unsqueeze", ["x", "a"], ["u"])] + nodes, [4, 1, 6, 6], {"a": np.array([0], np.int64)})
    with pytest.raises(ValueError) as err:
        convert(tmp_path, m)
    assert str(err.value) == cause + "; the file would not compute what the model does"


@pytest.mark.parametrize("nodes, inits, cause", [
    ([N("ReduceMean", ["x"], ["y"], axes=[2], keepdims=0)], {},
     "ReduceMean node 'y': its input 'x' has the extents [1, 2, 3, 4, 5], which the reader holds without the "
     "leading 1, and the node's axes count on all of them; trim the model before this node"),
    ([N("Pad", ["x", "p"], ["y"])], {"p": np.array([1, 0, 0, 0, 0, 0, 0, 0, 0, 0], np.int64)},
     "Pad node 'y': its input 'x' has the extents [1, 2, 3, 4, 5]"),
    ([N("Slice", ["x", "s", "e", "a"], ["y"])],
     {"s": np.array([1], np.int64), "e": np.array([2], np.int64), "a": np.array([0], np.int64)},
     "Slice node 'y': its input 'x' has the extents [1, 2, 3, 4, 5]"),
    ([N("Softmax", ["x"], ["y"], axis=0)], {},
     "Softmax node 'y': \"axis\" 0 is the leading extent 1 of a 5-dimensional input, which the reader holds "
     "without it; trim the model before this node"),
    # A vector operand takes the last axis away: the product has four axes, its
    # leading 1 among them, which the product of the held shapes would lose.
    ([N("MatMul", ["x", "v"], ["y"])], {"v": c_ones([5])},
     "MatMul node 'y': its input 'x' has the extents [1, 2, 3, 4, 5]"),
    ([N("MatMul", ["v", "x"], ["y"])], {"v": c_ones([4])},
     "MatMul node 'y': its input 'x' has the extents [1, 2, 3, 4, 5]"),
], ids=["reduce_mean_dropping_axes", "pad_of_the_leading_axis", "slice_of_the_leading_axis", "softmax_over_it",
        "matmul_by_a_vector", "matmul_of_a_vector"])
def test_five_axis_inputs_read_on_the_leading_axis_are_refused(tmp_path, nodes, inits, cause):
    with pytest.raises(ValueError) as err:
        convert(tmp_path, model(nodes, [1, 2, 3, 4, 5], inits))
    assert str(err.value).startswith("'%s': %s" % (tmp_path / "m.onnx", cause)), str(err.value)


def test_a_requested_five_axis_input_is_held_as_the_model_inputs_are(tmp_path):
    # The model cut at 'r': its new input takes the default shape, of five extents.
    m = model([N("Relu", ["x"], ["r"]), N("Transpose", ["r"], ["y"], perm=[0, 2, 1, 3, 4])], [1, 2, 3, 4, 5], {})
    x = rng_values([1, 2, 3, 4, 5], 6)
    buf = convert(tmp_path, m, subgraph_names=[["r"], ["y"]], default_shape=[1, 2, 3, 4, 5])
    layers, inputs, _ = ref.read_model(buf)
    assert layers[inputs[0]].shape == [2, 3, 4, 5]
    assert_close(file_output(buf, x.reshape(2, 3, 4, 5)).reshape(1, 3, 2, 4, 5), x.transpose(0, 2, 1, 3, 4))


# --- cut inputs ---------------------------------------------------------------------------------


def cut_model(consumer, in_shape, stated, out_shape, stated_as="value_info"):
    """x -> Relu -> r -> consumer -> y, with r's shape stated as `stated` (None: not at all)
    in value_info or as a graph output; cut at r, r takes the consumer's input."""
    nodes = [N("Relu", ["x"], ["r"])]
    inits = {}
    if consumer == "conv":
        inits["w"] = rng_values([4, in_shape[1], 3, 3], 11)
        nodes.append(N("Conv", ["r", "w"], ["y"], pads=[1, 1, 1, 1]))
    else:
        nodes.append(N("Flatten", ["r"], ["y"]))
    info = [] if stated is None else [helper.make_tensor_value_info("r", TensorProto.FLOAT, stated)]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, in_shape)],
                              outputs + (info if stated_as == "output" else []),
                              [numpy_helper.from_array(v, n) for n, v in inits.items()],
                              value_info=info if stated_as == "value_info" else [])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    return m


# (consumer, shape of x, r as stated, how stated, options, the file's input shape, its output shape, or the refusal)
CUT_INPUTS = {
    "stated": ("conv", [1, 3, 8, 8], [1, 3, 8, 8], "value_info", {}, [1, 8, 8, 3], [1, 8, 8, 4], None),
    "stated_as_output": ("flatten", [1, 2, 3, 4, 5], [1, 2, 3, 4, 5], "output", {}, [2, 3, 4, 5], [1, 120], None),
    "stated_five_axes": ("flatten", [1, 2, 3, 4, 5], [1, 2, 3, 4, 5], "value_info", {}, [2, 3, 4, 5], [1, 120],
                         None),
    "five_axes_given": ("flatten", [1, 2, 3, 4, 5], [1, 2, 3, 4, 5], "value_info",
                        {"default_shape": [1, 2, 3, 4, 5]}, [2, 3, 4, 5], [1, 120], None),
    "open_extents": ("conv", [1, 3, 8, 8], [1, 3, "h", "w"], "value_info", {"default_shape": [1, 3, 8, 8]},
                     [1, 8, 8, 3], [1, 8, 8, 4], None),
    # a default in another axis order goes to the input's own batch, channel and image axes
    "other_axis_order": ("conv", [1, 3, 8, 8], [1, 3, "h", "w"], "value_info", {"default_shape": [1, 8, 8, 3]},
                         [1, 8, 8, 3], [1, 8, 8, 4], None),
    # one that contradicts what the model states is warned of, and the stated extents are kept
    "contradiction": ("conv", [1, 3, 8, 16], [1, 3, 8, "w"], "value_info", {"default_shape": [1, 3, 16, 16]},
                      [1, 8, 16, 3], [1, 8, 16, 4], None),
    # the built-in default gives way to the extents the model states
    "open_extents_by_default": ("conv", [1, 3, 224, 224], [1, 3, "h", "w"], "value_info", {}, [1, 224, 224, 3],
                                [1, 224, 224, 4], None),
    "nothing_stated": ("conv", [1, 3, 8, 8], None, "value_info", {"default_shape": [1, 3, 8, 8]}, [1, 8, 8, 3],
                       [1, 8, 8, 4], None),
    "nothing_stated_by_default": ("conv", [1, 3, 8, 8], None, "value_info", {}, None, None,
                                  "; the cut input 'r' took the default shape [1, 224, 224, 3], as the model states "
                                  "no shape for it: give the shape to convert for with default_shape"),
}


@pytest.mark.parametrize("consumer, x_shape, stated, stated_as, options, in_shape, out_shape, refusal",
                         CUT_INPUTS.values(), ids=CUT_INPUTS.keys())
def test_a_cut_input_takes_the_shape_the_model_states(tmp_path, consumer, x_shape, stated, stated_as, options,
                                                      in_shape, out_shape, refusal):
    m = cut_model(consumer, x_shape, stated, None, stated_as)
    if refusal is not None:
        with pytest.raises(ValueError) as err:
            convert(tmp_path, m, subgraph_names=[["r"], ["y"]], **options)
        assert refusal in str(err.value), str(err.value)
        return
    buf = convert(tmp_path, m, subgraph_names=[["r"], ["y"]], **options)
    layers, inputs, outputs = ref.read_model(buf)
    assert (layers[inputs[0]].shape, layers[outputs[0]].shape) == (in_shape, out_shape)
    # Where r >= 0 the Relu before the cut passes it unchanged: the whole model
    # computes what the cut one does.
    x = np.abs(rng_values(x_shape, 12))
    want = runtime(m, x)
    feed = x.transpose(0, 2, 3, 1) if len(x_shape) == 4 else x.reshape(in_shape)
    got = file_output(buf, feed)
    assert_close(got.transpose(0, 3, 1, 2) if len(x_shape) == 4 else got, want)


# --- open extents and the default shape -------------------------------------------------------------


def relu_model(x_shape):
    return model([N("Relu", ["x"], ["y"])], x_shape, {})


def conv_model(x_shape):
    return model([N("Conv", ["x", "w"], ["y"])], x_shape, {"w": rng_values([4, 3, 1, 1], 11)})


def gru_model(x_shape):
    """ONNX's own sequence-first layout: x [sequence, batch 1, 8], hidden 4."""
    return model([N("GRU", ["x", "W", "R", "B", "", "h0"], ["all", "y"], hidden_size=4, linear_before_reset=1)],
                 x_shape, {"W": rng_values([1, 12, 8], 21), "R": rng_values([1, 12, 4], 22),
                           "B": rng_values([1, 24], 23), "h0": np.zeros((1, 1, 4), np.float32)})


def cut_transpose_model(x_shape):
    """x -> Relu -> r -> Transpose of five axes -> y, cut at r, whose shape the model states nowhere."""
    return model([N("Relu", ["x"], ["r"]), N("Transpose", ["r"], ["y"], perm=[0, 1, 2, 4, 3])], x_shape, {})


CUT_AT_R = {"subgraph_names": [["r"], ["y"]]}
CONTRADICTED = ("ValueError", "input 'x' has extents {stated}, which the default shape [1, 8, 8, 3] contradicts: "
                "give default_shape in the model's own axis order (for this input: [1, 3, 8, 8])")

# (model, the input's extents (None: neither a value nor a name), options, the shape the model runs for,
#  the file's input shape, or the refusal: its kind and its text after the model's name)
OPEN_EXTENTS = {
    # an extent without a value or a name is open: the batch substitution, or the default shape given, fills it
    "unnamed_batch": (relu_model, [None, 3, 4, 5], {}, [1, 3, 4, 5], [1, 3, 4, 5], None),
    "unnamed_batch_given": (relu_model, [None, 3, 4, 5], {"default_shape": [1, 3, 4, 5]}, [1, 3, 4, 5], [1, 3, 4, 5],
                            None),
    "unnamed_spatial": (conv_model, [1, 3, None, None], {"default_shape": [1, 3, 6, 7]}, [1, 3, 6, 7], [1, 6, 7, 3],
                        None),
    # a batch other than 1, given, is written so
    "batch_of_2": (relu_model, [None, 3, 4, 5], {"default_shape": [2, 3, 4, 5]}, [2, 3, 4, 5], [2, 3, 4, 5], None),
    "named_batch_of_2": (conv_model, ["N", 3, 8, 8], {"default_shape": [2, 3, 8, 8]}, [2, 3, 8, 8], [2, 8, 8, 3],
                         None),
    # the leading extent is the sequence length: without a default of its number of extents, the batch
    # substitution's 1, which the line naming x says
    "open_sequence": (gru_model, ["seq", 1, 8], {}, [1, 1, 8], [1, 1, 8], None),
    "open_sequence_given": (gru_model, ["seq", 1, 8], {"default_shape": [10, 1, 8]}, [10, 1, 8], [10, 1, 8], None),
    "unnamed_sequence_given": (gru_model, [None, 1, 8], {"default_shape": [3, 1, 8]}, [3, 1, 8], [3, 1, 8], None),
    # a cut input the model states no shape for takes the default shape, which the refusal names whatever its kind
    "cut_with_the_default": (cut_transpose_model, [1, 2, 3, 4, 5], dict(CUT_AT_R, default_shape=[1, 2, 3, 4, 5]),
                             [1, 2, 3, 4, 5], [2, 3, 4, 5], None),
    "cut_without_the_default": (cut_transpose_model, [1, 2, 3, 4, 5], CUT_AT_R, None, None,
                                ("IndexError", "Transpose node 'y': perm has 5 entries for a 4-axis input; the cut "
                                 "input 'r' took the default shape [1, 224, 224, 3], as the model states no shape for "
                                 "it: give the shape to convert for with default_shape")),
    # the built-in default gives way to the extents the model states
    "built_in_default_on_nchw": (conv_model, [1, 3, "h", "w"], {}, [1, 3, 224, 224], [1, 224, 224, 3], None),
    # a default given in another axis order fills the open extents at the input's own axes
    "given_in_another_order": (conv_model, [1, 3, "h", "w"], {"default_shape": [1, 8, 8, 3]}, [1, 3, 8, 8],
                               [1, 8, 8, 3], None),
    "given_in_another_order_open_batch": (conv_model, ["N", 3, 8, 8], {"default_shape": [2, 8, 8, 3]}, [2, 3, 8, 8],
                                          [2, 8, 8, 3], None),
    # one that contradicts a stated extent is warned of; the stated extents are kept, its batch is taken
    "given_contradicting_open_batch": (conv_model, ["N", 3, 8, 8], {"default_shape": [2, 3, 16, 16]}, [2, 3, 8, 8],
                                       [2, 8, 8, 3], None),
    # so is one of another number of extents
    "given_of_another_rank": (conv_model, ["N", 3, 8, 8], {"default_shape": [2, 16]}, [2, 3, 8, 8], [2, 8, 8, 3],
                              None),
    # no extent 0 reaches the file from an input that does not state 0
    "given_zero": (relu_model, [None, None, 4, 5], {"default_shape": [1, 0, 4, 5]}, None, None,
                   ("ValueError", "the default shape [1, 0, 4, 5] has the extent 0, which the open extents of ONNX "
                    "input 'x' [-1, -1, 4, 5] cannot take: give default_shape extents of at least 1")),
    # where the input states every extent, the default has nothing to fill
    "given_to_a_stated_input": (conv_model, [1, 3, 5, 5], {"default_shape": [1, 8, 8, 3]}, [1, 3, 5, 5],
                                [1, 5, 5, 3], None),
}


def _as_file_holds(value, shape):
    """`value` in the file's form of `shape`: channels last, or without the leading 1."""
    if list(value.shape) == list(shape):
        return value
    if value.ndim == 4 and list(shape) == [value.shape[i] for i in (0, 2, 3, 1)]:
        return value.transpose(0, 2, 3, 1)
    return value.reshape(shape)


@pytest.mark.parametrize("build, extents, options, run_shape, file_shape, refusal", OPEN_EXTENTS.values(),
                         ids=OPEN_EXTENTS.keys())
def test_open_extents_take_the_batch_or_the_default_shape(tmp_path, capsys, build, extents, options, run_shape,
                                                         file_shape, refusal):
    m = build(extents)
    if refusal is not None:
        with pytest.raises(Exception) as err:
            convert(tmp_path, m, **options)
        assert (type(err.value).__name__, str(err.value)) == (refusal[0], "'%s': %s" % (tmp_path / "m.onnx",
                                                                                       refusal[1]))
        return
    capsys.readouterr()
    buf = convert(tmp_path, m, **options)
    # One line names x and the shape it is converted for; a given default that cannot be
    # taken as it is, is warned of; a shape the caller did not give is never called the
    # one provided.
    out = capsys.readouterr().out.splitlines()
    used = [l for l in out if "definitive input shape" in l]
    warned = [l for l in out if l.startswith("WARNING: ONNX input 'x'")]
    given = options.get("default_shape")
    stated = [-1 if e is None or isinstance(e, str) else e for e in extents]
    if -1 in stated:
        assert len(used + warned) == 1
    if used and (given is None or given != run_shape):
        assert used[0].startswith("The ONNX model does not have a definitive input shape for input x %s, using %s: "
                                  "the extents it states, and " % (stated, str(run_shape).replace(" ", "")))
    elif used:
        assert used[0].endswith("using default shape provided of %s." % str(given).replace(" ", ""))
    if warned:
        assert "the default shape %s" % given in warned[0] and "converted as %s" % run_shape in warned[0]
    layers, inputs, outputs = ref.read_model(buf)
    assert layers[inputs[0]].shape == file_shape
    x = np.abs(rng_values(run_shape, 12))
    want = runtime(m, x)
    got = file_output(buf, _as_file_holds(x, file_shape))
    assert_close(got, _as_file_holds(want, list(got.shape)))


# --- initializers that are also graph inputs ------------------------------------------------------


def listed_model(nodes, x_shape, initializers, opset=11):
    """A model that lists every initializer among its graph inputs too, as older
    exporters do (IR version 4, where both forms are legal): each is a default
    the caller may override, and onnxruntime runs the model on x alone."""
    inits = [numpy_helper.from_array(np.asarray(v), n) for n, v in initializers.items()]
    listed = [helper.make_tensor_value_info(t.name, t.data_type, list(t.dims)) for t in inits]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)] + listed,
                              [helper.make_tensor_value_info(nodes[-1].output[0], TensorProto.FLOAT, None)], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 4
    return m


def f32(*v):
    return np.array(v, np.float32)


LISTED_CONSTANTS = {
    "conv_transpose": ([N("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2], pads=[0, 1, 1, 0])],
                       [1, 3, 4, 5], {"w": rng_values((3, 2, 3, 3), 1), "b": rng_values(2, 2)}),
    "conv": ([N("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1])],
             [1, 3, 4, 5], {"w": rng_values((4, 3, 3, 3), 1), "b": rng_values(4, 2)}),
    "gemm": ([N("Gemm", ["x", "w", "b"], ["y"], transB=1)], [2, 6],
             {"w": rng_values((5, 6), 1), "b": rng_values(5, 2)}),
    "matmul": ([N("MatMul", ["x", "w"], ["y"])], [2, 6], {"w": rng_values((6, 5), 1)}),
    "add": ([N("Add", ["x", "b"], ["y"])], [2, 6], {"b": rng_values(6, 2)}),
    "reshape_target": ([N("Reshape", ["x", "s"], ["r"]), N("Conv", ["r", "w"], ["y"])], [1, 60],
                       {"s": i64(1, 3, 4, 5), "w": rng_values((2, 3, 1, 1), 1)}),
    "pad_amounts": ([N("Pad", ["x", "p", "v"], ["y"])], [1, 2, 4, 5],
                    {"p": i64(0, 0, 1, 2, 0, 0, 2, 1), "v": f32(0.5)}),
    "resize_scales": ([N("Resize", ["x", "roi", "s"], ["y"], mode="nearest")], [1, 2, 3, 4],
                      {"roi": np.zeros(0, np.float32), "s": f32(1, 1, 2, 2)}),
    "gru_weights": ([N("GRU", ["x", "w", "r", "b", "", "h0"], ["y", "yh"], hidden_size=4)], [3, 2, 5],
                    {"w": rng_values((1, 12, 5), 1), "r": rng_values((1, 12, 4), 2), "b": rng_values((1, 24), 3),
                     "h0": rng_values((1, 2, 4), 5)}),
    "qdq_parameters": ([N("QuantizeLinear", ["x", "s", "z"], ["q"]), N("DequantizeLinear", ["q", "s", "z"], ["d"]),
                        N("DequantizeLinear", ["wq", "ws", "wz"], ["w"]), N("Conv", ["d", "w"], ["y"])],
                       [1, 3, 4, 5], {"s": np.float32(0.02), "z": np.uint8(128),
                                      "wq": np.arange(-27, 27, dtype=np.int8).reshape(2, 3, 3, 3),
                                      "ws": np.float32(0.01), "wz": np.int8(0)}),
}


@pytest.mark.parametrize("nodes, x_shape, params", LISTED_CONSTANTS.values(), ids=LISTED_CONSTANTS.keys())
def test_initializers_listed_as_inputs_are_the_constants(tmp_path, nodes, x_shape, params):
    m = listed_model(nodes, x_shape, params)
    x = rng_values(x_shape, 4)
    want = runtime(m, x)
    buf = convert(tmp_path, m)
    layers, inputs, outputs = ref.read_model(buf)
    # x is the file's one input; every listed initializer is written as its value.
    assert [layers[i].name for i in inputs] == ["x"]
    got = file_output(buf, in_layout(x, layers[inputs[0]].shape))
    assert_close(got if got.shape == want.shape else got.transpose(0, 3, 1, 2), want)


@pytest.mark.parametrize("name, cut, x_stored, refused", [
    ("gemm", "w", False, None),
    ("matmul", "w", False, None),
    ("add", "b", False, None),
    # x stored too: an Add of two stored values would be folded, ignoring both feeds.
    ("add", "b", True, None),
    # The filter is turned when converted: a fed one is refused, not read in the wrong order.
    ("conv", "w", False, "Conv node 'y': its filter 'w' is a graph input, not a constant"),
])
def test_listed_initializer_cut_at_stays_an_input(tmp_path, name, cut, x_stored, refused):
    # A cut asked at the listed initializer makes it an input of the file: what
    # is fed for it replaces the stored value, as onnxruntime does.
    nodes, x_shape, params = LISTED_CONSTANTS[name]
    m = listed_model(nodes, x_shape, params)
    if x_stored:
        m.graph.initializer.append(numpy_helper.from_array(rng_values(x_shape, 5), "x"))
    if refused:
        with pytest.raises(ValueError, match=refused):
            convert(tmp_path, m, subgraph_names=[["x", cut], ["y"]])
        return
    feeds = {"x": rng_values(x_shape, 4), cut: rng_values(params[cut].shape, 7)}
    want = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, feeds)[0]
    buf = convert(tmp_path, m, subgraph_names=[["x", cut], ["y"]])
    layers, inputs, outputs = ref.read_model(buf)
    assert [layers[i].name for i in inputs] == ["x", cut]
    assert_close(ref.run(buf, feeds)[layers[outputs[0]].name], want)


@pytest.mark.parametrize("name, refused", [
    ("matmul", None),
    ("gemm", None),
    ("add", None),
    # A filter the converter turns or folds must be stored: its handler refuses a fed one.
    ("conv", "Conv node 'y': its filter 'w' is a graph input, not a constant"),
    ("conv_transpose", "ConvTranspose node 'y': its filter 'w' is a graph input, not a constant"),
])
def test_model_whose_every_input_is_listed_keeps_them_as_inputs(tmp_path, capsys, name, refused):
    # x stored too: as constants the file would have no input at all. The caller
    # feeds every listed tensor, and the file reads what is fed, as onnxruntime does.
    nodes, x_shape, params = LISTED_CONSTANTS[name]
    m = listed_model(nodes, x_shape, params)
    m.graph.initializer.append(numpy_helper.from_array(rng_values(x_shape, 4), "x"))
    names = ["x"] + list(params)
    kept = ", ".join("'%s'" % n for n in names[:-1]) + " and '%s'" % names[-1]
    warning = ("WARNING: every input of the model also has an initializer: %s are kept as inputs of the file, fed "
               "in place of the stored values, because the model has no other" % kept)
    if refused:
        with pytest.raises(ValueError, match=refused):
            convert(tmp_path, m)
        assert warning in capsys.readouterr().out.splitlines()
        return
    feeds = {n: rng_values(list(params.get(n, np.zeros(x_shape)).shape), 7 + k) for k, n in enumerate(names)}
    want = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, feeds)[0]
    buf = convert(tmp_path, m)
    assert warning in capsys.readouterr().out.splitlines()
    layers, inputs, outputs = ref.read_model(buf)
    assert [layers[i].name for i in inputs] == names
    assert_close(ref.run(buf, feeds)[layers[outputs[0]].name], want)
