"""Reader plug-ins of the MMdnn and NNEF readers: a plug-in may use the reader it
is made with at any time, a reader whose construction failed refuses every use,
the MMdnn plug-in contract (live name lists, IR nodes as messages of the IR schema,
nodes built by plug-ins read whole), and odd inputs that the readers refuse or
now import. Uses that once ended the interpreter run in a child process."""

import json
import os
import subprocess
import sys
import textwrap
import types
from collections import OrderedDict

import nnef
import numpy as np
import pytest

from orvane.engine.errors import ShapePropagationError
from orvane_ovm.mmdnn_frontend import MMdnnImporter, graph_mmdnn
from orvane_ovm.nnef_frontend import NNEFImporter

from test_mmdnn_expr import ir_node

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
MMDNN_ELTWISE = os.path.join(FIXTURES, "mmdnn", "elementwise")
NNEF_ELTWISE = os.path.join(FIXTURES, "nnef", "eltwise")


def plugin(cls):
    return types.SimpleNamespace(MMdnnImporter=cls, NNEFImporter=cls)


def nnef_op(name, inputs, outputs, attribs=None):
    wrap = lambda v: nnef.Identifier(v) if isinstance(v, str) else v
    return types.SimpleNamespace(name=name, inputs=OrderedDict((k, wrap(v)) for k, v in inputs.items()),
                                 outputs=OrderedDict((k, nnef.Identifier(v)) for k, v in outputs.items()),
                                 attribs=OrderedDict(attribs or {}), dtype=None)


# --- uses that ended the interpreter, each in a child -------------------------------------

# Each case: a statement run on the reader `rd`, while a plug-in is made with it
# ("during") or after the reader's construction failed ("failed").
MMDNN_USES = [
    "rd.nxgraph", "rd.graph", "rd.input_nodes", "rd.output_nodes", "rd.node_name_read",
    "rd.gen_name('a:0')", "rd.add_weight('w', np.zeros(2, np.float32), 'x')", "rd.run()",
    "rd.create_nodes()", "rd.get_output_nodes()", "rd.get_node_by_name('x')",
    "rd.get_node_from_graph(NODE, 0)", "rd.import_Relu(NODE)", "rd.import_unary(NODE, 'relu')",
    "rd.import_unknown(NODE)", "rd.get_value_constant({'op': 'constant', 'np_tensor': np.zeros(1)})",
    "rd.get_pad_input({'head': [0], 'tail': [0], 'input': 'x'})",
]
NNEF_USES = [
    "rd.nxgraph", "rd.run()", "rd.import_split(SPLIT)", "rd.convert_operations()", "rd.relabel_input_output()",
    "rd.matmul_transpose({}, 'x')", "rd.calc_binary_output('n', {'output_shape': [1]}, {'output_shape': [1]}, 'a', 'b')",
    "rd.import_unknown(SPLIT)", "rd.get_node_from_graph(SPLIT, 'value')", "rd.import_relu(SPLIT)",
]

CHILD = textwrap.dedent("""
    import json, sys, types
    from collections import OrderedDict
    import nnef
    import numpy as np
    from orvane_ovm.mmdnn_frontend import MMdnnImporter
    from orvane_ovm.nnef_frontend import NNEFImporter

    NODE = types.SimpleNamespace(name="n", op="Relu", input=["a"], attr={})
    SPLIT = types.SimpleNamespace(name="split", inputs=OrderedDict(value=nnef.Identifier("x")),
                                  outputs=OrderedDict(values=[nnef.Identifier("y")]),
                                  attribs=OrderedDict(axis=1, ratios=[1]), dtype=None)

    def outcome(statement, rd):
        try:
            eval(statement)
            return "ok"
        except Exception as e:
            return type(e).__name__ + ": " + str(e).splitlines()[0] if str(e) else type(e).__name__

    def during(reader, path, statement):
        seen = []
        class Plugin:
            def __init__(self, rd):
                seen.append(outcome(statement, rd))
        reader(path, **({"nnef_format": "nhwc"} if reader is NNEFImporter else {}),
               user_ops=[types.SimpleNamespace(MMdnnImporter=Plugin, NNEFImporter=Plugin)])
        return seen[0]

    def failed(reader, statement):
        kept = []
        class Plugin:
            def __init__(self, rd):
                kept.append(rd)
        try:
            reader("/nonexistent/model", **({"nnef_format": "nhwc"} if reader is NNEFImporter else {}),
                   user_ops=[types.SimpleNamespace(MMdnnImporter=Plugin, NNEFImporter=Plugin)])
        except (FileNotFoundError, ValueError):
            pass
        return outcome(statement, kept[0])

    for kind, reader, path, statement in json.loads(sys.argv[1]):
        reader = {"mmdnn": MMdnnImporter, "nnef": NNEFImporter}[reader]
        result = during(reader, path, statement) if kind == "during" else failed(reader, statement)
        print("case " + json.dumps([kind, reader.__name__, statement, result]), flush=True)
""")

