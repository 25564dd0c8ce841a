"""The optimizer's shared graph edit, constant table, network dump, layout helper
and module load."""

import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from orvane_ovm import _core
from orvane_ovm import optimizer as opt_mod

OrvaneOptimizer = opt_mod.OrvaneOptimizer


def make_optimizer(layers, edges, inputs=(), outputs=()):
    g = _core.LayerGraph()
    for name, attrs in layers:
        g.add_node(name, **attrs)
    g.add_edges_from(edges)
    return OrvaneOptimizer._from_graph(g, list(inputs), list(outputs))


def records(g):
    return {n: dict(g.nodes[n]) for n in g}


# ---------------------------------------------------------------- rewiring


class TestRewireOutEdges:
    def test_consumers_move_in_order_behind_new_nodes_earlier_consumers(self):
        o = make_optimizer(
            [
                ("in", {"op": "external"}),
                ("mul", {"op": "mul", "x": "in", "y": "in"}),
                ("conv", {"op": "conv", "input": "in"}),
                ("c1", {"op": "relu", "x": "mul"}),
                ("old", {"op": "relu", "x": "conv"}),
                ("c2", {"op": "sigmoid", "x": "mul"}),
            ],
            [("in", "mul"), ("in", "conv"), ("conv", "old"), ("mul", "c1"), ("mul", "c2")],
            inputs=["in"],
            outputs=["mul"],
        )
        g = o.ox_nx_graph
        o.rewire_out_edges("mul", "old")
        assert list(g.successors("old")) == ["c1", "c2"]
        assert list(g.successors("mul")) == []
        assert list(g.predecessors("mul")) == ["in"]  # its own inputs stay
        assert g.nodes["mul"]["x"] == "in"
        assert g.nodes["c1"]["x"] == "old" and g.nodes["c2"]["x"] == "old"
        assert g.nodes["old"]["x"] == "conv"  # the new node's record is not touched
        assert o.orig_outputs == ["mul"]  # renaming outputs is the caller's step
        assert list(_core.topological_sort(g)) == ["in", "mul", "conv", "old", "c1", "c2"]
        # keyword arguments work as well
        o.rewire_out_edges(previous_node="old", new_node="mul")
        assert list(g.successors("mul")) == ["c1", "c2"]

    def test_new_edge_goes_after_consumers_existing_producers(self):
        o = make_optimizer(
            [("a", {}), ("b", {}), ("n", {}), ("add", {"op": "add", "x": "a", "y": "b"})],
            [("a", "add"), ("b", "add")],
        )
        o.rewire_out_edges("a", "n")
        assert list(o.ox_nx_graph.predecessors("add")) == ["b", "n"]
        assert list(o.ox_nx_graph.edges) == [("b", "add"), ("n", "add")]

    def test_no_consumers_changes_nothing(self):
        o = make_optimizer([("a", {"op": "relu", "x": "b"}), ("b", {})], [("b", "a")])
        before = (records(o.ox_nx_graph), list(o.ox_nx_graph.edges))
        o.rewire_out_edges("a", "b")
        assert (records(o.ox_nx_graph), list(o.ox_nx_graph.edges)) == before

    @pytest.mark.parametrize(
        "record,edges",
        [
            ({"op": "add", "x": "p", "y": "p"}, [("p", "c")]),
            ({"op": "add", "x": "p", "y": "n"}, [("p", "c"), ("n", "c")]),
            ({"op": "add", "x": "n", "y": "p"}, [("n", "c"), ("p", "c")]),
        ],
        ids=["both_keys_name_previous", "already_consumes_new", "already_consumes_new_first"],
    )
    def test_one_edge_from_new_node_whatever_the_references(self, record, edges):
        o = make_optimizer([("p", {}), ("n", {}), ("c", record)], edges)
        g = o.ox_nx_graph
        o.rewire_out_edges("p", "n")
        assert (g.nodes["c"]["x"], g.nodes["c"]["y"]) == ("n", "n")
        assert list(g.edges) == [("n", "c")]
        assert g.in_degree("c") == 1

    def test_values_lists(self):
        o = make_optimizer(
            [
                ("p", {}),
                ("q", {}),
                ("n", {}),
                ("cat", {"op": "concat", "values": ["p", "q", "p"], "axis": 3}),
                ("sum", {"op": "add_n", "values": ("q", "p")}),
                ("other", {"op": "concat", "values": ["q", "q"], "axis": 0}),
            ],
            [("p", "cat"), ("q", "cat"), ("p", "sum"), ("q", "sum"), ("q", "other")],
        )
        g = o.ox_nx_graph
        o.rewire_out_edges("p", "n")
        assert g.nodes["cat"]["values"] == ["n", "q", "n"]
        assert g.nodes["sum"]["values"] == ["q", "n"]
        assert g.nodes["other"]["values"] == ["q", "q"]
        assert list(g.successors("n")) == ["cat", "sum"]

    def test_only_input_references_are_repointed(self):
        # Layers named like an activation, a layout tag and a layer kind: the
        # consumers' other string attributes that happen to equal them stay.
        layers = [
            ("relu", {"op": "relu", "x": "in"}),
            ("nhwc", {"op": "reshape", "input": "in"}),
            ("constant", {"op": "constant"}),
            ("n", {"op": "relu6"}),
            ("conv", {"op": "conv", "input": "relu", "filter": "constant", "bias": 0.0,
                      "activation": "relu", "format": "nhwc", "padding": "relu"}),
            ("r", {"op": "relu", "x": "relu", "label": "relu"}),
            ("t", {"op": "transpose", "input": "nhwc", "format": "nhwc", "axes": [0, 3, 1, 2]}),
        ]
        edges = [("relu", "conv"), ("constant", "conv"), ("relu", "r"), ("nhwc", "t")]
        o = make_optimizer(layers, edges)
        g = o.ox_nx_graph
        o.rewire_out_edges("relu", "n")
        o.rewire_out_edges("nhwc", "n")
        o.rewire_out_edges("constant", "n")
        assert dict(g.nodes["conv"]) == {
            "op": "conv", "input": "n", "filter": "n", "bias": 0.0,
            "activation": "relu", "format": "nhwc", "padding": "relu"}
        assert dict(g.nodes["r"]) == {"op": "relu", "x": "n", "label": "relu"}
        assert g.nodes["t"]["input"] == "n" and g.nodes["t"]["format"] == "nhwc"

    @pytest.mark.parametrize(
        "record,moved",
        [
            ({"op": "batch_normalization", "input": "i", "mean": "p", "variance": "p",
              "offset": "p", "scale": "p", "epsilon": "p"},
             ["mean", "variance", "offset", "scale", "epsilon"]),
            ({"op": "clip", "input": "i", "min": "p", "max": "p"}, ["min", "max"]),
            ({"op": "cudnn_gru", "input": "i", "h": "p", "w_ir": "p", "b_ir": "p", "w_h": "p",
              "b_wh": "p", "r_h": "p", "b_rh": "p"},
             ["h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"]),
            ({"op": "linear", "A": "i", "B": "p", "bias": "p"}, ["B", "bias"]),
            ({"op": "separable_conv", "input": "i", "plane_filter": "p", "point_filter": "p"},
             ["plane_filter", "point_filter"]),
            ({"op": "copy", "input": "i", "target": "p"}, ["target"]),
            ({"op": "prelu", "x": "i", "scales": "p"}, ["scales"]),
        ],
        ids=["batchnorm", "clip", "gru", "linear", "separable", "copy", "prelu"],
    )
    def test_every_reference_key_moves(self, record, moved):
        o = make_optimizer([("i", {}), ("p", {}), ("n", {}), ("c", record)],
                           [("i", "c"), ("p", "c")])
        o.rewire_out_edges("p", "n")
        rec = o.ox_nx_graph.nodes["c"]
        assert [k for k in rec if rec[k] == "n"] == moved
        assert "p" not in rec.values()

    def test_insertion_behind_a_layer(self):
        # Add N naming L, rewire L's consumers to N, then add L -> N.
        o = make_optimizer(
            [("L", {"op": "external"}), ("c1", {"op": "relu", "x": "L"}),
             ("c2", {"op": "tanh", "x": "L"})],
            [("L", "c1"), ("L", "c2")],
            inputs=["L"],
        )
        g = o.ox_nx_graph
        g.add_node("L_ov_quant", op="quant", x="L")
        o.rewire_out_edges("L", "L_ov_quant")
        g.add_edge("L", "L_ov_quant")
        assert g.nodes["L_ov_quant"]["x"] == "L"
        assert list(g.edges) == [("L", "L_ov_quant"), ("L_ov_quant", "c1"), ("L_ov_quant", "c2")]
        assert o.orig_inputs == ["L"]

    def test_fold_then_delete(self):
        o = make_optimizer(
            [("conv", {"op": "conv", "input": "in"}), ("act", {"op": "relu", "x": "conv"}),
             ("out", {"op": "add", "x": "act", "y": "act"})],
            [("conv", "act"), ("act", "out")],
        )
        g = o.ox_nx_graph
        o.rewire_out_edges("act", "conv")
        g.remove_node("act")
        assert list(g.edges) == [("conv", "out")]
        assert dict(g.nodes["out"]) == {"op": "add", "x": "conv", "y": "conv"}

    def test_missing_previous_node_does_nothing(self):
        o = make_optimizer([("a", {"op": "relu"})], [])
        o.rewire_out_edges("ghost", "a")
        assert list(o.ox_nx_graph.nodes) == ["a"]


