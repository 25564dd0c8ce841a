"""Large models against the speed of the disk.

Builds two large models into the bench cache (~/.cache/orvane_bench, not committed):
an ONNX chain of 50 Conv 256x256x3x3 + Relu blocks on a [1,256,8,8] input (118 MB,
onnx.helper) and ResNet50 as float TFLite (TensorFlow's converter, through
bench/convert_apps.py). For each it times, in one process and in alternating
order:

  floor       read the file, copy its bytes once, write as many bytes to a file
  convert     OrvaneOptimizer(path) + OrvaneExporter(...).run(), the result
              written to a file the same way

and prints the medians and their ratio. Peak resident memory of a conversion is
measured in a fresh child against a child that only imports the modules. When
`ovc` is on PATH, `ovm-convert` and `ovc` run on each model as alternating pairs
of whole processes, and the ratio of their medians is printed too (with the range
of the pairs' own ratios, and the medians of their CPU time, user + system).
`ovc` belongs in a venv of its own, not in this one: put that venv's bin folder
on PATH for this script.

    .venv/bin/python bench/large.py [--models onnx_chain ResNet50] [--repeat 5] [--pairs 5]
"""

import argparse
import contextlib
import io
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from convert_apps import CACHE, make_model  # noqa: E402
import memory  # noqa: E402

ONNX_CHAIN = os.path.join(CACHE, "onnx_chain_118mb.onnx")
MB = 1024.0 * 1024.0


def make_onnx_chain(path=ONNX_CHAIN):
    """50 Conv 256x256x3x3 + Relu blocks on a [1, 256, 8, 8] input: 118 MB."""
    return memory.make_onnx_chain(path, blocks=50, channels=256, side=8)


def model_path(name):
    if name == "onnx_chain":
        return make_onnx_chain()
    return make_model(name, False)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def floor_once(model, out):
    start = time.perf_counter()
    with open(model, "rb") as f:
        data = f.read()
    copy = bytearray(data)
    write_file(out, copy)
    return time.perf_counter() - start


def convert_once(model, out):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        opt = OrvaneOptimizer(model)
        data = OrvaneExporter(opt, "bench").run()
    write_file(out, data)
    return time.perf_counter() - start


def peak_child(mode, path=""):
    """Peak RSS of a fresh child that imports the modules and, for "convert",
    converts `path` in process."""
    return run_child(mode, path)["peak"]


def run_child(mode, path):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", mode, path]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def child(mode, path):
    if mode == "make":
        print(json.dumps({"path": model_path(path)}))
        return
    import orvane_ovm.model_writer  # noqa: F401
    import orvane_ovm.optimizer  # noqa: F401

    if mode == "convert":
        with tempfile.TemporaryDirectory() as tmp:
            convert_once(path, os.path.join(tmp, "out.ovm"))
    print(json.dumps({"peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))


def process_pair(model, tmp):
    """One run of ovm-convert and one of ovc, as whole processes: for each, the
    wall time and the CPU time (user + system) of the process and its children,
    which a busy machine inflates less than the wall time."""
    ours = [os.path.join(os.path.dirname(sys.executable), "ovm-convert"), model, "-o", os.path.join(tmp, "m.ovm")]
    theirs = [shutil.which("ovc"), model, "--output_model", os.path.join(tmp, "m.xml"), "--compress_to_fp16=False"]
    times, cpu = [], []
    for cmd in (ours, theirs):
        # Each run starts with no dirty pages of the one before: ovc leaves its
        # output to the kernel's writeback, which would otherwise run during the
        # next process and be counted against it.
        os.sync()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return times, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="+", default=["onnx_chain", "ResNet50"])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return

    # Models are made and peaks measured in children while this process is still
    # small: a child's peak starts from its parent's resident size at fork.
    paths = {name: run_child("make", name)["path"] for name in args.models}
    base = peak_child("import")
    peaks = {name: peak_child("convert", path) for name, path in paths.items()}
    print(f"interpreter with the modules: {base / MB:.0f} MB")
    print(f"{'model':<12} {'file MB':>8} {'floor s':>8} {'convert s':>10} {'ratio':>6} "
          f"{'peak MB':>8} {'(peak-base)/file':>17}")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.bin")
        for name, path in paths.items():
            size = os.path.getsize(path)
            convert_once(path, out)  # warm the page cache and the modules
            floor, conv = [], []
            for _ in range(args.repeat):
                floor.append(floor_once(path, out))
                conv.append(convert_once(path, out))
            f, c = statistics.median(floor), statistics.median(conv)
            peak = peaks[name]
            print(f"{name:<12} {size / MB:8.1f} {f:8.3f} {c:10.3f} {c / f:6.2f} "
                  f"{peak / MB:8.0f} {(peak - base) / size:17.2f}")

        if shutil.which("ovc") is None:
            print("ovc is not installed here: no comparison with it")
            return
        print(f"{'model':<12} {'ovm-convert s':>14} {'ovc s':>8} {'ratio':>6} {'range':>11} "
              f"{'cpu ours s':>11} {'cpu ovc s':>10} {'ratio':>6}   (median of {args.pairs} pairs)")
        for name, path in paths.items():
            pairs = [process_pair(path, tmp) for _ in range(args.pairs)]
            ours = statistics.median(w[0] for w, _ in pairs)
            theirs = statistics.median(w[1] for w, _ in pairs)
            ratios = sorted(w[0] / w[1] for w, _ in pairs)
            cpu_ours = statistics.median(c[0] for _, c in pairs)
            cpu_theirs = statistics.median(c[1] for _, c in pairs)
            print(f"{name:<12} {ours:14.3f} {theirs:8.3f} {ours / theirs:6.2f} "
                  f"{ratios[0]:5.2f}-{ratios[-1]:<5.2f} {cpu_ours:11.3f} {cpu_theirs:10.3f} "
                  f"{cpu_ours / cpu_theirs:6.2f}")


if __name__ == "__main__":
    main()
