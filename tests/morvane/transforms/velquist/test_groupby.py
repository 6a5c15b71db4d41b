"""The group-by transforms: one aggregate of the value column per key, mapped back to rows."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.morvane.transforms import velquist

ROWS = np.array([[1, 10], [1, 20], [2, 5]])

MEMBERS = [
    # class, aggregate of key 1, of key 2, dtype of the aggregates
    ("GroupByMean", 15.0, 5.0, np.float64),
    ("GroupByStd", math.sqrt(50), np.nan, np.float64),  # a single row has no sample deviation
    ("GroupByMedian", 15.0, 5.0, np.float64),
    ("GroupByMin", 10, 5, np.int64),
    ("GroupByMax", 20, 5, np.int64),
]


@pytest.mark.parametrize("name, key1, key2, dtype", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_aggregate_per_key_and_per_row(name, key1, key2, dtype):
    t = getattr(velquist, name)()
    assert t.fit(ROWS) is t
    expected = pd.Series([key1, key2], index=pd.Index([1, 2], name=0), name=1, dtype=dtype)
    pd.testing.assert_series_equal(t.aggs, expected)
    out = t.transform(ROWS)
    rows = pd.Series([key1, key1, key2], index=pd.Index([1, 1, 2], name=0), name=1, dtype=dtype)
    pd.testing.assert_series_equal(out, rows)
    np.testing.assert_equal(t.get_val(2), key2)


@pytest.mark.parametrize("name", [m[0] for m in MEMBERS])
def test_nulls_in_values_are_skipped_and_null_keys_form_no_group(name):
    X = np.array([[1, 4.0], [1, np.nan], [2, np.nan], [np.nan, 9.0], [3, 6.0], [3, 6.0]])
    t = getattr(velquist, name)().fit(X)
    assert list(t.aggs.index) == [1.0, 2.0, 3.0]
    assert np.isnan(t.aggs[2.0])  # a group of nulls only
    # key 1 keeps one value: 4.0, or no sample deviation
    np.testing.assert_equal(t.aggs[1.0], np.nan if name == "GroupByStd" else 4.0)
    for keys in ([[4.0]], [[np.nan]]):
        with pytest.raises(KeyError):
            t.transform(np.array(keys))


def test_transform_reads_only_the_first_column():
    t = velquist.GroupByMean().fit(ROWS)
    assert t.transform(np.array([[2], [1]])).tolist() == [5.0, 15.0]
    assert t.transform(np.array([[2, 0, 0]])).tolist() == [5.0]


def test_a_frame_keeps_its_labels():
    frame = pd.DataFrame({"key": [1, 1, 2], "value": [10, 20, 5]})
    t = velquist.GroupByMax().fit(frame)
    assert t.aggs.name == "value" and t.aggs.index.name == "key"
    assert t.transform(frame).name == "value"


@pytest.mark.parametrize(
    "name, X, exc",
    [
        ("GroupByMean", np.array([[1], [2]]), IndexError),  # no value column
        ("GroupByMean", np.empty((2, 0)), IndexError),       # no key column
        ("GroupByStd", pd.DataFrame({0: [1, 1], 1: ["a", "b"]}), KeyError),     # text left out
        ("GroupByMedian", pd.DataFrame({0: [1, 1], 1: ["a", "b"]}), KeyError),
        ("GroupByMean", pd.DataFrame({0: [1, 1], 1: [1, 2], 2: ["a", "b"]}), TypeError),  # a further column fails
    ],
    ids=["one-column", "no-column", "std-text", "median-text", "mean-further-text"],
)
def test_fit_failures_are_logged_and_raised_again(name, X, exc, fx_caplog):
    t = getattr(velquist, name)()
    t.aggs = "earlier"
    with pytest.raises(exc):
        t.fit(X)
    assert t.aggs == "earlier"
    (record,) = fx_caplog.records
    assert record.levelno == logging.DEBUG and record.name == "fenrix_libs"
    assert record.getMessage() == str(pd.DataFrame(X).columns)


def test_min_and_max_take_text_values():
    frame = pd.DataFrame({0: [1, 1, 2], 1: ["b", "a", "c"]})
    assert velquist.GroupByMin().fit(frame).aggs.to_dict() == {1: "a", 2: "c"}
    assert velquist.GroupByMax().fit(frame).aggs.to_dict() == {1: "b", 2: "c"}


def test_unfitted_transform_raises_attribute_error():
    with pytest.raises(AttributeError, match="aggs"):
        velquist.GroupByMin().transform(ROWS)
