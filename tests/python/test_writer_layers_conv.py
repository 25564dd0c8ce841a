"""Writers of the convolution, pooling, matrix, normalization and recurrent layers,
checked on OVM files decoded with orvane.ovmx and, for the order of the objects in
the buffer, against layers built step by step with the Python FlatBuffers builder."""

import warnings

import flatbuffers
import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm.model_writer import BetterBuilder, OrvaneExporter

from writer_support import decode_layer, decode_model, decode_root, make_optimizer

F32 = np.float32
Op = ovmx.Op

# Model inputs written first, in this order: x -> 0, w -> 1, b -> 2, ... t -> 7.
NAMES = ["x", "w", "b", "p", "q", "r", "s", "t"]
SOURCES = [(n, dict(op="external", output_shape=[1, 4], datatype=F32)) for n in NAMES]
INDEX = {n: i for i, n in enumerate(NAMES)}
REF_KEYS = ("input", "filter", "bias", "A", "B", "mean", "variance", "offset", "scale", "epsilon",
            "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh")


def params_of(layer):
    """(name, shape, data) per parameter tensor; data is the one data field or None."""
    if layer["params"] is None:
        return None
    out = []
    for t in layer["params"]:
        data = [list(t[k]) for k in ("data_str", "data_raw", "data_i8", "data_i16", "data_i32", "data_f32")
                if k in t]
        assert len(data) <= 1
        out.append((t["name"], t["shape"], data[0] if data else None))
    return out


def write_one(node, outputs=("n",), **kw):
    """Writes the sources and one layer `n` through run(); returns its decoding."""
    refs = [node[k] for k in REF_KEYS if isinstance(node.get(k), str) and node[k] in INDEX]
    edges = [(p, "n") for p in dict.fromkeys(refs)]
    # A normalization's data holds the shape it states, which it then computes.
    sources = [(n, dict(a, output_shape=node["output_shape"]) if node["op"] == "batch_normalization" and
                n == node.get("input") else a) for n, a in SOURCES]
    opt = make_optimizer(sources + [("n", node)], edges, inputs=NAMES, outputs=outputs)
    kw.setdefault("mem_map", False)
    model = decode_model(OrvaneExporter(opt, "m", **kw).run())
    return model["layers"][len(NAMES)], model, opt


def call(node, layers=None, name="n", alt_name=None):
    """One writer called directly; the finished layer's bytes and its decoding."""
    opt = make_optimizer([])
    b = BetterBuilder(0)
    fn = getattr(OrvaneExporter(opt, "m"), "export_" + node["op"])
    layers = INDEX if layers is None else layers
    off = fn(b, opt, layers, name, node) if alt_name is None else fn(b, opt, layers, name, node, alt_name)
    b.Finish(off)
    out = bytes(b.Output())
    return out, decode_layer(decode_root(out, ovmx.Layer))


SHAPE = [1, 8, 8, 16]
LINEAR = ("activation", [1], ["linear"])


def shp(name, shape):
    return (name, shape, None)


