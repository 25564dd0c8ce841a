"""The NNEF reader: construction, dispatch, source layers, the layout pass and the
element-wise handlers, on models written by the nnef package (tests/fixtures/nnef)."""

import logging
import os
import re
import sys
import types
from collections import OrderedDict

import nnef
import numpy as np
import pytest

from orvane.engine.errors import ShapePropagationError
from orvane_ovm.nnef_frontend import NNEFImporter

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nnef")
ELTWISE = os.path.join(FIXTURES, "eltwise")
WIDE = os.path.join(FIXTURES, "wide")
UNSUPPORTED = os.path.join(FIXTURES, "unsupported.nnef")

TINY = """version 1.0;
graph tiny( t ) -> ( u )
{
    t = external<scalar>(shape = [1, 16, 8, 8]);
    u = relu(t);
}
"""


def ident(name):
    return nnef.Identifier(name)


def op(name, inputs, outputs, attribs=None, dtype=None):
    """An operation record shaped like the parser's."""
    wrap = lambda v: ident(v) if isinstance(v, str) else ([wrap(x) for x in v] if isinstance(v, list) else v)
    return types.SimpleNamespace(name=name, inputs=OrderedDict((k, wrap(v)) for k, v in inputs.items()),
                                 outputs=OrderedDict((k, ident(v)) for k, v in outputs.items()),
                                 attribs=OrderedDict(attribs or {}), dtype=dtype)


@pytest.fixture
def reader(tmp_path):
    """A reader of a one-input graph, ready for handlers to be called on."""
    path = tmp_path / "tiny.nnef"
    path.write_text(TINY)
    r = NNEFImporter(str(path), "nhwc")
    r.nxgraph.clear()
    return r


def layer(r, name, out_shape, op_name="external", **extra):
    r.nxgraph.add_node(name, op=op_name, output_shape=list(out_shape), **extra)


# --- construction ------------------------------------------------------------------

def test_construction_with_and_without_weights(capsys):
    r = NNEFImporter(ELTWISE, "nhwc")
    assert r.with_weights is True and r.user_ops == [] and r.nnef_format == "nhwc"
    assert r.nxgraph.number_of_nodes() == 0 and r.input_labels is None and r.output_labels is None
    assert capsys.readouterr().out == ""
    r = NNEFImporter(UNSUPPORTED.replace("/", "\\"), nnef_format="nchw")
    assert r.with_weights is False
    assert "Importing without weights (specify a directory as input-model to import with weights)" in \
        capsys.readouterr().out


def test_construction_failures(tmp_path, capsys):
    with pytest.raises(FileNotFoundError, match="^Could not find input model.$"):
        NNEFImporter(str(tmp_path / "missing.nnef"), "nhwc")
    bad = tmp_path / "bad.nnef"
    bad.write_text("version 1.0;\ngraph g( x ) -> ( y ) { x = external(shape = [1]; }")
    with pytest.raises(ValueError, match="^failed to open " + str(bad) + ": "):
        NNEFImporter(str(bad), "nhwc")
    assert "Importing without weights" in capsys.readouterr().out


def test_plugins_construct_rewrite_path_and_take_precedence(tmp_path):
    calls = []

    class First:
        def __init__(self, reader):
            calls.append(("init1", list(reader.user_ops)))

        def process_graph(self, path):
            calls.append(("path1", path))
            return path + "_not_there"

        def import_relu(self, operation):
            calls.append(("relu1", operation.name))
            self_reader = plugin_reader[0]
            name = operation.outputs["y"]
            self_reader.nxgraph.add_node(name, op="plugin_relu", output_shape=[1])

    class Second:
        def __init__(self, reader):
            plugin_reader.append(reader)

        def process_graph(self, path):
            calls.append(("path2", path))
            return path[: -len("_not_there")]

        def import_relu(self, operation):
            calls.append("relu2")

        def import_local_response_normalization(self, operation):
            calls.append("lrn")
            plugin_reader[0].nxgraph.add_node(operation.outputs["output"], op="plugin_lrn", x="y", output_shape=[1])
            plugin_reader[0].nxgraph.add_edge("y", operation.outputs["output"])

    plugin_reader = []
    mods = [types.SimpleNamespace(NNEFImporter=First), types.SimpleNamespace(other=1),
            types.SimpleNamespace(NNEFImporter=Second)]
    given = list(mods)
    path = tmp_path / "g.nnef"
    path.write_text("""version 1.0;
graph g( x ) -> ( z )
{
    x = external<scalar>(shape = [1, 2]);
    y = relu(x);
    z = local_response_normalization(y, size = [1, 1]);
}
""")
    r = NNEFImporter(str(path), "nhwc", user_ops=mods)
    assert mods == given and len(r.user_ops) == 2
    assert calls[:3] == [("init1", []), ("path1", str(path)), ("path2", str(path) + "_not_there")]
    g, inputs, outputs = r.run()
    assert calls[3:] == [("relu1", "relu"), "lrn"]
    assert g.nodes["y"]["op"] == "plugin_relu" and g.nodes["z"]["op"] == "plugin_lrn"
    assert (inputs, outputs) == (["x"], ["z"]) and r.input_labels == ["x"]


# --- dispatch and unsupported operations -----------------------------------------------

def test_unsupported_operation_is_logged_and_passed_through(caplog, capsys):
    r = NNEFImporter(UNSUPPORTED, "nhwc")
    with caplog.at_level(logging.INFO, logger="orvane_ovm"):
        g, inputs, outputs = r.run()
    assert "Model imported successfully" in capsys.readouterr().out
    lines = [rec.getMessage() for rec in caplog.records]
    assert lines[:6] == [
        "Unsupported operation: local_response_normalization",
        f"Generating log for unsupported node: norm. Log is located at {r.log_path}",
        "Attempting to add unsupported node to graph",
        "Node name: norm",
        "Operation type: local_response_normalization",
        "Input(s): {'input': 'data'}",
    ]
    assert lines[6].startswith("Attributes: \n{'size': [1, 3, 1, 1]") and lines[6].endswith("}\n")
    assert [rec.levelname for rec in caplog.records][2] == "WARNING"
    rec = g.nodes["norm"]
    # a 4-D pass-through layer is reordered by the layout pass like any other
    assert dict(rec) == {"op": "reshape", "input": "data", "shape": [1, 6, 6, 4], "output_shape": [1, 6, 6, 4]}
    assert g.predecessors("norm") == ["data"] or list(g.predecessors("norm")) == ["data"]


def test_unknown_fallback_failures(reader):
    layer(reader, "a", [1, 2])
    with pytest.raises(KeyError, match="output"):
        reader.import_unknown(op("foo", {"input": "a"}, {"y": "b"}))
    with pytest.raises(KeyError, match="input"):
        reader.import_unknown(op("foo", {"x": "a"}, {"output": "b"}))
    with pytest.raises(TypeError):
        reader.import_unknown(op("foo", {"input": 1.0}, {"output": "b"}))
    assert "b" not in reader.nxgraph


def test_get_node_from_graph_returns_live_record_or_literal(reader):
    layer(reader, "a", [1, 2])
    o = op("add", {"x": "a", "y": 0.0, "z": ["a", "a"]}, {"z": "out"})
    rec = reader.get_node_from_graph(o, "x")
    rec["output_shape"] = [3]
    assert reader.nxgraph.nodes["a"]["output_shape"] == [3]
    assert reader.get_node_from_graph(o, "y") == 0.0
    assert reader.get_node_from_graph(o, "z") == ["a", "a"]
    with pytest.raises(KeyError):
        reader.get_node_from_graph(op("relu", {"x": "nope"}, {"y": "o"}), "x")


# --- source layers -------------------------------------------------------------------

def test_variables_with_weights_are_narrowed_and_widened():
    g, _, _ = NNEFImporter(WIDE, "nhwc").run()
    w = g.nodes["weights"]
    # [1, 2] constants become one-dimensional
    assert w["shape"] == [2] and w["output_shape"] == [2]
    assert w["np_tensor"].dtype == np.float32 and w["np_dtype"] is np.float32
    np.testing.assert_array_equal(w["np_tensor"], [1.5, -2.5])
    c = g.nodes["count"]
    assert c["shape"] == [1] and c["np_tensor"].shape == (1,) and c["np_tensor"].dtype == np.int32
    assert c["np_tensor"][0] == 7


