"""The MMdnn reader core: construction, the graph and weights files, dispatch with
plug-ins, name resolution, output discovery, the element-wise handlers and the
unsupported-operator fallback, on IR models from tests/fixtures/mmdnn (written
through protobuf's Python API from schema/mmdnn_ir.proto)."""

import json
import logging
import os
import shutil
import subprocess
import sys
import types

import numpy as np
import pytest

from orvane_ovm import _safe_weights
from orvane_ovm.mmdnn_frontend import MMdnnImporter

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn")
ELTWISE = os.path.join(FIXTURES, "elementwise")
EVIL_MARKER = os.path.join(__import__("tempfile").gettempdir(), "orvane_mmdnn_evil_marker")


def fixture(name):
    return os.path.join(FIXTURES, name)


def records(g):
    return [(n, dict(g.nodes[n])) for n in g.nodes]


# --- a whole model -------------------------------------------------------------------


def test_elementwise_model_imports_into_layers(capsys):
    g, inputs, outputs = MMdnnImporter(ELTWISE).run()
    assert capsys.readouterr().out == "Model imported successfully\n"
    shape = [1, 4, 4, 8]
    assert records(g) == [
        # Operators without a handler stand as pass-through reshapes.
        ("input", {"shape": [1], "output_shape": [1], "op": "reshape"}),
        ("w", {"shape": [1], "output_shape": [1], "op": "reshape"}),
        ("relu1", {"op": "relu", "x": "input", "output_shape": [1]}),
        # Square is x * x, not a square root.
        ("sq", {"op": "sqr", "x": "relu1", "output_shape": [1]}),
        # Produced after its consumer in the IR: imported on demand, ahead of it.
        ("late", {"op": "exp", "x": "relu1", "output_shape": [1]}),
        # Binary layers take the IR's recorded shape, unknown extents as 1.
        ("sum", {"op": "add", "x": "sq", "y": "late", "output_shape": shape}),
        # "w/read" of "w" makes no layer and resolves to w.
        ("biased", {"op": "add", "x": "sum", "y": "w", "output_shape": shape}),
        ("leaky", {"op": "leaky_relu", "x": "biased", "output_shape": shape, "alpha": pytest.approx(0.1)}),
        # The identity at the output is gone; its input took the output name, listed with "_".
        ("out_id", {"op": "reshape", "input": "leaky", "shape": shape, "output_shape": shape}),
    ]
    assert list(g.edges) == [("input", "relu1"), ("w", "biased"), ("relu1", "sq"), ("relu1", "late"),
                             ("sq", "sum"), ("late", "sum"), ("sum", "biased"), ("biased", "leaky"),
                             ("leaky", "out_id")]
    assert inputs == []
    assert outputs == ["out_id"]


def test_identity_output_with_another_consumer():
    g, _, outputs = MMdnnImporter(fixture("identity_branch")).run()
    assert outputs == ["o_id", "t"]
    # The renamed layer's consumers name it by its new name, matching their edges.
    assert records(g) == [
        ("p", {"shape": [1], "output_shape": [1], "op": "reshape"}),
        ("t", {"op": "tanh", "x": "o_id", "output_shape": [1]}),
        ("o_id", {"op": "relu", "x": "p", "output_shape": [1]}),
    ]
    assert list(g.edges) == [("p", "o_id"), ("o_id", "t")]


def test_unsupported_operator_is_logged_seven_times(caplog):
    r = MMdnnImporter(ELTWISE)
    with caplog.at_level(logging.INFO, logger="orvane_ovm"):
        r.run()
    messages = [(rec.levelname, rec.getMessage()) for rec in caplog.records]
    first = messages.index(("INFO", "Unsupported operation: MyCustomOp"))
    assert messages[first:first + 7] == [
        ("INFO", "Unsupported operation: MyCustomOp"),
        ("INFO", "Generating log for unsupported node: custom/op. Log is located at " + str(r.log_path)),
        ("WARNING", "Attempting to add unsupported node to graph"),
        ("INFO", "Node name: custom/op"),
        ("INFO", "Operation type: MyCustomOp"),
        ("INFO", "Input(s): ['leaky:0', 'relu1']"),
        ("INFO", "Attributes: \n{'_output_shapes': list: { shape: [-1, 4, 4, 8] }, 'mode': s: 'fast'}\n"),
    ]
    warnings = [rec for rec in caplog.records if rec.levelno == logging.WARNING]
    assert {w.getMessage() for w in warnings} == {"Attempting to add unsupported node to graph"}


