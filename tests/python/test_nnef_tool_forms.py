"""NNEF graphs in the forms nnef-tools writes and the NNEF standard allows: identity
copies, weights behind a transpose, batched matrix products, half-precision weight
files, short transpose axes and box filters over several channels. Each converts and
computes what NumPy computes on the NNEF meaning, or is refused with a message that
names the operation or the file and the cause."""

import os

import nnef
import numpy as np
import pytest

import ovm_reference as ref
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer

RNG = np.random.default_rng(7)
W43 = RNG.uniform(-1, 1, (4, 3)).astype(np.float32)
W3333 = RNG.uniform(-1, 1, (4, 3, 3, 3)).astype(np.float32)  # OHWI, as a TFLite filter
C4 = RNG.uniform(-1, 1, (1, 5, 4, 4)).astype(np.float32)  # NHWC, as a TFLite constant
B246 = RNG.uniform(-1, 1, (2, 4, 6)).astype(np.float32)
B65 = RNG.uniform(-1, 1, (6, 5)).astype(np.float32)
HALF = RNG.uniform(-4, 4, (1, 3)).astype(np.float16)


def model(tmp_path, body, inputs, tensors=None):
    """An NNEF folder: graph text over `inputs` (name -> shape) and stored tensors."""
    folder = tmp_path / "m"
    folder.mkdir()
    header = ", ".join(inputs)
    lines = ["%s = external<scalar>(shape = %s);" % (n, list(s)) for n, s in inputs.items()]
    for name, array in (tensors or {}).items():
        lines.append("%s = variable<%s>(shape = %s, label = '%s');" %
                     (name, "logical" if array.dtype == bool else "scalar", list(array.shape), name))
        with open(folder / (name + ".dat"), "wb") as f:
            nnef.write_tensor(f, array)
    text = "version 1.0;\ngraph g( %s ) -> ( y )\n{\n    %s\n}\n" % (header, "\n    ".join(lines + body))
    (folder / "graph.nnef").write_text(text)
    return str(folder)


def convert(folder, layout):
    return bytes(OrvaneExporter(OrvaneOptimizer(folder, layout), "net", mem_map=False).run())


def computed(buf, feeds):
    """The output, with 4-D values fed and read in the NCHW order of the NNEF graph."""
    layers, _, outputs = ref.read_model(buf)
    values = ref.run(buf, {k: (x.transpose(0, 2, 3, 1) if x.ndim == 4 else x) for k, x in enumerate(feeds)})
    y = values[layers[outputs[0]].name]
    return y.transpose(0, 3, 1, 2) if y.ndim == 4 else y


def box_sum(x, size, stride, pads):
    """An NCHW box filter over the image axes, zeros outside, no normalization."""
    x = np.pad(x, [(0, 0), (0, 0), pads[0], pads[1]])
    h = (x.shape[2] - size[0]) // stride[0] + 1
    w = (x.shape[3] - size[1]) // stride[1] + 1
    out = np.zeros(x.shape[:2] + (h, w))
    for i in range(h):
        for j in range(w):
            out[:, :, i, j] = x[:, :, i * stride[0]:i * stride[0] + size[0],
                                j * stride[1]:j * stride[1] + size[1]].sum(axis=(2, 3))
    return out


def conv_nchw(x, w_oihw, pads):
    x = np.pad(x, [(0, 0), (0, 0), pads, pads])
    o, _, kh, kw = w_oihw.shape
    out = np.zeros((x.shape[0], o, x.shape[2] - kh + 1, x.shape[3] - kw + 1))
    for i in range(out.shape[2]):
        for j in range(out.shape[3]):
            out[:, :, i, j] = np.einsum("nchw,ochw->no", x[:, :, i:i + kh, j:j + kw], w_oihw)
    return out


