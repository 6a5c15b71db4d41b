"""Membership masks (numpy_isin, indicator_mask) and value replacement."""
import logging

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import moskin

from . import reference as ref

NAN = np.nan


def obj(*values):
    return np.array(values, dtype=object)


MIXED = obj("?", 5, NAN, None)


@pytest.mark.parametrize(
    "refs, expected",
    [
        (["?"], [True, False, False, False]),
        ([NAN], [False, False, True, True]),
        (["?", NAN], [True, False, True, True]),
        ([None], [False, False, True, True]),
        ([5.0], [False, True, False, False]),        # 5 and 5.0 are one value
        (["5"], [False, False, False, False]),       # a text never equals a number
        ([], [False, False, False, False]),
    ],
    ids=["text", "nan", "text-nan", "none", "float-equals-int", "text-vs-number", "no-refs"],
)
def test_isin_mixed_column(refs, expected):
    got = moskin.numpy_isin(MIXED, refs)
    assert got.dtype == bool
    assert got.tolist() == expected


def test_isin_numbers_merge_and_texts_stay_apart():
    col = obj(1, 1.0, True, "1", 2, np.float64(1.0))
    assert moskin.numpy_isin(col, [1]).tolist() == [True, True, True, False, False, True]
    # beside a text and NaN, numpy's conversion of the references makes the 1 a text
    assert moskin.numpy_isin(col, ["?", 1, NAN]).tolist() == [False, False, False, True, False, False]


def test_isin_other_null_cells():
    col = obj(pd.NA, pd.NaT, np.datetime64("NaT", "ns"), "x", float("nan"), np.float32("nan"))
    assert moskin.numpy_isin(col, [NAN]).tolist() == [True, True, True, False, True, True]
    # a NaN reference inside a tuple is no null marker: found only as the very object
    tup = ("x", NAN)
    assert moskin.numpy_isin(obj(NAN, float("nan"), "x"), tup).tolist() == [True, False, True]


@pytest.mark.parametrize(
    "X",
    [
        obj("?", 1, "a", None).reshape(-1, 1),
        obj("?", 1, "a", None, "-", 2.5).reshape(-1, 2),
        np.array([1.0, NAN, 3.0]),
        np.array(["?", "a", "nan"]),
        ["?", 1, None],
        pd.Series(["?", 1, None], dtype=object),
    ],
    ids=["column-n-1", "two-columns", "float", "text-dtype", "list", "series"],
)
@pytest.mark.parametrize("refs", [["?"], ["?", NAN], [NAN], [1, "a"]], ids=["text", "text-nan", "nan", "values"])
def test_isin_agrees_with_the_plain_way(X, refs):
    got, want = moskin.numpy_isin(X, refs), ref.numpy_isin(X, refs)
    assert type(got) is type(want)
    np.testing.assert_array_equal(got, want)


def test_isin_shapes_and_errors():
    assert moskin.numpy_isin(obj("?", "a").reshape(-1, 1), ["?"]).shape == (2,)
    assert moskin.numpy_isin(obj("?", "a", "b", "?").reshape(2, 2), ["?"]).shape == (2, 2)
    with pytest.raises(IndexError):
        moskin.numpy_isin(np.empty((0,), dtype=object), ["?"])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        moskin.numpy_isin(obj("a", ["list"]), ["?"])
    with pytest.raises(TypeError, match="unhashable"):
        moskin.numpy_isin(obj("a"), [["list"]])


def test_isin_debug_trace(fx_caplog):
    col = obj("?", 1, NAN)
    moskin.numpy_isin(col, ["?", NAN], debug=True)
    records = fx_caplog.records
    assert [r.levelno for r in records] == [logging.DEBUG] * 4
    assert records[0].getMessage() == "Starting numpy_isin(): Starting\n X column: " + str(col[[0, 1, 2]]) + "\n"
    assert list(records[1].msg) == list(col)      # the rows themselves, not a text
    assert records[2].msg == {"?"}
    assert records[3].getMessage().startswith("Ending numpy_isin(): Ending, elapsed time (s)")
    float(records[3].getMessage().rsplit(")", 1)[1])
    fx_caplog.clear()
    moskin.numpy_isin(col, ["?"])
    assert fx_caplog.records == []


def test_isin_debug_prints_at_most_fifty_rows(fx_caplog):
    col = obj(*range(60))
    moskin.numpy_isin(col, [NAN], debug=True)
    assert fx_caplog.records[0].getMessage() == "Starting numpy_isin(): Starting\n X column: " + str(col[:50]) + "\n"


# ---------------------------------------------------------------- indicator_mask

