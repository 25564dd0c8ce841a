"""Graph rewrite passes: panels, kernel rotation, batch-normalization removal,
channel padding, linear-to-dense, mean-to-pool, concat-to-resize, transpose and
reshape simplification, concat splitting, sigmoid expansion, constant squishing.

NumPy is the reference for every value a pass computes or rearranges, and for
the claim that a rewritten pattern computes what the original one did."""

import itertools
import pathlib

import numpy as np
import pytest

from orvane_ovm import _core
from orvane_ovm.optimizer import OrvaneOptimizer

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "tflite"


def build(layers, edges=None, outputs=(), **options):
    """An optimizer over `layers` [(name, attrs)]; without explicit `edges`, an
    edge runs from every layer a record names (under a string key or in
    `values`) to that record's layer, in record order."""
    g = _core.LayerGraph()
    names = [n for n, _ in layers]
    for name, attrs in layers:
        g.add_node(name, **attrs)
    if edges is None:
        edges = []
        for name, attrs in layers:
            for key, v in attrs.items():
                refs = v if key == "values" else [v]
                for r in refs:
                    if isinstance(r, str) and r in names and key not in ("op", "activation", "format"):
                        edges.append((r, name))
    for u, v in edges:
        g.add_edge(u, v)
    opt = OrvaneOptimizer._from_graph(g, [], list(outputs))
    for k, v in options.items():
        setattr(opt, k, v)
    return opt


def const(value, **extra):
    value = np.asarray(value)
    return dict(op="constant", np_tensor=value, output_shape=list(value.shape), **extra)


def records(opt):
    g = opt.ox_nx_graph
    return {n: dict(g.nodes[n]) for n in g}


def snapshot(opt):
    return (
        list(opt.ox_nx_graph.nodes),
        list(opt.ox_nx_graph.edges),
        {n: repr(r) for n, r in records(opt).items()},
        {k: opt.tensor_dict[k].tobytes() for k in opt.tensor_dict},
    )


# ------------------------------------------------------------ panel shuffling


def conv_with_filter(shape, dtype=np.float32, **conv_extra):
    w = np.arange(int(np.prod(shape))).astype(dtype).reshape(shape)
    return [
        ("in", dict(op="external", output_shape=[1, 8, 8, shape[2]])),
        ("w", const(w)),
        ("conv", dict(op="conv", input="in", filter="w", **conv_extra)),
    ], w


