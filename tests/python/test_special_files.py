"""Only regular files are read: a FIFO or a device named as a model, a weight file, a
label file or a sample file is refused with its path and what it is, instead of
blocking on the open or reading without end. The reads run in a child process, so a
read that blocks fails the test by its time limit instead of stopping the run."""

import json
import os
import shutil
import subprocess
import sys
import tarfile

import pytest

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")

CHILD = r"""
import json, sys
from orvane_ovm.optimizer import OrvaneOptimizer

def model(path):
    OrvaneOptimizer(path)

def quantized_graph(path):
    OrvaneOptimizer(path, quantize=True, subgraph_names=[["input"], ["output"]])

def nnef(path):
    from orvane_ovm.nnef_frontend import NNEFImporter
    NNEFImporter(path, "nhwc")

def labels(path):
    from orvane_ovm import cli
    cli._read_labels(path)

def samples(path):
    from orvane.calibration import Dataset
    Dataset(path, [1, 2], "unsigned", 1, "float32")._raw()

def mmdnn_weights(path):
    from orvane_ovm._safe_weights import load_weights
    load_weights(path)

def mmdnn(path):
    from orvane_ovm.mmdnn_frontend import MMdnnImporter
    MMdnnImporter(path)

for kind, path in json.loads(sys.argv[1]):
    try:
        globals()[kind](path)
        print(json.dumps(["ok", ""]), flush=True)
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]), flush=True)
"""


def run_child(cases):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], capture_output=True, text=True,
                              timeout=120, env=env, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        pytest.fail("a read blocked: %d of %d cases finished\n%s" % (len(out.splitlines()), len(cases), out))
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]


def test_special_files_are_refused_with_their_path_and_kind(tmp_path):
    fifo = lambda path: os.mkfifo(path) or str(path)  # noqa: E731
    cases = [("model", fifo(tmp_path / "m.tflite")), ("model", fifo(tmp_path / "m.onnx")),
             ("model", fifo(tmp_path / "m.ovm")), ("model", fifo(tmp_path / "m.h5"))]
    os.symlink("/dev/zero", tmp_path / "zero.onnx")
    cases.append(("model", str(tmp_path / "zero.onnx")))
    # NNEF: a weight file, then the graph text, as FIFOs inside the model folder.
    for what in ("weights", "graph"):
        folder = tmp_path / ("nnef_" + what)
        shutil.copytree(os.path.join(FIXTURES, "nnef", "dense"), folder)
        victim = folder / "graph.nnef" if what == "graph" else next(folder.rglob("*.dat"))
        victim.unlink()
        os.mkfifo(victim)
        cases.append(("nnef", str(folder)))
    cases += [("labels", fifo(tmp_path / "labels.txt")), ("samples", fifo(tmp_path / "samples.npy")),
              ("mmdnn_weights", fifo(tmp_path / "w.npy"))]
    os.mkfifo(tmp_path / "net.pb")
    cases.append(("mmdnn", str(tmp_path / "net")))
    cases.append(("quantized_graph", fifo(tmp_path / "frozen.pb")))

    outcomes = run_child(cases)
    assert len(outcomes) == len(cases)
    for (kind, path), (error, message) in zip(cases, outcomes):
        assert error in ("ValueError", "CliError"), (kind, path, error, message)
        what = "a character device" if path.endswith("zero.onnx") else "a FIFO"
        assert what + ", not a regular file" in message, (kind, message)
        if kind != "nnef":
            assert "'%s' is %s" % (path + (".pb" if kind == "mmdnn" else ""), what) in message, message
    nnef_weights, nnef_graph = outcomes[5][1], outcomes[6][1]
    assert nnef_weights.startswith("failed to open ") and ".dat' is a FIFO" in nnef_weights
    assert "graph.nnef' is a FIFO" in nnef_graph


def test_saved_model_folders_holding_special_files_are_refused_before_tensorflow_reads_them(tmp_path):
    # TensorFlow opens the variables files and waits on a FIFO for ever; the refusal
    # comes before it loads, so the graph file need not be a real one.
    def saved_model(name, special, files=("saved_model.pb",), kind="fifo"):
        folder = tmp_path / name
        (folder / "variables").mkdir(parents=True)
        for f in files:
            (folder / f).write_bytes(b"\x08\x01")
        victim = folder / "variables" / special
        os.mkfifo(victim) if kind == "fifo" else os.symlink("/dev/zero", victim)
        return folder, victim

    cases, expected = [], []
    for name, special, files, kind in [
            ("index", "variables.index", ("saved_model.pb",), "fifo"),
            ("data", "variables.data-00000-of-00001", ("saved_model.pb",), "fifo"),
            ("device", "variables.data-00000-of-00001", ("saved_model.pb",), "device"),
            ("keras", "variables.index", ("saved_model.pb", "keras_metadata.pb", "fingerprint.pb"), "fifo")]:
        folder, victim = saved_model(name, special, files, kind)
        what = "a FIFO" if kind == "fifo" else "a link to a character device"
        cases.append(("model", str(folder)))
        expected.append("'%s' is %s, not a regular file; the SavedModel %s may hold only regular files and folders: "
                        "replace it with the file it stands for, or remove it" % (victim, what, folder))
    # A FIFO the user had in the folder an archive is extracted into stays there, and is refused.
    archive = tmp_path / "packed.tar"
    folder, victim = saved_model("packed", "variables.index")
    with tarfile.open(archive, "w") as tar:
        tar.add(folder / "saved_model.pb", arcname="saved_model.pb")
    (folder / "saved_model.pb").unlink()
    cases.append(("model", str(archive)))
    expected.append("'%s' is a FIFO, not a regular file; the SavedModel %s may hold only regular files and folders: "
                    "replace it with the file it stands for, or remove it (extracted from the archive %s)"
                    % (victim, folder, archive))

    outcomes = run_child(cases)
    assert outcomes == [["ValueError", text] for text in expected]
    assert sorted(os.listdir(folder)) == ["variables"]  # what the extraction made went with the failure
