"""MMdnn weight files at the edges of the loader: the pickle forms Python 3 writes at
every protocol are read, and small hostile files are judged quickly, in small
memory, with a short message that names the file."""

import json
import os
import pickle
import resource
import struct
import subprocess
import sys

import numpy as np
import pytest

from orvane_ovm import _safe_weights
from orvane_ovm.mmdnn_frontend import MMdnnImporter

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "mmdnn")


def _npy(path, payload):
    """A .npy file of one object element whose pickle is `payload`."""
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": ()})
        f.write(payload)
    return str(path)


def _text(s):
    data = s.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def _long(value):
    raw = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8b" + struct.pack("<i", len(raw)) + raw  # LONG4


F4 = (b"cnumpy\ndtype\n" + _text("f4") + b"\x89\x88\x87R"
      + b"(K\x03" + _text("<") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb")


def _array(shape_ops, data=b"C\x00"):
    """_reconstruct(ndarray, (0,), b'b') given the state (1, shape, float32, False, data)."""
    return (b"cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85C\x01b\x87R"
            + b"(K\x01" + shape_ops + F4 + b"\x89" + data + b"tb")


def _dag(levels=60):
    """A tuple of two references to a tuple of two references ..., `levels` deep:
    a few bytes that stand for 2**levels leaves."""
    return b"K\x00" + b"2\x86" * levels  # DUP, TUPLE2


def _called(callable_ops, arg_ops):
    return b"\x80\x02" + callable_ops + arg_ops + b"\x85R."


def _in_dict(value_ops):
    """{'n': {'w': value}} as the file's own one-element array of objects."""
    return (b"\x80\x02cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85C\x01b\x87Rq\x00"
            + b"(K\x01K\x01\x85cnumpy\ndtype\n" + _text("O8") + b"\x89\x88\x87R"
            + b"(K\x03" + _text("|") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tb"
            + b"\x89]}" + _text("n") + b"}" + _text("w") + value_ops + b"ssatb.")


def _frombuffer(args_ops):
    return b"cnumpy.core.numeric\n_frombuffer\n(" + args_ops + b"tR"


def _encode(args_ops):
    return b"c_codecs\nencode\n(" + args_ops + b"tR"


BIG = (1 << (8 << 20)) - 1  # an integer of 8 megabits

# name, pickle, words of the message after "damaged weights file PATH: "
HOSTILE = [
    # The message once formatted the whole value: 2**60 leaves.
    ("dag_to_str", _called(b"cbuiltins\nstr\n", _dag()), "text is made from a tuple, not from a plain value"),
    ("dag_to_dtype", _called(b"cnumpy\ndtype\n", _dag()), "dtype ((((((((<tuple>"),
    ("dag_to_bytes", _called(b"cbuiltins\nbytes\n", _dag()), "bytes are made from the tuple ((((((((<tuple>"),
    ("dag_to_reconstruct", _called(b"cnumpy.core.multiarray\n_reconstruct\n", _dag()), "arrays of type ((((((("),
    # The order flag of an array's state, formatted in the refusal.
    ("dag_as_order_flag", b"\x80\x02cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85C\x01b\x87R"
     + b"(K\x01K\x01\x85" + F4 + _dag() + b"C\x04abcdtb.", "an array's order flag is ((((((((<tuple>"),
    # 32 references to one 8-megabit extent: the product was taken before the bound.
    ("huge_extents", b"\x80\x02" + _array(b"(" + _long(BIG) + b"q\x01" + b"h\x01" * 31 + b"t") + b".",
     "an array has the shape (<an integer of 8388608 bits>, <an integer of 8388608 bits>, "),
    ("huge_int_to_str", _called(b"cbuiltins\nstr\n", _long(BIG)), "text is made from an integer of 8388608 bits"),
    # NumPy refused this one with an empty message.
    ("overflowing_extents", b"\x80\x02" + _array(b"(" + _long(2 ** 62) + _long(2 ** 62) + b"K\x00t") + b".",
     "an array has the shape (4611686018427387904, 4611686018427387904, 0), whose extents multiply past what "
     "NumPy can index"),
    # The file's own array stored inside its dictionary.
    ("outer_array_inside", _in_dict(b"h\x00"), "the file's own array of objects is stored inside itself"),
    # The two constructors of protocols 0-2 and 5, given what they never are.
    ("encode_not_latin1", _in_dict(_encode(_text("ab") + _text("utf-8"))), "bytes are encoded as 'utf-8', not as latin1"),
    ("encode_dag", _in_dict(_encode(_dag() + _text("latin1"))), "bytes are encoded from a tuple, not from text"),
    ("frombuffer_short", _in_dict(_frombuffer(b"C\x04abcd" + F4 + b"K\x02\x85" + _text("C"))),
     "an array of shape (2,) and dtype float32 needs 8 bytes of data, not 4"),
    ("frombuffer_order", _in_dict(_frombuffer(b"C\x04abcd" + F4 + b"K\x01\x85" + _text("K"))),
     "an array's order is 'K', not 'C' or 'F'"),
    ("frombuffer_huge", _in_dict(_frombuffer(b"C\x00" + F4 + b"(" + _long(BIG) + b"t" + _text("C"))),
     "an array has the shape (<an integer of 8388608 bits>,), beyond what NumPy can index"),
    ("frombuffer_objects", _in_dict(_frombuffer(b"C\x00" + b"cnumpy\ndtype\n" + _text("O8") + b"\x89\x88\x87R"
                                                + b"(K\x03" + _text("|") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tb"
                                                + b"K\x00\x85" + _text("C"))),
     "an array of objects is stored from a buffer"),
    # Hashing the shared tuples as a dictionary key or set member visits every leaf.
    ("dag_key_setitem", b"\x80\x02}" + _dag() + b"K\x01s.", "a dictionary key at position "),
    ("dag_key_setitems", b"\x80\x02}(" + _text("w") + b"K\x00" + _dag() + b"K\x01u.",
     "a dictionary key at position "),
    ("dag_key_dict", b"(" + _dag() + b"K\x01d.", "a dictionary key at position "),
    ("dag_key_from_memo", b"\x80\x02" + _dag() + b"q\x050}h\x05K\x01s.",
     "a dictionary key at position "),
    ("dag_key_of_inner_dict", _in_dict(b"}" + _dag() + b"K\x01s"), "a dictionary key at position "),
    ("dag_set_member", b"\x80\x04\x8f(" + _dag() + b"\x90.", "a set member at position "),
    ("dag_frozenset_member", b"\x80\x04(" + _dag() + b"\x91.", "a set member at position "),
    ("made_tuple_key", b"\x80\x02}cbuiltins\ntuple\n]\x85Rq\x01K\x01s.", "a dictionary key at position "),
    ("dag_key_dict_call", _called(b"cbuiltins\ndict\n", b"]" + _dag() + b"K\x01\x86a"),
     "a dictionary key is a tuple, not text or a number"),
    # A megabyte of one-byte opcodes, each followed on the stack.
    ("many_opcodes", b"\x80\x02" + b")" * ((1 << 20) - 64) + b".",
     "it holds a tuple, not a dictionary of node names"),
]
CHILD = r"""
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from orvane_ovm._safe_weights import load_weights
for path in sys.argv[1:]:
    started = time.monotonic()
    try:
        load_weights(path)
        outcome = ["ok", ""]
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps(outcome + [time.monotonic() - started, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]), flush=True)
"""


def test_small_hostile_weights_are_refused_quickly_with_short_messages(tmp_path):
    # In a child with a time and memory bound: before, the first four grew past
    # 1.9 GB and the huge extents spun past a minute.
    paths = [_npy(tmp_path / (name + ".npy"), payload) for name, payload, _ in HOSTILE]
    assert all(os.path.getsize(p) < (1 << 20) + 4096 for p in paths)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", CHILD] + paths, capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(results) == len(paths)
    for (name, _, expected), path, (kind, text, _, _) in zip(HOSTILE, paths, results):
        assert kind == "ValueError", (name, kind, text[:300])
        assert text.startswith("damaged weights file %s: %s" % (path, expected)), (name, text[:300])
        assert len(text) < len(path) + 300, (name, len(text))


WEIGHTS = {
    "conv": {"weights": np.arange(24, dtype=np.float32).reshape(2, 3, 4),
             "bias": np.asfortranarray(np.arange(6.0).reshape(2, 3)), "scalar": np.float32(3),
             "empty": np.zeros((0, 3), np.int8), "big_endian": np.arange(3, dtype=">i4")},
    "meta": {"raw": b"\x00\xffab", "name": "caf\u00e9", "none": b""},
}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_weights_pickled_at_every_protocol_are_read(tmp_path, protocol):
    path = tmp_path / "w.npy"
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": ()})
        pickle.dump(np.array(WEIGHTS, dtype=object), f, protocol=protocol)
    got = _safe_weights.load_weights(str(path))
    # NumPy's own loader (our own file: trusted) is the reference.
    want = np.load(path, allow_pickle=True)[()]
    assert got.keys() == want.keys() == WEIGHTS.keys()
    for node, params in want.items():
        assert got[node].keys() == params.keys()
        for key, value in params.items():
            if isinstance(value, (bytes, str)):
                assert type(got[node][key]) is type(value) and got[node][key] == value
            else:
                assert got[node][key].dtype == value.dtype and got[node][key].shape == value.shape
                np.testing.assert_array_equal(got[node][key], value)
                np.testing.assert_array_equal(got[node][key], WEIGHTS[node][key])
    assert got["conv"]["bias"].flags.f_contiguous


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_a_model_converts_the_same_from_weights_of_any_protocol(tmp_path, protocol):
    prefix = os.path.join(FIXTURES, "small_cnn")
    weights = np.load(prefix + ".npy", allow_pickle=True)  # our own fixture
    with open(tmp_path / "small_cnn.pb", "wb") as f, open(prefix + ".pb", "rb") as g:
        f.write(g.read())
    with open(tmp_path / "small_cnn.npy", "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|O", "fortran_order": False, "shape": ()})
        pickle.dump(weights, f, protocol=protocol)
    want, _, _ = MMdnnImporter(prefix).run()
    got, _, _ = MMdnnImporter(str(tmp_path / "small_cnn")).run()
    assert list(got.nodes) == list(want.nodes)
    for name in want.nodes:
        if "np_tensor" in want.nodes[name]:
            np.testing.assert_array_equal(got.nodes[name]["np_tensor"], want.nodes[name]["np_tensor"])


def test_text_that_is_not_utf8_before_damage_is_refused_naming_the_file(tmp_path):
    # The check of what comes before the damage once let UnicodeDecodeError through;
    # that text is now the first damage named.
    path = _npy(tmp_path / "w.npy", b"\x80\x02X\x01\x00\x00\x00\xff\x01")
    with pytest.raises(ValueError, match=r"^damaged weights file .*w\.npy: BINUNICODE at position 2 holds text that "
                                         r"is not UTF-8$"):
        _safe_weights.load_weights(path)
