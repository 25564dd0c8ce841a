"""The NNEF reader's window and weighted-layer handlers: the window attributes and
checks, convolution and box, pooling, sample, separable convolution and
deconvolution, batch normalization, linear and matmul; on hand-made operation
records and on models written by the nnef package (tests/fixtures/nnef)."""

import os
import re
import types
from collections import OrderedDict

import nnef
import numpy as np
import pytest

from orvane.engine.errors import ShapePropagationError
from orvane_ovm.nnef_frontend import NNEFImporter
from orvane_ovm.toolkit import pad_kernel

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nnef")
CONVNET = os.path.join(FIXTURES, "convnet")
DENSE = os.path.join(FIXTURES, "dense")
WINDOW = os.path.join(FIXTURES, "window.nnef")

TINY = """version 1.0;
graph tiny( t ) -> ( u )
{
    t = external<scalar>(shape = [1, 16, 8, 8]);
    u = relu(t);
}
"""

ZERO = [0, 0, 0, 0]


def ident(name):
    return nnef.Identifier(name)


def op(name, inputs, outputs, attribs=None):
    """An operation record shaped like the parser's."""
    wrap = lambda v: ident(v) if isinstance(v, str) else ([wrap(x) for x in v] if isinstance(v, list) else v)
    return types.SimpleNamespace(name=name, inputs=OrderedDict((k, wrap(v)) for k, v in inputs.items()),
                                 outputs=OrderedDict((k, ident(v)) for k, v in outputs.items()),
                                 attribs=OrderedDict(attribs or {}))


@pytest.fixture
def reader(tmp_path):
    path = tmp_path / "tiny.nnef"
    path.write_text(TINY)
    r = NNEFImporter(str(path), "nhwc")
    r.nxgraph.clear()
    return r


def layer(r, name, out_shape, op_name="external", **extra):
    r.nxgraph.add_node(name, op=op_name, output_shape=list(out_shape), **extra)


def constant(r, name, array):
    array = np.asarray(array)
    layer(r, name, array.shape, "constant", shape=list(array.shape), np_tensor=array)


def assert_bare_failure(r, info, name, preds, message=None):
    err = info.value
    assert err.node_name == name and err.graph.has_node(name)
    assert dict(r.nxgraph.nodes[name]) == {}
    assert list(r.nxgraph.predecessors(name)) == preds
    assert isinstance(err.__context__, AssertionError)
    if message is not None:
        assert str(err.__context__) == message


# --- window attributes and checks -------------------------------------------------------

def test_window_attribs_order_defaults_and_identity():
    stride = [2, 2]
    o = op("conv", {"input": "x", "bias": "b"}, {"output": "y"}, {"stride": stride, "padding": []})
    got = NNEFImporter.get_sliding_window_attribs(o, 2, ["stride", "padding", "bias", "other"])
    assert got == ["b", [], [2, 2]] and got[2] is stride
    everything = ["bias", "border", "dilation", "groups", "normalize", "padding", "stride"]
    bare = op("conv", {"input": "x"}, {"output": "y"})
    assert NNEFImporter.get_sliding_window_attribs(bare, 2, everything) == [0.0, "constant", [1, 1], 1, False, [], [1, 1]]
    for bias in (0.0, 0):
        o = op("conv", {"input": "x", "bias": bias}, {"output": "y"}, {"stride": [], "dilation": []})
        assert NNEFImporter.get_sliding_window_attribs(o, 2, ["bias", "stride", "dilation"]) == [0.0, [1, 1], [1, 1]]
        assert NNEFImporter.get_sliding_window_attribs(o, 0, ["stride"]) == [[]]
    o = op("box", {"input": "x"}, {"output": "y"}, {"border": "reflect", "groups": 0, "normalize": True})
    assert NNEFImporter.get_sliding_window_attribs(o, 4, ["normalize", "groups", "border"]) == ["reflect", 0, True]


# (output_shape, padding, stride, dilation, filter, message or None)
CHECKS = [
    ([1, 3, 8, 8], [(0, 0)] * 2, [1, 1], [1, 1], [4, 3, 3, 3], None),
    ([1, 3, 8, 8], [(0, 0)] * 4, [], [], [4, 3, 3, 3], "Length of padding does not equal rank of input and is not zero"),
    ([1, 3, 8, 8], [(0, 0)] * 4, [1] * 4, [1] * 4, None, None),
    ([1, 3, 8, 8], [(0, 0)] * 2, [], [], None, "Length of padding does not equal rank of input and is not zero"),
    ([1, 3, 8, 8], [], [1] * 3, [], None, "Length of stride does not equal rank of input and is not zero"),
    ([1, 3, 8, 8], [], [], [1] * 3, None, "Length of dilation does not equal rank of input and is not zero"),
    ([1, 3, 8, 8], [], [], [], [4, 3, 3, 3], None),
    ([1, 3, 8, 8], [], [], [], [], None),
    ([1, 3, 8, 8], [], [], [], [4, 3, 0, 3], "Dimensions of filter must be strictly positive"),
    ([1, 3, 8, 8], [], [], [], [4, 0, 3], "Conv filter rank does not match input rank"),
    ([1, 3, 8, 8], [(0, 0)], [1], [1], [4, 3, 3, 3], "Length of padding does not equal rank of input and is not zero"),
]


@pytest.mark.parametrize("shape, padding, stride, dilation, filt, message", CHECKS)
def test_sliding_window_error_check(reader, shape, padding, stride, dilation, filt, message):
    layer(reader, "x", shape)
    args = (shape, padding, stride, dilation, "y", "x") + ((filt,) if filt is not None else ())
    if message is None:
        assert reader.sliding_window_error_check(*args) is None
        assert list(reader.nxgraph.nodes) == ["x"]
        return
    with pytest.raises(ShapePropagationError) as info:
        reader.sliding_window_error_check(*args)
    assert_bare_failure(reader, info, "y", ["x"], message)


def test_window_check_other_errors_pass_through(reader):
    layer(reader, "x", [1, 3, 8, 8])
    with pytest.raises(TypeError):
        reader.sliding_window_error_check([1, 3, 8, 8], None, [], [], "y", "x")
    assert list(reader.nxgraph.nodes) == ["x"]


@pytest.mark.parametrize("out, inp, message", [
    ([1, 3, 8, 8], [1, 3, 16, 16], None),
    ([1, 3, 8], [1, 3, 8, 8], "rank of output does not match rank of input"),
    ([1, 4, 8, 8], [1, 3, 8, 8], "batch and/or channel dimensions of input and output do not match"),
])
def test_sample_error_check(reader, out, inp, message):
    layer(reader, "x", inp)
    if message is None:
        reader.sample_error_check(out, inp, "y", "x")
        assert "y" not in reader.nxgraph
        return
    with pytest.raises(ShapePropagationError) as info:
        reader.sample_error_check(out, inp, "y", "x")
    assert_bare_failure(reader, info, "y", ["x"], message)


# --- convolution and box ---------------------------------------------------------------

# (input, filter, attribs, output_shape, head, tail)
CONV_CASES = [
    ([1, 3, 224, 224], [64, 3, 7, 7], {"stride": [2, 2]}, [1, 64, 112, 112], [0, 2, 2, 0], [0, 3, 3, 0]),
    ([1, 3, 224, 224], [64, 3, 7, 7], {"stride": [2, 2], "padding": [(3, 3), (3, 3)]}, [1, 64, 112, 112],
     [0, 3, 3, 0], [0, 3, 3, 0]),
    ([1, 3, 8, 8], [4, 3, 1, 1], {"stride": [2, 2]}, [1, 4, 4, 4], ZERO, ZERO),
    ([1, 3, 8, 8], [4, 3, 3, 3], {"stride": [2, 2]}, [1, 4, 4, 4], ZERO, [0, 1, 1, 0]),
    ([1, 3, 9, 6], [4, 3, 3, 1], {"padding": [(0, 0), (2, 1)]}, [1, 4, 7, 9], [0, 0, 2, 0], [0, 0, 1, 0]),
]