def panel_reference(w, p):
    d0, d1, d2, d3 = w.shape
    return w.reshape(1, d0 * d1 * d2, d3 // p, p).transpose(0, 2, 1, 3).reshape(w.shape)


class TestPanelShuffle:
    @pytest.mark.parametrize(
        "target,d3,width",
        [
            ("avx2", 32, 32), ("avx2", 48, 16), ("avx2", 24, 8), ("avx2", 12, 4),
            ("armv8", 32, 16), ("armv8", 8, 8), ("armv7", 32, 8), ("armv7", 16, 8),
            ("AVX2", 32, 4), ("ARMV8", 32, 4), ("riscv", 32, 4),
            ("avx2", 6, None), ("avx2", 30, None), ("armv8", 1, None),
        ],
    )
    def test_width_choice_and_panel_order(self, target, d3, width, capsys):
        layers, w = conv_with_filter([3, 2, 5, d3])
        opt = build(layers, panel_shuffle=target)
        opt.panel_shuffle_optimization()
        got = opt.tensor_dict["w"]
        assert got.shape == w.shape and got.dtype == w.dtype
        if width is None:
            assert "panel" not in opt.ox_nx_graph.nodes["w"]
            np.testing.assert_array_equal(got, w)
        else:
            assert opt.ox_nx_graph.nodes["w"]["panel"] == width
            np.testing.assert_array_equal(got, panel_reference(w, width))
        # Targets are matched exactly; another name keeps the narrowest panels, and says so.
        known = target in ("avx2", "armv8", "armv7")
        assert capsys.readouterr().out == ("" if known else "WARNING: unknown panel shuffle target '%s': filters are "
                                           "laid out in panels of 4 only; the known targets are armv7, armv8, avx2\n"
                                           % target)

    def test_small_filter_sequence(self):
        opt = build(conv_with_filter([1, 1, 2, 8], dtype=np.int8)[0], panel_shuffle="x")
        held = opt.tensor_dict["w"]
        opt.panel_shuffle_optimization()
        assert opt.tensor_dict["w"].ravel().tolist() == [0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15]
        assert opt.tensor_dict["w"].shape == (1, 1, 2, 8) and opt.tensor_dict["w"].dtype == np.int8
        assert opt.ox_nx_graph.nodes["w"]["panel"] == 4
        np.testing.assert_array_equal(held, np.arange(16).reshape(1, 1, 2, 8))  # the old array is not written

        # one panel (P == d3): the sequence stays, the width is still recorded
        opt = build(conv_with_filter([1, 1, 2, 8], dtype=np.int8)[0], panel_shuffle="armv8")
        opt.panel_shuffle_optimization()
        assert opt.ox_nx_graph.nodes["w"]["panel"] == 8
        np.testing.assert_array_equal(opt.tensor_dict["w"], np.arange(16).reshape(1, 1, 2, 8))

    @pytest.mark.parametrize(
        "layers,changed",
        [
            # named as bias or input by the first consumer: not a filter
            ([("w", const(np.ones([1, 1, 1, 8]))), ("c", dict(op="conv", input="in", filter="f", bias="w"))], False),
            ([("w", const(np.ones([1, 1, 1, 8]))), ("c", dict(op="conv", input="w", filter="f"))], False),
            ([("w", const(np.ones([1, 1, 1, 8]))), ("c", dict(op="transpose_conv", input="in", filter="w"))], False),
            # only the first consumer counts
            ([("w", const(np.ones([1, 1, 1, 8]))), ("r", dict(op="relu", x="w")),
              ("c", dict(op="conv", input="in", filter="w"))], False),
            ([("w", const(np.ones([1, 1, 1, 8]))), ("c", dict(op="conv", input="in", filter="w")),
              ("c2", dict(op="conv", input="in", filter="w")), ("r", dict(op="relu", x="w"))], True),
            # no consumer at all (a constant output)
            ([("w", const(np.ones([1, 1, 1, 8])))], False),
        ],
    )
    def test_first_consumer_decides(self, layers, changed):
        opt = build([("in", dict(op="external")), ("f", const(np.ones([1, 1, 1, 4])))] + layers, panel_shuffle="armv7")
        opt.panel_shuffle_optimization()
        assert ("panel" in opt.ox_nx_graph.nodes["w"]) == changed

    def test_filter_without_four_extents_is_reported(self, capsys):
        layers = [
            ("in", dict(op="external")),
            ("w", const(np.ones([3, 3, 16]))),
            ("conv", dict(op="conv", input="in", filter="w", groups=1)),
        ]
        opt = build(layers, panel_shuffle="avx2")
        opt.panel_shuffle_optimization()
        assert capsys.readouterr().out == (
            "Cannot panel optimize constant w for layer {'op': 'conv', 'input': 'in', 'filter': 'w', "
            "'groups': 1} which has shape [3, 3, 16]\n"
        )
        assert "panel" not in opt.ox_nx_graph.nodes["w"]

    def test_value_not_matching_its_extents_is_an_error(self):
        layers = [("in", dict(op="external")), ("w", dict(op="constant", np_tensor=np.ones(5, np.float32),
                                                           output_shape=[1, 1, 2, 8])),
                  ("conv", dict(op="conv", input="in", filter="w"))]
        opt = build(layers, panel_shuffle="avx2")
        with pytest.raises(ValueError):
            opt.panel_shuffle_optimization()


# ------------------------------------------- transposed-convolution rotation


class TestTransposeConvRotation:
    @pytest.mark.parametrize("shape", [[3, 3, 2, 4], [2, 3, 1, 2], [1, 1, 3, 3], [4, 2, 5, 1]])
    def test_every_kernel_slice_turns_180_degrees(self, shape):
        w = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
        opt = build([("in", dict(op="external")), ("w", const(w)),
                     ("t", dict(op="transpose_conv", input="in", filter="w"))])
        opt.transpose_conv_rotation_optimization()
        np.testing.assert_array_equal(opt.tensor_dict["w"], np.rot90(w, 2, axes=(0, 1)))
        np.testing.assert_array_equal(w, opt.tensor_dict["w"][::-1, ::-1])

    def test_worked_slices(self):
        w = np.zeros([3, 3, 1, 1], np.int8)
        w[:, :, 0, 0] = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
        w2 = np.arange(1, 7, dtype=np.int32).reshape(2, 3, 1, 1)
        opt = build([("in", dict(op="external")), ("w", const(w)), ("w2", const(w2)),
                     ("t", dict(op="transpose_conv", input="in", filter="w")),
                     ("t2", dict(op="transpose_conv", input="in", filter="w2"))])
        opt.transpose_conv_rotation_optimization()
        assert opt.tensor_dict["w"][:, :, 0, 0].tolist() == [[9, 8, 7], [6, 5, 4], [3, 2, 1]]
        assert opt.tensor_dict["w2"][:, :, 0, 0].tolist() == [[6, 5, 4], [3, 2, 1]]
        assert opt.tensor_dict["w"].dtype == np.int8

    def test_shared_filter_turns_once(self):
        w = np.arange(8, dtype=np.float32).reshape(2, 2, 1, 2)
        opt = build([("in", dict(op="external")), ("w", const(w)),
                     ("t1", dict(op="transpose_conv", input="in", filter="w")),
                     ("c", dict(op="conv", input="in", filter="w")),
                     ("t2", dict(op="transpose_conv", input="in", filter="w"))])
        opt.transpose_conv_rotation_optimization()
        # The convolution keeps the value; the transposed ones share one turned copy.
        np.testing.assert_array_equal(opt.tensor_dict["w"], w)
        turned = opt.ox_nx_graph.nodes["t1"]["filter"]
        assert turned != "w" and opt.ox_nx_graph.nodes["t2"]["filter"] == turned
        np.testing.assert_array_equal(opt.tensor_dict[turned], w[::-1, ::-1])
        assert list(opt.ox_nx_graph.successors("w")) == ["c"]
        assert list(opt.ox_nx_graph.successors(turned)) == ["t1", "t2"]
        # Filters that transposed convolutions alone read turn in place, once.
        opt = build([("in", dict(op="external")), ("w", const(w)),
                     ("t1", dict(op="transpose_conv", input="in", filter="w")),
                     ("t2", dict(op="transpose_conv", input="in", filter="w"))])
        opt.transpose_conv_rotation_optimization()
        np.testing.assert_array_equal(opt.tensor_dict["w"], w[::-1, ::-1])
        assert opt.ox_nx_graph.number_of_nodes() == 4

    @pytest.mark.parametrize("filter_layers, what", [
        ([("x", dict(op="relu", x="in"))], "is computed inside the model (a relu layer), not a constant"),
        ([("x", dict(op="external"))], "is a graph input, not a constant"),
    ])
    def test_filter_that_is_no_constant_is_refused_naming_layer_and_filter(self, filter_layers, what):
        opt = build([("in", dict(op="external"))] + filter_layers +
                    [("t", dict(op="transpose_conv", input="in", filter="x"))])
        with pytest.raises(ValueError) as info:
            opt.transpose_conv_rotation_optimization()
        assert str(info.value) == (
            "transpose_conv layer 't': its filter 'x' " + what + "; the filter of a transposed convolution is turned "
            "when the model is converted, so it must be a constant of the model")

    def test_filter_failures(self):
        opt = build([("in", dict(op="external")), ("w", const(np.ones([3, 3, 2]))),
                     ("t", dict(op="transpose_conv", input="in", filter="w"))])
        with pytest.raises(IndexError):
            opt.transpose_conv_rotation_optimization()

    def test_graph_without_transposed_convolutions_is_unchanged(self):
        layers, _ = conv_with_filter([3, 3, 2, 4])
        opt = build(layers)
        before = snapshot(opt)
        opt.transpose_conv_rotation_optimization()
        assert snapshot(opt) == before


# -------------------------------------------------- batch-normalization removal


def batchnorm_layers(name, x, stats, prefix=None, **extra):
    prefix = prefix or name
    layers = []
    refs = {}
    for key in ("mean", "variance", "scale", "offset", "epsilon"):
        if isinstance(stats[key], str):
            refs[key] = stats[key]
        else:
            layers.append((f"{prefix}_{key}", const(np.asarray(stats[key], np.float32))))
            refs[key] = f"{prefix}_{key}"
    layers.append((name, dict(op="batch_normalization", input=x, output_shape=[1, 4, 4, 2], **refs, **extra)))
    return layers


class TestBatchnormRemoval:
    @pytest.mark.parametrize(
        "stats,factor,offset",
        [
            (dict(scale=[2], variance=[3], epsilon=[1], mean=[5], offset=[4]), [1], [-1]),
            (dict(scale=[1, 2], variance=[3, 15], epsilon=[1], mean=[0, 1], offset=[0, 0]), [0.5, 0.5], [0, -0.5]),
        ],
    )
    def test_folded_values(self, stats, factor, offset):
        opt = build([("in", dict(op="external"))] + batchnorm_layers("bn", "in", stats)
                    + [("r", dict(op="relu", x="bn"))])
        opt.batchnorm_removal_optimization()
        assert opt.tensor_dict["bn_scale"].tolist() == factor
        assert opt.tensor_dict["bn_offset"].tolist() == offset

    def test_reproduces_the_normalization(self):
        rng = np.random.default_rng(1)
        stats = dict(scale=rng.uniform(0.5, 2, 8), variance=rng.uniform(0.1, 3, 8), epsilon=[1e-3],
                     mean=rng.standard_normal(8), offset=rng.standard_normal(8))
        stats = {k: np.asarray(v, np.float32) for k, v in stats.items()}
        opt = build([("in", dict(op="external"))] + batchnorm_layers("bn", "in", stats))
        opt.batchnorm_removal_optimization()
        x = rng.standard_normal([2, 3, 3, 8]).astype(np.float32)
        ref = stats["scale"] * (x - stats["mean"]) / np.sqrt(stats["variance"] + stats["epsilon"]) + stats["offset"]
        got = x * opt.tensor_dict["bn_scale"] + opt.tensor_dict["bn_offset"]
        np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-5)
        assert opt.tensor_dict["bn_scale"].dtype == np.float32

    def test_rewrite_of_graph(self):
        stats = dict(scale=[1.0, 2], variance=[3.0, 15], epsilon=[1.0], mean=[0.0, 1], offset=[0.0, 0])
        layers = ([("in", dict(op="external")), ("a", dict(op="external"))]
                  + batchnorm_layers("bn", "in", stats, datatype=np.float32)
                  + [("cat", dict(op="concat", values=["a", "bn", "a"], axis=3)), ("r", dict(op="relu", x="bn"))])
        opt = build(layers, outputs=["r", "bn"])
        opt.batchnorm_removal_optimization()
        g = opt.ox_nx_graph
        assert dict(g.nodes["bn"]) == {"op": "mul", "output_shape": [1, 4, 4, 2], "datatype": np.float32,
                                        "x": "in", "y": "bn_scale"}
        # The addition computes in the normalization's element type, as the multiplication does.
        assert dict(g.nodes["bn_add"]) == {"op": "add", "output_shape": [1, 4, 4, 2], "x": "bn", "y": "bn_offset",
                                           "datatype": np.float32}
        assert list(g.nodes)[-1] == "bn_add"
        assert g.nodes["cat"]["values"] == ["a", "bn_add", "a"] and g.nodes["r"]["x"] == "bn_add"
        assert list(g.successors("bn")) == ["bn_add"]
        assert list(g.predecessors("bn_add")) == ["bn", "bn_offset"]
        assert sorted(g.successors("bn_add")) == ["cat", "r"]
        for gone in ("bn_mean", "bn_variance", "bn_epsilon"):
            assert gone not in g
        assert opt.orig_outputs == ["r", "bn_add"]
        assert opt.relabeled_names == {"bn": "bn_add"}

    def test_chain_and_shared_statistics(self):
        stats = dict(scale=[2.0], variance=[3.0], epsilon="eps", mean="m", offset=[4.0])
        layers = ([("in", dict(op="external")), ("eps", const(np.float32([1]))), ("m", const(np.float32([5])))]
                  + batchnorm_layers("bn1", "in", stats) + batchnorm_layers("bn2", "bn1", stats)
                  + [("r", dict(op="relu", x="bn2"))])
        opt = build(layers)
        opt.batchnorm_removal_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["bn2"]["x"] == "bn1_add"
        assert "eps" not in g and "m" not in g
        assert list(g.nodes)[-2:] == ["bn1_add", "bn2_add"]
        assert g.nodes["r"]["x"] == "bn2_add"

    def test_generated_name_that_is_taken_gets_a_suffix(self):
        stats = dict(scale=[2.0], variance=[3.0], epsilon=[1.0], mean=[5.0], offset=[4.0])
        opt = build([("in", dict(op="external")), ("bn_add", dict(op="relu", x="in"))]
                    + batchnorm_layers("bn", "in", stats))
        opt.batchnorm_removal_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["bn_add"] == {"op": "relu", "x": "in"}
        assert g.nodes["bn_add_1"]["x"] == "bn" and opt.relabeled_names == {"bn": "bn_add_1"}

    def test_earlier_relabel_of_the_layer_is_updated_in_place(self):
        stats = dict(scale=[2.0], variance=[3.0], epsilon=[1.0], mean=[5.0], offset=[4.0])
        opt = build([("in", dict(op="external"))] + batchnorm_layers("bn", "in", stats)
                    + batchnorm_layers("bn2", "bn", stats))
        opt.relabeled_names = {"old": "new", "bn": "earlier", "other": "bn"}
        opt.batchnorm_removal_optimization()
        assert list(opt.relabeled_names.items()) == [("old", "new"), ("bn", "bn_add"), ("other", "bn"),
                                                     ("bn2", "bn2_add")]

    def test_shared_scale_leaves_both_normalizations(self):
        # Folding would overwrite the scale that the other one still reads.
        stats = dict(scale="s", variance=[3.0], epsilon=[1.0], mean=[5.0], offset=[4.0])
        layers = ([("in", dict(op="external")), ("s", const(np.float32([2])))]
                  + batchnorm_layers("bn1", "in", stats) + batchnorm_layers("bn2", "in", stats))
        opt = build(layers)
        before = snapshot(opt)
        opt.batchnorm_removal_optimization()
        assert snapshot(opt) == before

    def test_statistic_read_by_another_layer_stays(self):
        stats = dict(scale=[2.0], variance=[3.0], epsilon=[1.0], mean="m", offset=[4.0])
        layers = ([("in", dict(op="external")), ("m", const(np.float32([5])))]
                  + batchnorm_layers("bn", "in", stats) + [("use", dict(op="add", x="in", y="m"))])
        opt = build(layers)
        opt.batchnorm_removal_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["bn"]["op"] == "mul"
        assert "m" in g and list(g.successors("m")) == ["use"]
        assert opt.tensor_dict["m"].tolist() == [5]

    def test_statistic_without_value_is_an_error(self):
        layers = [("in", dict(op="external")), ("v", dict(op="relu", x="in"))] + batchnorm_layers(
            "bn", "in", dict(scale=[2.0], variance="v", epsilon=[1.0], mean=[5.0], offset=[4.0]))
        with pytest.raises(ValueError) as e:
            build(layers).batchnorm_removal_optimization()
        assert str(e.value) == (
            "batch_normalization layer 'bn': its variance 'v' is computed inside the model (a relu layer), "
            "not a constant; the parameters must be constants in the model (initializers, or folded to them)")