CASES = ([("during", "mmdnn", MMDNN_ELTWISE, s) for s in MMDNN_USES] +
         [("failed", "mmdnn", None, s) for s in MMDNN_USES] +
         [("during", "nnef", NNEF_ELTWISE, s) for s in NNEF_USES] +
         [("failed", "nnef", None, s) for s in NNEF_USES])


@pytest.fixture(scope="module")
def child_outcomes():
    """Every case run in one child, in order: (returncode, {case: outcome})."""
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(CASES)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONFAULTHANDLER=""))
    got = {}
    for line in proc.stdout.splitlines():
        if not line.startswith("case "):
            continue  # what the readers print
        kind, reader, statement, result = json.loads(line[5:])
        got[(kind, reader, statement)] = result
    return proc.returncode, got, proc.stderr


@pytest.mark.parametrize("cls,uses", [("MMdnnImporter", MMDNN_USES), ("NNEFImporter", NNEF_USES)])
def test_a_plugin_may_use_its_reader_while_it_is_made(child_outcomes, cls, uses):
    rc, got, err = child_outcomes
    assert rc == 0, err[-2000:]
    # each use gives a value or a Python exception (about the model not loaded yet)
    assert all(("during", cls, statement) in got for statement in uses)


@pytest.mark.parametrize("cls,uses", [("MMdnnImporter", MMDNN_USES), ("NNEFImporter", NNEF_USES)])
def test_a_reader_whose_construction_failed_refuses_every_use(child_outcomes, cls, uses):
    rc, got, err = child_outcomes
    assert rc == 0, err[-2000:]
    refused = "AttributeError: this %s cannot be used: its construction failed" % cls
    for statement in uses:
        outcome = got[("failed", cls, statement)]
        # what lives on the Python side only (the name lists) stays readable
        if statement in ("rd.input_nodes", "rd.output_nodes"):
            assert outcome == "ok"
        else:
            assert outcome == refused, statement


def test_plugin_sees_the_reader_it_is_made_with():
    code = textwrap.dedent("""
        import types
        from orvane_ovm.mmdnn_frontend import MMdnnImporter
        seen = {}
        class Plugin:
            def __init__(self, rd):
                seen["graph"] = rd.nxgraph
                seen["run"] = rd.run()
        r = MMdnnImporter(%r, user_ops=[types.SimpleNamespace(MMdnnImporter=Plugin)])
        # a run before the model has loaded has nothing to import
        print("run", seen["run"][1:] == ([], []))
        # the layer graph is the reader's own from the start
        seen["graph"].add_node("mark", op="constant")
        print("same graph", "mark" in r.nxgraph)
    """ % MMDNN_ELTWISE)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines()[-2:] == ["run True", "same graph True"]


# --- the MMdnn plug-in contract -----------------------------------------------------------


def input_graph():
    g = graph_mmdnn.GraphDef()
    ir_node(g, "data", "DataInput", shapes=[[1, 4]])
    ir_node(g, "act", "Relu", ["data"], shapes=[[1, 4]])
    return g