@pytest.mark.parametrize(
    "reference_set, l",
    [
        ({1, 2}, np.array([], dtype=float)),
        ({1, "a"}, obj(1.0, True, "a", "1", None)),
        ({1, "a"}, [[1, "b"], ["a", 2]]),
        (frozenset({NAN}), obj(NAN, float("nan"))),
        ({"a"}, np.array(["a", "b"])),
        (["a", 1], obj("a", 1.0, 2)),
        ({1}, 1),
    ],
    ids=["empty-float", "mixed", "nested-list", "nan-by-identity", "text-dtype", "list-container", "scalar"],
)
def test_indicator_mask_agrees_with_vectorize(reference_set, l):
    got, want = moskin.indicator_mask(reference_set, l), ref.indicator_mask(reference_set, l)
    assert got.dtype == bool and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_indicator_mask_keeps_an_array_subclass():
    masked = np.ma.array([1, 2, 3], mask=[False, True, False])
    got = moskin.indicator_mask({1}, masked)
    assert isinstance(got, np.ma.MaskedArray)
    np.testing.assert_array_equal(got.data, [True, False, False])


# ---------------------------------------------------------------- numpy_replace_values

@pytest.mark.parametrize("refs", [[], None], ids=["empty", "none"])
@pytest.mark.parametrize("invert", [False, True], ids=["plain", "inverted"])
def test_replace_without_references_returns_input(refs, invert):
    X = obj(1, 2)
    assert moskin.numpy_replace_values(X, "f", refs, invert) is X


def same_cells(got, expected):
    """Equal cell by cell, NaN matching NaN, and of the same kinds."""
    return len(got) == len(expected) and all(
        (pd.isna(g) and pd.isna(e)) if isinstance(e, float) and np.isnan(e) else (type(g) is type(e) and g == e)
        for g, e in zip(got, expected))


@pytest.mark.parametrize(
    "X, fill, refs, invert, expected",
    [
        (obj(1, "?", 3), NAN, ["?"], False, [1, NAN, 3]),
        (obj(1.0, NAN, None), "f", [NAN], False, [1.0, "f", "f"]),
        (obj(1, 3, None), "f", [1, 2], True, [1, "f", "f"]),
        (obj(1, 3, None), "f", [1, 2, NAN], True, [1, "f", None]),
        (obj("a", None), "f", ["a"], False, ["f", None]),    # without a null reference a None is kept
        (obj("1", 1, True), "f", [1], False, ["1", "f", "f"]),
        (obj("1", 1), "f", ["?", 1], False, ["f", 1]),       # numpy makes the references texts
        (np.array(["?", "a"]), NAN, ["?"], False, [NAN, "a"]),
    ],
    ids=["text-marker", "nan-marker", "inverted", "inverted-null-kept", "none-not-replaced", "number-ref",
         "refs-become-texts", "text-dtype"],
)
def test_replace_values_cases(X, fill, refs, invert, expected):
    got = moskin.numpy_replace_values(X, fill, refs, invert_flag=invert)
    assert got.dtype == object and got.shape == X.shape
    assert same_cells(list(got), expected)


def test_replace_per_column_references():
    X = obj("a", "b", "b", "a").reshape(2, 2)
    np.testing.assert_array_equal(moskin.numpy_replace_values(X, "-", [["a"], ["b"]]), obj("-", "-", "b", "a").reshape(2, 2))
    np.testing.assert_array_equal(moskin.numpy_replace_values(X, "-", ["a", "b"]), obj("-", "-", "-", "-").reshape(2, 2))
    # a tuple as first entry makes the list flat: all its values serve every column
    np.testing.assert_array_equal(moskin.numpy_replace_values(X, "-", [("a",), ("b",)]), obj("-", "-", "-", "-").reshape(2, 2))
    with pytest.raises(IndexError):
        moskin.numpy_replace_values(X, "-", [["a"]])
    with pytest.raises(ValueError):
        moskin.numpy_replace_values(X, "-", np.array(["a", "b"]))


def test_replace_leaves_input_and_keeps_cells_themselves():
    X = np.array([1.5, 2.0, NAN])
    before = X.copy()
    got = moskin.numpy_replace_values(X, 0, [2.0])
    assert got.dtype == object
    np.testing.assert_array_equal(X, before)
    kept = "a long text"
    X = obj(kept, "?", None)
    got = moskin.numpy_replace_values(X, NAN, ["?"])
    assert got[0] is kept and got[2] is None and X[1] == "?"


REPLACE_INPUTS = {
    "object-1d": obj("?", 1, "a", None, NAN, 2.5, "", True, pd.NA, "1"),
    "object-2d": obj("?", 1, "a", None, NAN, 2.5, "", True).reshape(4, 2),
    "object-strided": obj("?", 1, "a", None, NAN, 2.5, "", True, "-", 0).reshape(2, 5)[:, ::2],
    "float": np.array([1.0, NAN, 2.5, 0.0]),
    "int": np.array([1, 2, 3]),
    "text": np.array(["?", "a", ""]),
}