# ------------------------------------------------ convolution channel padding


def padded_conv(channels, bias=True, consumers=(("r", "relu"),), filter_dtype=np.float32, **conv_extra):
    w = (np.arange(3 * 3 * 2 * channels) % 7 - 3).astype(filter_dtype).reshape(3, 3, 2, channels)
    layers = [("in", dict(op="external", output_shape=[1, 16, 16, 2])), ("w", const(w))]
    conv = dict(op="conv", input="in", filter="w", groups=1, output_shape=[1, 16, 16, channels], **conv_extra)
    if bias:
        layers.append(("b", const(np.arange(channels, dtype=np.float32) + 1)))
        conv["bias"] = "b"
    layers.append(("conv", conv))
    for name, op in consumers:
        layers.append((name, dict(op=op, x="conv", input="conv", output_shape=[1, 8, 8, channels])))
    return layers, w


def conv2d(x, w, b):
    """NHWC convolution, valid padding, stride 1, filter [kh, kw, in, out]."""
    kh, kw = w.shape[:2]
    patches = np.lib.stride_tricks.sliding_window_view(x, (kh, kw), axis=(1, 2))  # n, h, w, c, kh, kw
    return np.einsum("nhwcij,ijco->nhwo", patches, w) + b


class TestConvChannelPadding:
    @pytest.mark.parametrize("channels,widened", [(3, None), (4, None), (8, None), (12, None), (5, 8), (6, 8),
                                                  (7, 8), (9, 12), (30, 32)])
    def test_channel_counts(self, channels, widened):
        layers, w = padded_conv(channels)
        opt = build(layers, skip_optimizations=[])
        before = snapshot(opt)
        opt.conv_padding_slice_optimization()
        if widened is None:
            assert snapshot(opt) == before
            return
        g = opt.ox_nx_graph
        new_w, new_b = opt.tensor_dict["w"], opt.tensor_dict["b"]
        assert new_w.shape == (3, 3, 2, widened) and g.nodes["w"]["output_shape"] == [3, 3, 2, widened]
        np.testing.assert_array_equal(new_w[..., :channels], w)
        assert not new_w[..., channels:].any()
        assert new_b.tolist() == list(range(1, channels + 1)) + [0] * (widened - channels)
        assert g.nodes["b"]["output_shape"] == [widened]
        assert g.nodes["conv"]["output_shape"] == [1, 16, 16, widened]
        assert dict(g.nodes["conv_slice"]) == {
            "op": "slice", "input": "conv", "axes": [0, 1, 2, 3], "begin": [0, 0, 0, 0],
            "end": [0, 0, 0, channels], "output_shape": [1, 16, 16, channels]}
        assert list(g.successors("conv")) == ["conv_slice"] and list(g.successors("conv_slice")) == ["r"]
        assert g.nodes["r"]["x"] == "conv_slice" and list(g.nodes)[-1] == "conv_slice"
        # the slice of the widened convolution is what the narrow one gave
        x = np.random.default_rng(2).standard_normal([1, 16, 16, 2]).astype(np.float32)
        narrow = conv2d(x, w, np.arange(channels, dtype=np.float32) + 1)
        wide = conv2d(x, new_w, new_b)
        np.testing.assert_allclose(wide[..., :channels], narrow, rtol=1e-6)
        assert not wide[..., channels:].any()
        # a second run finds nothing
        again = snapshot(opt)
        opt.conv_padding_slice_optimization()
        assert snapshot(opt) == again

    def test_quantized_filter_keeps_its_type(self):
        layers, w = padded_conv(6, bias=False, filter_dtype=np.int8)
        layers[1][1]["quant_scale"] = np.float32([0.5])
        layers[1][1]["zero_point"] = np.int64([0])
        opt = build(layers, skip_optimizations=[])
        opt.conv_padding_slice_optimization()
        new_w = opt.tensor_dict["w"]
        assert new_w.dtype == np.int8 and new_w.shape == (3, 3, 2, 8)
        np.testing.assert_array_equal(new_w[..., :6], w)
        assert "bias" not in opt.ox_nx_graph.nodes["conv"] and "b" not in opt.ox_nx_graph
        assert opt.ox_nx_graph.nodes["w"]["quant_scale"].tolist() == [0.5]

    def test_pool_as_only_consumer_is_widened_too(self):
        layers, _ = padded_conv(30, consumers=(("pool", "max_pool"),))
        layers += [("r1", dict(op="relu", x="pool")), ("cat", dict(op="concat", values=["pool", "in", "pool"], axis=3))]
        layers[2] = ("b", const(np.ones(30, np.float32)))
        opt = build(layers, skip_optimizations=[])
        opt.ox_nx_graph.nodes["conv"]["output_shape"] = [1, 112, 112, 30]
        opt.ox_nx_graph.nodes["pool"]["output_shape"] = [1, 56, 56, 30]
        opt.conv_padding_slice_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["conv"]["output_shape"] == [1, 112, 112, 32]
        assert g.nodes["pool"]["output_shape"] == [1, 56, 56, 32]
        assert g.nodes["conv_slice"]["input"] == "pool"
        assert g.nodes["conv_slice"]["output_shape"] == [1, 56, 56, 30]
        assert list(g.successors("conv")) == ["pool"] and list(g.successors("pool")) == ["conv_slice"]
        assert list(g.successors("conv_slice")) == ["r1", "cat"]
        assert g.nodes["r1"]["x"] == "conv_slice"
        assert g.nodes["cat"]["values"] == ["conv_slice", "in", "conv_slice"]
        assert g.nodes["pool"]["input"] == "conv"

    def test_pool_among_several_consumers_reads_the_slice(self):
        layers, _ = padded_conv(6, consumers=(("pool", "avg_pool"), ("r", "relu")))
        opt = build(layers, skip_optimizations=[])
        opt.conv_padding_slice_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["pool"]["output_shape"] == [1, 8, 8, 6]
        assert g.nodes["pool"]["input"] == "conv_slice" and g.nodes["r"]["x"] == "conv_slice"
        assert list(g.successors("conv_slice")) == ["pool", "r"]

    @pytest.mark.parametrize(
        "case",
        ["transpose_conv", "depthwise", "graph_output", "shared_filter", "per_channel_filter"],
    )
    def test_left_alone(self, case):
        layers, _ = padded_conv(6)
        outputs = []
        if case == "transpose_conv":
            layers[3][1]["op"] = "transpose_conv"
        elif case == "depthwise":  # widening would change the channel groups
            layers[3][1]["groups"] = 2
        elif case == "graph_output":  # the output keeps its extents
            outputs = ["conv"]
        elif case == "shared_filter":
            layers.append(("other", dict(op="conv", input="in", filter="w", groups=1, output_shape=[1, 16, 16, 6])))
        elif case == "per_channel_filter":
            layers[1][1]["quant_scale"] = np.linspace(0.1, 0.6, 6).astype(np.float32)
        opt = build(layers, outputs=outputs, skip_optimizations=[])
        before = snapshot(opt)
        opt.conv_padding_slice_optimization()
        assert snapshot(opt) == before

    def test_pool_that_is_a_graph_output_keeps_its_extents(self):
        layers, _ = padded_conv(6, consumers=(("pool", "max_pool"),))
        opt = build(layers, outputs=["pool"], skip_optimizations=[])
        opt.conv_padding_slice_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["pool"]["output_shape"] == [1, 8, 8, 6] and g.nodes["pool"]["input"] == "conv_slice"


