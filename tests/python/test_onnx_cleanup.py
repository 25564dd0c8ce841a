"""The ONNX clean-up passes of the reader: pad folding, clip-to-relu6, the
upsampling rewrite, QDQ resolution, reduction splitting and the constant and
quantization-parameter clean-up.

Most tests build the layers the handlers make directly in the reader's graph and
run one pass. Models made with onnx.helper by
tests/fixtures/onnx/make_onnx_cleanup_fixtures.py show the passes on imported
graphs; onnxruntime's results, stored beside them, are the oracle for values.
"""

import pathlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"
REFS = ("input", "x", "y", "filter", "bias", "min", "max", "A", "B")


def path(name):
    return str(FIXTURES / name)


def records(graph):
    return {name: dict(graph.nodes[name]) for name in graph.nodes}


def reader_with(layers, outputs=()):
    """A reader whose graph holds the layers (name -> record), with an edge from
    every layer a record names, as the handlers add them."""
    r = ONNXImporter(path("chain.onnx"))
    g = r.nxgraph
    for name, attrs in layers.items():
        g.add_node(name, **attrs)
    for name, attrs in layers.items():
        for key in REFS:
            if isinstance(attrs.get(key), str) and attrs[key] in layers:
                g.add_edge(attrs[key], name)
        for v in attrs.get("values", []):
            g.add_edge(v, name)
    r.output_names.extend(outputs)
    return r


def act(shape, fmt="nchw", op="external", dtype=np.float32, **extra):
    return dict(op=op, datatype=dtype, format=fmt, output_shape=list(shape), **extra)


def const(value, shape=None, dtype=None):
    value = np.asarray(value, dtype)
    return dict(op="constant", datatype=value.dtype.type, format="none",
                output_shape=list(shape if shape is not None else value.shape or [1]), np_tensor=value)


def dequant(x, scale=(0.5,), zp=(3,), axis=1, shape=(1, 8, 4, 4), zdtype=np.uint8):
    return act(shape, op="dequant", x=x, quant_scale=np.array(scale, np.float32),
               zero_point=np.array(zp, zdtype), quant_axis=axis)


def quant(x, scale=(0.25,), zp=(7,), axis=1, shape=(1, 8, 4, 4), dtype=np.uint8):
    return act(shape, op="quant", dtype=dtype, x=x, quant_scale=np.array(scale, np.float32),
               zero_point=np.array(zp, dtype), quant_axis=axis)


def imported(name):
    """A reader that has imported a fixture, without the clean-up."""
    r = ONNXImporter(path(name))
    r.output_names.extend(o.name for o in onnx.load(path(name)).graph.output)
    r.generate_import_graph()
    r.import_inputs()
    r.import_constants()
    r.import_nodes()
    return r




# --- the pipeline ------------------------------------------------------------------------


def test_constant_chain_matches_onnxruntime_and_prunes_operands(capsys):
    ref = np.load(FIXTURES / "cleanup_fold_ref.npz")
    g, inputs, outputs = ONNXImporter(path("cleanup_fold.onnx")).run()
    assert (inputs, outputs) == (["x"], ["y", "s2"])
    layers = records(g)
    assert layers["s2"]["op"] == "constant"
    assert list(layers["s2"]) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    np.testing.assert_array_equal(layers["s2"]["np_tensor"], ref["s2"])
    # The folded operands feed nothing any more and are pruned; the mul still reads s2.
    assert sorted(g.nodes) == ["s2", "x", "y"]
    assert list(g.predecessors("s2")) == [] and list(g.predecessors("y")) == ["x", "s2"]
    assert layers["y"]["y"] == "s2"
    assert capsys.readouterr().out.splitlines()[-1] == "Cleaned model has 3 nodes"


# --- pad folding -------------------------------------------------------------------------


def conv(inp, head=(1, 1), tail=(0, 0), op="conv", shape=(1, 8, 4, 4), **extra):
    return act(shape, op=op, input=inp, filter="w", head=list(head), tail=list(tail), **extra)


def pad(inp, head=(0, 0, 1, 2), tail=(0, 0, 3, 4), value=0.0, **extra):
    return act((1, 8, 8, 10), op="pad", input=inp, head=list(head), tail=list(tail), value=value, **extra)


