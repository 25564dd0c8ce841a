"""The TFLite reader core: construction, tensor graph and trimming, source layers
and operator dispatch.

Fixtures come from TensorFlow's TFLite converter (tests/fixtures/tflite); what the
TFLite interpreter reports for them is stored beside them and serves as the
oracle. Models with unusual contents (bad indices, odd buffers, custom operators)
are built here with the FlatBuffers builder.
"""

import gc
import json
import sys

import flatbuffers
import networkx as nx
import numpy as np
import pytest

import tflite_builder
from orvane_ovm import tflite_frontend
from orvane_ovm.tflite_frontend import TFLiteImporter
from tflite_builder import FIXTURES


def fixture(stem):
    with open(FIXTURES / (stem + ".json")) as f:
        info = json.load(f)
    values = dict(np.load(FIXTURES / (stem + ".npz")))
    return FIXTURES / (stem + ".tflite"), info, values


def tensor_names(info):
    return {t["index"]: t["name"] for t in info["tensors"]}


def op_output(info, op_name, nth=0):
    """Name of the first output tensor of the nth operator of a kind."""
    names = tensor_names(info)
    ops = [op for op in info["operators"] if op["op_name"] == op_name]
    return names[ops[nth]["outputs"][0]]


def tensor_nx_graph(info):
    """The tensor graph as NetworkX builds it from the interpreter's operator list."""
    names = tensor_names(info)
    g = nx.DiGraph()
    g.add_nodes_from(names[i] for i in info["inputs"])
    g.add_nodes_from(names[t["index"]] for t in info["tensors"])
    for op in info["operators"]:
        for out in op["outputs"]:
            for i in op["inputs"]:
                if i >= 0:
                    g.add_edge(names[i], names[out])
    return g


# --- hand-built models ---------------------------------------------------------------


def build_model(tensors, buffers=(b"",), operators=(), opcodes=(), inputs=(), outputs=(),
                extra_subgraphs=0, identifier=b"TFL3"):
    """A TFLite model from plain descriptions.

    tensors: dicts with name (str or bytes; None leaves it out), shape (None leaves
    it out), type, buffer and quant (dict of scale, zero_point, dim, or None).
    opcodes: (deprecated_builtin_code, builtin_code) pairs.
    operators: (opcode_index, inputs, outputs).
    """
    b = flatbuffers.Builder(1024)
    buffer_offs = [tflite_builder.buffer_table(b, data) for data in buffers]

    def subgraph():
        tensor_offs = [tflite_builder.tensor_table(b, t.get("name"), t.get("shape"), t.get("type", 0),
                                                   t.get("buffer", 0), t.get("quant")) for t in tensors]
        op_offs = [tflite_builder.operator_table(b, code_index, ins, outs) for code_index, ins, outs in operators]
        return tflite_builder.subgraph_table(b, tensor_offs, inputs, outputs, op_offs)

    subgraph_offs = [subgraph() for _ in range(1 + extra_subgraphs)]
    return tflite_builder.finish(b, opcodes, subgraph_offs, buffer_offs, identifier)


def f32(*values):
    return np.asarray(values, np.float32).tobytes()


def i32(*values):
    return np.asarray(values, np.int32).tobytes()


# One input "x" and a stored constant "w" into "y" through MAXIMUM, an operator
# the reader only reports.
MAXIMUM_CODE = (55, 55)


def add_model(**changes):
    spec = dict(
        tensors=[dict(name="x", shape=[1, 2]), dict(name="w", shape=[1, 2], buffer=1), dict(name="y", shape=[1, 2])],
        buffers=[b"", f32(1, 2)],
        operators=[(0, [0, 1], [2])],
        opcodes=[MAXIMUM_CODE],
        inputs=[0],
        outputs=[2],
    )
    spec.update(changes)
    return build_model(**spec)


def sources(model, **kwargs):
    """A reader after the steps that make source layers; later steps are left out
    so the checks do not depend on which operators have handlers."""
    return tflite_builder.prepared(model, **kwargs)


def run_lines(capsys, model, **kwargs):
    capsys.readouterr()
    reader = TFLiteImporter(model, **kwargs)
    result = reader.run()
    return reader, result, capsys.readouterr().out.splitlines()


# --- module tables and construction ----------------------------------------------------


