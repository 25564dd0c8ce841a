"""Models read once: from the file straight into the reader's own memory.

The readers open a path themselves (no Python file object), refuse what is not a
regular file, and the ONNX reader keeps large raw_data where it read them, so
the parser sees the rest. Every wire layout must give what protobuf's own parse
of the same bytes gives (onnx.load_from_string is the oracle): the constants'
values and the graph read back. Filters large enough to stay in the image are
moved there in place with the same results as new arrays.
"""

import builtins
import contextlib
import os
import signal

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import test_onnx_filters_in_place as small
from reader_steps import quiet
from orvane_ovm import onnx_frontend
from orvane_ovm.onnx_frontend import ONNXImporter
from orvane_ovm.tflite_frontend import TFLiteImporter

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")


# --- protobuf wire format, for layouts onnx.helper does not write ---------------------

def varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload, wire=2):
    if wire == 2:
        return varint(number << 3 | 2) + varint(len(payload)) + payload
    return varint(number << 3 | wire) + payload


def head(name, array):
    """A TensorProto's fields but raw_data."""
    dims = b"".join(field(1, varint(d), wire=0) for d in array.shape)
    return dims + field(2, varint(helper.np_dtype_to_tensor_dtype(array.dtype)), wire=0) + field(8, name.encode())


def tensor_bytes(name, array, *, raw_first=False, extra=b""):
    """A TensorProto with raw_data, its fields in a chosen order."""
    dims = b"".join(field(1, varint(d), wire=0) for d in array.shape)
    dtype = field(2, varint(helper.np_dtype_to_tensor_dtype(array.dtype)), wire=0)
    raw = field(9, array.tobytes())
    name_field = field(8, name.encode())
    return (raw + name_field + dims + dtype if raw_first else dims + dtype + name_field + raw) + extra


def model_bytes(initializers, graph_parts=1):
    """An Identity model whose initializers are the given TensorProto bytes; with
    graph_parts=2 its graph comes in two fields, which a parse merges."""
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    head = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    head.ir_version = 7
    inits = [field(5, t) for t in initializers]
    if graph_parts == 1:
        return head.SerializeToString() + field(7, b"".join(inits))
    half = len(inits) // 2
    return (field(7, b"".join(inits[:half])) + head.SerializeToString() + field(7, b"".join(inits[half:])))


RNG = np.random.default_rng(3)
BIG = RNG.standard_normal((32, 32, 3, 3)).astype(np.float32)     # 36 KB: kept in the image
SMALL = RNG.standard_normal((3, 5)).astype(np.float32)            # 60 bytes: parsed as usual
NINE = RNG.standard_normal((3, 3)).astype(np.float32)
WIDE = RNG.standard_normal((3000,)).astype(np.float64)            # 24 KB of float64
CODES = RNG.integers(-128, 127, (20000,)).astype(np.int8)          # 20 KB of int8
# An unknown group field (number 100) the parser keeps and the walk does not follow.
GROUP = varint(100 << 3 | 3) + field(1, varint(5), wire=0) + varint(100 << 3 | 4)


