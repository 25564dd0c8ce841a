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
