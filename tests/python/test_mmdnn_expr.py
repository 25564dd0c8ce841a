"""The MMdnn reader's constant shape expressions (the get_value_ evaluators), Fill,
SSD detection post-processing, the input list, shape-check causes and the static
methods' argument checks. Small IR graphs are built in memory with the reader's own
message classes (graph_mmdnn); the end-to-end model is tests/fixtures/mmdnn/
fill_detection.pb (make_mmdnn_expr_fixtures.py)."""

import os
import types

import numpy as np
import pytest

import orvane_ovm.mmdnn_frontend as mm
from orvane.engine.errors import ShapePropagationError
from orvane_ovm.mmdnn_frontend import MMdnnImporter, graph_mmdnn

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn")


def ir_node(g, name, op, inputs=(), shapes=None, **attrs):
    n = g.node.add(name=name, op=op)
    n.input.extend(inputs)
    for shape in shapes or []:
        s = n.attr["_output_shapes"].list.shape.add()
        for d in shape:
            s.dim.add().size = d
    for key, value in attrs.items():
        if isinstance(value, float):
            n.attr[key].f = value
        else:
            n.attr[key].i = value
    return n


def reader_with(*layers, graph=None):
    """A reader on an in-memory IR graph whose layer graph holds `layers`
    (name, attributes) and no edges."""
    r = MMdnnImporter(graph if graph is not None else graph_mmdnn.GraphDef())
    for name, attrs in layers:
        r.nxgraph.add_node(name, **attrs)
    return r


def const(value, **extra):
    value = np.asarray(value)
    return dict(op="constant", np_tensor=value, output_shape=list(value.shape), **extra)


# --- the evaluators ----------------------------------------------------------------------

V = np.array([5, 6, 7, 8])
M = np.arange(12).reshape(3, 4)


@pytest.mark.parametrize("source,axes,begin,end,expected", [
    (V, [0], [1], [3], V[1:3]),
    (V, [0], [-2], [4], V[-2:4]),
    (V, [0], [3], [1], V[3:1]),
    (V, [0], [1], [10], V[1:10]),      # bounds clamp to the axis
    (V, [0], [-9], [2], V[-9:2]),
    (V, [0], [1.7], [3.2], V[1:3]),    # fractional bounds are truncated
    (V, [0], [1], [0], V[1:]),         # an end of 0 is the whole axis, as slice layers write it
    (M, [0, 1], [1, 2], [3, 4], M[1:3, 2:4]),
    (M, [1, 0], [2, 1], [4, 3], M[1:3, 2:4]),  # each axis takes the bounds at its place in axes
    (M, [1], [1], [3], M[:, 1:3]),     # a listed axis is cut wherever it stands
    (M, [], [], [], M),
])
def test_slice_evaluator_cuts_like_numpy(source, axes, begin, end, expected):
    r = reader_with(("src", const(source)))
    got = r.get_value_slice(dict(op="slice", input="src", axes=axes, begin=begin, end=end))
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("source,axes,error,message", [
    (np.zeros((1,) * 6), [0, 1, 2, 3, 4, 5], ValueError, "Axes goes too high, currently not handled"),
    (np.array(3), [], IndexError, "0-dimensional"),
    (V, [1], IndexError, "too many indices"),
])
def test_slice_evaluator_errors(source, axes, error, message):
    r = reader_with(("src", const(source)))
    layer = dict(op="slice", input="src", axes=axes, begin=[0] * len(axes), end=[1] * len(axes))
    with pytest.raises(error, match=message):
        r.get_value_slice(layer)


def test_constant_reshape_shape_of_and_sub_evaluators():
    arr = np.arange(6).reshape(2, 3)
    r = reader_with(("c", const(arr)), ("eight", const([8, 8])), ("two", const(2)),
                    ("shape", dict(op="shape_of", output_shape=[1, 4, 4, 3])))
    # a constant is its own array; a reshape does not apply its shape
    assert r.get_value_constant(r.nxgraph.nodes["c"]) is not None
    np.testing.assert_array_equal(r.get_value_reshape(dict(op="reshape", input="c", shape=[6])), arr)
    assert r.get_value_shape_of(r.nxgraph.nodes["shape"]) == [1, 4, 4, 3]
    np.testing.assert_array_equal(r.get_value_sub(dict(op="sub", x="eight", y="two")), [6, 6])
    # a shape list takes part as an int64 array; names lose a trailing "/read"
    np.testing.assert_array_equal(r.get_value_sub(dict(op="sub", x="shape/read", y="two")), [-1, 2, 2, 1])


