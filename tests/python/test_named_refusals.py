"""Refusals that once reached the user as a bare Python error (an exception type and
a text naming neither file nor node) name the operator or node they are about.
Each model is built here with the tool of its format."""

import numpy as np
import pytest
from tflite_builder import Op, T, build, imported


@pytest.mark.parametrize("name", ["ADD", "MUL", "SUB"])
def test_tflite_elementwise_input_without_layer_names_operator_and_tensor(name):
    # 'y' is neither a model input, nor a constant, nor any operator's output.
    model = build([T("x", [1, 2]), T("y", [1, 2]), T("out", [1, 2])], [Op(name, [0, 1], [2])], inputs=[0],
                  fill_options=lambda b, table, fields: 0)
    with pytest.raises(KeyError) as info:
        imported(model)
    assert info.value.args[0] == ("model bytes: %s operator 0: input tensor 1 ('y') has no layer: it is no input of "
                                  "the subgraph, no constant and no earlier operator's output" % name)


@pytest.mark.parametrize("names, operator, tensor", [
    (("x", "a", "a"), 1, 2),  # two operator outputs
    (("x", "x", "b"), 0, 1),  # an operator output named as the model's input it reads
    (("a", "b", "a"), 1, 2),  # through the other operator
])
def test_tflite_tensors_of_one_name_are_refused_naming_operator_and_tensor(names, operator, tensor):
    # Their layers became one, in a loop: "Graph contains a cycle" from the writer's memory plan.
    model = build([T(n, [1, 2]) for n in names], [Op("RELU", [0], [1]), Op("RELU", [1], [2])], inputs=[0],
                  outputs=[2], fill_options=lambda b, table, fields: 0)
    with pytest.raises(ValueError) as info:
        imported(model)
    assert str(info.value).endswith(
        ": operator %d (RELU) writes tensor %d ('%s'), whose name an earlier tensor's layer has, and reads that "
        "layer: the layers would form a loop, so give the tensors different names"
        % (operator, tensor, names[tensor])), str(info.value)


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


def test_onnx_pad_mode_the_converter_does_not_read_names_file_and_node(tmp_path):
    from onnx import TensorProto, helper
    from orvane_ovm.optimizer import OrvaneOptimizer
    pads = helper.make_tensor("pads", TensorProto.INT64, [8], [0, 0, 1, 1, 0, 0, 1, 1])
    node = helper.make_node("Pad", ["x", "pads"], ["y"], mode="reflect")
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 6, 6])], [pads])
    path = tmp_path / "pad.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    with pytest.raises(ValueError) as info:
        OrvaneOptimizer(str(path))
    # The words were once all of the message.
    assert str(info.value) == "'%s': Pad node 'y': Unable to support pad type reflect." % path


def test_onnx_constant_of_a_type_the_file_has_no_field_for_names_layer_and_field(tmp_path):
    # Once a bare "Numpy NDArray has unsupported type: float16" from the encoder.
    from onnx import TensorProto, helper
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer
    import numpy as np
    value = helper.make_tensor("t", TensorProto.FLOAT16, [2], np.array([1, 2], np.float16).tobytes(), raw=True)
    node = helper.make_node("Constant", [], ["k_f16"], value=value)
    graph = helper.make_graph([node], "g", [], [helper.make_tensor_value_info("k_f16", TensorProto.FLOAT16, [2])])
    path = tmp_path / "k.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    with pytest.raises(ValueError) as info:
        OrvaneExporter(OrvaneOptimizer(str(path)), "m").run()
    assert str(info.value) == ("Numpy NDArray has unsupported type: float16 (layer k_f16, field data, "
                               "element type float16)")


F32_DT = "float32"


def _const(shape):
    return dict(op="constant", output_shape=list(shape), datatype=F32_DT)