def layouts():
    plain = onnx.helper.make_model(onnx.helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
        [numpy_helper.from_array(a, n) for n, a in
         {"big": BIG, "small": SMALL, "wide": WIDE, "codes": CODES}.items()]),
        opset_imports=[helper.make_opsetid("", 13)])
    plain.ir_version = 7
    listed = numpy_helper.from_array(BIG, "listed")
    listed.ClearField("raw_data")
    listed.float_data.extend(BIG.ravel().tolist())
    return {
        "as onnx.helper writes it": plain.SerializeToString(),
        # Offsets 1, 2 and 3 past alignment: each kept raw_data gets its own gap.
        "odd names before raw_data": model_bytes([tensor_bytes("a" * k, BIG) for k in (1, 2, 3, 4)]),
        "raw_data before the other fields": model_bytes([tensor_bytes("big", BIG, raw_first=True),
                                                         tensor_bytes("codes", CODES, raw_first=True)]),
        "a small raw_data after a large one wins": model_bytes(
            [head("t", NINE) + field(9, BIG.tobytes()) + field(9, NINE.tobytes())]),
        "a large raw_data after a small one wins": model_bytes(
            [head("t", BIG) + field(9, NINE.tobytes()) + field(9, BIG.tobytes())]),
        "two large raw_data, the last wins": model_bytes(
            [head("t", BIG) + field(9, BIG.tobytes()) + field(9, BIG[::-1].tobytes())]),
        "the graph in two fields": model_bytes([tensor_bytes(f"t{k}", BIG * k) for k in range(4)], graph_parts=2),
        "typed values instead of raw_data": model_bytes([listed.SerializeToString()]),
        "an unknown group field": model_bytes([tensor_bytes("big", BIG, extra=GROUP),
                                               tensor_bytes("wide", WIDE)]),
    }


def constants(reader):
    g = reader.nxgraph
    return {n: np.array(g.nodes[n]["np_tensor"]) for n in g.nodes if g.nodes[n]["op"] == "constant"}


def imported(source):
    reader = quiet(ONNXImporter, source)
    for step in (reader.generate_import_graph, reader.import_inputs, reader.import_constants):
        quiet(step)
    return reader


@pytest.mark.parametrize("layout", sorted(layouts()))
def test_every_wire_layout_reads_as_the_parser_reads_it(tmp_path, layout):
    data = layouts()[layout]
    oracle = onnx.load_from_string(data)
    want = {t.name: numpy_helper.to_array(t) for t in oracle.graph.initializer}
    path = tmp_path / "m.onnx"
    path.write_bytes(data)
    for source in (str(path), data):
        reader = imported(source)
        got = constants(reader)
        assert got.keys() == want.keys()
        for name, value in want.items():
            assert got[name].dtype == value.dtype
            np.testing.assert_array_equal(got[name], value, err_msg=name)
        back = reader.onnx_graph
        assert [t.name for t in back.initializer] == [t.name for t in oracle.graph.initializer]
        for t, expected in zip(back.initializer, oracle.graph.initializer):
            np.testing.assert_array_equal(numpy_helper.to_array(t), numpy_helper.to_array(expected))
        if layout != "an unknown group field":
            assert back == oracle.graph


@pytest.mark.parametrize("part", [0.02, 0.5, 0.9999])
def test_a_model_cut_short_is_refused_as_the_parser_refuses_it(tmp_path, part):
    data = layouts()["as onnx.helper writes it"]
    data = data[:int(len(data) * part)]
    with pytest.raises(Exception):
        onnx.load_from_string(data)
    path = tmp_path / "cut.onnx"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="cut.onnx.*not a valid ONNX model"):
        ONNXImporter(str(path))
    with pytest.raises(ValueError, match="model bytes: not a valid ONNX model"):
        ONNXImporter(data)


# --- no Python file object; regular files only --------------------------------------

