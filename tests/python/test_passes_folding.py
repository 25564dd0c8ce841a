"""Graph folding passes: constants combined, shared weights split, element-wise
patterns rewritten, and batch normalization, multiplications, biases, paddings and
activations folded into convolution and matrix layers. NumPy computes what the
graph computed before a fold; the folded graph must compute the same."""

import os

import numpy as np
import pytest

from orvane_ovm import _core
from orvane_ovm import optimizer as opt_mod

OrvaneOptimizer = opt_mod.OrvaneOptimizer

REF_KEYS = ("x", "y", "input", "filter", "bias", "A", "B", "scales", "mean", "variance",
            "offset", "scale", "epsilon")
FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")


def build(layers, outputs=(), inputs=("in",)):
    """An optimizer over the layers; every input reference gets its edge, in layer order."""
    g = _core.LayerGraph()
    for name, attrs in layers:
        g.add_node(name, **attrs)
    for name, attrs in layers:
        for key in REF_KEYS:
            ref = attrs.get(key)
            if key == "epsilon" and attrs.get("op") != "batch_normalization":
                continue
            if isinstance(ref, str) and ref in g:
                g.add_edge(ref, name)
    return OrvaneOptimizer._from_graph(g, list(inputs), list(outputs))


def const(value, dtype=np.float32, **extra):
    value = np.asarray(value, dtype)
    return {"op": "constant", "np_tensor": value, "output_shape": list(value.shape) or [1], **extra}


def snapshot(o):
    g = o.ox_nx_graph
    return ({n: dict(g.nodes[n]) for n in g}, list(g.edges),
            {k: np.array(v) for k, v in o.tensor_dict.items()}, dict(o.relabeled_names))


def assert_unchanged(o, before):
    recs, edges, tensors, relabeled = snapshot(o)
    assert recs.keys() == before[0].keys()
    for n in recs:
        assert list(recs[n]) == list(before[0][n]), n
        for key, value in recs[n].items():
            old = before[0][n][key]
            if isinstance(value, np.ndarray):
                np.testing.assert_array_equal(value, old)
            else:
                assert value == old and type(value) is type(old), (n, key)
    assert edges == before[1]
    assert tensors.keys() == before[2].keys()
    for k in tensors:
        np.testing.assert_array_equal(tensors[k], before[2][k])
    assert relabeled == before[3]


def assert_consistent(o):
    """Every input reference has its edge and every edge its reference."""
    g = o.ox_nx_graph
    for n in g:
        a = g.nodes[n]
        refs = set()
        for key in REF_KEYS:
            if isinstance(a.get(key), str) and not (key == "epsilon" and a.get("op") != "batch_normalization"):
                refs.add(a[key])
        refs |= set(a.get("values") or [])
        assert refs == set(g.predecessors(n)), n
    for name in o.orig_outputs:
        assert name in g


# ----------------------------------------------------------------- numpy models of layers