def test_constant_evaluator_gives_the_stored_array_itself():
    arr = np.arange(4, dtype=np.float32)
    r = reader_with(("c", const(arr)))
    assert r.get_value_constant(dict(op="constant", np_tensor=arr)) is arr


@pytest.mark.parametrize("entries,axis,expected", [
    ([{"np_tensor": np.array(1)}, {"np_tensor": np.array(2)}], 0, [1, 2]),
    ([{"np_tensor": np.array([10, 20])}, {"np_tensor": np.array([1, 2])}], 0, [[10, 20], [1, 2]]),
    ([{"np_tensor": np.array([10, 20])}, {"np_tensor": np.array([1, 2])}], -1, [[10, 1], [20, 2]]),
    # an entry naming a layer stands for that layer, whatever else it holds
    ([{"input": "cut", "np_tensor": np.array([99])}, {"input": "c/read"}], 0, [[6], [7]]),
])
def test_stack_evaluator(entries, axis, expected):
    r = reader_with(("src", const(V)), ("c", const([7])),
                    ("cut", dict(op="slice", input="src", axes=[0], begin=[1], end=[2])))
    np.testing.assert_array_equal(r.get_value_stack(dict(op="stack", axis=axis, _values=entries)), expected)


@pytest.mark.parametrize("layer,error,message", [
    (dict(op="reshape", input="x"), AttributeError, "get_value_external"),
    (dict(op="reshape", input="nope"), AssertionError, "Graph doesn't contain required node: nope"),
    (dict(op="sub", x="x", y="nope"), AttributeError, "get_value_external"),  # x fails first
    (dict(op="stack", axis=0, _values=[]), ValueError, "need at least one array"),
    (dict(op="stack", axis=0, _values=[{"op": "constant"}]), KeyError, "np_tensor"),
    (dict(op="reshape", input="loop"), ValueError, "nests deeper"),
])
def test_evaluator_failures(layer, error, message):
    r = reader_with(("x", dict(op="external", output_shape=[1])), ("loop", dict(op="reshape", input="loop")))
    before = [(n, dict(r.nxgraph.nodes[n])) for n in r.nxgraph.nodes]
    with pytest.raises(error, match=message):
        getattr(r, "get_value_" + layer["op"])(layer)
    assert [(n, dict(r.nxgraph.nodes[n])) for n in r.nxgraph.nodes] == before


# --- Fill ---------------------------------------------------------------------------------


def fill_reader(entries, value, value_dtype=np.float32, value_shape=(1,), dims_shape=(2,)):
    g = graph_mmdnn.GraphDef()
    ir_node(g, "fill", "Fill", ["dims", "value"], shapes=[[1]])
    r = reader_with(("src", const(V)),
                    ("dims", dict(op="stack", axis=0, _values=entries, output_shape=list(dims_shape))),
                    ("value", dict(op="constant", np_tensor=np.asarray(value).reshape(value_shape),
                                   dtype=value_dtype, output_shape=list(value_shape))),
                    graph=g)
    r.nxgraph.add_edge("src", "dims")
    return r, g.node[0]


@pytest.mark.parametrize("entries,value,value_dtype,shape", [
    ([const([2]), const([3, 9])], 0.5, np.float32, [2, 3]),  # element 0 of each value
    ([const([2.9]), dict(op="slice", input="src", axes=[0], begin=[1], end=[2])], 1.5, np.float32, [2, 6]),
    # an integer fill value keeps its dtype key, the array is float32
    ([const([2])], 7, np.int32, [2]),
    ([], 0.25, np.float32, []),
])
def test_fill_becomes_a_constant_and_drops_its_ancestry(entries, value, value_dtype, shape):
    r, node = fill_reader(entries, value, value_dtype)
    r.import_Fill(node)
    g = r.nxgraph
    assert list(g.nodes) == ["fill"]
    rec = g.nodes["fill"]
    assert list(rec.keys()) == ["op", "output_shape", "shape", "dtype", "np_tensor"]
    assert rec["op"] == "constant" and rec["output_shape"] == shape and rec["shape"] == shape
    assert rec["dtype"] is value_dtype
    np.testing.assert_array_equal(rec["np_tensor"], np.full(shape, value, np.float32))
    assert rec["np_tensor"].dtype == np.float32


