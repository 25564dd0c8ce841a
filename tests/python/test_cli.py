"""ovm-convert: one clear line and a non-zero exit on failure, never a partial file."""

import os
import subprocess
import sys

import numpy as np
import pytest

from orvane_ovm import cli
import orvane_ovm.optimizer

from writer_support import decode_model, make_optimizer


def convert(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "orvane_ovm.cli", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=300)


def assert_one_line_failure(proc):
    assert proc.returncode != 0
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("ovm-convert: error: ")
    assert "Traceback" not in proc.stderr + proc.stdout


def test_missing_model(tmp_path):
    out = tmp_path / "out.ovm"
    proc = convert(str(tmp_path / "absent.tflite"), "-o", str(out))
    assert_one_line_failure(proc)
    assert "absent.tflite" in proc.stderr
    assert os.listdir(tmp_path) == []


def test_unknown_format(tmp_path):
    model = tmp_path / "model.xyz"
    model.write_bytes(bytes(range(256)) * 4)
    proc = convert(str(model))
    assert_one_line_failure(proc)
    assert sorted(os.listdir(tmp_path)) == ["model.xyz"]


@pytest.mark.parametrize("target", ["missing_dir/out.ovm", "model.xyz/out.ovm", "adir", "model.xyz"])
def test_unwritable_output(tmp_path, target):
    model = tmp_path / "model.xyz"
    model.write_bytes(b"\0" * 64)
    (tmp_path / "adir").mkdir()
    proc = convert(str(model), "-o", str(tmp_path / target))
    assert_one_line_failure(proc)
    assert sorted(os.listdir(tmp_path)) == ["adir", "model.xyz"]
    assert model.read_bytes() == b"\0" * 64


@pytest.fixture
def fake_model(tmp_path, monkeypatch):
    """A model path whose conversion yields a graph built in memory."""
    model = tmp_path / "net.tflite"
    model.write_bytes(b"placeholder")
    built = {}

    def fake(filename, **kw):
        built["kw"] = kw
        return make_optimizer(built["nodes"], inputs=["x"], outputs=built["outputs"])

    built["nodes"] = [("x", dict(op="external", output_shape=[1, 3], datatype=np.float32))]
    built["outputs"] = ["x"]
    monkeypatch.setattr(orvane_ovm.optimizer, "OrvaneOptimizer", fake)
    return model, built


def test_writes_the_file_atomically(fake_model, tmp_path):
    model, built = fake_model
    assert cli.main([str(model), "--no-mem-map", "--input-names", "image", "--default-shape", "1", "3"]) == 0
    assert built["kw"] == {"default_shape": [1, 3]}
    assert sorted(os.listdir(tmp_path)) == ["net.ovm", "net.tflite"]
    m = decode_model((tmp_path / "net.ovm").read_bytes())
    assert m["name"] == "net" and m["layers"][0]["name"] == "image"


def test_failed_run_keeps_the_old_file(fake_model, tmp_path, capsys):
    model, built = fake_model
    built["outputs"] = ["nowhere"]
    out = tmp_path / "net.ovm"
    out.write_bytes(b"previous")
    assert cli.main([str(model), "--no-mem-map"]) == 1
    err = capsys.readouterr().err
    assert err == "ovm-convert: error: KeyError: nowhere\n"
    assert out.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["net.ovm", "net.tflite"]


def test_output_may_not_overwrite_the_model(tmp_path):
    model = tmp_path / "m.ovm"
    model.write_bytes(b"x")
    proc = convert(str(model))
    assert_one_line_failure(proc)
    assert model.read_bytes() == b"x"
