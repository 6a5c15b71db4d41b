"""Number-string tests and numeric conversions."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import moskin

from . import reference as ref

NAN = np.nan


def obj(*values):
    return np.array(values, dtype=object)


# texts decided natively, and values that go to the host's own int()/float()
VALUES = [
    " -12 ", "+7", "1_000", "1__0", "_1", "1_", "0x10", "007", "1.5", "1e3", "", "  ", "abc", "١٢", "1\x00",
    "\u20031\u2003", "nan", "-NaN", "inf", "-Infinity", "infinit", ".5", "5.", ".", "1e", "1e+", "1E-2", "1_0.0_1",
    "1._5", "1_e5", "1e1_0", "1e5_", "in_f", "nan(1)", "0_7",
    # whitespace is ASCII's six characters and Unicode's spaces, not \x1c-\x1f; other digits count
    "\x1c1", "1\x1f", "\x851", "\xa01 ", "1\x7f", "\u0661.\u0665", "\uff11\uff12", "1\u00b2",
    "9" * 5000, "1" * 4300, "1" * 4301,
    1.5, NAN, 0.0, True, 7, 10 ** 400, b"12", b"1.5", bytearray(b"3"), np.float32(2.5), np.int64(4), np.str_("8"),
    None, [1], float("inf"),
]
IDS = [repr(v)[:20] for v in VALUES]


@pytest.mark.parametrize("value", VALUES, ids=IDS)
def test_isint_and_isfloat_agree_with_the_host(value):
    assert ref.outcome(moskin.isint, value) == ref.outcome(ref.isint, value)
    assert ref.outcome(moskin.isfloat, value) == ref.outcome(ref.isfloat, value)
    for fn in (moskin.isint, moskin.isfloat):
        got = ref.outcome(fn, value)
        assert got is True or got is False or isinstance(got, type)


@pytest.mark.parametrize(
    "fn, value, error",
    [(moskin.isint, None, TypeError), (moskin.isint, float("inf"), OverflowError),
     (moskin.isfloat, 10 ** 400, OverflowError)],
    ids=["int-none", "int-inf", "float-huge-int"],
)
def test_conversion_errors_pass_through(fn, value, error):
    with pytest.raises(error):
        fn(value)


# ---------------------------------------------------------------- numpy_isintstr

@pytest.mark.parametrize(
    "X, markers, expected",
    [
        (obj("1", " 2 ", 3, "?"), ["?"], True),
        (obj("1", "2.5"), None, False),
        (obj("?", "-"), ["?", "-"], True),
        (np.empty(0, dtype=object), None, True),
        (np.array(["1", "2"]), None, True),
        (np.array([1.5, 2.0]), None, True),       # int() truncates a float
        (obj(NAN, "1"), list(moskin.global_missing_values_reference_list), True),
    ],
    ids=["ints-and-marker", "decimal", "markers-only", "empty", "text-dtype", "floats", "nan-marker"],
)
def test_isintstr(X, markers, expected):
    assert moskin.numpy_isintstr(X, markers) is expected


def test_isintstr_tests_every_entry():
    # no early stop: an entry that makes int() raise ends the call wherever it stands
    with pytest.raises(OverflowError):
        moskin.numpy_isintstr(obj("x", float("inf")))
    with pytest.raises(TypeError):
        moskin.numpy_isintstr(obj("x", [1]))
    with pytest.raises(AttributeError):
        moskin.numpy_isintstr(["1"])


# ---------------------------------------------------------------- numpy_floatstr2float

def test_floatstr2float_cases():
    X = obj("1.5", "?", "abc", None, 2)
    got = moskin.numpy_floatstr2float(X, ["?"])
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, [1.5, NAN, NAN, NAN, 2.0])
    assert X.tolist() == ["1.5", "?", "abc", None, 2]
    np.testing.assert_array_equal(moskin.numpy_floatstr2float(obj("nan", "1e3", "x")), [NAN, 1000.0, NAN])


def test_floatstr2float_finds_nan_markers_by_identity():
    other_nan = float("nan")
    X = obj(NAN, other_nan, "1")
    got = moskin.numpy_floatstr2float(X, moskin.global_missing_values_reference_list)
    np.testing.assert_array_equal(got, [NAN, NAN, 1.0])   # the other NaN is still read as a float


def test_floatstr2float_needs_an_array_and_a_nan_holding_dtype():
    with pytest.raises(AttributeError):
        moskin.numpy_floatstr2float(["1"])
    with pytest.raises(ValueError):
        moskin.numpy_floatstr2float(np.array([1, 2]), [1])


FLOAT_COLUMNS = {
    "mixed": obj("1.5", " 2 ", "?", "", "-", NAN, None, 3, True, "1_0", "abc", "inf", 2.5, "١"),
    "odd-types": obj(b"1.5", np.float32(0.1), np.int64(3), np.str_("4"), bytearray(b"2"), "1"),
    "strided": obj("1", "x", "2", "y", "3")[::2],
    "text-dtype": np.array(["1.5", "?", "x"]),
    "float": np.array([1.0, NAN]),
    "pd-na": obj("1", pd.NA),
}


@pytest.mark.parametrize("X", FLOAT_COLUMNS.values(), ids=FLOAT_COLUMNS.keys())
@pytest.mark.parametrize("markers", [None, list(moskin.global_missing_values_reference_list), ["?", 1.0]],
                         ids=["none", "default", "number-marker"])
def test_floatstr2float_agrees_with_the_plain_loop(X, markers):
    got = ref.outcome(moskin.numpy_floatstr2float, X, markers)
    want = ref.outcome(ref.numpy_floatstr2float, X, markers)
    if isinstance(want, type):
        assert got is want
    else:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def float64_views():
    values = [1.0, -1.0, 0.0, -0.0, NAN, 2.0**53, np.inf, 255.0, 1.5]
    contiguous = np.array(values)
    read_only = contiguous.copy()
    read_only.flags.writeable = False
    unaligned = np.zeros(len(values) * 8 + 1, dtype=np.uint8)[1:].view(np.float64)
    unaligned[:] = values
    return {
        "contiguous": contiguous,
        "strided": np.array([v for pair in zip(values, values) for v in pair])[::2],
        "reversed": contiguous[::-1],
        "unaligned": unaligned,
        "read-only": read_only,
        "big-endian": contiguous.astype(">f8"),
        "empty": np.array([]),
    }


FLOAT64_MARKERS = {
    "default": moskin.global_missing_values_reference_list,
    "default-list": list(moskin.global_missing_values_reference_list),
    "numbers": [-1, 1.5, np.inf],
    "bools": [True, False],                     # 1.0 and 0.0, -0.0 too
    "big-int": [2**53 + 1],                     # numpy compares it as its nearest double, 2**53
    "texts-none": ["1", "-1", "", None],        # a text or None never equals a float
    "nan": [NAN, float("nan")],                 # NaN equals nothing; NaN cells stay NaN
    "int-beyond-doubles": [1.0, -1.0, 0.0, 2**53, np.inf, 255, 1.5, 10**400],
}


@pytest.mark.parametrize("X", float64_views().values(), ids=float64_views().keys())
@pytest.mark.parametrize("markers", FLOAT64_MARKERS.values(), ids=FLOAT64_MARKERS.keys())
def test_floatstr2float_of_float64_agrees_with_the_plain_loop(X, markers):
    before = X.copy()
    got = ref.outcome(moskin.numpy_floatstr2float, X, markers)
    want = ref.outcome(ref.numpy_floatstr2float, X, markers)
    if isinstance(want, type):
        assert got is want
    else:
        assert got.dtype == np.float64 and got.flags.c_contiguous and got is not X
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(X, before)


def test_floatstr2float_of_float64_matches_numbers_only():
    X = np.array([1.0, -1.0, 0.0, -0.0, NAN, 2.0**53, np.inf])
    got = moskin.numpy_floatstr2float(X, [-1, False, 2**53 + 1, "1", None, "?"])
    np.testing.assert_array_equal(got, [1.0, NAN, NAN, NAN, NAN, NAN, np.inf])
    # an int no double holds: numpy's comparison raises, as with every cell no marker before it took
    np.testing.assert_array_equal(moskin.numpy_floatstr2float(np.array([1.0]), [1, 10**400]), [NAN])
    with pytest.raises(OverflowError):
        moskin.numpy_floatstr2float(np.array([2.0]), [1, 10**400])


# ---------------------------------------------------------------- numpy_stavro, convert_float32

def test_stavro_converts_booleans_without_touching_them():
    X = np.array([True, False, False])
    got = moskin.numpy_stavro(X)
    assert got.dtype == np.float64 and got.tolist() == [1.0, 0.0, 0.0]
    with_missing = moskin.numpy_stavro(X, [0])
    np.testing.assert_array_equal(with_missing, [1.0, NAN, NAN])   # found missing: NaN, not 1.0
    assert X.tolist() == [True, False, False]


def test_stavro_returns_other_arrays_themselves():
    for X in (np.array([1, 0]), obj(True, False)):
        assert moskin.numpy_stavro(X, [0]) is X
    with pytest.raises(AttributeError):
        moskin.numpy_stavro([True])


def test_stavro_column_shapes():
    X = np.array([[True], [False]])
    got = moskin.numpy_stavro(X, [True])
    assert got.shape == (2, 1)
    np.testing.assert_array_equal(got, [[NAN], [0.0]])


def test_convert_float32():
    X64 = np.array([1.0, 1e300])
    with np.errstate(over="ignore"):
        got = moskin.convert_float32(X64)
    assert got.dtype == np.float32 and np.isinf(got[1])
    for X in (np.array([1.0], dtype=np.float32), np.array([1, 2])):
        assert moskin.convert_float32(X) is X
    assert moskin.convert_float32(np.array([1, 2]), force_flag=True).dtype == np.float32
    with pytest.raises(AttributeError):
        moskin.convert_float32([1.0])
