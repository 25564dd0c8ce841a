"""Mutation fuzzing of every input the converter reads, shared by tests/python/test_fuzz.py
(a short fixed run) and bench/fuzz.py (as long as asked).

Mutants are made from the repository's own fixtures with a fixed seed: mutant i of a
format depends only on the seed, the format and i, so any one can be remade alone.
Children convert them in batches under a memory limit and report each job's
outcome on a private pipe; a child that dies by a signal or stops reporting names
the job it was on, which is then run alone to confirm it.

Run as a script, this file is the child: python fuzzing.py JOBS.json FD
"""

import functools
import glob
import io
import itertools
import json
import os
import pickle
import random
import re
import resource
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
FORMATS = ("tflite", "onnx", "ovm", "nnef", "mmdnn", "tar", "ovm_schema", "onnx_attrs", "archive", "mmdnn_weights",
           "mmdnn_shapes")
# Kinds made through a format's structure rather than its bytes: the OVM schema
# (so the verifier passes and the reader's later code runs), the window attributes
# of ONNX nodes, and a fixed table of hostile archives.
STRUCTURED = ("ovm_schema", "onnx_attrs", "archive", "mmdnn_weights", "mmdnn_shapes")
# Messages of the NNEF graph-text check; a mutant refused with one of them must be
# one the parser itself refuses or crashes on.
NNEF_REFUSALS = ("the statement does not begin with the names of the tensors it assigns",
                 "a text literal holds bytes that are not UTF-8",
                 "a parameter's default value names something after a sign")

# --- seeds ----------------------------------------------------------------------------


class Seed:
    """One fixture: a model path and the files of it that mutants change."""

    def __init__(self, fmt, path, files):
        self.fmt, self.path, self.files = fmt, path, files


def _ovm_seed_graph():
    """A conv/pool/add/concat/reshape graph the OVM reader reads back whole, so that
    mutants get through the reader to the optimizer and the writer."""
    import numpy as np
    from writer_support import make_optimizer

    f32 = np.float32
    nodes = [
        ("x", dict(op="external", output_shape=[1, 8, 8, 4], datatype=f32)),
        ("w", dict(op="constant", output_shape=[3, 3, 4, 4], datatype=f32)),
        ("b", dict(op="constant", output_shape=[4], datatype=f32)),
        ("c1", dict(op="conv", input="x", filter="w", bias="b", stride=[1, 1], dilation=[1, 1], groups=1,
                    activation="relu", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], output_shape=[1, 8, 8, 4])),
        ("mp", dict(op="max_pool", input="c1", size=[1, 2, 2, 1], stride=[1, 2, 2, 1], output_shape=[1, 4, 4, 4])),
        ("ap", dict(op="avg_pool", input="c1", size=[2, 2], stride=[2, 2], head=[0, 0, 0, 0], tail=[0, 1, 1, 0],
                    output_shape=[1, 4, 4, 4])),
        ("add", dict(op="add", x="mp", y="ap", output_shape=[1, 4, 4, 4])),
        ("cat", dict(op="concat", values=["add", "mp"], axis=3, output_shape=[1, 4, 4, 8])),
        ("rs", dict(op="reshape", input="cat", shape=[-1, 128], output_shape=[1, 128])),
    ]
    edges = [("x", "c1"), ("w", "c1"), ("b", "c1"), ("c1", "mp"), ("c1", "ap"), ("mp", "add"), ("ap", "add"),
             ("add", "cat"), ("mp", "cat"), ("cat", "rs")]
    opt = make_optimizer(nodes, edges, inputs=["x"], outputs=["rs"])
    rng = np.random.default_rng(11)
    for name in ("w", "b"):
        opt.tensor_dict[name] = rng.standard_normal(dict(nodes)[name]["output_shape"]).astype(f32)
    return opt


def _ovm_seeds(cache):
    """OVM files the writer makes of a small graph, with and without a memory plan."""
    from orvane_ovm.model_writer import OrvaneExporter
    out = []
    for mem_map in (True, False):
        target = os.path.join(cache, "seed-window-graph-%s.ovm" % ("planned" if mem_map else "unplanned"))
        _written(target, lambda: OrvaneExporter(_ovm_seed_graph(), "seed", mem_map=mem_map).run())
        out.append(Seed("ovm", target, [target]))
    return out


# Fixtures whose OVM files the OVM reader reads whole, so mutants made through
# the schema reach its handlers rather than stop at an unread layer kind.
OVM_SCHEMA_SOURCES = ("tflite/conv_relu6_residual.tflite", "tflite/dilated_pattern.tflite",
                      "tflite/padded_conv.tflite", "tflite/slicing_float.tflite", "onnx/layout_chain.onnx",
                      "onnx/shape_old_forms.onnx", "onnx/cleanup_reduce.onnx")


def _written(target, make):
    if not os.path.exists(target):
        with open(os.devnull, "w") as quiet:
            saved, sys.stdout = sys.stdout, quiet
            try:
                data = make()
            finally:
                sys.stdout = saved
        with open(target, "wb") as f:
            f.write(data)
    return target


def _ovm_schema_seeds(cache):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer
    out = []
    for name in OVM_SCHEMA_SOURCES:
        target = os.path.join(cache, "schema-" + os.path.basename(name).rsplit(".", 1)[0] + ".ovm")
        _written(target, lambda: OrvaneExporter(OrvaneOptimizer(os.path.join(FIXTURES, name)), "seed").run())
        out.append(Seed("ovm_schema", target, [target]))
    # A graph of every layer kind the reader reads (pooling, normalization, matmul...).
    from test_ovm_reader import written_graph
    target = _written(os.path.join(cache, "schema-hand.ovm"),
                      lambda: OrvaneExporter(written_graph()[0], "seed", mem_map=False).run())
    out.append(Seed("ovm_schema", target, [target]))
    return out


def _tar_seeds(cache):
    """Archives of a small SavedModel-like folder, plain and compressed."""
    out = []
    for suffix, mode in ((".tar", "w"), (".tar.gz", "w:gz"), (".tar.bz2", "w:bz2"), (".tar.xz", "w:xz")):
        target = os.path.join(cache, "saved" + suffix)
        if not os.path.exists(target):
            with tarfile.open(target, mode) as tar:
                for name, data, kind, link in (("variables", b"", tarfile.DIRTYPE, ""),
                                               ("saved_model.pb", b"\x08\x01" * 40, tarfile.REGTYPE, ""),
                                               ("variables/variables.index", b"index", tarfile.REGTYPE, ""),
                                               ("variables/alias", b"", tarfile.SYMTYPE, "variables.index"),
                                               ("copy.pb", b"", tarfile.LNKTYPE, "saved_model.pb")):
                    info = tarfile.TarInfo(name)
                    info.type, info.linkname, info.size = kind, link, len(data)
                    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
                    tar.addfile(info, io.BytesIO(data) if data else None)
        out.append(Seed("tar", target, [target]))
    return out


def _nested(depth, per_level):
    """Members of `depth` nested folders; `per_level(path)` gives the members each holds."""
    out, path = [], ""
    for _ in range(depth):
        path = path + "/d" if path else "d"
        out.append(tarfile.TarInfo(path))
        out[-1].type, out[-1].mode = tarfile.DIRTYPE, 0o755
        out += per_level(path)
    return out


