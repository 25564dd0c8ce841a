"""Start-up of the package and of ovm-convert: NumPy (and the rarely needed
standard modules the driver binds) load when first used, so a conversion that
never touches an array does not load them; every module's `np` still works."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLES = os.path.join(ROOT, "examples")
LAZY = ("numpy", "tarfile", "subprocess")


def child(code, *args, argv0=None):
    """Runs `code` in a fresh interpreter; returns the JSON its last line prints."""
    prologue = "import sys\n" + ("sys.argv[0] = %r\n" % argv0 if argv0 else "")
    proc = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


LOADED = """
import json, types
print(json.dumps({n: type(sys.modules[n]) is types.ModuleType for n in %r if n in sys.modules}))
""" % (LAZY,)


@pytest.mark.parametrize("model,options", [
    ("example_cnn.tflite", []),
    ("example_cnn.onnx", ["--default-shape", "1", "3", "224", "224"]),
])
def test_a_conversion_that_needs_no_array_loads_no_numpy(tmp_path, model, options):
    out = tmp_path / "m.ovm"
    loaded = child(textwrap.dedent("""
        import io, contextlib
        from orvane_ovm.cli import main
        with contextlib.redirect_stdout(io.StringIO()):
            assert main(sys.argv[1:]) == 0
    """) + LOADED, os.path.join(EXAMPLES, model), "-o", str(out), *options)
    assert out.stat().st_size > 0
    assert loaded == {name: False for name in LAZY}


def test_the_bound_names_are_the_real_modules_once_used():
    result = child("""
        import json
        import orvane_ovm.optimizer as opt, orvane_ovm.model_writer as mw, orvane_ovm.onnx_frontend as onnx
        import orvane_ovm.tflite_frontend as tfl, orvane_ovm.toolkit as toolkit
        import numpy, tarfile, subprocess, flatbuffers.builder
        from orvane_ovm._lazy import numpy_loaded
        before = numpy_loaded()  # import statements are not uses
        same = all(m.np is numpy for m in (opt, mw, onnx, tfl)) and toolkit.np is numpy
        same = same and opt.tarfile is tarfile and toolkit.subprocess is subprocess
        zeros = float(opt.np.zeros(3).sum())  # the first use loads it, in place
        import types
        print(json.dumps({"before": before, "same": same, "zeros": zeros, "after": numpy_loaded(),
                          "module": type(numpy) is types.ModuleType, "array": numpy.ndarray.__name__,
                          "tar": tarfile.TarFile.__name__, "run": subprocess.run.__name__}))
    """)
    assert result == {"before": False, "same": True, "zeros": 0.0, "after": True, "module": True,
                      "array": "ndarray", "tar": "TarFile", "run": "run"}


def test_numpy_loaded_first_stays_as_it_is():
    result = child("""
        import json, numpy
        real = numpy
        import orvane_ovm.optimizer as opt
        print(json.dumps({"same": opt.np is real, "dtype": str(opt.np.dtype("float32"))}))
    """)
    assert result == {"same": True, "dtype": "float32"}


def test_tables_and_defaults_give_numpy_objects_when_read(tmp_path):
    result = child("""
        import json
        from orvane_ovm import onnx_frontend, tflite_frontend, model_writer, toolkit, _lazy
        import numpy as np
        from orvane_ovm.optimizer import OrvaneOptimizer
        import io, contextlib, inspect
        with contextlib.redirect_stdout(io.StringIO()):
            opt = OrvaneOptimizer(sys.argv[1], default_shape=[1, 3, 224, 224])
        untouched = not _lazy.numpy_loaded()
        default = inspect.signature(toolkit.graph_def_from_tfhub_model).parameters["model_input_type"].default
        print(json.dumps({
            "untouched": untouched,
            "importer_type": opt.importer.model_input_type is np.float32,
            "onnx": onnx_frontend.onnx_type_map[1] == np.dtype("float32"),
            "tflite": tflite_frontend.tflite_type_map[9] == np.dtype("int8"),
            "flags": model_writer.type_flags[np.dtype("int16")].__name__,
            "datatypes": len(model_writer.dtype_flags),
            "default": repr(default), "equal": default == np.float32, "dtype": str(np.dtype(default)),
            "missing": not hasattr(onnx_frontend, "no_such_table"),
        }))
    """, os.path.join(EXAMPLES, "example_cnn.onnx"))
    assert result == {"untouched": True, "importer_type": True, "onnx": True, "tflite": True,
                      "flags": "Int16Flags", "datatypes": 10, "default": "<class 'numpy.float32'>",
                      "equal": True, "dtype": "float32", "missing": True}


@pytest.mark.parametrize("argv0,frozen", [("/usr/local/bin/ovm-convert", True), ("some_program", False)])
def test_only_the_command_keeps_its_modules_from_the_collector(tmp_path, argv0, frozen):
    # A program that calls main() keeps its garbage collectable; the command's own
    # process, which ends with the conversion, spares the collector its modules.
    result = child("""
        import gc, io, json, contextlib
        from orvane_ovm.cli import main
        with contextlib.redirect_stdout(io.StringIO()):
            assert main(sys.argv[1:]) == 0
        print(json.dumps({"frozen": gc.get_freeze_count() > 0}))
    """, os.path.join(EXAMPLES, "example_cnn.tflite"), "-o", str(tmp_path / "m.ovm"), argv0=argv0)
    assert result == {"frozen": frozen}


def test_a_failed_load_fails_again_on_the_next_import(tmp_path):
    (tmp_path / "broken_mod.py").write_text("raise RuntimeError('cannot load')\n")
    result = child("""
        import json
        sys.path.insert(0, sys.argv[1])
        from orvane_ovm._lazy import bind
        m = bind("broken_mod")
        errors = []
        for _ in range(2):
            try:
                import broken_mod
                broken_mod.anything
            except RuntimeError as e:
                errors.append(str(e))
        print(json.dumps({"errors": errors, "bound": "broken_mod" in sys.modules, "none": bind("no_such_mod_x") is None}))
    """, str(tmp_path))
    assert result == {"errors": ["cannot load", "cannot load"], "bound": False, "none": True}


def test_threads_that_first_use_numpy_together_all_see_it_loaded():
    result = child("""
        import json, threading
        import orvane_ovm.optimizer as opt
        barrier = threading.Barrier(6)
        results = []

        def use():
            barrier.wait()
            results.append(float(opt.np.arange(4).sum()))

        threads = [threading.Thread(target=use) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps(results))
    """)
    assert result == [6.0] * 6


@pytest.mark.parametrize("first_use", [
    "import numpy.core.multiarray",
    "import numpy.linalg",
    "from numpy.lib import stride_tricks",
    # what unpickling an array does first: import numpy.core.multiarray for _reconstruct
    "import pickle; pickle.loads(%r)" % __import__("pickle").dumps(__import__("numpy").arange(3), protocol=2),
])
def test_a_submodule_imported_as_the_first_use_is_loaded_once(first_use):
    # The package's own import of numpy.core must be the module everyone sees, and
    # the rest of NumPy must work after it.
    result = child("""
        import json, importlib
        import orvane_ovm.optimizer
        %s
        import numpy
        core = importlib.import_module("numpy.core")
        print(json.dumps({"same": numpy.core is core and sys.modules["numpy.core"] is core,
                          "types": numpy.core.numerictypes.__name__, "sum": int(numpy.arange(4).sum()),
                          "origin": core.__spec__.origin.endswith("__init__.py")}))
    """ % first_use)
    assert result == {"same": True, "types": "numpy.core.numerictypes", "sum": 6, "origin": True}
