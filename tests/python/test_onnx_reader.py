"""The ONNX reader core: construction, inputs and initializers, node dispatch,
element-wise handlers, trimming, pruning and batch substitution.

Fixtures are made with onnx.helper by tests/fixtures/onnx/make_onnx_fixtures.py;
onnx.numpy_helper decodes the initializers and onnxruntime's results, stored
beside the models, are the oracle for folded values.
"""

import pathlib

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper
import onnx

from orvane_ovm import onnx_frontend
from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"


def path(name):
    return str(FIXTURES / name)


def records(graph):
    return {name: dict(graph.nodes[name]) for name in graph.nodes}


def imported(name, **kwargs):
    """A reader that has imported sources and nodes, without the clean-up."""
    r = ONNXImporter(path(name), **kwargs)
    r.output_names.extend(o.name for o in onnx.load(path(name)).graph.output)
    r.generate_import_graph()
    r.import_inputs()
    r.import_constants()
    r.import_nodes()
    return r


# --- construction and the type table --------------------------------------------------


def test_path_and_bytes_give_the_same_graph(capsys):
    g1, i1, o1 = ONNXImporter(path("elementwise.onnx")).run()
    data = (FIXTURES / "elementwise.onnx").read_bytes()
    g2, i2, o2 = ONNXImporter(data).run()
    assert (i1, o1) == (i2, o2) == (["x"], ["y", "csum"])
    assert list(g1.nodes) == list(g2.nodes)
    for name in g1.nodes:
        a, b = dict(g1.nodes[name]), dict(g2.nodes[name])
        assert a.keys() == b.keys()
        for key in a:
            if isinstance(a[key], np.ndarray):
                np.testing.assert_array_equal(a[key], b[key])
            else:
                assert a[key] == b[key]
    out = capsys.readouterr().out.splitlines()
    # Each read names the open batch of x it fills.
    assert out[0] == ("The ONNX model does not have a definitive input shape for input x [-1, 3, 4, 4], using "
                      "[1,3,4,4]: the extents it states, and those of the default shape [1,224,224,3] where it leaves "
                      "them open.")
    assert out[1:4] == ["ONNX model has 14 nodes", "Imported model has 14 nodes", "Cleaned model has 14 nodes"]


def test_defaults():
    r = ONNXImporter(path("chain.onnx"))
    assert r.input_format == "none" and r.batch == 1
    assert r.default_shape == [1, 224, 224, 3]
    assert r.trim_input_names == [] and r.trim_output_names == []
    assert r.model_input_type is np.float32
    assert (r.onnx_nodes, r.orig_nodes, r.opt_nodes) == (0, 0, 0)
    assert [n.op_type for n in r.onnx_graph.node][:2] == ["Relu", "Sigmoid"]


@pytest.mark.parametrize(
    "subgraph_names, trim_in, trim_out",
    [(None, [], []), ([], [], []), ([[], []], [], []), ([["t2"], []], ["t2"], []), ([["a"], ["b"], "x"], ["a"], ["b"])],
)
def test_subgraph_names_forms(subgraph_names, trim_in, trim_out):
    r = ONNXImporter(path("chain.onnx"), subgraph_names=subgraph_names)
    assert (r.trim_input_names, r.trim_output_names) == (trim_in, trim_out)


def test_subgraph_names_without_outputs_fails():
    with pytest.raises(IndexError):
        ONNXImporter(path("chain.onnx"), subgraph_names=[["t2"]])


def test_bad_files_are_value_errors_naming_the_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ONNXImporter(str(tmp_path / "missing.onnx"))
    bad = tmp_path / "garbage.onnx"
    bad.write_bytes(b"\xff\xff\xff\xff not a protobuf")
    with pytest.raises(ValueError, match="garbage.onnx"):
        ONNXImporter(str(bad))
    with pytest.raises(TypeError):
        ONNXImporter(12)