@pytest.fixture
def no_python_open(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the reader opened the model through Python")

    monkeypatch.setattr(builtins, "open", refuse)


@pytest.fixture
def onnx_file(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(layouts()["as onnx.helper writes it"])
    return path


def test_readers_open_the_file_themselves(onnx_file, no_python_open):
    path = onnx_file
    big = imported(str(path)).nxgraph.nodes["big"]["np_tensor"]
    np.testing.assert_array_equal(big, BIG)
    # A view of the bytes as read, on an aligned start: no copy made for it.
    assert not big.flags.writeable and big.ctypes.data % 64 == 0
    reader = quiet(TFLiteImporter, os.path.join(FIXTURES, "tflite", "conv_float.tflite"))
    quiet(reader.run)
    assert reader.nxgraph.number_of_nodes() > 0


@contextlib.contextmanager
def deadline(seconds):
    def expired(*_):
        raise TimeoutError("the reader blocked on the path")

    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


@pytest.mark.parametrize("reader", [ONNXImporter, TFLiteImporter])
def test_paths_that_are_no_regular_file_are_refused(tmp_path, reader):
    fifo = tmp_path / "model.fifo"
    os.mkfifo(fifo)
    with deadline(5), pytest.raises(ValueError, match="model.fifo"):
        reader(str(fifo))
    with pytest.raises(ValueError, match="Is a directory"):
        reader(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        reader(str(tmp_path / "missing"))
    with pytest.raises(ValueError, match="null byte"):
        reader(str(tmp_path / "a\0b"))


# --- filters moved in place inside the image ----------------------------------------

N = helper.make_node


def big_convs():
    """A plain, a grouped and a transposed convolution with filters of tens of KB."""
    return small.model([N("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]), N("Relu", ["c"], ["r"]),
                        N("Conv", ["r", "wg"], ["g"], group=2, pads=[1, 0, 0, 1]),
                        N("ConvTranspose", ["g", "wt"], ["y"], strides=[2, 2])],
                       [1, 32, 6, 8], {"w": (48, 32, 3, 3), "b": (48,), "wg": (80, 24, 2, 2), "wt": (80, 16, 3, 3)})


def big_shared_filter():
    return small.model([N("Conv", ["x", "w"], ["a"]), N("Reshape", ["w", "s"], ["w2"]), N("Add", ["a", "w2"], ["y"])],
                       [1, 64, 8, 8], {"w": (64, 64, 1, 1), "s": np.array([1, 64, 8, 8], np.int64)})


@pytest.mark.parametrize("build, in_place", [(big_convs, {"w", "wg", "wt"}), (big_shared_filter, set())])
def test_filters_in_the_image_move_in_place_with_the_bytes_of_new_arrays(tmp_path, monkeypatch, build, in_place):
    path, m = small.saved(tmp_path, build)
    opt, moved = small.convert(path)
    assert small.moved_in_place(small.ran(path)) == in_place
    # The graph read back after the conversion is the model as stored, twice.
    for _ in range(2):
        for key, value in small.stored(opt.importer.onnx_graph).items():
            np.testing.assert_array_equal(value, small.stored(m.graph)[key], err_msg=key)
    monkeypatch.setattr(onnx_frontend, "_transpose_in_place", False)
    _, copied = small.convert(path)
    assert moved == copied


def test_filters_moved_in_the_image_stay_with_their_layers(tmp_path):
    path, m = small.saved(tmp_path, big_convs)
    reader = small.ran(path)
    held = small.filters(reader)
    before = {name: np.array(value) for name, value in held.items()}
    np.testing.assert_array_equal(before["w"], small.stored(m.graph)["w"].transpose(2, 3, 1, 0))
    reader.onnx_graph
    quiet(reader.import_constants)
    for name in held:
        np.testing.assert_array_equal(reader.nxgraph.nodes[name]["np_tensor"], small.stored(m.graph)[name])
        np.testing.assert_array_equal(held[name], before[name], err_msg=name)


def test_constants_imported_again_before_the_graph_is_read_see_the_stored_values(tmp_path):
    path, m = small.saved(tmp_path, big_convs)
    reader = small.ran(path)
    held = small.filters(reader)
    before = {name: np.array(value) for name, value in held.items()}
    quiet(reader.import_constants)
    for name in held:
        np.testing.assert_array_equal(reader.nxgraph.nodes[name]["np_tensor"], small.stored(m.graph)[name])
        np.testing.assert_array_equal(held[name], before[name], err_msg=name)
    # Once the layers are gone, the image holds the stored order again.
    del held
    for name in before:
        reader.nxgraph.remove_node(name)
    quiet(reader.import_constants)
    for name in before:
        np.testing.assert_array_equal(reader.nxgraph.nodes[name]["np_tensor"], small.stored(m.graph)[name])
