"""Writers of the element-wise layers (arithmetic, unary math, activations without
parameters, quantize and dequantize), checked on OVM files decoded with orvane.ovmx."""

import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm.model_writer import BetterBuilder, OrvaneExporter

from writer_support import decode_layer, decode_model, decode_root, make_optimizer

F32 = np.float32
Op = ovmx.Op

# Three model inputs, written first: a -> 0, b -> 1, c -> 2.
SOURCES = [(n, dict(op="external", output_shape=[1, 4], datatype=F32)) for n in "abc"]

# op, input keys with the producers they name, expected type, expected input indices.
# The producers are chosen out of index order so that a sorted or edge-ordered
# inputs vector would show.
KINDS = [
    ("add", dict(x="b", y="a"), Op.add, [1, 0]),
    ("sub", dict(x="c", y="a"), Op.subtract, [2, 0]),
    ("mul", dict(x="b", y="b"), Op.multiply, [1, 1]),
    ("div", dict(x="c", y="b"), Op.divide, [2, 1]),
    ("pow", dict(x="b", y="a"), Op.pow, [1, 0]),
    ("sqr", dict(x="c", y="a"), Op.multiply, [2, 2]),
    ("prelu", dict(x="c", scales="a"), Op.prelu, [2, 0]),
    ("abs", dict(x="b"), Op.abs, [1]),
    ("exp", dict(x="b"), Op.exp, [1]),
    ("log", dict(x="b"), Op.log, [1]),
    ("sqrt", dict(x="b"), Op.sqrt, [1]),
    ("relu", dict(x="c"), Op.relu, [2]),
    ("relu6", dict(x="c"), Op.relu6, [2]),
    ("sigmoid", dict(x="c"), Op.sigmoid, [2]),
    ("tanh", dict(x="c"), Op.tanh, [2]),
    ("quant", dict(x="b"), Op.quant, [1]),
    ("dequant", dict(x="b"), Op.dequant, [1]),
    ("cos", dict(x="b"), Op.none, [1]),
    ("sin", dict(x="b"), Op.none, [1]),
    ("elu", dict(x="b"), Op.none, [1]),
    ("neg", dict(x="b"), Op.none, [1]),
    ("add_n", dict(values=["c", "a", "c", "b"]), Op.none, [2, 0, 2, 1]),
    ("add_n", dict(values=["b"]), Op.none, [1]),
]


def referenced(keys):
    names = []
    for v in keys.values():
        names += v if isinstance(v, list) else [v]
    return list(dict.fromkeys(names))


def write_one(op, keys, extra=None, outputs=("n",), **kw):
    """Writes the sources and one layer `n` of kind `op` through run()."""
    node = dict(op=op, output_shape=[1, 8, 8, 16], **keys, **(extra or {}))
    # Edges added in reverse order of the references: the inputs follow the keys.
    edges = [(p, "n") for p in reversed(referenced(keys))]
    # The inputs hold the shape the layer states, which it then computes.
    sources = [(n, dict(a, output_shape=node["output_shape"])) for n, a in SOURCES]
    opt = make_optimizer(sources + [("n", node)], edges, inputs="abc", outputs=outputs)
    kw.setdefault("mem_map", False)
    model = decode_model(OrvaneExporter(opt, "m", **kw).run())
    return model["layers"][3], model, opt


def call(op, node, layers, name="n", alt_name=None):
    """One writer called directly; the finished layer's bytes and its decoding."""
    opt = make_optimizer([])
    b = BetterBuilder(0)
    writer = OrvaneExporter(opt, "m")
    fn = getattr(writer, "export_" + op)
    off = fn(b, opt, layers, name, node) if alt_name is None else fn(b, opt, layers, name, node, alt_name)
    b.Finish(off)
    out = bytes(b.Output())
    return out, decode_layer(decode_root(out, ovmx.Layer))


