"""The ONNX reader's layout passes: tag propagation, NCHW-to-NHWC conversion,
transpose elimination, filter permutation and window widening.

Graphs are built by hand through the reader's graph, or imported from models
that tests/fixtures/onnx/make_onnx_layout_fixtures.py makes with onnx.helper;
NumPy transposes are the reference for moved data, and onnxruntime's outputs,
stored beside the model, the reference for what a converted graph computes.
"""

import pathlib

import numpy as np
import pytest

from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"
TO_NHWC = [0, 2, 3, 1]
LAYOUT_PASSES = ["back_propagate_format", "clean_nchw_to_nhwc", "clean_transpose", "clean_filters", "clean_params"]


def reader():
    """A reader with an empty graph, for graphs built by hand."""
    return ONNXImporter(str(FIXTURES / "layout_chain.onnx"))


def build(r, layers, edges=None):
    g = r.nxgraph
    for name, attrs in layers:
        g.add_node(name, **attrs)
    if edges is None:  # one edge per reference, in key order
        edges = []
        for name, attrs in layers:
            for key in ("x", "y", "input", "filter", "mean"):
                if key in attrs:
                    edges.append((attrs[key], name))
            for v in attrs.get("values", []):
                edges.append((v, name))
    for u, v in edges:
        g.add_edge(u, v)
    return g


def fmt(g, name):
    return g.nodes[name]["format"]


def act(shape, format="none", op="relu", **extra):
    return dict(op=op, datatype=np.float32, format=format, output_shape=list(shape), **extra)


def ext(shape, format="none"):
    return act(shape, format, op="external")


# --- layout tag propagation ------------------------------------------------------------


@pytest.mark.parametrize(
    "layers, expected",
    [
        # an untagged model input takes the convolution's tag
        ([("in", ext([1, 3, 8, 8])), ("c", act([1, 4, 8, 8], "nchw", op="conv", input="in"))], {"in": "nchw"}),
        # through a transpose: the inverse permutation, across two layers in one run
        (
            [
                ("in", ext([1, 8, 8, 3])),
                ("t", act([1, 3, 8, 8], op="transpose", input="in", axes=[0, 3, 1, 2])),
                ("c", act([1, 4, 8, 8], "nchw", op="conv", input="t")),
            ],
            {"t": "nchw", "in": "nhwc"},
        ),
        (
            [
                ("in", ext([1, 8, 3, 8])),
                ("t", act([1, 3, 8, 8], op="transpose", input="in", axes=[0, 2, 3, 1])),
                ("c", act([1, 4, 8, 8], "nchw", op="conv", input="t")),
            ],
            {"t": "nchw", "in": "nwch"},
        ),
        # through a reshape
        (
            [
                ("in", ext([1, 192])),
                ("rs", act([1, 3, 8, 8], op="reshape", input="in")),
                ("c", act([1, 4, 8, 8], "nchw", op="conv", input="rs")),
            ],
            {"rs": "nchw", "in": "nchw"},
        ),
        # a tagged `input` producer keeps its tag and ends the visit
        ([("p", act([1, 3, 8, 8], "nhwc")), ("c", act([1, 3, 8, 8], "nchw", input="p"))], {"p": "nhwc"}),
        # an untagged `x` stays untagged; a tagged one is overwritten
        (
            [
                ("k", act([1, 3, 1, 1], op="constant")),
                ("b", act([1, 3, 8, 8], "nchw")),
                ("a", act([1, 3, 8, 8], "nchw", op="add", x="k", y="b")),
            ],
            {"k": "none", "b": "nchw"},
        ),
        ([("p", act([1, 3, 8, 8], "nhwc")), ("r", act([1, 3, 8, 8], "nchw", x="p"))], {"p": "nchw"}),
        # both operands tagged: neither changes
        (
            [
                ("p", act([1, 3, 8, 8], "nhwc")),
                ("q", act([1, 3, 8, 8], "nchw")),
                ("a", act([1, 3, 8, 8], "nchw", op="add", x="p", y="q")),
            ],
            {"p": "nhwc", "q": "nchw"},
        ),
        # an untagged layer hands nothing on; `values` is not followed
        ([("p", act([1, 3, 8, 8])), ("r", act([1, 3, 8, 8], input="p"))], {"p": "none"}),
        (
            [
                ("p", act([1, 3, 8, 8])),
                ("q", act([1, 3, 8, 8])),
                ("cc", act([1, 6, 8, 8], "nchw", op="concat", values=["p", "q"], axis=1)),
            ],
            {"p": "none", "q": "none"},
        ),
        # a shared producer takes the tag of the consumer last in topological order
        (
            [
                ("p", act([1, 3, 8, 8])),
                ("c1", act([1, 3, 8, 8], "nchw", input="p")),
                ("c2", act([1, 3, 8, 8], "nhwc", input="p")),
            ],
            {"p": "nhwc"},
        ),
    ],
)
def test_tags_travel_back_to_producers(layers, expected):
    r = reader()
    g = build(r, layers)
    before = {n: {k: v for k, v in dict(g.nodes[n]).items() if k != "format"} for n in g.nodes}
    edges = list(g.edges)
    r.back_propagate_format()
    assert {n: fmt(g, n) for n in expected} == expected
    assert list(g.edges) == edges
    assert {n: {k: v for k, v in dict(g.nodes[n]).items() if k != "format"} for n in g.nodes} == before


