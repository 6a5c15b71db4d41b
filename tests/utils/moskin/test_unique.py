"""Distinct values (get_unique_values) and float-to-text conversion."""
import logging

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import moskin
from tests.column_forms import canon

from . import reference as ref

NAN = np.nan


def obj(*values):
    return np.array(values, dtype=object)


def test_unique_values_and_counts():
    y = np.array([3.0, 1.0, 3.0])
    np.testing.assert_array_equal(moskin.get_unique_values(y), [1.0, 3.0])
    values, counts = moskin.get_unique_values(y, return_counts=True)
    np.testing.assert_array_equal(values, [1.0, 3.0])
    np.testing.assert_array_equal(counts, [1, 2])


@pytest.mark.parametrize("flags", [(True, False, False), (False, True, False), (True, True, True)],
                         ids=["index", "inverse", "all"])
def test_unique_flags_refer_to_kept_values(flags):
    y = obj("a", "?", "c", "a")
    got = moskin.get_unique_values(y, ["?"], *flags)
    want = np.unique(obj("a", "c", "a"), *flags)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    if flags[0]:
        np.testing.assert_array_equal(got[1], [0, 1])   # positions among the kept values


@pytest.mark.parametrize("exclusion", [None, []], ids=["none", "empty"])
def test_unique_without_exclusions(exclusion):
    np.testing.assert_array_equal(moskin.get_unique_values(obj("b", "?", "b"), exclusion), ["?", "b"])


def test_unique_excludes_nan_by_null_test():
    y = np.array([2.0, NAN, 1.0, NAN])
    np.testing.assert_array_equal(moskin.get_unique_values(y, [NAN]), [1.0, 2.0])


def test_unique_retries_texts_mixed_with_numbers(fx_caplog):
    y = obj("b", "a", 1.5)
    got = moskin.get_unique_values(y)
    np.testing.assert_array_equal(got, ["1.5", "a", "b"])
    [record] = fx_caplog.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "'<' not supported between instances of 'float' and 'str', Converting to string column"
    assert y.tolist() == ["b", "a", 1.5]


@pytest.mark.parametrize("fast", [True, False], ids=["fast", "slow"])
@pytest.mark.parametrize(
    "values",
    [("b", "a", 1.5), (1.5, "x", 2.5, "y"), ("a", None, "b"), (3, "a", 2.0), (b"raw", "a")],
    ids=["float-last", "float-first", "none", "int-and-float", "bytes"],
)
def test_unique_retries_numpy_texts_as_it_retries_texts(values, fast, fx_caplog):
    # numpy.str_ is a text: its sort failure reads "'numpy.str_'" where a str's reads "'str'"
    plain = obj(*values)
    numpy_texts = obj(*(np.str_(v) if isinstance(v, str) else v for v in values))
    want = moskin.get_unique_values(plain, return_counts=True, fast_str_conversion_flag=fast)
    got = moskin.get_unique_values(numpy_texts, return_counts=True, fast_str_conversion_flag=fast)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert [r.getMessage().endswith(", Converting to string column") for r in fx_caplog.records] == [True, True]


def test_unique_retries_texts_in_a_table():
    # numpy sorts every cell of a table: texts beside numbers anywhere in it
    got = moskin.get_unique_values(obj(np.str_("b"), 2.5, "a", 1).reshape(2, 2))
    np.testing.assert_array_equal(got, ["1", "2.5", "a", "b"])


def test_unique_slow_text_retry_leaves_the_callers_array():
    y = obj("b", 3.0, NAN, "a")
    got = moskin.get_unique_values(y, fast_str_conversion_flag=False)
    np.testing.assert_array_equal(got, ["3", "?", "a", "b"])
    assert y[0] == "b" and y[1] == 3.0 and y[2] is NAN


def test_unique_other_failures_raise_exception_with_the_trace(fx_caplog):
    y = obj(1, None, 2)
    with pytest.raises(Exception) as info:
        moskin.get_unique_values(y)
    assert type(info.value) is Exception
    text = info.value.args[0]
    assert text.startswith("Exception raised!\nTraceback (most recent call last):\n")
    assert "TypeError: '<' not supported between instances of 'NoneType' and 'int'\n" in text
    assert text.endswith("\nExiting ...")
    assert isinstance(info.value.__context__, TypeError)
    assert [(r.levelno, r.getMessage()) for r in fx_caplog.records] == [(logging.ERROR, text)]



