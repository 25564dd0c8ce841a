"""The conversion driver: construction, tar inputs, reader choice and the pass schedule."""

import io
import os
import shutil
import subprocess
import sys
import tarfile
import textwrap

import numpy as np
import pytest

import orvane_ovm.optimizer as optimizer
from orvane_ovm._core import LayerGraph
from orvane_ovm.optimizer import OrvaneOptimizer

NO_READER = ("Incorrect model format or file not found (If using SavedModel, please specify "
             "directory)")


class FakeReader:
    """Stands in for a reader: records how it was built and returns a small graph."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    def run(self):
        g = LayerGraph()
        g.add_node("in", op="external", output_shape=[1, 4])
        g.add_node("w", op="constant", output_shape=[4], np_tensor=np.arange(4, dtype=np.float32))
        return g, ["in"], ["w"]


class Recording(OrvaneOptimizer):
    """An optimizer whose reader choice is replaced by a fake reader."""

    seen = []

    def get_importer(self, *args):
        Recording.seen.append(args)
        self.importer = FakeReader(*args)


# --- construction ----------------------------------------------------------------

def test_defaults_and_attributes():
    Recording.seen.clear()
    a = Recording("model.anything")
    b = Recording("model.anything")
    assert a.default_shape == [1, 224, 224, 3] and a.default_shape is not b.default_shape
    assert a.skip_optimizations == ["conv_mul4"]
    assert a.skip_optimizations is not b.skip_optimizations
    assert a.in_format == "nhwc" and a.optimized is False
    assert a.labels == {} and a.relabeled_names == {}
    assert a.input_type == "none" and a.output_type == "none"
    assert a.orig_inputs == ["in"] and a.orig_outputs == ["w"]
    assert list(a.tensor_dict) == ["w"] and "np_tensor" not in a.ox_nx_graph.nodes["w"]
    # get_importer receives nine arguments by position, in their fixed order.
    args = Recording.seen[0]
    assert args[0] == "model.anything" and args[1] == "nhwc"
    # The user_ops and subgraph_names defaults are one list each, shared by every call.
    assert args[2] is Recording.seen[1][2] and args[3] is Recording.seen[1][3]
    assert args[6:] == (10, np.float32, "unsigned")


def test_caller_lists_are_kept():
    skips, shape = [], []
    o = Recording("x", skip_optimizations=skips, default_shape=shape)
    assert o.skip_optimizations is skips and o.default_shape is shape


@pytest.mark.parametrize("value", [5, None, bytearray(b"x"), 3.5])
def test_kind_test_refuses_other_types(value):
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(value)
    assert str(err.value) == ("filename parameter must be a string, GraphDef, or TFLite "
                              "flatbuffer: %s" % type(value))


def test_string_subclass_is_refused():
    class Path(str):
        pass

    with pytest.raises(ValueError, match="filename parameter must be"):
        OrvaneOptimizer(Path("model.tflite"))


@pytest.mark.parametrize("name", ["missing.xyz", "model.H5", "model.TFLITE"])
def test_no_rule_matches(tmp_path, name):
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(str(tmp_path / name))
    assert str(err.value) == NO_READER


@pytest.mark.parametrize("field", ["input_type", "output_type"])
@pytest.mark.parametrize("value", ["float16", "INT8", None, 8])
def test_unknown_type_options_are_refused(field, value):
    with pytest.raises(ValueError, match=field):
        Recording("x", **{field: value})


def test_run_must_give_three_values():
    class Bad(OrvaneOptimizer):
        def get_importer(self, *args):
            class R:
                def run(self):
                    return [LayerGraph(), []]
            self.importer = R()

    with pytest.raises(ValueError, match="not enough values to unpack"):
        Bad("x")


# --- tar archives ------------------------------------------------------------------

def make_tar(path, members, mode="w:gz"):
    """members: name -> bytes, or a TarInfo for links and special files."""
    with tarfile.open(path, mode) as tar:
        for name, data in members.items():
            if isinstance(data, tarfile.TarInfo):
                tar.addfile(data)
            else:
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))


@pytest.mark.parametrize("suffix,mode", [(".tar.gz", "w:gz"), (".tar", "w"), (".tgz", "w:gz"),
                                         (".tar.xz", "w:xz"), (".tar.bz2", "w:bz2")])
def test_tar_is_extracted_next_to_the_archive(tmp_path, capsys, suffix, mode):
    archive = tmp_path / ("mobilenet" + suffix)
    make_tar(archive, {"saved_model.pb": b"pb", "variables/variables.index": b"i"}, mode)
    target = str(tmp_path / "mobilenet")
    assert _clean(str(archive)) == target
    assert capsys.readouterr().out == "EXTRACTING TAR FILE TO -> %s\n" % target
    assert (tmp_path / "mobilenet" / "variables" / "variables.index").read_bytes() == b"i"


def _clean(path):
    # clean_filename reads no attribute: any finished optimizer will do.
    return Recording("x").clean_filename(path)


def test_nested_saved_model_directory(tmp_path, capsys):
    (tmp_path / "models").mkdir()
    archive = tmp_path / "models" / "m.tgz"
    make_tar(archive, {"m/saved_model/saved_model.pb": b"pb"})
    assert _clean(str(archive)) == str(tmp_path / "models" / "m" / "m" / "saved_model")


def test_only_a_trailing_suffix_is_stripped(tmp_path):
    folder = tmp_path / "backup.tar.d"
    folder.mkdir()
    make_tar(folder / "net.tar", {"saved_model.pb": b"pb"}, "w")
    assert _clean(str(folder / "net.tar")) == str(folder / "net")


def test_archive_without_saved_model(tmp_path):
    make_tar(tmp_path / "e.tar.gz", {"export/1/saved_model.pb": b"pb"})
    with pytest.raises(ValueError, match="Unable to located 'saved_model.pb' file within the "
                                         "provided tarfile"):
        _clean(str(tmp_path / "e.tar.gz"))


def test_non_archives_pass_unchanged(tmp_path, capsys):
    (tmp_path / "a.tflite").write_bytes(b"TFL3")
    (tmp_path / "fake.tgz").write_bytes(b"not an archive")
    o = Recording("x")
    capsys.readouterr()
    for value in [str(tmp_path), str(tmp_path / "missing.tar"), str(tmp_path / "a.tflite"),
                  str(tmp_path / "fake.tgz"), b"bytes"]:
        assert o.clean_filename(value) is value
    assert capsys.readouterr().out == ""


def _link(name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info


def _device(name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.CHRTYPE
    info.devmajor, info.devminor = 1, 3
    return info


@pytest.mark.parametrize("members,error", [
    ({"../escape.txt": b"x"}, tarfile.OutsideDestinationError),
    ({"a/../../escape.txt": b"x"}, tarfile.OutsideDestinationError),
    ({"/tmp/absolute.txt": b"x"}, tarfile.AbsolutePathError),
    ({"link": _link("link", "../../escape.txt")}, tarfile.LinkOutsideDestinationError),
    ({"link": _link("link", "/etc/passwd")}, tarfile.AbsoluteLinkError),
    ({"hard": _link("hard", "../escape.txt", tarfile.LNKTYPE)}, tarfile.LinkOutsideDestinationError),
    ({"null": _device("null")}, tarfile.SpecialFileError),
])
def test_unsafe_members_are_refused(tmp_path, members, error):
    work = tmp_path / "work"
    work.mkdir()
    archive = work / "model.tar.gz"
    make_tar(archive, {"saved_model.pb": b"pb", **members})
    before = set(p for p in tmp_path.rglob("*"))
    with pytest.raises(error):
        _clean(str(archive))
    after = set(p for p in tmp_path.rglob("*"))
    assert all(str(p).startswith(str(work / "model")) for p in after - before)
    assert not (tmp_path / "escape.txt").exists()


# --- reader choice -----------------------------------------------------------------

class Probes:
    """A toolkit whose probes answer from a table and record their calls."""

    def __init__(self, **answers):
        self.answers = answers
        self.calls = []

    def __getattr__(self, name):
        def probe(path):
            self.calls.append(name)
            return self.answers.get(name, False)
        return probe


class Choice(OrvaneOptimizer):
    """Records which route the reader choice takes instead of converting."""

    def _route(name):
        def route(self, *args):
            self.route = (name, args)
            self.importer = FakeReader()
        return route

    import_keras_model = _route("keras")
    import_saved_model = _route("saved_model")
    import_tf_1_x_model = _route("tf_1_x")
    import_pytorch_model = _route("pytorch")
    import_mmdnn_model = _route("mmdnn")
    import_mxnet_model = _route("mxnet")
    import_caffe_model = _route("caffe")


@pytest.fixture
def fake_readers(monkeypatch):
    made = {}
    for module, cls in [("ovm_frontend", "OVMImporter"), ("tflite_frontend", "TFLiteImporter"),
                        ("onnx_frontend", "ONNXImporter"), ("nnef_frontend", "NNEFImporter")]:
        mod = __import__("orvane_ovm." + module, fromlist=[cls])

        def factory(*args, _cls=cls, **kwargs):
            made[_cls] = (args, kwargs)
            return FakeReader()
        monkeypatch.setattr(mod, cls, factory, raising=False)
    return made


def choose(monkeypatch, filename, **answers):
    probes = Probes(**answers)
    monkeypatch.setattr(optimizer, "utils", probes)
    o = Choice(filename, nnef_format="nchw")
    return o, probes


@pytest.mark.parametrize("name,route", [
    ("m.h5", "keras"), ("m.hdf5", "keras"), ("https://tfhub.dev/google/x/1", "saved_model"),
    ("frozen.ovm.pb", "tf_1_x"), ("net.pth", "pytorch"),
])
def test_routes_by_name(monkeypatch, fake_readers, name, route):
    o, probes = choose(monkeypatch, name)
    assert o.route[0] == route
    if route == "keras":
        assert probes.calls == []  # no probe is asked once a suffix rule matched


def test_keras_saved_model_directory(monkeypatch, fake_readers, tmp_path):
    for f in ["fingerprint.pb", "keras_metadata.pb", "saved_model.pb"]:
        (tmp_path / f).write_bytes(b"")
    o, _ = choose(monkeypatch, str(tmp_path), saved_model_exists=True)
    assert o.route[0] == "keras"
    (tmp_path / "keras_metadata.pb").unlink()
    o, _ = choose(monkeypatch, str(tmp_path), saved_model_exists=True)
    assert o.route[0] == "saved_model"


@pytest.mark.parametrize("name,reader", [
    ("m.pb.ovm", "OVMImporter"), ("m.tflite", "TFLiteImporter"), ("m.onnx", "ONNXImporter"),
])
def test_readers_by_name(monkeypatch, fake_readers, name, reader):
    choose(monkeypatch, name)
    assert set(fake_readers) == {reader}


def test_onnx_reader_arguments(monkeypatch, fake_readers):
    probes = Probes()
    monkeypatch.setattr(optimizer, "utils", probes)
    Choice("m.onnx", onnx_input_format="nchw", default_shape=[1, 3, 8, 8],
           subgraph_names=[["a"], ["b"]])
    args, kwargs = fake_readers["ONNXImporter"]
    assert args == ("m.onnx",)
    assert kwargs == {"input_format": "nchw", "default_shape": [1, 3, 8, 8],
                      "subgraph_names": [["a"], ["b"]], "model_input_type": np.float32}


@pytest.mark.parametrize("probe,expected", [
    ("nnef_model_exists", "NNEFImporter"), ("mmdnn_model_exists", "mmdnn"),
    ("mxnet_model_exists", "mxnet"), ("caffe_model_exists", "caffe"),
])
def test_probes_in_order(monkeypatch, fake_readers, probe, expected):
    o, probes = choose(monkeypatch, "some/model", **{probe: True})
    order = ["saved_model_exists", "nnef_model_exists", "mmdnn_model_exists",
             "mxnet_model_exists", "caffe_model_exists"]
    assert probes.calls == order[: order.index(probe) + 1]
    if expected == "NNEFImporter":
        assert fake_readers["NNEFImporter"][0] == ("some/model", "nchw")
    else:
        assert o.route[0] == expected


def test_folders_by_what_they_hold(fake_readers, tmp_path):
    # The toolkit's own probes: a folder of one MMdnn IR graph is the MMdnn route, and
    # the folders of the other kinds keep theirs, an IR graph or another .pb beside.
    from google.protobuf import descriptor_pb2

    mmdnn = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn", "small_cnn")
    files = descriptor_pb2.FileDescriptorSet()
    descriptor_pb2.DESCRIPTOR.CopyToProto(files.file.add())
    not_a_graph = files.SerializeToString()  # a .pb protobuf wrote that is no graph
    folders = {
        "ir": {"net.pb": "ir"},
        "ir-and-weights": {"net.pb": "ir", "net.npy": "weights"},
        "ir-and-another-pb": {"net.pb": "ir", "schema.pb": not_a_graph},
        # a graph cut short is one only beside its weights, where the reader names the damage
        "cut-ir": {"net.pb": "cut"},
        "cut-ir-and-weights": {"net.pb": "cut", "net.npy": "weights"},
        "saved-model": {"saved_model.pb": b"", "net.pb": "ir"},
        "nnef": {"graph.nnef": b"version 1.0;", "net.pb": "ir", "net.npy": "weights"},
        "mxnet": {"net-symbol.json": b"{}", "net-0000.params": b"", "schema.pb": not_a_graph},
        "caffe": {"net.prototxt": b"", "net.caffemodel": b"", "schema.pb": not_a_graph},
        "another-pb": {"schema.pb": not_a_graph},
    }
    routes = {}
    for folder, held in folders.items():
        (tmp_path / folder).mkdir()
        for name, data in held.items():
            source = {"ir": mmdnn + ".pb", "weights": mmdnn + ".npy"}.get(data)
            if data == "cut":
                (tmp_path / folder / name).write_bytes(open(mmdnn + ".pb", "rb").read()[:-9])
            elif source:
                shutil.copy(source, tmp_path / folder / name)
            else:
                (tmp_path / folder / name).write_bytes(data)
        fake_readers.clear()
        try:
            o = Choice(str(tmp_path / folder))
            routes[folder] = (o.route[0], o.route[1][0]) if hasattr(o, "route") else (set(fake_readers), None)
        except ValueError as err:
            routes[folder] = str(err)
    net = lambda folder: str(tmp_path / folder)  # noqa: E731
    assert routes == {
        "ir": ("mmdnn", net("ir")), "ir-and-weights": ("mmdnn", net("ir-and-weights")),
        "ir-and-another-pb": ("mmdnn", net("ir-and-another-pb")), "cut-ir": NO_READER,
        "cut-ir-and-weights": ("mmdnn", net("cut-ir-and-weights")),
        "saved-model": ("saved_model", net("saved-model")), "nnef": ({"NNEFImporter"}, None),
        "mxnet": ("mxnet", net("mxnet")), "caffe": ("caffe", net("caffe")), "another-pb": NO_READER}
    # The route is given the folder; its prefix is the toolkit's to find, as the route asks it.
    assert [optimizer.utils.get_mmdnn_model(net(f)) for f in ("ir", "ir-and-another-pb")] == [
        os.path.join(net("ir"), "net"), os.path.join(net("ir-and-another-pb"), "net")]


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
TFLITE = open(os.path.join(EXAMPLES, "example_cnn.tflite"), "rb").read()
ONNX = open(os.path.join(EXAMPLES, "example_cnn.onnx"), "rb").read()


@pytest.mark.parametrize("held,line", [
    ({"a.tflite": TFLITE, "b.onnx": ONNX, "notes.txt": b"x"},
     "it holds a.tflite (a TFLite model) and b.onnx (an ONNX model), each of which converts by itself: convert one "
     "of them, as {f}/a.tflite"),
    # a copy of metadata a tool left beside it is no model
    ({"k.hdf5": b"\x89HDF\r\n\x1a\n", "._k.hdf5": b"\0\5\26\7"},
     "it holds k.hdf5, a Keras model, which converts by itself: convert {f}/k.hdf5"),
    (dict(("m%d.tflite" % k, TFLITE) for k in range(6)),
     "it holds m0.tflite (a TFLite model), m1.tflite (a TFLite model), m2.tflite (a TFLite model), m3.tflite (a "
     "TFLite model) and 2 more, each of which converts by itself: convert one of them, as {f}/m0.tflite"),
    # a name that is not UTF-8 is shown with its bytes escaped
    ({b"caf\xe9.onnx": ONNX}, "it holds caf\\xe9.onnx, an ONNX model, which converts by itself: convert "
                               "{f}/caf\\xe9.onnx"),
], ids=["tflite-and-onnx", "keras-beside-metadata", "more-than-are-named", "name-not-utf8"])
def test_a_folder_of_model_files_names_them(tmp_path, capsys, held, line):
    # The driver keeps its own message; the command says what the folder holds instead.
    from orvane_ovm import cli

    folder = tmp_path / "models"
    folder.mkdir()
    for name, data in held.items():
        with open(os.path.join(os.fsencode(folder), os.fsencode(name)), "wb") as f:
            f.write(data)
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(str(folder))
    assert str(err.value) == NO_READER
    assert cli.main([str(folder), "-o", str(tmp_path / "o.ovm")]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: ValueError: %s: %s is no model folder: a model folder holds " \
        "%s; %s\n" % (NO_READER, folder, cli.MODEL_FOLDERS, line.format(f=folder))
    assert sorted(os.listdir(tmp_path)) == ["models"]


def test_missing_reader_is_a_clear_import_error(monkeypatch):
    monkeypatch.setattr(optimizer, "utils", Probes())
    import orvane_ovm.ovm_frontend as ovm_frontend
    monkeypatch.delattr(ovm_frontend, "OVMImporter")
    with pytest.raises(ImportError, match="OVMImporter"):
        OrvaneOptimizer("model.ovm")


def test_bytes_take_the_tflite_reader_without_tensorflow(fake_readers):
    code = textwrap.dedent("""
        import sys
        import orvane_ovm.optimizer as o
        class Fake:
            def __init__(self, *a, **k): self.a, self.k = a, k
        import orvane_ovm.tflite_frontend as t
        t.TFLiteImporter = Fake
        opt = o.OrvaneOptimizer._from_graph(o.nx.LayerGraph(), [], [])
        opt.import_binary_model(b"TFL3", [], [])
        assert isinstance(opt.importer, Fake) and opt.importer.a == (b"TFL3",)
        assert "tensorflow" not in sys.modules
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


