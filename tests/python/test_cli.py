"""ovm-convert: one clear line and a non-zero exit on failure, never a partial file."""

import gzip
import io
import lzma
import os
import shutil
import subprocess
import sys
import tarfile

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
                                      "cannot write: min (layer low_min), max (layer low), stack (layer stacked); "
                                      "min and max come from clamp low, whose bounds are not 0 and 6 in every "
                                      "element: the file holds a clamp only as relu6, with those bounds")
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


@pytest.mark.parametrize("args, option, tail", [
    (["-o", "{tmp}/a.ovm", "--output", "{tmp}/b.ovm"], "-o/--output", ""),
    (["--name", "a", "--nam", "b"], "--name", ""),
    (["--user-ops", "a", "--user-ops", "b"], "--user-ops", ", with all its values"),
    (["--input-type", "int8", "--input-type", "uint8"], "--input-type", ""),
])
def test_an_option_given_twice_is_refused(fake_model, tmp_path, capsys, args, option, tail):
    # argparse keeps the last values: the first would be dropped without a word.
    model, built = fake_model
    with pytest.raises(SystemExit) as e:
        cli.main([str(model), *[a.format(tmp=tmp_path) for a in args]])
    assert e.value.code == 2
    assert last_line(capsys.readouterr().err) == (
        "ovm-convert: error: argument %s: given more than once; give it once%s" % (option, tail))
    assert "kw" not in built


def test_unwritable_output_is_found_before_converting(fake_model, tmp_path, capsys, monkeypatch):
    model, built = fake_model

    def refuse(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(__import__("tempfile"), "mkstemp", refuse)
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


# --- written paths that lead through links ---------------------------------------------

def _linked(tmp_path, kind, fd):
    """(path, what a refusal says it is) of a `kind` no write may replace: a link in the
    test's folder (or /dev/fd/N itself). `fd` is the descriptor of a file open in this
    process, which /proc/self/fd/N names."""
    descriptor = "/proc/self/fd/%d" % fd
    if kind == "descriptor-itself":
        return "/dev/fd/%d" % fd, "an open file descriptor"
    link = tmp_path / "link"
    if kind == "descriptor-chain":
        os.symlink(descriptor, tmp_path / "first")
        os.symlink("first", link)  # the descriptor at the chain's second step
        return str(link), "a link to %s, an open file descriptor" % descriptor
    if kind == "descriptor-in-folder":
        (tmp_path / "maps").mkdir()
        os.symlink(descriptor, tmp_path / "maps" / "mem_map.png")
        return str(tmp_path / "maps"), "a link to %s, an open file descriptor" % descriptor
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "folder").mkdir()
    target, what = {"descriptor": (descriptor, "a link to %s, an open file descriptor" % descriptor),
                    "fifo": (str(tmp_path / "fifo"), "a link to a FIFO"),
                    "folder": (str(tmp_path / "folder"), "a link to a directory"),
                    "device": ("/dev/null", "a link to a character device")}[kind]
    os.symlink(target, link)
    return str(link), what


# (option, kind of path). A link to a folder given to --save-map is the folder for mem_map.png.
LINKED_OUTPUTS = [("-o", kind) for kind in ("descriptor", "descriptor-chain", "descriptor-itself", "fifo", "folder",
                                             "device")] + \
                 [("--save-map", kind) for kind in ("descriptor", "descriptor-chain", "descriptor-itself",
                                                    "descriptor-in-folder", "fifo", "device")]


@pytest.mark.parametrize("option, kind", LINKED_OUTPUTS)
def test_a_link_to_what_is_no_regular_file_is_refused_before_converting(fake_model, tmp_path, capsys, option, kind):
    # /proc/self/fd/N looks like the file it has open, and a rename at the link would
    # replace the link (run as root with -o /dev/stdout: the system's).
    model, built = fake_model
    with open(tmp_path / "opened.txt", "w+b") as opened:
        opened.write(b"kept")
        opened.flush()
        path, what = _linked(tmp_path, kind, opened.fileno())
        links = {name: os.readlink(tmp_path / name) for name in os.listdir(tmp_path)
                 if os.path.islink(tmp_path / name)}
        assert cli.main([str(model), option, path]) == 1
        if option == "-o":
            error = "cannot write %s: it is %s, not a regular file; choose another output with -o" % (path, what)
        else:
            image = cli._map_image(path)
            error = ("--save-map %s: cannot write %s: it is %s, not a regular file; give another image with "
                     "--save-map" % (path, image, what))
        assert capsys.readouterr().err == "ovm-convert: error: %s\n" % error
        assert "kw" not in built
        assert {name: os.readlink(tmp_path / name) for name in links} == links  # every link as it was
    assert (tmp_path / "opened.txt").read_bytes() == b"kept"
    if kind == "descriptor-in-folder":
        assert os.readlink(tmp_path / "maps" / "mem_map.png").startswith("/proc/self/fd/")


@pytest.mark.parametrize("given", ["maps/map.png", "maps", "maps/"])
def test_an_unwritable_save_map_folder_is_found_before_converting(fake_model, tmp_path, capsys, monkeypatch, given):
    import tempfile

    model, built = fake_model
    (tmp_path / "maps").mkdir()
    mkstemp = tempfile.mkstemp

    def refuse(*args, **kwargs):  # the maps folder alone takes no file
        if os.path.realpath(kwargs["dir"]) == str(tmp_path / "maps"):
            raise PermissionError(13, "Permission denied")
        return mkstemp(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkstemp", refuse)
    path = os.path.join(str(tmp_path), given)
    image = path if given.endswith(".png") else os.path.join(path, "mem_map.png")
    assert cli.main([str(model), "--save-map", path]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: --save-map %s: cannot write %s: Permission denied\n" % (
        path, image)
    assert "kw" not in built
    assert sorted(os.listdir(tmp_path)) == ["maps", "net.tflite"] and os.listdir(tmp_path / "maps") == []


def test_a_failed_write_of_the_map_names_it_and_writes_nothing(fake_model, tmp_path, capsys, monkeypatch):
    # The map is saved while the writer runs, before the model's file is written.
    model, built = fake_model
    image = tmp_path / "map.png"
    replace = os.replace

    def full(src, dst):
        if os.fspath(dst) == str(image):
            raise OSError(28, "No space left on device")
        return replace(src, dst)

    monkeypatch.setattr(os, "replace", full)
    assert cli.main([str(model), "--save-map", str(image)]) == 1
    captured = capsys.readouterr()
    assert captured.err == ("ovm-convert: error: OSError: cannot save the memory map to %s: No space left on device\n"
                            % image)
    assert "Wrote" not in captured.out
    assert sorted(os.listdir(tmp_path)) == ["net.tflite"]  # no model file, no temporary file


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


# --- options checked before converting ----------------------------------------------

def _svm_with_only_sizes(tmp_path):
    (tmp_path / "head").mkdir()
    (tmp_path / "head" / "kld.json").write_text('{"K": 2, "L": 1, "D": 4}')
    return "head"


def _samples(tmp_path, kind):
    path = tmp_path / ("samples.npy" if kind != "text" else "samples.txt")
    if kind == "text":
        path.write_text("0.5 0.25\n")
    elif kind == "pickled":
        np.save(path, np.array([{"x": 1}], dtype=object), allow_pickle=True)
    elif kind == "strings":
        np.save(path, np.array(["a", "b"]))
    elif kind == "empty":
        np.save(path, np.zeros((0, 3), np.float32))
    elif kind == "npz":
        path = tmp_path / "samples.npz"
        np.savez(path, a=np.zeros(3))
    return path.name


SVM_FILES = "kld.json, alpha.bin, a.bin, b.bin, sv.bin, nsv.bin, rho.bin, label.bin"

# (arguments, with {tmp} for the test's folder; what ends the command). Each is found
# before the model is read.
EARLY_REFUSALS = [
    (["-o", "{tmp}/newdir/"], "cannot write {tmp}/newdir/: directory {tmp}/newdir does not exist"),
    (["--svm", "{tmp}/nohead"],
     "--svm {tmp}/nohead: no such directory; it is the folder of an SVM head (%s)" % SVM_FILES),
    (["--svm", "{tmp}/{svm}"], "--svm {tmp}/head: the SVM head lacks alpha.bin, a.bin, b.bin, sv.bin, nsv.bin, "
                               "rho.bin, label.bin (a head folder holds %s)" % SVM_FILES),
    (["--save-map", "{tmp}/none/map.png"], "--save-map {tmp}/none/map.png: directory {tmp}/none does not exist"),
    (["--samples", "{tmp}/absent.npy"], "--samples: {tmp}/absent.npy: No such file or directory"),
    (["--samples", "{tmp}/{samples_text}"],
     "--samples: {tmp}/samples.txt is not a .npy file; save one array of samples with numpy.save"),
    (["--samples", "{tmp}/{samples_npz}"],
     "--samples: {tmp}/samples.npz is an .npz archive of several arrays; save one array of samples with numpy.save"),
    (["--samples", "{tmp}/{samples_pickled}"],
     "--samples: {tmp}/samples.npy holds pickled objects, not a numeric array"),
    (["--samples", "{tmp}/{samples_strings}"], "--samples: {tmp}/samples.npy holds <U1 values, not numbers"),
    (["--samples", "{tmp}/{samples_empty}"], "--samples: {tmp}/samples.npy holds no samples: its array has shape (0, 3)"),
]


@pytest.mark.parametrize("args, error", EARLY_REFUSALS, ids=[
    "output-folder", "svm-folder", "svm-files", "save-map-folder", "samples-missing", "samples-text",
    "samples-npz", "samples-pickled", "samples-strings", "samples-empty"])
def test_options_are_checked_before_reading(fake_model, tmp_path, capsys, args, error):
    model, built = fake_model
    fill = {"tmp": tmp_path}
    if "{svm}" in " ".join(args):
        fill["svm"] = _svm_with_only_sizes(tmp_path)
    for a in args:
        if "{samples_" in a:
            kind = a.split("{samples_")[1].rstrip("}")
            fill["samples_" + kind] = _samples(tmp_path, kind)
    args = [a.format(**fill) for a in args]
    before = sorted(os.listdir(tmp_path))
    assert cli.main([str(model), *args]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: %s\n" % error.format(**fill)
    assert "kw" not in built
    assert sorted(os.listdir(tmp_path)) == before


def test_save_map_without_matplotlib_names_the_extra(fake_model, tmp_path, capsys, monkeypatch):
    model, built = fake_model
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if it were not installed
    assert cli.main([str(model), "--save-map", str(tmp_path)]) == 1
    assert capsys.readouterr().err == (
        "ovm-convert: error: --save-map needs Matplotlib, which is not installed; the extra 'plot' installs it: "
        "pip install matplotlib\n")
    assert "kw" not in built


@pytest.mark.parametrize("matplotlib", [True, False], ids=["with-matplotlib", "without-matplotlib"])
def test_save_map_beside_no_mem_map_is_only_warned_about(fake_model, tmp_path, capsys, monkeypatch, matplotlib):
    # No plan, no map: whether Matplotlib is there changes nothing.
    model, built = fake_model
    if not matplotlib:
        monkeypatch.setitem(sys.modules, "matplotlib", None)
    out = tmp_path / "out.ovm"
    assert cli.main([str(model), "-o", str(out), "--no-mem-map", "--save-map", str(tmp_path / "map.png")]) == 0
    captured = capsys.readouterr()
    assert captured.err == ""
    assert [l for l in captured.out.splitlines() if l.startswith("WARNING")] == [
        "WARNING: --save-map is ignored with --no-mem-map: it serves the activation memory plan only"]
    assert sorted(os.listdir(tmp_path)) == ["net.tflite", "out.ovm"]


OUT_OF_MEMORY = "ovm-convert: error: {model}: the conversion ran out of memory (MemoryError: %s): %s\n"
NUMPY_WORDS = "Unable to allocate 1.15 MiB for an array with shape (1, 224, 224, 3) and data type float64"


# (model, arguments, where the memory runs out, what the line names after NumPy's words)
@pytest.mark.parametrize("model, args, where, asked", [
    ("m.h5", ["--quantize", "--default-shape", "1", "13000", "13000", "3"], "converting",
     "--default-shape 1 13000 13000 3 asks for it, as the shape of each random calibration sample (--quantize "
     "without --samples) and of the tensors computed from it; give smaller extents with --default-shape, or "
     "calibration samples with --samples"),
    ("saved_model_folder", ["--quantize", "--num-samples", "100000"], "converting",
     "--quantize asks for it, with random calibration samples of the model's input shape; give calibration samples "
     "with --samples, or convert where more memory is free"),
    ("m.pb", ["--quantize", "--samples", "{samples}", "--default-shape", "1", "8"], "converting",
     "--samples {samples} asks for it, with calibration samples each taken in memory as the model computes; give "
     "smaller samples"),
    ("m.onnx", ["--default-shape", "1", "3", "13000", "13000"], "converting",
     "--default-shape 1 3 13000 13000 asks for it, as the input shape the model's tensors are computed for; give "
     "smaller extents with --default-shape"),
    ("m.tflite", [], "converting",
     "the model itself takes more memory than there is; convert it where more memory is free"),
    # the samples are read before converting, whatever the model
    ("m.onnx", ["--samples", "{samples}"], "reading the samples", None),
])
def test_running_out_of_memory_names_the_model_and_the_option(tmp_path, capsys, monkeypatch, model, args, where,
                                                              asked):
    import orvane.calibration

    path = tmp_path / model
    if model == "saved_model_folder":
        path.mkdir()
        (path / "saved_model.pb").write_bytes(b"placeholder")
    else:
        path.write_bytes(b"placeholder")
    samples = tmp_path / "s.npy"
    np.save(samples, np.zeros((2, 1, 8), np.float32))

    def out_of_memory(*args, **kwargs):
        raise MemoryError(NUMPY_WORDS)

    monkeypatch.setattr(orvane_ovm.optimizer, "OrvaneOptimizer", out_of_memory)
    if where == "reading the samples":
        monkeypatch.setattr(orvane.calibration, "load_samples", out_of_memory)
    assert cli.main([str(path), *[a.format(samples=samples) for a in args]]) == 1
    err = capsys.readouterr().err
    if asked is None:
        assert err == ("ovm-convert: error: --samples: %s does not fit in the memory there is (MemoryError: %s); "
                       "give fewer or smaller samples\n" % (samples, NUMPY_WORDS))
    else:
        assert err == (OUT_OF_MEMORY % (NUMPY_WORDS, asked)).format(model=path, samples=samples)
    assert sorted(os.listdir(tmp_path)) == sorted([model, "s.npy"])


ONNX_FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "onnx")


# A default shape is named as what asked for the memory only where an input took it.
@pytest.mark.parametrize("model, default, asked", [
    ("elementwise.onnx", ["1", "3", "4", "4"],
     "--default-shape 1 3 4 4 asks for it, as the input shape the model's tensors are computed for; give smaller "
     "extents with --default-shape"),
    ("chain.onnx", ["1", "3", "8", "8"],
     "the model itself takes more memory than there is; convert it where more memory is free"),
])
def test_running_out_of_memory_in_the_writer_names_a_default_shape_only_where_it_was_taken(
        tmp_path, capsys, monkeypatch, model, default, asked):
    import orvane_ovm.model_writer

    class OutOfMemory:
        def __init__(self, *args, **kwargs):
            pass

        def run(self):
            raise MemoryError(NUMPY_WORDS)

    monkeypatch.setattr(orvane_ovm.model_writer, "OrvaneExporter", OutOfMemory)
    path = os.path.join(ONNX_FIXTURES, model)
    assert cli.main([path, "-o", str(tmp_path / "o.ovm"), "--default-shape", *default]) == 1
    assert capsys.readouterr().err == OUT_OF_MEMORY.format(model=path) % (NUMPY_WORDS, asked)
    assert os.listdir(tmp_path) == []


# The child caps its address space just before the writer runs, at what it uses then
# and half the weights more: the writer's buffer for the whole file cannot be had,
# whatever the process had taken before.
OUT_OF_ADDRESS_SPACE_IN_THE_WRITER = """
import os, resource, sys
from orvane_ovm import cli
import orvane_ovm.model_writer as writer

real_run = writer.OrvaneExporter.run
def run(self):
    used = os.sysconf("SC_PAGE_SIZE") * int(open("/proc/self/statm").read().split()[0])
    try:
        resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[1]) // 2, resource.getrlimit(resource.RLIMIT_AS)[1]))
    except (ValueError, OSError):
        os._exit(77)
    return real_run(self)
writer.OrvaneExporter.run = run
sys.exit(cli.main(sys.argv[2:]))
"""


def test_the_writer_out_of_address_space_fails_in_one_line(tmp_path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    if not os.path.exists("/proc/self/statm"):
        pytest.skip("no /proc/self/statm to measure the address space with")
    weights = np.ones((64, 131072), np.float32)  # 32 MiB
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["y"])], "big",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 131072])],
        [numpy_helper.from_array(weights, "w")])
    model = tmp_path / "big.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(model))
    out = tmp_path / "big.ovm"
    proc = subprocess.run([sys.executable, "-c", OUT_OF_ADDRESS_SPACE_IN_THE_WRITER, str(weights.nbytes), str(model),
                           "-o", str(out)], capture_output=True, text=True, timeout=300)
    if proc.returncode == 77:
        pytest.skip("the address space cannot be limited here")
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == OUT_OF_MEMORY.format(model=model) % (
        "std::bad_alloc", "the model itself takes more memory than there is; convert it where more memory is free")
    assert os.listdir(tmp_path) == ["big.onnx"]


