"""Makes example_cnn.tflite, the bundled example model, with TensorFlow's converter.

A small image classifier: two 3x3 convolutions with ReLU, max and average
pooling, and a dense layer of 10 outputs (no softmax), on a 32x32 RGB input.
The weights come from a fixed seed, so the file is the same on every run with the
same TensorFlow version.

    python examples/make_example.py [OUT.tflite]
"""

import os
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402


def build_model():
    tf.keras.utils.set_random_seed(7)
    inputs = tf.keras.Input(shape=(32, 32, 3), batch_size=1, name="image")
    x = tf.keras.layers.Conv2D(8, 3, padding="same", activation="relu", name="conv1")(inputs)
    x = tf.keras.layers.MaxPooling2D(2, name="pool1")(x)
    x = tf.keras.layers.Conv2D(16, 3, padding="same", activation="relu", name="conv2")(x)
    x = tf.keras.layers.AveragePooling2D(2, name="pool2")(x)
    x = tf.keras.layers.Flatten(name="flatten")(x)
    outputs = tf.keras.layers.Dense(10, name="logits")(x)
    return tf.keras.Model(inputs, outputs, name="example_cnn")


def convert(model):
    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    return converter.convert()


def main(argv):
    out = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "example_cnn.tflite")
    data = convert(build_model())
    with open(out, "wb") as f:
        f.write(data)
    # Check the file with the interpreter before keeping it.
    interpreter = tf.lite.Interpreter(model_path=out)
    interpreter.allocate_tensors()
    inp = interpreter.get_input_details()[0]
    interpreter.set_tensor(inp["index"], np.zeros(inp["shape"], dtype=np.float32))
    interpreter.invoke()
    print("wrote %s (%d bytes)" % (out, len(data)))


if __name__ == "__main__":
    main(sys.argv)