def test_pads_fold_into_their_convolutions():
    w = const(np.ones((8, 8, 3, 3), np.float32))
    r = reader_with({"x": act([1, 8, 4, 6]), "w": w,
                     "p": pad("x"), "c": conv("p", shape=[1, 8, 7, 9]),
                     "p1": pad("x", head=(0, 0, 1, 1), tail=(0, 0, 1, 1)), "p2": pad("p1", head=(0, 0, 2, 0)),
                     "c2": conv("p2", head=(0, 0))})
    r.clean_pad()
    g = r.nxgraph
    layers = records(g)
    assert (layers["c"]["head"], layers["c"]["tail"]) == ([2, 3], [3, 4])
    assert layers["c"]["input"] == "x" and layers["c"]["output_shape"] == [1, 8, 7, 9]
    assert list(g.predecessors("c")) == ["w", "x"]
    # Only the pad next to the convolution folds; the one before it stays.
    assert (layers["c2"]["head"], layers["c2"]["tail"], layers["c2"]["input"]) == ([2, 0], [3, 4], "p1")
    assert list(g.nodes) == ["x", "w", "c", "p1", "c2"]


@pytest.mark.parametrize("case", ["two_consumers", "no_consumer", "pool", "transpose_conv", "fill_one",
                                  "channel_pad", "negative", "as_filter", "as_input_and_filter", "model_output",
                                  "three_axes"])
def test_pads_that_stay(case):
    layers = {"x": act([1, 8, 4, 6]), "w": const(np.ones((8, 8, 3, 3), np.float32)), "p": pad("x")}
    outputs = []
    if case == "two_consumers":
        layers.update(c=conv("p"), d=conv("p"))
    elif case == "no_consumer":
        pass
    elif case == "pool":
        layers["c"] = act([1, 8, 4, 4], op="max_pool", input="p", head=[0, 0], tail=[0, 0])
    elif case == "transpose_conv":
        # Padding a transposed convolution's input widens its output, its own
        # padding crops it: the amounts do not add.
        layers["c"] = conv("p", op="transpose_conv")
    elif case == "fill_one":
        layers.update(p=pad("x", value=1.0), c=conv("p"))
    elif case == "channel_pad":
        layers.update(p=pad("x", head=(0, 2, 1, 1)), c=conv("p"))
    elif case == "negative":
        layers.update(p=pad("x", tail=(0, 0, -1, 0)), c=conv("p"))
    elif case == "as_filter":
        layers.update(p=pad("w"), c=act([1, 8, 4, 4], op="conv", input="x", filter="p", head=[0, 0], tail=[0, 0]))
    elif case == "as_input_and_filter":
        # One edge, two references: the filter still reads the padded tensor.
        layers["c"] = act([1, 8, 4, 4], op="conv", input="p", filter="p", head=[0, 0], tail=[0, 0])
    elif case == "model_output":
        layers["c"] = conv("p")
        outputs = ["p"]
    elif case == "three_axes":
        layers.update(p=pad("x", head=(0, 1, 2), tail=(0, 1, 2)), c=conv("p"))
    r = reader_with(layers, outputs)
    before = records(r.nxgraph)
    edges = list(r.nxgraph.edges)
    r.clean_pad()
    after = records(r.nxgraph)
    assert after.keys() == before.keys() and list(r.nxgraph.edges) == edges
    for name in ("c", "d"):
        if name in before:
            assert after[name]["head"] == before[name]["head"] and after[name]["input"] == before[name]["input"]


def test_quantized_pad_filled_with_the_zero_point_folds():
    r = reader_with({"xq": act([1, 8, 4, 6], op="quant", dtype=np.uint8, x="a",
                               quant_scale=np.array([0.1], np.float32), zero_point=np.array([128], np.uint8),
                               quant_axis=0),
                     "w": const(np.ones((8, 8, 3, 3), np.int8)), "p": pad("xq", value=128),
                     "c": conv("p"), "p2": pad("xq", value=127), "c2": conv("p2")})
    r.clean_pad()
    layers = records(r.nxgraph)
    assert layers["c"]["input"] == "xq" and "p" not in layers
    assert layers["c2"]["input"] == "p2"


