"""Text cleaning functions: batches, "nan" markers, non-ASCII removal, run counts."""
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from fenrix_libs.transformers import brellik
from fenrix_libs.transformers.brellik import (
    TextTransformer,
    _compute_end_index,
    _compute_num_batches,
    custom_unique,
    replace_nan,
    replace_unicode,
)

from . import reference as ref


# ---------------------------------------------------------------- batches

@pytest.mark.parametrize("rows, batches", [(0, 0), (1, 1), (10000, 1), (10001, 2), (25000, 3)])
def test_compute_num_batches(rows, batches):
    assert _compute_num_batches(range(rows), 10000) == batches
    assert type(_compute_num_batches(range(rows), 10000)) is int


@pytest.mark.parametrize("rows, index, num_batches, batch_size, end", [
    (25000, 0, 3, 10000, 10000),
    (25000, 1, 3, 10000, 20000),
    (25000, 2, 3, 10000, 25000),   # the last batch runs to the end
    (7, 0, 1, 10000, 7),           # a single batch is the whole column
    (7, 0, 1, 2, 7),
])
def test_compute_end_index(rows, index, num_batches, batch_size, end):
    assert _compute_end_index(range(rows), index, num_batches, batch_size) == end


def test_batch_size_zero_is_the_hosts_division_error():
    with pytest.raises(ZeroDivisionError):
        _compute_num_batches([1], 0)


# ---------------------------------------------------------------- replace_nan

def test_replace_nan_markers():
    # every missing value empties as NaN does; the text "None" is a text
    column = np.array(["nan", "NaN", float("nan"), None, pd.NA, pd.NaT, "None", "banana", 2.5], dtype=object)
    out = replace_nan(column)
    assert out.dtype == object
    assert out.tolist() == ["", "NaN", "", "", "", "", "None", "banana", "2.5"]
    assert column[0] == "nan" and column[3] is None  # short columns are left alone


def test_replace_nan_empty_column():
    out = replace_nan(np.array([], dtype=object))
    assert out.dtype == object and out.shape == (0,)


@pytest.mark.parametrize("rows, written", [(9999, False), (10000, True), (25001, True)])
def test_replace_nan_writes_text_back_from_ten_thousand_rows(rows, written):
    column = np.array(["nan", "é", None, 7] * (rows // 4) + ["x"] * (rows % 4), dtype=object)
    before = column.copy()
    out = replace_nan(column)
    expected = ref.replace_nan(before.copy())
    assert out.tolist() == expected.tolist()
    assert out is not column
    if written:
        assert column.tolist() == expected.tolist()
    else:
        assert column.tolist() == before.tolist()


@pytest.mark.parametrize("count, error", [(np.int64(2), None), (2.0, TypeError), (None, TypeError)])
def test_replace_nan_reads_the_batch_count_as_an_index(monkeypatch, count, error):
    """a replaced _compute_num_batches answers the count: an integer of any kind
    is used, anything else is the host's own TypeError"""
    monkeypatch.setattr(brellik, "_compute_num_batches", lambda column, batch_size: count)
    column = np.array(["nan", "a"] * 6000)
    if error:
        with pytest.raises(error, match="cannot be interpreted as an integer"):
            replace_nan(column)
    else:
        assert replace_nan(column).tolist() == ["", "a"] * 6000


@pytest.mark.parametrize("rows", [50, 10000, 20001])
def test_replace_nan_numeric_column_is_cleaned_and_never_written(rows):
    column = np.arange(rows, dtype=float)
    column[::3] = np.nan
    before = column.copy()
    out = replace_nan(column)
    assert out[0] == "" and out[1] == "1.0" and out.dtype == object
    assert len(out) == rows
    np.testing.assert_array_equal(column, before)


def test_replace_nan_text_array_matches_host():
    column = np.array(["nan", "a"] * 6000)
    expected = ref.replace_nan(column.copy())
    assert replace_nan(column).tolist() == expected.tolist()
    assert column[0] == ""  # a text argument of 10000 rows and more receives the cleaned text


# ---------------------------------------------------------------- replace_unicode

@pytest.mark.parametrize("text, expected", [
    ("", ""),
    ("plain ascii 123", "plain ascii 123"),
    ("Zürich naïve café", "Zrich nave caf"),
    ("a – b — “c” ‘d’", "a  b  c d"),
    ("\ud800x", "x"),  # a lone surrogate is no ASCII either
])
def test_replace_unicode(text, expected):
    assert replace_unicode(text) == expected


@pytest.mark.parametrize("value", [float("nan"), None])
def test_replace_unicode_without_text_methods(value):
    with pytest.raises(AttributeError):
        replace_unicode(value)


# ---------------------------------------------------------------- custom_unique

@pytest.mark.parametrize("aux, counts, sorted_aux", [
    (np.array([3, 1, 3, 2]), [1, 1, 2], [1, 2, 3, 3]),
    (np.array([5, 5, 5, 5]), [4], [5, 5, 5, 5]),
    (np.array(["b", "a", "b", "c"], dtype=object), [1, 2, 1], ["a", "b", "b", "c"]),
    (np.array(["b", "a", "b"]), [1, 2], ["a", "b", "b"]),
    (np.array([2.0, np.nan, np.nan]), [1, 1, 1], [2.0, np.nan, np.nan]),  # NaN != NaN
])
def test_custom_unique_counts_and_sorts_in_place(aux, counts, sorted_aux):
    out = custom_unique(aux)
    assert out.tolist() == counts
    assert out.dtype == np.intp
    np.testing.assert_array_equal(aux, np.array(sorted_aux, dtype=aux.dtype))


@pytest.mark.parametrize("aux", [np.array([], dtype=object), np.array([], dtype=float)])
def test_custom_unique_empty(aux):
    out = custom_unique(aux)
    assert out.shape == (0,) and out.dtype == np.intp


def test_custom_unique_object_nan_cells_each_start_a_run():
    nan = float("nan")
    assert custom_unique(np.array([nan, nan], dtype=object)).tolist() == [1, 1]


def test_custom_unique_matches_np_unique_on_text():
    rng = np.random.default_rng(5)
    aux = np.array([f"w{i}" for i in rng.integers(0, 300, 5000)], dtype=object)
    expected = np.unique(aux, return_counts=True)[1]
    np.testing.assert_array_equal(custom_unique(aux), expected)


def test_custom_unique_unorderable_values():
    with pytest.raises(TypeError):
        custom_unique(np.array(["a", 1], dtype=object))


# ---------------------------------------------------------------- replace_special_chars

cells = st.one_of(
    st.text(max_size=8),
    st.sampled_from(["nan", "NaN", "None", "", "a\x00", "é\x00", "nan\x00", "\x00"]),
    st.just(float("nan")),
    st.none(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-10**20, max_value=10**20),
    st.booleans(),
    st.just(np.float64(0.25)),
    st.binary(max_size=4).filter(lambda b: all(c < 128 for c in b)),
)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.lists(cells, min_size=2, max_size=2), min_size=1, max_size=12))
def test_replace_special_chars_matches_host_way(rows):
    X = np.empty((len(rows), 2), dtype=object)
    for i, row in enumerate(rows):
        X[i, 0], X[i, 1] = row
    expected = ref.replace_special_chars(X.copy())
    out = TextTransformer({}).replace_special_chars(X)
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


