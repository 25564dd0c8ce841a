"""The NNEF shape handlers: concat, split, pad, the reductions, reshape, squeeze,
unsqueeze, slice, transpose, stack and unstack, on hand-made operation records and
on models written by the nnef package (tests/fixtures/nnef, make_nnef_shape_fixtures.py)."""

import os
import types
from collections import OrderedDict

import nnef
import pytest

from orvane.engine.errors import ShapePropagationError
from orvane_ovm.nnef_frontend import NNEFImporter

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nnef")
SHAPES = os.path.join(FIXTURES, "shapes")
STACKS = os.path.join(FIXTURES, "stacks")

TINY = """version 1.0;
graph tiny( t ) -> ( u )
{
    t = external<scalar>(shape = [1, 16, 8, 8]);
    u = relu(t);
}
"""


def ident(name):
    return nnef.Identifier(name)


def op(name, inputs, outputs, attribs=None):
    """An operation record shaped like the parser's."""
    def wrap(v):
        if isinstance(v, str):
            return ident(v)
        return [wrap(x) for x in v] if isinstance(v, list) else v
    return types.SimpleNamespace(name=name, inputs=OrderedDict((k, wrap(v)) for k, v in inputs.items()),
                                 outputs=OrderedDict((k, wrap(v)) for k, v in outputs.items()),
                                 attribs=OrderedDict(attribs or {}), dtype=None)


@pytest.fixture
def reader(tmp_path):
    """A reader with an empty graph, ready for handlers to be called on."""
    path = tmp_path / "tiny.nnef"
    path.write_text(TINY)
    r = NNEFImporter(str(path), "nhwc")
    r.nxgraph.clear()
    return r


def layer(r, name, out_shape):
    r.nxgraph.add_node(name, op="external", output_shape=list(out_shape))


def check_failure(r, info, name, inputs, message):
    """The failure protocol: a bare layer, edges from the inputs, the failed check as context."""
    assert info.value.node_name == name and info.value.graph.has_node(name)
    assert dict(r.nxgraph.nodes[name]) == {}
    assert list(r.nxgraph.predecessors(name)) == inputs
    if message is None:
        assert info.value.__context__ is None
    else:
        assert isinstance(info.value.__context__, AssertionError)
        assert str(info.value.__context__) == message


# --- concat and split --------------------------------------------------------------------

@pytest.mark.parametrize("shapes,names,axis,expected", [
    ([[1, 3, 8, 8], [1, 5, 8, 8]], ["a", "b"], 1, [1, 8, 8, 8]),
    ([[1, 3, 8, 8]], ["a"], 1, [1, 3, 8, 8]),
    ([[1, 3, 8, 8]], ["a", "a"], 1, [1, 6, 8, 8]),
    ([[2, 4], [3, 4], [1, 4]], ["a", "b", "c"], 0, [6, 4]),
])
def test_concat(reader, shapes, names, axis, expected):
    for n, s in zip("abc", shapes):
        layer(reader, n, s)
    reader.import_concat(op("concat", {"values": names}, {"value": "cat"}, {"axis": axis}))
    rec = reader.nxgraph.nodes["cat"]
    assert list(rec.keys()) == ["op", "values", "axis", "output_shape"]
    assert dict(rec) == {"op": "concat", "values": names, "axis": axis, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("cat")) == list(dict.fromkeys(names))
    assert [reader.nxgraph.nodes[n]["output_shape"] for n in "abc"[:len(shapes)]] == shapes


@pytest.mark.parametrize("shapes,axis,message", [
    ([[1, 3, 8, 8], [1, 3, 4, 8]], 1, "The shapes of values[i] for all dimensions other than axis must be the same"),
    ([[1, 3, 8], [1, 3, 8, 8]], 1, "The rank of values[i] must all be the same"),
    ([[1, 3, 8, 8], [1, 3, 8]], 1, "The rank of values[i] must all be the same"),
    ([[1, 3, 8, 8], [1, 3, 8, 8]], 4, "The concat axis must be less than the rank of values[0]"),
    ([[1, 3, 8, 8], [1, 3, 8, 8]], -1, "The concat axis must be less than the rank of values[0]"),
])
def test_concat_failures(reader, shapes, axis, message):
    layer(reader, "a", shapes[0])
    layer(reader, "b", shapes[1])
    with pytest.raises(ShapePropagationError) as info:
        reader.import_concat(op("concat", {"values": ["a", "b"]}, {"value": "cat"}, {"axis": axis}))
    check_failure(reader, info, "cat", ["a", "b"], message)


