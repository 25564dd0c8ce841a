"""orvane_ovm.shape_rules: the broadcast rule and the layer shape rules, with
NumPy's broadcasting, slicing, concatenation and matrix product as the reference
where the rules mean the same thing."""

import copy
import inspect
import itertools

import numpy as np
import pytest

from orvane_ovm import _core
import orvane_ovm.shape_rules as sr

FUNCTIONS = ["calc_binary_output", "define_elementwise_binary_output_shape", "fully_connected_shape",
             "split_shape", "concat_shape", "slice_shape"]
BROADCAST = [sr.define_elementwise_binary_output_shape, sr.calc_binary_output]


def rec(shape, **more):
    return dict(output_shape=shape, **more)


def numpy_broadcasts(x, y):
    try:
        np.broadcast_shapes(tuple(x), tuple(y))
        return True
    except ValueError:
        return False


class TestModule:
    def test_binds_exactly_the_rules_in_order(self):
        assert [k for k in vars(sr) if not k.startswith("__")] == FUNCTIONS

    def test_broadcast_rule_documentation(self):
        f = sr.define_elementwise_binary_output_shape
        assert f.__doc__ == ("Get output shape of binary op\n:param x: First input node\n"
                             ":param y: Second input node\n:return: Shape as list")
        assert list(inspect.signature(f).parameters) == ["x", "y"]
        assert f.__name__ == "define_elementwise_binary_output_shape" and f.__module__ == "orvane_ovm.shape_rules"

    @pytest.mark.parametrize("fn, args, names", [
        (sr.define_elementwise_binary_output_shape, (rec([1]), rec([1])), ("x", "y")),
        (sr.calc_binary_output, (rec([1]), rec([1])), ("node_x", "node_y")),
        (sr.fully_connected_shape, (rec([1, 2]), rec([2, 3])), ("node_input", "node_weights")),
        (sr.split_shape, ([0, 0], [1, 2], 1), ("begin", "end", "split_axis")),
        (sr.concat_shape, ([rec([1, 2])], 0), ("nodes", "axis")),
        (sr.slice_shape, ([4], [0], [1], [3]), ("input_shape", "axes", "begin", "end")),
    ])
    def test_arguments(self, fn, args, names):
        expected = fn(*args)
        assert fn(**dict(zip(names, args))) == expected
        with pytest.raises(TypeError):
            fn(*args[:-1])
        with pytest.raises(TypeError):
            fn(*args, args[-1])
        with pytest.raises(TypeError):
            fn(*args[:-1], bogus=args[-1])


class TestBroadcast:
    @pytest.mark.parametrize("x, y, expect", [
        ([1, 4, 4, 3], [1, 4, 4, 3], [1, 4, 4, 3]),
        ([8, 1, 6, 1], [7, 1, 5], [8, 1, 6, 1]),  # the larger operand, not [8, 7, 6, 5]
        ([1, 6], [6, 1], [1, 6]),  # equal counts: x
        ([6, 1], [1, 6], [6, 1]),
        ([3], [2, 3], [2, 3]),
        ([2, 3], [3], [2, 3]),
        ([3], [1, 3], [3]),  # equal counts: x, though NumPy gives (1, 3)
        ([], [5], [5]),
        ([5], [], [5]),
        ([], [], []),
        ([1, 1, 1], [4], [4]),
        ([0, 3], [1, 3], [1, 3]),  # zero elements count less
        ([-1, 3], [1, 3], [1, 3]),  # an unknown batch written as -1 multiplies too
    ])
    @pytest.mark.parametrize("fn", BROADCAST)
    def test_result(self, fn, x, y, expect):
        rx, ry = rec(list(x)), rec(list(y))
        before = copy.deepcopy((rx, ry))
        out = fn(rx, ry)
        assert out == expect and type(out) is list
        assert out is not rx["output_shape"] and out is not ry["output_shape"]
        assert (rx, ry) == before

    @pytest.mark.parametrize("x, y", [([2, 3], [2, 3, 4]), ([2], [3]), ([4, 3], [1, 2]), ([5, 2, 3], [7, 1, 3])])
    @pytest.mark.parametrize("fn", BROADCAST)
    def test_failure_names_both_shapes(self, fn, x, y):
        rx, ry = rec(list(x)), rec(list(y))
        msg = "Binary operands could not be broadcast together with shapes %s, %s" % (x, y)
        with pytest.raises(AssertionError) as info:
            fn(rx, ry)
        assert str(info.value) == msg
        assert rx["output_shape"] == x and ry["output_shape"] == y

    def test_agrees_with_numpy(self):
        shapes = [list(s) for r in range(4) for s in itertools.product([1, 2, 3], repeat=r)]
        for x, y in itertools.product(shapes, repeat=2):
            if numpy_broadcasts(x, y):
                out = sr.define_elementwise_binary_output_shape(rec(x), rec(y))
                assert out == (x if np.prod(x) >= np.prod(y) else y), (x, y)
                # Whenever one operand is itself the broadcast shape, the rule finds
                # an operand of the same element count.
                full = list(np.broadcast_shapes(tuple(x), tuple(y)))
                if full in (x, y):
                    assert np.prod(out) == np.prod(full)
            else:
                with pytest.raises(AssertionError):
                    sr.define_elementwise_binary_output_shape(rec(x), rec(y))

    @pytest.mark.parametrize("fn", BROADCAST)
    def test_open_extents(self, fn):
        # An open extent passes the pairing and fails at the element count.
        with pytest.raises(TypeError):
            fn(rec([None, 3]), rec([4, 3]))
        # A failing pair is found first, and the message shows the open extent.
        with pytest.raises(AssertionError, match=r"shapes \[None, 2\], \[3, 4\]$"):
            fn(rec([None, 2]), rec([3, 4]))

    def test_records(self):
        with pytest.raises(KeyError, match="output_shape"):
            sr.define_elementwise_binary_output_shape({"shape": [1]}, rec([1]))
        with pytest.raises(KeyError, match="output_shape"):
            sr.calc_binary_output(rec([1]), {})
        # Other keys are not read; graph records and NumPy extents serve as well.
        g = _core.LayerGraph()
        g.add_node("a", op="constant", output_shape=[2, 1, 3])
        assert sr.calc_binary_output(g.nodes["a"], rec(np.array([4, 1], np.int64))) == [2, 1, 3]
        assert sr.calc_binary_output(rec((1, 5), op="add"), rec([5])) == [1, 5]
        for bad in (["2"], [2.0], "ab"):
            with pytest.raises(TypeError):
                sr.calc_binary_output(rec(bad), rec([1]))