def conv1x1(x, w, b, groups):
    """A 1x1 convolution: [H, W, in, C] filters for groups 1, [H, W, C, in/groups] otherwise."""
    if groups == 1:
        out = x @ w[0, 0]
    else:
        c = w.shape[2]
        per = w.shape[3]
        out = np.stack([x[..., (j // (c // groups)) * per:(j // (c // groups) + 1) * per] @ w[0, 0, j]
                        for j in range(c)], axis=-1)
    return out + b


def conv_layer(name="conv", cin=4, cout=4, groups=1, bias="b", rng=None, extra=None):
    rng = rng or np.random.default_rng(0)
    shape = [1, 1, cin, cout] if groups == 1 else [1, 1, cout, cin // groups]
    layers = [
        ("in", {"op": "external", "output_shape": [1, 5, 5, cin]}),
        ("w", const(rng.standard_normal(shape))),
    ]
    rec = {"op": "conv", "input": "in", "filter": "w", "groups": groups, "stride": [1, 1],
           "dilation": [1, 1], "output_shape": [1, 5, 5, cout], **(extra or {})}
    if bias:
        layers.append((bias, const(rng.standard_normal(cout))))
        rec["bias"] = bias
    layers.append((name, rec))
    return layers


def conv_output(o, x, name="conv"):
    g, t = o.ox_nx_graph, o.tensor_dict
    a = g.nodes[name]
    b = t[a["bias"]] if isinstance(a.get("bias"), str) else 0.0
    return conv1x1(x, t[a["filter"]], b, a["groups"])


# ----------------------------------------------------------------- batch normalization into conv


def bn_layers(c, rng, eps_dtype=np.float32, name="bn", x="conv"):
    return [
        ("mean", const(rng.standard_normal(c))),
        ("var", const(rng.random(c) + 0.5)),
        ("gamma", const(rng.standard_normal(c))),
        ("beta", const(rng.standard_normal(c))),
        ("eps", const([1e-3], eps_dtype)),
        (name, {"op": "batch_normalization", "input": x, "mean": "mean", "variance": "var",
                "scale": "gamma", "offset": "beta", "epsilon": "eps", "output_shape": [1, 5, 5, c]}),
    ]


def batchnorm(y, t):
    return (y - t["mean"]) / np.sqrt(t["var"] + t["eps"]) * t["gamma"] + t["beta"]


class TestConvBatchnorm:
    @pytest.mark.parametrize("cin,cout,groups", [(4, 6, 1), (6, 6, 6), (4, 6, 2)])
    def test_folded_conv_computes_the_normalized_output(self, cin, cout, groups):
        rng = np.random.default_rng(1)
        layers = conv_layer(cin=cin, cout=cout, groups=groups, rng=rng) + bn_layers(cout, rng) + [
            ("out", {"op": "relu", "x": "bn", "output_shape": [1, 5, 5, cout]})]
        o = build(layers, outputs=["out"])
        x = rng.standard_normal((1, 5, 5, cin)).astype(np.float32)
        expected = batchnorm(conv_output(o, x), dict(o.tensor_dict))
        o.conv_batchnorm_folding_optimization()
        g = o.ox_nx_graph
        for gone in ("bn", "mean", "var", "gamma", "beta", "eps"):
            assert gone not in g
        assert g.nodes["out"]["x"] == "conv" and list(g.successors("conv")) == ["out"]
        assert o.relabeled_names == {"bn": "conv"}
        assert o.tensor_dict["w"].dtype == np.float32 and o.tensor_dict["b"].dtype == np.float32
        np.testing.assert_allclose(conv_output(o, x), expected, rtol=1e-5, atol=1e-5)
        assert_consistent(o)

    def test_3x3_filter_equals_product_with_diagonal_matrix(self):
        rng = np.random.default_rng(2)
        w = rng.standard_normal((3, 3, 16, 32)).astype(np.float32)
        layers = [("in", {"op": "external"}), ("w", const(w)), ("b", const(np.zeros(32))),
                  ("conv", {"op": "conv", "input": "in", "filter": "w", "bias": "b", "groups": 1,
                            "output_shape": [1, 28, 28, 32]})] + bn_layers(32, rng)
        o = build(layers)
        t = {k: np.array(v) for k, v in o.tensor_dict.items()}
        o.conv_batchnorm_folding_optimization()
        s = np.sqrt(t["var"] + t["eps"])
        f = t["gamma"] / s
        np.testing.assert_array_equal(o.tensor_dict["w"], np.matmul(w.reshape(-1, 32), np.diag(f)).reshape(w.shape))
        np.testing.assert_array_equal(o.tensor_dict["b"], t["b"] * f + (t["beta"] - t["gamma"] * (t["mean"] / s)))

    def test_float64_epsilon_promotes(self):
        rng = np.random.default_rng(3)
        o = build(conv_layer(rng=rng) + bn_layers(4, rng, eps_dtype=np.float64))
        o.conv_batchnorm_folding_optimization()
        assert o.tensor_dict["w"].dtype == np.float64 and o.tensor_dict["b"].dtype == np.float64

    def test_normalization_output_hands_its_name_to_the_conv(self):
        rng = np.random.default_rng(4)
        o = build(conv_layer(rng=rng) + bn_layers(4, rng), outputs=["bn"])
        o.conv_batchnorm_folding_optimization()
        g = o.ox_nx_graph
        assert "conv" not in g and list(g)[-1] == "bn" and g.nodes["bn"]["op"] == "conv"
        assert o.relabeled_names == {"bn": "conv"} and o.orig_outputs == ["bn"]
        assert_consistent(o)

    def test_conv_without_bias_gets_one(self):
        rng = np.random.default_rng(5)
        o = build(conv_layer(rng=rng, bias=None) + bn_layers(4, rng))
        x = rng.standard_normal((1, 5, 5, 4)).astype(np.float32)
        expected = batchnorm(conv_output(o, x), dict(o.tensor_dict))
        o.conv_batchnorm_folding_optimization()
        assert o.ox_nx_graph.nodes["conv"]["bias"] == "conv_bias"
        np.testing.assert_allclose(conv_output(o, x), expected, rtol=1e-5, atol=1e-5)
        assert_consistent(o)

    @pytest.mark.parametrize("case", ["non_square", "two_consumers", "shared_filter", "shared_bias",
                                      "activation", "int8", "conv_is_output"])
    def test_left_alone(self, case):
        rng = np.random.default_rng(6)
        layers = conv_layer(rng=rng, extra={
            "non_square": {"output_shape": [1, 5, 7, 4]},
            "activation": {"activation": "relu"},
            "int8": {"datatype": np.int8}}.get(case)) + bn_layers(4, rng)
        outputs = ["bn"]
        if case == "two_consumers":
            layers.append(("other", {"op": "relu", "x": "conv"}))
        if case == "shared_filter":
            layers.append(("other", {"op": "conv", "input": "in", "filter": "w", "groups": 1}))
        if case == "shared_bias":
            layers.append(("other", {"op": "add", "x": "in", "y": "b"}))
        if case == "conv_is_output":
            outputs = ["conv", "bn"]
        o = build(layers, outputs=outputs)
        before = snapshot(o)
        o.conv_batchnorm_folding_optimization()
        assert_unchanged(o, before)

    def test_parameter_read_by_another_layer_stays(self):
        rng = np.random.default_rng(7)
        layers = conv_layer(rng=rng) + bn_layers(4, rng) + [("other", {"op": "add", "x": "in", "y": "mean"})]
        o = build(layers)
        o.conv_batchnorm_folding_optimization()
        assert "bn" not in o.ox_nx_graph and "mean" in o.ox_nx_graph
        assert list(o.ox_nx_graph.successors("mean")) == ["other"]


# ----------------------------------------------------------------- multiplication into conv


class TestConvMul:
    # groups as a NumPy integer is what plug-ins often write
    @pytest.mark.parametrize("cin,cout,groups", [(4, 6, 1), (6, 6, 6), (4, 6, 2), (4, 6, np.int64(1))])
    @pytest.mark.parametrize("conv_first", [True, False])
    def test_folded_conv_computes_the_product(self, cin, cout, groups, conv_first):
        rng = np.random.default_rng(10)
        x_key, y_key = ("conv", "m") if conv_first else ("m", "conv")
        layers = conv_layer(cin=cin, cout=cout, groups=groups, rng=rng) + [
            ("m", const(rng.standard_normal(cout))),
            ("mul", {"op": "mul", "x": x_key, "y": y_key}),
            ("out", {"op": "relu", "x": "mul"})]
        o = build(layers)
        x = rng.standard_normal((1, 5, 5, cin)).astype(np.float32)
        expected = conv_output(o, x) * o.tensor_dict["m"]
        o.conv_mul_fold_optimization()
        g = o.ox_nx_graph
        assert "mul" not in g and "m" not in g and g.nodes["out"]["x"] == "conv"
        assert o.relabeled_names == {}
        np.testing.assert_allclose(conv_output(o, x), expected, rtol=1e-5, atol=1e-5)
        assert "m" in o.tensor_dict  # a deleted constant's value stays
        assert_consistent(o)

    def test_zero_bias_stays_untouched_and_filter_matches_numpy(self):
        rng = np.random.default_rng(11)
        layers = conv_layer(rng=rng, bias=None) + [("b", const(np.zeros(4)))]
        layers[-2][1]["bias"] = "b"
        layers += [("m", const([1, 2, 3, 4])), ("mul", {"op": "mul", "x": "conv", "y": "m"})]
        o = build(layers, outputs=["mul"])
        w = np.array(o.tensor_dict["w"])
        b = o.tensor_dict["b"]
        o.conv_mul_fold_optimization()
        np.testing.assert_array_equal(o.tensor_dict["w"], w * np.float32([1, 2, 3, 4]))
        assert o.tensor_dict["b"] is b or np.array_equal(o.tensor_dict["b"], np.zeros(4))
        g = o.ox_nx_graph
        assert "conv" not in g and list(g)[-1] == "mul" and g.nodes["mul"]["op"] == "conv"
        assert_consistent(o)

    @pytest.mark.parametrize("multiplier", [[2.0], [[[[1, 2, 3, 4]]]], 2.0, [[1], [2], [3], [4]]])
    def test_multiplier_not_one_per_channel_is_left(self, multiplier):
        rng = np.random.default_rng(12)
        o = build(conv_layer(rng=rng) + [("m", const(multiplier)), ("mul", {"op": "mul", "x": "conv", "y": "m"})])
        before = snapshot(o)
        o.conv_mul_fold_optimization()
        assert_unchanged(o, before)

    @pytest.mark.parametrize("case", ["shared_filter", "int8", "self", "activation", "conv_is_output",
                                      "shared_nonzero_bias", "not_constant"])
    def test_left_alone(self, case):
        rng = np.random.default_rng(13)
        layers = conv_layer(rng=rng, extra={"int8": {"datatype": np.int8},
                                            "activation": {"activation": "relu6"}}.get(case))
        layers += [("m", const(np.ones(4)) if case != "not_constant" else {"op": "external"}),
                   ("mul", {"op": "mul", "x": "conv", "y": "conv" if case == "self" else "m"})]
        if case == "shared_filter":
            layers.append(("other", {"op": "conv", "input": "in", "filter": "w", "groups": 1}))
        if case == "shared_nonzero_bias":
            layers.append(("other", {"op": "add", "x": "in", "y": "b"}))
        o = build(layers, outputs=["conv"] if case == "conv_is_output" else [])
        before = snapshot(o)
        o.conv_mul_fold_optimization()
        assert_unchanged(o, before)

    def test_shared_multiplier_stays_without_consumer(self):
        rng = np.random.default_rng(14)
        layers = conv_layer(rng=rng) + conv_layer(name="conv2", rng=rng)[1:]
        layers[-1][1]["filter"], layers[-1][1]["bias"] = "w2", "b2"
        layers[-3:-1] = [("w2", layers[-3][1]), ("b2", layers[-2][1])]
        layers += [("m", const(np.ones(4))), ("mul1", {"op": "mul", "x": "conv", "y": "m"}),
                   ("mul2", {"op": "mul", "x": "conv2", "y": "m"})]
        o = build(layers)
        o.conv_mul_fold_optimization()
        g = o.ox_nx_graph
        assert "mul1" not in g and "mul2" not in g and "m" in g and g.out_degree("m") == 0


# ----------------------------------------------------------------- bias into conv


class TestConvAddBias:
    @pytest.mark.parametrize("constant", [np.arange(4.0), [[[[1, 2, 3, 4]]]], [3.0], 2.5])
    @pytest.mark.parametrize("conv_first", [True, False])
    def test_folded_conv_computes_the_sum(self, constant, conv_first):
        rng = np.random.default_rng(20)
        x_key, y_key = ("conv", "k") if conv_first else ("k", "conv")
        layers = conv_layer(rng=rng) + [("k", const(constant)), ("add", {"op": "add", "x": x_key, "y": y_key}),
                                        ("out", {"op": "relu", "x": "add"})]
        o = build(layers)
        x = rng.standard_normal((1, 5, 5, 4)).astype(np.float32)
        expected = conv_output(o, x) + o.tensor_dict["k"]
        o.conv_add_bias_optimization()
        g = o.ox_nx_graph
        assert "add" not in g and "k" not in g and g.nodes["out"]["x"] == "conv"
        assert o.relabeled_names == {"add": "conv"}
        np.testing.assert_allclose(conv_output(o, x), expected, rtol=1e-5, atol=1e-6)
        assert o.tensor_dict["b"].size == 4
        assert_consistent(o)

    def test_float64_constant_promotes_and_shape_follows_numpy(self):
        rng = np.random.default_rng(21)
        o = build(conv_layer(rng=rng) + [("k", const([[[[1, 2, 3, 4]]]], np.float64)),
                                         ("add", {"op": "add", "x": "conv", "y": "k"})])
        b = np.array(o.tensor_dict["b"])
        o.conv_add_bias_optimization()
        np.testing.assert_array_equal(o.tensor_dict["b"], np.add(b, np.float64([[[[1, 2, 3, 4]]]])))
        assert o.tensor_dict["b"].dtype == np.float64

    def test_output_add_renames_conv_and_shared_constant_stays(self):
        rng = np.random.default_rng(22)
        layers = conv_layer(rng=rng) + [("k", const(np.ones(4))), ("add", {"op": "add", "x": "conv", "y": "k"}),
                                        ("other", {"op": "mul", "x": "in", "y": "k"})]
        o = build(layers, outputs=["add"])
        o.conv_add_bias_optimization()
        g = o.ox_nx_graph
        assert list(g)[-1] == "add" and g.nodes["add"]["op"] == "conv" and "conv" not in g
        assert list(g.successors("k")) == ["other"]
        assert o.relabeled_names == {"add": "conv"}
        assert_consistent(o)

    @pytest.mark.parametrize("case", ["no_bias", "zero_bias_number", "spatial_constant", "residual",
                                      "self", "int8", "shared_bias", "two_consumers", "conv_is_output"])
    def test_left_alone(self, case):
        rng = np.random.default_rng(23)
        layers = conv_layer(rng=rng, bias=None if case in ("no_bias", "zero_bias_number") else "b",
                            extra={"int8": {"datatype": np.int8},
                                   "zero_bias_number": {"bias": 0.0}}.get(case))
        k = np.ones((1, 5, 5, 4)) if case == "spatial_constant" else np.ones(4)
        layers += [("k", const(k) if case != "residual" else {"op": "relu", "x": "in"}),
                   ("add", {"op": "add", "x": "conv", "y": "conv" if case == "self" else "k"})]
        if case == "shared_bias":
            layers.append(("other", {"op": "add", "x": "in", "y": "b"}))
        if case == "two_consumers":
            layers.append(("other", {"op": "relu", "x": "conv"}))
        o = build(layers, outputs=["conv"] if case == "conv_is_output" else [])
        before = snapshot(o)
        o.conv_add_bias_optimization()
        assert_unchanged(o, before)

    def test_add_that_does_not_name_the_conv_is_an_error(self):
        rng = np.random.default_rng(24)
        o = build(conv_layer(rng=rng) + [("k", const(np.ones(4))), ("add", {"op": "add", "x": "in", "y": "k"})])
        o.ox_nx_graph.add_edge("conv", "add")
        with pytest.raises(ValueError, match="^Node conv does not exist as an input to the add node add$"):
            o.conv_add_bias_optimization()


# ----------------------------------------------------------------- activations


class TestActivationFolding:
    @pytest.mark.parametrize("cand,datatype,act,folds", [
        ("conv", None, "relu", True),
        ("conv", np.float32, "sigmoid", True),
        ("conv", np.float16, "tanh", True),
        ("conv", np.int8, "relu6", True),
        ("conv", np.uint8, "relu", True),
        ("conv", np.int8, "tanh", False),
        ("conv", np.uint8, "sigmoid", False),
        ("conv", None, "leaky_relu", False),
        # Quantized matrix layers keep tanh and sigmoid on the activation's own grid.
        ("dense", np.int8, "tanh", False),
        ("linear", np.uint8, "sigmoid", False),
        ("dense", np.int8, "relu", True),
        ("linear", np.float32, "sigmoid", True),
        ("linear", None, "relu6", True),
        ("transpose_conv", None, "relu", False),
        ("matmul", None, "relu", False),
    ])
    def test_table(self, cand, datatype, act, folds):
        rec = {"op": cand, "input": "in", "output_shape": [1, 4]}
        if datatype is not None:
            rec["datatype"] = datatype
        o = build([("in", {"op": "external"}), ("c", rec), ("a", {"op": act, "x": "c"}),
                   ("after", {"op": "add", "x": "a", "y": "in"})])
        before = snapshot(o)
        o.conv_activation_folding_optimization()
        o.matmul_activation_folding_optimization()
        if not folds:
            assert_unchanged(o, before)
            return
        g = o.ox_nx_graph
        assert "a" not in g and g.nodes["c"]["activation"] == act
        assert g.nodes["after"]["x"] == "c" and list(g.successors("c")) == ["after"]
        assert o.relabeled_names == {"a": "c"}
        assert_consistent(o)

    def test_output_activation_gives_its_name(self):
        o = build([("in", {"op": "external"}), ("c", {"op": "conv", "input": "in", "activation": "linear"}),
                   ("r", {"op": "relu", "x": "c"}), ("after", {"op": "sigmoid", "x": "r"}),
                   ("tail", {"op": "relu", "x": "in"})], outputs=["r"])
        o.conv_activation_folding_optimization()
        g = o.ox_nx_graph
        assert list(g) == ["in", "after", "tail", "r"]
        assert g.nodes["r"]["op"] == "conv" and g.nodes["r"]["activation"] == "relu"
        assert g.nodes["after"]["x"] == "r" and list(g.successors("r")) == ["after"]
        assert o.relabeled_names == {"r": "c"} and o.orig_outputs == ["r"]
        assert_consistent(o)

    def test_many_fusions_keep_the_relabel_list_in_order(self):
        # Entries from before the pass keep their places; a name the pass folds
        # again is updated where it stands, new ones follow in fusion order.
        layers = [("in", {"op": "external"})]
        prev = "in"
        for i in range(40):
            layers += [(f"c{i}", {"op": "conv", "input": prev, "activation": "linear"}),
                       (f"r{i}", {"op": "relu", "x": f"c{i}"})]
            prev = f"r{i}"
        layers.append(("tail", {"op": "sigmoid", "x": prev}))
        o = build(layers)
        o.relabeled_names = {"gone": "kept", "r7": "stale", "x": "y"}
        o.conv_activation_folding_optimization()
        expected = {"gone": "kept", "r7": "c7", "x": "y"}
        expected.update({f"r{i}": f"c{i}" for i in range(40) if i != 7})
        assert list(o.relabeled_names.items()) == list(expected.items())
        assert_consistent(o)

    @pytest.mark.parametrize("case", ["fused", "two_consumers", "conv_is_output", "no_match"])
    def test_left_alone(self, case):
        layers = [("in", {"op": "external"}),
                  ("c", {"op": "conv", "input": "in", **({"activation": "relu"} if case == "fused" else {})}),
                  ("r", {"op": "relu6" if case != "no_match" else "softmax", "x": "c"})]
        if case == "two_consumers":
            layers.append(("r2", {"op": "relu", "x": "c"}))
        o = build(layers, outputs=["c", "r"] if case == "conv_is_output" else ["r"])
        before = snapshot(o)
        o.conv_activation_folding_optimization()
        assert_unchanged(o, before)

    def test_chain_folds_one_activation_per_call(self):
        o = build([("in", {"op": "external"}), ("c", {"op": "conv", "input": "in"}),
                   ("r", {"op": "relu", "x": "c"}), ("r6", {"op": "relu6", "x": "r"})])
        o.conv_activation_folding_optimization()
        g = o.ox_nx_graph
        assert "r" not in g and g.nodes["c"]["activation"] == "relu" and g.nodes["r6"]["x"] == "c"

    def test_quantized_relu_parameters_go_with_the_relu(self):
        o = build([("in", {"op": "external"}),
                   ("c", {"op": "conv", "input": "in", "datatype": np.int8, "quant_scale": np.float32([0.5]),
                          "zero_point": np.int32([3])}),
                   ("r", {"op": "relu", "x": "c", "datatype": np.int8, "quant_scale": np.float32([0.25]),
                          "zero_point": np.int32([-128])})])
        o.conv_activation_folding_optimization()
        a = o.ox_nx_graph.nodes["c"]
        assert list(a["quant_scale"]) == [0.5] and list(a["zero_point"]) == [3]


# ----------------------------------------------------------------- matmul + add


def matmul_layers(dtype=None, tb=False, k="k", kval=None, add=True, out=3):
    layers = [("in", {"op": "external", "output_shape": [2, 4]}),
              ("w", const(np.ones((3, 4)) if tb else np.ones((4, 3)))),
              ("mm", {"op": "matmul", "A": "in", "B": "w", "transposeA": False, "transposeB": tb,
                      "output_shape": [2, out], **({"datatype": dtype} if dtype is not None else {})})]
    if kval is not None:
        layers.append((k, const(kval)))
    if add:
        layers.append(("add", {"op": "add", "x": "mm", "y": k}))
        layers.append(("after", {"op": "relu", "x": "add"}))
    return layers


class TestMatmulAdd:
    @pytest.mark.parametrize("tb,kind", [(False, "dense"), (True, "linear"), (0, "dense"), (1, "linear")])
    def test_float_fold(self, tb, kind):
        o = build(matmul_layers(tb=tb, kval=[1.0, 2.0, 3.0]))
        o.matmul_add_optimization()
        g = o.ox_nx_graph
        assert g.nodes["mm"]["op"] == kind and g.nodes["mm"]["bias"] == "k"
        assert "add" not in g and g.nodes["after"]["x"] == "mm" and "k" in g
        assert o.relabeled_names == {}
        np.testing.assert_array_equal(o.tensor_dict["k"], [1, 2, 3])
        assert_consistent(o)

    def test_constant_first_and_output_rename(self):
        layers = matmul_layers(kval=[1.0, 2.0, 3.0])
        layers[-2] = ("add", {"op": "add", "x": "k", "y": "mm"})
        o = build(layers, outputs=["add"])
        o.matmul_add_optimization()
        g = o.ox_nx_graph
        assert "mm" not in g and list(g)[-1] == "add" and g.nodes["add"]["op"] == "dense"
        assert g.nodes["after"]["x"] == "add" and o.relabeled_names == {}
        assert_consistent(o)

    def test_one_constant_serves_two_layers(self):
        layers = matmul_layers(kval=[1.0, 2.0, 3.0])
        layers += [("mm2", {"op": "matmul", "A": "in", "B": "w", "transposeA": False, "transposeB": False,
                            "output_shape": [2, 3]}), ("add2", {"op": "add", "x": "mm2", "y": "k"})]
        o = build(layers)
        o.matmul_add_optimization()
        g = o.ox_nx_graph
        assert g.nodes["mm"]["bias"] == "k" and g.nodes["mm2"]["bias"] == "k"
        assert list(g.successors("k")) == ["mm", "mm2"]

    @pytest.mark.parametrize("case,op", [
        ("transposeA", "matmul"), ("no_consumer", "matmul"), ("two_consumers", "matmul"),
        ("relu_consumer", "dense"), ("residual", "dense"), ("self", "dense"),
        ("spatial_constant", "dense"), ("has_bias", "dense"), ("is_output", "dense")])
    def test_no_fold(self, case, op):
        kval = np.ones((2, 3)) if case == "spatial_constant" else np.ones(3)
        layers = matmul_layers(kval=kval, add=case not in ("no_consumer", "relu_consumer"))
        mm = layers[2][1]
        if case == "transposeA":
            mm["transposeA"] = True
        if case == "has_bias":
            layers.insert(2, ("b0", const(np.ones(3))))
            mm["bias"] = "b0"
        if case == "relu_consumer":
            layers.append(("r", {"op": "relu", "x": "mm"}))
        if case == "two_consumers":
            layers.append(("r", {"op": "relu", "x": "mm"}))
        if case == "residual":
            layers[-2] = ("add", {"op": "add", "x": "mm", "y": "in"})
        if case == "self":
            layers[-2] = ("add", {"op": "add", "x": "mm", "y": "mm"})
        o = build(layers, outputs=["mm"] if case == "is_output" else [])
        edges = list(o.ox_nx_graph.edges)
        o.matmul_add_optimization()
        g = o.ox_nx_graph
        assert g.nodes["mm"]["op"] == op
        assert g.nodes["mm"].get("bias") == ("b0" if case == "has_bias" else None)
        assert list(g.edges) == edges

    def test_quantized_fold_adds_zero_bias(self):
        layers = [("in", {"op": "external", "quant_scale": np.float32([0.5])}),
                  ("w", const(np.ones((4, 2)), np.uint8, quant_scale=np.float32([0.1, 0.2]))),
                  ("mm", {"op": "matmul", "A": "in", "B": "w", "transposeA": False, "transposeB": False,
                          "datatype": np.uint8, "output_shape": [1, 2]}),
                  ("k", const([7, 9], np.int32)), ("add", {"op": "add", "x": "mm", "y": "k"})]
        o = build(layers, outputs=["add"])
        o.matmul_add_optimization()
        g = o.ox_nx_graph
        name = "mm_ov_quant_dense_bias"
        assert g.nodes["mm"]["op"] == "dense" and g.nodes["mm"]["bias"] == name
        assert "add" in g and list(g.successors("mm")) == ["add"] and list(g)[-1] == name
        rec = g.nodes[name]
        assert list(rec) == ["op", "datatype", "format", "output_shape", "quant_scale", "zero_point", "quant_axis"]
        assert rec["op"] == "constant" and rec["format"] == "none" and rec["output_shape"] == [2]
        np.testing.assert_array_equal(rec["quant_scale"], np.float32([0.5]) * np.float32([0.1, 0.2]))
        assert rec["zero_point"].dtype == np.int32 and list(rec["zero_point"]) == [0, 0]
        assert rec["quant_axis"] == 0
        v = o.tensor_dict[name]
        assert v.dtype == np.int32 and list(v) == [0, 0]
        assert list(g.successors(name)) == ["mm"]
        assert_consistent(o)

    def test_add_that_does_not_name_the_matmul_is_an_error(self):
        o = build(matmul_layers(kval=[1.0, 2.0, 3.0]))
        o.ox_nx_graph.nodes["add"]["x"] = "in"
        o.ox_nx_graph.add_edge("in", "add")
        with pytest.raises(ValueError, match="^Node mm does not exist as an input to the add node add$"):
            o.matmul_add_optimization()
        assert o.ox_nx_graph.nodes["mm"]["op"] == "dense"


# ----------------------------------------------------------------- batch normalization into matmul


def mm_bn_layers(tb=False, w=((1, 2), (3, 4)), dtype=np.float32):
    return [("in", {"op": "external", "output_shape": [1, 2]}),
            ("w", const(w)),
            ("mm", {"op": "matmul", "A": "in", "B": "w", "transposeA": False, "transposeB": tb,
                    "output_shape": [1, 2]}),
            ("r1", {"op": "reshape", "input": "mm", "shape": [1, 1, 1, 2], "output_shape": [1, 1, 1, 2]}),
            ("mean", const([2, 6])), ("var", const([3, 8])), ("gamma", const([2, 6])),
            ("beta", const([0.5, 1])), ("eps", const([1], dtype)),
            ("bn", {"op": "batch_normalization", "input": "r1", "mean": "mean", "variance": "var",
                    "scale": "gamma", "offset": "beta", "epsilon": "eps", "output_shape": [1, 1, 1, 2]}),
            ("r2", {"op": "reshape", "input": "bn", "shape": [1, 2], "output_shape": [1, 2],
                    "datatype": np.float32}),
            ("after", {"op": "relu", "x": "r2"})]


class TestMatmulBatchnorm:
    def test_worked_example(self):
        o = build(mm_bn_layers())
        o.matmul_batchnorm_folding_optimization()
        g = o.ox_nx_graph
        np.testing.assert_array_equal(o.tensor_dict["w"], [[1, 4], [3, 8]])
        np.testing.assert_array_equal(o.tensor_dict["mm_bias"], [-1.5, -11])
        assert o.tensor_dict["mm_bias"].dtype == np.float32
        assert dict(g.nodes["r2"]) == {"op": "add", "output_shape": [1, 2], "datatype": np.float32,
                                       "x": "mm", "y": "mm_bias"}
        assert dict(g.nodes["mm_bias"]) == {"op": "constant", "shape": [2], "output_shape": [2]}
        assert list(g)[-1] == "mm_bias"
        for gone in ("r1", "bn", "mean", "var", "gamma", "beta", "eps"):
            assert gone not in g
        assert list(g.predecessors("r2")) == ["mm", "mm_bias"]
        assert_consistent(o)

    def test_matches_numpy_and_transposed_weights(self):
        rng = np.random.default_rng(30)
        for tb in (False, True):
            w = rng.standard_normal((2, 2))
            o = build(mm_bn_layers(tb=tb, w=w))
            x = rng.standard_normal((1, 2)).astype(np.float32)
            t = dict(o.tensor_dict)
            y = x @ (t["w"].T if tb else t["w"])
            expected = (y - t["mean"]) / np.sqrt(t["var"] + t["eps"]) * t["gamma"] + t["beta"]
            o.matmul_batchnorm_folding_optimization()
            w2 = o.tensor_dict["w"]
            np.testing.assert_allclose(x @ (w2.T if tb else w2) + o.tensor_dict["mm_bias"], expected, rtol=1e-5)

    def test_float64_epsilon_promotes(self):
        o = build(mm_bn_layers(dtype=np.float64))
        o.matmul_batchnorm_folding_optimization()
        assert o.tensor_dict["w"].dtype == np.float64 and o.tensor_dict["mm_bias"].dtype == np.float64

    @pytest.mark.parametrize("r1_shape, param_shape, folds", [
        ([1, 2, 1], [2, 1], True),  # parameters that broadcast along axis 1
        ([1, 2], [2], True),
        ([1, 2, 1, 1], [2, 1, 1], True),
        ([1, 2, 1, 1], [2], False),  # along the last axis, which holds one value
        ([1, 1, 2], [2, 1], False),
    ])
    def test_parameters_apply_along_the_channel_axis(self, r1_shape, param_shape, folds):
        layers = mm_bn_layers()
        rec = dict(layers)
        rec["r1"]["output_shape"] = rec["r1"]["shape"] = r1_shape
        rec["bn"]["output_shape"] = r1_shape
        o = build(layers)
        for name in ("mean", "var", "gamma", "beta"):
            o.tensor_dict[name] = o.tensor_dict[name].reshape(param_shape)
        t = {k: np.asarray(v).reshape(-1) for k, v in o.tensor_dict.items()}
        before = snapshot(o)
        o.matmul_batchnorm_folding_optimization()
        if not folds:
            assert_unchanged(o, before)
            return
        factor = t["gamma"] / np.sqrt(t["var"] + t["eps"])
        np.testing.assert_allclose(o.tensor_dict["w"], np.array([[1, 2], [3, 4]]) * factor, rtol=1e-6)
        np.testing.assert_allclose(o.tensor_dict["mm_bias"], t["beta"] - t["mean"] * factor, rtol=1e-6)
        assert o.tensor_dict["mm_bias"].shape == (2,)

    @pytest.mark.parametrize("case", ["r1_two_consumers", "bn_then_relu", "shared_weight", "weight_not_constant",
                                      "bn_is_output", "quantized", "shapes_differ"])
    def test_left_alone(self, case):
        layers = mm_bn_layers()
        names = [n for n, _ in layers]
        rec = dict(layers)
        outputs = []
        if case == "r1_two_consumers":
            layers.append(("x2", {"op": "relu", "x": "r1"}))
        if case == "bn_then_relu":
            rec["r2"]["op"] = "relu"
        if case == "shared_weight":
            layers.append(("x2", {"op": "relu", "x": "w"}))
        if case == "weight_not_constant":
            layers[names.index("w")] = ("w", {"op": "external"})
        if case == "bn_is_output":
            outputs = ["bn"]
        if case == "quantized":
            rec["mm"]["datatype"] = np.int8
        if case == "shapes_differ":
            rec["r2"]["output_shape"] = [2]
        o = build(layers, outputs=outputs)
        before = snapshot(o)
        o.matmul_batchnorm_folding_optimization()
        assert_unchanged(o, before)


# ----------------------------------------------------------------- padding


def pad_layers(consumer_op="conv", head=(0, 1, 1, 0), tail=(0, 1, 1, 0), value=0.0, chead=(0, 0, 0, 0),
               ctail=(0, 1, 1, 0)):
    return [("in", {"op": "external"}),
            ("pad", {"op": "pad", "input": "in", "head": list(head), "tail": list(tail), "value": value}),
            ("c", {"op": consumer_op, "input": "pad", "head": list(chead), "tail": list(ctail)})]


class TestFoldPadding:
    def test_amounts_add_into_consumer(self):
        o = build(pad_layers("conv"))
        o.fold_padding_optimization()
        g = o.ox_nx_graph
        assert "pad" not in g
        assert g.nodes["c"]["head"] == [0, 1, 1, 0] and g.nodes["c"]["tail"] == [0, 2, 2, 0]
        assert g.nodes["c"]["input"] == "in" and list(g.predecessors("c")) == ["in"]
        assert o.relabeled_names == {}

    def test_pads_in_a_row(self):
        layers = [("in", {"op": "external"}),
                  ("p1", {"op": "pad", "input": "in", "head": [0, 1, 2, 0], "tail": [0, 0, 1, 0], "value": 0}),
                  ("p2", {"op": "pad", "input": "p1", "head": [1, 1, 1, 1], "tail": [0, 2, 0, 0], "value": 0}),
                  ("c", {"op": "conv", "input": "p2", "head": [0, 0, 0, 0], "tail": [0, 0, 0, 0]})]
        o = build(layers)
        o.fold_padding_optimization()
        g = o.ox_nx_graph
        # The outer pad takes the inner one; it pads batch and channels, so the conv keeps it.
        assert "p1" not in g and g.nodes["p2"]["input"] == "in"
        assert g.nodes["p2"]["head"] == [1, 2, 3, 1] and g.nodes["p2"]["tail"] == [0, 2, 1, 0]
        assert g.nodes["c"]["input"] == "p2"

    def test_spatial_pads_in_a_row_both_fold(self):
        layers = [("in", {"op": "external"}),
                  ("p1", {"op": "pad", "input": "in", "head": [0, 1, 2, 0], "tail": [0, 0, 1, 0], "value": 0}),
                  ("p2", {"op": "pad", "input": "p1", "head": [0, 1, 1, 0], "tail": [0, 2, 0, 0], "value": 0}),
                  ("c", {"op": "conv", "input": "p2", "head": [0, 0, 0, 0], "tail": [0, 0, 0, 0]})]
        o = build(layers)
        o.fold_padding_optimization()
        g = o.ox_nx_graph
        assert "p1" not in g and "p2" not in g and g.nodes["c"]["input"] == "in"
        assert g.nodes["c"]["head"] == [0, 2, 3, 0] and g.nodes["c"]["tail"] == [0, 2, 1, 0]

    # Zeros padded into a pool would change its result: max ignores a pool's own
    # padding and the average leaves it out of the count.
    @pytest.mark.parametrize("case", ["relu", "two_consumers", "nonzero_value", "transpose_conv", "max_pool",
                                      "avg_pool", "channel_padding", "longer_consumer", "pad_is_output",
                                      "also_the_filter", "only_the_filter"])
    def test_left_alone(self, case):
        layers = pad_layers(
            case if case in ("transpose_conv", "max_pool", "avg_pool") else "conv",
            value=1.0 if case == "nonzero_value" else 0.0,
            head=(0, 1, 1, 2) if case == "channel_padding" else (0, 1, 1, 0),
            chead=(0, 0, 0, 0, 0) if case == "longer_consumer" else (0, 0, 0, 0))
        if case == "relu":
            layers[-1] = ("c", {"op": "relu", "x": "pad"})
        if case == "two_consumers":
            layers.append(("d", {"op": "relu", "x": "pad"}))
        # One edge joins the pad and a convolution that reads it twice; its
        # filter reads the padded tensor, so the pad stays.
        if case == "also_the_filter":
            layers[-1][1]["filter"] = "pad"
        if case == "only_the_filter":
            layers[-1][1].update(input="in", filter="pad")
        o = build(layers, outputs=["pad"] if case == "pad_is_output" else [])
        before = snapshot(o)
        o.fold_padding_optimization()
        assert_unchanged(o, before)


# ----------------------------------------------------------------- constant combination


class TestConstantCombination:
    @pytest.mark.parametrize("op,x,y,shape_from", [
        ("add", 2.0, np.ones((1, 8, 8, 16)), "y"),
        ("add", np.ones((1, 8, 8, 16)), 2.0, "x"),
        ("mul", np.ones((1, 4)), np.arange(4.0), "y"),
        ("sub", [5.0], [2.0], "y"),
        ("sub", np.int8([100]), np.int8([-100]), "y"),
        ("mul", np.float32([[1], [2], [3]]), np.float64([[1, 2, 3, 4]]), "value"),
    ])
    def test_binary_folds_like_numpy(self, op, x, y, shape_from):
        xv, yv = np.asarray(x, getattr(x, "dtype", np.float32)), np.asarray(y, getattr(y, "dtype", np.float32))
        o = build([("a", const(xv, xv.dtype)), ("b", const(yv, yv.dtype)),
                   ("op", {"op": op, "x": "a", "y": "b", "output_shape": [9]}),
                   ("after", {"op": "relu", "x": "op"})])
        o.const_unary_binary_optimization()
        g = o.ox_nx_graph
        expected = {"add": np.add, "sub": np.subtract, "mul": np.multiply}[op](xv, yv)
        got = o.tensor_dict["op"]
        np.testing.assert_array_equal(got, expected)
        assert got.dtype == expected.dtype and got.shape == expected.shape
        assert g.nodes["op"]["op"] == "constant" and "a" not in g and "b" not in g
        want = {"x": list(xv.shape) or [1], "y": list(yv.shape) or [1], "value": list(expected.shape)}[shape_from]
        assert list(g.nodes["op"]["output_shape"]) == want
        assert list(g.successors("op")) == ["after"]

    def test_chain_collapses_in_one_scan(self):
        o = build([("c1", const([4.0, 16.0, 0.25, 1.0])), ("rs", {"op": "rsqrt", "x": "c1"}),
                   ("c2", const([2.0, 2.0, 2.0, 2.0])), ("m", {"op": "mul", "x": "rs", "y": "c2"}),
                   ("r", {"op": "reshape", "input": "m", "output_shape": [2, 2]}),
                   ("after", {"op": "relu", "x": "r"})])
        o.const_unary_binary_optimization()
        g = o.ox_nx_graph
        assert list(g) == ["r", "after"]
        np.testing.assert_array_equal(o.tensor_dict["r"], (1 / np.sqrt(np.float32([4, 16, 0.25, 1])) * 2).reshape(2, 2))
        assert o.tensor_dict["r"].dtype == np.float32

    def test_chain_listed_backwards_folds_over_several_scans(self):
        # Each product is listed before its input product, so one scan folds one
        # link; a link whose constant also feeds a live layer keeps it.
        factors = [2.0, 3.0, 5.0, 7.0]
        layers = [("after", {"op": "relu", "x": "m3"}), ("keep", {"op": "add", "x": "in", "y": "k2"})]
        for i in range(3, 0, -1):
            layers.append((f"m{i}", {"op": "mul", "x": f"m{i - 1}", "y": f"k{i}"}))
        layers += [("in", {"op": "external"}), ("m0", const([factors[0]]))]
        layers += [(f"k{i}", const([factors[i]])) for i in range(1, 4)]
        o = build(layers)
        o.const_unary_binary_optimization()
        g = o.ox_nx_graph
        assert list(g) == ["after", "keep", "m3", "in", "k2"]
        assert list(g.edges) == [("m3", "after"), ("in", "keep"), ("k2", "keep")]
        np.testing.assert_array_equal(o.tensor_dict["m3"], [np.prod(factors)])

    @pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int8, np.int16, np.int32])
    def test_rsqrt_types_and_special_values(self, dtype):
        v = np.array([4, 1, 0, 9], dtype) if dtype not in (np.float32, np.float64) else np.array([0.0, -1.0, 4.0], dtype)
        o = build([("c", const(v, dtype)), ("rs", {"op": "rsqrt", "x": "c", "epsilon": 1.0})])
        with np.errstate(divide="ignore", invalid="ignore"):
            expected = 1 / np.sqrt(v)
        o.const_unary_binary_optimization()
        got = o.tensor_dict["rs"]
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)

    def test_constant_with_other_consumers_keeps_them(self):
        o = build([("in", {"op": "external"}), ("c", const([1.0])), ("d", const([2.0])),
                   ("s1", {"op": "add", "x": "c", "y": "d"}), ("s2", {"op": "mul", "x": "c", "y": "d"}),
                   ("keep", {"op": "add", "x": "in", "y": "c"})])
        o.const_unary_binary_optimization()
        g = o.ox_nx_graph
        assert list(g.successors("c")) == ["keep"] and "d" in g and g.out_degree("d") == 0
        np.testing.assert_array_equal(o.tensor_dict["s1"], [3.0])
        assert g.nodes["keep"]["op"] == "add"

    def test_same_constant_twice(self):
        o = build([("c", const([3.0])), ("sq", {"op": "mul", "x": "c", "y": "c"})])
        o.const_unary_binary_optimization()
        assert list(o.ox_nx_graph) == ["sq"] and list(o.tensor_dict["sq"]) == [9.0]

    def test_quantized_and_output_constants_stay(self):
        q = {"quant_scale": np.float32([0.5]), "zero_point": np.int32([0])}
        o = build([("a", const([1], np.int8, **q)), ("b", const([2], np.int8)),
                   ("add", {"op": "add", "x": "a", "y": "b"}),
                   ("c", const([1.0])), ("d", const([2.0])), ("sub", {"op": "sub", "x": "c", "y": "d"})],
                  outputs=["c"])
        o.const_unary_binary_optimization()
        g = o.ox_nx_graph
        assert g.nodes["add"]["op"] == "add"
        assert g.nodes["sub"]["op"] == "constant" and "c" in g and "d" not in g

    @pytest.mark.parametrize("op,activation,dtype,expected", [
        ("add", "relu", np.float32, lambda v: np.maximum(v, 0)),
        ("sub", "relu6", np.float32, lambda v: np.clip(v, 0, 6)),
        ("mul", "tanh", np.float32, np.tanh),
        ("add", "sigmoid", np.float64, lambda v: 1 / (1 + np.exp(-v))),
        ("add", "linear", np.float32, lambda v: v),
        ("mul", "relu6", np.int32, lambda v: np.clip(v, 0, 6)),
        ("add", "tanh", np.int32, None),
        ("add", "swish", np.float32, None),
    ])
    def test_fused_activation_enters_the_value(self, op, activation, dtype, expected):
        x, y = np.array([-3, -1, 2, 5], dtype), np.array([1, -2, 3, 4], dtype)
        o = build([("a", const(x, dtype)), ("b", const(y, dtype)),
                   ("op", {"op": op, "x": "a", "y": "b", "activation": activation})])
        o.const_unary_binary_optimization()
        g = o.ox_nx_graph
        if expected is None:
            # An activation that cannot be applied in the value's type leaves the layer.
            assert g.nodes["op"]["op"] == op and "op" not in o.tensor_dict and "a" in g
            return
        value = {"add": np.add, "sub": np.subtract, "mul": np.multiply}[op](x, y)
        got = o.tensor_dict["op"]
        assert g.nodes["op"]["op"] == "constant" and got.dtype == value.dtype
        np.testing.assert_allclose(got, expected(value), rtol=1e-6)

    def test_bad_reshape_is_an_error(self):
        o = build([("c", const([1.0, 2.0, 3.0])), ("r", {"op": "reshape", "input": "c", "output_shape": [2, 2]})])
        with pytest.raises(ValueError):
            o.const_unary_binary_optimization()