def test_concat_missing_input_adds_nothing(reader):
    layer(reader, "a", [1, 3])
    with pytest.raises(KeyError):
        reader.import_concat(op("concat", {"values": ["a", "nope"]}, {"value": "cat"}, {"axis": 1}))
    assert list(reader.nxgraph.nodes) == ["a"]


@pytest.mark.parametrize("in_shape,ratios,begins,ends,shapes", [
    ([1, 6, 4, 4], [1, 1, 1], [[0, 0, 0, 0], [0, 2, 0, 0], [0, 4, 0, 0]],
     [[1, 2, 4, 4], [1, 4, 4, 4], [1, 6, 4, 4]], [[1, 2, 4, 4]] * 3),
    ([1, 6, 4, 4], [1, 2], [[0, 0, 0, 0], [0, 2, 0, 0]], [[1, 2, 4, 4], [1, 6, 4, 4]],
     [[1, 2, 4, 4], [1, 4, 4, 4]]),
    ([1, 7, 4, 4], [1, 1], [[0, 0, 0, 0], [0, 3, 0, 0]], [[1, 3, 4, 4], [1, 6, 4, 4]], [[1, 3, 4, 4]] * 2),
])
def test_split(reader, in_shape, ratios, begins, ends, shapes):
    layer(reader, "x", in_shape)
    outs = ["p%d" % k for k in range(len(ratios))]
    reader.import_split(op("split", {"value": "x"}, {"values": outs}, {"axis": 1, "ratios": ratios}))
    g = reader.nxgraph
    assert list(g.nodes) == ["x"] + outs and list(g.successors("x")) == outs
    for name, b, e, s in zip(outs, begins, ends, shapes):
        assert list(g.nodes[name].keys()) == ["op", "input", "axes", "begin", "end", "output_shape"]
        assert dict(g.nodes[name]) == {"op": "slice", "input": "x", "axes": [0, 1, 2, 3], "begin": b, "end": e,
                                       "output_shape": s}
    assert g.nodes["x"]["output_shape"] == in_shape


@pytest.mark.parametrize("attribs,error", [
    ({"axis": 4, "ratios": [1, 1]}, IndexError),
    ({"axis": 1, "ratios": []}, ValueError),
    ({"axis": 1, "ratios": [0, 0]}, ValueError),
    ({"axis": 1, "ratios": [3, -1]}, ValueError),
    ({"axis": 1, "ratios": [1, 1, 1]}, ValueError),
])
def test_split_errors_add_nothing(reader, attribs, error):
    layer(reader, "x", [1, 6, 4, 4])
    with pytest.raises(error):
        reader.import_split(op("split", {"value": "x"}, {"values": ["p0", "p1"]}, attribs))
    assert list(reader.nxgraph.nodes) == ["x"]


@pytest.mark.parametrize("outputs,ratios,error", [
    ([], [], ZeroDivisionError),  # no ratios sum to 0
    ([], [1], ValueError),        # a ratio without its result
    (["p0"], [], ValueError),
])
def test_split_without_results_or_ratios_raises(reader, outputs, ratios, error):
    layer(reader, "x", [1, 6, 4, 4])
    with pytest.raises(error):
        reader.import_split(op("split", {"value": "x"}, {"values": outputs}, {"axis": 1, "ratios": ratios}))
    assert list(reader.nxgraph.nodes) == ["x"]


# --- pad -------------------------------------------------------------------------------------