@pytest.mark.parametrize("inp, filt, attribs, out, head, tail", CONV_CASES)
def test_conv_output_shape_and_padding(reader, inp, filt, attribs, out, head, tail):
    layer(reader, "x", inp)
    constant(reader, "w", np.zeros(filt, np.float32))
    reader.import_conv(op("conv", {"input": "x", "filter": "w", "bias": 0.0}, {"output": "y"}, attribs))
    rec = reader.nxgraph.nodes["y"]
    assert list(rec.keys()) == ["op", "input", "filter", "bias", "border", "stride", "dilation", "head", "tail",
                                "groups", "output_shape"]
    assert (rec["output_shape"], rec["head"], rec["tail"]) == (out, head, tail)
    assert rec["stride"] == attribs.get("stride", [1, 1]) and rec["dilation"] == [1, 1]
    assert rec["bias"] == 0.0 and rec["groups"] == 1 and rec["border"] == "constant"
    assert list(reader.nxgraph.edges) == [("x", "y"), ("w", "y")]
    assert reader.nxgraph.nodes["x"]["output_shape"] == inp


def test_conv_bias_groups_and_dilation(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 32, 8, 8])
    constant(reader, "dw", np.zeros((32, 1, 3, 3)))
    constant(reader, "b", np.zeros((1, 32)))
    reader.import_conv(op("conv", {"input": "x", "filter": "dw", "bias": "b"}, {"output": "d"}, {"groups": 0}))
    assert g.nodes["d"]["groups"] == 0 and g.nodes["d"]["bias"] == "b" and g.nodes["d"]["output_shape"] == [1, 32, 8, 8]
    assert list(g.predecessors("d")) == ["x", "dw", "b"]

    w = np.random.default_rng(0).standard_normal((8, 8, 3, 3)).astype(np.float32)
    layer(reader, "x8", [1, 8, 10, 10])
    constant(reader, "w", w)
    reader.import_conv(op("conv", {"input": "x8", "filter": "w", "bias": 0.0}, {"output": "c"}, {"dilation": [2, 2]}))
    rec, f = g.nodes["c"], g.nodes["w"]
    assert rec["dilation"] == [2, 2] and rec["head"] == [0, 2, 2, 0] and rec["tail"] == [0, 2, 2, 0]
    assert rec["output_shape"] == [1, 8, 10, 10]
    # The layer keeps its dilation and the filter its own taps: dilating both
    # would space the taps twice.
    np.testing.assert_array_equal(f["np_tensor"], w)
    assert f["shape"] == [8, 8, 3, 3] == f["output_shape"]
    np.testing.assert_array_equal(pad_kernel(np.array([[[[1, 2], [3, 4]]]]), 2, 3),
                                  [[[[1, 0, 0, 2], [0, 0, 0, 0], [3, 0, 0, 4]]]])
    from orvane_ovm import nnef_frontend
    assert nnef_frontend.pad_kernel is pad_kernel

    # A filter another operation reads serves a dilated convolution too.
    constant(reader, "shared", w)
    reader.import_conv(op("conv", {"input": "x8", "filter": "shared", "bias": 0.0}, {"output": "p"}))
    reader.import_conv(op("conv", {"input": "x8", "filter": "shared", "bias": 0.0}, {"output": "q"},
                          {"dilation": [2, 1]}))
    assert g.nodes["q"]["dilation"] == [2, 1] and g.nodes["shared"]["shape"] == [8, 8, 3, 3]

    # A literal bias becomes a constant of one entry per output channel.
    reader.import_conv(op("conv", {"input": "x8", "filter": "shared", "bias": 0.5}, {"output": "lit"}))
    assert g.nodes["lit"]["bias"] == "lit_bias" and g.nodes["lit_bias"]["np_tensor"].tolist() == [0.5] * 8
    assert list(g.predecessors("lit")) == ["x8", "shared", "lit_bias"]


def test_conv_transposed_input(reader):
    g = reader.nxgraph
    layer(reader, "img", [1, 8, 8, 3])
    layer(reader, "t", [1, 3, 8, 8], "transpose", input="img", axes=[0, 3, 1, 2])
    g.add_edge("img", "t")
    constant(reader, "w", np.zeros((4, 3, 3, 3)))
    reader.import_conv(op("conv", {"input": "t", "filter": "w", "bias": 0.0}, {"output": "c"}))
    assert "t" not in g and g.nodes["c"]["input"] == "img" and g.nodes["c"]["output_shape"] == [1, 4, 8, 8]
    assert list(g.predecessors("c")) == ["img", "w"]

    # A transpose that another layer reads stays for it; one of other axes is no
    # layout change and stays the convolution's input.
    layer(reader, "t2", [1, 3, 8, 8], "transpose", input="img", axes=[0, 3, 1, 2])
    g.add_edge("img", "t2")
    layer(reader, "other", [1, 3, 8, 8], "relu", x="t2")
    g.add_edge("t2", "other")
    reader.import_conv(op("conv", {"input": "t2", "filter": "w", "bias": 0.0}, {"output": "c2"}))
    assert "t2" in g and g.nodes["c2"]["input"] == "img"
    layer(reader, "t3", [1, 3, 8, 8], "transpose", input="img", axes=[0, 3, 2, 1])
    g.add_edge("img", "t3")
    reader.import_conv(op("conv", {"input": "t3", "filter": "w", "bias": 0.0}, {"output": "c3"}))
    assert g.nodes["c3"]["input"] == "t3"


def test_conv_failures(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 3, 8, 8])
    constant(reader, "z", np.zeros((4, 3, 0, 3)))
    with pytest.raises(ShapePropagationError) as info:
        reader.import_conv(op("conv", {"input": "x", "filter": "z", "bias": 0.0}, {"output": "y"}))
    assert_bare_failure(reader, info, "y", ["x"], "Dimensions of filter must be strictly positive")

    constant(reader, "w", np.zeros((4, 3, 3, 3)))
    with pytest.raises(ShapePropagationError) as info:
        reader.import_conv(op("conv", {"input": "x", "filter": "w", "bias": 0.0}, {"output": "s"},
                              {"stride": [1, 1, 2, 2]}))
    assert_bare_failure(reader, info, "s", ["x"], "Length of stride does not equal rank of input and is not zero")

    with pytest.raises(KeyError):
        reader.import_conv(op("conv", {"input": "x", "filter": "missing", "bias": 0.0}, {"output": "m"}))
    # Shapes the two-axis layer cannot hold, and strides that divide by zero.
    layer(reader, "x3", [1, 3, 8])
    constant(reader, "w3", np.zeros((4, 3, 3)))
    with pytest.raises(ValueError, match="4-D"):
        reader.import_conv(op("conv", {"input": "x3", "filter": "w3", "bias": 0.0}, {"output": "r3"}))
    with pytest.raises(ValueError, match="stride"):
        reader.import_conv(op("conv", {"input": "x", "filter": "w", "bias": 0.0}, {"output": "s0"}, {"stride": [0, 1]}))
    assert "r3" not in g and "s0" not in g