# --- routes without their frameworks -----------------------------------------------

def test_framework_routes_report_missing_frameworks(monkeypatch):
    import orvane_ovm.mmdnn_frontend as mm
    monkeypatch.setattr(mm, "MMdnnImporter", FakeReader, raising=False)
    o = Recording("x")
    for module in ["torch", "mxnet", "caffe"]:
        monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match="torch module not found, please install PyTorch 0.4"):
        o.import_pytorch_model("m.pth", [])
    with pytest.raises(ImportError, match="mxnet module not found, please install mxnet by using "
                                          "'pip install mxnet'"):
        o.import_mxnet_model("m", [])
    with pytest.raises(ImportError, match="caffe module not found, please install caffe. Consult "):
        o.import_caffe_model("m", [])


def test_pytorch_version_is_checked_even_without_assertions(monkeypatch):
    import types
    import orvane_ovm.mmdnn_frontend as mm
    monkeypatch.setattr(mm, "MMdnnImporter", FakeReader, raising=False)
    monkeypatch.setitem(sys.modules, "torch", types.SimpleNamespace(__version__="2.1.0"))
    with pytest.raises(AssertionError) as err:
        Recording("x").import_pytorch_model("m.pth", [])
    assert str(err.value) == ("MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to "
                              "version 0.4.0 and torchvision to 0.2.1")


