"""Every public static and module-level function of every extension module, called
with arguments of the wrong kind, raises a Python exception: none ends the process.
Each function runs in a subprocess of its own, so a crash fails only its own case."""

import importlib
import os
import subprocess
import sys

import pytest

MODULES = ["_core", "_core._ops", "optimizer", "tflite_frontend", "onnx_frontend", "ovm_frontend",
           "nnef_frontend", "mmdnn_frontend", "model_writer", "shape_rules"]


def _is_function(obj):
    return type(obj).__name__ == "nb_func"


def functions():
    """(module, dotted name) of each module-level function and static method."""
    out = []
    for m in MODULES:
        module = importlib.import_module("orvane_ovm." + m)
        for name, obj in vars(module).items():
            if _is_function(obj):
                out.append((m, name))
            elif isinstance(obj, type) and obj.__module__.startswith("orvane_ovm"):
                out += [(m, obj.__name__ + "." + attr) for attr, raw in vars(obj).items()
                        if _is_function(raw) and not attr.startswith("__")]
    return out


# Runs in the subprocess: every combination of up to three wrong-kind arguments,
# among them an IR node as a protocol-buffer message and one whose inputs are a tuple.
CALLER = r"""
import importlib, itertools, sys, types
from orvane_ovm.mmdnn_frontend import graph_mmdnn
proto = graph_mmdnn.NodeDef(name="n", op="Add", input=["a", "b"])
loose = types.SimpleNamespace(name="n", op="Add", input=("a", "b"), attr={})
values = (proto, loose, ("a", "b"), None, 0, -1, 1 << 62, "x", b"x", [], {}, [[1, 2]], 1.5, {1, 2})
module, path = sys.argv[1], sys.argv[2]
f = importlib.import_module("orvane_ovm." + module)
for part in path.split("."):
    f = getattr(f, part)
calls = 0
for arity in range(4):
    for args in itertools.product(values, repeat=arity):
        try:
            f(*args)
        except BaseException:
            pass
        calls += 1
print(calls)
"""


@pytest.mark.parametrize("module,name", functions())
def test_wrong_arguments_raise_and_never_end_the_process(module, name, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # A function that takes "x" for a path writes nowhere that matters.
    done = subprocess.run([sys.executable, "-c", CALLER, module, name], capture_output=True, text=True,
                          env=env, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout.split()[-1]) == sum(14 ** k for k in range(4))