@pytest.mark.parametrize("in_shape,padding,head,tail,expected", [
    ([1, 3, 224, 224], [(0, 0), (0, 0), (1, 2), (3, 4)], [0, 1, 3, 0], [0, 2, 4, 0], [1, 3, 227, 231]),
    ([2, 4, 5, 6], [(0, 0), (2, 5), (0, 0), (0, 0)], [0, 0, 0, 2], [0, 0, 0, 5], [2, 11, 5, 6]),
    ([1, 3, 8, 8], [(0, 0), (0, 0), (-1, -2), (0, 1)], [0, -1, 0, 0], [0, -2, 1, 0], [1, 3, 5, 9]),
    # Shapes of other ranks than four are not reordered by the layout pass, so neither are head and tail.
    ([1, 2, 3, 4, 5], [(0, 0), (1, 0), (0, 2), (3, 0), (0, 4)], [0, 1, 0, 3, 0], [0, 0, 2, 0, 4],
     [1, 3, 5, 7, 9]),
    ([2, 3, 5], [(0, 1), (2, 0), (1, 3)], [0, 2, 1], [1, 0, 3], [3, 5, 9]),
    ([4, 6], [(1, 1), (0, 2)], [1, 0], [1, 2], [6, 8]),
])
def test_pad(reader, in_shape, padding, head, tail, expected):
    layer(reader, "x", in_shape)
    reader.import_pad(op("pad", {"input": "x"}, {"output": "p"}, {"padding": padding, "border": "constant",
                                                                   "value": 0.0}))
    rec = reader.nxgraph.nodes["p"]
    assert list(rec.keys()) == ["op", "input", "padding", "head", "tail", "value", "output_shape"]
    assert rec["op"] == "pad" and rec["input"] == "x" and rec["value"] == 0 and type(rec["value"]) is int
    assert rec["padding"] == [v for pair in padding for v in pair]
    assert rec["head"] == head and rec["tail"] == tail and rec["output_shape"] == expected
    assert list(reader.nxgraph.predecessors("p")) == ["x"] and reader.nxgraph.nodes["x"]["output_shape"] == in_shape


def test_pad_keeps_value_and_refuses_other_borders(reader):
    layer(reader, "x", [1, 3, 8, 8])
    pads = [(0, 0), (0, 0), (1, 1), (1, 1)]
    reader.import_pad(op("pad", {"input": "x"}, {"output": "p"}, {"padding": pads, "value": 1.5}))
    assert reader.nxgraph.nodes["p"]["value"] == 1.5
    with pytest.raises(ValueError, match="border 'reflect' is not supported"):
        reader.import_pad(op("pad", {"input": "x"}, {"output": "q"}, {"padding": pads, "border": "reflect"}))
    assert "q" not in reader.nxgraph


def test_pad_failures(reader):
    layer(reader, "x", [1, 3, 8, 8])
    with pytest.raises(ShapePropagationError) as info:
        reader.import_pad(op("pad", {"input": "x"}, {"output": "p"}, {"padding": [(0, 0)] * 5}))
    check_failure(reader, info, "p", ["x"], "Dimensions of padding and input do not match")


@pytest.mark.parametrize("shape, padding, value", [
    ([2, 3, 5], [(0, 1), (2, 0), (1, 3)], 1.5),
    ([3, 4], [(1, 2), (0, 1)], 0.0),
    ([1, 2, 3, 4, 2], [(0, 0), (1, 0), (0, 2), (1, 1), (0, 1)], -2.0),
])
def test_pad_of_other_ranks_than_four_computes_what_numpy_pads(tmp_path, shape, padding, value):
    """A pad of a tensor that is not 4-D converts and computes numpy.pad with a constant."""
    import numpy as np

    import ovm_reference as ref
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    path = tmp_path / "pad.nnef"
    path.write_text("version 1.0;\ngraph g( x ) -> ( y )\n{\n    x = external<scalar>(shape = %s);\n"
                    "    y = pad(x, padding = [%s], value = %r);\n}\n"
                    % (shape, ", ".join("(%d, %d)" % p for p in padding), value))
    buf = bytes(OrvaneExporter(OrvaneOptimizer(str(path)), "pad", mem_map=False).run())
    x = np.random.default_rng(5).standard_normal(shape).astype(np.float32)
    got = ref.run(buf, {"x": x})["y"]
    np.testing.assert_array_equal(got, np.pad(x, padding, constant_values=value))