# ---------------------------------------------------------------- constant table


class TestPopulateTensors:
    def test_values_move_into_the_table_in_node_order(self):
        stored = np.array([[1, 2], [3, 4]], dtype=np.uint8)
        layers = [
            ("in", {"op": "external"}),
            ("b", {"op": "constant", "np_tensor": [[1, 2], [3, 4.5]], "output_shape": [2, 2]}),
            ("relu", {"op": "relu", "x": "in"}),
            ("a", {"op": "constant", "np_tensor": stored}),
            ("v", {"op": "variable", "np_tensor": 7}),
            ("f", {"np_tensor": [True, False]}),
            ("s", {"np_tensor": np.float32(2.5)}),
        ]
        o = make_optimizer(layers, [("in", "relu")])
        td = o.tensor_dict
        assert list(td.keys()) == ["b", "a", "v", "f", "s"]
        assert td["b"].dtype == np.float64 and td["b"].tolist() == [[1.0, 2.0], [3.0, 4.5]]
        assert td["a"] is stored
        assert td["v"].dtype == np.int64 and td["v"].shape == ()
        assert td["f"].dtype == np.bool_
        assert td["s"].dtype == np.float32 and td["s"].shape == ()
        g = o.ox_nx_graph
        assert not any("np_tensor" in g.nodes[n] for n in g)
        # the other keys and the edges stay
        assert dict(g.nodes["b"]) == {"op": "constant", "output_shape": [2, 2]}
        assert list(g.edges) == [("in", "relu")]
        # the table holds the stored array itself: writing through it shows
        td["a"][0, 0] = 99
        assert stored[0, 0] == 99

    def test_without_values_the_table_stays_empty(self):
        layers = [("in", {"op": "external", "output_shape": [1, 3]}),
                  ("r", {"op": "relu", "x": "in"})]
        o = make_optimizer(layers, [("in", "r")])
        assert len(o.tensor_dict) == 0
        assert records(o.ox_nx_graph) == {n: a for n, a in layers}

    def test_second_call_moves_only_new_values(self):
        o = make_optimizer([("a", {"np_tensor": [1.0]}), ("b", {"np_tensor": [2.0]})], [])
        first = o.tensor_dict["a"]
        o.populate_tensors()
        assert o.tensor_dict["a"] is first
        o.ox_nx_graph.nodes["a"]["np_tensor"] = np.zeros(3, np.int16)
        assert o.populate_tensors() is None
        assert list(o.tensor_dict.keys()) == ["a", "b"]  # replaced in place
        assert o.tensor_dict["a"].dtype == np.int16
        assert "np_tensor" not in o.ox_nx_graph.nodes["a"]