# ------------------------------------------------------------ linear to dense


class TestLinearToDense:
    def test_weights_transposed_and_kind_changed(self, capsys):
        b = np.array([[1, 2, 3], [4, 5, 6]], np.float32)
        opt = build([("a", dict(op="external", output_shape=[1, 3])), ("B", const(b)),
                     ("fc", dict(op="linear", A="a", B="B", activation="relu", output_shape=[1, 2])),
                     ("d", dict(op="dense", A="a", B="B2")), ("B2", const(np.ones([2, 3])))])
        held = opt.tensor_dict["B"]
        opt.linear_to_dense_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["fc"] == {"op": "dense", "A": "a", "B": "B", "activation": "relu", "output_shape": [1, 2]}
        assert opt.tensor_dict["B"].tolist() == [[1, 4], [2, 5], [3, 6]]
        assert g.nodes["B"]["output_shape"] == [3, 2]
        assert held.tolist() == [[1, 2, 3], [4, 5, 6]]
        assert opt.tensor_dict["B2"].shape == (2, 3)  # dense layers are not touched
        assert capsys.readouterr().out == ""

    def test_shared_or_computed_weights_stay_linear(self, capsys):
        opt = build([("a", dict(op="external")), ("B", const(np.ones([2, 3], np.float32))),
                     ("q", dict(op="dequant", x="a")),
                     ("fc1", dict(op="linear", A="a", B="B")), ("fc2", dict(op="linear", A="a", B="B")),
                     ("fc3", dict(op="linear", A="a", B="q"))])
        opt.linear_to_dense_optimization()
        assert [opt.ox_nx_graph.nodes[n]["op"] for n in ("fc1", "fc2", "fc3")] == ["linear"] * 3
        assert opt.tensor_dict["B"].shape == (2, 3)
        warning = "WARNING: Currently unable to modify linear to dense for filters that are shared or are not constants.\n"
        assert capsys.readouterr().out == warning * 3

    # A plug-in may write the axis as a NumPy integer.
    @pytest.mark.parametrize("axis", [0, np.int64(0), np.int32(-2)], ids=["int", "np.int64", "np.int32"])
    def test_per_channel_axis_follows_the_output_channels(self, axis):
        opt = build([("a", dict(op="external")),
                     ("B", const(np.ones([4, 3], np.int8), quant_scale=np.float32([1, 2, 3, 4]),
                                 zero_point=np.int64([0, 0, 0, 0]), quant_axis=axis)),
                     ("P", const(np.ones([4, 3], np.int8), quant_scale=np.float32([1]), zero_point=np.int64([0]),
                                 quant_axis=0)),
                     ("fc", dict(op="linear", A="a", B="B")), ("fc2", dict(op="linear", A="a", B="P"))])
        opt.linear_to_dense_optimization()
        assert opt.ox_nx_graph.nodes["B"]["quant_axis"] == 1
        assert opt.ox_nx_graph.nodes["P"]["quant_axis"] == 0  # one scale: nothing to renumber

    def test_converted_model_computes_the_same(self):
        opt = OrvaneOptimizer(str(FIXTURES / "unary_int8.tflite"))
        g = opt.ox_nx_graph
        fc = next(n for n in g if g.nodes[n]["op"] == "linear")
        weights = g.nodes[fc]["B"]
        before = opt.tensor_dict[weights].astype(np.int32)
        opt.linear_to_dense_optimization()
        assert g.nodes[fc]["op"] == "dense"
        after = opt.tensor_dict[weights].astype(np.int32)
        a = np.random.default_rng(3).integers(-128, 128, [1, before.shape[1]])
        np.testing.assert_array_equal(a @ after, a @ before.T)
        assert g.nodes[weights]["output_shape"] == list(after.shape)