# node, layer type, inputs, params as (name, shape, data).
KINDS = [
    ("conv_nhwc_lists",
     dict(op="conv", input="x", filter="w", bias="b", dilation=[1, 1, 1, 1], stride=[1, 2, 2, 1], groups=1),
     Op.conv2d, [0, 1, 2],
     [LINEAR, ("groups", [1], [1]), shp("dilations", [1, 1, 1, 1]), shp("strides", [1, 2, 2, 1])]),
    ("conv_hw_lists_widened_with_padding",
     dict(op="conv", input="q", filter="p", bias="x", dilation=[2, 3, 4], stride=[2.0, 2.7], groups=32,
          activation="relu6", head=[0, 1, 1, 0], tail=[0, 2, 2, 0]),
     Op.conv2d, [4, 3, 0],
     [("activation", [1], ["relu6"]), ("groups", [1], [32]), shp("dilations", [1, 2, 3, 1]),
      shp("strides", [1, 2, 2, 1]), shp("tail", [0, 2, 2, 0]), shp("head", [0, 1, 1, 0])]),
    ("conv_without_bias",
     dict(op="conv", input="x", filter="w", dilation=[1, 1], stride=[1, 1], groups=1, head=[1, 1], tail=[2, 2]),
     Op.conv2d, [0, 1],
     [LINEAR, ("groups", [1], [1]), shp("dilations", [1, 1, 1, 1]), shp("strides", [1, 1, 1, 1]),
      shp("tail", [2, 2]), shp("head", [1, 1])]),
    ("conv_zero_bias_and_half_padding",
     dict(op="conv", input="x", filter="w", bias=0.0, dilation=[1, 1, 1, 1], stride=[1, 1, 1, 1], groups=1,
          head=[0, 1, 1, 0]),
     Op.conv2d, [0, 1],
     [LINEAR, ("groups", [1], [1]), shp("dilations", [1, 1, 1, 1]), shp("strides", [1, 1, 1, 1])]),
    ("transpose_conv_widened_with_padding",
     dict(op="transpose_conv", input="x", filter="w", bias="b", stride=[2, 3], activation="relu",
          head=[0, 1, 1, 0], tail=[0, 0, 0, 0]),
     Op.deconv2d, [0, 1, 2],
     [("activation", [1], ["relu"]), shp("strides", [1, 2, 3, 1]), shp("tail", [0, 0, 0, 0]),
      shp("head", [0, 1, 1, 0])]),
    ("transpose_conv_plain",
     dict(op="transpose_conv", input="r", filter="s", stride=[1, 2, 2, 1], tail=[1]),
     Op.deconv2d, [5, 6], [LINEAR, shp("strides", [1, 2, 2, 1])]),
    ("avg_pool_hw_widened",
     dict(op="avg_pool", input="q", size=[3, 3], stride=[2, 2], head=[0, 1], tail=[1, 0]),
     Op.pool2d, [4],
     [("pooling", [1], ["AVERAGE"]), shp("strides", [1, 2, 2, 1]), shp("ksize", [1, 3, 3, 1]),
      shp("tail", [1, 0]), shp("head", [0, 1])]),
    ("max_pool_hw_as_stored",
     dict(op="max_pool", input="q", size=[3, 3], stride=[2, 2], head=[0, 1], tail=[1, 0]),
     Op.pool2d, [4],
     [("pooling", [1], ["MAXIMUM"]), shp("strides", [2, 2]), shp("ksize", [3, 3]),
      shp("tail", [1, 0]), shp("head", [0, 1])]),
    ("avg_pool_mixed_lengths",
     dict(op="avg_pool", input="x", size=[1, 2, 2, 1], stride=[2, 2], dilation=[1, 2, 2, 1], activation="relu"),
     Op.pool2d, [0],
     [("pooling", [1], ["AVERAGE"]), shp("strides", [1, 2, 2, 1]), shp("ksize", [1, 2, 2, 1])]),
    ("max_pool_nhwc",
     dict(op="max_pool", input="x", size=[1, 3, 3, 1], stride=[1, 2, 2, 1], tail=[0, 1, 1, 0]),
     Op.pool2d, [0],
     [("pooling", [1], ["MAXIMUM"]), shp("strides", [1, 2, 2, 1]), shp("ksize", [1, 3, 3, 1])]),
    ("dense", dict(op="dense", A="q", B="x", bias="p"), Op.dense, [4, 0, 3], [LINEAR]),
    ("linear_relu", dict(op="linear", A="q", B="x", bias="p", activation="relu"), Op.linear, [4, 0, 3],
     [("activation", [1], ["relu"])]),
    ("dense_shared_input", dict(op="dense", A="x", B="x", bias="x"), Op.dense, [0, 0, 0], [LINEAR]),
    ("matmul_no_flags", dict(op="matmul", A="r", B="q", transposeA=False, transposeB=False, bias="b"),
     Op.matmul, [5, 4], []),
    ("matmul_transpose_a", dict(op="matmul", A="r", B="q", transposeA=True, transposeB=False),
     Op.matmul, [5, 4], [("transpose_a", [1], ["true"])]),
    ("matmul_transpose_b", dict(op="matmul", A="r", B="r", transposeA=0, transposeB=1),
     Op.matmul, [5, 5], [("transpose_b", [1], ["true"])]),
    ("matmul_both", dict(op="matmul", A="r", B="q", transposeA=True, transposeB=True),
     Op.matmul, [5, 4], [("transpose_b", [1], ["true"]), ("transpose_a", [1], ["true"])]),
    ("batch_normalization",
     dict(op="batch_normalization", input="t", mean="q", variance="p", offset="w", scale="x", epsilon="s",
          data_format="NHWC"),
     Op.batchnorm, [7, 4, 3, 1, 0, 6], None),
    ("batch_normalization_shared",
     dict(op="batch_normalization", input="x", mean="p", variance="p", offset="w", scale="w", epsilon="p"),
     Op.batchnorm, [0, 3, 3, 1, 1, 3], None),
    ("cudnn_gru",
     dict(op="cudnn_gru", input="t", h="s", w_ir="r", b_ir="q", w_h="p", b_wh="b", r_h="w", b_rh="x"),
     Op.gru, [7, 6, 5, 4, 3, 2, 1, 0], None),
]