def test_box(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 1, 8, 8])
    reader.import_box(op("box", {"input": "x"}, {"output": "b"},
                         {"size": [1, 1, 3, 3], "padding": [(0, 0), (0, 0), (1, 1), (1, 1)]}))
    f = g.nodes["b_filter"]
    assert list(f.keys()) == ["op", "label", "shape", "output_shape", "np_tensor", "np_dtype"]
    assert f["label"] == "b_filter" and f["np_tensor"].dtype == np.float64 and f["np_dtype"] is np.float32
    np.testing.assert_array_equal(f["np_tensor"], np.ones((1, 1, 3, 3)))
    rec = g.nodes["b"]
    assert rec["filter"] == "b_filter" and rec["output_shape"] == [1, 1, 8, 8] and rec["bias"] == 0.0
    assert rec["head"] == [0, 1, 1, 0] == rec["tail"] and rec["groups"] == 1
    assert list(g.predecessors("b")) == ["x", "b_filter"] and list(g.predecessors("b_filter")) == []

    reader.import_conv(op("box", {"input": "x"}, {"output": "auto"}, {"size": [1, 1, 3, 3]}), True)
    assert g.nodes["auto"]["head"] == [0, 1, 1, 0] == g.nodes["auto"]["tail"]
    # Per-axis strides leave batch and channel alone; normalize averages.
    reader.import_conv(op("box", {"input": "x"}, {"output": "avg"},
                          {"size": [1, 1, 2, 2], "stride": [1, 1, 2, 2], "normalize": True}), is_box=True)
    assert g.nodes["avg"]["stride"] == [2, 2] and g.nodes["avg"]["output_shape"] == [1, 1, 4, 4]
    np.testing.assert_array_equal(g.nodes["avg_filter"]["np_tensor"], np.full((1, 1, 2, 2), 0.25))

    with pytest.raises(ShapePropagationError) as info:
        reader.import_box(op("box", {"input": "x"}, {"output": "bad"}, {"size": [1, 1, 0, 3]}))
    assert_bare_failure(reader, info, "bad", ["x"], "Dimensions of filter must be strictly positive")
    assert "bad_filter" in g and list(g.successors("bad_filter")) == []


# --- pooling --------------------------------------------------------------------------

PP = [(0, 0), (0, 0)]
# (input, size, attribs, output_shape, head, tail)
POOL_CASES = [
    ([1, 3, 224, 224], [1, 1, 3, 3], {"stride": [1, 1, 2, 2]}, [1, 3, 112, 112], ZERO, [0, 1, 1, 0]),
    ([1, 3, 224, 224], [1, 1, 2, 2], {"stride": [1, 1, 2, 2]}, [1, 3, 112, 112], ZERO, ZERO),
    ([1, 8, 7, 6], [1, 1, 3, 4], {}, [1, 8, 7, 6], [0, 1, 1, 0], [0, 1, 2, 0]),
    ([1, 3, 224, 224], [1, 1, 3, 3], {"stride": [1, 1, 2, 2], "padding": PP + [(1, 1), (1, 1)]}, [1, 3, 112, 112],
     [0, 1, 1, 0], [0, 1, 1, 0]),
    ([1, 16, 5, 5], [1, 1, 2, 2], {"stride": [1, 1, 2, 2], "padding": PP + [(0, 1), (0, 1)]}, [1, 16, 3, 3], ZERO,
     [0, 1, 1, 0]),
    ([1, 64, 7, 7], [1, 1, 7, 7], {"padding": PP * 2}, [1, 64, 1, 1], ZERO, ZERO),
]


@pytest.mark.parametrize("border", [None, "ignore"])
@pytest.mark.parametrize("inp, size, attribs, out, head, tail", POOL_CASES)
def test_pool_output_shape_and_padding(reader, inp, size, attribs, out, head, tail, border):
    g = reader.nxgraph
    layer(reader, "x", inp)
    given = {"border": border} if border else {}
    reader.import_max_pool(op("max_pool", {"input": "x"}, {"output": "p"}, dict(attribs, size=size, **given)))
    rec = g.nodes["p"]
    assert list(rec.keys()) == ["op", "input", "size", "border", "stride", "dilation", "head", "tail", "output_shape"]
    assert rec["op"] == "max_pool" and rec["size"] == size and rec["border"] == (border or "constant")
    assert rec["stride"] == attribs.get("stride", [1] * 4) and rec["dilation"] == attribs.get("dilation", [1] * 4)
    assert rec["output_shape"] == out
    if border == "ignore" or head == tail == ZERO:
        # The written pool leaves its padding out of the max, as 'ignore' does.
        assert (rec["input"], rec["head"], rec["tail"]) == ("x", head, tail)
        assert list(g.edges) == [("x", "p")]
    else:
        # The default 'constant' border's zeros take part in the max: a pad layer
        # in front supplies them.
        grown = list(inp)
        grown[2] += head[1] + tail[1]
        grown[3] += head[2] + tail[2]
        assert dict(g.nodes["p_pad"]) == {"op": "pad", "input": "x", "head": head, "tail": tail, "value": 0,
                                          "output_shape": grown}
        assert (rec["input"], rec["head"], rec["tail"]) == ("p_pad", ZERO, ZERO)
        assert list(g.edges) == [("x", "p_pad"), ("p_pad", "p")]


@pytest.mark.parametrize("kind, inp, size, attribs", [
    ("max_pool", [1, 16, 10, 10], [1, 1, 3, 3], {"dilation": [1, 1, 2, 2]}),
    ("max_pool", [1, 16, 10, 10], [1, 1, 3, 3], {"dilation": [1, 1, 2, 2], "padding": PP * 2}),
    # the undilated window gives the same output shape: no shape check can tell
    ("max_pool", [1, 3, 8, 8], [1, 1, 2, 2], {"dilation": [1, 1, 2, 2], "stride": [1, 1, 4, 4], "padding": PP * 2}),
    ("avg_pool", [1, 3, 8, 8], [1, 1, 2, 2], {"dilation": [1, 1, 2, 2], "stride": [1, 1, 4, 4], "padding": PP * 2}),
])
def test_dilated_pool_is_refused_with_the_cause(reader, kind, inp, size, attribs):
    # The written pooling layer has no dilation: it would read a smaller window.
    layer(reader, "x", inp)
    with pytest.raises(ValueError, match=r"^%s p: a dilation other than 1 \(\[1, 1, 2, 2\]\) cannot be converted; "
                                         r"the pooling layer reads its window without gaps$" % kind):
        getattr(reader, "import_" + kind)(op(kind, {"input": "x"}, {"output": "p"}, dict(attribs, size=size)))