# ------------------------------------------------- mean reduction to avg pool


def mean_graph(axes=(1, 2), out=(1, 1280), consumers=("fc",), **extra):
    layers = [("in", dict(op="external", output_shape=[1, 7, 7, 1280])),
              ("m", dict(op="mean_reduce", input="in", axes=list(axes), output_shape=list(out), **extra))]
    for c in consumers:
        layers.append((c, dict(op="relu", x="m")))
    return layers


class TestMeanToAvgPool:
    def test_rewrite(self, capsys):
        opt = build(mean_graph(format="nhwc"))
        opt.mean_reduce_to_avg_pool_optimization()
        g = opt.ox_nx_graph
        assert dict(g.nodes["m"]) == {"op": "avg_pool", "input": "in", "output_shape": [1, 1, 1, 1280],
                                       "format": "nhwc", "stride": [1, 1, 1, 1], "dilation": [1, 1, 1, 1],
                                       "size": [1, 7, 7, 1]}
        assert list(g.nodes)[-1] == "m_ov_avg_reshape"
        assert dict(g.nodes["m_ov_avg_reshape"]) == {"op": "reshape", "input": "m", "output_shape": [1, 1280]}
        assert g.nodes["fc"]["x"] == "m_ov_avg_reshape"
        assert list(g.successors("m")) == ["m_ov_avg_reshape"]
        assert list(g.successors("m_ov_avg_reshape")) == ["fc"]
        assert capsys.readouterr().out == ""
        # the whole-window pool then the reshape is the spatial mean
        x = np.random.default_rng(4).standard_normal([1, 7, 7, 1280])
        pooled = x.reshape(1, 1, 7, 1, 7, 1280).mean(axis=(2, 4)).reshape(1, 1, 1, 1280)
        np.testing.assert_allclose(pooled.reshape(1, 1280), x.mean(axis=(1, 2)))

    @pytest.mark.parametrize("outputs", [[], ["m"]])
    def test_output_layer_warns(self, outputs, capsys):
        opt = build(mean_graph(consumers=("fc",) if outputs else ()), outputs=outputs)
        before = snapshot(opt)
        opt.mean_reduce_to_avg_pool_optimization()
        assert snapshot(opt) == before
        assert capsys.readouterr().out == (
            "WARNING: Unable to change mean_reduce to avg_pool                     for an output layer.\n")

    @pytest.mark.parametrize("axes,out", [([2, 1], [1, 1280]), ([1, 2, 3], [1, 1280]), ([1, 2], [1, 1, 1, 1280])])
    def test_other_means_untouched(self, axes, out, capsys):
        opt = build(mean_graph(axes=axes, out=out))
        before = snapshot(opt)
        opt.mean_reduce_to_avg_pool_optimization()
        assert snapshot(opt) == before and capsys.readouterr().out == ""

    def test_consumers_and_quantization(self):
        layers = mean_graph(consumers=(), datatype=np.int8, quant_scale=np.float32([0.5]),
                            zero_point=np.int64([3]), quant_axis=0)
        layers += [("cat", dict(op="concat", values=["x", "m", "m"], axis=1)), ("x", dict(op="external")),
                   ("two", dict(op="add", x="m", y="m")),
                   ("m2", dict(op="mean_reduce", input="in", axes=[1, 2], output_shape=[1, 1280], datatype=np.int8)),
                   ("r2", dict(op="relu", x="m2"))]
        opt = build(layers)
        opt.mean_reduce_to_avg_pool_optimization()
        g = opt.ox_nx_graph
        r = dict(g.nodes["m_ov_avg_reshape"])
        assert list(r) == ["op", "input", "output_shape", "datatype", "quant_scale", "zero_point", "quant_axis"]
        assert r["datatype"] == np.int8 and r["quant_scale"].tolist() == [0.5] and r["zero_point"].tolist() == [3]
        assert dict(g.nodes["m2_ov_avg_reshape"]) == {"op": "reshape", "input": "m2", "output_shape": [1, 1280],
                                                      "datatype": np.int8}
        assert list(g.nodes)[-2:] == ["m_ov_avg_reshape", "m2_ov_avg_reshape"]
        assert g.nodes["cat"]["values"] == ["x", "m_ov_avg_reshape", "m_ov_avg_reshape"]
        assert g.nodes["two"]["x"] == g.nodes["two"]["y"] == "m_ov_avg_reshape"
        assert list(g.predecessors("two")) == ["m_ov_avg_reshape"]

    def test_global_average_pooling_of_a_converted_model(self):
        opt = OrvaneOptimizer(str(FIXTURES / "unary_int8.tflite"))
        g = opt.ox_nx_graph
        means = [n for n in g if g.nodes[n]["op"] == "mean_reduce"]
        source = {n: dict(g.nodes[n]) for n in means}
        opt.mean_reduce_to_avg_pool_optimization()
        for n in means:
            pool, reshape = g.nodes[n], g.nodes[n + "_ov_avg_reshape"]
            in_shape = g.nodes[source[n]["input"]]["output_shape"]
            assert pool["op"] == "avg_pool" and pool["size"] == [1, in_shape[1], in_shape[2], 1]
            assert reshape["output_shape"] == source[n]["output_shape"]
            assert reshape["quant_scale"].tolist() == source[n]["quant_scale"].tolist()
            assert list(g.successors(n)) == [n + "_ov_avg_reshape"]


# ----------------------------------------------------------- concat to resize


def form1_chain(src=(1, 8, 8, 16), out=None, axis1=3, axis2=2, values1=None, values2=None, rank=4, tag=""):
    """Source s, then concat c1 along axis 3, concat c2 along axis 2, reshape r;
    `tag` suffixes every name but the source's."""
    n, h, w, c = src
    out = list(out or [n, 2 * h, 2 * w, c])
    shape1 = [n, h, w, 2 * c][:rank]
    c1, c2, r = "c1" + tag, "c2" + tag, "r" + tag
    layers = [
        ("s", dict(op="external", output_shape=list(src))),
        (c1, dict(op="concat", values=values1 or ["s", "s"], axis=axis1, output_shape=shape1)),
        (c2, dict(op="concat", values=values2 or [c1, c1], axis=axis2, output_shape=[n, h, 2 * w, 2 * c])),
        (r, dict(op="reshape", input=c2, output_shape=out)),
        ("after" + tag, dict(op="relu", x=r)),
    ]
    return layers


def form2_chain(src=(1, 8, 8, 16), r1=None, r2=None, axis1=3, axis2=2, source_shape=None):
    n, h, w, c = src
    return [
        ("s", dict(op="external", output_shape=list(source_shape or src))),
        ("r1", dict(op="reshape", input="s", output_shape=list(r1 or [n, h, w, 1, c]))),
        ("c1", dict(op="concat", values=["r1", "r1"], axis=axis1, output_shape=[n, h, w, 2, c])),
        ("r2", dict(op="reshape", input="c1", output_shape=list(r2 or [n, h, 1, w, 2, c]))),
        ("c2", dict(op="concat", values=["r2", "r2"], axis=axis2, output_shape=[n, h, 2, w, 2, c])),
        ("r", dict(op="reshape", input="c2", output_shape=[n, 2 * h, 2 * w, c])),
        ("after", dict(op="relu", x="r")),
    ]