@pytest.mark.parametrize("args, error", [
    (["--num-samples", "0"], "argument --num-samples: must be at least 1, not 0"),
    (["--num-samples", "-3"], "argument --num-samples: must be at least 1, not -3"),
    (["--num-samples", "ten"], "argument --num-samples: invalid int value: 'ten'"),
    (["--skip-optimizations", "conv_bn", "fold_padding"], "argument --skip-optimizations: invalid choice: "
     "'fold_padding' (choose from 'const_combine', 'shared_const_split', 'prelu_relu', 'relu6', 'rsqrt_eps', "
     "'mm_bn', 'conv_mul', 'conv_bias', 'conv_bn', 'conv_activ', 'transpose_conv_rotate', 'bn_remove', "
     "'conv_mul4', 'matmul_dense', 'pow_to_mul', 'quant_pool', 'fold_pad', 'concatN', 'sigmoid_expand', "
     "'quantize_dequant_ops')"),
    (["--default-shape", "1", "-2", "3"], "argument --default-shape: extents must be at least 1, not -2"),
    (["--default-shape", "0"], "argument --default-shape: extents must be at least 1, not 0"),
    # shape extents are 32-bit (TFLite, TensorFlow's converter)
    (["--default-shape", "1", "2147483648", "3"], "argument --default-shape: extents must be at most 2147483647, "
                                                  "not 2147483648"),
    (["--unknown-option"], "unrecognized arguments: --unknown-option"),
    # An empty value (an unset shell variable) is not the option left out.
    (["-o", ""], "argument -o/--output: must not be empty"),
    (["--svm", ""], "argument --svm: must not be empty"),
    (["--save-map", ""], "argument --save-map: must not be empty"),
    (["--samples", ""], "argument --samples: must not be empty"),
    (["--labels", ""], "argument --labels: must not be empty"),
    (["--user-ops", ""], "argument --user-ops: must not be empty"),
    (["--panel-shuffle", ""], "argument --panel-shuffle: must not be empty"),
    (["--model-input-type", ""], "argument --model-input-type: must not be empty"),
    (["--model-input-type", "floot"], "argument --model-input-type: unknown element type: 'floot'"),
    (["--model-input-type", "str"], "argument --model-input-type: 'str' is not a number type; give one such as "
                                    "float32, float16 or uint8"),
    (["--save-layers", "a", ""], "argument --save-layers: must not be empty"),
    (["--copy-layers", ""], "argument --copy-layers: must not be empty"),
    (["--input-names", ""], "argument --input-names: must not be empty"),
    (["--output-names", ""], "argument --output-names: must not be empty"),
    (["--subgraph-inputs", ""], "argument --subgraph-inputs: must not be empty"),
    (["--subgraph-outputs", "x", ""], "argument --subgraph-outputs: must not be empty"),
    (["--name", ""], "argument --name: must not be empty"),
    (["--normalization", ""], "argument --normalization: must not be empty"),
])
def test_option_values_are_checked_first(fake_model, capsys, args, error):
    model, built = fake_model
    with pytest.raises(SystemExit) as e:
        cli.main([str(model), *args])
    assert e.value.code == 2
    # one line, not the whole usage text above it
    assert capsys.readouterr().err == "ovm-convert: error: %s\n" % error
    assert "kw" not in built
    assert sorted(os.listdir(model.parent)) == ["net.tflite"]


# Models of every route, by the names that choose it: none is read before the refusal.
ROUTE_MODELS = ["m.tflite", "m.onnx", "m.h5", "saved_model_folder", "m.pb"]


@pytest.mark.parametrize("model", ROUTE_MODELS)
@pytest.mark.parametrize("quantize", [[], ["--quantize"]], ids=["read", "quantized"])
@pytest.mark.parametrize("extent", [str(1 << 31), str(1 << 63)])
def test_extents_past_32_bits_are_refused_on_every_route(fake_model, tmp_path, capsys, model, quantize, extent):
    # Past it the routes ended in "Value out of range" or a binding's cast error, after loading TensorFlow.
    with pytest.raises(SystemExit) as e:
        cli.main([str(tmp_path / model), *quantize, "--default-shape", "1", extent, "8", "3"])
    assert e.value.code == 2
    assert capsys.readouterr().err == ("ovm-convert: error: argument --default-shape: extents must be at most "
                                       "2147483647, not %s\n" % extent)
    assert "kw" not in fake_model[1]


RANDOM_SAMPLES = ("argument --default-shape: random calibration samples of the shape %s (--quantize without "
                  "--samples) would take %d bytes each as %s, more than the 2 GiB (2147483648 bytes) one tensor can "
                  "hold; give smaller extents, or calibration samples with --samples")


@pytest.mark.parametrize("model, args, error", [
    # each made whole in memory as TensorFlow's calibration asks for it: 120 GB
    ("m.h5", ["--quantize", "--default-shape", "1", "100000", "100000", "3"],
     RANDOM_SAMPLES % ("1 100000 100000 3", 120000000000, "float32")),
    ("saved_model_folder", ["--quantize", "--default-shape", "1", "100000", "100000", "3"],
     RANDOM_SAMPLES % ("1 100000 100000 3", 120000000000, "float32")),
    # counted in the samples' own type
    ("m.pb", ["--quantize", "--model-input-type", "uint8", "--default-shape", "1", "2", "1024", "1048577"],
     RANDOM_SAMPLES % ("1 2 1024 1048577", 2147485696, "uint8")),
    ("m.pb", ["--quantize", "--model-input-type", "float16", "--default-shape", "1", "1", "1024", "1048577"],
     RANDOM_SAMPLES % ("1 1 1024 1048577", 2147485696, "float16")),
    # 2 GiB itself is taken; so is a shape of no random samples: the routes refuse its tensors themselves
    ("m.h5", ["--quantize", "--default-shape", "1", "16384", "16384", "2"], None),
    ("m.h5", ["--quantize", "--model-input-type", "uint8", "--default-shape", "1", "2", "1024", "1048576"], None),
    ("m.h5", ["--default-shape", "1", "100000", "100000", "3"], None),
    ("m.tflite", ["--quantize", "--default-shape", "1", "100000", "100000", "3"], None),
])
def test_random_calibration_samples_larger_than_a_tensor_are_refused_first(fake_model, tmp_path, capsys, model,
                                                                           args, error):
    path = tmp_path / model
    if model == "saved_model_folder":
        path.mkdir()
        (path / "saved_model.pb").write_bytes(b"placeholder")  # what makes a folder a SavedModel
    else:
        path.write_bytes(b"placeholder")
    if error is None:
        assert cli.main([str(path), "--no-mem-map", *args]) == 0, capsys.readouterr().err
        return
    with pytest.raises(SystemExit) as e:
        cli.main([str(path), *args])
    assert e.value.code == 2
    assert capsys.readouterr().err == "ovm-convert: error: %s\n" % error
    assert "kw" not in fake_model[1]


def test_model_input_type_is_given_as_a_number_type(fake_model):
    model, built = fake_model
    assert cli.main([str(model), "--no-mem-map", "--model-input-type", "float16"]) == 0
    assert built["kw"]["model_input_type"] is np.float16


@pytest.mark.parametrize("given, where", [(["{bad}"], "MODEL"), (["m.tflite", "-o", "{bad}.ovm"], "-o/--output")])
def test_a_name_that_is_not_utf8_is_refused(capsys, given, where):
    bad = os.fsdecode(b"bad\xffname")
    with pytest.raises(SystemExit) as e:
        cli.main([g.format(bad=bad) for g in given])
    assert e.value.code == 2
    shown = "bad\\xffname" + (".ovm" if where != "MODEL" else "")
    assert capsys.readouterr().err == ("ovm-convert: error: argument %s: %s is not valid UTF-8, which paths and names "
                                       "given to the converter must be; rename it\n" % (where, shown))


def test_empty_model_name_is_refused(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["", "-o", "out.ovm"])
    assert e.value.code == 2
    assert capsys.readouterr().err == "ovm-convert: error: argument MODEL: must not be empty\n"


PLUGINS = {
    "raising_plugin": "raise RuntimeError('no licence found')\n",
    "broken_plugin": "def f(:\n",
    "needy_plugin": "import module_nobody_has\n",
}


@pytest.mark.parametrize("name, error", [
    ("raising_plugin", "plug-in module raising_plugin failed while it was imported: RuntimeError: no licence found"),
    ("broken_plugin", "plug-in module broken_plugin failed while it was imported: SyntaxError: invalid syntax "
                      "(broken_plugin.py, line 1)"),
    ("needy_plugin", "cannot import plug-in module needy_plugin: No module named 'module_nobody_has'"),
    ("absent_plugin", "cannot import plug-in module absent_plugin: No module named 'absent_plugin'; a plug-in is "
                      "named as a module (plugin for plugin.py) and found on the Python path: add the folder that "
                      "holds it to PYTHONPATH"),
    ("absent_plugin.py", "--user-ops takes the import name of a plug-in module, not a path: give --user-ops "
                         "absent_plugin, with the folder that holds absent_plugin.py on PYTHONPATH"),
])
def test_plugin_that_cannot_be_imported_is_named(fake_model, tmp_path, capsys, monkeypatch, name, error):
    model, built = fake_model
    folder = tmp_path / "plugins"
    folder.mkdir()
    for module, text in PLUGINS.items():
        (folder / (module + ".py")).write_text(text)
    monkeypatch.syspath_prepend(str(folder))
    assert cli.main([str(model), "--user-ops", name]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: %s\n" % error.format(folder=folder)
    assert "kw" not in built


def test_help_shows_defaults_and_fixed_values(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    for shown in ("(default 1 224 224 3)", "(default: conv_mul4; keys: const_combine, shared_const_split,",
                  "quantize_dequant_ops)", "target processor for panel shuffling: armv7, armv8, avx2",
                  "(default 10)", "(default unsigned)", "(default: random inputs)", "the extra 'plot' installs",
                  "none, float32, int8, uint8 (default none"):
        assert shown in text, shown


EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "example_cnn.tflite")
EXAMPLE_ONNX = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "example_cnn.onnx")
EXAMPLE_NNEF = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "example_cnn_nnef")
MMDNN = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn", "small_cnn")

# The tensors of the example a cut may name, as a refusal of a name it lacks lists a few of them: from the
# inputs on, or from the outputs back.
EXAMPLE_FROM_INPUTS = ("serving_default_image:0 (an input), example_cnn/conv1/Relu;example_cnn/conv1/convolution, "
                       "example_cnn/pool1/MaxPool2d, example_cnn/conv2/Relu;example_cnn/conv2/convolution, "
                       "example_cnn/pool2/AvgPool and 2 more")
EXAMPLE_FROM_OUTPUTS = ("StatefulPartitionedCall_1:0 (an output), example_cnn/flatten/Reshape, "
                        "example_cnn/pool2/AvgPool, example_cnn/conv2/Relu;example_cnn/conv2/convolution, "
                        "example_cnn/pool1/MaxPool2d and 2 more")

# Names checked against the model once it is read, before the passes and the writer run.
NAME_REFUSALS = [
    (["--save-layers", "{out}", "nosuch"], "--save-layers names layers the optimized model does not have: nosuch"),
    (["--copy-layers", "nosuch:{first}"], "--copy-layers names layers the optimized model does not have: nosuch"),
    (["--copy-layers", "{out}:{first}"], "--copy-layers {out}:{first}: the shapes differ, [1, 10] against "
                                         "[1, 32, 32, 3]"),
    (["--copy-layers", "{first}:example_cnn/flatten/Reshape"], "--copy-layers {first}:example_cnn/flatten/Reshape: "
     "the target example_cnn/flatten/Reshape is a reshape layer, not a constant or an input"),
    (["--copy-layers", "{first}:{first}", "{out}:{first}"], "--copy-layers copies into {first} more than once"),
    (["--subgraph-inputs", "nosuch"], "--subgraph-inputs names tensors the model does not have: nosuch; tensors it "
                                      "has: " + EXAMPLE_FROM_INPUTS),
    (["--subgraph-outputs", "{out}", "gone"], "--subgraph-outputs names tensors the model does not have: gone; "
                                              "tensors it has: " + EXAMPLE_FROM_OUTPUTS),
    (["--input-names", "a", "b", "c"], "--input-names gives 3 names, but the model has 1 input: {first}"),
    (["--output-names", "a", "b"], "--output-names gives 2 names, but the model has 1 output: {out}"),
    # a name a layer has already would make the writer keep the model's names for the whole list
    (["--input-names", "arith.constant"], "--input-names gives names that layers of the optimized model already "
                                          "have: arith.constant; choose others"),
    (["--output-names", "{out}"], "--output-names gives names that layers of the optimized model already have: "
                                  "{out}; choose others"),
]


