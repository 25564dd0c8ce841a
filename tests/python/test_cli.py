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


# --- what a finished conversion promises ----------------------------------------------

def last_line(text):
    return text.strip().splitlines()[-1]


NNEF_UNTYPED = """version 1.0;

graph untyped( data ) -> ( total )
{
    data = external<scalar>(shape = [1, 4]);
    smooth = elu(data);
    flipped = neg(data);
    total = add_n([smooth, flipped, data]);
}
"""

NNEF_UNWRITABLE = """version 1.0;

graph unwritable( data ) -> ( out )
{
    data = external<scalar>(shape = [1, 4]);
    low = clamp(data, 0.25, 0.75);
    stacked = stack([low, data], axis = 1);
    out = tanh(stacked);
}
"""


def test_empty_onnx_file_is_refused(tmp_path):
    model = tmp_path / "empty.onnx"
    model.write_bytes(b"")
    proc = convert(str(model))
    assert proc.returncode == 1
    assert last_line(proc.stderr) == (
        "ovm-convert: error: ValueError: %s: the model has no layers, so there is nothing to convert" % model)
    # The reader's own lines come first, the refusal after them.
    assert "ONNX model has 0 nodes" in proc.stdout
    assert sorted(os.listdir(tmp_path)) == ["empty.onnx"]


def test_untyped_layers_are_named_in_one_warning(tmp_path):
    model = tmp_path / "untyped.nnef"
    model.write_text(NNEF_UNTYPED)
    proc = convert(str(model), "-o", str(tmp_path / "u.ovm"))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines[-1] == "Wrote %s" % (tmp_path / "u.ovm")
    warnings = [l for l in lines if l.startswith("WARNING:")]
    assert warnings == ["WARNING: layers written with the untyped layer type none, which no reader can tell "
                        "apart: smooth (elu), flipped (neg), total (add_n)"]


def test_layer_kinds_without_a_writer_are_named_at_once(tmp_path):
    model = tmp_path / "unwritable.nnef"
    model.write_text(NNEF_UNWRITABLE)
    proc = convert(str(model), "-o", str(tmp_path / "u.ovm"))
    assert proc.returncode == 1
    assert last_line(proc.stderr) == ("ovm-convert: error: ValueError: the model has layer kinds this converter "
                                      "cannot write: min (layer low_min), max (layer low), stack (layer stacked)")
    assert [l for l in proc.stdout.splitlines() if l.startswith("WARNING: unsupported op")] == [
        "WARNING: unsupported op min", "WARNING: unsupported op max", "WARNING: unsupported op stack"]
    assert not (tmp_path / "u.ovm").exists()


@pytest.mark.parametrize("option, value, choices", [
    ("--input-type", "float64", "'none', 'float32', 'int8', 'uint8'"),
    ("--output-type", "int16", "'none', 'float32', 'int8', 'uint8'"),
    ("--quant-norm", "unsigend", "'unsigned', 'signed', 'none'"),
    ("--activation-datatype", "int8", "'none', 'uint8'"),
    ("--onnx-input-format", "NCHW", "'nhwc', 'nchw', 'none'"),
    ("--nnef-format", "nchw4", "'nhwc', 'nchw'"),
])
def test_closed_options_are_checked_first(fake_model, capsys, option, value, choices):
    model, built = fake_model
    with pytest.raises(SystemExit) as e:
        cli.main([str(model), option, value])
    assert e.value.code == 2
    assert last_line(capsys.readouterr().err) == (
        "ovm-convert: error: argument %s: invalid choice: '%s' (choose from %s)" % (option, value, choices))
    assert "kw" not in built


def test_unwritable_output_is_found_before_converting(fake_model, tmp_path, capsys, monkeypatch):
    model, built = fake_model

    def refuse(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(cli.tempfile, "mkstemp", refuse)
    assert cli.main([str(model), "-o", str(tmp_path / "out.ovm")]) == 1
    assert last_line(capsys.readouterr().err) == (
        "ovm-convert: error: cannot write %s: Permission denied" % (tmp_path / "out.ovm"))
    assert "kw" not in built


def test_failed_write_names_the_output(fake_model, tmp_path, capsys, monkeypatch):
    model, built = fake_model

    def full(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(cli.os, "replace", full)
    assert cli.main([str(model), "--no-mem-map"]) == 1
    assert last_line(capsys.readouterr().err) == (
        "ovm-convert: error: cannot write %s: No space left on device" % (tmp_path / "net.ovm"))
    assert sorted(os.listdir(tmp_path)) == ["net.tflite"]


@pytest.mark.parametrize("what", ["file", "folder"])
def test_empty_model_path_says_what_it_is(tmp_path, capsys, what):
    model = tmp_path / "model"
    model.mkdir() if what == "folder" else model.write_bytes(b"")
    assert cli.main([str(model), "-o", str(tmp_path / "out.ovm")]) == 1
    assert last_line(capsys.readouterr().err) == (
        "ovm-convert: error: ValueError: Incorrect model format or file not found (If using SavedModel, please "
        "specify directory): %s is an empty %s" % (model, what))


def test_version(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["--version"])
    assert e.value.code == 0
    assert capsys.readouterr().out == "ovm-convert %s\n" % orvane_ovm.__version__
