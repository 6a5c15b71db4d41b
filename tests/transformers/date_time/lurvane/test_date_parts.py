"""The date-part transformers: each appends one date part per date column."""
import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

import fenrix_libs.transformers.date_time.lurvane as L
from fenrix_libs.transformers.ambrix import SmallDataColumnTransformer
from tests.date_tables import (WRITTEN, WRITTEN_ROWS, cells, set_in_place, span_table, with_a_cell_written,
                               with_a_change)

FIELDS = {
    "DayExtractTransformer": "day",
    "HourExtractTransformer": "hour",
    "DayOfWeekExtractTransformer": "day_of_week",
    "DayOfYearExtractTransformer": "day_of_year",
    "MonthExtractTransformer": "month",
    "YearExtractTransformer": "year",
    "SecondExtractTransformer": "second",
    "MinuteExtractTransformer": "minute",
}

TEXTS = {
    "naive": ["2020-01-01 00:00:30", "2021-01-01 13:45:59", "1969-07-20 20:17:40", "2020-12-31 23:59:59"],
    "aware": ["1970-01-02T02:00:00+02:00", "2021-01-01T00:30:00+02:00", "2019-12-30T23:00:00+02:00"],
    "with NaT": ["2020-01-01", None, "2019-12-30", ""],
}


def new_column(cls_name, texts):
    X = np.column_stack((np.array(texts, dtype=object), np.arange(len(texts))))
    out = getattr(L, cls_name)(cols_to_be_transformed=[0], delete_source_columns=False).fit_transform(X)
    assert out.shape == (len(texts), 3)
    np.testing.assert_array_equal(out[:, :2], X)
    return out[:, 2]


def expected_column(values, texts):
    # what column_stack makes of the pandas result beside an object array
    return np.column_stack((np.array(texts, dtype=object), values))[:, 1]


@pytest.mark.parametrize("kind", TEXTS)
@pytest.mark.parametrize("cls_name", FIELDS)
def test_fields_match_pandas(cls_name, kind):
    texts = TEXTS[kind]
    idx = pd.to_datetime(pd.Series(texts, dtype=object))
    want = getattr(idx.dt, FIELDS[cls_name])
    got = new_column(cls_name, texts)
    np.testing.assert_array_equal(got.astype(float), want.to_numpy(dtype=float, na_value=np.nan))


@pytest.mark.parametrize("kind", TEXTS)
def test_week_is_the_iso_week(kind):
    texts = TEXTS[kind]
    want = pd.to_datetime(pd.Series(texts, dtype=object)).dt.isocalendar().week
    got = new_column("WeekExtractTransformer", texts)
    np.testing.assert_array_equal(got.astype(float), want.to_numpy(dtype=float, na_value=np.nan))


@pytest.mark.parametrize("text, year, week, dayofyear", [
    ("2021-01-01", 2021, 53, 1),
    ("2019-12-30", 2019, 1, 364),
    ("2020-12-31", 2020, 53, 366),
    ("2020-01-01 00:00:30", 2020, 1, 1),
])
def test_calendar_edges(text, year, week, dayofyear):
    assert new_column("YearExtractTransformer", [text])[0] == year
    assert new_column("WeekExtractTransformer", [text])[0] == week
    assert new_column("DayOfYearExtractTransformer", [text])[0] == dayofyear


RAW = ["DateToTimestampTransformer", "TimestampExtractTransformer",
       "DateToFloatTimestampTransformer", "FloatTimestampExtractTransformer"]


@pytest.mark.parametrize("cls_name", RAW)
@pytest.mark.parametrize("text, count", [
    ("1970-01-01 00:00:00", 0),
    ("1969-12-31 23:59:59", -10**9),
    ("1970-01-02T02:00:00+02:00", 86400 * 10**9),  # the UTC instant
])
def test_raw_counts(cls_name, text, count):
    assert new_column(cls_name, [text])[0] == count


