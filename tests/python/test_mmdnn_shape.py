"""The MMdnn shape handlers: Reshape (with Dropout and Flatten), Squeeze, Transpose,
Pad, the five reductions and Shape. Each case runs one IR node of
tests/fixtures/mmdnn/shape_handlers.pb against producer layers seeded into the
reader's graph, and checks the shapes against what NumPy computes."""

import os

import numpy as np
import pytest

from orvane.engine.errors import ShapePropagationError
from orvane_ovm.mmdnn_frontend import MMdnnImporter

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn")


def reader(x_shape, c=None, **constants):
    """A reader of the handler fixture whose producers x (shape x_shape) and,
    when given, the constant c and the other named constants are layers already."""
    r = MMdnnImporter(os.path.join(FIXTURES, "shape_handlers"))
    r.nxgraph.add_node("x", op="relu", output_shape=list(x_shape))
    if c is not None:
        constants["c"] = c
    for name, value in constants.items():
        value = np.asarray(value)
        r.nxgraph.add_node(name, op="constant", np_tensor=value, output_shape=list(value.shape))
    return r


def run(r, name):
    node = next(n for n in r.graph.node if n.name == name)
    getattr(r, "import_" + node.op)(node)
    return r.nxgraph


def record(g, name):
    return dict(g.nodes[name])


def expect_shape_error(r, name, node=None, sources=("x",)):
    """A failed check leaves the failing node bare, fed by `sources`."""
    node = node or name
    with pytest.raises(ShapePropagationError) as info:
        run(r, name)
    assert info.value.graph is r.nxgraph and info.value.node_name == node
    assert record(r.nxgraph, node) == {}
    assert list(r.nxgraph.predecessors(node)) == list(sources)
    return info


# --- reshape, dropout, flatten ------------------------------------------------------------


@pytest.mark.parametrize("name,x_shape,expected", [
    ("reshape", [1, 2, 3], [1, 6]),        # -1 recorded becomes 1
    ("reshape_scalar", [1, 1], []),
    ("dropout", [1, 2, 3], [1, 6]),
    ("flatten", [1, 2, 3], [1, 6]),        # "x/read" names x
])
def test_reshape_takes_the_recorded_shape(name, x_shape, expected):
    r = reader(x_shape, c=[1, 6])
    g = run(r, name)
    assert np.zeros(x_shape).reshape(expected).shape == tuple(expected)
    assert record(g, name) == {"op": "reshape", "input": "x", "shape": expected, "output_shape": expected,
                               "maintain_format": False}
    assert list(g.edges) == [("x", name)]  # the shape operand is not joined
    # A second run (on demand, then in dispatch order) changes nothing.
    run(r, name)
    assert list(g.edges) == [("x", name)] and record(g, name)["shape"] == expected


def test_reshape_with_another_element_count_fails(capsys):
    r = reader([1, 2, 3])
    expect_shape_error(r, "reshape_bad")
    assert capsys.readouterr().out == "Invalid reshape, number of elements in reshape does not match original shape\n"


def test_reshape_element_count_that_overflows_fails():
    r = reader([2 ** 62, 8])
    expect_shape_error(r, "reshape")


def test_reshape_without_recorded_shape_adds_nothing():
    r = reader([1, 6])
    with pytest.raises(IndexError):
        run(r, "reshape_noshape")
    assert list(r.nxgraph.nodes) == ["x"]


# --- squeeze ------------------------------------------------------------------------------


@pytest.mark.parametrize("name,x_shape,expected", [
    ("squeeze_12", [1, 1, 1, 1001], [1, 1001]),
    ("squeeze", [1, 1, 1, 1001], [1001]),
    ("squeeze", [1, 1, 1, 1], []),
    ("squeeze_m1", [1, 5, 1], [1, 5, 1]),   # entries naming no axis remove nothing
    ("squeeze_3", [1, 5, 1], [1, 5, 1]),
    ("squeeze_00", [1, 5], [5]),
])
def test_squeeze(name, x_shape, expected):
    g = run(reader(x_shape), name)
    assert record(g, name) == {"op": "reshape", "input": "x", "shape": expected, "output_shape": expected,
                               "maintain_format": False}
    assert list(g.edges) == [("x", name)]