# ----------------------------------------------------------------- shared filters and biases


class TestSharedSplit:
    def shared(self, extra_layers=(), quant=None, bias=False):
        key = "bias" if bias else "filter"
        layers = [("in", {"op": "external"}), ("w", const(np.arange(8.0), **(quant or {})))] + list(extra_layers)
        for c in ("A", "B", "C"):
            layers.append((c, {"op": "conv", "input": "in", key: "w", **({"filter": "f"} if bias else {})}))
        if bias:
            layers.insert(1, ("f", {"op": "external"}))
        return layers

    def test_further_consumers_get_copies(self):
        o = build(self.shared())
        o.shared_filter_split_optimization()
        g = o.ox_nx_graph
        assert [g.nodes[c]["filter"] for c in "ABC"] == ["w", "w_copy1", "w_copy2"]
        assert list(g.successors("w")) == ["A"]
        assert list(g.successors("w_copy1")) == ["B"] and list(g.successors("w_copy2")) == ["C"]
        assert dict(g.nodes["w_copy1"]) == {"op": "constant", "output_shape": [8], "datatype": np.float32}
        o.tensor_dict["w_copy1"][0] = 99
        assert o.tensor_dict["w"][0] == 0 and o.tensor_dict["w_copy2"][0] == 0
        before = snapshot(o)
        o.shared_filter_split_optimization()
        assert_unchanged(o, before)

    def test_names_already_taken_are_skipped(self):
        o = build(self.shared(extra_layers=[("w_copy1", {"op": "external"})]))
        o.shared_filter_split_optimization()
        g = o.ox_nx_graph
        assert [g.nodes[c]["filter"] for c in "ABC"] == ["w", "w_copy2", "w_copy3"]

    def test_other_kind_of_consumer_ends_the_pass(self):
        layers = [("in", {"op": "external"}), ("v", const(np.ones(2))), ("w", const(np.ones(2))),
                  ("A", {"op": "conv", "input": "in", "filter": "v"}),
                  ("B", {"op": "conv", "input": "in", "filter": "w"}),
                  ("C", {"op": "conv", "input": "in", "filter": "v"}),
                  ("D", {"op": "conv", "input": "in", "filter": "w"}),
                  ("T", {"op": "transpose_conv", "input": "in", "filter": "w"})]
        o = build(layers)
        o.shared_filter_split_optimization()
        g = o.ox_nx_graph
        assert g.nodes["C"]["filter"] == "v_copy1" and g.nodes["D"]["filter"] == "w"

    def test_quantized_bias_copy_scale_is_input_times_filter(self):
        q = {"quant_scale": np.float32([0.125, 0.25, 1.0]), "zero_point": np.int32([0, 0, 0]), "quant_axis": 0,
             "datatype": np.int32}
        layers = [("in", {"op": "external", "quant_scale": np.float32([0.5])}),
                  ("f", const(np.ones(3), np.int8, quant_scale=np.float32([0.25, 0.5, 2.0]))),
                  ("b", const([8, -16, 3], np.int32, **q)),
                  ("A", {"op": "conv", "input": "in", "filter": "f", "bias": "b"}),
                  ("B", {"op": "conv", "input": "in", "filter": "f", "bias": "b"}),
                  ("N", {"op": "conv", "input": "in", "filter": "f", "bias": 0.0})]
        o = build(layers)
        o.shared_bias_split_optimization()
        g = o.ox_nx_graph
        rec = g.nodes["b_copy1"]
        assert g.nodes["B"]["bias"] == "b_copy1" and g.nodes["N"]["bias"] == 0.0
        assert list(rec) == ["op", "output_shape", "datatype", "quant_scale", "zero_point", "quant_axis"]
        np.testing.assert_array_equal(rec["quant_scale"], [0.125, 0.25, 1.0])
        np.testing.assert_array_equal(o.tensor_dict["b_copy1"], [8, -16, 3])
        assert o.tensor_dict["b_copy1"].dtype == np.int32
        np.testing.assert_array_equal(g.nodes["b"]["quant_scale"], [0.125, 0.25, 1.0])

    def test_bias_copy_under_another_scale_keeps_its_real_values(self):
        q = {"quant_scale": np.float32([0.5]), "zero_point": np.int32([0]), "quant_axis": 0}
        layers = [("in", {"op": "external", "quant_scale": np.float32([0.5])}),
                  ("f", const(np.ones(2), np.int8, quant_scale=np.float32([1.0]))),
                  ("g", const(np.ones(2), np.int8, quant_scale=np.float32([0.25]))),
                  ("b", const([10, -7], np.int32, **q)),
                  ("A", {"op": "conv", "input": "in", "filter": "f", "bias": "b"}),
                  ("B", {"op": "conv", "input": "in", "filter": "g", "bias": "b"})]
        o = build(layers)
        o.shared_bias_split_optimization()
        rec = o.ox_nx_graph.nodes["b_copy1"]
        np.testing.assert_array_equal(rec["quant_scale"], [0.125])
        # 10 * 0.5 = 40 * 0.125; -7 * 0.5 = -28 * 0.125
        np.testing.assert_array_equal(o.tensor_dict["b_copy1"], [40, -28])

    def test_real_model_shares_a_zero_bias_among_convolutions(self):
        o = OrvaneOptimizer(os.path.join(FIXTURES, "e2e", "conv_net_float.tflite"))
        g = o.ox_nx_graph
        convs = [n for n in g if g.nodes[n]["op"] == "conv"]
        shared = g.nodes[convs[0]]["bias"]
        assert g.out_degree(shared) == len(convs) > 1
        o.shared_bias_split_optimization()
        biases = [g.nodes[c]["bias"] for c in convs]
        assert biases == [shared] + [f"{shared}_copy{i}" for i in range(1, len(convs))]
        for b in biases:
            assert g.out_degree(b) == 1
            np.testing.assert_array_equal(o.tensor_dict[b], o.tensor_dict[shared])
        assert_consistent(o)