def test_tag_propagation_failures():
    r = reader()
    build(r, [("in", ext([1, 3, 8, 8])), ("t", act([1, 3, 8], "nch", op="transpose", input="in", axes=[0, 5, 1]))])
    with pytest.raises(IndexError):
        r.back_propagate_format()
    r = reader()
    build(r, [("r", act([1, 3, 8, 8], "nchw", x="ghost"))], edges=[])
    with pytest.raises(KeyError):
        r.back_propagate_format()


# --- NCHW-to-NHWC conversion --------------------------------------------------------------


def test_convolution_gets_transposes_at_its_borders():
    r = reader()
    g = build(
        r,
        [
            ("in", ext([1, 3, 224, 224], "nchw")),
            ("w", act([64, 3, 7, 7], op="constant")),
            ("conv", act([1, 64, 112, 112], "nchw", op="conv", input="in", filter="w", head=[3, 3], tail=[3, 3])),
            ("r1", act([1, 64, 112, 112], "nhwc", x="conv")),
            ("r2", act([1, 64, 112, 112], "nhwc", x="conv")),
        ],
    )
    r.clean_nchw_to_nhwc()
    pre, post = "conv_pre_nchw_transpose_ov_input", "conv_post_nchw_transpose_ov"
    conv = dict(g.nodes["conv"])
    assert conv["input"] == pre and conv["filter"] == "w"
    assert conv["format"] == "nhwc" and conv["output_shape"] == [1, 112, 112, 64]
    assert conv["head"] == [3, 3] and conv["tail"] == [3, 3]
    assert dict(g.nodes[pre]) == {
        "op": "transpose", "input": "in", "axes": [0, 2, 3, 1], "datatype": np.float32,
        "format": "nhwc", "output_shape": [1, 224, 224, 3],
    }
    assert dict(g.nodes[post]) == {
        "op": "transpose", "input": "conv", "axes": [0, 3, 1, 2], "datatype": np.float32,
        "format": "nchw", "output_shape": [1, 64, 112, 112],
    }
    assert list(g.successors("conv")) == [post]
    assert list(g.successors(post)) == ["r1", "r2"]
    assert g.nodes["r1"]["x"] == g.nodes["r2"]["x"] == post
    assert list(g.predecessors("conv")) == ["w", pre]
    assert dict(g.nodes["in"])["output_shape"] == [1, 3, 224, 224]
    assert list(g.nodes)[-2:] == [pre, post]


def test_conversion_rewrites_axis_keys_and_per_axis_lists():
    r = reader()
    g = build(
        r,
        [
            ("a", act([1, 2, 8, 8])),
            ("b", act([1, 3, 8, 8], "nhwc")),
            ("cc", act([1, 5, 8, 8], "nchw", op="concat", values=["a", "b"], axis=1)),
            ("mr", act([1, 5, 1, 1], "nchw", op="mean_reduce", input="cc", axes=[3, 2])),
            ("sl", act([1, 4, 5, 5], "nchw", op="slice", input="cc", axes=[1], begin=[0, 1, 2, 3],
                       end=[1, 8, 10, 12], strides=[1, 1, 2, 2])),
            ("s2", act([1, 5, 8, 2], "nchw", op="slice", input="cc", axes=[-1], begin=[0, 0], end=[1, 2])),
            ("pd", act([1, 5, 11, 14], "nchw", op="pad", input="cc", head=[0, 0, 1, 2], tail=[0, 0, 2, 4])),
        ],
    )
    r.clean_nchw_to_nhwc()
    cc = dict(g.nodes["cc"])
    assert cc["values"] == ["cc_pre_nchw_transpose_ov_values0", "b"] and cc["axis"] == 3
    assert g.nodes["cc_pre_nchw_transpose_ov_values0"]["output_shape"] == [1, 8, 8, 2]
    assert "cc_pre_nchw_transpose_ov_values1" not in g
    assert g.nodes["mr"]["axes"] == [1, 2] and g.nodes["mr"]["output_shape"] == [1, 1, 1, 5]
    sl = dict(g.nodes["sl"])
    assert (sl["axes"], sl["begin"], sl["end"], sl["strides"]) == ([3], [0, 2, 3, 1], [1, 10, 12, 8], [1, 2, 2, 1])
    # a negative axis is the same axis counted from the end; short bounds stay
    assert g.nodes["s2"]["axes"] == [2] and g.nodes["s2"]["begin"] == [0, 0]
    assert (g.nodes["pd"]["head"], g.nodes["pd"]["tail"]) == ([0, 1, 2, 0], [0, 2, 4, 0])
    # each consumer of cc reads cc's post-transpose through its own pre-transpose
    assert g.nodes["mr_pre_nchw_transpose_ov_input"]["input"] == "cc_post_nchw_transpose_ov"