def _tar_bytes(members, data=b"x"):
    """A GNU tar of TarInfo members (long names allowed); files hold `data`."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for info in members:
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
    return buffer.getvalue()


def _link_info(name, link, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, link
    return info


def _deep_tar_seeds(cache):
    """Nested folders, each with a file, a link up and a hard link, so mutants
    reach the path walk and the link judgment at depth."""
    def level(path):
        return [tarfile.TarInfo(path + "/f"), _link_info(path + "/up", ".."),
                _link_info(path + "/same", path + "/f", tarfile.LNKTYPE)]
    target = _written(os.path.join(cache, "deep.tar"),
                      lambda: _tar_bytes([tarfile.TarInfo("saved_model.pb")] + _nested(24, level)))
    return [Seed("tar", target, [target])]


def seeds(fmt, cache):
    if fmt == "tflite":
        paths = sorted(glob.glob(os.path.join(FIXTURES, "tflite", "*.tflite")) +
                       glob.glob(os.path.join(FIXTURES, "e2e", "*.tflite")))
        return [Seed(fmt, p, [p]) for p in paths]
    if fmt == "onnx":
        return [Seed(fmt, p, [p]) for p in sorted(glob.glob(os.path.join(FIXTURES, "onnx", "*.onnx")))]
    if fmt == "mmdnn":
        out = []
        for pb in sorted(glob.glob(os.path.join(FIXTURES, "mmdnn", "*.pb"))):
            prefix = pb[:-3]
            out.append(Seed(fmt, prefix, [pb] + ([prefix + ".npy"] if os.path.exists(prefix + ".npy") else [])))
        return out
    if fmt == "nnef":
        out = []
        for graph in sorted(glob.glob(os.path.join(FIXTURES, "nnef", "**", "*.nnef"), recursive=True)):
            if os.path.basename(graph) != "graph.nnef":
                out.append(Seed(fmt, graph, [graph]))
                continue
            folder = os.path.dirname(graph)
            files = sorted(glob.glob(os.path.join(folder, "**", "*"), recursive=True))
            out.append(Seed(fmt, folder, [f for f in files if os.path.isfile(f)]))
        return out
    if fmt == "ovm":
        return _ovm_seeds(cache)
    if fmt == "ovm_schema":
        return _ovm_schema_seeds(cache)
    if fmt == "onnx_attrs":
        return [s for s in seeds("onnx", cache) if _window_nodes(s.path)]
    if fmt == "tar":
        return _tar_seeds(cache) + _deep_tar_seeds(cache)
    if fmt == "archive":
        return []  # a fixed table, made by make_mutant
    if fmt in ("mmdnn_weights", "mmdnn_shapes"):
        return [s for s in seeds("mmdnn", cache) if os.path.basename(s.path) in MMDNN_WEIGHTED]
    raise ValueError("unknown format " + fmt)


# --- mutators -------------------------------------------------------------------------

INTERESTING_32 = (0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE)
INTERESTING_64 = (0, 1, -1, 2 ** 31 - 1, 2 ** 31, 2 ** 32, 2 ** 32 + 1, 2 ** 62, 2 ** 63 - 1, -2 ** 63, -2 ** 31)


def bit_flips(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        k = rng.randrange(len(data))
        data[k] ^= 1 << rng.randrange(8)
    return bytes(data)


def boundary_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        data[rng.randrange(len(data))] = rng.choice((0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF))
    return bytes(data)


def truncation(rng, data):
    return data[:rng.randrange(len(data))]


def chunk_deletion(rng, data):
    start = rng.randrange(len(data))
    return data[:start] + data[start + rng.randint(1, max(1, len(data) // 4)):]


def chunk_duplication(rng, data):
    start = rng.randrange(len(data))
    chunk = data[start:start + rng.randint(1, max(1, len(data) // 4))]
    at = rng.randrange(len(data) + 1)
    return data[:at] + chunk * rng.randint(1, 3) + data[at:]


def flatbuffer_fields(rng, data):
    """FlatBuffers hold offsets, vector lengths and extents as aligned 32-bit words
    and vtable entries as 16-bit ones: set ones that look like such to extremes."""
    data = bytearray(data)
    n = len(data) // 4
    if n == 0:
        return bit_flips(rng, bytes(data))
    words = [k * 4 for k in range(n) if 0 < struct.unpack_from("<I", data, k * 4)[0] < max(len(data), 1 << 16)]
    for _ in range(rng.randint(1, 3)):
        if words and rng.random() < 0.8:
            at = rng.choice(words)
            value = rng.choice(INTERESTING_32 + (len(data), len(data) - 4, len(data) * 16))
            struct.pack_into("<I", data, at, value & 0xFFFFFFFF)
        else:
            at = rng.randrange(len(data) // 2) * 2
            struct.pack_into("<H", data, at, rng.choice((0, 4, 0x7FFF, 0xFFFF, 0xFFFE)))
    return bytes(data)


def _varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _read_varint(data, pos):
    value = shift = 0
    while pos < len(data) and shift < 70:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos
    raise ValueError("bad varint")


def _parse_message(data, depth=0):
    """Protobuf wire fields [tag, wire type, value]; a length-delimited value that
    parses whole as a message is kept as one (a guess, which is all fuzzing needs)."""
    fields, pos = [], 0
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        wire, number = key & 7, key >> 3
        if number == 0:
            raise ValueError("field 0")
        if wire == 0:
            value, pos = _read_varint(data, pos)
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        elif wire == 2:
            size, pos = _read_varint(data, pos)
            value, pos = data[pos:pos + size], pos + size
            if depth < 12 and value:
                try:
                    value = _parse_message(value, depth + 1)
                except ValueError:
                    pass
        else:
            raise ValueError("wire type")
        if pos > len(data):
            raise ValueError("overrun")
        fields.append([number, wire, value, None])  # the last slot: a length to write instead
    return fields


def _write_message(fields):
    out = bytearray()
    for number, wire, value, forced_length in fields:
        out += _varint(number << 3 | wire)
        if wire == 0:
            out += _varint(value)
        elif wire == 2:
            body = _write_message(value) if isinstance(value, list) else value
            out += _varint(len(body) if forced_length is None else forced_length) + body
        else:
            out += value
    return bytes(out)


def _leaves(fields, out):
    for field in fields:
        out.append(field)
        if field[1] == 2 and isinstance(field[2], list):
            _leaves(field[2], out)
    return out


def protobuf_fields(rng, data):
    """Counts, extents and lengths of a protobuf message set to huge or negative
    values, with every enclosing length kept right so the change reaches the reader."""
    try:
        message = _parse_message(data)
    except (ValueError, IndexError):
        return bit_flips(rng, data)
    fields = _leaves(message, [])
    varints = [f for f in fields if f[1] == 0]
    lengths = [f for f in fields if f[1] == 2]
    for _ in range(rng.randint(1, 2)):
        if varints and (not lengths or rng.random() < 0.7):
            rng.choice(varints)[2] = rng.choice(INTERESTING_64)
        elif lengths:
            field = rng.choice(lengths)
            body = _write_message(field[2]) if isinstance(field[2], list) else field[2]
            field[3] = rng.choice((len(body) + 1, len(body) * 2 + 7, 2 ** 31 - 1, 2 ** 32 + len(body), 2 ** 64 - 1))
    return _write_message(message)


def _packed(body):
    """The values of a packed repeated integer field, or None when body is not one."""
    values, pos = [], 0
    while pos < len(body):
        value, pos = _read_varint(body, pos)
        values.append(value)
    return values


def packed_varints(rng, data):
    """Packed integer lists (strides, kernel extents, pads, dims of proto3 messages)
    with entries set to extremes, the enclosing lengths kept right."""
    try:
        message = _parse_message(data)
    except (ValueError, IndexError):
        return bit_flips(rng, data)
    lists = []
    for field in _leaves(message, []):
        if field[1] != 2:
            continue
        body = _write_message(field[2]) if isinstance(field[2], list) else field[2]
        try:
            values = _packed(body)
        except ValueError:
            continue
        if values:
            lists.append((field, values))
    if not lists:
        return protobuf_fields(rng, data)
    for _ in range(rng.randint(1, 2)):
        field, values = rng.choice(lists)
        values[rng.randrange(len(values))] = rng.choice(INTERESTING_64 + (0, 2 ** 31 - 2, 2 ** 32 - 1))
        field[2] = b"".join(_varint(v) for v in values)
    return _write_message(message)


TOKENS = (b"-", b"(", b")", b"[", b"]", b"=", b";", b",", b"<", b">", b"{", b"}", b"'", b'"', b"\xff", b"\xc3",
          b"\x00", b"\x03", b"#", b"1e999", b"-2147483648", b"99999999999999999999", b"0.0", b"[]", b"graph",
          b"fragment", b"variable", b"external", b"label = '../x'", b"shape = [-1]", b"shape = [2147483647, 9]",
          b"shape = []", b"axis = -99", b"relu(x);", b"- y = relu(x);", b"yield", b"for", b"if")


def text_tokens(rng, data):
    """Tokens and lines of a graph text inserted, replaced, repeated or dropped."""
    lines = data.split(b"\n")
    for _ in range(rng.randint(1, 3)):
        k = rng.randrange(len(lines))
        action = rng.randrange(4)
        if action == 0:
            at = rng.randrange(len(lines[k]) + 1)
            lines[k] = lines[k][:at] + rng.choice(TOKENS) + lines[k][at:]
        elif action == 1 and lines[k]:
            start = rng.randrange(len(lines[k]))
            lines[k] = lines[k][:start] + rng.choice(TOKENS) + lines[k][start + rng.randint(1, 8):]
        elif action == 2:
            lines.insert(rng.randrange(len(lines) + 1), lines[k])
        else:
            del lines[k]
            if not lines:
                lines = [b""]
    return b"\n".join(lines)


def tar_headers(rng, data):
    """Fields of a ustar header (size, mode, type, link name) set to extremes, with
    the checksum made right again so the archive reader gets past it."""
    data = bytearray(data)
    heads = [k for k in range(0, len(data) - 511, 512) if data[k + 257:k + 262] == b"ustar"]
    if not heads:
        return bit_flips(rng, bytes(data))
    head = rng.choice(heads)
    field = rng.choice(("size", "mode", "type", "link", "name", "uid"))
    if field == "size":
        data[head + 124:head + 136] = rng.choice((b"77777777777\0", b"\x80" + b"\xff" * 11, b"00000001000\0",
                                                  b"-0000000001\0", b"\xff" * 12))
    elif field == "mode":
        data[head + 100:head + 108] = rng.choice((b"0007777\0", b"0004755\0", b"7777777\0", b"\xff" * 8))
    elif field == "type":
        data[head + 156] = rng.choice(b"0123456LKgxA\0\xff")
    elif field == "link":
        data[head + 157:head + 257] = rng.choice((b"../../etc/passwd", b"/etc/passwd", b".", b"..", b"a/../..",
                                                  b"x" * 100)).ljust(100, b"\0")
    elif field == "name":
        data[head:head + 100] = rng.choice((b"../escape", b"/abs", b"a/../../b", b"saved_model.pb",
                                            b"variables/../variables/x", b"\xff\xfe")).ljust(100, b"\0")
    else:
        data[head + 108:head + 116] = b"\xff" * 8
    data[head + 148:head + 156] = b" " * 8
    data[head + 148:head + 156] = b"%06o\0 " % (sum(data[head:head + 512]) & 0o777777)
    return bytes(data)


GENERIC = (bit_flips, boundary_bytes, truncation, chunk_deletion, chunk_duplication)


def mutators_for(path):
    name = os.path.basename(path)
    if name.endswith((".tflite", ".ovm")):
        return GENERIC + (flatbuffer_fields,) * 3
    if name.endswith((".onnx", ".pb")):
        return GENERIC + (protobuf_fields,) * 3 + (packed_varints,) * 2
    if name.endswith((".nnef", ".quant")):
        return GENERIC + (text_tokens,) * 4
    if name.endswith(".dat"):
        return GENERIC + (flatbuffer_fields,)
    if name.endswith(".tar"):
        return GENERIC + (tar_headers,) * 3
    return GENERIC


def mutate(rng, path, data):
    if not data:
        return bytes([rng.randrange(256)]) * rng.randint(0, 64)
    data = rng.choice(mutators_for(path))(rng, data)
    # Now and then a second change: faults that need two damaged fields at once.
    if data and rng.random() < 0.25:
        data = rng.choice(mutators_for(path))(rng, data)
    return data


# --- OVM files through the schema -------------------------------------------------------

# (field, kind) of each table, in the schema's order. Kinds: "str", "strs", a NumPy
# type for a vector, "tensors"/"layers"/"resources" for tables, "int"/"opt" scalars.
_TENSOR = (("Name", "str"), ("Shape", "int32"), ("DataStr", "strs"), ("DataRaw", "uint8"), ("DataI8", "int8"),
           ("DataI16", "int16"), ("DataI32", "int32"), ("DataF32", "float32"))
_LAYER = (("Type", "int"), ("Name", "str"), ("Shape", "int32"), ("Inputs", "uint32"), ("Params", "tensors"),
          ("Block", "opt"), ("Datatype", "opt"), ("Scale", "float32"), ("Zero", "int32"), ("Axis", "opt"),
          ("PanelSize", "int"))
_RESOURCE = (("Name", "str"), ("Meta", "str"), ("Data", "uint8"))
_MODEL = (("Layers", "layers"), ("Name", "str"), ("Creator", "str"), ("BlockCount", "opt"), ("BlockSize", "opt"),
          ("Labels", "strs"), ("Meta", "resources"), ("Inputs", "uint32"), ("Outputs", "uint32"))
_TABLES = {"tensors": ("Tensor", _TENSOR), "layers": ("Layer", _LAYER), "resources": ("Resource", _RESOURCE)}


def _decode(obj, fields):
    import numpy as np
    out = {}
    for field, kind in fields:
        if kind in ("int", "opt", "str"):
            out[field] = getattr(obj, field)()
        elif getattr(obj, field + "IsNone")():
            out[field] = None
        elif kind == "strs":
            out[field] = [getattr(obj, field)(k) for k in range(getattr(obj, field + "Length")())]
        elif kind in _TABLES:
            out[field] = [_decode(getattr(obj, field)(k), _TABLES[kind][1])
                          for k in range(getattr(obj, field + "Length")())]
        else:
            out[field] = np.asarray(getattr(obj, field + "AsNumpy")(), kind).tolist()
    return out


def _encode(b, table, fields, rec):
    import numpy as np
    import orvane.ovmx as ovmx
    offsets = {}
    for field, kind in fields:
        v = rec.get(field)
        if v is None or kind in ("int", "opt"):
            continue
        if kind == "str":
            offsets[field] = b.CreateString(v)
        elif kind in ("strs",) + tuple(_TABLES):
            items = ([b.CreateString(x) for x in v] if kind == "strs"
                     else [_encode(b, _TABLES[kind][0], _TABLES[kind][1], x) for x in v])
            b.StartVector(4, len(items), 4)
            for o in reversed(items):
                b.PrependUOffsetTRelative(o)
            offsets[field] = b.EndVector()
        else:
            offsets[field] = b.CreateNumpyVector(np.asarray(v).astype(kind))
    getattr(ovmx, table + "Start")(b)
    for field, kind in fields:
        v = rec.get(field)
        if v is None:
            continue
        add = getattr(ovmx, table + "Add" + field)
        add(b, offsets[field] if field in offsets else v)
    return getattr(ovmx, table + "End")(b)


def ovm_decode(data):
    import orvane.ovmx as ovmx
    return _decode(ovmx.Model.GetRootAs(data, 0), _MODEL)


def ovm_encode(model):
    import flatbuffers
    b = flatbuffers.Builder(1024)
    b.Finish(_encode(b, "Model", _MODEL, model), file_identifier=b"OVMx")
    return bytes(b.Output())


def _op_codes():
    import orvane.ovmx as ovmx
    return sorted(v for k, v in vars(ovmx.Op).items() if not k.startswith("_") and k not in ("MIN", "MAX"))


def _odd_list(rng, values):
    values = list(values or [])
    how = rng.choice(("drop", "add", "empty", "value", "value", "double"))
    if how == "drop" and values:
        del values[rng.randrange(len(values))]
    elif how == "add":
        values.insert(rng.randint(0, len(values)), rng.choice((0, 1, 2, -1, 7)))
    elif how == "empty":
        values = []
    elif how == "double":
        values = values + values
    elif values:
        values[rng.randrange(len(values))] = rng.choice((0, -1, 1, 2, 3, 2 ** 31 - 1, -2 ** 31, 65535))
    return values


def ovm_schema_mutation(rng, data):
    """A valid OVM file with changed field values: a layer's type, shape rank or
    extents, input indices, parameter lengths or names, quantization vectors, or the
    model's input and output lists."""
    model = ovm_decode(data)
    layers = model["Layers"] or []
    for _ in range(rng.choice((1, 1, 2, 3))):
        if not layers:
            break
        layer = rng.choice(layers)
        what = rng.choice(("type", "rank", "shape", "inputs", "inputs", "param_shape", "param_shape",
                           "param_data", "param_name", "params", "quant", "model_io"))
        if what == "type":
            layer["Type"] = rng.choice(_op_codes())
        elif what in ("rank", "shape"):
            layer["Shape"] = _odd_list(rng, layer["Shape"])
        elif what == "inputs":
            ins = list(layer["Inputs"] or [])
            choice = rng.random()
            if ins and choice < 0.5:
                ins[rng.randrange(len(ins))] = rng.choice((len(layers), layers.index(layer),
                                                          layers.index(layer) + 1, 0, 2 ** 32 - 1))
            elif ins and choice < 0.75:
                del ins[rng.randrange(len(ins))]
            else:
                ins.append(rng.randrange(max(1, layers.index(layer))))
            layer["Inputs"] = ins
        elif what.startswith("param") and layer["Params"]:
            params = layer["Params"]
            p = rng.choice(params)
            if what == "param_shape":
                p["Shape"] = _odd_list(rng, p["Shape"])
            elif what == "param_data":
                key = rng.choice([k for k, _ in _TENSOR[2:] if p.get(k) is not None] or ["DataF32"])
                p[key] = _odd_list(rng, p.get(key) if key != "DataStr" else None) if key != "DataStr" else []
            elif what == "param_name":
                p["Name"] = rng.choice([q["Name"] for q in params if q["Name"]] + [b"", b"strides", b"head"])
            else:
                if rng.random() < 0.5:
                    del params[rng.randrange(len(params))]
                else:
                    params.append(dict(rng.choice(params)))
        elif what == "quant":
            layer["Scale"] = [float(x) for x in _odd_list(rng, layer["Scale"])]
            layer["Zero"] = _odd_list(rng, layer["Zero"])
            if rng.random() < 0.3:
                layer["Axis"] = rng.choice((0, 3, -1, 9))
        else:
            key = rng.choice(("Inputs", "Outputs"))
            model[key] = [x % (2 ** 32) for x in _odd_list(rng, model[key])]
    return ovm_encode(model)


