"""Keras applications that TensorFlow's converter turns into TFLite models (random
weights, float and int8) convert end to end. bench/keras_apps.py covers the larger
ones; these two stay small (96 by 96 inputs) so the test stays quick, and come from
the model cache that test_numeric_reference fills too."""

import os

import pytest

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
tf = pytest.importorskip("tensorflow")

from orvane_ovm.model_writer import OrvaneExporter  # noqa: E402
from orvane_ovm.optimizer import OrvaneOptimizer  # noqa: E402
from model_cache import app_model, keras_application, recipe_key, to_tflite  # noqa: E402
from writer_support import decode_model  # noqa: E402


@pytest.mark.parametrize("quantize", [False, True], ids=["float", "int8"])
def test_keras_application_converts(quantize):
    path = app_model("MobileNetV3Small", 96, quantize)
    model = decode_model(OrvaneExporter(OrvaneOptimizer(path), "net").run())
    interpreter = tf.lite.Interpreter(model_path=path)
    want_in = [list(d["shape"]) for d in interpreter.get_input_details()]
    want_out = [list(d["shape"]) for d in interpreter.get_output_details()]
    assert [model["layers"][i]["shape"] for i in model["inputs"]] == want_in
    assert [model["layers"][i]["shape"] for i in model["outputs"]] == want_out


def test_cache_key_follows_the_recipe():
    """A model is made anew when its recipe, a helper of it or its arguments change."""

    def recipe(size):
        return size

    def changed_recipe(size):
        return size + 1

    def other_helper():
        return None

    key = recipe_key(keras_application, ("MobileNetV3Small", 96, False))
    assert key == recipe_key(keras_application, ("MobileNetV3Small", 96, False))
    assert key != recipe_key(keras_application, ("MobileNetV3Small", 96, True))
    assert key != recipe_key(keras_application, ("MobileNetV3Small", 96, False), helpers=(other_helper,))
    assert recipe_key(recipe, (1,)) != recipe_key(changed_recipe, (1,))
    assert key == recipe_key(keras_application, ("MobileNetV3Small", 96, False), helpers=(to_tflite,))