@pytest.mark.parametrize("kwargs,message", [
    (dict(default_shape=[[1, 8, 8, 3]]), "default_shape must hold integers, not list"),
    (dict(default_shape="1,8,8,3"), "default_shape must be a sequence, not str"),
    (dict(default_shape=[1, "8"]), "default_shape must hold integers, not str"),
    (dict(default_shape=5), "default_shape must be a sequence, not int"),
    (dict(batch="1"), "batch must be an integer, not str"),
    (dict(batch=1.0), "batch must be an integer, not float"),
])
def test_wrong_kinds_of_shape_arguments_are_named(kwargs, message):
    with pytest.raises(TypeError, match=message):
        ONNXImporter(path("chain.onnx"), **kwargs)


def test_truncated_models_never_crash(capsys):
    # Every prefix either parses into some model or is refused cleanly.
    data = (FIXTURES / "initializers.onnx").read_bytes()
    for n in range(0, len(data), 7):
        try:
            ONNXImporter(data[:n]).run()
        except (ValueError, KeyError):
            pass


def test_type_table():
    expected = {1: "float32", 2: "uint8", 3: "int8", 4: "uint16", 5: "int16", 6: "int32", 7: "int64", 9: "bool",
                10: "float16", 11: "float64", 14: "complex64", 15: "complex128", 12: "uint32", 13: "uint64", 8: "O"}
    assert {k: np.dtype(v) for k, v in expected.items()} == onnx_frontend.onnx_type_map
    assert list(onnx_frontend.onnx_type_map) == list(expected)


# --- graph inputs -------------------------------------------------------------------


def test_inputs(capsys):
    # The built-in default fills every open extent of an input of its number of
    # extents, the batch too, and gives way to img's stated channels; an input of
    # another number of extents takes the batch for its open ones. Each
    # input filled is named (see test_default_shape_routes for defaults given).
    r = imported("inputs.onnx", input_format="nchw")
    layers = records(r.nxgraph)
    assert layers["img"]["output_shape"] == [1, 3, 224, 224]
    assert layers["img"]["format"] == "nchw"
    assert layers["batched"]["output_shape"] == [1, 3, 8, 8]
    assert layers["seq"]["output_shape"] == [1, 1, 80] and layers["seq"]["format"] == "none"
    assert layers["noshape"]["output_shape"] == [] and layers["noshape"]["datatype"] is np.int64
    # An extent with neither a value nor a name is open.
    assert layers["blank"]["output_shape"] == [1, 3] and layers["blank"]["datatype"] is np.uint8
    # The input that is also an initializer keeps its place and becomes that
    # constant; it is no input of the model (the caller may only override it).
    assert list(r.nxgraph.nodes)[:7] == ["img", "batched", "seq", "noshape", "blank", "text", "w"]
    assert layers["w"]["op"] == "constant" and layers["w"]["output_shape"] == [2]
    assert r.input_names == ["img", "batched", "seq", "noshape", "blank", "text"]
    assert r.filled_inputs == ["img", "batched", "seq", "blank"]
    head = "The ONNX model does not have a definitive input shape for input "
    rank = " where it leaves them open, as the default shape [1,224,224,3] has 4 extents, not %d; give a default " \
           "shape of %d extents to choose them.\n"
    assert capsys.readouterr().out == (
        head + "img [1, 3, -1, -1], using [1,3,224,224]: the extents it states, and those of the default shape "
        "[1,224,224,3] where it leaves them open.\n" +
        head + "batched [-1, 3, 8, 8], using [1,3,8,8]: the extents it states, and those of the default shape "
        "[1,224,224,3] where it leaves them open.\n" +
        head + "seq [-1, -1, 80], using [1,1,80]: the extents it states, and the batch 1" + rank % (3, 3) +
        head + "blank [-1, 3], using [1,3]: the extents it states, and the batch 1" + rank % (2, 2))


def test_inputs_after_run_and_batch():
    # The reader's own batch fills the open batch of every input, the default
    # given the other open extents of the inputs of its rank; img states its batch.
    r = ONNXImporter(path("inputs.onnx"), batch=2, default_shape=[1, 3, 8, 8])
    g, inputs, outputs = r.run()
    layers = records(g)
    assert layers["img"]["output_shape"] == [1, 3, 8, 8]
    assert layers["batched"]["output_shape"] == [2, 3, 8, 8]
    # seq's open batch is filled as it is read, its next open extent by the batch substitution.
    assert layers["seq"]["output_shape"] == [2, 2, 80]
    assert layers["blank"]["output_shape"] == [2, 3]
    # Listed inputs stay although no output reads them; w stays the constant it stores.
    assert inputs == ["img", "batched", "seq", "noshape", "blank", "text"]
    assert layers["w"]["op"] == "constant"
    np.testing.assert_array_equal(layers["w"]["np_tensor"], [1.0, 2.0])
    assert layers["o1"]["output_shape"] == [1, 3, 8, 8]
    assert layers["o2"]["output_shape"] == [2, 3, 8, 8]