# ---------------------------------------------------------------- network dump


def dump_graph():
    layers = [
        ("w", {"op": "constant", "output_shape": [2]}),
        ("in", {"op": "external", "output_shape": [1, 2]}),
        ("add", {"op": "add", "x": "in", "y": "w"}),
        ("r", {"op": "relu", "x": "add"}),
    ]
    o = make_optimizer(layers, [("w", "add"), ("in", "add"), ("add", "r")])
    o.tensor_dict["w"] = np.array([0.5, -1.0], dtype=np.float32)
    o.tensor_dict["r"] = np.arange(3)  # a table entry on an operator is shown too
    return o


def expected_dump(o, names, print_tensors=True):
    buf = io.StringIO()
    for n in names:
        print(n, file=buf)
        print(dict(o.ox_nx_graph.nodes[n]), file=buf)
        if print_tensors and n in o.tensor_dict:
            print(o.tensor_dict[n], file=buf)
        print("\n", file=buf)
    return buf.getvalue()


class TestPrintNetwork:
    @pytest.mark.parametrize(
        "kwargs,names,tensors",
        [
            ({}, ["w", "in", "add", "r"], True),
            ({"print_constants": False}, ["in", "add", "r"], True),
            ({"print_tensors": False}, ["w", "in", "add", "r"], False),
            ({"print_constants": False, "print_tensors": False}, ["in", "add", "r"], False),
        ],
        ids=["default", "no_constants", "no_tensors", "neither"],
    )
    def test_dump_waits_for_one_line_per_layer_shown(
            self, monkeypatch, capsys, kwargs, names, tensors):
        o = dump_graph()
        stdin = io.StringIO("\n" * len(names) + "left over\n")
        monkeypatch.setattr(sys, "stdin", stdin)
        assert o.print_network(**kwargs) is None
        out = capsys.readouterr().out
        assert out == expected_dump(o, names, tensors)
        assert stdin.read() == "left over\n"

    def test_positional_arguments(self, monkeypatch, capsys):
        o = dump_graph()
        monkeypatch.setattr(sys, "stdin", io.StringIO("x\n" * 3))
        o.print_network(False, False)
        assert capsys.readouterr().out == expected_dump(o, ["in", "add", "r"], False)

    def test_topological_order_not_node_order(self, monkeypatch, capsys):
        o = make_optimizer([("b", {"op": "relu", "x": "a"}), ("a", {"op": "external"})],
                           [("a", "b")])
        monkeypatch.setattr(sys, "stdin", io.StringIO("\n\n"))
        o.print_network()
        assert capsys.readouterr().out.split("\n")[0] == "a"

    def test_empty_graph_prints_and_reads_nothing(self, monkeypatch, capsys):
        o = make_optimizer([], [])
        monkeypatch.setattr(sys, "stdin", io.StringIO(""))
        assert o.print_network() is None
        assert capsys.readouterr().out == ""

    def test_end_of_input_is_eof_error_after_what_was_printed(self, monkeypatch, capsys):
        o = dump_graph()
        monkeypatch.setattr(sys, "stdin", io.StringIO("\n"))
        with pytest.raises(EOFError):
            o.print_network()
        assert capsys.readouterr().out == expected_dump(o, ["w", "in"])

    def test_layer_without_op(self, monkeypatch, capsys):
        o = make_optimizer([("a", {"x": 1})], [])
        monkeypatch.setattr(sys, "stdin", io.StringIO("\n\n"))
        with pytest.raises(KeyError, match="op"):
            o.print_network(print_constants=False)
        o.print_network()  # with constants shown the op is never looked at
        assert capsys.readouterr().out == "a\n{'x': 1}\n\n\n"
        # an op that is no string is simply not "constant"
        o.ox_nx_graph.nodes["a"]["op"] = 3
        o.print_network(print_constants=False)
        assert capsys.readouterr().out == "a\n{'x': 1, 'op': 3}\n\n\n"

    def test_cycle_is_graph_unfeasible(self, monkeypatch):
        o = make_optimizer([("a", {"op": "relu"}), ("b", {"op": "relu"})],
                           [("a", "b"), ("b", "a")])
        monkeypatch.setattr(sys, "stdin", io.StringIO("\n\n"))
        with pytest.raises(_core.GraphUnfeasible):
            o.print_network()