# --- reductions ------------------------------------------------------------------------------

@pytest.mark.parametrize("in_shape,axes,stored,expected", [
    ([1, 16, 7, 7], [2, 3], [1, 2], [1, 16, 1, 1]),
    ([2, 16, 7, 7], [1], [3], [2, 1, 7, 7]),
    ([2, 16, 7, 7], [3, 0], [0, 2], [1, 16, 7, 1]),
    ([2, 16, 7, 7], [0, 1, 2, 3], [0, 1, 2, 3], [1, 1, 1, 1]),
    ([2, 16, 7, 7], [], [], [2, 16, 7, 7]),
    ([4, 5, 6], [2, 0], [2, 0], [1, 5, 1]),
])
@pytest.mark.parametrize("kind", ["max_reduce", "mean_reduce", "min_reduce", "sum_reduce"])
def test_reductions(reader, kind, in_shape, axes, stored, expected):
    layer(reader, "x", in_shape)
    getattr(reader, "import_" + kind)(op(kind, {"input": "x"}, {"output": "r"}, {"axes": axes}))
    rec = reader.nxgraph.nodes["r"]
    assert list(rec.keys()) == ["op", "input", "axes", "output_shape"]
    assert dict(rec) == {"op": kind, "input": "x", "axes": stored, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("r")) == ["x"] and reader.nxgraph.nodes["x"]["output_shape"] == in_shape


def test_normalized_sum_is_a_mean(reader):
    layer(reader, "x", [1, 16, 7, 7])
    for name, normalize in (("plain", False), ("mean", True)):
        reader.import_sum_reduce(op("sum_reduce", {"input": "x"}, {"output": name},
                                    {"axes": [2, 3], "normalize": normalize}))
    assert reader.nxgraph.nodes["plain"]["op"] == "sum_reduce"
    assert reader.nxgraph.nodes["mean"]["op"] == "mean_reduce"


@pytest.mark.parametrize("axes,message", [
    ([-1], "All items in axes must be non-negative"),
    ([4], "All items in axes must be less than the rank of input"),
    ([-1, 9], "All items in axes must be non-negative"),
    ([1, 1], "All items in axes must be unique"),
])
def test_reduction_failures(reader, axes, message):
    layer(reader, "x", [1, 16, 7, 7])
    with pytest.raises(ShapePropagationError) as info:
        reader.import_reduce(op("sum_reduce", {"input": "x"}, {"output": "r"}, {"axes": axes}), "custom_reduce")
    check_failure(reader, info, "r", ["x"], message)


# --- reshape, squeeze, unsqueeze ---------------------------------------------------------------

