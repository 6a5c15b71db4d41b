"""apply_date_aggregations: new date columns and their headers."""
import logging

import numpy as np
import pandas as pd
import pytest

import fenrix_libs.transformers.date_time.lurvane as L
from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations

FULL = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp",
        "Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]
CLASS = dict(zip(FULL, [
    "DatetimeExtractTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
    "TimestampExtractTransformer", "FloatTimestampExtractTransformer", "YearExtractTransformer",
    "MonthExtractTransformer", "WeekExtractTransformer", "DayOfYearExtractTransformer",
    "DayExtractTransformer", "DayOfWeekExtractTransformer", "HourExtractTransformer",
    "MinuteExtractTransformer", "SecondExtractTransformer"]))

HEADERS = ["a", "b", "c", "d", "e", "f"]


@pytest.fixture
def X():
    c = ["2020-01-01 00:00:30", "2021-06-15 13:45:59", None, "1969-07-20 20:17:40"]
    f = ["2019-12-30T23:00:00+02:00", "2021-01-01T00:30:00+02:00", "1970-01-02T02:00:00+02:00", None]
    cols = [list("pqrs"), [1, 2, 3, 4], c, [1.5, 2.5, 3.5, 4.5], list("wxyz"), f]
    return np.column_stack([np.array(v, dtype=object) for v in cols])


def per_option(X, indices, names, delete, float32=True):
    """One transformer per option, only the last deleting: the plain road."""
    for k, name in enumerate(names):
        cls = "FloatTimestampExtractTransformer32" if name == "FloatTimestamp" and float32 else CLASS[name]
        X = getattr(L, cls)(cols_to_be_transformed=indices,
                            delete_source_columns=delete and k == len(names) - 1).fit_transform(X)
    return X