def ort_run(nodes, x, w, out_name="y"):
    ort = pytest.importorskip("onnxruntime")
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return sess.run(None, {"x": x})[0]


def test_folded_padding_computes_what_pad_and_conv_compute():
    x = np.random.default_rng(0).standard_normal((1, 2, 5, 6)).astype(np.float32)
    w = np.random.default_rng(1).standard_normal((3, 2, 3, 3)).astype(np.float32)
    ph, pt, ch, ct = [0, 0, 1, 2], [0, 0, 3, 0], [1, 0], [0, 1]
    r = reader_with({"x": act(x.shape), "w": const(w), "p": pad("x", head=ph, tail=pt), "c": conv("p", ch, ct)})
    r.clean_pad()
    head, tail = r.nxgraph.nodes["c"]["head"], r.nxgraph.nodes["c"]["tail"]
    pads = numpy_helper.from_array(np.array(ph + pt, np.int64), "pads")
    want = ort_run([helper.make_node("Constant", [], ["pads"], value=pads),
                    helper.make_node("Pad", ["x", "pads"], ["p"]),
                    helper.make_node("Conv", ["p", "w"], ["y"], pads=ch + ct)], x, w)
    got = ort_run([helper.make_node("Conv", ["x", "w"], ["y"], pads=head + tail)], x, w)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_pad_model_folds():
    r = imported("cleanup_pad_conv.onnx")
    r.clean_pad()
    g = r.nxgraph
    y = g.nodes["y"]
    assert (y["head"], y["tail"], y["input"]) == ([2, 2], [3, 1], "x") and not g.has_node("p")


# --- clip to relu6 -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "lo, hi, relu6",
    [
        (const(np.float32(0.0), [1]), const(np.float32(6.0), [1]), True),
        (const([-0.0], dtype=np.float32), const([6.0], dtype=np.float64), True),
        (const([0], dtype=np.int64), const([6], dtype=np.int32), True),
        (const([-np.inf], dtype=np.float32), const([6.0], dtype=np.float32), False),
        (const([0.0], dtype=np.float32), const([6.5], dtype=np.float32), False),
        (const([0.5], dtype=np.float32), const([6.0], dtype=np.float32), False),
        (const([0.0], dtype=np.float32), const([np.nan], dtype=np.float32), False),
        (const([0.0, 0.0], dtype=np.float32), const([6.0, 6.0], dtype=np.float32), False),
        (const([[0.0]], dtype=np.float32), const([[6.0]], dtype=np.float32), False),
        (act([1], "none", op="add", np_tensor=np.zeros(1, np.float32)), const([6.0], dtype=np.float32), False),
    ],
)
def test_clip_bounds(lo, hi, relu6):
    r = reader_with({"x": act([1, 8, 4, 4]), "lo": lo, "hi": hi,
                     "c": act([1, 8, 4, 4], op="clip", input="x", min="lo", max="hi", extra=5)})
    before = records(r.nxgraph)["c"]
    r.clean_clip_to_relu6()
    g = r.nxgraph
    layer = dict(g.nodes["c"])
    if relu6:
        assert layer == {"op": "relu6", "datatype": np.float32, "format": "nchw", "output_shape": [1, 8, 4, 4],
                         "extra": 5, "x": "x"}
        assert list(g.predecessors("c")) == ["x"] and g.has_node("lo") and g.has_node("hi")
    else:
        assert layer.keys() == before.keys() and layer["op"] == "clip"
        assert list(g.predecessors("c")) == ["x", "lo", "hi"]


def test_one_zero_constant_bounds_two_clips():
    r = reader_with({"x": act([1, 4]), "zero": const([0.0], dtype=np.float32),
                     "six": const([6.0], dtype=np.float32), "a": act([1, 4], op="clip", input="x", min="zero",
                                                                    max="six"),
                     "b": act([1, 4], op="clip", input="a", min="zero", max="six"),
                     "other": act([1, 4], op="add", x="x", y="zero")})
    r.clean_clip_to_relu6()
    g = r.nxgraph
    assert g.nodes["a"]["op"] == g.nodes["b"]["op"] == "relu6" and g.nodes["b"]["x"] == "a"
    assert list(g.successors("zero")) == ["other"] and list(g.successors("six")) == []


