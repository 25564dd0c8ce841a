"""Differential tests of the core's tensor arithmetic against NumPy 1.26.

Every result is compared with what NumPy computes for the same inputs: element
type, shape and values bit for bit (NaN positions must agree; NaN payloads are
not compared). Transcendental functions are compared within a few ULP, since
NumPy runs its own SIMD approximations for them.
"""
import itertools
import warnings

import numpy as np
import pytest

from orvane_ovm._core import _ops

# NumPy's own overflow / invalid-value / complex-discard warnings on edge values.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::numpy.ComplexWarning")

NUMERIC = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
           np.uint64, np.float16, np.float32, np.float64, np.complex64, np.complex128]
INTS = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
FLOATS = [np.float16, np.float32, np.float64]

UINT_OF = {2: np.uint16, 4: np.uint32, 8: np.uint64}


def name(t):
    return np.dtype(t).name


def _float_bits_equal(ours, ref):
    nan_o, nan_r = np.isnan(ours), np.isnan(ref)
    assert np.array_equal(nan_o, nan_r), f"NaN positions differ:\n{ours}\n{ref}"
    u = UINT_OF[ours.dtype.itemsize]
    bo, br = ours.view(u)[~nan_o], ref.view(u)[~nan_r]
    bad = np.nonzero(bo != br)[0]
    assert bad.size == 0, (f"{bad.size} values differ, first: ours {ours[~nan_o][bad[:5]]!r} "
                           f"numpy {ref[~nan_r][bad[:5]]!r}")


def assert_same(ours, ref):
    """Same dtype, shape and values, bit for bit (-0.0 and 0.0 differ)."""
    ref = np.asarray(ref)
    assert isinstance(ours, np.ndarray)
    assert ours.dtype == ref.dtype, f"dtype {ours.dtype} != numpy {ref.dtype}"
    assert ours.shape == ref.shape, f"shape {ours.shape} != numpy {ref.shape}"
    if ref.dtype.kind == "c":
        _float_bits_equal(np.ascontiguousarray(ours.real), np.ascontiguousarray(ref.real))
        _float_bits_equal(np.ascontiguousarray(ours.imag), np.ascontiguousarray(ref.imag))
    elif ref.dtype.kind == "f":
        _float_bits_equal(np.ascontiguousarray(ours), np.ascontiguousarray(ref))
    else:
        assert np.array_equal(ours, ref), f"\nours  {ours}\nnumpy {ref}"