class TestKinds:
    @pytest.mark.parametrize("op, keys, op_type, inputs", KINDS, ids=[k[0] + str(len(k[3])) for k in KINDS])
    def test_layer(self, op, keys, op_type, inputs):
        layer, model, _ = write_one(op, keys)
        assert layer["type"] == op_type and layer["name"] == "n"
        assert layer["shape"] == [1, 8, 8, 16]
        assert layer["inputs"] == inputs
        assert layer["params"] is None
        assert [layer[k] for k in ("block", "datatype", "scale", "zero", "axis")] == [None] * 5
        assert model["outputs"] == [3]

    def test_every_kind_has_a_writer(self):
        ops = {k[0] for k in KINDS}
        assert all(hasattr(OrvaneExporter, "export_" + op) for op in ops)

    def test_empty_add_n_has_an_empty_inputs_vector(self):
        layer = call("add_n", dict(op="add_n", values=[], output_shape=[2]), {})[1]
        assert layer["type"] == Op.none and layer["inputs"] == [] and layer["shape"] == [2]

    def test_empty_output_shape_is_still_written(self):
        layer = call("relu", dict(op="relu", x="a", output_shape=[]), {"a": 9})[1]
        assert layer["shape"] == [] and layer["inputs"] == [9] and layer["type"] == Op.relu

    def test_indices_come_from_the_layers_map(self):
        # Indices as the map holds them, not positions counted by the writer.
        for op, keys, expect in [("div", dict(x="p", y="q"), [3, 5]), ("div", dict(x="q", y="p"), [5, 3]),
                                 ("prelu", dict(x="q", scales="p"), [5, 3]),
                                 ("add_n", dict(values=["r", "p", "q"]), [4, 3, 5])]:
            layer = call(op, dict(op=op, output_shape=[1], **keys), {"p": 3, "q": 5, "r": 4})[1]
            assert layer["inputs"] == expect, (op, keys)

    def test_node_left_unchanged(self):
        _, _, opt = write_one("add_n", dict(values=["c", "a"]), dict(activation="relu"))
        node = opt.ox_nx_graph.nodes["n"]
        assert node["values"] == ["c", "a"] and node["activation"] == "relu" and "block" not in node


class TestUntypedLayers:
    def test_cos_sin_elu_neg_are_the_same_layer(self):
        # Nothing but the name tells these apart; elu's alpha is not written.
        node = dict(x="a", output_shape=[1, 3], datatype=np.int8, quant_scale=np.array([0.5], F32),
                    zero_point=np.array([-3], np.int32), quant_axis=0, block=7, alpha=0.2)
        outs = {op: call(op, dict(node, op=op), {"a": 2})[0] for op in ("cos", "sin", "elu", "neg")}
        assert len(set(outs.values())) == 1
        layer = decode_layer(decode_root(outs["elu"], ovmx.Layer))
        assert layer["params"] is None and layer["type"] == Op.none

    def test_unread_keys_change_nothing(self):
        pairs = [("mul", dict(activation="relu"), dict(activation="linear")),
                 ("add", dict(activation="tanh"), {}),
                 ("relu", dict(format="NCHW", activation="relu6"), {}),
                 ("sqr", dict(y="b"), {})]
        for op, with_keys, without in pairs:
            base = dict(op=op, x="a", y="a", output_shape=[1, 2])
            assert call(op, dict(base, **with_keys), {"a": 0, "b": 1})[0] == \
                call(op, dict(base, **without), {"a": 0, "b": 1})[0], op


class TestGeneratedFields:
    QUANT = dict(datatype=np.int8, quant_scale=np.array([0.25], F32), zero_point=np.array([-128], np.int64),
                 quant_axis=0, block=5)

    @pytest.mark.parametrize("op, keys", [("quant", dict(x="b")), ("sin", dict(x="b")), ("sqrt", dict(x="b")),
                                          ("sub", dict(x="a", y="b")), ("add_n", dict(values=["a", "b"]))])
    def test_quantization_block_and_type(self, op, keys):
        layer = write_one(op, keys, self.QUANT)[0]
        assert layer["datatype"] == ovmx.Datatype.I8 and layer["block"] == 5
        assert (layer["scale"], layer["zero"], layer["axis"]) == ([0.25], [-128], 0)
        assert layer["params"] is None

    @pytest.mark.parametrize("extra, scale, zero, axis", [
        (dict(quant_scale=np.array([0.5, 0.25, 0.125], F32), zero_point=np.array([1, -2, 3], np.int32),
              quant_axis=3), [0.5, 0.25, 0.125], [1, -2, 3], 3),
        (dict(quant_scale=np.array([0.5], F32), zero_point=np.array([128], np.uint8), quant_axis=0),
         [0.5], [128], 0),
        (dict(quant_scale=np.array([0.0], F32), zero_point=np.array([0], np.int32)), [0.0], [0], None),
        (dict(quant_scale=np.array([0.5], F32), quant_axis=0), None, None, 0),
        ({}, None, None, None),
    ], ids=["per_channel", "uint8_zero", "zero_scale", "no_zero_point", "none"])
    def test_quant_parameters_are_the_nodes_own(self, extra, scale, zero, axis):
        # The input carries other parameters: only the quant node's reach its layer.
        sources = [("a", dict(op="external", output_shape=[1, 4], datatype=F32,
                              quant_scale=np.array([9.0], F32), zero_point=np.array([9], np.int32),
                              quant_axis=1))]
        node = dict(op="quant", x="a", output_shape=[1, 4], datatype=np.uint8, **extra)
        opt = make_optimizer(sources + [("q", node)], [("a", "q")], inputs=["a"], outputs=["q"])
        layer = decode_model(OrvaneExporter(opt, "m", mem_map=False).run())["layers"][1]
        assert layer["type"] == Op.quant and layer["inputs"] == [0]
        assert (layer["scale"], layer["zero"], layer["axis"]) == (scale, zero, axis)
        assert layer["datatype"] == ovmx.Datatype.U8

    def test_dequant_without_parameters(self):
        layer = write_one("dequant", dict(x="b"), dict(datatype=F32))[0]
        assert layer["datatype"] == ovmx.Datatype.F32
        assert (layer["scale"], layer["zero"], layer["axis"]) == (None, None, None)

    def test_planned_layers_get_blocks(self):
        _, model, _ = write_one("tanh", dict(x="a"), mem_map=True)
        assert model["layers"][3]["block"] is not None and model["block_count"] is not None