def test_clip_model_rewrites_only_the_six_bound():
    r = imported("cleanup_clip.onnx")
    r.clean_clip_to_relu6()
    g = r.nxgraph
    assert g.nodes["c1"]["op"] == "relu6" and g.nodes["c1"]["x"] == "x"
    assert g.nodes["c2"]["op"] == "clip" and list(g.successors("lo")) == ["c2"]


# --- upsampling rewrite ------------------------------------------------------------------


def chain(prefix="", src=(1, 8, 10, 12), first=None, second=None, mul_y="e_ov_ones", quantized=True):
    n, c, h, w = src
    first = [n, c, h, 1, w, 1] if first is None else first
    second = [n, c, 2 * h, 2 * w] if second is None else second
    p = prefix
    layers = {p + "src": act(src, op="quant", dtype=np.uint8, x="in", quant_scale=np.array([0.1], np.float32),
                             zero_point=np.array([3], np.uint8), quant_axis=1),
              p + "e_ov_ones": const(np.ones([1] * 6, np.float32)),
              p + "u": act(first, "none", op="reshape", dtype=np.uint8, input=p + "src")}
    if quantized:
        layers[p + "ud"] = dequant(p + "u", shape=first)
    layers[p + "e"] = act(first, "none", op="mul", x=p + ("ud" if quantized else "u"), y=p + mul_y)
    layers[p + "r"] = act(second, "none", op="reshape", input=p + "e")
    if quantized:
        layers[p + "rq"] = quant(p + "r", scale=(0.2,), zp=(5,), axis=0, shape=second)
    return layers


def test_upsampling_chains_become_resizes():
    layers = {"in": act([1, 8, 10, 12])}
    layers.update(chain())
    layers.update(chain("b_", src=(1, 2, 3, 4)))
    layers["use"] = act([1, 8, 20, 24], op="relu", x="rq")
    r = reader_with(layers)
    r.clean_expand_mul_to_resize_quant()
    g = r.nxgraph
    rec = dict(g.nodes["rq"])
    assert rec["op"] == "resize" and rec["input"] == "src" and "x" not in rec
    assert (rec["mode"], rec["align_corners"], rec["half_pixel_centers"]) == (0, False, False)
    assert rec["format"] == "nchw" and rec["output_shape"] == [1, 8, 20, 24] and rec["datatype"] is np.uint8
    np.testing.assert_array_equal(rec["quant_scale"], np.float32([0.2]))
    np.testing.assert_array_equal(rec["zero_point"], [5])
    assert rec["quant_axis"] == 0
    assert g.nodes["b_rq"]["op"] == "resize" and g.nodes["b_rq"]["output_shape"] == [1, 2, 6, 8]
    for link in ("u", "ud", "e", "r", "b_u", "b_ud", "b_e", "b_r"):
        assert not g.has_node(link)
    assert list(g.predecessors("rq")) == ["src"] and list(g.successors("rq")) == ["use"]
    assert list(g.successors("e_ov_ones")) == []


def test_upsampling_chain_freed_by_a_later_rewrite_becomes_a_resize_too():
    # The first chain's dequantize layer also feeds the second chain's multiply,
    # so only once the second chain is gone does the first one match.
    layers = {"in": act([1, 8, 10, 12])}
    layers.update(chain("a_"))
    layers["a_ud_ov_ones"] = layers.pop("a_ud")
    layers["a_e"]["x"] = "a_ud_ov_ones"
    layers.update(chain("b_", src=(1, 2, 3, 4)))
    layers["b_e"]["y"] = "a_ud_ov_ones"
    r = reader_with(layers)
    r.clean_expand_mul_to_resize_quant()
    g = r.nxgraph
    assert g.nodes["a_rq"]["op"] == g.nodes["b_rq"]["op"] == "resize"
    assert list(g.predecessors("a_rq")) == ["a_src"] and list(g.predecessors("b_rq")) == ["b_src"]
    assert list(g) == ["in", "a_src", "a_e_ov_ones", "a_rq", "b_src", "b_e_ov_ones", "b_rq"]


@pytest.mark.parametrize("case", ["factor3", "height_only", "trailing_ones", "float", "second_consumer",
                                  "model_ones", "three_axes", "link_is_output"])
