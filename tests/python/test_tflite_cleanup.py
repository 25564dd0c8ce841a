"""The TFLite reader's clean-up of its imported graph and the handlers that only
report operators.

Each step is checked on graphs built here (through the reader's live `nxgraph`
and name lists, so the cases no converter emits are reachable) and on small
models made by TensorFlow's TFLite converter (tests/fixtures/tflite, with the
interpreter's values stored beside them). The end-to-end cases need the
convolution, arithmetic and dequantize handlers; a model operator reported as
unsupported there fails them.
"""

import contextlib
import io
import json
import pathlib

import networkx as nx
import numpy as np
import pytest

from orvane_ovm.tflite_frontend import TFLiteImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "tflite"

FILTER_WARNING = ("WARNING: The filter for node %s is not a" + " " * 21 + "constant, so we cannot guarantee the correct"
                  + " " * 21 + "filter shape. Additional op calculations may" + " " * 21 + "be needed.")
SUBGRAPH_WARNING = ("WARNING: Cannot find all provided subgraph input" + " " * 17
                    + "and output names in the graph, using full graph.")

UNSUPPORTED = [
    "DEPTH_TO_SPACE", "EMBEDDING_LOOKUP", "HASHTABLE_LOOKUP", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION",
    "LSH_PROJECTION", "LSTM", "RELU_N1_TO_1", "RNN", "SPACE_TO_DEPTH", "SVDF", "CONCAT_EMBEDDINGS", "SKIP_GRAM",
    "CALL", "EMBEDDING_LOOKUP_SPARSE", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "UNIDIRECTIONAL_SEQUENCE_LSTM",
    "BIDIRECTIONAL_SEQUENCE_RNN", "TOPK_V2", "LOG_SOFTMAX", "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "MAXIMUM",
    "ARG_MAX", "MINIMUM", "LESS", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SPARSE_TO_DENSE", "TILE",
    "EQUAL", "NOT_EQUAL", "LOG", "SUM", "RSQRT", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX",
    "LOGICAL_OR", "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY", "SQUARE",
    "ZEROS_LIKE", "FLOOR_MOD", "RANGE", "SQUARED_DIFFERENCE", "MIRROR_PAD", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N",
    "GATHER_ND", "WHERE", "RANK", "REVERSE_SEQUENCE", "MATRIX_DIAG", "MATRIX_SET_DIAG", "ROUND", "IF", "WHILE",
    "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY", "SEGMENT_SUM",
    "BATCH_MATMUL",
]


# --- helpers --------------------------------------------------------------------------------------------


def fixture(stem):
    with open(FIXTURES / (stem + ".json")) as f:
        info = json.load(f)
    computed = FIXTURES / (stem + "_computed.npz")
    return (FIXTURES / (stem + ".tflite"), info, dict(np.load(FIXTURES / (stem + ".npz"))),
            dict(np.load(computed)) if computed.exists() else {})


def tensor_names(info):
    return {t["index"]: t["name"] for t in info["tensors"]}


def outputs_of(info, op_name):
    names = tensor_names(info)
    return [names[op["outputs"][0]] for op in info["operators"] if op["op_name"] == op_name]


def imported(stem, **kwargs):
    """A reader of a fixture after the operator import; every operator of the
    fixture must have imported."""
    reader = TFLiteImporter(str(FIXTURES / (stem + ".tflite")), **kwargs)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        reader.generate_import_graph()
        reader.import_inputs()
        reader.import_constants()
        reader.import_operations()
    reported = [line for line in out.getvalue().splitlines() if line.endswith(" not supported")]
    assert not reported, reported
    return reader


def reader_with(nodes, edges=(), inputs=(), outputs=(), subgraph_names=None):
    """A reader whose graph and name lists are the given ones (the model behind it
    is never imported)."""
    reader = TFLiteImporter(str(FIXTURES / "unused_input.tflite"), subgraph_names=subgraph_names)
    graph = reader.nxgraph
    for name, attrs in nodes:
        graph.add_node(name, **attrs)
    for u, v in edges:
        graph.add_edge(u, v)
    reader.input_names[:] = list(inputs)
    reader.output_names[:] = list(outputs)
    return reader


def snapshot(graph):
    """Node order, records (arrays as lists) and edge order with predecessor order."""
    def plain(v):
        return (v.dtype.name, v.tolist()) if isinstance(v, np.ndarray) else v
    return ([(n, {k: plain(v) for k, v in graph.nodes[n].items()}) for n in graph.nodes],
            list(graph.edges), {n: list(graph.predecessors(n)) for n in graph.nodes})


def f32(*shape, seed=0):
    return np.random.default_rng(seed).uniform(-8, 8, shape).astype(np.float32)


def const(value, **extra):
    return dict(op="constant", datatype=value.dtype.type, output_shape=list(value.shape), np_tensor=value, **extra)


def ext(shape, **extra):
    return dict(op="external", datatype=np.float32, output_shape=list(shape), **extra)


def conv(input, filter, shape, head=(0, 1, 1, 0), tail=(0, 1, 1, 0), activation="linear", **extra):
    return dict(op="conv", input=input, filter=filter, stride=[1, 1, 1, 1], dilation=[1, 1, 1, 1], head=list(head),
                tail=list(tail), activation=activation, datatype=np.float32, output_shape=list(shape), **extra)


def pad(input, head, tail, shape, value=0, **extra):
    return dict(op="pad", input=input, head=list(head), tail=list(tail), value=value, datatype=np.float32,
                output_shape=list(shape), **extra)


# --- folding of computed values into constants ----------------------------------------------------------