def batch_model():
    vi = helper.make_tensor_value_info
    ins = [vi("a", TensorProto.FLOAT, ["N", 3, 8, 8]), vi("b", TensorProto.FLOAT, ["N", 5]),
           vi("c", TensorProto.FLOAT, ["N", 3, "h", "w"])]
    nodes = [helper.make_node("Relu", [i.name], ["r" + i.name]) for i in ins]
    outs = [vi("r" + i.name, TensorProto.FLOAT, None) for i in ins]
    return helper.make_model(helper.make_graph(nodes, "g", ins, outs)).SerializeToString()


@pytest.mark.parametrize("batch, default_shape, want", [
    # A batch of the caller's own is that of every input, whatever the default.
    (2, None, [[2, 3, 8, 8], [2, 5], [2, 3, 224, 224]]),
    (2, [1, 224, 224, 3], [[2, 3, 8, 8], [2, 5], [2, 3, 224, 224]]),
    (2, [4, 3, 16, 16], [[2, 3, 8, 8], [2, 5], [2, 3, 16, 16]]),
    # Batch 1 (the conversion object's): the default given chooses the batch of all.
    (1, None, [[1, 3, 8, 8], [1, 5], [1, 3, 224, 224]]),
    (1, [4, 3, 16, 16], [[4, 3, 8, 8], [4, 5], [4, 3, 16, 16]]),
])
def test_every_input_of_a_model_takes_one_batch(capsys, batch, default_shape, want):
    g, inputs, outputs = ONNXImporter(batch_model(), batch=batch, default_shape=default_shape).run()
    assert [g.nodes[n]["output_shape"] for n in inputs] == want
    assert [g.nodes[n]["output_shape"] for n in outputs] == want
    lines = [l for l in capsys.readouterr().out.splitlines() if "input" in l]
    # Each line names the shape its input is converted for; where a default of
    # the input's rank is given, a batch that is not the default's says so.
    assert len(lines) == 3
    noted = default_shape is not None and batch not in (1, default_shape[0])
    for line, shape, same_rank in zip(lines, want, [True, False, True]):
        assert str(shape) in line or str(shape).replace(" ", "") in line
        assert ("(its open batch takes the batch 2)" in line) == (noted and same_rank)


def test_cut_input_without_a_stated_shape_takes_the_readers_batch(capsys):
    g, inputs, _ = ONNXImporter(path("chain.onnx"), batch=2, subgraph_names=[["t2"], ["t3"]],
                                default_shape=[1, 8, 8, 3]).run()
    assert inputs == ["t2"] and g.nodes["t2"]["output_shape"] == [2, 8, 8, 3]
    assert g.nodes["t3"]["output_shape"] == [2, 8, 8, 3]
    assert ("The ONNX model states no shape for cut input 't2', using the default shape [1,8,8,3] (its open "
            "batch takes the batch 2).") in capsys.readouterr().out


# --- initializers --------------------------------------------------------------------


def test_initializers_match_numpy_helper():
    r = imported("initializers.onnx")
    layers = records(r.nxgraph)
    for init in onnx.load(path("initializers.onnx")).graph.initializer:
        want = numpy_helper.to_array(init)
        layer = layers[init.name]
        got = layer["np_tensor"]
        assert layer["op"] == "constant" and layer["format"] == "none"
        assert np.dtype(layer["datatype"]) == want.dtype == got.dtype, init.name
        if want.ndim == 0:
            want = want.reshape(1)
        if want.ndim > 4:
            assert layer["base_shape"] == list(want.shape)
            want = want.reshape(want.shape[1:])
        else:
            assert "base_shape" not in layer
        assert layer["output_shape"] == list(want.shape) == list(got.shape), init.name
        np.testing.assert_array_equal(got, want, err_msg=init.name)