# ---------------------------------------------------------------- layout helper

A, B, C, D, E = "abcde"

CONVERT_CASES = [
    (([1, 3, 224, 224], "nchw", "nhwc"), [1, 224, 224, 3]),
    (([1, 224, 224, 3], "nhwc", "nchw"), [1, 3, 224, 224]),
    (([1, 224, 224, 3],), [1, 3, 224, 224]),
    (([A, B, C, D], "NCHW", "NHWC"), [A, C, D, B]),
    (([A, B, C, D, E], "nchw", "nhwc"), [A, C, D, B, E]),
    (([A, B, C, D], "nhwc", "nwhc"), [A, B, C, D]),
    (([A, B, C, D], "nchw", "nchw"), [A, B, C, D]),
    (([A, B, C, D], "nhw", "nhwc"), [A, B, C, D]),
    (((A, B, C, D), "nchw", "nhwc"), [A, C, D, B]),
    (([A, B, C, D], "ncnc", "cxnx"), [B, C, A, D]),
    (([A, B, C, D], "chw", "hwc"), [B, C, A, D]),
    (([A, B, C, D], "hw", "wh"), [A, B, C, D]),
]


@pytest.mark.parametrize("args,expected", CONVERT_CASES)
def test_convert_format(args, expected):
    source = list(args[0]) if isinstance(args[0], list) else args[0]
    got = opt_mod.convert_format(*args)
    assert got == expected and type(got) is list
    assert got is not args[0]
    assert source == args[0]


