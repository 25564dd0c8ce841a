"""NNEF models made by the NNEF project's own converter compute what their source computes.

Small ONNX models (onnx.helper, opset 13) and TFLite models are turned into NNEF
folders by nnef-tools, converted in both layouts and run by the NumPy evaluator of OVM
files (ovm_reference.py); the result must agree with onnxruntime on the ONNX source (or
with the TFLite interpreter's output stored beside the TFLite model) to a relative
1e-4. With nnef_format "nchw" (the layout such folders have) a model the converter
cannot express is refused by design, with the reason given in the table. In the
default layout every model computes what its source does or is refused, by design or
with the hint that a channels-first model needs --nnef-format nchw: never written
wrong.
"""

import argparse
import contextlib
import io
import os
import re

import numpy as np
import pytest

import ovm_reference as ref
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
nnef_tools = pytest.importorskip(
    "nnef_tools.convert", reason="nnef-tools is not installed (pip install nnef-tools): the NNEF models of this "
                                 "check are made by it")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

N = helper.make_node
X = (1, 3, 9, 7)
TOLERANCE = 1e-4


def onnx_model(nodes, x_shape, initializers):
    rng = np.random.default_rng(11)
    inits = [numpy_helper.from_array(rng.uniform(-1, 1, s).astype(np.float32) if isinstance(s, tuple)
                                     else np.asarray(s), n) for n, s in initializers.items()]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def to_nnef(source_path, folder, input_format="onnx", fold_constants=False, optimize=False):
    """The NNEF folder nnef-tools makes of an ONNX or TFLite file, converted in this process."""
    args = argparse.Namespace(
        input_model=source_path, output_model=folder, input_format=input_format, output_format="nnef",
        input_shapes=None, io_transpose=None, fold_constants=fold_constants, optimize=optimize, dequantize=False,
        custom_converters=None,
        custom_shapes=None, custom_fragments=None, custom_optimizers=None, mirror_unsupported=False,
        generate_custom_fragments=False, keep_io_names=True, decompose=None, input_names=None, output_names=None,
        static_only=False, tensor_mapping=None, annotate_shapes=False, compress=None)
    with contextlib.redirect_stdout(io.StringIO()) as said:
        status = nnef_tools.main(args)
    assert status == 0, said.getvalue()


def ints(*values):
    return np.array(values, np.int64)


def conv(w, **attrs):
    return N("Conv", ["x", w, "b"], ["y"], **attrs)