# --- ONNX window attributes -----------------------------------------------------------------

WINDOW_OPS = ("Conv", "ConvTranspose", "AveragePool", "MaxPool", "QLinearConv", "QLinearAveragePool")
WINDOW_ATTRS = ("pads", "strides", "dilations", "kernel_shape", "auto_pad", "output_padding", "group")
ATTRIBUTE_GRID = {
    "ints": ([0, 0], [0, 0, 0, 0], [-1, -1], [-1, -1, -1, -1], [2 ** 31 - 1] * 2, [2 ** 31 - 1] * 4, [100000] * 4,
             [1], [1, 2], [1] * 6, [], [3, 3], [1, 1, 1, 1]),
    "int": (0, -1, 2, 2 ** 31 - 1),
    "str": (b"bogus", b"", b"VALID", b"SAME_UPPER", b"SAME_LOWER", b"NOTSET"),
}


def _window_nodes(path):
    import onnx
    return [k for k, n in enumerate(onnx.load(path).graph.node) if n.op_type in WINDOW_OPS]


def onnx_attribute_grid(rng, data):
    """One window attribute of one window node set to a value from the grid: 0, -1,
    huge, a wrong length, an unknown auto_pad."""
    import onnx
    from onnx import helper
    model = onnx.ModelProto()
    model.ParseFromString(data)
    nodes = [n for n in model.graph.node if n.op_type in WINDOW_OPS]
    for _ in range(rng.choice((1, 1, 2))):
        node = rng.choice(nodes)
        name = rng.choice(WINDOW_ATTRS)
        kind = "str" if name == "auto_pad" else "int" if name == "group" else "ints"
        value = rng.choice(ATTRIBUTE_GRID[kind])
        kept = [a for a in node.attribute if a.name != name]
        del node.attribute[:]
        attr = helper.make_attribute(name, value, attr_type=onnx.AttributeProto.INTS if kind == "ints" else None)
        node.attribute.extend(kept + [attr])
    return model.SerializeToString()


