"""Models of the kinds other projects ship, made by TensorFlow's converter and
onnx.helper (tests/fixtures/failures): each converts with the full pipeline and the
writer, or stops with one error that names the cause, through the API and through
ovm-convert alike."""

import os
import subprocess
import sys
import types

import pytest

from orvane_ovm import cli
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "failures")
UNSUPPORTED = "the model uses operators this converter does not support: "
GRAPH_INPUT = " is a graph input, not a constant; it must be an initializer (or folded to one)"


def fixture(name):
    return os.path.join(FIXTURES, name)


CASES = [
    # name, optimizer options, error text (None: converts)
    ("sparse_dense.tflite", {},
     "tensor 'StatefulPartitionedCall_1:01' is stored sparse: sparse tensor storage is not supported; "
     "convert the model without sparsity so that its weights are stored dense"),
    ("custom_op.tflite", {}, UNSUPPORTED + "CUSTOM (BesselI1e)"),
    ("custom_output.tflite", {}, UNSUPPORTED + "CUSTOM (BesselI1e); the model output 'Identity' has no layer"),
    ("resource_variables.tflite", {}, UNSUPPORTED + "VAR_HANDLE, READ_VARIABLE"),
    # A default gives way to the extents the model states, given or not: passing the built-in one is
    # leaving it out.
    ("nchw_symbolic.onnx", {}, None),
    ("nchw_symbolic.onnx", {"default_shape": [1, 224, 224, 3]}, None),
    ("nchw_symbolic.onnx", {"default_shape": [1, 3, 224, 224]}, None),
    ("unsupported_op.onnx", {}, UNSUPPORTED + "Erf, HardSigmoid"),
    ("unsupported_output.onnx", {}, UNSUPPORTED + "Erf; the model output 'y' has no layer"),
    # The NNEF fallback stands in for the result `output` alone.
    ("pool_index.nnef", {}, UNSUPPORTED + "max_pool_with_index (layer p)"),
    ("select.nnef", {}, UNSUPPORTED + "gt (layer c), select (layer y)"),
    ("sin_cos.nnef", {}, UNSUPPORTED + "tile (layer t), sin (layer s), cos (layer y)"),
    # Every unsupported operator of the model, also those after the one that stops it.
    ("unsupported_spread.tflite", {}, UNSUPPORTED + "REDUCE_MIN, MIRROR_PAD, SELECT_V2"),
    ("unsupported_spread.onnx", {}, UNSUPPORTED + "ReduceMax, ReduceMin"),
    # The MMdnn and NNEF readers stand a pass-through layer in for each unsupported
    # operator and go on; the conversion names every stand-in and its layer, also
    # where the shapes fit and nothing else fails.
    ("../mmdnn/elementwise", {},
     UNSUPPORTED + "Placeholder (layer input), Placeholder (layer w), MyCustomOp (layer out_id)"),
    ("../mmdnn/passthrough_stand_in", {}, UNSUPPORTED + "LRN (layer norm)"),
    ("stand_ins.nnef", {}, UNSUPPORTED + "tile (layer t), local_response_normalization (layer n)"),
    # A refusal of something else keeps its text first; the stand-ins follow.
    ("../nnef/unsupported.nnef", {}, "the model has layer kinds this converter cannot write: min (layer low_min), "
     "max (layer low); min and max come from clamp low, whose bounds are not 0 and 6 in every element: the file "
     "holds a clamp only as relu6, with those bounds; " + UNSUPPORTED + "local_response_normalization (layer norm)"),
    # A layer kind the reader makes but the writer cannot write, at the output.
    ("l2_normalization.tflite", {},
     "the model has layer kinds this converter cannot write: l2_normalization (layer StatefulPartitionedCall_1:0)"),
    # Parameters given as graph inputs: which parameter of which node, and why.
    ("param_batchnorm.onnx", {},
     "batch_normalization layer 'y': its mean 'mean' is a graph input, not a constant; its variance 'var' is a "
     "graph input, not a constant; its scale 's' is a graph input, not a constant; its offset 'bias' is a graph "
     "input, not a constant; the parameters must be constants in the model (initializers, or folded to them)"),
    ("param_pad.onnx", {}, "'{path}': Pad node 'y': the parameter pads ('pads')" + GRAPH_INPUT),
    ("param_resize.onnx", {}, "'{path}': Resize node 'Y': the parameter scales ('scales')" + GRAPH_INPUT),
    ("param_quantize.onnx", {},
     "Cannot retrieve zero point for node y. The zero point 'y_zero_point'" + GRAPH_INPUT),
    ("param_conv.onnx", {}, "'{path}': Conv node 'y': its filter 'W'" + GRAPH_INPUT),
    ("param_slice.onnx", {}, "'{path}': Slice node 'y': the parameter starts ('starts')" + GRAPH_INPUT +
     "; the parameter ends ('ends')" + GRAPH_INPUT + "; the model output 'y' has no layer"),
    # A default that contradicts stated extents keeps them and fills the open ones, as the built-in
    # default does.
    ("open_width_1x64.onnx", {"default_shape": [1, 224, 224, 3]}, None),
    ("open_width_1x64.onnx", {"default_shape": [1, 1, 64, 224]}, None),
    ("open_width_1x64.onnx", {}, None),
    ("open_width_3x48.onnx", {"default_shape": [1, 224, 224, 3]}, None),
    ("open_width_3x48.onnx", {"default_shape": [1, 3, 48, 224]}, None),
    ("open_width_3x48.onnx", {}, None),
    # An Expand target with an open extent: where it comes from, and what can fix it. An open batch is
    # filled as the input is read, so a target computed from it holds none.
    ("expand_open_batch.onnx", {}, None),
    ("expand_open_batch.onnx", {"default_shape": [1, 3, 1, 1]}, None),
    ("expand_open_sequence.onnx", {}, None),
    ("expand_computed.onnx", {},
     "'{path}': Expand node 'y': the target shape holds the extent -1; the target is computed inside the model, "
     "and default_shape cannot change it"),
]