def _ulps(a, b):
    """Distance in units in the last place between float arrays of one type."""
    u = UINT_OF[a.dtype.itemsize]
    s = {2: np.int16, 4: np.int32, 8: np.int64}[a.dtype.itemsize]

    def ordered(x):
        i = np.ascontiguousarray(x).view(s).astype(np.float64)
        sign_bit = float(np.iinfo(u).max // 2 + 1)
        return np.where(i < 0, -(i + sign_bit), i)

    return np.abs(ordered(a) - ordered(b))


def assert_close_ulp(ours, ref, max_ulp):
    ref = np.asarray(ref)
    assert ours.dtype == ref.dtype and ours.shape == ref.shape
    parts = [(ours.real, ref.real), (ours.imag, ref.imag)] if ref.dtype.kind == "c" else [(ours, ref)]
    for o, r in parts:
        o, r = np.ascontiguousarray(o), np.ascontiguousarray(r)
        assert np.array_equal(np.isnan(o), np.isnan(r))
        ok = ~np.isnan(r)
        d = _ulps(o[ok], r[ok])
        assert d.size == 0 or d.max() <= max_ulp, f"max {d.max()} ulp: ours {o[ok][d > max_ulp][:5]} numpy {r[ok][d > max_ulp][:5]}"


def numpy_or_error(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return fn(), None
        except (TypeError, ValueError) as e:
            return None, e


def check_against(ours_fn, ref_fn, compare=assert_same):
    ref, err = numpy_or_error(ref_fn)
    if err is not None:
        expected = TypeError if isinstance(err, TypeError) else ValueError
        with pytest.raises(expected):
            ours_fn()
        return
    compare(ours_fn(), ref)


# --- values that hit the edges of each type ---

def edge_values(t, n=40, seed=0):
    rng = np.random.default_rng(seed)
    dt = np.dtype(t)
    if dt.kind == "b":
        return rng.integers(0, 2, n).astype(bool)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        special = [info.min, info.max, info.min + 1, info.max - 1, 0, 1, 2, 3, 7]
        if dt.kind == "i":
            special += [-1, -2, -7, -128 if info.min < -128 else 0]
        rand = rng.integers(info.min, info.max, n - len(special), dtype=dt, endpoint=True)
        return np.concatenate([np.array(special, dt), rand])
    if dt.kind == "f":
        fi = np.finfo(dt)
        special = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, 2.5, -2.5, 3.0, np.nan, np.inf, -np.inf,
                   float(fi.max), float(fi.tiny), float(fi.smallest_subnormal), 7.0, -7.5, 1e-3]
        rand = rng.standard_normal(n - len(special)) * rng.choice([1, 10, 1000], n - len(special))
        return np.concatenate([np.array(special, dt), rand.astype(dt)])
    re = edge_values(np.float32 if dt == np.complex64 else np.float64, n, seed)
    im = np.roll(re, 3)
    return (re + 1j * im).astype(dt)


# --- promotion ---

def test_promote_types_matches_numpy_for_every_pair():
    for a, b in itertools.product(NUMERIC, NUMERIC):
        assert _ops.promote_types(name(a), name(b)) == name(np.promote_types(a, b)), (a, b)


SCALARS = [np.bool_(True), np.int64(1), np.int64(127), np.int64(128), np.int64(255), np.int64(256),
           np.int64(-1), np.int64(-128), np.int64(-129), np.int64(40000), np.int64(2**31),
           np.int64(-(2**40)), np.int64(2**63 - 1), np.uint64(2**64 - 1), np.uint64(5),
           np.uint8(200), np.uint8(100), np.uint16(40000), np.int8(-5), np.int16(300),
           np.float64(0.1), np.float64(1e5), np.float64(1e39), np.float64(-7e4), np.float64(np.nan),
           np.float64(np.inf), np.float32(1e6), np.float32(3.0), np.float16(3),
           np.complex128(1 + 1j), np.complex128(1e300j), np.complex128(complex(np.inf, 0)),
           np.complex64(1)]


def test_min_scalar_type_matches_numpy():
    for s in SCALARS:
        assert _ops.min_scalar_type(np.asarray(s)) == name(np.min_scalar_type(s)), repr(s)


@pytest.mark.parametrize("array_type", NUMERIC, ids=name)
def test_result_type_is_value_based_for_rank0_operands(array_type):
    arr = np.ones(3, array_type)
    for s in SCALARS:
        sc = np.asarray(s)
        want = np.result_type(arr, sc)
        assert _ops.result_type(arr, sc) == name(want), (array_type, repr(s))
        assert _ops.result_type(sc, arr) == name(np.result_type(sc, arr)), (array_type, repr(s))
        # The dtype an actual ufunc gives agrees with np.result_type here.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert (arr * sc).dtype == want
    # Two arrays, or two rank-0 operands: plain promotion.
    for other in NUMERIC:
        assert _ops.result_type(arr, np.ones(1, other)) == name(np.promote_types(array_type, other))
        assert _ops.result_type(np.asarray(array_type(1)), np.asarray(other(1))) == \
            name(np.promote_types(array_type, other))


@pytest.mark.parametrize("arr_type,scalar,expected", [
    (np.int8, 1, np.int8), (np.int8, 128, np.int16), (np.uint8, -1, np.int16),
    (np.float32, 0.1, np.float32), (np.int8, 1.5, np.float64), (np.int8, np.int64(127), np.int8),
    (np.uint8, 255, np.uint8), (np.uint16, 100, np.uint16), (np.int64, 2**63, np.float64),
    (np.float16, 70000.0, np.float32), (np.bool_, 1, np.int64),
])
def test_binary_with_python_scalars(arr_type, scalar, expected):
    arr = np.array([1, 0, 1], arr_type)
    out = _ops.binary("add", arr, np.asarray(scalar))
    assert out.dtype == expected
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_same(out, arr + scalar)


# --- casts ---

def _cast_reference(src, to):
    """np.astype; float -> int per element, as NumPy's scalar loop converts
    (its vector loop gives position-dependent results for out-of-range values)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if src.dtype.kind in "fc" and np.dtype(to).kind in "iu":
            return np.array([src[i:i + 1].astype(to)[0] for i in range(src.size)], to)
        return src.astype(to)


CAST_EXTRA = [300.7, -300.7, 70000.5, 1e10, -1e10, 3e9, 5e9, 2.0**63, 2.0**64, 1.8e19, -(2.0**63),
              4294967301.0, -(2.0**31) - 1, 2.0**31, 2.0**32 - 1, 65519.0, 65520.0, 2.0**-25,
              2.0**-24 * 1.5, 0.1, 1e300, -1e-300]


@pytest.mark.parametrize("src_type", NUMERIC, ids=name)
def test_astype_matches_numpy(src_type):
    src = edge_values(src_type)
    if np.dtype(src_type).kind in "fc":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            src = np.concatenate([src, np.array(CAST_EXTRA).astype(src_type)])
    for to in NUMERIC:
        out = _ops.astype(src, name(to))
        assert_same(out, _cast_reference(src, to))


def test_astype_keeps_nan_payload_into_float16():
    bits = np.array([0x7fc00000, 0xffc00001, 0x7f800001, 0x7fa00000, 0x7f802000], np.uint32)
    f32 = bits.view(np.float32)
    assert np.array_equal(_ops.astype(f32, "float16").view(np.uint16), f32.astype(np.float16).view(np.uint16))
    f64 = f32.astype(np.float64)
    assert np.array_equal(_ops.astype(f64, "float16").view(np.uint16), f64.astype(np.float16).view(np.uint16))


def test_float16_conversions_are_exact():
    every_half = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)
    for to in ("float32", "float64"):
        out = _ops.astype(every_half, to)
        assert np.array_equal(out.view(UINT_OF[out.itemsize]), every_half.astype(to).view(UINT_OF[out.itemsize]))
    rng = np.random.default_rng(1)
    # Random float32 / float64 bit patterns in and around half's range, halfway cases included.
    f32 = rng.integers(0x33000000, 0x47800000, 200000, dtype=np.uint32).view(np.float32)
    halfway = (every_half[:31744].astype(np.float32).view(np.uint32) + 0x1000).view(np.float32)
    f32 = np.concatenate([f32, -f32, halfway])
    assert_same(_ops.astype(f32, "float16"), f32.astype(np.float16))
    f64 = rng.integers(0x3e60000000000000, 0x40f0000000000000, 200000, dtype=np.uint64).view(np.float64)
    # Just above / below float32-representable halfway points: double rounding would get these wrong.
    near = np.concatenate([halfway.astype(np.float64) * (1 + 2.0**-40), halfway.astype(np.float64) * (1 - 2.0**-40)])
    f64 = np.concatenate([f64, -f64, near])
    assert_same(_ops.astype(f64, "float16"), f64.astype(np.float16))


def test_rint_rounds_half_to_even_in_the_same_type():
    for t in FLOATS + [np.complex64, np.complex128]:
        vals = np.concatenate([edge_values(t), np.array([0.5, 1.5, 2.5, -0.5, -1.5, 4.5, 1e15 + 0.5, -0.49999997], t)])
        assert_same(_ops.rint(vals), np.rint(vals))
    for t in INTS + [np.bool_]:
        vals = edge_values(t)
        assert_same(_ops.rint(vals), vals)


# --- element-wise arithmetic ---

BINARY = ["add", "subtract", "multiply", "true_divide", "floor_divide", "maximum", "minimum", "power"]
MIXED_PAIRS = [(np.int8, np.uint8), (np.int16, np.float16), (np.uint64, np.int64), (np.int32, np.float32),
               (np.float16, np.float32), (np.bool_, np.int8), (np.uint8, np.float16), (np.uint32, np.int8),
               (np.complex64, np.float64), (np.float32, np.float64), (np.int64, np.float32)]
PAIRS = [(t, t) for t in NUMERIC] + MIXED_PAIRS
SHAPES = [((4, 10), (4, 10)), ((4, 1), (1, 10)), ((), (40,)), ((40,), ()), ((2, 1, 20), (20,)),
          ((0, 3), (3,)), ((), ())]


def _operands(ta, tb, sa, sb, op):
    a = edge_values(ta, 40, seed=2)
    b = np.roll(edge_values(tb, 40, seed=3), 5)
    if op == "power" and np.dtype(tb).kind in "iub":
        # Negative integer exponents are an error; keep the exponents small so
        # the powers are interesting before they wrap.
        b = (np.abs(b.astype(np.int64)) % 9).astype(tb)
    na, nb = int(np.prod(sa)), int(np.prod(sb))
    return np.resize(a, na).reshape(sa), np.resize(b, nb).reshape(sb)


def _simd_power():
    feats = np.core._multiarray_umath.__cpu_features__
    return feats.get("AVX512_SKX", False)


@pytest.mark.parametrize("op", BINARY)
@pytest.mark.parametrize("ta,tb", PAIRS, ids=lambda t: name(t))
def test_binary_matches_numpy(op, ta, tb):
    ufunc = getattr(np, op)
    compare = assert_same
    # Mixed signed/unsigned 64-bit operands promote to float64, so their power
    # also runs through NumPy's SIMD float path: go by the result's kind.
    kinds = {np.dtype(ta).kind, np.dtype(tb).kind, np.result_type(ta, tb).kind}
    if op == "power" and ("f" in kinds or "c" in kinds) and (_simd_power() or "c" in kinds):
        compare = lambda o, r: assert_close_ulp(o, r, 2)  # noqa: E731
    for sa, sb in SHAPES:
        a, b = _operands(ta, tb, sa, sb, op)
        check_against(lambda: _ops.binary(op, a, b), lambda: ufunc(a, b), compare)


@pytest.mark.parametrize("ta,tb,a,b", [
    (np.int8, np.int8, [-128, 127, 5, -5, 0, 100], [-1, 1, 0, 0, 0, 100]),
    (np.int64, np.int64, [-(2**63), 2**63 - 1, -7, 7], [-1, -1, 2, -2]),
    (np.uint8, np.uint8, [0, 255, 7, 200], [0, 1, 0, 100]),
    (np.uint64, np.uint64, [0, 2**64 - 1, 5], [0, 2, 0]),
    (np.float32, np.float32, [1.0, -1.0, 0.0, -0.0, np.inf, np.nan, 5.0, -5.0], [0.0, 0.0, 0.0, -0.0, 0.0, 1.0, np.inf, -np.inf]),
    (np.float16, np.float16, [1.0, -1.0, 0.0, 65504, 0.1, -3.0], [0.0, -0.0, 0.0, 0.5, 0.3, 2.0]),
])
def test_division_and_wrap_edge_cases(ta, tb, a, b):
    a, b = np.array(a, ta), np.array(b, tb)
    for op in ("floor_divide", "true_divide", "add", "subtract", "multiply"):
        check_against(lambda: _ops.binary(op, a, b), lambda: getattr(np, op)(a, b))


def test_binary_errors():
    with pytest.raises(ValueError, match="Integers to negative integer powers are not allowed."):
        _ops.binary("power", np.array([2, 3], np.int32), np.array([1, -1], np.int32))
    with pytest.raises(TypeError, match="boolean subtract"):
        _ops.binary("subtract", np.array([True]), np.array([False]))
    with pytest.raises(TypeError):
        _ops.binary("floor_divide", np.array([1j]), np.array([1j]))
    with pytest.raises(TypeError):
        _ops.binary("add", np.array(["a", "b"]), np.array([1, 2]))
    with pytest.raises(ValueError, match=r"^operands could not be broadcast together with shapes \(2,3\) \(4,\) $"):
        _ops.binary("add", np.zeros((2, 3)), np.zeros(4))


@pytest.mark.parametrize("a,b", [((2, 3), (4,)), ((5, 1, 2), (3, 1)), ((), (0,)), ((0,), (1,)), ((1, 4), (3, 1)), ((2,), (3,))])
def test_broadcast_shapes(a, b):
    check_against(lambda: tuple(_ops.broadcast_shapes(list(a), list(b))), lambda: np.broadcast_shapes(a, b),
                  lambda o, r: (o == r) or pytest.fail(f"{o} != {r}"))
    if a == (2, 3):
        with pytest.raises(ValueError) as ours:
            _ops.broadcast_shapes(list(a), list(b))
        with pytest.raises(ValueError) as ref:
            np.zeros(a) + np.zeros(b)
        assert str(ours.value) == str(ref.value)


UNARY_EXACT = ["negative", "absolute", "sqrt", "floor", "ceil"]
UNARY_APPROX = ["exp", "log", "sin", "cos", "tanh"]


@pytest.mark.parametrize("op", UNARY_EXACT + UNARY_APPROX)
@pytest.mark.parametrize("t", NUMERIC, ids=name)
def test_unary_matches_numpy(op, t):
    vals = edge_values(t, 60, seed=4)
    if op in UNARY_APPROX:
        # NumPy's SIMD exp/log/sin/cos/tanh are not correctly rounded; allow a few ULP.
        # Complex results agree with the C library up to a few ULP too.
        compare = lambda o, r: assert_close_ulp(o, r, 4 if np.dtype(t).kind != "c" else 8)  # noqa: E731
    else:
        compare = assert_same
    check_against(lambda: _ops.unary(op, vals), lambda: getattr(np, op)(vals), compare)
    check_against(lambda: _ops.unary(op, vals[:0].reshape(0, 2)), lambda: getattr(np, op)(vals[:0].reshape(0, 2)), compare)


@pytest.mark.parametrize("t,lo,hi", [(np.float32, -1.0, 6.0), (np.float16, 0.0, 6.0), (np.float64, -0.5, 0.5),
                                     (np.int8, -3.0, 100.0), (np.uint8, 10.0, 200.0), (np.int32, -1e12, 1e12),
                                     (np.int64, 0.0, 6.0)])
def test_clip_in_the_input_type(t, lo, hi):
    vals = edge_values(t, 60, seed=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = np.clip(vals, np.asarray(lo).astype(t) if np.dtype(t).kind == "f" else max(lo, np.iinfo(t).min),
                      np.asarray(hi).astype(t) if np.dtype(t).kind == "f" else min(hi, np.iinfo(t).max)).astype(t)
    assert_same(_ops.clip(vals, lo, hi), ref)


# --- layout ---

@pytest.mark.parametrize("shape,perm", [((2, 3, 4), []), ((2, 3, 4), [1, 0, 2]), ((2, 3, 4), [2, 0, 1]),
                                        ((2, 3, 4), [-1, 0, 1]), ((5,), [0]), ((), []), ((1, 0, 3), [2, 1, 0]),
                                        ((2, 1, 3, 2), [3, 1, 0, 2])])
@pytest.mark.parametrize("t", [np.int8, np.float16, np.float32, np.int64, np.complex128], ids=name)
def test_transpose(shape, perm, t):
    a = np.arange(int(np.prod(shape))).astype(t).reshape(shape)
    assert_same(_ops.transpose(a, perm), np.transpose(a, perm or None))


@pytest.mark.parametrize("shape,begin,step,count", [
    ((5,), [1], [2], [2]),
    ((4, 6), [0, 5], [1, -2], [4, 3]),
    ((2, 3, 4), [1, 0, 3], [1, 2, -1], [1, 2, 4]),
    ((3, 4), [2, 1], [1, 1], [0, 3]),
])
@pytest.mark.parametrize("t", ["float32", "int8", "str"])
def test_strided_slice(shape, begin, step, count, t):
    a = np.arange(int(np.prod(shape))).astype(t).reshape(shape)
    index = tuple(slice(b, b + s * c if b + s * c >= 0 else None, s) if c else slice(0, 0)
                  for b, s, c in zip(begin, step, count))
    assert np.array_equal(_ops.strided_slice(a, begin, step, count), a[index])


def test_layout_of_string_tensors():
    a = np.array([["a", "bb", "c"], ["d", "e", "ff"]])
    assert np.array_equal(_ops.transpose(a), a.T)
    assert np.array_equal(_ops.broadcast_to(a[:1], [3, 3]), np.broadcast_to(a[:1], (3, 3)))
    assert np.array_equal(_ops.concatenate([a, a[:1]], 0), np.concatenate([a, a[:1]], 0))
    assert np.array_equal(_ops.reshape(a, [3, -1]), a.reshape(3, -1))


@pytest.mark.parametrize("perm", [[0, 0, 1], [0, 1], [0, 1, 3], [0, 1, -4]])
def test_transpose_rejects_bad_permutations(perm):
    a = np.zeros((2, 3, 4))
    with pytest.raises(ValueError):
        np.transpose(a, perm)
    with pytest.raises(ValueError):
        _ops.transpose(a, perm)


@pytest.mark.parametrize("shape,new", [((2, 3), [3, 2]), ((2, 3), [-1]), ((2, 3, 4), [4, -1, 2]), ((0, 3), [3, 0]),
                                       ((6,), [1, 6, 1]), ((), [1, 1]), ((1,), [])])
def test_reshape_shares_storage(shape, new):
    a = np.arange(int(np.prod(shape)), dtype=np.float32).reshape(shape)
    assert_same(_ops.reshape(a, new), a.reshape(new))
    if a.size:
        assert _ops.reshape_shares_storage(a, new)


def test_reshape_takes_only_minus_one_as_unknown():
    # NumPy reads any negative entry as "unknown"; a -2 in a model is a fault, not a wildcard.
    with pytest.raises(ValueError, match="negative dimensions not allowed"):
        _ops.reshape(np.zeros((2, 3)), [-2, 3])


@pytest.mark.parametrize("shape,new", [((2, 3), [4]), ((2, 3), [-1, -1]), ((2, 3), [4, -1]), ((0, 3), [-1, 0])])
def test_reshape_errors(shape, new):
    a = np.zeros(shape)
    with pytest.raises(ValueError) as ref:
        a.reshape(new)
    with pytest.raises(ValueError) as ours:
        _ops.reshape(a, new)
    if a.size:
        assert str(ours.value) == str(ref.value)


@pytest.mark.parametrize("shape,target", [((3,), [2, 3]), ((1,), [4]), ((2, 1), [2, 5]), ((), [2, 2]),
                                          ((3, 1, 2), [2, 3, 4, 2]), ((1, 3), [0, 3])])
def test_broadcast_to(shape, target):
    a = np.arange(int(np.prod(shape)), dtype=np.int16).reshape(shape)
    assert_same(_ops.broadcast_to(a, target), np.broadcast_to(a, target))


@pytest.mark.parametrize("shape,target", [((3,), [4]), ((2, 3), [3]), ((2,), []), ((2, 1), [3, 1])])
def test_broadcast_to_errors(shape, target):
    a = np.zeros(shape)
    with pytest.raises(ValueError) as ref:
        np.broadcast_to(a, target)
    with pytest.raises(ValueError) as ours:
        _ops.broadcast_to(a, target)
    assert str(ours.value) == str(ref.value)


@pytest.mark.parametrize("parts,axis", [
    ([((2, 3), np.float32), ((1, 3), np.float32)], 0),
    ([((2, 3), np.int8), ((2, 2), np.uint8), ((2, 0), np.int8)], 1),
    ([((2, 3), np.int8), ((2, 4), np.float16)], -1),
    ([((2, 2, 2), np.int64), ((2, 1, 2), np.float32), ((2, 3, 2), np.bool_)], 1),
    ([((4,), np.complex64)], 0),
])
def test_concatenate(parts, axis):
    arrays = [(np.arange(int(np.prod(s))) - 2).astype(t).reshape(s) for s, t in parts]
    assert_same(_ops.concatenate(arrays, axis), np.concatenate(arrays, axis))


@pytest.mark.parametrize("shapes,axis", [([(2, 3), (2,)], 0), ([(2, 3), (3, 2)], 1), ([(2, 3)], 2), ([(), ()], 0), ([], 0)])
def test_concatenate_errors(shapes, axis):
    arrays = [np.zeros(s) for s in shapes]
    with pytest.raises(ValueError) as ref:
        np.concatenate(arrays, axis)
    with pytest.raises(ValueError) as ours:
        _ops.concatenate(arrays, axis)
    assert str(ours.value) == str(ref.value)


# --- reductions ---

REDUCE_CASES = [((50,), []), ((3, 20), [1]), ((3, 20), [0]), ((4, 5, 6), [0, 2]), ((4, 5, 6), [1]),
                ((4, 5, 6), [1, 2]), ((4, 5, 6), [-1, 0, 1]), ((2, 1, 7), [0]), ((1000,), [0]),
                ((3, 300), [1]), ((300, 3), [0]), ((2, 3, 129), [2, 0]), ((), []), ((0, 4), [0]), ((4, 0), [1]),
                ((5, 1), [0])]
REDUCE_FN = {"sum": np.sum, "mean": np.mean, "max": np.max, "min": np.min, "prod": np.prod}


@pytest.mark.parametrize("op", list(REDUCE_FN))
@pytest.mark.parametrize("t", NUMERIC, ids=name)
def test_reduce_matches_numpy(op, t):
    for shape, axes in REDUCE_CASES:
        n = int(np.prod(shape))
        vals = np.resize(edge_values(t, 64, seed=6), n)
        if np.dtype(t).kind in "fc" and op in ("sum", "mean", "prod"):
            # Keep sums and products finite so rounding order is what gets tested.
            rng = np.random.default_rng(n)
            scale = 1.0 if op == "prod" else 100.0
            vals = (rng.standard_normal(n) * scale).astype(t)
            if np.dtype(t).kind == "c":
                vals = (vals + 1j * rng.standard_normal(n)).astype(t)
            if op == "prod":
                vals = (1 + vals / 30).astype(t)
        a = vals.reshape(shape)
        for keepdims in (False, True):
            ax = tuple(axes) if axes else None
            check_against(lambda: _ops.reduce(op, a, axes, keepdims),
                          lambda: np.asarray(REDUCE_FN[op](a, axis=ax, keepdims=keepdims)))


def test_reduce_edge_values():
    a = np.array([[1.0, np.nan, -0.0], [np.inf, -np.inf, 2.0]], np.float32)
    for op in REDUCE_FN:
        for axes in ([], [0], [1]):
            ax = tuple(axes) if axes else None
            check_against(lambda: _ops.reduce(op, a, axes, False),
                          lambda: np.asarray(REDUCE_FN[op](a, axis=ax)))
    big = np.full(100, 127, np.int8)
    assert_same(_ops.reduce("sum", big), np.asarray(big.sum()))
    wrap = np.array([2**62, 2**62, 2**62], np.int64)
    assert_same(_ops.reduce("sum", wrap), np.asarray(wrap.sum()))


def test_reduce_errors():
    with pytest.raises(ValueError, match="zero-size array to reduction operation maximum which has no identity"):
        _ops.reduce("max", np.zeros((3, 0)), [1], False)
    with pytest.raises(ValueError, match="duplicate value in 'axis'"):
        _ops.reduce("sum", np.zeros((3, 2)), [1, -1], False)
    with pytest.raises(ValueError, match="axis 2 is out of bounds for array of dimension 2"):
        _ops.reduce("sum", np.zeros((3, 2)), [2], False)
    with pytest.raises(TypeError):
        _ops.reduce("sum", np.array(["a"]), [], False)


def test_float_sums_match_numpy_bit_for_bit_on_long_rows():
    rng = np.random.default_rng(7)
    for t in (np.float16, np.float32, np.float64, np.complex64):
        for n in (7, 8, 9, 127, 128, 129, 255, 1000, 4097, 8193, 20000):
            a = rng.standard_normal(n).astype(t)
            if np.dtype(t).kind == "c":
                a = (a + 1j * rng.standard_normal(n)).astype(t)
            assert_same(_ops.reduce("sum", a), np.asarray(a.sum()))
            assert_same(_ops.reduce("mean", a), np.asarray(a.mean()))
            m = np.stack([a, a[::-1]])
            assert_same(_ops.reduce("sum", m, [1], False), m.sum(axis=1))
            assert_same(_ops.reduce("mean", m, [1], True), m.mean(axis=1, keepdims=True))
            # Rows longer than NumPy's iterator buffer are summed buffer by buffer.
            c = np.stack([a, -a, a * 3]).reshape(3, 1, n)
            assert_same(_ops.reduce("sum", c, [0, 2], False), c.sum(axis=(0, 2)))
            assert_same(_ops.reduce("sum", c.reshape(n, 3), [0], False), c.reshape(n, 3).sum(axis=0))


# --- construction and comparison ---

def test_construction_and_conversion_helpers():
    assert_same(_ops.full("float16", [2, 3], 0.1), np.full((2, 3), 0.1, np.float16))
    assert_same(_ops.full("int8", [2], 300.0), np.array([300.0, 300.0]).astype(np.int8))
    assert_same(_ops.from_ints([1, -1, 300], "uint8"), np.array([1, -1, 300]).astype(np.uint8))
    assert_same(_ops.from_reals([0.1, 2.5], "float32"), np.array([0.1, 2.5], np.float32))
    vals = np.array([1.9, -1.9, np.nan, 1e30], np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert _ops.to_ints(vals) == [int(v) for v in _cast_reference(vals, np.int64)]
    assert _ops.to_reals(np.array([1, -2], np.int8)) == [1.0, -2.0]
    assert _ops.to_reals(np.array([0.1], np.float16)) == [float(np.float16(0.1))]


def test_array_equal_and_all_equal_to():
    a = np.array([1, 2, 3], np.int8)
    assert _ops.array_equal(a, np.array([1.0, 2.0, 3.0], np.float32))
    assert not _ops.array_equal(a, np.array([1, 2, 4], np.int8))
    assert not _ops.array_equal(a, a.reshape(3, 1))
    assert not _ops.array_equal(np.array([np.nan]), np.array([np.nan]))
    assert _ops.array_equal(np.array([0.0]), np.array([-0.0], np.float16))
    assert _ops.all_equal_to(np.zeros((2, 2), np.float16), 0.0)
    assert _ops.all_equal_to(np.full(3, 6, np.int32), 6.0)
    assert not _ops.all_equal_to(np.array([6, 6, 5], np.int32), 6.0)
    assert _ops.all_equal_to(np.zeros(0), 1.0)
    with pytest.raises(TypeError):
        _ops.all_equal_to(np.array(["x"]), 0.0)
