"""Peak resident memory of a conversion against the size of the model file.

Converts ResNet50 (float and int8, from bench/convert_apps.py's cache) and an ONNX
chain of large convolutions of about the same size (onnx.helper, generated once
into the same cache) in process, each in a fresh child, and reports the child's
peak RSS (ru_maxrss). A child that only imports the optimizer and the writer gives
the baseline (the interpreter and the modules); the ratios to the model file's size
are given with that baseline and without it. "import MB" is the peak once the
optimizer has read and cleaned the model, before the writer runs.

    .venv/bin/python bench/memory.py [--models ResNet50 ResNet50_int8 onnx_chain]
                                     [--write]   (also write the OVM file to disk)
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from convert_apps import CACHE, make_model  # noqa: E402

ONNX_CHAIN = os.path.join(CACHE, "onnx_chain_100mb.onnx")
MB = 1024.0 * 1024.0


def make_onnx_chain(path=ONNX_CHAIN, blocks=11, channels=512, side=14):
    """Conv + Relu blocks with channels x channels x 3 x 3 float filters (about 9.4 MB
    each at 512 channels) on a [1, channels, side, side] input."""
    if os.path.exists(path):
        return path
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    nodes, inits, prev = [], [], "x"
    for i in range(blocks):
        w = (rng.standard_normal((channels, channels, 3, 3)) * 0.01).astype(np.float32)
        inits += [numpy_helper.from_array(w, f"w{i}"),
                  numpy_helper.from_array(np.zeros(channels, np.float32), f"b{i}")]
        nodes.append(helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        prev = f"r{i}"
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, side, side])
    y = helper.make_tensor_value_info(prev, TensorProto.FLOAT, [1, channels, side, side])
    graph = helper.make_graph(nodes, "chain", [x], [y], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path + ".part")
    os.replace(path + ".part", path)
    return path


def model_path(name):
    if name == "onnx_chain":
        return make_onnx_chain()
    if name.endswith("_int8"):
        return make_model(name[: -len("_int8")], True)
    return make_model(name, False)


def child(mode, path, write):
    if mode == "make":
        print(json.dumps({"path": model_path(path)}))
        return

    """Runs in the child: builds a model, or imports and optionally converts and
    prints the peak RSS in bytes."""
    import contextlib
    import io

    import orvane_ovm.model_writer
    import orvane_ovm.optimizer

    out_size = read_peak = 0
    if mode == "convert":
        with contextlib.redirect_stdout(io.StringIO()):
            opt = orvane_ovm.optimizer.OrvaneOptimizer(path)
            read_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
            data = orvane_ovm.model_writer.OrvaneExporter(opt, "bench").run()
        out_size = len(data)
        if write:
            with tempfile.NamedTemporaryFile(suffix=".ovm") as f:
                f.write(data)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"peak": peak, "read_peak": read_peak, "out": out_size}))


def run_child(mode, path="", write=False):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", mode, path] + (["--write"] if write else [])
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="+", default=["ResNet50", "ResNet50_int8", "onnx_chain"])
    ap.add_argument("--write", action="store_true")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.write)
        return
    base = run_child("import")["peak"]
    print(f"baseline (import optimizer + writer): {base / MB:.0f} MB")
    print(f"{'model':<16} {'file MB':>8} {'ovm MB':>7} {'import MB':>9} {'peak MB':>8} {'peak/file':>10} {'(peak-base)/file':>17}")
    for name in args.models:
        # Built in a child too: a child's ru_maxrss starts from its parent's
        # resident size at fork, so the parent must stay small.
        path = run_child("make", name)["path"]
        size = os.path.getsize(path)
        r = run_child("convert", path, args.write)
        print(f"{name:<16} {size / MB:8.1f} {r['out'] / MB:7.1f} {r['read_peak'] / MB:9.0f} {r['peak'] / MB:8.0f} "
              f"{r['peak'] / size:10.2f} {(r['peak'] - base) / size:17.2f}")


if __name__ == "__main__":
    main()