def test_framework_routes_pass_files_in_order(monkeypatch, capsys, tmp_path):
    import types
    import orvane_ovm.mmdnn_frontend as mm
    monkeypatch.setattr(mm, "MMdnnImporter", FakeReader, raising=False)
    for name in ["torch", "mxnet", "caffe"]:
        monkeypatch.setitem(sys.modules, name, types.SimpleNamespace(__version__="0.4.0"))
    calls = []
    prefix = str(tmp_path / "ir")
    toolkit = types.SimpleNamespace(
        get_mxnet_model=lambda p: ("net.params", "net-symbol.json"),
        get_caffe_model=lambda p: ("net.prototxt", "net.caffemodel"),
        get_mmdnn_model=lambda p: prefix,
        convert_to_mmdnn=lambda *a: calls.append(a) or prefix)
    monkeypatch.setattr(optimizer, "utils", toolkit)
    o = Recording("x", default_shape=[1, 8, 8, 3])
    o.import_mxnet_model("m", ["plugin"])
    o.import_caffe_model("c", [])
    o.import_pytorch_model("p.pth", [])
    assert calls == [([1, 8, 8, 3], "mxnet", "net-symbol.json", "net.params"),
                     ([1, 8, 8, 3], "caffe", "net.prototxt", "net.caffemodel"),
                     ([1, 8, 8, 3], "pytorch", "p.pth", "")]
    assert o.importer.args == (prefix,)
    assert o.importer.kwargs == {"default_shape": [1, 8, 8, 3], "user_ops": []}
    capsys.readouterr()
    o.import_mmdnn_model("ir", [])
    assert capsys.readouterr().out == "Warning! No weights were found. Converting without weights.\n"
    (tmp_path / "ir.npy").write_bytes(b"")
    o.import_mmdnn_model("ir", [])
    assert capsys.readouterr().out == ""