@pytest.mark.parametrize("name,options,error", CASES, ids=[c[0] + str(c[1]) for c in CASES])
def test_converts_or_names_the_cause(name, options, error):
    path = fixture(name)
    if error is None:
        data = OrvaneExporter(OrvaneOptimizer(path, **options), "net").run()
        assert data[4:8] == b"OVMx"
        return
    with pytest.raises(ValueError) as failure:
        OrvaneExporter(OrvaneOptimizer(path, **options), "net").run()
    assert str(failure.value) == error.format(path=path)


@pytest.mark.parametrize("name,options,error", [c for c in CASES if c[2]], ids=[c[0] for c in CASES if c[2]])
def test_command_prints_the_cause_on_one_line(name, options, error, tmp_path, capsys):
    path = fixture(name)
    out = tmp_path / "out.ovm"
    given = ["--default-shape", *map(str, options["default_shape"])] if "default_shape" in options else []
    assert cli.main([path, "-o", str(out), *given]) == 1
    # On the command line the option that sets the default shape is named.
    error = error.format(path=path).replace("default_shape", "--default-shape")
    assert capsys.readouterr().err == "ovm-convert: error: ValueError: %s\n" % error
    assert not out.exists() and os.listdir(tmp_path) == []


def _raising_writer_plugin(error):
    class Plugin:
        def __init__(self, writer):
            pass

        def export_external(self, *args, **kwargs):
            raise error

    return types.SimpleNamespace(OrvaneExporter=Plugin)


@pytest.mark.parametrize("prefix", ["passthrough_stand_in", "small_cnn"])
def test_a_plugins_own_error_passes_unchanged(prefix):
    # Only failures of the converter's own code are put down to the stand-ins: a
    # user's pass or writer plug-in keeps its error's type and text.
    path = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn", prefix)
    opt = OrvaneOptimizer(path)

    def failing_pass():
        raise IndexError("list index out of range")

    opt.const_unary_binary_optimization = failing_pass
    with pytest.raises(IndexError) as failure:
        OrvaneExporter(opt, "net").run()
    assert str(failure.value) == "list index out of range"
    with pytest.raises(KeyError) as failure:
        OrvaneExporter(OrvaneOptimizer(path), "net", user_ops=[_raising_writer_plugin(KeyError("my plugin key"))]).run()
    assert failure.value.args == ("my plugin key",)


