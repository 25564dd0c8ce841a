"""The NetworkX-style face of the layer graph that plug-ins and callers use."""

import numpy as np
import pytest

from orvane_ovm import _core


@pytest.fixture
def graph():
    g = _core.LayerGraph()
    g.add_node("in", op="external", output_shape=[1, 4, 4, 3])
    g.add_node("w", op="constant", np_tensor=np.arange(6, dtype=np.float32).reshape(2, 3))
    g.add_node("conv", op="conv", input="in", filter="w", stride=[1, 1], activation="relu")
    g.add_edge("in", "conv")
    g.add_edge("w", "conv")
    g.add_edge("conv", "out")
    return g


class TestNodeRecord:
    def test_live_mapping_reads_and_writes_the_layer(self, graph):
        rec = graph.nodes["conv"]
        assert rec["op"] == "conv"
        assert "filter" in rec and "bias" not in rec and 3 not in rec
        assert rec.keys() == ["op", "input", "filter", "stride", "activation"]
        assert rec.items()[1] == ("input", "in")
        assert rec.get("bias") is None and rec.get("bias", 0.0) == 0.0
        rec["bias"] = "b"
        rec.update({"groups": 1}, head=[0, 0])
        rec.update([("tail", [1, 1])])
        # a second handle sees the same record
        assert dict(graph.nodes["conv"]) == {
            "op": "conv", "input": "in", "filter": "w", "stride": [1, 1],
            "activation": "relu", "bias": "b", "groups": 1, "head": [0, 0], "tail": [1, 1],
        }
        assert rec.pop("bias") == "b"
        assert rec.pop("bias", "gone") == "gone"
        del rec["groups"]
        assert "bias" not in graph.nodes["conv"] and "groups" not in graph.nodes["conv"]
        assert len(rec) == 7

    def test_reset_key_keeps_place_and_readd_moves_to_end(self, graph):
        rec = graph.nodes["conv"]
        rec["input"] = "w"
        assert list(rec)[:2] == ["op", "input"]
        rec.pop("input")
        rec["input"] = "in"
        assert list(rec)[-1] == "input"

    def test_list_attributes_come_back_as_new_lists(self, graph):
        rec = graph.nodes["in"]
        shape = rec["output_shape"]
        assert shape == [1, 4, 4, 3] and type(shape) is list
        shape[0] = 7
        shape.append(9)
        assert rec["output_shape"] == [1, 4, 4, 3]
        assert rec["output_shape"] is not rec["output_shape"]
        rec["output_shape"] = shape  # writing back is by assignment
        assert graph.nodes["in"]["output_shape"] == [7, 4, 4, 3, 9]

    def test_arrays_come_back_as_views_that_write_through(self, graph):
        arr = graph.nodes["w"]["np_tensor"]
        assert arr.dtype == np.float32 and arr.shape == (2, 3)
        arr[1, 2] = 42.0
        again = graph.nodes["w"]["np_tensor"]
        assert again[1, 2] == 42.0
        again[0, 0] = -1.0
        assert arr[0, 0] == -1.0

    @pytest.mark.parametrize(
        "value,expected",
        [
            (3, 3),
            (2.5, 2.5),
            (True, True),
            ("relu", "relu"),
            ([1, 2], [1, 2]),
            ([0.5, 1], [0.5, 1.0]),
            (("a", "b"), ["a", "b"]),
            ([], []),
            # NumPy scalars keep their element type.
            (np.int8(-3), np.int8(-3)),
            (np.float32(0.25), np.float32(0.25)),
            (np.float64(0.1), np.float64(0.1)),
        ],
    )
    def test_plain_values_keep_their_kind(self, graph, value, expected):
        graph.nodes["in"]["k"] = value
        got = graph.nodes["in"]["k"]
        assert got == expected and type(got) is type(expected)

    def test_bool_list_is_not_turned_into_ints(self, graph):
        graph.nodes["in"]["flags"] = [True, False]
        got = graph.nodes["in"]["flags"]
        assert got.dtype == np.bool_ and got.tolist() == [True, False]

    def test_element_type_round_trips(self, graph):
        graph.nodes["in"]["datatype"] = np.int8
        assert graph.nodes["in"]["datatype"] is np.int8
        graph.nodes["in"]["datatype"] = np.dtype("uint8")
        assert graph.nodes["in"]["datatype"] is np.uint8

    def test_np_tensor_keeps_numpy_element_type(self, graph):
        graph.nodes["in"]["np_tensor"] = np.float32(1.5)
        arr = graph.nodes["in"]["np_tensor"]
        assert arr.dtype == np.float32 and arr.shape == ()
        graph.add_node("q", np_tensor=[[1, 2], [3, 4]])
        assert graph.nodes["q"]["np_tensor"].dtype == np.int64

    def test_unrepresentable_values_are_refused(self, graph):
        with pytest.raises(TypeError):
            graph.nodes["in"]["k"] = {"a": 1}
        with pytest.raises(TypeError):
            graph.nodes["in"]["k"] = ["a", 1]
        with pytest.raises(TypeError):
            graph.nodes["in"]["k"] = np.array([{"a": 1}], dtype=object)
        assert "k" not in graph.nodes["in"]


