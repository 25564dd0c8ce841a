"""ovm-convert runs NumPy's BLAS with one thread, so no idle pool thread spins
through the conversion, unless the user chose a thread count."""

import os
import subprocess
import sys

import pytest

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "example_cnn.tflite")
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                  "BLIS_NUM_THREADS")

# Started as the ovm-convert script starts; counts the process's threads once the
# conversion has finished and NumPy, which loads on first use, has loaded its BLAS.
CHILD = """
import os, sys
from orvane_ovm.cli import main
rc = main(sys.argv[1:])
import numpy
numpy.ones((2, 2)) @ numpy.ones((2, 2))
print("result", rc, len(os.listdir("/proc/self/task")), os.environ.get("OPENBLAS_NUM_THREADS"))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads are counted through /proc")
@pytest.mark.parametrize("chosen,openblas", [
    ({}, "1"),
    ({"OPENBLAS_NUM_THREADS": "2"}, "2"),
    ({"OMP_NUM_THREADS": "2"}, None),  # OpenBLAS reads it too: left to it
    ({"GOTO_NUM_THREADS": "3"}, None),
])
def test_one_blas_thread_unless_chosen(tmp_path, chosen, openblas):
    env = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    env.update(chosen)
    proc = subprocess.run([sys.executable, "-c", CHILD, EXAMPLE, "-o", str(tmp_path / "m.ovm")],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    _, rc, count, value = proc.stdout.strip().splitlines()[-1].split()
    assert rc == "0"
    assert value == str(openblas)
    if not chosen:
        assert int(count) == 1  # no pool thread beside the main one