def test_variables_without_weights_are_random_of_declared_kind():
    g, _, _ = NNEFImporter(UNSUPPORTED, "nhwc").run()
    steps = g.nodes["steps"]["np_tensor"]
    assert steps.shape == (2, 3) and steps.dtype == np.int32 and steps.min() >= 0 and steps.max() <= 254
    w = g.nodes["w"]["np_tensor"]
    assert w.shape == (4,) and w.dtype == np.float32 and ((w >= 0) & (w < 1)).all()


def test_constant_values(reader):
    reader.import_constant(op("constant", {}, {"output": "c"}, {"shape": [1, 4], "value": [0.5]}, "scalar"))
    c = reader.nxgraph.nodes["c"]
    assert c["np_tensor"].dtype == np.float32 and c["np_tensor"].tolist() == [[0.5] * 4]
    reader.import_constant(op("constant", {}, {"output": "d"}, {"shape": [1, 4], "value": [1, 2, 3, 4]}, "integer"))
    assert reader.nxgraph.nodes["d"]["np_tensor"].tolist() == [[1, 2, 3, 4]]
    assert reader.nxgraph.nodes["d"]["np_tensor"].dtype == np.int32
    with pytest.raises(ValueError):
        reader.import_constant(op("constant", {}, {"output": "e"}, {"shape": [3], "value": [1.0, 2.0]}, "scalar"))
    reader.import_external(op("external", {}, {"output": "x"}, {"shape": []}))
    assert dict(reader.nxgraph.nodes["x"]) == {"op": "external", "shape": [], "output_shape": []}


# --- convert_format -------------------------------------------------------------------

@pytest.mark.parametrize("lst, fin, fout, expected", [
    ([1, 3, 224, 224], "nchw", "nhwc", [1, 224, 224, 3]),
    ([1, 224, 224, 3], "nhwc", "nchw", [1, 3, 224, 224]),
    ([1, 3, 224, 224], "NCHW", "NHWC", [1, 224, 224, 3]),
    (["a", "b", "c", "d", "e"], "nchw", "nhwc", ["a", "c", "d", "b", "e"]),
    (["a", "b", "c", "d"], "nhwc", "nwhc", ["a", "b", "c", "d"]),
    (["a", "b", "c", "d"], "nhw", "nhwc", ["a", "b", "c", "d"]),
])
def test_convert_format(lst, fin, fout, expected):
    src = list(lst)
    assert NNEFImporter.convert_format(lst, fin, fout) == expected
    assert lst == src


def test_convert_format_defaults_and_errors():
    assert NNEFImporter.convert_format([1, 224, 224, 3]) == [1, 3, 224, 224]
    for lst, fout in (([1, 2, 3], "nhwc"), ([1, 2, 3, 4], "hwc")):
        with pytest.raises(IndexError):
            NNEFImporter.convert_format(lst, in_format="nchw", out_format=fout)


# --- broadcast shapes ---------------------------------------------------------------

@pytest.mark.parametrize("fmt, x, y, expected", [
    ("nhwc", [1, 64, 56, 56], [1], [1, 64, 56, 56]),
    ("nhwc", [1], [1, 64, 56, 56], [1, 64, 56, 56]),
    ("nhwc", [1], [1, 1, 1, 1], [1]),
    ("nhwc", [1, 56, 56, 64], [64], [1, 56, 56, 64]),
    ("nhwc", [1, 64, 56, 56], [64], None),
    ("nchw", [1, 64, 56, 56], [64], [1, 64, 56, 56]),
    ("nchw", [1, 56, 56, 64], [64], None),
    ("nchw", [1, 64, 56, 56], [1, 64], [1, 64, 56, 56]),
    ("nchw", [1, 64], [1, 64, 56, 56], [1, 64, 56, 56]),
    ("NCHW", [1, 64, 56, 56], [1, 64], None),
    ("nhwc", [6], [1, 6], [6]),
    ("nhwc", [1, 6], [6, 1], [1, 6]),
    ("nhwc", [1, 3, 1, 5], [1, 1, 4, 1], [1, 3, 1, 5]),
    ("nhwc", [2, 3], [3, 2], None),
    ("nchw", [2, 3, 4, 5, 6], [3, 4, 5, 6], None),
    ("nhwc", [2, 3, 4, 5, 6], [3, 4, 5, 6], [2, 3, 4, 5, 6]),
])
def test_broadcast_rule(fmt, x, y, expected):
    r2 = NNEFImporter(UNSUPPORTED, fmt)
    assert r2.nnef_format == fmt
    xr, yr = {"output_shape": x}, {"output_shape": y}
    if expected is None:
        with pytest.raises(AssertionError, match=r"^Binary operands could not be broadcast together with shapes "
                                                  + repr(x).replace("[", r"\[").replace("]", r"\]")):
            r2.define_elementwise_binary_output_shape(xr, yr)
    else:
        out = r2.define_elementwise_binary_output_shape(xr, yr)
        assert out == expected
        out.append(0)
        assert xr["output_shape"] == x and yr["output_shape"] == y


def test_calc_binary_output_failure_protocol(reader):
    layer(reader, "a", [2, 3])
    layer(reader, "b", [3, 2])
    with pytest.raises(ShapePropagationError) as info:
        reader.calc_binary_output("z", reader.nxgraph.nodes["a"], reader.nxgraph.nodes["b"], "a", "b")
    assert info.value.node_name == "z" and info.value.graph.nodes["z"] is not None
    assert isinstance(info.value.__context__, AssertionError)
    assert str(info.value.__context__) == "Binary operands could not be broadcast together with shapes [2, 3], [3, 2]"
    assert dict(reader.nxgraph.nodes["z"]) == {}
    assert list(reader.nxgraph.edges) == [("a", "z"), ("b", "z")]


# --- element-wise handlers -------------------------------------------------------------

def test_binary_with_literals(reader):
    layer(reader, "t", [1, 16, 8, 8])
    reader.import_add(op("add", {"x": "t", "y": 1.0}, {"z": "out"}))
    g = reader.nxgraph
    assert list(g.nodes) == ["t", "out_y", "out"]
    c = g.nodes["out_y"]
    assert list(c.keys()) == ["op", "shape", "output_shape", "np_tensor", "np_dtype"]
    assert c["np_tensor"].dtype == np.float64 and c["np_tensor"].tolist() == [1.0] and c["np_dtype"] is np.float32
    assert dict(g.nodes["out"]) == {"op": "add", "x": "t", "y": "out_y", "output_shape": [1, 16, 8, 8]}
    assert list(g.edges) == [("t", "out"), ("out_y", "out")]
    layer(reader, "s", [1, 1, 1, 1])
    reader.import_sub(op("sub", {"x": 2, "y": "s"}, {"z": "d"}))
    assert g.nodes["d_x"]["np_tensor"].dtype == np.int64
    assert g.nodes["d"]["output_shape"] == [1] and g.nodes["d"]["x"] == "d_x"
    reader.import_mul(op("mul", {"x": "t", "y": "t"}, {"z": "sq"}))
    assert g.predecessors("sq") == ["t"] or list(g.predecessors("sq")) == ["t"]
    reader.import_binary(op("pow", {"x": 1.0, "y": 2.0}, {"z": "p"}), "pow")
    assert g.nodes["p"]["op"] == "pow" and g.nodes["p"]["output_shape"] == [1]


def test_binary_shape_failure(reader):
    layer(reader, "a", [2, 3])
    with pytest.raises(KeyError):
        reader.import_add(op("add", {"x": 5.0, "y": "missing"}, {"z": "out"}))
    assert "out_x" in reader.nxgraph and "out" not in reader.nxgraph
    layer(reader, "b", [3, 2])
    with pytest.raises(ShapePropagationError) as info:
        reader.import_add(op("add", {"x": "a", "y": "b"}, {"z": "o2"}))
    assert info.value.node_name == "o2" and dict(reader.nxgraph.nodes["o2"]) == {}
    assert list(reader.nxgraph.predecessors("o2")) == ["a", "b"]
    assert not any(reader.nxgraph.nodes[n].get("op") == "add" for n in reader.nxgraph.nodes)


