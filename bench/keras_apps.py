"""Converts the Keras applications that TensorFlow turns into TFLite models, float and
int8 (random weights), with the full pipeline and the writer, and lists each with its
conversion time, or with the one-line error that stopped it.

The models are generated once into the cache directory of bench/convert_apps.py
(~/.cache/orvane_bench, or $ORVANE_BENCH_CACHE) and never committed.

    .venv/bin/python bench/keras_apps.py [--models MobileNetV2 ...] [--repeat 1]
"""

import argparse
import contextlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from convert_apps import convert_once, make_model  # noqa: E402

MODELS = ["MobileNetV2", "MobileNetV3Small", "EfficientNetB0", "DenseNet121", "ResNet50"]


@contextlib.contextmanager
def quiet():
    """TensorFlow's converter prints pages of its own on both streams, from C++ too."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(1), os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        os.dup2(null.fileno(), 2)
        try:
            yield
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", nargs="+", default=MODELS)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    print(f"{'model':<24} {'tflite MB':>9} {'best s':>8} {'ovm MB':>7}")
    failed = 0
    for name in args.models:
        for quantize in (False, True):
            with quiet():
                path = make_model(name, quantize)
            label = name + (" int8" if quantize else "")
            best, size, error = None, 0, None
            for _ in range(args.repeat):
                wall, _, size, error = convert_once(path, True)
                if error:
                    break
                best = wall if best is None else min(best, wall)
            mb = os.path.getsize(path) / 1e6
            if error:
                failed += 1
                print(f"{label:<24} {mb:>9.1f}   failed: {error}", flush=True)
            else:
                print(f"{label:<24} {mb:>9.1f} {best:>8.3f} {size / 1e6:>7.1f}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
