"""Missing-value indicators and constant columns."""
import logging

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import moskin

from . import reference as ref

NAN = np.nan
DEFAULT = moskin.global_missing_values_reference_list


def obj(*values):
    return np.array(values, dtype=object)


def unpack(result):
    cum, masks, found = result
    return cum.tolist(), [m.tolist() for m in masks], found


def test_indicator_finds_markers_in_order():
    X = obj("a", "?", "b", "-")
    cum, masks, found = moskin.numpy_compute_missing_indicator(X, DEFAULT)
    assert unpack((cum, masks, found)) == ([False, True, False, True],
                                           [[False, True, False, False], [False, False, False, True]], ["?", "-"])
    assert all(cum is not m for m in masks)


def test_indicator_stops_at_the_first_marker_found():
    cum, masks, found = moskin.numpy_compute_missing_indicator(obj("a", "?", "b", "-"), DEFAULT, True)
    assert cum.tolist() == [False, True, False, False] and found == ["?"]
    assert cum is masks[0]


@pytest.mark.parametrize(
    "X, markers, expected_cum, expected_found",
    [
        (np.array([1.0, NAN, 3.0]), ["?", NAN], [False, True, False], [NAN]),
        (obj(None, "t"), [NAN], [True, False], [NAN]),
        (obj(NAN, "t"), [None], [True, False], [None]),
        (obj("?", NAN), DEFAULT, [True, True], ["?", NAN]),
        (obj(1, 1.0, True, "1"), [1], [True, True, True, False], [1]),
    ],
    ids=["float-column", "none-cell-nan-marker", "nan-cell-none-marker", "all-missing", "number-marker"],
)
def test_indicator_cases(X, markers, expected_cum, expected_found):
    cum, masks, found = moskin.numpy_compute_missing_indicator(X, markers)
    assert cum.tolist() == expected_cum
    assert len(found) == len(expected_found) and all(f is e for f, e in zip(found, expected_found))


def test_indicator_reports_each_listed_marker():
    cum, masks, found = moskin.numpy_compute_missing_indicator(obj(NAN, "t", "?"), [NAN, None, "?", "?"])
    assert found[0] is NAN and found[1] is None and found[2:] == ["?", "?"]
    assert masks[0].tolist() == masks[1].tolist() == [True, False, False]
    assert masks[2] is not masks[3] and masks[2].tolist() == masks[3].tolist()


@pytest.mark.parametrize("markers", [["x"], []], ids=["absent", "no-markers"])
def test_indicator_when_nothing_is_found(markers):
    cum, masks, found = moskin.numpy_compute_missing_indicator(obj("a", "b", "c"), markers)
    assert cum.dtype == bool and cum.tolist() == [False] * 3
    assert len(masks) == 3 and all(m is np.False_ for m in masks)
    assert found == []


def test_indicator_on_empty_columns():
    empty = np.empty((0,), dtype=object)
    cum, masks, found = moskin.numpy_compute_missing_indicator(empty, [])
    assert cum.shape == (0,) and masks == [] and found == []
    with pytest.raises(IndexError):
        moskin.numpy_compute_missing_indicator(empty, ["?"])
    with pytest.raises(TypeError):
        moskin.numpy_compute_missing_indicator(obj("a"), 5)


def test_indicator_debug_trace(fx_caplog):
    X = obj("a", "b")
    moskin.numpy_compute_missing_indicator(X, ["?"], debug=True)
    messages = [r.getMessage() for r in fx_caplog.records if r.levelno == logging.DEBUG]
    assert messages[0] == "numpy_compute_missing_indicator(): Column: " + str(X[[0, 1]]) + "\n\n"
    assert messages[1] == "\n\nnumpy_compute_missing_indicator():Checking for missing_value=?"
    head, elapsed = messages[2].split("\nelapsed_time: numpy_isin_elapsed_end(s): ")
    assert head == "numpy_compute_missing_indicator():missing_value=? found: False"
    float(elapsed)
    assert len(messages) == 3


MIXED_COLUMNS = {
    "mixed": obj("?", "", "-", NAN, None, 1, 1.0, True, "1", "a", pd.NA, pd.NaT, float("nan"), np.float64(1.0)),
    "text-subclass-cells": obj(np.str_("?"), "a", np.str_("-")),
    "column-n-1": obj("?", 1, None).reshape(-1, 1),
    "two-columns": obj("?", 1, None, "-").reshape(2, 2),
    "float": np.array([1.0, NAN, 0.0]),
    "text-dtype": np.array(["?", "", "x"]),
}
MARKER_LISTS = {
    "default": list(DEFAULT),
    "numbers": [1, 0.0, True],
    "nulls": [None, NAN, pd.NA],
    "tuple-marker": [("?",), "?"],
    "unhashable-marker": [["?"]],
}


@pytest.mark.parametrize("X", MIXED_COLUMNS.values(), ids=MIXED_COLUMNS.keys())
@pytest.mark.parametrize("markers", MARKER_LISTS.values(), ids=MARKER_LISTS.keys())
@pytest.mark.parametrize("stop", [False, True], ids=["all", "stop"])
def test_indicator_agrees_with_the_plain_loop(X, markers, stop):
    got = ref.outcome(moskin.numpy_compute_missing_indicator, X, markers, stop)
    want = ref.outcome(ref.numpy_compute_missing_indicator, X, markers, stop)
    if isinstance(want, type):
        assert got is want
        return
    np.testing.assert_array_equal(got[0], want[0])
    assert len(got[1]) == len(want[1])
    for g, w in zip(got[1], want[1]):
        np.testing.assert_array_equal(g, w)
    assert len(got[2]) == len(want[2]) and all(g is w for g, w in zip(got[2], want[2]))


def test_indicator_unhashable_cell_raises_like_the_host():
    X = obj("a", ["list"])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        moskin.numpy_compute_missing_indicator(X, ["?"])
    # a null marker alone asks nothing of the cells' hashes
    cum, _, found = moskin.numpy_compute_missing_indicator(X, [NAN])
    assert cum.tolist() == [False, False] and found == []


# ---------------------------------------------------------------- constant columns

def test_constant_columns():
    X = np.array([[5, 1, "?"], [5, 2, "?"], ["?", 3, "?"]], dtype=object)
    assert moskin.get_constant_column_indices_missingvalues(X, ["?"]) == [0]
    assert moskin.get_constant_column_indices_missingvalues(X, ["?"], reverse_flag=True) == [1, 2]
    assert moskin.get_constant_column_indices_missingvalues(np.array([4, 4, 4])) == [0]
    assert moskin.get_constant_column_indices_missingvalues(np.array([[4], [4]])) == [0]
    assert moskin.get_constant_column_indices_missingvalues(np.array([[4, 1], [4, 2]]), None, True) == [1]