def test_fill_keeps_an_ancestor_that_feeds_another_layer():
    r, node = fill_reader([dict(op="slice", input="src", axes=[0], begin=[0], end=[2])], 1.0)
    r.nxgraph.add_node("other", op="relu", x="src")
    r.nxgraph.add_edge("src", "other")
    r.import_Fill(node)
    assert list(r.nxgraph.nodes) == ["src", "other", "fill"]
    assert list(r.nxgraph.edges) == [("src", "other")]


def test_fill_entry_without_element_0_fails():
    r, node = fill_reader([const(2)], 1.0)
    with pytest.raises(IndexError):
        r.import_Fill(node)


@pytest.mark.parametrize("value_shape,dims_shape,message", [
    ((2,), (2,), "Fill value must be a scalar"),
    ((1,), (2, 2), "Fill dims must be 1D"),
])
def test_fill_checks_its_inputs(value_shape, dims_shape, message):
    r, node = fill_reader([const([2]), const([3])], [1.0] * value_shape[0], value_shape=value_shape,
                          dims_shape=dims_shape)
    with pytest.raises(ShapePropagationError) as err:
        r.import_Fill(node)
    assert isinstance(err.value.__cause__, AssertionError) and str(err.value.__cause__) == message
    assert dict(r.nxgraph.nodes["fill"]) == {}
    assert list(r.nxgraph.predecessors("fill")) == ["dims", "value"]


# --- detection post-processing ------------------------------------------------------------


def detection_reader(**scales):
    g = graph_mmdnn.GraphDef()
    ir_node(g, "post", "TFLite_Detection_PostProcess", ["boxes:0", "scores", "anchors"], **scales)
    anchors = np.arange(8, dtype=np.float32).reshape(2, 4)
    r = reader_with(("boxes", dict(op="external", output_shape=[1, 2, 4])),
                    ("scores", dict(op="external", output_shape=[1, 2, 3])),
                    ("anchors", const(anchors)), graph=g)
    r.nxgraph.add_edge("anchors", "scores")
    return r, g.node[0], anchors


@pytest.mark.parametrize("scales,expected", [
    (dict(y_scale=10.0, x_scale=10.0, w_scale=5.0, h_scale=5.0), [10.0, 10.0, 5.0, 5.0]),
    (dict(y_scale=10.0, x_scale=10.0, w_scale=5.0), [10.0, 10.0, 5.0, 0.0]),
])
def test_detection_hands_its_inputs_to_the_toolkit(monkeypatch, scales, expected):
    calls = []
    monkeypatch.setattr(mm, "gen_ssd_output", lambda *args: calls.append(args))
    r, node, anchors = detection_reader(**scales)
    r.import_TFLite_Detection_PostProcess(node)
    (reader, boxes, shape, name, got_anchors, got_scales), = calls
    assert reader is r and boxes == "boxes" and shape == [1, 2, 4] and name == "ssd_post_process"
    np.testing.assert_array_equal(got_anchors, anchors)
    assert got_scales == expected
    # the anchors leave the graph with their edges; the scores are untouched
    assert list(r.nxgraph.nodes) == ["boxes", "scores"]
    assert list(r.nxgraph.edges) == []


def test_detection_failures_from_the_toolkit_end_the_import(monkeypatch):
    def broken(*args):
        raise RuntimeError("no decoder")
    monkeypatch.setattr(mm, "gen_ssd_output", broken)
    r, node, _ = detection_reader()
    with pytest.raises(RuntimeError, match="no decoder"):
        r.import_TFLite_Detection_PostProcess(node)


# --- a whole model: Fill over a shape expression, then detection ----------------------------


class StackPlugin:
    """Turns Pack nodes into stack layers holding the records of their inputs."""

    def __init__(self, reader):
        self.reader = reader

    def import_Pack(self, node):
        r = self.reader
        values = [dict(r.get_node_from_graph(node, k)) for k in range(len(node.input))]
        name = r.gen_name(node.name)
        r.nxgraph.add_node(name, op="stack", axis=0, _values=values, output_shape=[len(values)])
        for ref in node.input:
            r.nxgraph.add_edge(r.gen_name(ref), name)