def test_values_and_quantization_move_with_the_data():
    r = reader()
    value = np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4)
    qvalue = np.arange(24, dtype=np.int8).reshape(1, 2, 3, 4)
    g = build(
        r,
        [
            ("k", act([1, 2, 3, 4], "nchw", op="constant", np_tensor=value, quant_scale=np.ones(2, np.float32),
                      zero_point=np.zeros(2, np.int32), quant_axis=1)),
            ("q", act([1, 2, 3, 4], op="constant", np_tensor=qvalue, quant_scale=np.ones(1, np.float32),
                      zero_point=np.zeros(1, np.int32), quant_axis=1)),
            ("m", act([1, 2, 3, 4], "nchw", op="mul", x="q", y="q")),
        ],
    )
    r.clean_nchw_to_nhwc()
    k = dict(g.nodes["k"])
    assert k["output_shape"] == [1, 3, 4, 2] and k["quant_axis"] == 3
    np.testing.assert_array_equal(k["np_tensor"], value.transpose(TO_NHWC))
    post = dict(g.nodes["k_post_nchw_transpose_ov"])
    assert post["output_shape"] == [1, 2, 3, 4] and post["quant_axis"] == 3
    np.testing.assert_array_equal(post["np_tensor"], value)
    # a producer named twice: two pre-transposes, each joined by its own edges
    m = dict(g.nodes["m"])
    assert (m["x"], m["y"]) == ("m_pre_nchw_transpose_ov_x", "m_pre_nchw_transpose_ov_y")
    for pre in (m["x"], m["y"]):
        rec = dict(g.nodes[pre])
        assert rec["quant_axis"] == 1 and rec["input"] == "q"
        np.testing.assert_array_equal(rec["np_tensor"], qvalue.transpose(TO_NHWC))
    assert list(g.successors("q")) == ["m_pre_nchw_transpose_ov_x", "m_pre_nchw_transpose_ov_y"]
    assert list(g.predecessors("m")) == ["m_pre_nchw_transpose_ov_x", "m_pre_nchw_transpose_ov_y"]


def test_consumers_naming_the_layer_twice_or_under_other_keys_follow_the_post_transpose():
    r = reader()
    g = build(
        r,
        [
            ("p", act([1, 3, 8, 8], "nhwc")),
            ("l", act([1, 3, 8, 8], "nchw", x="p")),
            ("sq", act([1, 3, 8, 8], op="mul", x="l", y="l")),
            ("cc", act([1, 6, 8, 8], op="concat", values=["l", "l"], axis=1)),
            ("bn", act([1, 3, 8, 8], op="batch_norm", input="p", mean="l")),
        ],
    )
    r.clean_nchw_to_nhwc()
    post = "l_post_nchw_transpose_ov"
    assert (g.nodes["sq"]["x"], g.nodes["sq"]["y"]) == (post, post)
    assert g.nodes["cc"]["values"] == [post, post]
    assert g.nodes["bn"]["mean"] == post
    assert list(g.successors(post)) == ["sq", "cc", "bn"]
    assert g.nodes["l"]["x"] == "p"  # an "nhwc" producer is read directly


