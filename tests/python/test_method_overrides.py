"""Methods called by name: a subclass of the writer or of a reader, or an attribute
set on one object, replaces the method the binding defines, and the code that
calls it by name runs the replacement (the writer's export_<kind>, memory_map and
its two placements; the TFLite dispatch's import_<OP>; the ONNX handlers'
import_binary and import_unary)."""

import os

import numpy as np
import pytest
from onnx import helper

from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.onnx_frontend import ONNXImporter
from orvane_ovm.tflite_frontend import TFLiteImporter

from writer_support import decode_model, make_optimizer

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
F32 = np.float32


def small_model():
    """x -> relu -> out, with a constant added: layers the writer plans and writes."""
    nodes = [("x", dict(op="external", output_shape=[1, 4, 4, 8], datatype=F32)),
             ("c", dict(op="constant", output_shape=[8], np_tensor=np.ones(8, F32))),
             ("r", dict(op="relu", x="x", output_shape=[1, 4, 4, 8])),
             ("out", dict(op="add", x="r", y="c", output_shape=[1, 4, 4, 8]))]
    return make_optimizer(nodes, [("x", "r"), ("r", "out"), ("c", "out")], inputs=["x"], outputs=["out"])


def layer_names(buf):
    return [l["name"] for l in decode_model(buf)["layers"]]


# --- the writer ---------------------------------------------------------------------------


class Recording(OrvaneExporter):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def export_relu(self, builder, graph, layers, name, node, alt_name=None):
        self.calls.append(("export_relu", name))
        return super().export_relu(builder, graph, layers, name, node, alt_name)

    def greedy_step_map(self, layer_steps, layer_blocks, total_blocks):
        self.calls.append(("greedy_step_map", len(layer_steps), sorted(layer_blocks), total_blocks))
        plan = super().greedy_step_map(layer_steps, layer_blocks, total_blocks)
        return {name: start + 5 for name, start in plan.items()}

    def largest_first_map(self, layer_steps, layer_blocks, total_blocks):
        self.calls.append(("largest_first_map", len(layer_steps)))
        return super().largest_first_map(layer_steps, layer_blocks, total_blocks)


@pytest.mark.parametrize("opt_map", [True, False])
def test_writer_subclass_overrides_run(opt_map, capsys):
    plain = decode_model(OrvaneExporter(small_model(), "m", opt_map=opt_map).run())
    w = Recording(small_model(), "m", opt_map=opt_map)
    got = decode_model(w.run())
    assert ("export_relu", "r") in w.calls
    greedy = [c for c in w.calls if c[0] == "greedy_step_map"]
    assert greedy == [("greedy_step_map", 3, ["out", "r", "x"], greedy[0][3])]
    assert [c[0] for c in w.calls if c[0] == "largest_first_map"] == (["largest_first_map"] if opt_map else [])
    # the greedy plan moved up by 5 blocks is the plan written (largest-first needs fewer)
    if not opt_map:
        assert got["block_count"] == plain["block_count"] + 5
    assert [l["name"] for l in got["layers"]] == [l["name"] for l in plain["layers"]]


def test_writer_memory_map_override_and_instance_attribute(capsys):
    calls = []

    class Planner(OrvaneExporter):
        def memory_map(self, graph, block_size, opt_map, save_map, save_layers):
            calls.append((sorted(graph.nodes), block_size, opt_map, save_map, save_layers))
            return 7

    assert decode_model(Planner(small_model(), "m", save_layers=["r"]).run())["block_count"] == 7
    assert calls == [(["c", "out", "r", "x"], 1024, True, None, ["r"])]

    # an attribute of the object itself replaces the method too
    w = OrvaneExporter(small_model(), "m", mem_map=False)
    seen = []
    w.export_relu = lambda builder, graph, layers, name, node, alt_name=None: seen.append(name) or \
        OrvaneExporter.export_relu(w, builder, graph, layers, name, node, alt_name)
    assert layer_names(w.run()) == layer_names(OrvaneExporter(small_model(), "m", mem_map=False).run())
    assert seen == ["r"]


def test_writer_run_calls_overriding_validate_model_and_add_copy(capsys):
    calls = []

    class Steps(OrvaneExporter):
        def add_copy(self):
            calls.append("add_copy")
            super().add_copy()

        def validate_model(self):
            calls.append(("validate_model", self.graph.ox_nx_graph.nodes["x"]["op"]))
            super().validate_model()

    saved = []
    w = Steps(small_model(), "m", save_layers=saved, copy_layers=[("r", "x")])
    layers = decode_model(w.run())["layers"]
    # validation runs once, after the copy step turned the target into a variable
    assert calls == ["add_copy", ("validate_model", "variable")]
    assert saved == ["x"]
    assert [l["name"] for l in layers if l["name"] in ("x", "ov_r_copy")] == ["x", "ov_r_copy"]

    # a replacement that refuses stops the run with its own error
    class Refusing(OrvaneExporter):
        def validate_model(self):
            raise ValueError("my own check")

    with pytest.raises(ValueError, match="^my own check$"):
        Refusing(small_model(), "m").run()


def test_writer_plugin_still_wins_over_the_subclass(capsys):
    import types

    class Plugin:
        def __init__(self, writer):
            self.writer = writer

        def export_relu(self, builder, graph, layers, name, node, alt_name=None):
            self.writer.calls.append(("plugin", name))
            return OrvaneExporter.export_relu(self.writer, builder, graph, layers, name, node, alt_name)

    w = Recording(small_model(), "m", mem_map=False, user_ops=[types.SimpleNamespace(OrvaneExporter=Plugin)])
    w.run()
    assert ("plugin", "r") in w.calls and ("export_relu", "r") not in w.calls