@pytest.mark.parametrize("X", REPLACE_INPUTS.values(), ids=REPLACE_INPUTS.keys())
@pytest.mark.parametrize(
    "fill, refs",
    [(NAN, ["?", ""]), ("x", [NAN]), (0, [1, "?"]), (-1, [1, 2.5, NAN]), ("m", [None, "a"]), (np.float32(1.5), [True])],
    ids=["texts", "nan", "mixed", "numbers-nan", "none-text", "float32-fill"],
)
@pytest.mark.parametrize("invert", [False, True], ids=["plain", "inverted"])
def test_replace_agrees_with_the_plain_way(X, fill, refs, invert):
    got, want = moskin.numpy_replace_values(X, fill, refs, invert), ref.numpy_replace_values(X, fill, refs, invert)
    assert got.dtype == want.dtype and got.shape == want.shape
    for g, w in zip(got.ravel(), want.ravel()):
        assert type(g) is type(w) and (g is w or g == w or (pd.isna(g) and pd.isna(w)))


# ---------------------------------------------------------------- Python ints and integer dtypes
# numpy 2.5 refuses to store a Python int that an integer dtype cannot hold
# (OverflowError), where earlier releases wrapped it around; comparisons with
# such an int answer "no match" on every release. These tables hold the answers
# of numpy 2.0 - 2.4, which every release gives.

WRAPPED_FILLS = [
    ("uint8", -1, 255), ("uint16", -1, 65535), ("uint32", -1, 2**32 - 1), ("uint64", -1, 2**64 - 1),
    (">u2", -1, 65535), ("int8", 300, 44), ("uint8", 300, 44), ("int16", 70000, 4464), ("uint16", 70000, 4464),
    ("int32", 2**31, -2**31), ("uint32", 2**63, 0), ("int64", 2**63, -2**63), ("int64", 2**64 - 1, -1),
    ("int8", -2**63, 0), ("uint8", 2**64 - 1, 255), ("bool", 2**63, -2**63), ("bool", 2**64 - 1, -1),
    ("uint8", 255, 255), ("int8", -128, -128), ("int64", -1, -1), ("bool", -1, -1),   # held as they are
]


@pytest.mark.parametrize("dtype, fill, stored", WRAPPED_FILLS,
                         ids=[f"{d}-{f}" for d, f, _ in WRAPPED_FILLS])
@pytest.mark.parametrize("invert", [False, True], ids=["plain", "inverted"])
def test_replace_stores_a_python_int_as_numpy_before_2_5(dtype, fill, stored, invert):
    X = np.array([3, 1, 4] if dtype != "bool" else [1, 0, 1], dtype=dtype)
    kept = [int(v) for v in X]
    hit = 1 if dtype != "bool" else 0
    got = moskin.numpy_replace_values(X, fill, [hit], invert_flag=invert)
    want = [stored if (v == hit) != invert else v for v in kept]
    assert got.dtype == object and got.tolist() == want and all(type(v) is int for v in got)
    # nothing to replace: the column's own values, never an error
    assert moskin.numpy_replace_values(X, fill, list(moskin.global_missing_values_reference_list)).tolist() == kept
    np.testing.assert_array_equal(X, np.array(kept, dtype=dtype))


@pytest.mark.parametrize("dtype, fill", [("uint8", 2**64), ("int64", -2**63 - 1), ("bool", 2**70)])
def test_replace_refuses_an_int_beyond_64_bits_on_every_release(dtype, fill):
    with pytest.raises(OverflowError):
        moskin.numpy_replace_values(np.array([1, 0], dtype=dtype), fill, [1])


COMPARED_MARKERS = [-1, 255, 300, 65535, 2**63, 2**64 - 1, 2**64, 2**70, -2**63 - 1, 255.0, -1.0, "?"]


@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int32", "uint64", "int64", "float32"])
@pytest.mark.parametrize("marker", COMPARED_MARKERS, ids=[repr(m) for m in COMPARED_MARKERS])
def test_markers_match_integer_columns_by_value(dtype, marker):
    X = np.array([3, 255 if dtype != "int8" else 127, 1]).astype(dtype)
    want = [not isinstance(marker, str) and int(v) == marker for v in X]
    assert moskin.numpy_isin(X, [marker]).tolist() == want
    assert moskin.numpy_isin(X, [marker, NAN]).tolist() == want
    found, _, markers = moskin.numpy_compute_missing_indicator(X, [marker, "?"])
    assert found.tolist() == want and markers == ([marker] if any(want) else [])
    assert moskin.get_unique_values(X, exclusion_list=[marker]).tolist() == sorted(int(v) for v, w in zip(X, want) if not w)