# True and False with a gap: the nullable and pyarrow columns and their arrays read the gap
# as NaN, as a column of True, False and NaN does; their to_numpy() holds pd.NA, which numpy
# cannot sort beside True and False, as beside numbers (the failure above)
BOOLEAN_GAP = [True, None, False, True]


@pytest.mark.parametrize("make, answers", [
    (lambda: obj(True, NAN, False, True), True),
    (lambda: pd.Series(BOOLEAN_GAP, dtype="boolean"), True),
    (lambda: pd.array(BOOLEAN_GAP, dtype="boolean"), True),
    (lambda: pd.Series(BOOLEAN_GAP, dtype="bool[pyarrow]"), True),
    (lambda: pd.Series(BOOLEAN_GAP, dtype="boolean").to_numpy(), False),
    (lambda: pd.Series(BOOLEAN_GAP, dtype="bool[pyarrow]").to_numpy(), False),
    (lambda: obj(True, None, False, True), False),
], ids=["nan", "boolean", "boolean-array", "bool[pyarrow]", "boolean.to_numpy", "bool[pyarrow].to_numpy", "None"])
def test_unique_of_booleans_with_a_gap(make, answers, fx_caplog):
    if answers:
        assert canon(moskin.get_unique_values(make())) == canon(moskin.get_unique_values(obj(True, NAN, False, True)))
    else:
        with pytest.raises(Exception) as info:
            moskin.get_unique_values(make())
        assert type(info.value) is Exception and info.value.args[0].startswith("Exception raised!\n")

# ---------------------------------------------------------------- numpy_column_float2str

def test_float2str_fast_returns_new_texts():
    X = obj(NAN, 3.0, 2.5, "t", 7)
    got = moskin.numpy_column_float2str(X)
    assert got.tolist() == ["nan", "3.0", "2.5", "t", "7"]
    assert X[1] == 3.0 and X[0] is NAN


def test_float2str_slow_rewrites_in_place():
    text = "t"
    X = obj(NAN, 3.0, 2.5, text, 7, 1e20, None, pd.NaT, float("inf"), np.float64(4.0), np.float32(1.5))
    got = moskin.numpy_column_float2str(X, fast_conversion_flag=False)
    assert got is X
    assert X.tolist() == ["?", "3", "2.5", "t", "7", "1" + "0" * 20, "?", "?", "inf", "4", "1.5"]
    assert X[3] is text


@pytest.mark.parametrize(
    "X",
    [obj(1, "a", 2.0, None, NAN, True, np.int64(3), -0.0, 1e300), obj(1.5, "x", 3.0, None)[::2], np.array(["a", "b"])],
    ids=["mixed", "strided", "text-dtype"],
)
def test_float2str_slow_agrees_with_the_plain_loop(X):
    mine, theirs = X.copy(), X.copy()
    moskin.numpy_column_float2str(mine, False)
    ref.numpy_column_float2str_slow(theirs)
    assert mine.tolist() == theirs.tolist()


def test_float2str_slow_fails_on_a_float_column_with_nan():
    with pytest.raises(ValueError):
        moskin.numpy_column_float2str(np.array([1.0, NAN]), False)


MIXED_CELLS = ["b", "a", "", "a\x00b", "é", "€", "𝔘x", 1, 2.5, -0.0, True, None, float("nan"),
               0.1, 10**30, "1", "2.5", "None"]


@pytest.mark.parametrize("return_counts", [False, True])
@pytest.mark.parametrize("extra", [[], ["a\x00", "\x00"]], ids=["texts", "trailing-nul"])
@pytest.mark.parametrize("seed", range(4))
def test_text_retry_matches_numpy_on_the_texts(seed, extra, return_counts, fx_caplog):
    """The retry after a failed sort gives numpy.unique of astype(str): same
    texts, order, counts and text dtype (whose texts lose trailing NULs), a
    None reading as the text of NaN."""
    rng = np.random.default_rng(seed)
    cells = MIXED_CELLS + extra
    picks = rng.integers(0, len(cells), 300)
    column = np.empty(len(picks), dtype=object)
    column[:] = [cells[i] for i in picks]
    column[:2] = ["a", 1]                       # the sort fails
    got = moskin.get_unique_values(column, return_counts=return_counts)
    want = np.unique(ref.read_missing(column).astype(str), return_counts=return_counts)
    for g, w in zip(got, want) if return_counts else [(got, want)]:
        assert g.dtype == w.dtype
        assert g.tolist() == w.tolist()