# Layer graphs as a damaged file gives them to the passes, each with the refusal it
# gets; before, each ended in the bare error named in its comment.
DAMAGED_GRAPHS = [
    # ValueError: operands could not be broadcast together with shapes (3,) (4,)
    ("batchnorm_lengths",
     [("x", dict(op="external", output_shape=[1, 2, 2, 4], datatype=F32_DT)),
      ("mean", _const([4])), ("var", _const([4])), ("off", _const([4])), ("scl", _const([3])), ("eps", _const([1])),
      ("bn", dict(op="batch_normalization", input="x", mean="mean", variance="var", offset="off", scale="scl",
                  epsilon="eps", output_shape=[1, 2, 2, 4]))],
     ["bn"],
     "batch_normalization layer 'bn': its mean, variance, scale and offset hold 4, 4, 3 and 4 values, which do not "
     "fit together"),
    # ValueError: cannot reshape array of size 144 into shape (1,128)
    ("reshape_of_constant",
     [("x", dict(op="external", output_shape=[1, 128], datatype=F32_DT)), ("w", _const([144])),
      ("rs", dict(op="reshape", input="w", shape=[1, 128], output_shape=[1, 128])),
      ("add", dict(op="add", x="x", y="rs", output_shape=[1, 128]))],
     ["add"],
     "reshape layer 'rs': the values of its constant input 'w' do not fill the output shape it states"),
    # Written with exit 0, then refused when the same converter read the file back: the
    # padding on one side alone is not written, and the window is wider than the input.
    ("conv_head_without_tail",
     [("x", dict(op="external", output_shape=[1, 5, 5, 3], datatype=F32_DT)), ("w", _const([3, 3, 3, 2])),
      ("conv", dict(op="conv", input="x", filter="w", dilation=[3, 2], stride=[1, 1], groups=1, head=[0, 2, 3, 0],
                    activation="linear", output_shape=[1, 8, 8, 2]))],
     ["conv"],
     "layer conv (conv) has the filter window [7, 5] (wider than the padded input, 5 on axis 1; its head padding is "
     "not written without a tail padding); no file computes such a layer, so change these values in the model"),
]


@pytest.mark.parametrize("name, nodes, outputs, message", DAMAGED_GRAPHS, ids=[c[0] for c in DAMAGED_GRAPHS])
def test_damaged_layer_parameters_are_refused_naming_the_layer(name, nodes, outputs, message):
    import numpy as np
    from orvane_ovm.model_writer import OrvaneExporter
    from writer_support import make_optimizer
    refs = ("x", "y", "input", "filter", "mean", "variance", "offset", "scale", "epsilon")
    edges = [(attrs[k], n) for n, attrs in nodes for k in refs if k in attrs]
    opt = make_optimizer(nodes, edges, inputs=["x"], outputs=outputs, optimized=False)
    for n, attrs in nodes:
        if attrs["op"] == "constant":
            opt.tensor_dict[n] = np.ones(attrs["output_shape"], np.float32)
    with pytest.raises(ValueError) as info:
        OrvaneExporter(opt, "t").run()
    assert str(info.value).startswith(message), str(info.value)


def test_quantized_convolution_whose_input_lost_its_scale_names_layer_and_input(tmp_path):
    # The converter-made int8 depthwise model with two fields damaged as the fuzzer
    # found it: its input tensor keeps the int8 type but loses its quantization.
    import pathlib

    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    data = bytearray((pathlib.Path(__file__).parent.parent / "fixtures" / "tflite" /
                      "depthwise_multiplier_2_int8.tflite").read_bytes())
    data[808:812] = b"\xfe\xff\xff\xff"
    data[1512] = 0x80
    path = tmp_path / "m.tflite"
    path.write_bytes(bytes(data))
    with pytest.raises(KeyError) as info:
        OrvaneExporter(OrvaneOptimizer(str(path)), "m").run()
    assert info.value.args[0].endswith(
        "is quantized, but its input 'serving_default_input_6:0' has no quant_scale; give the model's 8-bit "
        "tensors their quantization parameters, or convert the float model"), info.value.args[0]