def test_through_the_optimizer(capsys, tmp_path):
    from orvane_ovm.optimizer import OrvaneOptimizer

    opt = OrvaneOptimizer(ELTWISE)
    assert type(opt.importer).__name__ == "MMdnnImporter"
    assert opt.orig_outputs == ["out_id"]
    assert list(opt.ox_nx_graph.nodes)[-1] == "out_id"
    capsys.readouterr()

    # A graph without a weights file converts without weights.
    shutil.copy(ELTWISE + ".pb", tmp_path / "noweights.pb")
    opt = OrvaneOptimizer(str(tmp_path / "noweights"))
    out = capsys.readouterr().out
    assert "Warning! No weights were found. Converting without weights." in out
    assert opt.importer.weights == {}


def _descriptor_set(path):
    """A .pb file that protobuf writes and that is no IR graph: the descriptors of protobuf's own schema."""
    from google.protobuf import descriptor_pb2

    files = descriptor_pb2.FileDescriptorSet()
    descriptor_pb2.DESCRIPTOR.CopyToProto(files.file.add())
    path.write_bytes(files.SerializeToString())


def _conversions(model, tmp_path, capsys):
    """What the optimizer and the command line make of `model`: the bytes each writes and what each prints."""
    from orvane_ovm import cli
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    made = OrvaneExporter(OrvaneOptimizer(model), "net").run()
    printed = capsys.readouterr().out
    out = tmp_path / "out" / "net.ovm"
    out.parent.mkdir(exist_ok=True)
    assert cli.main([model, "-o", str(out)]) == 0
    return made, printed, out.read_bytes(), capsys.readouterr().out.replace(model, "MODEL")


FOLDERS_OF_ONE_GRAPH = {
    "weights": {"small_cnn.pb": "small_cnn.pb", "small_cnn.npy": "small_cnn.npy"},
    # without weights, and without the text form MMdnn writes beside them
    "graph": {"small_cnn.pb": "small_cnn.pb"},
    # a .pb that is no graph and a hidden one are passed over
    "others": {"small_cnn.pb": "small_cnn.pb", "small_cnn.json": None, "schema.pb": None, ".old.pb": "elementwise.pb"},
}


def test_a_folder_of_one_graph_converts_as_its_prefix(tmp_path, capsys):
    for case, files in FOLDERS_OF_ONE_GRAPH.items():
        folder = tmp_path / case
        folder.mkdir()
        for name, source in files.items():
            if source is not None:
                shutil.copy(fixture(source), folder / name)
            elif name.endswith(".pb"):
                _descriptor_set(folder / name)
            else:
                (folder / name).write_text("{}")
        folder_made = _conversions(str(folder), tmp_path, capsys)
        prefix_made = _conversions(str(folder / "small_cnn"), tmp_path, capsys)
        assert folder_made == prefix_made, case
        assert folder_made[0] == folder_made[2] and folder_made[0][4:8] == b"OVMx"
        assert ("Warning! No weights were found. Converting without weights." in folder_made[1]) == (
            "small_cnn.npy" not in files)