class TestKinds:
    @pytest.mark.parametrize("node, op_type, inputs, params", [k[1:] for k in KINDS], ids=[k[0] for k in KINDS])
    def test_layer(self, node, op_type, inputs, params):
        layer, model, _ = write_one(dict(node, output_shape=SHAPE))
        assert layer["type"] == op_type and layer["name"] == "n"
        assert layer["shape"] == SHAPE
        assert layer["inputs"] == inputs
        assert params_of(layer) == params
        assert [layer[k] for k in ("block", "datatype", "scale", "zero", "axis")] == [None] * 5
        assert model["outputs"] == [len(NAMES)]

    def test_every_kind_has_a_writer(self):
        for op in ("conv", "transpose_conv", "avg_pool", "max_pool", "dense", "linear", "matmul",
                   "batch_normalization", "cudnn_gru"):
            assert hasattr(OrvaneExporter, "export_" + op), op

    def test_node_left_unchanged(self):
        node = dict(op="avg_pool", input="x", size=[3, 3], stride=[2, 2], output_shape=SHAPE)
        _, _, opt = write_one(node)
        stored = opt.ox_nx_graph.nodes["n"]
        assert stored["size"] == [3, 3] and stored["stride"] == [2, 2] and "activation" not in stored


class TestWindowLists:
    @pytest.mark.parametrize("op, key, value, rank, expect", [
        ("conv", "stride", [3, 3], 2, [3, 3]),                      # equal length: unchanged at any rank
        ("conv", "stride", [2.0, 2.0], 4, [1, 2, 2, 1]),
        ("conv", "dilation", [2, 3, 4], 4, [1, 2, 3, 1]),
        ("conv", "dilation", np.array([5, 6], np.int32), 4, [1, 5, 6, 1]),
        ("conv", "stride", [2, 3, 4, 5, 6], 4, [1, 2, 3, 1]),
        ("transpose_conv", "stride", [2.9, 3.0], 4, [1, 2, 3, 1]),
        ("transpose_conv", "stride", [2, 3, 4], 4, [1, 2, 3, 1]),
        ("transpose_conv", "stride", [4, 4], 2, [4, 4]),
        ("avg_pool", "size", [2, 2, 2], 4, [1, 2, 2, 2, 1]),
        ("avg_pool", "size", [1, 2, 2, 1], 2, [1, 1, 2, 2, 1, 1]),
        ("avg_pool", "stride", [], 4, [1, 1]),
        ("max_pool", "size", [2, 2, 2], 4, [2, 2, 2]),
        ("max_pool", "stride", [5], 2, [5]),
    ])
    def test_written_list(self, op, key, value, rank, expect):
        node = dict(op=op, input="x", filter="w", output_shape=[1, 4, 4, 2][:rank], groups=1)
        for k in ("dilation", "stride", "size"):
            node[k] = [1] * rank
        node[key] = value
        params = {p[0]: p[1] for p in params_of(call(node)[1])}
        name = {"dilation": "dilations", "stride": "strides", "size": "ksize"}[key]
        assert params[name] == expect

    @pytest.mark.parametrize("op, key, value, error", [
        ("conv", "dilation", [2], IndexError),
        ("transpose_conv", "stride", [2], IndexError),
        ("conv", "stride", 2, TypeError),
        ("conv", "stride", [1.0, 2.0, 2.0, 1.0], TypeError),   # equal length is written as stored
        ("conv", "stride", [float("nan"), 1.0], ValueError),
        ("conv", "stride", [2 ** 31, 1], ValueError),
        ("avg_pool", "size", [1.5, 2.5], TypeError),
        ("max_pool", "head", [2 ** 40, 0], ValueError),
    ])
    def test_unwritable_list(self, op, key, value, error):
        node = dict(op=op, input="x", filter="w", output_shape=SHAPE, groups=1, dilation=[1, 1], stride=[1, 1],
                    size=[1, 1], head=[0, 0], tail=[0, 0])
        node[key] = value
        with pytest.raises(error):
            call(node)