def test_squeeze_matches_numpy():
    for name, axes in [("squeeze_12", (1, 2)), ("squeeze", None)]:
        g = run(reader([1, 1, 1, 7]), name)
        assert tuple(record(g, name)["shape"]) == np.squeeze(np.zeros([1, 1, 1, 7]), axis=axes).shape


def test_squeeze_of_an_axis_longer_than_one_is_an_assertion():
    r = reader([1, 5, 1])
    with pytest.raises(AssertionError, match="Cannot select an axis to squeeze which has size not equal to one"):
        run(r, "squeeze_1")
    assert list(r.nxgraph.nodes) == ["x"]


# --- transpose ----------------------------------------------------------------------------


@pytest.mark.parametrize("x_shape,perm,expected", [
    ([1, 224, 224, 3], [0, 3, 1, 2], [1, 3, 224, 224]),
    ([2, 3], [1, 0, 2], [3, 2]),           # entries beyond the rank take no part
    ([2, 3, 4], [0, -1, 1], [2, 4, 3]),
    ([2, 3], [0, 0], [2, 2]),
    ([], [1, 0], []),
])
def test_transpose(x_shape, perm, expected):
    r = reader(x_shape, c=np.array(perm, dtype=np.int32))
    g = run(r, "transpose")
    assert record(g, "transpose") == {"op": "transpose", "input": "x", "axes": perm, "output_shape": expected}
    assert "c" not in g.nodes  # the permutation lives on as the axes
    assert list(g.edges) == [("x", "transpose")]
    if len(perm) == len(x_shape) and len(set(perm)) == len(perm):
        assert np.transpose(np.zeros(x_shape), perm).shape == tuple(expected)


@pytest.mark.parametrize("perm", [[1, 0], [0, 1, 3], [0, 1, -4]])
def test_transpose_that_indexes_outside_the_shape_fails(perm):
    r = reader([2, 3, 4], c=np.array(perm))
    expect_shape_error(r, "transpose")
    assert "c" not in r.nxgraph.nodes


def test_transpose_operand_errors_pass_through():
    r = reader([2, 3], c=np.array([1.0, 0.0]))
    with pytest.raises(TypeError):
        run(r, "transpose")
    assert "transpose" not in r.nxgraph.nodes
    r = reader([2, 3])
    with pytest.raises(AssertionError, match="Bad index for accessing dnn node transpose_one op input 1"):
        run(r, "transpose_one")


# --- pad ----------------------------------------------------------------------------------


@pytest.mark.parametrize("x_shape,pads,head,tail", [
    ([1, 224, 224, 3], [[0, 0], [1, 1], [2, 2], [0, 0]], [0, 1, 2, 0], [0, 1, 2, 0]),
    ([1, 112, 112, 32], [[0, 0], [0, 1], [0, 1], [0, 0]], [0, 0, 0, 0], [0, 1, 1, 0]),
    ([1, 5, 5, 2], [[0, 0], [-1, 0], [0, -2], [0, 0]], [0, -1, 0, 0], [0, 0, -2, 0]),
])
def test_pad(x_shape, pads, head, tail):
    r = reader(x_shape, c=np.array(pads, dtype=np.int32))
    g = run(r, "pad")
    rec = record(g, "pad")
    pos = [[max(a, 0), max(b, 0)] for a, b in pads]
    expected = list(np.pad(np.zeros(x_shape), pos).shape)
    expected = [e + min(a, 0) + min(b, 0) for e, (a, b) in zip(expected, pads)]  # negative amounts crop
    assert list(rec) == ["op", "input", "padding", "head", "tail", "value", "output_shape"]
    assert rec["op"] == "pad" and rec["input"] == "x" and rec["value"] == 0
    np.testing.assert_array_equal(rec["padding"], pads)
    assert (rec["head"], rec["tail"], rec["output_shape"]) == (head, tail, expected)
    assert list(g.edges) == [("x", "pad"), ("c", "pad")]
    assert record(g, "x")["output_shape"] == x_shape
    run(r, "pad")
    assert list(g.edges) == [("x", "pad"), ("c", "pad")]