def test_raw_counts_of_nat():
    texts = ["2020-01-01", None]
    assert new_column("TimestampExtractTransformer", texts)[1] == np.iinfo(np.int64).min
    assert new_column("DateToTimestampTransformer", texts)[1] == np.iinfo(np.int64).min
    assert new_column("FloatTimestampExtractTransformer", texts)[1] == float(np.iinfo(np.int64).min)


@pytest.mark.parametrize("text, seconds", [
    ("1970-01-01 00:00:00", 0.0),
    ("1970-01-02T02:00:00+02:00", 93600.0),  # the wall clock read as UTC
    ("1969-12-31 23:00:00", -3600.0),
    ("2020-01-01 00:00:30", float(np.float32(1577836800.0))),  # 128-second spacing
])
def test_float32_seconds(text, seconds):
    got = new_column("FloatTimestampExtractTransformer32", [text])[0]
    assert got == seconds
    assert new_column("FloatTimestampExtractTransformer32", [text, None])[1] != new_column(
        "FloatTimestampExtractTransformer32", [text, None])[1]  # NaN


def test_float32_function_result_and_no_warning():
    t = L.FloatTimestampExtractTransformer32()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = t.func(np.array(["2020-01-01 00:00:30", None], dtype=object))
    assert r.dtype == np.float32
    assert r[0] == np.float32(1577836800.0) and np.isnan(r[1])


def test_datetime_keeps_the_parsed_values():
    # texts give nanosecond date-times, whatever unit pandas parses them in
    r = L.DatetimeExtractTransformer().func(np.array(["2020-01-01", None], dtype=object))
    pd.testing.assert_index_equal(r, pd.DatetimeIndex(["2020-01-01", None]).as_unit("ns"))


def test_every_class_derives_from_the_base_only():
    classes = [c for c in vars(L).values() if isinstance(c, type) and c.__module__ == L.__name__]
    assert [c.__name__ for c in classes] == list(dict.fromkeys(
        ["DayExtractTransformer", "HourExtractTransformer", "DayOfWeekExtractTransformer",
         "DayOfYearExtractTransformer", "WeekExtractTransformer", "MonthExtractTransformer",
         "YearExtractTransformer", "SecondExtractTransformer", "MinuteExtractTransformer",
         "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
         "TimestampExtractTransformer", "FloatTimestampExtractTransformer",
         "DatetimeExtractTransformer", "FloatTimestampExtractTransformer32"]))
    for c in classes:
        assert c.__bases__ == (SmallDataColumnTransformer,)
        assert set(k for k in vars(c) if not k.startswith("__") or k == "__init__") == {"__init__"}
    assert L.FloatTimestampExtractTransformer32.__doc__.startswith(
        "Transformer that converts datetime-like to float32 Unix timestamps.")


def test_each_construction_makes_its_own_function():
    a, b = L.YearExtractTransformer(), L.YearExtractTransformer()
    assert a.func is not b.func
    with pytest.raises(TypeError, match="multiple values for argument 'func'"):
        L.YearExtractTransformer(func=len)


@pytest.mark.parametrize("cls_name", ["YearExtractTransformer", "DatetimeExtractTransformer",
                                      "FloatTimestampExtractTransformer32"])
def test_a_used_instance_deep_copies_but_does_not_pickle(cls_name):
    """The copy shares the function, which holds no state, and transforms as
    the original does; pickling fails on the function, which has no module-level name."""
    import copy
    import pickle

    X = np.array([["2020-02-29 10:00:00"], [None]], dtype=object)
    t = getattr(L, cls_name)(cols_to_be_transformed=[0], delete_source_columns=True)
    want = t.fit_transform(X)
    twin = copy.deepcopy(t)
    assert twin is not t and twin.func is t.func
    assert twin.cols_to_be_transformed == [0] and twin.cols_to_be_transformed is not t.cols_to_be_transformed
    assert repr(twin.fit_transform(X).tolist()) == repr(want.tolist())
    with pytest.raises((AttributeError, pickle.PicklingError), match="local object"):
        pickle.dumps(t)


