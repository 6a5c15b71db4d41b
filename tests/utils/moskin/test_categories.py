"""numpy_get_categories and the date-order and date-parse tests."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import moskin
from fenrix_libs.utils.moskin import (FCplus, numpy_get_categories, numpy_is_column_datetime,
                                      numpy_is_column_monotonic_decreasing,
                                      numpy_is_column_monotonic_increasing)


@pytest.fixture
def table():
    return np.array([
        ["new york", 3, "1", "x"],
        ["a\t b c", 1, "2", "y"],
        ["e-f", 3, "?", "x"],
        ["plain", 2, "1", "x"],
    ], dtype=object)


def test_categories_of_the_chosen_columns_in_column_order(table):
    got = numpy_get_categories(table, [3, 0, 3, 1, 9, -1], ["?"])
    assert got == [["abc", "e-f", "newyork", "plain"], [1, 2, 3], ["x", "y"]]


def test_numeric_text_column_keeps_its_values(table):
    # "int_str": no compression, and the marker "?" is left out by the type inference
    assert numpy_get_categories(table, [2], ["?"]) == [["1", "2"]]


def test_given_list_is_extended_in_place(table):
    out = [["old"]]
    assert numpy_get_categories(table, [1], None, out) is out
    numpy_get_categories(table, [1], None, out)
    assert out == [["old"], [1, 2, 3], [1, 2, 3]]


@pytest.mark.parametrize("cat_indices, given, expected",
                         [([], None, []), ([], [["kept"]], [["kept"]]), ([5], None, [])],
                         ids=["none-new", "none-given", "out-of-range"])
def test_no_categorical_column(table, cat_indices, given, expected):
    assert numpy_get_categories(table, cat_indices, None, given) == expected


@pytest.mark.parametrize("X", [np.array(["b b", "a", "b b"], dtype=object),
                               np.array([["b b"], ["a"], ["b b"]], dtype=object)], ids=["1d", "one-column"])
def test_single_column_is_analysed_whole(X):
    assert numpy_get_categories(X, [0], None) == [["a", "bb"]]
    assert numpy_get_categories(X, [1], None) == []


def test_the_array_is_left_unchanged(table):
    before = table.copy()
    numpy_get_categories(table, [0], ["?"])
    assert (table == before).all()


def test_markers_found_stay_uncompressed(monkeypatch):
    uniques = np.array(["a b", "c d"], dtype=object)
    monkeypatch.setattr(moskin, "numpy_whatis",
                        lambda X, ref, return_stats_flag: (["c d"], "char_str", {"unique_values": uniques}))
    assert numpy_get_categories(np.array(["x"]), [0], None) == [["ab", "c d"]]


# ------------------------------------------------------------ date order and date parsing

pytestmark = pytest.mark.filterwarnings("ignore:Could not infer format")

@pytest.mark.parametrize(
    "column, increasing, decreasing",
    [
        (np.array(["2020-01-01", "2020-01-01", "2021-03-04"], dtype=object), True, False),
        (["2021-03-04", "2020-01-01"], False, True),
        (pd.Series(pd.to_datetime(["2020-01-02", "2020-01-01", "2020-01-03"])), False, False),
        (np.array(["apple", "pear"], dtype=object), False, False),
        ("2020-01-01", False, False),
    ],
    ids=["rising-with-repeat", "falling-list", "unordered-series", "words", "single-value"],
)
def test_monotonic_dates(column, increasing, decreasing):
    assert numpy_is_column_monotonic_increasing(column) == increasing
    assert numpy_is_column_monotonic_decreasing(column=column) == decreasing


@pytest.mark.parametrize(
    "column, expected",
    [
        (np.array(["2020-01-01", "2021-12-31"], dtype=object), True),
        (pd.Series(["2020-01-01"]), True),
        (["2020-01-01", None], True),
        (np.array(["apple", "pear"], dtype=object), False),
        (np.array([object()], dtype=object), False),
    ],
    ids=["iso-dates", "series", "list-with-none", "words", "objects"],
)
def test_column_datetime(column, expected):
    assert numpy_is_column_datetime(column) is expected
    assert FCplus.is_column_datetime(column) is expected


@pytest.mark.parametrize("fn", [numpy_is_column_datetime, numpy_is_column_monotonic_increasing,
                                numpy_is_column_monotonic_decreasing])
def test_argument_count_errors_reach_the_caller(fn):
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn([1], [2])