def test_a_folder_of_several_graphs_names_their_prefixes(tmp_path, capsys):
    from orvane_ovm import cli
    from orvane_ovm.optimizer import OrvaneOptimizer

    for name in ("small_cnn.pb", "small_cnn.npy", "elementwise.pb", "fc_2d.pb"):
        shutil.copy(fixture(name), tmp_path / name)
    message = ("{p} holds 3 MMdnn IR graphs, {p}/elementwise.pb, {p}/fc_2d.pb and {p}/small_cnn.pb: give the one to "
               "convert by its path prefix, {p}/elementwise, {p}/fc_2d or {p}/small_cnn").format(p=tmp_path)
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(str(tmp_path))
    assert str(err.value) == message
    (tmp_path / "fc_2d.pb").unlink()
    assert cli.main([str(tmp_path), "-o", str(tmp_path / "out.ovm")]) == 1
    assert capsys.readouterr().err == (
        "ovm-convert: error: ValueError: {p} holds 2 MMdnn IR graphs, {p}/elementwise.pb and {p}/small_cnn.pb: give "
        "the one to convert by its path prefix, {p}/elementwise or {p}/small_cnn\n").format(p=tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["elementwise.pb", "small_cnn.npy", "small_cnn.pb"]


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs the /proc file of a process's reads")
def test_a_graph_file_of_the_system_that_states_no_size_is_never_read(tmp_path):
    # Such a file may block the read (/proc/kmsg does) and reads as no graph:
    # the probe of a folder reads no more of it than of an empty file.
    from orvane_ovm._core import mmdnn_folder_prefix

    def bytes_read_by(folder):
        def read_so_far():
            with open("/proc/self/io") as f:
                return int(f.read().split("rchar:")[1].split()[0])

        before = read_so_far()
        assert mmdnn_folder_prefix(str(folder)) is None
        return read_so_far() - before

    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "net.pb").write_bytes(b"")
    (tmp_path / "proc").mkdir()
    os.symlink("/proc/self/status", tmp_path / "proc" / "net.pb")
    bytes_read_by(tmp_path / "proc")
    assert bytes_read_by(tmp_path / "proc") == bytes_read_by(tmp_path / "empty")