@pytest.mark.parametrize("name", ["abs", "elu", "exp", "log", "neg", "relu", "rsqrt", "sigmoid", "softsign",
                                  "sqr", "sqrt", "tanh"])
def test_unary_handlers(reader, name):
    layer(reader, "x", [1, 3, 224, 224])
    getattr(reader, "import_" + name)(op(name, {"x": "x"}, {"y": "y"}, {"alpha": 1.0} if name == "elu" else {}))
    rec = reader.nxgraph.nodes["y"]
    assert dict(rec) == {"op": name, "x": "x", "output_shape": [1, 3, 224, 224]}
    rec["output_shape"] = [2]
    assert reader.nxgraph.nodes["x"]["output_shape"] == [1, 3, 224, 224]


def test_prelu_and_leaky_relu(reader):
    layer(reader, "x", [1, 4])
    layer(reader, "slopes", [4], "constant")
    reader.import_prelu(op("prelu", {"x": "x", "alpha": "slopes"}, {"y": "p"}))
    assert dict(reader.nxgraph.nodes["p"]) == {"op": "prelu", "x": "x", "scales": "slopes", "output_shape": [1, 4]}
    assert list(reader.nxgraph.predecessors("p")) == ["x", "slopes"]
    reader.import_leaky_relu(op("leaky_relu", {"x": "x"}, {"y": "l"}, {"alpha": 0.1}))
    assert dict(reader.nxgraph.nodes["l"]) == {"op": "leaky_relu", "x": "x", "alpha": 0.1, "output_shape": [1, 4]}
    with pytest.raises(TypeError):
        reader.import_relu(op("relu", {"x": 1.0}, {"y": "r"}))


def test_clamp_forms(reader):
    g = reader.nxgraph
    layer(reader, "x", [1, 32, 16, 16])
    reader.import_clamp(op("clamp", {"x": "x", "a": 0.0, "b": 6.0}, {"y": "r6"}))
    assert dict(g.nodes["r6"]) == {"op": "relu6", "x": "x", "output_shape": [1, 32, 16, 16]}
    assert "r6_min" not in g
    for name, lo, hi in (("lo6", 0.0, 6.0), ("lo", 0.0, 1.0), ("sw", 6.0, 0.0)):
        layer(reader, name + "_a", [1], "constant", np_tensor=np.array([lo], np.float32))
        layer(reader, name + "_b", [1], "constant", np_tensor=np.array([hi], np.float32))
        reader.import_clamp(op("clamp", {"x": "x", "a": name + "_a", "b": name + "_b"}, {"y": name + "_t"}))
    assert g.nodes["lo6_t"]["op"] == "relu6" and list(g.predecessors("lo6_t")) == ["x"]
    assert dict(g.nodes["lo_t_min"]) == {"op": "min", "x": "x", "y": "lo_b", "output_shape": [1, 32, 16, 16]}
    assert dict(g.nodes["lo_t"]) == {"op": "max", "x": "lo_t_min", "y": "lo_a", "output_shape": [1, 32, 16, 16]}
    assert list(g.predecessors("lo_t_min")) == ["x", "lo_b"] and list(g.predecessors("lo_t")) == ["lo_t_min", "lo_a"]
    assert g.nodes["sw_t"]["op"] == "max"
    layer(reader, "bad", [7])
    with pytest.raises(ShapePropagationError):
        reader.import_clamp(op("clamp", {"x": "x", "a": "lo_a", "b": "bad"}, {"y": "f"}))
    assert "f_min" not in g and list(g.predecessors("f")) == ["x", "bad"]


# (x shape, lower bound, upper bound, relu6 or not): a bound is a literal, or a
# ("variable" | "constant" | "reshaped", per-channel values) pair of shape
# [1, 2, 1, 1], "reshaped" being a [1, 2] variable reshaped to it.
CLAMP_CASES = [
    pytest.param([1, 2, 4, 4], 0.0, 6.0, True, id="literals-0-6"),
    pytest.param([1, 2, 4, 4], ("variable", [0, 0]), ("variable", [6, 6]), True, id="variables-0-6"),
    pytest.param([1, 2, 4, 4], 0.0, ("constant", [6, 6]), True, id="literal-and-constant-0-6"),
    pytest.param([1, 2, 4, 4], ("reshaped", [0, 0]), ("reshaped", [6, 6]), True, id="reshaped-0-6"),
    pytest.param([1, 2, 4, 4], ("reshaped", [0, 0]), ("reshaped", [6, 3]), False, id="reshaped-upper-6-3"),
    pytest.param([1, 2, 4, 4], ("variable", [0, 0]), ("variable", [6, 3]), False, id="variables-upper-6-3"),
    pytest.param([1, 2, 4, 4], ("constant", [0, 0]), ("constant", [6, 3]), False, id="constants-upper-6-3"),
    pytest.param([1, 2, 4, 4], ("variable", [0, -1]), 6.0, False, id="lower-0-minus-1"),
    pytest.param([1, 2, 4, 4], 0.0, 1.0, False, id="literals-0-1"),
    # two channels of bounds over one channel of x: NNEF's clamp has two
    pytest.param([1, 1, 4, 4], ("variable", [0, 0]), ("variable", [6, 6]), False, id="bounds-widen-x"),
    # bounds of three extents [1, 2, 1] are one value per channel, as NNEF pads them with a trailing unit extent
    pytest.param([1, 2, 4, 5], ("rank3", [0, 0]), ("rank3", [6, 6]), True, id="rank3-0-6"),
    pytest.param([1, 2, 4, 5], ("rank3", [0, -1]), ("rank3", [6, 3]), False, id="rank3-per-channel"),
]


@pytest.mark.parametrize("x_shape, lo, hi, relu6", CLAMP_CASES)
def test_clamp_is_relu6_only_where_every_bound_element_is_0_and_6(tmp_path, x_shape, lo, hi, relu6):
    import ovm_reference as ref
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    lines, values = [], {}
    for name, bound in (("lo", lo), ("hi", hi)):
        if not isinstance(bound, tuple):
            values[name] = np.float64(bound)
            continue
        kind, per_channel = bound
        values[name] = np.array(per_channel, np.float32).reshape(1, 2, 1, 1)
        if kind == "variable":
            lines.append("    %s = variable<scalar>(shape = [1, 2, 1, 1], label = '%s');" % (name, name))
            with open(tmp_path / (name + ".dat"), "wb") as f:
                nnef.write_tensor(f, values[name])
        elif kind == "reshaped":
            lines.append("    %s_row = variable<scalar>(shape = [1, 2], label = '%s');" % (name, name))
            lines.append("    %s = reshape(%s_row, shape = [1, 2, 1, 1]);" % (name, name))
            with open(tmp_path / (name + ".dat"), "wb") as f:
                nnef.write_tensor(f, values[name].reshape(1, 2))
        else:
            lines.append("    %s = constant<scalar>(shape = %s, value = %s);"
                         % (name, [1, 2, 1] if kind == "rank3" else [1, 2, 1, 1], [float(v) for v in per_channel]))
    args = ", ".join(name if isinstance(b, tuple) else repr(float(b)) for name, b in (("lo", lo), ("hi", hi)))
    (tmp_path / "graph.nnef").write_text("version 1.0;\n\ngraph G( x ) -> ( y )\n{\n"
                                         "    x = external<scalar>(shape = %s);\n%s\n    y = clamp(x, %s);\n}\n"
                                         % (x_shape, "\n".join(lines), args))
    x = np.random.default_rng(5).uniform(-3, 9, x_shape)
    want = np.maximum(np.minimum(x, values["hi"]), values["lo"])  # NNEF's clamp

    opt = OrvaneOptimizer(str(tmp_path), "nchw")
    g = opt.ox_nx_graph
    if relu6:
        assert g.nodes["y"]["op"] == "relu6" and "y_min" not in g
        buf = bytes(OrvaneExporter(opt, "clamp", mem_map=False).run())
        layers, _, outputs = ref.read_model(buf)
        assert [l.kind for l in layers if l.kind != "constant"] == ["input", "relu6"]
        got = ref.run(buf, {0: x.transpose(0, 2, 3, 1)})[layers[outputs[0]].name].transpose(0, 3, 1, 2)
        np.testing.assert_allclose(got, want, rtol=1e-6)
        return
    # The upper bound applies first, then the lower; the layout pass puts the
    # per-channel bounds in the NHWC order of the data they clamp.
    low, high = g.nodes["y"], g.nodes["y_min"]
    assert (high["op"], high["x"], low["op"], low["x"]) == ("min", "x", "max", "y_min")
    assert list(g.predecessors("y_min")) == ["x", high["y"]] and list(g.predecessors("y")) == ["y_min", low["y"]]
    nhwc = np.maximum(np.minimum(x.transpose(0, 2, 3, 1), opt.tensor_dict[high["y"]]), opt.tensor_dict[low["y"]])
    np.testing.assert_allclose(nhwc, want.transpose(0, 2, 3, 1), rtol=1e-6)
    # The file has no layer for min and max: the conversion names them and the clamp, and stops.
    with pytest.raises(ValueError, match="^" + re.escape(
            "the model has layer kinds this converter cannot write: min (layer y_min), max (layer y); min and max "
            "come from clamp y, whose bounds are not 0 and 6 in every element: the file holds a clamp only as "
            "relu6, with those bounds") + "$"):
        OrvaneExporter(opt, "clamp", mem_map=False).run()