# --- MMdnn weights: pickled array states, stored shapes, window lists -------------------------

# MMdnn fixtures with weights that convert: mutants of them reach the handlers' checks.
MMDNN_WEIGHTED = ("small_cnn", "fc_2d")


class _Reduce:
    """Pickles as func(*args), then BUILD with `state` (none when it is None)."""

    def __init__(self, func, args, state):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


def _array_state(a):
    """The parts of an array's pickled state, as NumPy writes them, for forging."""
    import numpy as np
    a = np.asarray(a)
    spec = a.dtype.kind + str(a.dtype.itemsize)
    endian = a.dtype.byteorder if a.dtype.byteorder != "=" else "<"
    return {"version": 1, "shape": a.shape, "spec": spec, "endian": endian,
            "dtype_tail": [None, None, None, -1, -1, 0], "fortran": False, "data": a.tobytes()}


def _reduce_array(p):
    import numpy as np
    dtype = _Reduce(np.dtype, (p["spec"], False, True), tuple([3, p["endian"]] + p["dtype_tail"]))
    fields = (p["shape"], dtype, p["fortran"], p["data"])
    state = fields if p["version"] is None else (p["version"],) + fields
    return _Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), None if p.get("no_state") else state)


# One change to the state of one array: (name, change of the parts).
ARRAY_STATE_CHANGES = (
    ("negative extent", lambda p: p.update(shape=(-1,) + p["shape"][1:])),
    ("zero extent", lambda p: p.update(shape=(0,) + p["shape"])),
    ("huge extent", lambda p: p.update(shape=(2 ** 62,) + p["shape"])),
    ("huge empty", lambda p: p.update(shape=(0, 2 ** 70), data=b"")),
    ("extra unit", lambda p: p.update(shape=p["shape"] + (1,))),
    ("swapped", lambda p: p.update(shape=tuple(reversed(p["shape"])))),
    ("float extent", lambda p: p.update(shape=tuple(float(d) for d in p["shape"]))),
    ("33 axes", lambda p: p.update(shape=(1,) * 33)),
    ("object", lambda p: p.update(spec="O8", endian="|")),
    ("void", lambda p: p.update(spec="V" + p["spec"][1:], endian="|")),
    ("text", lambda p: p.update(spec="U1")),
    ("date", lambda p: p.update(spec="M8")),
    ("wider", lambda p: p.update(spec=p["spec"][0] + "8")),
    ("bool", lambda p: p.update(spec="b1", endian="|")),
    ("big endian", lambda p: p.update(endian=">")),
    ("native", lambda p: p.update(endian="=")),
    ("bad endian", lambda p: p.update(endian="x")),
    ("fields", lambda p: p.update(dtype_tail=[None, ("a",), {"a": (1, 0)}, -1, -1, 0])),
    ("object flags", lambda p: p.update(dtype_tail=[None, None, None, -1, -1, 63])),
    ("version 0", lambda p: p.update(version=0)),
    ("version 2", lambda p: p.update(version=2)),
    ("old form", lambda p: p.update(version=None)),
    ("fortran", lambda p: p.update(fortran=True)),
    ("order text", lambda p: p.update(fortran="C")),
    ("short data", lambda p: p.update(data=p["data"][:-1])),
    ("long data", lambda p: p.update(data=p["data"] + b"\0" * 4)),
    ("text data", lambda p: p.update(data=p["data"].decode("latin1"))),
    ("list data", lambda p: p.update(data=list(p["data"][:8]))),
    ("no state", lambda p: p.update(no_state=True)),
)