def test_name_lists_are_live():
    class Plugin:
        def __init__(self, rd):
            self.rd = rd

        def import_DataInput(self, node):
            self.rd.nxgraph.add_node(node.name, op="external", output_shape=[1, 4])
            self.rd.input_nodes.append(node.name)

    r = MMdnnImporter(input_graph(), user_ops=[plugin(Plugin)])
    inputs = r.input_nodes
    assert inputs is r.input_nodes
    g, got_inputs, outputs = r.run()
    assert got_inputs == ["data"] and got_inputs is r.input_nodes is inputs
    assert outputs == ["act"] and outputs is r.output_nodes
    r.output_nodes.append("data")
    assert r.output_nodes == ["act", "data"]


def test_plugin_nodes_carry_every_field():
    g = graph_mmdnn.GraphDef()
    const = ir_node(g, "c", "Const", shapes=[[2]])
    const.attr["value"].tensor.dtype = 3  # int32
    const.attr["value"].tensor.int_val.extend([3, 4])
    const.attr["scale"].tensor.float_val.extend([0.5])
    seen = []

    class Plugin:
        def __init__(self, rd):
            self.rd = rd

        def import_Const(self, node):
            seen.append((list(node.attr["value"].tensor.int_val), list(node.attr["scale"].tensor.float_val),
                         node.attr["value"].tensor.dtype))
            self.rd.nxgraph.add_node(node.name, op="constant", np_tensor=np.array([3, 4]), output_shape=[2])

    MMdnnImporter(g, user_ops=[plugin(Plugin)]).run()
    assert seen == [([3, 4], [0.5], 3)]


def leaky_graph():
    g = graph_mmdnn.GraphDef()
    ir_node(g, "x", "DataInput", shapes=[[1, 4]])
    leaky = ir_node(g, "leaky", "MyLeaky", ["x"], shapes=[[1, 4]])
    leaky.attr["alpha"].f = 0.1
    return g


@pytest.mark.parametrize("build", ["edited message", "record of its own"])
def test_nodes_a_plugin_passes_to_a_handler_are_read_whole(build):
    class Plugin:
        def __init__(self, rd):
            self.rd = rd

        def import_MyLeaky(self, node):
            if build == "edited message":
                node.op = "Leaky_relu"
                node.attr["alpha"].f = 0.3
                self.rd.import_Leaky_relu(node)
            else:
                shapes = node.attr["_output_shapes"]
                mine = types.SimpleNamespace(name=node.name, op="Leaky_relu", input=list(node.input),
                                             attr={"alpha": types.SimpleNamespace(f=0.3), "_output_shapes": shapes})
                self.rd.import_Leaky_relu(mine)

    r = MMdnnImporter(leaky_graph(), user_ops=[plugin(Plugin)])
    r.run()
    assert r.nxgraph.nodes["leaky"]["alpha"] == pytest.approx(0.3)


def test_record_attribute_values_are_checked():
    r = MMdnnImporter(graph_mmdnn.GraphDef())
    r.nxgraph.add_node("x", op="external", output_shape=[1, 4])
    ns = types.SimpleNamespace
    with pytest.raises(TypeError, match="^the attr of an IR node must be a mapping, not list$"):
        r.import_Relu(ns(name="n", input=["x"], attr=[1]))
    with pytest.raises(ValueError, match="^the i of attribute 'k' of IR node n holds an integer out of the int64 range$"):
        r.import_Relu(ns(name="n", input=["x"], attr={"k": ns(i=2 ** 70)}))


def test_import_max_names_its_argument_operator():
    g = graph_mmdnn.GraphDef()
    node = ir_node(g, "m", "Max", ["x", "axes"], shapes=[[1]])
    layers = []
    for call in (lambda r: r.import_Max(node), lambda r: r.import_Max(operator=node)):
        r = MMdnnImporter(g)
        r.nxgraph.add_node("x", op="external", output_shape=[1, 4])
        r.nxgraph.add_node("axes", op="constant", np_tensor=np.array([1]), output_shape=[1])
        call(r)
        layers.append([(n, dict(r.nxgraph.nodes[n])) for n in r.nxgraph.nodes])
    assert layers[0] == layers[1] and len(layers[0]) > 1


