"""Times the activation memory planner on large synthetic layer graphs.

For each graph it prints the planned block count against the lower bound (the
largest total of live buffer blocks at any one step) and the time the planner
took, with and without liveness (opt_map). The plans are also proved sound by
tests/python/memory_check.py.

    ORVANE_OVM_EXT_DIR=build-plan/stage/orvane_ovm .venv/bin/python bench/memory_plan.py
    ... bench/memory_plan.py --scale 4      # four times the layers
"""

import argparse
import contextlib
import io
import random
import sys
import time
from pathlib import Path

from orvane_ovm import _core, model_writer

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from memory_check import check_memory_plan  # noqa: E402


class Builder:
    def __init__(self, seed):
        self.g = _core.LayerGraph()
        self.rng = random.Random(seed)
        self.n = 0

    def add(self, op, channels, hw, **refs):
        name = f"{op}_{self.n}"
        self.n += 1
        self.g.add_node(name, op=op, output_shape=[1, hw, hw, channels], **refs)
        for key, value in refs.items():
            for r in value if isinstance(value, list) else [value]:
                self.g.add_edge(r, name)
        return name

    def const(self):
        name = f"w_{self.n}"
        self.n += 1
        self.g.add_node(name, op="constant")
        return name


def resnet(blocks, seed=0):
    """Residual stages: conv, conv, add; the resolution halves every few blocks."""
    b = Builder(seed)
    hw, ch = 112, 32
    x = b.add("external", 3, 224)
    x = b.add("conv", ch, hw, input=x, weights=b.const())
    for i in range(blocks):
        if i and i % max(1, blocks // 4) == 0:
            hw, ch = max(7, hw // 2), min(1024, ch * 2)
            x = b.add("conv", ch, hw, input=x, weights=b.const())
        y = b.add("conv", ch, hw, input=x, weights=b.const())
        y = b.add("relu", ch, hw, input=y)
        y = b.add("conv", ch, hw, input=y, weights=b.const())
        x = b.add("add", ch, hw, x=x, y=y)
    return b.g, [x]


def inception(modules, seed=0):
    """Modules of four branches of one to three layers, joined by a concat."""
    b = Builder(seed)
    hw, ch = 56, 64
    x = b.add("external", 3, 224)
    x = b.add("conv", ch, hw, input=x)
    for i in range(modules):
        if i and i % max(1, modules // 3) == 0:
            hw = max(7, hw // 2)
        outs = []
        for depth in (1, 2, 3, 2):
            y = x
            for _ in range(depth):
                y = b.add("conv", b.rng.choice([16, 32, 48, 64]), hw, input=y)
            outs.append(y)
        x = b.add("concat", 160 + b.rng.randint(0, 64), hw, values=outs)
    return b.g, [x]


def unet(levels, repeats, seed=0):
    """Encoder and decoder chains with long skip connections between them."""
    b = Builder(seed)
    hw, ch = 256, 16
    x = b.add("external", 3, hw)
    skips = []
    for r in range(repeats):
        for lvl in range(levels):
            x = b.add("conv", ch << lvl, hw >> lvl, input=x)
            x = b.add("relu", ch << lvl, hw >> lvl, input=x)
            skips.append(x)
        for lvl in reversed(range(levels)):
            s = skips.pop()
            x = b.add("conv", ch << lvl, hw >> lvl, input=x)
            x = b.add("concat", 2 * (ch << lvl), hw >> lvl, values=[x, s])
    return b.g, [x]


def random_local(layers, seed=0, every_sink_an_output=False):
    """Random DAG whose layers read one to three of the last twenty layers.

    With every_sink_an_output, each layer that nothing reads is a model output and
    lives to the end: thousands of buffers live at once, a stress case.
    """
    b = Builder(seed)
    names = [b.add("external", 8, 32)]
    for _ in range(layers):
        refs = b.rng.sample(names[-20:], min(len(names[-20:]), b.rng.randint(1, 3)))
        names.append(b.add("add_n", b.rng.choice([4, 8, 16, 32, 64]), b.rng.choice([8, 16, 32]), values=refs))
    if not every_sink_an_output:
        return b.g, [names[-1]]
    return b.g, [n for n in b.g.nodes if b.g.out_degree(n) == 0]


def run(label, make, opt_map):
    g, outputs = make()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        t0 = time.perf_counter()
        count = model_writer._memory_map(g, 1024, opt_map, None, [], outputs)
        elapsed = time.perf_counter() - t0
    summary = check_memory_plan(g, count, outputs=outputs, opt_map=opt_map)
    planned = summary["layers"]
    bound = summary["lower_bound"]
    plan_used = out.getvalue().splitlines()[0] if opt_map else "back to back"
    print(f"{label:<32} {'on' if opt_map else 'off':>4} {g.number_of_nodes():>7} {planned:>7} "
          f"{count:>9} {bound:>9} {count / bound if bound else 1:>7.3f} {elapsed * 1000:>9.1f}  {plan_used}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scale", type=int, default=1, help="multiplies the size of every graph")
    args = ap.parse_args()
    s = args.scale
    graphs = [
        (f"resnet {400 * s} blocks", lambda: resnet(400 * s)),
        (f"inception {250 * s} modules", lambda: inception(250 * s)),
        (f"unet 5 levels x {100 * s}", lambda: unet(5, 100 * s)),
        (f"random local {5000 * s}", lambda: random_local(5000 * s)),
        (f"random local {5000 * s}, sinks out", lambda: random_local(5000 * s, every_sink_an_output=True)),
    ]
    print(f"{'graph':<32} {'opt':>4} {'nodes':>7} {'planned':>7} {'blocks':>9} {'bound':>9} "
          f"{'ratio':>7} {'ms':>9}  plan")
    for label, make in graphs:
        for opt_map in (True, False):
            run(label, make, opt_map)


if __name__ == "__main__":
    main()