@pytest.mark.parametrize("kind, inp, weights, attribs, message", [
    ("max_pool", [1, 3, 3, 3], [1, 1, 4, 4], {"stride": [1, 1, 2, 2], "padding": PP * 2},
     "the output extent 0 of max_pool y along axis 2 is below 1"),
    ("max_pool", [1, 3, 8, 8], [1, 1, 2, 2], {"padding": PP + [(0, -1), (0, 0)]},
     r"padding of max_pool y must not be negative: \(0, -1\)"),
    ("conv", [1, 3, 8, 8], [4, 3, 3, 3], {"padding": [(-1, -1), (0, 0)]},
     r"padding of conv y must not be negative: \(-1, -1\)"),
    ("conv", [1, 3, 2, 8], [4, 3, 5, 1], {"padding": [(0, 0), (0, 0)], "stride": [4, 1]},
     "the output extent 0 of conv y along axis 2 is below 1"),
    ("conv", [1, 3, 30000, 30000], [1000, 3, 1, 1], {},
     r"conv y gives an output of shape \[1, 1000, 30000, 30000\], larger than the 2 GiB"),
    ("sample", [1, 1, 2, 2], [1, 1, 5, 5], {"stride": [1, 1, 2, 2], "padding": PP * 2},
     "the output extent -1 of sample y along axis 2 is below 1"),
    # windows of negative extent
    ("max_pool", [1, 8, 8, 8], [1, -3, 2, 1], {}, r"size of layer y must be positive: \[1, -3, 2, 1\]"),
    ("avg_pool", [1, 8, 8, 8], [1, 1, -2, 2], {}, r"size of layer y must be positive: \[1, 1, -2, 2\]"),
    ("sample", [1, 8, 8, 8], [1, 1, 2, -1], {}, r"size of layer y must be positive: \[1, 1, 2, -1\]"),
])
def test_windows_no_layer_can_hold_are_refused(reader, kind, inp, weights, attribs, message):
    layer(reader, "x", inp)
    if kind == "conv":
        constant(reader, "w", np.zeros(weights, np.float32))
        record = op("conv", {"input": "x", "filter": "w", "bias": 0.0}, {"output": "y"}, attribs)
    else:
        record = op(kind, {"input": "x"}, {"output": "y"}, dict(attribs, size=weights))
    with pytest.raises(ValueError, match=message):
        getattr(reader, "import_" + kind)(record)
    assert "y" not in reader.nxgraph


def test_average_counting_its_padding_reads_a_zero_pad(reader):
    # "constant" (the default border) counts the padded zeros in the average,
    # which the written pool leaves out: a pad layer supplies them.
    g = reader.nxgraph
    layer(reader, "x", [1, 3, 8, 7])
    reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "a"},
                              {"size": [1, 1, 3, 3], "stride": [1, 1, 2, 2], "padding": PP + [(1, 0), (1, 2)]}))
    pad, a = g.nodes["a_pad"], g.nodes["a"]
    assert dict(pad) == {"op": "pad", "input": "x", "head": [0, 1, 1, 0], "tail": [0, 0, 2, 0], "value": 0,
                         "output_shape": [1, 3, 9, 10]}
    assert a["input"] == "a_pad" and a["head"] == ZERO == a["tail"] and a["output_shape"] == [1, 3, 4, 4]
    assert list(g.edges) == [("x", "a_pad"), ("a_pad", "a")]
    # Without padding nothing is counted, and "ignore" leaves the padding out.
    reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "b"}, {"size": [1, 1, 1, 1]}))
    reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "c"}, {"size": [1, 1, 3, 3], "border": "ignore"}))
    assert g.nodes["b"]["input"] == "x" == g.nodes["c"]["input"] and g.nodes["c"]["head"] == [0, 1, 1, 0]
    assert "b_pad" not in g and "c_pad" not in g
    with pytest.raises(ValueError, match="avg_pool d: border 'reflect' with padding cannot be converted"):
        reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "d"}, {"size": [1, 1, 3, 3],
                                                                               "border": "reflect"}))
    assert "d" not in g and "d_pad" not in g


def test_pool_kinds_layout_and_failures(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 3, 224, 224])
    reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "a"},
                              {"size": [1, 1, 3, 3], "stride": [1, 1, 2, 2], "border": "ignore"}))
    reader.import_pool(op("whatever", {"input": "a"}, {"output": "m"}, {"size": [1, 1, 1, 1]}), "max_pool")
    assert g.nodes["a"]["op"] == "avg_pool" and g.nodes["a"]["border"] == "ignore" and g.nodes["m"]["op"] == "max_pool"
    reader.convert_operations()
    a = g.nodes["a"]
    assert (a["output_shape"], a["size"], a["stride"]) == ([1, 112, 112, 3], [1, 3, 3, 1], [1, 2, 2, 1])
    assert a["head"] == ZERO and a["tail"] == [0, 1, 1, 0] and a["dilation"] == [1, 1, 1, 1]

    with pytest.raises(ShapePropagationError) as info:
        reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "bad"}, {"size": [1, 1, 3, 3], "padding": PP}))
    assert_bare_failure(reader, info, "bad", ["x"], "Length of padding does not equal rank of input and is not zero")
    with pytest.raises(ValueError, match="4-D"):
        reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "short"}, {"size": [1, 1, 3]}))
    with pytest.raises(ValueError, match="stride"):
        reader.import_avg_pool(op("avg_pool", {"input": "x"}, {"output": "z"}, {"size": [1, 1, 3, 3],
                                                                               "stride": [1, 1, 0, 1]}))
    assert "short" not in g and "z" not in g


# --- sample ---------------------------------------------------------------------------

# (input, size, attribs, output_shape, head, tail, padded shape or None)
SAMPLE_CASES = [
    ([1, 3, 224, 224], [1, 1, 2, 2], {"stride": [1, 1, 2, 2]}, [1, 3, 112, 112], None, None, None),
    ([1, 3, 5, 5], [1, 1, 3, 3], {"stride": [1, 1, 2, 2]}, [1, 3, 3, 3], [0, 1, 1, 0], [0, 1, 1, 0], [1, 3, 7, 7]),
    ([1, 1, 6, 6], [1, 1, 3, 3], {"stride": [1, 1, 2, 2]}, [1, 1, 3, 3], ZERO, [0, 1, 1, 0], [1, 1, 7, 7]),
    ([1, 1, 8, 8], [1, 1, 1, 1], {"stride": [1, 1, 4, 4]}, [1, 1, 2, 2], None, None, None),
    ([1, 1, 10, 10], [1, 1, 3, 3], {"dilation": [1, 1, 2, 2]}, [1, 1, 10, 10], [0, 2, 2, 0], [0, 2, 2, 0],
     [1, 1, 14, 14]),
    ([1, 1, 5, 4], [1, 1, 3, 1], {}, [1, 1, 5, 4], [0, 1, 0, 0], [0, 1, 0, 0], [1, 1, 7, 4]),
    ([1, 3, 10, 10], [1, 1, 3, 3], {"padding": PP + [(1, 1), (2, 2)]}, [1, 3, 10, 12], [0, 1, 2, 0], [0, 1, 2, 0],
     [1, 3, 12, 14]),
    ([1, 3, 4, 4], [1, 1, 1, 1], {"padding": [(0, 0), (1, 1), (0, 0), (0, 0)]}, [1, 5, 4, 4], None, None, None),
]


@pytest.mark.parametrize("inp, size, attribs, out, head, tail, padded", SAMPLE_CASES)
def test_sample(reader, inp, size, attribs, out, head, tail, padded):
    g = reader.nxgraph
    layer(reader, "x", inp)
    reader.import_sample(op("sample", {"input": "x", "index": "x"}, {"output": "s"}, dict(attribs, size=size)))
    rec = g.nodes["s"]
    assert list(rec.keys()) == ["op", "input", "size", "border", "stride", "dilation", "output_shape"]
    assert rec["output_shape"] == out and rec["size"] == size
    if padded is None:
        assert rec["input"] == "x" and list(g.nodes) == ["x", "s"] and list(g.edges) == [("x", "s")]
    else:
        pad = g.nodes["s_pad"]
        assert dict(pad) == {"op": "pad", "input": "x", "head": head, "tail": tail, "value": 0, "output_shape": padded}
        assert rec["input"] == "s_pad" and list(g.nodes) == ["x", "s_pad", "s"]
        assert list(g.edges) == [("x", "s_pad"), ("s_pad", "s")]


