"""One default-shape rule on every route: a default fills every extent an input leaves
open, the batch too; the extents the model states are kept; a default that contradicts
them or has another number of extents never makes a conversion fail, and is warned of;
passing the built-in default [1, 224, 224, 3] is leaving it out; each input whose open
extents are filled is named in one line. Each file is run by the NumPy evaluator of OVM
files and compared with onnxruntime, the TFLite interpreter or TensorFlow itself."""

import contextlib
import io
import os

import numpy as np
import pytest

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
tf = pytest.importorskip("tensorflow")
onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")

import ovm_reference as ref  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from orvane_ovm import cli  # noqa: E402

FROZEN_IO = ["--subgraph-inputs", "x", "--subgraph-outputs", "Identity"]


def conv_net():
    keras = tf.keras
    inp = keras.Input((30, 30, 3), name="image")
    out = keras.layers.Conv2D(4, 3, padding="same", activation="relu", name="conv")(inp)
    return keras.Model(inp, out)


def onnx_conv(path):
    w = np.random.default_rng(1).uniform(-1, 1, (4, 3, 3, 3)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["c"], ["y"])],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 30, 30])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [numpy_helper.from_array(w, "w")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    onnx.save(m, path)


@pytest.fixture(scope="session")
def route_models(tmp_path_factory):
    """A convolution of input [None, 30, 30, 3] (ONNX: [N, 3, 30, 30]) through each route."""
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    root = tmp_path_factory.mktemp("default_shape_routes")
    model = conv_net()
    made = {"model": model, "onnx": str(root / "conv.onnx"), "tflite": str(root / "conv.tflite"),
            "keras": str(root / "conv.h5"), "saved_model": str(root / "conv_saved"), "frozen": str(root / "conv.pb")}
    onnx_conv(made["onnx"])
    open(made["tflite"], "wb").write(tf.lite.TFLiteConverter.from_keras_model(model).convert())
    model.save(made["keras"])
    tf.saved_model.save(model, made["saved_model"])
    function = tf.function(lambda x: model(x)).get_concrete_function(tf.TensorSpec([None, 30, 30, 3], tf.float32,
                                                                                    name="x"))
    graph = convert_variables_to_constants_v2(function).graph.as_graph_def()
    open(made["frozen"], "wb").write(graph.SerializeToString())
    keras = tf.keras
    gray = keras.Input((None, None, 1), name="gray")
    made["keras_gray"] = str(root / "gray.h5")
    keras.Model(gray, keras.layers.Conv2D(2, 3, padding="same")(gray)).save(made["keras_gray"])
    return made


def convert(model, tmp_path, *args):
    """(the file's bytes, its input shapes, the lines printed) of ovm-convert, which must succeed."""
    out = tmp_path / "m.ovm"
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = cli.main([str(model), "-o", str(out), *args])
    assert status == 0, stderr.getvalue()
    data = out.read_bytes()
    layers, inputs, _outputs = ref.read_model(data)
    return data, [layers[i].shape for i in inputs], stdout.getvalue().splitlines()


def reference(route_models, route, x_nhwc):
    """What the model computes on the NHWC input, in NHWC."""
    if route == "onnx":
        sess = ort.InferenceSession(open(route_models["onnx"], "rb").read(), providers=["CPUExecutionProvider"])
        return sess.run(None, {"x": x_nhwc.transpose(0, 3, 1, 2)})[0].transpose(0, 2, 3, 1)
    if route == "tflite":
        it = tf.lite.Interpreter(model_path=route_models["tflite"])
        it.resize_tensor_input(it.get_input_details()[0]["index"], list(x_nhwc.shape))
        it.allocate_tensors()
        it.set_tensor(it.get_input_details()[0]["index"], x_nhwc)
        it.invoke()
        return it.get_tensor(it.get_output_details()[0]["index"])
    return route_models["model"](x_nhwc).numpy()


def file_output(data, x):
    layers, _inputs, outputs = ref.read_model(data)
    return ref.run(data, {0: x})[layers[outputs[0]].name]


ROUTES = ["onnx", "tflite", "keras", "saved_model", "frozen"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("default,batch,warned", [
    # leaving it out, and passing the built-in default, which contradicts the stated 30 x 30
    (None, 1, None),
    (["1", "224", "224", "3"], 1, "contradicts"),
    # a contradicting default still gives its batch
    (["2", "224", "224", "3"], 2, "contradicts"),
    # a default of another number of extents gives its batch to the open one
    (["2", "16"], 2, "has 2 extents, not 4"),
    # one that keeps what the input states fills the batch without a warning
    ("own", 3, None),
])
def test_one_default_shape_rule_on_every_route(route_models, tmp_path, route, default, batch, warned):
    if default == "own":
        default = ["3", "3", "30", "30"] if route == "onnx" else ["3", "30", "30", "3"]
    data, shapes, lines = convert(route_models[route], tmp_path, *(["--default-shape", *default] if default else []))
    assert shapes == [[batch, 30, 30, 3]]
    warnings = [line for line in lines if line.startswith("WARNING")]
    named = [line for line in lines if "input shape for input" in line]
    if warned:
        # One warning naming the input, the default given and the shape converted, in the model's order.
        (warning,) = warnings
        converted = [batch, 3, 30, 30] if route == "onnx" else [batch, 30, 30, 3]
        assert "input '%s'" % ("x" if route in ("onnx", "frozen") else "image") in warning
        assert "the default shape [%s]" % ", ".join(default) in warning and warned in warning
        assert "converted as %s" % converted in warning
        assert named == []
    else:
        assert warnings == [] and len(named) == 1
    x = np.random.default_rng(batch).uniform(-1, 1, (batch, 30, 30, 3)).astype(np.float32)
    np.testing.assert_allclose(file_output(data, x), reference(route_models, route, x), rtol=1e-4, atol=1e-4)
    if default == ["1", "224", "224", "3"]:
        assert data == convert(route_models[route], tmp_path)[0]


def test_a_stated_channel_count_wins_over_the_defaults(route_models, tmp_path):
    # (None, None, None, 1) given [1, 224, 224, 3]: [1, 224, 224, 1], as leaving the default out gives.
    data, shapes, lines = convert(route_models["keras_gray"], tmp_path, "--default-shape", "1", "224", "224", "3")
    assert shapes == [[1, 224, 224, 1]]
    assert [l for l in lines if l.startswith("WARNING")] == [
        "WARNING: Keras input 'gray' (tensor serving_default_gray:0) states the extents [-1, -1, -1, 1], which the "
        "default shape [1, 224, 224, 3] contradicts: the stated extents are kept, and it is converted as "
        "[1, 224, 224, 1], the default filling only the extents it leaves open"]
    assert data == convert(route_models["keras_gray"], tmp_path)[0]


@pytest.mark.parametrize("route", ["keras", "saved_model", "frozen"])
def test_the_built_in_default_given_while_quantizing_is_leaving_it_out(route_models, tmp_path, route):
    quantize = ["--quantize", "--num-samples", "2"] + (FROZEN_IO if route == "frozen" else [])
    data, shapes, lines = convert(route_models[route], tmp_path, *quantize, "--default-shape", "1", "224", "224", "3")
    assert shapes == [[1, 30, 30, 3]]
    assert sum("contradicts" in line for line in lines) == 1
    assert data == convert(route_models[route], tmp_path, *quantize)[0]


def onnx_model(path, nodes, inputs, inits=()):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
                              [helper.make_tensor_value_info(nodes[-1].output[0], TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(v), n) for n, v in inits])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    onnx.save(m, str(path))
    return m


def ort_run(m, feeds):
    sess = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(None, feeds)[0]


@pytest.mark.parametrize("nodes,inits", [
    ([helper.make_node("Concat", ["x", "x"], ["y"], axis=0)], ()),
    ([helper.make_node("Pad", ["x", "pads"], ["y"])], [("pads", np.array([1, 0, 0, 0, 0, 0, 0, 0], np.int64))]),
], ids=["concat", "pad"])
def test_ops_on_the_open_batch_axis_convert_without_a_default(tmp_path, nodes, inits):
    path = tmp_path / "m.onnx"
    m = onnx_model(path, nodes, [("x", ["N", 3, 6, 6])], inits)
    data, shapes, lines = convert(path, tmp_path)
    assert shapes == [[1, 3, 6, 6]]  # no layer here reads a layout: the model's own order stays
    assert "The ONNX model does not have a definitive input shape for input x [-1, 3, 6, 6], using [1,3,6,6]" in \
        lines[0]
    assert data == convert(path, tmp_path, "--default-shape", "1", "3", "6", "6")[0]
    x = np.random.default_rng(0).uniform(-1, 1, (1, 3, 6, 6)).astype(np.float32)
    np.testing.assert_allclose(file_output(data, x), ort_run(m, {"x": x}), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("default,shape,line", [
    (None, [1, 1, 16], "The ONNX model does not have a definitive input shape for input x [1, -1, 16], using [1,1,16]: "
                       "the extents it states, and the batch 1 where it leaves them open, as the default shape "
                       "[1,224,224,3] has 4 extents, not 3; give a default shape of 3 extents to choose them."),
    (["1", "5", "16"], [1, 5, 16], "The ONNX model does not have a definitive input shape for input x, using default "
                                   "shape provided of [1,5,16]."),
])
def test_an_open_sequence_is_named_with_the_shape_it_takes(tmp_path, default, shape, line):
    path = tmp_path / "m.onnx"
    w = np.random.default_rng(2).uniform(-1, 1, (16, 4)).astype(np.float32)
    m = onnx_model(path, [helper.make_node("MatMul", ["x", "w"], ["y"])], [("x", [1, "S", 16])], [("w", w)])
    data, shapes, lines = convert(path, tmp_path, *(["--default-shape", *default] if default else []))
    assert (shapes, lines[0]) == ([shape], line)
    x = np.random.default_rng(0).uniform(-1, 1, shape).astype(np.float32)
    np.testing.assert_allclose(file_output(data, x), ort_run(m, {"x": x}), rtol=1e-5, atol=1e-5)


def test_every_filled_input_is_named_in_one_line(tmp_path):
    # A second input [1, L] beside a four-axis one; each is named, in the model's own axis order.
    path = tmp_path / "two.onnx"
    onnx_model(path, [helper.make_node("Relu", ["a"], ["ra"]), helper.make_node("Relu", ["b"], ["y"])],
               [("a", ["N", 3, 8, 8]), ("b", [1, "L"])])
    _data, shapes, lines = convert(path, tmp_path)
    assert [line.split(", using")[0] for line in lines[:2]] == [
        "The ONNX model does not have a definitive input shape for input a [-1, 3, 8, 8]",
        "The ONNX model does not have a definitive input shape for input b [1, -1]"]
    assert shapes == [[1, 3, 8, 8], [1, 1]]
    # A cut input the model states no shape for takes the default, and says so.
    path = tmp_path / "cut.onnx"
    onnx_model(path, [helper.make_node("Relu", ["x"], ["m"]), helper.make_node("Sigmoid", ["m"], ["y"])],
               [("x", [1, "S", 16])])
    _data, shapes, lines = convert(path, tmp_path, "--subgraph-inputs", "m")
    assert "The ONNX model states no shape for cut input 'm', using the default shape [1,224,224,3]." in lines
    # A frozen graph's placeholder of open extents.
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    function = tf.function(lambda x: tf.nn.relu(x)).get_concrete_function(
        tf.TensorSpec([None, None, None, 3], tf.float32, name="x"))
    frozen = tmp_path / "open.pb"
    frozen.write_bytes(convert_variables_to_constants_v2(function).graph.as_graph_def().SerializeToString())
    _data, shapes, lines = convert(frozen, tmp_path)
    assert shapes == [[1, 224, 224, 3]]
    assert "The TensorFlow model does not have a definitive input shape for input x, using the built-in default " \
           "shape [1,224,224,3]." in lines


def test_a_default_nothing_takes_is_named_in_the_models_own_axis_order(tmp_path):
    path = tmp_path / "stated.onnx"
    onnx_model(path, [helper.make_node("Conv", ["x", "w"], ["y"])], [("x", [1, 3, 16, 16])],
               [("w", np.ones((2, 3, 1, 1), np.float32))])
    _data, shapes, lines = convert(path, tmp_path, "--default-shape", "1", "8", "8", "3")
    assert shapes == [[1, 16, 16, 3]]  # the file holds it channels last
    assert [l for l in lines if l.startswith("WARNING")] == [
        "WARNING: --default-shape 1 8 8 3 is not the shape of input 'x', converted as [1, 3, 16, 16]: the model "
        "states every extent of that input, and the default shape fills only extents a model leaves open"]


def test_a_default_read_in_the_other_layout_is_named_so(tmp_path):
    # [N, 3, H, W] given channels last: read so, it keeps the 3 channels the input states.
    path = tmp_path / "image.onnx"
    w = np.random.default_rng(3).uniform(-1, 1, (2, 3, 3, 3)).astype(np.float32)
    m = onnx_model(path, [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], [("x", ["N", 3, "H", "W"])],
                   [("w", w)])
    data, shapes, lines = convert(path, tmp_path, "--default-shape", "1", "8", "6", "3")
    assert shapes == [[1, 8, 6, 3]]  # the file holds it channels last
    assert lines[0] == (
        "The ONNX model does not have a definitive input shape for input x [-1, 3, -1, -1], using [1,3,8,6]: the "
        "extents it states, and those of the default shape [1,8,6,3] where it leaves them open, the default read "
        "channels last to keep the 3 channels the input states.")
    assert not [line for line in lines if line.startswith("WARNING")]
    x = np.random.default_rng(0).uniform(-1, 1, (1, 3, 8, 6)).astype(np.float32)
    np.testing.assert_allclose(file_output(data, x.transpose(0, 2, 3, 1)),
                               ort_run(m, {"x": x}).transpose(0, 2, 3, 1), rtol=1e-5, atol=1e-5)