@pytest.mark.parametrize("x_shape,rows", [([1, 4, 4, 3], 5), ([4, 4, 3], 4)])
def test_pad_rank_mismatch_fails(x_shape, rows):
    r = reader(x_shape, c=np.zeros([rows, 2], dtype=np.int32))
    expect_shape_error(r, "pad", sources=("x", "c"))


def test_pad_that_crops_past_the_axis_fails():
    r = reader([1, 2, 2, 3], c=np.array([[0, 0], [-2, -1], [0, 0], [0, 0]]))
    expect_shape_error(r, "pad", sources=("x", "c"))


@pytest.mark.parametrize("pads,error", [
    (np.zeros([3, 2], dtype=np.int32), IndexError),
    (np.zeros([4, 1], dtype=np.int32), IndexError),
    (np.zeros([8], dtype=np.int32), TypeError),
    (np.array([[0, 0], [np.nan, 0], [0, 0], [0, 0]]), ValueError),
])
def test_malformed_paddings_add_nothing(pads, error):
    r = reader([4, 4, 3], c=pads)
    with pytest.raises(error):
        run(r, "pad")
    assert "pad" not in r.nxgraph.nodes


# --- reductions ---------------------------------------------------------------------------

NP = {"mean": np.mean, "max": np.max, "min": np.min, "prod": np.prod, "sum": np.sum}


def test_global_mean_with_keep_dims_is_an_average_pool():
    r = reader([1, 7, 7, 512], c=np.array([1, 2], dtype=np.int32))
    g = run(r, "mean_keep")
    assert record(g, "mean_keep") == {"op": "avg_pool", "input": "x", "size": [1, 7, 7, 1], "stride": [1, 1, 1, 1],
                                      "dilation": [1, 1, 1, 1], "output_shape": [1, 1, 1, 512]}
    assert "c" not in g.nodes and list(g.edges) == [("x", "mean_keep")]


def test_global_mean_without_keep_dims_pools_then_reshapes():
    r = reader([1, 7, 7, 512], c=np.array([1, 2]))
    g = run(r, "mean")
    assert list(g.nodes) == ["x", "mean_mean", "mean"]
    assert record(g, "mean_mean")["op"] == "avg_pool"
    assert record(g, "mean_mean")["output_shape"] == [1, 1, 1, 512]
    assert record(g, "mean") == {"op": "reshape", "input": "mean_mean", "shape": [1, 512],
                                 "output_shape": [1, 512], "maintain_format": False}
    assert list(g.edges) == [("x", "mean_mean"), ("mean_mean", "mean")]
    # A second run (the axes constant imported again on demand) leaves the same layers.
    r.nxgraph.add_node("c", op="constant", np_tensor=np.array([1, 2]), output_shape=[2])
    run(r, "mean")
    assert list(g.nodes) == ["x", "mean_mean", "mean"]


@pytest.mark.parametrize("name,axes,kind", [
    ("max_keep", [-3, -2], "max_pool"),
    ("max_keep", [2, 1], "max_pool"),
    ("sum_keep", [1, 2], "sum_reduce"),
    ("min_keep", [1, 2], "min_reduce"),
    ("prod_keep", [1, 2], "prod_reduce"),
    ("mean_keepdims", [3], "mean_reduce"),
    ("mean_keep", [-1, 3], "mean_reduce"),
])
def test_reductions_with_kept_dims(name, axes, kind):
    x_shape = [1, 7, 5, 16]
    g = run(reader(x_shape, c=np.array(axes)), name)
    rec = record(g, name)
    assert rec["op"] == kind
    norm = sorted({a % 4 for a in axes})
    if kind.endswith("_reduce"):
        assert rec["axes"] == norm
    op = NP[name.split("_")[0]]
    assert tuple(rec["output_shape"]) == op(np.ones(x_shape), axis=tuple(norm), keepdims=True).shape