def assert_same(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype
    assert pd.DataFrame(a).equals(pd.DataFrame(b))


def test_month_and_year_with_deletion(X):
    out, headers = apply_date_aggregations(X, [2, 5], ["Month", "Year"], True, HEADERS)
    assert headers == ["a", "b", "d", "e", "NewDateFeature_0_Year(c)", "NewDateFeature_1_Year(f)",
                       "NewDateFeature_2_Month(c)", "NewDateFeature_3_Month(f)"]
    assert_same(out, per_option(X, [2, 5], ["Year", "Month"], True))
    np.testing.assert_array_equal(out[:, :4], X[:, [0, 1, 3, 4]])
    assert out[0, 4:].tolist() == [2020, 2019, 1, 12]


def test_month_and_year_keeping_sources(X):
    out, headers = apply_date_aggregations(X, [2, 5], ["Month", "Year"], False, HEADERS)
    assert headers == HEADERS + ["NewDateFeature_0_Year(c)", "NewDateFeature_1_Year(f)",
                                 "NewDateFeature_2_Month(c)", "NewDateFeature_3_Month(f)"]
    assert_same(out, per_option(X, [2, 5], ["Year", "Month"], False))


@pytest.mark.parametrize("options, one_ts, float32, delete", [
    (["all"], True, True, True),
    (["all"], False, True, True),
    (["all"], False, False, False),
    (["Second", "all", "Nope"], True, True, True),
    (["Second", "Second"], True, True, True),
    (["FloatTimestamp", "Timestamp", "Week"], True, False, True),
    (FULL[::-1], True, True, False),
])
def test_matches_one_transformer_per_option(X, options, one_ts, float32, delete):
    out, headers = apply_date_aggregations(X, [2, 5], options, delete, HEADERS, one_ts, float32)
    chosen = FULL[4:] if "all" in options and one_ts else FULL
    applied = [n for n in chosen if "all" in options or n in options]
    assert_same(out, per_option(X, [2, 5], applied, delete, float32))
    new = headers[len(HEADERS) - (2 if delete else 0):]
    assert new == [f"NewDateFeature_{2 * i + j}_{n}({'cf'[j]})" for i, n in enumerate(applied) for j in range(2)]


@pytest.mark.parametrize("options, delete", [
    (["Month", "Year"], True), (["all"], True), (["all"], False), (["Week", "Hour"], False)])
@pytest.mark.parametrize("one_ts", [True, False])
def test_headers_without_data_equal_headers_with_data(X, options, delete, one_ts):
    kw = dict(date_column_indices=[2, 5], options=options, delete_source_columns=delete,
              column_headers_list=HEADERS, one_timestamp_type_flag=one_ts, float32_processing_flag=True)
    out, with_data = apply_date_aggregations(X=X, **kw)
    none, without = apply_date_aggregations(X=None, **kw)
    assert none is None and without == with_data
    assert out.shape[1] == len(with_data)


def test_all_applies_ten_or_fourteen_and_only_the_last_deletes(X):
    out, headers = apply_date_aggregations(X, [2, 5], ["all"], True, HEADERS)
    assert len(headers) == 4 + 20 and headers[4].endswith("_FloatTimestamp(c)") and headers[-1].endswith("_Second(f)")
    out, headers = apply_date_aggregations(X, [2, 5], ["all"], True, HEADERS, False)
    assert len(headers) == 4 + 28 and headers[4] == "NewDateFeature_0_Datetime(c)"


def test_invalid_names_are_warned_and_nothing_applied(X, fx_caplog):
    out, headers = apply_date_aggregations(X, [2, 5], ["Yearly"], True, HEADERS)
    assert out is X and headers == HEADERS and headers is not HEADERS
    msgs = [r.getMessage() for r in fx_caplog.records]
    assert [r.levelno for r in fx_caplog.records] == [logging.WARNING] * 4
    assert msgs[0] == "\nYearly: Invalid aggregation"
    assert msgs[1] == "Valid date aggregations:"
    assert fx_caplog.records[2].msg == FULL
    assert msgs[3] == "No valid date aggregations were found in options. No transforms are applied"


def test_invalid_names_are_silent_when_sources_stay(X, fx_caplog):
    out, headers = apply_date_aggregations(X, [2, 5], ["Yearly"], False, HEADERS)
    assert out is X and headers == HEADERS and fx_caplog.records == []


def test_names_compare_exactly(X, fx_caplog):
    out, headers = apply_date_aggregations(X, [2, 5], ["Year", "yearly"], True, HEADERS)
    assert [r.getMessage() for r in fx_caplog.records] == ["\nyearly: Invalid aggregation"]
    assert headers[4:] == ["NewDateFeature_0_Year(c)", "NewDateFeature_1_Year(f)"]
    assert out.shape == (4, 6)


@pytest.mark.parametrize("entry", [7, None])
def test_entries_that_are_not_texts_are_warned_not_raised(X, fx_caplog, entry):
    out, headers = apply_date_aggregations(X, [2], ["Year", entry], True, HEADERS)
    assert [r.getMessage() for r in fx_caplog.records] == [f"\n{entry}: Invalid aggregation"]
    assert headers[-1] == "NewDateFeature_0_Year(c)"


@pytest.mark.parametrize("indices", [[], None])
def test_no_date_columns_returns_the_input(X, indices, fx_caplog):
    out, headers = apply_date_aggregations(X, indices, ["Nope", "Year"], True, HEADERS)
    assert out is X and headers == HEADERS and headers is not HEADERS
    assert fx_caplog.records == []


def test_without_headers_the_list_is_new_and_empty(X):
    out, headers = apply_date_aggregations(X, [2], ["Year", "Month"])
    assert headers == [] and out.shape == (4, 7)


def test_caller_lists_unchanged(X):
    headers, indices, options = list(HEADERS), [2, 5], ["all"]
    before = X.copy()
    apply_date_aggregations(X, indices, options, True, headers)
    assert headers == HEADERS and indices == [2, 5] and options == ["all"]
    assert pd.DataFrame(X).equals(pd.DataFrame(before))


def test_kernel_call_keeps_new_columns_only(X):
    D = X[:, [2, 5]]
    out, headers = apply_date_aggregations(D, [0, 1], ["Year", "Hour"], True, None, True, True)
    assert headers == [] and out.shape == (4, 4)
    assert_same(out, per_option(D, [0, 1], ["Year", "Hour"], True))


def test_errors_pass_through(X):
    bad = X.copy()
    bad[1, 2] = "not a date at all"
    with pytest.raises(ValueError):
        apply_date_aggregations(bad, [2], ["Year"])
    with pytest.raises(TypeError):
        apply_date_aggregations(X, [2], 5)
    with pytest.raises(IndexError):
        apply_date_aggregations(X, [2, 5], ["Year"], True, ["a", "b"])
    with pytest.raises(TypeError):
        apply_date_aggregations(X, [2])


def test_module_surface():
    import fenrix_libs.transformers.date_time.carvash as C
    assert list(C.__all__) == ["apply_date_aggregations"]
    doc = apply_date_aggregations.__doc__
    assert doc.startswith("Transform date columns from X based on date_column_indices.")
    assert all(f"\n{n}\n" in doc for n in FULL)