def test_layers_without_a_four_axis_conversion_stay_in_nchw():
    r = reader()
    g = build(
        r,
        [
            ("in", ext([1, 3, 8, 8], "nchw")),
            ("v", act([1, 16], "nchw")),  # a flattened activation that took a tag
            ("act3", act([3, 8, 8])),
            ("bc", act([1, 3, 8, 8], "nchw", op="add", x="in", y="act3")),  # broadcasts by layout
            ("kc", act([3, 1, 1], op="constant", np_tensor=np.array([1, 2, 3], np.float32).reshape(3, 1, 1))),
            ("kb", act([1, 3, 8, 8], "nchw", op="add", x="in", y="kc")),
        ],
    )
    r.clean_nchw_to_nhwc()
    assert fmt(g, "v") == "nchw" and g.nodes["v"]["output_shape"] == [1, 16]
    assert fmt(g, "bc") == "nchw" and g.nodes["bc"]["y"] == "act3" and g.nodes["bc"]["x"] == "in"
    # a lower-rank constant operand is laid out like the data it meets
    pre = dict(g.nodes["kb_pre_nchw_transpose_ov_y"])
    assert pre["output_shape"] == [1, 1, 1, 3]
    np.testing.assert_array_equal(pre["np_tensor"], np.array([1, 2, 3], np.float32).reshape(1, 1, 1, 3))
    assert fmt(g, "kb") == "nhwc"


def test_order_of_conversion_does_not_change_the_chain():
    def chain(consumer_first):
        r = reader()
        layers = [
            ("in", ext([1, 3, 8, 8], "nchw")),
            ("q", act([1, 3, 8, 8], "nchw", x="in")),
            ("c", act([1, 3, 8, 8], "nwch", x="q")),
        ]
        if consumer_first:
            layers = [layers[0], layers[2], layers[1]]
        g = build(r, layers)
        r.clean_nchw_to_nhwc()
        return g

    for g in (chain(False), chain(True)):
        assert g.nodes["c"]["x"] == "c_pre_nchw_transpose_ov_x"
        assert g.nodes["c_pre_nchw_transpose_ov_x"]["input"] == "q_post_nchw_transpose_ov"
        assert g.nodes["q"]["x"] == "q_pre_nchw_transpose_ov_x"
        assert fmt(g, "c") == fmt(g, "q") == "nhwc"


def test_conversion_leaves_transposes_inputs_and_untagged_graphs_alone():
    r = reader()
    g = build(
        r,
        [
            ("in", ext([1, 3, 8, 8], "nchw")),
            ("t", act([1, 8, 8, 3], "nchw", op="transpose", input="in", axes=[0, 2, 3, 1])),
            ("r", act([1, 8, 8, 3], x="t")),
        ],
    )
    before = {n: dict(g.nodes[n]) for n in g.nodes}
    r.clean_nchw_to_nhwc()
    assert {n: dict(g.nodes[n]) for n in g.nodes} == before


def test_added_transposes_never_take_over_an_existing_layer():
    r = reader()
    g = build(r, [("p", act([1, 3, 8, 8])), ("l", act([1, 3, 8, 8], "nchw", x="p")),
                  ("l_post_nchw_transpose_ov", act([2], op="constant"))], edges=[("p", "l")])
    r.clean_nchw_to_nhwc()
    assert g.nodes["l_post_nchw_transpose_ov"]["op"] == "constant"
    assert g.nodes["l_post_nchw_transpose_ov_1"]["input"] == "l"


def test_bad_axis_is_refused_before_the_layer_changes():
    r = reader()
    g = build(r, [("p", act([1, 3, 8, 8])), ("l", act([1, 3, 8, 8], "nchw", op="softmax", x="p", axis=4))])
    with pytest.raises(ValueError, match="axis 4"):
        r.clean_nchw_to_nhwc()
    assert g.nodes["l"]["x"] == "p" and fmt(g, "l") == "nchw"


# --- transpose elimination ---------------------------------------------------------------------


def transpose(input, axes, shape=(1, 8, 8, 3)):
    return act(list(shape), op="transpose", input=input, axes=list(axes))


def test_cancelling_pairs_are_removed():
    r = reader()
    g = build(
        r,
        [
            ("a", act([1, 8, 8, 3])),
            ("a_post", transpose("a", [0, 3, 1, 2])),
            ("b_pre", transpose("a_post", [0, 2, 3, 1])),
            ("b", act([1, 8, 8, 3], op="add", x="b_pre", y="b_pre")),
            ("other", act([1, 3, 8, 8], x="a_post")),
            ("same", transpose("a_post", [0, 3, 1, 2])),  # composes to [0, 2, 3, 1]: stays
            ("short", transpose("a_post", [0, 2, 1])),  # other length: stays
            ("o1", act([1], x="same")),
            ("o2", act([1], x="short")),
        ],
    )
    r.output_names[:] = ["b", "other", "o1", "o2"]
    r.clean_transpose()
    assert "b_pre" not in g and g.nodes["b"]["x"] == g.nodes["b"]["y"] == "a"
    assert list(g.predecessors("b")) == ["a"]
    assert g.nodes["other"]["x"] == "a_post" and "a_post" in g and "same" in g and "short" in g