class TestParameterValues:
    @pytest.mark.parametrize("op", ["conv", "transpose_conv", "dense", "linear"])
    @pytest.mark.parametrize("activation, expect", [
        ("tanh", ("activation", [1], ["tanh"])),
        ("", ("activation", [1], [""])),
        (None, ("activation", None, None)),
        (3, ("activation", [1], [3])),
    ])
    def test_present_activation_is_written_as_it_is(self, op, activation, expect):
        node = dict(op=op, input="x", filter="w", A="x", B="w", bias="b", dilation=[1, 1], stride=[1, 1],
                    groups=1, activation=activation, output_shape=SHAPE)
        assert params_of(call(node)[1])[0] == expect

    @pytest.mark.parametrize("groups, expect", [
        (1, ("groups", [1], [1])), (32, ("groups", [1], [32])), (True, ("groups", [1], [1])),
        (2.0, ("groups", [1], [2.0])), ("4", ("groups", [1], ["4"])),
    ])
    def test_groups(self, groups, expect):
        node = dict(op="conv", input="x", filter="w", dilation=[1, 1], stride=[1, 1], groups=groups,
                    output_shape=SHAPE)
        assert params_of(call(node)[1])[1] == expect

    @pytest.mark.parametrize("groups, error", [
        (None, "Sequence has inconsistent or unsupported data: <class 'list'>"),
        ([1], "Sequence has inconsistent or unsupported data: <class 'list'>"),
        (40000, "bad number 40000 for type int16"),
    ])
    def test_unwritable_groups(self, groups, error):
        node = dict(op="conv", input="x", filter="w", dilation=[1, 1], stride=[1, 1], groups=groups,
                    output_shape=SHAPE)
        with pytest.raises(ValueError, match=error):
            call(node)

    def test_empty_padding_lists_are_written(self):
        node = dict(op="avg_pool", input="x", size=[3, 3], stride=[1, 1], head=[], tail=[],
                    output_shape=SHAPE)
        assert params_of(call(node)[1])[3:] == [shp("tail", []), shp("head", [])]

    @pytest.mark.parametrize("flags, expect", [
        ((np.array([True]), ""), ["transpose_a"]),
        ((None, "yes"), ["transpose_b"]),
        ((0.0, []), []),
        (([0], 2), ["transpose_b", "transpose_a"]),
    ])
    def test_matmul_flags_are_truth_tested(self, flags, expect):
        node = dict(op="matmul", A="x", B="w", transposeA=flags[0], transposeB=flags[1], output_shape=[2, 2])
        layer = call(node)[1]
        assert [p[0] for p in params_of(layer)] == expect
        assert all(p[1:] == ([1], ["true"]) for p in params_of(layer))


class TestConvolutionBias:
    @pytest.mark.parametrize("op", ["conv", "transpose_conv"])
    def test_unwritten_bias_is_refused(self, op):
        node = dict(op=op, input="x", filter="w", bias="gone", dilation=[1, 1], stride=[1, 1], groups=1,
                    output_shape=SHAPE)
        with pytest.raises(ValueError, match="Layer n has bias gone"):
            call(node)

    @pytest.mark.parametrize("op", ["conv", "transpose_conv"])
    def test_bias_of_a_skipped_layer_ends_the_run(self, op, capsys):
        nodes = SOURCES[:2] + [
            ("f", dict(op="floor", x="x", output_shape=[16])),
            ("n", dict(op=op, input="x", filter="w", bias="f", dilation=[1, 1], stride=[1, 1], groups=1,
                       output_shape=SHAPE))]
        opt = make_optimizer(nodes, [("x", "f"), ("x", "n"), ("w", "n"), ("f", "n")], inputs=["x", "w"],
                             outputs=["n"])
        # The bias names a layer left out: the kind without a writer is the cause.
        with pytest.raises(ValueError, match=r"^the model has layer kinds this converter cannot write: floor \(layer f\)$"):
            OrvaneExporter(opt, "m", mem_map=False).run()
        assert "WARNING: unsupported op floor" in capsys.readouterr().out

    @pytest.mark.parametrize("bias", [0.0, 0, None])
    def test_number_in_place_of_a_name_means_no_bias(self, bias):
        node = dict(op="conv", input="x", filter="w", bias=bias, dilation=[1, 1], stride=[1, 1], groups=1,
                    output_shape=SHAPE)
        without = dict(node)
        del without["bias"]
        assert call(node)[0] == call(without)[0]
        assert call(node)[1]["inputs"] == [0, 1]