def test_a_stand_in_replaced_before_the_passes_converts(tmp_path):
    # A plug-in may still put a layer of its own in the stand-in's place.
    opt = OrvaneOptimizer(os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn", "passthrough_stand_in"))
    opt.ox_nx_graph.nodes["norm"]["op"] = "relu"
    opt.ox_nx_graph.nodes["norm"]["x"] = opt.ox_nx_graph.nodes["norm"]["input"]
    assert OrvaneExporter(opt, "net").run()[4:8] == b"OVMx"


def test_stand_ins_are_named_in_model_order(tmp_path):
    # "use" imports OpB on demand before OpA's turn; the error keeps the file's order.
    from orvane_ovm.mmdnn_frontend import graph_mmdnn

    g = graph_mmdnn.GraphDef()
    for name, op, inputs in (("x", "DataInput", []), ("use", "Add", ["x", "later"]), ("first", "OpA", ["x"]),
                             ("later", "OpB", []), ("again", "OpA", ["use"])):
        n = g.node.add(name=name, op=op, input=inputs)
        n.attr["_output_shapes"].list.shape.add().dim.add().size = 4
    (tmp_path / "model.pb").write_bytes(g.SerializeToString())
    with pytest.raises(ValueError) as failure:
        OrvaneExporter(OrvaneOptimizer(str(tmp_path / "model")), "net").run()
    assert str(failure.value) == UNSUPPORTED + "OpA (layer first), OpB (layer later), OpA (layer again)"


def test_command_takes_an_mmdnn_path_prefix(tmp_path, capsys):
    # model.pb and model.npy are named by their prefix, as the optimizer takes them.
    prefix = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn", "small_cnn")
    out = tmp_path / "out.ovm"
    assert cli.main([prefix, "-o", str(out)]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "Wrote %s" % out
    assert out.read_bytes()[4:8] == b"OVMx"
    assert cli.main([prefix + "_missing", "-o", str(out)]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: model not found: %s_missing\n" % prefix


def test_command_in_its_own_process_shows_no_traceback(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "orvane_ovm.cli", fixture("resource_variables.tflite"),
                           "-o", str(tmp_path / "out.ovm")], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1
    assert proc.stderr == "ovm-convert: error: ValueError: " + UNSUPPORTED + "VAR_HANDLE, READ_VARIABLE\n"
    assert "Operation VAR_HANDLE not supported" in proc.stdout.splitlines()


# --- ONNX inputs under the default shape -------------------------------------------------


def onnx_input_model(extents):
    import onnx
    from onnx import TensorProto, helper

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, extents)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, extents)
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()


@pytest.mark.parametrize("extents,default,result", [
    # the default agrees with every stated extent: taken as it stands
    (["N", 3, "H", "W"], [1, 3, 224, 224], [1, 3, 224, 224]),
    ([1, "H", "W", 3], [1, 224, 224, 3], [1, 224, 224, 3]),
    (["N", "C", 8], [1, 4, 8], [1, 4, 8]),
    # a default fills an unknown batch too, given or not (the built-in one with the batch substitution's 1)
    (["N", 3, 8, 8], [2, 3, 8, 8], [2, 3, 8, 8]),
    (["N", 3, 8, 8], None, [1, 3, 8, 8]),
    # the built-in default fills only what the model leaves open
    ([1, 3, "H", "W"], None, [1, 3, 224, 224]),
    (["N", "H", "W", 3], None, [1, 224, 224, 3]),
    # another rank: the batch, and the batch substitution for the next open extent
    (["N", "C", 8], None, [1, 1, 8]),
    (["N", 3, "H"], [1, 224, 224, 3], [1, 3, 1]),
    # a default in another axis order goes to the input's own batch, channel and image axes
    ([-1, 3, -1, -1], [1, 224, 224, 3], [1, 3, 224, 224]),
    ([1, -1, -1, 3], [1, 3, 96, 96], [1, 96, 96, 3]),
    # contradictions: the stated extents are kept, and a warning names the default and the shape converted
    ([2, 3, "H", "W"], [1, 3, 224, 224], [2, 3, 224, 224]),
    (["N", 3, 8, 8], [1, 224, 224, 3], [1, 3, 8, 8]),
    (["N", 80, "T"], [1, 224, 224], [1, 80, 224]),
])
def test_default_shape_only_where_it_fits(extents, default, result):
    from orvane_ovm.onnx_frontend import ONNXImporter

    reader = ONNXImporter(onnx_input_model(extents), default_shape=default)
    graph, inputs, _ = reader.run()
    assert inputs == ["x"] and graph.nodes["x"]["output_shape"] == result


@pytest.mark.parametrize("begin,end,step", [(3, -(1 << 63), -(1 << 63)), (-(1 << 63), (1 << 63) - 1, (1 << 63) - 1)])
def test_a_value_no_field_can_hold_names_its_layer(tmp_path, begin, end, step):
    # ONNX's own extremes for a slice: the layer keeps the step as given.
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    consts = [numpy_helper.from_array(np.array([v], np.int64), n)
              for n, v in (("b", begin), ("e", end), ("a", 1), ("s", step))]
    graph = helper.make_graph([helper.make_node("Slice", ["x", "b", "e", "a", "s"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], initializer=consts)
    path = str(tmp_path / "slice.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    optimizer = OrvaneOptimizer(path)
    optimizer.optimize()
    with pytest.raises(ValueError) as failure:
        OrvaneExporter(optimizer, "m").run()
    assert str(failure.value) == ("bad number %d for type int32 (shape) in layer y (slice); the model gives this "
                                  "layer a value the OVM file cannot hold" % step)
