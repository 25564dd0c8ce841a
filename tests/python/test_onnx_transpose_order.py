"""Transpose elimination on random graphs against a NetworkX oracle.

The pass removes cancelling transpose pairs in the order of scans that walk the
graph in topological order and start over after every pair; the layer order
and successor lists of the result (hence the bytes of the file) depend on that
order. The oracle below runs exactly those scans on a NetworkX graph, sorting
the whole graph again each time, and the converter must come out the same.
"""
import pathlib
import random

import networkx as nx
import numpy as np
import pytest

from orvane_ovm.onnx_frontend import ONNXImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "onnx"
TO_NHWC, TO_NCHW, SWAP = [0, 2, 3, 1], [0, 3, 1, 2], [0, 1, 3, 2]
REFS = ("x", "y", "input")


def cancels(first, second):
    return len(first) == len(second) and all(first[a] == j for j, a in enumerate(second))


def oracle(g, outputs):
    """Pair removal by repeated full scans (no model inputs, no output transposes)."""

    def hand_over(src, dst):
        for c in list(g.successors(src)):
            rec = g.nodes[c]
            hit = [k for k in REFS if rec.get(k) == src]
            for k in hit:
                rec[k] = dst
            if hit:
                g.add_edge(dst, c)

    while True:
        removed = False
        for first in list(nx.topological_sort(g)):
            t1 = g.nodes[first]
            if t1["op"] != "transpose":
                continue
            producer = t1["input"]
            for second in list(g.successors(first)):
                t2 = g.nodes[second]
                if t2["op"] != "transpose" or not cancels(t1["axes"], t2["axes"]):
                    continue
                removed = True
                hand_over(second, producer)
                g.remove_node(second)
                if g.out_degree(first) == 0 and first not in outputs:
                    g.remove_node(first)
                if first not in g:
                    break
            if removed:
                break
        if not removed:
            return


def random_layers(seed, count):
    """Layers in a random creation order: relu and add layers and transposes,
    each reading earlier layers, transposes preferring transposes (so chains
    and fan-outs of cancelling pairs form)."""
    rng = random.Random(seed)
    layers, transposes = [], []
    for i in range(count):
        name = "n%d" % i
        earlier = [n for n, _ in layers]
        kind = rng.random()
        if not earlier or kind < 0.08:
            attrs = dict(op="relu")
        elif kind < 0.6:
            pool = transposes if transposes and rng.random() < 0.6 else earlier
            attrs = dict(op="transpose", input=rng.choice(pool), axes=rng.choice([TO_NHWC, TO_NCHW, TO_NCHW, SWAP]))
            transposes.append(name)
        elif kind < 0.8:
            attrs = dict(op="relu", x=rng.choice(transposes or earlier))
        else:
            attrs = dict(op="add", x=rng.choice(earlier), y=rng.choice(transposes or earlier))
        layers.append((name, attrs))
    # Insertion order differs from creation order, so the scans' sources and
    # generations do not simply follow the names.
    order = list(range(count))
    rng.shuffle(order)
    edges = [(attrs[k], name) for name, attrs in layers for k in REFS if k in attrs]
    rng.shuffle(edges)
    return [layers[i] for i in order], edges


def build_both(layers, edges):
    r = ONNXImporter(str(FIXTURES / "layout_chain.onnx"))
    g = r.nxgraph
    ref = nx.DiGraph()
    for name, attrs in layers:
        full = dict(attrs, datatype=np.float32, format="none", output_shape=[1, 8, 8, 3])
        g.add_node(name, **full)
        ref.add_node(name, **full)
    for u, v in edges:
        g.add_edge(u, v)
        ref.add_edge(u, v)
    return r, g, ref


@pytest.mark.parametrize("seed", range(40))
def test_pair_removal_order_matches_repeated_full_scans(seed):
    layers, edges = random_layers(seed, 30 + seed * 3)
    r, g, ref = build_both(layers, edges)
    # outputs are plain layers, so no relabelling is involved
    outputs = [n for n, a in layers if a["op"] != "transpose"][-2:]
    r.output_names[:] = outputs
    oracle(ref, outputs)
    r.clean_transpose()
    assert list(g.nodes) == list(ref.nodes)
    for n in ref.nodes:
        assert list(g.successors(n)) == list(ref.successors(n)), n
        assert list(g.predecessors(n)) == list(ref.predecessors(n)), n
        assert {k: g.nodes[n].get(k) for k in REFS} == {k: ref.nodes[n].get(k) for k in REFS}, n
    assert list(nx.topological_sort(ref)) == list(g.topological_sort())
    assert r.output_names == outputs


def test_long_chain_of_pairs_between_layers():
    # conv -> post -> pre -> conv ... as the layout conversion leaves it
    layers, prev = [("in", dict(op="relu"))], "in"
    for i in range(300):
        layers += [
            ("l%d" % i, dict(op="relu", x=prev)),
            ("post%d" % i, dict(op="transpose", input="l%d" % i, axes=TO_NCHW)),
            ("pre%d" % i, dict(op="transpose", input="post%d" % i, axes=TO_NHWC)),
        ]
        prev = "pre%d" % i
    edges = [(a[k], n) for n, a in layers for k in REFS if k in a]
    r, g, ref = build_both(layers, edges)
    r.output_names[:] = ["l299"]
    oracle(ref, ["l299"])
    r.clean_transpose()
    assert list(g.nodes) == list(ref.nodes) == ["in"] + ["l%d" % i for i in range(300)]
    assert list(g.edges) == list(ref.edges)