def _onnx_nodes_model(tmp_path, nodes, outputs):
    from onnx import TensorProto, helper
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, [1, 4]) for o in outputs])
    path = tmp_path / "m.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    return str(path)


def _onnx_node(*args):
    from onnx import helper
    return helper.make_node(*args)


# Each once reached the user in Python's words: a KeyError without text, and the
# topological sort's "Graph contains a cycle or graph changed during iteration".
@pytest.mark.parametrize("nodes, outputs, error, cause", [
    ([("Relu", [""], ["y"])], ["y"], KeyError,
     "Relu node 'y': input 0 is left out (the empty name), but the operator needs it; give that input a tensor"),
    ([("Add", ["x", ""], ["y"])], ["y"], KeyError,
     "Add node 'y': input 1 is left out (the empty name), but the operator needs it; give that input a tensor"),
    ([("Relu", ["x"], ["x"])], ["x"], "GraphUnfeasible",
     "Relu node 'x' writes the tensor 'x', which the model already has, and reads it: the layers would form a loop, "
     "so give every tensor of the model one producer"),
    ([("Sigmoid", ["x"], ["a"]), ("Relu", ["a"], ["x"])], ["x"], "GraphUnfeasible",
     "Relu node 'x' writes the tensor 'x', which the model already has, and reads it through 'a': the layers would "
     "form a loop, so give every tensor of the model one producer"),
], ids=["empty_first_input", "empty_second_input", "own_output", "own_output_through_another"])
def test_onnx_nodes_that_read_what_no_layer_gives_name_file_node_and_cause(tmp_path, nodes, outputs, error, cause):
    from orvane_ovm import _core
    from orvane_ovm.optimizer import OrvaneOptimizer
    path = _onnx_nodes_model(tmp_path, [_onnx_node(*n) for n in nodes], outputs)
    with pytest.raises(getattr(_core, error) if isinstance(error, str) else error) as info:
        OrvaneOptimizer(path)
    assert info.value.args[0] == "'%s': %s" % (path, cause)


def test_tflite_operator_that_writes_its_own_input_is_refused_naming_operator_and_tensor():
    # Once "Graph contains a cycle" from the clean-up's sort.
    model = build([T("serving_default_image:0", [1, 2])], [Op("RELU", [0], [0])], inputs=[0], outputs=[0],
                  fill_options=lambda b, table, fields: 0)
    with pytest.raises(ValueError) as info:
        imported(model)
    assert str(info.value) == ("model bytes: operator 0 (RELU) writes tensor 0 ('serving_default_image:0'), which the "
                               "model gives already, and reads it: the layers would form a loop, so give each tensor "
                               "one producer")


QUANT_TAIL = ("; a tensor is quantized by one scale and zero point, or by one of each per index along its quantized "
              "axis, so give it parameters that fit its shape")


def _quant(scales, zero_points, dim=0):
    return dict(scale=[0.5] * scales, zero_point=[0] * zero_points, dim=dim)


