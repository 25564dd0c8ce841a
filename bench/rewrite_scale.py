"""How the cost of the rewrite passes that repeat until nothing matches grows
with the number of matches. Each case builds a layer graph with n independent
matches (or a chain that folds one link at a time when scanned in layer order)
and times one pass on it, in process. Time per match should stay flat as n grows.

    .venv/bin/python bench/rewrite_scale.py [--sizes 500 1000 2000 4000 8000] [--repeat 3]
"""

import argparse
import time

import numpy as np

from orvane_ovm import _core
from orvane_ovm.optimizer import OrvaneOptimizer

F32 = np.float32


def quant(scale):
    return dict(quant_scale=np.asarray([scale], F32), zero_point=np.asarray([0], np.int64), quant_axis=0,
                datatype=np.int8)


def graph(layers, edges, outputs):
    g = _core.LayerGraph()
    for name, attrs in layers:
        g.add_node(name, **attrs)
    for u, v in edges:
        g.add_edge(u, v)
    return OrvaneOptimizer._from_graph(g, [], outputs)


def redundant_reshapes(n):
    """reshape -> reshape -> relu, n times in a row."""
    layers, edges, prev = [("in", dict(op="external", output_shape=[1, 24]))], [], "in"
    for i in range(n):
        layers += [(f"a{i}", dict(op="reshape", input=prev, output_shape=[2, 12])),
                   (f"b{i}", dict(op="reshape", input=f"a{i}", output_shape=[1, 24])),
                   (f"r{i}", dict(op="relu", x=f"b{i}"))]
        edges += [(prev, f"a{i}"), (f"a{i}", f"b{i}"), (f"b{i}", f"r{i}")]
        prev = f"r{i}"
    return graph(layers, edges, [prev]), "remove_additional_reshape_optimization"


def backward_constant_chain(n):
    """A chain of products of constants listed consumer first."""
    layers = [(f"m{i}", dict(op="mul", x=f"m{i - 1}", y=f"k{i}")) for i in range(n - 1, 0, -1)]
    layers.append(("m0", dict(op="constant", np_tensor=F32([1.0]), output_shape=[1])))
    layers += [(f"k{i}", dict(op="constant", np_tensor=F32([1.0]), output_shape=[1])) for i in range(1, n)]
    edges = [e for i in range(1, n) for e in ((f"m{i - 1}", f"m{i}"), (f"k{i}", f"m{i}"))]
    return graph(layers, edges, [f"m{n - 1}"]), "const_unary_binary_optimization"


def quantized_exponentials(n):
    """dequantize -> exp -> quantize, n times in a row."""
    layers, edges, prev = [("in", dict(op="conv", **quant(0.1)))], [], "in"
    for i in range(n):
        layers += [(f"d{i}", dict(op="dequant", x=prev)), (f"e{i}", dict(op="exp", x=f"d{i}")),
                   (f"q{i}", dict(op="quant", x=f"e{i}", **quant(0.2)))]
        edges += [(prev, f"d{i}"), (f"d{i}", f"e{i}"), (f"e{i}", f"q{i}")]
        prev = f"q{i}"
    return graph(layers, edges, [prev]), "quantize_dequant_ops_optimization"


def wide_concats(n):
    """n concats of 17 inputs of their own, every one split once."""
    layers, edges = [], []
    for i in range(n):
        sources = [f"s{i}_{j}" for j in range(17)]
        layers += [(s, dict(op="external", output_shape=[1, 2, 2, 1])) for s in sources]
        layers.append((f"c{i}", dict(op="concat", values=sources, axis=3, output_shape=[1, 2, 2, 17])))
        edges += [(s, f"c{i}") for s in sources]
    return graph(layers, edges, []), "concat_n_split_optimization"


def concat_upsamplings(n):
    """concat(s, s) -> concat(., .) -> reshape, n times in a row."""
    layers, edges, prev = [("in", dict(op="external", output_shape=[1, 2, 2, 4]))], [], "in"
    for i in range(n):
        layers += [(f"c{i}", dict(op="concat", values=[prev, prev], axis=3, output_shape=[1, 2, 2, 8])),
                   (f"d{i}", dict(op="concat", values=[f"c{i}", f"c{i}"], axis=2, output_shape=[1, 2, 4, 8])),
                   (f"r{i}", dict(op="reshape", input=f"d{i}", output_shape=[1, 4, 4, 4])),
                   (f"p{i}", dict(op="max_pool", input=f"r{i}", output_shape=[1, 2, 2, 4]))]
        edges += [(prev, f"c{i}"), (f"c{i}", f"d{i}"), (f"d{i}", f"r{i}"), (f"r{i}", f"p{i}")]
        prev = f"p{i}"
    return graph(layers, edges, [prev]), "concat_to_resize_optimization_form1"


CASES = {
    "redundant reshapes": redundant_reshapes,
    "backward constant chain": backward_constant_chain,
    "quantized exponentials": quantized_exponentials,
    "wide concats": wide_concats,
    "concat upsamplings": concat_upsamplings,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[500, 1000, 2000, 4000, 8000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{'case':<26} {'matches':>8} {'ms':>9} {'us/match':>9}")
    for name, make in CASES.items():
        per = []
        for n in args.sizes:
            best = float("inf")
            for _ in range(args.repeat):
                opt, method = make(n)
                start = time.process_time()
                getattr(opt, method)()
                best = min(best, time.process_time() - start)
            per.append(best / n)
            print(f"{name:<26} {n:>8} {best * 1e3:9.1f} {best / n * 1e6:9.2f}", flush=True)
        print(f"{name:<26} time per match, largest over smallest: {max(per) / min(per):.2f}x")


if __name__ == "__main__":
    main()