def test_function_takes_exactly_one_argument():
    X = np.array([["2020-01-01", "2020-01-02"]], dtype=object)
    with pytest.raises(TypeError):
        L.YearExtractTransformer(cols_to_be_transformed=[(0, 1)]).fit_transform(X)
    t = L.YearExtractTransformer(cols_to_be_transformed=[0])
    t.pass_x_and_col_ref_only = True
    with pytest.raises(TypeError):
        t.fit_transform(X)


def test_unparsable_text_fails_and_adds_nothing():
    X = np.array([["2020-01-01"], ["not a date at all"]], dtype=object)
    with pytest.raises(ValueError):
        L.MonthExtractTransformer(cols_to_be_transformed=[0]).fit_transform(X)


def test_deletes_the_source_columns():
    X = np.array([["x", "2020-03-04"], ["y", "2021-05-06"]], dtype=object)
    out = L.MonthExtractTransformer(cols_to_be_transformed=[1], delete_source_columns=True).fit_transform(X)
    assert out.tolist() == [["x", 3], ["y", 5]]


# ---------------------------------------------------------------- what pandas gives

PANDAS_PARTS = {
    "DayExtractTransformer": "day", "HourExtractTransformer": "hour", "DayOfWeekExtractTransformer": "day_of_week",
    "DayOfYearExtractTransformer": "day_of_year", "MonthExtractTransformer": "month",
    "YearExtractTransformer": "year", "SecondExtractTransformer": "second", "MinuteExtractTransformer": "minute",
    "WeekExtractTransformer": lambda idx: idx.isocalendar()["week"],
    "DateToFloatTimestampTransformer": lambda idx: idx.asi8.view(f"M8[{idx.unit}]").astype(float),
    "DateToTimestampTransformer": lambda idx: idx.asi8.view(f"M8[{idx.unit}]").astype(np.int64),
    "TimestampExtractTransformer": lambda idx: idx.asi8,
    "FloatTimestampExtractTransformer": lambda idx: idx.asi8.astype(float),
    "DatetimeExtractTransformer": lambda idx: idx,
    "FloatTimestampExtractTransformer32":
        lambda idx: (idx - datetime.datetime(1970, 1, 1)).total_seconds().astype(np.float32),
}
SECONDS = np.array([1425445567, -1, 0, 86400 * 366 + 3661, np.iinfo(np.int64).min, 2**31], dtype=np.int64)


def timestamps_of_a_datetime64_table(unit):
    """A column of a table that gained numbers: the Timestamps standing for its dates."""
    X = np.column_stack([SECONDS, SECONDS[::-1]]).view("M8[s]").astype(f"M8[{unit}]")
    return L.YearExtractTransformer(cols_to_be_transformed=[0]).fit_transform(X)[:, 1]


# a column read without pandas, and the index pandas' parse of it gives, counted as the parts count it
COLUMNS = {
    "texts with gaps": lambda: (np.array(["2020-01-01 00:00:30", None, "1969-07-20 20:17:40", "", "NaT",
                                          "2021-01-01 13:45:59"], dtype=object), "ns"),
    "Timestamps": lambda: (np.array([pd.Timestamp("2015-03-04 05:06:07.123456789"), np.nan,
                                     pd.Timestamp("2019-12-30").as_unit("s")], dtype=object), "ns"),
    "gaps alone": lambda: (np.array([None, np.nan, "NaT"], dtype=object), "ns"),
    **{f"datetime64[{u}]": (lambda u=u: (SECONDS.view("M8[s]").astype(f"M8[{u}]"), u)) for u in ["s", "ns"]},
    "a strided datetime64[s] column": lambda: (np.column_stack([SECONDS, SECONDS]).view("M8[s]")[::-1, 1], "s"),
    **{f"Timestamps of a datetime64[{u}] table": (lambda u=u: (timestamps_of_a_datetime64_table(u), u)) for u in
       ["s", "ns"]},
    # years past the 32 bits pandas holds a year in, whose fields differ between pandas releases
    "datetime64[s] past 32-bit years": lambda: (np.array([2**62, 0, -2**62], dtype=np.int64).view("M8[s]"), "s"),
}