# (id, graph body, inputs, stored tensors, layouts, NumPy reference of the inputs)
MATCHING = [
    ("copy", ["r = relu(x);", "y = copy(r);"], {"x": (1, 3, 5, 4)}, {}, ("nchw",),
     lambda x: np.maximum(x, 0)),
    ("copy_2d", ["y = copy(x);"], {"x": (2, 6)}, {}, ("nchw", "nhwc"), lambda x: x),
    ("copy_n", ["[a, b] = copy_n(x, times = 2);", "y = add(a, b);"], {"x": (2, 6)}, {}, ("nchw", "nhwc"),
     lambda x: 2 * x),
    # a TFLite filter behind a transpose, as nnef-tools writes it without folding constants
    ("conv_transposed_filter", ["f = transpose(w, axes = [0, 3, 1, 2]);",
                                "y = conv(x, f, 0.0, padding = [(1, 1), (1, 1)]);"],
     {"x": (1, 3, 5, 4)}, {"w": W3333}, ("nchw",), lambda x: conv_nchw(x, W3333.transpose(0, 3, 1, 2), (1, 1))),
    ("add_transposed_constant", ["c = transpose(k, axes = [0, 3, 1, 2]);", "y = add(x, c);"],
     {"x": (1, 4, 5, 4)}, {"k": C4}, ("nchw",), lambda x: x + C4.transpose(0, 3, 1, 2)),
    # read by a layer that takes it as data too: the transpose stays
    ("shared_transposed_constant", ["c = transpose(k, axes = [0, 3, 1, 2]);", "a = add(x, c);",
                                    "y = concat([a, c], axis = 1);"],
     {"x": (1, 4, 5, 4)}, {"k": C4}, ("nchw",),
     lambda x: np.concatenate([x + C4.transpose(0, 3, 1, 2), C4.transpose(0, 3, 1, 2)], axis=1)),
    ("linear_reshaped_filter", ["f = reshape(w, shape = [3, 4]);", "y = linear(x, f, 0.0);"],
     {"x": (2, 4)}, {"w": W43}, ("nchw", "nhwc"), lambda x: x @ W43.reshape(3, 4).T),
    # batched products over the last two axes
    ("matmul_rank3", ["t = transpose(x, axes = [0, 2, 1]);", "y = matmul(x, t);"], {"x": (2, 5, 4)}, {},
     ("nchw", "nhwc"), lambda x: x @ x.transpose(0, 2, 1)),
    ("matmul_rank3_constant", ["y = matmul(x, b);"], {"x": (2, 5, 4)}, {"b": B246}, ("nchw", "nhwc"),
     lambda x: x @ B246),
    ("matmul_rank3_constant_transposed", ["y = matmul(b, x, transposeA = true, transposeB = true);"],
     {"x": (2, 5, 4)}, {"b": B246}, ("nchw", "nhwc"), lambda x: B246.transpose(0, 2, 1) @ x.transpose(0, 2, 1)),
    ("matmul_4d_constant", ["b = reshape(w, shape = [1, 1, 6, 5]);", "y = matmul(x, b);"],
     {"x": (1, 3, 4, 6)}, {"w": B65}, ("nchw",), lambda x: x @ B65),
    ("matmul_4d_then_conv", ["b = reshape(w, shape = [1, 1, 6, 5]);", "m = matmul(x, b);",
                             "y = conv(m, f, 0.0, padding = [(1, 1), (1, 1)]);"],
     {"x": (1, 3, 4, 6)}, {"w": B65, "f": W3333.transpose(0, 3, 1, 2).copy()}, ("nchw",),
     lambda x: conv_nchw(x @ B65, W3333.transpose(0, 3, 1, 2), (1, 1))),
    # the standard's short axes permute the leading axes and keep the rest
    ("transpose_short_axes", ["y = transpose(x, axes = [1, 0]);"], {"x": (2, 3, 4, 5)}, {}, ("nchw",),
     lambda x: x.transpose(1, 0, 2, 3)),
    # half-precision weights widen exactly
    ("float16_weights", ["y = add(x, h);"], {"x": (2, 3)}, {"h": HALF}, ("nchw", "nhwc"),
     lambda x: x + HALF.astype(np.float32)),
    # a box over three channels sums each apart
    ("box_stride_channels", ["y = box(x, size = [1, 1, 3, 2], stride = [1, 1, 2, 2], "
                             "padding = [(0, 0), (0, 0), (1, 1), (0, 1)], border = 'constant');"],
     {"x": (1, 3, 7, 6)}, {}, ("nchw",), lambda x: box_sum(x, (3, 2), (2, 2), ((1, 1), (0, 1)))),
    ("box_normalized_channels", ["y = box(x, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], normalize = true);"],
     {"x": (2, 4, 6, 6)}, {}, ("nchw",), lambda x: box_sum(x, (2, 2), (2, 2), ((0, 0), (0, 0))) / 4),
]


