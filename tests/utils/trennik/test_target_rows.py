"""Row indicators and splits by target value."""
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils.trennik import (
    filter_list,
    missing_values_indicator,
    numpy_remove_missing_target_rows,
    numpy_split_on_target_values,
    ref_values_indicator,
)


@pytest.mark.parametrize(
    "full, exclude, expected",
    [([3, 1, 3, 2], [3], [1, 2]), ([3, 1, 3, 2], [], [3, 1, 3, 2]), ([1, 1], [1, 9], [])],
    ids=["drop", "nothing", "all"],
)
def test_filter_list(full, exclude, expected):
    out = filter_list(full, exclude)
    assert out == expected and out is not full


WORDS = np.array(["one", "two", "three", "four"])


@pytest.mark.parametrize(
    "refs, invert, output_type, expected",
    [
        (["two", "one"], False, "list", [0, 1]),
        ({"two", "one"}, False, "list", [0, 1]),
        (["two", "one"], False, "int", [1, 1, 0, 0]),
        (["two", "one"], False, "bool", [True, True, False, False]),
        (["two", "one"], True, "bool", [False, False, True, True]),
        (["two", "one"], True, "positions please", [2, 3]),
        (None, False, "int", []),
        ([], False, "bool", []),
    ],
    ids=["list", "set", "int", "bool", "inverted", "other-type", "none", "empty"],
)
def test_ref_values_indicator(refs, invert, output_type, expected):
    out = ref_values_indicator(WORDS, refs, invert, output_type)
    assert out == expected and type(out) is list


def test_ref_values_indicator_takes_series_but_not_lists():
    assert ref_values_indicator(pd.Series(WORDS), ["four"]) == [3]
    msg = "y is not of type: pd.DataFrame or np.array. y type: <class 'list'>"
    with pytest.raises(ValueError, match=re.escape(msg)):
        ref_values_indicator(list(WORDS), ["one"])


TARGET = np.array(["a", "?", np.nan, "b"], dtype=object)


@pytest.mark.parametrize(
    "refs, invert, output_type, expected",
    [
        (None, False, "list", [1, 2]),
        (None, True, "list", [0, 3]),
        ([], False, "list", []),
        (["b"], False, "list", [3]),
    ],
    ids=["default-markers", "inverted", "no-markers", "own-markers"],
)
def test_missing_values_indicator_positions(refs, invert, output_type, expected):
    assert missing_values_indicator(TARGET, refs, invert, output_type) == expected


def test_missing_values_indicator_arrays():
    mask = missing_values_indicator(TARGET, output_type="bool")
    assert isinstance(mask, np.ndarray) and mask.tolist() == [False, True, True, False]
    ints = missing_values_indicator(TARGET, output_type="int")
    assert ints.dtype == np.int64 and ints.tolist() == [0, 1, 1, 0]
    frame = pd.DataFrame({"t": TARGET})
    assert missing_values_indicator(frame) == [1, 2]


def test_remove_missing_target_rows():
    y = np.array(["a", "?", "b"], dtype=object)
    X = np.arange(6).reshape(3, 2)
    X_ok, y_ok, ok, X_miss, y_miss, miss = numpy_remove_missing_target_rows(y, X)
    assert ok == [0, 2] and miss == [1]
    np.testing.assert_array_equal(X_ok, X[[0, 2]])
    np.testing.assert_array_equal(X_miss, X[[1]])
    assert y_ok.tolist() == ["a", "b"] and y_miss.tolist() == ["?"]
    y_ok, ok, y_miss, miss = numpy_remove_missing_target_rows(y)
    assert ok == [0, 2] and miss == [1]


def test_remove_missing_target_rows_without_missing_returns_the_inputs():
    y = np.array([1.0, 2.0, 3.0])
    X = np.ones((3, 2))
    X_ok, y_ok, ok, X_miss, y_miss, miss = numpy_remove_missing_target_rows(y, X)
    assert X_ok is X and y_ok is y and ok == [0, 1, 2]
    assert X_miss is None and y_miss is None and miss == []
    assert numpy_remove_missing_target_rows(y, missing_values_reference_list=[]) == (y, [0, 1, 2], None, [])


def test_split_on_target_values():
    y = np.array([1, 0, 1])
    X = pd.DataFrame({"a": [10, 20, 30]})
    X_ref, y_ref, X_other, y_other, ref, other = numpy_split_on_target_values(y, X, [1], True)
    assert ref == [0, 2] and other == [1]
    assert isinstance(X_ref, np.ndarray) and X_ref.tolist() == [[10], [30]]
    assert X_other.tolist() == [[20]]
    assert y_ref.tolist() == [1, 1] and y_other.tolist() == [0]
    assert len(numpy_split_on_target_values(y, X, [1])) == 4
    y_ref, y_other, ref, other = numpy_split_on_target_values(y, ref_values=[1], return_indices=True)
    assert ref == [0, 2] and y_other.tolist() == [0]
    X_arr = np.arange(6).reshape(3, 2)
    assert numpy_split_on_target_values(y, X_arr, [0])[0].tolist() == [[2, 3]]


@pytest.mark.parametrize("refs", [None, []], ids=["none", "empty"])
def test_split_without_reference_values_returns_one_object(refs):
    y, X = np.array([1, 0]), np.ones((2, 1))
    assert numpy_split_on_target_values(y, X, refs) is X
    assert numpy_split_on_target_values(y, None, refs) is y


def test_split_without_reference_rows():
    y, X = np.array([1, 0]), pd.DataFrame({"a": [1, 2]})
    X_ref, y_ref, X_other, y_other, ref, other = numpy_split_on_target_values(y, X, [7], True)
    assert X_ref is None and y_ref is None and X_other is X and y_other is y
    assert ref == [] and other == [0, 1]