class TestNames:
    def test_alternative_output_name(self):
        layer, model, _ = write_one("add_n", dict(values=["c", "a"]), output_names=["total"])
        assert layer["name"] == "total" and layer["inputs"] == [2, 0]
        assert model["outputs"] == [3]

    def test_alternative_names_given_directly(self):
        node = dict(op="sub", x="a", y="b", output_shape=[1])
        assert call("sub", node, {"a": 0, "b": 1}, alt_name="")[1]["name"] == "n"
        layer = call("sub", node, {"a": 0, "b": 1}, alt_name="diff")[1]
        assert layer["name"] == "diff" and layer["inputs"] == [0, 1]

    def test_alternative_input_name_is_not_a_lookup_key(self):
        # A renamed producer is still found under its graph name.
        opt = make_optimizer(SOURCES[:1] + [("r", dict(op="relu", x="a", output_shape=[1, 4]))], [("a", "r")],
                             inputs=["a"], outputs=["r"])
        model = decode_model(OrvaneExporter(opt, "m", mem_map=False, input_names=["image"]).run())
        assert [l["name"] for l in model["layers"]] == ["image", "r"]
        assert model["layers"][1]["inputs"] == [0]


class TestFailures:
    @pytest.mark.parametrize("op, node, missing", [
        ("abs", dict(x="a"), "output_shape"),
        ("abs", dict(output_shape=[1]), "x"),
        ("sub", dict(output_shape=[1], x="a"), "y"),
        ("pow", dict(output_shape=[1]), "x"),
        ("div", dict(output_shape=[1], x="gone", y="also_gone"), "gone"),
        ("mul", dict(output_shape=[1], x="a", y="gone"), "gone"),
        ("sqr", dict(output_shape=[1], y="a"), "x"),
        ("prelu", dict(output_shape=[1]), "x"),
        ("prelu", dict(output_shape=[1], x="a"), "scales"),
        ("prelu", dict(output_shape=[1], x="a", scales="gone"), "gone"),
        ("add_n", dict(output_shape=[1]), "values"),
        ("add_n", dict(output_shape=[1], values=["a", "gone"]), "gone"),
        ("neg", dict(output_shape=[1], x="gone"), "gone"),
    ])
    def test_missing_key_or_producer(self, op, node, missing):
        with pytest.raises(KeyError) as e:
            call(op, dict(node, op=op), {"a": 0})
        assert e.value.args[0] == missing

    @pytest.mark.parametrize("dtype, named", [(np.float16, "float16"), (np.bool_, "bool")])
    def test_type_without_a_datatype(self, dtype, named):
        with pytest.raises(KeyError, match=named):
            call("sqrt", dict(op="sqrt", x="a", output_shape=[1], datatype=dtype), {"a": 0})

    def test_skipped_producer_ends_the_run(self, capsys):
        nodes = SOURCES[:1] + [("f", dict(op="floor", x="a", output_shape=[1, 4])),
                               ("s", dict(op="sub", x="a", y="f", output_shape=[1, 4]))]
        opt = make_optimizer(nodes, [("a", "f"), ("a", "s"), ("f", "s")], inputs=["a"], outputs=["s"])
        with pytest.raises(ValueError, match=r"^the model has layer kinds this converter cannot write: floor \(layer f\)$"):
            OrvaneExporter(opt, "m", mem_map=False).run()
        assert "WARNING: unsupported op floor" in capsys.readouterr().out