def test_large_raw_initializers_are_read_only_views():
    r = imported("initializers.onnx")
    value = r.nxgraph.nodes["f32_raw"]["np_tensor"]
    assert not value.flags.writeable


@pytest.mark.parametrize(
    "name, error, text",
    [
        ("odd", ValueError, "7 bytes of raw_data"),
        ("short", ValueError, "holds 2 values"),
        ("neg", ValueError, "negative extent"),
        ("i16_list", ValueError, "no raw_data"),
        ("five_bad", ValueError, "Unable to handle, 5-dim layer five_bad, please trim the model before this node."),
        ("bf16", ValueError, "initializer 'bf16' is bfloat16, which the converter does not read"),
    ],
)
def test_broken_initializers(name, error, text):
    r = ONNXImporter(path("broken_%s.onnx" % name))
    with pytest.raises(error, match=text) as info:
        r.run()
    if error is ValueError and name != "five_bad":
        assert "broken_%s.onnx" % name in str(info.value)
    # An element type without a row of the table is the table's KeyError as well,
    # shown with its message as it stands.
    assert isinstance(info.value, KeyError) == (name == "bf16")


# --- element-wise handlers --------------------------------------------------------


def test_elementwise_layers_and_fold_match_onnxruntime():
    ref = np.load(FIXTURES / "elementwise_ref.npz")
    g, _, _ = ONNXImporter(path("elementwise.onnx")).run()
    layers = records(g)
    kinds = {n: layers[n]["op"] for n in ["m", "r", "s", "a", "d", "e", "l", "t", "q", "y"]}
    assert kinds == {"m": "mul", "r": "relu", "s": "sigmoid", "a": "add", "d": "sub", "e": "exp", "l": "log",
                     "t": "tanh", "q": "div", "y": "pow"}
    assert all(layers[n]["output_shape"] == [1, 3, 4, 4] for n in kinds)
    # The clean-up turns the folded sum into a constant cut off from its operands.
    assert layers["csum"]["op"] == "constant" and layers["csum"]["output_shape"] == [3, 1, 1]
    np.testing.assert_array_equal(layers["csum"]["np_tensor"], ref["csum"])
    assert layers["csum"]["np_tensor"].dtype == ref["csum"].dtype
    # Only additions fold.
    assert "np_tensor" not in layers["a"] and "np_tensor" not in layers["m"]
    assert list(g.predecessors("y")) == ["q"] and list(g.predecessors("csum")) == []


def test_integer_and_broadcast_folds_match_onnxruntime():
    ref = np.load(FIXTURES / "fold_ref.npz")
    g, _, _ = ONNXImporter(path("fold.onnx")).run()
    for name in ("isum", "fsum"):
        value = g.nodes[name]["np_tensor"]
        assert value.dtype == ref[name].dtype
        np.testing.assert_array_equal(value, ref[name])
    # The layer states the shape of the broadcast sum it carries.
    assert g.nodes["isum"]["output_shape"] == list(ref["isum"].shape) == [2, 3]


@pytest.mark.parametrize(
    "x, y, want",
    [
        ([1, 3, 224, 224], [3, 1, 1], [1, 3, 224, 224]),
        ([3, 1, 1], [1, 3, 224, 224], [1, 3, 224, 224]),
        # Both operands broadcast: NumPy's shape, not the larger operand's.
        ([3, 1], [1, 4], [3, 4]),
        ([2, 1], [1, 2], [2, 2]),
        ([1, 4, 1, 6], [1, 1, 5, 1], [1, 4, 5, 6]),
        ([2, 1, 6], [5, 1], [2, 5, 6]),
        # An unknown extent stays unknown against 1 and takes a known one.
        ([-1, 8], [1, 8], [-1, 8]),
        ([-1, 8], [3, 1], [3, 8]),
        ([-1, 1], [-1, 1], [-1, 1]),
        ([], [], []),
        ([], [1, 2], [1, 2]),
    ],
)
def test_calc_binary_shape(x, y, want):
    r = ONNXImporter(path("chain.onnx"))
    xs, ys = list(x), list(y)
    got = r.calc_binary_shape(x, y)
    assert got == want and got is not x and got is not y
    assert (x, y) == (xs, ys)
    assert np.broadcast_shapes(tuple(abs(d) for d in x), tuple(abs(d) for d in y)) == tuple(abs(d) for d in got)