def test_upsampling_chains_that_stay(case):
    kwargs, outputs = {}, []
    if case == "factor3":
        kwargs = dict(second=[1, 8, 30, 36])
    elif case == "height_only":
        kwargs = dict(second=[1, 8, 20, 12])
    elif case == "trailing_ones":
        kwargs = dict(first=[1, 8, 10, 12, 1, 1])
    elif case == "float":
        kwargs = dict(quantized=False)
    elif case == "model_ones":
        kwargs = dict(mul_y="ones")
    elif case == "three_axes":
        kwargs = dict(src=(8, 10, 12), first=[8, 10, 1, 12, 1], second=[8, 20, 24])
    layers = {"in": act([1, 8, 10, 12])}
    if case == "three_axes":
        layers.update(chain(**{k: v for k, v in kwargs.items() if k != "src"}))
        layers["src"]["output_shape"] = [8, 10, 12]
    else:
        layers.update(chain(**kwargs))
    layers["ones"] = const(np.ones([1] * 6, np.float32))
    if case == "second_consumer":
        layers["peek"] = act([1, 8, 10, 1, 12, 1], op="relu", x="ud")
    if case == "link_is_output":
        outputs = ["e"]
    r = reader_with(layers, outputs)
    before = records(r.nxgraph)
    r.clean_expand_mul_to_resize_quant()
    assert records(r.nxgraph).keys() == before.keys()
    assert all(r.nxgraph.nodes[n]["op"] == before[n]["op"] for n in before)


def test_upsampling_model_becomes_one_resize():
    r = imported("cleanup_upsample.onnx")
    r.clean_expand_mul_to_resize_quant()
    g = r.nxgraph
    rq = g.nodes["rq"]
    assert (rq["op"], rq["input"], rq["output_shape"], rq["mode"]) == ("resize", "xq", [1, 2, 6, 8], 0)
    assert list(g.predecessors("rq")) == ["xq"]
    for gone in ("u", "ud", "e", "r"):
        assert not g.has_node(gone)


def test_upsampling_chain_is_nearest_resize_in_onnxruntime():
    # The rewrite's premise: with one scale for the chain, the chain's integers are
    # the source's integers repeated twice along height and width.
    ref = np.load(FIXTURES / "cleanup_upsample_ref.npz")
    np.testing.assert_array_equal(ref["rq"], ref["xq"].repeat(2, axis=2).repeat(2, axis=3))


# --- QDQ resolution ----------------------------------------------------------------------


def qconv(inp="xd", filt="wd", bias=None, op="conv"):
    extra = {"bias": bias} if bias is not None else {}
    return act([1, 8, 4, 4], op=op, input=inp, filter=filt, head=[1, 1], tail=[1, 1], **extra)


def qdq_base():
    return {"x": act([1, 8, 4, 4], op="quant", dtype=np.uint8, x="in", quant_scale=np.array([0.1], np.float32),
                     zero_point=np.array([128], np.uint8), quant_axis=1),
            "w": const(np.ones((8, 8, 3, 3), np.int8)),
            "xd": dequant("x", scale=(0.1,), zp=(128,)),
            "wd": dequant("w", scale=np.full(8, 0.01), zp=np.zeros(8), axis=0, shape=(8, 8, 3, 3), zdtype=np.int8)}


def test_conv_in_dequants_and_quant_is_resolved():
    layers = qdq_base()
    layers.update(c=qconv(), q=quant("c"), qd=dequant("q", scale=(0.25,), zp=(7,)),
                  relu=act([1, 8, 4, 4], op="relu", x="qd"))
    r = reader_with(layers)
    r.qdq_resolver()
    g = r.nxgraph
    c = dict(g.nodes["c"])
    assert (c["input"], c["filter"], c["datatype"], c["quant_axis"]) == ("x", "w", np.uint8, 1)
    np.testing.assert_array_equal(c["quant_scale"], [0.25])
    np.testing.assert_array_equal(c["zero_point"], [7])
    w = dict(g.nodes["w"])
    np.testing.assert_array_equal(w["quant_scale"], np.full(8, 0.01, np.float32))
    assert w["zero_point"].dtype == np.int8 and w["quant_axis"] == 0
    # The input source kept its own parameters.
    np.testing.assert_array_equal(g.nodes["x"]["zero_point"], [128])
    assert g.nodes["qd"]["x"] == "c" and list(g.predecessors("qd")) == ["c"]
    assert list(g.predecessors("c")) == ["x", "w"]
    assert [n for n in ("xd", "wd", "q") if g.has_node(n)] == []
    # Copies: changing a dequant's array later does not reach the resolved layers.
    g.nodes["qd"]["quant_scale"][0] = 9.0
    assert g.nodes["c"]["quant_scale"][0] == 0.25