@pytest.fixture(scope="module")
def example_names():
    from orvane_ovm.optimizer import OrvaneOptimizer

    o = OrvaneOptimizer(EXAMPLE)
    return {"first": o.orig_inputs[0], "out": o.orig_outputs[0]}


@pytest.mark.parametrize("args, error", NAME_REFUSALS, ids=[
    "save-layers", "copy-layers", "copy-shapes", "copy-target", "copy-twice", "subgraph-inputs", "subgraph-outputs", "input-names",
    "output-names", "input-name-taken", "output-name-taken"])
def test_layer_names_are_checked_before_writing(tmp_path, capsys, example_names, args, error):
    out = tmp_path / "out.ovm"
    args = [a.format(**example_names) for a in args]
    assert cli.main([EXAMPLE, "-o", str(out), *args]) == 1
    captured = capsys.readouterr()
    assert captured.err == "ovm-convert: error: %s\n" % error.format(**example_names)
    assert "Used Greedy Planning" not in captured.out  # the writer never ran
    assert os.listdir(tmp_path) == []


# --- what is ignored or guessed is said -------------------------------------------------

@pytest.mark.parametrize("args, warning", [
    (["--quantize"], "WARNING: --quantize is ignored: {model} is not converted through TensorFlow, and only such "
                     "models (Keras, SavedModel, frozen graph) are quantized while converting"),
    (["--quantize", "--samples", "{samples}", "--num-samples", "2"],
     "WARNING: --quantize, --samples, --num-samples are ignored: {model} is not converted through TensorFlow, and "
     "only such models (Keras, SavedModel, frozen graph) are quantized while converting"),
    (["--panel-shuffle", "armv9"], "WARNING: unknown panel shuffle target 'armv9': filters are laid out in panels "
                                   "of 4 only; the known targets are armv7, armv8, avx2"),
    (["--no-mem-map", "--save-layers", "serving_default_image:0"],
     "WARNING: --save-layers is ignored with --no-mem-map: it serves the activation memory plan only"),
    (["--no-mem-map", "--no-opt-map", "--save-layers", "serving_default_image:0"],
     "WARNING: --no-opt-map, --save-layers are ignored with --no-mem-map: they serve the activation memory plan "
     "only"),
])
def test_ignored_options_are_warned_about(tmp_path, capsys, args, warning):
    samples = tmp_path / "s.npy"
    np.save(samples, np.zeros((2, 1, 8, 8, 3), np.float32))
    out = tmp_path / "out.ovm"
    args = [a.format(samples=samples) for a in args]
    assert cli.main([EXAMPLE, "-o", str(out), *args]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [l for l in lines if l.startswith("WARNING:")] == [warning.format(model=EXAMPLE)]
    assert out.exists()


@pytest.mark.parametrize("model, args, warnings", [
    (EXAMPLE_NNEF, ["--subgraph-inputs", "input"], ["WARNING: --subgraph-inputs is ignored: NNEF models are read "
                                                    "whole, not cut at named tensors"]),
    (MMDNN, ["--subgraph-inputs", "x", "--subgraph-outputs", "y"], ["WARNING: --subgraph-inputs, --subgraph-outputs "
                                                                    "are ignored: MMdnn models are read whole, not "
                                                                    "cut at named tensors"]),
    (EXAMPLE, ["--nnef-format", "nchw", "--onnx-input-format", "nchw"],
     ["WARNING: --nnef-format is ignored: it gives the layout of NNEF models, and {model} is not one",
      "WARNING: --onnx-input-format is ignored: it gives the layout of ONNX models, and {model} is not one"]),
    (EXAMPLE_NNEF, ["--onnx-input-format", "nhwc", "--nnef-format", "nhwc"],
     ["WARNING: --onnx-input-format is ignored: it gives the layout of ONNX models, and {model} is not one"]),
])
def test_options_the_reader_does_not_take_are_warned_about(tmp_path, capsys, model, args, warnings):
    assert cli.main([model, "-o", str(tmp_path / "out.ovm"), *args]) == 0
    assert [l for l in capsys.readouterr().out.splitlines() if l.startswith("WARNING:")] == [
        w.format(model=model) for w in warnings]


def test_known_panel_target_and_tensorflow_models_are_not_warned_about(tmp_path, capsys):
    from orvane_ovm.cli import _through_tensorflow

    assert [_through_tensorflow(m) for m in ("m.h5", "m.hdf5", "frozen.pb", "sm.tar.gz", "https://tfhub.dev/x",
                                             "m.tflite", "m.onnx", "m.ovm", "m.pth")] == [True] * 5 + [False] * 4
    assert cli.main([EXAMPLE, "-o", str(tmp_path / "o.ovm"), "--panel-shuffle", "armv8"]) == 0
    assert "WARNING" not in capsys.readouterr().out


def test_samples_without_quantize_are_warned_about(fake_model, tmp_path, capsys):
    model, built = fake_model
    samples = tmp_path / "s.npy"
    np.save(samples, np.zeros((2, 3), np.float32))
    frozen = tmp_path / "net.pb"
    os.replace(model, frozen)
    assert cli.main([str(frozen), "--no-mem-map", "--samples", str(samples)]) == 0
    assert capsys.readouterr().out.splitlines()[0] == (
        "WARNING: --samples is ignored without --quantize: calibration samples serve quantization only")


def test_calibration_on_random_inputs_is_warned_about(capsys):
    from orvane.calibration import Dataset

    samples = list(Dataset(None, [1, 2], "unsigned", 2, np.float32).generator()())
    assert len(samples) == 2
    assert capsys.readouterr().out == ("WARNING: no calibration samples were given, so the quantization scales come "
                                       "from random inputs and may not suit real data\n")
    list(Dataset(np.ones((2, 1, 2)), [1, 2], "unsigned", 2, np.float32).generator()())
    assert capsys.readouterr().out == ""


def test_calibration_samples_of_another_shape_are_refused():
    from orvane.calibration import Dataset

    # one per entry of the first axis, with or without the batch axis
    assert [x[0].shape for x in Dataset(np.ones((3, 4, 2)), [1, 4, 2], "none", 2, np.float32).generator()()] == \
        [(1, 4, 2)] * 2
    with pytest.raises(ValueError) as e:
        Dataset(np.ones((3, 1, 3, 2)), [1, 4, 2], "none", 3, np.float32).generator()
    assert str(e.value) == ("calibration sample 0 has the shape [1, 3, 2], which does not fit the input shape the "
                            "model is converted for, [1, 4, 2] (its own extents, default_shape filling those it "
                            "leaves open); give samples of that shape, one per entry of the first axis, or a "
                            "default_shape that fills the open extents as the samples do")


# --- the reader choice names the path and what was expected -----------------------------

MODEL_FOLDERS = ("saved_model.pb (a TensorFlow SavedModel), graph.nnef (an NNEF model), one MMdnn IR graph (NAME.pb, "
                 "with NAME.npy and NAME.json where it has them), one *-symbol.json and one *.params file (an MXNet "
                 "model), or one .prototxt and one .caffemodel file (a Caffe model)")
NO_MODEL_IN_FOLDER = ("{p}/%s is a folder that holds no model: a model folder holds " + MODEL_FOLDERS + "; give a "
                      "model file in it (.tflite, .onnx, .ovm, .pb, .h5, .hdf5, .pth or .nnef) by its own path, or an "
                      "MMdnn IR graph by its path prefix (net for net.pb)")


def _descriptor_set(path):
    """A .pb file that protobuf writes and that is no graph: the descriptors of protobuf's own schema."""
    from google.protobuf import descriptor_pb2

    files = descriptor_pb2.FileDescriptorSet()
    descriptor_pb2.DESCRIPTOR.CopyToProto(files.file.add())
    path.write_bytes(files.SerializeToString())


@pytest.mark.parametrize("make, cause", [
    (lambda p: (p / "model.keras").write_bytes(b"PK\x03\x04keras"),
     "{p}/model.keras is a Keras file of the .keras format, which is not read: Keras models are read from .h5 "
     "or .hdf5 files and SavedModel folders; load it with the Keras that saved it (keras.models.load_model), "
     "write it to a .tflite file with tf.lite.TFLiteConverter.from_keras_model(model).convert() and convert that "
     "file"),
    (lambda p: ((p / "model.keras").mkdir(), (p / "model.keras" / "notes.txt").write_text("x")),
     NO_MODEL_IN_FOLDER % "model.keras"),
    # a .pb that is no MMdnn IR graph, and an NNEF graph file not named graph.nnef
    (lambda p: ((p / "net").mkdir(), _descriptor_set(p / "net" / "schema.pb"),
                (p / "net" / "model.nnef").write_text("version 1.0;")),
     NO_MODEL_IN_FOLDER % "net"),
    (lambda p: (p / "model.bin").write_bytes(b"\1\2\3"),
     "{p}/model.bin is no model of a kind this converter reads: .tflite, .onnx, .ovm, .pb, .h5, .hdf5, .pth or "
     ".nnef files, MMdnn IR models by their path prefix (net for net.pb), tar archives of a SavedModel (.tar, .tgz, "
     ".tar.gz, .tar.bz2 or .tar.xz), or folders holding " + MODEL_FOLDERS),
])
def test_unread_model_names_its_path_and_what_was_expected(tmp_path, capsys, make, cause):
    make(tmp_path)
    model = next(p for p in tmp_path.iterdir())
    assert cli.main([str(model), "-o", str(tmp_path / "out.ovm")]) == 1
    assert capsys.readouterr().err == (
        "ovm-convert: error: ValueError: Incorrect model format or file not found (If using SavedModel, please "
        "specify directory): %s\n" % cause.format(p=tmp_path))


def test_errors_name_the_command_line_options(tmp_path, capsys):
    # The readers name their arguments; the command the options that set them.
    assert cli._message(ValueError("'m.onnx': the default shape [1, 0, 4, 5] has the extent 0, which the open extents "
                                   "of ONNX input 'x' [-1, -1, 4, 5] cannot take: give default_shape extents of at "
                                   "least 1")).endswith("give --default-shape extents of at least 1")
    assert cli._message(ValueError("the TensorFlow graph has no input or no output to convert: give the names of "
                                   "the tensors to start and end at in subgraph_names")) == (
        "ValueError: the TensorFlow graph has no input or no output to convert: give the names of the tensors to "
        "start and end at in --subgraph-inputs/--subgraph-outputs")


def test_graph_without_inputs_names_the_options():
    tf = pytest.importorskip("tensorflow")
    from orvane_ovm.tensorflow_frontend import TensorflowImporter

    graph = tf.compat.v1.GraphDef()
    node = graph.node.add(name="c", op="Const")
    node.attr["dtype"].type = 1
    with pytest.raises(ValueError) as err:
        TensorflowImporter(graph).run()
    assert str(err.value) == (
        "the TensorFlow graph has no placeholder and no node that nothing reads (but constants, placeholders, no-ops "
        "and asserts): a frozen graph is converted from its placeholders to the nodes nothing reads where "
        "subgraph_names names no others; give subgraph_names[0], the tensors to convert from, and subgraph_names[1], "
        "the tensors to convert to")


# --- signals ------------------------------------------------------------------------

# The child sends itself the signal while the output is being written (in the fsync
# of the temporary file), where a default SIGTERM would leave that file behind.
SIGNAL_DURING_WRITE = """
import os, signal, sys
from orvane_ovm import cli
real_fsync = os.fsync
def fsync(fd):
    os.kill(os.getpid(), signal.%s)
    real_fsync(fd)
os.fsync = fsync
sys.exit(cli.main(sys.argv[1:]))
"""


def as_from_a_terminal(ignored=()):
    """The signal dispositions of a command started from a terminal, with `ignored` ignored
    (as nohup ignores SIGHUP), whatever the test run itself inherited."""
    import signal

    def start():
        for name in ("SIGINT", "SIGTERM", "SIGHUP"):
            signal.signal(getattr(signal, name), signal.SIG_IGN if name in ignored else signal.SIG_DFL)

    return start


@pytest.mark.parametrize("name, status, line", [
    ("SIGINT", 130, "ovm-convert: interrupted"),
    ("SIGTERM", 143, "ovm-convert: interrupted by SIGTERM"),
    ("SIGHUP", 129, "ovm-convert: interrupted by SIGHUP"),
])
def test_signal_during_the_write_keeps_the_old_output(tmp_path, name, status, line):
    out = tmp_path / "out.ovm"
    out.write_bytes(b"previous")
    proc = subprocess.run([sys.executable, "-c", SIGNAL_DURING_WRITE % name, EXAMPLE, "-o", str(out)],
                          capture_output=True, text=True, timeout=300, preexec_fn=as_from_a_terminal())
    assert proc.returncode == status, proc.stderr
    assert proc.stderr == line + "\n"
    assert os.listdir(tmp_path) == ["out.ovm"]
    assert out.read_bytes() == b"previous"


# The signal arrives just after the temporary file is made, before the write owns it.
SIGNAL_AS_THE_FILE_IS_MADE = """
import os, signal, sys, tempfile
from orvane_ovm import cli
real, calls = tempfile.mkstemp, []
def made(*args, **kwargs):
    made = real(*args, **kwargs)
    calls.append(made)
    if len(calls) == int(sys.argv[1]):
        os.kill(os.getpid(), signal.SIGTERM)
    return made
tempfile.mkstemp = made
sys.exit(cli.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("call", ["1", "2"], ids=["probe", "write"])
def test_signal_as_the_temporary_file_is_made(tmp_path, call):
    # The output's folder is probed with a temporary file before converting, then written through one.
    out = tmp_path / "out.ovm"
    out.write_bytes(b"previous")
    proc = subprocess.run([sys.executable, "-c", SIGNAL_AS_THE_FILE_IS_MADE, call, EXAMPLE, "-o", str(out)],
                          capture_output=True, text=True, timeout=300, preexec_fn=as_from_a_terminal())
    assert (proc.returncode, proc.stderr) == (143, "ovm-convert: interrupted by SIGTERM\n")
    assert os.listdir(tmp_path) == ["out.ovm"] and out.read_bytes() == b"previous"


def test_ignored_hangup_stays_ignored(tmp_path):
    # Under nohup the conversion outlives the terminal.
    out = tmp_path / "out.ovm"
    proc = subprocess.run([sys.executable, "-c", SIGNAL_DURING_WRITE % "SIGHUP", EXAMPLE, "-o", str(out)],
                          capture_output=True, text=True, timeout=300, preexec_fn=as_from_a_terminal({"SIGHUP"}))
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines()[-1] == "Wrote %s" % out


# Ctrl-C while a package the conversion needs loads (FlatBuffers, for the writer; NumPy
# loads only when first used): a package may turn the interrupt into its own import
# error, as NumPy does.
INTERRUPT_WHILE_LOADING = """
import os, signal, sys, time
from orvane_ovm import cli

class Interrupted:
    def find_spec(self, name, path=None, target=None):
        if name == "flatbuffers":
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
            except KeyboardInterrupt:
                raise ImportError("Error importing numpy: you should not try to import numpy from its source "
                                  "directory; please exit the numpy source tree")
        return None

sys.meta_path.insert(0, Interrupted())
sys.exit(cli.main(sys.argv[1:]))
"""


def test_interrupt_while_modules_load(tmp_path):
    proc = subprocess.run([sys.executable, "-c", INTERRUPT_WHILE_LOADING, EXAMPLE, "-o", str(tmp_path / "o.ovm")],
                          capture_output=True, text=True, timeout=300, preexec_fn=as_from_a_terminal())
    assert (proc.returncode, proc.stderr) == (130, "ovm-convert: interrupted\n")
    assert os.listdir(tmp_path) == []


# Ctrl-C while a module loads that the command needs before its handlers are in
# place (signal), or that it loads as it starts (argparse): as the entry script runs it.
INTERRUPT_AT_START = """
import os, sys

class Interrupted:
    def find_spec(self, name, path=None, target=None):
        if name == sys.argv[1]:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), 2)  # SIGINT, without loading signal here
        return None