def test_computed_values_become_constants():
    w, s = f32(2, 3), np.array([3, 2], np.int32)
    q = dict(quant_scale=np.array([0.5], np.float32), zero_point=np.array([3]), quant_axis=0)
    nodes = [
        ("x", ext([2, 3])),
        ("w", const(w, extra_key=7)),
        ("shape", const(s)),
        ("reshaped", dict(op="reshape", input="w", datatype=np.float32, format="nhwc", output_shape=[3, 2],
                          np_tensor=w.reshape(3, 2))),
        ("sum", dict(op="add", x="reshaped", y="reshaped", activation="linear", datatype=np.float32,
                     output_shape=[3, 2], np_tensor=w.reshape(3, 2) * 2, **q)),
        ("lone", dict(op="mul", x="nothing", datatype=np.float32, output_shape=[1], np_tensor=np.ones(1, np.float32))),
        ("use", dict(op="add", x="x", y="w", activation="linear", datatype=np.float32, output_shape=[2, 3])),
        ("use2", dict(op="add", x="reshaped", y="sum", activation="linear", datatype=np.float32, output_shape=[3, 2])),
    ]
    edges = [("w", "reshaped"), ("shape", "reshaped"), ("reshaped", "sum"), ("x", "use"), ("w", "use"),
             ("reshaped", "use2"), ("sum", "use2")]
    reader = reader_with(nodes, edges, ["x"], ["use", "use2"])
    before = snapshot(reader.nxgraph)
    reader.modify_to_constants()
    g = reader.nxgraph
    assert list(g.nodes) == [n for n, _ in nodes]
    assert g.nodes["reshaped"]["op"] == "constant" and list(g.nodes["reshaped"]) == [
        "op", "datatype", "format", "output_shape", "np_tensor"]
    np.testing.assert_array_equal(g.nodes["reshaped"]["np_tensor"], w.reshape(3, 2))
    # A chain: both fold, the edge between them goes, the first keeps its other consumer.
    assert list(g.nodes["sum"]) == ["op", "datatype", "output_shape", "np_tensor", "quant_scale", "zero_point",
                                   "quant_axis"]
    assert g.nodes["sum"]["zero_point"].tolist() == [3] and g.nodes["sum"]["quant_axis"] == 0
    assert list(g.predecessors("reshaped")) == [] and list(g.predecessors("sum")) == []
    assert list(g.successors("reshaped")) == ["use2"] and list(g.successors("sum")) == ["use2"]
    # Producers stay (pruning removes them later); constants and externals are untouched.
    assert list(g.successors("w")) == ["use"] and list(g.successors("shape")) == []
    assert g.nodes["lone"]["op"] == "constant" and "x" not in g.nodes["lone"]
    after = snapshot(g)
    for name in ("x", "w", "shape", "use", "use2"):
        assert dict(after[0])[name] == dict(before[0])[name]


@pytest.mark.parametrize("activation, expected", [
    ("relu", lambda v: np.maximum(v, 0)),
    ("relu6", lambda v: np.clip(v, 0, 6)),
    ("tanh", np.tanh),
    ("sigmoid", lambda v: 1 / (1 + np.exp(-v))),
])
def test_folded_value_keeps_its_fused_activation(activation, expected):
    value = f32(2, 5, seed=1)
    nodes = [("a", const(value)),
             ("act", dict(op="add", x="a", y="a", activation=activation, datatype=np.float32, output_shape=[2, 5],
                          np_tensor=value))]
    reader = reader_with(nodes, [("a", "act")], [], ["act"])
    reader.modify_to_constants()
    record = reader.nxgraph.nodes["act"]
    assert "activation" not in record
    assert record["np_tensor"].dtype == np.float32
    np.testing.assert_allclose(record["np_tensor"], expected(value).astype(np.float32), rtol=1e-6, atol=1e-7)
    # The stored input is not written through.
    np.testing.assert_array_equal(reader.nxgraph.nodes["a"]["np_tensor"], value)
    # No activation layer is split off a constant afterwards.
    reader.expand_activations()
    assert list(reader.nxgraph.nodes) == ["a", "act"]


def test_quantized_folded_value_is_clamped_in_stored_terms():
    stored = np.array([-128, -20, -10, 0, 50, 127], np.int8)
    q = dict(quant_scale=np.array([0.1], np.float32), zero_point=np.array([-10]), quant_axis=0)
    nodes = [("relu", dict(op="add", activation="relu", datatype=np.int8, output_shape=[6], np_tensor=stored, **q)),
             ("relu6", dict(op="add", activation="relu6", datatype=np.int8, output_shape=[6], np_tensor=stored, **q))]
    reader = reader_with(nodes, outputs=["relu", "relu6"])
    reader.modify_to_constants()
    g = reader.nxgraph
    # Real 0 is stored as the zero point, real 6 as zero point + 60.
    assert g.nodes["relu"]["np_tensor"].tolist() == [-10, -10, -10, 0, 50, 127]
    assert g.nodes["relu6"]["np_tensor"].tolist() == [-10, -10, -10, 0, 50, 50]
    assert g.nodes["relu6"]["np_tensor"].dtype == np.int8


def test_quantized_folded_value_takes_tanh_in_real_terms():
    stored = np.arange(-128, 128, 17, dtype=np.int8)
    scale, zero = np.float32(0.05), 3
    q = dict(quant_scale=np.array([scale]), zero_point=np.array([zero]), quant_axis=0)
    reader = reader_with([("t", dict(op="add", activation="tanh", datatype=np.int8, output_shape=[len(stored)],
                                     np_tensor=stored, **q))], outputs=["t"])
    reader.modify_to_constants()
    real = np.tanh((stored.astype(np.float64) - zero) * np.float64(scale))
    expected = np.clip(np.rint(real / np.float64(scale)) + zero, -128, 127).astype(np.int8)
    np.testing.assert_array_equal(reader.nxgraph.nodes["t"]["np_tensor"], expected)


