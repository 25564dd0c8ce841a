"""Keras loading and TFLite converter factories over TensorFlow (imported on first use)."""

import os


def _tf():
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tensorflow as tf

    return tf


def keras_models_load_model(path, compile, custom_objects):
    """A Keras model from an HDF5 file or a Keras SavedModel directory."""
    return _tf().keras.models.load_model(path, compile=compile, custom_objects=custom_objects)


def tflite_converter_from_keras_model(model):
    return _tf().lite.TFLiteConverter.from_keras_model(model)


def tflite_converter_from_keras_model_file(path):
    return _tf().compat.v1.lite.TFLiteConverter.from_keras_model_file(path)


def tflite_converter_from_frozen_graph(path, input_names, output_names, input_shapes):
    return _tf().compat.v1.lite.TFLiteConverter.from_frozen_graph(
        path, input_names, output_names, input_shapes=input_shapes)
