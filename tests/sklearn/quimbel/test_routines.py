"""The column routines: unseen-value scan and encoding by table or sorted search."""
import re

import numpy as np
import pytest

from fenrix_libs.sklearn.quimbel import (
    _fast_encode,
    _fast_encode_python,
    _original_encode_check_unknown,
    _original_encode_numpy,
)


def obj(*values):
    return np.array(values, dtype=object)


@pytest.mark.parametrize(
    "values, uniques, table, codes",
    [
        (obj("b", "a", "b"), obj("a", "b"), None, [1, 0, 1]),
        (obj("b", "a", "b"), obj("a", "b"), {"a": 5, "b": 7}, [7, 5, 7]),   # a table wins
        (obj("b", "a", "b"), obj("a", "b"), {}, [1, 0, 1]),                 # empty: rebuilt
        (obj("b", "a"), obj("a", "b"), {"a": 0.5, "b": 1.5}, [1.5, 0.5]),   # numpy infers
        (obj("x", "a", "x"), obj("a", "x", "x"), None, [2, 0, 2]),          # later position
        (np.array([3, 1]), np.array([1, 2, 3]), None, [2, 0]),
        (np.array(["c", "a"]), np.array(["a", "b", "c"]), {"a": 9}, [2, 0]),  # no table here
        (np.array([1.0, np.nan]), np.array([1.0, np.nan]), None, [0, 1]),
    ],
    ids=["object", "table-wins", "empty-table", "float-codes", "duplicate-category", "int",
         "text-dtype", "float-nan"],
)
def test_fast_encode_codes(values, uniques, table, codes):
    before = values.copy()
    cats, got = _fast_encode(values, uniques, encode=True, table=table)
    assert cats is uniques
    np.testing.assert_array_equal(got, codes)
    np.testing.assert_array_equal(values, before)


def test_object_codes_are_int64_and_any_nan_object_finds_the_nan_category():
    nan_key = float("nan")
    table = {"a": 0, nan_key: 1}
    values = obj("a", float("nan"), np.nan, nan_key, "a")
    _, codes = _fast_encode(values, obj("a", nan_key), encode=True, table=table)
    assert codes.dtype == np.int64
    np.testing.assert_array_equal(codes, [0, 1, 1, 1, 0])


@pytest.mark.parametrize("check_unknown", [True, False])
def test_object_value_without_table_entry_always_raises(check_unknown):
    msg = "y contains previously unseen labels: 'c'"
    with pytest.raises(ValueError, match=re.escape(msg)):
        _fast_encode(obj("a", "c", "d"), obj("a", "b"), encode=True, check_unknown=check_unknown)


def test_numeric_unseen_value_raises_only_when_checked():
    with pytest.raises(ValueError, match=re.escape("y contains previously unseen labels: ")) as info:
        _fast_encode(np.array([5]), np.array([1, 2, 3]), encode=True)
    assert "5" in str(info.value)
    _, codes = _fast_encode(np.array([5]), np.array([1, 2, 3]), encode=True, check_unknown=False)
    np.testing.assert_array_equal(codes, [3])   # one past the last category


@pytest.mark.parametrize(
    "values, uniques",
    [(obj("a", ["x"]), None), (obj("a", ["x"]), obj("a")), (obj("a", 1), None)],
    ids=["unhashable", "unhashable-with-categories", "unorderable"],
)
def test_dictionary_path_type_errors_are_reworded(values, uniques):
    with pytest.raises(TypeError, match="^argument must be a string or number$"):
        _fast_encode(values, uniques, encode=True)


@pytest.mark.parametrize(
    "values, uniques, diff, mask",
    [
        (np.array([4, 1, 4, 9]), np.array([1, 2]), [4, 9], [False, True, False, False]),
        (np.array([2, 1]), np.array([1, 2]), [], [True, True]),
        (obj("b", "a", "b"), obj("a", "b"), [], [True, True, True]),
        (obj("a", "q", "q"), obj("a", "b"), ["q"], [True, False, False]),
        (obj("a", float("nan"), None), obj("a", None, np.nan), [], [True, True, True]),
        (np.array([1.0, np.nan]), np.array([1.0, np.nan]), [], [True, True]),
        (np.array([1.0, np.nan, 7.0]), np.array([1.0, np.nan]), [7.0], [True, True, False]),
    ],
    ids=["int-unseen", "int-known", "object-known", "object-unseen", "object-missing-known",
         "float-nan-known", "float-nan-and-unseen"],
)
def test_check_unknown(values, uniques, diff, mask):
    got_diff, got_mask = _original_encode_check_unknown(values, uniques, return_mask=True)
    assert sorted(got_diff) == diff
    assert got_mask.dtype == bool
    np.testing.assert_array_equal(got_mask, mask)
    assert _original_encode_check_unknown(values, uniques) == got_diff


def test_check_unknown_reports_nan_once_for_all_nan_objects():
    diff, mask = _original_encode_check_unknown(obj("a", float("nan"), float("nan")), obj("a"),
                                                return_mask=True)
    assert len(diff) == 1 and np.isnan(diff[0])
    np.testing.assert_array_equal(mask, [True, False, False])


def test_routines_without_categories_find_sorted_distinct_values():
    values = obj("b", "a", "b")
    cats = _fast_encode_python(values)
    assert cats.dtype == object and list(cats) == ["a", "b"]
    cats, codes = _fast_encode_python(values, encode=True)
    np.testing.assert_array_equal(codes, [1, 0, 1])

    numbers = np.array([3, 1, 3])
    np.testing.assert_array_equal(_original_encode_numpy(numbers), [1, 3])
    cats, inverse = _original_encode_numpy(numbers, encode=True)
    np.testing.assert_array_equal(cats, [1, 3])
    np.testing.assert_array_equal(inverse, [1, 0, 1])
    given = np.array([1, 3])
    assert _original_encode_numpy(numbers, given) is given


def test_object_codes_when_a_lookup_takes_a_value_out_of_the_array(leaving_cell):
    values = obj("a", "b", "a", "b")
    leaving_cell(values, 1)
    _, codes = _fast_encode(values, obj("a", "b"), encode=True, table={"a": 0, "b": 1})
    np.testing.assert_array_equal(codes, [0, 1, 0, 1])
    assert values[1] == "b" and type(values[1]) is str