# ----------------------------------------------------------------- relu6, rsqrt epsilon, prelu, pow


class TestRelu6:
    @pytest.mark.parametrize("relu_first", [True, False])
    def test_relu_and_min_six_become_relu6(self, relu_first):
        x, y = ("r", "six") if relu_first else ("six", "r")
        o = build([("in", {"op": "external"}), ("r", {"op": "relu", "x": "in"}), ("six", const([6.0])),
                   ("m", {"op": "min", "x": x, "y": y}), ("after", {"op": "add", "x": "m", "y": "in"})])
        o.relu6_optimization()
        g = o.ox_nx_graph
        assert g.nodes["r"]["op"] == "relu6" and "m" not in g and "six" not in g
        assert g.nodes["after"]["x"] == "r" and o.relabeled_names == {"m": "r"}
        assert "six" in o.tensor_dict
        assert_consistent(o)

    def test_output_min_gives_its_name(self):
        o = build([("in", {"op": "external"}), ("r", {"op": "relu", "x": "in"}), ("six", const([6], np.int32)),
                   ("m", {"op": "min", "x": "r", "y": "six"})], outputs=["m"])
        o.relu6_optimization()
        g = o.ox_nx_graph
        assert list(g) == ["in", "m"] and g.nodes["m"]["op"] == "relu6"
        assert o.relabeled_names == {"m": "r"}

    @pytest.mark.parametrize("bound,extra", [
        ([6.5], {}), ([0.0], {}), (np.full((1, 1), 6.0), {}),
        ([6], {"quant_scale": np.float32([0.05]), "zero_point": np.int32([0])})])
    def test_other_bounds_leave_the_pattern(self, bound, extra):
        o = build([("in", {"op": "external"}), ("r", {"op": "relu", "x": "in"}),
                   ("six", const(bound, **extra)), ("m", {"op": "min", "x": "r", "y": "six"})])
        before = snapshot(o)
        o.relu6_optimization()
        assert_unchanged(o, before)

    def test_quantized_bound_standing_for_six(self):
        o = build([("in", {"op": "external"}), ("r", {"op": "relu", "x": "in"}),
                   ("six", const([120], np.uint8, quant_scale=np.float32([0.05]), zero_point=np.int32([0]))),
                   ("m", {"op": "min", "x": "r", "y": "six"})])
        o.relu6_optimization()
        assert o.ox_nx_graph.nodes["r"]["op"] == "relu6"

    def test_scalar_bound_shape_and_relu_output_are_left(self):
        for layers, outputs in [
            ([("six", {"op": "constant", "np_tensor": np.float32(6), "output_shape": []})], []),
            ([("six", const([6.0]))], ["r"]),
        ]:
            o = build([("in", {"op": "external"}), ("r", {"op": "relu", "x": "in"})] + layers +
                      [("m", {"op": "min", "x": "r", "y": "six"})], outputs=outputs)
            before = snapshot(o)
            o.relu6_optimization()
            assert_unchanged(o, before)

    def test_shared_bound_stays(self):
        o = build([("in", {"op": "external"}), ("six", const([6.0])),
                   ("r1", {"op": "relu", "x": "in"}), ("m1", {"op": "min", "x": "r1", "y": "six"}),
                   ("r2", {"op": "relu", "x": "in"}), ("m2", {"op": "min", "x": "six", "y": "r2"})])
        o.relu6_optimization()
        g = o.ox_nx_graph
        assert "six" in g and g.out_degree("six") == 0 and "m1" not in g and "m2" not in g

    def test_min_that_does_not_name_the_relu_is_an_error(self):
        o = build([("in", {"op": "external"}), ("r", {"op": "relu", "x": "in"}), ("six", const([6.0])),
                   ("m", {"op": "min", "x": "in", "y": "six"})])
        o.ox_nx_graph.add_edge("r", "m")
        with pytest.raises(ValueError, match="^Node r does not exist as an input to the min node m$"):
            o.relu6_optimization()