def test_a_model_of_many_clamps_names_the_clamp_behind_each_refused_kind(tmp_path):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    # Every clamp notes its two halves; the refusal names the first of each kind,
    # and the clamp those come from once.
    n = 400
    body = "".join("    c%d = clamp(%s, 0.0, 5.0);\n" % (i, "x" if i == 0 else "c%d" % (i - 1)) for i in range(n))
    (tmp_path / "graph.nnef").write_text("version 1.0;\n\ngraph G( x ) -> ( y )\n{\n"
                                         "    x = external<scalar>(shape = [1, 2, 3, 3]);\n%s"
                                         "    y = stack([c%d, x], axis = 1);\n}\n" % (body, n - 1))
    with pytest.raises(ValueError, match="^" + re.escape(
            "the model has layer kinds this converter cannot write: min (layer c0_min), max (layer c0), stack "
            "(layer y); min and max come from clamp c0, whose bounds are not 0 and 6 in every element: the file "
            "holds a clamp only as relu6, with those bounds") + "$"):
        OrvaneExporter(OrvaneOptimizer(str(tmp_path), "nchw"), "clamps", mem_map=False).run()


def test_add_n_and_softmax(reader):
    g = reader.nxgraph
    for n in ("t1", "t2", "t3"):
        layer(reader, n, [1, 16, 8, 8])
    layer(reader, "other", [1, 2])
    reader.import_add_n(op("add_n", {"x": ["t1", "t2", "t3"]}, {"y": "s"}))
    assert dict(g.nodes["s"]) == {"op": "add_n", "values": ["t1", "t2", "t3"], "output_shape": [1, 16, 8, 8]}
    assert list(g.predecessors("s")) == ["t1", "t2", "t3"]
    reader.import_add_n(op("add_n", {"x": ["t1", "other"]}, {"y": "m"}))
    assert g.nodes["m"]["output_shape"] == [1, 16, 8, 8]
    with pytest.raises(ValueError):
        reader.import_add_n(op("add_n", {"x": []}, {"y": "e"}))
    reader.import_softmax(op("softmax", {"x": "t1"}, {"y": "sm"}))
    assert dict(g.nodes["sm"]) == {"op": "softmax", "x": "t1", "axes": [1], "output_shape": [1, 16, 8, 8]}
    reader.import_softmax(op("softmax", {"x": "t1"}, {"y": "sm2"}, {"axes": [2, 3]}))
    reader.convert_operations()
    # Put in NHWC order, the softmax takes its axes along.
    assert g.nodes["sm2"]["axes"] == [1, 2] and g.nodes["sm2"]["output_shape"] == [1, 8, 8, 16]


# --- layout pass -----------------------------------------------------------------------

def test_layout_pass_cases(reader):
    g = reader.nxgraph
    layer(reader, "in", [1, 3, 224, 224], shape=[1, 3, 224, 224])
    layer(reader, "cat", [1, 6, 4, 4], "concat", axis=1, values=["in", "in"])
    layer(reader, "cat0", [1, 6, 4, 4], "concat", axis=0)
    layer(reader, "cat_neg", [1, 6, 4, 4], "concat", axis=-1)
    layer(reader, "rs", [1, 2, 3, 4], "reshape", shape=[1, 2, 3, 4], label="conv1/weights")
    layer(reader, "sl", [1, 2, 3, 4], "slice", begin=[0, 1, 2, 3], end=[1, 5, 6, 7], axes=[0, 1, 2, 3])
    layer(reader, "pool", [1, 16, 56, 56], "max_pool", size=[1, 1, 2, 2], stride=[1, 1, 2, 2])
    layer(reader, "sep", [1, 16, 56, 56], "separable_conv", stride=[2, 2])
    layer(reader, "flat", [1, 16], "relu")
    for n in ("cat", "cat0", "cat_neg", "rs", "sl", "pool", "sep", "flat"):
        g.add_edge("in", n)
    reader.convert_operations()
    assert g.nodes["in"]["output_shape"] == [1, 3, 224, 224]  # nhwc: inputs stay as stored
    assert [g.nodes[n]["axis"] for n in ("cat", "cat0", "cat_neg")] == [3, 0, -1]
    assert g.nodes["rs"]["shape"] == [1, 3, 4, 2] and g.nodes["rs"]["label"] == "conv1_weights"
    assert g.nodes["sl"]["begin"] == [0, 2, 3, 1] and g.nodes["sl"]["end"] == [1, 6, 7, 5]
    assert g.nodes["sl"]["axes"] == [0, 1, 2, 3]
    assert g.nodes["pool"]["size"] == [1, 2, 2, 1] and g.nodes["pool"]["stride"] == [1, 2, 2, 1]
    assert g.nodes["sep"]["stride"] == [2, 2]  # two spatial strides stay as given
    assert g.nodes["flat"]["output_shape"] == [1, 16]


def test_layout_pass_converts_nchw_inputs_and_binary_constants_once(tmp_path):
    path = tmp_path / "g.nnef"
    path.write_text(TINY)
    r = NNEFImporter(str(path), "nchw")
    g = r.nxgraph
    g.clear()
    layer(r, "in", [1, 2, 3, 4], shape=[1, 2, 3, 4])
    value = np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4)
    layer(r, "k", [1, 2, 3, 4], "constant", shape=[1, 2, 3, 4], np_tensor=value.copy())
    # Every kind of two broadcasting operands, the halves of a clamp too, reads its
    # constant in the order of its data; a shared constant is reordered once.
    kinds = ["add", "sub", "mul", "div", "pow", "min", "max"]
    layer(r, "a1", [1, 2, 3, 4], "add", x="in", y="k")
    g.add_edge("in", "a1")
    g.add_edge("k", "a1")
    for kind in kinds:
        layer(r, kind + "_k", [1, 2, 3, 4], "constant", shape=[1, 2, 3, 4], np_tensor=value.copy())
        layer(r, kind + "_l", [1, 2, 3, 4], kind, x=kind + "_k", y="a1")
        g.add_edge(kind + "_k", kind + "_l")
        g.add_edge("a1", kind + "_l")
    layer(r, "a2", [1, 2, 3, 4], "mul", x="in", y="k")
    g.add_edge("in", "a2")
    g.add_edge("k", "a2")
    r.convert_operations()
    assert g.nodes["in"]["output_shape"] == [1, 3, 4, 2] and g.nodes["in"]["shape"] == [1, 2, 3, 4]
    for name in ["k"] + [kind + "_k" for kind in kinds]:
        k = g.nodes[name]
        assert k["output_shape"] == [1, 3, 4, 2] and k["shape"] == [1, 2, 3, 4], name
        np.testing.assert_array_equal(k["np_tensor"], value.transpose(0, 2, 3, 1))