class TestFullyConnected:
    @pytest.mark.parametrize("x, w, expect", [
        ([1, 7, 128], [128, 10], [1, 7, 10]),
        ([5], [5, 3], [3]),
        ([2, 64], [32, 10], [2, 10]),  # not compared
        ([2, 4], [4, 3, 5], [2, 3, 5]),
        ([], [], []),
    ])
    def test_table(self, x, w, expect):
        rx, rw = rec(list(x)), rec(list(w))
        assert sr.fully_connected_shape(rx, rw) == expect
        assert rx["output_shape"] == x and rw["output_shape"] == w

    @pytest.mark.parametrize("x", [[3], [2, 3], [4, 2, 3], [1, 7, 3]])
    def test_agrees_with_matmul(self, x):
        w = [3, 6]
        assert sr.fully_connected_shape(rec(x), rec(w)) == list(np.matmul(np.zeros(x), np.zeros(w)).shape)

    def test_missing_record_key(self):
        with pytest.raises(KeyError, match="output_shape"):
            sr.fully_connected_shape(rec([2, 3]), {"shape": [3, 4]})


class TestSplit:
    @pytest.mark.parametrize("begin, end, axis, expect", [
        ([0, 0, 4, 0], [1, 8, 8, 3], 2, [1, 8, 4, 3]),
        ([9, 9, 4, 9], [1, 8, 8, 3], 2, [1, 8, 4, 3]),  # only the split axis of begin is read
        ([0, 0, 4], [1, 8, 8, 3], 2, [1, 8, 4, 3]),
        ([2], [6, 5], 0, [4, 5]),
        ([5, 0], [2, 7], 0, [-3, 7]),  # not checked
        ([], [1, 8], 5, [1, 8]),  # an axis beyond end matches no position
        ([], [1, 8], -1, [1, 8]),
    ])
    def test_table(self, begin, end, axis, expect):
        b, e = list(begin), list(end)
        out = sr.split_shape(b, e, axis)
        assert out == expect and out is not e
        assert (b, e) == (begin, end)

    @pytest.mark.parametrize("axis", [0, 1, 2])
    def test_agrees_with_numpy_slicing(self, axis):
        full = [4, 6, 5]
        for start, stop in [(0, 2), (1, 4), (3, 4)]:
            begin = [0, 0, 0]
            begin[axis] = start
            end = list(full)
            end[axis] = stop
            index = tuple(slice(b, e) for b, e in zip(begin, end))
            assert sr.split_shape(begin, end, axis) == list(np.zeros(full)[index].shape)

    def test_begin_without_the_split_axis(self):
        with pytest.raises(IndexError):
            sr.split_shape([0], [1, 8, 8], 2)