def test_a_folder_whose_one_graph_has_a_name_that_is_no_utf8_asks_to_rename_it(tmp_path, capsys):
    from orvane_ovm import cli
    from orvane_ovm.optimizer import OrvaneOptimizer

    shutil.copy(fixture("small_cnn.pb"), os.fsdecode(bytes(tmp_path) + b"/net\xff.pb"))
    message = ("{p} holds the MMdnn IR graph {p}/net\\xff.pb, whose name is not valid UTF-8, which paths given to "
               "the converter must be; rename it").format(p=tmp_path)
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(str(tmp_path))
    assert str(err.value) == message
    assert cli.main([str(tmp_path), "-o", str(tmp_path / "out.ovm")]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: ValueError: %s\n" % message


# --- construction and files ----------------------------------------------------------------


def test_construction_state():
    r = MMdnnImporter(ELTWISE, default_shape=[1, 2, 3])
    assert r.default_shape == [1, 2, 3]
    assert r.node_alias == {} and r.input_nodes == [] and r.output_nodes == []
    assert r.node_name_read == "/read"
    assert len(r.nxgraph.nodes) == 0
    assert sorted(r.weights) == ["relu1", "w"]
    np.testing.assert_array_equal(r.weights["w"]["weights"], np.arange(8, dtype=np.float32))
    assert [n.name for n in r.graph.node][:3] == ["input", "w", "relu1"]
    # Each reader has its own plug-in list.
    assert r.user_ops == [] and r.user_ops is not MMdnnImporter(ELTWISE).user_ops


def test_graph_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        MMdnnImporter(str(tmp_path / "absent"))
    bad = tmp_path / "bad"
    (tmp_path / "bad.pb").write_bytes(b"\xff\xff\xff\xff not a graph")
    with pytest.raises(ValueError, match="bad.pb"):
        MMdnnImporter(str(bad))
    # A prefix already ending in ".pb" looks for ".pb.pb".
    with pytest.raises(FileNotFoundError, match=r"elementwise\.pb\.pb"):
        MMdnnImporter(ELTWISE + ".pb")


def test_malicious_weights_are_refused_without_running_anything():
    if os.path.exists(EVIL_MARKER):
        os.remove(EVIL_MARKER)
    with pytest.raises(_safe_weights.UnsafeWeightsError, match=r"weights file .*evil\.npy refers to (posix|nt)\.system"):
        MMdnnImporter(fixture("evil"))
    assert not os.path.exists(EVIL_MARKER)


def object_array_file(tmp_path, payload):
    """A .npy file of one object element whose pickle is `payload`."""
    path = tmp_path / "w.npy"
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": ()})
        f.write(payload)
    return path


@pytest.mark.parametrize("payload", [
    # A global other than what arrays need, reached through each pickle opcode form.
    b"\x80\x02cbuiltins\neval\nX\x01\x00\x001\x85R.",
    b"\x80\x04\x95\x00\x00\x00\x00\x00\x00\x00\x00\x8c\x02os\x8c\x06getcwd\x93)R.",
    b"\x80\x02cnumpy\nload\n.",
])
def test_restricted_unpickler_refuses_other_globals(tmp_path, payload):
    path = object_array_file(tmp_path, payload)
    with pytest.raises(_safe_weights.UnsafeWeightsError):
        _safe_weights.load_weights(str(path))


@pytest.mark.parametrize("payload", [
    # Counted strings and bytes whose length field asks for far more than the file holds.
    b"\x80\x04X\x05\x00\x00\xfcab.",
    b"\x80\x04\x8e\x00\x00\x00\x00\x00\x01\x00\x00ab.",
    b"\x80\x04\x8d\xff\xff\xff\xff\xff\x00\x00\x00.",
    # A memo index the unpickler would grow its table to.
    b"\x80\x03}re.mu.",
])
def test_damaged_length_fields_are_refused_before_allocating(tmp_path, payload):
    path = object_array_file(tmp_path, payload)
    with pytest.raises(ValueError, match=r"weights file .*w\.npy is damaged: (expected \d+ bytes|memo index)"):
        _safe_weights.load_weights(str(path))


class _Reduce:
    """Pickles as `func(*args)` followed by BUILD with `state`, whatever they hold."""

    def __init__(self, func, args, state):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return self.func, self.args, self.state


def _dtype(spec, endian="<", names=None, fields=None, version=3):
    return _Reduce(np.dtype, (spec, False, True), (version, endian, None, names, fields, -1, -1, 0))


def _array(shape, dtype, data, version=1):
    state = (shape, dtype, False, data) if version is None else (version, shape, dtype, False, data)
    return _Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), state)


def _weights_file(path, content, outer_shape=(1,), outer_items=None):
    """A .npy file of one object element holding `content`, pickled as np.save does;
    the outer array's own state can be forged through outer_shape and outer_items."""
    items = [content] if outer_items is None else outer_items
    outer = _array(outer_shape, _dtype("O8", "|"), items)
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": ()})
        f.write(__import__("pickle").dumps(outer, protocol=3))