@pytest.mark.parametrize("name,x_shape,axes,layer_shape", [
    ("mean", [2, 10, 64], [1], [2, 1, 1, 64]),
    ("sum", [1, 7, 7, 3], [3], [1, 7, 7, 1]),       # three entries left: the reduced axis stays as one
    ("prod", [2, 3, 4], [0, 1, 2], [1, 1, 1]),       # nothing left
    ("max", [3, 4], [1], [3, 1]),                   # one entry left: kept as ones too
])
def test_reductions_that_drop_axes(name, x_shape, axes, layer_shape):
    g = run(reader(x_shape, c=np.array(axes)), name)
    layer = name + "_" + name
    reduced = list(NP[name](np.ones(x_shape), axis=tuple(axes)).shape) or [1]
    assert record(g, layer)["output_shape"] == layer_shape
    assert int(np.prod(layer_shape)) == int(np.prod(reduced))
    assert record(g, name)["shape"] == reduced
    assert list(g.edges) == [("x", layer), (layer, name)]


@pytest.mark.parametrize("x_shape,axes,expected", [
    ([5], [0], [1]),
    ([2, 3], [], [2, 3]),
])
def test_reductions_without_a_reshape(x_shape, axes, expected):
    g = run(reader(x_shape, c=np.array(axes, dtype=np.int32)), "sum")
    assert record(g, "sum") == {"op": "sum_reduce", "input": "x", "axes": sorted(axes), "output_shape": expected}
    assert "c" not in g.nodes


@pytest.mark.parametrize("axes", [[1, 1], [4], [-4]])
def test_reduction_axes_out_of_range_or_repeated_fail(axes):
    r = reader([1, 7, 7, 3], c=np.array(axes))
    expect_shape_error(r, "mean")
    assert "c" in r.nxgraph.nodes and list(r.nxgraph.successors("c")) == []


def test_reduction_axes_must_be_a_constant():
    r = reader([1, 7, 7, 3])
    r.nxgraph.add_node("c", op="relu", output_shape=[2])
    with pytest.raises(KeyError):
        run(r, "mean")
    assert "mean" not in r.nxgraph.nodes and "c" in r.nxgraph.nodes


# --- shape --------------------------------------------------------------------------------


@pytest.mark.parametrize("x_shape", [[1, 224, 224, 3], []])
def test_shape_becomes_a_constant(x_shape):
    r = reader(x_shape, c=[0])
    g = run(r, "shape")
    rec = record(g, "shape")
    assert rec["op"] == "constant" and list(rec["np_tensor"]) == list(np.shape(np.zeros(x_shape)))
    assert rec["shape"] == rec["output_shape"] == [len(x_shape)]
    assert np.dtype(rec["dtype"]) == np.int32
    assert list(g.edges) == [] and record(g, "x") == {"op": "relu", "output_shape": x_shape}


# --- expand dims ----------------------------------------------------------------------------


@pytest.mark.parametrize("x_shape,axis", [
    ([1, 224, 224, 3], 0), ([1, 224, 224, 3], 4), ([1, 224, 224, 3], -1),
    ([4, 10], -2), ([4, 10], -3), ([4, 10], 2), ([], 0), ([], -1), ([4, 10], 1.0),
])
def test_expand_dims(x_shape, axis):
    g = run(reader(x_shape, c=[axis]), "expand")
    expected = list(np.expand_dims(np.zeros(x_shape), int(axis)).shape)
    assert record(g, "expand") == {"op": "reshape", "input": "x", "shape": expected, "output_shape": expected,
                                   "maintain_format": True}
    assert list(g.predecessors("expand")) == ["x"]


@pytest.mark.parametrize("axis", [3, -4])
def test_expand_dims_axis_out_of_range_fails(axis, capsys):
    r = reader([4, 10], c=[axis])
    expect_shape_error(r, "expand")
    assert capsys.readouterr().out == "Invalid axis in Expand Dims\n"