sys.meta_path.insert(0, Interrupted())
from orvane_ovm.cli import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("module", ["signal", "argparse", "tempfile"])
def test_interrupt_as_the_command_starts(tmp_path, module):
    proc = subprocess.run([sys.executable, "-c", INTERRUPT_AT_START, module, EXAMPLE, "-o", str(tmp_path / "o.ovm")],
                          capture_output=True, text=True, timeout=300, preexec_fn=as_from_a_terminal())
    assert (proc.returncode, proc.stderr) == (130, "ovm-convert: interrupted\n")
    assert os.listdir(tmp_path) == []


def test_handlers_are_put_back(fake_model):
    import signal

    model, built = fake_model
    before = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
    assert cli.main([str(model), "--no-mem-map"]) == 0
    assert [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)] == before


# --- the output path, silent options and the inputs' shapes ---------------------------

def _onnx_model(path, input_shape, state=None, nodes=None, outputs=("y",)):
    """A one-node ONNX model whose input "feats" has `input_shape` (names for open
    extents): a Relu, or with `state` a Concat along axis 1 with an input of that shape,
    or the `nodes` given, whose `outputs` are the model's."""
    import onnx
    from onnx import TensorProto, helper

    inputs = [helper.make_tensor_value_info("feats", TensorProto.FLOAT, input_shape)]
    node = helper.make_node("Relu", ["feats"], ["y"])
    if state:
        inputs.append(helper.make_tensor_value_info("state", TensorProto.FLOAT, state))
        node = helper.make_node("Concat", ["feats", "state"], ["y"], axis=1)
    graph = helper.make_graph(nodes or [node], "g", inputs,
                              [helper.make_tensor_value_info(name, TensorProto.UNDEFINED, None) for name in outputs])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
    return str(path)


def _svm_head(folder, features):
    """An SVM head of 2 classes and 3 support vectors of `features` each."""
    import json

    folder.mkdir()
    (folder / "kld.json").write_text(json.dumps({"K": 2, "L": 3, "D": features}))
    shapes = {"alpha": (1, 3), "a": (1, 1), "b": (1, 1), "sv": (3, features), "nsv": (2, 1), "rho": (1, 1),
              "label": (2, 1)}
    for key, shape in shapes.items():
        np.arange(np.prod(shape), dtype="<f4").tofile(folder / (key + ".bin"))


def _made(tmp_path, what):
    """The model of a command-line case, made in the test's folder where needed."""
    if what == "example":
        return EXAMPLE
    if what == "example-onnx":
        return EXAMPLE_ONNX
    if what == "example-nnef":
        return EXAMPLE_NNEF
    if what == "nnef-channels-first":
        (tmp_path / "cf").mkdir()
        (tmp_path / "cf" / "graph.nnef").write_text("version 1.0;\n\ngraph G( data ) -> ( out )\n{\n"
                                                    "    data = external<scalar>(shape = [1, 3, 16, 16]);\n"
                                                    "    out = relu(data);\n}\n")
        return str(tmp_path / "cf")
    if what == "open-extents":
        return _onnx_model(tmp_path / "vad.onnx", [1, "frames", 80], state=[1, 2, 80])
    if what == "open-ranks":
        return _onnx_model(tmp_path / "ranks.onnx", [1, "frames", 80], state=[1, 3, "h", "w"])
    if what == "open-batch":
        return _onnx_model(tmp_path / "batch.onnx", ["N", 50, 155, 3])
    if what == "open-cast":
        # a layer kind the writer has no form for, behind an open extent
        from onnx import TensorProto, helper

        return _onnx_model(tmp_path / "cast.onnx", [1, "frames", 4],
                           nodes=[helper.make_node("Cast", ["feats"], ["y"], to=TensorProto.INT32)])
    if what == "two-open-inputs":
        # inputs whose stated channels differ: no one default shape fills both
        from onnx import TensorProto, helper, numpy_helper
        import onnx

        graph = helper.make_graph(
            [helper.make_node("Conv", ["y", "w"], ["c"]), helper.make_node("Add", ["c", "feature"], ["out"])], "g",
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, "h", "w"]),
             helper.make_tensor_value_info("feature", TensorProto.FLOAT, [1, 32, "h", "w"])],
            [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 32, "h", "w"])],
            [numpy_helper.from_array(np.ones((32, 2, 1, 1), np.float32), "w")])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "two.onnx")
        return str(tmp_path / "two.onnx")
    if what == "cut-five-axes":
        # a cut tensor of five axes, which the model states
        from onnx import TensorProto, helper
        import onnx

        graph = helper.make_graph(
            [helper.make_node("Relu", ["in"], ["x"]), helper.make_node("Flatten", ["x"], ["out"])], "g",
            [helper.make_tensor_value_info("in", TensorProto.FLOAT, [1, 2, 3, 4, 5])],
            [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 120])],
            value_info=[helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 4, 5])])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "cut5.onnx")
        return str(tmp_path / "cut5.onnx")
    if what == "cut-cast":
        # cut at r, of which the model states no shape
        from onnx import TensorProto, helper

        return _onnx_model(tmp_path / "cutcast.onnx", [1, 6, 4], nodes=[
            helper.make_node("Relu", ["feats"], ["r"]), helper.make_node("Cast", ["r"], ["y"], to=TensorProto.INT32)])
    if what == "long-name-cast":
        # a layer the writer cannot write, named with 100,000 characters
        from onnx import TensorProto, helper

        return _onnx_model(tmp_path / "longcast.onnx", [1, 6, 4], outputs=("n" * 100000,), nodes=[
            helper.make_node("Relu", ["feats"], ["r"]), helper.make_node("Cast", ["r"], ["n" * 100000],
                                                                         to=TensorProto.INT32)])
    if what == "unnamed-extent":
        # the batch holds neither a value nor a name
        return _onnx_model(tmp_path / "unnamed.onnx", [None, 3, 4, 5])
    if what == "open-gru":
        # both extents of x open; the GRU after it takes 24 features
        from onnx import TensorProto, helper, numpy_helper
        import onnx

        rng = np.random.default_rng(0)
        weights = {"W": (1, 12, 24), "R": (1, 12, 4), "B": (1, 24), "h0": (1, 1, 4)}
        graph = helper.make_graph(
            [helper.make_node("Unsqueeze", ["x", "axis"], ["xu"]),
             helper.make_node("GRU", ["xu", "W", "R", "B", "", "h0"], ["y", "yh"], hidden_size=4)], "g",
            [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["T", "F"])],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
            [numpy_helper.from_array(rng.uniform(-1, 1, s).astype(np.float32), n) for n, s in weights.items()]
            + [numpy_helper.from_array(np.array([1], np.int64), "axis")])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "opengru.onnx")
        return str(tmp_path / "opengru.onnx")
    if what in ("open-temporal-conv", "open-temporal-conv-elu", "open-temporal-conv-elu-first"):
        # x [N, 4, T] -> a window of 3 along T; an Elu after the convolution, or on x before it
        from onnx import TensorProto, helper, numpy_helper
        import onnx

        nodes = [helper.make_node("Unsqueeze", ["x", "axis"], ["xu"]),
                 helper.make_node("Conv", ["xu", "w"], ["c"], kernel_shape=[1, 3])]
        outputs = ["c"]
        if what == "open-temporal-conv-elu":
            nodes.append(helper.make_node("Elu", ["c"], ["y"]))
            outputs = ["y"]
        elif what == "open-temporal-conv-elu-first":
            nodes.insert(0, helper.make_node("Elu", ["x"], ["e"]))
            outputs = ["e", "c"]
        graph = helper.make_graph(
            nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 4, "T"])],
            [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
            [numpy_helper.from_array(np.ones((2, 4, 1, 3), np.float32), "w"),
             numpy_helper.from_array(np.array([2], np.int64), "axis")])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "tconv.onnx")
        return str(tmp_path / "tconv.onnx")
    if what == "open-image":
        return _onnx_model(tmp_path / "image.onnx", ["N", 3, "H", "W"])
    if what == "open-image-conv-cast":
        # a convolution, which the file holds channels last, then a layer kind the writer has no form for
        from onnx import TensorProto, helper, numpy_helper
        import onnx

        graph = helper.make_graph(
            [helper.make_node("Conv", ["feats", "w"], ["c"]), helper.make_node("Cast", ["c"], ["y"], to=TensorProto.INT32)],
            "g", [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["N", 3, "H", "W"])],
            [helper.make_tensor_value_info("y", TensorProto.INT32, None)],
            [numpy_helper.from_array(np.ones((2, 3, 1, 1), np.float32), "w")])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "convcast.onnx")
        return str(tmp_path / "convcast.onnx")
    if what in ("open-lstm", "open-external-data", "open-conv3d", "open-image-conv", "cut-conv3d", "open-image-window",
                "cut-concat"):
        # refusals behind inputs with open extents: causes that hold at any input shape, and (the last two)
        # failures in the shape the converter chose
        from onnx import TensorProto, helper, numpy_helper
        import onnx

        rng = np.random.default_rng(0)
        shape, nodes, weights = {
            "open-lstm": (["T", "N", 28], [helper.make_node("LSTM", ["x", "W", "R"], ["y"], hidden_size=4)],
                          {"W": (1, 16, 28), "R": (1, 16, 4)}),
            "open-external-data": (["N", 3, "H", "W"], [helper.make_node("Conv", ["x", "w"], ["y"])],
                                   {"w": (2, 3, 1, 1)}),
            "open-conv3d": (["N", 1, "D", "H", "W"], [helper.make_node("Conv", ["x", "w"], ["y"])],
                            {"w": (4, 1, 3, 3, 3)}),
            "open-image-conv": (["N", 3, "H", "W"], [helper.make_node("Conv", ["x", "w"], ["y"])],
                                {"w": (2, 3, 1, 1)}),
            # cut at r, of which the model states no shape; a filter of three spatial axes
            "cut-conv3d": ([1, 6, 4], [helper.make_node("Relu", ["x"], ["r"]),
                                       helper.make_node("Conv", ["r", "w"], ["y"])], {"w": (1, 1, 3, 3, 3)}),
            "open-image-window": (["N", 3, "H", "W"], [helper.make_node("Conv", ["x", "w"], ["y"])],
                                  {"w": (2, 3, 1, 300)}),
            # the concatenation's other operand has three axes
            "cut-concat": ([1, 6, 4], [helper.make_node("Relu", ["x"], ["r"]),
                                       helper.make_node("Concat", ["r", "c"], ["y"], axis=1)], {"c": (1, 2, 4)}),
        }[what]
        graph = helper.make_graph(
            nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
            [numpy_helper.from_array(rng.uniform(-1, 1, s).astype(np.float32), n) for n, s in weights.items()])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        path = tmp_path / (what + ".onnx")
        # the weights in a file beside the model, as onnx writes large models
        onnx.save(model, path, save_as_external_data=what == "open-external-data", location="weights.bin",
                  size_threshold=0)
        return str(path)
    if what in ("unsorted", "unsorted-open"):
        # a node listed before the node that gives its input, which onnxruntime runs
        from onnx import TensorProto, helper
        import onnx

        graph = helper.make_graph(
            [helper.make_node("Cast", ["r"], ["ow"], to=TensorProto.FLOAT), helper.make_node("Relu", ["x"], ["r"])],
            "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4] if what == "unsorted" else
                                                [1, "S", 4])],
            [helper.make_tensor_value_info("ow", TensorProto.FLOAT, None)])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "unsorted.onnx")
        return str(tmp_path / "unsorted.onnx")
    if what == "gru-open-sequence":
        # ONNX's own sequence-first layout, the sequence length named but open
        from onnx import TensorProto, helper, numpy_helper
        import onnx

        rng = np.random.default_rng(0)
        weights = {"W": (1, 12, 8), "R": (1, 12, 4), "B": (1, 24), "h0": (1, 1, 4)}
        graph = helper.make_graph(
            [helper.make_node("GRU", ["X", "W", "R", "B", "", "h0"], ["Y", "Yh"], hidden_size=4,
                              linear_before_reset=1)], "g",
            [helper.make_tensor_value_info("X", TensorProto.FLOAT, ["seq", 1, 8])],
            [helper.make_tensor_value_info("Yh", TensorProto.FLOAT, None)],
            [numpy_helper.from_array(rng.uniform(-1, 1, s).astype(np.float32), n) for n, s in weights.items()])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "gru.onnx")
        return str(tmp_path / "gru.onnx")
    if what == "cut-transpose":
        # cut at x, of which the model states no shape, before a Transpose of five axes
        from onnx import TensorProto, helper
        import onnx

        graph = helper.make_graph(
            [helper.make_node("Neg", ["x_pre"], ["x"]), helper.make_node("Transpose", ["x"], ["y"],
                                                                         perm=[0, 1, 2, 4, 3])], "g",
            [helper.make_tensor_value_info("x_pre", TensorProto.FLOAT, None)],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tmp_path / "cut.onnx")
        return str(tmp_path / "cut.onnx")
    if what == "two-outputs":
        from onnx import helper

        return _onnx_model(tmp_path / "two.onnx", [1, 4], outputs=("y", "z"), nodes=[
            helper.make_node("Relu", ["feats"], ["y"]), helper.make_node("Sigmoid", ["feats"], ["z"])])
    if what == "svm-features":
        # the layer named "output" feeds an SVM head
        from onnx import helper

        return _onnx_model(tmp_path / "features.onnx", [1, 7], outputs=("output",),
                           nodes=[helper.make_node("Relu", ["feats"], ["output"])])
    if what == "upper-suffix":
        (tmp_path / "LEG.H5").write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(64))
        return str(tmp_path / "LEG.H5")
    if what == "hub":
        return "https://tfhub.dev/google/some/model/1"
    if what == "copied":
        # the test's folder is also reached as {tmp}/here
        os.symlink(".", tmp_path / "here")
        shutil.copy(EXAMPLE, tmp_path / "m.tflite")
        return str(tmp_path / "m.tflite")
    if what == "copied-nnef":
        shutil.copytree(EXAMPLE_NNEF, tmp_path / "nnef")
        return str(tmp_path / "nnef")
    if what in DAMAGED_ARCHIVES:
        name, data = DAMAGED_ARCHIVES[what]
        (tmp_path / name).write_bytes(data)
        return str(tmp_path / name)
    if what in MISNAMED_ARCHIVES:
        name, mode = MISNAMED_ARCHIVES[what]
        with tarfile.open(tmp_path / name, mode) as tar:
            info = tarfile.TarInfo("saved_model.pb")
            info.size = 4
            tar.addfile(info, io.BytesIO(b"tf.."))
        return str(tmp_path / name)
    if what == "fifo-archive":
        os.mkfifo(tmp_path / "model.tar.gz")
        return str(tmp_path / "model.tar.gz")
    if what == "archive-over-own-graph":
        # the folder the archive is extracted into holds the user's own graph
        (tmp_path / "x").mkdir()
        (tmp_path / "x" / "saved_model.pb").write_bytes(b"mine")
        with tarfile.open(tmp_path / "x.tar", "w") as tar:
            info = tarfile.TarInfo("saved_model.pb")
            info.size = 6
            tar.addfile(info, io.BytesIO(b"theirs"))
        return str(tmp_path / "x.tar")
    if what == "mmdnn-ir":
        return MMDNN
    if what == "mmdnn-ir-by-its-graph":
        pytest.importorskip("tensorflow")  # a .pb file is read as a frozen TensorFlow graph
        for suffix in (".pb", ".npy"):
            shutil.copy(MMDNN + suffix, tmp_path)
        return str(tmp_path / "small_cnn.pb")
    if what == "mmdnn-ir-that-parses-as-a-graph-def":
        pytest.importorskip("tensorflow")
        shutil.copy(os.path.join(os.path.dirname(MMDNN), "add_n.pb"), tmp_path)
        return str(tmp_path / "add_n.pb")
    if what in ("frozen-iterator", "frozen-two-nodes-of-one-name", "frozen-named-without-pb"):
        tf = pytest.importorskip("tensorflow")
        g = tf.Graph()
        with g.as_default():
            if what == "frozen-iterator":
                # a string handle picks the dataset; its batch comes through a placeholder with a default
                ds = tf.compat.v1.data.Dataset.from_tensors(np.zeros((1, 4), np.float32))
                handle = tf.compat.v1.placeholder(tf.string, [], name="handle")
                it = tf.compat.v1.data.Iterator.from_string_handle(handle, tf.compat.v1.data.get_output_types(ds),
                                                                   tf.compat.v1.data.get_output_shapes(ds))
                tf.nn.relu(tf.compat.v1.placeholder_with_default(it.get_next(), [1, 4], name="x"), name="y")
            else:
                tf.nn.relu(tf.compat.v1.placeholder(tf.float32, [1, 4], name="x"), name="y")
        graph = g.as_graph_def()
        if what == "frozen-two-nodes-of-one-name":
            y = graph.node[-1]
            graph.node.add().CopyFrom(y)
        (tmp_path / "frozen.pb").write_bytes(graph.SerializeToString())
        return str(tmp_path / ("frozen" if what == "frozen-named-without-pb" else "frozen.pb"))
    if what == "frozen-noop":
        # y is read by z, and the NoOp done runs after y
        tf = pytest.importorskip("tensorflow")
        g = tf.Graph()
        with g.as_default():
            y = tf.nn.relu(tf.compat.v1.placeholder(tf.float32, [1, 4], name="x"), name="y")
            tf.identity(y, name="z")
            with tf.control_dependencies([y]):
                tf.no_op(name="done")
        (tmp_path / "frozen.pb").write_bytes(g.as_graph_def().SerializeToString())
        return str(tmp_path / "frozen.pb")
    if what == "keras-img":
        # a Keras model whose input layer is img, built with the Keras the converter reads
        tf_keras = pytest.importorskip("tf_keras")
        inp = tf_keras.Input((4,), name="img")
        tf_keras.Model(inp, tf_keras.layers.Dense(3, activation="relu", name="dense")(inp)).save(tmp_path / "k.h5")
        return str(tmp_path / "k.h5")
    if what == "saved-model-img":
        # a SavedModel whose signature takes img and gives score
        tf = pytest.importorskip("tensorflow")
        module = tf.Module()
        module.f = tf.function(lambda img: {"score": tf.nn.relu(img) * 2.0},
                               input_signature=[tf.TensorSpec([1, 4], tf.float32, name="img")], autograph=False)
        tf.saved_model.save(module, str(tmp_path / "sm"), signatures=module.f)
        return str(tmp_path / "sm")
    if what == "archive-graph-without-metagraph":
        pytest.importorskip("tensorflow")
        with tarfile.open(tmp_path / "sm.tar.gz", "w:gz") as tar:
            tar.addfile(tarfile.TarInfo("saved_model.pb"), io.BytesIO(b""))
        return str(tmp_path / "sm.tar.gz")
    if what.startswith("keras-"):
        return _keras_case(tmp_path, what)
    raise KeyError(what)