F4 = _dtype("f4")
DAMAGED_STATES = [
    # The object array of the file over an empty list: NumPy 1.26 dies on it.
    ("outer_empty", dict(content=None, outer_items=[]), "an array of objects of shape (1,) holds 0 elements"),
    ("nested_objects", dict(content={"n": {"w": _array((1,), _dtype("O8", "|"), [1])}}),
     "an array of objects is stored inside the weights"),
    ("void", dict(content={"n": {"w": _array((1,), _dtype("V8", "|"), b"x" * 8)}}),
     "arrays of dtype V8 are not stored weights; they must be bool or numeric"),
    ("fields_on_float", dict(content={"n": {"w": _array((1,), _dtype("f8", "<", ("a",), {"a": (1, 0)}), b"x" * 8)}}),
     "dtype f8 has a state NumPy does not read"),
    ("short_data", dict(content={"n": {"w": _array((4,), F4, b"x" * 8)}}),
     "an array of shape (4,) and dtype float32 needs 16 bytes of data, not 8"),
    ("negative_extent", dict(content={"n": {"w": _array((-1,), F4, b"")}}),
     "an array has the shape (-1,); it must be at most 32 integers of at least 0"),
    # numpy.ndarray called itself leaves the state to NumPy alone.
    ("ndarray_called", dict(content={"n": {"w": _Reduce(np.ndarray, ((1,),), (1, (1,), F4, False, b""))}}),
     "an array is made other than through _reconstruct"),
    ("bytes_count", dict(content={"n": {"w": _Reduce(bytes, (1 << 40,), None)}}),
     "bytes are made from the int 1099511627776, not from text or bytes"),
    ("huge_empty", dict(content={"n": {"w": _array((0, 2 ** 70), F4, b"")}}),
     "an array has the shape (0, 1180591620717411303424), beyond what NumPy can index"),
    ("version_2", dict(content={"n": {"w": _array((1,), F4, b"x" * 4, version=2)}}),
     "an array has a state NumPy does not read"),
    ("data_not_bytes", dict(content={"n": {"w": _array((1,), F4, [1.0])}}), "an array's data is a list, not bytes"),
    ("no_state", dict(content={"n": {"w": _Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), None)}}),
     "an array has no state"),
    ("object_scalar", dict(content={"n": {"w": _Reduce(np.core.multiarray.scalar, (_dtype("O8", "|"), b"x"), None)}}),
     "a scalar of dtype object needs 8 bytes of data"),
]
GOOD_STATES = [
    ("fortran_big_endian", dict(content={"n": {"w": _Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                                                            (1, (2, 2), _dtype("i4", ">"), True,
                                                             np.arange(4, dtype=">i4").tobytes()))}}),
     [[0, 2], [1, 3]]),
    ("old_form_bool", dict(content={"n": {"w": _array((2,), _dtype("b1", "|"), b"\x01\x00", version=None)}}),
     [True, False]),
]

WEIGHTS_CHILD = r"""
import json, sys
from orvane_ovm._safe_weights import load_weights
for path in sys.argv[1:]:
    try:
        print(json.dumps(["ok", load_weights(path)["n"]["w"].tolist()]), flush=True)
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]), flush=True)
"""


def test_array_states_are_checked_before_numpy_builds_them(tmp_path):
    # In a child: before the check, the first of these killed the interpreter.
    paths = []
    for name, args, _ in DAMAGED_STATES + GOOD_STATES:
        paths.append(str(tmp_path / (name + ".npy")))
        _weights_file(paths[-1], **args)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", WEIGHTS_CHILD] + paths, capture_output=True, text=True, timeout=120,
                          env=env)
    assert proc.returncode == 0, proc.stderr
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    for (name, _, expected), path, (kind, text) in zip(DAMAGED_STATES + GOOD_STATES, paths, results):
        if isinstance(expected, str):
            assert kind == "ValueError" and text.startswith("damaged weights file %s: %s" % (path, expected)), name
        else:
            assert (kind, text) == ("ok", expected), name
    assert len(results) == len(paths)


