"""The SVM head export: the parameter constants read from an SVM head directory
and the three classifier layers behind the layer "output", decoded with
orvane.ovmx. Head directories are made by tests/fixtures/svm/make_svm_fixtures.py."""

import importlib.util
import itertools
import json
import os
import pathlib
import re
import shutil

import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm.model_writer import BetterBuilder, OrvaneExporter

from writer_support import decode_model, make_optimizer

F32 = np.float32
Op = ovmx.Op
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "svm"
HEAD_K3 = FIXTURES / "head_k3"

_spec = importlib.util.spec_from_file_location("make_svm_fixtures", FIXTURES / "make_svm_fixtures.py")
gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen)

CONSTANTS = ["alpha", "a", "b", "sv", "nsv", "rho", "label"]


def fixture_arrays(directory=HEAD_K3):
    kld = json.loads((directory / "kld.json").read_text())
    shapes = gen.head_shapes(kld["K"], kld["L"], kld["D"])
    return {k: np.fromfile(directory / (k + ".bin"), dtype="<f4").reshape(shapes[k]) for k in CONSTANTS}


def model_nodes(extra=(), features=5):
    """x -> output: the layer that feeds the classifier, of as many elements as the head has features."""
    return [("x", dict(op="external", output_shape=[1, features], datatype=F32)),
            ("output", dict(op="relu", x="x", output_shape=[1, features]))] + list(extra)


def model(extra=(), edges=(("x", "output"),), outputs=("output",), features=5):
    return make_optimizer(model_nodes(extra, features), edges=edges, inputs=["x"], outputs=list(outputs))


def run(opt, svm, **kw):
    kw.setdefault("mem_map", False)
    return decode_model(OrvaneExporter(opt, "model", svm=svm, **kw).run())


def same_bits(a, b):
    return np.asarray(a, "<f4").tobytes() == np.asarray(b, "<f4").tobytes()


@pytest.fixture
def head(tmp_path):
    """A writable copy of the committed K=3 head."""
    d = tmp_path / "head"
    shutil.copytree(HEAD_K3, d)
    return d