def pickled_state_mutation(rng, data):
    """The weights file with one or two arrays' pickled states forged, or its own
    object array given a wrong count of elements."""
    import numpy as np
    weights = np.load(io.BytesIO(data), allow_pickle=True).item()  # our own fixture
    places = [(node, key) for node, params in weights.items() for key in params]
    content = {node: dict(params) for node, params in weights.items()}
    for _ in range(rng.choice((1, 1, 2))):
        node, key = rng.choice(places)
        parts = _array_state(weights[node][key])
        rng.choice(ARRAY_STATE_CHANGES)[1](parts)
        content[node][key] = _reduce_array(parts)
    for node, params in content.items():
        for key, value in params.items():
            if not isinstance(value, _Reduce):
                params[key] = _reduce_array(_array_state(value))
    items = rng.choice(([content],) * 6 + ([], [content, content], [[content]]))
    outer = _array_state(np.empty(1, object))
    outer.update(spec="O8", endian="|", dtype_tail=[None, None, None, -1, -1, 63], data=items,
                 shape=rng.choice(((1,),) * 6 + ((2,), (0,), ())))
    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(out, {"descr": "|O", "fortran_order": False, "shape": ()})
    out.write(pickle.dumps(_reduce_array(outer), protocol=rng.choice((3, 4))))
    return out.getvalue()


def _weight_changes(a):
    import numpy as np
    a = np.asarray(a)
    return (a.T, a.reshape(-1), a.reshape((1,) + a.shape), a[..., :-1] if a.shape and a.shape[-1] > 1 else a[:0],
            np.concatenate([a.reshape(-1), a.reshape(-1)[:1]]), -np.abs(a) - 0.5, a.astype(np.int64),
            a.astype(np.float16), np.full(a.shape, np.nan, np.float32), "weights", None, [a])


# Window lists of conv and pooling nodes: wrong lengths, zeros, negatives, huge values.
MMDNN_WINDOW_VALUES = ([], [1], [1, 2, 2], [1, 2, 2, 1, 1], [1, 0, 2, 1], [1, -1, -1, 1], [1, 2 ** 40, 2, 1],
                       [0] * 8, [0, -1, 0, 0, 0, 0, 0, 0], [0, 1, 1, 0], [2 ** 62] * 4)


def mmdnn_shape_mutation(rng, path, data):
    """A stored weight of another shape, type or sign, a dropped or non-dictionary
    entry (the .npy file), or a window list of another length or value (the .pb)."""
    import numpy as np
    if path.endswith(".npy"):
        weights = np.load(io.BytesIO(data), allow_pickle=True).item()  # our own fixture
        node = rng.choice(sorted(weights))
        key = rng.choice(sorted(weights[node]))
        change = rng.choice(_weight_changes(weights[node][key]))
        if change is None:
            del weights[node][key]
        elif isinstance(change, list) and rng.random() < 0.5:
            weights[node] = change
        else:
            weights[node][key] = change
        out = io.BytesIO()
        np.save(out, weights, allow_pickle=True)
        return out.getvalue()
    from orvane_ovm.mmdnn_frontend import graph_mmdnn
    g = graph_mmdnn.GraphDef()
    g.ParseFromString(data)
    nodes = [n for n in g.node if n.op in ("Conv", "Pool", "MaxPoolWithArgmax", "FullyConnected")] or list(g.node)
    for _ in range(rng.choice((1, 1, 2))):
        n = rng.choice(nodes)
        if n.op == "FullyConnected":
            n.attr[rng.choice(("units", "use_bias"))].i = rng.choice((0, 1, 9, 11, -1, 2 ** 40))
            continue
        key = rng.choice(("strides", "kernel_shape", "ksize", "pads", "dilations"))
        n.attr[key].list.ClearField("i")
        n.attr[key].list.i.extend(rng.choice(MMDNN_WINDOW_VALUES))
    return g.SerializeToString()


# --- hostile archives ---------------------------------------------------------------------

def tar_header(name, size, typeflag=b"0", link=b"", extra=b""):
    """A raw tar header block; `extra` fills the GNU sparse area from offset 386."""
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size if size < 8 ** 11 else b"\x80" + size.to_bytes(11, "big")
    h[136:148] = b"00000000000\0"
    h[156:157] = typeflag
    h[157:157 + len(link)] = link
    h[257:265] = b"ustar  \0" if typeflag == b"S" else b"ustar\x0000"
    h[386:386 + len(extra)] = extra
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def _plain(*members):
    """A tar of (name, typeflag, link, data) members."""
    out = b""
    for name, flag, link, data in members:
        out += tar_header(name, len(data), flag, link) + data + b"\0" * (-len(data) % 512)
    return out + b"\0" * 1024


_CHAIN = ((b"saved_model.pb", b"2", b"x/../outside/secret.pb", b""), (b"x", b"2", b"y/..", b""),
          (b"y", b"2", b".", b""))


def write_holes(path, count, size):
    """Members of `size` bytes each whose data are holes of the archive file."""
    with open(path, "wb") as f:
        for k in range(count):
            f.write(tar_header(b"part%d" % k, size))
            f.seek(size + (-size % 512), os.SEEK_CUR)
        f.write(b"\0" * 1024)


