"""Representative input for quantizing TensorFlow conversions."""

import numpy as np


def load_samples(path, count=None):
    """The numeric array of the ".npy" file `path`, one sample per entry of its first axis,
    mapped from the file rather than read: only the samples used are read, as they are
    used, so the memory taken follows the samples taken, not the file's size. The first
    `count` samples (all where None) are checked to be finite numbers.

    A file that is missing, not in the ".npy" format, holding pickled objects,
    non-numeric values, NaN or infinity, or holding no sample is refused with a
    ValueError (or the system's OSError) that names it."""
    from orvane_ovm._core import open_for_reading

    # A FIFO or device named as the sample file would block or never end.
    with open_for_reading(path) as f:
        magic = f.read(6)
        if magic != b"\x93NUMPY":
            what = "an .npz archive of several arrays" if magic.startswith(b"PK") else "not a .npy file"
            raise ValueError("%s is %s; save one array of samples with numpy.save" % (path, what))
        f.seek(0)
        shape, fortran, dtype = _read_header(f, path)
        if dtype.kind not in "biuf":
            raise ValueError("%s holds %s values, not numbers" % (path, dtype))
        if len(shape) == 0 or shape[0] == 0:
            raise ValueError("%s holds no samples: its array has shape %s" % (path, shape))
        _check_declared_size(f, path, shape, dtype)
        order = "F" if fortran else "C"
        if 0 in shape:
            data = np.zeros(shape, dtype, order=order)  # no bytes to map
        else:
            try:
                data = np.memmap(f, dtype=dtype, mode="r", offset=f.tell(), shape=shape, order=order)
            except (OSError, ValueError) as e:
                # A file system that maps no files (some network and FUSE ones) is read instead.
                f.seek(0)
                try:
                    data = np.load(f, allow_pickle=False)
                except (ValueError, EOFError):
                    raise ValueError("%s is a damaged .npy file: %s" % (path, e)) from None
    bad = _first_non_finite(data[:count])
    if bad is not None:
        raise ValueError("%s: sample %d holds %s%s; calibration samples must be finite numbers: replace or drop "
                         "the samples that hold NaN or infinity" % (path, bad[0][0], bad[1], _within(bad[0][1:])))
    return data


def _read_header(f, path):
    """(shape, fortran order, dtype) of the .npy header of the file `f`, which is left at
    the first byte of the array's data."""
    fmt = np.lib.format
    try:
        version = fmt.read_magic(f)
        read = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
        shape, fortran, dtype = read(f)
    except (ValueError, TypeError, SyntaxError, EOFError) as e:
        raise ValueError("%s is a damaged .npy file: %s" % (path, e)) from None
    if dtype.hasobject:
        raise ValueError("%s holds pickled objects, not a numeric array" % path)
    return shape, fortran, dtype


def _check_declared_size(f, path, shape, dtype):
    """Refuses a header that declares more data than the file holds: its array cannot be
    mapped (a few bytes can declare petabytes)."""
    import math
    import os

    declared = math.prod(shape) * dtype.itemsize
    held = os.fstat(f.fileno()).st_size - f.tell()
    if declared > held:
        raise ValueError("%s is a damaged .npy file: its header declares an array of shape %s and type %s, %d "
                         "bytes, but the file holds %d bytes of data" % (path, shape, dtype, declared, held))


def _first_non_finite(data):
    """(index, value) of the first NaN or infinity of the array `data`, or None."""
    if data.dtype.kind not in "fc":
        return None
    finite = np.isfinite(data)
    if finite.all():
        return None
    index = np.unravel_index(int(np.argmin(finite)), data.shape)
    return tuple(int(i) for i in index), data[index]


def _within(index):
    return " at %s within it" % list(index) if index else ""


# Random samples are drawn in pieces of this many values, so that a sample is made
# in its own type without a float64 copy of it whole.
_PIECE = 1 << 20


