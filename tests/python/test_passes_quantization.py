"""Quantization passes of OrvaneOptimizer: parameter form, zero biases, weight
re-quantization, model input and output types, quantized pooling and exponential,
uint8 re-declaration and alternative inputs. NumPy computes every reference value;
the int8 model made by TensorFlow's converter shows the passes on real data."""

import os

import numpy as np
import pytest

from orvane_ovm import _core
from orvane_ovm.optimizer import OrvaneOptimizer

E2E = os.path.join(os.path.dirname(__file__), "..", "fixtures", "e2e")
CONV_NET_INT8 = os.path.join(E2E, "conv_net_int8.tflite")

i8, u8, f32 = np.int8, np.uint8, np.float32


def make(nodes, edges=(), inputs=(), outputs=()):
    g = _core.LayerGraph()
    for name, attrs in nodes:
        g.add_node(name, **attrs)
    for u, v in edges:
        g.add_edge(u, v)
    return OrvaneOptimizer._from_graph(g, list(inputs), list(outputs))


def rec(o, name):
    return o.ox_nx_graph.nodes[name]


def dt(o, name):
    return np.dtype(rec(o, name)["datatype"])


def arr(values, dtype):
    return np.array(values, dtype=dtype)


def assert_array(actual, expected):
    """Same values, shape and element type."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.dtype == expected.dtype, (actual.dtype, expected.dtype)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    np.testing.assert_array_equal(actual, expected)


def snapshot(o):
    g = o.ox_nx_graph
    out = {}
    for n in g:
        out[n] = {k: (v.dtype.str, v.shape, v.tolist()) if isinstance(v, np.ndarray) else v
                  for k, v in dict(g.nodes[n]).items()}
    tensors = {k: (v.dtype.str, v.tolist()) for k, v in o.tensor_dict.items()}
    return out, list(g.edges), tensors, list(o.orig_inputs), list(o.orig_outputs)


def q(scale, zp, dtype=i8, axis=0, **extra):
    """Quantization keys of a layer."""
    return dict(quant_scale=np.asarray(scale, f32), zero_point=np.asarray(zp, np.int64), quant_axis=axis,
                datatype=dtype, **extra)


@pytest.fixture(scope="module")
def conv_net_refs():
    return dict(np.load(os.path.join(E2E, "conv_net_int8.npz")))


def conv_net(**options):
    return OrvaneOptimizer(CONV_NET_INT8, **options)


# ================================================================ parameter form


@pytest.mark.parametrize(
    "attrs,expected",
    [
        # plain numbers become one-entry arrays of float32 / int64
        (dict(quant_scale=0.5, zero_point=0), dict(quant_scale=arr([0.5], f32), zero_point=arr([0], np.int64))),
        (dict(quant_scale=1, zero_point=-3.7), dict(quant_scale=arr([1], f32), zero_point=arr([-3], np.int64))),
        # a list is wrapped whole: shape [1, n]
        (dict(quant_scale=[0.1, 0.2]), dict(quant_scale=arr([[0.1, 0.2]], f32))),
        # arrays keep their type and shape, zero-dimensional ones included
        (dict(quant_scale=arr([0.1, 0.2], np.float64), zero_point=arr(7, np.int16)),
         dict(quant_scale=arr([0.1, 0.2], np.float64), zero_point=arr(7, np.int16))),
        # one key alone is treated alone; quant_axis is never added
        (dict(zero_point=4), dict(zero_point=arr([4], np.int64))),
        (dict(quant_scale="0.25"), dict(quant_scale=arr([0.25], f32))),
    ],
)
def test_scale_zero_to_list(attrs, expected):
    o = make([("a", dict(op="constant", **attrs)), ("b", dict(op="relu", x="a"))], [("a", "b")])
    o.scale_zero_to_list()
    r = rec(o, "a")
    assert set(r) == {"op"} | set(attrs)
    for key, value in expected.items():
        assert type(r[key]) is type(value), (key, type(r[key]))
        assert_array(r[key], value)
    assert dict(rec(o, "b")) == {"op": "relu", "x": "a"}
    before = snapshot(o)
    o.scale_zero_to_list()
    assert snapshot(o) == before


def test_scale_zero_to_list_keeps_array_objects_and_stops_on_text():
    scale = arr([0.5, 0.25], f32)
    o = make([("a", dict(op="constant", quant_scale=scale)), ("b", dict(op="quant", zero_point="x1"))])
    with pytest.raises(ValueError, match="invalid literal for int"):
        o.scale_zero_to_list()
    # the layer before the failure is done, and its array was not copied
    rec(o, "a")["quant_scale"][0] = 2.0
    assert rec(o, "a")["quant_scale"][0] == 2.0


@pytest.mark.parametrize(
    "zero_point",
    [arr([128], u8), arr([-1, 0, 5], np.int16), arr([3], np.int64), arr(9, np.int64), arr([2**33 + 5], np.int64),
     arr([2.7, -2.7], np.float64), arr([1, 2], np.int32), np.int64(-4), np.uint8(200)],
)
def test_clean_zero_point_makes_int32(zero_point):
    o = make([("a", dict(op="conv", zero_point=zero_point, quant_scale=arr([1.0], f32))), ("b", dict(op="relu"))])
    o.clean_zero_point()
    expected = zero_point.astype(np.int32)  # a NumPy scalar stays a scalar
    assert type(rec(o, "a")["zero_point"]) is type(expected)
    assert_array(rec(o, "a")["zero_point"], expected)
    assert "zero_point" not in rec(o, "b")


def test_clean_zero_point_gives_every_layer_its_own_array():
    shared = arr([1, 2], np.int32)
    o = make([("a", dict(op="constant", zero_point=shared)), ("b", dict(op="constant", zero_point=shared))])
    o.clean_zero_point()
    za = rec(o, "a")["zero_point"]
    za[0] = 99
    assert rec(o, "b")["zero_point"].tolist() == [1, 2]
    assert shared.tolist() == [1, 2]


def test_whole_schedule_leaves_int32_zero_points_only():
    o = conv_net()
    o.optimize()
    g = o.ox_nx_graph
    zps = [g.nodes[n]["zero_point"] for n in g if "zero_point" in g.nodes[n]]
    assert zps and all(np.asarray(z).dtype == np.int32 for z in zps)


# ================================================================ zero biases


def conv_graph(op="conv", datatype=None, out_channels=3, in_scale=(0.5,), w_scale=(0.25, 0.125, 0.0625), **extra):
    layer = dict(op=op, input="in", filter="w", output_shape=[1, 28, 28, out_channels], **extra)
    if datatype is not None:
        layer["datatype"] = datatype
    nodes = [
        ("in", dict(op="external", quant_scale=arr(in_scale, f32), output_shape=[1, 28, 28, 2])),
        ("w", dict(op="constant", quant_scale=arr(w_scale, f32), np_tensor=np.zeros((1, 1, 2, out_channels), i8))),
        ("c", layer),
    ]
    return make(nodes, [("in", "c"), ("w", "c")], ["in"], ["c"])


@pytest.mark.parametrize(
    "datatype,w_scale,value,scale",
    [
        (np.int8, (0.25, 0.125, 0.0625), arr([0, 0, 0], np.int32), arr([0.125, 0.0625, 0.03125], f32)),
        (np.int8, (0.25,), arr([0, 0, 0], np.int32), arr([0.125], f32)),
        (np.uint8, (0.25, 0.125, 0.0625), arr([0, 0, 0], np.int32), arr([0.125, 0.0625, 0.03125], f32)),
        (np.int16, (0.25,), arr([0, 0, 0], np.int16), None),
        (np.float32, (0.25,), arr([0, 0, 0], f32), None),
        (None, (0.25,), arr([0, 0, 0], f32), None),
    ],
)
@pytest.mark.parametrize("op", ["conv", "transpose_conv"])
def test_conv_add_zero_bias(op, datatype, w_scale, value, scale):
    o = conv_graph(op, datatype, w_scale=w_scale)
    o.conv_add_zero_bias()
    g = o.ox_nx_graph
    assert rec(o, "c")["bias"] == "c_zero_bias"
    assert list(g)[-1] == "c_zero_bias" and list(g.successors("c_zero_bias")) == ["c"]
    b = dict(rec(o, "c_zero_bias"))
    expected_keys = ["op", "shape", "output_shape", "datatype"]
    if scale is not None:
        expected_keys += ["quant_scale", "zero_point", "quant_axis"]
    assert list(b) == expected_keys
    assert b["op"] == "constant" and b["shape"] == [3] and b["output_shape"] == [3]
    assert np.dtype(b["datatype"]) == np.dtype(datatype or f32)
    assert_array(o.tensor_dict["c_zero_bias"], value)
    if scale is not None:
        assert_array(b["quant_scale"], scale)
        assert_array(b["zero_point"], np.zeros(len(scale), np.int32))
        assert b["quant_axis"] == 0


def test_zero_bias_for_float_conv_of_64_channels():
    o = make([("conv1", dict(op="conv", input="x", filter="w", output_shape=[1, 56, 56, 64], datatype=f32))])
    o.conv_add_zero_bias()
    assert_array(o.tensor_dict["conv1_zero_bias"], np.zeros(64, f32))
    assert rec(o, "conv1_zero_bias")["output_shape"] == [64]


@pytest.mark.parametrize("datatype", [f32, np.int8, np.float64])
def test_zero_bias_refuses_a_channel_count_no_model_can_hold(datatype):
    # A damaged model's channel count: refused before anything is allocated or added.
    o = make([("conv1", dict(op="conv", input="x", filter="w", output_shape=[1, 1, 1, 1 << 31], datatype=datatype))])
    before = snapshot(o)
    with pytest.raises(ValueError) as info:
        o.conv_add_zero_bias()
    size = np.dtype(np.int32 if datatype == np.int8 else datatype)
    assert str(info.value) == (
        "layer conv1: a tensor of shape [2147483648] and type %s would need %d bytes, more than the 2 GiB one "
        "model can hold; check the extents the model gives this layer" % (size.name, size.itemsize << 31))
    assert snapshot(o) == before and "conv1_zero_bias" not in o.tensor_dict


@pytest.mark.parametrize(
    "bias,qualifies",
    [(None, True), (0.0, True), (0, True), ("b", False), ("nowhere", False)],
)
def test_only_layers_without_a_bias_name_qualify(bias, qualifies):
    o = conv_graph(datatype=f32)
    g = o.ox_nx_graph
    g.add_node("b", op="constant", np_tensor=np.ones(3, f32))
    if bias is not None:
        g.nodes["c"]["bias"] = bias
    before = snapshot(o)
    o.conv_add_zero_bias()
    if qualifies:
        assert rec(o, "c")["bias"] == "c_zero_bias"
    else:
        assert snapshot(o) == before


def test_matmul_add_zero_bias_takes_dense_and_linear_with_a_and_b_scales():
    nodes = [
        ("a", dict(op="external", quant_scale=arr([0.5], f32))),
        ("w", dict(op="constant", quant_scale=arr([0.25], f32))),
        ("d", dict(op="dense", A="a", B="w", output_shape=[1, 10], datatype=f32)),
        ("l", dict(op="linear", A="a", B="w", output_shape=[1, 4], datatype=i8)),
        ("c", dict(op="conv", input="a", filter="w", output_shape=[1, 2, 2, 3], datatype=f32)),
        ("m", dict(op="matmul", A="a", B="w", output_shape=[1, 3], datatype=f32)),
    ]
    o = make(nodes, [("a", "d"), ("w", "d"), ("a", "l"), ("w", "l")])
    o.matmul_add_zero_bias()
    assert list(o.ox_nx_graph)[-2:] == ["d_zero_bias", "l_zero_bias"]
    assert_array(o.tensor_dict["d_zero_bias"], np.zeros(10, f32))
    assert_array(o.tensor_dict["l_zero_bias"], np.zeros(4, np.int32))
    assert_array(rec(o, "l_zero_bias")["quant_scale"], arr([0.125], f32))
    assert "bias" not in rec(o, "c") and "bias" not in rec(o, "m")
    # and the conv pass leaves matrix layers alone
    o2 = make(nodes)
    o2.conv_add_zero_bias()
    assert "bias" not in rec(o2, "d") and rec(o2, "c")["bias"] == "c_zero_bias"


def test_zero_biases_follow_scan_order_and_taken_names_get_a_suffix():
    nodes = [
        ("c2", dict(op="conv", output_shape=[1, 2], datatype=f32)),
        ("c1", dict(op="transpose_conv", output_shape=[1, 3], datatype=f32)),
        ("c2_zero_bias", dict(op="relu", x="c2")),  # a model layer that happens to have that name
    ]
    o = make(nodes, [("c2", "c2_zero_bias")])
    o.conv_add_zero_bias()
    g = o.ox_nx_graph
    assert list(g) == ["c2", "c1", "c2_zero_bias", "c2_zero_bias_1", "c1_zero_bias"]
    assert rec(o, "c2")["bias"] == "c2_zero_bias_1"
    assert dict(rec(o, "c2_zero_bias")) == {"op": "relu", "x": "c2"}
    assert o.tensor_dict["c2_zero_bias_1"].shape == (2,)
    before = snapshot(o)
    o.conv_add_zero_bias()
    assert snapshot(o) == before


def test_quantized_zero_bias_without_input_scale_is_a_key_error():
    o = conv_graph(datatype=i8)
    del o.ox_nx_graph.nodes["in"]["quant_scale"]
    with pytest.raises(KeyError, match="quant_scale"):
        o.conv_add_zero_bias()
    assert rec(o, "c")["bias"] == "c_zero_bias"
    assert "quant_scale" not in rec(o, "c_zero_bias")


def test_zero_bias_of_the_converted_transposed_convolution():
    o = conv_net()
    g = o.ox_nx_graph
    tconv = next(n for n in g if g.nodes[n]["op"] == "transpose_conv")
    assert "bias" not in g.nodes[tconv]
    o.scale_zero_to_list()
    o.conv_add_zero_bias()
    r = g.nodes[tconv]
    bias = r["bias"]
    assert bias == tconv + "_zero_bias"
    expected = g.nodes[r["input"]]["quant_scale"] * g.nodes[r["filter"]]["quant_scale"]
    assert_array(g.nodes[bias]["quant_scale"], expected)
    assert_array(o.tensor_dict[bias], np.zeros(r["output_shape"][-1], np.int32))
    # convolutions that came with a bias keep it
    for n in g:
        if g.nodes[n]["op"] == "conv":
            assert g.nodes[n]["bias"].startswith("tfl.pseudo_qconst")


# ================================================================ per-tensor re-quantization


def tensor_quant_graph(weights, w_scale, w_zp, groups=1, bias=None, b_scale=None, op="conv", w_dtype=i8,
                       w_op="constant"):
    nodes = [
        ("in", dict(op="external", datatype=i8)),
        ("w", dict(op=w_op, datatype=w_dtype, quant_scale=arr(w_scale, f32), zero_point=arr(w_zp, np.int64),
                   quant_axis=3, np_tensor=np.asarray(weights))),
        ("c", dict(op=op, input="in", filter="w", groups=groups, datatype=i8)),
    ]
    edges = [("in", "c"), ("w", "c")]
    if bias is not None:
        nodes.insert(2, ("b", dict(op="constant", datatype=np.int32, quant_scale=arr(b_scale, f32),
                                    zero_point=np.zeros(len(b_scale), np.int64), np_tensor=arr(bias, np.int32))))
        nodes[-1][1]["bias"] = "b"
        edges.append(("b", "c"))
    return make(nodes, edges, ["in"], ["c"])


def numpy_tensor_quant(w, scales, pruned=(), axis=3):
    """Reference: weights rescaled by qs / S along the channel axis, rounded half to even."""
    shape = [1, 1, 1, 1]
    shape[axis] = len(scales)
    out = np.rint(w.astype(np.float32) * scales.reshape(shape))
    for c in pruned:
        np.moveaxis(out, axis, 0)[c] = 0
    return np.clip(out, -128, 127).astype(np.int8)


def test_to_tensor_quant_rescales_weights_and_bias():
    w = np.zeros((1, 1, 2, 3), i8)
    w[0, 0, :, 0] = [7, -128]
    w[0, 0, :, 1] = [5, -3]
    w[0, 0, :, 2] = [6, 10]
    o = tensor_quant_graph(w, [0.5, 0.25, 0.125], [0, 0, 0], bias=[100, 101, 102], b_scale=[0.25, 0.125, 0.0625])
    o.to_tensor_quant()
    new = o.tensor_dict["w"]
    assert new[0, 0, :, 0].tolist() == [7, -128]
    assert new[0, 0, :, 1].tolist() == [2, -2]  # 2.5 and -1.5 to even
    assert new[0, 0, :, 2].tolist() == [2, 2]  # 1.5 and 2.5 to even
    assert_array(new, numpy_tensor_quant(w, arr([1, 0.5, 0.25], f32)))
    f = rec(o, "w")
    assert_array(f["quant_scale"], arr([0.5], f32))
    assert_array(f["zero_point"], arr([0], u8))
    assert f["quant_axis"] == 3  # kept beside the one-entry scale
    b = rec(o, "b")
    assert_array(b["quant_scale"], arr([0.25], f32))
    assert_array(b["zero_point"], arr([0], np.int64))
    assert_array(o.tensor_dict["b"], arr([100, 50, 26], np.int32))  # 50.5 -> 50, 25.5 -> 26
    before = snapshot(o)
    o.to_tensor_quant()
    assert snapshot(o) == before


@pytest.mark.parametrize(
    "scales,message",
    [
        ([0.5, np.nan, 0.1], "Model contains NaN/Inf scale values"),
        ([0.5, -np.inf, 0.1], "Model contains NaN/Inf scale values"),
        ([0.5, -0.5, 0.1], "Model contains Negative/Zero scale values"),
        ([0.0], "Model contains Negative/Zero scale values"),  # checked on per-tensor filters too
    ],
)
def test_to_tensor_quant_rejects_invalid_scales(scales, message):
    w = np.ones((1, 1, 1, len(scales)), i8)
    o = tensor_quant_graph(w, scales, [0] * len(scales))
    with pytest.raises(ValueError, match=message):
        o.to_tensor_quant()


@pytest.mark.parametrize(
    "change",
    [
        dict(groups=2),
        dict(op="transpose_conv"),
        dict(w_dtype=u8),
        dict(w_op="external"),
        dict(w_scale=[0.5], w_zp=[0]),  # already per tensor: bias untouched as well
    ],
)
def test_to_tensor_quant_skips(change):
    args = dict(weights=np.arange(6, dtype=i8).reshape(1, 1, 2, 3), w_scale=[0.5, 0.25, 0.125], w_zp=[0, 0, 0],
                bias=[1, 2, 3], b_scale=[0.1, 0.2, 0.3])
    args.update(change)
    o = tensor_quant_graph(**args)
    before = snapshot(o)
    o.to_tensor_quant()
    assert snapshot(o) == before


def test_forced_per_tensor_takes_depthwise_filters_along_their_channel_axis():
    w = np.array([[[[10], [-20], [30]]]], i8)  # [1, 1, 3, 1]
    o = tensor_quant_graph(w, [0.1, 0.4, 0.2], [0, 0, 0], groups=3)
    o.force_quant_tensor = True
    o.to_tensor_quant()
    scales = arr([0.1, 0.4, 0.2], f32) / f32(0.4)
    assert_array(o.tensor_dict["w"], numpy_tensor_quant(w, scales, axis=2))
    assert_array(rec(o, "w")["quant_scale"], arr([0.4], f32))


@pytest.mark.parametrize("force", [False, True])
def test_irregular_zero_points_are_reported_and_pruned_when_forced(force, capsys):
    rng = np.random.default_rng(3)
    w = rng.integers(-128, 128, (3, 3, 4, 4)).astype(i8)
    scales = arr([0.02, 0.05, 0.01, 0.04], f32)
    o = tensor_quant_graph(w, scales, [0, 3, 0, -2])
    o.force_quant_tensor = force
    o.to_tensor_quant()
    out = capsys.readouterr().out.splitlines()
    assert out == ["[warning] irregular per-channel weights observed, might due to insufficient training for QAT",
                   "Trying to convert (pruning) ill-conditioned weights w"]
    S = f32(0.02) if force else f32(0.05)  # forced: the largest scale of channels with zero point 0
    expected = numpy_tensor_quant(w, scales / S, pruned=(1, 3) if force else ())
    assert_array(o.tensor_dict["w"], expected)
    assert_array(rec(o, "w")["quant_scale"], arr([S], f32))
    assert_array(rec(o, "w")["zero_point"], arr([0], u8))


def test_single_irregular_zero_point_is_silent_and_saturates_when_forced(capsys):
    w = np.array([[[[100, 100]]]], i8)
    o = tensor_quant_graph(w, [0.1, 0.4], [0, 5])
    o.force_quant_tensor = True
    o.to_tensor_quant()
    assert capsys.readouterr().out == ""
    # S = 0.1 from channel 0; channel 1 would be 400 and saturates instead of wrapping
    assert o.tensor_dict["w"].tolist() == [[[[100, 127]]]]


def test_filter_without_any_zero_point_0_is_left_alone(capsys):
    o = tensor_quant_graph(np.ones((1, 1, 1, 2), i8), [0.1, 0.2], [1, 2])
    before = snapshot(o)
    o.to_tensor_quant()
    assert snapshot(o) == before
    assert capsys.readouterr().out.splitlines()[-1] == "WARNING: Non-zero zp for weights observed"


def test_per_tensor_conversion_of_the_converted_model_keeps_real_values():
    o = conv_net()
    g = o.ox_nx_graph
    o.scale_zero_to_list()
    convs = [n for n in g if g.nodes[n]["op"] == "conv" and g.nodes[n]["groups"] == 1]
    before = {}
    for n in convs:
        f, b = g.nodes[n]["filter"], g.nodes[n]["bias"]
        before[n] = (o.tensor_dict[f].copy(), g.nodes[f]["quant_scale"].copy(), o.tensor_dict[b].copy(),
                     g.nodes[b]["quant_scale"].copy())
    depthwise = next(n for n in g if g.nodes[n]["op"] == "conv" and g.nodes[n]["groups"] != 1)
    dw_filter = o.tensor_dict[g.nodes[depthwise]["filter"]].copy()
    o.to_tensor_quant()
    for n in convs:
        w_old, s_old, b_old, bs_old = before[n]
        f, b = g.nodes[n]["filter"], g.nodes[n]["bias"]
        S = g.nodes[f]["quant_scale"]
        assert S.shape == (1,) and S[0] == s_old.max()
        w_new = o.tensor_dict[f]
        assert w_new.dtype == np.int8
        assert_array(w_new, numpy_tensor_quant(w_old, s_old / S[0]))
        # every weight stays within half a step of its real value
        assert np.all(np.abs(w_new * S[0].astype(np.float64) - w_old * s_old.astype(np.float64))
                      <= S[0] / 2 * (1 + 1e-6))
        # the bias follows: scale input x S, values rescaled with it
        in_scale = g.nodes[g.nodes[n]["input"]]["quant_scale"]
        np.testing.assert_allclose(g.nodes[b]["quant_scale"], in_scale * S, rtol=1e-6)
        factors = bs_old / bs_old[np.argmax(s_old)]
        assert_array(o.tensor_dict[b], np.rint(b_old.astype(np.float32) * factors).astype(np.int32))
    assert_array(o.tensor_dict[g.nodes[depthwise]["filter"]], dw_filter)  # grouped: not without force


# ================================================================ per-channel re-quantization


def channel_weights(*channels):
    """[1, 1, n, C] filter with channel c holding channels[c]."""
    return np.array(channels, i8).T.reshape(1, 1, len(channels[0]), len(channels))


def numpy_channel_quant(w):
    w = w.astype(np.float64)
    m = np.maximum(-w.min(axis=(0, 1, 2)), w.max(axis=(0, 1, 2)))
    f = np.where(m > 0, 127.0 / np.where(m > 0, m, 1), 0.0)
    return np.rint(w * f).astype(np.int8), f


def test_to_channel_quant_stretches_each_channel():
    w = channel_weights([-64, 0, 32], [0, 10, 100], [0, 0, 0])
    o = tensor_quant_graph(w, [0.02], [0])
    o.to_channel_quant()
    new = o.tensor_dict["w"]
    assert new[0, 0, :, 0].tolist() == [-127, 0, 64]
    assert new[0, 0, :, 1].tolist() == [0, 13, 127]
    assert new[0, 0, :, 2].tolist() == [0, 0, 0]
    f = arr([1.984375, 1.27, 1.0], f32)
    expected_scale = f32(0.02) / f
    expected_scale[2] = 0
    assert_array(rec(o, "w")["quant_scale"], expected_scale)
    assert_array(rec(o, "w")["zero_point"], arr([0, 0, 0], np.int16))
    assert rec(o, "w")["quant_axis"] == 3
    before = snapshot(o)
    o.to_channel_quant()
    assert snapshot(o) == before


@pytest.mark.parametrize(
    "channel,expected",
    [([-128, 127], [-127, 126]), ([-10, -5], [-127, -64]), ([-100, 50], [-127, 64]), ([3, 1], [127, 42])],
)
def test_to_channel_quant_matches_numpy(channel, expected):
    w = channel_weights(channel, [1, -1])
    o = tensor_quant_graph(w, [0.5], [0], bias=[7, 8], b_scale=[0.1])
    o.to_channel_quant()
    ref, f = numpy_channel_quant(w)
    assert o.tensor_dict["w"][0, 0, :, 0].tolist() == expected
    assert_array(o.tensor_dict["w"], ref)
    assert_array(rec(o, "w")["quant_scale"], f32(0.5) / f.astype(f32))
    # the bias is not touched
    assert_array(o.tensor_dict["b"], arr([7, 8], np.int32))
    assert_array(rec(o, "b")["quant_scale"], arr([0.1], f32))


def test_to_channel_quant_divides_a_per_channel_scale_beside_a_single_zero_point():
    w = channel_weights([10, -5], [127, 0])
    o = tensor_quant_graph(w, [0.5, 0.25], [0])
    o.to_channel_quant()
    assert_array(rec(o, "w")["quant_scale"], arr([0.5, 0.25], f32) / arr([12.7, 1.0], f32))


@pytest.mark.parametrize(
    "change",
    [
        dict(weights=np.ones((1, 1, 2, 1), i8)),  # one output channel
        dict(groups=2),
        dict(op="transpose_conv"),
        dict(w_dtype=u8),
        dict(w_dtype=f32),
        dict(w_scale=[0.5, 0.5], w_zp=[0, 0]),  # already per channel
        dict(w_zp=[3]),  # stretching about 0 would change the real values
    ],
)
def test_to_channel_quant_skips(change):
    args = dict(weights=channel_weights([1, 2], [3, 4]), w_scale=[0.5], w_zp=[0])
    args.update(change)
    o = tensor_quant_graph(**args)
    before = snapshot(o)
    o.to_channel_quant()
    assert snapshot(o) == before


def test_per_tensor_then_per_channel_on_the_converted_model():
    o = conv_net(quant_tensor=True, quant_channel=True)
    o.optimize()
    g = o.ox_nx_graph
    for n in g:
        r = g.nodes[n]
        if r["op"] != "conv" or r["groups"] != 1:
            continue
        f = g.nodes[r["filter"]]
        w = o.tensor_dict[r["filter"]]
        assert f["quant_scale"].shape == (w.shape[3],) and f["zero_point"].dtype == np.int32
        # every channel with a weight reaches +-127
        assert np.all(np.abs(w.astype(int)).max(axis=(0, 1, 2)) == 127)


# ================================================================ model input type


def input_graph(in_attrs, consumers):
    nodes = [("P", dict(op="external", output_shape=[1, 4, 4, 2], **in_attrs))]
    edges = []
    for name, attrs in consumers:
        nodes.append((name, attrs))
        edges.append(("P", name))
    return nodes, edges


def test_float_input_gets_default_quantization_and_a_dequantize_layer():
    for request, zp in (("uint8", arr([128], u8)), ("int8", arr([0], i8))):
        nodes, edges = input_graph(dict(datatype=f32), [("conv", dict(op="conv", input="P")),
                                                         ("q2", dict(op="quant", x="P", **q([0.1], [0])))])
        o = make(nodes, edges, ["P"], ["conv"])
        o.input_type = request
        o.adjust_input_type()
        P = rec(o, "P")
        assert np.dtype(P["datatype"]) == np.dtype(request)
        assert_array(P["quant_scale"], arr([0.0078125], f32))
        assert_array(P["zero_point"], zp)
        assert P["quant_axis"] == 0
        g = o.ox_nx_graph
        assert dict(rec(o, "P_ov_post_dequant")) == {"op": "dequant", "x": "P", "datatype": np.float32,
                                                     "output_shape": [1, 4, 4, 2]}
        assert list(g.successors("P")) == ["P_ov_post_dequant"]
        # both consumers, the quant layer among them, in their former order
        assert list(g.successors("P_ov_post_dequant")) == ["conv", "q2"]
        assert rec(o, "conv")["input"] == "P_ov_post_dequant" and rec(o, "q2")["x"] == "P_ov_post_dequant"
        assert o.orig_inputs == ["P"]


@pytest.mark.parametrize(
    "quant_type,request_,zp_after,quant_stays",
    [
        (i8, "int8", arr([-3], np.int64), False),
        (i8, "uint8", arr([125], u8), True),
        (u8, "int8", arr([-3], i8), True),  # quant zero point 125 re-centred
        (u8, "uint8", arr([125], np.int64), False),
    ],
)
def test_float_input_takes_over_the_quant_layer_behind_it(quant_type, request_, zp_after, quant_stays):
    zp = [-3] if quant_type == i8 else [125]
    nodes, edges = input_graph(dict(datatype=f32), [("Q", dict(op="quant", x="P", **q([0.2], zp, quant_type))),
                                                     ("f", dict(op="relu", x="P", datatype=f32))])
    nodes.append(("conv", dict(op="conv", input="Q")))
    edges.append(("Q", "conv"))
    o = make(nodes, edges, ["P"], ["conv"])
    o.input_type = request_
    o.adjust_input_type()
    g = o.ox_nx_graph
    P = rec(o, "P")
    assert np.dtype(P["datatype"]) == np.dtype(request_)
    assert_array(P["quant_scale"], arr([0.2], f32))
    assert_array(P["zero_point"], zp_after)
    if quant_stays:
        assert list(g.successors("P")) == ["Q", "f"] and rec(o, "conv")["input"] == "Q"
        assert np.dtype(rec(o, "Q")["datatype"]) == quant_type
    else:
        assert "Q" not in g
        assert list(g.successors("P")) == ["f", "conv"] and rec(o, "conv")["input"] == "P"
    # the float consumer stays on the now quantized input
    assert rec(o, "f")["x"] == "P"


@pytest.mark.parametrize(
    "in_type,zp,request_,zp_after",
    [
        (i8, [-1], "float32", None),
        (u8, [128], "int8", arr([0], i8)),
        (i8, [-128, 0, 127], "uint8", arr([0, 128, 255], u8)),
    ],
)
def test_quantized_input_gets_a_quant_layer_in_front_of_its_consumers(in_type, zp, request_, zp_after):
    nodes, edges = input_graph(q([0.3] * len(zp), zp, in_type, axis=3), [("a", dict(op="conv", input="P")),
                                                                        ("b", dict(op="add", x="P", y="a"))])
    o = make(nodes, edges, ["P"], ["b"])
    o.input_type = request_
    o.adjust_input_type()
    g = o.ox_nx_graph
    P, Q = rec(o, "P"), rec(o, "P_ov_quant")
    assert list(Q) == ["op", "x", "quant_scale", "zero_point", "quant_axis", "datatype", "output_shape"]
    assert Q["x"] == "P" and np.dtype(Q["datatype"]) == in_type and Q["quant_axis"] == 3
    assert_array(Q["zero_point"], arr(zp, np.int64))
    assert list(g.successors("P")) == ["P_ov_quant"]
    assert list(g.successors("P_ov_quant")) == ["a", "b"]
    assert rec(o, "a")["input"] == "P_ov_quant" and rec(o, "b")["x"] == "P_ov_quant"
    assert np.dtype(P["datatype"]) == np.dtype(request_)
    if zp_after is None:
        assert not {"quant_scale", "zero_point", "quant_axis"} & set(P)
    else:
        assert_array(P["zero_point"], zp_after)
        assert P["quant_axis"] == 3


def test_settled_inputs_stay_and_mixed_inputs_settle_in_order():
    nodes = [("A", dict(op="external", datatype=f32, output_shape=[1])),
             ("B", dict(op="external", output_shape=[1])),  # no datatype: float32
             ("C", dict(op="external", output_shape=[1], **q([0.5], [1]))),
             ("s", dict(op="concat", values=["A", "B", "C"]))]
    o = make(nodes, [("A", "s"), ("B", "s"), ("C", "s")], ["C", "A", "B"], ["s"])
    o.input_type = "float32"
    o.adjust_input_type()
    assert list(o.ox_nx_graph)[-1] == "C_ov_quant"
    assert rec(o, "s")["values"] == ["A", "B", "C_ov_quant"]
    assert o.orig_inputs == ["C", "A", "B"]
    before = snapshot(o)
    o.adjust_input_type()
    assert snapshot(o) == before


def test_unused_float_input_is_quantized_without_a_dequantize_layer():
    o = make([("P", dict(op="external", datatype=f32, output_shape=[1]))], (), ["P"], ["P"])
    o.input_type = "int8"
    o.adjust_input_type()
    assert dt(o, "P") == np.int8 and list(o.ox_nx_graph) == ["P"]


@pytest.mark.parametrize("option,method", [("input_type", "adjust_input_type"),
                                           ("output_type", "adjust_output_type")])
def test_unknown_type_requests_are_refused(option, method):
    o = make([("P", dict(op="external", datatype=f32, output_shape=[1]))], (), ["P"], ["P"])
    setattr(o, option, "float16")
    with pytest.raises(ValueError, match=option + " must be one of"):
        getattr(o, method)()


def test_input_type_of_the_converted_model():
    o = conv_net()
    inp = o.orig_inputs[0]
    first = list(o.ox_nx_graph.successors(inp))[0]
    o.scale_zero_to_list()
    o.input_type = "uint8"
    o.adjust_input_type()
    g = o.ox_nx_graph
    assert dt(o, inp) == np.uint8
    assert_array(g.nodes[inp]["zero_point"], arr([0], u8))  # int8 -128 re-centred
    assert_array(g.nodes[inp + "_ov_quant"]["zero_point"], arr([-128], np.int64))
    assert g.nodes[first]["input"] == inp + "_ov_quant"


# ================================================================ model output type


@pytest.mark.parametrize(
    "out_type,zp,request_,added,zp_after",
    [
        (u8, [128], "int8", "P_ov_post_quant", arr([0], i8)),
        (i8, [-5], "uint8", "P_ov_post_quant", arr([123], u8)),
        (i8, [-128, 0, 127], "uint8", "P_ov_post_quant", arr([0, 128, 255], u8)),
        (i8, [-5], "float32", "P_ov_post_dequant", None),
    ],
)
def test_quantized_output_gets_a_new_output_layer(out_type, zp, request_, added, zp_after):
    nodes = [("x", dict(op="external")),
             ("P", dict(op="conv", input="x", output_shape=[1, 3], **q([0.25] * len(zp), zp, out_type, axis=1))),
             ("other", dict(op="relu", x="P")),
             ("R", dict(op="relu", x="x", datatype=np.dtype(request_)))]
    o = make(nodes, [("x", "P"), ("P", "other"), ("x", "R")], ["x"], ["R", "P", "other"])
    o.ox_nx_graph.nodes["other"]["datatype"] = np.dtype(request_)
    o.output_type = request_
    o.adjust_output_type()
    g = o.ox_nx_graph
    assert o.orig_outputs == ["R", added, "other"]
    assert list(g.successors("P")) == ["other", added]
    a = rec(o, added)
    assert a["x"] == "P" and a["output_shape"] == [1, 3] and list(g.successors(added)) == []
    assert np.dtype(a["datatype"]) == np.dtype(request_)
    if zp_after is None:
        assert list(a) == ["op", "x", "datatype", "output_shape"] and a["op"] == "dequant"
    else:
        assert list(a) == ["op", "x", "quant_scale", "quant_axis", "output_shape", "zero_point", "datatype"]
        assert a["op"] == "quant" and a["quant_axis"] == 1
        assert_array(a["zero_point"], zp_after)
        assert_array(a["quant_scale"], rec(o, "P")["quant_scale"])
    assert dt(o, "P") == out_type  # P itself is not changed


def test_dequantize_output_is_dropped_when_its_input_has_the_requested_type():
    nodes = [("Q", dict(op="conv", output_shape=[2], **q([0.5], [3]))),
             ("P", dict(op="dequant", x="Q", datatype=f32, output_shape=[2])),
             ("Q2", dict(op="conv", output_shape=[2], **q([0.5], [3]))),
             ("P2", dict(op="dequant", x="Q2", datatype=f32, output_shape=[2])),
             ("user", dict(op="relu", x="P2"))]
    o = make(nodes, [("Q", "P"), ("Q2", "P2"), ("P2", "user")], [], ["P", "P2"])
    o.output_type = "int8"
    o.adjust_output_type()
    assert o.orig_outputs == ["Q", "Q2"]
    assert "P" not in o.ox_nx_graph  # nothing read it
    assert list(o.ox_nx_graph.successors("P2")) == ["user"]  # still read: it stays


def test_dequantize_output_becomes_a_quant_layer_into_the_requested_type():
    nodes = [("Q", dict(op="conv", output_shape=[2], **q([0.5], [128], u8, axis=2))),
             ("P", dict(op="dequant", x="Q", datatype=f32, output_shape=[2]))]
    o = make(nodes, [("Q", "P")], [], ["P"])
    o.output_type = "int8"
    o.adjust_output_type()
    P = rec(o, "P")
    assert P["op"] == "quant" and P["x"] == "Q" and P["quant_axis"] == 2
    assert np.dtype(P["datatype"]) == np.int8
    assert_array(P["zero_point"], arr([0], i8))
    assert o.orig_outputs == ["P"] and list(o.ox_nx_graph) == ["Q", "P"]


def test_float_outputs_that_cannot_change_warn_once(capsys):
    nodes = [("s", dict(op="softmax", x="x", output_shape=[2])),
             ("t", dict(op="softmax", x="x", output_shape=[2], datatype=f32))]
    o = make(nodes, [], [], ["s", "t"])
    for request in ("float32", "uint8"):
        o.output_type = request
        before = snapshot(o)
        o.adjust_output_type()
        assert snapshot(o) == before
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: We are unable to adjust output s. Maintaining as float.",
        "WARNING: We are unable to adjust output t. Maintaining as float."]


@pytest.mark.parametrize("request_", ["uint8", "int8"])
def test_dequantize_of_values_without_parameters_is_a_float_output_that_stays(tmp_path, capsys, request_):
    # A TFLite DEQUANTIZE that only widens float values: nothing says how to
    # quantize its output, which once stopped the pass with a bare KeyError.
    from orvane_ovm.model_writer import OrvaneExporter
    from tflite_builder import Op, T, build
    path = tmp_path / "m.tflite"
    path.write_bytes(build([T("x", [1, 4]), T("y", [1, 4])], [Op("DEQUANTIZE", [0], [1], options=None)]))
    plain = OrvaneExporter(OrvaneOptimizer(str(path)), "m").run()
    capsys.readouterr()
    o = OrvaneOptimizer(str(path), output_type=request_)
    assert OrvaneExporter(o, "m").run() == plain
    assert "WARNING: We are unable to adjust output y. Maintaining as float." in capsys.readouterr().out.splitlines()
    assert o.orig_outputs == ["y"] and rec(o, "y")["op"] == "dequant" and dt(o, "y") == f32


def test_output_type_of_the_converted_model():
    o = conv_net(output_type="float32", input_type="float32")
    o.optimize()
    out = o.orig_outputs[0]
    assert out.endswith("_ov_post_dequant") and dt(o, out) == np.float32
    assert dt(o, o.orig_inputs[0]) == np.float32


# ================================================================ quantized pooling


def pool_graph(front_reshape=False, back_reshape=False, q_consumers=("c1",), d_extra=False):
    nodes = [("src", dict(op="conv", **q([0.1], [2]))),
             ("D", dict(op="dequant", x="src", **q([0.1], [2], f32)))]
    edges = [("src", "D")]
    front = "D"
    if front_reshape:
        nodes.append(("R1", dict(op="reshape", input="D", datatype=f32)))
        edges.append(("D", "R1"))
        front = "R1"
    nodes.append(("P", dict(op="max_pool", input=front, datatype=f32)))
    edges.append((front, "P"))
    back = "P"
    if back_reshape:
        nodes.append(("R2", dict(op="reshape", input="P", datatype=f32)))
        edges.append(("P", "R2"))
        back = "R2"
    nodes.append(("Q", dict(op="quant", x=back, **q([0.3], [-7], u8, axis=0))))
    edges.append((back, "Q"))
    for c in q_consumers:
        nodes.append((c, dict(op="relu", x="Q")))
        edges.append(("Q", c))
    if d_extra:
        nodes.append(("X", dict(op="relu", x="D")))
        edges.append(("D", "X"))
    return make(nodes, edges, ["src"], ["Q"])


@pytest.mark.parametrize("front_reshape", [False, True])
@pytest.mark.parametrize("back_reshape", [False, True])
def test_quantize_pool_forms(front_reshape, back_reshape):
    o = pool_graph(front_reshape, back_reshape, q_consumers=("c1", "c2", "c3"))
    o.quantize_pool()
    g = o.ox_nx_graph
    assert "D" not in g and "Q" not in g
    chain = ["src"] + (["R1"] if front_reshape else []) + ["P"] + (["R2"] if back_reshape else [])
    for u, v in zip(chain, chain[1:]):
        assert list(g.successors(u)) == [v]
        assert rec(o, v)["input"] == u
    taker = chain[-1]
    assert list(g.successors(taker)) == ["c1", "c2", "c3"]
    assert all(rec(o, c)["x"] == taker for c in ("c1", "c2", "c3"))
    assert o.orig_outputs == [taker]
    for name in ["P"] + (["R2"] if back_reshape else []):
        r = rec(o, name)
        assert np.dtype(r["datatype"]) == np.uint8 and r["quant_axis"] == 0
        assert_array(r["quant_scale"], arr([0.3], f32))
        assert_array(r["zero_point"], arr([-7], np.int64))
    if front_reshape:  # the reshape carries the dequantize layer's own parameters and type
        assert dt(o, "R1") == np.float32
        assert_array(rec(o, "R1")["zero_point"], arr([2], np.int64))
    if back_reshape:  # equal but separate arrays
        rec(o, "R2")["zero_point"][0] = 1
        assert rec(o, "P")["zero_point"][0] == -7


@pytest.mark.parametrize(
    "edit",
    [
        lambda g: g.add_edge("P", "extra"),  # two consumers
        lambda g: g.remove_edge("P", "Q"),  # none
        lambda g: g.nodes["D"].update(op="conv"),  # fed by a convolution
        lambda g: g.nodes["Q"].update(op="relu"),  # followed by a relu
        lambda g: g.add_edge("R1", "extra"),  # R1 feeds a second layer
        lambda g: g.nodes["D"].update(op="relu"),  # R1 reads no dequantize layer
    ],
)
def test_quantize_pool_leaves_non_matches(edit):
    o = pool_graph(front_reshape=True, back_reshape=False)
    o.ox_nx_graph.add_node("extra", op="relu")
    edit(o.ox_nx_graph)
    before = snapshot(o)
    o.quantize_pool()
    assert snapshot(o) == before


def test_quantize_pool_back_reshape_must_lead_to_one_quant():
    for edit in (lambda g: g.add_edge("R2", "extra"), lambda g: g.nodes["Q"].update(op="relu")):
        o = pool_graph(back_reshape=True)
        o.ox_nx_graph.add_node("extra", op="relu")
        edit(o.ox_nx_graph)
        before = snapshot(o)
        o.quantize_pool()
        assert snapshot(o) == before


def test_quantize_pool_keeps_a_dequant_that_others_read():
    o = pool_graph(d_extra=True)
    o.quantize_pool()
    g = o.ox_nx_graph
    assert list(g.successors("D")) == ["X"] and rec(o, "P")["input"] == "src"


def test_one_dequant_feeding_two_pools():
    for extra in (False, True):
        nodes = [("src", dict(op="conv", **q([0.1], [2]))), ("D", dict(op="dequant", x="src", datatype=f32))]
        edges = [("src", "D")]
        for i in (1, 2):
            nodes += [(f"P{i}", dict(op="avg_pool", input="D")), (f"Q{i}", dict(op="quant", x=f"P{i}", **q([0.3], [1])))]
            edges += [("D", f"P{i}"), (f"P{i}", f"Q{i}")]
        if extra:
            nodes.append(("X", dict(op="relu", x="D")))
            edges.append(("D", "X"))
        o = make(nodes, edges, ["src"], ["Q1", "Q2"])
        o.quantize_pool()
        assert ("D" in o.ox_nx_graph) == extra
        assert o.orig_outputs == ["P1", "P2"]
        assert list(o.ox_nx_graph.successors("src")) == (["D", "P1", "P2"] if extra else ["P1", "P2"])


def test_quantize_pool_keeps_a_dequant_that_is_a_model_output():
    o = pool_graph()
    o.orig_outputs = ["D", "Q"]
    o.quantize_pool()
    assert o.orig_outputs == ["D", "P"]
    assert "D" in o.ox_nx_graph and list(o.ox_nx_graph.successors("D")) == []


def test_quantize_pool_stops_on_missing_parameters():
    o = pool_graph(front_reshape=True)
    for k in ("quant_scale", "zero_point", "quant_axis"):
        del o.ox_nx_graph.nodes["D"][k]
    with pytest.raises(KeyError, match="quant_scale"):
        o.quantize_pool()
    assert "Q" in o.ox_nx_graph  # the removal list is not carried out


# ================================================================ quantized exponential


def exp_graph(q_consumers=("c1", "c2"), e_extra=False, d_extra=False, exp_type=f32, exp_input="D", no_quant=False):
    nodes = [("src", dict(op="conv", **q([0.1], [2]))),
             ("D", dict(op="dequant", x="src", datatype=f32)),
             ("E", dict(op="exp", x=exp_input, datatype=exp_type, output_shape=[4])),
             ("Q", dict(op="quant", x="E", **q([0.05], [-128], i8, axis=0)))]
    edges = [("src", "D"), (exp_input, "E"), ("E", "Q")]
    if exp_input != "D":
        nodes.insert(2, (exp_input, dict(op="reshape", input="D")))
        edges.append(("D", exp_input))
    for c in q_consumers:
        nodes.append((c, dict(op="add", x="Q", y="Q")))
        edges.append(("Q", c))
    if e_extra:
        nodes.append(("Y", dict(op="relu", x="E")))
        edges.append(("E", "Y"))
    if d_extra:
        nodes.append(("X", dict(op="relu", x="D")))
        edges.append(("D", "X"))
    if no_quant:
        edges.remove(("E", "Q"))
    return make(nodes, edges, ["src"], ["c1", "Q"])


def test_quantized_exponential():
    o = exp_graph()
    o.quantize_dequant_ops_optimization()
    g = o.ox_nx_graph
    assert "D" not in g and "Q" not in g
    E = rec(o, "E")
    assert E["x"] == "src" and np.dtype(E["datatype"]) == np.int8 and E["output_shape"] == [4]
    assert_array(E["quant_scale"], arr([0.05], f32))
    assert_array(E["zero_point"], arr([-128], np.int64))
    assert list(g.successors("src")) == ["E"] and list(g.successors("E")) == ["c1", "c2"]
    assert [(rec(o, c)["x"], rec(o, c)["y"]) for c in ("c1", "c2")] == [("E", "E")] * 2
    assert o.orig_outputs == ["c1", "E"]


@pytest.mark.parametrize(
    "kwargs",
    [dict(e_extra=True), dict(no_quant=True), dict(exp_type=i8), dict(exp_type=u8), dict(exp_input="R")],
)
def test_quantized_exponential_non_matches(kwargs):
    o = exp_graph(**kwargs)
    before = snapshot(o)
    o.quantize_dequant_ops_optimization()
    assert snapshot(o) == before


def test_exp_consumer_that_is_not_a_quant_is_left():
    o = exp_graph()
    o.ox_nx_graph.nodes["Q"]["op"] = "reshape"
    before = snapshot(o)
    o.quantize_dequant_ops_optimization()
    assert snapshot(o) == before


def test_exp_without_datatype_counts_as_float_and_shared_dequant_stays():
    o = exp_graph(d_extra=True)
    del o.ox_nx_graph.nodes["E"]["datatype"]
    o.quantize_dequant_ops_optimization()
    g = o.ox_nx_graph
    assert list(g.successors("D")) == ["X"] and rec(o, "E")["x"] == "src"


def test_two_exponentials_on_one_dequant_and_two_patterns_in_a_row():
    nodes = [("src", dict(op="conv", **q([0.1], [2]))), ("D", dict(op="dequant", x="src"))]
    edges = [("src", "D")]
    for i in (1, 2):
        nodes += [(f"E{i}", dict(op="exp", x="D")), (f"Q{i}", dict(op="quant", x=f"E{i}", **q([0.2], [0])))]
        edges += [("D", f"E{i}"), (f"E{i}", f"Q{i}")]
    o = make(nodes, edges, [], ["Q1", "Q2"])
    o.quantize_dequant_ops_optimization()
    assert list(o.ox_nx_graph) == ["src", "E1", "E2"] and o.orig_outputs == ["E1", "E2"]

    chain = [("src", dict(op="conv", **q([0.1], [2]))), ("D1", dict(op="dequant", x="src")),
             ("E1", dict(op="exp", x="D1")), ("Q1", dict(op="quant", x="E1", **q([0.2], [0]))),
             ("D2", dict(op="dequant", x="Q1")), ("E2", dict(op="exp", x="D2")),
             ("Q2", dict(op="quant", x="E2", **q([0.4], [0])))]
    names = [n for n, _ in chain]
    o = make(chain, list(zip(names, names[1:])), [], ["Q2"])
    o.quantize_dequant_ops_optimization()
    assert list(o.ox_nx_graph.edges) == [("src", "E1"), ("E1", "E2")]
    assert rec(o, "E2")["x"] == "E1" and o.orig_outputs == ["E2"]


def test_exponential_freed_by_a_later_rewrite_is_quantized_too():
    # E1 also feeds Q2, so it has one consumer, Q1, only once E2 took Q2's place.
    nodes = [("src", dict(op="conv", **q([0.1], [2]))),
             ("D1", dict(op="dequant", x="src")), ("E1", dict(op="exp", x="D1")),
             ("Q1", dict(op="quant", x="E1", **q([0.2], [0]))),
             ("D2", dict(op="dequant", x="src")), ("E2", dict(op="exp", x="D2")),
             ("Q2", dict(op="quant", x="E2", **q([0.4], [1])))]
    edges = [("src", "D1"), ("D1", "E1"), ("E1", "Q1"), ("E1", "Q2"), ("src", "D2"), ("D2", "E2"), ("E2", "Q2")]
    o = make(nodes, edges, [], ["Q1", "Q2"])
    o.quantize_dequant_ops_optimization()
    assert list(o.ox_nx_graph) == ["src", "E1", "E2"] and o.orig_outputs == ["E1", "E2"]
    assert_array(rec(o, "E1")["quant_scale"], arr([0.2], f32))
    assert_array(rec(o, "E2")["zero_point"], arr([1], np.int64))


# ================================================================ uint8 re-declaration


@pytest.mark.parametrize(
    "attrs,converted,zp_after",
    [
        (dict(op="conv", activation="linear", **q([0.5], [-5])), True, arr([123], u8)),
        (dict(op="conv", activation="relu", **q([0.5, 0.5, 0.5], [-128, 0, 127])), True, arr([0, 128, 255], u8)),
        (dict(op="conv", activation="relu", **q([0.5], [200])), True, arr([72], u8)),
        (dict(op="max_pool", activation="linear", **q([0.5], [1])), True, arr([129], u8)),
        (dict(op="reshape", **q([0.5], [-5])), False, None),
        (dict(op="quant", **q([0.5], [-5])), False, None),
        (dict(op="conv", activation="relu", **q([0.5], [5], u8)), False, None),
        (dict(op="conv", activation="relu", **q([0.5], [5], f32)), False, None),
        (dict(op="conv", activation="relu"), False, None),
    ],
)
def test_force_activations_to_uint8(attrs, converted, zp_after):
    o = make([("L", attrs)])
    before = snapshot(o)
    o.force_activations_to_uint8()
    if not converted:
        assert snapshot(o) == before
        return
    r = rec(o, "L")
    assert np.dtype(r["datatype"]) == np.uint8 and r["data_format"] == "UINT8"
    assert_array(r["zero_point"], zp_after)
    assert_array(r["quant_scale"], attrs["quant_scale"])
    after = snapshot(o)
    o.force_activations_to_uint8()
    assert snapshot(o) == after


@pytest.mark.parametrize("value", ["none", "UINT8", "int8"])
def test_activation_option_other_than_uint8_changes_nothing(value):
    o = conv_net(activation_datatype=value)
    reference = conv_net()
    o.optimize()
    reference.optimize()
    assert snapshot(o) == snapshot(reference)


def test_uint8_activations_of_the_converted_model():
    o = conv_net(activation_datatype="uint8")
    o.optimize()
    g = o.ox_nx_graph
    with_activation = [n for n in g if "activation" in g.nodes[n]]
    assert with_activation and all(dt(o, n) == np.uint8 for n in with_activation)
    assert dt(o, o.orig_inputs[0]) == np.int8  # no activation key: unchanged


def tconv_graph(filter_type=i8, filter_op="constant", values=(-128, -1, 0, 127), zp=np.int64, second=False):
    w = np.array(values).astype(filter_type).reshape(1, 1, 1, len(values))
    nodes = [("w", dict(op=filter_op, datatype=filter_type, quant_scale=arr([0.5], f32), zero_point=arr([0], zp),
                        quant_axis=3, np_tensor=w)),
             ("t", dict(op="transpose_conv", input="x", filter="w", **q([0.1], [3])))]
    edges = [("w", "t")]
    if second:
        nodes.append(("t2", dict(op="transpose_conv", input="x", filter="w", **q([0.1], [3]))))
        edges.append(("w", "t2"))
    return make(nodes, edges, [], ["t"])


@pytest.mark.parametrize("zp_type,zp_after", [(np.int64, arr([128], np.int64)), (np.int8, arr([128], np.int16))])
@pytest.mark.parametrize("second", [False, True])
def test_transpose_conv_filter_to_uint8(zp_type, zp_after, second, capsys):
    o = tconv_graph(zp=zp_type, second=second)
    o.transpose_conv_filter_datatype = "uint8"
    t_before = dict(rec(o, "t"))
    o.adjust_transpose_conv_filter_datatype()
    assert_array(o.tensor_dict["w"], arr([[[[0, 127, 128, 255]]]], u8))
    assert dt(o, "w") == np.uint8 and "data_format" not in rec(o, "w")
    assert_array(rec(o, "w")["zero_point"], zp_after)
    assert rec(o, "t")["quant_scale"] == t_before["quant_scale"] and dt(o, "t") == np.int8
    after = snapshot(o)
    o.adjust_transpose_conv_filter_datatype()
    assert snapshot(o) == after
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kwargs", [dict(filter_op="external"), dict(filter_type=f32), dict(filter_type=u8)])
def test_transpose_conv_filters_that_stay(kwargs, capsys):
    o = tconv_graph(**kwargs)
    o.transpose_conv_filter_datatype = "uint8"
    before = snapshot(o)
    o.adjust_transpose_conv_filter_datatype()
    assert snapshot(o) == before and capsys.readouterr().out == ""


@pytest.mark.parametrize("value", ["int8", "UINT8", "none"])
def test_transpose_conv_filter_refusal(value, capsys):
    o = tconv_graph()
    o.transpose_conv_filter_datatype = value
    before = snapshot(o)
    o.adjust_transpose_conv_filter_datatype()
    assert snapshot(o) == before
    assert capsys.readouterr().out == f"Cannot adjust transpose convolution filter to {value} currently.\n"


def test_transpose_conv_filter_of_the_converted_model(conv_net_refs):
    o = conv_net(transpose_conv_filter_datatype="uint8")
    g = o.ox_nx_graph
    tconv = next(n for n in g if g.nodes[n]["op"] == "transpose_conv")
    f = g.nodes[tconv]["filter"]
    old = o.tensor_dict[f].copy()
    o.scale_zero_to_list()
    o.adjust_transpose_conv_filter_datatype()
    assert_array(o.tensor_dict[f], (old.astype(np.int32) + 128).astype(np.uint8))
    assert_array(g.nodes[f]["zero_point"], np.full(old.shape[3], 128, np.int64))


# ================================================================ alternative inputs


def test_update_alt_inputs_follows_takeovers():
    nodes = [("A", dict(op="relu")), ("C", dict(op="relu")), ("relu", dict(op="conv")), ("bn", dict(op="mul")),
             ("bn_add", dict(op="add")),
             ("p1", dict(op="max_pool", alt_input="A")),
             ("p2", dict(op="conv", alt_input="Z")),
             ("p3", dict(op="avg_pool", alt_input="relu")),
             ("p4", dict(op="conv", alt_input="bn")),
             ("p5", dict(op="conv", alt_input="L1")),
             ("p6", dict(op="conv"))]
    o = make(nodes)
    o.relabeled_names = {"A": "B", "B": "C", "relu": "conv_gone", "bn": "bn_add", "L1": "L2", "L2": "L1"}
    o.update_alt_inputs()
    alt = {n: rec(o, n).get("alt_input") for n in ("p1", "p2", "p3", "p4", "p5", "p6")}
    # A -> B -> C; an unknown name stays; a renamed output survivor keeps the
    # name that still names a layer; a cycle ends the walk.
    assert alt == {"p1": "C", "p2": "Z", "p3": "relu", "p4": "bn_add", "p5": "L2", "p6": None}


def test_update_alt_inputs_without_takeovers_changes_nothing():
    o = make([("p", dict(op="conv", alt_input="A"))])
    o.update_alt_inputs()
    assert rec(o, "p")["alt_input"] == "A"
    o.relabeled_names = {"A": "B"}
    o.update_alt_inputs()
    assert rec(o, "p")["alt_input"] == "B"


# ================================================================ end to end


@pytest.mark.parametrize(
    "options",
    [
        dict(),
        dict(input_type="uint8", output_type="float32"),
        dict(input_type="float32", output_type="uint8", quant_tensor=True),
        dict(quant_channel=True, activation_datatype="uint8", transpose_conv_filter_datatype="uint8"),
    ],
)
def test_converted_model_still_converts(options):
    from orvane_ovm.model_writer import OrvaneExporter

    data = OrvaneExporter(conv_net(**options), "net", mem_map=False).run()
    assert bytes(data[4:8]) == b"OVMx"