def test_replace_special_chars_large_block_writes_its_argument_like_the_host():
    rng = np.random.default_rng(0)
    words = np.array(["Zürich", "nan", "plain", None, float("nan"), 3, "é—"], dtype=object)
    X = words[rng.integers(0, len(words), (12000, 2))]
    host_X = X.copy()
    expected = ref.replace_special_chars(host_X)
    out = TextTransformer({}).replace_special_chars(X)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == expected.dtype
    assert X.tolist() == host_X.tolist()  # the text forms, "nan" emptied, not yet ASCII


@pytest.mark.parametrize("X", [
    np.array([["a", "nan"], ["é", "b"]]),       # fixed-width text
    np.array([[1.5, np.nan], [2.0, 3.0]]),       # numbers
    np.empty((0, 2), dtype=object),              # no rows: no batches
])
def test_replace_special_chars_other_blocks_match_host(X):
    expected = ref.replace_special_chars(X.copy())
    out = TextTransformer({}).replace_special_chars(X)
    assert out.dtype == expected.dtype
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("cell", [
    [1, 2], (3,), np.array([1.5, 2.0]),              # sequences: numpy cannot store them as text
    {"k": "é"}, b"ab", np.str_("é\x00"), np.float32(0.1), np.int8(-3),
], ids=["list", "tuple", "array", "dict", "bytes", "np-str", "float32", "int8"])
def test_replace_special_chars_odd_cells_like_the_host(cell):
    X = np.empty((2, 1), dtype=object)
    X[0, 0], X[1, 0] = cell, "x"
    try:
        expected = ref.replace_special_chars(X.copy())
    except ValueError as e:
        with pytest.raises(ValueError, match=re.escape(str(e))):
            TextTransformer({}).replace_special_chars(X)
        return
    np.testing.assert_array_equal(TextTransformer({}).replace_special_chars(X), expected)


@pytest.mark.parametrize("clean", [
    replace_nan,
    lambda column: TextTransformer({}).replace_special_chars(column.reshape(-1, 1)),
], ids=["replace_nan", "replace_special_chars"])
def test_a_failing_cell_leaves_the_batches_written_before_it(clean):
    column = np.array(["nan", "é"] * 12500, dtype=object)
    column[15000] = [1, 2]  # no text form: numpy's conversion fails in the second batch
    host = column.copy()
    with pytest.raises(ValueError) as expected:
        ref.replace_nan(host)
    with pytest.raises(ValueError, match=re.escape(str(expected.value))):
        clean(column)
    assert column[:10000].tolist() == host[:10000].tolist() == ["", "é"] * 5000
    assert column[10000:].tolist() == host[10000:].tolist()