def test_module_tables():
    assert list(tflite_frontend.tflite_type_map) == list(range(11))
    expected = ["float32", "float16", "int32", "uint8", "int64", "object", "bool", "int16", "complex64", "int8",
                "float64"]
    for code, name in enumerate(expected):
        value = tflite_frontend.tflite_type_map[code]
        assert isinstance(value, np.dtype) and value == np.dtype(name)
    assert tflite_frontend.activation_map == {0: "linear", 1: "relu", 3: "relu6", 4: "tanh"}


def test_constructor_defaults_and_messages():
    reader = TFLiteImporter(add_model())
    assert reader.input_format == "none" and reader.batch == 1
    assert reader.trim_input_names == [] and reader.trim_output_names == []
    assert reader.opcode_dict == {0: "MAXIMUM"}
    assert reader.tensor_map == {} and len(reader.nxgraph) == 0 and reader.input_names == []
    blanks = " " * 17
    assert reader.calc_warning_message == (
        "WARNING: Calculations are unable to provide" + blanks + "output shape, using tensor shape, which may"
        + blanks + "be incorrect in specific cases.")
    assert reader.fuse_act_warning_message == (
        "WARNING: Fused Activation Code %d not supported" + blanks + "defaulting to no activation.")
    assert reader.calc_not_implemented_message == "Calculation not implemented for %s"
    assert reader.op_not_supported_message == "Operation %s not supported"


def test_trim_lists_are_the_callers_own():
    ins, outs = ["x"], ["y"]
    reader = TFLiteImporter(add_model(), "nhwc", 4, [ins, outs])
    assert reader.trim_input_names is ins and reader.trim_output_names is outs
    assert reader.input_format == "nhwc" and reader.batch == 4
    empty_in, empty_out = [], []
    reader = TFLiteImporter(add_model(), subgraph_names=[empty_in, empty_out])
    assert reader.trim_input_names is empty_in
    # None and [] both mean no trimming, each with lists of its own.
    a, b = TFLiteImporter(add_model(), subgraph_names=[]), TFLiteImporter(add_model())
    assert a.trim_input_names == [] and a.trim_input_names is not b.trim_input_names
    # A caller's later edit reaches the import.
    ins = []
    reader = TFLiteImporter(add_model(), subgraph_names=[ins, []])
    ins.append("w")
    reader.generate_import_graph()
    assert reader.input_names == ["w"]


def test_subgraph_names_need_two_lists():
    with pytest.raises(ValueError, match="two lists"):
        TFLiteImporter(add_model(), subgraph_names=[["x"]])


@pytest.mark.parametrize("default_shape", [[[1, 8, 8, 3]], "1,8,8,3", [1, "8"], 5])
def test_default_shape_must_be_a_list_of_extents(default_shape):
    reader = TFLiteImporter(add_model(), default_shape=default_shape)
    with pytest.raises(TypeError, match="default_shape must"):
        reader.run()


def test_model_argument_kinds(tmp_path):
    data = add_model()
    path = tmp_path / "m.tflite"
    path.write_bytes(data)
    for model in (str(path), data, bytearray(data), memoryview(data)):
        reader = sources(model)
        assert list(reader.nxgraph.nodes) == ["x", "w"]
        assert reader.input_names == ["x"] and reader.output_names == ["y"]

    class Text(str):
        pass

    # Only an exact str is a path; anything else is taken as the model itself.
    for model in (Text(str(path)), path, 42):
        with pytest.raises(TypeError):
            TFLiteImporter(model)
    with pytest.raises(FileNotFoundError):
        TFLiteImporter(str(tmp_path / "missing.tflite"))


def test_bytearray_model_is_copied():
    data = bytearray(add_model())
    reader = TFLiteImporter(data)
    data[:] = bytes(len(data))
    reader.generate_import_graph()
    reader.import_constants()
    np.testing.assert_array_equal(reader.nxgraph.nodes["w"]["np_tensor"], [[1, 2]])


def test_multiple_subgraphs_warn_once(capsys):
    TFLiteImporter(add_model(extra_subgraphs=2))
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: The TFLite Importer does not support" + " " * 17
        + "multiple subgraphs, the first subgraph will be imported"]
    TFLiteImporter(add_model())
    assert capsys.readouterr().out == ""


# --- untrusted bytes -----------------------------------------------------------------------