# --- odd inputs ---------------------------------------------------------------------------


def test_fill_whose_value_is_a_fill_imported_on_demand():
    """Both Fills share their dims layer; the inner one, imported while the outer
    one holds that layer's record, removes it."""
    g = graph_mmdnn.GraphDef()
    outer = ir_node(g, "outer", "Fill", ["dims", "inner"], shapes=[[1]])
    ir_node(g, "inner", "Fill", ["dims", "v"], shapes=[[1]])
    r = MMdnnImporter(g)
    r.nxgraph.add_node("dims", op="stack", axis=0, output_shape=[1],
                       _values=[dict(op="constant", np_tensor=np.array([1]), output_shape=[1])])
    r.nxgraph.add_node("v", op="constant", np_tensor=np.array([0.5], np.float32), dtype=np.float32,
                       output_shape=[1])
    r.import_Fill(outer)
    assert list(r.nxgraph.nodes) == ["outer"]
    rec = r.nxgraph.nodes["outer"]
    assert rec["op"] == "constant" and rec["output_shape"] == [1]
    np.testing.assert_array_equal(rec["np_tensor"], np.full(1, 0.5, np.float32))


def reversed_chain(n):
    """n Relu nodes, each reading the next one, stored after it, and the input last."""
    g = graph_mmdnn.GraphDef()
    for k in range(n):
        ir_node(g, "r%d" % k, "Relu", ["r%d" % (k + 1)])
    ir_node(g, "r%d" % n, "DataInput", shapes=[[1, 4]])
    return g


def test_long_chain_imported_on_demand_is_no_cycle():
    """Each node reads the next one, stored after it: every producer is imported
    on demand, inside its consumer's import."""
    n = 2000
    graph, inputs, outputs = MMdnnImporter(reversed_chain(n)).run()
    assert graph.number_of_nodes() == n + 1
    assert list(graph.nodes)[:2] == ["r%d" % n, "r%d" % (n - 1)] and outputs == ["r0"]


def test_chain_deeper_than_the_stack_allows_is_refused():
    g = reversed_chain(20000)
    with pytest.raises(ValueError, match="^MMdnn IR graph nests [0-9]+ producers imported ahead of their consumers, "
                                         "too deep for the stack, at node r[0-9]+: store the nodes in dependency order$"):
        MMdnnImporter(g).run()


def test_cycle_is_still_refused():
    g = graph_mmdnn.GraphDef()
    ir_node(g, "a", "Relu", ["b"])
    ir_node(g, "b", "Relu", ["c"])
    ir_node(g, "c", "Relu", ["a"])
    with pytest.raises(ValueError, match=r"^MMdnn IR graph given in memory, node 'b' \(Relu\): the node reads its own "
                                         r"output, through its inputs \(a cycle\)$"):
        MMdnnImporter(g).run()


@pytest.mark.parametrize("array", ["abc", 1.5, [1.0, 2.0], None])
def test_add_weight_takes_arrays_only(array):
    r = MMdnnImporter(graph_mmdnn.GraphDef())
    with pytest.raises(TypeError, match="^weight_tensor must be a NumPy array, not "):
        r.add_weight("w", array, "conv")
    assert r.nxgraph.number_of_nodes() == 0


@pytest.fixture
def nnef_reader(tmp_path):
    path = tmp_path / "tiny.nnef"
    path.write_text("version 1.0;\ngraph tiny( t ) -> ( u )\n{\n    t = external<scalar>(shape = [1, 4]);\n"
                    "    u = relu(t);\n}\n")
    r = NNEFImporter(str(path), "nhwc")
    r.nxgraph.clear()
    return r


def test_nnef_concat_extent_that_overflows_is_refused(nnef_reader):
    big = 2 ** 63 - 1
    for name in ("a", "b"):
        nnef_reader.nxgraph.add_node(name, op="external", output_shape=[1, big, 1, 1])
    with pytest.raises(ShapePropagationError) as err:
        nnef_reader.import_concat(nnef_op("concat", {"values": ["a", "b"]}, {"value": "c"}, {"axis": 1}))
    assert str(err.value.__context__) == "The concat extent along axis 1 overflows 64-bit integers"


