"""Converts every model under tests/fixtures and examples/ (plus any extra paths)
and stores the OVM bytes, or the error text, per model in an output directory.
Run it with two builds and compare the directories to show a change keeps every
output byte for byte:

    PYTHONPATH=/path/a/python python bench/same_bytes.py OUT_A [extra models...]
    PYTHONPATH=/path/b/python python bench/same_bytes.py OUT_B [extra models...]
    diff -r OUT_A OUT_B
"""

import contextlib
import glob
import hashlib
import io
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def models(extra):
    found = []
    for pattern in ("tests/fixtures/**/*.tflite", "tests/fixtures/**/*.onnx", "tests/fixtures/**/*.pb",
                    "tests/fixtures/**/*.ovm", "examples/*.tflite"):
        found += sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True))
    found += sorted(os.path.dirname(p) for p in glob.glob(os.path.join(ROOT, "tests/fixtures/nnef/**/graph.nnef"),
                                                         recursive=True))
    found += sorted(glob.glob(os.path.join(ROOT, "tests/fixtures/nnef/*.nnef")))
    return found + list(extra)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    for path in models(sys.argv[2:]):
        key = os.path.relpath(path, ROOT).replace(os.sep, "__") if path.startswith(ROOT) else \
            hashlib.sha1(path.encode()).hexdigest()[:8] + "__" + os.path.basename(path)
        log = io.StringIO()
        try:
            with contextlib.redirect_stdout(log):
                opt = OrvaneOptimizer(path)
                data = OrvaneExporter(opt, "same").run()
            with open(os.path.join(out_dir, key + ".ovm"), "wb") as f:
                f.write(data)
        except Exception as e:  # the error text must match too
            with open(os.path.join(out_dir, key + ".err"), "w") as f:
                f.write("%s: %s\n" % (type(e).__name__, e))
        with open(os.path.join(out_dir, key + ".log"), "w") as f:
            f.write(log.getvalue())


if __name__ == "__main__":
    main()