def test_saved_model_retry_through_hub(monkeypatch):
    import types
    calls = []
    multiple = ("This converter can only convert a single ConcreteFunction. Converting multiple "
                "functions is under development.")

    def saved(shape, path, **kw):
        calls.append(("saved", kw))
        raise ValueError(multiple)

    def hub(shape, path, **kw):
        calls.append(("hub", kw))
        return b"model"

    monkeypatch.setattr(optimizer, "utils",
                        types.SimpleNamespace(graph_def_from_saved_model=saved,
                                              graph_def_from_tfhub_model=hub))
    import orvane_ovm.tflite_frontend as t
    monkeypatch.setattr(t, "TFLiteImporter", FakeReader, raising=False)
    o = Recording("x")
    o.import_saved_model("dir", False, [], None, 10, np.float32, "unsigned")
    assert [c[0] for c in calls] == ["saved", "hub"]
    assert "model_input_type" in calls[0][1] and "model_input_type" not in calls[1][1]
    assert calls[0][1]["dataset_gen"] is None
    assert o.importer.args == (b"model",)


class Toolkit:
    """Stands in for the toolkit's TensorFlow conversions: records which one ran and how."""

    def __init__(self, saved_error=None):
        self.calls = []
        self.saved_error = saved_error

    def graph_def_from_saved_model(self, shape, path, **kw):
        self.calls.append(("saved", shape, path, kw))
        if self.saved_error is not None:
            raise self.saved_error
        return b"saved"

    def graph_def_from_tfhub_model(self, shape, path, **kw):
        self.calls.append(("hub", shape, path, kw))
        return b"hub"