def test_sample_failure_adds_no_pad(reader):
    layer(reader, "x", [1, 3, 5, 5])
    with pytest.raises(ShapePropagationError) as info:
        reader.import_sample(op("sample", {"input": "x"}, {"output": "s"}, {"size": [1, 1, 3, 3], "padding": PP + PP[:1]}))
    assert_bare_failure(reader, info, "s", ["x"], "Length of padding does not equal rank of input and is not zero")
    assert "s_pad" not in reader.nxgraph


# --- separable convolution and deconvolution --------------------------------------------

SEP_KEYS = ["op", "input", "plane_filter", "point_filter", "bias", "border", "padding", "stride", "dilation", "groups",
            "output_shape"]


# (input, plane, point, attribs, output_shape)
@pytest.mark.parametrize("inp, plane, point, attribs, out", [
    ([1, 8, 16, 16], [8, 1, 3, 3], [16, 8, 1, 1], {"stride": [2, 2]}, [1, 16, 8, 8]),
    ([1, 8, 15, 15], [8, 1, 3, 3], [16, 8, 1, 1], {"stride": [2, 2], "dilation": [4, 4]}, [1, 16, 8, 8]),
    ([1, 8, 16, 16], [8, 1, 3, 3], [16, 8, 1, 1], {"padding": [(1, 1), (1, 1)], "stride": [], "dilation": []},
     [1, 16, 16, 16]),
    ([1, 8, 16, 16], [8, 1, 3, 3], [16, 8, 1, 1], {"padding": [(0, 1), (0, 1)], "stride": [2, 2], "dilation": [2, 2]},
     [1, 16, 7, 7]),
    ([1, 8, 16, 16], [8, 1, 5, 5], [16, 8, 1, 1], {"padding": PP}, [1, 16, 12, 12]),
    ([1, 8, 16, 16], [8, 1, 3, 3], [24, 8, 1, 1], {}, [1, 24, 16, 16]),
    ([1, 8, 2, 2], [8, 1, 5, 5], [16, 8, 1, 1], {"padding": PP, "stride": [2, 2]}, [1, 16, -1, -1]),
])
def test_separable_conv(reader, inp, plane, point, attribs, out):
    g = reader.nxgraph
    layer(reader, "x", inp)
    constant(reader, "pl", np.zeros(plane))
    constant(reader, "pt", np.zeros(point))
    reader.import_separable_conv(op("separable_conv", {"input": "x", "plane_filter": "pl", "point_filter": "pt",
                                                       "bias": 0.0}, {"output": "y"}, attribs))
    rec = g.nodes["y"]
    assert list(rec.keys()) == SEP_KEYS and rec["output_shape"] == out
    assert rec["stride"] == (attribs.get("stride") or [1, 1]) and rec["dilation"] == (attribs.get("dilation") or [1, 1])
    assert np.asarray(rec["padding"]).tolist() == [list(p) for p in attribs.get("padding", [])]
    assert rec["bias"] == 0.0 and list(g.predecessors("y")) == ["x", "pl", "pt"]
    assert g.nodes["x"]["output_shape"] == inp


def test_separable_bias_groups_and_failures(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 8, 16, 16])
    constant(reader, "pl", np.zeros((8, 1, 3, 3)))
    constant(reader, "pt", np.zeros((16, 8, 1, 1)))
    constant(reader, "b", np.zeros((1, 16)))
    inputs = {"input": "x", "plane_filter": "pl", "point_filter": "pt", "bias": "b"}
    reader.import_separable_conv(op("separable_conv", inputs, {"output": "y"},
                                    {"groups": 0, "border": "reflect-even"}))
    rec = g.nodes["y"]
    assert rec["bias"] == "b" and rec["groups"] == 0 and rec["border"] == "reflect-even"
    assert list(g.predecessors("y")) == ["x", "pl", "pt", "b"]

    constant(reader, "pl3", np.zeros((8, 1, 3)))
    constant(reader, "pl0", np.zeros((8, 1, 0, 3)))
    for plane, attribs, message in [("pl3", {}, "Conv filter rank does not match input rank"),
                                    ("pl0", {}, "Dimensions of filter must be strictly positive"),
                                    ("pl", {"padding": [(1, 1)]},
                                     "Length of padding does not equal rank of input and is not zero"),
                                    ("pl", {"stride": [1, 1, 2, 2]},
                                     "Length of stride does not equal rank of input and is not zero")]:
        for kind in ("separable_conv", "separable_deconv"):
            name = kind + plane + str(len(attribs))
            with pytest.raises(ShapePropagationError) as info:
                getattr(reader, "import_" + kind)(op(kind, dict(inputs, plane_filter=plane), {"output": name}, attribs))
            assert_bare_failure(reader, info, name, ["x"], message)


def test_separable_deconv(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 8, 16, 16])
    constant(reader, "pl", np.zeros((4, 1, 3, 3)))
    constant(reader, "pt", np.zeros((8, 4, 1, 1)))
    constant(reader, "b", np.zeros((1, 4)))
    inputs = {"input": "x", "plane_filter": "pl", "point_filter": "pt", "bias": "b"}
    reader.import_separable_deconv(op("separable_deconv", inputs, {"output": "y"},
                                      {"stride": [2, 2], "dilation": [1, 1], "padding": [], "groups": 1}))
    rec = g.nodes["y"]
    assert list(rec.keys()) == SEP_KEYS
    assert rec["op"] == "separable_deconv" and rec["stride"] == [2, 2] and rec["bias"] == "b"
    assert rec["output_shape"] == [1, 4, 32, 32] and len(rec["padding"]) == 0
    assert list(g.predecessors("y")) == ["x", "pl", "pt", "b"]
    reader.import_separable_deconv(op("separable_deconv", dict(inputs, bias=0.0), {"output": "p"},
                                      {"stride": [2, 2], "padding": [(1, 1), (1, 1)]}))
    assert g.nodes["p"]["output_shape"] == [1, 4, 31, 31] and list(g.predecessors("p")) == ["x", "pl", "pt"]
    g.nodes["p"]["output_shape"].append(0)
    assert g.nodes["x"]["output_shape"] == [1, 8, 16, 16]


def test_window_model_shapes_match_the_parser():
    """The nnef package's own shape inference is the reference for every layer's shape."""
    parsed = nnef.load_graph(WINDOW)
    nnef.infer_shapes(parsed)
    r = NNEFImporter(WINDOW, "nchw")
    g, inputs, outputs = r.run()
    assert inputs == ["data", "idx", "mono"] and outputs == ["s", "sd", "bx"]
    for name in ("s", "sc", "sd", "bx"):
        assert g.nodes[name]["output_shape"] == NNEFImporter.convert_format(parsed.tensors[name].shape, "nchw", "nhwc")
    assert g.nodes["s_pad"]["output_shape"] == [1, 9, 9, 4]
    assert g.nodes["sc"]["op"] == "separable_conv" and g.nodes["sd"]["op"] == "separable_deconv"
    assert g.nodes["bx"]["op"] == "conv" and g.nodes["bx"]["stride"] == [2, 2]
    np.testing.assert_array_equal(g.nodes["bx_filter"]["np_tensor"], np.full((3, 3, 1, 1), 1 / 9))


# --- batch normalization --------------------------------------------------------------

