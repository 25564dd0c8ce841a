"""Times ovm-convert on Keras-application models converted to TFLite.

The models (random weights) are generated once into a cache directory
(~/.cache/orvane_bench by default) and not committed. Each conversion runs in its
own process; the script reports wall time and peak resident memory per model.

    .venv/bin/python bench/convert_apps.py [--models MobileNetV2 ResNet50] [--repeat 3]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

CACHE = os.path.expanduser(os.environ.get("ORVANE_BENCH_CACHE", "~/.cache/orvane_bench"))


def make_model(name, quantize):
    path = os.path.join(CACHE, f"{name}{'_int8' if quantize else ''}.tflite")
    if os.path.exists(path):
        return path
    os.makedirs(CACHE, exist_ok=True)
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import numpy as np
    import tensorflow as tf

    model = getattr(tf.keras.applications, name)(weights=None, input_shape=(224, 224, 3))
    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    if quantize:
        rng = np.random.default_rng(0)

        def data():
            for _ in range(4):
                yield [rng.random((1, 224, 224, 3), dtype=np.float32)]

        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.representative_dataset = data
    with open(path, "wb") as f:
        f.write(converter.convert())
    return path


def convert_once(model, mem_map):
    out = tempfile.NamedTemporaryFile(suffix=".ovm", delete=False).name
    cmd = [os.path.join(os.path.dirname(sys.executable), "ovm-convert"), model, "-o", out]
    if not mem_map:
        cmd.append("--no-mem-map")
    start = time.perf_counter()
    with tempfile.TemporaryFile(mode="w+") as errfile:
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=errfile, text=True)
        # wait4 gives this child's own peak memory, not the largest of all children.
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        errfile.seek(0)
        err = errfile.read()
    size = os.path.getsize(out) if os.path.exists(out) else 0
    if os.path.exists(out):
        os.unlink(out)
    if proc.returncode != 0:
        return None, None, 0, err.strip().splitlines()[-1] if err.strip() else "failed"
    return wall, usage.ru_maxrss / 1024.0, size, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="+", default=["MobileNetV2", "ResNet50"])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-mem-map", action="store_true")
    args = ap.parse_args()
    print(f"{'model':<22} {'tflite MB':>9} {'best s':>8} {'median s':>9} {'peak MB':>8} {'ovm MB':>7}")
    for name in args.models:
        for quantize in (False, True):
            path = make_model(name, quantize)
            times, peaks = [], []
            size, error = 0, None
            for _ in range(args.repeat):
                wall, peak, size, error = convert_once(path, not args.no_mem_map)
                if error:
                    break
                times.append(wall)
                peaks.append(peak)
            label = name + (" int8" if quantize else "")
            mb = os.path.getsize(path) / 1e6
            if error:
                print(f"{label:<22} {mb:>9.1f}   failed: {error}")
                continue
            times.sort()
            print(f"{label:<22} {mb:>9.1f} {times[0]:>8.3f} {times[len(times) // 2]:>9.3f} "
                  f"{max(peaks):>8.0f} {size / 1e6:>7.1f}")


if __name__ == "__main__":
    main()