def test_calc_binary_shape_names_shapes_that_do_not_broadcast():
    r = ONNXImporter(path("chain.onnx"))
    with pytest.raises(ValueError, match=r"^the operands of shapes \[1, 4\] and \[1, 5\] do not broadcast: on each "
                                         r"axis their extents must be equal or one of them 1$"):
        r.calc_binary_shape([1, 4], [1, 5])


def reader_with(layers):
    """A reader whose graph holds the given layers (name -> attributes)."""
    r = ONNXImporter(path("chain.onnx"))
    for name, attrs in layers.items():
        r.nxgraph.add_node(name, **attrs)
    return r


def act(shape, fmt="nchw", **extra):
    return dict(op="external", datatype=np.float32, format=fmt, output_shape=shape, **extra)


def test_binary_format_rule():
    r = reader_with({"c": dict(op="constant", datatype=np.float32, format="none", output_shape=[64, 1, 1],
                               np_tensor=np.ones((64, 1, 1), np.float32)),
                     "a": act([1, 64, 56, 56]), "b": act([1, 64, 56, 56], "nhwc")})
    r.import_Mul(helper.make_node("Mul", ["c", "a"], ["m1"]))
    r.import_Sub(helper.make_node("Sub", ["a", "b"], ["m2"]))
    r.import_Mul(helper.make_node("Mul", ["a", "a"], ["sq"]))
    layers = records(r.nxgraph)
    assert layers["m1"]["format"] == "nchw" and layers["m1"]["output_shape"] == [1, 64, 56, 56]
    assert layers["m2"]["format"] == "nchw"
    assert (layers["sq"]["x"], layers["sq"]["y"]) == ("a", "a")
    assert list(r.nxgraph.predecessors("sq")) == ["a"]
    assert list(layers["m1"]) == ["op", "x", "y", "datatype", "format", "output_shape"]


def test_five_dimension_rule():
    r = reader_with({"five": act([1, 2, 3, 4, 5]), "six": act([1, 1, 2, 3, 4, 5]), "bad": act([2, 2, 3, 4, 5]),
                     "unk": act([-1, 2, 3, 4, 5])})
    r.import_Relu(helper.make_node("Relu", ["five"], ["r5"], alpha=1.0))
    r.import_Exp(helper.make_node("Exp", ["r5"], ["e5"]))
    r.import_Tanh(helper.make_node("Tanh", ["six"], ["r6"]))
    r.import_Add(helper.make_node("Add", ["r5", "five"], ["sum5"]))
    layers = records(r.nxgraph)
    for name in ("r5", "e5", "sum5"):
        assert layers[name]["output_shape"] == [2, 3, 4, 5] and layers[name]["base_shape"] == [1, 2, 3, 4, 5]
    assert layers["r6"]["output_shape"] == [1, 2, 3, 4, 5] and layers["r6"]["base_shape"] == [1, 1, 2, 3, 4, 5]
    for source in ("bad", "unk"):
        with pytest.raises(ValueError, match="Unable to handle, 5-dim layer x_%s, please trim" % source):
            r.import_Sigmoid(helper.make_node("Sigmoid", [source], ["x_" + source]))
        assert r.nxgraph.has_node("x_" + source)


def test_generic_steps_are_reader_methods():
    # Any layer kind, as the named handlers pass theirs; the add fold is the
    # binary step's own.
    c = dict(op="constant", datatype=np.float32, format="none", output_shape=[2])
    r = reader_with({"a": act([1, 2]), "p": dict(c, np_tensor=np.float32([1, 2])),
                     "q": dict(c, np_tensor=np.float32([3, 4]))})
    r.import_unary(helper.make_node("Softsign", ["a"], ["u"]), "softsign")
    r.import_binary(helper.make_node("Max", ["a", "p"], ["b"]), "max")
    r.import_binary(helper.make_node("Add", ["p", "q"], ["s"]), op="add")
    layers = records(r.nxgraph)
    assert layers["u"] == dict(op="softsign", x="a", datatype=np.float32, format="nchw", output_shape=[1, 2])
    assert (layers["b"]["op"], layers["b"]["x"], layers["b"]["y"]) == ("max", "a", "p")
    assert list(r.nxgraph.predecessors("b")) == ["a", "p"]
    np.testing.assert_array_equal(layers["s"]["np_tensor"], [4, 6])
    # The named handler and the generic step with its kind build the same layer.
    r.import_Tanh(helper.make_node("Tanh", ["a"], ["t1"]))
    r.import_unary(helper.make_node("Tanh", ["a"], ["t2"]), "tanh")
    assert records(r.nxgraph)["t1"] == records(r.nxgraph)["t2"]
    with pytest.raises(TypeError):
        r.import_unary(helper.make_node("Exp", ["a"], ["e"]), 3)