class TestRsqrtEps:
    @pytest.mark.parametrize("floor_key", ["x", "y"])
    def test_floor_becomes_epsilon(self, floor_key):
        other = "y" if floor_key == "x" else "x"
        o = build([("in", {"op": "external"}), ("a", {"op": "relu", "x": "in"}), ("eps", const([1e-3])),
                   ("mx", {"op": "max", floor_key: "eps", other: "a"}),
                   ("q", {"op": "rsqrt", "x": "mx", "epsilon": 0.5})])
        o.rsqrt_eps_optimization()
        g = o.ox_nx_graph
        assert "mx" not in g and "eps" not in g
        assert g.nodes["q"]["x"] == "a" and g.nodes["q"]["epsilon"] == pytest.approx(1e-3)
        assert isinstance(g.nodes["q"]["epsilon"], float) and list(g.predecessors("q")) == ["a"]
        assert o.relabeled_names == {}

    def test_both_constants_take_y_as_floor(self):
        o = build([("c1", const([4.0])), ("c2", const([2.0])), ("mx", {"op": "max", "x": "c1", "y": "c2"}),
                   ("q", {"op": "rsqrt", "x": "mx"})])
        o.rsqrt_eps_optimization()
        assert o.ox_nx_graph.nodes["q"]["x"] == "c1" and o.ox_nx_graph.nodes["q"]["epsilon"] == 2.0

    def test_shared_floor_goes_with_last_fold(self):
        o = build([("in", {"op": "external"}), ("eps", const([1e-5])),
                   ("m1", {"op": "max", "x": "in", "y": "eps"}), ("q1", {"op": "rsqrt", "x": "m1"}),
                   ("m2", {"op": "max", "x": "in", "y": "eps"}), ("q2", {"op": "rsqrt", "x": "m2"}),
                   ("m3", {"op": "max", "x": "in", "y": "eps"}), ("q3", {"op": "sqrt", "x": "m3"})])
        o.rsqrt_eps_optimization()
        g = o.ox_nx_graph
        assert "m1" not in g and "m2" not in g and "m3" in g and list(g.successors("eps")) == ["m3"]

    @pytest.mark.parametrize("case", ["two_consumers", "not_rsqrt", "shape_scalar", "shape_2d", "max_is_output"])
    def test_left_alone(self, case):
        eps = ({"op": "constant", "np_tensor": np.float32(1), "output_shape": []} if case == "shape_scalar"
               else const(np.ones((1, 1))) if case == "shape_2d" else const([1.0]))
        layers = [("in", {"op": "external"}), ("eps", eps), ("mx", {"op": "max", "x": "in", "y": "eps"}),
                  ("q", {"op": "sqrt" if case == "not_rsqrt" else "rsqrt", "x": "mx"})]
        if case == "two_consumers":
            layers.append(("q2", {"op": "rsqrt", "x": "mx"}))
        o = build(layers, outputs=["mx"] if case == "max_is_output" else [])
        before = snapshot(o)
        o.rsqrt_eps_optimization()
        assert_unchanged(o, before)


