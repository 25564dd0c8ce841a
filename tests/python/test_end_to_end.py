"""TFLite models made by TensorFlow's converter, converted end to end into OVM files and
decoded with the generated accessors of orvane.ovmx."""

import os

import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer
from writer_support import decode_model

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "e2e")
OP_NAMES = {v: k for k, v in vars(ovmx.Op).items() if not k.startswith("_")}


def convert(stem, **writer_options):
    path = os.path.join(FIXTURES, stem + ".tflite")
    model = decode_model(OrvaneExporter(OrvaneOptimizer(path), "net", **writer_options).run())
    refs = dict(np.load(os.path.join(FIXTURES, stem + ".npz")))
    return model, refs


def params(layer):
    out = {}
    for p in layer["params"] or []:
        data = [v for k, v in p.items() if k.startswith("data")]
        out[p["name"]] = (p["shape"], data[0] if data else None)
    return out


def layer_data(layer):
    shape, data = params(layer)["data"]
    return np.asarray(data).reshape(shape)


# Kind, output shape, and the window parameters of each operator layer of conv_net.
CONV_NET = [
    ("conv2d", [1, 16, 16, 8], {"strides": [1, 1, 1, 1], "dilations": [1, 1, 1, 1],
                                "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0]}),
    ("conv2d", [1, 16, 16, 8], {"strides": [1, 1, 1, 1], "head": [0, 1, 1, 0]}),
    ("pool2d", [1, 8, 8, 8], {"ksize": [1, 2, 2, 1], "strides": [1, 2, 2, 1]}),
    ("conv2d", [1, 3, 3, 8], {"strides": [1, 2, 2, 1], "head": [0, 0, 0, 0], "tail": [0, 0, 0, 0]}),
    ("conv2d", [1, 3, 3, 8], {"dilations": [1, 2, 2, 1], "head": [0, 2, 2, 0], "tail": [0, 2, 2, 0]}),
    ("deconv2d", [1, 6, 6, 4], {"strides": [1, 2, 2, 1], "head": [0, 0, 0, 0], "tail": [0, 1, 1, 0]}),
    ("pool2d", [1, 3, 3, 4], {"ksize": [1, 2, 2, 1], "strides": [1, 2, 2, 1]}),
    ("dense", [1, 3, 3, 5], {}),
]


@pytest.mark.parametrize("stem", ["conv_net_float", "conv_net_int8"])
def test_conv_net(stem):
    model, refs = convert(stem, mem_map=False)
    layers = model["layers"]
    ops = [l for l in layers if OP_NAMES[l["type"]] not in ("input", "constant")]
    assert [(OP_NAMES[l["type"]], l["shape"]) for l in ops] == [(k, s) for k, s, _ in CONV_NET]
    for layer, (_, _, window) in zip(ops, CONV_NET):
        p = params(layer)
        for key, value in window.items():
            assert p[key][0] == value, (layer["name"], key)
    # The depthwise convolution is a grouped one with one group per channel.
    assert params(ops[1])["groups"][1].tolist() == [8]
    assert params(ops[0])["groups"][1].tolist() == [1]

    # Filters are the TFLite tensors with their output axis moved last (a transposed
    # convolution's also turned by 180 degrees in its spatial axes); the fully
    # connected layer becomes a dense one, whose weights are TFLite's transposed.
    for layer in ops:
        kind = OP_NAMES[layer["type"]]
        if kind not in ("conv2d", "deconv2d", "dense"):
            continue
        weights = layers[layer["inputs"][1]]
        ref = refs[weights["name"]]
        expected = ref.T if kind == "dense" else np.transpose(ref, (1, 2, 3, 0))
        if kind == "deconv2d":
            expected = expected[::-1, ::-1]
        np.testing.assert_array_equal(layer_data(weights), expected)
        assert weights["shape"] == list(expected.shape)

    assert model["inputs"] == [0]
    assert [layers[i]["name"] for i in model["outputs"]] == [ops[-1]["name"]]


def test_int8_layers_carry_their_quantization():
    model, _ = convert("conv_net_int8", mem_map=False)
    for layer in model["layers"]:
        if OP_NAMES[layer["type"]] in ("conv2d", "pool2d", "dense", "input"):
            assert layer["scale"] and layer["zero"] is not None, layer["name"]


@pytest.mark.parametrize("stem", ["residual_net_float", "residual_net_int8"])
def test_residual_net(stem):
    model, _ = convert(stem, mem_map=False)
    kinds = [OP_NAMES[l["type"]] for l in model["layers"]]
    # Keras starts PReLU slopes at zero, so the prelu becomes a relu; a quantized
    # sigmoid is expanded into exp, add and divide.
    expected = ["conv2d", "add", "multiply", "subtract", "tanh", "relu", "leaky_relu"]
    expected += ["exp", "divide"] if stem.endswith("int8") else ["sigmoid"]
    for kind in expected:
        assert kind in kinds, kind
    assert "prelu" not in kinds


@pytest.mark.parametrize("stem", ["conv_net_float", "conv_net_int8", "residual_net_float",
                                  "residual_net_int8"])
@pytest.mark.parametrize("opt_map", [True, False])
def test_memory_plan_of_converted_models(stem, opt_map):
    from memory_check import check_memory_plan

    opt = OrvaneOptimizer(os.path.join(FIXTURES, stem + ".tflite"))
    model = decode_model(OrvaneExporter(opt, "net", opt_map=opt_map).run())
    check_memory_plan(opt.ox_nx_graph, model["block_count"], outputs=opt.orig_outputs,
                      opt_map=opt_map)
    # Every planned layer carries its block into the file.
    for layer in model["layers"]:
        if OP_NAMES[layer["type"]] not in ("constant",):
            assert layer["block"] is not None, layer["name"]


def test_run_optimizes_once():
    opt = OrvaneOptimizer(os.path.join(FIXTURES, "residual_net_float.tflite"))
    assert opt.optimized is False
    first = OrvaneExporter(opt, "net").run()
    assert opt.optimized is True
    # A second writer on the same optimizer sees the graph as the first left it.
    assert OrvaneExporter(opt, "net").run() == first


ROOT = os.path.join(os.path.dirname(__file__), "..", "fixtures")


@pytest.mark.parametrize("path,expected", [
    # ONNX (NCHW in the model) and NNEF models come out NHWC in the file.
    ("onnx/layout_conv.onnx", [("input", [1, 8, 8, 3]), ("conv2d", [1, 4, 4, 4]),
                               ("conv2d", [1, 4, 4, 4]), ("pool2d", [1, 2, 2, 4]),
                               ("deconv2d", [1, 4, 4, 2])]),
    ("nnef/convnet", [("input", [1, 16, 16, 3]), ("conv2d", [1, 8, 8, 8]), ("conv2d", [1, 8, 8, 8]),
                      ("conv2d", [1, 8, 8, 4]), ("conv2d", [1, 8, 8, 4]), ("pool2d", [1, 4, 4, 4]),
                      # the average counts its padding: zeros from a pad layer
                      ("pad", [1, 6, 6, 4]), ("pool2d", [1, 4, 4, 4])]),
])
def test_other_formats_convert(path, expected):
    opt = OrvaneOptimizer(os.path.join(ROOT, path))
    model = decode_model(OrvaneExporter(opt, "net").run())
    layers = [(OP_NAMES[l["type"]], l["shape"]) for l in model["layers"]
              if OP_NAMES[l["type"]] != "constant"]
    assert layers == expected
    from memory_check import check_memory_plan
    check_memory_plan(opt.ox_nx_graph, model["block_count"], outputs=opt.orig_outputs)