def test_fold_only_for_two_values():
    c = dict(op="constant", datatype=np.int64, format="none", output_shape=[2])
    r = reader_with({"p": dict(c, np_tensor=np.array([1, 2])), "q": dict(c, np_tensor=np.array([3, 4])),
                     "in": act([2], "none")})
    r.import_Add(helper.make_node("Add", ["p", "q"], ["s"]))
    r.import_Pow(helper.make_node("Pow", ["p", "q"], ["w"]))
    r.import_Add(helper.make_node("Add", ["p", "in"], ["pi"]))
    np.testing.assert_array_equal(r.nxgraph.nodes["s"]["np_tensor"], [4, 6])
    assert "np_tensor" not in r.nxgraph.nodes["w"] and "np_tensor" not in r.nxgraph.nodes["pi"]
    with pytest.raises(KeyError, match="nowhere"):
        r.import_Add(helper.make_node("Add", ["nowhere", "p"], ["z"]))
    assert not r.nxgraph.has_node("z")


# --- dispatch ------------------------------------------------------------------------


def test_dispatch_by_op_type_alone(capsys):
    model = helper.make_model(helper.make_graph(
        [helper.make_node("relu", ["in"], ["lower"]),
         helper.make_node("Relu", ["in"], ["vendor"], domain="com.vendor")], "g",
        [helper.make_tensor_value_info("in", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("vendor", TensorProto.FLOAT, [1, 4])]))
    g, _, _ = ONNXImporter(model.SerializeToString()).run()
    out = capsys.readouterr().out
    assert 'input: "in"\noutput: "lower"\nop_type: "relu"\n\nUnsupported Op Type: relu\n' in out
    assert g.nodes["vendor"]["op"] == "relu" and "lower" not in g.nodes


def test_chain_run_reports_and_prunes(capsys):
    g, inputs, outputs = ONNXImporter(path("chain.onnx")).run()
    out = capsys.readouterr().out
    assert "Unsupported Op Type: Softsign" in out
    assert list(g.nodes) == ["in", "t1", "t2", "t3", "t4", "side"]
    assert (inputs, outputs) == (["in"], ["t4", "side"])


@pytest.mark.parametrize("input_type, dtype", [(np.int8, np.int8), (np.uint8, np.uint8), (np.float32, np.float32),
                                               (np.int16, np.float32)])
def test_trim_to_a_middle_piece(input_type, dtype, capsys):
    r = ONNXImporter(path("chain.onnx"), subgraph_names=[["t2"], ["t3"]], input_format="nhwc",
                     default_shape=[1, 8, 8, 3], model_input_type=input_type)
    g, inputs, outputs = r.run()
    assert (inputs, outputs) == (["t2"], ["t3"])
    assert list(r.import_nxgraph.nodes) == ["t2", "t3"]
    assert list(g.nodes) == ["t2", "t3"]
    assert dict(g.nodes["t2"]) == {"op": "external", "datatype": dtype, "format": "nhwc",
                                   "output_shape": [1, 8, 8, 3]}
    assert "WARNING" not in capsys.readouterr().out


def test_trim_outputs_only_and_missing_names(capsys):
    g, inputs, outputs = ONNXImporter(path("chain.onnx"), subgraph_names=[[], ["t3"]]).run()
    assert list(g.nodes) == ["in", "t1", "t2", "t3"] and outputs == ["t3"]
    assert capsys.readouterr().out.count("WARNING") == 0

    g, inputs, outputs = ONNXImporter(path("chain.onnx"), subgraph_names=[["nope"], ["t3", "missing"]]).run()
    out = capsys.readouterr().out
    assert "WARNING: Provided output names do not exist in the graph, unable to trim outputs." in out
    assert "WARNING: Provided input names do not exist in the graph, unable to trim inputs." in out
    assert ("WARNING: Cannot find all provided subgraph input                names in the graph, "
            "using model defaults.") in out
    assert outputs == ["t4", "side"] and inputs == ["in"]


def test_trimmed_start_keeps_only_downstream():
    r = ONNXImporter(path("chain.onnx"), subgraph_names=[["t1"], []])
    g, inputs, outputs = r.run()
    assert inputs == ["t1"] and "in" not in g.nodes
    assert g.nodes["t1"]["op"] == "external"


def test_incomplete_cut_and_output_before_input_are_errors():
    with pytest.raises(ValueError, match="removes tensor 'in'"):
        ONNXImporter(path("skip.onnx"), subgraph_names=[["t1"], []]).run()


def test_initializer_requested_as_input():
    r = ONNXImporter(path("elementwise.onnx"), subgraph_names=[["c1"], ["csum"]])
    g, inputs, outputs = r.run()
    assert inputs == ["c1"] and outputs == ["csum"]
    # The folded sum is a constant after the clean-up, so nothing reads c2 any more.
    assert list(g.nodes) == ["c1", "csum"]
    assert dict(g.nodes["c1"]) == {"op": "external", "datatype": np.float32, "format": "none",
                                   "output_shape": [3, 1, 1]}


def test_output_without_layer_is_an_error():
    # The only producer of the output is an operator without a handler.
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Softsign", ["in"], ["out"])], "g",
        [helper.make_tensor_value_info("in", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 4])]))
    with pytest.raises(ValueError, match="model output 'out' has no layer"):
        ONNXImporter(model.SerializeToString()).run()