def test_layout_pass_removes_nhwc_transposes(reader):
    g = reader.nxgraph
    reader.graph.outputs[:] = []  # outputs are read from the parsed graph
    layer(reader, "A", [1, 16, 8, 8], "relu")  # put in NHWC order, which the transpose makes
    layer(reader, "T", [1, 8, 8, 16], "transpose", input="A", axes=[0, 2, 3, 1])
    layer(reader, "R", [1, 8, 8, 16], "relu", x="T")
    layer(reader, "S", [1, 8, 8, 16], "softmax", x="R", axes=[1])
    layer(reader, "B", [1, 8, 8, 16], "add", x="A2", y="T")
    layer(reader, "A2", [1, 8, 8, 16])
    layer(reader, "cat", [1, 8, 8, 32], "concat", values=["T", "R"], axis=3)
    for u, v in (("A", "T"), ("T", "R"), ("R", "S"), ("A2", "B"), ("T", "B"), ("T", "cat"), ("R", "cat")):
        g.add_edge(u, v)
    reader.convert_operations()
    assert "T" not in g
    assert g.nodes["R"]["x"] == "A" and g.nodes["B"]["y"] == "A" and g.nodes["B"]["x"] == "A2"
    assert g.nodes["cat"]["values"] == ["A", "R"]
    assert g.has_edge("A", "R") and g.has_edge("A", "B") and g.has_edge("A", "cat")
    for n in ("R", "S", "B", "cat"):
        assert g.nodes[n]["output_shape"][1:3] == [8, 8]
    assert g.nodes["cat"]["axis"] == 3


def test_layout_pass_output_transpose_takes_over(tmp_path):
    path = tmp_path / "g.nnef"
    path.write_text("""version 1.0;
graph g( x ) -> ( y )
{
    x = external<scalar>(shape = [1, 3, 4, 4]);
    r = relu(x);
    y = transpose(r, axes = [0, 2, 3, 1]);
}
""")
    r = NNEFImporter(str(path), "nhwc")
    g = r.nxgraph
    layer(r, "x", [1, 3, 4, 4])
    layer(r, "r", [1, 3, 4, 4], "relu", x="x")
    layer(r, "y", [1, 4, 4, 3], "transpose", input="r", axes=[0, 2, 3, 1])
    g.add_edge("x", "r")
    g.add_edge("r", "y")
    r.convert_operations()
    assert "r" not in g and g.nodes["y"]["op"] == "relu" and g.nodes["y"]["output_shape"] == [1, 4, 4, 3]
    assert list(g.predecessors("y")) == ["x"]


def test_convert_conv_and_variable(reader):
    g = reader.nxgraph
    w = np.arange(32 * 3 * 3 * 3, dtype=np.float32).reshape(32, 3, 3, 3)
    layer(reader, "in", [1, 224, 224, 3])
    layer(reader, "w", [32, 3, 3, 3], "constant", shape=[32, 3, 3, 3], np_tensor=w)
    layer(reader, "c", [1, 32, 112, 112], "conv", input="in", filter="w", groups=1)
    reader.convert_conv(g.nodes["c"])
    assert g.nodes["c"]["output_shape"] == [1, 112, 112, 32] and g.nodes["c"]["groups"] == 1
    assert g.nodes["w"]["shape"] == [3, 3, 3, 32] == g.nodes["w"]["output_shape"]
    np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], w.transpose(2, 3, 1, 0))

    dw = np.arange(32 * 9, dtype=np.float32).reshape(32, 1, 3, 3)
    layer(reader, "in32", [1, 8, 8, 32])
    layer(reader, "dw", [32, 1, 3, 3], "constant", shape=[32, 1, 3, 3], np_tensor=dw)
    layer(reader, "d", [1, 32, 8, 8], "conv", input="in32", filter="dw", groups=0)
    reader.convert_conv(g.nodes["d"])
    assert g.nodes["d"]["groups"] == 32 and g.nodes["dw"]["shape"] == [3, 3, 32, 1]
    np.testing.assert_array_equal(g.nodes["dw"]["np_tensor"][:, :, :, 0], dw[:, 0].transpose(1, 2, 0))

    layer(reader, "gw", [64, 16, 3, 3], "constant", shape=[64, 16, 3, 3], np_tensor=np.zeros((64, 16, 3, 3)))
    layer(reader, "gc", [1, 64, 8, 8], "conv", input="in32", filter="gw", groups=2)
    with pytest.raises(AssertionError, match="^Orvane does not support grouped convolutions that are not depthwise.$"):
        reader.convert_conv(g.nodes["gc"])

    node = {"shape": [1, 64], "np_tensor": np.arange(64).reshape(1, 64)}
    NNEFImporter.convert_variable(node)
    assert node["shape"] == [64] and "output_shape" not in node and node["np_tensor"].shape == (64,)
    for shape in ([64], [2, 64], [1, 64, 1], []):
        node = {"shape": list(shape), "np_tensor": np.zeros(shape)}
        NNEFImporter.convert_variable(node)
        assert node["shape"] == shape


# --- offered edits --------------------------------------------------------------------

def test_relabel_and_matmul_transpose(tmp_path, capsys):
    path = tmp_path / "g.nnef"
    path.write_text("""version 1.0;
graph g( data ) -> ( prob, boxes )
{
    data = external<scalar>(shape = [1, 4]);
    prob = relu(data);
    boxes = sigmoid(data);
}
""")
    r = NNEFImporter(str(path), "nhwc")
    r.run()
    capsys.readouterr()
    maps = r.relabel_input_output()
    assert maps == ({"data": "input"}, {"prob": "output1", "boxes": "output2"})
    assert capsys.readouterr().out == ("Output node 'prob' relabelled to 'output1'\n"
                                       "Output node 'boxes' relabelled to 'output2'\n")
    assert set(r.nxgraph.nodes) == {"input", "output1", "output2"} and r.output_labels == ["prob", "boxes"]

    g = r.nxgraph
    layer(r, "pool", [1, 7, 7, 512], "max_pool")
    layer(r, "flat", [1, 25088], "reshape", input="pool")
    g.add_edge("pool", "flat")
    r.matmul_transpose(g.nodes["flat"], "flat")
    assert dict(g.nodes["flat_tr"]) == {"op": "transpose", "input": "pool", "axes": [0, 3, 1, 2],
                                        "output_shape": [1, 7, 7, 512]}
    assert g.nodes["flat"]["input"] == "flat_tr" and not g.has_edge("pool", "flat")
    assert g.has_edge("pool", "flat_tr") and g.has_edge("flat_tr", "flat")


# --- end to end -----------------------------------------------------------------------

def test_eltwise_model_imports_as_nhwc_and_converts(capsys):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    opt = OrvaneOptimizer(ELTWISE)
    g = opt.ox_nx_graph
    assert opt.orig_inputs == ["data"] and opt.orig_outputs == ["prob"]
    assert g.nodes["biased"]["output_shape"] == [1, 8, 8, 3]
    assert g.nodes["clamped"]["op"] == "relu6" and g.nodes["summed"]["values"] == ["clamped", "act", "squashed"]
    assert g.nodes["prob"]["axes"] == [3]  # over the channels, in NHWC order
    np.testing.assert_allclose(opt.tensor_dict["bias"].ravel(), [0.1, -0.2, 0.3])
    np.testing.assert_array_equal(opt.tensor_dict["half"].ravel(), [0.5, 1.0, 2.0])
    assert "Model imported successfully" in capsys.readouterr().out
    # Its data is channels-first: read as NHWC, the [1, 3, 8, 8] input meets the
    # bias laid out as [1, 1, 1, 3], which no addition can take.
    with pytest.raises(ValueError, match=re.escape(
            "layer biased (add) states the output shape [1, 8, 8, 3], but its operands of shapes [1, 3, 8, 8] and "
            "[1, 1, 1, 3] do not broadcast; the file would not compute what the model does (a channels-first NNEF "
            "model needs --nnef-format nchw)")):
        OrvaneExporter(opt, "eltwise").run()