def _write_bomb(path, size):
    """A gzip-compressed tar holding one member of `size` zeros: a few MB on disk.
    Each MiB of zeros is compressed once, after a full flush, and its output
    repeated, so making the bomb takes no longer than checksumming it."""
    import zlib
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = b"\0" * (1 << 20)
    head = tar_header(b"saved_model.pb", size)
    body = packer.compress(head) + packer.flush(zlib.Z_FULL_FLUSH)
    block = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    total = size + (-size % 512) + 1024
    whole, rest = divmod(total, len(zeros))
    crc = zlib.crc32(head)
    with open(path, "wb") as f:
        f.write(b"\x1f\x8b\x08\0\0\0\0\0\0\xff" + body)
        for _ in range(whole):
            f.write(block)
            crc = zlib.crc32(zeros, crc)
        f.write(packer.compress(zeros[:rest]) + packer.flush())
        crc = zlib.crc32(zeros[:rest], crc)
        f.write(struct.pack("<II", crc, (len(head) + total) & 0xFFFFFFFF))


def sparse_archive(real_size):
    """A tar of one old-style GNU sparse member: 512 stored bytes at the end of a
    file of `real_size` bytes, the rest holes."""
    entry = b"%011o\0" % (real_size - 512) + b"%011o\0" % 512
    extra = entry.ljust(4 * 24, b"\0") + b"\0" + b"%011o\0" % real_size
    return tar_header(b"saved_model.pb", 512, b"S", extra=extra) + b"\0" * 512 + b"\0" * 1024


def _bytes(data):
    """A maker of an archive that writes `data` to the path it is given."""
    def make(path):
        with open(path, "wb") as f:
            f.write(data)
    return make


def _built(build):
    """The same for bytes that take a while to make: built only when written, not
    when a fuzz child loads this module."""
    return lambda path: _bytes(build())(path)


HOSTILE_ARCHIVES = (
    [("chain-%d%d%d" % order, ".tar", _bytes(_plain(*[_CHAIN[k] for k in order])))
     for order in itertools.permutations(range(3))] +
    [("sparse-10GiB", ".tar", _bytes(sparse_archive(10 << 30))),
     ("declares-3GiB", ".tar", _bytes(tar_header(b"saved_model.pb", 3 << 30) + b"\0" * 4096)),
     ("holes-3x2GiB", ".tar", lambda p: write_holes(p, 3, 2 << 30)),
     ("bomb-gz", ".tar.gz", lambda p: _write_bomb(p, (2 << 30) + 512)),
     ("fifo", ".tar", _bytes(_plain((b"saved_model.pb", b"6", b"", b"")))),
     ("char-device", ".tar", _bytes(_plain((b"saved_model.pb", b"3", b"", b"")))),
     ("block-device", ".tar", _bytes(_plain((b"saved_model.pb", b"4", b"", b"")))),
     ("hardlink-out", ".tar", _bytes(_plain((b"saved_model.pb", b"1", b"../outside/secret.pb", b"")))),
     ("absolute-link", ".tar", _bytes(_plain((b"saved_model.pb", b"2", b"/etc/passwd", b"")))),
     ("dot-dot-name", ".tar", _bytes(_plain((b"../saved_model.pb", b"0", b"", b"x")))),
     ("link-then-write", ".tar", _bytes(_plain((b"d", b"2", b"..", b""), (b"d/saved_model.pb", b"0", b"", b"x"))))] +
    # Past the member bound, deep nesting that climbs out or links out at the bottom,
    # names longer than the system takes, a hard link to an absolute path.
    [("many-members", ".tar.gz", lambda p: _write_gzip(p, _plain(*[(b"f%d" % k, b"0", b"", b"")
                                                                  for k in range(10001)]))),
     ("deep-climb", ".tar", _built(lambda: _tar_bytes(_nested(300, lambda p: []) + [
         tarfile.TarInfo("d/" * 300 + "../" * 301 + "saved_model.pb")]))),
     ("deep-link-out", ".tar", _built(lambda: _tar_bytes(_nested(300, lambda p: []) + [
         _link_info("d/" * 300 + "saved_model.pb", "../" * 301 + "outside/secret.pb")]))),
     ("long-name", ".tar", _built(lambda: _tar_bytes([tarfile.TarInfo("x" * 256)]))),
     ("long-path", ".tar", _built(lambda: _tar_bytes([tarfile.TarInfo("/".join(["d" * 200] * 21))]))),
     ("hardlink-absolute", ".tar", _bytes(_plain((b"saved_model.pb", b"1", b"/etc/passwd", b""))))])


def _write_gzip(path, data):
    import gzip
    with open(path, "wb") as f:
        f.write(gzip.compress(data, 1))


# --- mutants --------------------------------------------------------------------------


def _hostile_archive(seed_text, index, workdir, cache):
    name, suffix, make = HOSTILE_ARCHIVES[index % len(HOSTILE_ARCHIVES)]
    folder = os.path.join(workdir, "archive-%05d" % index)
    # The archive sits two folders deep, beside a secret the links aim at.
    model_dir = os.path.join(folder, "a", "b")
    os.makedirs(model_dir)
    for place in (folder, os.path.join(folder, "a")):
        os.makedirs(os.path.join(place, "outside"))
        with open(os.path.join(place, "outside", "secret.pb"), "wb") as f:
            f.write(b"secret")
    path = os.path.join(model_dir, "model" + suffix)
    if name == "bomb-gz":  # made once: compressing gigabytes takes seconds
        kept = os.path.join(cache, "bomb.tar.gz")
        if not os.path.exists(kept):
            make(kept + ".part")
            os.replace(kept + ".part", kept)
        shutil.copy(kept, path)
    else:
        make(path)
    return {"kind": "hostile", "path": path, "fmt": "archive", "index": index, "text": seed_text,
            "seed": name, "changed": os.path.relpath(path, folder)}


def make_mutant(seed_text, fmt, index, pool, workdir, cache=None):
    """Writes mutant `index` of `fmt` below workdir; returns its job."""
    if fmt == "archive":
        return _hostile_archive(seed_text, index, workdir, cache or workdir)
    rng = random.Random("%s/%s/%d" % (seed_text, fmt, index))
    seed = rng.choice(pool)
    folder = os.path.join(workdir, "%s-%05d" % (fmt, index))
    os.makedirs(folder)
    changed = rng.choice(seed.files)
    if fmt == "nnef" and os.path.isdir(seed.path):
        # Graph text most of the time: that is what the parser reads.
        texts = [f for f in seed.files if f.endswith((".nnef", ".quant"))]
        if texts and rng.random() < 0.75:
            changed = rng.choice(texts)
        model = os.path.join(folder, os.path.basename(seed.path))
        shutil.copytree(seed.path, model)
        target = os.path.join(model, os.path.relpath(changed, seed.path))
    elif fmt in ("mmdnn", "mmdnn_weights", "mmdnn_shapes"):
        if fmt == "mmdnn_weights":
            changed = seed.files[-1]  # the .npy file
        model = os.path.join(folder, os.path.basename(seed.path))
        for f in seed.files:
            shutil.copy(f, os.path.join(folder, os.path.basename(f)))
        target = os.path.join(folder, os.path.basename(changed))
    else:
        model = target = os.path.join(folder, os.path.basename(seed.path))
        shutil.copy(seed.path, model)
    with open(changed, "rb") as f:
        data = f.read()
    if fmt == "ovm_schema":
        data = ovm_schema_mutation(rng, data)
    elif fmt == "onnx_attrs":
        data = onnx_attribute_grid(rng, data)
    elif fmt == "mmdnn_weights":
        data = pickled_state_mutation(rng, data)
    elif fmt == "mmdnn_shapes":
        data = mmdnn_shape_mutation(rng, changed, data)
    else:
        data = mutate(rng, changed, data)
    with open(target, "wb") as f:
        f.write(data)
    return {"kind": "extract" if fmt == "tar" else "convert", "path": model, "fmt": fmt, "index": index,
            "text": seed_text,
            "seed": os.path.relpath(seed.path, ROOT) if seed.path.startswith(ROOT) else os.path.basename(seed.path),
            "changed": os.path.relpath(target, folder)}