def saved_model_route(monkeypatch, toolkit):
    monkeypatch.setattr(optimizer, "utils", toolkit)
    import orvane_ovm.tflite_frontend as t
    monkeypatch.setattr(t, "TFLiteImporter", FakeReader, raising=False)
    return Recording("x")


@pytest.mark.parametrize("where,expected", [
    ("https://tfhub.dev/vendor/model/1", "hub"),
    ("module_dir", "hub"),
    ("module_dir/", "hub"),  # the separator doubled still names the file
    ("saved_dir", "saved"),
])
def test_hub_models_by_address_or_module_file(monkeypatch, tmp_path, where, expected):
    (tmp_path / "module_dir").mkdir()
    (tmp_path / "module_dir" / "tfhub_module.pb").write_bytes(b"")
    (tmp_path / "saved_dir").mkdir()
    filename = where if where.startswith("https:") else str(tmp_path) + "/" + where
    toolkit = Toolkit()
    o = saved_model_route(monkeypatch, toolkit)
    if where.startswith("https:"):
        # An address is known by its prefix alone: the file system is not asked.
        import orvane_ovm._routes as routes
        monkeypatch.setattr(routes.os.path, "isfile", lambda p: pytest.fail("isfile(%r)" % p))
    o.import_saved_model(filename, False, ["sub"], None, 10, np.float32, "unsigned")
    ((kind, shape, path, kw),) = toolkit.calls
    assert (kind, path) == (expected, filename) and shape is o.default_shape
    assert kw == dict(quantize=False, model_input_type=np.float32, input_type="none", output_type="none",
                      dataset_gen=None)
    assert o.importer.args == (("hub" if expected == "hub" else "saved").encode(),)
    # No default shape given: the built-in one, marked so, fills only what the model leaves open.
    # The reader's lines name the kind of model converted.
    assert o.importer.kwargs == {"subgraph_names": ["sub"], "default_shape": [1, 224, 224, 3],
                                 "default_shape_given": False, "model_kind": "TensorFlow"}