class TestPreluToRelu:
    def test_zero_slopes(self):
        o = build([("in", {"op": "external"}), ("s", const([0.0, -0.0, 0.0])),
                   ("p", {"op": "prelu", "x": "in", "scales": "s", "output_shape": [1, 3]}),
                   ("p2", {"op": "prelu", "x": "in", "scales": "s"})], outputs=["p"])
        o.prelu_to_relu_optimization()
        g = o.ox_nx_graph
        assert dict(g.nodes["p"]) == {"op": "relu", "x": "in", "output_shape": [1, 3]}
        assert g.nodes["p2"]["op"] == "relu" and "s" not in g and "s" in o.tensor_dict

    @pytest.mark.parametrize("slopes", [
        const([0.0, 0.1]), const([np.nan]), {"op": "external"},
        const([0, 0], np.uint8, quant_scale=np.float32([0.1]), zero_point=np.int32([128]))])
    def test_non_zero_slopes_stay(self, slopes):
        o = build([("in", {"op": "external"}), ("s", slopes), ("p", {"op": "prelu", "x": "in", "scales": "s"})])
        before = snapshot(o)
        o.prelu_to_relu_optimization()
        assert_unchanged(o, before)

    @pytest.mark.parametrize("model", ["residual_net_float", "residual_net_int8"])
    def test_untrained_keras_prelu_is_a_relu(self, model):
        # Keras starts PReLU slopes at zero; the converter keeps them as a constant.
        o = OrvaneOptimizer(os.path.join(FIXTURES, "e2e", model + ".tflite"))
        g = o.ox_nx_graph
        (p,) = [n for n in g if g.nodes[n]["op"] == "prelu"]
        slopes, x = g.nodes[p]["scales"], g.nodes[p]["x"]
        assert not np.any(o.tensor_dict[slopes])
        o.prelu_to_relu_optimization()
        assert g.nodes[p]["op"] == "relu" and "scales" not in g.nodes[p] and slopes not in g
        assert list(g.predecessors(p)) == [x]
        assert_consistent(o)

    def test_slopes_read_elsewhere_stay(self):
        o = build([("in", {"op": "external"}), ("s", const([0.0])),
                   ("p", {"op": "prelu", "x": "in", "scales": "s"}), ("a", {"op": "add", "x": "in", "y": "s"})])
        o.prelu_to_relu_optimization()
        assert list(o.ox_nx_graph.successors("s")) == ["a"]


