"""A folder of src/ includes only itself and the folders below it, however the
include is written: the build runs cmake/include_check.cmake over each folder
library before compiling it."""

import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "cmake" / "include_check.cmake"
CMAKE = shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None, reason="cmake is not on PATH")


def run_check(src, folder, sees):
    return subprocess.run([CMAKE, f"-DSRC={src}", f"-DFOLDER={folder}", f"-DSEES={','.join(sees)}",
                           "-P", str(CHECK)], capture_output=True, text=True, timeout=60)


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    for header in ("core/graph.h", "optimizer/optimizer.h", "tflite_frontend/reader.h",
                   "onnx_frontend/reader.h", "onnx_frontend/handlers/frame.h"):
        (src / header).parent.mkdir(parents=True, exist_ok=True)
        (src / header).write_text("#pragma once\n")
    return src


def handler(src, *includes, name="conv.cc"):
    path = src / "onnx_frontend" / "handlers" / name
    path.write_text("".join(line + "\n" for line in includes) + "int f() { return 0; }\n")
    return path


# (include line, reaches outside the onnx reader's folders)
CASES = [
    ('#include "../../optimizer/optimizer.h"', True),     # relative, upwards then sideways
    ('#include "../../tflite_frontend/reader.h"', True),  # another reader
    ('#include "optimizer/optimizer.h"', True),            # through the root
    ("#include <optimizer/optimizer.h>", True),
    ('#include "onnx_frontend/../optimizer/optimizer.h"', True),  # out of an allowed folder
    ('  #  include "../../optimizer/optimizer.h"', True),  # spacing the preprocessor takes
    ("#include HEADER", True),                             # a computed include names no file
    ('#include "../../core/graph.h"', False),              # relative, into a folder below
    ('#include "core/graph.h"', False),
    ('#include "frame.h"', False),                         # beside the file
    ('#include "../reader.h"', False),                     # its own folder
    ('#include "onnx_frontend/handlers/frame.h"', False),
    ("#include <vector>", False),                          # outside src/ altogether
    ('#include "onnx/onnx_pb.h"', False),
    ('#include "missing/nowhere.h"', False),               # the compiler reports what it cannot find
    ("// #include \"../../optimizer/optimizer.h\"", False),  # a comment
]


def test_includes_outside_the_folders_below_fail(tree):
    # One file per case, one run: each file is named exactly when its include reaches outside.
    for i, (line, _outside) in enumerate(CASES):
        handler(tree, line, name="case%02d.cc" % i)
    proc = run_check(tree, "onnx_frontend", ["onnx_frontend", "core"])
    assert proc.returncode != 0
    named = {int(n) for n in re.findall(r"src/onnx_frontend/handlers/case(\d\d)\.cc:", proc.stderr)}
    assert named == {i for i, (_line, outside) in enumerate(CASES) if outside}, proc.stderr
    text = " ".join(proc.stderr.split())
    assert "outside the folders src/onnx_frontend may include (onnx_frontend, core)" in text
    assert "'#include HEADER' names no file" in text
    # The tree without the faulty cases passes.
    for i, (_line, outside) in enumerate(CASES):
        if outside:
            (tree / "onnx_frontend" / "handlers" / ("case%02d.cc" % i)).unlink()
    proc = run_check(tree, "onnx_frontend", ["onnx_frontend", "core"])
    assert proc.returncode == 0, proc.stderr


def test_an_absolute_path_into_another_folder_fails(tree):
    handler(tree, '#include "%s"' % (tree / "optimizer" / "optimizer.h"))
    proc = run_check(tree, "onnx_frontend", ["onnx_frontend", "core"])
    assert proc.returncode != 0
    assert "reaches src/optimizer/optimizer.h" in proc.stderr


def test_every_fault_is_named_at_once(tree):
    handler(tree, '#include "../../optimizer/optimizer.h"', '#include "core/graph.h"',
            "#include <tflite_frontend/reader.h>")
    (tree / "onnx_frontend" / "reader.h").write_text('#include "../optimizer/optimizer.h"\n')
    proc = run_check(tree, "onnx_frontend", ["onnx_frontend", "core"])
    assert proc.returncode != 0
    text = " ".join(proc.stderr.split())
    assert "3 include(s) outside its folders" in text
    assert "'#include \"../../optimizer/optimizer.h\"' reaches src/optimizer/optimizer.h" in text
    assert "'#include <tflite_frontend/reader.h>' reaches src/tflite_frontend/reader.h" in text
    assert "src/onnx_frontend/reader.h: '#include \"../optimizer/optimizer.h\"'" in text


def test_a_folder_sees_what_it_links(tree):
    writer = tree / "model_writer" / "exporter.cc"
    writer.parent.mkdir()
    writer.write_text('#include "../optimizer/optimizer.h"\n#include "core/graph.h"\n')
    assert run_check(tree, "model_writer", ["model_writer", "optimizer", "core"]).returncode == 0
    assert run_check(tree, "model_writer", ["model_writer", "core"]).returncode != 0


def _folder_libraries():
    """Each folder library of CMakeLists.txt with the folders it may include (itself and,
    through the folder libraries it links, those below)."""
    text = (ROOT / "CMakeLists.txt").read_text()
    sees = {}
    for folder, args in re.findall(r"^ovm_folder_library\((\w+)([^)]*)\)", text, re.M):
        below = [sees[m] for m in re.findall(r"\bovm_(\w+)_lib\b", args)]
        sees[folder] = list(dict.fromkeys([folder] + [f for b in below for f in b]))
    return sees


def test_the_build_runs_the_check_for_every_folder_library():
    # The build runs it over the real sources, with the folders each library sees.
    libraries = _folder_libraries()
    assert set(libraries["model_writer"]) == {"model_writer", "optimizer", "shape_rules", "core"}
    ninja = ROOT / "build" / "build.ninja"
    if not ninja.is_file():
        pytest.skip("no configured build in build/")
    text = ninja.read_text()
    for folder, sees in libraries.items():
        assert re.search(r"-DFOLDER=%s -DSEES=%s\b[^\n]*include_check\.cmake" % (folder, ",".join(sees)), text), folder