def test_bias_dequant_and_partial_source_parameters():
    layers = qdq_base()
    layers["b"] = const(np.array([5, -5] * 4, np.int32))
    layers["b"]["quant_scale"] = np.array([0.5], np.float32)
    layers.update(bd=dequant("b", scale=np.full(8, 0.001), zp=np.zeros(8), axis=0, shape=[8], zdtype=np.int32),
                  c=qconv(bias="bd"), q=quant("c"))
    r = reader_with(layers, outputs=["q"])
    r.qdq_resolver()
    g = r.nxgraph
    b = dict(g.nodes["b"])
    np.testing.assert_array_equal(b["quant_scale"], [0.5])
    np.testing.assert_array_equal(b["zero_point"], np.zeros(8, np.int32))
    assert b["quant_axis"] == 0
    assert g.nodes["c"]["bias"] == "b" and list(g.predecessors("c")) == ["x", "w", "b"]
    assert not g.has_node("bd") and not g.has_node("q") and r.output_names == ["c"]


@pytest.mark.parametrize("case", ["float_bias", "filter_not_dequant", "consumer_not_quant", "two_consumers",
                                  "no_consumer", "add_one_plain", "mul"])
def test_layers_left_unresolved(case):
    layers = qdq_base()
    layers["q"] = quant("c")
    if case == "float_bias":
        layers.update(b=const(np.zeros(8, np.float32)), c=qconv(bias="b"))
    elif case == "filter_not_dequant":
        layers["c"] = qconv(filt="w")
    elif case == "consumer_not_quant":
        layers.update(c=qconv(), q=act([1, 8, 4, 4], op="relu", x="c"))
    elif case == "two_consumers":
        layers.update(c=qconv(), other=act([1, 8, 4, 4], op="relu", x="c"))
    elif case == "no_consumer":
        layers.update(c=qconv())
        del layers["q"]
    elif case == "add_one_plain":
        layers["c"] = act([1, 8, 4, 4], op="add", x="xd", y="in")
        layers["in"] = act([1, 8, 4, 4])
    elif case == "mul":
        layers["c"] = act([1, 8, 4, 4], op="mul", x="xd", y="xd")
    r = reader_with(layers)
    before = records(r.nxgraph)
    edges = list(r.nxgraph.edges)
    r.qdq_resolver()
    after = records(r.nxgraph)
    assert after.keys() == before.keys() and list(r.nxgraph.edges) == edges
    assert "quant_scale" not in after["c"] and "quant_scale" not in after["w"]


def test_shared_dequants_and_chained_resolutions():
    layers = qdq_base()
    layers.update(c1=qconv(), q1=quant("c1"), d1=dequant("q1", scale=(0.25,), zp=(7,)),
                  c2=qconv(inp="d1"), q2=quant("c2", scale=(0.5,)),
                  c3=qconv(inp="xd", filt="wd"), q3=quant("c3"),
                  plain=act([1, 8, 4, 4], op="relu", x="wd"))
    r = reader_with(layers, outputs=["q2"])
    r.qdq_resolver()
    g = r.nxgraph
    # Both convolutions read xd: the second resolution removes it. wd still feeds `plain`.
    assert not g.has_node("xd") and g.has_node("wd") and list(g.successors("wd")) == ["plain"]
    assert g.nodes["c2"]["input"] == "c1" and list(g.predecessors("c2")) == ["c1", "w"]
    np.testing.assert_array_equal(g.nodes["c1"]["quant_scale"], [0.25])
    np.testing.assert_array_equal(g.nodes["c2"]["quant_scale"], [0.5])
    assert r.output_names == ["c2"] and not g.has_node("d1")