class TestTransposedConvolution:
    BASE = dict(op="transpose_conv", input="x", filter="w", bias="b", stride=[2, 2], output_shape=SHAPE)

    @pytest.mark.parametrize("extra", [dict(dilation=[1, 1, 1, 1]), dict(dilation=[1.0, 1.0], groups=1),
                                       dict(groups=1, format="NHWC"), dict(dilation=np.ones(2, np.int64))])
    def test_unit_dilation_and_groups_change_nothing(self, extra):
        assert call(dict(self.BASE, **extra))[0] == call(self.BASE)[0]

    @pytest.mark.parametrize("extra, named", [
        (dict(dilation=[1, 2, 2, 1]), "dilation"), (dict(dilation=[2, 2]), "dilation"),
        (dict(groups=4), "groups"), (dict(dilation=[1, 1], groups=2), "groups"), (dict(groups="1"), "groups"),
    ])
    def test_other_dilation_or_groups_is_refused(self, extra, named):
        with pytest.raises(ValueError, match=f"Transposed convolution n has {named} "):
            call(dict(self.BASE, **extra))

    def test_refused_during_run(self):
        node = dict(self.BASE, dilation=[2, 2])
        with pytest.raises(ValueError, match="Transposed convolution n has dilation"):
            write_one(node)


class TestGeneratedFields:
    QUANT = dict(datatype=np.int8, quant_scale=np.array([0.25, 0.5], F32), zero_point=np.array([0, -1], np.int64),
                 quant_axis=3, block=5)

    @pytest.mark.parametrize("node", [k[1] for k in KINDS if k[1]["op"] != "cudnn_gru"],
                             ids=[k[0] for k in KINDS if k[1]["op"] != "cudnn_gru"])
    def test_quantization_block_and_type(self, node):
        layer = call(dict(node, output_shape=SHAPE, **self.QUANT))[1]
        assert layer["datatype"] == ovmx.Datatype.I8 and layer["block"] == 5
        assert (layer["scale"], layer["zero"], layer["axis"]) == ([0.25, 0.5], [0, -1], 3)

    def test_gru_carries_only_its_block(self):
        node = dict(KINDS[-1][1], output_shape=[1, 5, 32], **self.QUANT)
        layer = call(node)[1]
        assert layer["block"] == 5 and layer["params"] is None
        assert [layer[k] for k in ("datatype", "scale", "zero", "axis")] == [None] * 4
        node.pop("block")
        assert call(node)[1]["block"] is None

    def test_gru_block_out_of_range(self):
        with pytest.raises(ValueError):
            call(dict(KINDS[-1][1], output_shape=[1], block=2 ** 31))

    @pytest.mark.parametrize("op", ["conv", "avg_pool", "matmul", "batch_normalization", "cudnn_gru"])
    def test_planned_layers_get_blocks(self, op):
        node = next(k[1] for k in KINDS if k[1]["op"] == op)
        layer, model, _ = write_one(dict(node, output_shape=SHAPE), mem_map=True)
        assert layer["block"] is not None and model["block_count"] is not None