# Hand-written pickles of allowed names whose calls or opcodes fail, or that reach
# past the stand-ins: each is refused with the file's name.
RAW_PICKLES = [
    ("int_text", b"\x80\x02cbuiltins\nint\nX\x01\x00\x00\x00x\x85R.", "invalid literal for int()"),
    ("dict_of_int", b"\x80\x02cbuiltins\ndict\nK\x05\x85R.", "a dictionary is made from a int, not from pairs"),
    # Once Python's words: "'dict' object has no attribute '__dict__'", "'bool' object has no attribute 'append'".
    ("build_on_dict", b"\x80\x02}}X\x01\x00\x00\x00aK\x01sb.",
     "BUILD at position 13 gives a state to a dict, which takes none"),
    ("append_to_bool", b"\x80\x02\x88K\x01a.", "APPEND at position 5 adds items to a truth value, not to a list"),
    ("setitems_on_list", b"\x80\x02](X\x01\x00\x00\x00aK\x01u.",
     "SETITEMS at position 12 adds items to a list, not to a dictionary"),
    # Once "'tuple' object is not callable", "'_DtypeState' object is not callable" and "... has no attribute
    # 'append'".
    ("reduce_on_tuple", b"\x80\x02)K\x01\x85R.", "REDUCE at position 6 calls a tuple, not a function or type"),
    ("reduce_on_dtype", b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00f4\x89\x88\x87R)R.",
     "REDUCE at position 27 calls a value made by a call, not a function or type"),
    ("append_to_dtype", b"\x80\x02cnumpy\ndtype\nX\x02\x00\x00\x00f4\x89\x88\x87RK\x01a.",
     "APPEND at position 28 adds items to a value made by a call, not to a list"),
    ("unhashable_key", b"\x80\x02}]K\x01s.", "a dictionary key at position 6 is a list, not text or a number"),
    # Once "could not convert string to int", "invalid literal for int() with base 10: 'x1\n'", "could not convert
    # string to float: '1.5e\n'" and "pickle data was truncated".
    ("int_opcode_text", b"(Ixyz\nI1\nd.", "INT at position 1 holds b'xyz', which is not a number"),
    ("long_opcode_text", b"\x80\x02Lx1\n.", "LONG at position 2 holds b'x1', which is not a number"),
    ("float_opcode_text", b"\x80\x02F1.5e\n.", "FLOAT at position 2 holds b'1.5e', which is not a number"),
    # Once "its text is not latin-1": such text is UTF-8 whatever 8-bit strings are.
    ("unicode_not_utf8", b"\x80\x02}X\x02\x00\x00\x00\xff\xfe}s.",
     "BINUNICODE at position 3 holds text that is not UTF-8"),
    ("frame_past_the_data", b"\x80\x04\x95\x00\x01\x00\x00\x00\x00\x00\x00}.",
     "FRAME at position 2 states 256 bytes, but only 2 remain"),
    ("persistent_id", b"Pabc\n.", "persistent id"),
    ("extension_code", b"\x80\x02\x82\x05.", "unregistered extension code 5"),
    ("out_of_band", b"\x80\x05\x97.", "out-of-band data"),
    ("stack_underflow", b"\x80\x020.", "stack underflow"),
    # INST and NEWOBJ make the type's object without calling it.
    ("inst_ndarray", b"(inumpy\nndarray\n.", "an array is made other than through _reconstruct"),
    ("newobj_ndarray", b"\x80\x02cnumpy\nndarray\n)\x81.", "an array is made other than through _reconstruct"),
    # BUILD with slot state would set attributes on the loader's own stand-ins.
    ("state_on_type", b"\x80\x02cnumpy\nndarray\nN}X\x08\x00\x00\x00__init__cbuiltins\ndict\ns\x86b.",
     "a function or type of the weights is given a state"),
    ("state_on_function",
     b"\x80\x02cnumpy.core.multiarray\n_reconstruct\nN}X\x0c\x00\x00\x00__defaults__)s\x86b.",
     "a function or type of the weights is given a state"),
    ("not_a_dict", b"\x80\x05\x96\x03\x00\x00\x00\x00\x00\x00\x00abc.",
     "it holds a bytearray, not a dictionary of node names"),
    ("int_keys", b"\x80\x02}K\x01}s.", "it holds a dict, not a dictionary of node names"),
]