def test_eltwise_model_read_as_nchw_computes_the_graph():
    import ovm_reference as ref
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    buf = bytes(OrvaneExporter(OrvaneOptimizer(ELTWISE, "nchw"), "eltwise", mem_map=False).run())
    x = np.random.default_rng(0).standard_normal((1, 3, 8, 8))
    layers, _, outputs = ref.read_model(buf)
    got = ref.run(buf, {0: x.transpose(0, 2, 3, 1)})[layers[outputs[0]].name].transpose(0, 3, 1, 2)
    # The graph's own operations, in NumPy.
    act = np.maximum(x + np.array([0.1, -0.2, 0.3]).reshape(1, 3, 1, 1), 0)
    shifted = act * np.array([0.5, 1.0, 2.0]).reshape(1, 3, 1, 1) - 1
    squashed = 1 / (1 + np.exp(-np.where(shifted >= 0, shifted, 0.1 * shifted)))
    summed = np.clip(squashed, 0, 6) + act + squashed
    e = np.exp(summed - summed.max(axis=1, keepdims=True))
    np.testing.assert_allclose(got, e / e.sum(axis=1, keepdims=True), rtol=1e-6, atol=1e-7)


# --- binary operations with a constant operand: what NNEF defines ----------------------

BINARY_KINDS = ["add", "sub", "mul", "div", "pow"]
NUMPY_BINARY = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide, "pow": np.power}


def nnef_constant(shape, data):
    """NNEF's reading of a constant of `shape` against data of shape `data`: the
    shorter shape takes trailing unit extents; a one-axis constant of the channel
    count is read per channel."""
    if len(shape) == 1 and shape[0] == data[1]:
        return [1, shape[0]] + [1] * (len(data) - 2)
    return list(shape) + [1] * (len(data) - len(shape))


def constant_values(shape):
    # Positive, unlike each other and never 0, so pow and div are defined and a misplaced value shows.
    n = int(np.prod(shape)) if shape else 1
    return (1.0 + np.arange(n) % 5 * 0.5).reshape(shape)


def write_binary_graph(folder, data, body, constant_shape):
    values = constant_values(constant_shape)
    (folder / "graph.nnef").write_text(
        "version 1.0;\n\ngraph G( x ) -> ( y )\n{\n    x = external<scalar>(shape = %s);\n"
        "    k = constant<scalar>(shape = %s, value = %s);\n%s\n}\n"
        % (data, list(constant_shape), [float(v) for v in values.ravel()], body))
    return values


def run_file(folder, layout, x_nhwc):
    import ovm_reference as ref
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    buf = bytes(OrvaneExporter(OrvaneOptimizer(str(folder), layout), "binary", mem_map=False).run())
    layers, _, outputs = ref.read_model(buf)
    return ref.run(buf, {0: x_nhwc})[layers[outputs[0]].name]


# Constants of every rank against a channels-first [1, 3, 4, 5] input (not square,
# so an extent on the wrong axis does not broadcast by chance).
CHANNELS_FIRST_CONSTANTS = [[], [1], [3], [1, 3], [1, 3, 1], [1, 1, 4], [1, 3, 4], [1, 3, 1, 1], [1, 1, 4, 5],
                            [1, 3, 1, 5], [1, 3, 4, 5]]


@pytest.mark.parametrize("kind", BINARY_KINDS)
@pytest.mark.parametrize("shape", CHANNELS_FIRST_CONSTANTS, ids=str)
@pytest.mark.parametrize("constant_first", [False, True], ids=["x-k", "k-x"])
def test_channels_first_binary_with_a_constant_computes_nnef(tmp_path, kind, shape, constant_first):
    data = [1, 3, 4, 5]
    operands = "k, x" if constant_first else "x, k"
    k = write_binary_graph(tmp_path, data, "    y = %s(%s);" % (kind, operands), shape)
    x = np.random.default_rng(7).uniform(0.5, 2.0, data)
    kk = k.reshape(nnef_constant(shape, data)) if shape else k
    want = NUMPY_BINARY[kind](kk, x) if constant_first else NUMPY_BINARY[kind](x, kk)
    got = run_file(tmp_path, "nchw", x.transpose(0, 2, 3, 1)).transpose(0, 3, 1, 2)
    np.testing.assert_allclose(got, want, rtol=1e-5)


# Channels-first data of other ranks: rank 3 ([N, C, L]) and rank 2 ([N, C]).
@pytest.mark.parametrize("kind", ["add", "pow"])
@pytest.mark.parametrize("data, shape", [([1, 3, 4], [3]), ([1, 3, 4], [1, 3]), ([2, 3, 4], [2, 3]),
                                         ([1, 3, 4], [1, 3, 4]), ([1, 3], [3]), ([2, 3], [2]), ([2, 3, 4], [2])],
                         ids=str)
def test_channels_first_constants_broadcast_against_data_of_other_ranks(tmp_path, kind, data, shape):
    k = write_binary_graph(tmp_path, data, "    y = %s(x, k);" % kind, shape)
    x = np.random.default_rng(2).uniform(0.5, 2.0, data)
    want = NUMPY_BINARY[kind](x, k.reshape(nnef_constant(shape, data)))
    np.testing.assert_allclose(run_file(tmp_path, "nchw", x), want, rtol=1e-5)


def test_a_constant_other_operations_read_keeps_its_own_shape(tmp_path):
    # k [1, 3, 1] is one value per channel for the 4-D input and stays [1, 3, 1]
    # for the 3-D one: a reshaped copy serves the first.
    write_binary_graph(tmp_path, [1, 3, 4, 5], "    a = add(x, k);\n    r = mean_reduce(x, axes = [3]);\n"
                       "    s = squeeze(r, axes = [3]);\n    b = add(s, k);\n    y = mul(a, unsqueeze(b, axes = [3]));",
                       [1, 3, 1])
    from orvane_ovm.optimizer import OrvaneOptimizer

    g = OrvaneOptimizer(str(tmp_path), "nchw").ox_nx_graph
    assert g.nodes["a"]["y"] != "k" and g.nodes["b"]["y"] == "k"
    assert g.nodes["k"]["output_shape"] == [1, 3, 1] and g.nodes[g.nodes["a"]["y"]]["output_shape"] == [1, 1, 1, 3]


# A constant several operations read with NNEF's alignment: the file holds it once
# per aligned shape, shared by the readers of that shape, and never in its own
# shape where nothing reads that.
SHARED_ALIGNED_CONSTANTS = [
    # every reader takes [1, 3, 4, 1]: the constant itself is reshaped
    pytest.param([1, 3, 4, 5], [1, 3, 4], "    a = add(x, k);\n    b = mul(x, k);\n    y = sub(a, b);",
                 lambda x, k: (x + k.reshape(1, 3, 4, 1)) - x * k.reshape(1, 3, 4, 1), ["k"], id="one-alignment"),
    pytest.param([1, 3, 4, 5], [1, 3, 4],
                 "    a = add(k, x);\n    b = mul(x, k);\n    c = pow(x, k);\n    y = sub(a, mul(b, c));",
                 lambda x, k: (k.reshape(1, 3, 4, 1) + x) - (x * k.reshape(1, 3, 4, 1)) * x ** k.reshape(1, 3, 4, 1),
                 ["k"], id="three-readers-constant-first"),
    # [2, 3] is [2, 3, 1, 1] for the 4-D data and [2, 3, 1] for the 3-D one: a copy each
    pytest.param([2, 3, 4, 5], [2, 3], "    a = add(x, k);\n    s = squeeze(mean_reduce(x, axes = [3]), axes = [3]);\n"
                 "    b = mul(s, k);\n    c = sub(x, k);\n    y = add(mul(a, c), unsqueeze(b, axes = [3]));",
                 lambda x, k: (x + k.reshape(2, 3, 1, 1)) * (x - k.reshape(2, 3, 1, 1))
                 + (x.mean(axis=3) * k.reshape(2, 3, 1))[..., None], ["a_y", "b_y"], id="two-alignments"),
    # [3] is per channel: the 4-D data reads the constant as it stands, the 3-D one a copy
    pytest.param([1, 3, 4, 5], [3], "    a = add(x, k);\n    s = squeeze(mean_reduce(x, axes = [3]), axes = [3]);\n"
                 "    b = mul(s, k);\n    c = sub(s, k);\n    y = add(a, unsqueeze(mul(b, c), axes = [3]));",
                 lambda x, k: x + k.reshape(1, 3, 1, 1)
                 + ((x.mean(axis=3) * k.reshape(1, 3, 1)) * (x.mean(axis=3) - k.reshape(1, 3, 1)))[..., None],
                 ["k", "b_y"], id="own-shape-and-a-copy"),
]


