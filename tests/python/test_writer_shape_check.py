"""The writer refuses a graph whose layers state shapes they do not compute, whatever
reader made it, before anything is written."""

import numpy as np
import pytest

from orvane_ovm.model_writer import OrvaneExporter

from writer_support import make_optimizer

F32 = np.float32
X = [1, 8, 6, 3]


def source(name, shape):
    return (name, dict(op="external", output_shape=shape, datatype=F32))


# (layer record, other sources, the shape it computes); each is stated once as
# computed and once with its middle extents swapped.
LAYERS = [
    (dict(op="relu", x="x"), [], X),
    (dict(op="softmax", x="x", axes=[3]), [], X),
    (dict(op="batch_normalization", input="x"), [], X),
    (dict(op="add", x="x", y="c"), [source("c", [1, 1, 1, 3])], X),
    (dict(op="mul", x="c", y="x"), [source("c", [1, 8, 1, 1])], X),
    (dict(op="max_pool", input="x", size=[1, 2, 2, 1], stride=[1, 2, 2, 1], head=[0, 0, 0, 0], tail=[0, 0, 0, 0]),
     [], [1, 4, 3, 3]),
    (dict(op="avg_pool", input="x", size=[3, 3], stride=[1, 1], head=[0, 1, 1, 0], tail=[0, 1, 0, 0]), [],
     [1, 8, 5, 3]),
    (dict(op="conv", input="x", filter="f", stride=[2, 2], dilation=[2, 2], head=[0, 2, 2, 0], tail=[0, 1, 1, 0],
          groups=1), [source("f", [3, 3, 3, 5])], [1, 4, 3, 5]),
    (dict(op="concat", values=["x", "x"], axis=3), [], [1, 8, 6, 6]),
    (dict(op="transpose", input="x", axes=[0, 3, 1, 2]), [], [1, 3, 8, 6]),
    (dict(op="pad", input="x", head=[0, 1, 2, 0], tail=[0, 0, 1, 0]), [], [1, 9, 9, 3]),
    (dict(op="mean_reduce", input="x", axes=[1]), [], [1, 1, 6, 3]),
    (dict(op="max_reduce", input="x", axes=[-2, 1]), [], [1, 1, 1, 3]),
    (dict(op="slice", input="x", axes=[1, 2], begin=[1, -4], end=[100, 5], strides=[2, 1]), [], [1, 4, 3, 3]),
]


def write(record, sources, stated):
    node = dict(record, output_shape=stated)
    refs = [v for k, v in record.items() if k in ("x", "y", "input", "filter", "scales", "A", "B")] + record.get("values", [])
    opt = make_optimizer([source("x", X)] + sources + [("n", node)], [(r, "n") for r in dict.fromkeys(refs)],
                         inputs=["x"], outputs=["n"])
    return OrvaneExporter(opt, "m", mem_map=False).run()


@pytest.mark.parametrize("record, sources, computed", LAYERS, ids=[r[0]["op"] for r in LAYERS])
def test_stated_shapes_are_checked(record, sources, computed):
    try:
        write(record, sources, computed)
    except Exception as e:  # a writer may refuse the bare record; the shape is not the cause
        assert "states the output shape" not in str(e)
    wrong = [computed[0], computed[2], computed[1], computed[3]]
    if wrong == computed:
        wrong[1] += 1
    with pytest.raises(ValueError) as err:
        write(record, sources, wrong)
    # No reader hint: this graph comes from no NNEF model.
    assert str(err.value) == ("layer n (%s) states the output shape %s, but its inputs and parameters give %s; the "
                              "file would not compute what the model does" % (record["op"], wrong, computed))