def test_failing_pickles_name_the_file(tmp_path):
    paths = [str(object_array_file(tmp_path, payload).rename(tmp_path / (name + ".npy")))
             for name, payload, _ in RAW_PICKLES]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = WEIGHTS_CHILD.replace('["n"]["w"].tolist()', "")
    proc = subprocess.run([sys.executable, "-c", child] + paths, capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(results) == len(paths)
    for (name, _, expected), path, (kind, text) in zip(RAW_PICKLES, paths, results):
        assert kind == "ValueError" and text.startswith("damaged weights file %s: " % path), (name, text)
        assert expected in text, (name, text)
    # The refused BUILDs leave the loader as it was, for the files read after them.
    for path in paths[-4:-2]:
        with pytest.raises(ValueError):
            _safe_weights.load_weights(path)
    assert _safe_weights._NdarrayType.__dict__.get("__init__") is None
    assert _safe_weights._reconstruct.__defaults__ == (None, None)


def test_weights_loader_cases(tmp_path):
    # Python 2 era 8-bit strings: read again as latin-1.
    assert MMdnnImporter(fixture("latin1")).weights == {"caf\u00e9": {}}
    assert _safe_weights.load_weights(str(tmp_path / "absent.npy")) == {}
    np.save(tmp_path / "plain.npy", np.zeros(3))
    with pytest.raises(ValueError, match="no pickled dictionary"):
        _safe_weights.load_weights(str(tmp_path / "plain.npy"))
    np.save(tmp_path / "two.npy", np.array([{}, {}], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError, match="exactly one object"):
        _safe_weights.load_weights(str(tmp_path / "two.npy"))
    np.save(tmp_path / "ok.npy", {"n": {"weights": np.ones((2, 2), np.float16), "bias": np.arange(2)}})
    w = _safe_weights.load_weights(str(tmp_path / "ok.npy"))
    assert w["n"]["weights"].dtype == np.float16 and w["n"]["bias"].tolist() == [0, 1]


# --- plug-ins ---------------------------------------------------------------------------


def plugin_module(**methods):
    class Plugin:
        def __init__(self, importer):
            self.importer = importer
            self.seen = []

    for name, fn in methods.items():
        setattr(Plugin, name, fn)
    return types.SimpleNamespace(MMdnnImporter=Plugin)


def test_plugins_process_graph_and_handlers(tmp_path):
    shutil.copy(ELTWISE + ".pb", tmp_path / "moved.pb")
    calls = []

    def first_process(self, prefix):
        calls.append(("first", prefix))
        return "nowhere"

    def second_process(self, prefix):
        calls.append(("second", prefix))
        return str(tmp_path / "moved")

    def relu_as_tanh(self, node):
        self.seen.append((node.name, node.op, list(node.input), node.attr["_output_shapes"].list.shape[0].dim[1].size))
        self.importer.import_unary(node, "tanh")

    def exp_second(self, node):
        raise AssertionError("the first plug-in with the method wins")

    first = plugin_module(process_graph=first_process, import_Relu=relu_as_tanh)
    bare = types.SimpleNamespace()
    second = plugin_module(process_graph=second_process, import_Relu=exp_second)
    user_ops = [first, bare, second]
    r = MMdnnImporter("ignored", user_ops=user_ops)
    assert calls == [("first", "ignored"), ("second", "nowhere")]
    assert len(r.user_ops) == 2 and r.user_ops[0].importer is r
    assert user_ops == [first, bare, second]
    r.run()
    assert r.user_ops[0].seen == [("relu1", "Relu", ["input"], 4)]
    # The plug-in's layer replaced the one made on demand by the reader's own handler.
    assert r.nxgraph.nodes["relu1"]["op"] == "tanh"


def test_node_alias_filled_by_a_plugin():
    def init(self, importer):
        importer.node_alias["biased"] = "sum"

    r = MMdnnImporter(ELTWISE, user_ops=[plugin_module(__init__=init)])
    g, _, outputs = r.run()
    assert g.nodes["leaky"]["x"] == "sum"
    assert ("sum", "leaky") in list(g.edges) and outputs == ["out_id"]


# --- name resolution and failures ----------------------------------------------------------


def test_name_services():
    r = MMdnnImporter(ELTWISE)
    r.run()
    node = {n.name: n for n in r.graph.node}
    assert r.gen_name("^a^b") == "ab"
    assert r.gen_name("w/read:0") == "w/read"
    assert r.gen_name("leaky:3") == "leaky"
    assert r.get_node_from_graph(node["sq"], 0)["op"] == "relu"
    assert r.get_node_from_graph(node["custom/op"], -1)["op"] == "relu"
    assert MMdnnImporter.get_output_shape(node["sum"], 0) == [1, 4, 4, 8]
    assert MMdnnImporter.get_dnn_node_input(node["sum"], -1) == "late"
    with pytest.raises(AssertionError, match="^Bad index for accessing dnn node sum op input 2$"):
        r.get_node_from_graph(node["sum"], 2)
    with pytest.raises(IndexError):
        MMdnnImporter.get_output_shape(node["noop"], 0)
    with pytest.raises(AssertionError, match="^Graph doesn't contain required node: nothing$"):
        r.get_node_by_name("nothing/read")


def test_add_weight_makes_a_float32_constant():
    r = MMdnnImporter(ELTWISE)
    bias = np.arange(64, dtype=np.float64)
    r.add_weight("conv_bias", bias, "conv")
    assert list(r.nxgraph.nodes) == ["conv_bias", "conv"]
    rec = r.nxgraph.nodes["conv_bias"]
    assert list(rec) == ["op", "shape", "dtype", "np_tensor", "output_shape"]
    assert rec["op"] == "constant" and list(rec["shape"]) == [64] and list(rec["output_shape"]) == [64]
    assert np.dtype(rec["dtype"]) == np.float32
    assert rec["np_tensor"].dtype == np.float64
    np.testing.assert_array_equal(rec["np_tensor"], bias)
    assert dict(r.nxgraph.nodes["conv"]) == {}


@pytest.mark.parametrize("name,error,message", [
    ("one_input_add", AssertionError, "^Bad index for accessing dnn node add_1 op input 1$"),
    ("missing_input", AssertionError,
     r"^MMdnn IR graph .*missing_input\.pb, node 'r' \(Relu\): Graph doesn't contain required node: missing$"),
    ("cycle", ValueError, "cycle"),
])
def test_import_failures(name, error, message, capsys):
    r = MMdnnImporter(fixture(name))
    with pytest.raises(error, match=message):
        r.run()
    assert "Model imported successfully" not in capsys.readouterr().out


VARIABLE = ("Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert "
            "variables to constants")


def test_variable_ends_the_process(capsys, tmp_path):
    # The reason is the exit's own text: Python prints it on stderr and exits with 1.
    r = MMdnnImporter(fixture("variable"))
    with pytest.raises(SystemExit) as info:
        r.run()
    assert info.value.code == VARIABLE
    assert capsys.readouterr().out == ""
    assert "v" not in r.nxgraph.nodes
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-m", "orvane_ovm.cli", fixture("variable"), "-o", str(tmp_path / "o.ovm")],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 1
    assert proc.stderr.endswith(VARIABLE + "\n") and VARIABLE not in proc.stdout
    assert os.listdir(tmp_path) == []


def test_no_ir_graph_reads_as_a_frozen_tensorflow_graph_and_tensorflows_graphs_do(tmp_path):
    # The probe that tells a frozen graph named without its .pb from an IR path prefix.
    import glob

    from orvane_ovm._core import holds_mmdnn_ir_graph, holds_tensorflow_graph

    graphs = sorted(glob.glob(os.path.join(FIXTURES, "*.pb")))
    assert graphs
    assert [(holds_mmdnn_ir_graph(g), holds_tensorflow_graph(g)) for g in graphs] == [(True, False)] * len(graphs)
    tf = pytest.importorskip("tensorflow")
    g = tf.Graph()
    with g.as_default():
        tf.nn.relu(tf.compat.v1.placeholder(tf.float32, [1, 4], name="x"), name="y")
    data = g.as_graph_def().SerializeToString()
    found = {}
    for name, content in {"graph": data, "cut-short": data[:-3], "empty": b"", "text": b"not a graph"}.items():
        (tmp_path / (name + ".pb")).write_bytes(content)
        path = str(tmp_path / (name + ".pb"))
        found[name] = (holds_mmdnn_ir_graph(path), holds_tensorflow_graph(path))
    assert found == {"graph": (False, True), "cut-short": (False, False), "empty": (False, False),
                     "text": (False, False)}