@pytest.mark.parametrize("record, message", [
    (dict(activation="relu", np_tensor=np.zeros(2, np.int8), quant_scale=np.array([0.1, 0.2], np.float32),
          zero_point=np.array([0, 0]), quant_axis=0), "per tensor"),
    (dict(activation="tanh", np_tensor=np.zeros(2, np.int32)), "integers"),
    (dict(activation="swish", np_tensor=np.zeros(2, np.float32)), "unknown"),
])
def test_fused_activation_that_cannot_be_applied_is_a_value_error(record, message):
    reader = reader_with([("n", dict(op="add", datatype=np.float32, output_shape=[2], **record))], outputs=["n"])
    with pytest.raises(ValueError, match="'n'.*" + message):
        reader.modify_to_constants()


def test_float16_weights_fold_to_the_interpreters_values(capsys):
    """DEQUANTIZE of stored float16 weights: the filter and the bias end as float32
    constants equal to what the interpreter computes, the filter in [H, W, I, O]."""
    path, info, stored, computed = fixture("conv_relu6_residual_f16")
    reader = imported("conv_relu6_residual_f16")
    names = tensor_names(info)
    conv_op = next(op for op in info["operators"] if op["op_name"] == "CONV_2D")
    filter_index, bias_index = conv_op["inputs"][1], conv_op["inputs"][2]
    assert {str(filter_index), str(bias_index)} == set(computed)
    capsys.readouterr()
    reader.clean_graph()
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    filt, bias = g.nodes[names[filter_index]], g.nodes[names[bias_index]]
    assert filt["op"] == "constant" and bias["op"] == "constant"
    np.testing.assert_array_equal(filt["np_tensor"], computed[str(filter_index)].transpose(1, 2, 3, 0))
    assert filt["output_shape"] == list(computed[str(filter_index)].transpose(1, 2, 3, 0).shape)
    np.testing.assert_array_equal(bias["np_tensor"], computed[str(bias_index)])
    assert filt["np_tensor"].dtype == np.float32
    # The stored float16 weights fed only the folded values and are pruned.
    for key in stored:
        assert names[int(key)] not in g


# --- filter transposition ----------------------------------------------------------------------------


def test_filters_move_to_hwio_once():
    regular, depthwise = f32(16, 3, 3, 8, seed=2), f32(1, 3, 3, 32, seed=3)
    held_elsewhere = regular
    nodes = [
        ("x", ext([1, 8, 8, 8])),
        ("w", const(regular)),
        ("dw", const(depthwise)),
        ("c1", conv("x", "w", [1, 8, 8, 16])),
        ("c2", conv("c1", "dw", [1, 8, 8, 32])),
        ("t", dict(op="transpose_conv", input="c1", filter="w", activation="linear", datatype=np.float32,
                   output_shape=[1, 8, 8, 8])),
    ]
    reader = reader_with(nodes, [("x", "c1"), ("w", "c1"), ("c1", "c2"), ("dw", "c2"), ("c1", "t"), ("w", "t")])
    reader.clean_filters()
    g = reader.nxgraph
    moved = g.nodes["w"]["np_tensor"]
    assert moved.shape == (3, 3, 8, 16) and g.nodes["w"]["output_shape"] == [3, 3, 8, 16]
    o, h, w, i = 5, 2, 1, 7
    assert moved[h, w, i, o] == regular[o, h, w, i]
    np.testing.assert_array_equal(moved, regular.transpose(1, 2, 3, 0))
    np.testing.assert_array_equal(held_elsewhere, f32(16, 3, 3, 8, seed=2))
    assert g.nodes["dw"]["output_shape"] == [3, 3, 32, 1]
    np.testing.assert_array_equal(g.nodes["dw"]["np_tensor"], depthwise.transpose(1, 2, 3, 0))
    assert "quant_axis" not in g.nodes["w"]
    assert list(g.edges) == [("x", "c1"), ("w", "c1"), ("w", "t"), ("dw", "c2"), ("c1", "c2"), ("c1", "t")]


@pytest.mark.parametrize("old, new", [(0, 3), (1, 0), (2, 1), (3, 2)])
def test_filter_quant_axis_follows_its_axis(old, new):
    scales = np.arange(1, 5, dtype=np.float32) / 10
    q = dict(quant_scale=scales, zero_point=np.zeros(4, np.int64), quant_axis=old)
    nodes = [("x", ext([1, 4, 4, 4])), ("w", const(np.zeros((4, 4, 4, 4), np.int8), **q)),
             ("c", conv("x", "w", [1, 4, 4, 4]))]
    reader = reader_with(nodes, [("x", "c"), ("w", "c")])
    reader.clean_filters()
    record = reader.nxgraph.nodes["w"]
    assert record["quant_axis"] == new
    np.testing.assert_array_equal(record["quant_scale"], scales)
    assert list(record) == ["op", "datatype", "output_shape", "np_tensor", "quant_scale", "zero_point", "quant_axis"]