class TestNames:
    @pytest.mark.parametrize("node", [k[1] for k in KINDS], ids=[k[0] for k in KINDS])
    def test_alternative_output_name(self, node):
        layer = write_one(dict(node, output_shape=SHAPE), output_names=["out"])[0]
        assert layer["name"] == "out"

    def test_alternative_name_given_directly(self):
        node = dict(KINDS[0][1], output_shape=SHAPE)
        assert call(node, alt_name="")[1]["name"] == "n"
        renamed = call(node, alt_name="conv_out")
        assert renamed[1]["name"] == "conv_out" and renamed[1]["inputs"] == [0, 1, 2]

    def test_graph_argument_is_not_read(self):
        node = dict(KINDS[1][1], output_shape=SHAPE)
        opt = make_optimizer([])
        other = make_optimizer(SOURCES, inputs=NAMES, outputs=NAMES)
        outs = []
        for graph in (opt, other):
            b = BetterBuilder(0)
            b.Finish(OrvaneExporter(opt, "m").export_conv(b, graph, INDEX, "n", node))
            outs.append(bytes(b.Output()))
        assert outs[0] == outs[1]

    def test_empty_output_shape(self):
        layer = call(dict(KINDS[10][1], output_shape=[]))[1]
        assert layer["shape"] == [] and layer["inputs"] == [4, 0, 3]


class TestFailures:
    @pytest.mark.parametrize("node, missing", [
        (dict(op="conv", dilation=[1, 1], stride=[1, 1], groups=1, input="x", filter="w"), "output_shape"),
        (dict(op="conv", output_shape=SHAPE, dilation=[1, 1], stride=[1, 1], groups=1, filter="w"), "input"),
        (dict(op="conv", output_shape=SHAPE, dilation=[1, 1], stride=[1, 1], groups=1, input="x"), "filter"),
        (dict(op="conv", output_shape=SHAPE, dilation=[1, 1], stride=[1, 1], groups=1, input="gone",
              filter="w"), "gone"),
        (dict(op="transpose_conv", output_shape=SHAPE, stride=[1, 1], input="x", filter="gone"), "gone"),
        (dict(op="max_pool", output_shape=SHAPE, size=[1, 1], stride=[1, 1], head=[0]), "input"),
        (dict(op="dense", output_shape=SHAPE, B="w", bias="b"), "A"),
        (dict(op="linear", output_shape=SHAPE, A="x", B="w"), "bias"),
        (dict(op="dense", output_shape=SHAPE, A="x", B="w", bias="gone"), "gone"),
        (dict(op="linear", output_shape=SHAPE, A="x", B="w", bias=0.0), "0.0"),
        (dict(op="matmul", output_shape=SHAPE, transposeA=False, A="x", B="w"), "transposeB"),
        (dict(op="matmul", output_shape=SHAPE, transposeB=False, A="x", B="w"), "transposeA"),
        (dict(op="matmul", output_shape=SHAPE, transposeA=False, transposeB=True, A="x"), "B"),
        (dict(op="batch_normalization", output_shape=SHAPE, input="x", mean="p", variance="p", offset="p",
              scale="p"), "epsilon"),
        (dict(op="batch_normalization", output_shape=SHAPE, input="x", mean="p", variance="p", offset="p",
              scale="p", epsilon=1e-05), "1e-05"),
        (dict(op="batch_normalization", output_shape=SHAPE, input="x", variance="gone"), "mean"),
        (dict(op="cudnn_gru", output_shape=SHAPE, input="x", h="p", w_ir="p", b_ir="p", w_h="p", b_wh="p",
              r_h="p"), "b_rh"),
        (dict(op="cudnn_gru", output_shape=SHAPE, input="x", h="gone", w_ir="other_gone"), "gone"),
    ])
    def test_missing_key_or_producer(self, node, missing):
        with pytest.raises(KeyError) as e:
            call(node)
        assert e.value.args[0] == missing

    @pytest.mark.parametrize("node, message", [
        (dict(op="conv", output_shape=SHAPE, stride=[1, 1], groups=1, input="x", filter="w"),
         'layer n (conv) has no "dilation"; a convolution needs its strides, dilations and groups'),
        (dict(op="conv", output_shape=SHAPE, dilation=[1, 1], input="x", filter="w"),
         'layer n (conv) has no "stride"; a convolution needs its strides, dilations and groups'),
        (dict(op="conv", output_shape=SHAPE, dilation=[1, 1], stride=[1, 1], filter="w"),
         'layer n (conv) has no "groups"; a convolution needs its strides, dilations and groups'),
        (dict(op="transpose_conv", output_shape=SHAPE, input="x", filter="w"),
         'layer n (transpose_conv) has no "stride"; a transposed convolution needs its strides'),
        (dict(op="avg_pool", output_shape=SHAPE, stride=[1, 1], input="x"),
         'layer n (avg_pool) has no "size"; a pooling layer needs its window size and its strides'),
        (dict(op="max_pool", output_shape=SHAPE, size=[1, 1]),
         'layer n (max_pool) has no "stride"; a pooling layer needs its window size and its strides'),
        (dict(op="max_pool", output_shape=SHAPE, size=None, stride=[1, 1], input="x"),
         'layer n (max_pool) has no "size"; a pooling layer needs its window size and its strides'),
    ])
    def test_missing_window_attribute_is_named(self, node, message):
        with pytest.raises(ValueError) as e:
            call(node)
        assert str(e.value) == message

    def test_skipped_producer_ends_the_run(self, capsys):
        nodes = SOURCES[:2] + [("f", dict(op="floor", x="x", output_shape=[1, 4])),
                               ("n", dict(op="dense", A="f", B="w", bias="x", output_shape=[1, 4]))]
        opt = make_optimizer(nodes, [("x", "f"), ("f", "n"), ("w", "n"), ("x", "n")], inputs=["x", "w"],
                             outputs=["n"])
        with pytest.raises(ValueError, match=r"^the model has layer kinds this converter cannot write: floor \(layer f\)$"):
            OrvaneExporter(opt, "m", mem_map=False).run()
        assert "WARNING: unsupported op floor" in capsys.readouterr().out

    def test_list_in_place_of_a_name(self):
        with pytest.raises(TypeError):
            call(dict(op="matmul", output_shape=[1], transposeA=False, transposeB=False, A="x", B=["w"]))

    def test_ambiguous_flag(self):
        with pytest.raises(ValueError, match="truth value of an array"):
            call(dict(op="matmul", output_shape=[1], transposeA=np.array([1, 0]), transposeB=False, A="x", B="w"))