def nearest_2x(x):
    return x.repeat(2, axis=1).repeat(2, axis=2)


class TestConcatToResize:
    def test_both_patterns_are_nearest_upsampling(self):
        x = np.random.default_rng(5).standard_normal([2, 4, 6, 3])
        n, h, w, c = x.shape
        c1 = np.concatenate([x, x], axis=3)
        form1 = np.concatenate([c1, c1], axis=2).reshape(n, 2 * h, 2 * w, c)
        r1 = x.reshape(n, h, w, 1, c)
        r2 = np.concatenate([r1, r1], axis=3).reshape(n, h, 1, w, 2, c)
        form2 = np.concatenate([r2, r2], axis=2).reshape(n, 2 * h, 2 * w, c)
        np.testing.assert_array_equal(form1, nearest_2x(x))
        np.testing.assert_array_equal(form2, nearest_2x(x))

    @pytest.mark.parametrize("form,layers,removed", [
        (1, form1_chain(), ["c1", "c2"]),
        (1, form1_chain(src=(1, 4, 6, 3)), ["c1", "c2"]),
        (2, form2_chain(), ["r1", "c1", "r2", "c2"]),
        (2, form2_chain(src=(2, 3, 5, 4)), ["r1", "c1", "r2", "c2"]),
    ])
    def test_collapse(self, form, layers, removed):
        opt = build(layers)
        getattr(opt, f"concat_to_resize_optimization_form{form}")()
        g = opt.ox_nx_graph
        assert list(g.nodes) == ["s", "r", "after"]
        src = g.nodes["s"]["output_shape"]
        n, h, w, c = src
        assert dict(g.nodes["r"]) == {"op": "resize", "input": "s", "output_shape": [n, 2 * h, 2 * w, c],
                                       "mode": 0, "align_corners": False, "half_pixel_centers": False}
        assert list(g.edges) == [("s", "r"), ("r", "after")]
        before = snapshot(opt)
        getattr(opt, f"concat_to_resize_optimization_form{form}")()
        assert snapshot(opt) == before

    @pytest.mark.parametrize("layers,edges_extra", [
        (form1_chain(out=[1, 24, 16, 16]), []),
        (form1_chain(axis1=2), []),
        (form1_chain(axis2=1), []),
        (form1_chain(values1=["s", "x"]), []),
        (form1_chain(values1=["s", "s", "s"]), []),
        (form1_chain(rank=3), []),
        (form1_chain(out=[1, 16, 16, 16, 1]), []),  # a resize of a different rank than its source
        (form1_chain(), [("c1", "after")]),
        (form1_chain(), [("c2", "after")]),
    ])
    def test_form1_non_matches(self, layers, edges_extra):
        layers = layers + [("x", dict(op="external", output_shape=[1, 8, 8, 16]))]
        opt = build(layers)
        for u, v in edges_extra:
            opt.ox_nx_graph.add_edge(u, v)
        before = snapshot(opt)
        opt.concat_to_resize_optimization_form1()
        opt.concat_to_resize_optimization_form2()
        assert snapshot(opt) == before

    @pytest.mark.parametrize("layers,extra", [
        (form2_chain(r1=[1, 8, 8, 16, 1]), None),
        (form2_chain(r2=[1, 8, 8, 1, 2, 16]), None),
        (form2_chain(axis1=2), None),
        (form2_chain(axis2=3), None),
        (form2_chain(source_shape=[1, 8, 16]), None),
        (form2_chain(source_shape=[1, 8, 8, 16, 1]), None),
        (form2_chain(), "r1"), (form2_chain(), "c1"), (form2_chain(), "r2"), (form2_chain(), "c2"),
    ])
    def test_form2_non_matches(self, layers, extra):
        opt = build(layers)
        if extra:
            opt.ox_nx_graph.add_edge(extra, "after")
        before = snapshot(opt)
        opt.concat_to_resize_optimization_form2()
        opt.concat_to_resize_optimization_form1()
        assert snapshot(opt) == before

    def test_two_chains_from_one_source_and_quantization(self):
        quant = dict(datatype=np.int8, quant_scale=np.float32([0.25]), zero_point=np.int64([-1]), quant_axis=0)
        layers = form1_chain()
        layers[3][1].update(quant)
        layers += form1_chain(tag="b")[1:]
        opt = build(layers)
        opt.concat_to_resize_optimization_form1()
        g = opt.ox_nx_graph
        assert list(g.successors("s")) == ["r", "rb"]
        assert list(g.nodes) == ["s", "r", "after", "rb", "afterb"]
        r = g.nodes["r"]
        assert r["op"] == "resize" and r["datatype"] == np.int8 and r["quant_scale"].tolist() == [0.25]
        assert r["zero_point"].tolist() == [-1] and r["quant_axis"] == 0

    def test_constant_source_and_intermediate_output(self):
        layers = form1_chain()
        layers[0] = ("s", const(np.zeros([1, 8, 8, 16], np.float32)))
        opt = build(layers)
        opt.concat_to_resize_optimization_form1()
        assert opt.ox_nx_graph.nodes["r"]["op"] == "resize"
        # an intermediate layer the model outputs must stay a layer
        opt = build(form1_chain(), outputs=["c2"])
        opt.concat_to_resize_optimization_form1()
        assert "c2" in opt.ox_nx_graph and opt.ox_nx_graph.nodes["r"]["op"] == "reshape"


# ------------------------------------------------- transpose and reshape chains


class TestTransposeToReshape:
    @pytest.mark.parametrize("axes,shape,becomes_reshape", [
        ([0, 1, 2, 3], [1, 4, 5, 6], True),
        ([0, 3, 1, 2], [1, 8, 1, 1], True),
        ([0, 2, 1], [1, 4, 5], False),
        ([1, 0, 2], [1, 1, 6], True),
        # swaps a 4 x 3 matrix: a reshape would keep the input order
        ([2, 1, 0], [3, 4, 1], False),
        ([0, 2, 3, 1], [1, 1, 1, 7], True),
    ])
    def test_cases(self, axes, shape, becomes_reshape):
        rec = dict(op="transpose", input="in", axes=axes, output_shape=shape, datatype=np.int8,
                   quant_scale=np.float32([0.1]), zero_point=np.int64([2]))
        opt = build([("in", dict(op="external")), ("t", rec), ("r", dict(op="relu", x="t"))], outputs=["t"])
        opt.replace_transpose_reshape_optimization()
        got = dict(opt.ox_nx_graph.nodes["t"])
        if becomes_reshape:
            assert list(got) == ["op", "input", "output_shape", "datatype", "quant_scale", "zero_point"]
            assert got["op"] == "reshape" and got["output_shape"] == shape and "shape" not in got
        else:
            assert got["op"] == "transpose" and got["axes"] == axes
        assert opt.orig_outputs == ["t"] and list(opt.ox_nx_graph.edges) == [("in", "t"), ("t", "r")]

    @pytest.mark.parametrize("rank", [2, 3, 4])
    def test_every_rewrite_keeps_the_values(self, rank):
        rng = np.random.default_rng(rank)
        extents = [[1, 1, 3, 1][:rank], [2, 1, 1, 1][:rank], [1, 5, 1, 4][:rank], [3, 1, 2, 1][:rank]]
        for in_shape in extents:
            for axes in itertools.permutations(range(rank)):
                out_shape = [in_shape[a] for a in axes]
                opt = build([("in", dict(op="external")),
                             ("t", dict(op="transpose", input="in", axes=list(axes), output_shape=out_shape))])
                opt.replace_transpose_reshape_optimization()
                x = rng.standard_normal(in_shape)
                same = np.array_equal(np.transpose(x, axes).ravel(), x.ravel())
                rewritten = opt.ox_nx_graph.nodes["t"]["op"] == "reshape"
                moved_non_unit = sum(1 for d, a in enumerate(axes) if a != d and out_shape[d] != 1)
                assert rewritten == (same and moved_non_unit <= 1), (in_shape, axes)