# --- pack -----------------------------------------------------------------------------------


def pack_reader(x_shape, y_shape, z_shape=None):
    r = reader(x_shape)
    r.nxgraph.add_node("y", op="relu", output_shape=y_shape)
    r.nxgraph.add_node("z", op="relu", output_shape=z_shape or y_shape)
    return r


@pytest.mark.parametrize("name,axis", [("pack_1", 1), ("pack_m1", -1)])
def test_pack_of_low_rank_values_reshapes_then_concats(name, axis):
    g = run(pack_reader([2, 3], [2, 3]), name)
    target = list(np.expand_dims(np.zeros([2, 3]), axis).shape)
    for v in "xyz":
        assert record(g, v + "_reshaped") == {"op": "reshape", "input": v, "shape": target, "output_shape": target,
                                             "maintain_format": False}
    stacked = list(np.stack([np.zeros([2, 3])] * 3, axis=axis).shape)
    assert record(g, name) == {"op": "concat", "axis": axis, "values": ["x_reshaped", "y_reshaped", "z_reshaped"],
                               "output_shape": stacked}
    assert list(g.predecessors(name)) == ["x_reshaped", "y_reshaped", "z_reshaped"]


def test_pack_of_scalars_with_repeated_inputs():
    r = pack_reader([], [])
    g = run(r, "pack_0")
    names = ["x_reshaped", "x_reshaped1", "x_reshaped", "y_reshaped", "y_reshaped2"]
    assert record(g, "pack_0")["values"] == names
    assert record(g, "pack_0")["output_shape"] == [5, 1]
    assert record(g, "x_reshaped1")["shape"] == [1, 1]
    before = list(g.nodes), list(g.edges)
    run(r, "pack_0")
    assert (list(g.nodes), list(g.edges)) == before


def test_pack_of_rank_four_values_concats_directly():
    g = run(pack_reader([1, 8, 8, 16], [1, 8, 8, 16]), "pack_3")
    assert record(g, "pack_3") == {"op": "concat", "axis": 3, "values": ["x", "y"], "output_shape": [1, 8, 8, 32]}
    assert not any(n.endswith("_reshaped") for n in g.nodes)


@pytest.mark.parametrize("name,x_shape,y_shape", [
    ("pack_1", [2, 3], []),           # ranks differ
    ("pack_3", [2, 3], [2, 3]),       # axis 3 on rank 2
    ("pack_3", [1, 8, 8, 16], [1, 8, 8]),
])
def test_pack_checks(name, x_shape, y_shape):
    r = pack_reader(x_shape, y_shape)
    inputs = ("x", "y", "z") if name == "pack_1" else ("x", "y")
    expect_shape_error(r, name, sources=inputs)


def test_pack_ranks_zero_and_one_count_as_one():
    g = run(pack_reader([3], [], [1]), "pack_1")
    assert record(g, "pack_1")["output_shape"] == [3, 3]


# --- slice and strided slice ---------------------------------------------------------------------


@pytest.mark.parametrize("begin,size,end,expected", [
    ([0, 1, 1, 0], [1, 2, 2, 3], [1, 3, 3, 3], [1, 2, 2, 3]),
    ([0, 1, 0, 0], [-1, -1, 2, -1], [0, 0, 2, 0], [1, 3, 2, 3]),
    ([[0, 1, 1, 0]], [[1, 2, 2, 3]], [1, 3, 3, 3], [1, 2, 2, 3]),
    ([0, 1], [1, 2], [1, 3], [1, 2]),
])
def test_slice(begin, size, end, expected):
    r = reader([1, 4, 4, 3], b=np.array(begin, dtype=np.int32), s=np.array(size, dtype=np.int32))
    g = run(r, "slice")
    flat = np.ravel(begin).tolist()
    assert record(g, "slice") == {"op": "slice", "input": "x", "axes": list(range(len(flat))), "begin": flat,
                                  "end": end, "output_shape": expected}
    sl = tuple(slice(b, None if s == -1 else b + s) for b, s in zip(flat, np.ravel(size)))
    assert list(np.zeros([1, 4, 4, 3])[sl].shape)[:len(flat)] == expected
    assert list(g.edges) == [("x", "slice")] and "b" in g.nodes and "s" in g.nodes