@pytest.mark.parametrize("filter_shape, out, axis, new_shape, new_axis", [
    # A depthwise filter [1, H, W, M] of a one-channel input (one group) keeps its
    # output channels last.
    ([1, 3, 3, 8], 8, 3, [3, 3, 1, 8], 3),
    ([1, 3, 3, 8], 8, None, [3, 3, 1, 8], None),
    # One input and one output channel: the same bytes either way; the
    # quantization axis names the output channels of either stored layout.
    ([1, 3, 3, 1], 1, 3, [3, 3, 1, 1], 3),
    ([1, 3, 3, 1], 1, 0, [3, 3, 1, 1], 3),
    # A regular filter [O, H, W, I] with O = 1 reading 8 channels.
    ([1, 3, 3, 8], 1, 0, [3, 3, 8, 1], 3),
])
def test_one_group_depthwise_filter_keeps_its_output_channels_last(filter_shape, out, axis, new_shape, new_axis):
    value = np.arange(np.prod(filter_shape), dtype=np.int8).reshape(filter_shape)
    q = {} if axis is None else dict(quant_scale=np.ones(filter_shape[axis], np.float32),
                                     zero_point=np.zeros(filter_shape[axis], np.int64), quant_axis=axis)
    nodes = [("x", ext([1, 4, 4, filter_shape[3] if out == 1 and filter_shape[3] > 1 else 1])),
             ("w", const(value, **q)), ("c", conv("x", "w", [1, 4, 4, out], groups=1))]
    reader = reader_with(nodes, [("x", "c"), ("w", "c")])
    reader.clean_filters()
    record = reader.nxgraph.nodes["w"]
    assert record["output_shape"] == new_shape and record["np_tensor"].shape == tuple(new_shape)
    # The bytes keep their order: only unit axes move.
    assert record["np_tensor"].tobytes() == value.tobytes()
    assert record.get("quant_axis") == new_axis


def test_filter_that_is_not_constant_warns_per_layer(capsys):
    nodes = [("x", ext([1, 4, 4, 2])), ("w", ext([3, 1, 1, 2])),
             ("a", conv("x", "w", [1, 4, 4, 3])), ("b", conv("x", "w", [1, 4, 4, 3]))]
    reader = reader_with(nodes, [("x", "a"), ("w", "a"), ("x", "b"), ("w", "b")])
    before = snapshot(reader.nxgraph)
    capsys.readouterr()
    reader.clean_filters()
    assert capsys.readouterr().out.splitlines() == [FILTER_WARNING % "a", FILTER_WARNING % "b"]
    assert snapshot(reader.nxgraph) == before


@pytest.mark.parametrize("filter_record, error, match", [
    (const(np.zeros((3, 3, 2), np.float32)), ValueError, "'w'.*3 dimensions"),
    (const(np.zeros((1, 1, 1, 1), np.float32), quant_axis=4), ValueError, "quant_axis 4"),
    (None, KeyError, "w"),
])
def test_unusable_filters_stop_the_step(filter_record, error, match):
    nodes = [("x", ext([1, 4, 4, 2])), ("c", conv("x", "w", [1, 4, 4, 3]))]
    if filter_record is not None:
        nodes.insert(1, ("w", filter_record))
    reader = reader_with(nodes, [("x", "c")])
    with pytest.raises(error, match=match):
        reader.clean_filters()


# --- padding folding ----------------------------------------------------------------------------------


def test_pad_folds_into_its_only_convolution():
    nodes = [("x", ext([1, 5, 5, 3])), ("paddings", const(np.array([[0, 0], [1, 1], [2, 2], [0, 0]], np.int32))),
             ("w", const(f32(2, 3, 3, 3))), ("p", pad("x", [0, 1, 2, 0], [0, 1, 2, 0], [1, 7, 9, 3])),
             ("c", conv("p", "w", [1, 7, 9, 2], activation="relu6"))]
    reader = reader_with(nodes, [("x", "p"), ("w", "c"), ("p", "c")], ["x"], ["c"])
    reader.fold_padding()
    g = reader.nxgraph
    assert "p" not in g and list(g.nodes) == ["x", "paddings", "w", "c"]
    record = g.nodes["c"]
    assert record["head"] == [0, 2, 3, 0] and record["tail"] == [0, 2, 3, 0]
    assert record["input"] == "x" and record["activation"] == "relu6" and record["output_shape"] == [1, 7, 9, 2]
    assert list(g.predecessors("c")) == ["w", "x"]
    # The conv's SAME padding and a zero pad: only the input changes.
    nodes[3] = ("p", pad("x", [0, 0, 0, 0], [0, 0, 0, 0], [1, 5, 5, 3]))
    reader = reader_with(nodes, [("x", "p"), ("w", "c"), ("p", "c")], ["x"], ["c"])
    reader.fold_padding()
    assert reader.nxgraph.nodes["c"]["head"] == [0, 1, 1, 0] and reader.nxgraph.nodes["c"]["input"] == "x"


ZP = dict(quant_scale=np.array([0.02], np.float32), zero_point=np.array([-5]), quant_axis=0)


