"""The ONNX GRU expansion: one GRU node unrolled into per-step primitive layers.

Models come from tests/fixtures/onnx/make_onnx_gru_fixtures.py (onnx.helper);
onnxruntime's Y and Y_h for fed inputs are stored beside them. A small NumPy
interpreter runs the expanded layer graph, so the oracle is what the model
computes, not how the layers are wired. Edge cases run the handler on
hand-made layers.
"""

import pathlib

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"
MODELS = ["gru_default", "gru_lbr", "gru_single"]


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def evaluate(g, feed):
    """Runs the layers of `g` in node order (producers come first) with NumPy."""
    vals = {}
    for name in g.nodes:
        a = g.nodes[name]
        op = a["op"]
        if op == "external":
            v = feed[name]
        elif op == "constant":
            v = np.asarray(a["np_tensor"])
        elif op == "slice":
            idx = [slice(None)] * vals[a["input"]].ndim
            for ax, b, e, s in zip(a["axes"], a["begin"], a["end"], a["strides"]):
                idx[ax] = slice(b, e, s)
            v = vals[a["input"]][tuple(idx)]
        elif op == "reshape":
            v = vals[a["input"]].reshape(a["output_shape"])
        elif op == "dense":
            v = vals[a["A"]] @ vals[a["B"]]
        elif op in ("add", "sub", "mul"):
            v = {"add": np.add, "sub": np.subtract, "mul": np.multiply}[op](vals[a["x"]], vals[a["y"]])
        elif op == "sigmoid":
            v = sigmoid(vals[a["x"]])
        elif op == "tanh":
            v = np.tanh(vals[a["x"]])
        elif op == "concat":
            v = np.concatenate([vals[p] for p in a["values"]], axis=a["axis"])
        else:
            raise AssertionError(f"unexpected layer {name}: {op}")
        assert list(v.shape) == list(a["output_shape"]), name
        vals[name] = v
    return vals


def imported(name):
    """A reader that has imported sources and nodes, without the clean-up."""
    r = ONNXImporter(str(FIXTURES / name))
    r.output_names.extend(o.name for o in onnx.load(str(FIXTURES / name)).graph.output)
    r.generate_import_graph()
    r.import_inputs()
    r.import_constants()
    r.import_nodes()
    return r


def initializers(model):
    m = onnx.load(str(FIXTURES / (model + ".onnx")))
    return {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}


def reader_with(layers, **options):
    r = ONNXImporter(str(FIXTURES / "chain.onnx"), **options)
    for name, attrs in layers.items():
        r.nxgraph.add_node(name, **attrs)
    return r


def act(shape, dtype=np.float32):
    return dict(op="external", datatype=dtype, format="none", output_shape=list(shape))


def const(value):
    value = np.asarray(value)
    return dict(op="constant", datatype=value.dtype.type, format="none", output_shape=list(value.shape),
                np_tensor=value)


def gru_layers(T=3, N=2, I=5, H=4, dtype=np.float32, seed=0):
    rng = np.random.default_rng(seed)
    return {
        "x": act([T, N, I]),
        "w": const(rng.standard_normal((1, 3 * H, I)).astype(dtype)),
        "r": const(rng.standard_normal((1, 3 * H, H)).astype(dtype)),
        "b": const(rng.standard_normal((1, 6 * H)).astype(dtype)),
        "h0": act([1, N, H]),
    }


def gru_node(inputs=("x", "w", "r", "b", "", "h0"), outputs=("y", "yh"), **attrs):
    return helper.make_node("GRU", list(inputs), list(outputs), **attrs)


def in_edges(g, name):
    return [(p, name) for p in g.predecessors(name)]


# --- whole models against onnxruntime --------------------------------------------------