# Quantization tables no model computes with: the passes paired their vectors entry by
# entry and multiplied them with other layers' scales, and ended in a broadcasting error.
@pytest.mark.parametrize("tensors, operators, cause", [
    ([T("x", [1, 3], "int8"), T("y", [1, 3], "int8", quant=_quant(3, 1))], [Op("RELU", [0], [1])],
     "tensor 1 ('y'), which operator 0 (RELU) writes, holds 3 quantization scales but 1 zero point"),
    ([T("x", [1, 3], "int8", quant=_quant(1, 2)), T("y", [1, 3], "int8")], [Op("RELU", [0], [1])],
     "tensor 0 ('x'), which operator 0 (RELU) reads, holds 1 quantization scale but 2 zero points"),
    ([T("x", [1, 3], "int8"), T("y", [1, 3], "int8", quant=_quant(4, 4, dim=1))], [Op("RELU", [0], [1])],
     "tensor 1 ('y'), which operator 0 (RELU) writes, holds 4 quantization scales and zero points along axis 1, "
     "whose extent is 3"),
    ([T("x", [1, 3], "int8", quant=_quant(3, 3, dim=2)), T("y", [1, 3], "int8")], [Op("RELU", [0], [1])],
     "tensor 0 ('x'), which operator 0 (RELU) reads, holds 3 quantization scales and zero points along axis 2, "
     "but it has 2 axes"),
    ([T("x", [1, 3], "int8", quant=_quant(3, 3, dim=-1)), T("y", [1, 3], "int8")], [Op("RELU", [0], [1])],
     "tensor 0 ('x'), which operator 0 (RELU) reads, holds 3 quantization scales and zero points along axis -1, "
     "but it has 2 axes"),
    # A constant: refused when its layer is made, before any operator runs.
    ([T("x", [1, 3], "int8"), T("k", [1, 3], "int8", value=np.int8([[1, 2, 3]]), quant=_quant(2, 2, dim=1)),
      T("y", [1, 3], "int8")], [Op("ADD", [0, 1], [2])],
     "tensor 1 ('k'), which operator 0 (ADD) reads, holds 2 quantization scales and zero points along axis 1, "
     "whose extent is 3"),
], ids=["scales_beside_one_zero_point", "zero_points_beside_one_scale", "axis_of_other_extent",
        "axis_past_the_last", "negative_axis", "constant"])
def test_tflite_quantization_tables_that_do_not_fit_name_tensor_and_operator(tensors, operators, cause):
    with pytest.raises(ValueError) as info:
        imported(build(tensors, operators, fill_options=lambda b, table, fields: 0))
    assert str(info.value) == "model bytes: " + cause + QUANT_TAIL


def test_tflite_scale_vector_longer_than_its_zero_points_names_file_operator_and_tensor(tmp_path):
    # The fuzzer's mutant of the converter-made model: one byte made the dilated
    # convolution's output hold 127 scales beside its one zero point. Once "operands
    # could not be broadcast together with shapes (127,) (4,)" from the zero bias of
    # the transposed convolution that reads it.
    import pathlib

    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    data = bytearray((pathlib.Path(__file__).parent.parent / "fixtures" / "e2e" / "conv_net_int8.tflite").read_bytes())
    assert data[3800] == 1  # the length of that scale vector
    data[3800] = 127
    path = tmp_path / "m.tflite"
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError) as info:
        OrvaneExporter(OrvaneOptimizer(str(path)), "m").run()
    assert str(info.value) == ("'%s': tensor 16 ('functional/conv_dilated/convolution'), which operator 4 (CONV_2D) "
                               "writes, holds 127 quantization scales but 1 zero point" % path + QUANT_TAIL)


def test_tflite_activation_quantized_per_channel_before_a_layer_without_bias_names_layer_and_scales():
    # The table fits its tensor, but a bias scale is one input scale times one weight
    # scale per output channel: 8 input scales and 4 weight scales give none.
    import pathlib

    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    path = pathlib.Path(__file__).parent.parent / "fixtures" / "tflite" / "per_channel_activation_int8.tflite"
    with pytest.raises(ValueError) as info:
        OrvaneExporter(OrvaneOptimizer(str(path)), "m").run()
    assert str(info.value) == (
        "transpose_conv layer 'functional/deconv/conv_transpose' is quantized, but its input "
        "'functional/conv_dilated/convolution' has 8 scales and its weights 'tfl.pseudo_qconst1' have 4, which do "
        "not multiply together into the scales of its bias; give the input one scale for the whole tensor")


def _scaled(kind, scales, **attrs):
    return dict(op=kind, quant_scale=np.full(scales, 0.5, np.float32), zero_point=np.zeros(scales, np.int64),
                quant_axis=0, **attrs)