def result(run):
    """A call's result, or its error's type and text."""
    try:
        return run()
    except Exception as exc:  # noqa: BLE001 - the error is the outcome compared
        return type(exc), str(exc)


@pytest.mark.parametrize("column", COLUMNS)
@pytest.mark.parametrize("cls_name", list(PANDAS_PARTS))
def test_a_part_is_what_pandas_gives_for_the_column(cls_name, column):
    """A column of dates the transformers read without pandas gives, type and all,
    what pandas' accessor gives for the column's parse (texts and Timestamps
    counted in nanoseconds, a datetime64 column and the Timestamps standing for
    one in its unit)."""
    x, unit = COLUMNS[column]()
    idx = pd.to_datetime(np.array(x, dtype=object) if x.dtype == object and unit != "ns" else x).as_unit(unit)
    part = PANDAS_PARTS[cls_name]
    want = result(lambda: getattr(idx, part) if isinstance(part, str) else part(idx))
    got = result(lambda: getattr(L, cls_name)().func(x))
    assert type(got) is type(want)
    if isinstance(want, tuple):
        assert got == want
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_index_type=True, check_freq=True)
    elif isinstance(want, pd.Index):
        pd.testing.assert_index_equal(got, want, exact=True)
    else:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------- a cell written during the call

@pytest.mark.parametrize("cls_name, value", [
    ("YearExtractTransformer", "far"), ("WeekExtractTransformer", "the next day"), ("DayExtractTransformer", "NaT"),
    ("FloatTimestampExtractTransformer32", "overflowing microseconds")])
def test_a_cell_written_during_fit_transform(cls_name, value):
    """Host code (here a gc callback) writes one date of a datetime64 table while a
    transformer runs, at each point where host code runs in it: each new column
    is the column's before the write or after it, or the call raises what the
    date written raises."""
    X = span_table(WRITTEN_ROWS[value], 3)

    def call(Y):
        return getattr(L, cls_name)(cols_to_be_transformed=[0, 2]).fit_transform(Y)

    written = X.copy()
    written[100, 0] = WRITTEN[value]
    before, after = call(X), result(lambda: call(written))
    for outcome in with_a_cell_written(call, X, (100, 0), WRITTEN[value]):
        if isinstance(outcome, Exception):
            assert (type(outcome), str(outcome)) == after
            continue
        for c in range(X.shape[1], outcome.shape[1]):
            assert cells(outcome[:, [c]]) in (cells(before[:, [c]]), None if isinstance(after, tuple) else
                                              cells(after[:, [c]])), c


@pytest.mark.parametrize("cls_name", ["YearExtractTransformer", "WeekExtractTransformer"])
@pytest.mark.parametrize("change", ["reshaped", "another unit"])
def test_a_column_reshaped_or_retyped_during_the_function(cls_name, change):
    """Host code reshapes the column in place, or gives it another unit of the
    same size, while a transformer's function reads it (its buffer stays where it
    is): the part is the column's as it was or as it is now, or the call fails
    (pandas' own index of the column may hold the very array reshaped)."""
    x = span_table(WRITTEN_ROWS["far"], 1).ravel()
    func = getattr(L, cls_name)().func

    def alter(y):
        if change == "reshaped":
            set_in_place(y, "shape", (len(x) // 2, 2))
        else:
            set_in_place(y, "dtype", "M8[ms]")

    def same(a, b):
        return not isinstance(b, tuple) and type(a) is type(b) and np.array_equal(np.asarray(a), np.asarray(b))

    altered = x.copy()
    alter(altered)
    before, after = func(x.copy()), result(lambda: func(altered))
    for outcome in with_a_change(func, x, alter):
        assert isinstance(outcome, ValueError) or same(outcome, before) or same(outcome, after)