def test_batch_normalization(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 64, 56, 56])
    for n in ("m", "v", "o", "s"):
        constant(reader, n, np.zeros((1, 64)))
    inputs = {"input": "x", "mean": "m", "variance": "v", "offset": "o", "scale": "s"}
    reader.import_batch_normalization(op("batch_normalization", inputs, {"output": "bn1"}, {"epsilon": 0.001}))
    reader.import_batch_normalization(op("batch_normalization", dict(inputs, input="bn1"), {"output": "bn2"},
                                         {"epsilon": 1e-5}))
    eps = g.nodes["bn1_eps"]
    assert list(eps.keys()) == ["op", "shape", "dtype", "np_tensor", "output_shape"]
    assert eps["shape"] == [1] == eps["output_shape"] and eps["dtype"] is np.float32
    assert eps["np_tensor"].dtype == np.float64 and eps["np_tensor"].tolist() == [0.001]
    assert dict(g.nodes["bn1"]) == {"op": "batch_normalization", "input": "x", "mean": "m", "variance": "v",
                                    "offset": "o", "scale": "s", "epsilon": "bn1_eps", "output_shape": [1, 64, 56, 56]}
    assert list(g.nodes).index("bn1_eps") < list(g.nodes).index("bn1")
    assert list(g.predecessors("bn1")) == ["x", "m", "v", "o", "s", "bn1_eps"]
    assert g.nodes["bn2"]["epsilon"] == "bn2_eps" and g.nodes["bn2_eps"]["np_tensor"].tolist() == [1e-5]
    g.nodes["bn1"]["output_shape"][0] = 7
    assert g.nodes["x"]["output_shape"] == [1, 64, 56, 56]
    g.nodes["bn1"]["output_shape"][0] = 1
    reader.convert_operations()
    assert g.nodes["bn1"]["output_shape"] == [1, 56, 56, 64] and g.nodes["bn1_eps"]["output_shape"] == [1]

    before = list(g.nodes)
    with pytest.raises(KeyError):
        reader.import_batch_normalization(op("batch_normalization", dict(inputs, scale="nope"), {"output": "bn3"},
                                             {"epsilon": 0.001}))
    with pytest.raises(TypeError):
        reader.import_batch_normalization(op("batch_normalization", dict(inputs, mean=0.0), {"output": "bn4"},
                                             {"epsilon": 0.001}))
    assert list(g.nodes) == before


# --- linear and matmul ----------------------------------------------------------------

def test_linear(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 512])
    constant(reader, "w", np.zeros((1000, 512)))
    constant(reader, "narrow", np.zeros((1000, 256)))
    constant(reader, "b", np.zeros((1, 1000)))
    reader.import_linear(op("linear", {"input": "x", "filter": "w"}, {"output": "a"}))
    reader.import_linear(op("linear", {"input": "x", "filter": "w", "bias": 0.0}, {"output": "z"}))
    reader.import_linear(op("linear", {"input": "x", "filter": "w", "bias": "b"}, {"output": "c"}))
    reader.import_linear(op("linear", {"input": "x", "filter": "narrow", "bias": 0.0}, {"output": "n"}))
    assert dict(g.nodes["a"]) == {"op": "linear", "A": "x", "B": "w", "bias": 0.0, "output_shape": [1, 1000]}
    assert list(g.predecessors("a")) == ["x", "w"] and list(g.predecessors("z")) == ["x", "w"]
    assert g.nodes["c"]["bias"] == "b" and list(g.predecessors("c")) == ["x", "w", "b"]
    assert g.nodes["n"]["output_shape"] == [1, 1000]
    reader.import_linear(op("linear", {"input": "x", "filter": "w", "bias": 2.0}, {"output": "lit"}))
    assert g.nodes["lit"]["bias"] == "lit_bias" and g.nodes["lit_bias"]["np_tensor"].shape == (1000,)
    with pytest.raises(TypeError):
        reader.import_linear(op("linear", {"input": 1.0, "filter": "w"}, {"output": "bad"}))
    assert "bad" not in g


# (A, B, transposeA, transposeB, B constant, output_shape, B's shape after, layer's transposeB)
MATMUL_CASES = [
    ([4, 3], [3, 5], False, False, True, [4, 5], [3, 5], False),
    ([3, 4], [3, 5], True, False, False, [4, 5], [3, 5], False),
    ([4, 3], [5, 3], False, True, True, [4, 5], [3, 5], False),
    ([4, 3], [5, 3], False, True, False, [4, 5], [5, 3], True),
    ([3, 4], [5, 3], True, True, False, [4, 5], [5, 3], True),
    ([3, 4], [5, 3], True, True, True, [4, 5], [3, 5], False),
    # operands of rank 3 and more multiply over their last two axes, the leading ones broadcast
    ([2, 3, 4], [2, 4, 5], False, False, False, [2, 3, 5], [2, 4, 5], False),
    ([2, 3, 4], [1, 5, 4], False, True, True, [2, 3, 5], [1, 4, 5], False),
    ([1, 4, 3], [3, 5, 4], True, True, False, [3, 3, 5], [3, 5, 4], True),
]


@pytest.mark.parametrize("a, b, ta, tb, is_const, out, b_after, tb_after", MATMUL_CASES)
def test_matmul(reader, a, b, ta, tb, is_const, out, b_after, tb_after):
    g = reader.nxgraph
    layer(reader, "A", a)
    array = np.arange(np.prod(b), dtype=np.float32).reshape(b)
    if is_const:
        constant(reader, "B", array)
    else:
        layer(reader, "B", b, "relu")
    reader.import_matmul(op("matmul", {"A": "A", "B": "B"}, {"C": "C"}, {"transposeA": ta, "transposeB": tb}))
    assert dict(g.nodes["C"]) == {"op": "matmul", "A": "A", "B": "B", "transposeA": ta, "transposeB": tb_after,
                                  "output_shape": out}
    assert list(g.predecessors("C")) == ["A", "B"] and g.nodes["B"]["output_shape"] == b_after
    if is_const:
        np.testing.assert_array_equal(g.nodes["B"]["np_tensor"], np.swapaxes(array, -1, -2) if tb else array)
        assert g.nodes["B"]["shape"] == b_after


@pytest.mark.parametrize("a, b, tb, b_after", [([4], [4, 5], False, [4, 5]), ([4, 3], [2, 5], False, [2, 5]),
                                               ([4, 2], [5, 3], True, [3, 5])])
def test_matmul_failures(reader, a, b, tb, b_after):
    layer(reader, "A", a)
    constant(reader, "B", np.zeros(b))
    with pytest.raises(ShapePropagationError) as info:
        reader.import_matmul(op("matmul", {"A": "A", "B": "B"}, {"C": "C"}, {"transposeA": False, "transposeB": tb}))
    assert_bare_failure(reader, info, "C", ["A", "B"])
    assert reader.nxgraph.nodes["B"]["output_shape"] == b_after


@pytest.mark.parametrize("a, b, message", [
    ([2, 3, 4], [2, 5, 6], r"matmul C: the inner extents of \[2, 3, 4\] and \[2, 5, 6\] do not agree \(4 and 5\)"),
    ([2, 3, 4], [3, 4, 6], r"matmul C: the batch extents of \[2, 3, 4\] and \[3, 4, 6\] do not broadcast along axis 0"),
    ([3, 4], [2, 4, 6], r"matmul C multiplies operands of different ranks, \[3, 4\] and \[2, 4, 6\]"),
])
def test_batched_matmul_failures_name_the_layer_and_the_cause(reader, a, b, message):
    layer(reader, "A", a)
    layer(reader, "B", b, "relu")
    with pytest.raises(ValueError, match=message):
        reader.import_matmul(op("matmul", {"A": "A", "B": "B"}, {"C": "C"}, {}))
    assert "C" not in reader.nxgraph