def make_mutants(seed_text, counts, workdir, cache):
    """counts: format -> number of mutants. Returns the jobs, in a fixed order."""
    jobs = []
    for fmt in FORMATS:
        if counts.get(fmt):
            pool = seeds(fmt, cache)
            jobs += [make_mutant(seed_text, fmt, i, pool, workdir, cache) for i in range(counts[fmt])]
    return jobs


# --- running --------------------------------------------------------------------------


def _limit(memory):
    def apply():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        os.setsid()
    return apply


def _child_env():
    env = dict(os.environ)
    # One thread each: no thread pools reserving address space under the limit.
    for key in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[key] = "1"
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _sanitizer_outcome(pid):
    """A sanitizer build's report on a child that exited with an error. Running out
    of memory is what a memory limit would have made a MemoryError; anything else
    is a death, named with the report's file."""
    reports = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        options = dict(o.partition("=")[::2] for o in os.environ.get(variable, "").split(":") if o)
        if "log_path" in options:
            reports.append("%s.%d" % (options["log_path"], pid))
    report = next((r for r in reports if os.path.exists(r)), None)
    if report is None:
        return None
    with open(report, errors="replace") as f:
        text = f.read()
    if "allocator is out of memory" in text or "allocation-size-too-big" in text or "rss-limit-exceeded" in text:
        os.unlink(report)
        return "error MemoryError: out of memory (sanitizer allocator)"
    return "exit status 1: sanitizer report %s" % report


def _runtime_error(errors):
    """The undefined-behaviour report a sanitizer build printed before it exited."""
    errors.seek(0)
    for line in errors.read().decode("utf-8", "replace").splitlines():
        if "runtime error:" in line:
            return ": " + line.strip()
    return ""