# The same refusal from both passes that give a quantized layer a bias of its own.
@pytest.mark.parametrize("layer, extra, run", [
    (dict(op="conv", input="a", filter="w", output_shape=[1, 2, 2, 4]), [], "conv_add_zero_bias"),
    (dict(op="matmul", A="a", B="w", transposeA=0, transposeB=0, output_shape=[1, 4]),
     [("k", dict(op="constant", output_shape=[4], datatype="int32")),
      ("add", dict(op="add", x="m", y="k", output_shape=[1, 4]))], "matmul_add_optimization"),
], ids=["zero_bias", "matmul_add"])
def test_quantized_layer_whose_scales_do_not_multiply_names_layer_and_operands(layer, extra, run):
    from writer_support import make_optimizer
    nodes = [("a", _scaled("external", 3, output_shape=[1, 3])), ("w", _scaled("constant", 4, output_shape=[3, 4])),
             ("m", dict(layer, datatype=np.int8))] + extra
    edges = [("a", "m"), ("w", "m")] + ([("m", "add"), ("k", "add")] if extra else [])
    opt = make_optimizer(nodes, edges, inputs=["a"], outputs=["add" if extra else "m"], optimized=False)
    opt.tensor_dict["w"] = np.ones((3, 4), np.int8)
    if extra:
        opt.tensor_dict["k"] = np.zeros(4, np.int32)
    with pytest.raises(ValueError) as info:
        getattr(opt, run)()
    kind = "conv" if run == "conv_add_zero_bias" else "dense"
    assert str(info.value) == (
        "%s layer 'm' is quantized, but its input 'a' has 3 scales and its weights 'w' have 4, which do not multiply "
        "together into the scales of its bias; give the input one scale for the whole tensor" % kind)


def test_tflite_batch_to_space_without_an_output_names_file_and_operator(tmp_path):
    # The fuzzer's mutant of the dilated-convolution fixture: one byte of a shared
    # table took the outputs of the BATCH_TO_SPACE_ND operators away, and the
    # convolution before the first of them, reading its crops, met "BATCH_TO_SPACE_ND
    # operator without an output".
    import pathlib

    from orvane_ovm.optimizer import OrvaneOptimizer

    data = bytearray((pathlib.Path(__file__).parent.parent / "fixtures" / "tflite" /
                      "dilated_pattern.tflite").read_bytes())
    assert data[1762] == 4
    data[1762] = 0
    path = tmp_path / "m.tflite"
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError) as info:
        OrvaneOptimizer(str(path))
    assert str(info.value) == "'%s': BATCH_TO_SPACE_ND operator 6 lists no output, so no layer can stand for it" % path


KEPT_TYPES = ": only quantized values move between types; leave %s at 'none' for this model"


# An input or output the type options would change, but which carries no
# quantization parameters to change it with: each ended in a bare "KeyError: 'quant_scale'".
@pytest.mark.parametrize("nodes, option, value, cause", [
    ([("x", dict(op="external", datatype=np.float32, output_shape=[1, 4])),
      ("y", dict(op="cast", x="x", datatype=np.int32, output_shape=[1, 4]))], "output_type", "uint8",
     "output 'y' has no quant_scale (cast layer of type int32), so output_type 'uint8'"),
    ([("x", dict(op="external", datatype=np.int32, output_shape=[1, 4])),
      ("y", dict(op="cast", x="x", datatype=np.float32, output_shape=[1, 4]))], "input_type", "float32",
     "input 'x' has no quant_scale (external layer of type int32), so input_type 'float32'"),
    # A QUANTIZE whose output tensor holds no parameters.
    ([("x", dict(op="external", datatype=np.float32, output_shape=[1, 4])),
      ("y", dict(op="quant", x="x", datatype=np.int8, output_shape=[1, 4]))], "input_type", "int8",
     "quantize layer 'y', which input 'x' feeds, has no quant_scale (quant layer of type int8), so input_type "
     "'int8'"),
], ids=["integer_output", "integer_input", "quantize_without_parameters"])
def test_type_options_on_layers_without_quantization_name_layer_and_option(nodes, option, value, cause):
    from writer_support import make_optimizer
    opt = make_optimizer(nodes, [("x", "y")], inputs=["x"], outputs=["y"], optimized=False)
    setattr(opt, option, value)
    with pytest.raises(KeyError) as info:
        getattr(opt, "adjust_" + option)()
    assert info.value.args[0] == cause + " cannot change the model's types there" + KEPT_TYPES % option