def _bad_models():
    good = add_model()
    return [
        ("empty", b"", "too few"),
        ("truncated", good[: len(good) // 2], "verifier"),
        ("wrong identifier", good[:4] + b"XXXX" + good[8:], "identifier"),
        ("graph input out of range", add_model(inputs=[7]), "tensor 7, but the subgraph has 3 tensors"),
        ("operator input out of range", add_model(operators=[(0, [0, 99], [2])]), "operator 0 names tensor 99"),
        ("operator output out of range", add_model(operators=[(0, [0, 1], [-1])]), "operator 0 names tensor -1"),
        ("opcode index out of range", add_model(operators=[(3, [0, 1], [2])]), "operator code 3"),
        ("buffer index out of range",
         add_model(tensors=[dict(name="x", shape=[1]), dict(name="w", shape=[1], buffer=9)]), "buffer 9"),
        ("name not UTF-8", add_model(tensors=[dict(name=b"\xff\xfe", shape=[1])], operators=[], inputs=[], outputs=[]),
         "not valid UTF-8"),
        ("tensor without a name", add_model(tensors=[dict(shape=[1])], operators=[], inputs=[], outputs=[]),
         "has no name"),
        ("no subgraph", add_model(extra_subgraphs=-1), "no subgraph"),
    ]


@pytest.mark.parametrize("case,data,message", _bad_models(), ids=[c[0] for c in _bad_models()])
def test_unsound_models_are_value_errors(tmp_path, case, data, message):
    path = tmp_path / "bad.tflite"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message) as err:
        TFLiteImporter(str(path))
    assert str(path) in str(err.value)
    with pytest.raises(ValueError, match=message):
        TFLiteImporter(data)


# --- fixtures made by the TFLite converter ---------------------------------------------------


@pytest.mark.parametrize("stem", ["float_model", "int8_model"])
def test_fixture_sources_match_interpreter(stem):
    path, info, values = fixture(stem)
    data = path.read_bytes()
    reader = sources(data)
    graph = reader.nxgraph
    names = tensor_names(info)
    details = {t["index"]: t for t in info["tensors"]}

    assert reader.input_names == [names[i] for i in info["inputs"]]
    assert reader.output_names == [names[i] for i in info["outputs"]]
    # Inputs first in input order, then the stored tensors in tensor order.
    constants = sorted(int(k) for k in values)
    assert list(graph.nodes) == [names[i] for i in info["inputs"] + constants]
    assert reader.tensor_map == {i: names[i] for i in info["inputs"] + constants}
    assert sorted(set(reader.opcode_dict.values())) == sorted({op["op_name"] for op in info["operators"]})

    base = np.frombuffer(data, np.uint8).__array_interface__["data"][0]
    for index in info["inputs"] + constants:
        t = details[index]
        record = graph.nodes[t["name"]]
        assert record["op"] == ("external" if index in info["inputs"] else "constant")
        assert record["output_shape"] == t["shape"]
        assert np.dtype(record["datatype"]) == np.dtype(t["dtype"])
        if t["scales"]:
            np.testing.assert_array_equal(record["quant_scale"], np.asarray(t["scales"], np.float32))
            np.testing.assert_array_equal(record["zero_point"], t["zero_points"])
            assert record["quant_scale"].dtype == np.float32 and record["zero_point"].dtype == np.int64
            assert record["quant_axis"] == t["quantized_dimension"]
        elif "quant_scale" in record:
            assert record["quant_scale"].size == 0 and record["zero_point"].size == 0
        if index in constants:
            value = record["np_tensor"]
            expected = values[str(index)]
            assert value.dtype == expected.dtype and value.shape == expected.shape
            np.testing.assert_array_equal(value, expected)
            # A read-only view into the caller's bytes, not a copy.
            start = value.__array_interface__["data"][0]
            assert not value.flags.writeable
            assert base <= start and start + value.nbytes <= base + len(data)


def test_int8_fixture_keeps_per_channel_quantization():
    path, info, _ = fixture("int8_model")
    graph = sources(str(path)).nxgraph
    per_channel = [t for t in info["tensors"] if len(t["scales"]) > 1 and t["dtype"] == "int8"]
    assert {t["quantized_dimension"] for t in per_channel} == {0, 3}
    for t in per_channel:
        record = graph.nodes[t["name"]]
        assert record["quant_scale"].shape == (t["shape"][t["quantized_dimension"]],)
        assert record["quant_axis"] == t["quantized_dimension"]


def test_constants_outlive_the_reader_and_its_bytes():
    path, info, values = fixture("int8_model")
    data = path.read_bytes()
    reader = sources(data)
    name = tensor_names(info)[7]
    value = reader.nxgraph.nodes[name]["np_tensor"]
    del reader, data
    gc.collect()
    np.testing.assert_array_equal(value, values["7"])


def test_run_returns_the_readers_own_objects(capsys):
    path, info, _ = fixture("float_model")
    reader, result, lines = run_lines(capsys, str(path))
    assert type(result) is tuple and len(result) == 3
    graph, inputs, outputs = result
    assert graph is reader.nxgraph and inputs is reader.input_names and outputs is reader.output_names
    inputs.append("extra")
    assert reader.input_names[-1] == "extra"
    op_names = {op["op_name"] for op in info["operators"]}
    reported = [line for line in lines if line.startswith("Operation ")]
    assert all(line[len("Operation "):-len(" not supported")] in op_names for line in reported)
    counts = [line for line in lines if "model has" in line]
    assert len(counts) == 2 and counts[0].startswith("Imported model has ") and counts[1] == (
        "Cleaned model has %d nodes" % len(graph))
    assert lines[-2:] == counts


# --- trimming -----------------------------------------------------------------------------------


def test_output_trimming_keeps_what_leads_to_the_outputs():
    path, info, _ = fixture("float_model")
    names = tensor_names(info)
    prob = names[info["outputs"][1]]
    requested = [prob]
    reader = sources(str(path), subgraph_names=[[], requested])
    expected = nx.ancestors(tensor_nx_graph(info), prob) | {prob}
    assert set(reader.import_nxgraph.nodes) == expected
    assert reader.output_names == [prob] and reader.output_names is not requested
    assert reader.input_names == [names[i] for i in info["inputs"]]
    # The side branch (its weight and its FULLY_CONNECTED) is left out.
    side = info["operators"][0]
    assert names[side["inputs"][1]] not in reader.nxgraph
    reader.import_operations()
    assert side["outputs"][0] not in reader.tensor_map


def test_output_trimming_drops_inputs_it_no_longer_needs():
    path, info, _ = fixture("float_model")
    conv = op_output(info, "CONV_2D")
    reader = sources(str(path), subgraph_names=[[], [conv]])
    image = tensor_names(info)[info["inputs"][0]]
    assert reader.input_names == [image] and reader.output_names == [conv]
    assert list(reader.nxgraph.nodes)[0] == image


def test_input_trimming_replaces_the_producer_with_an_external_layer(capsys):
    path, info, _ = fixture("float_model")
    names = tensor_names(info)
    pool, prob = op_output(info, "MAX_POOL_2D"), names[info["outputs"][1]]
    requested_in = [pool]
    reader = sources(str(path), subgraph_names=[requested_in, [prob]])
    tensor_graph = tensor_nx_graph(info)
    kept = (nx.ancestors(tensor_graph, prob) | {prob}) - nx.ancestors(tensor_graph, pool)
    assert set(reader.import_nxgraph.nodes) == kept
    assert reader.input_names == [pool] and reader.input_names is not requested_in
    capsys.readouterr()
    reader.import_operations()
    lines = capsys.readouterr().out
    graph = reader.nxgraph
    pool_details = next(t for t in info["tensors"] if t["name"] == pool)
    assert graph.nodes[pool] == {"op": "external", "datatype": np.float32, "output_shape": pool_details["shape"]}
    # Inputs, then constants still needed, then the cut at its producer's place.
    aux = names[info["inputs"][1]]
    reshape_shape = names[info["operators"][4]["inputs"][1]]
    fc_weight = names[info["operators"][5]["inputs"][1]]
    assert list(graph.nodes)[:4] == [aux, fc_weight, reshape_shape, pool]
    # Operators before the cut are not dispatched.
    assert "CONV_2D" not in lines and "MAX_POOL_2D" not in lines


def test_misspelt_names_warn_and_leave_that_side_untrimmed(capsys):
    path, info, _ = fixture("float_model")
    names = tensor_names(info)
    pool = op_output(info, "MAX_POOL_2D")
    capsys.readouterr()
    reader = sources(str(path), subgraph_names=[[pool], ["nope"]])
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Provided output names do not exist in the graph, unable to trim outputs."]
    assert reader.output_names == [names[i] for i in info["outputs"]]
    assert reader.input_names == [pool]

    reader = sources(str(path), subgraph_names=[["nope", pool], []])
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Provided input names do not exist in the graph, unable to trim inputs."]
    assert reader.input_names == [names[i] for i in info["inputs"]]
    # The requested names that exist still become external layers.
    reader.import_operations()
    assert reader.nxgraph.nodes[pool]["op"] == "external"


def test_input_unreachable_from_requested_outputs_warns(capsys):
    path, info, _ = fixture("float_model")
    aux = tensor_names(info)[info["inputs"][1]]
    pool = op_output(info, "MAX_POOL_2D")
    capsys.readouterr()
    reader = sources(str(path), subgraph_names=[[aux], [pool]])
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Provided input names do not exist in the graph, unable to trim inputs."]
    assert reader.output_names == [pool] and reader.input_names == [tensor_names(info)[info["inputs"][0]]]


def test_cut_that_a_later_operator_bypasses_is_a_value_error():
    path, info, _ = fixture("float_model")
    # The converter shares one zero bias between CONV_2D and DEPTHWISE_CONV_2D:
    # cutting at the convolution's output removes a tensor the depthwise
    # convolution behind the cut still reads.
    conv_op = next(op for op in info["operators"] if op["op_name"] == "CONV_2D")
    dw_op = next(op for op in info["operators"] if op["op_name"] == "DEPTHWISE_CONV_2D")
    shared = tensor_names(info)[conv_op["inputs"][2]]
    assert conv_op["inputs"][2] == dw_op["inputs"][2]
    conv = op_output(info, "CONV_2D")
    with pytest.raises(ValueError, match="'%s'" % shared):
        TFLiteImporter(str(path), subgraph_names=[[conv], []]).run()


def test_output_before_the_cut_is_a_value_error():
    path, info, _ = fixture("float_model")
    conv, pool = op_output(info, "CONV_2D"), op_output(info, "MAX_POOL_2D")
    prob = tensor_names(info)[info["outputs"][1]]
    with pytest.raises(ValueError, match="'%s'" % conv):
        TFLiteImporter(str(path), subgraph_names=[[pool], [conv, prob]]).run()


def test_requested_input_that_is_a_later_output_is_a_value_error():
    # SPLIT-like operator with two outputs; cutting at the second output leaves
    # the operator to its handler while its input is gone.
    tensors = [dict(name=n, shape=[1]) for n in ("in", "first", "second", "out")]
    ops = [(0, [0], [1, 2]), (0, [2], [3])]
    model = build_model(tensors, operators=ops, opcodes=[MAXIMUM_CODE], inputs=[0], outputs=[3])
    with pytest.raises(ValueError, match="'in'"):
        TFLiteImporter(model, subgraph_names=[["second"], []]).generate_import_graph()


def test_trimming_edges_on_a_small_graph():
    # a -> b -> c, names requested twice; an absent optional input adds no edge,
    # an operator reading one tensor twice adds one edge.
    tensors = [dict(name=n, shape=[1]) for n in "abcd"]
    ops = [(0, [0, -1], [1]), (0, [1, 1], [2]), (0, [3], [3])]
    model = add_model(tensors=tensors, buffers=[b""], operators=ops, inputs=[0], outputs=[2])
    reader = TFLiteImporter(model, subgraph_names=[["b", "b"], ["c", "c"]])
    reader.generate_import_graph()
    assert reader.input_names == ["b", "b"] and reader.output_names == ["c", "c"]
    assert list(reader.import_nxgraph.nodes) == ["b", "c"]
    reader = TFLiteImporter(model)
    reader.generate_import_graph()
    assert list(reader.import_nxgraph.nodes) == ["a", "b", "c", "d"]
    assert list(reader.import_nxgraph.edges) == [("a", "b"), ("b", "c"), ("d", "d")]


# --- source layers ---------------------------------------------------------------------------------


def test_constant_shapes_and_buffers():
    tensors = [
        dict(name="scalar", shape=[], buffer=1),
        dict(name="three", shape=[], buffer=2),
        dict(name="no_shape", shape=None, buffer=3),
        dict(name="grid", shape=[2, 3], type=2, buffer=4),
        dict(name="empty", shape=[4], buffer=0),
        dict(name="odd_type_no_data", shape=[1], type=13, buffer=0),
        dict(name="input_with_data", shape=[1], buffer=1),
    ]
    buffers = [b"", f32(1.5), f32(1, 2, 3), f32(7), i32(1, 2, 3, 4, 5, 6)]
    graph = sources(build_model(tensors, buffers, inputs=[6])).nxgraph
    assert list(graph.nodes) == ["input_with_data", "scalar", "three", "no_shape", "grid"]
    assert graph.nodes["input_with_data"]["op"] == "external"
    expected = {"scalar": [1.5], "three": [1, 2, 3], "no_shape": [7], "grid": [[1, 2, 3], [4, 5, 6]]}
    for name, value in expected.items():
        record = graph.nodes[name]
        assert record["output_shape"] == list(np.shape(value))
        np.testing.assert_array_equal(record["np_tensor"], value)
        assert list(record.keys()) == ["op", "datatype", "output_shape", "np_tensor"]
    assert graph.nodes["grid"]["np_tensor"].dtype == np.int32


@pytest.mark.parametrize("tensor,data,error,message", [
    (dict(shape=[2]), b"\0" * 7, ValueError, "not a whole number"),
    (dict(shape=[3]), f32(1, 2), ValueError, "do not fill the shape"),
    (dict(shape=None), f32(1, 2), ValueError, "do not fill the shape"),
    (dict(shape=[-1, 2]), f32(1, 2), ValueError, "do not fill the shape"),
    (dict(shape=[1], type=5), b"abcd", ValueError, "strings"),
    (dict(shape=[1], type=13), b"abcd", ValueError, "^model bytes: tensor 'c' is resource, which the converter does not read$"),
])
def test_unreadable_constants(tensor, data, error, message):
    model = build_model([dict(name="c", buffer=1, **tensor)], [b"", data])
    with pytest.raises(error, match=message):
        sources(model)


# Type codes of the format the reader has no element type for.
UNREAD_TYPES = [(11, "complex128"), (12, "uint64"), (13, "resource"), (14, "variant"), (15, "uint32"),
                (16, "uint16"), (17, "int4"), (18, "bfloat16"), (19, "int2"), (20, "uint4"), (21, "float8_e4m3fn"),
                (22, "float8_e5m2"), (99, "of the unknown type code 99")]


@pytest.mark.parametrize("code, text", UNREAD_TYPES)
def test_tensors_of_unread_types_are_named(code, text):
    not_read = "is %s, which the converter does not read" % text
    with pytest.raises(ValueError, match="^model bytes: tensor 'c' %s$" % not_read) as info:
        sources(build_model([dict(name="c", shape=[2], type=code, buffer=1)], [b"", b"\0" * 16]))
    # A code the type table has no entry for: callers may catch the table's KeyError too.
    assert isinstance(info.value, KeyError)
    with pytest.raises(ValueError, match="^model bytes: input 'x' %s$" % not_read):
        sources(build_model([dict(name="x", shape=[1, 2], type=code)], inputs=[0]))
    # The output of an operator: ADD of an input and a constant.
    model = add_model(tensors=[dict(name="x", shape=[1, 2]), dict(name="w", shape=[1, 2], buffer=1),
                               dict(name="y", shape=[1, 2], type=code)], opcodes=[(0, 0)])
    with pytest.raises(ValueError, match="^model bytes: tensor 'y' %s$" % not_read):
        TFLiteImporter(model).run()


def test_quantization_copy_rules():
    tensors = [
        dict(name="q", shape=[1], type=3, quant=dict(scale=[0.5], zero_point=[128])),
        dict(name="empty_q", shape=[1], quant=dict(scale=[], zero_point=[], dim=2)),
        dict(name="scale_only", shape=[1], quant=dict(scale=[0.5])),
        dict(name="scalar_in", shape=[]),
        # Tables a runtime reads as they stand: no scales (so nothing is
        # quantized) beside a zero point, and one scale whatever axis it names.
        dict(name="zero_only", shape=[1, 2], quant=dict(scale=[], zero_point=[0])),
        dict(name="one_scale", shape=[1, 2], quant=dict(scale=[0.5], zero_point=[1], dim=5)),
    ]
    graph = sources(build_model(tensors, inputs=[0, 1, 2, 3, 4, 5])).nxgraph
    q = graph.nodes["q"]
    assert list(q.keys()) == ["op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"]
    assert q["datatype"] == np.uint8 and q["quant_axis"] == 0
    np.testing.assert_array_equal(q["zero_point"], [128])
    assert q["zero_point"].dtype == np.int64 and q["quant_scale"].dtype == np.float32
    e = graph.nodes["empty_q"]
    assert e["quant_scale"].shape == (0,) and e["zero_point"].shape == (0,) and e["quant_axis"] == 2
    assert "quant_scale" not in graph.nodes["scale_only"]
    assert graph.nodes["scalar_in"]["output_shape"] == []
    z = graph.nodes["zero_only"]
    assert z["quant_scale"].shape == (0,) and z["zero_point"].tolist() == [0]
    assert graph.nodes["one_scale"]["quant_axis"] == 5


def test_input_without_shape_is_a_value_error():
    with pytest.raises(ValueError, match="'x' has no shape"):
        sources(build_model([dict(name="x", shape=None)], inputs=[0]))


def test_tensors_sharing_a_name_share_a_layer():
    tensors = [dict(name="x", shape=[1]), dict(name="c", shape=[1], buffer=1), dict(name="c", shape=[2], buffer=2)]
    reader = sources(build_model(tensors, [b"", f32(1), f32(2, 3)], inputs=[0]))
    assert list(reader.nxgraph.nodes) == ["x", "c"]
    assert reader.nxgraph.nodes["c"]["output_shape"] == [2]
    assert reader.tensor_map == {0: "x", 1: "c", 2: "c"}


# --- dispatch -------------------------------------------------------------------------------------------


def test_operator_codes_old_new_and_unnamed(capsys):
    # Old files hold the code in the byte field only; newer ones put 127 there
    # and the real code in the 32-bit field; a code without a name is reported.
    opcodes = [(69, 0), (127, 190), (0, 999), (55, 55)]
    tensors = [dict(name=n, shape=[1]) for n in "abcde"]
    ops = [(i, [0], [i + 1]) for i in range(4)]
    reader = sources(build_model(tensors, operators=ops, opcodes=opcodes, inputs=[0], outputs=[4]))
    assert reader.opcode_dict == {0: "TILE", 1: "STABLEHLO_SCATTER", 2: "999", 3: "MAXIMUM"}
    capsys.readouterr()
    reader.import_operations()
    assert capsys.readouterr().out.splitlines() == [
        "Operation %s not supported" % n for n in ("TILE", "STABLEHLO_SCATTER", "999", "MAXIMUM")]


def test_custom_and_unsupported_operators(capsys):
    # CUSTOM (32) prints its first output first; DEPTH_TO_SPACE (5) prints
    # exactly what import_unknown prints.
    tensors = [dict(name=n, shape=[1]) for n in ("in", "custom_out", "d2s_out")]
    model = build_model(tensors, operators=[(0, [0], [1]), (1, [1], [2])], opcodes=[(32, 32), (5, 5)],
                        inputs=[0], outputs=[2])
    reader = sources(model)
    capsys.readouterr()
    reader.import_operations()
    assert capsys.readouterr().out.splitlines() == [
        "custom_out", "Operation CUSTOM not supported", "Operation DEPTH_TO_SPACE not supported"]
    assert list(reader.nxgraph.nodes) == ["in"] and reader.tensor_map == {0: "in"}


def test_operators_without_kept_outputs_are_skipped_silently(capsys):
    tensors = [dict(name=n, shape=[1]) for n in ("in", "mid", "out", "other")]
    ops = [(0, [0], [1]), (0, [1], [2]), (0, [0], [3])]
    model = build_model(tensors, operators=ops, opcodes=[MAXIMUM_CODE], inputs=[0], outputs=[2])
    reader = sources(model, subgraph_names=[[], ["mid"]])
    capsys.readouterr()
    reader.import_operations()
    assert capsys.readouterr().out.splitlines() == ["Operation MAXIMUM not supported"]


RELU_CODE, ADD_CODE = (19, 19), (0, 0)
CYCLE_REASON = (": the operators read each other's outputs in a cycle or are out of order, and an operator can "
                "read only the model's inputs, its constants and the outputs of operators before it")


@pytest.mark.parametrize("operators, opcodes, message", [
    # An operator reading its own output, element-wise and unary.
    ([(0, [0, 1], [1])], [ADD_CODE], "operator 0 (ADD) reads tensor 1 ('t1'), which is its own output"),
    ([(0, [1], [1])], [RELU_CODE], "operator 0 (RELU) reads tensor 1 ('t1'), which is its own output"),
    # Two operators in a cycle, and two listed out of order.
    ([(0, [0, 2], [1]), (1, [1], [2])], [ADD_CODE, RELU_CODE],
     "operator 0 (ADD) reads tensor 2 ('t2'), which operator 1 (RELU), listed after it, writes"),
    ([(0, [2], [1]), (0, [0], [2])], [RELU_CODE],
     "operator 0 (RELU) reads tensor 2 ('t2'), which operator 1 (RELU), listed after it, writes"),
])
def test_operator_reading_its_own_or_a_later_output_is_refused(tmp_path, operators, opcodes, message):
    tensors = [dict(name=n, shape=[1, 4]) for n in ("x", "t1", "t2")]
    path = tmp_path / "cycle.tflite"
    path.write_bytes(build_model(tensors, operators=operators, opcodes=opcodes, inputs=[0], outputs=[1]))
    with pytest.raises(ValueError) as err:
        TFLiteImporter(str(path)).run()
    assert str(err.value) == "'%s': %s%s" % (path, message, CYCLE_REASON)


# --- handlers as methods of the reader ---------------------------------------------------


def graph_snapshot(reader):
    g = reader.nxgraph
    records = {n: {k: (v.tolist(), str(v.dtype)) if isinstance(v, np.ndarray) else v for k, v in g.nodes[n].items()}
               for n in g.nodes}
    return list(g.nodes), records, list(g.edges), dict(reader.tensor_map)


def schema_module(reader):
    """The accessor module the reader's tflite_model comes from."""
    return sys.modules[type(reader.tflite_model).__module__]


def test_every_builtin_operator_has_a_handler_method():
    reader = TFLiteImporter(str(FIXTURES / "conv_int8.tflite"))
    codes = {}
    TFLiteImporter.gen_enum_dict(schema_module(reader).BuiltinOperator, codes)
    for code in range(127):
        assert callable(getattr(reader, "import_" + codes[code])), codes[code]
    handlers = {n for n in dir(TFLiteImporter) if n.startswith("import_") and n[7:] in codes.values()}
    assert len(handlers) == 127 and "import_CONV" not in handlers


@pytest.mark.parametrize("stem", ["float_model", "int8_model", "conv_int8"])
def test_handlers_called_with_schema_accessors_build_what_dispatch_builds(stem, capsys):
    path = str(FIXTURES / (stem + ".tflite"))
    dispatched = sources(path)
    dispatched.import_operations()
    by_hand = sources(path)
    graph = by_hand.tflite_graph
    for i in range(graph.OperatorsLength()):
        op = graph.Operators(i)
        name = by_hand.opcode_dict[op.OpcodeIndex()]
        if name == "CONV_2D" and i % 2:
            by_hand.import_CONV(op)     # the regular convolution by default
        else:
            getattr(by_hand, "import_" + name)(op)
    assert graph_snapshot(by_hand) == graph_snapshot(dispatched)


def test_model_and_graph_accessors():
    data = (FIXTURES / "conv_int8.tflite").read_bytes()
    for model in (data, bytearray(data), str(FIXTURES / "conv_int8.tflite")):
        reader = TFLiteImporter(model)
        assert reader.tflite_model is reader.tflite_model
        assert reader.tflite_model.SubgraphsLength() == 1
        assert reader.tflite_graph.OperatorsLength() == len(fixture("conv_int8")[1]["operators"])
        assert reader.tflite_model.OperatorCodesLength() == len(reader.opcode_dict)


def test_foreign_operators_are_refused():
    reader = sources(str(FIXTURES / "float_model.tflite"))
    other = TFLiteImporter(str(FIXTURES / "int8_model.tflite"))
    with pytest.raises(ValueError, match="not an operator of the first subgraph"):
        reader.import_FULLY_CONNECTED(other.tflite_graph.Operators(0))
    with pytest.raises(ValueError, match="not an operator of the first subgraph"):
        reader.import_FULLY_CONNECTED(reader.tflite_graph)   # a table, but not an operator
    with pytest.raises(TypeError):
        reader.import_ADD(0)
    assert len(reader.nxgraph) == len(sources(str(FIXTURES / "float_model.tflite")).nxgraph)


def test_operator_code_tables():
    reader = TFLiteImporter(str(FIXTURES / "conv_int8.tflite"))
    before = dict(reader.opcode_dict)
    reader.gen_opcode_dict()
    assert reader.opcode_dict == before and "CONV_2D" in before.values()

    class Codes:
        _HIDDEN = 7
        ADD = 0
        CONV_2D = 3
        ALIAS = 3     # sorts before CONV_2D: the later name wins

    table = {}
    assert TFLiteImporter.gen_enum_dict(Codes, table) is None
    assert table == {0: "ADD", 3: "CONV_2D"}
    # The schema's own enumeration gives the names opcode_dict holds.
    codes = {}
    TFLiteImporter.gen_enum_dict(schema_module(reader).BuiltinOperator, codes)
    model = reader.tflite_model
    for i in range(model.OperatorCodesLength()):
        code = model.OperatorCodes(i)
        assert codes[max(code.BuiltinCode(), code.DeprecatedBuiltinCode())] == reader.opcode_dict[i]