def reshape_chain(n=3, consumer="relu"):
    layers = [("in", dict(op="external", output_shape=[1, 24]))]
    prev = "in"
    for i in range(1, n + 1):
        layers.append((f"r{i}", dict(op="reshape", input=prev, output_shape=[1, 24 // i, i])))
        prev = f"r{i}"
    layers.append(("end", dict(op=consumer, x=prev, input=prev)))
    return layers


class TestReshapeChains:
    def test_reshape_freed_by_a_later_removal_goes_too(self):
        # x also feeds c directly, so it has one consumer only once r is gone.
        layers = [("in", dict(op="external", output_shape=[1, 24])),
                  ("x", dict(op="reshape", input="in", output_shape=[2, 12])),
                  ("r", dict(op="reshape", input="x", output_shape=[3, 8])),
                  ("c", dict(op="reshape", input="r", output_shape=[4, 6])),
                  ("end", dict(op="relu", x="c"))]
        edges = [("in", "x"), ("x", "r"), ("x", "c"), ("r", "c"), ("c", "end")]
        opt = build(layers, edges=edges)
        opt.remove_additional_reshape_optimization()
        g = opt.ox_nx_graph
        assert list(g.nodes) == ["in", "c", "end"] and g.nodes["c"]["input"] == "in"
        assert list(g.edges) == [("in", "c"), ("c", "end")]

    def test_chain_collapses_into_its_last_member(self):
        layers = reshape_chain()
        layers[1][1].update(quant_scale=np.float32([0.5]), zero_point=np.int64([1]))
        opt = build(layers, outputs=["r3"])
        opt.remove_additional_reshape_optimization()
        g = opt.ox_nx_graph
        assert list(g.nodes) == ["in", "r3", "end"]
        assert dict(g.nodes["r3"]) == {"op": "reshape", "input": "in", "output_shape": [1, 8, 3]}
        assert list(g.edges) == [("in", "r3"), ("r3", "end")]
        assert opt.orig_outputs == ["r3"]

    def test_kept_reshapes(self):
        # two reshape consumers
        layers = reshape_chain(1) + [("x", dict(op="reshape", input="r1")), ("y", dict(op="reshape", input="r1"))]
        opt = build(layers[:2] + layers[3:])
        before = snapshot(opt)
        opt.remove_additional_reshape_optimization()
        assert snapshot(opt) == before
        # a consumer of another kind
        for kind in ("conv", "transpose", "relu"):
            opt = build(reshape_chain(1, consumer=kind))
            before = snapshot(opt)
            opt.remove_additional_reshape_optimization()
            assert snapshot(opt) == before
        # a graph output stays a layer
        opt = build(reshape_chain(2), outputs=["r1"])
        opt.remove_additional_reshape_optimization()
        assert "r1" in opt.ox_nx_graph and opt.ox_nx_graph.nodes["r2"]["input"] == "r1"

    def test_transposes_made_reshapes_join_the_chain(self):
        opt = build([("in", dict(op="external")),
                     ("t", dict(op="transpose", input="in", axes=[0, 2, 1], output_shape=[1, 1, 8])),
                     ("r", dict(op="reshape", input="t", output_shape=[8])), ("out", dict(op="relu", x="r"))])
        opt.replace_transpose_reshape_optimization()
        opt.remove_additional_reshape_optimization()
        assert list(opt.ox_nx_graph.nodes) == ["in", "r", "out"] and opt.ox_nx_graph.nodes["r"]["input"] == "in"


# ---------------------------------------------------------------- concat split


def wide_concat(count, axis=3, extra=None, names=None):
    names = names or [f"L{i}" for i in range(count)]
    layers = [(n, dict(op="external", output_shape=[1, 8, 8, 4])) for n in dict.fromkeys(names)]
    layers.append(("X", dict(op="concat", values=names, axis=axis, output_shape=[1, 8, 8, 4 * count],
                             activation="relu", **(extra or {}))))
    return layers


class TestConcatSplit:
    @pytest.mark.parametrize("count,expected", [
        (16, None),
        (17, ["X_split_0", "L16"]),
        (32, ["X_split_0", "X_split_1"]),
        (33, ["X_split_0", "X_split_1", "L32"]),
        (40, ["X_split_0", "X_split_1", "X_split_2"]),
        (300, ["X_split_0_split_0", "X_split_1_split_1"]),
        (257, ["X_split_0_split_0", "L256"]),
    ])
    def test_groups(self, count, expected):
        opt = build(wide_concat(count))
        before = snapshot(opt)
        opt.concat_n_split_optimization()
        g = opt.ox_nx_graph
        if expected is None:
            assert snapshot(opt) == before
            return
        assert g.nodes["X"]["values"] == expected
        assert sorted(g.predecessors("X")) == sorted(expected)
        assert g.nodes["X"]["output_shape"] == [1, 8, 8, 4 * count] and g.nodes["X"]["activation"] == "relu"

        # every concat holds at most 16 inputs, and flattening the tree gives the inputs back in order
        def leaves(name):
            rec = g.nodes[name]
            if rec["op"] != "concat":
                return [name]
            assert len(rec["values"]) <= 16
            assert sorted(g.predecessors(name)) == sorted(set(rec["values"]))
            return [leaf for v in rec["values"] for leaf in leaves(v)]

        assert leaves("X") == [f"L{i}" for i in range(count)]
        for n in g:
            rec = g.nodes[n]
            if n != "X" and rec["op"] == "concat":
                assert rec["output_shape"] == [1, 8, 8, 4 * len(leaves(n))]
                assert list(rec) == ["op", "values", "axis", "output_shape"]

    def test_worked_example(self):
        opt = build(wide_concat(40))
        opt.concat_n_split_optimization()
        g = opt.ox_nx_graph
        assert list(g.nodes)[-3:] == ["X_split_0", "X_split_1", "X_split_2"]
        assert [g.nodes[f"X_split_{i}"]["output_shape"] for i in range(3)] == [[1, 8, 8, 64], [1, 8, 8, 64],
                                                                                [1, 8, 8, 32]]
        assert g.nodes["X_split_2"]["values"] == [f"L{i}" for i in range(32, 40)]

    def test_negative_axis_taken_name_and_quantization(self):
        quant = dict(datatype=np.int8, quant_scale=np.float32([0.5]), zero_point=np.int64([0]), quant_axis=0)
        layers = wide_concat(17, axis=-1, extra=quant) + [("X_split_0", dict(op="external"))]
        opt = build(layers)
        opt.concat_n_split_optimization()
        g = opt.ox_nx_graph
        new = dict(g.nodes["X_split_0_split_0"])
        assert new["output_shape"] == [1, 8, 8, 64] and new["axis"] == -1
        assert list(new) == ["op", "values", "axis", "output_shape", "datatype", "quant_scale", "zero_point",
                             "quant_axis"]
        assert new["datatype"] == np.int8 and new["quant_scale"].tolist() == [0.5]
        assert g.nodes["X_split_0"] == {"op": "external"}

    def test_repeated_inputs(self):
        names = [f"L{i}" for i in range(16)] + ["L0"]
        opt = build(wide_concat(17, names=names))
        opt.concat_n_split_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["X"]["values"] == ["X_split_0", "L0"]
        assert list(g.successors("L0")) == ["X_split_0", "X"]
        names = ["A"] * 17
        opt = build(wide_concat(17, names=names))
        opt.concat_n_split_optimization()
        assert list(opt.ox_nx_graph.successors("A")) == ["X_split_0", "X"]


# ------------------------------------------------------------ sigmoid expansion


class TestSigmoidExpansion:
    def test_expansion(self):
        quant = dict(datatype=np.int8, quant_scale=np.float32([1 / 256]), zero_point=np.int64([-128]), quant_axis=0)
        layers = [("I", dict(op="external", output_shape=[1, 8, 8, 16], quant_scale=np.float32([0.1]))),
                  ("other", dict(op="relu", x="I")),
                  ("S", dict(op="sigmoid", x="I", output_shape=[1, 8, 8, 16], **quant)),
                  ("use", dict(op="relu", x="S"))]
        opt = build(layers, outputs=["S"])
        opt.sigmoid_expansion_optimization()
        g = opt.ox_nx_graph
        p = "S_ov_sig_expand_"
        assert list(g.nodes) == ["I", "other", "S", "use"] + [p + s for s in ("dequant", "exp", "one", "add", "div")]
        f32 = dict(datatype=np.float32, output_shape=[1, 8, 8, 16])
        assert dict(g.nodes[p + "dequant"]) == dict(op="dequant", x="I", **f32)
        assert dict(g.nodes[p + "exp"]) == dict(op="exp", x=p + "dequant", **f32)
        assert dict(g.nodes[p + "one"]) == dict(op="constant", datatype=np.float32, output_shape=[1])
        assert dict(g.nodes[p + "add"]) == dict(op="add", x=p + "exp", y=p + "one", **f32)
        assert dict(g.nodes[p + "div"]) == dict(op="div", x=p + "exp", y=p + "add", **f32)
        assert list(dict(g.nodes[p + "div"])) == ["op", "x", "y", "datatype", "output_shape"]
        one = opt.tensor_dict[p + "one"]
        assert one.dtype == np.float32 and one.shape == (1,) and one.tolist() == [1.0]
        s = dict(g.nodes["S"])
        assert s["op"] == "quant" and s["x"] == p + "div" and s["datatype"] == np.int8
        assert s["quant_scale"].tolist() == [1 / 256] and s["zero_point"].tolist() == [-128]
        assert list(g.predecessors("S")) == [p + "div"] and list(g.successors("S")) == ["use"]
        assert list(g.successors("I")) == ["other", p + "dequant"]
        assert list(g.predecessors(p + "div")) == [p + "exp", p + "add"]
        assert opt.orig_outputs == ["S"]
        # exp(v) / (exp(v) + 1) is the logistic function
        v = np.linspace(-8, 8, 33, dtype=np.float32)
        e = np.exp(v)
        np.testing.assert_allclose(e / (e + one), 1 / (1 + np.exp(-v)), rtol=1e-6)

    def test_chain_of_two_and_unquantized(self):
        layers = [("I", dict(op="external")),
                  ("S1", dict(op="sigmoid", x="I", output_shape=[4], quant_scale=np.float32([]))),
                  ("F", dict(op="sigmoid", x="S1", output_shape=[4])),
                  ("S2", dict(op="sigmoid", x="F", output_shape=[4], quant_scale=np.float32([0.1])))]
        opt = build(layers)
        opt.sigmoid_expansion_optimization()
        g = opt.ox_nx_graph
        assert g.nodes["F"]["op"] == "sigmoid" and g.nodes["F"]["x"] == "S1"
        assert g.nodes["S1"]["op"] == g.nodes["S2"]["op"] == "quant"
        assert g.nodes["S2_ov_sig_expand_dequant"]["x"] == "F"
        assert list(g.nodes)[4] == "S1_ov_sig_expand_dequant" and list(g.nodes)[9] == "S2_ov_sig_expand_dequant"
        before = snapshot(opt)
        opt.sigmoid_expansion_optimization()
        assert snapshot(opt) == before

    def test_quantized_sigmoid_of_a_converted_model(self):
        opt = OrvaneOptimizer(str(FIXTURES / "arith_int8.tflite"))
        g = opt.ox_nx_graph
        sigmoid = next(n for n in g if g.nodes[n]["op"] == "sigmoid")
        rec = dict(g.nodes[sigmoid])
        opt.sigmoid_expansion_optimization()
        assert g.nodes[sigmoid]["op"] == "quant"
        dequant = g.nodes[sigmoid + "_ov_sig_expand_dequant"]
        assert dequant["x"] == rec["x"]
        # the dequantization reads a layer that carries its own quantization
        assert "quant_scale" in g.nodes[rec["x"]] and "zero_point" in g.nodes[rec["x"]]
        assert g.nodes[sigmoid]["quant_scale"].tolist() == rec["quant_scale"].tolist()


# ------------------------------------------------------------ constant squishing


class TestSquishConstants:
    @pytest.mark.parametrize("shape,consumers,result", [
        ([1, 1, 1, 64], ["mul"], [64]),
        ([1, 1], ["add", "sub"], [1]),
        ([], ["div"], [1]),
        ([1, 1, 5], [], [5]),
        ([64], ["mul"], None),
        ([2, 3], ["mul"], None),
        ([1, 1, 1, 64], ["mul", "concat"], None),
        ([1, 1, 1, 64], ["conv"], None),
        # [64] would broadcast along the last axis, not the second
        ([1, 64, 1, 1], ["mul"], None),
    ])
    def test_cases(self, shape, consumers, result):
        value = np.arange(int(np.prod(shape)), dtype=np.int16).reshape(shape)
        layers = [("in", dict(op="external", output_shape=[1, 64, 1, 64])), ("c", const(value))]
        for i, op in enumerate(consumers):
            layers.append((f"u{i}", dict(op=op, x="in", y="c", values=["in", "c"], filter="f", output_shape=[1])))
        opt = build(layers)
        opt.squish_constants_optimization()
        got = opt.tensor_dict["c"]
        if result is None:
            assert got.shape == tuple(shape) and opt.ox_nx_graph.nodes["c"]["output_shape"] == shape
            return
        assert got.shape == tuple(result) and got.dtype == np.int16
        assert opt.ox_nx_graph.nodes["c"]["output_shape"] == result
        np.testing.assert_array_equal(got, value.ravel())
        # the squished constant broadcasts against the activation as before
        x = np.ones([1, 3, 3] + ([shape[-1]] if shape else [1]))
        np.testing.assert_array_equal(x * got, x * value)
        again = snapshot(opt)
        opt.squish_constants_optimization()
        assert snapshot(opt) == again

    def test_conv_filter_is_never_squished(self):
        layers = [("in", dict(op="external")), ("w", const(np.ones([1, 1, 1, 8], np.float32))),
                  ("conv", dict(op="conv", input="in", filter="w", output_shape=[1])),
                  ("m", dict(op="mul", x="in", y="w", output_shape=[1]))]
        opt = build(layers, edges=[("in", "conv"), ("in", "m"), ("w", "m")])
        opt.squish_constants_optimization()
        assert opt.tensor_dict["w"].shape == (1, 1, 1, 8)
