"""ONNX models the converter cannot read or convert, made by onnx.helper: each
stops at once with one error that names the tensor or node and the cause,
instead of a bare lookup error, a blame on a later node or on the written file."""

import numpy as np
import pytest

from orvane_ovm.optimizer import OrvaneOptimizer

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

N = helper.make_node
NOT_READ = "which the converter does not read"


def save(tmp_path, nodes, inputs, outputs, initializers=(), value_info=()):
    graph = helper.make_graph(nodes, "g", list(inputs), list(outputs), list(initializers), value_info=list(value_info))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    return path


def refusal(path):
    with pytest.raises(ValueError) as e:
        OrvaneOptimizer(path)
    return str(e.value)


def value(name, elem_type, shape):
    return helper.make_tensor_value_info(name, elem_type, shape)


# --- element types ----------------------------------------------------------------------------

# Numbers of the ONNX element-type enumeration the converter has no element type for.
UNREAD_TYPES = [(0, "of no element type (undefined)"), (16, "bfloat16"), (17, "float8e4m3fn"),
                (18, "float8e4m3fnuz"), (19, "float8e5m2"), (20, "float8e5m2fnuz"), (21, "uint4"), (22, "int4"),
                (23, "float4e2m1"), (99, "of the unknown element type 99")]


@pytest.mark.parametrize("code, text", UNREAD_TYPES)
def test_an_input_of_an_unread_type_is_named(tmp_path, code, text):
    path = save(tmp_path, [N("Relu", ["x"], ["y"])], [value("x", code, [1, 4])],
                [value("y", TensorProto.FLOAT, [1, 4])])
    assert refusal(path) == "'%s': input 'x' is %s, %s" % (path, text, NOT_READ)


def bfloat16_tensor(name, dims):
    return helper.make_tensor(name, TensorProto.BFLOAT16, dims, np.ones(int(np.prod(dims)), np.float32).tolist())


F, BF16 = TensorProto.FLOAT, TensorProto.BFLOAT16
X = value("x", F, [1, 4])
TYPE_CASES = [
    # name, nodes, outputs, initializers, value_info, message after the path
    ("initializer", [N("Add", ["x", "w"], ["y"])], [value("y", F, [1, 4])], [bfloat16_tensor("w", [1, 4])], [],
     "initializer 'w' is bfloat16"),
    ("output", [N("Relu", ["x"], ["y"])], [value("y", TensorProto.FLOAT8E5M2, [1, 4])], [], [],
     "output 'y' is float8e5m2"),
    ("value", [N("Relu", ["x"], ["r"]), N("Relu", ["r"], ["y"])], [value("y", F, [1, 4])], [],
     [value("r", TensorProto.INT4, [1, 4])], "value 'r' is int4"),
    # An output of no stated type says nothing: the Cast names its own.
    ("cast", [N("Cast", ["x"], ["y"], to=BF16)], [value("y", 0, None)], [], [],
     "Cast node 'y': its \"to\" type is bfloat16"),
    ("constant", [N("Constant", [], ["c"], value=bfloat16_tensor("v", [1, 4])), N("Add", ["x", "c"], ["y"])],
     [value("y", F, [1, 4])], [], [], "the value of Constant 'c' is bfloat16"),
    ("constant_of_shape", [N("ConstantOfShape", ["s"], ["c"], value=bfloat16_tensor("v", [1])),
                           N("Add", ["x", "c"], ["y"])],
     [value("y", F, [1, 4])], [numpy_helper.from_array(np.array([1, 4], np.int64), "s")], [],
     "ConstantOfShape node 'c': its \"value\" is bfloat16"),
]


@pytest.mark.parametrize("name, nodes, outputs, inits, infos, message", TYPE_CASES, ids=[c[0] for c in TYPE_CASES])
def test_a_tensor_of_an_unread_type_is_named(tmp_path, name, nodes, outputs, inits, infos, message):
    path = save(tmp_path, nodes, [X], outputs, inits, infos)
    assert refusal(path) == "'%s': %s, %s" % (path, message, NOT_READ)