def test_chain_of_three_transposes_keeps_the_third():
    r = reader()
    g = build(
        r,
        [
            ("a", act([1, 8, 8, 3])),
            ("t1", transpose("a", [0, 3, 1, 2])),
            ("t2", transpose("t1", [0, 2, 3, 1])),
            ("t3", transpose("t2", [0, 3, 1, 2])),
            ("r", act([1, 3, 8, 8], x="t3")),
        ],
    )
    r.output_names[:] = ["r"]
    r.clean_transpose()
    assert [n for n in g.nodes if n.startswith("t")] == ["t3"]
    assert g.nodes["t3"]["input"] == "a" and list(g.successors("a")) == ["t3"]


def test_output_transposes_hand_their_name_to_the_producer():
    r = reader()
    g = build(
        r,
        [
            ("in", ext([1, 8, 8, 3])),
            ("l", act([1, 8, 8, 3], x="in")),
            ("l_post", transpose("l", [0, 3, 1, 2])),
            ("y", transpose("l_post", [0, 2, 3, 1])),
            ("m", act([1, 8, 8, 3], x="in")),
            ("m_post", transpose("m", [0, 3, 1, 2])),
            ("z", transpose("m_post", [0, 2, 3, 1])),
            ("side", act([1, 8, 8, 3], x="m")),
        ],
    )
    r.output_names[:] = ["y", "z"]
    names = r.output_names
    r.clean_transpose()
    # sole consumer: the producer is relabelled to the output's name and goes last
    assert "l" not in g and g.nodes["y"]["op"] == "relu" and g.nodes["y"]["x"] == "in"
    assert list(g.nodes)[-1] == "y"
    # further consumers: the producer keeps its name and the output list names it
    assert names == ["y", "m"] and "z" not in g and "m" in g


def test_output_relabelling_keeps_references_and_model_inputs_consistent():
    r = reader()
    g = build(
        r,
        [
            ("in", ext([1, 8, 8, 3])),
            ("t1", transpose("in", [0, 3, 1, 2])),
            ("y", transpose("t1", [0, 2, 3, 1])),
            ("r", act([1, 3, 8, 8], x="t1")),
            ("p", act([1, 8, 8, 3], x="in")),
            ("u1", transpose("p", [0, 3, 1, 2])),
            ("z", transpose("u1", [0, 2, 3, 1])),
            ("v", act([1, 3, 8, 8], x="u1")),
        ],
    )
    r.input_names[:] = ["in"]
    r.output_names[:] = ["y", "z", "r", "v"]
    r.clean_transpose()
    # a model input keeps its name: the output list names it instead
    assert r.input_names == ["in"] and r.output_names == ["in", "z", "r", "v"]
    assert "t1" in g and g.nodes["r"]["x"] == "t1"
    # p was relabelled; the first transpose it kept for another reader follows the new name
    assert "p" not in g and g.nodes["u1"]["input"] == "z" and list(g.successors("z")) == ["u1"]
    for name in g.nodes:
        for key in ("x", "input"):
            if key in g.nodes[name]:
                assert g.nodes[name][key] in g
    assert all(n in g for n in r.output_names)


