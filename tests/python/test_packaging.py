"""What `pip install` brings is what the modules need when they load."""

import functools
import importlib.metadata as metadata
import json
import pathlib
import re
import subprocess
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULES = ("optimizer", "tflite_frontend", "onnx_frontend", "ovm_frontend", "nnef_frontend", "mmdnn_frontend",
           "model_writer", "shape_rules")
OWN = {"orvane", "orvane_ovm"}


def _name(requirement):
    return re.match(r"[A-Za-z0-9._-]+", requirement).group(0).lower().replace("_", "-")


def _declared():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    return {_name(r) for r in project["dependencies"]}


def _with_requirements(names):
    """The distributions `names` and everything they require, as installed here."""
    seen, todo = set(), list(names)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        try:
            requires = metadata.requires(name) or []
        except metadata.PackageNotFoundError:
            continue
        todo += [_name(r) for r in requires if "extra ==" not in r]
    return seen


@functools.lru_cache(maxsize=None)
def _loaded_at_import():
    """Top-level modules outside the standard library that loading the eight modules brings in."""
    code = (
        "import importlib, json, sys\n"
        "before = set(sys.modules)\n"
        f"for m in {MODULES!r}: importlib.import_module('orvane_ovm.' + m)\n"
        "new = {n.partition('.')[0] for n in set(sys.modules) - before}\n"
        # Modules without a file are made at run time (cython_runtime), not installed.
        "print(json.dumps(sorted(n for n in new if getattr(sys.modules.get(n), '__file__', None))))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120)
    return tuple(m for m in json.loads(out.stdout) if m not in sys.stdlib_module_names and m not in OWN
                 and not m.startswith("_"))


def test_declared_dependencies_cover_what_the_modules_load():
    allowed = _with_requirements(_declared())
    owners = metadata.packages_distributions()
    loaded = _loaded_at_import()
    assert "nnef" in loaded and "numpy" in loaded  # the check sees the loads it is about
    undeclared = {m: owners.get(m) for m in loaded
                  if not any(_name(d) in allowed for d in owners.get(m, []))}
    assert undeclared == {}, "modules loaded at import whose package pyproject.toml does not declare"


def test_tensorflow_is_not_loaded_by_the_modules():
    # The TensorFlow routes load it when they run; it is an extra, not a dependency.
    assert not {"tensorflow", "tensorflow_hub", "tf_keras"} & set(_loaded_at_import())


def test_tensorflow_routes_name_the_extra(tmp_path, monkeypatch, capsys):
    from orvane_ovm import _routes, cli, tf_bridge

    def missing():
        raise ModuleNotFoundError("No module named 'tensorflow'", name="tensorflow")

    monkeypatch.setattr(_routes, "_import_tensorflow", missing)
    # The Keras route imports TensorFlow in its conversion process: run that here, where
    # TensorFlow is missing.
    monkeypatch.setattr(tf_bridge, "run_in_child", tf_bridge.run_here)
    model = tmp_path / "model.h5"
    model.write_bytes(b"\x89HDF\r\n\x1a\n")
    assert cli.main([str(model)]) == 1
    assert capsys.readouterr().err.strip().splitlines()[-1] == (
        "ovm-convert: error: ModuleNotFoundError: No module named 'tensorflow': this model is converted through "
        "TensorFlow, which the extra 'tensorflow' installs: pip install tensorflow==2.17.1 tf-keras==2.17.0 "
        "tensorflow-hub==0.16.1 keras==3.4.1")


def test_install_hints_name_what_the_extras_install():
    # By the packages' own names, which install however the package came: "pip install
    # 'orvane_ovm[plot]'" looks for it on the package index where it runs from a clone's tree,
    # and "pip install '.[plot]'" builds it all again.
    from orvane_ovm import _memory_image, _routes

    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    assert _routes.TENSORFLOW_EXTRA == "pip install " + " ".join(extras["tensorflow"])
    assert _memory_image.PLOT_EXTRA == "pip install " + " ".join(extras["plot"])


# Distributions that each install the package `tensorflow`; two of them in one
# environment overwrite each other's files.
TENSORFLOW_DISTRIBUTIONS = {"tensorflow", "tensorflow-cpu", "tensorflow-gpu", "tensorflow-intel", "tf-nightly"}


def _pins(requirements):
    return {_name(r): r[len(_name(r)):].strip() for r in requirements}


def test_tensorflow_extra_installs_one_tensorflow():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    extra = _pins(project["optional-dependencies"]["tensorflow"])
    declared = TENSORFLOW_DISTRIBUTIONS & set(extra)
    assert len(declared) == 1, declared
    # tf-keras names the TensorFlow it runs on: the extra declares that one, at a
    # version its range admits, so pip adds no second one.
    tensorflow, = declared
    version = extra[tensorflow].removeprefix("==")
    assert version.split(".")[:2] == extra["tf-keras"].removeprefix("==").split(".")[:2]
    # The development environment pins the same distribution.
    dev = [l.strip() for l in (ROOT / "requirements-dev.txt").read_text().splitlines()
           if l.strip() and not l.startswith("#")]
    assert {_name(r) for r in dev} & TENSORFLOW_DISTRIBUTIONS == {tensorflow}
    try:
        needs = [r for r in metadata.requires("tf-keras") or [] if "extra ==" not in r]
    except metadata.PackageNotFoundError:
        return
    assert TENSORFLOW_DISTRIBUTIONS & {_name(r) for r in needs} == {tensorflow}


def test_tensorflow_extra_pins_the_keras_of_its_tensorflow():
    # TensorFlow 2.17 takes any Keras 3; the newest cannot save a model beside the
    # NumPy 1.x that TensorFlow 2.17 is built against, so the extra and the development
    # environment pin one that can, the same one.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    extra = _pins(project["optional-dependencies"]["tensorflow"])
    dev = _pins([l.strip() for l in (ROOT / "requirements-dev.txt").read_text().splitlines()
                 if l.strip() and not l.startswith("#")])
    assert extra.get("keras", "").startswith("==") and dev.get("keras") == extra["keras"]
    try:
        installed = metadata.version("keras")
    except metadata.PackageNotFoundError:
        return
    assert installed == extra["keras"].removeprefix("==")


# --- the Makefile's test targets ------------------------------------------------------

def _dry_run(*args):
    """The commands make would run, as `make -n` prints them; nothing runs."""
    import os
    import shutil

    import pytest

    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    # A make that runs these tests passes its own flags on; the dry run takes none of them.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    done = subprocess.run(["make", "-n", "-C", str(ROOT), *args], capture_output=True, text=True, env=env,
                          timeout=60, check=True)
    return done.stdout.splitlines()


def test_make_test_targets_build_then_run_their_tests():
    def steps(*args):
        lines = _dry_run(*args)
        found = [("build", i) for i, line in enumerate(lines) if line.startswith("cmake --build ")]
        found += [(word, i) for i, line in enumerate(lines) for word in ("ctest", "pytest")
                  if re.search(r"(^|\s)%s\s" % word, line)]
        return [word for word, _i in sorted(found, key=lambda step: step[1])]

    assert steps("test-cpp") == ["build", "ctest"]
    assert steps("test-python") == ["build", "pytest"]
    # one build, then the C++ units before the Python tests, under -j too
    assert steps("test") == steps("-j4", "test") == ["build", "ctest", "pytest"]
