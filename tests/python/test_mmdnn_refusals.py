"""Damaged MMdnn IR models are refused in one line that names the graph file, the
node and the cause, also where the cause is in a lookup's or a check's own words.
Each model is a fixture of tests/fixtures/mmdnn changed in one place."""

import os
import shutil

import pytest

from orvane_ovm.mmdnn_frontend import graph_mmdnn
from orvane_ovm.optimizer import OrvaneOptimizer

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn")


def _node(g, name):
    return next(n for n in g.node if n.name == name)


def _pool_type(g):
    _node(g, "p").attr["pooling_type"].s = b"max"


def _no_input_shape(g):
    del _node(g, "a").attr["_output_shapes"]


def _const_type(g):
    _node(g, "c").attr["value"].tensor.dtype = 0
    _node(g, "c").attr["value"].tensor.tensor_content = b""
    _node(g, "c").attr["value"].tensor.float_val.append(1.0)


def _const_negative(g):
    t = _node(g, "c").attr["value"].tensor
    t.tensor_content = b""
    t.float_val.append(1.0)
    t.tensor_shape.dim.add().size = -2


def _gru_blob_size(g):
    t = _node(g, "blob").attr["value"].tensor
    t.tensor_shape.dim[0].size = 337
    t.tensor_content += b"\0" * 4


def _padding_bytes(g):
    _node(g, "same").attr["padding"].s = b"SA\x80E"


def _input_with_nul(g):
    _node(g, "pad").input[1] = "pad\x00ings"


def _input_missing(g):
    _node(g, "t").input[0] = "r\x000"


def _slice_begin_not_constant(g):
    _node(g, "count").input[1] = "logits"


def _identity_without_input(g):
    del _node(g, "o/id").input[:]


def _global_pool_over_2d(g):
    shape = _node(g, "cat").attr["_output_shapes"].list.shape[0]
    del shape.dim[2:]
    shape.dim[1].size = 8


def _fill_dims_not_a_stack(g):
    g.node.remove(_node(g, "dims"))
    _node(g, "weights").input[0] = "boxes_shape"


def _concat_extent(g):
    _node(g, "b").attr["_output_shapes"].list.shape[0].dim[-1].size = 2 ** 63 - 1


def _concat_extent_stated_rank(g):
    # The stated shape's extra axis once kept the writer's check from seeing the sum.
    _concat_extent(g)
    _node(g, "cat").attr["_output_shapes"].list.shape[0].dim.add().size = 1


# fixture, change, node (op), error type, cause
CASES = [
    ("pool_lower_case", _pool_type, "'p' (Pool)", AttributeError,
     "Unknown Pooling type 'max': the reader reads MAX and AVG"),
    ("pool_3d", _no_input_shape, "'a' (DataInput)", IndexError,
     'the IR stores no output shape 0 for this node (its "_output_shapes" holds 0); the converter takes the '
     "node's shape from there"),
    ("const_raw_rank0", None, "'c' (Const)", AssertionError, "tf_shape is None!"),
    ("const_raw_rank0", _const_type, "'c' (Const)", ValueError, "Type 0 is not currently supported"),
    ("const_raw_rank0", _const_negative, "'c' (Const)", ValueError, "negative dimensions are not allowed"),
    # A cause that quotes bytes that are not UTF-8 shows them escaped.
    ("maxpool_argmax", _padding_bytes, "'same' (MaxPoolWithArgmax)", ValueError, "Unknown padding mode SA\\x80E"),
    # A missing input whose name begins with the node's own was taken to name the node: no file, no node.
    ("shape_model", _input_with_nul, "'pad' (Pad)", AssertionError, "Graph doesn't contain required node: pad\\x00ings"),
    # A one-letter node ("t") is a word of the message ("doesn't"): once taken to be named there.
    ("identity_branch", _input_missing, "'t' (Tanh)", AssertionError, "Graph doesn't contain required node: r\\x000"),
    # Once "list index out of range" behind the node.
    ("identity_branch", _identity_without_input, "'o/id' (Identity)", IndexError,
     "the node has no input; an identity passes on its first input"),
    ("small_cnn", _global_pool_over_2d, "'gap' (Pool)", IndexError,
     "its input cat has the shape [1, 8], which has no height and width (extents 1 and 2) for a global pooling "
     "window"),
    # Once the bare keys "np_tensor" and "_values" behind the node.
    ("fill_detection", _fill_dims_not_a_stack, "'weights' (Fill)", KeyError,
     'its dims, boxes_shape (constant), are no stack of shape expressions (it has no "_values"); Fill reads its '
     "extents from one"),
    ("fill_detection", _slice_begin_not_constant, "'count' (Slice)", KeyError,
     "its begin, logits (external), is not a constant; the converter needs that value when it converts the model"),
    # Once "extent sum out of range" from the writer, naming nothing.
    ("concat_negative_axis", _concat_extent, "'cat' (Concat)", ValueError,
     "the extents of its inputs along axis -1 add up past the largest extent a shape can hold "
     "(b has 9223372036854775807)"),
    ("concat_negative_axis", _concat_extent_stated_rank, "'cat' (Concat)", ValueError,
     "the extents of its inputs along axis -1 add up past the largest extent a shape can hold "
     "(b has 9223372036854775807)"),
    # The weights helper's own words, named by the reader before it is called.
    ("gru_zero_state", _gru_blob_size, None, ValueError,
     "node rnn: cuDNN GRU blob of 337 values does not fit 8 units over 4 inputs (336 values expected)"),
]