MULTIPLE = ("This converter can only convert a single ConcreteFunction. Converting multiple functions is "
            "under development.")


@pytest.mark.parametrize("error", [
    ValueError("Unknown op in the graph"),
    ValueError(),
    ValueError(MULTIPLE + " "),
    ValueError(MULTIPLE.upper()),
    TypeError(MULTIPLE),
], ids=["other message", "no argument", "near miss", "other case", "other class"])
def test_saved_model_errors_other_than_multiple_functions_propagate(monkeypatch, error):
    toolkit = Toolkit(saved_error=error)
    o = saved_model_route(monkeypatch, toolkit)
    with pytest.raises(type(error)) as raised:
        o.import_saved_model("dir", False, [], None, 10, np.float32, "unsigned")
    assert raised.value is error
    assert [c[0] for c in toolkit.calls] == ["saved"] and o.importer is not None  # Recording's own reader


def test_saved_model_quantized_dataset_reaches_the_toolkit(monkeypatch):
    made = []

    class Dataset:
        def __init__(self, *args):
            made.append(args)

        def generator(self):
            return "representative"

    import orvane.calibration as calibration
    monkeypatch.setattr(calibration, "Dataset", Dataset)
    toolkit = Toolkit(saved_error=ValueError(MULTIPLE))
    o = saved_model_route(monkeypatch, toolkit)
    o.input_type, o.output_type = "int8", "uint8"
    o.import_saved_model("dir", True, [], "samples", 7, np.uint8, "signed")
    assert made == [("samples", o.default_shape, "signed", 7, np.uint8)]
    saved, hub = toolkit.calls
    assert saved[3] == dict(quantize=True, model_input_type=np.uint8, input_type="int8", output_type="uint8",
                            dataset_gen="representative")
    assert hub[0] == "hub" and hub[3] == dict(quantize=True, input_type="int8", output_type="uint8",
                                              dataset_gen="representative")


