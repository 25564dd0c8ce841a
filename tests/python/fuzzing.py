"""Mutation fuzzing of every input the converter reads, shared by tests/python/test_fuzz.py
(a short fixed run) and bench/fuzz.py (as long as asked).

Mutants are made from the repository's own fixtures with a fixed seed: mutant i of a
format depends only on the seed, the format and i, so any one can be remade alone.
Children convert them in batches under a memory limit and report each job's
outcome on a private pipe; a child that dies by a signal or stops reporting names
the job it was on, which is then run alone to confirm it.

Run as a script, this file is the child: python fuzzing.py JOBS.json FD
"""

import glob
import io
import json
import os
import random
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
FORMATS = ("tflite", "onnx", "ovm", "nnef", "mmdnn", "tar")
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


def _ovm_seeds(cache):
    """OVM files the converter itself writes from two TFLite fixtures."""
    out = []
    for name in ("tflite/conv_int8.tflite", "e2e/residual_net_float.tflite"):
        target = os.path.join(cache, os.path.basename(name).replace(".tflite", ".ovm"))
        if not os.path.exists(target):
            from orvane_ovm.model_writer import OrvaneExporter
            from orvane_ovm.optimizer import OrvaneOptimizer
            with open(os.devnull, "w") as quiet:
                saved, sys.stdout = sys.stdout, quiet
                try:
                    data = OrvaneExporter(OrvaneOptimizer(os.path.join(FIXTURES, name)), "seed").run()
                finally:
                    sys.stdout = saved
            with open(target, "wb") as f:
                f.write(data)
        out.append(Seed("ovm", target, [target]))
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
    if fmt == "tar":
        return _tar_seeds(cache)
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


# --- mutants --------------------------------------------------------------------------


def make_mutant(seed_text, fmt, index, pool, workdir):
    """Writes mutant `index` of `fmt` below workdir; returns its job."""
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
    elif fmt == "mmdnn":
        model = os.path.join(folder, os.path.basename(seed.path))
        for f in seed.files:
            shutil.copy(f, os.path.join(folder, os.path.basename(f)))
        target = os.path.join(folder, os.path.basename(changed))
    else:
        model = target = os.path.join(folder, os.path.basename(seed.path))
        shutil.copy(seed.path, model)
    with open(changed, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(mutate(rng, changed, data))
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
            jobs += [make_mutant(seed_text, fmt, i, pool, workdir) for i in range(counts[fmt])]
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


def _convert(path):
    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer
    OrvaneExporter(OrvaneOptimizer(path), "fuzz").run()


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
    run = {"convert": _convert, "extract": _extract, "parse": _parse}
    for k, job in enumerate(jobs):
        report.write("start %d\n" % k)
        try:
            run[job["kind"]](job["path"])
            outcome = "ok"
        except BaseException as e:  # noqa: B036 - any exception is a survived input
            outcome = "error %s: %s" % (type(e).__name__, " ".join(str(e).split())[:2000])
        report.write("done %d %s\n" % (k, outcome))


if __name__ == "__main__":
    child(sys.argv[1], sys.argv[2])