def test_writer_subclass_may_add_a_writer_for_a_new_kind(capsys):
    class WithSoftsign(OrvaneExporter):
        def export_softsign(self, builder, graph, layers, name, node, alt_name=None):
            node = dict(node, op="relu")
            return self.export_relu(builder, graph, layers, name, node, alt_name)

    opt = small_model()
    opt.ox_nx_graph.nodes["r"]["op"] = "softsign"
    # without a writer the layer is left out, and the run names its kind
    with pytest.raises(ValueError, match=r"cannot write: softsign \(layer r\)$"):
        OrvaneExporter(opt, "m", mem_map=False).run()
    assert layer_names(WithSoftsign(opt, "m", mem_map=False).run()) == ["x", "c", "r", "out"]


def test_placement_that_leaves_a_layer_out_is_refused(capsys):
    class Partial(OrvaneExporter):
        def greedy_step_map(self, layer_steps, layer_blocks, total_blocks):
            return {"x": 0}

    with pytest.raises(ValueError, match="^greedy_step_map gave no start block for layer 'r'$"):
        Partial(small_model(), "m", opt_map=False).run()


def test_memory_map_called_from_python_uses_the_overriding_placements(capsys):
    w = Recording(small_model(), "m")
    count = w.memory_map(w.graph.ox_nx_graph, 1024, False, None, [])
    assert [c[0] for c in w.calls] == ["greedy_step_map"]
    assert count == OrvaneExporter(small_model(), "m").memory_map(small_model().ox_nx_graph, 1024, False, None, []) + 5


# --- the readers --------------------------------------------------------------------------


def test_tflite_dispatch_calls_a_subclass_handler(capsys):
    path = os.path.join(FIXTURES, "tflite", "arith_float.tflite")

    class Mine(TFLiteImporter):
        seen = []

        def import_ADD(self, operator):
            self.seen.append(self.opcode_dict[operator.OpcodeIndex()])
            super().import_ADD(operator)

    plain = TFLiteImporter(path).run()
    mine = Mine(path).run()
    assert Mine.seen and set(Mine.seen) == {"ADD"}
    assert list(mine[0].nodes) == list(plain[0].nodes)


def onnx_adds():
    x = helper.make_tensor_value_info("x", 1, [1, 3, 4, 4])
    y = helper.make_tensor_value_info("y", 1, [1, 3, 4, 4])
    nodes = [helper.make_node("Add", ["x", "x"], ["s"]), helper.make_node("Relu", ["s"], ["r"]),
             helper.make_node("Mul", ["r", "x"], ["y"])]
    return helper.make_model(helper.make_graph(nodes, "g", [x], [y])).SerializeToString()


def test_onnx_handlers_call_the_generic_ones_by_name(capsys):
    class Mine(ONNXImporter):
        def __init__(self, *args):
            super().__init__(*args)
            self.calls = []

        def import_binary(self, node, op):
            self.calls.append(("binary", node.op_type, op))
            super().import_binary(node, op)

        def import_unary(self, node, op):
            self.calls.append(("unary", node.op_type, op))
            super().import_unary(node, op)

    r = Mine(onnx_adds())
    g, _, _ = r.run()
    assert r.calls == [("binary", "Add", "add"), ("unary", "Relu", "relu"), ("binary", "Mul", "mul")]
    assert list(g.nodes) == list(ONNXImporter(onnx_adds()).run()[0].nodes)
    # a handler called from Python goes the same way
    r.calls.clear()
    r.import_Add(helper.make_node("Add", ["x", "x"], ["s2"]))
    assert r.calls == [("binary", "Add", "add")] and "s2" in r.nxgraph


def test_onnx_dispatch_calls_a_handler_set_on_the_object(capsys):
    r = ONNXImporter(onnx_adds())
    seen = []
    own = r.import_Relu
    r.import_Relu = lambda node: seen.append(node.output[0]) or own(node)
    r.run()
    assert seen == ["r"]


def test_mmdnn_reader_calls_a_subclass_handler_in_dispatch_and_on_demand(capsys):
    from orvane_ovm.mmdnn_frontend import MMdnnImporter

    eltwise = os.path.join(FIXTURES, "mmdnn", "elementwise")

    class Mine(MMdnnImporter):
        def __init__(self, *args, **kwargs):
            self.calls = []
            super().__init__(*args, **kwargs)

        def import_Exp(self, node):
            self.calls.append(node.name)
            super().import_Exp(node)

    r = Mine(eltwise)
    g, _, _ = r.run()
    # "late" is imported on demand by its consumer, then dispatched in its turn
    assert r.calls == ["late", "late"]
    plain = MMdnnImporter(eltwise).run()[0]
    assert [(n, dict(g.nodes[n])) for n in g.nodes] == [(n, dict(plain.nodes[n])) for n in plain.nodes]


def test_nnef_reader_calls_a_subclass_handler(capsys):
    from orvane_ovm.nnef_frontend import NNEFImporter

    class Mine(NNEFImporter):
        seen = []

        def import_relu(self, operation):
            self.seen.append(operation.name)
            self.nxgraph.add_node(operation.outputs["y"], op="tanh", x=operation.inputs["x"],
                                  output_shape=list(self.nxgraph.nodes[operation.inputs["x"]]["output_shape"]))
            self.nxgraph.add_edge(operation.inputs["x"], operation.outputs["y"])

    g, _, _ = Mine(os.path.join(FIXTURES, "nnef", "eltwise"), "nhwc").run()
    assert Mine.seen and set(Mine.seen) == {"relu"}
    assert {g.nodes[n]["op"] for n in g.nodes} >= {"tanh"}