@pytest.mark.parametrize("case, extra_nodes, extra_edges, pad_record, outputs, folds", [
    ("second conv", [("c2", conv("p", "w", [1, 7, 9, 2]))], [("p", "c2")], {}, ["c"], False),
    ("pool consumer", [("pool", dict(op="avg_pool", input="p", activation="linear", datatype=np.float32,
                                     output_shape=[1, 7, 9, 3]))], [("p", "pool")], {}, ["c"], False),
    ("pad is an output", [], [], {}, ["c", "p"], False),
    ("batch padding", [], [], dict(head=[1, 1, 2, 0], tail=[0, 1, 2, 0]), ["c"], False),
    ("channel padding", [], [], dict(head=[0, 1, 2, 0], tail=[0, 1, 2, 1]), ["c"], False),
    ("negative amount", [], [], dict(head=[0, -1, 2, 0]), ["c"], False),
    ("non-zero fill", [], [], dict(value=1.0), ["c"], False),
    ("float zero fill", [], [], dict(value=0.0), ["c"], True),
    ("array fill", [], [], dict(value=np.float32(0)), ["c"], True),
])
def test_pads_that_stay(case, extra_nodes, extra_edges, pad_record, outputs, folds):
    pad_attrs = pad("x", [0, 1, 2, 0], [0, 1, 2, 0], [1, 7, 9, 3])
    pad_attrs.update(pad_record)
    nodes = [("x", ext([1, 5, 5, 3])), ("w", const(f32(2, 3, 3, 3))), ("p", pad_attrs),
             ("c", conv("p", "w", [1, 7, 9, 2]))] + extra_nodes
    edges = [("x", "p"), ("w", "c"), ("p", "c")] + extra_edges
    reader = reader_with(nodes, edges, ["x"], outputs)
    before = snapshot(reader.nxgraph)
    reader.fold_padding()
    if folds:
        assert "p" not in reader.nxgraph and reader.nxgraph.nodes["c"]["head"] == [0, 2, 3, 0]
    else:
        assert snapshot(reader.nxgraph) == before


@pytest.mark.parametrize("value, folds", [(-5, True), (0, False)])
def test_quantized_pad_folds_when_it_fills_with_the_zero_point(value, folds):
    nodes = [("x", dict(ext([1, 5, 5, 3]), datatype=np.int8, **ZP)), ("w", const(np.ones((2, 3, 3, 3), np.int8))),
             ("p", pad("x", [0, 1, 1, 0], [0, 1, 1, 0], [1, 7, 7, 3], value=value, **ZP)),
             ("c", conv("p", "w", [1, 7, 7, 2], head=[0, 0, 0, 0], tail=[0, 0, 0, 0]))]
    reader = reader_with(nodes, [("x", "p"), ("w", "c"), ("p", "c")], ["x"], ["c"])
    reader.fold_padding()
    assert ("p" not in reader.nxgraph) == folds


@pytest.mark.parametrize("data", ["x", "p"])
def test_pad_read_as_a_filter_stays(data):
    # Read as the data input too, by one edge, the pad still stays: the filter reads the padded tensor.
    nodes = [("x", ext([1, 5, 5, 3])), ("raw", ext([2, 3, 3, 3])),
             ("p", pad("raw", [0, 0, 0, 0], [0, 0, 0, 0], [2, 3, 3, 3])), ("c", conv(data, "p", [1, 5, 5, 2]))]
    reader = reader_with(nodes, [("raw", "p"), (data, "c"), ("p", "c")], ["x", "raw"], ["c"])
    reader.fold_padding()
    assert "p" in reader.nxgraph and reader.nxgraph.nodes["c"]["filter"] == "p"
    assert reader.nxgraph.nodes["c"]["input"] == data


def test_of_two_pads_in_a_row_the_second_folds():
    nodes = [("x", ext([1, 4, 4, 3])), ("p1", pad("x", [0, 1, 1, 0], [0, 0, 0, 0], [1, 5, 5, 3])),
             ("p2", pad("p1", [0, 0, 1, 0], [0, 2, 0, 0], [1, 7, 6, 3])), ("w", const(f32(2, 1, 1, 3))),
             ("c", conv("p2", "w", [1, 7, 6, 2], head=[0, 0, 0, 0], tail=[0, 0, 0, 0]))]
    reader = reader_with(nodes, [("x", "p1"), ("p1", "p2"), ("p2", "c"), ("w", "c")], ["x"], ["c"])
    reader.fold_padding()
    g = reader.nxgraph
    assert list(g.nodes) == ["x", "p1", "w", "c"]
    assert g.nodes["c"]["input"] == "p1" and g.nodes["c"]["head"] == [0, 0, 1, 0] and g.nodes["c"]["tail"] == [
        0, 2, 0, 0]
    assert list(g.successors("p1")) == ["c"]


def test_padded_conv_fixture(capsys):
    path, info, stored, _ = fixture("padded_conv")
    reader = imported("padded_conv")
    names = tensor_names(info)
    single, shared = sorted(outputs_of(info, "PAD"), key=lambda n: "single" not in n)
    single_conv = next(names[op["outputs"][0]] for op in info["operators"]
                       if op["op_name"] == "CONV_2D" and names[op["inputs"][0]] == single)
    before = dict(reader.nxgraph.nodes[single_conv])
    reader.clean_graph()
    g = reader.nxgraph
    image = reader.input_names[0]
    assert single not in g and shared in g
    # ZeroPadding2D(((1, 2), (2, 1))) on the SAME padding of a 3x3 kernel.
    record = g.nodes[single_conv]
    assert record["input"] == image
    assert record["head"] == [a + b for a, b in zip(before["head"], [0, 1, 2, 0])]
    assert record["tail"] == [a + b for a, b in zip(before["tail"], [0, 2, 1, 0])]
    assert image in g.predecessors(single_conv)
    assert sorted(g.successors(shared)) == sorted(n for n in outputs_of(info, "CONV_2D") if n != single_conv)
    # The paddings constants feed no edge and are pruned.
    for op in info["operators"]:
        if op["op_name"] == "PAD":
            assert names[op["inputs"][1]] not in g


# --- splitting of fused activations -----------------------------------------------------------------------