def _keras_case(tmp_path, what):
    """A Keras file of a command-line case: saved by tf-keras, its configuration edited
    where the case is of one an older Keras or damage wrote."""
    import json

    if what == "keras-format":
        (tmp_path / "m.keras").write_bytes(b"PK\x03\x04keras")  # a zip archive, by its first bytes
        return str(tmp_path / "m.keras")
    pytest.importorskip("tensorflow")
    import h5py
    import tf_keras as keras

    path = str(tmp_path / "m.h5")
    if what == "keras-gru-of-an-older-keras":
        seq = keras.Input((5, 3), name="seq")
        model = keras.Model(seq, keras.layers.GRU(4, reset_after=False, name="gru")(seq))
    elif what == "keras-lambda-code":
        x = keras.Input((4,), name="x")
        model = keras.Model(x, keras.layers.Lambda(lambda t: 2.0 * t, name="twice")(keras.layers.Dense(3)(x)))
    else:
        x = keras.Input((4,), name="x")
        model = keras.Model(x, keras.layers.Dense(2, name="dense")(x))
    model.save(path)
    with h5py.File(path, "r+") as f:
        config = json.loads(f.attrs["model_config"])
        if what == "keras-gru-of-an-older-keras":
            del config["config"]["layers"][1]["config"]["reset_after"]  # it said nothing of it
            text = json.dumps(config)
        elif what == "keras-configuration-a-list":
            text = json.dumps([config])
        elif what == "keras-configuration-nested-deep":
            text = "[" * 100000 + "]" * 100000
        elif what == "keras-weights-announced-not-held":
            config["config"]["layers"][0]["config"]["batch_input_shape"] = [None, 1000000]
            config["config"]["layers"][1]["config"]["units"] = 1000000
            text = json.dumps(config)
        else:
            text = json.dumps(config)
        f.attrs["model_config"] = text
    return path


# Archives whose suffix is right and whose bytes are not: (file name, bytes).
DAMAGED_ARCHIVES = {
    "damaged-not-gzip": ("model.tar.gz", b"text, no gzip data"),  # a zip archive says it is one
    "damaged-not-tar": ("model.tar", b"saved_model.pb" * 64),
    "damaged-gzip-cut-short": ("model.tgz", gzip.compress(b"\0" * 4096)[:20]),
    "damaged-xz-of-no-tar": ("model.tar.xz", lzma.compress(b"saved_model.pb" * 64)),
}
# Tar archives under names the converter does not extract: (file name, tarfile mode).
MISNAMED_ARCHIVES = {
    "tar-named-tflite": ("looks.tflite", "w"),
    "tar-named-onnx": ("looks.onnx", "w"),
    "tar-named-h5": ("looks.h5", "w:gz"),
    "tar-named-zip": ("x.zip", "w:bz2"),
    "tar-without-suffix": ("model", "w:xz"),
}
MISNAMED = ("TarError: {model} is a tar archive, which the converter extracts only under one of the names m.tar, "
            "m.tgz, m.tar.gz, m.tar.bz2 or m.tar.xz (into the folder m beside it); rename it to {tmp}/")
UNREAD = "ValueError: Incorrect model format or file not found (If using SavedModel, please specify directory): "