@pytest.mark.parametrize("mem_map", [True, False])
def test_a_default_shape_of_another_rank_converts_as_without_one(mem_map, capsys):
    # A default shape of another rank than the ONNX input's fills none of its open
    # extents by their meaning: the input converts as it would without a default,
    # and a warning says so.
    import os

    from orvane_ovm.optimizer import OrvaneOptimizer

    model = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "example_cnn.onnx")
    data = bytes(OrvaneExporter(OrvaneOptimizer(model, default_shape=[1, 3, 224]), "m", mem_map=mem_map).run())
    assert any(l.startswith("WARNING: ONNX input 'image'") and "has 3 extents, not 4" in l
               for l in capsys.readouterr().out.splitlines())
    assert data == bytes(OrvaneExporter(OrvaneOptimizer(model), "m", mem_map=mem_map).run())


def test_layers_the_check_cannot_judge_are_written():
    # A kind the check does not know is left to the writers.
    for record in (dict(op="resize", input="x", mode=0, align_corners=False, half_pixel_centers=False,
                        output_shape=[1, 7, 7, 3]),):
        opt = make_optimizer([source("x", X), ("n", record)], [("x", "n")], inputs=["x"], outputs=["n"])
        assert bytes(OrvaneExporter(opt, "m", mem_map=False).run())[4:8] == b"OVMx"


@pytest.mark.parametrize("op, y_shape", [("add", [1, 1, 1, 8]), ("sub", [1, 3, 1, 1]), ("mul", [1, 8, 3, 1]),
                                         ("prelu", [1, 1, 1, 8])])
def test_operands_that_do_not_broadcast_are_refused(op, y_shape):
    # Channels-first data that meets a channels-last constant: whatever shape the
    # layer states, it computes none.
    with pytest.raises(ValueError) as err:
        write(dict(op=op, x="x", **{"scales" if op == "prelu" else "y": "c"}), [source("c", y_shape)], X)
    assert str(err.value) == ("layer n (%s) states the output shape %s, but its operands of shapes %s and %s do not "
                              "broadcast; the file would not compute what the model does" % (op, X, X, y_shape))


# (record, its operands' shapes, the shape it states, None where it is written or
# the cause of the refusal): operands of other ranks broadcast aligned at their
# last axis, as the file reads them, whatever reader made the layer.
RANKS = [
    (dict(op="add", x="x", y="c"), [[3]], X, None),
    (dict(op="sub", x="c", y="x"), [[6, 3]], X, None),
    (dict(op="mul", x="x", y="c"), [[1, 6, 1]], X, None),
    (dict(op="prelu", x="x", scales="c"), [[1, 1, 3]], X, None),
    (dict(op="add_n", values=["x", "c", "x"]), [[6, 1]], X, None),
    (dict(op="mul", x="x", y="c"), [[8]], X, "its operands of shapes [1, 8, 6, 3] and [8] do not broadcast"),
    (dict(op="div", x="c", y="x"), [[8, 1]], X, "its operands of shapes [8, 1] and [1, 8, 6, 3] do not broadcast"),
    (dict(op="pow", x="x", y="c"), [[2, 6, 1]], X, "its operands of shapes [1, 8, 6, 3] and [2, 6, 1] do not broadcast"),
    (dict(op="add", x="x", y="c"), [[6]], X, "its operands of shapes [1, 8, 6, 3] and [6] do not broadcast"),
    (dict(op="sub", x="x", y="c"), [[2, 1, 1, 1]], X, "its inputs and parameters give [2, 8, 6, 3]"),
    (dict(op="prelu", x="x", scales="c"), [[8]], X, "its operands of shapes [1, 8, 6, 3] and [8] do not broadcast"),
    (dict(op="prelu", x="x", scales="c"), [[2, 1, 1, 1]], X, "its inputs and parameters give [2, 8, 6, 3]"),
    (dict(op="add_n", values=["x", "c"]), [[6]], X, "its operands of shapes [1, 8, 6, 3] and [6] do not broadcast"),
    (dict(op="add_n", values=["x", "c", "d"]), [[3], [6, 1, 1]], X,
     "its operands of shapes [1, 8, 6, 3], [3] and [6, 1, 1] do not broadcast"),
    (dict(op="add_n", values=["c", "x"]), [[1, 1, 6, 1]], [1, 1, 6, 1], "its inputs and parameters give [1, 8, 6, 3]"),
]


