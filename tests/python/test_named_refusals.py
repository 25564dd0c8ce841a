"""Refusals that once reached the user as a bare Python error (an exception type and
a text naming neither file nor node) name the operator or node they are about.
Each model is built here with the tool of its format."""

import pytest
from tflite_builder import Op, T, build, imported


@pytest.mark.parametrize("name", ["ADD", "MUL", "SUB"])
def test_tflite_elementwise_input_without_layer_names_operator_and_tensor(name):
    # 'y' is neither a model input, nor a constant, nor any operator's output.
    model = build([T("x", [1, 2]), T("y", [1, 2]), T("out", [1, 2])], [Op(name, [0, 1], [2])], inputs=[0],
                  fill_options=lambda b, table, fields: 0)
    with pytest.raises(KeyError) as info:
        imported(model)
    assert info.value.args[0] == "%s operator 0: input tensor 1 ('y') has no layer" % name


def _onnx_model(tmp_path, input_name="x", op_type="Relu"):
    from onnx import TensorProto, helper
    node = helper.make_node(op_type, [input_name], ["y"])
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    data = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()
    path = tmp_path / "m.onnx"
    # Names onnx.helper will not write: patched into the bytes at the same length.
    path.write_bytes(data.replace(b"XNAME", b"\x00NAME").replace(b"OPTYP", b"\x00PTYP"))
    return str(path)


@pytest.mark.parametrize("input_name, op_type, cause", [
    # A NUL ended the name where it was passed on as C text: KeyError: ''.
    ("XNAME", "Relu", "the name of a graph input '\\x00...' holds a NUL byte"),
    ("x", "OPTYP", "the name of an operator type '\\x00...' holds a NUL byte"),
    # Listed as an unsupported operator with no name at all.
    ("x", "", "the node giving 'y' has no operator type"),
])
def test_onnx_names_no_layer_can_have_are_refused_when_read(tmp_path, input_name, op_type, cause):
    from orvane_ovm.optimizer import OrvaneOptimizer
    path = _onnx_model(tmp_path, input_name, op_type)
    with pytest.raises(ValueError) as info:
        OrvaneOptimizer(path)
    assert str(info.value) == "'%s': %s" % (path, cause)


def test_nnef_list_shorter_than_a_handler_reads_names_the_operation(tmp_path):
    from orvane_ovm.optimizer import OrvaneOptimizer
    graph = tmp_path / "pad.nnef"
    graph.write_text("version 1.0;\ngraph g( x ) -> ( y )\n{\n    x = external<scalar>(shape = [1, 4]);\n"
                     "    y = pad(x, padding = [(0, 0), (1, 1)]);\n}\n")
    with pytest.raises(IndexError) as info:
        OrvaneOptimizer(str(graph))
    assert str(info.value) == ("pad operation giving 'y': list index out of range: one of its list arguments holds "
                               "fewer entries than it needs")
