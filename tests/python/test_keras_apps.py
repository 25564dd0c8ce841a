"""Keras applications that TensorFlow's converter turns into TFLite models (random
weights, float and int8) convert end to end. bench/keras_apps.py covers the larger
ones; these two stay small (96 by 96 inputs) so the test stays quick."""

import os

import numpy as np
import pytest

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
tf = pytest.importorskip("tensorflow")

from orvane_ovm.model_writer import OrvaneExporter  # noqa: E402
from orvane_ovm.optimizer import OrvaneOptimizer  # noqa: E402
from writer_support import decode_model  # noqa: E402


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("keras_apps")
    paths = {}
    for name in ("MobileNetV3Small",):
        model = getattr(tf.keras.applications, name)(weights=None, input_shape=(96, 96, 3))
        for quantize in (False, True):
            conv = tf.lite.TFLiteConverter.from_keras_model(model)
            if quantize:
                rng = np.random.default_rng(0)
                conv.optimizations = [tf.lite.Optimize.DEFAULT]
                conv.representative_dataset = lambda: ([rng.random((1, 96, 96, 3), dtype=np.float32)]
                                                       for _ in range(2))
            path = root / ("%s%s.tflite" % (name, "_int8" if quantize else ""))
            path.write_bytes(conv.convert())
            paths[(name, quantize)] = str(path)
    return paths


@pytest.mark.parametrize("quantize", [False, True], ids=["float", "int8"])
def test_keras_application_converts(models, quantize):
    path = models[("MobileNetV3Small", quantize)]
    model = decode_model(OrvaneExporter(OrvaneOptimizer(path), "net").run())
    interpreter = tf.lite.Interpreter(model_path=path)
    want_in = [list(d["shape"]) for d in interpreter.get_input_details()]
    want_out = [list(d["shape"]) for d in interpreter.get_output_details()]
    assert [model["layers"][i]["shape"] for i in model["inputs"]] == want_in
    assert [model["layers"][i]["shape"] for i in model["outputs"]] == want_out