# --- the order of the objects in the buffer ------------------------------------------

def _vector(b, start, prepend, values):
    start(b, len(values))
    for v in reversed(values):
        prepend(v)
    return b.EndVector(len(values))


def _ref_tensor(b, name, shape=None, text=None, number=None):
    """A Tensor as the encoder writes it: name, shape, then the data of its kind."""
    n = b.CreateString(name)
    s = None if shape is None else _vector(b, ovmx.TensorStartShapeVector, b.PrependInt32, shape)
    data = None
    if text is not None:
        s = _vector(b, ovmx.TensorStartShapeVector, b.PrependInt32, [1])
        t = b.CreateString(text)
        data = (ovmx.TensorAddDataStr, _vector(b, ovmx.TensorStartDataStrVector, b.PrependUOffsetTRelative, [t]))
    elif number is not None:
        s = _vector(b, ovmx.TensorStartShapeVector, b.PrependInt32, [1])
        data = (ovmx.TensorAddDataI16, _vector(b, ovmx.TensorStartDataI16Vector, b.PrependInt16, [number]))
    ovmx.TensorStart(b)
    ovmx.TensorAddName(b, n)
    if s is not None:
        ovmx.TensorAddShape(b, s)
    if data:
        data[0](b, data[1])
    return ovmx.TensorEnd(b)


def _ref_layer(op_type, name, shape, make_params, inputs, block=None, fields=True):
    """One layer in the writing sequence: name, shape, parameter tensors (made by
    `make_params`, which returns them in vector order), params, inputs, Layer."""
    b = flatbuffers.Builder(0)
    n = b.CreateString(name)
    s = _vector(b, ovmx.LayerStartShapeVector, b.PrependInt32, shape)
    params = None
    if make_params is not None:
        tensors = make_params(b)
        params = _vector(b, ovmx.LayerStartParamsVector, b.PrependUOffsetTRelative, tensors)
    i = _vector(b, ovmx.LayerStartInputsVector, b.PrependUint32, inputs)
    ovmx.LayerStart(b)
    ovmx.LayerAddType(b, op_type)
    ovmx.LayerAddName(b, n)
    ovmx.LayerAddShape(b, s)
    ovmx.LayerAddInputs(b, i)
    if params is not None:
        ovmx.LayerAddParams(b, params)
    if block is not None:
        ovmx.LayerAddBlock(b, block)
    if fields:
        ovmx.LayerAddDatatype(b, ovmx.Datatype.U8)
    b.Finish(ovmx.LayerEnd(b))
    return bytes(b.Output())