# --- schedule ------------------------------------------------------------------------

SCHEDULE = [
    ("const_unary_binary_optimization", "key", "const_combine"),
    ("scale_zero_to_list", "always", ""),
    ("shared_filter_split_optimization", "key", "shared_const_split"),
    ("shared_bias_split_optimization", "key", "shared_const_split"),
    ("conv_add_zero_bias", "always", ""),
    ("prelu_to_relu_optimization", "key", "prelu_relu"),
    ("relu6_optimization", "key", "relu6"),
    ("rsqrt_eps_optimization", "key", "rsqrt_eps"),
    ("matmul_batchnorm_folding_optimization", "key", "mm_bn"),
    ("conv_mul_fold_optimization", "key", "conv_mul"),
    ("conv_add_bias_optimization", "key", "conv_bias"),
    ("conv_batchnorm_folding_optimization", "key", "conv_bn"),
    ("panel_shuffle_optimization", "panel_shuffle", ""),
    ("conv_activation_folding_optimization", "key", "conv_activ"),
    ("transpose_conv_rotation_optimization", "key", "transpose_conv_rotate"),
    ("batchnorm_removal_optimization", "key", "bn_remove"),
    ("conv_padding_slice_optimization", "key", "conv_mul4"),
    ("matmul_add_optimization", "key", "matmul_dense"),
    ("matmul_add_zero_bias", "key", "matmul_dense"),
    ("matmul_activation_folding_optimization", "key", "matmul_dense"),
    ("pow_to_mult_optimization", "key", "pow_to_mul"),
    ("linear_to_dense_optimization", "always", ""),
    ("mean_reduce_to_avg_pool_optimization", "always", ""),
    ("concat_to_resize_optimization_form1", "always", ""),
    ("concat_to_resize_optimization_form2", "always", ""),
    ("replace_transpose_reshape_optimization", "always", ""),
    ("remove_additional_reshape_optimization", "always", ""),
    ("quantize_pool", "key", "quant_pool"),
    ("fold_padding_optimization", "key", "fold_pad"),
    ("concat_n_split_optimization", "key", "concatN"),
    ("force_activations_to_uint8", "activation_datatype", ""),
    ("sigmoid_expansion_optimization", "key", "sigmoid_expand"),
    ("quantize_dequant_ops_optimization", "key", "quantize_dequant_ops"),
    ("adjust_transpose_conv_filter_datatype", "transpose_conv_filter_datatype", ""),
    ("adjust_input_type", "input_type", ""),
    ("adjust_output_type", "output_type", ""),
    ("to_tensor_quant", "quant_tensor", ""),
    ("to_channel_quant", "quant_channel", ""),
    ("clean_zero_point", "always", ""),
]
UNGATED = {name for name, gate, _ in SCHEDULE if gate == "always"}
KEYS = {key for _, gate, key in SCHEDULE if gate == "key"}