class TestPowToMul:
    def test_square_becomes_multiplication(self):
        o = build([("in", {"op": "external"}), ("e", const([2.0])), ("p", {"op": "pow", "x": "in", "y": "e"}),
                   ("p2", {"op": "pow", "x": "in", "y": "e"}), ("after", {"op": "relu", "x": "p"})])
        o.pow_to_mult_optimization()
        g = o.ox_nx_graph
        for p in ("p", "p2"):
            assert g.nodes[p]["op"] == "mul" and g.nodes[p]["x"] == g.nodes[p]["y"] == "in"
        assert "e" not in g and list(g.successors("p")) == ["after"]
        assert_consistent(o)

    @pytest.mark.parametrize("e", [const([3.0]), const(np.full((1, 1), 2.0)), {"op": "external"},
                                   {"op": "constant", "np_tensor": np.float32(2), "output_shape": []}])
    def test_other_exponents_stay(self, e):
        o = build([("in", {"op": "external"}), ("e", e), ("p", {"op": "pow", "x": "in", "y": "e"})])
        before = snapshot(o)
        o.pow_to_mult_optimization()
        assert_unchanged(o, before)

    def test_exponent_read_elsewhere_and_constant_base(self):
        o = build([("in", {"op": "external"}), ("e", const([2], np.int32)),
                   ("p", {"op": "pow", "x": "e", "y": "e"}), ("a", {"op": "add", "x": "in", "y": "e"})])
        o.pow_to_mult_optimization()
        g = o.ox_nx_graph
        assert g.nodes["p"]["op"] == "mul" and g.nodes["p"]["x"] == g.nodes["p"]["y"] == "e"
        assert list(g.successors("e")) == ["p", "a"]
        assert_consistent(o)


# ----------------------------------------------------------------- the schedule on converted models


@pytest.mark.parametrize("model", ["conv_net_float", "conv_net_int8", "residual_net_float", "residual_net_int8"])
def test_schedule_keeps_converted_models_consistent(model):
    o = OrvaneOptimizer(os.path.join(FIXTURES, "e2e", model + ".tflite"))
    o.optimize()
    assert_consistent(o)
    g = o.ox_nx_graph
    for n in g:
        for key in ("filter", "bias"):
            if g.nodes[n].get("op") == "conv" and isinstance(g.nodes[n].get(key), str):
                assert g.out_degree(g.nodes[n][key]) == 1