def test_slice_errors():
    r = reader([1, 4, 4, 3], b=np.zeros(5, dtype=np.int32), s=np.ones(5, dtype=np.int32))
    expect_shape_error(r, "slice")
    r = reader([1, 4, 4, 3], b=np.zeros(2, dtype=np.int32))
    r.nxgraph.add_node("s", op="relu", output_shape=[2])
    with pytest.raises(KeyError):
        run(r, "slice")
    assert "slice" not in r.nxgraph.nodes


def strided(x_shape, begin, end, strides=None):
    strides = strides if strides is not None else [1] * len(np.ravel(begin))
    return reader(x_shape, b=np.array(begin, dtype=np.int32), e=np.array(end, dtype=np.int32),
                  st=np.array(strides, dtype=np.int32))


@pytest.mark.parametrize("x_shape,begin,end", [
    ([1, 10, 10, 3], [0, 2, 2, 0], [0, 8, -2, 0]),
    ([10], [-3], [0]),
    ([10], [-4], [-1]),
    ([10], [0], [12]),      # past the end: as far as the axis goes
    ([10], [5], [3]),       # empty
    ([1, 10, 10, 3], [0, 2], [0, 5]),
    ([3, 4], [[0, 1]], [[0, 3]]),
])
def test_strided_slice_shapes_match_numpy(x_shape, begin, end):
    g = run(strided(x_shape, begin, end), "ss_0")
    rec = record(g, "ss_0")
    b, e = np.ravel(begin).tolist(), np.ravel(end).tolist()
    sl = tuple(slice(bi, None if ei == 0 else ei) for bi, ei in zip(b, e))
    assert rec["output_shape"] == list(np.zeros(x_shape)[sl].shape)[:len(b)]
    assert (rec["begin"], rec["end"], rec["axes"]) == (b, e, list(range(len(b))))
    assert list(g.nodes) == ["x", "ss_0"] and list(g.edges) == [("x", "ss_0")]


@pytest.mark.parametrize("name,expected", [("ss_2", [1, 5, 3]), ("ss_15", [1]), ("ss_16", [1, 1, 5, 3])])
def test_strided_slice_shrink_mask(name, expected):
    g = run(strided([1, 1, 5, 3], [0, 0, 0, 0], [0, 0, 0, 0]), name)
    assert record(g, name + "_slice")["output_shape"] == [1, 1, 5, 3]
    assert record(g, name) == {"op": "reshape", "input": name + "_slice", "shape": expected,
                               "output_shape": expected, "maintain_format": False}
    assert list(g.edges) == [("x", name + "_slice"), (name + "_slice", name)]


def test_strided_slice_errors():
    r = strided([1, 10, 10, 3], [0, 0, 0, 0], [0, 0, 0, 0], [1, 2, 1, 1])
    with pytest.raises(AssertionError, match="Slice operation uses a stride that is not one, currently unsupported."):
        run(r, "ss_0")
    assert list(r.nxgraph.nodes) == ["x"]
    r = strided([1, 10], [0, 0, 0], [0, 0, 0])
    expect_shape_error(r, "ss_0")


# --- split and unpack -------------------------------------------------------------------------


@pytest.mark.parametrize("axis", [2, -1])
def test_split(axis):
    r = reader([1, 4, 6], c=np.array([axis], dtype=np.int32))
    g = run(r, "split")
    assert list(g.nodes) == ["x", "split", "split:1", "split:2"]
    pieces = np.split(np.zeros([1, 4, 6]), 3, axis=axis)
    for k, piece in enumerate(["split", "split:1", "split:2"]):
        assert record(g, piece) == {"op": "slice", "input": "x", "axes": [0, 1, 2], "begin": [0, 0, 2 * k],
                                    "end": [1, 4, 2 * k + 2], "output_shape": list(pieces[k].shape)}
    assert list(g.edges) == [("x", "split"), ("x", "split:1"), ("x", "split:2")]