def test_unread_types_outside_the_import_pass(tmp_path):
    # A value the trimmed import does not keep, and an unstated output type,
    # refuse nothing.
    path = save(tmp_path, [N("Relu", ["x"], ["r"]), N("Cast", ["r"], ["y"], to=BF16)], [X],
                [value("y", 0, None)], value_info=[value("y", BF16, [1, 4])])
    r = OrvaneOptimizer(path, subgraph_names=[["x"], ["r"]])
    assert list(r.ox_nx_graph.nodes) == ["x", "r"]


# --- Gather -----------------------------------------------------------------------------------

GRAPH_INPUT = "is a graph input, not a constant; it must be an initializer (or folded to one)"
RUN_TIME = "the data ('r') is known only at run time, and such a gather is converted only for a single index on axis 0"

GATHER_CASES = [
    # name, data shape, indices (array, or a graph input's shape), axis, message after the path
    ("two_indices", [3, 4, 6], np.array([0, 2], np.int64), 0,
     "Gather node 'g': %s; this one takes indices of shape [2]" % RUN_TIME),
    ("index_grid", [3, 4, 6], np.array([[1]], np.int64), 0,
     "Gather node 'g': %s; this one takes indices of shape [1, 1]" % RUN_TIME),
    # A name romanizer's decoder: one step picked on axis 1.
    ("scalar_on_axis_1", [1, 4, 6], np.array(2, np.int64), 1,
     "Gather node 'g': %s; this one takes indices of shape [1] on axis 1" % RUN_TIME),
    ("negative_axis", [3, 4, 6], np.array([1], np.int64), -3,
     "Gather node 'g': %s; this one takes indices of shape [1] on axis -3" % RUN_TIME),
    # A text model's embedding lookup of token ids.
    ("token_ids", [10, 4], [1, 5], 0,
     "Gather node 'g': Unable to determine Gather op output: the parameter indices ('i') " + GRAPH_INPUT),
    ("token_ids_of_activations", [3, 4], [1, 5], 0,
     "Gather node 'g': Unable to determine Gather op output: the parameter indices ('i') " + GRAPH_INPUT),
]


@pytest.mark.parametrize("name, shape, indices, axis, message", GATHER_CASES, ids=[c[0] for c in GATHER_CASES])
def test_a_gather_that_cannot_be_converted_is_named(tmp_path, name, shape, indices, axis, message):
    inputs = [value("x", F, [1, 2])]
    inits = []
    nodes = []
    if name == "token_ids":
        inits.append(numpy_helper.from_array(np.ones(shape, np.float32), "r"))
    else:
        inputs = [value("x", F, shape)]
        nodes.append(N("Relu", ["x"], ["r"]))
    if isinstance(indices, np.ndarray):
        inits.append(numpy_helper.from_array(indices, "i"))
    else:
        inputs.append(value("i", TensorProto.INT64, indices))
    nodes += [N("Gather", ["r", "i"], ["g"], axis=axis), N("Relu", ["g"], ["y"])]
    path = save(tmp_path, nodes, inputs, [value("y", F, None)], inits)
    assert refusal(path) == "'%s': %s" % (path, message)


def test_a_single_index_on_axis_0_still_converts(tmp_path):
    path = save(tmp_path, [N("Relu", ["x"], ["r"]), N("Gather", ["r", "i"], ["g"]), N("Relu", ["g"], ["y"])],
                [value("x", F, [3, 4, 6])], [value("y", F, None)],
                [numpy_helper.from_array(np.array(1, np.int64), "i")])
    graph = OrvaneOptimizer(path).ox_nx_graph
    assert graph.nodes["g"]["op"] == "reshape" and graph.nodes["g"]["output_shape"] == [4, 6]


# --- operands that do not broadcast -------------------------------------------------------------


@pytest.mark.parametrize("op", ["Add", "Mul"])
def test_operands_that_do_not_broadcast_are_named(tmp_path, op):
    path = save(tmp_path, [N("Relu", ["x"], ["r"]), N(op, ["r", "w"], ["y"])], [value("x", F, [1, 4])],
                [value("y", F, None)], [numpy_helper.from_array(np.ones([3, 5], np.float32), "w")])
    assert refusal(path) == ("'%s': %s node 'y': the operands of shapes [1, 4] and [3, 5] do not broadcast: on each "
                             "axis their extents must be equal or one of them 1" % (path, op))