class TestConcat:
    SHAPES = [[1, 4, 4, 2], [1, 4, 4, 3], [1, 4, 4, 5]]

    @pytest.mark.parametrize("axis", [3, -1])
    def test_along_last_axis(self, axis):
        nodes = [rec(list(s)) for s in self.SHAPES]
        first = nodes[0]["output_shape"]
        out = sr.concat_shape(nodes, axis)
        assert out == [1, 4, 4, 10] and out is not first
        assert [n["output_shape"] for n in nodes] == self.SHAPES

    @pytest.mark.parametrize("shapes, axis", [
        ([[2, 3], [4, 3]], 0), ([[2, 3], [2, 1], [2, 7]], 1), ([[2, 3, 1], [2, 3, 4]], -1),
        ([[5, 2, 3], [5, 1, 3]], -2), ([[6]], 0),
    ])
    def test_agrees_with_numpy(self, shapes, axis):
        expect = list(np.concatenate([np.zeros(s) for s in shapes], axis=axis).shape)
        assert sr.concat_shape([rec(s) for s in shapes], axis) == expect

    def test_other_extents_come_from_the_first(self):
        assert sr.concat_shape([rec([1, 4]), rec([9, 5])], 1) == [1, 9]

    def test_single_record_is_copied_without_the_axis(self):
        node = rec([1, 4, 4, 2])
        out = sr.concat_shape([node], 17)
        assert out == [1, 4, 4, 2] and out is not node["output_shape"]

    @pytest.mark.parametrize("nodes, axis, exc", [
        ([], 0, IndexError),
        ([rec([1, 2]), rec([1, 2])], 2, IndexError),
        ([rec([1, 2]), rec([1, 2])], -3, IndexError),
        ([rec([1, 2, 3]), rec([1])], 2, IndexError),
        ([rec([1, 2]), {"shape": [1, 2]}], 1, KeyError),
    ])
    def test_failures(self, nodes, axis, exc):
        before = copy.deepcopy(nodes)
        with pytest.raises(exc):
            sr.concat_shape(nodes, axis)
        assert nodes == before


class TestSlice:
    @pytest.mark.parametrize("axes, begin, end, expect", [
        ([0, 1, 2, 3], [0, 2, 2, 0], [1, 6, 6, 3], [1, 4, 4, 3]),
        ([0, 1, 2, 3], [0, 0, 0, 0], [0, 0, 0, 0], [1, 8, 8, 3]),
        ([0, 1, 2, 3], [0, 2, 0, 0], [1, 0, 8, 3], [1, 8, 8, 3]),  # end 0: the whole axis
        ([0, 1, 2, 3], [0, 6, 0, 0], [1, 2, 8, 3], [1, 8, 8, 3]),  # end below begin: the whole axis
        ([0, 1], [0, 2], [1, 6], [1, 4, 8, 3]),
        ([0, 1, 2], [0, 0.5, 1], [1, 3, 1.5], [1, 2, 8, 3]),  # 2.5 -> 2, 0.5 -> keep
        ([3, 2], [0, 2], [1, 6], [1, 4, 8, 3]),  # only the number of axes counts
        ([], [], [], [1, 8, 8, 3]),
        ([0, 1, 2, 3, 4], [0, 0, 0, 0, 3], [1, 8, 8, 3, 1], [1, 8, 8, 3]),  # no extent beyond the input
    ])
    def test_table(self, axes, begin, end, expect):
        shape = [1, 8, 8, 3]
        args = [shape, list(axes), list(begin), list(end)]
        before = copy.deepcopy(args)
        out = sr.slice_shape(*args)
        assert out == expect and out is not shape and all(type(v) is int for v in out)
        assert args == before

    def test_agrees_with_numpy_slicing(self):
        shape = [3, 7, 5]
        for begin in itertools.product(range(3), range(0, 7, 3), range(0, 5, 2)):
            for end in itertools.product(range(1, 4), range(1, 8, 3), range(1, 6, 2)):
                if all(e > b for b, e in zip(begin, end)):
                    index = tuple(slice(b, e) for b, e in zip(begin, end))
                    assert sr.slice_shape(shape, [0, 1, 2], list(begin), list(end)) == \
                        list(np.zeros(shape)[index].shape)

    @pytest.mark.parametrize("shape, axes, begin, end, exc", [
        ([1, 8], [0, 1], [0], [1, 6], IndexError),
        ([1, 8], [0, 1], [0, 2], [1], IndexError),
        ([1, 8], [0, 1, 2], [0, 2, 0], [1, 6, 2], IndexError),  # a positive extent past the input
        ([1, 8], [0, 1], [0, None], [1, 6], TypeError),
        ([1, 8], [0, 1], [0, "2"], [1, 6], TypeError),
        ([1, 8], [0, 1], [0, 0], [1, float("nan")], ValueError),
    ])
    def test_failures(self, shape, axes, begin, end, exc):
        with pytest.raises(exc):
            sr.slice_shape(shape, axes, begin, end)

    def test_numpy_bounds(self):
        assert sr.slice_shape([1, 8, 8, 3], np.arange(4), np.array([0, 2, 2, 0]), np.array([1, 6, 6, 3])) == \
            [1, 4, 4, 3]
        assert sr.slice_shape([4, 4], [0, 1], [np.float32(0.5), 0], [np.float32(3.0), 2]) == [2, 2]