@pytest.mark.parametrize("in_shape,shape,extra,expected", [
    ([1, 3, 4, 5], [1, -1], {}, [1, 60]),
    ([2, 3, 4], [0, -1], {}, [2, 12]),
    ([2, 3, 4], [0, 12], {}, [2, 12]),
    ([2, 3, 4], [-1], {}, [24]),
    ([1], [], {}, []),
    ([], [1], {}, [1]),
    ([2, 3, 4], [4, 6], {}, [4, 6]),
    # Only the given range of axes is reshaped, as the parser infers.
    ([2, 3, 4], [6], {"axis_start": 0, "axis_count": 2}, [6, 4]),
    ([2, 3, 4], [0, -1], {"axis_start": 1, "axis_count": -1}, [2, 3, 4]),
    ([2, 3, 4], [3, 2, 2], {"axis_start": 1}, [2, 3, 2, 2]),
])
def test_reshape(reader, capsys, in_shape, shape, extra, expected):
    layer(reader, "x", in_shape)
    reader.import_reshape(op("reshape", {"input": "x"}, {"output": "r"}, dict({"shape": shape}, **extra)))
    rec = reader.nxgraph.nodes["r"]
    assert list(rec.keys()) == ["op", "input", "shape", "output_shape"]
    assert dict(rec) == {"op": "reshape", "input": "x", "shape": expected, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("r")) == ["x"] and reader.nxgraph.nodes["x"]["output_shape"] == in_shape
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("in_shape,shape", [
    ([2, 3, 4], [5, -1]),     # 24 / 5 truncates to 4
    ([2, 3, 4], [-1, -1]),    # only the last -1 is inferred
    ([2, 3, 4], [-2, -12]),   # negative extents multiply to the right count
    ([2, 0, 4], [0, 0, -1]),  # nothing to divide the count by
    ([2, 3, 4], [7, 3]),
])
def test_reshape_failures(reader, capsys, in_shape, shape):
    layer(reader, "x", in_shape)
    with pytest.raises(ShapePropagationError) as info:
        reader.import_reshape(op("reshape", {"input": "x"}, {"output": "r"}, {"shape": shape}))
    check_failure(reader, info, "r", ["x"], None)
    assert capsys.readouterr().out == "Invalid reshape, number of elements in reshape does not match original shape\n"


def test_reshape_zero_past_rank_adds_nothing(reader, capsys):
    layer(reader, "x", [2, 3])
    with pytest.raises(IndexError):
        reader.import_reshape(op("reshape", {"input": "x"}, {"output": "r"}, {"shape": [0, 0, 0]}))
    assert list(reader.nxgraph.nodes) == ["x"] and capsys.readouterr().out == ""


@pytest.mark.parametrize("kind,in_shape,axes,expected", [
    ("squeeze", [1, 3, 1, 5], [0, 2], [3, 5]),
    ("squeeze", [1, 3, 1, 5], [2, 0, 2], [3, 5]),
    ("squeeze", [1, 3], [-1], [1, 3]),
    ("squeeze", [1, 1], [0, 1], []),
    ("squeeze", [2, 3], [], [2, 3]),
    ("unsqueeze", [3, 4], [0], [1, 3, 4]),
    ("unsqueeze", [3, 4], [0, 3], [1, 3, 4, 1]),
    ("unsqueeze", [3, 4], [2, 0], [1, 3, 4, 1]),
    ("unsqueeze", [3], [2, 0], [1, 3, 1]),
    ("unsqueeze", [3, 4], [-1], [3, 1, 4]),
])
def test_squeeze_and_unsqueeze(reader, kind, in_shape, axes, expected):
    layer(reader, "x", in_shape)
    getattr(reader, "import_" + kind)(op(kind, {"input": "x"}, {"output": "r"}, {"axes": axes}))
    rec = dict(reader.nxgraph.nodes["r"])
    want = {"op": "reshape", "input": "x", "shape": expected, "output_shape": expected}
    if kind == "squeeze":
        want["maintain_format"] = False
    assert rec == want and list(rec) == list(want)
    assert list(reader.nxgraph.predecessors("r")) == ["x"] and reader.nxgraph.nodes["x"]["output_shape"] == in_shape


@pytest.mark.parametrize("kind,in_shape,axes,message", [
    ("squeeze", [2, 3], [0], "Invalid reshape, number of elements in reshape does not match original shape"),
    ("squeeze", [1, 3], [2], "All items in axes must be less than rank of input"),
    ("unsqueeze", [3], [5], "All items in axes must be less than rank of output"),
])
def test_squeeze_and_unsqueeze_failures(reader, capsys, kind, in_shape, axes, message):
    layer(reader, "x", in_shape)
    with pytest.raises(ShapePropagationError) as info:
        getattr(reader, "import_" + kind)(op(kind, {"input": "x"}, {"output": "r"}, {"axes": axes}))
    check_failure(reader, info, "r", ["x"], message)
    assert capsys.readouterr().out == ""


# --- slice -------------------------------------------------------------------------------------