@pytest.mark.parametrize("record, shapes, stated, cause", RANKS, ids=[str(r[:2]) for r in RANKS])
def test_element_wise_operands_of_any_rank_broadcast_to_the_stated_shape(record, shapes, stated, cause):
    sources = [source(n, s) for n, s in zip("cd", shapes)]
    if cause is None:
        assert bytes(write(record, sources, stated))[4:8] == b"OVMx"
        return
    with pytest.raises(ValueError) as err:
        write(record, sources, stated)
    assert str(err.value) == ("layer n (%s) states the output shape %s, but %s; the file would not compute what the "
                              "model does" % (record["op"], stated, cause))


def test_a_reshape_to_another_number_of_elements_is_refused():
    with pytest.raises(ValueError) as err:
        write(dict(op="reshape", input="x", shape=[1, 7, 7, 3]), [], [1, 7, 7, 3])
    assert str(err.value) == ("layer n (reshape) states the output shape [1, 7, 7, 3], but its input of shape "
                              "[1, 8, 6, 3] holds 144 elements, not 147; the file would not compute what the model does")
    # A reduction that drops its axes states the shape without them.
    write(dict(op="sum_reduce", input="x", axes=[1, 2]), [], [1, 3])


# --- window values no layer can compute with ---------------------------------------------

INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1
F = [source("f", [3, 3, 3, 5])]
NO_PAD = dict(head=[0, 0, 0, 0], tail=[0, 0, 0, 0])


def conv(**kw):
    return dict(dict(op="conv", input="x", filter="f", stride=[1, 1], dilation=[1, 1], groups=1, **NO_PAD), **kw)


def pool(op="max_pool", **kw):
    return dict(dict(op=op, input="x", size=[1, 2, 2, 1], stride=[1, 1, 1, 1], **NO_PAD), **kw)


# (record, other sources, what the refusal names). Padding read from a file stays
# an int32 array, so both forms are given.
WINDOW_FAULTS = [
    (conv(stride=[0, 1]), F, "the stride [0, 1] (a stride is at least 1)"),
    (conv(stride=[-1, -1]), F, "the stride [-1, -1] (a stride is at least 1)"),
    (conv(stride=[1, INT_MIN]), F, "the stride [1, -2147483648] (a stride is at least 1)"),
    (conv(dilation=[0, 1]), F, "the dilation [0, 1] (a dilation is at least 1)"),
    (conv(), [source("f", [9, 3, 3, 5])], "the filter window [9, 3] (wider than the padded input, 8 on axis 1)"),
    (conv(groups=0), F, "the groups 0 (a convolution has at least 1 group)"),
    (conv(groups=-32768), F, "the groups -32768 (a convolution has at least 1 group)"),
    (conv(groups=2), F, "the groups 2 (the input's 3 channels do not split into 2 groups)"),
    (conv(groups=32767), F, "the groups 32767 (the input's 3 channels do not split into 32767 groups)"),
    (pool(size=[1, 0, 0, 1]), [], "the window size [0, 0] (a window is at least 1 wide)"),
    (pool(size=[1, INT_MIN, 2, 1]), [], "the window size [-2147483648, 2] (a window is at least 1 wide)"),
    (pool(size=[1, INT_MAX, 2, 1]), [], "the window size [2147483647, 2] (wider than the padded input, 8 on axis 1)"),
    (pool(size=[1, 2, 7, 1]), [], "the window size [2, 7] (wider than the padded input, 6 on axis 2)"),
    (pool(stride=[1, 0, 1, 1]), [], "the stride [0, 1] (a stride is at least 1)"),
    (pool(stride=[1, INT_MIN, INT_MIN, 1]), [], "the stride [-2147483648, -2147483648] (a stride is at least 1)"),
    (pool("avg_pool", head=np.array([0, INT_MIN, 0, 0], np.int32)), [],
     "the head padding [-2147483648, 0] (padding is at least 0)"),
    (pool("avg_pool", tail=np.array([0, 0, INT_MAX, 0], np.int32)), [],
     "the tail padding [0, 2147483647] (padding is less than the window size [2, 2], or a window would hold "
     "padding alone)"),
    (pool("avg_pool", tail=[0, 2, 0, 0]), [],
     "the tail padding [2, 0] (padding is less than the window size [2, 2], or a window would hold padding alone)"),
    (dict(op="concat", values=["x", "x"], axis=32767), [],
     "the axis 32767 (its operands have 4 axes, so the axis is from -4 to 3)"),
    (dict(op="concat", values=["x", "x"], axis=-32768), [],
     "the axis -32768 (its operands have 4 axes, so the axis is from -4 to 3)"),
    # Every fault of a layer is named at once.
    (pool(size=[1, 0, 2, 1], stride=[1, 1, -1, 1]), [],
     "the stride [1, -1] (a stride is at least 1) and the window size [0, 2] (a window is at least 1 wide)"),
]