@pytest.mark.parametrize("call,message", [
    (lambda r: r.import_reshape(nnef_op("reshape", {"input": "t"}, {"output": "o"},
                                        {"shape": [1, 2 ** 70], "axis_start": 0, "axis_count": -1})),
     "^the attribute 'shape' of NNEF operation reshape holds an integer out of the int64 range$"),
    (lambda r: r.import_add(nnef_op("add", {"x": "t", "y": 2 ** 64}, {"z": "o"})),
     "^the input 'y' of NNEF operation add holds an integer out of the int64 range$"),
    (lambda r: r.sample_error_check([1, 2 ** 70], [1, 4], "n", "t"),
     "^output_shape holds an integer out of the int64 range$"),
    (lambda r: MMdnnImporter.get_dnn_node_input(types.SimpleNamespace(name="n", input=["a"]), 2 ** 64),
     "^idx holds an integer out of the int64 range$"),
    (lambda r: MMdnnImporter.get_output_shape(types.SimpleNamespace(name="n", input=["a"]), -2 ** 70),
     "^shape_idx holds an integer out of the int64 range$"),
])
def test_integers_beyond_64_bits_are_refused_by_name(nnef_reader, call, message):
    nnef_reader.nxgraph.add_node("t", op="external", output_shape=[1, 4])
    with pytest.raises(ValueError, match=message):
        call(nnef_reader)


# --- what a plug-in handler takes over --------------------------------------------------------

HALVE = """version 1.0;
extension KHR_enable_fragment_definitions;

fragment halve( input: tensor<scalar> ) -> ( output: tensor<scalar> )
{
    output = max_pool(input, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);
}

graph g( x ) -> ( y )
{
    x = external<scalar>(shape = [1, 3, 8, 4]);
    h = halve(x);
    y = halve(h);
}
"""


def test_a_plugin_handler_wins_over_the_fragment_it_handles(tmp_path):
    path = tmp_path / "halve.nnef"
    path.write_text(HALVE)
    # Without a handler for it the fragment is expanded into what it is made of.
    graph, _, _ = NNEFImporter(str(path), "nchw").run()
    assert [graph.nodes[n]["op"] for n in graph] == ["external", "max_pool", "max_pool"]

    expanded = nnef.load_graph(str(path), lowered=["halve"])
    nnef.infer_shapes(expanded)
    seen = []

    class Plugin:
        def __init__(self, rd):
            self.rd = rd

        def import_halve(self, op):
            src, out = op.inputs["input"], op.outputs["output"]
            shape = self.rd.graph.tensors[out].shape
            seen.append((op.name, src, out, shape))
            self.rd.nxgraph.add_node(out, op="relu", x=src, output_shape=list(shape))
            self.rd.nxgraph.add_edge(src, out)

    r = NNEFImporter(str(path), "nchw", user_ops=[plugin(Plugin)])
    assert [o.name for o in r.graph.operations] == ["external", "halve", "halve"]
    graph, _, outputs = r.run()
    # the plug-in sees each operation whole, its result shaped as the fragment's body shapes it
    assert seen == [("halve", "x", "h", expanded.tensors["h"].shape), ("halve", "h", "y", expanded.tensors["y"].shape)]
    assert [graph.nodes[n]["op"] for n in graph] == ["external", "relu", "relu"] and outputs == ["y"]


def skipping(op_name):
    """A plug-in whose handler for `op_name` adds nothing."""
    cls = type("Skipping", (), {"__init__": lambda self, rd: None, "import_" + op_name: lambda self, op: None})
    return plugin(cls)


MMDNN_CNN = os.path.join(FIXTURES, "mmdnn", "small_cnn")
NNEF_UNSUPPORTED = os.path.join(FIXTURES, "nnef", "unsupported.nnef")


PLUGIN = ("the reader plug-in test_reader_plugins (user_ops)", "a reader plug-in must add a layer for each result of "
          "an operation it handles")