def test_activation_moves_to_a_layer_of_its_own():
    q = dict(quant_scale=np.array([0.25], np.float32), zero_point=np.array([2]), quant_axis=0)
    nodes = [("x", ext([1, 4, 4, 2])),
             ("pool", dict(op="max_pool", input="x", size=[1, 2, 2, 1], activation="relu6", datatype=np.float32,
                           format="nhwc", output_shape=[1, 2, 2, 2])),
             ("flat", dict(op="reshape", input="pool", datatype=np.float32, output_shape=[1, 8])),
             ("sum", dict(op="add", x="x", y="x", activation="relu", datatype=np.int8, output_shape=[1, 4, 4, 2],
                          **q)),
             ("cat", dict(op="concat", values=["sum", "sum"], axis=3, activation="linear", datatype=np.int8,
                          output_shape=[1, 4, 4, 4]))]
    edges = [("x", "pool"), ("pool", "flat"), ("x", "sum"), ("sum", "cat")]
    reader = reader_with(nodes, edges, ["x"], ["flat", "pool", "cat"])
    reader.expand_activations()
    g = reader.nxgraph
    assert list(g.nodes) == ["x", "flat", "cat", "pool_preact_ov", "sum_preact_ov", "pool", "sum"]
    assert dict(g.nodes["pool"]) == {"op": "relu6", "x": "pool_preact_ov", "datatype": np.float32,
                                     "output_shape": [1, 2, 2, 2]}
    assert list(g.nodes["pool"]) == ["op", "x", "datatype", "output_shape"]
    pre = g.nodes["pool_preact_ov"]
    assert pre["op"] == "max_pool" and pre["activation"] == "linear" and pre["format"] == "nhwc"
    assert list(g.successors("pool_preact_ov")) == ["pool"] and list(g.predecessors("pool_preact_ov")) == ["x"]
    assert list(g.successors("pool")) == ["flat"] and g.nodes["flat"]["input"] == "pool"
    # Quantization goes along; the concat reading the value twice has one edge.
    act = g.nodes["sum"]
    assert list(act) == ["op", "x", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert act["op"] == "relu" and act["zero_point"].tolist() == [2] and act["quant_axis"] == 0
    assert list(g.successors("sum")) == ["cat"] and g.nodes["cat"]["values"] == ["sum", "sum"]
    assert reader.output_names == ["flat", "pool", "cat"]
    # The activation layer's shape is a list of its own.
    g.nodes["pool_preact_ov"]["output_shape"] = [9]
    assert g.nodes["pool"]["output_shape"] == [1, 2, 2, 2]


def test_layers_without_a_split_keep_their_place():
    nodes = [("x", ext([1, 4, 4, 2])), ("w", const(f32(2, 1, 1, 2))),
             ("c", conv("x", "w", [1, 4, 4, 2], activation="relu")),
             ("t", dict(op="transpose_conv", input="c", filter="w", activation="linear", datatype=np.float32,
                        output_shape=[1, 4, 4, 2])),
             ("r", dict(op="reshape", input="t", datatype=np.float32, output_shape=[32]))]
    reader = reader_with(nodes, [("x", "c"), ("w", "c"), ("c", "t"), ("w", "t"), ("t", "r")], ["x"], ["r"])
    before = snapshot(reader.nxgraph)
    reader.expand_activations()
    assert snapshot(reader.nxgraph) == before


def test_split_order_matches_networkx_and_names_stay_free():
    """Several splits, one of them an output without consumers and one whose
    "_preact_ov" name is taken: NetworkX, doing the same relabels (one at a time,
    in visiting order: NetworkX itself leaves the order of a batch to a set) and
    edge moves, gives the node, edge and predecessor orders."""
    records = {
        "x": ext([1, 4]),
        "a": dict(op="add", x="x", y="x", activation="tanh", datatype=np.float32, output_shape=[1, 4]),
        "a_preact_ov": dict(op="mul", x="a", y="x", activation="linear", datatype=np.float32, output_shape=[1, 4]),
        "b": dict(op="sub", x="a_preact_ov", y="a", activation="relu", datatype=np.float32, output_shape=[1, 4]),
        "c": dict(op="linear", A="b", activation="relu6", datatype=np.float32, output_shape=[1, 4]),
        "d": dict(op="div", x="c", y="b", activation="linear", datatype=np.float32, output_shape=[1, 4]),
    }
    edges = [("x", "a"), ("a", "a_preact_ov"), ("x", "a_preact_ov"), ("a_preact_ov", "b"), ("a", "b"),
             ("b", "c"), ("c", "d"), ("b", "d")]
    reader = reader_with(records.items(), edges, ["x"], ["d", "c"])
    reader.expand_activations()

    oracle = nx.OrderedDiGraph()
    oracle.add_nodes_from(records)
    oracle.add_edges_from(edges)
    mapping = {"a": "a_preact_ov_1", "b": "b_preact_ov", "c": "c_preact_ov"}
    for old, new in mapping.items():
        nx.relabel_nodes(oracle, {old: new}, copy=False)
    for old, new in mapping.items():
        oracle.add_node(old)
        for consumer in list(oracle.successors(new)):
            oracle.remove_edge(new, consumer)
            oracle.add_edge(old, consumer)
        oracle.add_edge(new, old)

    g = reader.nxgraph
    assert list(g.nodes) == list(oracle.nodes)
    assert list(g.edges) == list(oracle.edges)
    assert {n: list(g.predecessors(n)) for n in g.nodes} == {n: list(oracle.predecessors(n)) for n in oracle.nodes}
    assert g.nodes["a_preact_ov"]["op"] == "mul" and g.nodes["a_preact_ov_1"]["op"] == "add"
    assert g.nodes["a"]["x"] == "a_preact_ov_1" and g.nodes["a"]["op"] == "tanh"
    assert g.nodes["c"]["op"] == "relu6" and list(g.successors("c")) == ["d"]


# --- pruning and subgraph search --------------------------------------------------------------------------


def test_pruning_keeps_exactly_what_outputs_need():
    nodes = [(n, ext([1])) for n in ("in", "unused_in")] + [
        (n, dict(op="add", x="in", y="in", datatype=np.float32, output_shape=[1])) for n in "abcdef"]
    edges = [("in", "a"), ("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("in", "e"), ("e", "f")]
    for outputs in (["d"], ["d", "d"], ["b", "e"], []):
        reader = reader_with(nodes, edges, ["in", "unused_in"], outputs)
        oracle = nx.DiGraph()
        oracle.add_nodes_from(n for n, _ in nodes)
        oracle.add_edges_from(edges)
        keep = set(outputs).union(*[nx.ancestors(oracle, o) for o in outputs]) | {"in", "unused_in"}
        oracle.remove_nodes_from([n for n in list(oracle) if n not in keep])
        reader.prune_graph()
        g = reader.nxgraph
        assert list(g.nodes) == list(oracle.nodes), outputs
        assert list(g.edges) == list(oracle.edges)
        assert reader.output_names == outputs and reader.input_names == ["in", "unused_in"]


def test_output_without_a_layer_is_a_value_error():
    reader = reader_with([("in", ext([1]))], [], ["in"], ["in", "gone"])
    with pytest.raises(ValueError, match="'gone'"):
        reader.prune_graph()
    assert list(reader.nxgraph.nodes) == ["in"]


def test_unused_model_input_survives_the_clean_up():
    _, info, _, _ = fixture("unused_input")
    reader = imported("unused_input")
    reader.clean_graph()
    names = tensor_names(info)
    assert reader.input_names == [names[i] for i in info["inputs"]]
    assert all(n in reader.nxgraph for n in reader.input_names + reader.output_names)
    assert reader.nxgraph.out_degree(names[info["inputs"][1]]) == 0


def subgraph_reader(trim_in, trim_out):
    q = dict(quant_scale=np.array([0.5], np.float32), zero_point=np.array([1]), quant_axis=0)
    nodes = [("x", ext([1, 4, 4, 2])), ("w", const(f32(2, 1, 1, 2))),
             ("c", conv("x", "w", [1, 4, 4, 2], activation="relu", format="nhwc", **q)),
             ("k", const(f32(1, 4, 4, 2), format="nhwc")),
             ("s", dict(op="add", x="c", y="k", activation="linear", datatype=np.float32,
                        output_shape=[1, 4, 4, 2]))]
    return reader_with(nodes, [("x", "c"), ("w", "c"), ("c", "s"), ("k", "s")], ["x"], ["s"],
                       subgraph_names=[trim_in, trim_out])


def test_find_subgraph_cuts_at_the_trim_names():
    reader = subgraph_reader(["c", "k"], ["s"])
    reader.find_subgraph()
    g = reader.nxgraph
    assert reader.input_names == ["c", "k"] and reader.output_names == ["s"]
    assert list(g.nodes["c"]) == ["op", "datatype", "output_shape", "format", "quant_scale", "zero_point",
                                 "quant_axis"]
    assert g.nodes["c"]["op"] == "external" and list(g.predecessors("c")) == []
    assert dict(g.nodes["k"]).keys() == {"op", "datatype", "output_shape", "format"}
    # Layers are cut loose, not removed; pruning removes them afterwards.
    assert list(g.nodes) == ["x", "w", "c", "k", "s"]
    reader.prune_graph()
    assert list(reader.nxgraph.nodes) == ["c", "k", "s"]


@pytest.mark.parametrize("trim_in, trim_out, inputs, outputs", [
    (["c"], ["s", "nope"], ["x"], ["s"]),
    (["nope"], ["s"], ["x"], ["s"]),
    ([], ["c"], ["x"], ["c"]),
    (["x"], [], ["x"], ["s"]),
])
def test_find_subgraph_leaves_the_graph_alone(capsys, trim_in, trim_out, inputs, outputs):
    """Missing names warn and change nothing; an empty side keeps its list; an
    input that is already external keeps its record."""
    reader = subgraph_reader(trim_in, trim_out)
    before = snapshot(reader.nxgraph)
    capsys.readouterr()
    reader.find_subgraph()
    missing = "nope" in trim_in + trim_out
    assert capsys.readouterr().out.splitlines() == ([SUBGRAPH_WARNING] if missing else [])
    assert reader.input_names == inputs and reader.output_names == outputs
    assert snapshot(reader.nxgraph) == before


# --- the whole sequence -------------------------------------------------------------------------------------


def test_clean_graph_runs_the_steps_in_order(capsys):
    """A DEQUANTIZE-like computed filter is folded before it is transposed; the
    stored weight behind it, the pad and its paddings constant are gone; the ADD
    output is a relu layer."""
    weight = f32(3, 2, 2, 2, seed=4)
    nodes = [("x", ext([1, 4, 4, 2])), ("stored", const(weight.astype(np.float16))),
             ("paddings", const(np.array([[0, 0], [1, 0], [0, 1], [0, 0]], np.int32))),
             ("w", dict(op="dequant", input="stored", datatype=np.float32, output_shape=[3, 2, 2, 2],
                        np_tensor=weight)),
             ("p", pad("x", [0, 1, 0, 0], [0, 0, 1, 0], [1, 5, 5, 2])),
             ("c", conv("p", "w", [1, 4, 4, 3], head=[0, 0, 0, 0], tail=[0, 0, 0, 0], activation="relu6")),
             ("sum", dict(op="add", x="c", y="c", activation="relu", datatype=np.float32, output_shape=[1, 4, 4, 3]))]
    edges = [("stored", "w"), ("x", "p"), ("p", "c"), ("w", "c"), ("c", "sum")]
    reader = reader_with(nodes, edges, ["x"], ["sum"])
    capsys.readouterr()
    reader.clean_graph()
    assert capsys.readouterr().out == ""
    g = reader.nxgraph
    assert list(g.nodes) == ["x", "w", "c", "sum_preact_ov", "sum"]
    assert g.nodes["w"]["op"] == "constant" and g.nodes["w"]["output_shape"] == [2, 2, 2, 3]
    np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], weight.transpose(1, 2, 3, 0))
    assert g.nodes["c"]["input"] == "x" and g.nodes["c"]["activation"] == "relu6"
    assert (g.nodes["c"]["head"], g.nodes["c"]["tail"]) == ([0, 1, 0, 0], [0, 0, 1, 0])
    assert g.nodes["sum"]["op"] == "relu" and g.nodes["sum_preact_ov"]["activation"] == "linear"
    # A graph with nothing left to do comes through unchanged.
    before = snapshot(g)
    reader.modify_to_constants()
    reader.fold_padding()
    reader.expand_activations()
    reader.prune_graph()
    assert snapshot(g) == before


def test_error_in_a_step_ends_the_sequence():
    nodes = [("x", ext([1, 4, 4, 2])), ("p", pad("x", [0, 1, 1, 0], [0, 1, 1, 0], [1, 6, 6, 2])),
             ("c", conv("p", "missing", [1, 6, 6, 2])),
             ("dead", dict(op="add", x="x", y="x", activation="relu", datatype=np.float32, output_shape=[1]))]
    reader = reader_with(nodes, [("x", "p"), ("p", "c")], ["x"], ["c"])
    with pytest.raises(KeyError, match="missing"):
        reader.clean_graph()
    assert list(reader.nxgraph.nodes) == ["x", "p", "c", "dead"]
    assert reader.nxgraph.nodes["dead"]["activation"] == "relu"


def test_residual_fixture_end_to_end(capsys):
    path, info, _, _ = fixture("conv_relu6_residual")
    reader = TFLiteImporter(str(path))
    capsys.readouterr()
    graph, inputs, outputs = reader.run()
    lines = capsys.readouterr().out.splitlines()
    assert not [line for line in lines if line.endswith(" not supported")]
    names = tensor_names(info)
    conv_name, = outputs_of(info, "CONV_2D")
    add_name, = outputs_of(info, "ADD")
    image = names[info["inputs"][0]]
    g = reader.nxgraph
    assert outputs == [add_name] and g.nodes[add_name]["op"] == "relu"
    assert g.nodes[add_name]["x"] == add_name + "_preact_ov"
    assert g.nodes[add_name + "_preact_ov"]["activation"] == "linear"
    assert g.nodes[conv_name]["activation"] == "relu6" and conv_name + "_preact_ov" not in g
    assert list(g.nodes)[-2:] == [add_name + "_preact_ov", add_name]
    assert image in g and lines[-2] == "Imported model has %d nodes" % (len(g) - 1)
    assert lines[-1] == "Cleaned model has %d nodes" % len(g)


# --- operators that are only reported ----------------------------------------------------------------------


class Op:
    """Stands in for the schema accessor: the handlers read only OpcodeIndex()."""

    def __init__(self, index):
        self.index = index

    def OpcodeIndex(self):
        return self.index


def test_every_report_only_handler_prints_the_operators_own_name(capsys):
    reader = TFLiteImporter(str(FIXTURES / "unsupported_op.tflite"))
    codes = {name: index for index, name in reader.opcode_dict.items()}
    capsys.readouterr()
    for name in UNSUPPORTED + ["unknown"]:
        getattr(reader, "import_" + name)(Op(codes["ROUND"]))
    assert capsys.readouterr().out.splitlines() == ["Operation ROUND not supported"] * (len(UNSUPPORTED) + 1)
    assert len(reader.nxgraph) == 0 and reader.tensor_map == {}
    with pytest.raises(KeyError):
        reader.import_GATHER(Op(len(codes)))


def test_unsupported_operators_are_reported_in_model_order(capsys):
    path, info, _, _ = fixture("unsupported_op")
    names = tensor_names(info)
    reader = TFLiteImporter(str(path))
    capsys.readouterr()
    with pytest.raises(ValueError) as failure:
        reader.run()
    lines = capsys.readouterr().out.splitlines()
    reported = [line for line in lines if line.endswith("not supported")]
    assert reported[-2:] == ["Operation ROUND not supported", "Operation TILE not supported"]
    # The ROUND -> TILE chain adds no layer; TILE's output is a model output and
    # has none, which ends the import after the import count.
    dense_missing = "Operation FULLY_CONNECTED not supported" in lines
    first_missing = names[info["outputs"][0 if dense_missing else 1]]
    assert "'%s'" % first_missing in str(failure.value)
    assert lines[-1].startswith("Imported model has ")
    chain = [op["outputs"][0] for op in info["operators"] if op["op_name"] in ("ROUND", "TILE")]
    assert not any(index in reader.tensor_map or names[index] in reader.nxgraph for index in chain)

    # Trimmed to the dense output, neither operator is dispatched.
    reader = TFLiteImporter(str(path), subgraph_names=[[], [names[info["outputs"][0]]]])
    reader.generate_import_graph()
    reader.import_inputs()
    reader.import_constants()
    capsys.readouterr()
    reader.import_operations()
    assert "ROUND" not in capsys.readouterr().out