def test_nodes_out_of_order_are_named():
    # Stored last to first: onnxruntime runs the model, the ONNX checker refuses it.
    import onnxruntime as ort

    model = helper.make_model(helper.make_graph(
        [helper.make_node("Add", ["b", "a"], ["y"]), helper.make_node("Sigmoid", ["a"], ["b"]),
         helper.make_node("Relu", ["x"], ["a"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])]), opset_imports=[helper.make_opsetid("", 13)])
    data = model.SerializeToString()
    x = np.array([[-1, 0, 1, 2]], np.float32)
    got, = ort.InferenceSession(data, providers=["CPUExecutionProvider"]).run(None, {"x": x})
    np.testing.assert_allclose(got, np.maximum(x, 0) + 1 / (1 + np.exp(-np.maximum(x, 0))), rtol=1e-6)
    with pytest.raises(onnx.checker.ValidationError):
        onnx.checker.check_model(model)
    with pytest.raises(ValueError) as refused:
        ONNXImporter(data).run()
    assert str(refused.value).endswith(
        "Add node 'y': input 'b' is given by a later node, the Sigmoid node 'b' (node 2; this is node 1): the model's "
        "nodes are out of order, and the converter reads them in their stored order, which ONNX requires to be "
        "topological; store each node after the nodes that give its inputs")
    # No input shape changes that cause; a window larger than the input it reads, another shape may.
    assert refused.value.shape_independent is True
    model = helper.make_model(helper.make_graph(
        [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[5, 5])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 4, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]), opset_imports=[helper.make_opsetid("", 13)])
    with pytest.raises(ValueError, match="larger than the padded input") as refused:
        ONNXImporter(model.SerializeToString()).run()
    assert not hasattr(refused.value, "shape_independent")


def test_set_batch_replaces_first_unknown_only():
    r = reader_with({"s": dict(op="slice", output_shape=[-1, 3, -1, -1], begin=[0, -1], end=[-1, -1]),
                     "k": dict(op="relu", output_shape=[2, 3])})
    r.set_batch()
    assert r.nxgraph.nodes["s"]["output_shape"] == [1, 3, -1, -1]
    assert (r.nxgraph.nodes["s"]["begin"], r.nxgraph.nodes["s"]["end"]) == ([0, 1], [1, -1])
    assert r.nxgraph.nodes["k"]["output_shape"] == [2, 3]