# A reader subclass's handler replaces the reader's own, and is named as a plug-in is.
SUBCLASS = ("the handler import_{op} of Skipping, which replaces the reader's own,", "a handler must add a layer for "
            "each result of an operation it handles")


@pytest.mark.parametrize("by, model, op_name, missing, handled", [
    # read by the reader's own handler, by its stand-in for an operation it does not know, or listed as an output
    (PLUGIN, NNEF_ELTWISE, "relu", "act", "operation relu that gives it without adding it, and mul 'scaled' reads it"),
    (PLUGIN, NNEF_UNSUPPORTED, "external", "data", "operation external that gives it without adding it, and "
                                                   "local_response_normalization 'norm' reads it"),
    (PLUGIN, NNEF_ELTWISE, "softmax", "prob", "operation softmax that gives it without adding it, and the graph lists "
                                              "it as an output"),
    # read through an import on demand, which would take the reader's own handler or a stand-in instead
    (PLUGIN, MMDNN_CNN, "Relu", "relu", "IR node 'relu' (Relu) that gives it without adding it, and IR node 'pool' "
                                        "(Pool) reads it"),
    (PLUGIN, MMDNN_ELTWISE, "MyCustomOp", "custom/op", "IR node 'custom/op' (MyCustomOp) that gives it without adding "
                                                       "it, and IR node 'out/id' (Identity) reads it"),
    # an output that would be lost
    (PLUGIN, MMDNN_CNN, "Softmax", "prob", "IR node 'prob' (Softmax) that gives it without adding it, and the model "
                                           "would have it as an output"),
    (SUBCLASS, NNEF_ELTWISE, "relu", "act", "operation relu that gives it without adding it, and mul 'scaled' reads "
                                            "it"),
    (SUBCLASS, NNEF_ELTWISE, "softmax", "prob", "operation softmax that gives it without adding it, and the graph "
                                                "lists it as an output"),
    (SUBCLASS, MMDNN_CNN, "Relu", "relu", "IR node 'relu' (Relu) that gives it without adding it, and IR node 'pool' "
                                          "(Pool) reads it"),
    # imported on demand, ahead of the node that reads it, by the subclass's handler again
    (SUBCLASS, MMDNN_ELTWISE, "Exp", "late", "IR node 'late' (Exp) that gives it without adding it, and IR node "
                                             "'sum' (Add) reads it"),
    (SUBCLASS, MMDNN_CNN, "Softmax", "prob", "IR node 'prob' (Softmax) that gives it without adding it, and the "
                                             "model would have it as an output"),
], ids=["nnef-read", "nnef-read-by-stand-in", "nnef-output", "mmdnn-read-on-demand", "mmdnn-read-by-stand-in",
        "mmdnn-output", "subclass-nnef-read", "subclass-nnef-output", "subclass-mmdnn-read",
        "subclass-mmdnn-read-on-demand", "subclass-mmdnn-output"])
def test_a_plugin_handler_that_adds_no_layer_is_named(by, model, op_name, missing, handled):
    nnef_model = model.endswith(("nnef", "eltwise"))
    if by is SUBCLASS:
        reader = type("Skipping", (NNEFImporter if nnef_model else MMdnnImporter,),
                      {"import_" + op_name: lambda self, op: None})
        reader = reader(model, "nchw") if nnef_model else reader(model)
    elif nnef_model:
        reader = NNEFImporter(model, "nchw", user_ops=[skipping(op_name)])
    else:
        reader = MMdnnImporter(model, user_ops=[skipping(op_name)])
    with pytest.raises(KeyError) as err:
        reader.run()
    who, rule = by
    assert err.value.args[0] == (f"layer '{missing}' is not in the model: {who.format(op=op_name)} handled the "
                                 f"{handled}; {rule}")


def test_a_plugin_may_leave_out_a_node_nothing_reads():
    # A node that reads nothing and that nothing reads has no layer to lose.
    g = input_graph()
    ir_node(g, "idle", "NoOp")
    _, inputs, outputs = MMdnnImporter(g, user_ops=[skipping("NoOp")]).run()
    assert inputs == ["data"] and outputs == ["act"]