@pytest.mark.parametrize("in_shape,axes,begin,end,first,stop", [
    ([1, 3, 224, 224], [2, 3], [16, 16], [208, 208], [0, 0, 16, 16], [1, 3, 208, 208]),
    ([1, 10, 7, 7], [1], [-1], [0], [0, 9, 0, 0], [1, 10, 7, 7]),
    ([1, 3, 8, 8], [3], [2], [0], [0, 0, 0, 2], [1, 3, 8, 8]),
    ([1, 3, 8, 8], [], [], [], [0, 0, 0, 0], [1, 3, 8, 8]),
    ([1, 3, 8, 8], [2, 2], [0, 1], [4, 8], [0, 0, 1, 0], [1, 3, 8, 8]),
    # Positions count from the end when negative and are clamped to the extent.
    ([1, 10, 7, 7], [1], [-4], [-1], [0, 6, 0, 0], [1, 9, 7, 7]),
    ([2, 10], [1], [3], [50], [0, 3], [2, 10]),
    ([2, 10], [0, 1], [0, -3], [1, 0], [0, 7], [1, 10]),
])
def test_slice(reader, in_shape, axes, begin, end, first, stop):
    layer(reader, "x", in_shape)
    reader.import_slice(op("slice", {"input": "x"}, {"output": "s"},
                           {"axes": axes, "begin": begin, "end": end, "stride": []}))
    rec = reader.nxgraph.nodes["s"]
    assert list(rec.keys()) == ["op", "input", "axes", "begin", "end", "output_shape"]
    assert dict(rec) == {"op": "slice", "input": "x", "axes": list(range(len(in_shape))), "begin": first,
                         "end": stop, "output_shape": [e - b for b, e in zip(first, stop)]}
    assert list(reader.nxgraph.predecessors("s")) == ["x"] and reader.nxgraph.nodes["x"]["output_shape"] == in_shape


@pytest.mark.parametrize("axes,begin,end,message", [
    ([4], [0], [1], "All items in axes must be less than the rank of input"),
    ([5, -1], [0, 0], [1, 1], "All items in axes must be non-negative"),
    ([2], [6], [3], "The slice range must lie within the input and not be reversed"),
    ([2], [-20], [4], "The slice range must lie within the input and not be reversed"),
])
def test_slice_failures(reader, axes, begin, end, message):
    layer(reader, "x", [1, 3, 8, 8])
    with pytest.raises(ShapePropagationError) as info:
        reader.import_slice(op("slice", {"input": "x"}, {"output": "s"}, {"axes": axes, "begin": begin, "end": end}))
    check_failure(reader, info, "s", ["x"], message)


def test_slice_errors_add_nothing(reader):
    layer(reader, "x", [1, 3, 8, 8])
    with pytest.raises(IndexError):
        reader.import_slice(op("slice", {"input": "x"}, {"output": "s"}, {"axes": [2, 3], "begin": [0], "end": [1, 1]}))
    with pytest.raises(ValueError, match="stride other than 1"):
        reader.import_slice(op("slice", {"input": "x"}, {"output": "s"},
                               {"axes": [2], "begin": [0], "end": [8], "stride": [2]}))
    assert list(reader.nxgraph.nodes) == ["x"]


# --- transpose ---------------------------------------------------------------------------------

@pytest.mark.parametrize("in_shape,axes,expected", [
    ([1, 3, 224, 224], [0, 2, 3, 1], [1, 224, 224, 3]),
    ([1, 3, 8, 4], [0, -1, 1, 2], [1, 4, 3, 8]),
    ([5], [0], [5]),
    ([4, 6], [1, 0], [6, 4]),
    # fewer axes than the input has permute the leading ones and keep the rest
    ([2, 3, 4, 5], [1, 0], [3, 2, 4, 5]),
])
def test_transpose(reader, in_shape, axes, expected):
    layer(reader, "x", in_shape)
    reader.import_transpose(op("transpose", {"input": "x"}, {"output": "t"}, {"axes": axes}))
    rec = reader.nxgraph.nodes["t"]
    assert list(rec.keys()) == ["op", "input", "axes", "output_shape"]
    full = axes + list(range(len(axes), len(in_shape)))
    assert dict(rec) == {"op": "transpose", "input": "x", "axes": full, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("t")) == ["x"] and reader.nxgraph.nodes["x"]["output_shape"] == in_shape