# (name, nodes, initializers, input shape, None when the result must match, or a
#  regular expression of the refusal and the reason it is by design)
CASES = [
    # convolutions
    ("conv_pads_strides", [conv("w", pads=[1, 1, 1, 1], strides=[2, 2])], {"w": (4, 3, 3, 3), "b": (4,)}, X, None),
    ("conv_asymmetric_pads", [conv("w", pads=[0, 1, 2, 1], strides=[1, 2])], {"w": (4, 3, 3, 2), "b": (4,)}, X,
     None),
    ("conv_valid", [conv("w")], {"w": (5, 3, 2, 3), "b": (5,)}, X, None),
    ("conv_dilation_2", [conv("w", dilations=[2, 2], pads=[2, 2, 2, 2])], {"w": (4, 3, 3, 3), "b": (4,)}, X, None),
    ("conv_dilation_strides", [conv("w", dilations=[2, 1], strides=[2, 2], pads=[1, 0, 1, 1])],
     {"w": (2, 3, 3, 3), "b": (2,)}, X, None),
    ("depthwise", [conv("w", group=3, pads=[1, 1, 1, 1])], {"w": (3, 1, 3, 3), "b": (3,)}, X, None),
    # one group per input channel, two filters each: not a depthwise layer the file can hold
    ("depthwise_multiplier_2", [conv("w", group=3, pads=[1, 1, 1, 1])], {"w": (6, 1, 3, 3), "b": (6,)}, X,
     "grouped convolutions that are not depthwise"),
    ("grouped", [conv("w", group=2)], {"w": (4, 2, 3, 3), "b": (4,)}, (1, 4, 9, 7),
     "grouped convolutions that are not depthwise"),
    # pooling
    ("max_pool", [N("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])], {}, X, None),
    ("avg_pool_exclusive", [N("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])],
     {}, X, None),
    ("avg_pool_counts_padding", [N("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                                   pads=[1, 0, 1, 2], count_include_pad=1)], {}, X, None),
    ("avg_pool_unpadded", [N("AveragePool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2])], {}, (1, 3, 8, 6),
     None),
    ("global_avg_pool", [N("GlobalAveragePool", ["x"], ["y"])], {}, X, None),
    ("batch_normalization", [N("BatchNormalization", ["x", "s", "o", "m", "v"], ["y"], epsilon=1e-3)],
     {"s": (3,), "o": (3,), "m": (3,), "v": np.array([0.5, 1.0, 2.0], np.float32)}, X, None),
    # element-wise
    ("add_channel_constant", [N("Add", ["x", "c"], ["y"])], {"c": (1, 3, 1, 1)}, X, None),
    ("mul_image_constant", [N("Mul", ["x", "c"], ["y"])], {"c": (1, 1, 9, 7)}, X, None),
    ("sub_full_constant", [N("Sub", ["x", "c"], ["y"])], {"c": (1, 3, 9, 7)}, X, None),
    ("div_channel_constant", [N("Div", ["x", "c"], ["y"])], {"c": np.array([2.0, -4.0, 0.5], np.float32)
                                                            .reshape(1, 3, 1, 1)}, X, None),
    ("unary_chain", [N("Relu", ["x"], ["r"]), N("Sigmoid", ["r"], ["s"]), N("Tanh", ["s"], ["t"]),
                     N("Exp", ["t"], ["y"])], {}, X, None),
    ("leaky_relu_abs", [N("LeakyRelu", ["x"], ["l"], alpha=0.2), N("Abs", ["l"], ["y"])], {}, X, None),
    ("add_two_branches", [N("Relu", ["x"], ["r"]), N("Sigmoid", ["x"], ["s"]), N("Add", ["r", "s"], ["y"])], {}, X,
     None),
    ("clip", [N("Clip", ["x", "lo", "hi"], ["y"])], {"lo": np.array(-0.5, np.float32),
                                                    "hi": np.array(0.5, np.float32)}, X,
     "cannot write: min"),  # clamp becomes min and max layers, which have no writer
    # shapes
    ("concat_channels", [N("Relu", ["x"], ["r"]), N("Concat", ["x", "r"], ["y"], axis=1)], {}, X, None),
    ("concat_height", [N("Relu", ["x"], ["r"]), N("Concat", ["x", "r"], ["y"], axis=2)], {}, X, None),
    ("concat_width", [N("Relu", ["x"], ["r"]), N("Concat", ["x", "r"], ["y"], axis=3)], {}, X, None),
    ("slice", [N("Slice", ["x", "st", "en", "ax"], ["y"])],
     {"st": np.array([1, 2, 1], np.int64), "en": np.array([3, 8, 6], np.int64), "ax": np.array([1, 2, 3], np.int64)},
     X, None),
    ("slice_strided", [N("Slice", ["x", "st", "en", "ax", "sp"], ["y"])],
     {"st": np.array([0], np.int64), "en": np.array([9], np.int64), "ax": np.array([2], np.int64),
      "sp": np.array([2], np.int64)}, X, "stride"),  # the slice layer takes every element
    ("pad_constant", [N("Pad", ["x", "p", "v"], ["y"], mode="constant")],
     {"p": np.array([0, 0, 1, 2, 0, 0, 2, 1], np.int64), "v": np.array(0.5, np.float32)}, X, None),
    ("pad_edge", [N("Pad", ["x", "p"], ["y"], mode="edge")], {"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)},
     X, "border 'replicate' is not supported"),  # the pad layer fills with a constant
    ("pad_reflect", [N("Pad", ["x", "p"], ["y"], mode="reflect")],
     {"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)}, X, "border 'reflect' is not supported"),
    ("reduce_mean_image", [N("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=1)], {}, X, None),
    ("reduce_min_channels", [N("ReduceMin", ["x"], ["y"], axes=[1], keepdims=1)], {}, X, None),
    ("reduce_max_width", [N("ReduceMax", ["x"], ["y"], axes=[3], keepdims=1)], {}, X, None),
    # matrices
    ("gemm", [N("Gemm", ["x", "w", "b"], ["y"], transB=1)], {"w": (5, 10), "b": (5,)}, (1, 10), None),
    ("matmul", [N("MatMul", ["x", "w"], ["y"])], {"w": (10, 4)}, (1, 10), None),
    ("softmax_2d", [N("Softmax", ["x"], ["y"], axis=1)], {}, (1, 10), None),
    # element order: the source's NCHW order must hold through the layout conversion
    ("flatten_gemm", [N("Flatten", ["x"], ["f"], axis=1), N("Gemm", ["f", "w", "b"], ["y"], transB=1)],
     {"w": (5, 189), "b": (5,)}, X, None),
    ("reshape_4d_to_2d", [N("Reshape", ["x", "s"], ["y"])], {"s": np.array([1, 189], np.int64)}, X, None),
    ("reshape_4d_to_4d", [N("Reshape", ["x", "s"], ["y"])], {"s": np.array([1, 7, 3, 9], np.int64)}, X, None),
    ("reshape_2d_to_4d_conv", [N("Reshape", ["x", "s"], ["r"]), N("Conv", ["r", "w", "b"], ["y"], pads=[1, 1, 1, 1])],
     {"s": np.array([1, 3, 9, 7], np.int64), "w": (2, 3, 3, 3), "b": (2,)}, (1, 189), None),
    ("reshape_after_conv", [N("Conv", ["x", "w", "b"], ["c"]), N("Reshape", ["c", "s"], ["r"]),
                            N("Relu", ["r"], ["y"])],
     {"w": (4, 3, 3, 3), "b": (4,), "s": np.array([1, 5, 4, 7], np.int64)}, X, None),
    ("softmax_channels", [N("Softmax", ["x"], ["y"], axis=1)], {}, X, None),
    ("softmax_width", [N("Softmax", ["x"], ["y"], axis=3)], {}, X, None),
    ("transpose_0132", [N("Transpose", ["x"], ["y"], perm=[0, 1, 3, 2])], {}, X, None),
    ("transpose_0231", [N("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])], {}, X, None),
    ("transpose_then_conv", [N("Transpose", ["x"], ["t"], perm=[0, 1, 3, 2]),
                             N("Conv", ["t", "w", "b"], ["y"], pads=[1, 1, 1, 1])],
     {"w": (2, 3, 3, 3), "b": (2,)}, X, None),
    # small networks
    ("conv_bn_relu", [N("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
                      N("BatchNormalization", ["c", "s", "o", "m", "v"], ["n"]), N("Relu", ["n"], ["y"])],
     {"w": (4, 3, 3, 3), "b": (4,), "s": (4,), "o": (4,), "m": (4,), "v": np.full(4, 0.7, np.float32)}, X, None),
    ("classifier_head", [N("Conv", ["x", "w", "b"], ["c"], strides=[2, 2]), N("Relu", ["c"], ["r"]),
                         N("GlobalAveragePool", ["r"], ["p"]), N("Flatten", ["p"], ["f"]),
                         N("Gemm", ["f", "fw", "fb"], ["g"], transB=1), N("Softmax", ["g"], ["y"], axis=1)],
     {"w": (6, 3, 3, 3), "b": (6,), "fw": (4, 6), "fb": (4,)}, X, None),
    ("residual", [N("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]), N("Relu", ["c"], ["r"]),
                  N("Add", ["r", "x"], ["y"])], {"w": (3, 3, 3, 3), "b": (3,)}, X, None),
    # a stored piece of a concatenation takes the order of the data it joins
    ("concat_constant", [N("Concat", ["x", "c", "x"], ["y"], axis=1)], {"c": (1, 2, 9, 7)}, X, None),
    ("concat_of_convs", [N("Conv", ["x", "w", "b"], ["c1"]), N("Conv", ["x", "w2", "b2"], ["c2"]),
                         N("Concat", ["c1", "c2"], ["y"], axis=1)],
     {"w": (2, 3, 1, 1), "b": (2,), "w2": (3, 3, 1, 1), "b2": (3,)}, X, None),
    ("pad_then_conv", [N("Pad", ["x", "p"], ["q"], mode="constant"), N("Conv", ["q", "w", "b"], ["y"])],
     {"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "w": (2, 3, 3, 3), "b": (2,)}, X, None),
    ("global_max_pool", [N("GlobalMaxPool", ["x"], ["y"])], {}, X, None),
    ("reduce_mean_dropped_axes", [N("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=0)], {}, X, None),
    ("mul_of_branches", [N("Sigmoid", ["x"], ["s"]), N("Mul", ["x", "s"], ["y"])], {}, X, None),
    ("sqrt_of_abs", [N("Abs", ["x"], ["a"]), N("Sqrt", ["a"], ["y"])], {}, X, None),
    ("slice_negative_starts", [N("Slice", ["x", "st", "en", "ax"], ["y"])],
     {"st": np.array([-5], np.int64), "en": np.array([-1], np.int64), "ax": np.array([3], np.int64)}, X, None),
    ("transpose_0312", [N("Transpose", ["x"], ["y"], perm=[0, 3, 1, 2])], {}, X, None),
    ("split_channels", [N("Split", ["x", "sp"], ["a", "b"], axis=1), N("Relu", ["b"], ["y"])],
     {"sp": np.array([1, 2], np.int64)}, X, None),
    # chains over several axes, with batches above 1
    ("conv_dilation_strides_pool_softmax",
     [N("Conv", ["x", "w", "b"], ["c"], dilations=[2, 2], strides=[2, 1], pads=[2, 1, 1, 2]), N("Relu", ["c"], ["r"]),
      N("MaxPool", ["r"], ["p"], kernel_shape=[2, 2], strides=[1, 1]), N("Softmax", ["p"], ["y"], axis=1)],
     {"w": (4, 3, 3, 3), "b": (4,)}, X, None),
    ("conv_batch_3_dilations_strides", [conv("w", dilations=[3, 2], strides=[2, 3], pads=[3, 2, 1, 0])],
     {"w": (5, 3, 3, 2), "b": (5,)}, (3, 3, 9, 7), None),
    ("depthwise_dilation_strides", [conv("w", group=3, dilations=[2, 2], pads=[2, 2, 2, 2], strides=[2, 1])],
     {"w": (3, 1, 3, 3), "b": (3,)}, X, None),
    ("avg_pool_flatten_gemm_batch_2",
     [N("AveragePool", ["x"], ["p"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]),
      N("Flatten", ["p"], ["f"], axis=1), N("Gemm", ["f", "w", "b"], ["y"], transB=1)],
     {"w": (5, 60), "b": (5,)}, (2, 3, 9, 7), None),
    ("avg_pool_counts_padding_batch_2", [N("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                                           pads=[1, 1, 1, 1], count_include_pad=1)], {}, (2, 3, 9, 7), None),
    ("max_pool_ceil_mode", [N("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1)], {}, X,
     None),
    ("reshape_transpose_reshape", [N("Reshape", ["x", "s"], ["r"]), N("Transpose", ["r"], ["t"], perm=[0, 2, 1, 3]),
                                   N("Reshape", ["t", "s2"], ["y"])], {"s": ints(1, 3, 7, 9), "s2": ints(1, 189)},
     X, None),
    ("flatten_reshape_conv", [N("Flatten", ["x"], ["f"]), N("Relu", ["f"], ["r"]), N("Reshape", ["r", "s"], ["q"]),
                              N("Conv", ["q", "w", "b"], ["y"], pads=[1, 1, 1, 1])],
     {"s": ints(1, 3, 9, 7), "w": (2, 3, 3, 3), "b": (2,)}, X, None),
    ("reshape_4d_batch_2", [N("Reshape", ["x", "s"], ["y"])], {"s": ints(2, 7, 3, 9)}, (2, 3, 9, 7), None),
    ("transpose_softmax_concat", [N("Transpose", ["x"], ["t"], perm=[0, 1, 3, 2]), N("Softmax", ["t"], ["s"], axis=2),
                                  N("Concat", ["t", "s"], ["y"], axis=3)], {}, X, None),
    ("transpose_batch_axis", [N("Transpose", ["x"], ["y"], perm=[1, 0, 2, 3])], {}, (2, 3, 9, 7), None),
    ("softmax_last_axis_batch_2", [N("Softmax", ["x"], ["y"], axis=-1)], {}, (2, 3, 9, 7), None),
    ("channel_gate_squeeze_unsqueeze",
     [N("ReduceMean", ["x"], ["m"], axes=[1], keepdims=1), N("Squeeze", ["m", "ax"], ["s"]),
      N("Sigmoid", ["s"], ["g"]), N("Unsqueeze", ["g", "ax"], ["u"]), N("Mul", ["x", "u"], ["y"])],
     {"ax": ints(1)}, X, None),
    ("squeeze_to_3d_softmax", [N("Slice", ["x", "st", "en", "ax"], ["c"]), N("Squeeze", ["c", "ax"], ["s"]),
                               N("Softmax", ["s"], ["y"], axis=1)], {"st": ints(0), "en": ints(1), "ax": ints(1)},
     X, None),
    ("unsqueeze_3d_to_conv", [N("Reshape", ["x", "s"], ["r"]), N("Unsqueeze", ["r", "ax"], ["u"]),
                              N("Conv", ["u", "w", "b"], ["y"])], {"s": ints(1, 9, 21), "ax": ints(1),
                                                                   "w": (2, 1, 3, 3), "b": (2,)}, (1, 189), None),
    ("reduce_mean_dropped_axes_gemm_batch_2", [N("ReduceMean", ["x"], ["m"], axes=[2, 3], keepdims=0),
                                               N("Gemm", ["m", "w", "b"], ["y"], transB=1)],
     {"w": (4, 3), "b": (4,)}, (2, 3, 9, 7), None),
    ("slice_three_axes", [N("Slice", ["x", "st", "en", "ax"], ["y"])],
     {"st": ints(1, 1, 2), "en": ints(3, 7, 100), "ax": ints(1, 2, 3)}, X, None),
    ("slice_batch_and_channels", [N("Slice", ["x", "st", "en", "ax"], ["y"])],
     {"st": ints(1, 2), "en": ints(3, 3), "ax": ints(0, 1)}, (3, 3, 9, 7), None),
    ("slice_then_conv_batch_2", [N("Slice", ["x", "st", "en", "ax"], ["s"]), N("Conv", ["s", "w", "b"], ["y"])],
     {"st": ints(0, 1), "en": ints(6, -1), "ax": ints(2, 3), "w": (2, 3, 3, 3), "b": (2,)}, (2, 3, 9, 7), None),
    ("pad_channels", [N("Pad", ["x", "p"], ["y"], mode="constant")], {"p": ints(0, 2, 0, 0, 0, 1, 0, 0)}, X, None),
    # a channels-last input that the model itself turns channels-first
    ("transposed_input_conv_softmax", [N("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]),
                                       N("Conv", ["t", "w", "b"], ["c"], strides=[2, 1], pads=[1, 1, 1, 1]),
                                       N("Softmax", ["c"], ["y"], axis=1)], {"w": (4, 3, 3, 3), "b": (4,)},
     (1, 9, 7, 3), None),
    ("transposed_input_flatten_gemm", [N("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]), N("Flatten", ["t"], ["f"]),
                                       N("Gemm", ["f", "w", "b"], ["y"], transB=1)], {"w": (5, 189), "b": (5,)},
     (2, 9, 7, 3), None),
    # shapes that agree in both layouts, so only the data order tells them apart
    ("channel_shuffle", [N("Reshape", ["x", "s"], ["r"]), N("Transpose", ["r"], ["t"], perm=[0, 2, 1, 3, 4]),
                         N("Reshape", ["t", "s2"], ["y"])], {"s": ints(1, 2, 2, 3, 5), "s2": ints(1, 4, 3, 5)},
     (1, 4, 3, 5), None),
    ("pixel_shuffle", [N("Reshape", ["x", "s"], ["r"]), N("Transpose", ["r"], ["t"], perm=[0, 1, 4, 2, 5, 3]),
                       N("Reshape", ["t", "s2"], ["y"])], {"s": ints(1, 2, 2, 2, 3, 5), "s2": ints(1, 2, 6, 10)},
     (1, 8, 3, 5), None),
    ("reshape_splits_height", [N("Reshape", ["x", "s"], ["y"])], {"s": ints(1, 3, 3, 21)}, X, None),
    ("reshape_zero_and_minus_one", [N("Reshape", ["x", "s"], ["y"])], {"s": ints(0, 0, -1, 3)}, X, None),
    ("reshape_3d_softmax_conv", [N("Reshape", ["x", "s"], ["r"]), N("Softmax", ["r"], ["m"], axis=2),
                                 N("Reshape", ["m", "s2"], ["q"]), N("Conv", ["q", "w", "b"], ["y"])],
     {"s": ints(1, 3, 63), "s2": ints(1, 3, 9, 7), "w": (2, 3, 3, 3), "b": (2,)}, X, None),
    ("unsqueeze_last_axis_conv", [N("Unsqueeze", ["x", "ax"], ["u"]), N("Conv", ["u", "w", "b"], ["y"], pads=[1, 0, 1, 0])],
     {"ax": ints(3), "w": (2, 3, 3, 1), "b": (2,)}, (1, 3, 21), None),
    ("transposed_input_reshape_4d", [N("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]), N("Reshape", ["t", "s"], ["y"])],
     {"s": ints(1, 3, 7, 9)}, (1, 9, 7, 3), None),
    ("transposed_input_reshape_concat", [N("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]),
                                         N("Reshape", ["t", "s"], ["r"]), N("Relu", ["r"], ["q"]),
                                         N("Concat", ["r", "q"], ["y"], axis=1)], {"s": ints(1, 3, 7, 9)},
     (1, 9, 7, 3), None),
    ("transposed_input_reshape_reshape", [N("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]),
                                          N("Reshape", ["t", "s"], ["r"]), N("Reshape", ["r", "s2"], ["y"])],
     {"s": ints(1, 3, 63), "s2": ints(1, 3, 7, 9)}, (1, 9, 7, 3), None),
    ("conv_square_input", [conv("w", pads=[1, 1, 1, 1])], {"w": (4, 3, 3, 3), "b": (4,)}, (1, 3, 3, 3), None),
    ("mul_channel_vector", [N("Mul", ["x", "c"], ["y"])], {"c": (3, 1, 1)}, X, None),
    # an identity, which nnef-tools writes as copy
    ("identity", [N("Relu", ["x"], ["r"]), N("Identity", ["r"], ["y"])], {}, X, None),
    # products of rank 3 and 4 over the last two axes
    ("matmul_rank3", [N("Transpose", ["x"], ["t"], perm=[0, 2, 1]), N("MatMul", ["x", "t"], ["y"])], {}, (2, 5, 4),
     None),
    ("matmul_rank3_constant", [N("MatMul", ["x", "w"], ["y"])], {"w": (2, 4, 6)}, (2, 5, 4), None),
    ("transpose_then_matmul", [N("Transpose", ["x"], ["t"], perm=[0, 2, 1]), N("MatMul", ["t", "w"], ["y"])],
     {"w": (2, 5, 3)}, (2, 5, 4), None),
    ("matmul_4d_constant", [N("MatMul", ["x", "w"], ["y"])], {"w": (1, 1, 7, 5)}, X, None),
    # half-precision weights, widened to the input's type by the model
    ("float16_weights", [N("Cast", ["h"], ["c"], to=TensorProto.FLOAT), N("Add", ["x", "c"], ["y"])],
     {"h": np.random.default_rng(4).uniform(-2, 2, (1, 3, 1, 1)).astype(np.float16)}, X, None),
    # operations without a handler: refused rather than stood in for
    ("local_response_normalization", [N("LRN", ["x"], ["y"], size=3)], {}, X, "local_response_normalization"),
    ("argmax", [N("ArgMax", ["x"], ["y"], axis=1)], {}, X, "argmax_reduce"),
    ("conv_transpose", [N("ConvTranspose", ["x", "w", "b"], ["y"], strides=[2, 2])],
     {"w": (3, 2, 3, 3), "b": (2,)}, X, "deconv"),
    # the written normalization takes the last axis, which the channels are only in 2-D and 4-D data
    ("batch_normalization_3d", [N("BatchNormalization", ["x", "s", "o", "m", "v"], ["y"])],
     {"s": (3,), "o": (3,), "m": (3,), "v": np.full(3, 0.5, np.float32)}, (1, 3, 9),
     r"^batch_normalization y normalizes axis 1 of the 3-D input x \[1, 3, 9\]; only 2-D and 4-D inputs"),
    # the pooling layer has no dilation
    ("max_pool_dilated", [N("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[2, 2])], {}, X,
     r"^max_pool y: a dilation other than 1 \(\[1, 1, 2, 2\]\) cannot be converted"),
    ("upsample_nearest", [N("Resize", ["x", "", "sc"], ["y"], mode="nearest")],
     {"sc": np.array([1, 1, 2, 2], np.float32)}, X, "upsample"),
]
# TFLite models (tests/fixtures/nnef/make_layout_fixtures.py writes them with an input
# and the interpreter's output): (name, nnef-tools options, None or the refusal by design)
TFLITE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nnef", "layout")
TFLITE_CASES = [
    ("conv_softmax_channels", {"fold_constants": True, "optimize": True}, None),
]


class Source:
    """A model for nnef-tools and what it computes: `make(tmp)` writes the NNEF folder,
    `reference(x)` is the source runtime's output for the input x (of shape `x_shape`,
    or the stored `x`)."""

    def __init__(self, name, refusal, x_shape, make, reference, x=None):
        self.name, self.refusal, self.x_shape = name, refusal, x_shape
        self.make, self.reference, self.x = make, reference, x


def onnx_source(name, nodes, inits, x_shape, refusal):
    model = onnx_model(nodes, x_shape, inits)

    def make(tmp):
        path = os.path.join(tmp, name + ".onnx")
        onnx.save(model, path)
        folder = os.path.join(tmp, name + "_nnef")
        to_nnef(path, folder)
        return folder

    def reference(x):
        sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
        return sess.run(["y"], {"x": x.astype(np.float32)})[0]

    return Source(name, refusal, x_shape, make, reference)


def tflite_source(name, options, refusal, where=TFLITE, model=None):
    model = model or name
    stored = np.load(os.path.join(where, model + ".npz"))

    def make(tmp):
        folder = os.path.join(tmp, name + "_nnef")
        to_nnef(os.path.join(where, model + ".tflite"), folder, "tflite", **options)
        return folder

    return Source(name, refusal, stored["x"].shape, make, lambda x: stored["y"], stored["x"])


# TFLite models made by TensorFlow's converter (tests/fixtures/nnef/make_tflite_sources.py),
# with the TFLite interpreter's output on a fixed input beside each. nnef-tools writes
# every TFLite filter as transpose(variable) unless it folds constants; all three forms are walked.
TFLITE_SOURCES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nnef", "tflite_sources")
TFLITE_MODELS = sorted(f[:-len(".tflite")] for f in os.listdir(TFLITE_SOURCES) if f.endswith(".tflite"))
# nnef-tools' three forms of a TFLite model: every filter as transpose(variable),
# constants folded, and folded with its optimizer's rewrites.
TFLITE_FORMS = {"plain": {}, "folded": {"fold_constants": True},
                "optimized": {"fold_constants": True, "optimize": True}}
# Operations without a handler, refused by design in both layouts: nnef-tools puts a
# transpose back to channels-last behind them at the output, and nearest upsampling
# is a tile between reshapes.
TFLITE_REFUSED = {
    "upsample_bilinear": r"^the model uses operators this converter does not support: multilinear_upsample \(layer ",
    "conv_transpose": r"^the model uses operators this converter does not support: deconv \(layer ",
    "upsample_nearest": r"^the model uses operators this converter does not support: tile \(layer tile1\), "
                        r"tile \(layer tile2\); reshape reshape2 cannot read the result of tile \(layer tile1\): ",
}

SOURCES = ([onnx_source(*c) for c in CASES] + [tflite_source(*c) for c in TFLITE_CASES] +
           [tflite_source("%s_%s" % (m, form), options, TFLITE_REFUSED.get(m), TFLITE_SOURCES, m)
            for m in TFLITE_MODELS for form, options in TFLITE_FORMS.items()])
CASES = [pytest.param(*c, id=c[0]) for c in CASES]
LAYOUTS = ["nchw", "nhwc"]
HINT = r"a channels-first NNEF model needs --nnef-format nchw"


@pytest.fixture(scope="module")
def nnef_folder(tmp_path_factory):
    """The NNEF folder of a source, made once for both layouts."""
    made = {}

    def folder(source):
        if source.name not in made:
            made[source.name] = source.make(str(tmp_path_factory.mktemp(source.name)))
        return made[source.name]

    return folder


def close(got, want):
    want = np.asarray(want, np.float64)
    if got.shape != want.shape:
        return False
    return float(np.max(np.abs(got - want))) <= TOLERANCE * max(float(np.max(np.abs(want))), 1e-3)


def output(buf, feed):
    layers, inputs, outputs = ref.read_model(buf)
    return ref.run(buf, {0: feed})[layers[outputs[0]].name]


def walk(source, folder, layout):
    """"match" when the file computes what the source does, or the refusal's text; an
    assertion error when the file is written wrong."""
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            buf = bytes(OrvaneExporter(OrvaneOptimizer(folder, layout), "net", mem_map=False).run())
    except (AssertionError, ValueError) as e:
        return str(e)
    x = source.x if source.x is not None else np.random.default_rng(2).standard_normal(source.x_shape)
    want = source.reference(x)
    if layout == "nchw":
        # The input and a 4-D output are NHWC in the file.
        y = output(buf, x.transpose(0, 2, 3, 1) if x.ndim == 4 else x)
        assert close(y.transpose(0, 3, 1, 2) if y.ndim == 4 else y, want), "written wrong"
    else:
        # Read as channels-last the input keeps its stored order; a 4-D output is in
        # the model's own order, or put in NHWC order.
        y = output(buf, x)
        assert close(y, want) or (y.ndim == 4 and close(y.transpose(0, 3, 1, 2), want)), \
            "written wrong with exit 0 in the default layout"
    return "match"


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("source", SOURCES, ids=[s.name for s in SOURCES])
def test_nnef_tools_model_matches_or_is_refused_in_both_layouts(nnef_folder, source, layout):
    result = walk(source, nnef_folder(source), layout)
    if result == "match":
        assert source.refusal is None, "written, but refused by design: " + source.refusal
    elif source.refusal is None or not re.search(source.refusal, result):
        # Only the default layout may refuse a model beyond the table, and then
        # with the hint.
        assert layout == "nhwc" and re.search(HINT, result), "refused: " + result


SHAPE_REFUSAL = r"states the output shape \[.*\], but its inputs and parameters give \[.*\]; .*"
CONVERTED = r"is converted to channels-last order, but its input "
OWN_ORDER = r" holds the model's own order; the file would not compute what the model does \("
TURNED = r"transpose transpose1 turns the channels-last input x channels-first: "


@pytest.mark.parametrize("name, result", [
    # shapes that agree in both layouts, once written with exit 0
    ("channel_shuffle", r"layer y \(reshape\) " + CONVERTED + "transpose1" + OWN_ORDER),
    ("pixel_shuffle", r"layer y \(reshape\) " + CONVERTED + "transpose1" + OWN_ORDER),
    ("reshape_splits_height", r"layer y \(reshape\) " + CONVERTED + "x" + OWN_ORDER),
    ("reshape_zero_and_minus_one", r"layer y \(reshape\) " + CONVERTED + "x" + OWN_ORDER),
    ("reshape_3d_softmax_conv", r"layer reshape2 \(reshape\) " + CONVERTED + "softmax1" + OWN_ORDER),
    ("unsqueeze_last_axis_conv", r"layer unsqueeze1 \(reshape\) " + CONVERTED + "x" + OWN_ORDER),
    ("transposed_input_conv_softmax", "match"),
    ("transposed_input_reshape_4d", r"layer y \(reshape\) " + CONVERTED + "transpose1" + OWN_ORDER + TURNED),
    ("transposed_input_reshape_concat", r"layer reshape1 \(reshape\) " + CONVERTED + "transpose1" + OWN_ORDER + TURNED),
    ("transposed_input_reshape_reshape", r"layer y \(reshape\) " + CONVERTED + "reshape1" + OWN_ORDER + TURNED),
    ("conv_softmax_channels", "match"),
    ("conv_square_input", r"layer y \(conv\) " + CONVERTED + "x" + OWN_ORDER +
     r"conv y reads the input x as channels-first data: "),
    # a 4-D batch normalization once stated [1, 9, 7, 3] past the shape check; the multiply it is
    # folded into reads its per-channel scale at the last axis of the channels-first data
    ("batch_normalization", r"layer y \(mul\) states the output shape \[1, 9, 7, 3\], but its operands of shapes "
                            r"\[1, 3, 9, 7\] and \[3\] do not broadcast; .*"),
    # the transpose to NHWC of an input read as stored once lost the input's name
    ("transpose_0231", "match"),
    # where the shapes show it, the filter check and the writer's shape check refuse first
    ("conv_pads_strides", r"Orvane does not support grouped convolutions that are not depthwise\. Filter variable1 fits "
                          r"the input's channel count in channels-first order \(3\): conv y reads the input x as "
                          r"channels-first data: "),
    ("max_pool", r"layer y \(max_pool\) " + SHAPE_REFUSAL),
    # a pad of the channels-last input in front of nnef-tools' transpose to channels-first
    ("pad_conv_folded", r"Orvane does not support grouped convolutions that are not depthwise\. Filter transpose2 takes "
                        r"3 input channels, but read as channels-last the input pad1 \[1, 8, 3, 12\] has 12: "),
    ("unary_chain", r"layer relu1 \(relu\) states the output shape \[1, 9, 7, 3\], but its inputs and parameters "
                    r"give \[1, 3, 9, 7\]; the file would not compute what the model does \("),
    ("mul_channel_vector", r"layer y \(mul\) states the output shape \[1, 9, 7, 3\], but its operands of shapes "
                           r"\[1, 3, 9, 7\] and \[1, 1, 1, 3\] do not broadcast; .*"),
])
def test_default_layout_computes_the_model_or_refuses_with_the_cause(nnef_folder, name, result):
    # Read as channels-last, a channels-first model's layers would take its data in
    # the wrong order: the refusal names the layer, the input, where the model
    # shows its layout, and what to change.
    source = next(s for s in SOURCES if s.name == name)
    got = walk(source, nnef_folder(source), "nhwc")
    if result == "match":
        assert got == "match"
    else:
        assert re.match(result + HINT + r"\)?$", got), got
