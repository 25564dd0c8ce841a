"""Reads MMdnn weight files without running anything they contain.

The weights are a NumPy ".npy" file whose one element is a pickled dictionary of
per-node dictionaries of arrays. Unpickling with NumPy's allow_pickle would let a
file import and call any function; this loader accepts only what such a dictionary
is made of and refuses everything else before it is called.
"""
import io
import pickle
import pickletools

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
}
# Python 2 pickles name the builtins module differently.
_RENAMED = {"__builtin__": "builtins", "copy_reg": "copyreg"}


class UnsafeWeightsError(pickle.UnpicklingError):
    """The weights file asks for something other than arrays and plain values."""


class _RestrictedUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        module = _RENAMED.get(module, module)
        if (module, name) in _ALLOWED:
            return super().find_class(module, name)
        raise UnsafeWeightsError(
            "weights file refers to %s.%s, which is not allowed in stored weights" % (module, name))


# Opcodes that store into the unpickler's memo, whose table grows to the index given.
_MEMO_PUTS = {"PUT", "BINPUT", "LONG_BINPUT"}


def _damaged_length(data):
    """(offset, reason) of the first opcode whose length field or memo index asks for
    more than the data can hold, or None. The unpickler allocates what a length or
    index asks for before it reads, so a damaged one is refused here, without
    allocating it. Each memo entry takes an opcode of its own: an index past the
    data's size is damage."""
    stream = io.BytesIO(data)
    ops = pickletools.genops(stream)
    while True:
        where = stream.tell()
        try:
            op = next(ops, None)
        except UnicodeError:
            return None  # left to the unpickler and its second encoding
        except ValueError as e:
            return where, str(e)
        if op is None:
            return None
        if op[0].name in _MEMO_PUTS and int(op[1]) > len(data):
            return where, "memo index %d at position %d is past the %d bytes of the data" % (int(op[1]), where,
                                                                                           len(data))


def _read(path, encoding):
    from ._core import open_for_reading

    with open_for_reading(path) as f:
        version = np.lib.format.read_magic(f)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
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
        where, why = damage
        # What comes before the damage is still checked: a forbidden global there
        # is the finding that matters.
        try:
            _RestrictedUnpickler(io.BytesIO(data[:where]), encoding=encoding).load()
        except (UnsafeWeightsError, UnicodeError):
            raise
        except Exception:  # noqa: BLE001 - the cut stream ends early by design
            pass
        raise ValueError("weights file %s is damaged: %s" % (path, why))
    array = _RestrictedUnpickler(io.BytesIO(data), encoding=encoding).load()
    # The array of objects was pickled as a whole: take out its one element.
    if isinstance(array, np.ndarray):
        if array.size != 1:
            raise ValueError("weights file %s must hold exactly one object, not %d" % (path, array.size))
        return array.reshape(-1)[0]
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