def test_matmul_shared_constant_keeps_its_layout(reader):
    g = reader.nxgraph
    layer(reader, "A", [4, 3])
    w = np.arange(15, dtype=np.float32).reshape(5, 3)
    constant(reader, "B", w)
    layer(reader, "user", [5, 3], "relu", x="B")
    g.add_edge("B", "user")
    reader.import_matmul(op("matmul", {"A": "A", "B": "B"}, {"C": "C"}, {"transposeA": False, "transposeB": True}))
    assert g.nodes["C"]["transposeB"] is True and g.nodes["C"]["output_shape"] == [4, 5]
    np.testing.assert_array_equal(g.nodes["B"]["np_tensor"], w)


# --- whole models ---------------------------------------------------------------------

def test_conv_model_imports_as_nhwc_and_converts(capsys):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    parsed = nnef.load_graph(CONVNET)
    nnef.infer_shapes(parsed)
    stored = {name: t.data for name, t in parsed.tensors.items() if t.data is not None}

    opt = OrvaneOptimizer(CONVNET)
    g = opt.ox_nx_graph
    assert opt.orig_inputs == ["data"] and opt.orig_outputs == ["prob"]
    assert "nchw" not in g
    for name in ("c1", "bn", "c2", "c3", "c4", "p1", "prob"):
        assert g.nodes[name]["output_shape"] == NNEFImporter.convert_format(parsed.tensors[name].shape, "nchw", "nhwc")
    c1 = g.nodes["c1"]
    assert c1["input"] == "data" and c1["bias"] == "b1" and c1["stride"] == [2, 2]
    assert c1["head"] == ZERO and c1["tail"] == [0, 1, 1, 0]
    assert g.nodes["c2"]["groups"] == 8 and g.nodes["c4"]["groups"] == 4
    assert g.nodes["c3"]["dilation"] == [2, 2] and g.nodes["c3"]["head"] == [0, 2, 2, 0]
    assert g.nodes["bn"]["epsilon"] == "bn_eps"
    assert g.nodes["p1"]["size"] == [1, 2, 2, 1]
    # The average counts its padding: zeros from a pad layer in front.
    assert g.nodes["prob"]["input"] == "prob_pad" and g.nodes["prob"]["head"] == ZERO == g.nodes["prob"]["tail"]
    assert g.nodes["prob_pad"]["head"] == [0, 1, 1, 0] == g.nodes["prob_pad"]["tail"]

    # Filters end HWIO (depthwise: HW, channels, 1); the dilated one keeps its taps.
    np.testing.assert_array_equal(opt.tensor_dict["w1"], stored["w1"].transpose(2, 3, 1, 0))
    np.testing.assert_array_equal(opt.tensor_dict["dw"], stored["dw"].transpose(2, 3, 0, 1))
    np.testing.assert_array_equal(opt.tensor_dict["w3"], stored["w3"].transpose(2, 3, 1, 0))
    np.testing.assert_array_equal(opt.tensor_dict["b1"], stored["b1"][0])

    data = OrvaneExporter(opt, "convnet").run()
    assert bytes(data[4:8]) == b"OVMx"
    assert "Model imported successfully" in capsys.readouterr().out


def test_dense_model_imports_and_converts():
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    parsed = nnef.load_graph(DENSE)
    opt = OrvaneOptimizer(DENSE)
    g = opt.ox_nx_graph
    assert dict(g.nodes["y"]) == {"op": "linear", "A": "x", "B": "w", "bias": "b", "output_shape": [2, 10]}
    z = g.nodes["z"]
    assert z["transposeB"] is False and z["output_shape"] == [2, 4]
    np.testing.assert_array_equal(opt.tensor_dict["m"], parsed.tensors["m"].data.T)
    assert bytes(OrvaneExporter(opt, "dense").run()[4:8]) == b"OVMx"


# --- borders: what a written file computes ----------------------------------------------

def nnef_window(x, kind, size, padding, stride, border, normalize=False, w=None):
    """NNEF's 2-D window operations on NCHW data, in NumPy: the padding holds zeros
    that take part ('constant'), or takes no part ('ignore'); then the window's max,
    sum or average (avg_pool, a normalized box), or the correlation with the filter
    w [out, in, h, w]."""
    widths = [(0, 0), (0, 0)] + [tuple(p) for p in padding]
    real = np.pad(np.ones_like(x), widths)
    if border in ("replicate", "reflect"):  # copies of the input's elements
        xp = np.pad(x, widths, mode="edge" if border == "replicate" else "reflect")
    else:
        xp = np.pad(x, widths, constant_values=-np.inf if kind == "max_pool" and border == "ignore" else 0.0)
    (kh, kw), (sh, sw) = size, stride
    oh, ow = (xp.shape[2] - kh) // sh + 1, (xp.shape[3] - kw) // sw + 1
    out = np.zeros((x.shape[0], w.shape[0] if kind == "conv" else x.shape[1], oh, ow))
    for i in range(oh):
        for j in range(ow):
            win = xp[:, :, i * sh:i * sh + kh, j * sw:j * sw + kw]
            if kind == "conv":
                out[:, :, i, j] = np.einsum("nchw,ochw->no", win, w)
            elif kind == "max_pool":
                out[:, :, i, j] = win.max(axis=(2, 3))
            else:
                total = win.sum(axis=(2, 3))
                count = real[:, :, i * sh:i * sh + kh, j * sw:j * sw + kw].sum(axis=(2, 3))
                average = kind == "avg_pool" or normalize
                out[:, :, i, j] = total / (count if border == "ignore" else kh * kw) if average else total
    return out


PAD1 = [(1, 1), (1, 1)]
IMAGE_PAIRS = "[(0, 0), (0, 0), %s]"
BORDER_REFUSAL = r"^%s y: border '%s' with padding cannot be converted%s; only %s can$"
POOL_ALLOWED = {"max_pool": r"'constant' \(zeros taking part in the max\), 'ignore' \(padding left out of the max\), "
                            r"'replicate' with a window larger than the padding on each side and 'reflect' with a "
                            r"window larger than twice the padding on each side and padding smaller than the input",
                "avg_pool": r"'constant' \(zeros counted\) and 'ignore' \(padding left out of the average\)"}
CONV_ALLOWED = r"'constant' and 'ignore' \(zeros, which add nothing to the sum\)"
BOX_ALLOWED = r"'constant' \(zeros counted\) and, unnormalized, 'ignore'"


def window_case(kind, border, padding, expected, stride=(1, 1), normalize=False, auto=False):
    """(kind, border, the padding NNEF applies, the operation's text, expected) where
    expected is None when the file must compute NNEF's result, else the refusal."""
    pads = "" if auto else ", padding = " + (IMAGE_PAIRS % ", ".join(map(str, padding)) if kind != "conv"
                                             else "[%s]" % ", ".join(map(str, padding)))
    tail = "border = '%s'%s, stride = %s" % (border, pads, list(stride) if kind == "conv" else [1, 1] + list(stride))
    if kind == "conv":
        text = "conv(x, w, 0.0, %s)" % tail
    elif kind == "box":
        text = "box(x, size = [1, 1, 3, 3], %s, normalize = %s)" % (tail, "true" if normalize else "false")
    else:
        text = "%s(x, size = [1, 1, 3, 3], %s)" % (kind, tail)
    case_id = "%s-%s-%s%s" % (kind, border, "auto" if auto else "padded" if padding != [(0, 0)] * 2 else "unpadded",
                              "-normalized" if normalize else "")
    return pytest.param(kind, border, padding, list(stride), normalize, text, expected, id=case_id)