@pytest.mark.parametrize("fixture, change, node, error, cause", CASES)
def test_refusals_name_file_node_and_cause(tmp_path, fixture, change, node, error, cause):
    g = graph_mmdnn.GraphDef()
    with open(os.path.join(FIXTURES, fixture + ".pb"), "rb") as f:
        g.ParseFromString(f.read())
    if change:
        change(g)
    prefix = str(tmp_path / fixture)
    with open(prefix + ".pb", "wb") as f:
        f.write(g.SerializeToString())
    if os.path.exists(os.path.join(FIXTURES, fixture + ".npy")):  # the weights go along unchanged
        shutil.copy(os.path.join(FIXTURES, fixture + ".npy"), prefix + ".npy")
    with pytest.raises(error) as info:
        OrvaneOptimizer(prefix)
    text = info.value.args[0]
    if node is None:  # a message that names the node itself
        assert text == cause
        return
    assert text.startswith("MMdnn IR graph %s.pb, node %s: " % (prefix, node)), text
    assert text.endswith(": " + cause), text


def test_an_unsupported_node_with_bytes_that_are_not_utf8_is_logged_escaped(tmp_path, caplog):
    # Its attributes go to the log: the line once failed to decode.
    g = graph_mmdnn.GraphDef()
    shape = g.node.add(name="a", op="DataInput").attr["_output_shapes"].list.shape.add()
    for d in (1, 4):
        shape.dim.add().size = d
    b = g.node.add(name="b", op="Bogus", input=["a"])
    b.attr["mode"].s = b"\xffx"
    b.attr["_output_shapes"].list.shape.add().CopyFrom(shape)
    prefix = str(tmp_path / "m")
    with open(prefix + ".pb", "wb") as f:
        f.write(g.SerializeToString())
    from orvane_ovm.mmdnn_frontend import MMdnnImporter
    with caplog.at_level("INFO", logger="orvane_ovm"):
        _, _, outputs = MMdnnImporter(prefix).run()
    assert outputs == ["b"]
    assert any("'mode': s: '\\xffx'" in r.getMessage() for r in caplog.records)


def test_a_node_without_a_name_is_refused_when_the_graph_is_read(tmp_path):
    g = graph_mmdnn.GraphDef()
    with open(os.path.join(FIXTURES, "pool_3d.pb"), "rb") as f:
        g.ParseFromString(f.read())
    _node(g, "p").name = ""
    prefix = str(tmp_path / "pool_3d")
    with open(prefix + ".pb", "wb") as f:
        f.write(g.SerializeToString())
    with pytest.raises(ValueError) as info:
        OrvaneOptimizer(prefix)
    assert str(info.value) == "MMdnn IR graph %s.pb: node 1 (Pool) has no name" % prefix