class TestHead:
    def test_layers_appended_after_the_graph(self):
        m = run(model(), str(HEAD_K3))
        arrays = fixture_arrays()
        names = [l["name"] for l in m["layers"]]
        assert names == ["x", "output"] + ["svm_" + k for k in CONSTANTS] + ["svm_kernel", "svm_decision",
                                                                              "svm_output"]
        n, out = 2, 1
        for i, key in enumerate(CONSTANTS):
            layer = m["layers"][n + i]
            assert layer["type"] == Op.constant and layer["shape"] == list(arrays[key].shape)
            assert layer["inputs"] is None and layer["scale"] is None and layer["zero"] is None
            assert (layer["datatype"], layer["block"], layer["axis"], layer["panel_size"]) == (None, None, None, 0)
            (tensor,) = layer["params"]
            assert tensor["name"] == "data" and tensor["shape"] == list(arrays[key].shape)
            assert set(tensor) == {"name", "shape", "data_f32"}
            assert same_bits(tensor["data_f32"], arrays[key].ravel())

        kernel, decision, output = m["layers"][n + 7:]
        # K=3, L=4: P=3 class pairs.
        assert (kernel["type"], kernel["shape"], kernel["inputs"]) == (Op.svm_update_kernel, [3, 4],
                                                                       [out, n + 3, n + 4])
        assert (decision["type"], decision["shape"], decision["inputs"]) == (Op.svm_decision_stats, [3, 1],
                                                                             [n + 7, n, n + 5])
        assert (output["type"], output["shape"], output["inputs"]) == (Op.svm_soft_probability, [3, 1],
                                                                       [n + 8, n + 1, n + 2])
        for layer in (kernel, decision, output):
            assert layer["params"] is None and layer["scale"] is None and layer["zero"] is None
            assert (layer["datatype"], layer["block"], layer["axis"]) == (None, None, None)
        # The classifier is never a model input or output.
        assert m["inputs"] == [0] and m["outputs"] == [1]

    def test_indices_follow_external_constants(self):
        m = run(model(), str(HEAD_K3), ext_constants={"e1": np.ones(2, F32), "e2": np.zeros(1, F32)})
        n, out = 4, 3
        assert [l["name"] for l in m["layers"][:n]] == ["e1", "e2", "x", "output"]
        kernel, decision, output = m["layers"][n + 7:]
        assert kernel["inputs"] == [out, n + 3, n + 4]
        assert decision["inputs"] == [n + 7, n, n + 5] and output["inputs"] == [n + 8, n + 1, n + 2]

    @pytest.mark.parametrize("form", ["plain", "slash", "pathlike"])
    def test_path_forms(self, form):
        path = {"plain": str(HEAD_K3), "slash": str(HEAD_K3) + "/", "pathlike": HEAD_K3}[form]
        m = run(model(), path)
        assert m["layers"][-1]["name"] == "svm_output"

    def test_one_class_has_no_pairs(self, tmp_path):
        arrays = gen.write_head(tmp_path / "k1", 1, 2, 3)
        assert arrays["alpha"].size == 0 and os.path.getsize(tmp_path / "k1" / "rho.bin") == 0
        m = run(model(features=3), str(tmp_path / "k1"))
        layers = {l["name"]: l for l in m["layers"]}
        for key, shape in [("alpha", [0, 2]), ("a", [0, 1]), ("b", [0, 1]), ("rho", [0, 1]), ("sv", [2, 3])]:
            layer = layers["svm_" + key]
            assert layer["shape"] == shape and layer["params"][0]["shape"] == shape
            assert len(layer["params"][0]["data_f32"]) == int(np.prod(shape))
        assert layers["svm_kernel"]["shape"] == [1, 2] and layers["svm_decision"]["shape"] == [0, 1]
        assert layers["svm_output"]["shape"] == [1, 1]

    def test_values_pass_unchanged(self, tmp_path):
        arrays = gen.head_arrays(2, 3, 2)
        special = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-45, 3.4e38], "<f4")
        arrays["sv"] = special.reshape(3, 2)
        arrays["sv"].view("<u4")[0, 0] = 0x7FC01234  # a NaN with a payload
        gen.write_head(tmp_path / "h", 2, 3, 2, arrays=arrays)
        m = run(model(features=2), str(tmp_path / "h"))
        sv = next(l for l in m["layers"] if l["name"] == "svm_sv")
        assert same_bits(sv["params"][0]["data_f32"], arrays["sv"].ravel())

    def test_output_written_under_an_alternative_name(self):
        m = run(model(), str(HEAD_K3), output_names=["probabilities"])
        assert m["layers"][1]["name"] == "probabilities"
        assert m["layers"][-3]["inputs"][0] == 1

    def test_external_constant_named_output(self):
        opt = make_optimizer([("x", dict(op="external", output_shape=[1, 5], datatype=F32))], inputs=["x"])
        m = run(opt, str(HEAD_K3), ext_constants={"output": np.ones(5, F32)})
        assert m["layers"][0]["name"] == "output" and m["layers"][-3]["inputs"][0] == 0

    def test_name_clash_replaces_the_table_entry(self):
        # A graph layer "svm_a" keeps its layer; its table entry (here: the model
        # output) now names the head's constant.
        opt = model(extra=[("svm_a", dict(op="constant", output_shape=[2], np_tensor=np.ones(2, F32)))],
                    outputs=["svm_a"])
        m = run(opt, str(HEAD_K3))
        names = [l["name"] for l in m["layers"]]
        assert names.count("svm_a") == 2
        assert m["outputs"] == [len(names) - 3 - 6]

    def test_without_the_option_nothing_is_added(self):
        opt = make_optimizer([("x", dict(op="external", output_shape=[1, 5], datatype=F32))], inputs=["x"])
        assert [l["name"] for l in run(opt, None)["layers"]] == ["x"]

    def test_each_run_writes_one_head(self):
        w = OrvaneExporter(model(), "model", mem_map=False, svm=str(HEAD_K3))
        first, second = decode_model(w.run()), decode_model(w.run())
        assert [l["name"] for l in first["layers"]] == [l["name"] for l in second["layers"]]
        assert len(second["layers"]) == 12