def test_transposes_behind_a_model_input_fold_into_its_shape():
    r = reader()
    g = build(
        r,
        [
            ("in", ext([1, 3, 224, 224], "nchw")),
            ("t1", transpose("in", TO_NHWC, (1, 224, 224, 3))),
            ("t2", transpose("in", TO_NHWC, (1, 224, 224, 3))),
            ("t3", transpose("in", TO_NHWC, (1, 224, 224, 3))),
            ("a", act([1, 224, 224, 3], x="t1")),
            ("b", act([1, 224, 224, 3], op="add", x="t2", y="t3")),
            ("mixed", ext([1, 3, 4, 4])),
            ("m1", transpose("mixed", TO_NHWC)),
            ("m2", act([1, 3, 4, 4], x="mixed")),
            ("diff", ext([1, 3, 4, 4])),
            ("d1", transpose("diff", TO_NHWC)),
            ("d2", transpose("diff", [0, 3, 1, 2])),
            ("lonely", ext([1, 3, 4, 4])),
            ("outp", ext([1, 3, 4, 4])),
            ("o1", transpose("outp", TO_NHWC)),
        ],
    )
    r.output_names[:] = ["a", "b", "m1", "m2", "d1", "d2", "o1"]
    r.clean_transpose()
    assert g.nodes["in"]["output_shape"] == [1, 224, 224, 3] and fmt(g, "in") == "nchw"
    assert not any(t in g for t in ("t1", "t2", "t3"))
    assert g.nodes["a"]["x"] == "in" and (g.nodes["b"]["x"], g.nodes["b"]["y"]) == ("in", "in")
    assert list(g.successors("in")) == ["a", "b"]
    for name in ("mixed", "diff", "lonely"):
        assert g.nodes[name]["output_shape"] == [1, 3, 4, 4]
    # a transpose that is a model output is not folded away
    assert "o1" in g and g.nodes["outp"]["output_shape"] == [1, 3, 4, 4]


# --- filter permutation ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "op, groups, shape, perm",
    [
        ("conv", 1, (8, 3, 3, 2), [2, 3, 1, 0]),
        ("conv", 8, (8, 1, 3, 2), [2, 3, 0, 1]),
        ("transpose_conv", 1, (16, 8, 4, 2), [2, 3, 0, 1]),  # [h, w, in, out], as from TFLite
        ("transpose_conv", 2, (16, 8, 4, 2), [2, 3, 0, 1]),
    ],
)
def test_filters_put_kernel_axes_first(op, groups, shape, perm):
    r = reader()
    w = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    g = build(
        r,
        [
            ("in", ext([1, 8, 8, 3])),
            ("w", act(list(shape), op="constant", np_tensor=w, quant_axis=0)),
            ("c", act([1, 8, 8, 8], "nhwc", op=op, input="in", filter="w", groups=groups)),
            ("c2", act([1, 8, 8, 8], "nhwc", op=op, input="in", filter="w", groups=groups + 1)),
            ("fc", act([1, 8], op="dense", input="in", filter="w")),
        ],
    )
    r.clean_filters()
    # The dense layer keeps reading the stored value; the convolutions read a
    # permuted copy, one for each order they take it in.
    np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], w)
    copy = g.nodes["c"]["filter"]
    assert copy != "w" and list(g.successors("w")) == ["fc"] and list(g.successors(copy))[0] == "c"
    np.testing.assert_array_equal(g.nodes[copy]["np_tensor"], w.transpose(perm))
    assert g.nodes[copy]["output_shape"] == list(w.transpose(perm).shape)
    assert g.nodes[copy]["quant_axis"] == perm.index(0)
    same_order = op == "transpose_conv" or groups != 1
    assert (g.nodes["c2"]["filter"] == copy) == same_order


def test_quantized_filters_move_their_axis():
    r = reader()
    w = np.arange(32 * 16 * 9, dtype=np.int8).reshape(32, 16, 3, 3)
    v = np.arange(8 * 9, dtype=np.int8).reshape(8, 1, 3, 3)
    g = build(
        r,
        [
            ("in", ext([1, 8, 8, 16])),
            ("wq", act([32, 16, 3, 3], op="constant", np_tensor=w, quant_scale=np.ones(32, np.float32),
                       zero_point=np.zeros(32, np.int8), quant_axis=0)),
            ("wd", act([32, 16, 3, 3], op="dequant", x="wq", quant_axis=0)),
            ("c", act([1, 8, 8, 32], "nhwc", op="conv", input="in", filter="wd", groups=1)),
            ("vq", act([8, 1, 3, 3], op="constant", np_tensor=v)),
            ("vd", act([8, 1, 3, 3], op="dequant", x="vq", quant_axis=1)),
            ("d", act([1, 8, 8, 8], "nhwc", op="conv", input="in", filter="vd", groups=8)),
        ],
    )
    r.clean_filters()
    np.testing.assert_array_equal(g.nodes["wq"]["np_tensor"], w.transpose(2, 3, 1, 0))
    assert g.nodes["wq"]["output_shape"] == g.nodes["wd"]["output_shape"] == [3, 3, 16, 32]
    assert g.nodes["wd"]["quant_axis"] == 3
    assert g.nodes["wq"]["quant_axis"] == 3  # the weight's own axis follows its data
    assert g.nodes["vd"]["quant_axis"] == 3 and "quant_axis" not in g.nodes["vq"]
    assert g.nodes["vq"]["output_shape"] == [3, 3, 8, 1]