def test_convert_format_by_keyword_and_result_is_new():
    src = [1, 3, 8, 8]
    got = opt_mod.convert_format(convert_list=src, in_format="nchw", out_format="nchw")
    assert got == src and got is not src
    got[0] = 9
    assert src == [1, 3, 8, 8]


@pytest.mark.parametrize(
    "args",
    [
        ([A, B, C], "nchw", "nhwc"),
        ([A, B], "nchw", "nhwc"),
        ([A], "nchw", "nhwc"),
        ([], "nchw", "nhwc"),
        ([A, B, C, D], "nchw", "hwc"),
        ([A, B, C, D], "nchw", "nhw"),
    ],
)
def test_convert_format_index_errors(args):
    before = list(args[0])
    with pytest.raises(IndexError):
        opt_mod.convert_format(*args)
    assert args[0] == before


# ---------------------------------------------------------------- module load


def run_python(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


def test_module_binds_its_names_in_order():
    import numpy
    import os as os_module
    import tarfile

    from orvane_ovm import tflite_frontend, toolkit

    names = ["TFLiteImporter", "os", "nx", "np", "tarfile", "utils", "convert_format",
             "OrvaneOptimizer"]
    if not hasattr(tflite_frontend, "TFLiteImporter"):
        names.remove("TFLiteImporter")  # the reader class is not built yet
    else:
        assert opt_mod.TFLiteImporter is tflite_frontend.TFLiteImporter
    assert [k for k in vars(opt_mod) if not k.startswith("_")] == names
    assert opt_mod.os is os_module and opt_mod.tarfile is tarfile
    assert opt_mod.nx is _core and opt_mod.np is numpy and opt_mod.utils is toolkit
    assert isinstance(OrvaneOptimizer, type)


def test_import_pulls_in_no_heavy_package():
    res = run_python(
        """
        import sys
        import orvane_ovm.optimizer
        heavy = ("tensorflow", "networkx", "onnx", "nnef", "matplotlib", "torch")
        print(sorted({m.split(".")[0] for m in sys.modules if m.split(".")[0] in heavy}))
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "[]"


def test_import_with_tensorflow_and_networkx_missing():
    res = run_python(
        """
        import sys
        sys.modules["tensorflow"] = None
        sys.modules["networkx"] = None
        import orvane_ovm.optimizer as m
        print(m.convert_format([1, 2, 3, 4]))
        """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "[1, 4, 2, 3]"


def test_failed_load_leaves_no_module_behind():
    res = run_python(
        """
        import sys
        sys.modules["orvane_ovm.toolkit"] = None
        try:
            import orvane_ovm.optimizer
        except ImportError as e:
            print("orvane_ovm.toolkit" in str(e))
        print("orvane_ovm.optimizer" in sys.modules)
        """)
    assert res.returncode == 0, res.stderr
    # The error carries the failed import's own text, and no half-loaded module stays.
    assert res.stdout.split() == ["True", "False"]