@pytest.mark.parametrize("axes,first", [([0, 4, 1, 2], 4), ([0, 0, 1, 1], 4), ([0, 1, 2, 3, 3], 4), ([2, 0], 2),
                                        ([1], 1), ([0, -5], 2)])
def test_transpose_failures(reader, axes, first):
    layer(reader, "x", [2, 5, 7, 9])
    with pytest.raises(ShapePropagationError) as info:
        reader.import_transpose(op("transpose", {"input": "x"}, {"output": "t"}, {"axes": axes}))
    check_failure(reader, info, "t", ["x"], "transpose t: the axes %s are not a permutation of the first %d axes of "
                                            "its input of shape [2, 5, 7, 9]" % (axes, first))


# --- stack and unstack -------------------------------------------------------------------------

@pytest.mark.parametrize("axis,expected", [(0, [3, 2, 5]), (1, [2, 3, 5]), (2, [2, 5, 3])])
def test_stack(reader, axis, expected):
    for n in "abc":
        layer(reader, n, [2, 5])
    reader.import_stack(op("stack", {"values": ["a", "b", "c"]}, {"value": "s"}, {"axis": axis}))
    rec = reader.nxgraph.nodes["s"]
    assert list(rec.keys()) == ["op", "values", "axis", "output_shape"]
    assert dict(rec) == {"op": "stack", "values": ["a", "b", "c"], "axis": axis, "output_shape": expected}
    assert list(reader.nxgraph.predecessors("s")) == ["a", "b", "c"]
    assert reader.nxgraph.nodes["a"]["output_shape"] == [2, 5]
    reader.import_stack(op("stack", {"values": ["a", "a"]}, {"value": "twice"}, {"axis": axis}))
    assert reader.nxgraph.nodes["twice"]["values"] == ["a", "a"]
    assert list(reader.nxgraph.predecessors("twice")) == ["a"]


@pytest.mark.parametrize("shapes,axis,message", [
    ([[2, 5]] * 3, 3, "Invalid stack axis"),
    ([[2, 5]] * 3, -1, "Invalid stack axis"),
    ([[2, 5], [4, 4], [2, 5]], 0, "The shapes of values[i] must all be the same"),
])
def test_stack_failures(reader, shapes, axis, message):
    for n, s in zip("abc", shapes):
        layer(reader, n, s)
    with pytest.raises(ShapePropagationError) as info:
        reader.import_stack(op("stack", {"values": ["a", "b", "c"]}, {"value": "s"}, {"axis": axis}))
    check_failure(reader, info, "s", ["a", "b", "c"], message)


@pytest.mark.parametrize("axis,piece,expected", [(1, [2, 1, 4], [2, 4]), (-1, [2, 3, 1], [2, 3])])
def test_unstack(reader, axis, piece, expected):
    layer(reader, "x", [2, 3, 4])
    n = piece.index(1)
    outs = ["u%d" % k for k in range([2, 3, 4][n])]
    reader.import_unstack(op("unstack", {"value": "x"}, {"values": outs}, {"axis": axis}))
    g = reader.nxgraph
    assert list(g.nodes) == ["x"] + [o + "_slice" for o in outs] + outs
    for k, o in enumerate(outs):
        s = dict(g.nodes[o + "_slice"])
        assert s["op"] == "slice" and s["input"] == "x" and s["output_shape"] == piece
        assert s["begin"][n] == k and s["end"][n] == k + 1
        assert dict(g.nodes[o]) == {"op": "reshape", "input": o + "_slice", "shape": expected,
                                    "output_shape": expected, "maintain_format": False}
        assert list(g.predecessors(o)) == [o + "_slice"]
    assert g.nodes["x"]["output_shape"] == [2, 3, 4]