def test_schedule_order_and_gates():
    assert [row[:3] for row in optimizer._schedule()] == SCHEDULE
    assert len(KEYS) == 20


def test_default_gates():
    skipped = {"panel_shuffle_optimization", "conv_padding_slice_optimization",
               "force_activations_to_uint8", "adjust_transpose_conv_filter_datatype",
               "adjust_input_type", "adjust_output_type", "to_tensor_quant", "to_channel_quant"}
    opened = Recording("x")._open_steps()
    assert opened == [name for name, _, _ in SCHEDULE if name not in skipped]


@pytest.mark.parametrize("options,opened,closed", [
    (dict(skip_optimizations=[]), {"conv_padding_slice_optimization"}, set()),
    (dict(skip_optimizations=["shared_const_split"]), set(),
     {"shared_filter_split_optimization", "shared_bias_split_optimization"}),
    (dict(skip_optimizations=["matmul_dense", "not_a_key"]), set(),
     {"matmul_add_optimization", "matmul_add_zero_bias", "matmul_activation_folding_optimization"}),
    (dict(panel_shuffle="cortex_a"), {"panel_shuffle_optimization"}, set()),
    (dict(panel_shuffle=""), set(), {"panel_shuffle_optimization"}),
    (dict(activation_datatype="uint8"), {"force_activations_to_uint8"}, set()),
    (dict(activation_datatype="int8"), set(), {"force_activations_to_uint8"}),
    (dict(transpose_conv_filter_datatype=None), {"adjust_transpose_conv_filter_datatype"}, set()),
    (dict(input_type="int8", output_type="uint8"), {"adjust_input_type", "adjust_output_type"}, set()),
    (dict(quant_tensor=True, quant_channel=True), {"to_tensor_quant", "to_channel_quant"}, set()),
])
def test_gates(options, opened, closed):
    steps = set(Recording("x", **options)._open_steps())
    assert opened <= steps and not (closed & steps)


def test_every_key_skipped_leaves_the_ungated_steps():
    steps = Recording("x", skip_optimizations=sorted(KEYS))._open_steps()
    assert set(steps) == UNGATED


def test_optimize_runs_once():
    o = Recording("x")
    o.optimize()
    assert o.optimized is True
    o.optimized = False
    o.optimize_network()
    assert o.optimized is False