PLUGIN = types.SimpleNamespace(MMdnnImporter=StackPlugin)
FILL_DETECTION = os.path.join(FIXTURES, "fill_detection")


def run_layers(g, feeds):
    """Computes every layer of the reader's graph with NumPy."""
    values = dict(feeds)
    binary = {"add": np.add, "sub": np.subtract, "mul": np.multiply}
    for name in g.topological_sort():
        rec = g.nodes[name]
        op = rec["op"]
        if op == "constant":
            values[name] = rec["np_tensor"]
        elif op in binary:
            values[name] = binary[op](values[rec["x"]], values[rec["y"]])
        elif op == "exp":
            values[name] = np.exp(values[rec["x"]])
        elif op == "sigmoid":
            values[name] = 1 / (1 + np.exp(-values[rec["x"]]))
        elif op == "slice":
            values[name] = values[rec["input"]][tuple(slice(b, e) for b, e in zip(rec["begin"], rec["end"]))]
        elif op == "concat":
            values[name] = np.concatenate([values[v] for v in rec["values"]], axis=rec["axis"])
    return values


def ssd_reference(codes, anchors, y_scale, x_scale, h_scale, w_scale):
    """Corner boxes from SSD box codes, as the detection operator decodes them."""
    ya, xa, ha, wa = anchors.T
    yc = codes[..., 0] / y_scale * ha + ya
    xc = codes[..., 1] / x_scale * wa + xa
    h = np.exp(codes[..., 2] / h_scale) * ha
    w = np.exp(codes[..., 3] / w_scale) * wa
    return np.stack([yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2], axis=-1)