def _conv_params(b):
    d = _ref_tensor(b, "dilations", [1, 2, 2, 1])
    s = _ref_tensor(b, "strides", [1, 3, 3, 1])
    g = _ref_tensor(b, "groups", number=8)
    a = _ref_tensor(b, "activation", text="relu")
    h = _ref_tensor(b, "head", [0, 1, 1, 0])
    t = _ref_tensor(b, "tail", [0, 2, 2, 0])
    return [a, g, d, s, t, h]


def _deconv_params(b):
    s = _ref_tensor(b, "strides", [1, 2, 2, 1])
    a = _ref_tensor(b, "activation", text="linear")
    h = _ref_tensor(b, "head", [1, 1])
    t = _ref_tensor(b, "tail", [0, 0])
    return [a, s, t, h]


def _pool_params(pooling, window):
    def make(b):
        k = _ref_tensor(b, "ksize", window)
        s = _ref_tensor(b, "strides", window)
        p = _ref_tensor(b, "pooling", text=pooling)
        h = _ref_tensor(b, "head", [0, 1, 1, 0])
        t = _ref_tensor(b, "tail", [1, 0, 0, 1])
        return [p, s, k, t, h]
    return make


def _matmul_params(b):
    a = _ref_tensor(b, "transpose_a", text="true")
    t = _ref_tensor(b, "transpose_b", text="true")
    return [t, a]


PAD = dict(head=[0, 1, 1, 0], tail=[1, 0, 0, 1])
ORDER_CASES = [
    ("conv", dict(op="conv", input="x", filter="w", bias="b", dilation=[2, 2], stride=[1, 3, 3, 1], groups=8,
                  activation="relu", head=[0, 1, 1, 0], tail=[0, 2, 2, 0]),
     (Op.conv2d, _conv_params, [0, 1, 2])),
    ("transpose_conv", dict(op="transpose_conv", input="x", filter="w", stride=[2, 2], head=[1, 1], tail=[0, 0]),
     (Op.deconv2d, _deconv_params, [0, 1])),
    ("avg_pool", dict(op="avg_pool", input="q", size=[3, 3], stride=[3, 3], **PAD),
     (Op.pool2d, _pool_params("AVERAGE", [1, 3, 3, 1]), [4])),
    ("max_pool", dict(op="max_pool", input="q", size=[3, 3], stride=[3, 3], **PAD),
     (Op.pool2d, _pool_params("MAXIMUM", [3, 3]), [4])),
    ("dense", dict(op="dense", A="q", B="x", bias="p"),
     (Op.dense, lambda b: [_ref_tensor(b, "activation", text="linear")], [4, 0, 3])),
    ("matmul", dict(op="matmul", A="r", B="q", transposeA=True, transposeB=True),
     (Op.matmul, _matmul_params, [5, 4])),
    ("matmul_empty", dict(op="matmul", A="r", B="q", transposeA=False, transposeB=False),
     (Op.matmul, lambda b: [], [5, 4])),
    ("batch_normalization",
     dict(op="batch_normalization", input="t", mean="q", variance="p", offset="w", scale="x", epsilon="s"),
     (Op.batchnorm, None, [7, 4, 3, 1, 0, 6])),
]


class TestObjectOrder:
    @pytest.mark.parametrize("node, expect", [c[1:] for c in ORDER_CASES], ids=[c[0] for c in ORDER_CASES])
    def test_bytes_match_the_writing_sequence(self, node, expect):
        op_type, make_params, inputs = expect
        ours = call(dict(node, output_shape=SHAPE, block=3, datatype=np.uint8))[0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ref = _ref_layer(op_type, "n", SHAPE, make_params, inputs, block=3)
        assert ours == ref

    def test_gru_bytes(self):
        node = dict(KINDS[-1][1], output_shape=[1, 5, 32], block=9, datatype=np.uint8)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ref = _ref_layer(Op.gru, "n", [1, 5, 32], None, [7, 6, 5, 4, 3, 2, 1, 0], block=9, fields=False)
        assert call(node)[0] == ref