def test_weight_parameters_not_keyed_by_text_name_the_node(tmp_path):
    import numpy as np
    import shutil
    shutil.copy(os.path.join(FIXTURES, "small_cnn.pb"), tmp_path / "small_cnn.pb")
    weights = np.load(os.path.join(FIXTURES, "small_cnn.npy"), allow_pickle=True)[()]  # our own fixture
    weights["conv1"][3] = weights["conv1"].pop("bias")
    np.save(tmp_path / "small_cnn.npy", weights)
    with pytest.raises(TypeError) as info:
        OrvaneOptimizer(str(tmp_path / "small_cnn"))
    assert str(info.value) == ("MMdnn weight parameters are keyed by name: the entry of node conv1 in the weights "
                               "file has a key of type int")


def test_negative_output_channels_name_the_layer_that_gets_no_zero_bias(tmp_path):
    from orvane_ovm.model_writer import OrvaneExporter
    g = graph_mmdnn.GraphDef()
    with open(os.path.join(FIXTURES, "conv_pad.pb"), "rb") as f:
        g.ParseFromString(f.read())
    _node(g, "absorbs").attr["_output_shapes"].list.shape[0].dim[-1].size = -2 ** 63
    prefix = str(tmp_path / "conv_pad")
    with open(prefix + ".pb", "wb") as f:
        f.write(g.SerializeToString())
    with pytest.raises(ValueError) as info:
        OrvaneExporter(OrvaneOptimizer(prefix), "m").run()
    assert str(info.value) == ("negative dimensions are not allowed: layer absorbs states -9223372036854775808 output "
                               "channels, for which no zero bias can be made")


def _conv_channels(g):
    _node(g, "conv1").attr["_output_shapes"].list.shape[0].dim[-1].size = 1


# Graphs the reader takes whose layers the writer cannot compute; each was once a
# bare error of a NumPy-like step or an extent sum, named in its comment.
WRITTEN_CASES = [
    # ValueError: matmul: Input operand 1 has a mismatch in its core dimension 0 ...
    ("small_cnn_noweights", _conv_channels,
     "batch_normalization layer 'bn': its parameters give 1 values, one per channel, but the conv layer 'conv1' "
     "before it has a filter of 4 output channels: make the two agree in the model"),
]


@pytest.mark.parametrize("fixture, change, message", WRITTEN_CASES, ids=[c[0] for c in WRITTEN_CASES])
def test_layers_the_writer_cannot_compute_are_named(tmp_path, fixture, change, message):
    from orvane_ovm.model_writer import OrvaneExporter
    g = graph_mmdnn.GraphDef()
    with open(os.path.join(FIXTURES, fixture + ".pb"), "rb") as f:
        g.ParseFromString(f.read())
    change(g)
    prefix = str(tmp_path / fixture)
    with open(prefix + ".pb", "wb") as f:
        f.write(g.SerializeToString())
    with pytest.raises(ValueError) as info:
        OrvaneExporter(OrvaneOptimizer(prefix), "m").run()
    assert str(info.value) == message


def _write(tmp_path, fixture, change):
    g = graph_mmdnn.GraphDef()
    with open(os.path.join(FIXTURES, fixture + ".pb"), "rb") as f:
        g.ParseFromString(f.read())
    change(g)
    prefix = str(tmp_path / fixture)
    with open(prefix + ".pb", "wb") as f:
        f.write(g.SerializeToString())
    return prefix


def test_two_nodes_of_one_name_are_one_layer_and_one_output(tmp_path):
    # The identity at the output stored twice: once a KeyError of its bare name.
    prefix = _write(tmp_path, "identity_branch", lambda g: g.node.add().CopyFrom(_node(g, "o/id")))
    assert OrvaneOptimizer(prefix).orig_outputs == ["o_id", "t"]


def test_two_nodes_of_one_name_that_close_a_cycle_are_refused_naming_it(tmp_path):
    # A second "r" reads "t", which reads "r": once NetworkX's words, naming nothing.
    def change(g):
        g.node.add(name="r", op="Relu", input=["t"])
    prefix = _write(tmp_path, "identity_branch", change)
    from orvane_ovm._core import GraphUnfeasible
    with pytest.raises(GraphUnfeasible) as info:
        OrvaneOptimizer(prefix)
    assert str(info.value) == (
        "MMdnn IR graph %s.pb: the layers r and t feed each other in a cycle (r -> t -> r), so the graph has no "
        "order to convert in; check the inputs of the nodes of these names (two nodes of one name make one layer "
        "with the inputs of both)" % prefix)