NOT_CONSTANT = ", not a constant; it must be an initializer (or folded to one)"


@pytest.mark.parametrize(
    "filter_layers, cause",
    [
        ([("fx", ext([8, 3, 3, 3])), ("f", act([8, 3, 3, 3], op="dequant", x="fx", quant_axis=0))],
         "The filter of layer 'c' dequantizes 'fx', which is a graph input" + NOT_CONSTANT),
        ([("fx", act([3, 3, 3, 8], op="constant", np_tensor=np.zeros((3, 3, 3, 8), np.float32))),
          ("f", transpose("fx", [3, 0, 1, 2], (8, 3, 3, 3)))],
         "The filter 'f' of layer 'c' is computed inside the model (a transpose layer)" + NOT_CONSTANT),
    ],
)
def test_filters_that_are_not_stored_weights_are_refused(filter_layers, cause):
    r = reader()
    build(r, [("in", ext([1, 8, 8, 3]))] + filter_layers +
          [("c", act([1, 8, 8, 8], "nhwc", op="conv", input="in", filter="f", groups=1))])
    # The system's message stands first, the cause after it.
    with pytest.raises(ValueError) as e:
        r.clean_filters()
    assert str(e.value) == "Unable to transpose quantized filter. " + cause


# --- window parameter widening ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "op, format, given, expected",
    [
        ("conv", "nhwc", dict(head=[1, 2], tail=[3, 4]), dict(head=[0, 1, 2, 0], tail=[0, 3, 4, 0])),
        ("conv", "nchw", dict(head=[1, 2], tail=[3, 4]), dict(head=[0, 0, 1, 2], tail=[0, 0, 3, 4])),
        ("conv", "none", dict(head=[1, 2], tail=[3, 4]), dict(head=[0, 0, 1, 2], tail=[0, 0, 3, 4])),
        ("transpose_conv", "nhwc", dict(head=[0, 0], tail=[0, 0]), dict(head=[0, 0, 0, 0], tail=[0, 0, 0, 0])),
        ("conv", "nhwc", dict(head=[5], tail=[6]), dict(head=[0, 5, 0], tail=[0, 6, 0])),
        ("max_pool", "nhwc", dict(size=[3, 3], stride=[2, 2], head=[1, 1], tail=[1, 1]),
         dict(size=[1, 3, 3, 1], stride=[1, 2, 2, 1], head=[0, 1, 1, 0], tail=[0, 1, 1, 0])),
        ("avg_pool", "nchw", dict(size=[2, 2], stride=[2, 2]), dict(size=[1, 1, 2, 2], stride=[1, 1, 2, 2])),
        ("avg_pool", "none", dict(size=[2, 2], stride=[2, 2], head=[1, 1], tail=[1, 1]),
         dict(size=[2, 2], stride=[2, 2], head=[1, 1], tail=[1, 1])),
        ("avg_pool", "nhwc", dict(size=[2, 2], stride=[2, 2], head=[1, 1]),
         dict(size=[1, 2, 2, 1], stride=[1, 2, 2, 1], head=[1, 1])),
        ("pad", "nhwc", dict(head=[0, 1, 1, 0], tail=[0, 1, 1, 0]), dict(head=[0, 1, 1, 0], tail=[0, 1, 1, 0])),
    ],
)
def test_window_lists_widen_by_layout(op, format, given, expected):
    r = reader()
    g = build(r, [("l", act([1, 8, 8, 3], format, op=op, **{"stride": [1, 1], "dilation": [1, 1], **given}))])
    r.clean_params()
    rec = dict(g.nodes["l"])
    assert {k: rec[k] for k in expected} == expected
    if op in ("conv", "transpose_conv"):
        assert rec["stride"] == [1, 1] and rec["dilation"] == [1, 1]


def test_window_widening_failures():
    r = reader()
    build(r, [("l", act([1, 8, 8, 3], "nhwc", op="conv", head=[1, 1]))])
    with pytest.raises(KeyError):
        r.clean_params()


# --- the layout passes on an imported model ---------------------------------------------------


