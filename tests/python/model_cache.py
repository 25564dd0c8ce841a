"""Models that TensorFlow makes for the tests, made once and kept under the home folder.

A model is kept under a name that holds a digest of its recipe: the source of the
functions that make it, their arguments and TensorFlow's version. A changed recipe
therefore makes a new model instead of reusing a stale one, and tests that ask for
the same model with the same recipe share one file.
"""

import hashlib
import inspect
import os

import numpy as np

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "orvane-ovm-tests")


def to_tflite(model, int8, shape, seed=1):
    """The Keras model converted by TensorFlow's TFLite converter; int8 calibrates it
    on seeded normal samples of `shape` and makes its inputs and outputs int8 too."""
    import tensorflow as tf

    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    if int8:
        rng = np.random.default_rng(seed)

        def samples():
            for _ in range(8):
                yield [rng.standard_normal(shape).astype(np.float32)]

        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.representative_dataset = samples
        converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
        converter.inference_input_type = tf.int8
        converter.inference_output_type = tf.int8
    return converter.convert()


def keras_application(name, size, int8):
    """A Keras application with seeded random weights as TFLite, without its own
    preprocessing or classifier activation."""
    import tensorflow as tf

    keras = tf.keras
    keras.utils.set_random_seed(0)
    kwargs = dict(weights=None, input_shape=(size, size, 3), classifier_activation=None)
    if name == "MobileNetV3Small":
        kwargs["include_preprocessing"] = False
    model = getattr(keras.applications, name)(**kwargs)
    return to_tflite(model, int8, (1, size, size, 3))


def recipe_key(recipe, args, helpers=(to_tflite,)):
    """The digest that names a model: the source of the recipe and of the helpers it
    calls, its arguments and TensorFlow's version."""
    import tensorflow as tf

    text = "\n".join(inspect.getsource(f) for f in (recipe,) + tuple(helpers))
    text += "\n%r\n%s" % (tuple(args), tf.__version__)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def cached(recipe, *args):
    """The path of the TFLite file `recipe(*args)` makes, made only when the cache
    has none for this recipe."""
    name = "_".join(str(a) for a in (recipe.__name__,) + args)
    path = os.path.join(CACHE, "%s_%s.tflite" % (name, recipe_key(recipe, args)))
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        content = recipe(*args)
        tmp = path + ".%d.part" % os.getpid()
        with open(tmp, "wb") as f:
            f.write(content)
        os.replace(tmp, path)
    return path


def app_model(name, size, int8):
    return cached(keras_application, name, size, int8)
