"""Reads MMdnn weight files without running anything they contain.

The weights are a NumPy ".npy" file whose one element is a pickled dictionary of
per-node dictionaries of arrays. Unpickling with NumPy's allow_pickle would let a
file import and call any function; this loader accepts only what such a dictionary
is made of and refuses everything else before it is called.
"""
import io
import itertools
import pickle
import pickletools
import tokenize

import numpy as np

# (module, name) pairs a pickled dictionary of NumPy arrays needs.
_ALLOWED = {
    ("numpy.core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "scalar"),
    ("numpy._core.multiarray", "scalar"),
    ("numpy", "ndarray"),
    ("numpy", "dtype"),
    ("builtins", "dict"),
    ("builtins", "list"),
    ("builtins", "tuple"),
    ("builtins", "str"),
    ("builtins", "int"),
    ("builtins", "float"),
    ("builtins", "bool"),
    ("builtins", "bytes"),
    # How Python 3 stores bytes (and so array data) at protocols 0 to 2, and
    # arrays at protocol 5.
    ("_codecs", "encode"),
    ("numpy.core.numeric", "_frombuffer"),
    ("numpy._core.numeric", "_frombuffer"),
}
# Python 2 pickles name the builtins module differently.
_RENAMED = {"__builtin__": "builtins", "copy_reg": "copyreg"}


# The most dimensions an array may have (NumPy's own bound).
_MAX_RANK = 32
_INDEX_MAX = np.iinfo(np.intp).max


def _describe(value, limit=60):
    """A short description of a value from the file, cut at about `limit`
    characters: repr would format a value of any size (a DAG of shared tuples
    doubles at each level, an integer may have millions of digits)."""
    out = []
    room = [limit]

    def put(text):
        out.append(text[:max(room[0], 0)])
        room[0] -= len(text)

    def walk(v, depth):
        if room[0] <= 0:
            return
        if v is None or type(v) in (bool, float):
            put(repr(v))
        elif type(v) is int:
            put(repr(v) if v.bit_length() <= 128 else "<an integer of %d bits>" % v.bit_length())
        elif type(v) in (str, bytes, bytearray):
            put(repr(v[:limit]))
        elif type(v) in (tuple, list, dict) and depth < 8:
            items = list(itertools.islice(v.items() if type(v) is dict else v, limit))
            put({tuple: "(", list: "[", dict: "{"}[type(v)])
            for k, item in enumerate(items):
                if k:
                    put(", ")
                if type(v) is dict:
                    walk(item[0], depth + 1)
                    put(": ")
                    item = item[1]
                walk(item, depth + 1)
                if room[0] <= 0:
                    return
            if len(items) < len(v):
                put(", ...")
            put({tuple: ",)" if len(v) == 1 else ")", list: "]", dict: "}"}[type(v)])
        elif isinstance(v, type):
            put("<class '%s.%s'>" % (getattr(v, "__module__", "?"), getattr(v, "__qualname__", "?")))
        else:
            put("<%s>" % type(v).__name__)

    walk(value, 0)
    text = "".join(out)
    return text + "..." if room[0] < 0 else text


def _type_name(value):
    names = {_ArrayState: "array", _DtypeState: "dtype"}
    return names.get(type(value), type(value).__name__)


class UnsafeWeightsError(pickle.UnpicklingError):
    """The weights file asks for something other than arrays and plain values."""


class DamagedWeightsError(ValueError):
    """The pickled arrays describe something NumPy cannot build safely."""


# Element kinds a stored weight may have: bool, integers, floats, complex.
_NUMERIC_KINDS = "biufc"


class _DtypeState:
    """Stands for a pickled dtype until its state is known. NumPy's own
    __setstate__ trusts the state (its flags can declare objects in a float
    type), so the dtype is made from the checked kind and byte order alone."""

    def __init__(self, spec, base):
        self.spec, self.base, self.dtype = spec, base, None

    def __setstate__(self, state):
        if self.dtype is not None:
            raise DamagedWeightsError("a dtype is given its state twice")
        # (version, byte order, subarray, names, fields, size, alignment, flags[, metadata])
        if (not isinstance(state, tuple) or len(state) not in (8, 9) or type(state[0]) is not int
                or state[0] not in (3, 4) or state[1] not in ("<", ">", "|", "=")
                or any(part is not None for part in state[2:5])):
            raise DamagedWeightsError("dtype %s has a state NumPy does not read" % self.spec)
        endian = state[1]
        self.dtype = self.base if endian in "|=" else self.base.newbyteorder(endian)


def _make_dtype(spec, align=False, copy=True):
    # A type code is a few characters; a longer text is no stored dtype.
    if not isinstance(spec, str) or len(spec) > 16:
        raise DamagedWeightsError("dtype %s is not a type code" % _describe(spec, 40))
    try:
        kind = np.dtype(spec)
    except (TypeError, ValueError):
        raise DamagedWeightsError("dtype %s is not a type code" % _describe(spec, 40)) from None
    if kind.kind not in _NUMERIC_KINDS + "O" or kind.fields is not None or kind.subdtype is not None:
        raise DamagedWeightsError("arrays of dtype %s are not stored weights; they must be bool or numeric" % spec)
    return _DtypeState(spec, kind)


def _as_bytes(data, what):
    """Python 2 pickles carry the bytes as text."""
    if not isinstance(data, str):
        return data
    try:
        return data.encode("latin1")
    except UnicodeEncodeError:
        raise DamagedWeightsError("%s's data is text that is not bytes" % what) from None


def _built_dtype(value, what):
    if not isinstance(value, _DtypeState) or value.dtype is None:
        raise DamagedWeightsError("%s has no complete dtype" % what)
    return value.dtype


def _element_count(shape):
    """The number of elements of an array of the stored shape, checked before it
    is computed: the extents come from the file and may be of any size."""
    if (not isinstance(shape, tuple) or len(shape) > _MAX_RANK
            or any(type(d) is not int or d < 0 for d in shape)):
        raise DamagedWeightsError("an array has the shape %s; it must be at most %d integers of at least 0"
                                  % (_describe(shape, 80), _MAX_RANK))
    if any(d > _INDEX_MAX for d in shape):
        raise DamagedWeightsError("an array has the shape %s, beyond what NumPy can index" % _describe(shape, 80))
    # NumPy multiplies the extents other than 0 and refuses a product past its
    # index range even when another extent is 0.
    count = 1
    for d in shape:
        if d:
            count *= d
            if count > _INDEX_MAX:
                raise DamagedWeightsError("an array has the shape %s, whose extents multiply past what NumPy can "
                                          "index" % _describe(shape, 80))
    return 0 if 0 in shape else count


class _ArrayState:
    """Stands for a pickled array until its state is known, so that the state is
    checked before NumPy builds anything from it: NumPy trusts the shape, the
    type and the data to agree, and crashes when they do not."""

    def __init__(self):
        self.array = None
        self.objects = None  # the elements of an array of objects

    def __setstate__(self, state):
        if self.array is not None or self.objects is not None:
            raise DamagedWeightsError("an array is given its state twice")
        if isinstance(state, tuple) and len(state) == 5 and type(state[0]) is int and state[0] in (0, 1):
            state = state[1:]
        if not isinstance(state, tuple) or len(state) != 4:
            raise DamagedWeightsError("an array has a state NumPy does not read (version and 4 fields)")
        shape, dtype, fortran, data = state
        dtype = _built_dtype(dtype, "an array")
        count = _element_count(shape)
        if type(fortran) not in (bool, int):
            raise DamagedWeightsError("an array's order flag is %s, not a truth value" % _describe(fortran, 40))
        if dtype.kind == "O":
            # Only the file's own one-element array holds objects (see _resolve).
            if not isinstance(data, list) or len(data) != count:
                raise DamagedWeightsError("an array of objects of shape %s holds %s" % (
                    _describe(shape, 80), "%d elements" % len(data) if isinstance(data, list) else _type_name(data)))
            self.objects = data
            return
        data = _as_bytes(data, "an array")
        if not isinstance(data, bytes):
            raise DamagedWeightsError("an array's data is a %s, not bytes" % _type_name(data))
        if count * dtype.itemsize > _INDEX_MAX:
            raise DamagedWeightsError("an array has the shape %s; its %s data is beyond what NumPy can index"
                                      % (_describe(shape, 80), dtype))
        if count * dtype.itemsize != len(data):
            raise DamagedWeightsError("an array of shape %s and dtype %s needs %d bytes of data, not %d" % (
                shape, dtype, count * dtype.itemsize, len(data)))
        array = np.ndarray.__new__(np.ndarray, (0,), np.uint8)
        array.__setstate__((1, shape, dtype, bool(fortran), data))
        self.array = array


class _NdarrayType:
    """What the pickle's numpy.ndarray stands for: the type that _reconstruct is
    given. Called itself, it would make an array whose state NumPy alone checks;
    the old INST and OBJ opcodes call __new__ alone, so that refuses too."""

    def __new__(cls, *args, **kwargs):
        raise DamagedWeightsError("an array is made other than through _reconstruct")


def _reconstruct(subtype, shape=None, dtype=None):
    if subtype is not _NdarrayType:
        raise DamagedWeightsError("arrays of type %s are not stored weights" % _describe(subtype, 60))
    return _ArrayState()


def _scalar(dtype, data=None):
    dtype = _built_dtype(dtype, "a scalar")
    data = _as_bytes(data, "a scalar")
    if dtype.kind == "O" or not isinstance(data, bytes) or len(data) != dtype.itemsize:
        raise DamagedWeightsError("a scalar of dtype %s needs %d bytes of data" % (dtype, dtype.itemsize))
    return np.frombuffer(data, dtype)[0]


def _bytes(*args):
    # bytes(n) allocates n zero bytes: a count is no stored value.
    if args and not isinstance(args[0], (str, bytes)):
        raise DamagedWeightsError("bytes are made from the %s %s, not from text or bytes"
                                  % (_type_name(args[0]), _describe(args[0], 20)))
    if len(args) > 1 and not all(isinstance(a, str) for a in args[1:]):
        raise DamagedWeightsError("bytes are made with the encoding %s, not a name" % _describe(args[1:], 40))
    return bytes(*args)


def _str(*args):
    # str() of a container formats all of it, and shared parts once per use:
    # only plain values are made into text.
    if len(args) > 3 or any(not isinstance(a, (str, bytes, int, float)) for a in args):
        raise DamagedWeightsError("text is made from %s, not from a plain value"
                                  % ", ".join("a " + _type_name(a) for a in args[:3]))
    if args and type(args[0]) is int and args[0].bit_length() > 128:
        raise DamagedWeightsError("text is made from an integer of %d bits" % args[0].bit_length())
    return str(*args)


_PLAIN = (str, bytes, int, float, bool, type(None))


def _dict(*args):
    """A dictionary made by a call: its keys are checked as the opcodes' are (see
    _damaged_length), before they are hashed."""
    if len(args) > 1:
        raise DamagedWeightsError("a dictionary is made from %d values, not from one" % len(args))
    pairs = args[0] if args else ()
    if not isinstance(pairs, (dict, list, tuple)):
        raise DamagedWeightsError("a dictionary is made from a %s, not from pairs" % _type_name(pairs))
    pairs = list(pairs.items() if isinstance(pairs, dict) else pairs)
    made = {}
    for pair in pairs:
        if not isinstance(pair, (tuple, list)) or len(pair) != 2:
            raise DamagedWeightsError("a dictionary is made from a %s, not from pairs" % _type_name(pair))
        if type(pair[0]) not in _PLAIN:
            raise DamagedWeightsError("a dictionary key is a %s, not text or a number, which is all stored "
                                      "weights are keyed by" % _type_name(pair[0]))
        made[pair[0]] = pair[1]
    return made


def _encode(text, encoding="utf-8", errors="strict"):
    """How bytes are stored at pickle protocols 0 to 2: their latin-1 text."""
    if type(text) is not str:
        raise DamagedWeightsError("bytes are encoded from a %s, not from text" % _type_name(text))
    if encoding not in ("latin1", "latin-1") or errors != "strict":
        raise DamagedWeightsError("bytes are encoded as %s, not as latin1" % _describe(encoding, 20))
    try:
        return text.encode("latin1")
    except UnicodeEncodeError:
        raise DamagedWeightsError("bytes are encoded from text that is not latin-1") from None


def _frombuffer(buffer, dtype, shape, order):
    """How arrays are stored at pickle protocol 5: their data, type, shape and order."""
    dtype = _built_dtype(dtype, "an array")
    count = _element_count(shape)
    if dtype.kind == "O":
        raise DamagedWeightsError("an array of objects is stored from a buffer")
    if type(buffer) not in (bytes, bytearray):
        raise DamagedWeightsError("an array's data is a %s, not bytes" % _type_name(buffer))
    if order not in ("C", "F"):
        raise DamagedWeightsError("an array's order is %s, not 'C' or 'F'" % _describe(order, 20))
    if count * dtype.itemsize != len(buffer):
        raise DamagedWeightsError("an array of shape %s and dtype %s needs %d bytes of data, not %d" % (
            _describe(shape, 80), dtype, count * dtype.itemsize, len(buffer)))
    return np.frombuffer(buffer, dtype).reshape(shape, order=order)


# What the unpickler gets in place of the functions of those names.
_CHECKED = {"_reconstruct": _reconstruct, "scalar": _scalar, "dtype": _make_dtype, "ndarray": _NdarrayType,
            "bytes": _bytes, "str": _str, "encode": _encode, "_frombuffer": _frombuffer,
            "dict": _dict}


def _no_state(state):
    raise DamagedWeightsError("a function or type of the weights is given a state")


# BUILD on one of these would set attributes on the loader itself, for every later
# file too; BUILD calls a __setstate__ when there is one.
for _stand_in in _CHECKED.values():
    _stand_in.__setstate__ = staticmethod(_no_state) if isinstance(_stand_in, type) else _no_state


class _RestrictedUnpickler(pickle.Unpickler):
    def __init__(self, file, path, encoding):
        super().__init__(file, encoding=encoding)
        self.path = path

    def find_class(self, module, name):
        module = _RENAMED.get(module, module)
        if (module, name) in _ALLOWED:
            return _CHECKED.get(name) or super().find_class(module, name)
        raise UnsafeWeightsError("weights file %s refers to %s.%s, which is not allowed in stored weights"
                                 % (self.path, module[:60], name[:60]))


def _resolve(value, outer=False):
    """`value` with every stand-in replaced by what it stood for; `outer` marks the
    file's own array, the only one that holds objects. Containers are rebuilt in
    place (dicts and lists) so that shared and cyclic references stay as stored."""
    done = {}

    def walk(v, top=False):
        key = id(v)
        if key in done:
            if isinstance(done[key], _ArrayState):
                raise DamagedWeightsError("the file's own array of objects is stored inside itself")
            return done[key]
        if isinstance(v, _ArrayState):
            if v.objects is not None:
                if not top:
                    raise DamagedWeightsError("an array of objects is stored inside the weights")
                done[key] = v  # the caller takes the element out
                v.objects[:] = [walk(x) for x in v.objects]
                return v
            if v.array is None:
                raise DamagedWeightsError("an array has no state")
            done[key] = v.array
            return v.array
        if isinstance(v, _DtypeState):
            done[key] = _built_dtype(v, "a stored dtype")
            return done[key]
        if isinstance(v, dict):
            done[key] = v
            if any(isinstance(k, (_ArrayState, _DtypeState)) for k in v):
                raise DamagedWeightsError("an array is a dictionary key")
            items = [(k, walk(x)) for k, x in v.items()]
            v.clear()
            v.update(items)
            return v
        if isinstance(v, list):
            done[key] = v
            v[:] = [walk(x) for x in v]
            return v
        if isinstance(v, tuple):
            done[key] = v  # a tuple holding itself cannot be rebuilt; it stays as it is
            done[key] = tuple(walk(x) for x in v)
            return done[key]
        return v

    return walk(value, outer)


# What the opcodes push that is a plain value: text, bytes, a number, a truth value or None.
_PLAIN_PUSHES = {"int_or_bool", "int", "bytes_or_str", "bytes", "str", "float", "bool", "None"}
# What an opcode does to the stack, beyond taking and pushing values.
(_GENERIC, _PUT, _GET, _MEMOIZE, _DUP, _POP, _STOP, _MARK_OP, _SETITEM, _SETITEMS, _SET_MEMBERS) = range(11)
_ACTIONS = {"PUT": _PUT, "BINPUT": _PUT, "LONG_BINPUT": _PUT, "GET": _GET, "BINGET": _GET, "LONG_BINGET": _GET,
            "MEMOIZE": _MEMOIZE, "DUP": _DUP, "POP": _POP, "STOP": _STOP, "MARK": _MARK_OP,
            "SETITEM": _SETITEM, "SETITEMS": _SETITEMS, "DICT": _SETITEMS, "ADDITEMS": _SET_MEMBERS,
            "FROZENSET": _SET_MEMBERS}


def _opcode_table():
    """For each opcode byte: (name, its argument's form and size, its action, the items
    under the mark it takes or -1 when it takes no mark, the items it takes, the
    kinds it pushes, the kind of container it adds to or None)."""
    table = [None] * 256
    for op in pickletools.opcodes:
        before = [s.name for s in op.stack_before]
        pushed = tuple(s.name for s in op.stack_after)
        under_mark = before.index("mark") if "mark" in before else -1
        arg = (op.arg.name, op.arg.n) if op.arg is not None else ("", 0)
        container = before[0] if before and before[0] in ("list", "dict", "set") else None
        # What a global names is a function or type: the one kind of value a call may call.
        if op.name in ("GLOBAL", "STACK_GLOBAL"):
            pushed = ("global",)
        table[ord(op.code)] = (op.name, arg, _ACTIONS.get(op.name, _GENERIC), under_mark,
                               0 if under_mark >= 0 else len(before), pushed, container)
    return table


_OPCODES = _opcode_table()
_KINDS = {"any": "a value made by a call", "frozenset": "a set", "int_or_bool": "a number", "int": "a number",
          "float": "a number", "bool": "a truth value", "bytes_or_str": "text", "str": "text", "None": "None",
          "global": "a function or type"}
# The opcodes that call what lies that deep in the stack: only a global can be called.
_CALLS = {"REDUCE": 2, "NEWOBJ": 2, "NEWOBJ_EX": 3}


def _wrong_container(name, where, kind, container):
    """The refusal of an opcode that adds items to what is not its kind of
    container (APPENDS on a truth value), where the unpickler would fail in
    Python's words, looking for the container's method. A pickle makes the lists,
    dictionaries and sets it fills with opcodes of their own: what a call made
    (an array, a dtype) is never filled."""
    return "%s at position %d adds items to %s, not to a %s" % (name, where, _KINDS.get(kind, "a " + kind),
                                                                 {"dict": "dictionary"}.get(container, container))


# The opcodes whose argument is a number written out, ended by a newline.
_NUMBER_TEXTS = {"INT", "LONG", "FLOAT"}


def _number_text(name, text):
    """True when the unpickler reads `text` as the number opcode `name` gives:
    the unpickler itself reads a pickle of that one opcode, which makes nothing
    but the number."""
    try:
        pickle.loads(pickle.PROTO + b"\x02" + {"INT": pickle.INT, "LONG": pickle.LONG, "FLOAT": pickle.FLOAT}[name]
                     + text + b"\n.")
    except Exception:  # noqa: BLE001 - any failure is text that is no such number
        return False
    return True


_LENGTH_SIZES = {pickletools.TAKEN_FROM_ARGUMENT1: (1, False), pickletools.TAKEN_FROM_ARGUMENT4: (4, True),
                 pickletools.TAKEN_FROM_ARGUMENT4U: (4, False), pickletools.TAKEN_FROM_ARGUMENT8U: (8, False)}


def _damaged_length(data):
    """(offset, reason, stated) of the first opcode that the loader refuses before
    anything runs, or None. Refused are a length field or memo index that asks for
    more than the data can hold (the unpickler allocates what it asks for before it
    reads; each memo entry takes an opcode of its own, so an index past the data's
    size is damage); a stack the opcodes take more from than it holds; items added
    to what is not that kind of container, a call of what is not a function or type
    and a state given to a plain value, a number written out that is none, text
    that is not UTF-8 and a frame longer than the data, where the unpickler would
    fail in Python's words; and a dictionary key or set member that is not a plain
    value. Hashing a tuple hashes its items each time they appear, so a few hundred
    bytes of shared tuples would take longer to hash than anyone waits, and stored
    weights are keyed by names. The stack is followed as the unpickler builds
    it, one step per opcode, in time linear in the data's size. `stated` marks the
    refusals told as the unpickler's own are."""
    size = len(data)
    stack, marks, memo = [], [], {}
    pos = 0
    while pos < size:
        where = pos
        entry = _OPCODES[data[pos]]
        if entry is None:
            return where, "at position %d, opcode %r unknown" % (where, data[pos:pos + 1]), False
        name, (arg_name, n), action, under_mark, count, pushed, container = entry
        pos += 1
        value = None
        if n > 0:
            if pos + n > size:
                return where, "expected %d bytes in a %s, but only %d remain" % (n, arg_name, size - pos), False
            value = int.from_bytes(data[pos:pos + n], "little")
            pos += n
            # A frame's length is a length field too: the unpickler reads that much.
            if name == "FRAME" and value > size - pos:
                return where, "FRAME at position %d states %d bytes, but only %d remain" % (where, value,
                                                                                          size - pos), True
        elif n == pickletools.UP_TO_NEWLINE:
            lines = 2 if arg_name == "stringnl_noescape_pair" else 1
            start = pos
            for _ in range(lines):
                end = data.find(b"\n", pos)
                if end < 0:
                    return where, "no newline found when trying to read %s" % arg_name, False
                pos = end + 1
            if name in _NUMBER_TEXTS and not _number_text(name, data[start:pos - 1]):
                return where, "%s at position %d holds %r, which is not a number" % (name, where,
                                                                                    data[start:pos - 1][:20]), True
            if action in (_PUT, _GET):
                try:
                    value = int(data[start:pos - 1])
                except ValueError:
                    return where, "memo index %r at position %d is not a number" % (data[start:pos - 1][:20],
                                                                                    where), False
        elif n < 0:
            width, signed = _LENGTH_SIZES[n]
            if pos + width > size:
                return where, "expected %d bytes in a %s, but only %d remain" % (width, arg_name, size - pos), False
            length = int.from_bytes(data[pos:pos + width], "little", signed=signed)
            pos += width
            if length < 0:
                return where, "%s byte count < 0" % arg_name, False
            if pos + length > size:
                return where, "expected %d bytes in a %s, but only %d remain" % (length, arg_name,
                                                                                 size - pos), False
            pos += length
            # Such text is UTF-8 whatever the encoding of 8-bit strings.
            if arg_name.startswith("unicodestring"):
                try:
                    data[pos - length:pos].decode("utf-8")
                except UnicodeDecodeError:
                    return where, "%s at position %d holds text that is not UTF-8" % (name, where), True
        fence = marks[-1] if marks else 0
        if action == _GENERIC:
            if under_mark >= 0:
                if not marks:
                    return where, "stack underflow: %s at position %d finds no mark on the stack" % (name, where), True
                del stack[marks.pop():]
                count = under_mark
                fence = marks[-1] if marks else 0
            if len(stack) - count < fence:
                return where, "stack underflow: %s at position %d finds too little on the stack" % (name, where), True
            if container and stack[len(stack) - count] != container:
                return where, _wrong_container(name, where, stack[len(stack) - count], container), True
            # Only what a call made (an array or a dtype) takes a state; a plain
            # value would fail looking for the attributes to set.
            if name in _CALLS and stack[-_CALLS[name]] != "global":
                return where, "%s at position %d calls %s, not a function or type" % (
                    name, where, _KINDS.get(stack[-_CALLS[name]], "a " + stack[-_CALLS[name]])), True
            if name == "BUILD" and stack[-2] not in ("any", "global"):
                return where, "BUILD at position %d gives a state to %s, which takes none" % (
                    where, _KINDS.get(stack[-2], "a " + stack[-2])), True
            if count:
                del stack[len(stack) - count:]
            stack.extend(pushed)
            continue
        if action == _STOP:
            return None
        if action == _MARK_OP:
            marks.append(len(stack))
            continue
        if action == _GET:
            stack.append(memo.get(value, "any"))
            continue
        if action == _POP:
            if len(stack) > fence:
                stack.pop()
            elif marks:
                marks.pop()
            else:
                return where, "stack underflow: POP at position %d finds nothing on the stack" % where, True
            continue
        if len(stack) <= fence and action != _SETITEMS and action != _SET_MEMBERS:
            return where, "stack underflow: %s at position %d finds too little on the stack" % (name, where), True
        if action == _PUT:
            if value > size:
                return where, "memo index %d at position %d is past the %d bytes of the data" % (value, where,
                                                                                               size), False
            memo[value] = stack[-1]
        elif action == _MEMOIZE:
            memo[len(memo)] = stack[-1]
        elif action == _DUP:
            stack.append(stack[-1])
        else:
            if action == _SETITEM:
                if len(stack) - 3 < fence:
                    return where, "stack underflow: SETITEM at position %d finds too little on the stack" % where, True
                if stack[-3] != container:
                    return where, _wrong_container(name, where, stack[-3], container), True
                keys = stack[-2:-1]
                del stack[-2:]
            else:
                if not marks:
                    return where, "stack underflow: %s at position %d finds no mark on the stack" % (name, where), True
                at = marks.pop()
                keys = stack[at::2] if action == _SETITEMS else stack[at:]
                del stack[at:]
                if under_mark:  # the dictionary or set the items go into
                    if len(stack) <= (marks[-1] if marks else 0):
                        return where, "stack underflow: %s at position %d finds too little on the stack" % (name, where), True
                    if stack[-1] != container:
                        return where, _wrong_container(name, where, stack[-1], container), True
                    stack.pop()
                stack.extend(pushed)
            for key in keys:
                if key not in _PLAIN_PUSHES:
                    return where, ("a %s at position %d is %s, not text or a number, which is all stored weights "
                                   "are keyed by" % ("set member" if action == _SET_MEMBERS else "dictionary key",
                                                     where, _KINDS.get(key, "a " + key))), True
    return where if size else 0, "pickle exhausted before seeing STOP", False


def _cause(error):
    """The text of an error met while unpickling, cut short; the error's kind
    where its text says nothing."""
    text = " ".join(str(error)[:400].split())
    if len(text) > 200:
        text = text[:200] + "..."
    return text if text.strip() else "%s while the values were read" % type(error).__name__


def _header(path, read, f):
    """A part of the .npy header, read by NumPy, which parses its text as a Python
    literal: damage there fails in the words of Python's own parser."""
    try:
        return read(f)
    except (ValueError, SyntaxError, UnicodeError, EOFError, TypeError, KeyError, MemoryError, RecursionError,
            tokenize.TokenError) as e:
        raise ValueError("damaged weights file %s: its .npy header cannot be read (%s: %s)"
                         % (path, type(e).__name__, _cause(e))) from None


def _read(path, encoding):
    from ._core import open_for_reading

    with open_for_reading(path) as f:
        version = _header(path, np.lib.format.read_magic, f)
        if version == (1, 0):
            shape, fortran, dtype = _header(path, np.lib.format.read_array_header_1_0, f)
        elif version == (2, 0):
            shape, fortran, dtype = _header(path, np.lib.format.read_array_header_2_0, f)
        else:
            raise ValueError("unsupported .npy format version %s in %s" % (version, path))
        if not dtype.hasobject:
            raise ValueError("weights file %s holds no pickled dictionary" % path)
        count = 1
        for extent in shape:
            count *= extent
        if count != 1:
            raise ValueError("weights file %s must hold exactly one object, not %d" % (path, count))
        data = f.read()
    damage = _damaged_length(data)
    if damage is not None:
        where, why, stated = damage
        # What comes before the damage is still checked: a forbidden global there
        # is the finding that matters.
        try:
            _RestrictedUnpickler(io.BytesIO(data[:where]), path, encoding).load()
        except UnsafeWeightsError:
            raise
        except UnicodeError:
            if encoding != "latin1":
                raise  # read again as latin-1; text that is not UTF-8 stays damage then
        except Exception:  # noqa: BLE001 - the cut stream ends early by design
            pass
        if stated:
            raise ValueError("damaged weights file %s: %s" % (path, why))
        raise ValueError("weights file %s is damaged: %s" % (path, why))
    try:
        array = _resolve(_RestrictedUnpickler(io.BytesIO(data), path, encoding).load(), outer=True)
    except UnsafeWeightsError:
        raise
    except UnicodeError:
        if encoding != "latin1":
            raise  # read again as latin-1
        raise ValueError("damaged weights file %s: its text is not latin-1" % path) from None
    except RecursionError:
        raise ValueError("damaged weights file %s: its values are nested too deeply" % path) from None
    except Exception as e:  # noqa: BLE001 - the pickle's own calls and opcodes fail in many ways
        raise ValueError("damaged weights file %s: %s" % (path, _cause(e))) from None
    # The array of objects was pickled as a whole: take out its one element.
    if isinstance(array, _ArrayState):
        if len(array.objects) != 1:
            raise ValueError("weights file %s must hold exactly one object, not %d" % (path, len(array.objects)))
        array = array.objects[0]
    elif isinstance(array, np.ndarray):
        if array.size != 1:
            raise ValueError("weights file %s must hold exactly one object, not %d" % (path, array.size))
        array = array.reshape(-1)[0]
    if not isinstance(array, dict) or not all(isinstance(k, str) for k in array):
        raise ValueError("damaged weights file %s: it holds a %s, not a dictionary of node names"
                         % (path, type(array).__name__))
    return array


def load_weights(path):
    """The dictionary stored in the weights file at path; an empty one when the file
    does not exist. 8-bit strings are read as ASCII, and once more as latin-1 when
    that fails."""
    try:
        try:
            return _read(path, "ASCII")
        except UnicodeError:
            return _read(path, "latin1")
    except FileNotFoundError:
        return {}
