"""The memory planner on real converted models: Keras-application models made into
TFLite files by bench/convert_apps.py (cached in ~/.cache/orvane_bench).

For each model it prints the planned block count against the lower bound (the largest
total of live buffer blocks at any one step, from tests/python/memory_check.py) and the
planner's own time, with and without liveness pruning (opt_map).

    .venv/bin/python bench/memory_plan_apps.py [--models MobileNetV2 ResNet50]
"""

import argparse
import contextlib
import io
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from convert_apps import make_model  # noqa: E402
from memory_check import check_memory_plan  # noqa: E402
from orvane_ovm import model_writer  # noqa: E402
from orvane_ovm.optimizer import OrvaneOptimizer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="+", default=["MobileNetV2", "ResNet50"])
    args = ap.parse_args()
    print(f"{'model':<18} {'opt_map':>7} {'layers':>7} {'blocks':>7} {'bound':>7} {'ratio':>6} {'ms':>8}")
    for name in args.models:
        for quantize in (False, True):
            for opt_map in (True, False):
                with contextlib.redirect_stdout(io.StringIO()):
                    opt = OrvaneOptimizer(make_model(name, quantize))
                    opt.optimize()
                    start = time.perf_counter()
                    count = model_writer._memory_map(opt.ox_nx_graph, 1024, opt_map, None, [],
                                                     opt.orig_outputs)
                    ms = (time.perf_counter() - start) * 1000
                summary = check_memory_plan(opt.ox_nx_graph, count, outputs=opt.orig_outputs,
                                            opt_map=opt_map)
                bound = summary["lower_bound"]
                label = name + (" int8" if quantize else "")
                print(f"{label:<18} {str(opt_map):>7} {opt.ox_nx_graph.number_of_nodes():>7} "
                      f"{count:>7} {bound:>7} {count / bound:>6.3f} {ms:>8.2f}")


if __name__ == "__main__":
    main()
