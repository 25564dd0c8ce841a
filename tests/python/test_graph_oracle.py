"""The C++ layer graph against NetworkX 2.8.8's OrderedDiGraph.

Layer order in the output file follows the graph's node, edge and topological
order, so the graph must agree with NetworkX on every order after any edit. Each
seeded script applies the same random edits to both graphs and compares them
after every step.
"""

import random

import networkx as nx
import pytest

from orvane_ovm import _core

# OrderedDiGraph is the reference on purpose; NetworkX 2.8 warns about it.
pytestmark = pytest.mark.filterwarnings("ignore:OrderedDiGraph is deprecated:DeprecationWarning")

NAMES = [f"n{i}" for i in range(14)]
LONG_NAMES = [f"n{i}" for i in range(60)]


def snapshot_nx(g):
    try:
        topo = list(nx.topological_sort(g))
    except nx.NetworkXUnfeasible:
        topo = "unfeasible"
    return {
        "nodes": list(g.nodes),
        "records": [(n, list(d.items())) for n, d in g.nodes(data=True)],
        "succ": {n: list(g.successors(n)) for n in g},
        "pred": {n: list(g.predecessors(n)) for n in g},
        "edges": list(g.edges),
        "in_degree": {n: g.in_degree(n) for n in g},
        "out_degree": {n: g.out_degree(n) for n in g},
        "topo": topo,
    }


def snapshot_ovm(g):
    try:
        topo = list(_core.topological_sort(g))
    except _core.GraphUnfeasible:
        topo = "unfeasible"
    return {
        "nodes": list(g.nodes),
        "records": [(n, list(d.items())) for n, d in g.nodes(data=True)],
        "succ": {n: list(g.successors(n)) for n in g},
        "pred": {n: list(g.predecessors(n)) for n in g},
        "edges": [tuple(e) for e in g.edges],
        "in_degree": {n: g.in_degree(n) for n in g},
        "out_degree": {n: g.out_degree(n) for n in g},
        "topo": topo,
    }


def random_attrs(rng):
    keys = ["op", "output_shape", "alpha", "input", "axis", "datatype_name"]
    attrs = {}
    for key in rng.sample(keys, rng.randint(0, 3)):
        kind = rng.randrange(4)
        if kind == 0:
            attrs[key] = rng.randint(-5, 5)
        elif kind == 1:
            attrs[key] = rng.choice(["conv", "relu", "add", "n3"])
        elif kind == 2:
            attrs[key] = [rng.randint(1, 9) for _ in range(rng.randint(1, 4))]
        else:
            attrs[key] = rng.choice([0.5, -1.25, 3.0])
    return attrs


def random_step(rng, ref, names=NAMES):
    """One edit, chosen so that most edges keep the graph acyclic."""
    present = list(ref.nodes)
    edges = list(ref.edges)
    r = rng.random()
    if r < 0.22 or not present:
        return ("add_node", rng.choice(names), random_attrs(rng))
    if r < 0.30:
        return ("add_node", rng.choice(present), random_attrs(rng))
    if r < 0.55:
        u, v = rng.sample(names, 2)
        if rng.random() < 0.95 and names.index(u) > names.index(v):
            u, v = v, u  # mostly forward edges: topological order is then defined
        return ("add_edge", u, v)
    if r < 0.60 and edges:
        return ("add_edge", *rng.choice(edges))  # re-added edge keeps its place
    if r < 0.68:
        return ("remove_node", rng.choice(present))
    if r < 0.76 and edges:
        return ("remove_edge", *rng.choice(edges))
    if r < 0.88:
        old = rng.choice(present)
        new = rng.choice(present) if rng.random() < 0.2 else rng.choice(names)
        return ("relabel", {old: new})
    if r < 0.92:
        # a chain of renames (old and new names overlap); x == z makes a cycle
        if rng.random() < 0.8:
            x, y, z = rng.sample(present + names, 3)
        else:
            x, y, z = present[0], names[-1], present[0]
        return ("relabel", {x: y, y: z})
    if r < 0.985:
        u, v = sorted(rng.sample(names, 2), key=names.index)
        return ("add_edge", u, v)
    return ("add_edge", rng.choice(present), rng.choice(present))  # may close a cycle


def apply(step, ref, ovm):
    kind = step[0]
    if kind == "add_node":
        ref.add_node(step[1], **step[2])
        ovm.add_node(step[1], **step[2])
    elif kind == "add_edge":
        ref.add_edge(step[1], step[2])
        ovm.add_edge(step[1], step[2])
    elif kind == "remove_node":
        ref.remove_node(step[1])
        ovm.remove_node(step[1])
    elif kind == "remove_edge":
        ref.remove_edge(step[1], step[2])
        ovm.remove_edge(step[1], step[2])
    elif kind == "relabel":
        try:
            out_ref = nx.relabel_nodes(ref, step[1], copy=False)
        except nx.NetworkXUnfeasible:
            with pytest.raises(_core.GraphUnfeasible):
                _core.relabel_nodes(ovm, step[1], copy=False)
            return
        out_ovm = _core.relabel_nodes(ovm, step[1], copy=False)
        assert out_ref is ref
        assert out_ovm is ovm