@pytest.mark.parametrize("data, shape, body, numpy_graph, constants", SHARED_ALIGNED_CONSTANTS)
def test_a_shared_constant_is_written_once_per_alignment(tmp_path, data, shape, body, numpy_graph, constants):
    import ovm_reference as ref
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    k = write_binary_graph(tmp_path, data, body, shape)
    buf = bytes(OrvaneExporter(OrvaneOptimizer(str(tmp_path), "nchw"), "shared", mem_map=False).run())
    layers, _, outputs = ref.read_model(buf)
    assert [l.name for l in layers if l.kind == "constant"] == constants
    x = np.random.default_rng(3).uniform(0.5, 2.0, data)
    got = ref.run(buf, {0: x.transpose(0, 2, 3, 1)})[layers[outputs[0]].name].transpose(0, 3, 1, 2)
    np.testing.assert_allclose(got, numpy_graph(x, k), rtol=1e-5)


# A channels-last folder whose exporter put transposes around a convolution: the
# layers between hold the model's channels-first data, and their 4-D constants
# take the channels-last order of the file (lower ranks keep the last-axis
# alignment, which the failures below show).
CHANNELS_LAST_CONSTANTS = [[], [1], [1, 3, 1, 1], [1, 1, 4, 5], [1, 3, 1, 5], [1, 3, 4, 5]]


@pytest.mark.parametrize("kind", BINARY_KINDS)
@pytest.mark.parametrize("shape", CHANNELS_LAST_CONSTANTS, ids=str)
def test_channels_last_folder_binary_with_a_constant_computes_nnef(tmp_path, kind, shape):
    w = np.random.default_rng(4).uniform(0.2, 1.0, (3, 2, 1, 1)).astype(np.float32)
    with open(tmp_path / "w.dat", "wb") as f:
        nnef.write_tensor(f, w)
    k = write_binary_graph(tmp_path, [1, 4, 5, 2], "    w = variable<scalar>(shape = [3, 2, 1, 1], label = 'w');\n"
                           "    t = transpose(x, axes = [0, 3, 1, 2]);\n    c = conv(t, w, 0.0);\n"
                           "    p = %s(c, k);\n    y = transpose(p, axes = [0, 2, 3, 1]);" % kind, shape)
    x = np.random.default_rng(8).uniform(0.5, 2.0, (1, 4, 5, 2))
    conv = np.einsum("nhwi,oi->nohw", x, w[:, :, 0, 0].astype(np.float64))
    kk = k.reshape(nnef_constant(shape, conv.shape)) if shape else k
    want = NUMPY_BINARY[kind](conv, kk).transpose(0, 2, 3, 1)
    np.testing.assert_allclose(run_file(tmp_path, "nhwc", x), want, rtol=1e-5)


def nnef_prelu(x, alpha):
    return np.where(x < 0, alpha * x, x)


# prelu's slopes broadcast against its data as a binary operand does, in both layouts.
@pytest.mark.parametrize("layout, shape", [("nchw", s) for s in ([], [1], [1, 3], [1, 3, 1], [1, 1, 4], [1, 3, 1, 1],
                                                                  [1, 1, 4, 5], [1, 3, 4, 5])]
                         + [("nhwc", s) for s in ([], [1, 3, 1, 1], [1, 3, 4, 5])], ids=str)
def test_prelu_slopes_broadcast_as_nnef_defines(tmp_path, layout, shape):
    rng = np.random.default_rng(9)
    if layout == "nchw":
        k = write_binary_graph(tmp_path, [1, 3, 4, 5], "    y = prelu(x, k);", shape)
        x = rng.uniform(-2.0, 2.0, (1, 3, 4, 5))
        want = nnef_prelu(x, k.reshape(nnef_constant(shape, x.shape)) if shape else k)
        got = run_file(tmp_path, layout, x.transpose(0, 2, 3, 1)).transpose(0, 3, 1, 2)
    else:
        w = rng.uniform(-1.0, 1.0, (3, 2, 1, 1)).astype(np.float32)
        with open(tmp_path / "w.dat", "wb") as f:
            nnef.write_tensor(f, w)
        k = write_binary_graph(tmp_path, [1, 4, 5, 2], "    w = variable<scalar>(shape = [3, 2, 1, 1], label = 'w');\n"
                               "    t = transpose(x, axes = [0, 3, 1, 2]);\n    c = conv(t, w, 0.0);\n"
                               "    p = prelu(c, k);\n    y = transpose(p, axes = [0, 2, 3, 1]);", shape)
        x = rng.uniform(-2.0, 2.0, (1, 4, 5, 2))
        conv = np.einsum("nhwi,oi->nohw", x, w[:, :, 0, 0].astype(np.float64))
        want = nnef_prelu(conv, k.reshape(nnef_constant(shape, conv.shape)) if shape else k).transpose(0, 2, 3, 1)
        got = run_file(tmp_path, layout, x)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-7)


# Operands that do not broadcast: the error names the layer, both shapes and, where
# the other layout's reading fits them, the layout.
BROADCAST_FAILURES = [
    # a computed [1, 3, 4] (not a constant) keeps the last-axis alignment
    pytest.param("nchw", [1, 3, 4, 5], "    r = squeeze(mean_reduce(x, axes = [3]), axes = [3]);\n    y = add(x, r);",
                 "Shape propagation failed at node y: Binary operands could not be broadcast together with shapes "
                 "[1, 3, 4, 5], [1, 3, 4]", id="computed-rank3"),
    pytest.param("nhwc", [1, 3, 4, 5], "    k = constant<scalar>(shape = [3], value = [1.0, 2.0, 3.0]);\n"
                 "    y = add(x, k);",
                 "Shape propagation failed at node y: Binary operands could not be broadcast together with shapes "
                 "[1, 3, 4, 5], [3] in the channels-last layout, where 4-D data holds its channels last; they would "
                 "in the channels-first one (a channels-first NNEF model needs --nnef-format nchw)",
                 id="channels-first-read-channels-last"),
    pytest.param("nchw", [1, 4, 5, 3], "    r = squeeze(mean_reduce(x, axes = [0, 1, 2]), axes = [0, 1, 2]);\n"
                 "    y = add(x, r);",
                 "Shape propagation failed at node y: Binary operands could not be broadcast together with shapes "
                 "[1, 4, 5, 3], [3] in the channels-first layout of --nnef-format nchw; they would in the "
                 "channels-last one, which a channels-last model is read in without that option",
                 id="channels-last-read-channels-first"),
]


@pytest.mark.parametrize("layout, data, body, message", BROADCAST_FAILURES)
def test_operands_that_do_not_broadcast_end_in_one_line_naming_the_cause(tmp_path, capsys, layout, data, body,
                                                                         message):
    from orvane_ovm import cli

    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "graph.nnef").write_text("version 1.0;\n\ngraph G( x ) -> ( y )\n{\n"
                                               "    x = external<scalar>(shape = %s);\n%s\n}\n" % (data, body))
    args = [str(tmp_path / "m"), "-o", str(tmp_path / "o.ovm")] + (["--nnef-format", "nchw"] if layout == "nchw" else [])
    assert cli.main(args) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1] == "ovm-convert: error: ShapePropagationError: " + message
    assert not (tmp_path / "o.ovm").exists()