def _tconv_options(b, table, fields):
    """TransposeConvOptions: VALID padding, strides 1."""
    b.StartObject(4)
    b.PrependInt8Slot(0, 1, 0)
    b.PrependInt32Slot(1, 1, 0)
    b.PrependInt32Slot(2, 1, 0)
    return b.EndObject()


@pytest.mark.parametrize("operators, filter_index, what", [
    # The filter is the model's second input.
    ([], 1, "an input of the model"),
    # The filter is computed from that input.
    ([Op("RELU", [1], [4])], 4, "computed by a relu layer"),
])
def test_tflite_transposed_convolution_whose_filter_is_no_constant_names_file_and_layer(tmp_path, operators,
                                                                                        filter_index, what):
    from orvane_ovm.optimizer import OrvaneOptimizer
    # Once read without complaint, the filter missing from the constants failed the conversion as
    # "KeyError: w", the input's name alone.
    tensors = [T("x", [1, 4, 4, 2]), T("w", [3, 3, 3, 2]), T("size", [4], "int32", value=[1, 6, 6, 3]),
               T("y", [1, 6, 6, 3]), T("w_relu", [3, 3, 3, 2])]
    model = build(tensors, operators + [Op("TRANSPOSE_CONV", [2, filter_index, 0], [3], "TransposeConvOptions")],
                  inputs=[0, 1], outputs=[3], fill_options=_tconv_options)
    path = tmp_path / "tconv.tflite"
    path.write_bytes(model)
    with pytest.raises(ValueError) as info:
        OrvaneOptimizer(str(path))
    assert str(info.value) == ("'%s': the transposed convolution 'y' reads its filter '%s', which is %s, not a "
                               "constant: its filter must be stored in the model" % (path, tensors[filter_index]["name"],
                                                                                      what))


@pytest.mark.parametrize("op_type, nodes, filter_name, cause", [
    # The pad feeds the data input and the filter, by one edge: its folding into the
    # convolution removed it while the filter still named it ("KeyError: p").
    ("Conv", [("Pad", ["x", "pads"], ["p"])], "p", "is computed from the model input 'x', not a constant; it must "
                                                   "be an initializer"),
    ("ConvTranspose", [("Pad", ["x", "pads"], ["p"])], "p", "is computed from the model input 'x', not a "
                                                            "constant; it must be an initializer"),
    ("Conv", [("Relu", ["x"], ["r"]), ("Pad", ["r", "pads"], ["p"])], "p",
     "is computed from the model input 'x', not a constant; it must be an initializer"),
    ("Conv", [("Pad", ["x", "pads"], ["p"])], "x", "is a graph input, not a constant; it must be an initializer "
                                                   "(or folded to one)"),
])
def test_onnx_convolution_whose_filter_comes_from_a_model_input_names_file_node_and_filter(tmp_path, op_type, nodes,
                                                                                          filter_name, cause):
    from onnx import TensorProto, helper
    from orvane_ovm.optimizer import OrvaneOptimizer
    pads = helper.make_tensor("pads", TensorProto.INT64, [8], [0, 0, 1, 1, 0, 0, 1, 1])
    made = [helper.make_node(*n) for n in nodes]
    made.append(helper.make_node(op_type, ["p", filter_name], ["y"]))
    graph = helper.make_graph(made, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 5, 6])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [pads])
    path = tmp_path / "conv.onnx"
    path.write_bytes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString())
    with pytest.raises(ValueError) as info:
        OrvaneOptimizer(str(path))
    assert str(info.value) == "'%s': %s node 'y': its filter '%s' %s" % (path, op_type, filter_name, cause)