def test_split_into_one_piece():
    g = run(reader([1, 4, 6], c=[1]), "split_1")
    assert record(g, "split_1")["end"] == record(g, "split_1")["output_shape"] == [1, 4, 6]


@pytest.mark.parametrize("name,axis", [("split", 3), ("split_4", 2)])
def test_split_checks(name, axis):
    r = reader([1, 4, 6], c=[axis])
    expect_shape_error(r, name)
    assert "c" not in r.nxgraph.nodes


@pytest.mark.parametrize("name,axis,error", [("split", -4, IndexError), ("split_0", 2, ValueError)])
def test_split_errors_add_nothing(name, axis, error):
    r = reader([1, 4, 6], c=[axis])
    with pytest.raises(error):
        run(r, name)
    assert list(r.nxgraph.nodes) == ["x"]


@pytest.mark.parametrize("name,x_shape,axis", [("unpack", [2, 3, 4], 1), ("unpack_m1", [2, 3, 4], 2)])
def test_unpack(name, x_shape, axis):
    g = run(reader(x_shape), name)
    pieces = [np.take(np.zeros(x_shape), i, axis=axis) for i in range(x_shape[axis])]
    names = [name] + ["%s:%d" % (name, i) for i in range(1, len(pieces))]
    assert list(g.nodes) == ["x"] + names
    for i, (piece, arr) in enumerate(zip(names, pieces)):
        assert record(g, piece) == {"op": "slice", "input": "x", "axes": [axis], "begin": [i], "end": [i + 1],
                                    "output_shape": list(arr.shape)}


def test_piece_counts_are_bounded():
    # Extents from the model alone must not make millions of layers.
    for name in ("split_huge", "unpack_huge"):
        r = reader([2 ** 20, 3], c=[0])
        with pytest.raises(ValueError, match="outputs"):
            run(r, name)
        assert name not in r.nxgraph.nodes


def test_unpack_count_must_match_the_axis():
    expect_shape_error(reader([2, 5, 4]), "unpack")
    g = run(reader([2, 3]), "unpack_0")
    assert list(g.nodes) == ["x"]


# --- a whole model --------------------------------------------------------------------------


def test_model_through_the_optimizer():
    from orvane_ovm.optimizer import OrvaneOptimizer

    opt = OrvaneOptimizer(os.path.join(FIXTURES, "shape_model"))
    g = opt.ox_nx_graph
    x = np.zeros([1, 4, 6, 3])
    x = np.pad(x, [[0, 0], [1, 1], [2, 0], [0, 0]])
    assert g.nodes["pad"]["output_shape"] == list(x.shape)
    x = np.transpose(x, [0, 3, 1, 2])
    assert g.nodes["nchw"]["output_shape"] == list(x.shape)
    x = np.transpose(x, [0, 2, 3, 1])
    assert g.nodes["nhwc"]["output_shape"] == list(x.shape)
    x = x.mean(axis=(1, 2))
    assert g.nodes["gap"]["output_shape"] == list(x.shape)
    x = x.reshape([-1, 1, 3])
    assert g.nodes["flat"]["output_shape"] == list(x.shape)
    x = np.squeeze(x, axis=1)
    assert g.nodes["sq"]["output_shape"] == list(x.shape)
    x = x.sum(axis=-1, keepdims=True)
    assert g.nodes["total"]["output_shape"] == list(x.shape)
    assert opt.orig_outputs == ["total"]
    # Permutations and axes live on in the layers; the paddings stay joined to the pad.
    assert list(g.nodes) == ["input", "paddings", "pad", "nchw", "nhwc", "gap_mean", "gap", "flat", "sq", "total"]
    assert list(g.edges) == [("input", "pad"), ("paddings", "pad"), ("pad", "nchw"), ("nchw", "nhwc"),
                             ("nhwc", "gap_mean"), ("gap_mean", "gap"), ("gap", "flat"), ("flat", "sq"),
                             ("sq", "total")]
