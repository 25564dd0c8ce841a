"""How conversion cost grows with the number of layers, per model format.

Builds chains of conv, relu and add blocks as ONNX (onnx.helper), TFLite
(TensorFlow's converter) and NNEF (graph text plus nnef tensor files, written
channels-first and converted with nnef_format "nchw"), chains of conv and relu
blocks as MMdnn IR (a graph and its weights file in a folder), and a
branchy inception-like ONNX graph, at several sizes. Each model is converted in
process (OrvaneOptimizer + OrvaneExporter.run) in a fresh child process, which
reports the conversion's best wall and CPU time over the repeats (time per layer
is CPU time, which other work on a shared machine disturbs less) and its peak
resident memory. Time per layer should stay flat as the model grows.

The models are generated once into a cache directory (~/.cache/orvane_bench/scale
by default, or $ORVANE_BENCH_CACHE/scale) and not committed.

    .venv/bin/python bench/scale.py [--sizes 500 1000 2000 4000 8000]
                                    [--formats onnx tflite nnef branchy mmdnn] [--repeat 3]
                                    [--children 3] [--plot scale.png] [--steps]

Each size runs in several fresh children and the fastest is kept: on a shared
or virtual machine one whole process can run a third slower than the next
(seen here at 500 layers), which repeats inside that process do not undo. The
children run in rounds of one per size, so that a slow spell of the machine,
which can last several seconds, does not fall on all the children of one size.

With --steps, the ONNX models are also read step by step, and a table gives each
step's time per layer, to show which step's cost grows faster than the model.
"""

import argparse
import json
import os
import subprocess
import sys
import time

CACHE = os.path.join(os.path.expanduser(os.environ.get("ORVANE_BENCH_CACHE", "~/.cache/orvane_bench")), "scale")
CHANNELS = 8
SIDE = 8
FORMATS = ("onnx", "tflite", "nnef", "branchy", "mmdnn")


# --- model generators ---------------------------------------------------------

def _rng(seed):
    import numpy as np

    return np.random.default_rng(seed)