class TestFailures:
    @staticmethod
    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    def check(self, svm, exc, match, opt=None):
        fds = self.open_fds()
        w = OrvaneExporter(opt or model(), "model", mem_map=False, svm=svm)
        with pytest.raises(exc, match=match):
            w.run()
        assert self.open_fds() == fds  # every file is closed again

    @pytest.mark.parametrize("kld, exc, match", [
        ("{\"K\": 3, \"L\": 4", ValueError, "not valid JSON"),
        ("", ValueError, "not valid JSON"),
        ("{\"K\": 3, \"L\": 4, \"D\": 5} x", ValueError, "Extra data"),
        ("\ufeff{\"K\": 3, \"L\": 4, \"D\": 5}", ValueError, "BOM"),
        ("[3, 4, 5]", TypeError, "JSON object"),
        ("{\"L\": 4, \"D\": 5}", KeyError, "'K'"),
        ("{\"K\": 3, \"D\": 5}", KeyError, "'L'"),
        ("{\"K\": 3}", KeyError, "'L'"),
        ("{\"K\": 3, \"L\": 4}", KeyError, "'D'"),
        ("{\"K\": 3.0, \"L\": 4, \"D\": 5}", TypeError, "K must be an integer"),
        ("{\"K\": \"3\", \"L\": 4, \"D\": 5}", TypeError, "K must be an integer"),
        ("{\"K\": true, \"L\": 4, \"D\": 5}", TypeError, "K must be an integer"),
        ("{\"K\": 3, \"L\": 0, \"D\": 5}", ValueError, "L must be a positive integer"),
        ("{\"K\": 3, \"L\": 4, \"D\": -5}", ValueError, "D must be a positive integer"),
        ("{\"K\": 3, \"L\": 2147483648, \"D\": 5}", ValueError, "L must be a positive integer"),
        ("{\"K\": 3, \"L\": 4, \"D\": 99999999999999999999999}", ValueError, "D must be"),
        ("{\"K\": 70000, \"L\": 4, \"D\": 5}", ValueError, "class pairs"),
        ("[" * 100000, ValueError, "nesting deeper"),
    ])
    def test_bad_sizes(self, head, kld, exc, match):
        (head / "kld.json").write_text(kld, encoding="utf-8")
        self.check(str(head), exc, match)

    def test_sizes_read_from_escaped_keys_and_last_duplicate(self, head):
        (head / "kld.json").write_text('{"\\u004b": 1, "K": 3, "L": 4, "D": 5, "x": [{"y": null}]}')
        assert len(run(model(), str(head))["layers"]) == 12

    def test_invalid_utf8(self, head):
        (head / "kld.json").write_bytes(b'{"K": 3, "L": 4, "D": 5, "n": "\xff"}')
        self.check(str(head), ValueError, "UTF-8")

    @pytest.mark.parametrize("key, delta", [("alpha", 4), ("sv", -4), ("label", 4), ("nsv", 2), ("rho", -1)])
    def test_array_file_of_the_wrong_size(self, head, key, delta):
        path = head / (key + ".bin")
        data = path.read_bytes()
        path.write_bytes(data + b"\0" * delta if delta > 0 else data[:delta])
        match = "multiple of 4" if delta % 4 else "cannot reshape array of size"
        self.check(str(head), ValueError, match)

    @pytest.mark.parametrize("missing", ["kld.json", "sv.bin", "label.bin"])
    def test_missing_file(self, head, missing):
        (head / missing).unlink()
        self.check(str(head), FileNotFoundError, missing)

    def test_missing_directory(self, tmp_path):
        self.check(str(tmp_path / "nowhere"), FileNotFoundError, "kld.json")

    def test_directory_in_place_of_a_file(self, head):
        (head / "b.bin").unlink()
        (head / "b.bin").mkdir()
        self.check(str(head), ValueError, "Is a directory")

    def test_empty_path(self):
        self.check("", IndexError, "string index out of range")

    def test_no_layer_named_output(self):
        # Still a KeyError, which says what the head reads and what the model has.
        opt = make_optimizer([("x", dict(op="external", output_shape=[1, 5], datatype=F32)),
                              ("probs", dict(op="relu", x="x", output_shape=[1, 5]))], edges=[("x", "probs")],
                             inputs=["x"], outputs=["probs", "x"])
        self.check(str(HEAD_K3), KeyError, "the SVM head reads the layer named 'output', and the model has none "
                                            r"\(its outputs are probs, x\)", opt=opt)

    def test_output_skipped_as_unsupported(self):
        opt = model(extra=[], outputs=[])
        opt.ox_nx_graph.nodes["output"]["op"] = "no_such_kind"
        self.check(str(HEAD_K3), KeyError, "the SVM head reads the layer named 'output', which was left out of the "
                                            "file: its kind no_such_kind has no writer", opt=opt)

    @pytest.mark.parametrize("shape", [[1, 7], [1, 2, 2]])
    def test_features_of_another_count(self, shape):
        # The head's support vectors have 5 features; the file would compare them with other values.
        opt = model()
        opt.ox_nx_graph.nodes["x"]["output_shape"] = shape
        opt.ox_nx_graph.nodes["output"]["output_shape"] = shape
        count = int(np.prod(shape))
        self.check(str(HEAD_K3), ValueError, re.escape(
            "the SVM head %s classifies 5 features (D in its kld.json; its support vectors are [L, D]), but the layer "
            "'output' that feeds it holds %d elements (shape %s); give the head made for this model's output"
            % (HEAD_K3, count, shape)), opt=opt)

    def test_features_of_the_same_count_in_another_shape(self):
        opt = model()
        opt.ox_nx_graph.nodes["x"]["output_shape"] = [1, 1, 5]
        opt.ox_nx_graph.nodes["output"]["output_shape"] = [1, 1, 5]
        assert run(opt, str(HEAD_K3))["layers"][-1]["name"] == "svm_output"


class TestMethod:
    def test_writes_into_the_callers_state(self):
        w = OrvaneExporter(make_optimizer([]), "m")
        b = BetterBuilder(0)
        layers_map, layers, counter = {"output": 5}, [11, 12, 13, 14, 15, 16], itertools.count(6)
        assert w.export_svm(b, w.graph, layers_map, counter, layers, str(HEAD_K3)) is None
        assert len(layers) == 16 and next(counter) == 16
        assert list(layers_map) == ["output"] + ["svm_" + k for k in CONSTANTS] + [
            "svm_kernel", "svm_decision", "svm_output"]
        assert list(layers_map.values()) == [5] + list(range(6, 16))
        # Offsets grow as the builder fills from its end.
        assert layers[6:] == sorted(layers[6:]) and len(set(layers[6:])) == 10

    def test_arguments_are_required(self):
        w = OrvaneExporter(make_optimizer([]), "m")
        with pytest.raises(TypeError):
            w.export_svm(BetterBuilder(0), w.graph, {}, itertools.count(), [])