class TestViews:
    def test_nodes_view(self, graph):
        assert list(graph.nodes) == ["in", "w", "conv", "out"]
        assert list(graph) == ["in", "w", "conv", "out"]
        assert graph.nodes() == ["in", "w", "conv", "out"]
        assert len(graph.nodes) == 4 == len(graph) == graph.number_of_nodes()
        assert "conv" in graph.nodes and "conv" in graph and graph.has_node("conv")
        assert "nope" not in graph and 5 not in graph and not graph.has_node(5)
        data = graph.nodes(data=True)
        assert [n for n, _ in data] == ["in", "w", "conv", "out"]
        name, rec = data[2]
        rec["extra"] = 1  # records from the data view are live too
        assert graph.nodes["conv"]["extra"] == 1
        assert graph.nodes(data="op") == [
            ("in", "external"), ("w", "constant"), ("conv", "conv"), ("out", None)]

    def test_edges_and_neighbours(self, graph):
        assert list(graph.edges) == [("in", "conv"), ("w", "conv"), ("conv", "out")]
        assert ("w", "conv") in graph.edges and ("conv", "w") not in graph.edges
        assert graph.edges("conv") == [("conv", "out")]
        assert len(graph.edges) == 3 == graph.number_of_edges()
        assert list(graph.successors("in")) == ["conv"]
        assert list(graph.predecessors("conv")) == ["in", "w"]
        assert list(graph["conv"]) == ["out"]
        assert graph.has_edge("in", "conv") and not graph.has_edge("conv", "in")

    def test_degrees(self, graph):
        assert graph.in_degree("conv") == 2 and graph.out_degree("conv") == 1
        assert graph.in_degree("in") == 0 and graph.out_degree("out") == 0
        assert list(graph.in_degree()) == [("in", 0), ("w", 0), ("conv", 2), ("out", 1)]
        assert list(graph.out_degree()) == [("in", 1), ("w", 1), ("conv", 1), ("out", 0)]

    def test_add_node_on_existing_node_updates_in_place(self, graph):
        graph.add_node("in", op="external", datatype=np.uint8)
        assert list(graph.nodes)[0] == "in"
        assert graph.nodes["in"].keys() == ["op", "output_shape", "datatype"]

    def test_remove_node_drops_its_edges(self, graph):
        graph.remove_node("conv")
        assert list(graph.edges) == []
        assert graph.out_degree("in") == 0 and graph.in_degree("out") == 0


class TestErrors:
    def test_missing_node_record_is_key_error(self, graph):
        with pytest.raises(KeyError, match="nope"):
            graph.nodes["nope"]
        with pytest.raises(KeyError, match="bias"):
            graph.nodes["conv"]["bias"]
        with pytest.raises(KeyError):
            graph.nodes["conv"].pop("bias")
        with pytest.raises(KeyError):
            del graph.nodes["conv"]["bias"]
        with pytest.raises(KeyError):
            graph["nope"]
        with pytest.raises(KeyError):
            graph.in_degree("nope")

    def test_record_of_removed_layer_is_key_error(self, graph):
        rec = graph.nodes["conv"]
        graph.remove_node("conv")
        with pytest.raises(KeyError):
            rec["op"]

    def test_missing_edge_or_node_is_graph_error(self, graph):
        with pytest.raises(_core.GraphError, match="The edge conv-in not in graph."):
            graph.remove_edge("conv", "in")
        with pytest.raises(_core.GraphError, match="The node nope is not in the digraph."):
            graph.remove_node("nope")
        with pytest.raises(_core.GraphError):
            list(graph.successors("nope"))
        with pytest.raises(_core.GraphError):
            list(graph.predecessors("nope"))

    def test_cycle_is_graph_unfeasible(self, graph):
        graph.add_edge("out", "in")
        assert issubclass(_core.GraphUnfeasible, _core.GraphError)
        with pytest.raises(_core.GraphUnfeasible, match="contains a cycle"):
            list(_core.topological_sort(graph))
        with pytest.raises(_core.GraphUnfeasible):
            graph.topological_sort()