# A channels-last folder whose graph turns its input channels-first around a
# convolution: the file holds the data between channels last and reads a constant
# of fewer axes at the last axis. Where that reading does not broadcast, the
# conversion ends naming the layer, both shapes, the layout and how NNEF reads the
# constant; a reading the channels-first layout takes adds --nnef-format nchw.
LAST_AXIS = ("Shape propagation failed at node y: %s could not be broadcast together with shapes [1, 4, 5, 3], %s in "
             "the channels-last layout, where 4-D data holds its channels last: %s p reads the model's channels-first "
             "data [1, 3, 4, 5] channels-last, and the constant k at its last axis; NNEF reads k as %s")
BATCH = (", along the batch axis, which the converter does not take: state the constant with as many axes as the "
         "data, 1 on the batch axis")
CHANNELS_FIRST = (", as the channels-first layout does (transpose t turns the channels-last input x channels-first: a "
                  "channels-first NNEF model needs --nnef-format nchw)")
CHANNELS_LAST_REFUSALS = [(kind, shape, nnef_shape, BATCH) for kind in BINARY_KINDS
                          for shape, nnef_shape in (([5], [5, 1, 1, 1]), ([4, 1], [4, 1, 1, 1]),
                                                    ([3, 1, 1], [3, 1, 1, 1]))] + \
                         [("prelu", shape, nnef_shape, CHANNELS_FIRST)
                          for shape, nnef_shape in (([1, 3, 1], [1, 3, 1, 1]), ([1, 1, 4], [1, 1, 4, 1]),
                                                    ([1, 3, 4], [1, 3, 4, 1]))]


@pytest.mark.parametrize("kind, shape, nnef_shape, reading", CHANNELS_LAST_REFUSALS, ids=str)
def test_channels_last_folder_constant_the_file_cannot_broadcast_is_refused(tmp_path, capsys, kind, shape,
                                                                           nnef_shape, reading):
    from orvane_ovm import cli

    with open(tmp_path / "w.dat", "wb") as f:
        nnef.write_tensor(f, np.full((3, 2, 1, 1), 0.5, np.float32))
    write_binary_graph(tmp_path, [1, 4, 5, 2], "    w = variable<scalar>(shape = [3, 2, 1, 1], label = 'w');\n"
                       "    t = transpose(x, axes = [0, 3, 1, 2]);\n    c = conv(t, w, 0.0);\n"
                       "    p = %s(c, k);\n    y = transpose(p, axes = [0, 2, 3, 1]);" % kind, shape)
    assert cli.main([str(tmp_path), "-o", str(tmp_path / "o.ovm")]) == 1
    lead = "Data and slopes of prelu" if kind == "prelu" else "Binary operands"
    assert capsys.readouterr().err.strip().splitlines()[-1] == (
        "ovm-convert: error: ShapePropagationError: " + LAST_AXIS % (lead, shape, kind, nnef_shape) + reading)
    assert not (tmp_path / "o.ovm").exists()


def write_conv_between_transposes(folder, data, body, shape, seed=4):
    """A channels-last folder whose graph turns x channels-first for a 1x1 convolution
    to three channels, `body` reading its result c and ending in p, and back; returns
    the constant's values and the filter."""
    w = np.random.default_rng(seed).uniform(0.2, 1.0, (3, data[3], 1, 1)).astype(np.float32)
    with open(folder / "w.dat", "wb") as f:
        nnef.write_tensor(f, w)
    k = write_binary_graph(folder, data, "    w = variable<scalar>(shape = [3, %d, 1, 1], label = 'w');\n"
                           "    t = transpose(x, axes = [0, 3, 1, 2]);\n    c = conv(t, w, 0.0);\n%s\n"
                           "    y = transpose(p, axes = [0, 2, 3, 1]);" % (data[3], body), shape)
    return k, w


# Where the image is as wide as it has channels, a constant read at the last axis
# of the channels-last data broadcasts whatever it meant: it is written where it
# lands on the axes NNEF reads it on ([C] per channel, [1, C]), refused elsewhere.
@pytest.mark.parametrize("kind, shape", [(kind, shape) for kind in BINARY_KINDS for shape in ([3], [1, 3])]
                         + [("prelu", [1, 3])], ids=str)  # NNEF's prelu takes no slopes that widen its data
def test_channels_last_folder_constant_on_nnef_axes_computes_nnef(tmp_path, kind, shape):
    k, w = write_conv_between_transposes(tmp_path, [1, 4, 3, 2], "    p = %s(c, k);" % kind, shape)
    x = np.random.default_rng(8).uniform(0.5, 2.0, (1, 4, 3, 2)) * (-1 if kind == "prelu" else 1)
    conv = np.einsum("nhwi,oi->nohw", x, w[:, :, 0, 0].astype(np.float64))
    kk = k.reshape(1, 3, 1, 1)
    want = (nnef_prelu(conv, kk) if kind == "prelu" else NUMPY_BINARY[kind](conv, kk)).transpose(0, 2, 3, 1)
    np.testing.assert_allclose(run_file(tmp_path, "nhwc", x), want, rtol=1e-5)


@pytest.mark.parametrize("kind, shape, file_shape, nnef_shape, reading", [
    ("prelu", [1, 3, 1], [1, 1, 1, 3], [1, 3, 1, 1], CHANNELS_FIRST),
    ("prelu", [1, 1, 3], [1, 3, 1, 1], [1, 1, 3, 1], CHANNELS_FIRST),
    ("add", [3, 3], [1, 3, 1, 3], [3, 3, 1, 1], BATCH),
    ("pow", [3, 3], [1, 3, 1, 3], [3, 3, 1, 1], BATCH),
], ids=str)
def test_channels_last_folder_constant_on_other_axes_than_nnef_is_refused(tmp_path, capsys, kind, shape, file_shape,
                                                                          nnef_shape, reading):
    # A square image with as many channels: the file's reading broadcasts, on other
    # axes of the model's data than NNEF's, and once computed other numbers.
    from orvane_ovm import cli

    write_conv_between_transposes(tmp_path, [1, 3, 3, 2], "    p = %s(c, k);" % kind, shape)
    assert cli.main([str(tmp_path), "-o", str(tmp_path / "o.ovm")]) == 1
    assert capsys.readouterr().err.strip().splitlines()[-1] == (
        "ovm-convert: error: ShapePropagationError: Shape propagation failed at node y: %s p reads the constant k of "
        "shape %s at the last axis of its data [1, 3, 3, 3] in the channels-last layout, where 4-D data holds its "
        "channels last: that data is the model's channels-first [1, 3, 3, 3], which takes the constant as %s, where "
        "NNEF reads k as %s" % (kind, shape, file_shape, nnef_shape) + reading)
    assert not (tmp_path / "o.ovm").exists()


# Read channels-first, a constant NNEF broadcasts along the batch axis gives a
# result of another batch than the data's, which the converter does not take: the
# conversion ends naming the constant and NNEF's reading, not a shape the folder
# does not state.
@pytest.mark.parametrize("kind", BINARY_KINDS)
@pytest.mark.parametrize("shape, reading", [([4], ", reading it as [4, 1, 1, 1]"), ([5], ", reading it as [5, 1, 1, 1]"),
                                            ([4, 1], ", reading it as [4, 1, 1, 1]"), ([2, 1, 1, 1], "")], ids=str)
@pytest.mark.parametrize("constant_first", [False, True], ids=["x-k", "k-x"])
def test_channels_first_constant_along_the_batch_axis_is_refused(tmp_path, capsys, kind, shape, reading,
                                                                 constant_first):
    from orvane_ovm import cli

    write_binary_graph(tmp_path, [1, 3, 4, 5], "    y = %s(%s);" % (kind, "k, x" if constant_first else "x, k"), shape)
    assert cli.main([str(tmp_path), "-o", str(tmp_path / "o.ovm"), "--nnef-format", "nchw"]) == 1
    batch = [shape[0], 3, 4, 5]
    assert capsys.readouterr().err.strip().splitlines()[-1] == (
        "ovm-convert: error: ShapePropagationError: Shape propagation failed at node y: NNEF broadcasts the constant k "
        "of shape %s along the batch axis%s, against x of shape [1, 3, 4, 5] to give %s, which the converter does not "
        "take: state the constant with as many axes as the data, 1 on the batch axis" % (shape, reading, batch))
    assert not (tmp_path / "o.ovm").exists()