class Dataset:
    """Samples given by the caller, or seeded random data of `default_shape`.

    `samples` may be an array whose first axis runs over samples, a list of arrays, or
    the path of a ".npy" file holding such an array. `quant_norm` "unsigned" scales the
    values into [0, 1], "signed" into [-1, 1]; any other value leaves them as they are.
    """

    def __init__(self, samples, default_shape, quant_norm, num_samples, model_input_type):
        self.samples = samples
        self.default_shape = list(default_shape)
        self.quant_norm = quant_norm
        self.num_samples = int(num_samples)
        self.model_input_type = model_input_type

    def _raw(self):
        """The given samples, checked against the input shape: the caller's array (a view
        of its first num_samples) or list, as it is; None where random samples are made."""
        if self.samples is None:
            return None
        data = self.samples
        if isinstance(data, str):
            data = load_samples(data, self.num_samples)
        items = data[: self.num_samples] if isinstance(data, np.ndarray) else list(data)[: self.num_samples]
        shape = self.default_shape
        for i, x in enumerate(items):
            x = np.asarray(x)
            bad = _first_non_finite(x)
            if bad is not None:
                # The converter would quietly keep the model in floating point.
                raise ValueError("calibration sample %d holds %s%s; calibration samples must be finite numbers"
                                 % (i, bad[1], _within(bad[0])))
            # The model is converted for this input shape: the converter's own
            # refusal of another would name neither the samples nor the shape.
            if x.size != np.prod(shape):
                raise ValueError("calibration sample %d has the shape %s, which does not fit the input shape the "
                                 "model is converted for, %s (its own extents, default_shape filling those it "
                                 "leaves open); give samples of that shape, one per entry of the first axis, or a "
                                 "default_shape that fills the open extents as the samples do"
                                 % (i, list(x.shape), list(shape)))
        return items

    def generator(self):
        """The representative dataset: checked now, its samples made as they are asked for."""
        given = self._raw()
        if given is None:
            print("WARNING: no calibration samples were given, so the quantization scales come from random "
                  "inputs and may not suit real data")
        return Samples(given, self.default_shape, self.quant_norm, self.num_samples, self.model_input_type)


class Samples:
    """A representative dataset: called, it yields the samples one at a time, each made
    (random ones) or normalised (given ones) only when it is asked for, so it takes the
    memory of one sample whatever their number. Every call yields the same samples. It
    holds plain data, so a conversion in another process can take it along."""

    def __init__(self, given, shape, quant_norm, count, model_input_type):
        self.given = given
        self.shape = list(shape)
        self.quant_norm = quant_norm
        self.count = count
        self.model_input_type = model_input_type

    def __call__(self):
        if self.given is not None:
            for x in self.given:
                yield [self._normalised(np.asarray(x).reshape(self.shape))]
            return
        rng = np.random.default_rng(0)
        for _ in range(self.count):
            yield [self._random(rng)]

    def _normalised(self, x):
        x = np.asarray(x, dtype=np.float64)
        if self.quant_norm in ("unsigned", "signed"):
            lo, hi = float(x.min()), float(x.max())
            if hi > lo:
                x = (x - lo) / (hi - lo)
            if self.quant_norm == "signed":
                x = x * 2.0 - 1.0
        return x.astype(self.model_input_type)

    def _random(self, rng):
        """The next random sample, uniform in [0, 1) ([-1, 1) when "signed"), in the
        input type; the values are those of rng.random(shape), drawn piece by piece."""
        dtype = np.dtype(self.model_input_type)
        try:
            sample = np.empty(self.shape, dtype)
        except MemoryError:
            import math

            raise MemoryError("a random calibration sample of the shape %s (default_shape) takes %d bytes as %s, "
                              "more than the memory there is" % (self.shape, math.prod(self.shape) * dtype.itemsize,
                                                                 dtype.name)) from None
        flat = sample.reshape(-1)
        for start in range(0, flat.size, _PIECE):
            piece = rng.random(min(_PIECE, flat.size - start))
            if self.quant_norm == "signed":
                piece = piece * 2.0 - 1.0
            flat[start:start + piece.size] = piece.astype(dtype)
        return sample