@pytest.mark.parametrize("record, sources, named", WINDOW_FAULTS)
def test_window_values_no_layer_can_mean_are_refused(record, sources, named):
    with pytest.raises(ValueError) as err:
        write(record, sources, [1, 8, 6, 3])
    assert str(err.value) == ("layer n (%s) has %s; no file computes such a layer, so change these values in the "
                              "model" % (record["op"], named))


def test_window_values_at_their_bounds_are_written():
    # A window as wide as the padded input, padding one less than the window, the
    # last axis counted from either end.
    write(pool(size=[1, 8, 6, 1]), [], [1, 1, 1, 3])
    write(pool("avg_pool", size=[1, 3, 3, 1], head=np.array([0, 2, 2, 0], np.int32), tail=[0, 2, 2, 0]), [],
          [1, 10, 8, 3])
    write(conv(), [source("f", [8, 6, 3, 5])], [1, 1, 1, 5])
    write(conv(groups=3), [source("f", [3, 3, 1, 3])], [1, 6, 4, 3])  # one group a channel
    write(dict(op="concat", values=["x", "x"], axis=-4), [], [2, 8, 6, 3])


def test_a_file_with_such_values_is_refused_by_the_command_line(tmp_path, capsys):
    # The OVM reader takes a file's window values as they are; the writer judges them.
    import flatbuffers

    import orvane.ovmx as ovmx
    from orvane_ovm import cli

    def tensor(b, name, shape, text=None):
        n = b.CreateString(name)
        s = b.CreateNumpyVector(np.asarray(shape, np.int32))
        strs = None
        if text is not None:
            t = b.CreateString(text)
            ovmx.TensorStartDataStrVector(b, 1)
            b.PrependUOffsetTRelative(t)
            strs = b.EndVector()
        ovmx.TensorStart(b)
        ovmx.TensorAddName(b, n)
        ovmx.TensorAddShape(b, s)
        if strs is not None:
            ovmx.TensorAddDataStr(b, strs)
        return ovmx.TensorEnd(b)

    def layer(b, kind, name, shape, inputs, params):
        n = b.CreateString(name)
        s = b.CreateNumpyVector(np.asarray(shape, np.int32))
        ins = b.CreateNumpyVector(np.asarray(inputs, np.uint32)) if inputs else None
        ts = [tensor(b, *p) for p in params]
        ovmx.LayerStartParamsVector(b, len(ts))
        for t in reversed(ts):
            b.PrependUOffsetTRelative(t)
        pv = b.EndVector()
        ovmx.LayerStart(b)
        ovmx.LayerAddType(b, kind)
        ovmx.LayerAddName(b, n)
        ovmx.LayerAddShape(b, s)
        if ins is not None:
            ovmx.LayerAddInputs(b, ins)
        ovmx.LayerAddParams(b, pv)
        return ovmx.LayerEnd(b)

    b = flatbuffers.Builder(0)
    layers = [layer(b, ovmx.Op.input, "x", X, None, [("shape", X)]),
              layer(b, ovmx.Op.pool2d, "p", [1, 8, 6, 3], [0],
                    [("ksize", [1, INT_MAX, 1, 1]), ("strides", [1, 0, 1, 1]), ("pooling", [1], "MAXIMUM")])]
    ovmx.ModelStartLayersVector(b, len(layers))
    for o in reversed(layers):
        b.PrependUOffsetTRelative(o)
    vec = b.EndVector()
    ins, outs = b.CreateNumpyVector(np.asarray([0], np.uint32)), b.CreateNumpyVector(np.asarray([1], np.uint32))
    ovmx.ModelStart(b)
    ovmx.ModelAddLayers(b, vec)
    ovmx.ModelAddInputs(b, ins)
    ovmx.ModelAddOutputs(b, outs)
    b.Finish(ovmx.ModelEnd(b), file_identifier=b"OVMx")
    model = tmp_path / "hostile.ovm"
    model.write_bytes(bytes(b.Output()))
    out = tmp_path / "out.ovm"
    assert cli.main([str(model), "-o", str(out)]) == 1
    assert not out.exists()
    assert capsys.readouterr().err.splitlines()[-1] == (
        "ovm-convert: error: ValueError: layer p (max_pool) has the stride [0, 1] (a stride is at least 1) and the "
        "window size [2147483647, 1] (wider than the padded input, 8 on axis 1); no file computes such a layer, so "
        "change these values in the model")