@pytest.mark.parametrize("model", MODELS)
def test_expansion_computes_onnxruntime_outputs(model):
    ref = dict(np.load(FIXTURES / (model + "_ref.npz")))
    r = imported(model + ".onnx")
    ops = {r.nxgraph.nodes[n]["op"] for n in r.nxgraph.nodes}
    assert ops <= {"external", "constant", "slice", "reshape", "dense", "add", "sub", "mul", "sigmoid", "tanh",
                   "concat"}
    vals = evaluate(r.nxgraph, {"x": ref["x"], "h0": ref["h0"]})
    np.testing.assert_allclose(vals["y"], ref["y"], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(vals["y_h"], ref["y_h"], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("model", MODELS)
def test_full_import_keeps_the_computation(model):
    ref = dict(np.load(FIXTURES / (model + "_ref.npz")))
    r = ONNXImporter(str(FIXTURES / (model + ".onnx")))
    graph, inputs, outputs = r.run()
    assert (inputs, outputs) == (["x", "h0"], ["y", "y_h"])
    vals = evaluate(graph, {"x": ref["x"], "h0": ref["h0"]})
    np.testing.assert_allclose(vals["y"], ref["y"], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(vals["y_h"], ref["y_h"], rtol=1e-5, atol=1e-5)


def test_open_batch_takes_the_readers_batch():
    ref = dict(np.load(FIXTURES / "gru_default_ref.npz"))
    T, N, I = ref["x"].shape
    H = ref["h0"].shape[2]
    layers = {"x": act([T, -1, I]), "h0": act([1, -1, H])}
    layers.update({k: const(v) for k, v in initializers("gru_default").items()})
    r = reader_with(layers, batch=N)
    r.import_GRU(gru_node(outputs=("y", "y_h"), hidden_size=H))
    g = r.nxgraph
    assert g.nodes["y_h_ov_gru_inp_slice_0"]["end"] == [1, -1, I]
    assert g.nodes["y_h_ov_gru_zt_3"]["output_shape"] == [-1, H]
    assert g.nodes["y"]["output_shape"] == [T, 1, -1, H]
    # The stacked states hold T rows per batch entry, with the batch the reader will set.
    assert g.nodes["y_ov_gru_concat"]["output_shape"] == [T * N, H]
    r.set_batch()
    vals = evaluate(g, {"x": ref["x"], "h0": ref["h0"]})
    np.testing.assert_allclose(vals["y"], ref["y"], rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(vals["y_h"], ref["y_h"], rtol=1e-5, atol=1e-5)


# --- the layers the expansion adds -----------------------------------------------------------


SHARED = ["_ov_gru_ones", "_ov_gru_init_h", "_ov_wz", "_ov_wr", "_ov_wh", "_ov_rz", "_ov_rr", "_ov_rh", "_ov_bz",
          "_ov_br", "_ov_bwh", "_ov_brh"]
STEP = ["inp_slice", "inp_reshape", "zt1", "zt2", "zt3", "zt4", "zt", "rt1", "rt2", "rt3", "rt4", "rt", "ht1", "ht2",
        "ht3", "ht4", "ht5", "ht6", "ht", "Ht1", "Ht2", "Ht3", "Ht"]


def test_layer_order_records_and_constants():
    layers = gru_layers(T=3, N=2, I=5, H=4)
    r = reader_with(layers)
    before = list(r.nxgraph.nodes)
    r.import_GRU(gru_node())
    g = r.nxgraph
    added = list(g.nodes)[len(before):]
    steps = [f"yh_ov_gru_{p}_{i}" for i in range(3) for p in STEP]
    assert added == ["yh" + s for s in SHARED] + steps + ["yh", "y_ov_gru_concat", "y"]

    W = layers["w"]["np_tensor"][0]
    R = layers["r"]["np_tensor"][0]
    B = layers["b"]["np_tensor"][0]
    H = 4
    for suffix, want in [("_ov_wz", W[:H].T), ("_ov_wr", W[H:2 * H].T), ("_ov_wh", W[2 * H:].T),
                         ("_ov_rz", R[:H].T), ("_ov_rr", R[H:2 * H].T), ("_ov_rh", R[2 * H:].T),
                         ("_ov_bz", B[:H] + B[3 * H:4 * H]), ("_ov_br", B[H:2 * H] + B[4 * H:5 * H]),
                         ("_ov_bwh", B[2 * H:3 * H]), ("_ov_brh", B[5 * H:])]:
        c = dict(g.nodes["yh" + suffix])
        assert list(c) == ["op", "datatype", "format", "output_shape", "np_tensor"]
        assert c["output_shape"] == list(want.shape) and c["format"] == "none"
        np.testing.assert_array_equal(c["np_tensor"], want, err_msg=suffix)
        assert g.in_degree("yh" + suffix) == 0
    ones = g.nodes["yh_ov_gru_ones"]
    assert ones["np_tensor"].dtype == np.float32 and ones["np_tensor"].tolist() == [[1.0] * 4]
    init = dict(g.nodes["yh_ov_gru_init_h"])
    assert list(init) == ["op", "input", "datatype", "format", "output_shape"]
    assert (init["op"], init["input"], init["output_shape"]) == ("reshape", "h0", [2, 4])
    # The weights are read, not consumed.
    assert all(g.out_degree(k) == 0 for k in ("w", "r", "b"))

    s1 = dict(g.nodes["yh_ov_gru_inp_slice_1"])
    assert list(s1) == ["op", "input", "axes", "begin", "end", "strides", "datatype", "format", "output_shape"]
    assert (s1["begin"], s1["end"], s1["strides"], s1["output_shape"]) == ([1, 0, 0], [2, 2, 5], [1, 1, 1],
                                                                           [1, 2, 5])
    assert g.nodes["yh_ov_gru_inp_reshape_1"]["output_shape"] == [2, 5]
    zt1 = dict(g.nodes["yh_ov_gru_zt1_1"])
    assert list(zt1) == ["op", "A", "B", "datatype", "format", "output_shape"]
    assert (zt1["A"], zt1["B"], zt1["output_shape"]) == ("yh_ov_gru_inp_reshape_1", "yh_ov_wz", [2, 4])

    # The state entering a step: the reshaped initial state, then the previous Ht.
    assert g.nodes["yh_ov_gru_zt2_0"]["A"] == "yh_ov_gru_init_h"
    assert g.nodes["yh_ov_gru_rt2_2"]["A"] == "yh_ov_gru_Ht_1"
    assert in_edges(g, "yh_ov_gru_Ht3_2") == [("yh_ov_gru_zt_2", "yh_ov_gru_Ht3_2"),
                                               ("yh_ov_gru_Ht_1", "yh_ov_gru_Ht3_2")]
    assert in_edges(g, "yh_ov_gru_Ht1_0") == [("yh_ov_gru_ones", "yh_ov_gru_Ht1_0"),
                                               ("yh_ov_gru_zt_0", "yh_ov_gru_Ht1_0")]

    concat = g.nodes["y_ov_gru_concat"]
    states = [f"yh_ov_gru_Ht_{i}" for i in range(3)]
    assert (concat["values"], concat["axis"], concat["output_shape"]) == (states, 0, [6, 4])
    assert in_edges(g, "y_ov_gru_concat") == [(s, "y_ov_gru_concat") for s in states]
    assert (g.nodes["y"]["input"], g.nodes["y"]["output_shape"]) == ("y_ov_gru_concat", [3, 1, 2, 4])
    assert (g.nodes["yh"]["input"], g.nodes["yh"]["output_shape"]) == ("yh_ov_gru_Ht_2", [1, 2, 4])
    # The initial state's edge; 41 per step; Y_h, the concat and Y.
    assert len(list(g.edges)) == 1 + 3 * 41 + 1 + 3 + 1


@pytest.mark.parametrize("lbr, chain", [(0, ["mul", "dense", "add", "add", "add", "tanh"]),
                                        (1, ["dense", "add", "mul", "add", "add", "tanh"]),
                                        (7, ["dense", "add", "mul", "add", "add", "tanh"])])
def test_candidate_chain(lbr, chain):
    r = reader_with(gru_layers(T=1))
    r.import_GRU(gru_node(linear_before_reset=lbr))
    g = r.nxgraph
    assert [g.nodes[f"yh_ov_gru_{p}_0"]["op"] for p in ("ht2", "ht3", "ht4", "ht5", "ht6", "ht")] == chain
    # One step: Y reshapes the only state, with no concat.
    assert not g.has_node("y_ov_gru_concat")
    assert (g.nodes["y"]["input"], g.nodes["y"]["output_shape"]) == ("yh_ov_gru_Ht_0", [1, 1, 2, 4])


def test_step_index_has_no_leading_zeros_and_no_bias_on_dense():
    r = reader_with(gru_layers(T=11, N=1, I=2, H=3))
    r.import_GRU(gru_node())
    g = r.nxgraph
    assert g.has_node("yh_ov_gru_zt1_10") and not g.has_node("yh_ov_gru_zt1_010")
    for name in g.nodes:
        if g.nodes[name]["op"] == "dense":
            assert set(dict(g.nodes[name])) == {"op", "A", "B", "datatype", "format", "output_shape"}


def test_default_forms_of_the_unsupported_attributes_are_accepted():
    r = reader_with(gru_layers(T=2))
    r.import_GRU(gru_node(direction="forward", activations=["Sigmoid", "Tanh"], layout=0,
                          activation_alpha=[0.5], hidden_size=4))
    assert r.nxgraph.nodes["y"]["output_shape"] == [2, 1, 2, 4]


def test_empty_y_adds_only_y_h():
    r = reader_with(gru_layers(T=2))
    r.import_GRU(gru_node(outputs=("", "yh")))
    g = r.nxgraph
    assert g.has_node("yh") and not g.has_node("") and not g.has_node("_ov_gru_concat")
    assert list(g.nodes)[-1] == "yh"


def test_sequence_lens_of_full_length_or_unknown_is_ignored():
    layers = gru_layers(T=3)
    layers["lens_full"] = const(np.array([3, 3], np.int32))
    layers["lens_fed"] = act([2], np.int32)
    r = reader_with(layers)
    r.import_GRU(gru_node(inputs=("x", "w", "r", "b", "lens_full", "h0"), outputs=("y1", "y1h")))
    r.import_GRU(gru_node(inputs=("x", "w", "r", "b", "lens_fed", "h0"), outputs=("y2", "y2h")))
    g = r.nxgraph
    assert g.out_degree("lens_full") == 0 and g.out_degree("lens_fed") == 0
    assert g.has_node("y1h") and g.has_node("y2h")


# --- malformed and unsupported nodes -----------------------------------------------------------


def _short_lens(layers):
    layers["lens"] = const(np.array([3, 1], np.int32))


def _taken(layers):
    layers["yh_ov_wz"] = const(np.zeros(3, np.float32))


@pytest.mark.parametrize(
    "change, node, message",
    [
        (None, dict(direction="reverse"), "direction"),
        (None, dict(direction="bidirectional"), "direction"),
        (None, dict(activations=["Relu", "Tanh"]), "activations"),
        (None, dict(clip=2.0), "clip"),
        (None, dict(layout=1), "layout"),
        (None, dict(hidden_size=8), "hidden_size"),
        (None, dict(hidden_size=0), "hidden_size"),
        (None, dict(hidden_size=10 ** 12), "hidden_size"),
        (lambda l: l.update(w=const(np.zeros((2, 12, 5), np.float32))), {}, "W must have"),
        (lambda l: l.update(w=const(np.zeros((1, 15, 5), np.float32))), {}, "W must have"),
        (lambda l: l.update(r=const(np.zeros((12, 4), np.float32))), {}, "R must have"),
        (lambda l: l.update(b=const(np.zeros((1, 12), np.float32))), {}, "B must have"),
        (lambda l: l.update(b=const(np.zeros((1, 24), np.float64))), {}, "one element type"),
        (lambda l: l.update(w=const(np.zeros((1, 12, 5), np.int32))), {}, "floating-point"),
        (lambda l: l.update(w=act([1, 12, 5])), {}, r"W \('w'\) is a graph input, not a constant"),
        (lambda l: l.update(x=act([3, 2])), {}, "three dimensions"),
        (lambda l: l.update(x=act([0, 2, 5])), {}, "sequence length 0"),
        # an open sequence length names the input it comes from and what to give
        (lambda l: l.update(x=act([-1, 2, 5])), {}, r"the sequence length is open; it comes from the open extents "
         r"of input 'x' \[-1, 2, 5\]: give a default_shape of 3 extents for 'x'"),
        (lambda l: l.update(x=act([10 ** 9, 2, 5])), {}, "sequence length 1000000000"),
        (lambda l: l.update(x=act([3, 2, 6])), {}, "input width 6"),
        (lambda l: l.update(h0=act([1, 3, 4])), {}, "initial_h"),
        (lambda l: l.update(h0=act([2, 2])), {}, "initial_h"),
        (_short_lens, dict(inputs=("x", "w", "r", "b", "lens", "h0")), "sequence_lens"),
        (None, dict(inputs=("x", "w", "r", "", "", "h0")), r"input 3 \(B\)"),
        (None, dict(inputs=("x", "w", "r", "b")), r"input 5 \(initial_h\)"),
        (None, dict(outputs=("y",)), "outputs"),
        (None, dict(outputs=("y", "y")), "must differ"),
        (_taken, {}, "'yh_ov_wz'"),
    ],
)
def test_refused_nodes_leave_the_graph_unchanged(change, node, message):
    layers = gru_layers()
    if change:
        change(layers)
    r = reader_with(layers)
    before = (list(r.nxgraph.nodes), list(r.nxgraph.edges))
    inputs = node.pop("inputs", ("x", "w", "r", "b", "", "h0"))
    outputs = node.pop("outputs", ("y", "yh"))
    with pytest.raises(ValueError, match=message) as err:
        r.import_GRU(gru_node(inputs, outputs, **node))
    assert "GRU node 'y'" in str(err.value)
    assert (list(r.nxgraph.nodes), list(r.nxgraph.edges)) == before


def test_missing_input_layer_is_a_key_error():
    r = reader_with(gru_layers())
    with pytest.raises(KeyError, match="ghost"):
        r.import_GRU(gru_node(inputs=("x", "w", "r", "b", "", "ghost")))
    assert not r.nxgraph.has_node("yh_ov_gru_ones")
