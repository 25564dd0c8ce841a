"""The TensorFlow routes of the driver on models that real TensorFlow makes.

The models are made once per session in a temporary directory; the tests skip when
TensorFlow is not installed.
"""

import contextlib
import io
import os
import pickle
import re
import subprocess
import sys
import tarfile
import textwrap

import numpy as np
import pytest

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
tf = pytest.importorskip("tensorflow")

import orvane.calibration as calibration  # noqa: E402
from orvane_ovm import tf_bridge  # noqa: E402
from orvane_ovm.optimizer import OrvaneOptimizer  # noqa: E402



def small_keras_model(shape=(8, 8, 3)):
    keras = tf.keras
    inp = keras.Input(shape, name="image")
    x = keras.layers.Conv2D(4, 3, activation="relu", name="conv")(inp)
    x = keras.layers.GlobalAveragePooling2D(name="pool")(x)
    out = keras.layers.Dense(2, name="dense")(x)
    return keras.Model(inp, out)


def two_inputs_keras_model():
    keras = tf.keras
    a = keras.Input((4, 4, 3), name="a")
    b = keras.Input((2, 2, 1), name="b")
    pa = keras.layers.GlobalAveragePooling2D()(a)
    pb = keras.layers.GlobalAveragePooling2D()(b)
    out = keras.layers.Dense(2)(keras.layers.Concatenate()([pa, pb]))
    return keras.Model([a, b], out)