def _special_outputs(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    os.symlink("/dev/null", tmp_path / "null-link")  # a faulty build replaces the link, not the device
    os.symlink("/proc/1/fd/1", tmp_path / "init-fd")  # as root too, a link this process may not read
    samples = np.zeros((3, 1, 32, 32, 3), np.float32)
    samples[1, 0, 2, 5, 1] = np.nan
    np.save(tmp_path / "nan.npy", samples)
    samples[1, 0, 2, 5, 1] = -np.inf
    np.save(tmp_path / "inf.npy", samples)
    (tmp_path / "labels.txt").write_text("cat\ndog\n")
    (tmp_path / "svm").mkdir()
    for name in cli.SVM_FILES:
        (tmp_path / "svm" / name).write_bytes(b'{"K": 3}' if name == "kld.json" else b"")
    _svm_head(tmp_path / "head5", 5)
    _svm_head(tmp_path / "head7", 7)
    (tmp_path / "idle_plugin.py").write_text("x = 1\n")  # a plug-in module that offers nothing
    with open(tmp_path / "huge-labels.txt", "wb") as f:
        f.truncate(3 << 30)  # sparse: it takes no room on the disk
    # a header that declares petabytes, over 64 bytes of data
    header = "{'descr': '<f4', 'fortran_order': False, 'shape': (1099511627776, 32, 32, 3), }"
    header += " " * (63 - (len(header) + 10) % 64) + "\n"
    (tmp_path / "huge.npy").write_bytes(b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode()
                                        + bytes(64))


NOT_TENSORFLOW = ("{model} is not converted through TensorFlow, and only such models (Keras, SavedModel, frozen "
                  "graph) are quantized while converting")
FIXED_SHAPE = ("the model states every extent of that input, and the default shape fills only extents a model "
               "leaves open")
QUANT_ONLY = "{model} has no quantized (int8 or uint8) layer, and {verb} quantized layers only"
UNWRITABLE_CAST = "ValueError: the model has layer kinds this converter cannot write: cast (layer y)"
# The start of a failure after the converter filled an input's open extents.
FILLED = ("input '{input}' {declared} (converted as {converted}) leaves extents open: give the shape to convert for "
          "with --default-shape, {extents} extents in the model's own axis order that keep the stated ones (the "
          "default shape 1 224 224 3, used without --default-shape, gives 4 extents); as converted: ")
TCONV_FILLED = FILLED.format(input="x", declared="['N', 4, 'T']", converted="[1, 4, 1]", extents=3)
TCONV_WINDOW = ("Conv node '%s': the window of extent 3 along spatial axis 1 is larger than the padded input (1 plus "
                "the padding 0 and 0), so the output extent would be below 1; check \"pads\", \"dilations\" and "
                "\"kernel_shape\"")
UNSUPPORTED_ELU = "the model uses operators this converter does not support: Elu"
UNSUPPORTED_LSTM = "the model uses operators this converter does not support: LSTM; the model output 'y' has no layer"
# (feats as converted, the shape the concatenation states)
TWO_RANKS = ("inputs 'feats' [1, 'frames', 80] (converted as %s) and 'state' [1, 3, 'h', 'w'] (converted as "
             "[1, 3, 224, 224]) leave extents open in 3 and 4 axes, and one --default-shape fills only the inputs of "
             "its own number of extents: state their extents in the model, or convert a part whose inputs one shape "
             "serves, cut with --subgraph-inputs/--subgraph-outputs at the tensors to start from; as converted: "
             "ValueError: layer y (concat) states the output shape %s, but its operand state of shape [1, 3, 224, "
             "224] has 4 axes, not 3; the file would not compute what the model does")

# (model, arguments, exit status, the error line or None, the warnings). {tmp} is the
# test's folder, {model} the model; nothing is written where the command fails.
COMMAND_LINE_CASES = {
    # an output that is not a regular file is refused before converting
    "output-fifo": ("example", ["-o", "{tmp}/fifo"], 1, "cannot write {tmp}/fifo: it is a FIFO, not a regular file; "
                    "choose another output with -o", []),
    # a device of the test's own (never the system's, which a faulty build would replace)
    "output-device": ("example", ["-o", "{tmp}/null"], 1, "cannot write {tmp}/null: it is a character device, not a "
                      "regular file; choose another output with -o", []),
    "output-link-to-device": ("example", ["-o", "{tmp}/null-link"], 1, "cannot write {tmp}/null-link: it is a link "
                              "to a character device, not a regular file; choose another output with -o", []),
    # nothing the command reads is replaced by the output, by whatever path it is named
    "output-is-the-model-through-a-linked-folder": ("copied", ["-o", "{tmp}/here/m.tflite"], 1, "the output "
                                                    "{tmp}/here/m.tflite would overwrite the model; choose another "
                                                    "with -o", []),
    "output-in-the-model-folder": ("copied-nnef", ["-o", "{model}/graph.nnef"], 1, "the output {model}/graph.nnef "
                                   "would replace a file of the model folder {model}; choose another with -o", []),
    "output-is-the-labels": ("example", ["--labels", "{tmp}/labels.txt", "-o", "{tmp}/labels.txt"], 1, "the output "
                             "{tmp}/labels.txt is the file --labels names; choose another with -o", []),
    "output-is-the-memory-map": ("example", ["--save-map", "{tmp}/map.png", "-o", "{tmp}/map.png"], 1, "the output "
                                 "{tmp}/map.png is the file --save-map names; choose another with -o", []),
    # a link to another process's descriptor, which cannot be followed, is named as -o names it
    "save-map-other-process-descriptor": ("example", ["--save-map", "{tmp}/init-fd"], 1, "--save-map {tmp}/init-fd: "
                                          "cannot write {tmp}/init-fd: it is a link to /proc/1/fd/1, an open file "
                                          "descriptor, not a regular file; give another image with --save-map", []),
    "output-other-process-descriptor": ("example", ["-o", "{tmp}/init-fd"], 1, "cannot write {tmp}/init-fd: it is a "
                                        "link to /proc/1/fd/1, an open file descriptor, not a regular file; choose "
                                        "another output with -o", []),
    # the file is the output: standard output shows the progress
    "output-to-standard-output": ("example", ["-o", "-"], 1, "-o -: the converter writes its output to a file and "
                                  "prints its progress on standard output; give the file to write with -o (./- for a "
                                  "file named -)", []),
    "hub-address-without-output": ("hub", [], 1, "{model} is a TensorFlow Hub address, which names no file to write "
                                   "beside it; give the output with -o", []),
    "upper-case-suffix": ("upper-suffix", ["-o", "{tmp}/o.ovm"], 1, "ValueError: Incorrect model format or file not "
                          "found (If using SavedModel, please specify directory): {model} ends in .H5, and suffixes "
                          "are told apart by letter case: only .h5 is read; rename it to {tmp}/LEG.h5", []),
    "samples-nan": ("example", ["--quantize", "--samples", "{tmp}/nan.npy"], 1, "--samples: {tmp}/nan.npy: sample 1 "
                    "holds nan at [0, 2, 5, 1] within it; calibration samples must be finite numbers: replace or drop "
                    "the samples that hold NaN or infinity", []),
    "samples-infinity": ("example", ["--samples", "{tmp}/inf.npy"], 1, "--samples: {tmp}/inf.npy: sample 1 holds "
                         "-inf at [0, 2, 5, 1] within it; calibration samples must be finite numbers: replace or drop "
                         "the samples that hold NaN or infinity", []),
    "samples-declared-huge": ("example", ["--quantize", "--samples", "{tmp}/huge.npy"], 1, "--samples: "
                              "{tmp}/huge.npy is a damaged .npy file: its header declares an array of shape "
                              "(1099511627776, 32, 32, 3) and type float32, 13510798882111488 bytes, but the file "
                              "holds 64 bytes of data", []),
    "quant-tensor-and-channel": ("example", ["--quant-tensor", "--quant-channel"], 1, "--quant-tensor and "
                                 "--quant-channel contradict each other: re-quantize the filters either per tensor or "
                                 "per channel; give one of them", []),
    "save-map-format": ("example", ["--save-map", "{tmp}/map.xyz"], 1, "--save-map {tmp}/map.xyz: Matplotlib cannot "
                        "write .xyz images; give a name ending in {formats}, or a folder for mem_map.png", []),
    # the image would go into the FIFO after the whole conversion
    "labels-huge": ("example", ["--labels", "{tmp}/huge-labels.txt"], 1, "cannot read labels {tmp}/huge-labels.txt: "
                    "it holds 3221225472 bytes, more than the 67108864 a labels file (one class name a line) may hold",
                    []),
    # named before converting, not as "KeyError: L" after it
    "svm-sizes-missing": ("example", ["--svm", "{tmp}/svm"], 1, "--svm {tmp}/svm: kld.json lacks L, D; it gives the "
                          "head's sizes: K (classes), L (support vectors), D (features)", []),
    "save-map-fifo": ("example", ["--save-map", "{tmp}/fifo"], 1, "--save-map {tmp}/fifo: cannot write {tmp}/fifo: "
                      "it is a FIFO, not a regular file; give another image with --save-map", []),
    # the reader's own warning is not printed before the command's line
    "subgraph-unknown": ("example", ["--subgraph-inputs", "nosuch"], 1,
                         "--subgraph-inputs names tensors the model does not have: nosuch; tensors it has: "
                         + EXAMPLE_FROM_INPUTS, []),
    "subgraph-outputs-unknown": ("example", ["--subgraph-outputs", "gone"], 1,
                                 "--subgraph-outputs names tensors the model does not have: gone; tensors it has: "
                                 + EXAMPLE_FROM_OUTPUTS, []),
    "subgraph-unknown-onnx": ("example-onnx", ["--default-shape", "1", "3", "224", "224", "--subgraph-inputs", "nosuch",
                                               "--subgraph-outputs", "gone"], 1,
                              "--subgraph-inputs names tensors the model does not have: nosuch; tensors it has: "
                              "image (an input), conv1, relu1, pooled, flat and 1 more", []),
    # --- names a cut gives: what the model has instead of a name it lacks, a node that gives no tensor, and the
    # names a signature gives its tensors
    "subgraph-unknown-names-a-close-one": ("example-onnx", ["--default-shape", "1", "3", "224", "224",
                                                            "--subgraph-outputs", "pool"], 1,
                                           "--subgraph-outputs names tensors the model does not have: pool; tensors "
                                           "it has: pooled, logits (an output), flat, relu1, conv1 and 1 more", []),
    "subgraph-unknown-keras": ("keras-img", ["--subgraph-outputs", "gone"], 1, "--subgraph-outputs names tensors the "
                               "model does not have: gone; tensors it has: StatefulPartitionedCall:0 (an output), "
                               "serving_default_img:0", []),
    "subgraph-signature-names-keras": ("keras-img", ["--subgraph-inputs", "img", "--subgraph-outputs", "dense"], 0,
                                       None, []),
    "subgraph-unknown-saved-model": ("saved-model-img", ["--subgraph-inputs", "im"], 1, "--subgraph-inputs names "
                                     "tensors the model does not have: im; tensors it has: serving_default_img:0 (an "
                                     "input), Relu, PartitionedCall:0", []),
    # the signature's names stand for the tensors they name
    "subgraph-signature-names-saved-model": ("saved-model-img", ["--subgraph-inputs", "img", "--subgraph-outputs",
                                                                 "score"], 0, None, []),
    "subgraph-outputs-node-of-no-tensor": ("frozen-noop", ["--subgraph-outputs", "done"], 1, "ValueError: "
                                           "--subgraph-outputs names the node 'done', which gives no tensor (the "
                                           "operation NoOp has no output), and a model is converted between tensors: "
                                           "give --subgraph-outputs the tensors it runs after instead ('y')", []),
    "subgraph-inputs-node-of-no-tensor": ("frozen-noop", ["--subgraph-inputs", "done", "--subgraph-outputs", "z"], 1,
                                          "ValueError: --subgraph-inputs names the node 'done', which gives no tensor "
                                          "(the operation NoOp has no output), and a model is converted between "
                                          "tensors: leave it out of --subgraph-inputs", []),
    "subgraph-unknown-frozen": ("frozen-noop", ["--subgraph-inputs", "xs", "--subgraph-outputs", "zz"], 1,
                                "ValueError: --subgraph-inputs names tensors the model does not have: xs; tensors it "
                                "has: x (a placeholder), y, z; --subgraph-outputs names tensors the model does not "
                                "have: zz; tensors it has: z (nothing reads it), y, x", []),
    # open extents are filled as the input is read, so the layers after it compute their shapes from them
    "open-extents": ("open-extents", [], 0, None, []),
    "default-shape-rank": ("open-extents", ["--default-shape", "1", "224", "224", "3"], 0, None, [
        "WARNING: ONNX input 'feats' states the extents [1, -1, 80], and the default shape [1, 224, 224, 3] has 4 "
        "extents, not 3: it is converted as [1, 1, 80], as without a default shape; give a default shape of 3 "
        "extents to choose them"]),
    "default-shape-fits": ("open-extents", ["--default-shape", "1", "7", "80"], 0, None, []),
    # what the model gives nothing to do is said
    "default-shape-fixed-model": ("example", ["--default-shape", "1", "64", "64", "3"], 0, None, [
        "WARNING: --default-shape 1 64 64 3 is not the shape of input 'serving_default_image:0', converted as "
        "[1, 32, 32, 3]: " + FIXED_SHAPE]),
    "default-shape-nnef": ("example-nnef", ["--default-shape", "1", "9", "9", "3"], 0, None, [
        "WARNING: --default-shape 1 9 9 3 is not the shape of input 'image', converted as [1, 32, 32, 3]: "
        + FIXED_SHAPE]),
    # a channels-first NNEF input is compared in the model's axis order, not in the channels-last one it is converted to
    "default-shape-nnef-stated": ("nnef-channels-first", ["--nnef-format", "nchw", "--default-shape", "1", "3", "16",
                                                          "16"], 0, None, [
        "WARNING: --default-shape 1 3 16 16 is not needed: the model states that shape for input 'data', in its own "
        "axis order"]),
    "default-shape-nnef-converted-order": ("nnef-channels-first", ["--nnef-format", "nchw", "--default-shape", "1",
                                                                   "16", "16", "3"], 0, None, [
        "WARNING: --default-shape 1 16 16 3 is not the shape of input 'data', converted as [1, 3, 16, 16]: "
        + FIXED_SHAPE]),
    # an MMdnn IR graph states its inputs' shapes: the option is named as unused, in one warning
    "default-shape-mmdnn-ir": ("mmdnn-ir", ["--default-shape", "1", "9", "9", "3"], 0, None, [
        "WARNING: --default-shape is ignored: an MMdnn IR graph states the shapes of its inputs, and {model} is one"]),
    "default-shape-onnx-taken": ("example-onnx", ["--default-shape", "1", "3", "224", "224"], 0, None, []),
    # a batch given fills an open batch; a default that contradicts the stated extents keeps them, and is
    # warned of
    "default-shape-batch": ("open-batch", ["--default-shape", "2", "50", "155", "3"], 0, None, []),
    "default-shape-batch-contradicted": ("open-batch", ["--default-shape", "1", "3", "50", "155"], 0, None, [
        "WARNING: ONNX input 'feats' states the extents [-1, 50, 155, 3], which the default shape [1, 3, 50, 155] "
        "contradicts: the stated extents are kept, and it is converted as [1, 50, 155, 3], the default filling only "
        "the extents it leaves open"]),
    # an extent with neither a value nor a name is open
    "unnamed-extent": ("unnamed-extent", [], 0, None, []),
    "unnamed-extent-given": ("unnamed-extent", ["--default-shape", "1", "3", "4", "5"], 0, None, []),
    # an open leading extent that is no batch: the default shape given fills it, else the batch substitution,
    # which the line naming X says
    "gru-open-sequence": ("gru-open-sequence", [], 0, None, []),
    "gru-open-sequence-given": ("gru-open-sequence", ["--default-shape", "10", "1", "8"], 0, None, []),
    # a refusal behind a cut input that took the default shape says so, whatever its kind
    "cut-default-shape": ("cut-transpose", ["--subgraph-inputs", "x"], 1, "IndexError: '{model}': Transpose node "
                          "'y': perm has 5 entries for a 4-axis input; the cut input 'x' took the default shape "
                          "[1, 224, 224, 3], as the model states no shape for it: give the shape to convert for with "
                          "--default-shape", []),
    "cut-default-shape-given": ("cut-transpose", ["--subgraph-inputs", "x", "--default-shape", "1", "2", "3", "4",
                                                  "5"], 0, None, []),
    "model-input-type": ("example", ["--model-input-type", "float16"], 0, None, [
        "WARNING: --model-input-type is ignored: it serves ONNX models, TensorFlow Hub models and quantizing "
        "TensorFlow conversions, and {model} is none of these"]),
    "quant-options-float-model": ("example", ["--quant-tensor", "--force-quant-tensor", "--activation-datatype",
                                              "uint8"], 0, None, [
        "WARNING: --quant-tensor, --force-quant-tensor, --activation-datatype are ignored: "
        + QUANT_ONLY.format(model="{model}", verb="they change")]),
    "transpose-conv-filter-datatype-float-model": ("example", ["--transpose-conv-filter-datatype", "uint8"], 0, None, [
        "WARNING: --transpose-conv-filter-datatype is ignored: " + QUANT_ONLY.format(model="{model}",
                                                                                      verb="it changes")]),
    "quant-channel-float-model": ("example", ["--quant-channel"], 0, None, [
        "WARNING: --quant-channel is ignored: " + QUANT_ONLY.format(model="{model}", verb="it changes")]),
    "force-quant-tensor-alone": ("example", ["--force-quant-tensor"], 0, None, [
        "WARNING: --force-quant-tensor is ignored without --quant-tensor: it extends the per-tensor re-quantization "
        "to grouped convolutions",
        "WARNING: --force-quant-tensor is ignored: " + QUANT_ONLY.format(model="{model}", verb="it changes")]),
    # an archive whose suffix is right says what could not be read of it
    "damaged-not-gzip": ("damaged-not-gzip", [], 1, UNREAD + "{model} is a damaged archive: its bytes are not gzip "
                         "data", []),
    "damaged-not-tar": ("damaged-not-tar", [], 1, UNREAD + "{model} is a damaged archive: its bytes are not a tar "
                        "archive", []),
    "damaged-gzip-cut-short": ("damaged-gzip-cut-short", [], 1, UNREAD + "{model} is a damaged archive: its gzip data "
                               "is cut short or damaged (truncated gzip input)", []),
    "damaged-xz-of-no-tar": ("damaged-xz-of-no-tar", [], 1, UNREAD + "{model} is a damaged archive: its xz data holds "
                             "no tar archive", []),
    "damaged-fifo": ("fifo-archive", [], 1, UNREAD + "'{model}' is a FIFO, not a regular file", []),
    # a tar archive is read by its bytes whatever its name, and extracted only under an archive's name
    "tar-named-tflite": ("tar-named-tflite", [], 1, MISNAMED + "looks.tar", []),
    "tar-named-onnx": ("tar-named-onnx", [], 1, MISNAMED + "looks.tar", []),
    "tar-named-h5": ("tar-named-h5", [], 1, MISNAMED + "looks.tar.gz", []),
    "tar-named-zip": ("tar-named-zip", [], 1, MISNAMED + "x.tar.bz2", []),
    "tar-without-suffix": ("tar-without-suffix", [], 1, MISNAMED + "model.tar.xz", []),
    # an extraction never replaces a file of the user's: refused before anything is written
    "archive-over-own-graph": ("archive-over-own-graph", [], 1, "ExtractError: cannot extract {tmp}/x.tar: "
                               "{tmp}/x/saved_model.pb is already there, not as an earlier extraction left it, and an "
                               "extraction replaces nothing else; move it out of {tmp}/x, or move the archive to "
                               "another folder and convert it there", []),
    "output-in-the-archives-folder": ("archive-over-own-graph", ["-o", "{tmp}/x/out.ovm"], 1, "the output "
                                      "{tmp}/x/out.ovm would be written into {tmp}/x, the folder the archive {model} "
                                      "is extracted into; choose another with -o", []),
    "output-is-the-archives-folder": ("archive-graph-without-metagraph", ["-o", "{tmp}/sm"], 1, "the output "
                                      "{tmp}/sm is the folder the archive {model} is extracted into; choose another "
                                      "with -o", []),
    # and the lock file beside that folder: a file written there would refuse every later conversion
    "output-is-the-archives-lock-file": ("archive-over-own-graph", ["-o", "{tmp}/.x.orvane_ovm-lock"], 1, "the "
                                         "output {tmp}/.x.orvane_ovm-lock is the lock file conversions of the "
                                         "archive {model} take turns by, beside the folder it is extracted into; "
                                         "choose another with -o", []),
    # so is the memory-map image, as a file or in a folder
    "save-map-in-the-archives-folder": ("archive-over-own-graph", ["--save-map", "{tmp}/x/map.png"], 1, "--save-map "
                                        "{tmp}/x/map.png: the image would be written into {tmp}/x, the folder the "
                                        "archive {model} is extracted into; give another image with --save-map", []),
    "save-map-folder-is-the-archives": ("archive-over-own-graph", ["--save-map", "{tmp}/x"], 1, "--save-map {tmp}/x: "
                                        "the image would be written into {tmp}/x, the folder the archive {model} is "
                                        "extracted into; give another image with --save-map", []),
    "save-map-is-the-archives-folder": ("archive-graph-without-metagraph", ["--save-map", "{tmp}/sm"], 1, "--save-map "
                                        "{tmp}/sm: the image is the folder the archive {model} is extracted into; give "
                                        "another image with --save-map", []),
    # one name for two inputs or outputs would make them one in the file
    "input-names-twice": ("open-extents", ["--default-shape", "1", "7", "80", "--input-names", "a", "a"], 1,
                          "--input-names gives the name a more than once; give each input a name of its own", []),
    "output-names-twice": ("two-outputs", ["--output-names", "q", "q"], 1,
                           "--output-names gives the name q more than once; give each output a name of its own", []),
    # a cut at one tensor twice: refused before any reader (or TensorFlow's converter) sees it
    "subgraph-inputs-twice": ("example", ["--subgraph-inputs", "serving_default_image:0", "serving_default_image:0"], 1,
                              "--subgraph-inputs gives the name serving_default_image:0 more than once; name each "
                              "tensor once", []),
    "subgraph-outputs-twice-onnx": ("two-outputs", ["--subgraph-outputs", "y", "z", "y", "z"], 1,
                                    "--subgraph-outputs gives the names y, z more than once; name each tensor once",
                                    []),
    "input-and-output-name-shared": ("example", ["--input-names", "a", "--output-names", "a"], 1,
                                     "--input-names and --output-names both give the name a, to the input "
                                     "serving_default_image:0 and the output StatefulPartitionedCall_1:0; give each "
                                     "a name of its own", []),
    # the SVM head reads the layer "output", with as many elements as its support vectors have features
    "svm-without-output-layer": ("example", ["--svm", "{tmp}/head5"], 1, "KeyError: the SVM head reads the layer "
                                 "named 'output', and the model has none (its outputs are StatefulPartitionedCall_1:0)"
                                 "; name the layer whose features the head classifies 'output' in the model", []),
    "svm-features": ("svm-features", ["--svm", "{tmp}/head5"], 1, "ValueError: the SVM head {tmp}/head5 classifies 5 "
                     "features (D in its kld.json; its support vectors are [L, D]), but the layer 'output' that feeds "
                     "it holds 7 elements (shape [1, 7]); give the head made for this model's output", []),
    "svm-features-fit": ("svm-features", ["--svm", "{tmp}/head7"], 0, None, []),
    # a path through a file names the file
    "output-under-a-file": ("example", ["-o", "{tmp}/labels.txt/out.ovm"], 1, "cannot write {tmp}/labels.txt/out.ovm: "
                            "{tmp}/labels.txt is a file, not a directory", []),
    "save-map-under-a-file": ("example", ["--save-map", "{tmp}/labels.txt/map.png"], 1, "--save-map "
                              "{tmp}/labels.txt/map.png: {tmp}/labels.txt is a file, not a directory", []),
    # a name ending in a separator names a folder, which must be one
    "save-map-folder-that-is-a-file": ("example", ["--save-map", "{tmp}/labels.txt/"], 1, "--save-map "
                                       "{tmp}/labels.txt/: {tmp}/labels.txt is a file, not a directory", []),
    "save-map-missing-folder": ("example", ["--save-map", "{tmp}/maps/"], 1, "--save-map {tmp}/maps/: directory "
                                "{tmp}/maps does not exist", []),
    "svm-file-as-a-folder": ("example", ["--svm", "{tmp}/labels.txt/"], 1, "--svm {tmp}/labels.txt/: it is a file, "
                             "not the folder of an SVM head (%s)" % SVM_FILES, []),
    "svm-file": ("example", ["--svm", "{tmp}/labels.txt"], 1, "--svm {tmp}/labels.txt: it is a file, not the folder "
                 "of an SVM head (%s)" % SVM_FILES, []),
    # plug-ins are modules by their import names, and say when they give nothing
    "user-ops-path": ("example", ["--user-ops", "{tmp}/idle_plugin.py"], 1, "--user-ops takes the import name of a "
                      "plug-in module, not a path: to use {tmp}/idle_plugin.py, give --user-ops idle_plugin and put "
                      "its folder {tmp} on PYTHONPATH", []),
    # a file name is no import name: importing it would run the module, then look for "py" in it
    "user-ops-file-name": ("example", ["--user-ops", "idle_plugin.py"], 1, "--user-ops takes the import name of a "
                           "plug-in module, not a path: give --user-ops idle_plugin, with the folder that holds "
                           "idle_plugin.py on PYTHONPATH", []),
    "user-ops-offers-nothing": ("example", ["--user-ops", "idle_plugin"], 0, None, [
        "WARNING: --user-ops idle_plugin is ignored: it contributes no handler, as it offers no OrvaneExporter (for "
        "the writer)"]),
    "user-ops-offers-nothing-nnef": ("example-nnef", ["--user-ops", "idle_plugin"], 0, None, [
        "WARNING: --user-ops idle_plugin is ignored: it contributes no handler, as it offers no NNEFImporter (for the "
        "reader) and no OrvaneExporter (for the writer)"]),
    # a layer kind the writer has no form for is refused alone: no shape converted for changes it
    "open-extents-unwritable-layer": ("open-cast", [], 1, UNWRITABLE_CAST, ["WARNING: unsupported op cast"]),
    # a failure after the converter filled open extents names the fill first, in the reader as in the writer
    "open-gru-filled": ("open-gru", [], 1, FILLED.format(input="x", declared="['T', 'F']", converted="[1, 1]",
                                                            extents=2) +
                        "ValueError: '{model}': GRU node 'y': X has input width 1, but W expects 24", []),
    "open-gru-given": ("open-gru", ["--default-shape", "5", "24"], 0, None, []),
    "open-temporal-conv-filled": ("open-temporal-conv", [], 1, TCONV_FILLED + "ValueError: '{model}': " + TCONV_WINDOW
                                  % "c", []),
    "open-temporal-conv-given": ("open-temporal-conv", ["--default-shape", "1", "4", "16"], 0, None, []),
    # the operators the converter does not support come before a failure after a fill
    "open-temporal-conv-elu": ("open-temporal-conv-elu", [], 1, TCONV_FILLED + "ValueError: '{model}': "
                               + UNSUPPORTED_ELU + "; " + TCONV_WINDOW % "c", []),
    "open-temporal-conv-elu-first": ("open-temporal-conv-elu-first", [], 1, TCONV_FILLED + "ValueError: '{model}': "
                                     + UNSUPPORTED_ELU + "; " + TCONV_WINDOW % "c", []),
    "open-temporal-conv-elu-given": ("open-temporal-conv-elu", ["--default-shape", "1", "4", "16"], 1,
                                     "ValueError: " + UNSUPPORTED_ELU + "; the model output 'y' has no layer", []),
    "open-image-unwritable-layer": ("open-image-conv-cast", [], 1, UNWRITABLE_CAST, ["WARNING: unsupported op cast"]),
    "open-image-given-unwritable-layer": ("open-image-conv-cast", ["--default-shape", "1", "3", "8", "8"], 1,
                                          UNWRITABLE_CAST, ["WARNING: unsupported op cast"]),
    # a default given that fills the input, read in the other layout to keep its channels, is no cause to name
    "open-image-too-large": ("open-image", ["--default-shape", "1", "30000", "30000", "3"], 1, "ValueError: layer "
                             "feats (external): its output of shape [1, 3, 30000, 30000] and type float32 would be "
                             "larger than the 2 GiB one layer can hold; check the input shape and the extents the "
                             "model gives this layer", []),
    "default-shape-fits-unwritable-layer": ("open-cast", ["--default-shape", "1", "6", "4"], 1, UNWRITABLE_CAST,
                                            ["WARNING: unsupported op cast"]),
    # inputs that state different extents: each keeps its own, the default fills the rest, and where it
    # contradicts one, that one is warned of
    "open-inputs-disagree-default": ("two-open-inputs", [], 0, None, []),
    **{"open-inputs-disagree-" + "-".join(given): (
        "two-open-inputs", ["--default-shape", *given], 0, None, [
            "WARNING: ONNX input '%s' states the extents %s, which the default shape [%s] contradicts: the stated "
            "extents are kept, and it is converted as %s, the default filling only the extents it leaves open"
            % (name, stated, ", ".join(given), converted)])
        for given, name, stated, converted in (
            (["1", "2", "224", "224"], "feature", "[1, 32, -1, -1]", "[1, 32, 224, 224]"),
            (["1", "32", "224", "224"], "y", "[1, 2, -1, -1]", "[1, 2, 224, 224]"),
            # a given shape is read in the model's own axis order, small extents or not
            (["1", "32", "8", "8"], "y", "[1, 2, -1, -1]", "[1, 2, 8, 8]"))},
    # inputs of two ranks: the default fills those of its own, the others are converted as without it
    "open-inputs-of-two-ranks": ("open-ranks", ["--default-shape", "1", "224", "224", "3"], 1,
                                 TWO_RANKS % ("[1, 1, 80]", "[1, 4, 80]"), [
        "WARNING: ONNX input 'feats' states the extents [1, -1, 80], and the default shape [1, 224, 224, 3] has 4 "
        "extents, not 3: it is converted as [1, 1, 80], as without a default shape; give a default shape of 3 extents "
        "to choose them"]),
    "open-inputs-of-two-ranks-built-in": ("open-ranks", [], 1, TWO_RANKS % ("[1, 1, 80]", "[1, 4, 80]"), []),
    "open-inputs-of-two-ranks-given": ("open-ranks", ["--default-shape", "1", "7", "80"], 1,
                                       TWO_RANKS % ("[1, 7, 80]", "[1, 10, 80]"), [
        "WARNING: ONNX input 'state' states the extents [1, 3, -1, -1], and the default shape [1, 7, 80] has 3 "
        "extents, not 4: it is converted as [1, 3, 224, 224], as without a default shape; give a default shape of 4 "
        "extents to choose them"]),
    # a cut input takes the five extents the model states; giving those is no mismatch
    # and so is one behind a cut input that took the default shape
    "cut-unstated-unwritable-layer": ("cut-cast", ["--subgraph-inputs", "r"], 1, UNWRITABLE_CAST,
                                      ["WARNING: unsupported op cast"]),
    # issue 66: a cause that no input shape changes is told alone, though the converter filled open extents
    # (the fill is named first only where the failure is in a shape the fill chose: open-gru-filled)
    "open-lstm": ("open-lstm", [], 1, "ValueError: " + UNSUPPORTED_LSTM, []),
    "open-lstm-given": ("open-lstm", ["--default-shape", "1", "10", "28"], 1, "ValueError: " + UNSUPPORTED_LSTM, []),
    "open-external-data": ("open-external-data", [], 1, "ValueError: '{model}': initializer 'w' keeps its values in "
                           "an external data file, which the reader does not read", []),
    "open-conv3d": ("open-conv3d", [], 1, "ValueError: '{model}': Unable to handle, 5-dim layer w, please trim the "
                    "model before this node.", []),
    "open-input-format-nhwc": ("open-image-conv", ["--onnx-input-format", "nhwc"], 1, "ValueError: '{model}': Conv "
                               "node 'y': its input 'x' of shape [1, 3, 224, 224] is NCHW data to this node (3 "
                               "channels, as the filter [2, 3, 1, 1] expects), but the input format \"nhwc\" declares "
                               "that model input NHWC, so the file would read its last extent, 224, as the channels; "
                               "convert with the input format \"nchw\", or give the model a Transpose to NCHW after "
                               "that input", []),
    "open-input-format-nchw": ("open-image-conv", ["--onnx-input-format", "nchw"], 0, None, []),
    # a failure in the shape the converter chose names that shape first; the input in the model's own axis
    # order, though the file holds it channels last
    "open-image-window-filled": ("open-image-window", [], 1, FILLED.format(
        input="x", declared="['N', 3, 'H', 'W']", converted="[1, 3, 224, 224]", extents=4) + "ValueError: '{model}': "
                                 "Conv node 'y': the window of extent 300 along spatial axis 1 is larger than the "
                                 "padded input (224 plus the padding 0 and 0), so the output extent would be below 1; "
                                 "check \"pads\", \"dilations\" and \"kernel_shape\"", []),
    "cut-unstated-concat": ("cut-concat", ["--subgraph-inputs", "r"], 1, "cut input 'r' took the default shape 1 224 "
                            "224 3, used without --default-shape, as the model states no shape for it: give the shape "
                            "to convert for with --default-shape; as converted: ValueError: layer y (concat) states "
                            "the output shape [1, 226, 224, 3], but its operand c of shape [1, 2, 4] has 3 axes, not "
                            "4; the file would not compute what the model does", []),
    # nor is a cut input that took the default shape named after a cause no shape changes
    "cut-unstated-conv3d": ("cut-conv3d", ["--subgraph-inputs", "r"], 1, "ValueError: '{model}': Conv node 'y': the "
                            "filter has 5 dimensions; only four-dimensional (two spatial axes) operands are "
                            "supported", []),
    # nodes stored out of topological order are named so, with the node that gives the input
    **{case: (case, [], 1, "ValueError: '{model}': Cast node 'ow': input 'r' is given by a later node, the Relu "
                           "node 'r' (node 2; this is node 1): the model's nodes are out of order, and the converter "
                           "reads them in their stored order, which ONNX requires to be topological; store each node "
                           "after the nodes that give its inputs", []) for case in ("unsorted", "unsorted-open")},
    # a name of 100,000 characters is cut in the middle in the core's messages too
    "long-layer-name-unwritable": ("long-name-cast", [], 1, "ValueError: the model has layer kinds this converter "
                                   "cannot write: cast (layer %s...%s)" % ("n" * 160, "n" * 80),
                                   ["WARNING: unsupported op cast"]),
    "cut-five-axes-given": ("cut-five-axes", ["--subgraph-inputs", "x", "--default-shape", "1", "2", "3", "4", "5"], 0,
                            None, []),
    # what TensorFlow cannot read is named with its cause
    "frozen-graph-is-mmdnn-ir": ("mmdnn-ir-by-its-graph", [], 1, "DecodeError: {model} is no TensorFlow GraphDef (Error "
                                 "parsing message), which a frozen graph's .pb file holds; an MMdnn IR model is given "
                                 "by its path prefix ({tmp}/small_cnn for small_cnn.pb and small_cnn.npy) or by its "
                                 "folder, not by its .pb file", []),
    # one that parses as a GraphDef too: it has no placeholder, and is named for what it is
    "frozen-graph-is-mmdnn-ir-that-parses": ("mmdnn-ir-that-parses-as-a-graph-def", [], 1, "ValueError: {model} holds "
                                             "an MMdnn IR graph, not a frozen TensorFlow graph; an MMdnn IR model is "
                                             "given by its path prefix ({tmp}/add_n for add_n.pb and add_n.npy) or by "
                                             "its folder, not by its .pb file", []),
    # a frozen graph fed through a dataset's string handle: no tensor input, and the one to cut at is named
    "frozen-graph-of-a-string-handle": ("frozen-iterator", [], 1, "ValueError: the frozen graph {model} has no "
                                        "placeholder of a tensor ('handle' is a placeholder of type string, which is "
                                        "no tensor a model takes as an input): a frozen graph is converted from its "
                                        "placeholders to the nodes nothing reads where --subgraph-inputs/"
                                        "--subgraph-outputs names no others; give --subgraph-inputs, the tensors to "
                                        "convert from (its placeholders with a default: 'x')", []),
    "frozen-graph-of-a-string-handle-cut": ("frozen-iterator", ["--subgraph-inputs", "x", "--subgraph-outputs", "y"],
                                            0, None, []),
    "frozen-graph-of-two-nodes-of-one-name": ("frozen-two-nodes-of-one-name", ["--quantize"], 1, "ValueError: the "
                                              "frozen graph {model} is damaged: it gives the node name 'y' to more "
                                              "than one node, and a TensorFlow graph names each node once; write the "
                                              "graph anew from the model", []),
    # named without its .pb, it is taken for an MMdnn IR path prefix, whose reader reads none of its attributes
    "frozen-graph-named-without-pb": ("frozen-named-without-pb", [], 1, "ValueError: {model}.pb reads as a frozen "
                                      "TensorFlow graph, not an MMdnn IR graph, and a name without .pb is taken for "
                                      "an MMdnn IR path prefix: give its name with .pb, {model}.pb", []),
    "archive-graph-without-metagraph": ("archive-graph-without-metagraph", [], 1, "ValueError: '{tmp}/sm/saved_model.pb' "
                                        "holds no MetaGraph (the graph and signatures a SavedModel is loaded from): the "
                                        "file is damaged or no SavedModel; save the model again (extracted from the "
                                        "archive {model})", []),
    # a Keras model's failure names the file and what to do, where something can be done
    "keras-format": ("keras-format", [], 1, "ValueError: Incorrect model format or file not found (If using "
                     "SavedModel, please specify directory): {model} is a Keras file of the .keras format, which is "
                     "not read: Keras models are read from .h5 or .hdf5 files and SavedModel folders; load it with the "
                     "Keras that saved it (keras.models.load_model), write it to a .tflite file with "
                     "tf.lite.TFLiteConverter.from_keras_model(model).convert() and convert that file", []),
    "keras-gru-of-an-older-keras": ("keras-gru-of-an-older-keras", [], 1, "ValueError: {model} holds a GRU layer "
                                    "('gru') saved by an older Keras: its weights are those of GRU(reset_after=False), "
                                    "and its configuration, which does not say reset_after, reads as "
                                    "GRU(reset_after=True) here; set \"reset_after\": false in the layer's "
                                    "configuration, or save the model again with reset_after=False given", []),
    "keras-configuration-a-list": ("keras-configuration-a-list", [], 1, "TypeError: {model} holds a Keras model "
                                   "configuration that is a list, where Keras reads a dictionary (the model's class "
                                   "and configuration): the file is damaged or holds no Keras model; save the model "
                                   "again", []),
    "keras-configuration-nested-deep": ("keras-configuration-nested-deep", [], 1, "RecursionError: {model} holds a "
                                        "Keras model configuration nested deeper than Keras reads (maximum recursion "
                                        "depth exceeded while decoding a JSON array from a unicode string): no Keras "
                                        "saves one so; the file is damaged, save the model again", []),
    "keras-weights-announced-not-held": ("keras-weights-announced-not-held", [], 1, "ResourceExhaustedError: memory "
                                         "ran out while Keras built the model of {model}: a tensor of shape [1000000, "
                                         "1000000] (float) takes more memory than is free here; the file is smaller "
                                         "than that one tensor's 4000000000000 bytes: its configuration announces "
                                         "weights it cannot hold, so it is damaged; save the model again", []),
    "keras-lambda-code": ("keras-lambda-code", [], 1, "ValueError: {model} holds Python code in layer 'twice' "
                          "(Lambda): Keras stores the layer's function in the file as compiled Python code, and "
                          "loading the model would run it; this converter runs no code from a model: rebuild the "
                          "layer from Keras's own layers and save the model again, or, in your own trusted code, "
                          "write the model to a .tflite file with "
                          "tf.lite.TFLiteConverter.from_keras_model(model).convert() and convert that file", []),
}


@pytest.mark.parametrize("case", list(COMMAND_LINE_CASES))
def test_command_line_cases(tmp_path, capsys, monkeypatch, case):
    what, args, status, error, warnings = COMMAND_LINE_CASES[case]
    pytest.importorskip("onnx")
    _special_outputs(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))  # where plug-in modules are found
    # Another test module may have set TensorFlow's log level before the bridge first
    # looked: these rows see the converter as a user who did not ask for the log.
    from orvane_ovm import tf_bridge

    monkeypatch.setattr(tf_bridge, "_user_wants_log", False)
    if case == "output-to-standard-output":
        monkeypatch.chdir(tmp_path)  # a file named "-" lands where the listing below sees it
    if case == "output-device":
        import stat

        try:
            os.mknod(tmp_path / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs root")
    model = _made(tmp_path, what)
    fill = {"tmp": tmp_path, "model": model}
    if "--save-map" in args:
        from matplotlib.backend_bases import FigureCanvasBase

        fill["formats"] = ".%s" % ", .".join(sorted(FigureCanvasBase.get_supported_filetypes()))
    args = [a.format(**fill) for a in args]
    if "-o" not in args:
        args += ["-o", str(tmp_path / "out.ovm")] if what != "hub" else []
    before = sorted(os.listdir(tmp_path))
    assert cli.main([model, *args]) == status
    captured = capsys.readouterr()
    assert captured.err == ("" if error is None else "ovm-convert: error: %s\n" % error.format(**fill))
    assert [l for l in captured.out.splitlines() if l.startswith("WARNING")] == [w.format(**fill) for w in warnings]
    if status:
        assert sorted(os.listdir(tmp_path)) == before
    else:
        assert captured.out.splitlines()[-1] == "Wrote %s" % (tmp_path / "out.ovm")


@pytest.mark.parametrize("model, output", [
    ("m.tflite", "m.ovm"), ("models/m.v2.onnx", "models/m.v2.ovm"), ("graph/", "graph.ovm"),
    # every suffix of an archive goes, as the archive's extraction folder is named
    ("m.tar", "m.ovm"), ("m.tar.gz", "m.ovm"), ("m.tgz", "m.ovm"), ("m.tar.xz", "m.ovm"), ("m.tar.bz2", "m.ovm"),
    ("in/m.v2.tar.gz", "in/m.v2.ovm"),
    # a folder named "." or ".." is named after itself, beside itself
    (".", "{tmp}/a/b.ovm"), ("./", "{tmp}/a/b.ovm"), ("..", "{tmp}/a.ovm"), ("c/..", "{tmp}/a/b.ovm"),
])
def test_default_output_is_named_after_the_model(tmp_path, monkeypatch, model, output):
    (tmp_path / "a" / "b" / "c").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "a" / "b")
    assert cli._default_output(model) == output.format(tmp=tmp_path)