@pytest.mark.parametrize("seed", range(150))
def test_random_edit_scripts_match_networkx(seed):
    rng = random.Random(seed)
    ref = nx.OrderedDiGraph()
    ovm = _core.LayerGraph()
    script = []
    for _ in range(60):
        step = random_step(rng, ref)
        script.append(step)
        apply(step, ref, ovm)
        assert snapshot_ovm(ovm) == snapshot_nx(ref), f"diverged after {script}"


def test_long_script_matches_networkx():
    # Enough removals that the graph compacts its node order several times.
    rng = random.Random(2024)
    ref = nx.OrderedDiGraph()
    ovm = _core.LayerGraph()
    for i in range(3000):
        apply(random_step(rng, ref, names=LONG_NAMES), ref, ovm)
        if i % 250 == 0:
            assert snapshot_ovm(ovm) == snapshot_nx(ref), f"diverged at step {i}"
    assert snapshot_ovm(ovm) == snapshot_nx(ref)
    copied = ovm.copy()
    ovm.add_node("late")
    assert snapshot_ovm(copied) == snapshot_nx(ref.copy())


RELABEL_CASES = {
    # old node in the middle: moves to the end, edges re-added after the others
    "rename_middle": ([("a", "m"), ("m", "b"), ("c", "m"), ("a", "b")], {"m": "z"}),
    # onto an existing node: records merge and the edges join the target's
    "onto_existing": ([("a", "m"), ("m", "b"), ("c", "t"), ("t", "b")], {"m": "t"}),
    # onto its own consumer: the edge between them becomes a self-loop
    "onto_consumer": ([("a", "m"), ("m", "t"), ("t", "b")], {"m": "t"}),
    # onto itself: nothing moves
    "onto_itself": ([("a", "m"), ("m", "b")], {"m": "m"}),
    # a missing old name is ignored
    "missing_old": ([("a", "b")], {"q": "r"}),
    # chained overlapping labels are resolved last-first, as NetworkX does
    "chain": ([("a", "b"), ("b", "c"), ("x", "a")], {"a": "b", "b": "c"}),
    "chain_reversed_keys": ([("a", "b"), ("b", "c"), ("x", "a")], {"b": "c", "a": "b"}),
}


@pytest.mark.parametrize("edges,mapping", RELABEL_CASES.values(), ids=RELABEL_CASES.keys())
def test_relabel_cases_match_networkx(edges, mapping):
    ref = nx.OrderedDiGraph()
    ovm = _core.LayerGraph()
    for i, name in enumerate(sorted({n for e in edges for n in e})):
        ref.add_node(name, op=f"op{i}", k=i)
        ovm.add_node(name, op=f"op{i}", k=i)
    ref.add_edges_from(edges)
    ovm.add_edges_from(edges)
    nx.relabel_nodes(ref, mapping, copy=False)
    _core.relabel_nodes(ovm, mapping, copy=False)
    assert snapshot_ovm(ovm) == snapshot_nx(ref)


def test_relabel_copy_matches_networkx_and_leaves_original():
    edges = [("a", "b"), ("b", "c"), ("x", "a"), ("x", "c")]
    mapping = {"a": "b", "b": "c", "x": "y"}
    ref = nx.OrderedDiGraph()
    ovm = _core.LayerGraph()
    for name in "abcx":
        ref.add_node(name, op=name)
        ovm.add_node(name, op=name)
    ref.add_edges_from(edges)
    ovm.add_edges_from(edges)
    before = snapshot_ovm(ovm)
    ref_copy = nx.relabel_nodes(ref, mapping, copy=True)
    ovm_copy = _core.relabel_nodes(ovm, mapping, copy=True)
    assert ovm_copy is not ovm
    assert snapshot_ovm(ovm_copy) == snapshot_nx(ref_copy)
    assert snapshot_ovm(ovm) == before


def test_unresolvable_overlapping_relabel_is_refused():
    ref = nx.OrderedDiGraph([("a", "b")])
    ovm = _core.LayerGraph()
    ovm.add_edge("a", "b")
    with pytest.raises(nx.NetworkXUnfeasible):
        nx.relabel_nodes(ref, {"a": "b", "b": "a"}, copy=False)
    with pytest.raises(_core.GraphUnfeasible, match="no ordering can resolve the mapping"):
        _core.relabel_nodes(ovm, {"a": "b", "b": "a"}, copy=False)
    assert snapshot_ovm(ovm) == snapshot_nx(ref)


def test_topological_order_of_wide_graph_matches_networkx():
    # Generations interleave across branches; a depth-first order would differ.
    rng = random.Random(7)
    ref = nx.OrderedDiGraph()
    ovm = _core.LayerGraph()
    names = [f"L{i}" for i in range(300)]
    for name in rng.sample(names, len(names)):
        ref.add_node(name)
        ovm.add_node(name)
    for _ in range(900):
        i, j = sorted(rng.sample(range(len(names)), 2))
        ref.add_edge(names[i], names[j])
        ovm.add_edge(names[i], names[j])
    assert list(_core.topological_sort(ovm)) == list(nx.topological_sort(ref))
    assert ovm.topological_sort() == list(nx.topological_sort(ref))
    for s, t in [(names[0], names[-1]), (names[-1], names[0]), (names[5], names[5])]:
        assert _core.has_path(ovm, s, t) == nx.has_path(ref, s, t)