# (layer record, other sources, stated shape, the cause named): layers that read
# their inputs in another number of axes than they state compute no such shape.
AXIS_COUNTS = [
    ("relu", dict(op="relu", x="x"), [], [48, 3], "its input of shape [1, 8, 6, 3] has 4 axes, not 2"),
    ("softmax", dict(op="softmax", x="f", axes=[3]), [source("f", [1, 1, 8, 6, 3])], X,
     "its input of shape [1, 1, 8, 6, 3] has 5 axes, not 4"),
    ("add", dict(op="add", x="f", y="x"), [source("f", [1, 1, 8, 6, 3])], X,
     "its operands of shapes [1, 1, 8, 6, 3] and [1, 8, 6, 3] give 5 axes, not 4"),
    ("concat", dict(op="concat", values=["x", "f"], axis=3), [source("f", [1, 1, 8, 6, 3])], [1, 8, 6, 6],
     "its operand f of shape [1, 1, 8, 6, 3] has 5 axes, not 4"),
    ("transpose", dict(op="transpose", input="f", axes=[0, 2, 3, 1]), [source("f", [1, 2, 3, 4, 5])], [2, 4, 5, 3],
     "its axes [0, 2, 3, 1] name 4 axes of its input of shape [1, 2, 3, 4, 5], which has 5"),
    ("matmul", dict(op="matmul", A="a", B="b", transposeA=False, transposeB=False),
     [source("a", [2, 3, 4]), source("b", [3, 4, 5])], [2, 3, 5],
     "its operands of shapes [2, 3, 4] and [3, 4, 5] have batch extents (all but the last two) that do not "
     "broadcast"),
]


@pytest.mark.parametrize("record, sources, stated, cause", [c[1:] for c in AXIS_COUNTS], ids=[c[0] for c in AXIS_COUNTS])
def test_layers_that_read_other_axes_than_they_state_are_refused(record, sources, stated, cause):
    with pytest.raises(ValueError) as err:
        write(record, sources, stated)
    assert str(err.value) == ("layer n (%s) states the output shape %s, but %s; the file would not compute what the "
                              "model does" % (record["op"], stated, cause))


@pytest.mark.parametrize("a, b, stated", [([2, 3, 4], [4, 5], [2, 3, 5]), ([2, 3, 4], [1, 4, 5], [2, 3, 5]),
                                          ([6, 1, 3, 4], [5, 4, 5], [6, 5, 3, 5]), ([3, 4], [4, 5], [3, 5])])
def test_matrix_products_whose_batches_broadcast_are_written(a, b, stated):
    record = dict(op="matmul", A="a", B="b", transposeA=False, transposeB=False)
    assert bytes(write(record, [source("a", a), source("b", b)], stated))[4:8] == b"OVMx"