@pytest.fixture(scope="session")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("tf_models")
    made = {}

    model = small_keras_model()
    any_size = small_keras_model((None, None, 3))
    made["any_size_h5"] = str(root / "any_size.h5")
    any_size.save(made["any_size_h5"])
    made["any_size_dir"] = str(root / "any_size_saved")
    tf.saved_model.save(any_size, made["any_size_dir"])
    made["h5"] = str(root / "net.h5")
    made["two_inputs"] = str(root / "two_inputs.h5")
    two_inputs_keras_model().save(made["two_inputs"])
    model.save(made["h5"])
    made["keras_dir"] = str(root / "keras_saved")
    model.save(made["keras_dir"])

    class Module(tf.Module):
        def __init__(self):
            self.w = tf.Variable(np.ones((3, 2), np.float32))

        @tf.function(input_signature=[tf.TensorSpec([1, 3], tf.float32, name="x")])
        def __call__(self, x):
            return {"y": tf.nn.relu(tf.matmul(x, self.w))}

    made["saved_model"] = str(root / "plain_saved")
    tf.saved_model.save(Module(), made["saved_model"])

    for name, mode in [("sm.tar.gz", "w:gz"), ("sm.tar", "w")]:
        with tarfile.open(root / name, mode) as tar:
            for entry in os.listdir(made["saved_model"]):
                tar.add(os.path.join(made["saved_model"], entry), arcname=entry)
        made[name] = str(root / name)

    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 8, 8, 3], name="input")
        w = tf.constant(np.random.default_rng(0).random((3, 3, 3, 4)).astype(np.float32))
        y = tf.nn.relu(tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME"), name="output")
    made["graph_def"] = graph.as_graph_def()
    made["frozen"] = str(root / "frozen.pb")
    with open(made["frozen"], "wb") as f:
        f.write(made["graph_def"].SerializeToString())
    return made


def is_tflite_reader(opt):
    return type(opt.importer).__name__ == "TFLiteImporter"


def test_keras_h5_file(models):
    opt = OrvaneOptimizer(models["h5"])
    assert is_tflite_reader(opt)
    assert opt.default_shape == [1, 8, 8, 3]
    assert opt.orig_inputs and opt.ox_nx_graph.number_of_nodes() > 0


def test_keras_saved_model_directory(models):
    caller_shape = [2, 8, 8, 3]
    opt = OrvaneOptimizer(models["keras_dir"], default_shape=caller_shape)
    assert is_tflite_reader(opt)
    # A new list; the caller's list is left as it was.
    assert opt.default_shape == [2, 8, 8, 3] and opt.default_shape is not caller_shape


@pytest.mark.parametrize("key", ["any_size_h5", "any_size_dir"])
def test_open_input_extents_take_the_default_shape(models, key):
    opt = OrvaneOptimizer(models[key], default_shape=[1, 16, 12, 3])
    (name,) = opt.orig_inputs
    assert opt.ox_nx_graph.nodes[name]["output_shape"] == [1, 16, 12, 3]


@pytest.mark.parametrize("key", ["saved_model", "sm.tar.gz", "sm.tar"])
def test_saved_model_and_its_archives(models, key, capsys):
    lock = os.path.join(os.path.dirname(models[key]), ".sm.orvane_ovm-lock")
    held = []

    class Watching(OrvaneOptimizer):
        # Conversions of an archive take turns until the route has read the folder.
        def import_saved_model(self, *args):
            held.append(os.path.exists(lock))
            return OrvaneOptimizer.import_saved_model(self, *args)

    opt = Watching(models[key])
    assert is_tflite_reader(opt)
    assert held == [key != "saved_model"] and not os.path.exists(lock)
    if key != "saved_model":
        assert "EXTRACTING TAR FILE TO -> " in capsys.readouterr().out


def test_frozen_graph_quantized_with_names(models):
    opt = OrvaneOptimizer(models["frozen"], quantize=True, subgraph_names=[["input"], ["output"]],
                          default_shape=[1, 8, 8, 3])
    assert is_tflite_reader(opt)
    assert opt.orig_inputs == ["input"]


def test_frozen_graph_and_graph_def_through_the_graph_reader(models):
    for model in (models["frozen"], models["graph_def"]):
        opt = OrvaneOptimizer(model)
        assert type(opt.importer).__name__ == "TensorflowImporter"
        assert opt.orig_inputs == ["input"]


def test_a_frozen_graph_in_a_folder_is_no_mmdnn_graph(models, tmp_path):
    # Both are GraphDefs of named nodes; the frozen graph's nodes carry fields the IR lacks.
    import shutil

    shutil.copy(models["frozen"], tmp_path / "frozen.pb")
    with pytest.raises(ValueError, match="^Incorrect model format or file not found"):
        OrvaneOptimizer(str(tmp_path))
    mmdnn = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn", "small_cnn.pb")
    shutil.copy(mmdnn, tmp_path / "net.pb")
    opt = OrvaneOptimizer(str(tmp_path))
    assert type(opt.importer).__name__ == "MMdnnImporter"
    assert list(opt.ox_nx_graph.nodes) == list(OrvaneOptimizer(str(tmp_path / "net")).ox_nx_graph.nodes)


def test_tflite_path_never_imports_tensorflow(models, tmp_path):
    converter = tf.lite.TFLiteConverter.from_keras_model(small_keras_model())
    path = tmp_path / "m.tflite"
    path.write_bytes(converter.convert())
    code = textwrap.dedent(f"""
        import sys
        import orvane_ovm.optimizer as o
        opt = o.OrvaneOptimizer({str(path)!r})
        print(type(opt.importer).__name__, "tensorflow" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.split()[-2:] == ["TFLiteImporter", "False"], out.stderr


# --- quantizing conversions ----------------------------------------------------------

@pytest.fixture
def datasets(monkeypatch):
    """The calibration datasets the routes make, with the arguments they were given."""
    made = []

    class Recorded(calibration.Dataset):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    monkeypatch.setattr(calibration, "Dataset", Recorded)
    return made


@pytest.fixture
def keras_in_process(monkeypatch):
    """The Keras route's conversion run in this process, where the test's replacements are seen."""
    monkeypatch.setattr(tf_bridge, "run_in_child", tf_bridge.run_here)


@pytest.fixture
def converters(monkeypatch, keras_in_process):
    """The real TFLite converters the Keras route gets, kept for inspection."""
    made = []
    real = tf_bridge.tflite_converter_from_keras_model

    def keep(model):
        made.append(real(model))
        return made[-1]

    monkeypatch.setattr(tf_bridge, "tflite_converter_from_keras_model", keep)
    return made


def test_keras_quantized_conversion(models, datasets, converters):
    opt = OrvaneOptimizer(models["h5"], quantize=True, input_type="uint8", num_samples=3,
                          quant_norm="signed", model_input_type=np.float32)
    # The dataset is made from the shape the model gave, its third argument the norm.
    assert datasets == [(None, [1, 8, 8, 3], "signed", 3, np.float32)]
    (conv,) = converters
    assert conv.optimizations == [tf.lite.Optimize.DEFAULT, tf.lite.OpsSet.SELECT_TF_OPS]
    assert conv.inference_input_type == tf.uint8
    assert conv.inference_output_type == tf.float32  # "none" sets nothing
    graph = opt.ox_nx_graph
    assert np.dtype(graph.nodes[opt.orig_inputs[0]]["datatype"]) == np.uint8
    assert any("zero_point" in graph.nodes[n] for n in graph)


def test_keras_conversion_without_quantizing_uses_no_dataset(models, datasets, converters):
    OrvaneOptimizer(models["h5"], input_type="int8", output_type="int8", samples="never read")
    (conv,) = converters
    assert datasets == [] and not conv.optimizations and conv.representative_dataset is None
    assert conv.inference_input_type == tf.float32 and conv.inference_output_type == tf.float32


def test_keras_multi_input(models, datasets):
    opt = OrvaneOptimizer(models["two_inputs"])
    assert opt.default_shape == [[1, 4, 4, 3], [1, 2, 2, 1]]
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(models["two_inputs"], quantize=True)
    assert str(err.value) == ("Currently unable to quantize multi-input models. Please contact "
                              "Brightfold support.")
    assert datasets == []


def test_keras_multi_input_of_other_ranks(tmp_path):
    keras = tf.keras
    a, b = keras.Input((10,), name="a"), keras.Input((7, 10), name="b")
    out = keras.layers.Add()([keras.layers.Dense(10)(a), keras.layers.GlobalAveragePooling1D()(b)])
    keras.Model([a, b], out).save(tmp_path / "m.h5")
    opt = OrvaneOptimizer(str(tmp_path / "m.h5"))
    assert opt.default_shape == [[1, 10], [1, 7, 10]]
    assert sorted(opt.ox_nx_graph.nodes[n]["output_shape"] for n in opt.orig_inputs) == [[1, 7, 10], [1, 10]]


@pytest.mark.parametrize("quantize,failures,flags", [
    # (quantize, errors of the conversions in turn, flags (new quantizer, new converter) at the retry)
    (True, [RuntimeError("first")], (False, True)),
    (False, [RuntimeError("first")], (True, False)),
    (False, [], None),
])
def test_keras_failed_conversion_is_retried_once(models, converters, monkeypatch, quantize, failures, flags):
    seen = []
    real = tf_bridge.tflite_converter_from_keras_model

    def flaky(model):
        conv = real(model)
        convert = conv.convert

        def once_failing():
            seen.append((conv.experimental_new_quantizer, conv.experimental_new_converter))
            if failures:
                raise failures.pop(0)
            if not conv.experimental_new_converter:
                # The old converter is not installed here: a fresh converter stands in.
                return real(model).convert()
            return convert()

        conv.convert = once_failing
        return conv

    monkeypatch.setattr(tf_bridge, "tflite_converter_from_keras_model", flaky)
    opt = OrvaneOptimizer(models["h5"], quantize=quantize, num_samples=2)
    assert is_tflite_reader(opt)
    assert seen == [(True, True)] + ([flags] if flags else [])


def test_keras_first_failure_is_the_one_told(models, monkeypatch, keras_in_process):
    # The older converter's own failure (its program missing) says nothing of the model.
    errors = [RuntimeError("first"), ValueError("Could not find `toco_from_protos` binary")]
    real = tf_bridge.tflite_converter_from_keras_model

    def failing(model):
        conv = real(model)

        def convert():
            raise errors.pop(0)

        conv.convert = convert
        return conv

    monkeypatch.setattr(tf_bridge, "tflite_converter_from_keras_model", failing)
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(models["h5"])
    assert str(err.value) == ("TensorFlow's TFLite converter cannot convert the Keras model %s: first; change what it "
                              "names in the model and save the model again" % models["h5"])
    assert errors == []


def test_saved_model_quantized_conversion(models, datasets):
    opt = OrvaneOptimizer(models["saved_model"], quantize=True, default_shape=[1, 3], input_type="int8",
                          output_type="int8", num_samples=4)
    assert datasets == [(None, [1, 3], "unsigned", 4, np.float32)]
    graph = opt.ox_nx_graph
    assert np.dtype(graph.nodes[opt.orig_inputs[0]]["datatype"]) == np.int8
    assert np.dtype(graph.nodes[opt.orig_outputs[0]]["datatype"]) == np.int8
    assert opt.default_shape == [1, 3]



@pytest.mark.parametrize("given", [False, True], ids=["random", "given"])
def test_calibration_samples_are_made_one_at_a_time(given):
    # Made all at once before TensorFlow ran, 100000 samples of an image took all the memory there was.
    import tracemalloc

    data = np.ones((20000, 1, 64), np.float32) if given else None
    tracemalloc.start()
    try:
        made = calibration.Dataset(data, [1, 64], "unsigned", 20000, np.float32).generator()
        count = sum(1 for _ in made())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert count == 20000
    assert peak < 1 << 20, peak  # the samples of 5 MB (10 as float64) are never held together


@pytest.mark.parametrize("quant_norm, dtype", [("unsigned", np.float32), ("signed", np.float32), ("none", np.float16),
                                               ("unsigned", np.uint8), ("signed", "float64")])
def test_random_calibration_samples_are_numpys_seeded_draw_in_the_input_type(quant_norm, dtype):
    # More values than one piece of the draw: the bytes a model is calibrated on stay those of one whole draw.
    shape = [1, 700, 800, 3]
    rng = np.random.default_rng(0)
    expected = [rng.random(shape) for _ in range(2)]
    if quant_norm == "signed":
        expected = [x * 2.0 - 1.0 for x in expected]
    expected = [x.astype(dtype) for x in expected]
    made = calibration.Dataset(None, shape, quant_norm, 2, dtype).generator()
    for _ in range(2):  # the converter may ask twice (its retry): the same samples each time
        got = [x for (x,) in made()]
        assert [(x.dtype, x.shape) for x in got] == [(x.dtype, x.shape) for x in expected]
        assert [x.tobytes() for x in got] == [x.tobytes() for x in expected]


def test_a_random_calibration_sample_larger_than_the_memory_names_its_shape():
    made = calibration.Dataset(None, [1, 1 << 20, 1 << 20, 1024], "unsigned", 1, np.float32).generator()
    with pytest.raises(MemoryError) as e:
        next(made())
    assert str(e.value) == ("a random calibration sample of the shape [1, 1048576, 1048576, 1024] (default_shape) "
                            "takes 4503599627370496 bytes as float32, more than the memory there is")


@pytest.mark.parametrize("model, options", [("saved_model", {"default_shape": [1, 3]}), ("h5", {})])
def test_calibration_samples_are_made_in_the_conversion_child(models, monkeypatch, model, options):
    # Made beforehand and sent whole, the samples took their memory twice over in this process.
    sent = []
    real = tf_bridge.run_in_child

    def recording(module, function, *args, answer=None):
        if answer is None:  # the SavedModel route sends them with the request
            sent.append(len(pickle.dumps(args)))
            return real(module, function, *args)

        def answered(question):  # the Keras route, once the conversion process tells the model's input
            reply = answer(question)
            sent.append(len(pickle.dumps(reply)))
            return reply

        return real(module, function, *args, answer=answered)

    monkeypatch.setattr(tf_bridge, "run_in_child", recording)
    opt = OrvaneOptimizer(models[model], quantize=True, num_samples=20000, **options)
    assert any("zero_point" in opt.ox_nx_graph.nodes[n] for n in opt.ox_nx_graph)
    (size,) = sent
    assert size < 4096, size  # 20000 samples sent whole take 3 MB


# --- Keras models that Keras or TensorFlow's converter refuse, and open extents ------------

@pytest.fixture(scope="session")
def keras_faults(tmp_path_factory):
    """Keras .h5 files of the model's own code, of damaged configurations, and of layers
    TensorFlow's converter refuses with an open batch."""
    import json

    import h5py

    keras = tf.keras
    root = tmp_path_factory.mktemp("keras_faults")
    made = {}

    def save(key, inputs, outputs, **compiled):
        model = keras.Model(inputs, outputs)
        if compiled:
            model.compile(**compiled)
        made[key] = str(root / (key + ".h5"))
        model.save(made[key])
        return model

    def edit_config(key, edit):
        with h5py.File(made[key], "r+") as f:
            f.attrs["model_config"] = edit(f.attrs["model_config"])

    class Scale(keras.layers.Layer):
        def call(self, x):
            return 2.0 * x

    def my_act(x):
        return 3.0 * x

    def my_loss(y_true, y_pred):
        return tf.reduce_mean(tf.abs(y_true - y_pred))

    x = keras.Input((4,), name="x")
    made["loss_model"] = save("own_loss", x, keras.layers.Dense(2, name="dense")(x), optimizer="sgd", loss=my_loss)
    save("own_layer", x, Scale(name="scale")(keras.layers.Dense(2, name="dense")(x)))
    save("own_activation", x, keras.layers.Dense(2, activation=my_act, name="dense")(x))
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Keras warns that a lambda is saved as code
        save("lambda_activation", x, keras.layers.Dense(2, activation=lambda t: 2.0 * t, name="dense")(x))
    save("unknown_argument", x, keras.layers.Dense(2, name="dense")(x))

    def add_argument(text):
        config = json.loads(text)
        config["config"]["layers"][1]["config"]["frobnicate"] = 1
        return json.dumps(config)

    edit_config("unknown_argument", add_argument)
    save("unparsable", x, keras.layers.Dense(2, name="dense")(x))
    edit_config("unparsable", lambda text: "{not json")
    seq = keras.Input((6, 3), name="seq")
    save("lstm", seq, keras.layers.LSTM(4, name="lstm")(seq))
    # what the refusal of the one above advises
    made["lstm_unrolled_model"] = save("lstm_unrolled", seq, keras.layers.LSTM(4, unroll=True, name="lstm")(seq))
    open_seq = keras.Input((None, 16), name="tokens")
    made["open_dense_model"] = save("open_dense", open_seq, keras.layers.Dense(4, name="dense")(open_seq))
    return made


OWN_CODE = ("which is of the model's own code: this converter cannot load code of the model's own; save the model "
            "with Keras's own layers and functions in their place, or save it as a SavedModel (model.save('folder'), "
            "or tf.saved_model.save(model, 'folder')) where its code is loaded, and convert that folder")

KERAS_REFUSALS = {
    "own-layer": ("own_layer", ValueError, "{h5} holds the layer 'Scale', " + OWN_CODE),
    "own-activation": ("own_activation", TypeError,
                       "{h5} holds the activation function 'my_act' in layer 'dense' (Dense), " + OWN_CODE),
    "lambda-activation": ("lambda_activation", TypeError, "{h5} holds a lambda in layer 'dense' (Dense), " + OWN_CODE),
    # Keras's one-line reason, not the configuration it quotes
    "unknown-argument": ("unknown_argument", TypeError,
                         "{h5} cannot be loaded by Keras in layer 'dense' (Dense): ('Keyword argument not "
                         "understood:', 'frobnicate'); save the model again with the Keras that converts it "
                         "(tf-keras), or as a SavedModel where it loads, and convert that folder"),
    "unparsable-configuration": ("unparsable", ValueError,
                                 "{h5} holds a Keras model configuration that Keras cannot parse (Expecting property "
                                 "name enclosed in double quotes: line 1 column 2 (char 1)); save the model again"),
    # the first converter's cause, not the older converter's missing program
    "open-batch-recurrent-layer": ("lstm", ValueError,
                                   "TensorFlow's TFLite converter cannot convert the Keras model {h5}: "
                                   "'tf.TensorListReserve' op requires element_shape to be static during TF Lite "
                                   "transformation pass; a recurrent layer (LSTM, GRU, SimpleRNN) loops over the "
                                   "sequence with an open batch: build it with unroll=True over a sequence of a "
                                   "stated length and save the model again"),
}


@pytest.mark.parametrize("case", list(KERAS_REFUSALS))
def test_a_keras_model_that_does_not_convert_is_refused_in_one_line_naming_the_file(keras_faults, tmp_path, case):
    key, error, text = KERAS_REFUSALS[case]
    path = keras_faults[key]
    with pytest.raises(error) as err:
        OrvaneOptimizer(path)
    assert str(err.value) == text.format(h5=path)
    status, stderr, _warnings, _shapes = cli_convert(path, tmp_path)
    # TensorFlow's log shows before it: the tests set its level
    assert (status, stderr.splitlines()[-1]) == (1, "ovm-convert: error: %s: %s" % (type(err.value).__name__,
                                                                                     str(err.value)))


@pytest.mark.parametrize("key,model,shape", [
    # the loss plays no part in converting: the model is loaded without compiling
    ("own_loss", "loss_model", [1, 4]),
    # an unrolled LSTM is plain operations
    ("lstm_unrolled", "lstm_unrolled_model", [1, 6, 3]),
])
def test_a_keras_model_converts_as_keras_computes_it(keras_faults, tmp_path, key, model, shape):
    import ovm_reference as ref

    status, stderr, _warnings, shapes = cli_convert(keras_faults[key], tmp_path)
    assert (status, shapes) == (0, [shape]) and "ovm-convert" not in stderr
    data = (tmp_path / "m.ovm").read_bytes()
    layers, _inputs, outputs = ref.read_model(data)
    r = np.random.default_rng(5).random(shape).astype(np.float32)
    want = keras_faults[model](r).numpy()
    np.testing.assert_allclose(ref.run(data, {0: r})[layers[outputs[0]].name], want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("child,text", [
    (("os", "abort"), "TensorFlow's TFLite converter aborted (SIGABRT) while converting the Keras model {h5}"),
    # as TensorFlow ends where the memory it may take runs out: its log line's time and source go
    (("os", "system", "echo '2026-12-19 14:28:16.780410: F external/local_tsl/tsl/platform/default/env.cc:74] "
                      "Check failed: ret == 0 (11 vs. 0)Thread tf_Compute0 creation via pthread_create() failed.' >&2;"
                      " kill -ABRT $PPID; sleep 5"),
     "TensorFlow's TFLite converter aborted (SIGABRT) while converting the Keras model {h5} (its last words: Check "
     "failed: ret == 0 (11 vs. 0)Thread tf_Compute0 creation via pthread_create() failed.); it ends so when memory "
     "runs out (or another process ended it): convert it where more memory is free"),
    (("signal", "raise_signal", __import__("signal").SIGKILL),
     "TensorFlow's TFLite converter was killed by SIGKILL while converting the Keras model {h5}; SIGKILL is what the "
     "kernel sends when memory runs out (or another process ended it): convert it where more memory is free"),
], ids=["abort", "abort-out-of-threads", "killed"])
def test_a_keras_conversion_that_ends_its_process_is_told_in_one_line(models, monkeypatch, tmp_path, child, text):
    real = tf_bridge.run_in_child
    # The conversion's process dies as TensorFlow's converter makes it die.
    monkeypatch.setattr(tf_bridge, "run_in_child", lambda *args, answer=None: real(*child))
    with pytest.raises(RuntimeError) as err:
        OrvaneOptimizer(models["h5"])
    assert str(err.value) == text.format(h5=models["h5"])
    status, stderr, _warnings, _shapes = cli_convert(models["h5"], tmp_path)
    assert (status, stderr.splitlines()[-1]) == (1, "ovm-convert: error: RuntimeError: " + text.format(h5=models["h5"]))


@pytest.mark.parametrize("key,line", [
    ("any_size_h5", "The Keras model does not have a definitive input shape for input image (tensor "
                    "serving_default_image:0), using the built-in default shape [1,224,224,3]."),
    ("fixed_saved_model", "The TensorFlow model does not have a definitive input shape for input x (tensor "
                          "serving_default_x:0) [-1, 32, 32, 3], using [1,32,32,3]: the extents it states, and those "
                          "of the default shape [1,224,224,3] where it leaves them open."),
])
def test_the_shape_line_of_a_model_converted_through_tensorflow_names_its_kind(models, fixed_models, capsys, key,
                                                                                line):
    OrvaneOptimizer(fixed_models["saved_model"] if key == "fixed_saved_model" else models[key])
    assert line in capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("key,options,conversions,line", [
    # converted with the open sequence, the Dense computes its shape with GATHER and REDUCE_PROD
    ("open_dense", ["--default-shape", "1", "10", "16"], 2,
     "The Keras model does not have a definitive input shape for input tokens, using default shape provided of "
     "[1,10,16]; converted with the input fixed at [1,10,16]: with the open extents TensorFlow's converter writes "
     "operators this converter does not support (GATHER, REDUCE_PROD)."),
    # a model that converts with its open extents is converted once, as it was
    ("any_size_h5", ["--default-shape", "1", "10", "12", "3"], 1,
     "The Keras model does not have a definitive input shape for input image (tensor serving_default_image:0), "
     "using default shape provided of [1,10,12,3]."),
])
def test_a_keras_model_of_open_extents_converts_at_the_shape_its_line_names(models, keras_faults, monkeypatch,
                                                                            capsys, tmp_path, key, options,
                                                                            conversions, line):
    import ovm_reference as ref

    from orvane_ovm import cli

    calls = []
    real = tf_bridge.run_in_child

    def counted(*args, **kwargs):
        calls.append(args[1])
        return real(*args, **kwargs)

    monkeypatch.setattr(tf_bridge, "run_in_child", counted)
    status = cli.main([{**models, **keras_faults}[key], "-o", str(tmp_path / "m.ovm"), *options])
    printed = capsys.readouterr()
    data = (tmp_path / "m.ovm").read_bytes()
    layers, inputs, outputs = ref.read_model(data)
    shape = [int(n) for n in options[1:]]
    assert (status, [layers[i].shape for i in inputs], len(calls)) == (0, [shape], conversions)
    assert "ovm-convert" not in printed.err
    assert [l for l in printed.out.splitlines() if "definitive input shape" in l] == [line]
    if key != "open_dense":
        return
    r = np.random.default_rng(7).random(shape).astype(np.float32)
    want = keras_faults["open_dense_model"](r).numpy()
    np.testing.assert_allclose(ref.run(data, {0: r})[layers[outputs[0]].name], want, rtol=1e-5, atol=1e-5)


# --- what TensorFlow cannot convert, and its log ---------------------------------------

def cli_run(*args, env_changes=None):
    """ovm-convert in a child process with the environment a user has: no TensorFlow log level."""
    env = {k: v for k, v in os.environ.items() if k != "TF_CPP_MIN_LOG_LEVEL"}
    env.update(env_changes or {})
    return subprocess.run([sys.executable, "-m", "orvane_ovm.cli", *args], capture_output=True, text=True,
                          env=env, timeout=300)


def small_keras3_model():
    import keras

    assert keras.__version__.startswith("3."), keras.__version__
    inp = keras.Input((8, 8, 3), name="image")
    x = keras.layers.Conv2D(4, 3, activation="relu")(inp)
    x = keras.layers.GlobalAveragePooling2D()(x)
    return keras.Model(inp, keras.layers.Dense(2)(x))


def test_keras3_beside_this_numpy_saves_a_model(tmp_path):
    # The Keras that the extra installs must be able to write the models users convert.
    model = small_keras3_model()
    model.save(tmp_path / "m.keras")
    model.save(tmp_path / "m.h5")


@pytest.fixture(scope="session")
def keras3_models(tmp_path_factory):
    root = tmp_path_factory.mktemp("keras3")
    model = small_keras3_model()
    # Saved by TensorFlow without tf-keras: TensorFlow's converter aborts on it.
    tf.saved_model.save(model, str(root / "saved"))
    # model.export() writes two signatures, "serve" and "serving_default".
    with contextlib.redirect_stdout(io.StringIO()):  # it lists what it wrote
        model.export(str(root / "exported"))
    model.save(root / "saved.h5")
    return {"saved": str(root / "saved"), "exported": str(root / "exported"), "h5": str(root / "saved.h5")}


REMEDY = ("write it to a .tflite file with tf.lite.TFLiteConverter.from_keras_model(model).convert() and convert "
          "that file, or build and save the model with tf-keras (TF_USE_LEGACY_KERAS=1 set before TensorFlow "
          "loads)")


@pytest.mark.parametrize("key,message", [
    ("saved", "ovm-convert: error: ValueError: TensorFlow's TFLite converter crashed on the SavedModel '{path}' "
              "(killed by SIGABRT: LLVM ERROR: Failed to infer result type(s).). It does so on a Keras 3 model "
              "saved by tf.saved_model.save: " + REMEDY),
    ("exported", "ovm-convert: error: ValueError: the SavedModel '{path}' holds 2 signatures (serve, "
                 "serving_default) and no function at its root to convert in their place ('_UserObject' object "
                 "is not callable): this converter converts one function. Save the model with one signature; "
                 "a Keras 3 model (model.export() writes two): " + REMEDY),
    # tf-keras reads .h5 files, and fails on the first layer Keras 3 describes otherwise
    ("h5", "ovm-convert: error: TypeError: {path} holds a model saved by Keras {version}, whose .h5 "
           "files the Keras that reads them here (tf-keras) does not read: " + REMEDY),
])
def test_keras3_saved_models_are_refused_in_one_line(keras3_models, tmp_path, key, message):
    import keras

    out = tmp_path / "m.ovm"
    proc = cli_run(keras3_models[key], "-o", str(out))
    assert (proc.returncode, proc.stderr) == (1, message.format(path=keras3_models[key], version=keras.__version__)
                                              + "\n")
    assert not out.exists() and os.listdir(tmp_path) == []


def test_conversion_through_tensorflow_writes_nothing_to_stderr(models, tmp_path):
    proc = cli_run(models["h5"], "-o", str(tmp_path / "m.ovm"))
    assert proc.returncode == 0 and proc.stdout.splitlines()[-1].startswith("Wrote "), proc.stderr
    assert proc.stderr == ""


@pytest.mark.parametrize("key,options", [
    ("h5", {}),
    ("saved_model", {"default_shape": [1, 3]}),
    ("saved_model", {"default_shape": [1, 3], "quantize": True, "num_samples": 2}),
    ("frozen", {}),
    ("frozen", {"quantize": True, "subgraph_names": [["input"], ["output"]], "default_shape": [1, 8, 8, 3]}),
])
def test_tensorflow_log_shows_only_when_asked_for(models, monkeypatch, capfd, key, options):
    # TensorFlow's converter logs to the standard error stream on every run; a user who
    # set TensorFlow's log level sees that log, others see nothing of it.
    for asked in (False, True):
        monkeypatch.setattr(tf_bridge, "_user_wants_log", asked)
        opt = OrvaneOptimizer(models[key], **options)
        opt.ox_nx_graph  # converted and read
        err = capfd.readouterr().err
        if asked:
            assert "Ignored output_format" in err
        else:
            assert err == ""


def test_child_steps_return_results_raise_errors_and_report_crashes():
    assert tf_bridge.run_in_child("operator", "add", 2, 3) == 5
    # An error comes back as itself, so a caller can tell one from another by its text.
    with pytest.raises(ValueError) as err:
        tf_bridge.run_in_child("builtins", "int", "x")
    assert err.value.args == ("invalid literal for int() with base 10: 'x'",)
    with pytest.raises(tf_bridge.ChildCrashed) as crash:
        tf_bridge.run_in_child("os", "abort")
    assert crash.value.status == -6 and crash.value.cause().startswith("killed by SIGABRT")


def test_a_conversion_from_an_archive_that_fails_takes_its_extraction_away(models, tmp_path, capsys):
    import shutil

    from orvane_ovm import cli

    archive = tmp_path / "sm.tar.gz"
    shutil.copy(models["sm.tar.gz"], archive)
    # The model reads, then the command line refuses a name list: the folder goes.
    assert cli.main([str(archive), "--input-names", "a", "b"]) == 1
    assert "--input-names gives 2 names, but the model has 1 input" in capsys.readouterr().err
    assert not (tmp_path / "sm").exists()
    # A conversion that succeeds leaves the folder, with the record of what it holds.
    assert cli.main([str(archive), "-o", str(tmp_path / "sm.ovm")]) == 0
    assert (tmp_path / "sm" / "saved_model.pb").exists() and (tmp_path / "sm" / ".orvane_ovm-extracted").exists()


def test_conversions_of_one_archive_started_together_all_convert(models, tmp_path):
    # Each command takes its turn: none reads the folder while another fills it,
    # refuses what another extracted as the user's, or clears another's record.
    import shutil

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for round_ in range(3):
        folder = tmp_path / ("round%d" % round_)
        folder.mkdir()
        archive = folder / "sm.tar.gz"
        shutil.copy(models["sm.tar.gz"], archive)
        outputs = [folder / ("o%d.ovm" % k) for k in range(3)]
        # one model name for all, so the files are alike byte for byte
        command = [sys.executable, "-m", "orvane_ovm.cli", str(archive), "--name", "m", "-o"]
        runs = [subprocess.Popen(command + [str(out)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for out in outputs]
        for run in runs:
            out, err = run.communicate(timeout=600)
            assert run.returncode == 0, err
        assert len({out.read_bytes() for out in outputs}) == 1
        assert sorted(os.listdir(folder)) == sorted(["sm", "sm.tar.gz"] + [o.name for o in outputs])
        assert (folder / "sm" / ".orvane_ovm-extracted").is_file() and (folder / "sm" / "saved_model.pb").is_file()
    # and one alone afterwards converts too
    assert subprocess.run([sys.executable, "-m", "orvane_ovm.cli", str(archive), "-o", str(folder / "alone.ovm")],
                          env=env, capture_output=True).returncode == 0


# --- damaged SavedModels, a killed converter, the Hub out of reach, a graph too large --------

def damage(folder, how):
    data = os.path.join(folder, "variables", "variables.data-00000-of-00001")
    if how == "cut-short-variables":
        os.truncate(data, 10)
    elif how == "changed-variables":
        raw = bytearray(open(data, "rb").read())
        raw[10] ^= 0xFF
        open(data, "wb").write(bytes(raw))
    elif how == "graph-without-metagraph":
        open(os.path.join(folder, "saved_model.pb"), "wb").close()
    elif how == "missing-variables":
        import shutil

        shutil.rmtree(os.path.join(folder, "variables"))
    elif how == "graph-unparsable":
        open(os.path.join(folder, "saved_model.pb"), "wb").write(bytes(64))


CUT_SHORT = ("the SavedModel '{sm}' has a damaged variables file: '{sm}/variables/variables.data-00000-of-00001' is "
             "cut short, it holds fewer bytes than '{sm}/variables/variables.index' says (Read less bytes than "
             "requested); save the model again")
NO_METAGRAPH = ("'{sm}/saved_model.pb' holds no MetaGraph (the graph and signatures a SavedModel is loaded from): the "
                "file is damaged or no SavedModel; save the model again")

MISSING_VARIABLES = ("the SavedModel '{sm}' lacks its variables: '{sm}/variables/variables.index' is missing, and its "
                     "graph has variables to restore; copy the whole SavedModel folder (saved_model.pb with its "
                     "variables folder), or save the model again")

SAVED_MODEL_DAMAGE = {
    # (the model, the damage, given as an archive, the error class, the start of its text)
    "cut-short-variables": ("saved_model", "cut-short-variables", False, IndexError, CUT_SHORT),
    "changed-variables": ("saved_model", "changed-variables", False, tf.errors.DataLossError,
                          "the SavedModel '{sm}' has a damaged variables file: '{sm}/variables/variables.data-00000-"
                          "of-00001' does not hold what TensorFlow reads from it (TensorBundle at "
                          "{sm}/variables/variables shard 0 (24 bytes): Checksum does not match: stored "),
    # TensorFlow's own errors keep their text elsewhere than in their arguments
    "archive-changed-variables": ("saved_model", "changed-variables", True, tf.errors.DataLossError,
                                  "the SavedModel '{sm}' has a damaged variables file: '{sm}/variables/variables.data-"
                                  "00000-of-00001' does not hold what TensorFlow reads from it (TensorBundle at "
                                  "{sm}/variables/variables shard 0 (24 bytes): Checksum does not match: stored "),
    "graph-without-metagraph": ("saved_model", "graph-without-metagraph", False, ValueError, NO_METAGRAPH),
    "archive-graph-without-metagraph": ("saved_model", "graph-without-metagraph", True, ValueError,
                                        NO_METAGRAPH + " (extracted from the archive {archive})"),
    "graph-unparsable": ("saved_model", "graph-unparsable", False, OSError,
                         "'{sm}/saved_model.pb' is damaged: it does not read as a SavedModel (Error parsing "
                         "message); save the model again"),
    "missing-variables": ("saved_model", "missing-variables", False, FileNotFoundError, MISSING_VARIABLES),
    # a Keras SavedModel folder is loaded by Keras, whose errors differ
    "keras-missing-variables": ("keras_dir", "missing-variables", False, FileNotFoundError, MISSING_VARIABLES),
    "keras-cut-short-variables": ("keras_dir", "cut-short-variables", False, IndexError, CUT_SHORT),
    "keras-graph-without-metagraph": ("keras_dir", "graph-without-metagraph", False, IndexError, NO_METAGRAPH),
}


def damaged_copy(source, tmp_path, damage_with, packed, mode="w"):
    """A copy of the SavedModel folder `source` that `damage_with(folder)` damages, packed
    into an archive of tarfile's `mode` (and the folder removed) where asked: (the path to
    convert, the folder's path, the archive's path)."""
    import shutil

    sm = str(tmp_path / "sm")
    shutil.copytree(source, sm)
    damage_with(sm)
    archive = str(tmp_path / ("sm.tar.gz" if mode == "w:gz" else "sm.tar"))
    if packed:
        with tarfile.open(archive, mode) as tar:
            tar.add(sm, arcname=".")
        shutil.rmtree(sm)
    return (archive if packed else sm), sm, archive


@pytest.mark.parametrize("case", list(SAVED_MODEL_DAMAGE))
def test_damaged_saved_models_name_the_damaged_file(models, tmp_path, case):
    key, how, packed, error, text = SAVED_MODEL_DAMAGE[case]
    given, sm, archive = damaged_copy(models[key], tmp_path, lambda folder: damage(folder, how), packed, "w:gz")
    with pytest.raises(error) as err:
        OrvaneOptimizer(given)
    assert str(err.value).startswith(text.format(sm=sm, archive=archive)), str(err.value)
    assert str(err.value).endswith("save the model again" + (" (extracted from the archive %s)" % archive
                                                             if packed else ""))


def damage_graph_functions(folder, how):
    """Damages the functions of the graph in saved_model.pb as a changed byte does: a name
    that one of them refers to is no longer the name of what it holds."""
    from tensorflow.core.protobuf import saved_model_pb2

    path = os.path.join(folder, "saved_model.pb")
    model = saved_model_pb2.SavedModel()
    model.ParseFromString(open(path, "rb").read())
    function = next(f for f in model.meta_graphs[0].graph_def.library.function if f.signature.control_output)
    if how == "function-input":
        node = next(n for n in function.node_def if n.input)
        node.input.append("^BiasAd\0\0\0\0adVariableOp")
    elif how == "function-output":  # the output's name among the results changed
        name = function.signature.output_arg[0].name
        function.ret["$" + name[1:]] = function.ret.pop(name)
    elif how == "function-control-output":
        name = function.signature.control_output[0]
        function.control_ret["$" + name[1:]] = function.control_ret.pop(name)
    elif how == "function-call":  # a call of a function whose name changed
        node = next(n for f in model.meta_graphs[0].graph_def.library.function for n in f.node_def
                    if "f" in n.attr and n.attr["f"].func.name)
        node.attr["f"].func.name += "\0"
    elif how == "object-function":  # an object's function whose name changed
        node = next(n for n in model.meta_graphs[0].object_graph_def.nodes if n.HasField("bare_concrete_function"))
        node.bare_concrete_function.concrete_function_name = "$" + node.bare_concrete_function.concrete_function_name
    open(path, "wb").write(model.SerializeToString())


def damage_keras_metadata(folder, how):
    from tf_keras.protobuf import saved_metadata_pb2

    path = os.path.join(folder, "keras_metadata.pb")
    if how == "metadata-unparsable":
        open(path, "wb").write(b"\x0a\x05\xff\xff")
        return
    if how == "metadata-empty":  # reads as metadata of no layers: Keras loads a plain object
        open(path, "wb").close()
        return
    metadata = saved_metadata_pb2.SavedMetadata()
    metadata.ParseFromString(open(path, "rb").read())
    node = next(n for n in metadata.nodes if n.node_path == "root.layer_with_weights-0")
    if how == "metadata-not-json":
        node.metadata = node.metadata.replace('"trainable": true', '"trainable":\x7f\x7f\x7f\x7fe', 1)
    elif how == "metadata-tuple-without-items":
        node.metadata = node.metadata.replace('"items"', '")tems"', 1)
    open(path, "wb").write(metadata.SerializeToString())


def damage_graph_file(folder, how):
    graph = os.path.join(folder, "saved_model.pb")
    os.remove(graph)
    if how == "graph-folder":
        os.mkdir(graph)
    else:  # a file whose reads fail
        os.symlink("/proc/self/mem", graph)


FUNCTIONS = ("the SavedModel '{sm}' has a damaged graph file: a function of the graph in '{sm}/saved_model.pb' refers "
             "to a tensor or operation that the function does not hold; save the model again ")
METADATA = ("the SavedModel '{sm}' has a damaged Keras metadata file: the layer metadata in '{sm}/keras_metadata.pb' "
            "is not the JSON Keras writes; save the model again ")

FILE_DAMAGE = {
    # (the damage, the error class, its text)
    "function-input": (damage_graph_functions, KeyError, FUNCTIONS + "('^BiasAd\\x00\\x00\\x00\\x00adVariableOp')"),
    "function-output": (damage_graph_functions, KeyError, FUNCTIONS + "('')"),
    "function-control-output": (damage_graph_functions, KeyError,
                                FUNCTIONS + "(The name '' refers to an Operation not in the graph.)"),
    "function-call": (damage_graph_functions, ValueError,
                      "the SavedModel '{sm}' has a damaged graph file: the functions of the graph in '{sm}/saved_model.pb' "
                      "call each other in a cycle or call a function that the graph does not hold; save the model again "
                      "(There is a cyclic dependency between functions. Could not resolve [...].)"),
    "object-function": (damage_graph_functions, KeyError,
                        "the SavedModel '{sm}' has a damaged graph file: an object of the graph in '{sm}/saved_model.pb' "
                        "refers to a function that the graph does not hold; save the model again ('$...')"),
    "metadata-not-json": (damage_keras_metadata, __import__("json").JSONDecodeError,
                          METADATA + "(Expecting value: line 1 column 30 (char 29))"),
    "metadata-tuple-without-items": (damage_keras_metadata, KeyError, METADATA + "('items')"),
    "metadata-unparsable": (damage_keras_metadata, OSError,
                            "the SavedModel '{sm}' has a damaged Keras metadata file: '{sm}/keras_metadata.pb' does "
                            "not read as the metadata Keras writes; save the model again (Error parsing message)"),
    "metadata-empty": (damage_keras_metadata, AttributeError,
                       "the SavedModel '{sm}' has a damaged Keras metadata file: '{sm}/keras_metadata.pb' holds no "
                       "metadata of the model's layers, so Keras loads no model from it; save the model again "
                       "('_UserObject' object has no attribute 'input')"),
    "graph-folder": (damage_graph_file, tf.errors.FailedPreconditionError,
                     "the SavedModel '{sm}' is damaged: its graph file '{sm}/saved_model.pb' is a folder; save the "
                     "model again ({sm}/saved_model.pb; Is a directory)"),
    "graph-unreadable": (damage_graph_file, IndexError,
                         "the SavedModel '{sm}' is damaged: its graph file '{sm}/saved_model.pb' cannot be read "
                         "(Input/output error), a link to '/proc/self/mem'; save the model again (list index out of "
                         "range)"),
}


@pytest.mark.parametrize("case, packed", [(case, False) for case in FILE_DAMAGE] + [
    # an archive whose saved_model.pb is no file is refused before anything reads it
    (case, True) for case in FILE_DAMAGE if FILE_DAMAGE[case][0] is not damage_graph_file])
def test_a_damaged_keras_saved_model_file_is_named_where_it_is_read(models, tmp_path, capsys, monkeypatch, case,
                                                                      packed):
    from orvane_ovm import cli, tf_bridge

    how, error, text = FILE_DAMAGE[case]
    given, sm, archive = damaged_copy(models["keras_dir"], tmp_path, lambda folder: how(folder, case), packed)
    if packed:
        text += " (extracted from the archive {archive})"
    text = text.format(sm=sm, archive=archive)
    # The conversion object's error as Keras raises it here; the command line's below
    # comes back from the conversion process.
    with monkeypatch.context() as here, pytest.raises(error) as err:
        here.setattr(tf_bridge, "run_in_child", tf_bridge.run_here)
        OrvaneOptimizer(given)
    assert type(err.value) is error or error is KeyError and isinstance(err.value, KeyError)
    # "..." stands for the names TensorFlow gave the model's functions
    text = re.escape(text).replace(re.escape("..."), ".+")
    assert re.fullmatch(text, str(err.value))
    assert cli.main([given, "-o", str(tmp_path / "m.ovm")]) == 1
    assert re.fullmatch("ovm-convert: error: %s: %s\n" % (error.__name__, text), capsys.readouterr().err)


@pytest.mark.parametrize("case", ["function-input", "function-call", "object-function", "graph-unreadable"])
def test_a_damaged_saved_model_file_is_named_through_the_conversion_child(models, tmp_path, case):
    import shutil

    how, error, text = FILE_DAMAGE[case]
    sm = str(tmp_path / "sm")
    shutil.copytree(models["saved_model"], sm)
    how(sm, case)
    # TensorFlow's loader, not Keras's, reads this folder: its words after the cause differ.
    with pytest.raises(error if case != "graph-unreadable" else ValueError) as err:
        OrvaneOptimizer(sm)
    assert str(err.value).startswith(text.format(sm=sm).partition("; save the model again")[0] + "; save the model "
                                     "again (")


@pytest.mark.parametrize("key", ["keras_dir", "saved_model"])
def test_a_sound_saved_model_of_an_operator_tensorflow_lacks_is_not_called_damaged(models, tmp_path, capsys, key):
    # What a TensorFlow with a custom operator saves: the graph reads, and fails where the operator is looked up.
    import shutil

    from orvane_ovm import cli
    from tensorflow.core.protobuf import saved_model_pb2

    sm = shutil.copytree(models[key], tmp_path / "sm")
    model = saved_model_pb2.SavedModel()
    model.ParseFromString((sm / "saved_model.pb").read_bytes())
    for function in model.meta_graphs[0].graph_def.library.function:
        for node in function.node_def:
            node.op = "OrvaneCustomRelu" if node.op == "Relu" else node.op
    (sm / "saved_model.pb").write_bytes(model.SerializeToString())
    assert cli.main([str(sm), "-o", str(tmp_path / "m.ovm")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("ovm-convert: error: RuntimeError: Op type not registered 'OrvaneCustomRelu' in binary")
    assert "damaged" not in err and err.count("\n") == 1


@pytest.mark.parametrize("how, error, text", [
    ("cut-short", OSError, "{h5} is damaged or no HDF5 file, which a Keras model is saved to (truncated file: eof = "
                           "3000, sblock->base_addr = 0, stored_eof = {size}); save the model again"),
    ("not-hdf5", OSError, "{h5} is damaged or no HDF5 file, which a Keras model is saved to (file signature not "
                          "found); save the model again"),
    ("other-data", ValueError, "{h5} holds no Keras model (no model_config among its attributes), only other HDF5 "
                               "data; save the model with tf-keras's model.save('model.h5') (TF_USE_LEGACY_KERAS=1 "
                               "set before TensorFlow loads), or write it to a .tflite file with "
                               "tf.lite.TFLiteConverter.from_keras_model(model).convert() and convert that file"),
])
def test_an_h5_file_that_holds_no_keras_model_is_named(models, tmp_path, how, error, text):
    import h5py

    h5 = str(tmp_path / "m.h5")
    raw = open(models["h5"], "rb").read()
    if how == "cut-short":
        open(h5, "wb").write(raw[:3000])
    elif how == "not-hdf5":
        open(h5, "wb").write(b"not an HDF5 file")
    else:
        with h5py.File(h5, "w") as f:
            f["x"] = np.zeros(3)
    with pytest.raises(error) as err:
        OrvaneOptimizer(h5)
    assert str(err.value) == text.format(h5=h5, size=len(raw))


@pytest.mark.parametrize("options", [{}, {"quantize": True, "subgraph_names": [["input"], ["output"]]}],
                         ids=["read", "quantized"])
def test_a_frozen_graph_without_nodes_is_named(tmp_path, options):
    # An empty file parses as a GraphDef: one without nodes.
    pb = tmp_path / "frozen.pb"
    pb.write_bytes(b"")
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(str(pb), **options)
    assert str(err.value) == ("%s holds no TensorFlow graph: it reads as a GraphDef without nodes (0 bytes); a frozen "
                              "graph's .pb file holds the graph's nodes and their weights" % pb)


@pytest.mark.parametrize("key", ["saved_model", "keras_dir"])
def test_a_saved_models_graph_file_given_alone_names_its_folder(models, key):
    from google.protobuf.message import DecodeError

    graph = os.path.join(models[key], "saved_model.pb")
    with pytest.raises(DecodeError) as err:
        OrvaneOptimizer(graph)
    assert str(err.value) == ("%s is no TensorFlow GraphDef (Error parsing message), which a frozen graph's .pb file "
                              "holds; it is the graph file of a SavedModel, which is given by its folder: convert %s"
                              % (graph, models[key]))


@pytest.mark.parametrize("model,name", [("plain", "SIGKILL"), ("plain", "SIGTERM"), ("plain", "SIGSEGV"),
                                        ("keras3", "SIGKILL")])
def test_a_killed_converter_is_named_by_its_signal(models, keras3_models, monkeypatch, model, name):
    import signal

    path = models["saved_model"] if model == "plain" else keras3_models["saved"]
    real = tf_bridge.run_in_child
    # The child dies of the signal as it would of the kernel's out-of-memory killer or a kill.
    monkeypatch.setattr(tf_bridge, "run_in_child", lambda *args: real("signal", "raise_signal", signal.Signals[name]))
    with pytest.raises((RuntimeError, ValueError)) as err:
        OrvaneOptimizer(path)
    if model == "keras3":
        assert type(err.value) is ValueError
        assert str(err.value).startswith("TensorFlow's TFLite converter crashed on the SavedModel '%s' (killed by "
                                         "SIGKILL). It does so on a Keras 3 model saved by tf.saved_model.save: "
                                         % path)
        return
    text = "TensorFlow's TFLite converter was killed by %s while converting the SavedModel '%s'" % (name, path)
    if name == "SIGKILL":
        text += ("; SIGKILL is what the kernel sends when memory runs out (or another process ended it): convert it "
                 "where more memory is free")
    assert (type(err.value), str(err.value)) == (RuntimeError, text)


def test_an_unreachable_hub_address_is_named(monkeypatch, tmp_path, capsys):
    import socket
    import urllib.error

    from orvane_ovm import cli

    def unresolved(*args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    # No name resolves: nothing reaches the network.
    monkeypatch.setattr(socket, "getaddrinfo", unresolved)
    monkeypatch.setenv("TFHUB_CACHE_DIR", str(tmp_path / "cache"))
    address = "https://tfhub.dev/google/imagenet/mobilenet_v2_100_224/classification/5"
    text = ("the TensorFlow Hub model %s could not be reached ([Errno -2] Name or service not known): a Hub address "
            "converts only where the Hub can be reached; download the model as a SavedModel folder and convert that "
            "folder" % address)
    with pytest.raises(urllib.error.URLError) as err:
        OrvaneOptimizer(address)
    assert str(err.value) == text
    assert cli.main([address, "-o", str(tmp_path / "m.ovm")]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: URLError: %s\n" % text


GRAPH_TOO_LARGE = r"""
import os, resource, sys
# 3 GiB of address space: reading the graph takes twice its 2 GiB.
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from orvane_ovm.optimizer import OrvaneOptimizer
try:
    OrvaneOptimizer(sys.argv[1])
except RuntimeError as e:
    print(str(e), "tensorflow" in sys.modules)
"""


def test_a_graph_larger_than_the_memory_there_is_is_refused_before_it_is_read(tmp_path):
    import re

    folder = tmp_path / "big"
    (folder / "variables").mkdir(parents=True)
    # Sparse files: they take no room on the disk, and nothing reads them.
    with open(folder / "saved_model.pb", "wb") as f:
        f.truncate(2147483647)
    with open(folder / "variables" / "variables.data-00000-of-00001", "wb") as f:
        f.truncate(2 << 30)
    (folder / "variables" / "variables.index").write_bytes(b"")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", GRAPH_TOO_LARGE, str(folder)], capture_output=True, text=True,
                          env=env, timeout=120)
    assert re.fullmatch(
        r"'%s' holds 2147483647 bytes, and TensorFlow needs about twice that, 4294967294 bytes, to read it, but only "
        r"\d+ bytes of memory are available here: the SavedModel cannot be read in the memory there is; convert it "
        r"where more memory is free False\n" % re.escape(str(folder / "saved_model.pb")), done.stdout), done.stderr


# --- the model's own input extents, and the names a frozen graph is cut at ---------------

FIXED = [None, 32, 32, 3]


@pytest.fixture(scope="module")
def fixed_models(tmp_path_factory):
    """A SavedModel, its archive and a frozen graph whose one input x is [None, 32, 32, 3]."""
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    root = tmp_path_factory.mktemp("fixed")

    class Module(tf.Module):
        def __init__(self):
            self.w = tf.Variable(np.random.default_rng(0).random((3, 3, 3, 4)).astype(np.float32))

        @tf.function(input_signature=[tf.TensorSpec(FIXED, tf.float32, name="x")])
        def __call__(self, x):
            return tf.nn.relu(tf.nn.conv2d(x, self.w, 1, "SAME"))

    module = Module()
    made = {"saved_model": str(root / "fixed_saved")}
    tf.saved_model.save(module, made["saved_model"])
    made["archive"] = str(root / "fixed.tar.gz")
    with tarfile.open(made["archive"], "w:gz") as tar:
        for entry in os.listdir(made["saved_model"]):
            tar.add(os.path.join(made["saved_model"], entry), arcname=entry)
    # Placeholder x, and an Identity node nothing reads as its output.
    frozen = convert_variables_to_constants_v2(module.__call__.get_concrete_function())
    made["frozen"] = str(root / "fixed.pb")
    with open(made["frozen"], "wb") as f:
        f.write(frozen.graph.as_graph_def().SerializeToString())
    made["samples"] = str(root / "samples.npy")
    np.save(made["samples"], np.random.default_rng(1).random((3, 32, 32, 3)).astype(np.float32))

    # Two inputs, x and y, added: a SavedModel and its frozen graph.
    class TwoInputs(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec(FIXED, tf.float32, name="x"),
                                      tf.TensorSpec(FIXED, tf.float32, name="y")])
        def __call__(self, x, y):
            return tf.nn.relu(x + y)

    two = TwoInputs()
    made["two_saved_model"] = str(root / "two_saved")
    tf.saved_model.save(two, made["two_saved_model"])
    made["two_frozen"] = str(root / "two.pb")
    with open(made["two_frozen"], "wb") as f:
        f.write(convert_variables_to_constants_v2(two.__call__.get_concrete_function()).graph.as_graph_def()
                .SerializeToString())
    return made


def fixed_model(fixed_models, key, tmp_path):
    """The model's path; an archive is copied first, as it is extracted beside itself."""
    if key != "archive":
        return fixed_models[key]
    import shutil

    return shutil.copy(fixed_models["archive"], tmp_path / "fixed.tar.gz")


FROZEN_NAMES = ["--subgraph-inputs", "x", "--subgraph-outputs", "Identity"]


def convert(model, tmp_path, *options):
    from orvane_ovm import cli

    out = tmp_path / "m.ovm"
    names = FROZEN_NAMES if str(model).endswith(".pb") else []
    return cli.main([str(model), "-o", str(out), "--quantize", "--num-samples", "2", *names, *options]), out


@pytest.mark.parametrize("options", [[], ["--samples", "SAMPLES"], ["--default-shape", "1", "32", "32", "3"]],
                         ids=["default shape", "samples", "default shape that keeps them"])
@pytest.mark.parametrize("key", ["saved_model", "archive", "frozen"])
def test_quantizing_through_tensorflow_keeps_the_models_input_extents(fixed_models, tmp_path, capsys, key, options):
    from ovm_reference import read_model

    options = [fixed_models["samples"] if o == "SAMPLES" else o for o in options]
    status, out = convert(fixed_model(fixed_models, key, tmp_path), tmp_path, *options)
    assert status == 0, capsys.readouterr().err
    layers, inputs, _outputs = read_model(out.read_bytes())
    assert [layers[i].shape for i in inputs] == [[1, 32, 32, 3]]
    assert any(layer.quantized for layer in layers)


@pytest.mark.parametrize("key", ["saved_model", "archive", "frozen"])
def test_a_default_shape_that_contradicts_the_models_extents_is_warned_of(fixed_models, tmp_path, capsys, key):
    from ovm_reference import read_model

    status, out = convert(fixed_model(fixed_models, key, tmp_path), tmp_path, "--default-shape", "2", "64", "64", "3")
    assert status == 0, capsys.readouterr().err
    layers, inputs, _outputs = read_model(out.read_bytes())
    assert [layers[i].shape for i in inputs] == [[2, 32, 32, 3]]
    (warning,) = [l for l in capsys.readouterr().out.splitlines() if "default shape" in l and "WARNING" in l]
    assert "input 'x'" in warning and "states the extents [-1, 32, 32, 3], which the default shape [2, 64, 64, 3] " \
        "contradicts" in warning and "converted as [2, 32, 32, 3]" in warning


@pytest.mark.parametrize("key,names", [("two_saved_model", []), ("two_frozen", [["x", "y"], ["Identity"]])])
def test_quantizing_a_model_of_two_inputs_through_tensorflow_is_refused_as_keras_ones_are(fixed_models, key,
                                                                                          names):
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(fixed_models[key], quantize=True, num_samples=1, subgraph_names=names)
    assert str(err.value) == "Currently unable to quantize multi-input models. Please contact Brightfold support."


def test_the_routes_default_shape_fills_only_open_extents(fixed_models):
    opt = OrvaneOptimizer(fixed_models["saved_model"], quantize=True, num_samples=1, default_shape=[2, 32, 32, 3])
    assert opt.default_shape == [2, 32, 32, 3]
    opt = OrvaneOptimizer(fixed_models["frozen"], quantize=True, num_samples=1,
                          subgraph_names=[["x"], ["Identity"]])
    assert opt.default_shape == [1, 32, 32, 3]


# The tensors of the fixed frozen graph a cut may name, from the outputs back and from the inputs on: its
# constants (the frozen weights) are none.
FIXED_OUTPUTS = "tensors it has: Identity (nothing reads it), Relu, Conv2D, x"
FIXED_INPUTS = "tensors it has: x (a placeholder), Conv2D, Relu, Identity"


@pytest.mark.parametrize("quantize", [False, True], ids=["read", "quantized"])
@pytest.mark.parametrize("names,message", [
    (["--subgraph-inputs", "x", "--subgraph-outputs", "nosuch"],
     "ValueError: --subgraph-outputs names tensors the model does not have: nosuch; " + FIXED_OUTPUTS),
    (["--subgraph-inputs", "nosuch", "--subgraph-outputs", "Identity"],
     "ValueError: --subgraph-inputs names tensors the model does not have: nosuch; " + FIXED_INPUTS),
    (["--subgraph-inputs", "in", "--subgraph-outputs", "Identity", "out"],
     "ValueError: --subgraph-inputs names tensors the model does not have: in; %s; --subgraph-outputs names "
     "tensors the model does not have: out; %s" % (FIXED_INPUTS, FIXED_OUTPUTS)),
    # names spelled like one given come first
    (["--subgraph-inputs", "x", "--subgraph-outputs", "relu"],
     "ValueError: --subgraph-outputs names tensors the model does not have: relu; tensors it has: Relu, Identity "
     "(nothing reads it), Conv2D, x"),
    # a name of 100,000 characters is cut in the middle
    (["--subgraph-inputs", "x", "--subgraph-outputs", "m" * 100000],
     "ValueError: --subgraph-outputs names tensors the model does not have: %s...%s; %s"
     % ("m" * 160, "m" * 80, FIXED_OUTPUTS)),
    # TensorFlow's converter finds "x", never "x:0"
    (["--subgraph-inputs", "x:0", "--subgraph-outputs", "Identity:0"],
     "ValueError: --subgraph-inputs names tensors the model does not have: x:0 (a node's first output is named by "
     "the node alone: give x); --subgraph-outputs names tensors the model does not have: Identity:0 (a node's first "
     "output is named by the node alone: give Identity)"),
])
def test_a_frozen_graph_cut_at_tensors_it_does_not_have_names_them(fixed_models, tmp_path, capsys, quantize,
                                                                    names, message):
    from orvane_ovm import cli

    args = [fixed_models["frozen"], "-o", str(tmp_path / "m.ovm"), *names] + (["--quantize"] if quantize else [])
    assert cli.main(args) == 1
    assert capsys.readouterr().err == "ovm-convert: error: %s\n" % message


@pytest.mark.parametrize("names", [[], ["--subgraph-inputs", "x"], ["--subgraph-outputs", "Identity"]],
                         ids=["neither", "inputs only", "outputs only"])
def test_a_frozen_graph_converts_from_its_placeholders_to_the_nodes_nothing_reads(fixed_models, tmp_path, capsys,
                                                                                    names):
    # What convert_variables_to_constants_v2 writes: its output is an Identity node.
    import ovm_reference as ref
    from orvane_ovm import cli

    out = tmp_path / "m.ovm"
    assert cli.main([fixed_models["frozen"], "-o", str(out), *names]) == 0, capsys.readouterr().err
    layers, inputs, outputs = ref.read_model(out.read_bytes())
    assert [layers[i].shape for i in inputs] == [[1, 32, 32, 3]]
    x = np.random.default_rng(2).random((1, 32, 32, 3)).astype(np.float32)
    want = tf.saved_model.load(fixed_models["saved_model"])(x).numpy()
    got = ref.run(out.read_bytes(), {0: x})[layers[outputs[0]].name]
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("names,message", [
    ([], "give --subgraph-inputs from its placeholders (x) and --subgraph-outputs from the nodes nothing reads "
         "(Identity)"),
    (["--subgraph-inputs", "x"], "give --subgraph-outputs from the nodes nothing reads (Identity)"),
    (["--subgraph-outputs", "Identity"], "give --subgraph-inputs from its placeholders (x)"),
], ids=["neither", "inputs only", "outputs only"])
def test_quantizing_a_frozen_graph_without_names_names_those_to_give(fixed_models, tmp_path, capsys, names,
                                                                      message):
    from orvane_ovm import cli

    assert cli.main([fixed_models["frozen"], "-o", str(tmp_path / "m.ovm"), "--quantize", *names]) == 1
    assert capsys.readouterr().err == ("ovm-convert: error: ValueError: ERROR: To convert TensorFlow 1.x graphs to "
                                       "TFLite, please provide the input and output names: %s\n" % message)


def test_quantizing_a_frozen_graph_with_one_list_of_names_is_refused(fixed_models):
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(fixed_models["frozen"], quantize=True, subgraph_names=[["x"]])
    assert str(err.value) == ("subgraph_names must hold two lists: the input tensor names and the output tensor "
                              "names")


def test_a_frozen_graph_read_with_its_names_keeps_its_extents(fixed_models):
    opt = OrvaneOptimizer(fixed_models["frozen"], subgraph_names=[["x"], ["Identity"]])
    (name,) = opt.orig_inputs
    assert opt.ox_nx_graph.nodes[name]["output_shape"] == [1, 32, 32, 3]


# --- what the routes do with --default-shape, names and sample types ----------------------

@pytest.fixture(scope="module")
def route_models(tmp_path_factory):
    """Keras models and frozen graphs of the shapes the routes' rules tell apart."""
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    root = tmp_path_factory.mktemp("routes")
    keras = tf.keras
    made = {}

    def frozen(name, model, shape):
        function = tf.function(lambda x: model(x)).get_concrete_function(tf.TensorSpec(shape, tf.float32))
        made[name] = str(root / (name + ".pb"))
        with open(made[name], "wb") as f:
            f.write(convert_variables_to_constants_v2(function).graph.as_graph_def().SerializeToString())

    # Cut at sequential/conv2d/Relu, whose shape the graph states: [None, 30, 30, 8].
    seq = keras.Sequential([keras.Input((32, 32, 3)), keras.layers.Conv2D(8, 3, activation="relu", name="conv2d"),
                            keras.layers.GlobalAveragePooling2D(name="pool"), keras.layers.Dense(2, name="dense")],
                           name="sequential")
    made["seq_model"] = seq
    frozen("seq", seq, [None, 32, 32, 3])
    # Open extents and a channel the default shape [1, 224, 224, 3] does not have.
    gray = keras.Sequential([keras.Input((None, None, 1)), keras.layers.Conv2D(2, 3, padding="same"),
                             keras.layers.GlobalAveragePooling2D()])
    frozen("gray", gray, [None, None, None, 1])
    # Every extent stated, the batch too.
    inp = keras.Input((8, 8, 3), batch_size=1, name="image")
    made["stated_h5"] = str(root / "stated.h5")
    keras.Model(inp, keras.layers.GlobalAveragePooling2D()(inp)).save(made["stated_h5"])
    # Three extents, the last alone stated.
    inp = keras.Input((None, 5), name="seq")
    made["rank3_h5"] = str(root / "rank3.h5")
    keras.Model(inp, keras.layers.Dense(2)(keras.layers.GlobalAveragePooling1D()(inp))).save(made["rank3_h5"])

    graph = tf.Graph()
    with graph.as_default():
        tf.nn.relu(tf.constant(np.ones((1, 4), np.float32)), name="y")
    made["no_placeholder"] = str(root / "no_placeholder.pb")
    with open(made["no_placeholder"], "wb") as f:
        f.write(graph.as_graph_def().SerializeToString())
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")
        with tf.control_dependencies([x]):
            tf.no_op(name="done")  # reads x; nothing reads it, and a no-op is no output
    made["nothing_unread"] = str(root / "nothing_unread.pb")
    with open(made["nothing_unread"], "wb") as f:
        f.write(graph.as_graph_def().SerializeToString())
    return made


def cli_convert(model, tmp_path, *args):
    """(status, error line, the warnings about options, the written input shapes) of ovm-convert."""
    import contextlib as _contextlib

    from ovm_reference import read_model
    from orvane_ovm import cli

    out = tmp_path / "m.ovm"
    stdout, stderr = io.StringIO(), io.StringIO()
    with _contextlib.redirect_stdout(stdout), _contextlib.redirect_stderr(stderr):
        status = cli.main([str(model), "-o", str(out), *args])
    # The command's own warnings about its options, and the readers' about a default shape.
    warnings = [l for l in stdout.getvalue().splitlines()
                if l.startswith("WARNING: --") or l.startswith("WARNING:") and "the default shape" in l]
    shapes = None
    if status == 0:
        layers, inputs, _outputs = read_model(out.read_bytes())
        shapes = [layers[i].shape for i in inputs]
    else:
        assert not out.exists()
    return status, stderr.getvalue(), warnings, shapes


FROZEN_IO = ["--subgraph-inputs", "x", "--subgraph-outputs", "Identity"]


@pytest.mark.parametrize("quantize", [False, True], ids=["read", "quantized"])
@pytest.mark.parametrize("model,options,shape,warned", [
    # a given default that contradicts an input leaving other extents open: the stated extents are kept,
    # the open ones filled, and one warning says so, as ONNX does
    ("keras-open", ["1", "32", "32", "4"], [1, 32, 32, 3], "input 'image' (tensor serving_default_image:0) "
     "states the extents [-1, -1, -1, 3], which the default shape [1, 32, 32, 4] contradicts"),
    ("saved-model-open", ["1", "16", "16", "3"], [1, 32, 32, 3], "input 'x' (tensor serving_default_x:0) states the "
     "extents [-1, 32, 32, 3], which the default shape [1, 16, 16, 3] contradicts"),
    ("frozen-open", ["1", "16", "16", "3"], [1, 32, 32, 3], "input 'x' states the extents [-1, 32, 32, 3], which "
     "the default shape [1, 16, 16, 3] contradicts"),
    # an input that states every extent: nothing to fill, its shape is kept, one warning says so
    ("keras-stated", ["1", "16", "16", "3"], [1, 8, 8, 3], "WARNING: --default-shape 1 16 16 3 is not the shape of "
     "input "),
    ("frozen-stated", ["1", "16", "16", "3"], [1, 8, 8, 3], "WARNING: --default-shape 1 16 16 3 is not the shape of "
     "input "),
    # the built-in default fills the open extents and yields to the stated channel, without a warning
    ("frozen-gray", [], [1, 224, 224, 1], None),
])
def test_one_rule_for_a_default_shape_against_the_models_extents(models, fixed_models, route_models, tmp_path,
                                                                 quantize, model, options, shape, warned):
    path, names = {"keras-open": (models["any_size_h5"], []), "saved-model-open": (fixed_models["saved_model"], []),
                   "frozen-open": (fixed_models["frozen"], FROZEN_IO), "keras-stated": (route_models["stated_h5"], []),
                   "frozen-stated": (models["frozen"], ["--subgraph-inputs", "input", "--subgraph-outputs", "output"]),
                   "frozen-gray": (route_models["gray"], FROZEN_IO)}[model]
    args = (["--default-shape", *options] if options else []) + (["--quantize", "--num-samples", "2"] + names
                                                                  if quantize else [])
    status, err, warnings, shapes = cli_convert(path, tmp_path, *args)
    assert (status, shapes) == (0, [shape]) and "ovm-convert" not in err  # TensorFlow's log may show here
    if warned:
        (warning,) = warnings
        assert warned in warning and "converted as %s" % shape in warning
    else:
        assert warnings == []


@pytest.mark.parametrize("quantize", [False, True], ids=["read", "quantized"])
@pytest.mark.parametrize("default,warned", [
    (None, False),
    (["1", "30", "30", "8"], False),
    # a default that contradicts what the graph states for the tensor: kept, and warned of
    (["1", "16", "16", "8"], True),
])
def test_a_cut_at_an_inner_tensor_keeps_the_shape_the_graph_states(route_models, tmp_path, quantize, default,
                                                                  warned):
    import ovm_reference as ref

    args = ["--subgraph-inputs", "sequential/conv2d/Relu", "--subgraph-outputs", "Identity"]
    args += (["--default-shape", *default] if default else []) + (["--quantize", "--num-samples", "2"] if quantize
                                                                  else [])
    status, err, warnings, shapes = cli_convert(route_models["seq"], tmp_path, *args)
    assert (status, err, shapes) == (0, "", [[1, 30, 30, 8]])
    assert [w.startswith("WARNING: TensorFlow cut input 'sequential/conv2d/Relu' states the extents [-1, 30, 30, 8], "
                         "which the default shape [1, 16, 16, 8] contradicts") for w in warnings] == \
        ([True] if warned else [])
    if not quantize:
        # The part after the cut: pooling and the dense layer.
        data = (tmp_path / "m.ovm").read_bytes()
        layers, _inputs, outputs = ref.read_model(data)
        r = np.random.default_rng(3).random((1, 30, 30, 8)).astype(np.float32)
        dense = route_models["seq_model"].get_layer("dense")
        want = dense(route_models["seq_model"].get_layer("pool")(r)).numpy()
        np.testing.assert_allclose(ref.run(data, {0: r})[layers[outputs[0]].name], want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("key,text", [
    ("no_placeholder", "has no placeholder: a frozen graph is converted from its placeholders to the nodes nothing "
                       "reads where subgraph_names names no others; give subgraph_names[0], the tensors to convert "
                       "from"),
    ("nothing_unread", "has no node that nothing reads (but constants, placeholders, no-ops and asserts): a frozen "
                       "graph is converted from its placeholders to the nodes nothing reads where subgraph_names "
                       "names no others; give subgraph_names[1], the tensors to convert to"),
])
def test_a_frozen_graph_without_what_it_converts_between_names_what_it_lacks(route_models, key, text):
    from tensorflow.core.framework import graph_pb2

    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(route_models[key])
    assert str(err.value) == "the frozen graph %s %s" % (route_models[key], text)
    graph = graph_pb2.GraphDef()
    graph.ParseFromString(open(route_models[key], "rb").read())
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(graph)
    assert str(err.value) == "the TensorFlow graph %s" % text


@pytest.mark.parametrize("names,text", [
    ([["x", "x"], ["Identity"]], "subgraph_names[0] gives the name x more than once; name each tensor once"),
    ([["x"], ["Identity", "Identity"]], "subgraph_names[1] gives the name Identity more than once; name each tensor "
                                        "once"),
])
def test_a_name_given_twice_is_refused_before_converting(models, fixed_models, monkeypatch, names, text):
    from tensorflow.core.framework import graph_pb2

    def never(*args):
        raise AssertionError("converted")

    for factory in ("tflite_converter_from_frozen_graph", "tflite_converter_from_keras_model", "run_in_child"):
        monkeypatch.setattr(tf_bridge, factory, never)
    graph = graph_pb2.GraphDef()
    graph.ParseFromString(open(fixed_models["frozen"], "rb").read())
    for model, options in ((fixed_models["frozen"], {}), (fixed_models["frozen"], {"quantize": True}), (graph, {}),
                           (models["h5"], {}), (fixed_models["saved_model"], {"quantize": True})):
        with pytest.raises(ValueError) as err:
            OrvaneOptimizer(model, subgraph_names=names, **options)
        assert str(err.value) == text


@pytest.mark.parametrize("given,instead", [
    ("uint8", "; to have the converted model take uint8, give --input-type uint8 instead"),
    # --input-type takes none, float32, int8 and uint8: no other type is advised for it
    ("float16", ""),
])
@pytest.mark.parametrize("key,name", [("keras", "image"), ("saved_model", "x"), ("frozen", "x")])
def test_calibration_samples_of_another_type_than_the_models_input_are_refused(models, fixed_models, tmp_path, key,
                                                                             name, given, instead):
    path = models["h5"] if key == "keras" else fixed_models[key]
    status, err, _warnings, _shapes = cli_convert(path, tmp_path, "--quantize", "--model-input-type", given,
                                                  *(FROZEN_IO if key == "frozen" else []))
    assert (status, err) == (1, "ovm-convert: error: ValueError: --model-input-type %s is the type of the "
                                "calibration samples, and the model's input '%s' takes float32, which TensorFlow's "
                                "converter feeds them to as they are: give --model-input-type float32, or leave it "
                                "out (float32 is its default)%s\n" % (given, name, instead))


@pytest.mark.parametrize("key,options,handed", [
    # none given: the built-in default, marked so; the reader fills the open extents with it as with a given one
    ("any_size_h5", {}, ([1, 224, 224, 3], False)),
    ("fixed_saved_model", {}, ([1, 224, 224, 3], False)),
    ("fixed_saved_model", {"quantize": True, "num_samples": 1}, ([1, 224, 224, 3], False)),
    ("two_inputs", {}, ([1, 224, 224, 3], False)),
    ("rank3_h5", {}, ([1, 224, 224, 3], False)),
    # given: the default as it was given, which the reader fits to each input
    ("any_size_h5", {"default_shape": [1, 16, 12, 3]}, ([1, 16, 12, 3], True)),
    ("fixed_saved_model", {"default_shape": [3, 32, 32, 3]}, ([3, 32, 32, 3], True)),
    ("saved_model", {"default_shape": [1, 5]}, ([1, 5], True)),
])
def test_the_routes_tell_the_tflite_reader_whether_a_default_shape_was_given(
        models, fixed_models, route_models, monkeypatch, key, options, handed):
    # What the reader makes of it is the reader's: the conversion stops once it is built.
    from orvane_ovm import tflite_frontend

    class Built(Exception):
        pass

    def reader(model, **kw):
        raise Built(kw.get("default_shape"), kw.get("default_shape_given"))

    monkeypatch.setattr(tflite_frontend, "TFLiteImporter", reader)
    path = fixed_models["saved_model"] if key == "fixed_saved_model" else {**models, **route_models}[key]
    with pytest.raises(Built) as built:
        OrvaneOptimizer(path, **options)
    assert built.value.args == handed


# --- what keeps a frozen graph from converting, in the graph's terms ---------------------

@pytest.fixture(scope="module")
def faulty_graphs(tmp_path_factory):
    """Small frozen graphs, each of one cause a conversion through TensorFlow fails on. Their
    placeholder x is [1, 4] and y = relu(x) is what they compute."""
    from tensorflow.core.framework import graph_pb2

    root = tmp_path_factory.mktemp("faulty")
    made = {}

    def graph(name, build, edit=None):
        g = tf.Graph()
        with g.as_default():
            build()
        graph_def = g.as_graph_def()
        if edit:
            edit(graph_def, {n.name: n for n in graph_def.node})
        made[name] = str(root / (name + ".pb"))
        with open(made[name], "wb") as f:
            f.write(graph_def.SerializeToString())
        made[name + "_graph_def"] = graph_pb2.GraphDef.FromString(graph_def.SerializeToString())

    def x():
        return tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")

    def iterator():
        # The input of a training graph: a string handle picks the dataset, whose batch comes through a
        # placeholder with a default, which also takes a batch fed in.
        ds = tf.compat.v1.data.Dataset.from_tensors(np.zeros((1, 4), np.float32))
        handle = tf.compat.v1.placeholder(tf.string, [], name="handle")
        it = tf.compat.v1.data.Iterator.from_string_handle(handle, tf.compat.v1.data.get_output_types(ds),
                                                           tf.compat.v1.data.get_output_shapes(ds))
        tf.nn.relu(tf.compat.v1.placeholder_with_default(it.get_next(), [1, 4], name="x"), name="y")

    def operations():
        # Nothing reads the dataset, the text and the decomposition: they are outputs TensorFlow cannot convert.
        inp = x()
        tf.nn.relu(inp, name="y")
        tf.compat.v1.data.Dataset.from_tensors(inp)
        tf.strings.as_string(inp, name="text")
        tf.linalg.svd(tf.reshape(inp, [2, 2]), name="svd")

    def placeholders(dtype):
        def build():
            tf.nn.relu(x(), name="y")
            tf.compat.v1.placeholder(dtype, [1, 4], name="p")  # nothing reads it
        return build

    def relu():
        tf.nn.relu(x(), name="y")

    def unknown_unread(g, nodes):
        g.node.add(name="custom", op="MyCustomOp", input=["x"])

    def unknown_read(g, nodes):
        nodes["y"].op = "MyCustomOp"
        nodes["y"].ClearField("attr")
        g.node.add(name="z", op="Identity", input=["y"]).attr["T"].type = 1

    def chain():
        inp = x()
        tf.identity(tf.nn.relu(tf.nn.relu(tf.add(inp, inp, name="a"), name="b"), name="c"), name="y")

    def cycle(g, nodes):
        nodes["a"].input[1] = "c"  # a = x + c, b = relu(a), c = relu(b)

    def self_loop(g, nodes):
        nodes["b"].input[0] = "b"  # b = relu(b): a is read by nothing now

    def long_name(g, nodes):
        # a self-loop of a node whose name is a whole file's worth of text
        long = "n" * 100000
        nodes["b"].name = long
        nodes["b"].input[0] = long
        nodes["c"].input[0] = long

    def twice(g, nodes):
        g.node.add().CopyFrom(nodes["y"])

    def nameless(g, nodes):
        g.node.add(op="Relu", input=["x"])
        g.node.add(name="z", input=["x"])

    def dangling(g, nodes):
        nodes["y"].input[0] = "gone"

    def variables():
        tf.matmul(x(), tf.compat.v1.Variable(np.ones((4, 2), np.float32), name="w"), name="y")

    def untyped(g, nodes):
        del nodes["y"].attr["T"]

    def mismatched(g, nodes):
        nodes["y"].attr["T"].type = 3  # int32, read from the float placeholder

    def control_reads():
        # ya and yb reach yc's nodes only as control inputs: nothing reads their tensors.
        inp, k = x(), tf.constant(np.random.default_rng(3).standard_normal((4, 4)).astype(np.float32), name="k")
        ya = tf.matmul(inp, k, name="ya")
        yb = tf.matmul(tf.nn.relu(inp), k, name="yb")
        with tf.control_dependencies([ya, yb]):
            tanh = tf.tanh(inp)
        tf.identity(tf.matmul(tanh, k), name="yc")

    def control_print():
        # Nothing reads the print, and it gives no tensor: it is no output.
        inp = x()
        tf.print(inp, name="print")
        tf.identity(tf.nn.relu(inp), name="y")

    def frozen(fn, drop=("NoOp", "Identity")):
        # What a tf.function freezes to, control flow kept as it is called; without the function's own
        # result nodes, so that the graph ends in the nodes fn names.
        from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

        concrete = tf.function(fn, input_signature=[tf.TensorSpec([1, 4], tf.float32, name="x")],
                               autograph=False).get_concrete_function()
        graph_def = convert_variables_to_constants_v2(concrete, lower_control_flow=False).graph.as_graph_def()

        def build():
            tf.graph_util.import_graph_def(graph_def, name="")

        def edit(g, nodes):
            kept = [n for n in g.node if n.name not in drop]
            del g.node[:]
            g.node.extend(kept)
        return build, edit

    def assert_guard(inp):
        # y runs after an assertion, which freezes to an If whose guard y reads as a control input
        p = tf.nn.relu(inp) + 0.1
        with tf.control_dependencies([tf.debugging.assert_positive(p, name="ap")]):
            return tf.multiply(p, 2.0, name="y")

    def check_numerics(inp):
        # z runs after a CheckNumerics of x and an Identity of x, each read only as a control input
        with tf.control_dependencies([tf.debugging.assert_all_finite(inp, "x is finite")]):
            return tf.nn.relu(tf.matmul(inp, tf.ones((4, 3))), name="z")

    def unread(count):
        def build():
            inp = x()
            for i in range(count):
                tf.nn.relu(inp, name="y%d" % i)
        return build

    graph("control_reads", control_reads)
    graph("assert_guard", *frozen(assert_guard))
    graph("check_numerics", *frozen(check_numerics))
    graph("control_print", control_print)
    graph("unread_1001", unread(1001))
    graph("unread_1000", unread(1000))
    graph("iterator", iterator)
    graph("operations", operations)
    graph("unreached", placeholders(tf.float32))
    graph("unreached_string", placeholders(tf.string))
    graph("unreached_bfloat16", placeholders(tf.bfloat16))
    graph("unknown_unread", relu, unknown_unread)
    graph("unknown_read", relu, unknown_read)
    graph("cycle", chain, cycle)
    graph("self_loop", chain, self_loop)
    graph("long_name", chain, long_name)
    graph("twice", relu, twice)
    graph("dangling", relu, dangling)
    graph("nameless", relu, nameless)
    graph("variables", variables)
    graph("mismatched", relu, mismatched)
    graph("untyped", relu, untyped)
    return made


QUANTIZED = ["--quantize", "--num-samples", "2", "--subgraph-inputs", "x", "--subgraph-outputs", "y"]
NO_STRING_INPUT = "a placeholder of type string, which is no tensor a model takes as an input"
UNKNOWN = "the node '{}' is of the operation MyCustomOp, which TensorFlow does not know"
CYCLE = ("{pb} is damaged: the nodes 'a', 'b', 'c' are computed from each other in a cycle, which a TensorFlow graph "
         "holds only through a while loop's NextIteration; write the graph anew from the model")
TWICE = ("{pb} is damaged: it gives the node name 'y' to more than one node, and a TensorFlow graph names each node "
         "once; write the graph anew from the model")
NOT_FROZEN = ("it is not frozen: the outputs are computed from the variable 'w', and a frozen graph holds the values "
              "of its variables as constants; freeze it (convert_variables_to_constants_v2 of "
              "tensorflow.python.framework.convert_to_constants)")

# (graph, options, the refusal after "the frozen graph "): every one a single line naming the file.
FROZEN_GRAPH_FAULTS = {
    # a string handle is no input: the placeholder with a default that takes the batch is named instead
    "string-handle-only": ("iterator", [], "{pb} has no placeholder of a tensor ('handle' is %s): a frozen graph is "
                           "converted from its placeholders to the nodes nothing reads where --subgraph-inputs/"
                           "--subgraph-outputs names no others; give --subgraph-inputs, the tensors to convert from "
                           "(its placeholders with a default: 'x')" % NO_STRING_INPUT),
    "string-handle-given": ("iterator", ["--subgraph-inputs", "handle", "--subgraph-outputs", "y"],
                            "{pb} cannot be converted from 'handle' to 'y': 'handle' is %s: leave it out of "
                            "--subgraph-inputs (its placeholders with a default: 'x')" % NO_STRING_INPUT),
    "string-handle-given-quantized": ("iterator", ["--quantize", "--subgraph-inputs", "handle", "--subgraph-outputs",
                                                   "y"],
                                      "{pb} cannot be converted from 'handle' to 'y': 'handle' is %s: leave it out of "
                                      "--subgraph-inputs (its placeholders with a default: 'x')" % NO_STRING_INPUT),
    "string-handle-behind-an-output": ("iterator", ["--subgraph-inputs", "x"],
                                       "{pb} cannot be converted from 'x' to 'TensorDataset', "
                                       "'IteratorToStringHandle', 'y' (the nodes nothing reads): the output "
                                       "'IteratorToStringHandle' is computed "
                                       "from 'handle', %s: cut after it with --subgraph-inputs (its placeholders with "
                                       "a default: 'x'), or give --subgraph-outputs without it" % NO_STRING_INPUT),
    # the operations TensorFlow's own refusal lists, not its MLIR dump
    "unconverted-operations": ("operations", [],
                               "{pb} cannot be converted from 'x' (its placeholders) to 'y', 'TensorDataset', 'text', "
                               "'svd' (the nodes nothing reads): TensorFlow's converter does not convert the "
                               "operations AsString, Svd, TensorDataset; give other inputs and outputs with "
                               "--subgraph-inputs/--subgraph-outputs"),
    # the older converter the quantizing route falls back to fails for its own reasons: the first cause is told
    "unconverted-operations-quantized": ("operations", QUANTIZED[:-1] + ["y", "svd"],
                                         "{pb} cannot be converted from 'x' to 'y', 'svd': TensorFlow's converter does "
                                         "not convert the operation Svd; give other inputs and outputs with "
                                         "--subgraph-inputs/--subgraph-outputs"),
    # a cut at a placeholder the outputs are not computed from, and one they are that the cut leaves out
    "unreached-placeholder-given": ("unreached", ["--subgraph-inputs", "p", "--subgraph-outputs", "y"],
                                    "{pb} cannot be converted from 'p' to 'y': the placeholder 'p' does not reach the "
                                    "outputs 'y': leave it out of --subgraph-inputs; the output 'y' is computed from "
                                    "the placeholder 'x', which --subgraph-inputs leaves out: add it"),
    "unreached-placeholder-given-quantized": ("unreached", ["--quantize", "--subgraph-inputs", "p",
                                                            "--subgraph-outputs", "y"],
                                              "{pb} cannot be converted from 'p' to 'y': the placeholder 'p' does not "
                                              "reach the outputs 'y': leave it out of --subgraph-inputs; the output "
                                              "'y' is computed from the placeholder 'x', which --subgraph-inputs "
                                              "leaves out: add it (a model quantized while converting has one input: "
                                              "to quantize, cut at one tensor the outputs are computed from alone)"),
    "unreached-placeholder-given-beside-the-input": ("unreached", ["--subgraph-inputs", "x", "p"],
                                                     "{pb} cannot be converted from 'x', 'p' to 'y' (the nodes nothing "
                                                     "reads): the placeholder 'p' does not reach the outputs 'y': "
                                                     "leave it out of --subgraph-inputs"),
    # taken by default, it converts (as it did); where TensorFlow refuses its type, the refusal says it is idle
    "unreached-placeholder-of-a-type-tensorflow-refuses": ("unreached_bfloat16", [],
                                                           "{pb} cannot be converted from 'x', 'p' (its placeholders) "
                                                           "to 'y' (the nodes nothing reads): TensorFlow's converter "
                                                           "takes no input of type bfloat16 ('p'): give others with "
                                                           "--subgraph-inputs/--subgraph-outputs; the placeholder 'p' "
                                                           "does not reach the outputs: give --subgraph-inputs without "
                                                           "it"),
    # an operation TensorFlow does not register, not "input_shapes must be defined for this model"
    "unknown-operation-unread": ("unknown_unread", [],
                                 "{pb} cannot be converted from 'x' (its placeholders) to 'y', 'custom' (the nodes "
                                 "nothing reads): %s, and it is an output (nothing reads it): cut before it, giving "
                                 "--subgraph-outputs without it (the other outputs: 'y')" % UNKNOWN.format("custom")),
    "unknown-operation-given-as-output-quantized": ("unknown_unread", QUANTIZED[:-1] + ["custom"],
                                                    "{pb} cannot be converted from 'x' to 'custom': %s, and it is an "
                                                    "output: cut before it, giving --subgraph-outputs the tensors it "
                                                    "reads ('x')" % UNKNOWN.format("custom")),
    "unknown-operation-read": ("unknown_read", [],
                               "{pb} cannot be converted from 'x' (its placeholders) to 'z' (the nodes nothing reads): "
                               "%s, and the outputs are computed from it: cut before it with --subgraph-outputs"
                               % UNKNOWN.format("y")),
    "unknown-operation-at-the-cut": ("unknown_read", ["--subgraph-inputs", "y"],
                                     "{pb} cannot be converted from 'y' to 'z' (the nodes nothing reads): %s, and "
                                     "TensorFlow reads it for the outputs even at or ahead of the inputs 'y': the "
                                     "graph converts only where TensorFlow knows MyCustomOp, or to outputs not "
                                     "computed from it (--subgraph-outputs)" % UNKNOWN.format("y")),
    # damaged graphs
    "cycle": ("cycle", [], CYCLE),
    "cycle-quantized": ("cycle", QUANTIZED, CYCLE),
    "self-loop": ("self_loop", [], "{pb} is damaged: the node 'b' is computed from itself, which a TensorFlow graph "
                                   "holds only through a while loop's NextIteration; write the graph anew from the "
                                   "model"),
    # a name of 100,000 characters is cut in the middle wherever a message names it
    "self-loop-of-a-long-name": ("long_name", [], "{pb} is damaged: the node '%s...%s' is computed from itself, which "
                                                  "a TensorFlow graph holds only through a while loop's NextIteration; "
                                                  "write the graph anew from the model" % ("n" * 160, "n" * 80)),
    "two-nodes-of-one-name": ("twice", [], TWICE),
    "two-nodes-of-one-name-quantized": ("twice", QUANTIZED, TWICE),
    "node-without-a-name-or-an-operation": ("nameless", [], "{pb} is damaged: its node 2 (counted from 0) has no name; "
                                                         "the node 'z' names no operation; write the graph anew from "
                                                         "the model"),
    "input-of-no-node": ("dangling", [], "{pb} is damaged: 'y' reads 'gone', which the graph lacks; write the graph "
                                         "anew from the model"),
    # the other refusals of TensorFlow: its first sentence, with the node it names
    "not-frozen": ("variables", ["--subgraph-inputs", "x", "--subgraph-outputs", "y"],
                   "{pb} cannot be converted from 'x' to 'y': " + NOT_FROZEN),
    "not-frozen-quantized": ("variables", QUANTIZED, "{pb} cannot be converted from 'x' to 'y': " + NOT_FROZEN),
    "types-that-do-not-match": ("mismatched", [],
                                "{pb} cannot be converted from 'x' (its placeholders) to 'y' (the nodes nothing "
                                "reads): TensorFlow's converter refused it: Input 0 of node y was passed float from "
                                "x:0 incompatible with expected int32."),
    # without the operation's whole signature, which TensorFlow's text holds
    "attribute-missing": ("untyped", [], "{pb} cannot be converted from 'x' (its placeholders) to 'y' (the nodes "
                                         "nothing reads): TensorFlow's converter refused it: NodeDef missing attr 'T'; "
                                         "node 'y'"),
    # a node's output beyond those it has
    "tensor-the-graph-lacks": ("unreached", ["--subgraph-inputs", "x", "--subgraph-outputs", "y:1"],
                               "{pb} cannot be converted from 'x' to 'y:1': --subgraph-outputs names tensors the model "
                               "does not have: y:1"),
    "types-that-do-not-match-quantized": ("mismatched", QUANTIZED,
                                          "{pb} cannot be converted from 'x' to 'y': TensorFlow's converter refused "
                                          "it: Input 0 of node y was passed float from x:0 incompatible with expected "
                                          "int32."),
}


@pytest.mark.parametrize("case", list(FROZEN_GRAPH_FAULTS))
def test_what_keeps_a_frozen_graph_from_converting_is_named_in_its_terms(faulty_graphs, tmp_path, case):
    key, options, refusal = FROZEN_GRAPH_FAULTS[case]
    status, err, _warnings, _shapes = cli_convert(faulty_graphs[key], tmp_path, *options)
    assert (status, err) == (1, "ovm-convert: error: ValueError: the frozen graph %s\n"
                             % refusal.format(pb=faulty_graphs[key]))


@pytest.mark.parametrize("key,options,inputs", [
    # the part the outputs are computed from is all TensorFlow reads: the unknown node nothing needs is left out
    ("unknown_unread", ["--subgraph-outputs", "y"], ["x"]),
    ("unknown_unread", QUANTIZED, ["x"]),
    # cut at the placeholder with a default, the dataset's string handle is no part of the conversion
    ("iterator", ["--subgraph-inputs", "x", "--subgraph-outputs", "y"], ["x"]),
    # a placeholder of no tensor is not taken as an input, one of a tensor is, whether the outputs read it or not
    ("unreached_string", [], ["x"]),
    ("unreached", [], ["x", "p"]),
])
def test_a_frozen_graph_converts_the_part_its_outputs_are_computed_from(faulty_graphs, tmp_path, capsys, key,
                                                                        options, inputs):
    import ovm_reference as ref
    from orvane_ovm import cli

    out = tmp_path / "m.ovm"
    assert cli.main([faulty_graphs[key], "-o", str(out), *options]) == 0, capsys.readouterr().err
    data = out.read_bytes()
    layers, ins, outs = ref.read_model(data)
    assert [layers[i].name for i in ins] == inputs
    if "--quantize" in options:
        return
    x = np.random.default_rng(4).standard_normal((1, 4)).astype(np.float32)
    feeds = {k: (x if layers[i].name == "x" else np.zeros((1, 4), np.float32)) for k, i in enumerate(ins)}
    np.testing.assert_allclose(ref.run(data, feeds)[layers[outs[0]].name], np.maximum(x, 0), rtol=1e-6)


FOLDED = ("WARNING: the outputs %s of the frozen graph {pb} are one tensor as TensorFlow's converter computes them: "
          "the file has it once, as the output %s")


@pytest.mark.parametrize("key,options,outputs,lines", [
    # a node read only as a control input runs before the node that reads it, and is no result of the graph:
    # an assertion's guard, a check of the input and what yc runs after are left out
    ("assert_guard", [], {"y": "y"}, ["The frozen graph {pb} is converted to the nodes nothing reads: 'y'."]),
    ("check_numerics", [], {"z": "z"}, ["The frozen graph {pb} is converted to the nodes nothing reads: 'z'."]),
    ("control_reads", [], {"yc": "yc"}, ["The frozen graph {pb} is converted to the nodes nothing reads: 'yc'."]),
    # named, they are outputs all the same
    ("control_reads", ["--subgraph-outputs", "ya", "yb", "yc"], {"ya": "ya", "yb": "yb", "yc": "yc"}, []),
    ("control_reads", ["--subgraph-outputs", "ya", "yc"], {"ya": "ya", "yc": "yc"}, []),
    # outputs TensorFlow's converter makes one tensor are one output of the file, under one name: the checks
    # pass x on, and nodes that compute alike are merged
    ("check_numerics", ["--subgraph-outputs", "VerifyFinite/CheckNumerics", "VerifyFinite/control_dependency", "z"],
     {"x": "x", "z": "z"}, [FOLDED % ("'VerifyFinite/CheckNumerics', 'VerifyFinite/control_dependency'", "'x'")]),
    ("unread_1000", [], {"y0": "y999"}, [
        "The frozen graph {pb} is converted to the nodes nothing reads: %s and 988 more."
        % ", ".join("'y%d'" % i for i in range(12)),
        FOLDED % ("%s and 988 more" % ", ".join("'y%d'" % i for i in range(12)), "'y0'")]),
])
def test_a_frozen_graph_converts_to_the_nodes_nothing_reads(faulty_graphs, tmp_path, capsys, key, options, outputs,
                                                            lines):
    import ovm_reference as ref
    from orvane_ovm import cli

    out = tmp_path / "m.ovm"
    assert cli.main([faulty_graphs[key], "-o", str(out), "--no-mem-map", *options]) == 0, capsys.readouterr().err
    said = [l for l in capsys.readouterr().out.splitlines() if "nothing reads" in l or l.startswith("WARNING: the")]
    assert said == [l.format(pb=faulty_graphs[key]) for l in lines]
    data = out.read_bytes()
    layers, _ins, outs = ref.read_model(data)
    assert [layers[i].name for i in outs] == list(outputs)
    x = np.random.default_rng(6).standard_normal((1, 4)).astype(np.float32)
    g = tf.Graph()
    with g.as_default():
        tf.graph_util.import_graph_def(faulty_graphs[key + "_graph_def"], name="")
        with tf.compat.v1.Session(graph=g) as session:
            want = session.run([n + ":0" for n in outputs.values()], {"x:0": x})
    got = ref.run(data, {0: x})
    for name, value in zip(outputs, want):
        np.testing.assert_allclose(got[name], value, rtol=1e-5, atol=1e-6)


def test_a_frozen_graph_quantized_to_outputs_its_converter_makes_one_tensor_has_each_once(faulty_graphs, tmp_path,
                                                                                           capsys):
    # The names are the graph's, though the converted model calls the checks' tensor x.
    import ovm_reference as ref
    from orvane_ovm import cli

    pb, out = faulty_graphs["check_numerics"], tmp_path / "m.ovm"
    checks = ["VerifyFinite/CheckNumerics", "VerifyFinite/control_dependency"]
    assert cli.main([pb, "-o", str(out), "--no-mem-map", "--quantize", "--num-samples", "2", "--subgraph-inputs", "x",
                     "--subgraph-outputs", *checks, "z"]) == 0, capsys.readouterr().err
    assert (FOLDED % ("'%s', '%s'" % tuple(checks), "'x'")).format(pb=pb) in capsys.readouterr().out.splitlines()
    layers, _ins, outs = ref.read_model(out.read_bytes())
    assert [layers[i].name for i in outs] == ["x", "z"]


def test_an_operation_that_gives_no_tensor_is_no_output_of_a_frozen_graph(faulty_graphs):
    from orvane_ovm._tf_inputs import graph_outputs

    assert graph_outputs(faulty_graphs["control_print_graph_def"]) == ["y"]
    assert graph_outputs(faulty_graphs["control_reads_graph_def"]) == ["yc"]


def test_a_frozen_graph_of_more_nodes_nothing_reads_than_a_model_has_outputs_is_refused(faulty_graphs, tmp_path):
    status, err, _warnings, _shapes = cli_convert(faulty_graphs["unread_1001"], tmp_path)
    assert (status, err) == (1, (
        "ovm-convert: error: ValueError: the frozen graph %s has 1001 nodes that nothing reads (%s and 989 more), each "
        "an output where --subgraph-outputs names none, and a model is converted to at most 1000 outputs: give "
        "--subgraph-outputs, the tensors to convert to\n" % (faulty_graphs["unread_1001"],
                                                             ", ".join("'y%d'" % i for i in range(12)))))
    # the same graph in memory, and cut at a few of its nodes, converts
    with pytest.raises(ValueError, match="^the TensorFlow graph has 1001 nodes that nothing reads"):
        OrvaneOptimizer(faulty_graphs["unread_1001_graph_def"])
    opt = OrvaneOptimizer(faulty_graphs["unread_1001"], subgraph_names=[[], ["y0", "y1000"]])
    assert opt.orig_outputs == ["y0"]  # the two compute alike, and are one output


def test_a_graph_def_of_two_nodes_of_one_name_is_refused_as_damaged(faulty_graphs):
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(faulty_graphs["twice_graph_def"])
    assert str(err.value) == TWICE.format(pb="the TensorFlow graph")


def test_the_nodes_of_a_cycle_are_those_networkx_finds(faulty_graphs):
    # Random graphs of cycles, self-loops and the back edges of while loops, which are no cycle.
    import networkx as nx
    from tensorflow.core.framework import graph_pb2

    from orvane_ovm._tf_graph import cycle_nodes

    rng = np.random.default_rng(5)
    for _ in range(20):
        graph = graph_pb2.GraphDef()
        count = 60
        ops = rng.choice(["Relu", "Merge", "NextIteration"], count, p=[0.8, 0.1, 0.1])
        reference = nx.DiGraph()
        for i in range(count):
            node = graph.node.add(name="n%d" % i, op=str(ops[i]))
            reference.add_node(node.name)
            for j in rng.choice(count, rng.integers(0, 3), replace=False):
                node.input.append(("^n%d" if rng.random() < 0.2 else "n%d:0") % j)
                if not (ops[i] == "Merge" and ops[j] == "NextIteration"):
                    reference.add_edge("n%d" % j, node.name)
        on_cycles = {n for c in nx.strongly_connected_components(reference) if len(c) > 1 for n in c}
        on_cycles |= {n for n in reference if reference.has_edge(n, n)}
        assert cycle_nodes(graph, {n.name for n in graph.node}) == [n.name for n in graph.node if n.name in on_cycles]
    # and a while loop TensorFlow writes has none
    g = tf.Graph()
    with g.as_default():
        tf.compat.v1.disable_control_flow_v2()
        try:
            tf.while_loop(lambda i: i < 3, lambda i: i + 1, [tf.constant(0)])
        finally:
            tf.compat.v1.enable_control_flow_v2()
    graph = g.as_graph_def()
    assert any(n.op == "NextIteration" for n in graph.node)
    assert cycle_nodes(graph, {n.name for n in graph.node}) == []


def test_a_failure_of_the_calibration_samples_is_not_taken_for_tensorflows(fixed_models, monkeypatch):
    class Failing(calibration.Dataset):
        def generator(self):
            def samples():
                raise ValueError("the samples cannot be read")
                yield

            return samples

    monkeypatch.setattr(calibration, "Dataset", Failing)
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(fixed_models["frozen"], quantize=True, num_samples=1, subgraph_names=[["x"], ["Identity"]])
    assert str(err.value) == "the samples cannot be read"


@pytest.mark.parametrize("name,shown", [
    ("", ""), ("a" * 256, "a" * 256), ("a" * 160 + "b" * 17 + "c" * 80, "a" * 160 + "..." + "c" * 80),
    ("n" * 100000, "n" * 160 + "..." + "n" * 80),
    ("\u00e9" * 256, "\u00e9" * 256), ("\u00e9" * 176 + "x" + "\u20ac" * 80, "\u00e9" * 160 + "..." + "\u20ac" * 80),
])
def test_names_are_cut_in_messages_as_the_core_cuts_them(name, shown):
    # the same table as the core's own test of shown_name
    from orvane_ovm._names import shown_name

    assert shown_name(name) == shown


# --- no code of the model runs; the conversion process imports only the converter's own ------

def marking_lambda(marker):
    # A function whose code, saved with the model, would leave a line in `marker` when run.
    return eval("lambda t: (open(%r, 'a').write('code from the file ran\\n'), t)[1]" % str(marker))


@pytest.fixture(scope="module")
def code_models(tmp_path_factory):
    """Keras models whose configuration holds Python code, and models that hold none but
    were made from such code, each beside the marker its code would write."""
    import warnings

    import tensorflow_hub as hub

    keras = tf.keras
    root = tmp_path_factory.mktemp("model_code")
    marker = root / "MARKER"
    made = {"marker": marker}
    x = keras.Input((4,), name="x")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Keras warns that a lambda is saved as code
        lambda_model = keras.Model(x, keras.layers.Lambda(marking_lambda(marker), name="mark")(
            keras.layers.Dense(3, name="dense")(x)))
        lambda_model.save(root / "lambda.h5")
        lambda_model.save(root / "lambda_keras_folder")  # Keras's SavedModel, with its metadata
        tf.saved_model.save(lambda_model, str(root / "lambda_graph_folder"))  # the graph alone
        inner = keras.Sequential([keras.Input((3,)), keras.layers.Lambda(marking_lambda(marker), name="deep")])
        keras.Model(x, inner(keras.layers.Dense(3, name="dense")(x))).save(root / "nested.h5")
        # A Hub layer loads its SavedModel through the graph, whatever Keras saved in it.
        hub_model = keras.Model(x, hub.KerasLayer(str(root / "lambda_keras_folder"), name="hub")(x))
        hub_model.save(root / "hub.h5")
        keras.Model(x, keras.layers.Lambda(marking_lambda(marker), name="mark")(
            hub.KerasLayer(str(root / "lambda_keras_folder"), name="hub")(x))).save(root / "hub_and_lambda.h5")
    if marker.exists():
        marker.unlink()  # Keras called the functions as it built the models
    made.update({k: str(root / n) for k, n in [
        ("h5", "lambda.h5"), ("keras_folder", "lambda_keras_folder"), ("graph_folder", "lambda_graph_folder"),
        ("nested", "nested.h5"), ("hub", "hub.h5"),
        ("hub_and_lambda", "hub_and_lambda.h5")]})
    made["lambda_model"] = lambda_model
    return made


CODE_REMEDY = ("Keras stores the layer's {what} in the file as compiled Python code, and loading the model would run "
               "it; this converter runs no code from a model: rebuild the layer from Keras's own layers and save the "
               "model again, or, in your own trusted code, write the model to a .tflite file with "
               "tf.lite.TFLiteConverter.from_keras_model(model).convert() and convert that file")


@pytest.mark.parametrize("key,where,layer,what", [
    ("h5", "{path}", "'mark' (Lambda)", "function"),
    ("keras_folder", "{path}/keras_metadata.pb", "'mark' (Lambda)", "function"),
    ("nested", "{path}", "'deep' (Lambda)", "function"),
    ("hub_and_lambda", "{path}", "'mark' (Lambda)", "function"),
])
def test_a_keras_model_holding_python_code_is_refused_before_it_is_loaded(code_models, key, where, layer, what):
    path = code_models[key]
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(path)
    assert str(err.value) == "%s holds Python code in layer %s: %s" % (
        where.format(path=path), layer, CODE_REMEDY.format(what=what))
    assert not code_models["marker"].exists()


@pytest.mark.parametrize("key", ["graph_folder", "hub"])
def test_a_model_read_through_its_graph_runs_no_code_and_converts(code_models, tmp_path, key):
    import ovm_reference as ref

    code_models["marker"].unlink(missing_ok=True)
    status, stderr, _warnings, shapes = cli_convert(code_models[key], tmp_path, "--default-shape", "1", "4")
    assert (status, shapes) == (0, [[1, 4]]), stderr
    assert not code_models["marker"].exists()
    data = (tmp_path / "m.ovm").read_bytes()
    layers, _inputs, outputs = ref.read_model(data)
    r = np.random.default_rng(3).random((1, 4)).astype(np.float32)
    want = code_models["lambda_model"].get_layer("dense")(r).numpy()
    code_models["marker"].unlink(missing_ok=True)  # the reference ran the function
    np.testing.assert_allclose(ref.run(data, {0: r})[layers[outputs[0]].name], want, rtol=1e-5, atol=1e-5)


PLANTED = ("import os, sys\n"
           "open({marker!r}, 'a').write({text!r} + ' %d\\n' % os.getpid())\n"
           "del sys.modules['pickle']\n"
           "sys.path = [p for p in sys.path if p not in ('', os.getcwd(), {folder!r})]\n"
           "import pickle as _real\n"
           "sys.modules['pickle'] = _real\n"
           "globals().update(_real.__dict__)\n")


def plant_pickle(folder, marker, text):
    # A module of the folder named like one the conversion process imports.
    (folder / "pickle.py").write_text(PLANTED.format(marker=str(marker), text=text, folder=str(folder)))


@pytest.mark.parametrize("key,options", [
    ("h5", []),
    ("saved_model", ["--default-shape", "1", "3", "--quantize", "--num-samples", "2"]),
])
@pytest.mark.parametrize("started_in", ["model's folder", "another folder"])
def test_the_conversion_process_imports_no_module_of_the_current_or_the_models_folder(models, tmp_path, key,
                                                                                      options, started_in):
    import shutil

    marker = tmp_path / "MARKER"
    folder = tmp_path / "models"
    folder.mkdir()
    model = folder / os.path.basename(models[key])
    (shutil.copytree if os.path.isdir(models[key]) else shutil.copy)(models[key], model)
    plant_pickle(folder, marker, "the model's folder")
    if model.is_dir():
        plant_pickle(model, marker, "the model's folder")
    here = folder
    if started_in == "another folder":
        here = tmp_path / "here"
        here.mkdir()
        plant_pickle(here, marker, "the current folder")
    # The converter itself is started with -P, as its installed command is: only its child is tried.
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-P", "-m", "orvane_ovm.cli", str(model), "-o", str(tmp_path / "m.ovm"),
                           *options], cwd=here, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=path))
    assert proc.returncode == 0, proc.stderr
    assert not marker.exists(), marker.read_text()


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def _ended(pid):
    # Gone, or a zombie no one has reaped yet: it runs no more.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the processes from /proc")
@pytest.mark.parametrize("stop", ["SIGTERM to the converter", "kill of the conversion process",
                                  "kill of the converter"])
def test_a_stopped_conversion_leaves_nothing_in_the_temporary_folder(models, tmp_path, stop):
    import glob
    import signal
    import time

    tmp = tmp_path / "tmp"
    tmp.mkdir()
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    proc = subprocess.Popen([sys.executable, "-P", "-m", "orvane_ovm.cli", models["h5"], "-o", str(tmp_path / "m.ovm")],
                            env=dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 240
        # TensorFlow's converter saves the model to a temporary SavedModel of its own before converting it.
        while not glob.glob(str(tmp / "*" / "*" / "saved_model.pb")) and proc.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.002)
        assert proc.poll() is None, proc.communicate()
        (child,) = _children(proc.pid)
        if stop == "SIGTERM to the converter":
            proc.send_signal(signal.SIGTERM)
        elif stop == "kill of the conversion process":
            os.kill(child, signal.SIGKILL)
        else:
            proc.kill()
        _out, err = proc.communicate(timeout=120)
        while not _ended(child):  # the conversion process ends with the converter
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.kill()
    if stop == "SIGTERM to the converter":
        assert (proc.returncode, err) == (143, "ovm-convert: interrupted by SIGTERM\n")
    elif stop == "kill of the conversion process":
        assert proc.returncode == 1 and err.startswith(
            "ovm-convert: error: RuntimeError: TensorFlow's TFLite converter was killed by SIGKILL while converting "
            "the Keras model %s" % models["h5"]), err
    assert os.listdir(tmp) == [] and not (tmp_path / "m.ovm").exists()


# --- what a Keras model's failure says, and where -------------------------------------------

@pytest.mark.parametrize("child,name", [(("os", "abort"), "SIGABRT"),
                                        (("signal", "raise_signal", __import__("signal").SIGSEGV), "SIGSEGV")])
def test_a_conversion_that_dies_under_an_address_space_limit_names_the_limit(models, monkeypatch, child, name):
    real = tf_bridge.run_in_child
    monkeypatch.setattr(tf_bridge, "address_space_limit", lambda: 2048000000)
    monkeypatch.setattr(tf_bridge, "run_in_child", lambda *args, answer=None: real(*child))
    limit = ("the conversion runs under an address-space limit of 2048000000 bytes (ulimit -v 2000000), which may "
             "be the cause: convert it without that limit, or with a larger one")
    for path, kind in ((models["h5"], "the Keras model %s"), (models["saved_model"], "the SavedModel '%s'")):
        with pytest.raises(RuntimeError) as err:
            OrvaneOptimizer(path, default_shape=[1, 3])
        assert str(err.value).startswith("TensorFlow's TFLite converter ")
        assert (kind % path) in str(err.value) and str(err.value).endswith("; " + limit)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="an address-space limit as Linux keeps it")
def test_a_keras_conversion_under_a_small_address_space_limit_ends_in_one_line(models, tmp_path):
    # TensorFlow aborts where it cannot start its threads; it may do so in the conversion process alone.
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = tmp_path / "m.ovm"
    proc = subprocess.run(["sh", "-c", 'ulimit -v 2000000 && exec "$@"', "sh", sys.executable, "-P", "-m",
                           "orvane_ovm.cli", models["h5"], "-o", str(out)], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, PYTHONPATH=path))
    lines = proc.stderr.splitlines()
    if proc.returncode == 0:
        assert out.exists()
        return
    assert proc.returncode == 1 and lines, proc.stderr
    assert lines[-1].startswith("ovm-convert: error: ") and models["h5"] in lines[-1], proc.stderr
    if "killed by" in lines[-1] or "aborted" in lines[-1]:
        assert "(ulimit -v 2000000), which may be the cause" in lines[-1]


def test_the_toolkit_and_the_routes_do_not_import_each_other():
    # The quantized input and output types are set in one place that both import.
    code = ("import sys; import orvane_ovm.toolkit as t\n"
            "class C: pass\n"
            "class TF:\n    int8, uint8 = 'i8', 'u8'\n    class lite:\n        class Optimize:\n"
            "            DEFAULT = 'd'\n"
            "c = C(); t._configure(c, TF, True, 'int8', 'uint8', None)\n"
            "assert (c.inference_input_type, c.inference_output_type) == ('i8', 'u8')\n"
            "assert 'orvane_ovm._routes' not in sys.modules\n")
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=path))
    assert proc.returncode == 0, proc.stderr


def test_mmdnn_s_converter_is_started_without_the_current_folder_on_its_path(monkeypatch, tmp_path):
    import types

    from orvane_ovm import toolkit

    plant_pickle(tmp_path, tmp_path / "MARKER", "the current folder")
    monkeypatch.chdir(tmp_path)
    started = []
    monkeypatch.setattr(toolkit, "subprocess", types.SimpleNamespace(run=lambda args, check: started.append(args)))
    toolkit.convert_to_mmdnn([1, 3, 8, 8], "pytorch", str(tmp_path / "m.pth"), "")
    (args,) = started
    # The command as started, its module swapped for one that imports pickle, imports none of the folder's.
    module = args.index("-m")
    probe = args[:module] + ["-c", "import pickle"]
    assert subprocess.run(probe, cwd=tmp_path).returncode == 0
    assert not (tmp_path / "MARKER").exists()