def run_batch(jobs, timeout, memory, listdir):
    """Runs jobs in one child. Returns (outcomes of the jobs it finished, failure)
    where failure is None or (index in jobs, "signal N" | "hang")."""
    listing = os.path.join(listdir, "jobs-%d-%d.json" % (os.getpid(), id(jobs)))
    with open(listing, "w") as f:
        json.dump(jobs, f)
    read_end, write_end = os.pipe()
    errors = open(listing + ".err", "w+b")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), listing, str(write_end)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                             pass_fds=(write_end,), env=_child_env(), preexec_fn=_limit(memory))
    os.close(write_end)
    outcomes, started, buffer, failure = [], -1, b"", None
    selector = selectors.DefaultSelector()
    selector.register(read_end, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    try:
        while True:
            if not selector.select(max(0.0, deadline - time.monotonic())):
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
                failure = (started, "hang")
                break
            chunk = os.read(read_end, 65536)
            if not chunk:
                code = child.wait()
                if code < 0 and started >= len(outcomes):
                    failure = (started, "signal %d (%s)" % (-code, signal.Signals(-code).name))
                elif code != 0:
                    failure = (len(outcomes), _sanitizer_outcome(child.pid) or "exit status %d%s"
                               % (code, _runtime_error(errors)))
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                word, _, rest = line.decode("utf-8", "replace").partition(" ")
                if word == "start":
                    started = int(rest)
                    deadline = time.monotonic() + timeout
                elif word == "done":
                    outcomes.append(rest.partition(" ")[2])
    finally:
        selector.close()
        os.close(read_end)
        errors.close()
        os.unlink(listing)
        os.unlink(listing + ".err")
    return outcomes, failure


def run_jobs(jobs, timeout=60, memory=4 << 30, parallel=2, batch=40, listdir=None, on_death=None):
    """Outcome of every job: "ok", "error TYPE: message", or a death: "signal ...",
    "exit status N" (a sanitizer's report) or "hang", confirmed alone; "batch-only ..."
    when it died only among others. `memory`: address space of a child (0: no limit)."""
    if listdir is None:
        listdir = os.path.dirname(jobs[0]["path"]) if jobs else "."
    results = [None] * len(jobs)

    def work(start, stop):
        while start < stop:
            part = jobs[start:stop]
            outcomes, failure = run_batch(part, timeout, memory, listdir)
            results[start:start + len(outcomes)] = outcomes
            if failure is None:
                return
            k = failure[0] if 0 <= failure[0] < len(part) else len(outcomes)
            if k >= len(part):  # every job finished, then the child died
                results[stop - 1] = "batch-only %s after the last job" % failure[1]
                return
            if len(part) == 1:
                results[start + k] = failure[1]
            else:
                alone, again = run_batch([part[k]], timeout, memory, listdir)
                results[start + k] = again[1] if again else "batch-only " + failure[1] + " (alone: " + alone[0] + ")"
            if on_death:
                on_death(jobs[start + k], results[start + k])
            start += k + 1

    spans = [(s, min(s + batch, len(jobs))) for s in range(0, len(jobs), batch)]
    with ThreadPoolExecutor(max(1, parallel)) as pool:
        list(pool.map(lambda span: work(*span), spans))
    return results


def is_death(outcome):
    return outcome.startswith(("signal", "hang", "batch-only", "exit status"))


def is_out_of_memory(outcome):
    """A conversion that asked for more memory than it could get: from small
    fixtures, an allocation sized by a damaged extent. A reader that wraps the
    error still shows NumPy's words."""
    return outcome.startswith("error MemoryError") or (outcome.startswith("error")
                                                       and "Unable to allocate" in outcome)


# Quoted texts that are no names of the model: Python's type reprs and codec names.
_NOT_NAMES = re.compile(r"<class '[^']*'>|'(?:utf-8|ascii|latin-1|charmap|utf8)' codec")
# A name in quotes, or a model part followed by its name ("node conv1:", "layer a (add)",
# "at node cat"): a name that ends the text or a clause, or that holds a digit, an
# underscore or a slash, so that "the begin node does not ..." names nothing; a damaged
# name of signs alone ("node #:", "layer ad$ (add)") names its part before ": " or " (".
_KINDS = (r"\b(?i:node|layer|operator|operation|tensor|input|output|variable|initializer|subgraph|parameter|member"
          r"|constant|convolution|filter|(?:\w+_)?(?:conv|pool|box)|deconv|debox|sample|desample)s?:? ")
_NAMED = re.compile(r"""'[^'\s][^']*'|"[^"\s][^"]*"|""" + _KINDS + r"""(?:[^\s'"]+(?=:\s|\s\()|[\w./\\-]*\w(?=[:,.;)]|\s\(|\s*$"""
                    r"""|\s(?:has|have|is|in|reads|lists|along|states|needs|gives|must|cannot|would|fits)\b)|[\w./\\-]*[\d_/][\w./\\-]*)"""
                    r"""|operators this converter does not support: \S""")


# Python's and NetworkX's own words for a failed lookup or step: behind a file's or a
# node's name they still do not say what in the model is wrong. The NNEF parser's own
# error quoted whole (IndexError('...')) is judged apart.
_PYTHON_CAUSES = re.compile(r"(?<!')\b(?:(?:list|tuple|string) index out of range|(?:not enough|too many) values to "
                            r"unpack|object has no attribute|object is not (?:subscriptable|iterable|callable)"
                            r"|unsupported operand type\(s\)|Graph contains a cycle or graph changed during iteration)")
# A key alone behind the node it was missed at: "node 'count' (Slice): np_tensor".
_KEY_BEHIND_NODE = re.compile(r"""\b(?i:node|layer) (?:'[^']*'|"[^"]*"|\S+)(?: \([^()]*\))?: (['"]?)[^\s'"]+\1$""")
_LOAD_FAILURE = re.compile(r"^failed to open .*?: ")


def bare_error(job, outcome):
    """A refusal whose text is a bare Python error: it names neither the model's
    file nor a node of it (IndexError: list index out of range, KeyError: ''),
    or it tells the cause in Python's words or as a key alone, behind the name
    of the file or node it was met at. A user reading one cannot tell what in
    the model is wrong. Deaths and running out of memory are judged apart."""
    # Extraction is judged by what it leaves, not by its words.
    if not outcome.startswith("error ") or is_out_of_memory(outcome) or job["kind"] != "convert":
        return False
    text = outcome.partition(": ")[2]
    if _PYTHON_CAUSES.search(text) or _KEY_BEHIND_NODE.search(text.strip().strip("'\"")):
        return True
    if job["fmt"] == "nnef":
        # A load failure names the model it could not open: the cause after it
        # must still say where in the model, as any refusal does.
        text = _LOAD_FAILURE.sub("", text, count=1)
    folder = job["path"] if os.path.isdir(job["path"]) else os.path.dirname(job["path"])
    names = {os.path.basename(job["path"]), os.path.basename(job["changed"]), os.path.basename(folder)}
    if any(n and n in text for n in names):
        return False
    # A key alone, or an exception's tuple of arguments, says no more than its type.
    if re.fullmatch(r"""'[^'\s]*'|"[^"\s]*"|-?\d+|\(.*\)""", text.strip()):
        return True
    # A damaged name may hold control characters; it still names its node.
    return not _NAMED.search(_NOT_NAMES.sub("", re.sub(r"[\x00-\x1f\x7f]", "_", text)))


def nnef_refused(job, outcome):
    return job["fmt"] == "nnef" and any(m in outcome for m in NNEF_REFUSALS)


def parser_probes(jobs, outcomes):
    """For NNEF mutants the graph-text check refused: jobs that run the parser itself."""
    return [dict(job, kind="parse") for job, outcome in zip(jobs, outcomes) if nnef_refused(job, outcome)]


def save_failure(job, outcome, save_dir):
    """Copies a failing mutant where it outlives the run; returns the copy's path."""
    # The seed text is part of the name: rounds of a long run reuse the indexes.
    text = job.get("text")
    target = os.path.join(save_dir, "%s%s-%05d" % (text + "-" if text else "", job["fmt"], job["index"]))
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(os.path.dirname(os.path.join(job["path"], "")) if os.path.isdir(job["path"])
                    else os.path.dirname(job["path"]), target)
    with open(os.path.join(target, "OUTCOME.txt"), "w") as f:
        f.write("%s\nseed fixture: %s\nchanged file: %s\nseed text: %s\n"
                % (outcome, job["seed"], job["changed"], text or ""))
    return target


# --- the child ------------------------------------------------------------------------


# Where the README lists OVM layer kinds: the text before each list and the text
# that ends it.
README_REFUSED = ("is refused with an error naming the layer:", ". It also")
README_PASSED_OVER = ("The OVM reader passes over layers of the kinds", ";")


def readme_kinds(after, until):
    """The layer kinds the README names in backquotes between `after` and the
    first `until` that follows it."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = " ".join(f.read().split())
    return set(re.findall(r"`(\w+)`", text.split(after, 1)[1].split(until, 1)[0]))


@functools.lru_cache(maxsize=None)
def readme_refused_kinds():
    """The OVM layer kinds the README says the OVM reader refuses, or passes over
    and then refuses a layer that reads one."""
    return readme_kinds(*README_REFUSED) | readme_kinds(*README_PASSED_OVER)


def _convert(path):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer
    data = OrvaneExporter(OrvaneOptimizer(path), "fuzz").run()
    # What we write, we read back: the file converts again, or it is refused for
    # holding a layer kind the README lists, or quantized or integer layers.
    again = os.path.join(os.path.dirname(path), "roundtrip.ovm")
    with open(again, "wb") as f:
        f.write(data)
    try:
        OrvaneExporter(OrvaneOptimizer(again), "fuzz").run()
    except Exception as e:  # noqa: BLE001 - every failure is judged here
        if "not plain float32; the OVM reader does not bring back" in str(e):
            return
        kind = re.search(r"has layer type \d+ \((\w+)\), which the OVM reader does not read|"
                         r"a layer type that is not imported \((\w+)\)", str(e))
        if not (kind and (kind.group(1) or kind.group(2)) in readme_refused_kinds()):
            raise RoundTripError("%s: %s" % (type(e).__name__, e)) from None


class RoundTripError(Exception):
    """A file the converter wrote that it cannot read back."""


def is_round_trip_failure(outcome):
    return outcome.startswith("error RoundTripError")


def _hostile(path):
    """Extracts a hostile archive: it must be refused, and nothing may stay behind."""
    from orvane_ovm.optimizer import OrvaneOptimizer
    target = os.path.dirname(path) + "/model"
    try:
        OrvaneOptimizer.clean_filename(OrvaneOptimizer.__new__(OrvaneOptimizer), path)
    finally:
        out = escapes(target) if os.path.lexists(target) else []
        if out:
            raise HostileArchiveError("%s resolves outside the extraction folder" % os.path.basename(out[0]))
    raise HostileArchiveError("the archive was extracted")


def escapes(folder):
    """Paths under folder (links followed) that resolve outside it."""
    root = os.path.realpath(folder)
    out = []
    for d, dirs, files in os.walk(folder):
        for n in dirs + files:
            real = os.path.realpath(os.path.join(d, n))
            if real != root and not real.startswith(root + os.sep):
                out.append(os.path.join(d, n))
    return out


class HostileArchiveError(Exception):
    """A hostile archive that was not refused, or that left a way out behind."""


def hostile_archive_failure(job, outcome):
    """A table archive must be refused by the extraction, leaving no folder."""
    return job["fmt"] == "archive" and (not outcome.startswith("error") or "HostileArchiveError" in outcome
                                        or outcome.endswith("[left behind]"))


def _extract(path):
    from orvane_ovm.optimizer import OrvaneOptimizer
    OrvaneOptimizer.clean_filename(OrvaneOptimizer.__new__(OrvaneOptimizer), path)


def _parse(path):
    import nnef
    nnef.load_graph(path, load_variables=False)


def child(listing, fd):
    report = os.fdopen(int(fd), "w", buffering=1)
    with open(listing) as f:
        jobs = json.load(f)
    import logging
    logging.disable(logging.CRITICAL)
    run = {"convert": _convert, "extract": _extract, "parse": _parse, "hostile": _hostile}
    for k, job in enumerate(jobs):
        report.write("start %d\n" % k)
        try:
            run[job["kind"]](job["path"])
            outcome = "ok"
        except BaseException as e:  # noqa: B036 - any exception is a survived input
            outcome = "error %s: %s" % (type(e).__name__, " ".join(str(e).split())[:2000])
        if job["kind"] == "hostile" and os.path.lexists(os.path.dirname(job["path"]) + "/model"):
            outcome += " [left behind]"
        report.write("done %d %s\n" % (k, outcome))


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2])