def test_output_quant_hands_over_every_consumer():
    layers = qdq_base()
    layers["yd"] = dequant("x")
    layers.update(s=act([1, 8, 4, 4], op="add", x="xd", y="xd"), q=quant("s"),
                  cat=act([1, 16, 4, 4], op="concat", values=["q", "x", "q"], axis=1),
                  mm=act([1, 8], op="matmul", A="q", B="x"), r1=act([1, 8, 4, 4], op="relu", x="q"))
    r = reader_with(layers, outputs=["r1", "q", "q"])
    r.qdq_resolver()
    g = r.nxgraph
    assert (g.nodes["s"]["x"], g.nodes["s"]["y"]) == ("x", "x") and list(g.predecessors("s")) == ["x"]
    assert list(g.successors("s")) == ["cat", "mm", "r1"]
    assert g.nodes["cat"]["values"] == ["s", "x", "s"] and g.nodes["mm"]["A"] == "s" and g.nodes["r1"]["x"] == "s"
    assert r.output_names == ["r1", "s", "s"]
    assert not g.has_node("q") and not g.has_node("xd")


def test_qdq_model_resolves_conv_and_add():
    r = imported("cleanup_qdq.onnx")
    r.qdq_resolver()
    g = r.nxgraph
    assert g.nodes["conv"]["input"] == "xq" and g.nodes["conv"]["filter"] == "wq" and g.nodes["conv"]["bias"] == "bq"
    assert (g.nodes["sum"]["x"], g.nodes["sum"]["y"]) == ("conv", "xq")
    assert g.nodes["out"]["x"] == "sum"
    for gone in ("xd", "wd", "bd", "yq", "yd", "sq"):
        assert not g.has_node(gone)


# --- reductions ------------------------------------------------------------------------


def mean(inp, axes, shape, keep=True, fmt="nhwc"):
    return act(shape, fmt, op="mean_reduce", input=inp, axes=list(axes), keep_dims=keep)


def test_keep_dims_reductions_split_into_reduction_and_reshape():
    r = reader_with({"x": act([1, 7, 7, 64], "nhwc"), "m": mean("x", [2, 1], [1, 1, 1, 64]),
                     "t": act([1, 10, 4], "none"), "n": mean("t", [2], [1, 10, 1], fmt="none"),
                     "k": mean("t", [1], [1, 4], keep=False, fmt="none"),
                     "cat": act([1, 1, 1, 128], "nhwc", op="concat", values=["m", "m"]),
                     "sum": act([1, 1, 1, 64], "nhwc", op="add", x="m", y="x")}, outputs=["n"])
    r.clean_reduce_ops()
    g = r.nxgraph
    assert list(g.nodes) == ["x", "t", "k", "cat", "sum", "m_mean_reduction_ov", "m", "n_mean_reduction_ov", "n"]
    red = dict(g.nodes["m_mean_reduction_ov"])
    assert red == {"op": "mean_reduce", "datatype": np.float32, "format": "none", "output_shape": [1, 64],
                   "input": "x", "axes": [2, 1]}
    assert dict(g.nodes["m"]) == {"op": "reshape", "input": "m_mean_reduction_ov", "datatype": np.float32,
                                  "format": "nhwc", "output_shape": [1, 1, 1, 64]}
    assert list(g.successors("m_mean_reduction_ov")) == ["m"] and list(g.successors("m")) == ["cat", "sum"]
    assert g.nodes["cat"]["values"] == ["m", "m"] and g.nodes["sum"]["x"] == "m"
    assert g.nodes["n_mean_reduction_ov"]["output_shape"] == [1, 10] and g.nodes["n"]["output_shape"] == [1, 10, 1]
    assert g.nodes["n"]["format"] == "none" and list(g.successors("n_mean_reduction_ov")) == ["n"]
    assert dict(g.nodes["k"]) == dict(act([1, 4], "none", op="mean_reduce", input="t", axes=[1]))
    assert r.output_names == ["n"]
    # A second run has nothing left to do.
    r.clean_reduce_ops()
    assert len(g.nodes) == 9