def evaluate(g, feed):
    """What the layer graph computes, with NumPy."""
    out = {}
    order = []
    seen = set()

    def visit(n):
        if n in seen:
            return
        seen.add(n)
        for p in g.predecessors(n):
            visit(p)
        order.append(n)

    for n in g.nodes:
        visit(n)
    for n in order:
        rec = dict(g.nodes[n])
        op = rec["op"]
        if "np_tensor" in rec:
            out[n] = rec["np_tensor"]
        elif op == "external":
            out[n] = feed[n]
        elif op == "transpose":
            out[n] = out[rec["input"]].transpose(rec["axes"])
        elif op == "relu":
            out[n] = np.maximum(out[rec["x"]], 0)
        elif op == "sigmoid":
            out[n] = 1 / (1 + np.exp(-out[rec["x"]]))
        elif op in ("add", "mul"):
            out[n] = getattr(np, {"add": "add", "mul": "multiply"}[op])(out[rec["x"]], out[rec["y"]])
        else:
            raise AssertionError(op)
        assert list(out[n].shape) == rec["output_shape"], n
    return out


def test_imported_nchw_model_comes_out_nhwc_and_computes_the_same():
    ref = np.load(FIXTURES / "layout_chain_ref.npz")
    r = ONNXImporter(str(FIXTURES / "layout_chain.onnx"), input_format="nchw")
    r.output_names.append("y")
    r.generate_import_graph()
    r.import_inputs()
    r.import_constants()
    r.import_nodes()
    for step in LAYOUT_PASSES:
        getattr(r, step)()
    g = r.nxgraph
    assert g.nodes["x"]["output_shape"] == g.nodes["z"]["output_shape"] == [1, 4, 5, 3]
    assert g.nodes["y"]["y"] == "z" and g.nodes["r"]["x"] == "x"
    assert all(fmt(g, n) == "nhwc" for n in ("r", "m", "a", "s", "y"))
    transposes = [n for n in g.nodes if g.nodes[n]["op"] == "transpose"]
    assert transposes == ["m_pre_nchw_transpose_ov_y", "a_pre_nchw_transpose_ov_y", "y_post_nchw_transpose_ov"]
    out = evaluate(g, {k: ref[k].transpose(TO_NHWC) for k in ("x", "z")})
    np.testing.assert_allclose(out["y"], ref["y"].transpose(TO_NHWC), rtol=1e-6)
    np.testing.assert_allclose(out["y_post_nchw_transpose_ov"], ref["y"], rtol=1e-6)


def test_run_returns_nhwc_inputs_and_outputs():
    g, inputs, outputs = ONNXImporter(str(FIXTURES / "layout_chain.onnx"), input_format="nchw").run()
    assert (inputs, outputs) == (["x", "z"], ["y"])
    assert g.nodes["x"]["output_shape"] == [1, 4, 5, 3]
    assert g.nodes["y"]["output_shape"] == [1, 4, 5, 3] and fmt(g, "y") == "nhwc"
    # without a layout the model is left as it was imported
    g, _, _ = ONNXImporter(str(FIXTURES / "layout_chain.onnx")).run()
    assert g.nodes["x"]["output_shape"] == [1, 3, 4, 5] and fmt(g, "y") == "none"


def test_convolutional_model_comes_out_nhwc_with_permuted_filters():
    import onnx
    from onnx import numpy_helper

    path = FIXTURES / "layout_conv.onnx"
    weights = {t.name: numpy_helper.to_array(t) for t in onnx.load(str(path)).graph.initializer}
    g, inputs, outputs = ONNXImporter(str(path)).run()
    assert (inputs, outputs) == (["x"], ["y"])
    assert g.nodes["x"]["output_shape"] == [1, 8, 8, 3]
    assert not any(g.nodes[n]["op"] == "transpose" for n in g.nodes)
    for name, perm in (("w", [2, 3, 1, 0]), ("wd", [2, 3, 0, 1]), ("wt", [2, 3, 0, 1])):
        np.testing.assert_array_equal(g.nodes[name]["np_tensor"], weights[name].transpose(perm))
        assert g.nodes[name]["output_shape"] == list(weights[name].transpose(perm).shape)
    expected = {
        "c": dict(output_shape=[1, 4, 4, 4], head=[0, 1, 2, 0], tail=[0, 1, 0, 0], stride=[2, 2]),
        "r": dict(output_shape=[1, 4, 4, 4], x="c"),
        "d": dict(output_shape=[1, 4, 4, 4], head=[0, 1, 1, 0], tail=[0, 1, 1, 0], input="r"),
        "p": dict(output_shape=[1, 2, 2, 4], size=[1, 2, 2, 1], stride=[1, 2, 2, 1], input="d"),
        "y": dict(output_shape=[1, 4, 4, 2], head=[0, 0, 0, 0], stride=[2, 2], input="p"),
    }
    for name, keys in expected.items():
        rec = dict(g.nodes[name])
        assert rec["format"] == "nhwc" and {k: rec[k] for k in keys} == keys, name