def test_fill_and_detection_model_imports_and_decodes_boxes(capsys):
    g, inputs, outputs = MMdnnImporter(FILL_DETECTION, user_ops=[PLUGIN]).run()
    assert inputs == ["boxes", "logits"]
    assert outputs == ["scores", "ssd_post_process_corner_concat"]
    # the shape expression and the fill value are gone; the filled constant stays
    for gone in ["batch", "boxes_shape", "count", "eight", "six", "classes", "dims", "half", "anchors"]:
        assert gone not in g
    np.testing.assert_array_equal(g.nodes["weights"]["np_tensor"], np.full((1, 4, 2), 0.5, np.float32))
    assert list(g.successors("weights")) == ["scores"]

    rng = np.random.default_rng(7)
    codes = rng.normal(size=(1, 4, 4)).astype(np.float32)
    logits = rng.normal(size=(1, 4, 2)).astype(np.float32)
    values = run_layers(g, {"boxes": codes, "logits": logits})
    ir = mm.load_protobuf_from_file(graph_mmdnn.GraphDef(), FILL_DETECTION + ".pb")
    anchors_tensor = next(n for n in ir.node if n.name == "anchors").attr["value"].tensor
    anchors = np.frombuffer(anchors_tensor.tensor_content, "<f4").reshape(4, 4)
    np.testing.assert_allclose(values["ssd_post_process_corner_concat"],
                               ssd_reference(codes, anchors, 10.0, 10.0, 5.0, 5.0), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(values["scores"], 0.5 / (1 + np.exp(-logits)), rtol=1e-6)


def test_fill_and_detection_model_converts_to_an_ovm_file():
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer
    from writer_support import decode_model

    model = decode_model(OrvaneExporter(OrvaneOptimizer(FILL_DETECTION, user_ops=[PLUGIN]), "net").run())
    names = [layer["name"] for layer in model["layers"]]
    assert "ssd_post_process_corner_concat" in names and "scores" in names
    assert "dims" not in names and "anchors" not in names


# --- the input list -------------------------------------------------------------------------


def test_input_list_names_exactly_the_input_layers():
    g = graph_mmdnn.GraphDef()
    ir_node(g, "act", "Relu", ["late_in"], shapes=[[1, 4]])
    ir_node(g, "late_in", "DataInput", shapes=[[-1, 4]])   # listed after its consumer
    ir_node(g, "unused_in", "DataInput", shapes=[[1, 2]])  # consumed by nothing: pruned
    ir_node(g, "id_in", "DataInput", shapes=[[1, 3]])
    ir_node(g, "out/id", "Identity", ["id_in"])           # the input takes the output's name
    ir_node(g, "sum", "Add", ["act", "act"], shapes=[[1, 4]])
    r = MMdnnImporter(g)
    assert r.graph is g and r.weights == {}
    graph, inputs, outputs = r.run()
    assert inputs == ["late_in", "out_id"]
    assert set(inputs) <= set(graph.nodes)
    assert outputs == ["out_id", "sum"]
    assert graph.nodes["out_id"]["op"] == "external"


# --- shape checks carry their own message -----------------------------------------------------


@pytest.mark.parametrize("axes,message", [
    ([1, 1], "All items in axes must be unique"),
    ([5], "All items in axes must be in the range (-rank(input), rank(input))"),
])
def test_failed_shape_check_carries_its_message_as_cause(axes, message):
    g = graph_mmdnn.GraphDef()
    ir_node(g, "x", "DataInput", shapes=[[1, 4, 4, 3]])
    axes_node = ir_node(g, "axes", "Const", shapes=[[len(axes)]])
    t = axes_node.attr["value"].tensor
    t.dtype = 3
    t.tensor_shape.dim.add().size = len(axes)
    t.int_val.extend(axes)
    ir_node(g, "mean", "Mean", ["x", "axes"], shapes=[[1, 3]])
    with pytest.raises(ShapePropagationError) as err:
        MMdnnImporter(g).run()
    assert err.value.node_name == "mean"
    assert isinstance(err.value.__cause__, AssertionError) and str(err.value.__cause__) == message
    assert dict(err.value.graph.nodes["mean"]) == {}


def test_command_line_shows_the_failed_check(tmp_path, capsys):
    from orvane_ovm import cli
    g = graph_mmdnn.GraphDef()
    ir_node(g, "x", "DataInput", shapes=[[1, 4, 4, 3]])
    ir_node(g, "r", "Reshape", ["x"], shapes=[[1, 5]])
    (tmp_path / "model.pb").write_bytes(g.SerializeToString())
    (tmp_path / "model.json").write_text("{}")  # an IR directory: graph and description
    assert cli.main([str(tmp_path), "--no-mem-map"]) == 1
    assert capsys.readouterr().err.strip().endswith(
        "ShapePropagationError: Shape propagation failed at node r: "
        "Invalid reshape, number of elements in reshape does not match original shape")


# --- Slice extents are clamped to the input ----------------------------------------------------


@pytest.mark.parametrize("begin,size,end,shape", [
    ([0, 1, 1, 0], [1, 2, 2, 3], [1, 3, 3, 3], [1, 2, 2, 3]),
    ([0, 1, 0, 0], [-1, -1, 2, -1], [0, 0, 2, 0], [1, 3, 2, 3]),
    ([0, 3, 0, 0], [1, 5, 4, 3], [1, 8, 4, 3], [1, 1, 4, 3]),    # past the end: what is left
    ([0, 6, 0, 0], [1, 2, 4, 3], [1, 8, 4, 3], [1, 0, 4, 3]),    # beyond the axis: nothing
    ([0, -2, 0, 0], [1, 1, 4, 3], [1, -1, 4, 3], [1, 1, 4, 3]),  # from the end
])
def test_slice_extents_are_clamped(begin, size, end, shape):
    g = graph_mmdnn.GraphDef()
    ir_node(g, "x", "DataInput", shapes=[[1, 4, 4, 3]])
    for name, values in [("b", begin), ("s", size)]:
        n = ir_node(g, name, "Const", shapes=[[4]])
        t = n.attr["value"].tensor
        t.dtype = 3
        t.tensor_shape.dim.add().size = 4
        t.int_val.extend(values)
    ir_node(g, "cut", "Slice", ["x", "b", "s"])
    graph, _, _ = MMdnnImporter(g).run()
    assert dict(graph.nodes["cut"]) == {"op": "slice", "input": "x", "axes": [0, 1, 2, 3], "begin": begin,
                                        "end": end, "output_shape": shape}


# --- static methods take any IR node, and refuse what is not one ---------------------------------


def namespace_node(**fields):
    shapes = types.SimpleNamespace(list=types.SimpleNamespace(shape=(
        types.SimpleNamespace(dim=(types.SimpleNamespace(size=-1), types.SimpleNamespace(size=3))),)))
    return types.SimpleNamespace(name="add_1", op="Add", input=("a", "b:1"), attr={"_output_shapes": shapes},
                                 **fields)


def proto_node():
    g = graph_mmdnn.GraphDef()
    return ir_node(g, "add_1", "Add", ["a", "b:1"], shapes=[[-1, 3]])


@pytest.mark.parametrize("make", [proto_node, namespace_node])
def test_static_methods_read_protobuf_and_tuple_nodes(make):
    node = make()
    assert MMdnnImporter.get_dnn_node_input(node, 1) == "b:1"
    assert MMdnnImporter.get_dnn_node_input(node, -1) == "b:1"
    with pytest.raises(AssertionError, match="^Bad index for accessing dnn node add_1 op input 2$"):
        MMdnnImporter.get_dnn_node_input(node, 2)
    assert MMdnnImporter.get_output_shape(node, 0) == [1, 3]
    with pytest.raises(IndexError):
        MMdnnImporter.get_output_shape(node, 1)
    shape = node.attr["_output_shapes"].list.shape[0]
    assert MMdnnImporter.tensor_shape_to_list(shape) == [-1, 3]


@pytest.mark.parametrize("call", [
    lambda: MMdnnImporter.get_dnn_node_input(None, 0),
    lambda: MMdnnImporter.get_output_shape(None, 0),
    lambda: MMdnnImporter.tensor_shape_to_list(None),
    lambda: MMdnnImporter.get_dnn_node_input(types.SimpleNamespace(name="n", input=None), 0),
    lambda: MMdnnImporter.get_dnn_node_input(types.SimpleNamespace(name="n", input="ab"), 0),
    lambda: MMdnnImporter.get_dnn_node_input(types.SimpleNamespace(name="n", input={"a": 1}), 0),
    lambda: MMdnnImporter.tensor_shape_to_list(types.SimpleNamespace(dim=None)),
    lambda: MMdnnImporter.tensor_shape_to_list(types.SimpleNamespace(dim=[types.SimpleNamespace(size="3")])),
    lambda: mm.load_protobuf_from_file(None, "x.pb"),
])
def test_static_methods_refuse_what_is_not_a_node(call):
    with pytest.raises(TypeError):
        call()


def test_load_protobuf_from_file_fills_the_container():
    g = mm.load_protobuf_from_file(graph_mmdnn.GraphDef(), FILL_DETECTION + ".pb")
    assert [n.name for n in g.node][-1] == "TFLite_Detection_PostProcess"
    with pytest.raises(FileNotFoundError):
        mm.load_protobuf_from_file(graph_mmdnn.GraphDef(), FILL_DETECTION + ".missing")


def test_get_numpy_from_tf_tensor_and_get_pad_input():
    g = graph_mmdnn.GraphDef()
    r = reader_with(("x", dict(op="external", output_shape=[1, 4, 4, 3])),
                    ("p", dict(op="pad", input="x", head=[0, 1, 1, 0], tail=[0, 2, 2, 0])), graph=g)
    t = graph_mmdnn.LiteralTensor(dtype=1, tensor_content=np.arange(4, dtype="<f4").tobytes())
    t.tensor_shape.dim.add().size = 2
    t.tensor_shape.dim.add().size = 2
    array, dtype, extents = r.get_numpy_from_tf_tensor(t)
    np.testing.assert_array_equal(array, np.arange(4, dtype=np.float32).reshape(2, 2))
    assert dtype is np.float32 and extents == [2, 2]
    assert r.get_pad_input(r.nxgraph.nodes["p"]) == ([0, 1, 1, 0], [0, 2, 2, 0], [1, 4, 4, 3], "x")
    with pytest.raises(AssertionError, match="tf_shape is None!"):
        r.get_numpy_from_tf_tensor(graph_mmdnn.LiteralTensor(dtype=1, tensor_content=b"1234"))


def test_module_binds_what_the_reader_uses():
    from orvane_ovm import toolkit
    assert mm.gen_ssd_output is toolkit.gen_ssd_output
    assert callable(mm.load_protobuf_from_file)
    assert hasattr(graph_mmdnn.GraphDef(), "node")
    for method in ["get_pad_input", "get_numpy_from_tf_tensor", "tensor_shape_to_list", "get_value_stack",
                   "get_value_constant", "get_value_reshape", "get_value_shape_of", "get_value_slice",
                   "get_value_sub", "import_reduce", "import_Fill", "import_TFLite_Detection_PostProcess"]:
        assert callable(getattr(MMdnnImporter, method)), method
