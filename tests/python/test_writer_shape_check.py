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
    refs = [v for k, v in record.items() if k in ("x", "y", "input", "filter", "scales")] + record.get("values", [])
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
def test_unknown_extents_are_put_down_to_the_default_shape(mem_map):
    # A default shape of another rank than the ONNX input's leaves its open extents
    # unknown; the layers after it would be judged on them with no word of the cause.
    import os

    from orvane_ovm.optimizer import OrvaneOptimizer

    model = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "example_cnn.onnx")
    opt = OrvaneOptimizer(model, default_shape=[1, 3, 224])
    with pytest.raises(ValueError) as err:
        OrvaneExporter(opt, "m", mem_map=mem_map).run()
    assert str(err.value) == ("Found negative value for output shape in node image. Check that you are using the "
                              "correct default shape.")


def test_layers_the_check_cannot_judge_are_written():
    # Another rank than the input's, or a kind the check does not know, is left to
    # the writers: readers state such shapes in their own ways.
    for record in (dict(op="relu", x="x", output_shape=[48, 3]),
                   dict(op="resize", input="x", mode=0, align_corners=False, half_pixel_centers=False,
                        output_shape=[1, 7, 7, 3])):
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


def test_a_reshape_to_another_number_of_elements_is_refused():
    with pytest.raises(ValueError) as err:
        write(dict(op="reshape", input="x", shape=[1, 7, 7, 3]), [], [1, 7, 7, 3])
    assert str(err.value) == ("layer n (reshape) states the output shape [1, 7, 7, 3], but its input of shape "
                              "[1, 8, 6, 3] holds 144 elements, not 147; the file would not compute what the model does")
    # A reduction that drops its axes states the shape without them.
    write(dict(op="sum_reduce", input="x", axes=[1, 2]), [], [1, 3])