def test_reduction_split_never_merges_into_an_existing_layer():
    r = reader_with({"x": act([1, 4, 3, 3]), "m": mean("x", [2, 3], [1, 4, 1, 1], fmt="nchw"),
                     "m_mean_reduction_ov": act([2], "none", op="constant", np_tensor=np.zeros(2, np.float32))})
    r.clean_reduce_ops()
    g = r.nxgraph
    assert g.nodes["m_mean_reduction_ov"]["op"] == "constant"
    assert g.nodes["m_mean_reduction_ov_1"]["output_shape"] == [1, 4]
    assert g.nodes["m"]["input"] == "m_mean_reduction_ov_1"


def test_reduce_model_split():
    r = imported("cleanup_reduce.onnx")
    r.clean_reduce_ops()
    g = r.nxgraph
    assert g.nodes["m"]["op"] == "reshape" and g.nodes["m"]["output_shape"] == [1, 4, 1, 1]
    assert g.nodes["m_mean_reduction_ov"]["output_shape"] == [1, 4]
    assert "keep_dims" not in g.nodes["n"] and g.nodes["n"]["output_shape"] == [1, 4, 3]


# --- constants and quantization parameters -----------------------------------------------


def test_value_carrying_layers_become_constants():
    c = const(np.arange(6, dtype=np.float32).reshape(1, 2, 3))
    c["base_shape"] = [1, 1, 2, 3]
    r = reader_with({"c": c, "t": act([1, 3, 2], "nchw", op="transpose", input="c", axes=[0, 2, 1],
                                      np_tensor=np.arange(6, dtype=np.float32).reshape(1, 2, 3).transpose(0, 2, 1)),
                     "rs": act([6], "none", op="reshape", input="c", quant_scale=np.array([0.5], np.float32),
                               zero_point=np.array([1], np.uint8), quant_axis=0, np_tensor=np.arange(6.0)),
                     "x": act([1, 3, 2]), "use": act([1, 3, 2], op="add", x="t", y="x"),
                     "plain": act([1, 3, 2], op="relu", x="x")}, outputs=["t"])
    r.clean_constants()
    g = r.nxgraph
    layers = records(g)
    assert list(layers["t"]) == ["op", "datatype", "format", "output_shape", "np_tensor"]
    assert layers["t"]["op"] == "constant" and layers["t"]["format"] == "nchw"
    assert list(g.predecessors("t")) == [] and list(g.successors("t")) == ["use"] and layers["use"]["x"] == "t"
    assert list(layers["rs"]) == ["op", "datatype", "format", "output_shape", "quant_scale", "zero_point",
                                  "quant_axis", "np_tensor"]
    assert layers["c"]["base_shape"] == [1, 1, 2, 3] and layers["plain"]["op"] == "relu"
    assert r.output_names == ["t"]


@pytest.mark.parametrize(
    "axis, source_keys, want_source_axis, want_scale, want_dequant_axis",
    [
        (1, {}, 0, [0.5], 0),
        (2, {}, 2, [0.5], 2),
        (0, {"quant_scale": np.array([9.0], np.float32)}, 0, [0.5], 0),
        (1, {"quant_scale": np.array([9.0], np.float32), "zero_point": np.array([4], np.uint8), "quant_axis": 1},
         1, [9.0], 0),
    ],
)
def test_dequant_parameters_move_to_their_inputs(axis, source_keys, want_source_axis, want_scale,
                                                 want_dequant_axis):
    r = reader_with({"x": act([1, 8, 4, 4], **source_keys), "d": dequant("x", axis=axis),
                     "d2": dequant("x", scale=(7.0,), axis=3), "q": quant("d", axis=1), "q2": quant("d2", axis=2)})
    r.clean_quant_dequant()
    g = r.nxgraph
    x, d = dict(g.nodes["x"]), dict(g.nodes["d"])
    assert x["quant_axis"] == want_source_axis and d["quant_axis"] == want_dequant_axis
    np.testing.assert_array_equal(x["quant_scale"], want_scale)
    if not source_keys:
        # Shared, not copied: the input and the dequant hold one array.
        g.nodes["d"]["quant_scale"][0] = 3.0
        assert g.nodes["x"]["quant_scale"][0] == 3.0
    assert g.nodes["d2"]["quant_axis"] == 3
    assert g.nodes["q"]["quant_axis"] == 0 and g.nodes["q2"]["quant_axis"] == 2
