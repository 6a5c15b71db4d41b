"""FCplus column kind tests: categorical, numerical, text and missing columns."""
import logging
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import moskin
from fenrix_libs.utils.moskin import FCplus


def col(distinct, length):
    """A column of `length` rows holding `distinct` distinct integers."""
    return np.arange(length) % distinct


def obj(*values):
    return np.array(list(values), dtype=object)


@pytest.mark.parametrize(
    "dfc, expected",
    [
        (col(50, 1000), True),     # 50 < 100 and 0.05 < 0.1
        (col(100, 10_000), False),  # never below uni_max
        (col(10, 100), False),     # share exactly 0.1
        (col(2, 3), True),         # two values at any length
        (col(2, 10_000), True),
        (col(5, 20), False),
        (col(3, 25), True),        # share 0.12, fewer than 30 rows
        (col(3, 30), False),
        (col(4, 29), True),
        (pd.DataFrame({0: col(3, 25)}), True),
    ],
    ids=["50-in-1000", "100-distinct", "share-0.1", "2-in-3", "2-in-10000", "5-in-20", "3-in-25", "3-in-30",
         "4-in-29", "frame"],
)
def test_num_column_categorical(dfc, expected):
    assert FCplus.is_num_column_categorical(dfc) is expected


def test_num_column_categorical_thresholds_are_parameters():
    assert FCplus.is_num_column_categorical(col(5, 20), uni_max=6, uni_ratio=0.3) is True
    assert FCplus.is_num_column_categorical(col(50, 1000), 50) is False


def test_num_column_categorical_empty_column_divides_by_zero(fx_caplog):
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        FCplus.is_num_column_categorical(np.array([]))
    assert fx_caplog.records == []


def test_num_column_categorical_logs_an_unorderable_series(fx_caplog):
    dfc = pd.Series(["a", 1], dtype=object)
    with pytest.raises(TypeError) as info:
        FCplus.is_num_column_categorical(dfc)
    records = fx_caplog.records
    assert [r.levelno for r in records] == [logging.ERROR] + [logging.DEBUG] * 3
    assert records[0].msg == "exception " and records[0].exc_info[1] is info.value
    assert records[1].msg is pd.Series and records[2].msg is dfc
    assert records[3].msg == False  # noqa: E712  (isnull().any() of the column)


def test_num_column_categorical_keeps_the_original_error_of_an_array(fx_caplog):
    # a plain array has no isnull(): the unique failure, not an AttributeError, reaches the caller
    with pytest.raises(TypeError, match=re.escape("not supported between instances")):
        FCplus.is_num_column_categorical(obj("a", 1))
    assert [r.levelno for r in fx_caplog.records] == [logging.ERROR, logging.DEBUG, logging.DEBUG]


@pytest.mark.parametrize(
    "y, expected",
    [
        (np.array([str(i) for i in range(500)], dtype=object), True),   # int_str, any count
        (np.array([f"w{i}" for i in range(500)], dtype=object), True),  # char_str
        (np.arange(500) % 3 + 0.5, False),                              # float_num
        (np.array(["1.5", "2.5"] * 10, dtype=object), False),          # float_str
        (np.array([True, False] * 10), False),
        (np.array(["2020-01-01"] * 4, dtype="datetime64[ns]"), False),
        (col(3, 100), True),                                            # int_num by the count rules
        (col(60, 100), False),
        (col(3, 100).astype(float), True),                              # float_int_num
        (obj("?", "-"), False),                                         # missing
    ],
    ids=["int-str", "char-str", "float-num", "float-str", "boolean", "dates", "int-num-few", "int-num-many",
         "float-int-num", "missing"],
)
def test_column_categorical(y, expected):
    assert FCplus.is_column_categorical(y) is expected
    assert FCplus.is_numerical(y) is (not expected)
    assert FCplus.is_column_not_categorical(y) is (not expected)


def test_markers_are_left_out_before_counting():
    # two values and a marker among 30 rows: three distinct with the marker, two without
    y = np.array([1, 2] * 14 + ["?", "?"], dtype=object)
    assert FCplus.is_column_categorical(y) is True
    assert FCplus.is_num_column_categorical(y.astype(str)) is False


def test_nan_read_from_a_float_array_is_not_a_marker():
    # the NaN marker is found, but a NaN read back from the array equals nothing:
    # 1.0, 2.0 and NaN make three distinct values among 30 rows
    y = np.array([1.0] * 14 + [2.0] * 14 + [np.nan] * 2)
    assert FCplus.is_column_missing(y) is True
    assert FCplus.is_column_categorical(y) is False
    assert FCplus.is_column_categorical(y[:28]) is True


def test_an_empty_reference_list_is_not_replaced():
    y = obj("a", "b", "?")
    assert FCplus.is_column_missing(y) is True
    assert FCplus.is_column_missing(y, []) is False   # "?" sorts first and reads as text
    assert FCplus.is_column_missing(y, missing_values_reference_list=["a"]) is True


@pytest.mark.parametrize(
    "dfc, expected",
    [
        (obj("1", "2", "?"), True),      # the marker is the third distinct value
        (obj("1", "2", "1"), False),
        (obj("a", "b", "c"), True),
        (np.arange(100) % 60 + 0.5, False),
    ],
    ids=["marker-counts", "two-values", "three-texts", "not-categorical"],
)
def test_column_categorical_mult_cats(dfc, expected):
    assert FCplus.is_column_categorical_mult_cats(dfc) is expected


@pytest.mark.parametrize(
    "column, is_string, is_missing",
    [
        (obj("a", "b"), True, False),
        (obj("a", "?"), True, True),
        (obj("1", "2"), False, False),
        (np.array([1.0, np.nan]), False, True),
        (np.array([1, 2]), False, False),
    ],
    ids=["text", "text-with-marker", "int-text", "float-with-nan", "ints"],
)
def test_column_string_and_missing(column, is_string, is_missing):
    assert FCplus.is_column_string(column) is is_string
    assert FCplus.is_column_missing(column) is is_missing


def test_predicates_reach_each_other_through_the_class(monkeypatch):
    monkeypatch.setattr(FCplus, "is_column_categorical", staticmethod(lambda y, missing_values_reference_list: 1))
    assert FCplus.is_numerical(np.arange(3)) is False
    assert FCplus.is_column_categorical_mult_cats(np.arange(3)) is True
    monkeypatch.setattr(moskin, "numpy_whatis", lambda column, ref: (["z"], "char_str"))
    assert FCplus.is_column_string(np.arange(3)) is True
    assert FCplus.is_column_missing(np.arange(3)) is True