def test_current_folder_is_written_beside_itself(tmp_path, monkeypatch, capsys):
    shutil.copytree(EXAMPLE_NNEF, tmp_path / "net")
    monkeypatch.chdir(tmp_path / "net")
    assert cli.main(["."]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "Wrote %s" % (tmp_path / "net.ovm")
    assert sorted(os.listdir(tmp_path / "net")) == sorted(os.listdir(EXAMPLE_NNEF))
    assert decode_model((tmp_path / "net.ovm").read_bytes())["name"] == "net"


def test_num_samples_above_the_samples_given_is_warned_about(fake_model, tmp_path, capsys):
    model, built = fake_model
    samples = tmp_path / "s.npy"
    np.save(samples, np.zeros((4, 3), np.float32))
    frozen = tmp_path / "net.pb"
    os.replace(model, frozen)
    assert cli.main([str(frozen), "--no-mem-map", "--quantize", "--samples", str(samples), "--num-samples", "9"]) == 0
    assert capsys.readouterr().out.splitlines()[0] == (
        "WARNING: --num-samples 9 is more than the 4 samples of %s: all 4 are used" % samples)
    assert cli.main([str(frozen), "--no-mem-map", "--quantize", "--samples", str(samples), "--num-samples", "4"]) == 0
    assert "WARNING" not in capsys.readouterr().out


def test_calibration_samples_must_be_finite():
    from orvane.calibration import Dataset

    samples = np.ones((3, 1, 4), np.float32)
    samples[2, 0, 3] = np.inf
    assert len(list(Dataset(samples, [1, 4], "none", 2, np.float32).generator()())) == 2  # only the first two
    with pytest.raises(ValueError) as e:
        Dataset(samples, [1, 4], "none", 3, np.float32).generator()
    assert str(e.value) == ("calibration sample 2 holds inf at [0, 3] within it; calibration samples must be "
                            "finite numbers")


# Runs a command and prints its exit status and the peak memory of its process (KiB), its own children included.
PEAK_MEMORY = """
import resource, subprocess, sys
proc = subprocess.run(sys.argv[1:], capture_output=True, text=True)
print(proc.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.stdout.write(proc.stderr)
"""


def test_a_large_samples_file_takes_the_memory_of_the_samples_taken(tmp_path):
    # 2 GiB of samples, of which 4 are taken: the file is mapped, and only those are read. (The file is sparse: it
    # takes no disk, and reading it whole would take the memory all the same.)
    tf = pytest.importorskip("tensorflow")
    g = tf.Graph()
    with g.as_default():
        tf.nn.relu(tf.compat.v1.placeholder(tf.float32, [1, 4], name="x"), name="y")
    model = tmp_path / "net.pb"
    model.write_bytes(g.as_graph_def().SerializeToString())
    taken = np.random.default_rng(0).uniform(-1, 1, (4, 1, 4)).astype(np.float32)
    np.save(tmp_path / "small.npy", taken)
    count = 2 ** 31 // taken[0].nbytes
    with open(tmp_path / "big.npy", "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "<f4", "fortran_order": False, "shape": (count, 1, 4)})
        f.write(taken.tobytes())
        f.truncate(f.tell() - taken.nbytes + count * taken[0].nbytes)
    peaks = {}
    for samples in ("small", "big"):
        (tmp_path / samples).mkdir()  # the file holds its own name
        proc = subprocess.run([sys.executable, "-c", PEAK_MEMORY, sys.executable, "-m", "orvane_ovm.cli", str(model),
                               "-o", str(tmp_path / samples / "net.ovm"), "--quantize", "--subgraph-inputs", "x",
                               "--subgraph-outputs", "y", "--samples", str(tmp_path / (samples + ".npy")),
                               "--num-samples", "4"], capture_output=True, text=True, timeout=600)
        status, peaks[samples] = map(int, proc.stdout.split()[:2])
        assert status == 0, proc.stdout
    assert (tmp_path / "big" / "net.ovm").read_bytes() == (tmp_path / "small" / "net.ovm").read_bytes()
    assert peaks["big"] - peaks["small"] < 256 * 1024, peaks


@pytest.mark.parametrize("option, name", [
    ("-o", "m" * 251 + ".ovm"),
    ("-o", "\u00e9" * 125 + ".ovm"),  # 254 bytes of UTF-8 in 129 characters
    ("--save-map", "m" * 251 + ".png"),
], ids=["output-255-bytes", "output-254-bytes-of-utf-8", "save-map-255-bytes"])
def test_a_name_the_file_system_takes_is_written_under_that_name(tmp_path, capsys, option, name):
    # The file is written beside under a temporary name first: that name must fit too.
    assert len(os.fsencode(name)) <= os.pathconf(tmp_path, "PC_NAME_MAX")
    out = str(tmp_path / name) if option == "-o" else str(tmp_path / "out.ovm")
    args = ["--save-map", str(tmp_path / name)] if option == "--save-map" else []
    assert cli.main([EXAMPLE, "-o", out, *args]) == 0, capsys.readouterr().err
    assert capsys.readouterr().out.splitlines()[-1] == "Wrote %s" % out
    assert sorted(os.listdir(tmp_path)) == sorted({name, os.path.basename(out)})


@pytest.mark.parametrize("kind, mode, kept", [("file", 0o640, 0o640), ("link", 0o640, 0o640),
                                               # the new file is the converting user's: no set-id or sticky bit
                                               # of the old owner's passes on to it
                                               ("file", 0o6755, 0o755), ("file", 0o1644, 0o644)],
                         ids=["file", "link", "set-id", "sticky"])
def test_replaced_output_keeps_its_mode(tmp_path, kind, mode, kept):
    old = tmp_path / "old.ovm"
    old.write_bytes(b"previous")
    os.chmod(old, mode)
    out = old
    if kind == "link":
        out = tmp_path / "link.ovm"
        os.symlink(old, out)
    assert cli.main([EXAMPLE, "-o", str(out)]) == 0
    assert not os.path.islink(out) and os.stat(out).st_mode & 0o7777 == kept
    assert decode_model(out.read_bytes())["layers"]
    if kind == "link":
        assert old.read_bytes() == b"previous"  # the link is replaced, not what it names


def test_fifo_made_while_converting_is_not_replaced(fake_model, tmp_path, capsys, monkeypatch):
    model, built = fake_model
    out = tmp_path / "out.ovm"
    real_write = cli._write_atomically

    def write(path, data):
        os.mkfifo(path)
        return real_write(path, data)

    monkeypatch.setattr(cli, "_write_atomically", write)
    assert cli.main([str(model), "--no-mem-map", "-o", str(out)]) == 1
    assert capsys.readouterr().err == ("ovm-convert: error: cannot write %s: it is a FIFO, not a regular file; "
                                       "choose another output with -o\n" % out)
    assert sorted(os.listdir(tmp_path)) == ["net.tflite", "out.ovm"] and not os.path.isfile(out)


# The child sends itself the signal once the new output is in place: while the
# rename returns, or once main() has returned and the process is ending.
SIGNAL_AFTER_THE_OUTPUT = """
import os, signal, sys
from orvane_ovm import cli
name, when = sys.argv[1], sys.argv[2]
real_replace = os.replace
def replace(a, b):
    real_replace(a, b)
    if when == "rename":
        os.kill(os.getpid(), getattr(signal, name))
os.replace = replace
sys.argv[1:3] = []
status = cli.main()
if when == "exit":
    os.kill(os.getpid(), getattr(signal, name))
sys.exit(status)
"""


@pytest.mark.parametrize("when", ["rename", "exit"])
@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_signal_after_the_output_is_in_place_is_a_success(tmp_path, name, when):
    out = tmp_path / "out.ovm"
    out.write_bytes(b"previous")
    proc = subprocess.run([sys.executable, "-c", SIGNAL_AFTER_THE_OUTPUT, name, when, EXAMPLE, "-o", str(out)],
                          capture_output=True, text=True, timeout=300, preexec_fn=as_from_a_terminal())
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines()[-1] == "Wrote %s" % out
    assert os.listdir(tmp_path) == ["out.ovm"] and decode_model(out.read_bytes())["layers"]


def test_keras_batch_of_the_default_shape_is_written_or_warned_about(tmp_path, capsys):
    # Where the converted model leaves the batch open, the default shape given fills it; where it states it (as
    # TensorFlow's converter does for some Keras releases), a warning says the batch given is not used.
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    tf = pytest.importorskip("tensorflow")
    inp = tf.keras.Input((6, 5, 3), name="image")
    out = tf.keras.layers.Dense(2)(tf.keras.layers.GlobalAveragePooling2D()(inp))
    model = tmp_path / "net.h5"
    tf.keras.Model(inp, out).save(model)
    capsys.readouterr()
    assert cli.main([str(model), "-o", str(tmp_path / "net.ovm"), "--default-shape", "2", "6", "5", "3"]) == 0
    warnings = [l for l in capsys.readouterr().out.splitlines() if l.startswith("WARNING: --")]
    model = decode_model((tmp_path / "net.ovm").read_bytes())
    shapes = [[int(n) for n in model["layers"][i]["shape"]] for i in model["inputs"]]
    assert (shapes, warnings) in (([[2, 6, 5, 3]], []), ([[1, 6, 5, 3]], [
        "WARNING: --default-shape 2 6 5 3 is not the shape of input 'serving_default_image:0', converted as "
        "[1, 6, 5, 3]: " + FIXED_SHAPE]))