# Every border of every written window operation, with and without padding: the
# file computes NNEF's result, or the operation is refused with its layer, the
# border and the borders that can be converted. Pools read negative inputs, so
# zeros that take part show.
BORDER_CASES = [
    # max_pool: 'constant' pads zeros that take part in the max, 'ignore' leaves them out
    window_case("max_pool", "constant", PAD1, None),
    window_case("max_pool", "constant", [(0, 1), (2, 1)], None, stride=(2, 2)),
    window_case("max_pool", "constant", PAD1, None, auto=True),
    window_case("max_pool", "ignore", PAD1, None),
    window_case("max_pool", "ignore", PAD1, None, auto=True),
    window_case("max_pool", "constant", [(0, 0)] * 2, None),
    window_case("max_pool", "reflect", [(0, 0)] * 2, None),
    # 'replicate' and 'reflect' copy input elements into the padding: where every
    # window holds the element each padded position in it copies, the max is the
    # max of the input alone, as with 'ignore'
    window_case("max_pool", "replicate", PAD1, None),
    window_case("max_pool", "replicate", [(2, 0), (0, 2)], None, stride=(2, 2)),
    window_case("max_pool", "replicate", PAD1, None, auto=True),
    window_case("max_pool", "reflect", PAD1, None),
    window_case("max_pool", "reflect", [(0, 1), (1, 0)], None, stride=(1, 2)),
    window_case("max_pool", "replicate", [(3, 0), (1, 1)], BORDER_REFUSAL % (
        "max_pool", "replicate", re.escape(" with the window [3, 3], the padding [(3, 0), (1, 1)] and the input "
                                           "[1, 2, 5, 6]"), POOL_ALLOWED["max_pool"])),
    window_case("max_pool", "reflect", [(1, 1), (2, 0)], BORDER_REFUSAL % (
        "max_pool", "reflect", re.escape(" with the window [3, 3], the padding [(1, 1), (2, 0)] and the input "
                                         "[1, 2, 5, 6]"), POOL_ALLOWED["max_pool"])),
    window_case("max_pool", "reflect-even", PAD1, BORDER_REFUSAL % ("max_pool", "reflect-even", "",
                                                                    POOL_ALLOWED["max_pool"])),
] + [
    window_case("avg_pool", "constant", PAD1, None),
    window_case("avg_pool", "ignore", PAD1, None, stride=(2, 2)),
    window_case("avg_pool", "replicate", [(0, 0)] * 2, None),
] + [window_case("avg_pool", b, PAD1, BORDER_REFUSAL % ("avg_pool", b, "", POOL_ALLOWED["avg_pool"]))
     for b in ("replicate", "reflect", "reflect-even")] + [
    # conv: 'constant' and 'ignore' both pad zeros, which add nothing to a sum
    window_case("conv", "constant", PAD1, None),
    window_case("conv", "ignore", [(2, 0), (1, 1)], None, stride=(2, 1)),
    window_case("conv", "ignore", PAD1, None, auto=True),
    window_case("conv", "reflect-even", [(0, 0)] * 2, None),
] + [window_case("conv", b, PAD1, BORDER_REFUSAL % ("conv", b, "", CONV_ALLOWED))
     for b in ("replicate", "reflect", "reflect-even")] + [
    window_case("conv", "reflect", PAD1, BORDER_REFUSAL % ("conv", "reflect", "", CONV_ALLOWED), auto=True),
    # box: a sum pads zeros for 'constant' and 'ignore'; a normalized box counts them only for 'constant'
    window_case("box", "constant", PAD1, None),
    window_case("box", "ignore", PAD1, None),
    window_case("box", "constant", PAD1, None, normalize=True),
    window_case("box", "reflect", [(0, 0)] * 2, None, normalize=True),
    window_case("box", "ignore", PAD1, BORDER_REFUSAL % ("box", "ignore", " in a normalized box", BOX_ALLOWED),
                normalize=True),
] + [window_case("box", b, PAD1, BORDER_REFUSAL % ("box", b, "", BOX_ALLOWED)) for b in ("replicate", "reflect")]


@pytest.mark.parametrize("kind, border, padding, stride, normalize, text, expected", BORDER_CASES)
def test_window_borders_compute_nnef_or_are_refused(tmp_path, kind, border, padding, stride, normalize, text,
                                                    expected):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer
    import ovm_reference as ref

    rng = np.random.default_rng(3)
    filt = rng.standard_normal((3, 2, 3, 3)).astype(np.float32)
    decl = "    w = variable<scalar>(shape = [3, 2, 3, 3], label = 'w');\n" if kind == "conv" else ""
    (tmp_path / "graph.nnef").write_text("version 1.0;\n\ngraph G( x ) -> ( y )\n{\n"
                                         "    x = external<scalar>(shape = [1, 2, 5, 6]);\n%s    y = %s;\n}\n"
                                         % (decl, text))
    if kind == "conv":
        with open(tmp_path / "w.dat", "wb") as f:
            nnef.write_tensor(f, filt)
    try:
        buf = bytes(OrvaneExporter(OrvaneOptimizer(str(tmp_path), "nchw"), "net", mem_map=False).run())
    except ValueError as e:
        assert expected is not None and re.match(expected, str(e)), str(e)
        return
    assert expected is None, "written, where it must be refused"
    x = rng.uniform(-3, -1, (1, 2, 5, 6)) if kind != "conv" else rng.standard_normal((1, 2, 5, 6))
    layers, _, outputs = ref.read_model(buf)
    got = ref.run(buf, {0: x.transpose(0, 2, 3, 1)})[layers[outputs[0]].name].transpose(0, 3, 1, 2)
    want = nnef_window(x, kind, (3, 3), padding, stride, border, normalize, filt.astype(np.float64))
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("border", ["replicate", "reflect", "reflect-even"])
def test_sample_whose_border_fills_its_padding_is_refused(reader, border):
    # The pad layer in front of a sample fills with zeros, not copies of the input.
    g = reader.nxgraph
    layer(reader, "x", [1, 3, 5, 5])
    with pytest.raises(ValueError, match=BORDER_REFUSAL % ("sample", border, "", r"'constant' \(zeros\) and 'ignore'")):
        reader.import_sample(op("sample", {"input": "x", "index": "x"}, {"output": "y"},
                                {"size": [1, 1, 3, 3], "border": border}))
    assert "y" not in g and "y_pad" not in g
    # Without padding the border has no effect; 'ignore' reads the zero pad.
    reader.import_sample(op("sample", {"input": "x", "index": "x"}, {"output": "u"},
                            {"size": [1, 1, 3, 3], "border": border, "padding": [(0, 0)] * 4}))
    reader.import_sample(op("sample", {"input": "x", "index": "x"}, {"output": "i"},
                            {"size": [1, 1, 3, 3], "border": "ignore"}))
    assert g.nodes["u"]["input"] == "x" and g.nodes["i"]["input"] == "i_pad"


def test_window_layers_without_a_writer_are_refused_by_name():
    # Sample and the separable forms keep their border for a writer plug-in; the
    # file has no layer for them, whatever the border.
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    with pytest.raises(ValueError, match=re.escape(
            "the model has layer kinds this converter cannot write: separable_conv (layer sc), sample (layer s), "
            "separable_deconv (layer sd)")):
        OrvaneExporter(OrvaneOptimizer(WINDOW, "nchw"), "window", mem_map=False).run()