@pytest.mark.parametrize("body, inputs, tensors, layouts, want",
                         [pytest.param(*c[1:], id=c[0]) for c in MATCHING])
def test_nnef_forms_convert_and_compute_the_graph(tmp_path, body, inputs, tensors, layouts, want):
    folder = model(tmp_path, body, inputs, tensors)
    feeds = [np.random.default_rng(3).standard_normal(s) for s in inputs.values()]
    expected = want(*feeds)
    for layout in layouts:
        got = computed(convert(folder, layout), feeds)
        assert got.shape == expected.shape, layout
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5, err_msg=layout)


def test_half_precision_weights_widen_exactly(tmp_path):
    from orvane_ovm.nnef_frontend import NNEFImporter
    folder = model(tmp_path, ["y = add(x, h);"], {"x": (2, 3)}, {"h": HALF})
    r = NNEFImporter(folder, "nchw")
    r.run()
    stored = r.nxgraph.nodes["h"]["np_tensor"]
    assert stored.dtype == np.float32 and np.array_equal(stored.reshape(HALF.shape), HALF.astype(np.float32))


# (id, graph body, inputs, stored tensors, layout, error type, the words of the refusal)
REFUSED = [
    ("matmul_4d_channels_last", ["b = reshape(w, shape = [1, 1, 6, 5]);", "y = matmul(x, b);"],
     {"x": (1, 3, 4, 6)}, {"w": B65}, "nhwc", ValueError,
     r"matmul y multiplies the last two axes of 4-D operands \[1, 3, 4, 6\] and \[1, 1, 6, 5\], which the "
     r"channels-last reading reorders; a channels-first NNEF model needs --nnef-format nchw"),
    ("box_over_channels", ["y = box(x, size = [1, 2, 3, 3]);"], {"x": (1, 3, 7, 6)}, {}, "nchw", ValueError,
     r"box y: a window of size \[1, 2, 3, 3\] spans the batch or channel axis"),
    ("box_channel_stride", ["y = box(x, size = [1, 1, 3, 3], stride = [1, 2, 1, 1]);"], {"x": (1, 4, 7, 6)}, {},
     "nchw", ValueError, r"box y: a stride of \[1, 2, 1, 1\] moves over the batch or channel axis"),
    ("box_normalized_ignoring_padding", ["y = box(x, size = [1, 1, 3, 3], border = 'ignore', normalize = true);"],
     {"x": (1, 3, 7, 6)}, {}, "nchw", ValueError,
     r"box y: border 'ignore' with padding cannot be converted in a normalized box"),
    # the parser's own shape function fails without naming the operation
    ("transpose_axes_longer_than_rank", ["y = transpose(x, axes = [0, 2, 1, 3, 4]);"], {"x": (1, 3, 5, 4)}, {},
     "nchw", ValueError, r"while inferring shape of tensor\(s\) 'y' \(operation 'transpose', "
                         r"axes = \[0, 2, 1, 3, 4\]\): IndexError\('list index out of range'\)$"),
    ("logical_weights", ["y = add(x, 1.0);", "z = copy(b);"], {"x": (2, 3)}, {"b": np.ones((1, 3), bool)},
     "nchw", ValueError, r"variable b \(file .*m/b\.dat\) holds logical values, which the converter does not read"),
]


@pytest.mark.parametrize("body, inputs, tensors, layout, error, refusal",
                         [pytest.param(*c[1:], id=c[0]) for c in REFUSED])
def test_nnef_forms_that_cannot_be_converted_are_refused_with_the_cause(tmp_path, body, inputs, tensors, layout,
                                                                       error, refusal):
    folder = model(tmp_path, body, inputs, tensors)
    with pytest.raises(error, match=refusal):
        convert(folder, layout)