def test_unstack_errors_add_nothing(reader):
    layer(reader, "x", [2, 3, 4])
    with pytest.raises(IndexError):
        reader.import_unstack(op("unstack", {"value": "x"}, {"values": ["a", "b"]}, {"axis": 3}))
    with pytest.raises(ValueError):
        reader.import_unstack(op("unstack", {"value": "x"}, {"values": ["a", "b"]}, {"axis": 1}))
    assert list(reader.nxgraph.nodes) == ["x"]


# --- whole models --------------------------------------------------------------------------------

def parser_shapes(path):
    g = nnef.load_graph(path)
    nnef.infer_shapes(g)
    return {name: list(t.shape) for name, t in g.tensors.items()}, g.operations


def nhwc(shape):
    return [shape[0], shape[2], shape[3], shape[1]] if len(shape) == 4 else shape


@pytest.mark.parametrize("path", [SHAPES, STACKS])
def test_models_import_with_the_parsers_shapes(path):
    g, inputs, outputs = NNEFImporter(path, "nchw").run()
    expected, operations = parser_shapes(path)
    assert inputs == [o.outputs[k] for o in operations if o.name == "external" for k in o.outputs]
    for name, shape in expected.items():
        rec = g.nodes[name]
        # A channels-first model's transposes are converted like every other layer.
        assert rec["output_shape"] == nhwc(shape), name
    for name in outputs:
        assert name in g


def test_shapes_model_layers_and_conversion(capsys):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer
    from orvane_ovm.ovm_frontend import OVMImporter

    # Read as channels-last, the channels-first model's first slice states a shape
    # its data does not have: refused, with the likely cause.
    with pytest.raises(ValueError, match=r"layer head \(slice\) states the output shape \[1, 8, 8, 1\], but its "
                                         r"inputs and parameters give \[1, 4, 8, 1\].*needs --nnef-format nchw"):
        OrvaneExporter(OrvaneOptimizer(SHAPES), "shapes", mem_map=False).run()

    opt = OrvaneOptimizer(SHAPES, "nchw")
    g = opt.ox_nx_graph
    assert g.nodes["swapped"]["axes"] == [0, 2, 1, 3] and g.nodes["swapped"]["output_shape"] == [1, 8, 8, 4]
    assert g.nodes["head"]["begin"] == [0, 0, 0, 0] and g.nodes["head"]["end"] == [1, 8, 8, 1]
    assert g.nodes["rest"]["begin"] == [0, 0, 0, 1] and g.nodes["rest"]["end"] == [1, 8, 8, 4]
    assert g.nodes["padded"]["head"] == [0, 1, 2, 0] and g.nodes["padded"]["tail"] == [0, 1, 0, 0]
    assert g.nodes["cut"]["axes"] == [0, 1, 2, 3]
    assert g.nodes["cut"]["begin"] == [0, 1, 1, 0] and g.nodes["cut"]["end"] == [1, 9, 9, 1]
    assert g.nodes["joined"]["axis"] == 3 and g.nodes["joined"]["values"] == ["cut", "rest"]
    assert [g.nodes[n]["axes"] for n in ("summed", "peak", "low")] == [[3], [2], [0, 1]]
    assert g.nodes["flat"]["shape"] == [1, 4] and g.nodes["lifted"]["output_shape"] == [1, 4, 1]
    data = OrvaneExporter(opt, "shapes", mem_map=False).run()
    assert bytes(data[4:8]) == b"OVMx"
    out = capsys.readouterr().out
    assert "Model imported successfully" in out

    import tempfile
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "shapes.ovm")
        with open(path, "wb") as f:
            f.write(bytes(data))
        back, _, back_outputs = OVMImporter(path).run()
    assert sorted(back_outputs) == sorted(opt.orig_outputs)
    for name in back.nodes:
        if name in g:
            assert back.nodes[name]["output_shape"] == g.nodes[name]["output_shape"], name
            assert back.nodes[name]["op"] == g.nodes[name]["op"], name