def _save_onnx(nodes, inits, output, name, path):
    """Saves the nodes as a graph from input "x" to `output`, both NCHW images."""
    import onnx
    from onnx import TensorProto, helper

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, CHANNELS, SIDE, SIDE])
    y = helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, CHANNELS, SIDE, SIDE])
    graph = helper.make_graph(nodes, name, [x], [y], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    onnx.save(model, path)


def make_onnx_chain(layers, path):
    """Blocks of Conv, Relu and Add (a residual join): three ONNX nodes each."""
    import numpy as np
    from onnx import helper, numpy_helper

    rng = _rng(0)
    blocks = max(1, layers // 3)
    nodes, inits = [], []
    prev = "x"
    for i in range(blocks):
        w = numpy_helper.from_array((rng.standard_normal((CHANNELS, CHANNELS, 3, 3)) * 0.1).astype(np.float32),
                                    f"w{i}")
        b = numpy_helper.from_array(np.zeros(CHANNELS, np.float32), f"b{i}")
        inits += [w, b]
        nodes.append(helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        nodes.append(helper.make_node("Add", [f"r{i}", prev], [f"a{i}"]))
        prev = f"a{i}"
    _save_onnx(nodes, inits, prev, "chain", path)


def make_onnx_branchy(layers, path):
    """Inception-like modules: four branches (1x1; 1x1 then 3x3; 1x1 then 5x5;
    max pool then 1x1) joined by a channel concat and a 1x1 projection, ten
    ONNX nodes per module."""
    import numpy as np
    from onnx import helper, numpy_helper

    rng = _rng(1)
    modules = max(1, layers // 10)
    nodes, inits = [], []

    def conv(src, dst, cin, cout, k, tag):
        w = numpy_helper.from_array((rng.standard_normal((cout, cin, k, k)) * 0.1).astype(np.float32), "w_" + tag)
        b = numpy_helper.from_array(np.zeros(cout, np.float32), "b_" + tag)
        inits.extend([w, b])
        p = k // 2
        nodes.append(helper.make_node("Conv", [src, "w_" + tag, "b_" + tag], [dst], pads=[p, p, p, p]))

    prev = "x"
    quarter = CHANNELS // 4
    for i in range(modules):
        conv(prev, f"m{i}_a", CHANNELS, quarter, 1, f"{i}_a")
        conv(prev, f"m{i}_b1", CHANNELS, quarter, 1, f"{i}_b1")
        conv(f"m{i}_b1", f"m{i}_b", quarter, quarter, 3, f"{i}_b")
        conv(prev, f"m{i}_c1", CHANNELS, quarter, 1, f"{i}_c1")
        conv(f"m{i}_c1", f"m{i}_c", quarter, quarter, 5, f"{i}_c")
        nodes.append(helper.make_node("MaxPool", [prev], [f"m{i}_p"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                                      strides=[1, 1]))
        conv(f"m{i}_p", f"m{i}_d", CHANNELS, quarter, 1, f"{i}_d")
        nodes.append(helper.make_node("Concat", [f"m{i}_a", f"m{i}_b", f"m{i}_c", f"m{i}_d"], [f"m{i}_cat"],
                                      axis=1))
        conv(f"m{i}_cat", f"m{i}_proj", CHANNELS, CHANNELS, 1, f"{i}_proj")
        nodes.append(helper.make_node("Relu", [f"m{i}_proj"], [f"m{i}"]))
        prev = f"m{i}"
    _save_onnx(nodes, inits, prev, "branchy", path)


def make_tflite_chain(layers, path):
    """The same conv, relu and add blocks through TensorFlow's TFLite converter."""
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import numpy as np
    import tensorflow as tf

    rng = _rng(2)
    blocks = max(1, layers // 3)
    weights = [tf.constant((rng.standard_normal((3, 3, CHANNELS, CHANNELS)) * 0.1).astype(np.float32))
               for _ in range(blocks)]

    @tf.function(input_signature=[tf.TensorSpec([1, SIDE, SIDE, CHANNELS], tf.float32)])
    def chain(x):
        for w in weights:
            # A leaky relu stays a layer of its own: a plain relu would fuse into the convolution.
            x = tf.add(tf.nn.leaky_relu(tf.nn.conv2d(x, w, 1, "SAME"), 0.1), x)
        return x

    converter = tf.lite.TFLiteConverter.from_concrete_functions([chain.get_concrete_function()], chain)
    with open(path, "wb") as f:
        f.write(converter.convert())


NNEF_HEAD = """version 1.0;

graph chain( x ) -> ( y )
{{
    x = external<scalar>(shape = [1, {c}, {s}, {s}]);
"""


def make_nnef_chain(layers, path):
    import nnef
    import numpy as np

    rng = _rng(3)
    blocks = max(1, layers // 3)
    os.makedirs(path, exist_ok=True)
    lines = [NNEF_HEAD.format(c=CHANNELS, s=SIDE)]
    prev = "x"
    for i in range(blocks):
        lines.append(f"    w{i} = variable<scalar>(shape = [{CHANNELS}, {CHANNELS}, 3, 3], label = 'w{i}');\n")
        lines.append(f"    c{i} = conv({prev}, w{i}, 0.0, padding = [(1, 1), (1, 1)]);\n")
        lines.append(f"    r{i} = relu(c{i});\n")
        out = "y" if i == blocks - 1 else f"a{i}"
        lines.append(f"    {out} = add(r{i}, {prev});\n")
        prev = out
        with open(os.path.join(path, f"w{i}.dat"), "wb") as f:
            nnef.write_tensor(f, (rng.standard_normal((CHANNELS, CHANNELS, 3, 3)) * 0.1).astype(np.float32))
    lines.append("}\n")
    with open(os.path.join(path, "graph.nnef"), "w") as f:
        f.write("".join(lines))


def make_mmdnn_chain(layers, path):
    """A folder holding an MMdnn IR graph (chain.pb) of conv and relu blocks and
    its weights (chain.npy), saved with np.save of a dict as MMdnn's converters do."""
    import numpy as np

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "tests", "fixtures", "mmdnn"))
    from make_mmdnn_layer_fixtures import ir, lnode

    rng = _rng(4)
    os.makedirs(path, exist_ok=True)
    g = ir.GraphDef()
    shape = [-1, SIDE, SIDE, CHANNELS]
    lnode(g, "x", "DataInput", shapes=[shape])
    weights, prev = {}, "x"
    for i in range(max(1, layers // 2)):
        lnode(g, f"c{i}", "Conv", [prev], shapes=[shape], group=1, use_bias=True,
              lists={"strides": [1, 1, 1, 1], "dilations": [1, 1, 1, 1], "pads": [0, 1, 1, 0, 0, 1, 1, 0],
                     "kernel_shape": [3, 3, CHANNELS, CHANNELS]})
        lnode(g, f"r{i}", "Relu", [f"c{i}"], shapes=[shape])
        weights[f"c{i}"] = {"weights": (rng.standard_normal((3, 3, CHANNELS, CHANNELS)) * 0.1).astype(np.float32),
                            "bias": np.zeros(CHANNELS, np.float32)}
        prev = f"r{i}"
    with open(os.path.join(path, "chain.pb"), "wb") as f:
        f.write(g.SerializeToString())
    np.save(os.path.join(path, "chain.npy"), weights, allow_pickle=True)


MAKERS = {
    "onnx": (make_onnx_chain, ".onnx"),
    "branchy": (make_onnx_branchy, ".onnx"),
    "tflite": (make_tflite_chain, ".tflite"),
    "nnef": (make_nnef_chain, ".nnef"),
    "mmdnn": (make_mmdnn_chain, ".mmdnn"),
}


# How each kind of model is converted: the NNEF chains are written channels-first.
CONVERT_OPTIONS = {".nnef": {"nnef_format": "nchw"}}


def model_path(fmt, layers):
    make, ext = MAKERS[fmt]
    path = os.path.join(CACHE, f"{fmt}_{layers}{ext}")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        tmp = path + ".part"
        make(layers, tmp)
        os.replace(tmp, path)
    return path


# --- measurement (child side) -------------------------------------------------

def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0  # MB
    return 0.0


def measure(path, repeat):
    """Runs in the child: converts `repeat` times, prints one JSON line."""
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    import contextlib
    import io

    base = _status("VmRSS")
    times, cpu, layers, size = [], [], 0, 0
    for i in range(repeat):
        with contextlib.redirect_stdout(io.StringIO()):
            start, start_cpu = time.perf_counter(), time.process_time()
            opt = OrvaneOptimizer(path, **CONVERT_OPTIONS.get(os.path.splitext(path)[1], {}))
            data = OrvaneExporter(opt, "scale", mem_map=True).run()
            times.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
        if i == 0:
            peak = _status("VmHWM")
            layers = opt.ox_nx_graph.number_of_nodes()
            size = len(data)
        del opt, data
    print(json.dumps({"best": min(times), "cpu": min(cpu), "peak": peak, "base": base, "layers": layers, "size": size}))


# The ONNX reader's steps in the order its run() takes them (clean_graph spelled
# out), so the time of each can be told apart.
ONNX_STEPS = ("generate_import_graph", "import_inputs", "import_constants", "import_nodes",
              "back_propagate_format", "clean_pad", "clean_clip_to_relu6", "clean_expand_mul_to_resize_quant",
              "qdq_resolver", "clean_nchw_to_nhwc", "clean_transpose", "clean_filters", "clean_reduce_ops",
              "clean_params", "clean_constants", "clean_quant_dequant", "find_subgraph_inputs", "prune_graph",
              "set_batch")


def measure_steps(path, repeat):
    """Runs in the child: the ONNX reader step by step, best CPU time of each."""
    import contextlib
    import io

    import onnx
    from orvane_ovm.onnx_frontend import ONNXImporter

    outputs = [o.name for o in onnx.load(path).graph.output]
    best = {}
    for _ in range(repeat):
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.process_time()
            reader = ONNXImporter(path)
            best["read file"] = min(best.get("read file", float("inf")), time.process_time() - start)
            reader.output_names.extend(outputs)
            for step in ONNX_STEPS:
                start = time.process_time()
                getattr(reader, step)()
                best[step] = min(best.get(step, float("inf")), time.process_time() - start)
        del reader
    print(json.dumps(best))


def steps_table(fmt, sizes, repeat):
    rows = {}
    for n in sizes:
        path = model_path(fmt, n)
        cmd = [sys.executable, os.path.abspath(__file__), "--measure-steps", path, "--repeat", str(repeat)]
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            tail = proc.stderr.strip().splitlines()
            print(f"{fmt} {n}: failed: {tail[-1] if tail else 'failed'}")
            return
        rows[n] = json.loads(proc.stdout.strip().splitlines()[-1])
    print(f"\n{fmt}: ONNX reader steps, CPU us per layer")
    print(f"{'step':<34}" + "".join(f"{n:>9}" for n in sizes) + f"{'growth':>9}")
    for step in ["read file", *ONNX_STEPS]:
        per = [rows[n][step] / n * 1e6 for n in sizes]
        growth = f"{per[-1] / per[0]:8.2f}x" if per[0] > 0 else f"{'-':>9}"
        print(f"{step:<34}" + "".join(f"{v:9.2f}" for v in per) + growth)


def run_child(path, repeat):
    cmd = [sys.executable, os.path.abspath(__file__), "--measure", path, "--repeat", str(repeat)]
    # One thread: idle BLAS workers spinning would count as the conversion's CPU time.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        tail = proc.stderr.strip().splitlines()
        return {"error": tail[-1] if tail else "failed"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- driver ---------------------------------------------------------------------

def plot(results, sizes, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_t, ax_l) = plt.subplots(1, 2, figsize=(11, 4.2))
    for fmt, rows in results.items():
        pts = [(n, r["cpu"]) for n, r in zip(sizes, rows) if r and "cpu" in r]
        if not pts:
            continue
        xs, ys = zip(*pts)
        ax_t.plot(xs, ys, marker="o", label=fmt)
        ax_l.plot(xs, [y / x * 1e6 for x, y in pts], marker="o", label=fmt)
    ax_t.set(xlabel="layers in the source model", ylabel="conversion CPU time (s)", title="time against size")
    ax_l.set(xlabel="layers in the source model", ylabel="time per layer (µs)", title="time per layer",
             xscale="log")
    ax_l.set_ylim(bottom=0)
    ax_l.set_xticks(sizes, [str(n) for n in sizes])
    ax_l.minorticks_off()
    for ax in (ax_t, ax_l):
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(out, dpi=110)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[500, 1000, 2000, 4000, 8000])
    ap.add_argument("--formats", nargs="+", default=list(FORMATS), choices=FORMATS)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--children", type=int, default=3, help="fresh processes per size; the fastest counts")
    ap.add_argument("--plot", default=os.path.join(CACHE, "scale.png"), help="PNG to save the plot to")
    ap.add_argument("--steps", action="store_true",
                    help="also time each step of the ONNX reader (onnx and branchy formats)")
    ap.add_argument("--measure", help=argparse.SUPPRESS)
    ap.add_argument("--measure-steps", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        measure(args.measure, args.repeat)
        return
    if args.measure_steps:
        measure_steps(args.measure_steps, args.repeat)
        return

    results = {}
    print(f"{'format':<8} {'layers':>7} {'nodes':>7} {'model MB':>9} {'wall s':>8} {'cpu s':>8} {'us/layer':>9} "
          f"{'peak MB':>8} {'+MB':>7}")
    for fmt in args.formats:
        # Rounds of one child per size: a slow spell of a shared machine then
        # falls on every size alike, not on all the children of one size.
        runs = {n: [] for n in args.sizes}
        for _ in range(max(1, args.children)):
            for n in args.sizes:
                runs[n].append(run_child(model_path(fmt, n), args.repeat))
        rows = []
        for n in args.sizes:
            path = model_path(fmt, n)
            good = [x for x in runs[n] if "error" not in x]
            r = min(good, key=lambda x: x["cpu"]) if good else runs[n][0]
            rows.append(r)
            if "error" in r:
                print(f"{fmt:<8} {n:>7}   failed: {r['error']}")
                continue
            if os.path.isdir(path):
                mb = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)) / 1e6
            else:
                mb = os.path.getsize(path) / 1e6
            print(f"{fmt:<8} {n:>7} {r['layers']:>7} {mb:>9.2f} {r['best']:>8.3f} {r['cpu']:>8.3f} "
                  f"{r['cpu'] / n * 1e6:>9.1f} {r['peak']:>8.0f} {r['peak'] - r['base']:>7.0f}", flush=True)
        per = [r["cpu"] / n for n, r in zip(args.sizes, rows) if "cpu" in r]
        if len(per) > 1:
            print(f"{fmt:<8} time per layer, largest over smallest: {max(per) / min(per):.2f}x", flush=True)
        results[fmt] = rows
    if "onnx" in results and "tflite" in results:
        ratios = [f"{n}: {o['cpu'] / t['cpu']:.2f}x" for n, o, t in zip(args.sizes, results["onnx"], results["tflite"])
                  if "cpu" in o and "cpu" in t]
        print("onnx chain over tflite chain, time per layer:", ", ".join(ratios))
    if args.steps:
        for fmt in args.formats:
            if fmt in ("onnx", "branchy"):
                steps_table(fmt, args.sizes, args.repeat)
    try:
        plot(results, args.sizes, args.plot)
        print("plot:", args.plot)
    except ImportError:
        print("plot skipped: Matplotlib is not installed")


if __name__ == "__main__":
    main()
