"""Makes the ONNX and NNEF examples that the README converts.

example_cnn.onnx: a 3x3 convolution with ReLU, global average pooling and a dense
layer of 10 outputs, made with onnx.helper. Its input is [1, 3, height, width] with
the image size left open, so a conversion needs --default-shape.

example_cnn_nnef/: the same kind of network as an NNEF folder (graph.nnef and its
weight files, written by the nnef package), on a fixed [1, 32, 32, 3] input.

The weights come from a fixed seed, so both are the same on every run.

    python examples/make_onnx_nnef_examples.py
"""

import os
import shutil

import nnef
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))

NNEF_GRAPH = """version 1.0;

graph example_cnn( image ) -> ( logits )
{
    image = external<scalar>(shape = [1, 32, 32, 3]);
    nchw = transpose(image, axes = [0, 3, 1, 2]);
    filter = variable<scalar>(shape = [8, 3, 3, 3], label = 'conv1/filter');
    bias = variable<scalar>(shape = [1, 8], label = 'conv1/bias');
    weights = variable<scalar>(shape = [10, 8], label = 'logits/weights');
    conv = conv(nchw, filter, bias, padding = [(1, 1), (1, 1)]);
    act = relu(conv);
    pooled = mean_reduce(act, axes = [2, 3]);
    flat = reshape(pooled, shape = [1, 8]);
    logits = matmul(flat, weights, transposeB = true);
}
"""


def weights():
    rng = np.random.default_rng(7)
    return {
        "filter": (rng.standard_normal((8, 3, 3, 3)) * 0.2).astype(np.float32),
        "bias": (rng.standard_normal(8) * 0.1).astype(np.float32),
        "dense": (rng.standard_normal((8, 10)) * 0.3).astype(np.float32),
        "dense_bias": (rng.standard_normal(10) * 0.1).astype(np.float32),
    }


def onnx_model(w):
    nodes = [
        helper.make_node("Conv", ["image", "conv1.weight", "conv1.bias"], ["conv1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv1"], ["relu1"]),
        helper.make_node("GlobalAveragePool", ["relu1"], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "logits.weight", "logits.bias"], ["logits"]),
    ]
    inits = [
        numpy_helper.from_array(w["filter"], "conv1.weight"),
        numpy_helper.from_array(w["bias"], "conv1.bias"),
        numpy_helper.from_array(w["dense"], "logits.weight"),
        numpy_helper.from_array(w["dense_bias"], "logits.bias"),
    ]
    graph = helper.make_graph(
        nodes, "example_cnn",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 10])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="make_examples")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write_nnef(path, w):
    if os.path.isdir(path):
        shutil.rmtree(path)
    os.makedirs(path)
    with open(os.path.join(path, "graph.nnef"), "w") as f:
        f.write(NNEF_GRAPH)
    tensors = {"conv1/filter": w["filter"], "conv1/bias": w["bias"].reshape(1, 8),
               "logits/weights": np.ascontiguousarray(w["dense"].T)}
    for label, array in tensors.items():
        file = os.path.join(path, label + ".dat")
        os.makedirs(os.path.dirname(file), exist_ok=True)
        with open(file, "wb") as f:
            nnef.write_tensor(f, array)
    nnef.infer_shapes(nnef.load_graph(path))  # the parser must accept what was written


def main():
    w = weights()
    onnx.save(onnx_model(w), os.path.join(HERE, "example_cnn.onnx"))
    write_nnef(os.path.join(HERE, "example_cnn_nnef"), w)


if __name__ == "__main__":
    main()
