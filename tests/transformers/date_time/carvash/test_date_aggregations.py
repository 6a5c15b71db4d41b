"""apply_date_aggregations: new date columns and their headers."""
import logging

import numpy as np
import pandas as pd
import pytest

import fenrix_libs.transformers.date_time.lurvane as L
from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations
from tests.date_tables import CLASS, FULL, cells, per_option

HEADERS = ["a", "b", "c", "d", "e", "f"]


@pytest.fixture
def X():
    c = ["2020-01-01 00:00:30", "2021-06-15 13:45:59", None, "1969-07-20 20:17:40"]
    f = ["2019-12-30T23:00:00+02:00", "2021-01-01T00:30:00+02:00", "1970-01-02T02:00:00+02:00", None]
    cols = [list("pqrs"), [1, 2, 3, 4], c, [1.5, 2.5, 3.5, 4.5], list("wxyz"), f]
    return np.column_stack([np.array(v, dtype=object) for v in cols])


def assert_same(a, b):
    assert a.shape == b.shape and a.dtype == b.dtype
    assert cells(a) == cells(b)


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
    # one option per line, in the order they are applied
    assert doc.endswith("\n\nSupported options:\n" + "".join(f"{n}\n" for n in FULL)
                        + "'all' requests all transformations.\n")


def random_texts(rng, n, fmt, tz=None):
    ns = rng.integers(pd.Timestamp("1678-01-01").value, pd.Timestamp("2261-12-31").value, size=n)
    values = pd.to_datetime(ns)
    texts = values.strftime(fmt).to_numpy(dtype=object, copy=True)  # pandas 3 hands out a read-only view
    return texts if tz is None else np.array([t + tz for t in texts], dtype=object)


@pytest.mark.parametrize("float32", [True, False])
def test_random_dates_match_one_transformer_per_option(float32):
    rng = np.random.default_rng(5)
    n = 3000
    gaps = random_texts(rng, n, "%Y-%m-%d %H:%M:%S")
    gaps[rng.random(n) < 0.1] = None
    X = np.column_stack([
        random_texts(rng, n, "%Y-%m-%d %H:%M:%S"),
        np.arange(n),
        random_texts(rng, n, "%Y-%m-%d"),
        gaps,
        random_texts(rng, n, "%Y-%m-%dT%H:%M:%S", "-05:30"),
    ]).astype(object)
    for delete in (True, False):
        out, _ = apply_date_aggregations(X, [0, 2, 3, 4], ["all"], delete, None, False, float32)
        assert_same(out, per_option(X, [0, 2, 3, 4], FULL, delete, float32))


@pytest.mark.parametrize("X", [
    np.array([["2020-01-01", "x"], ["2021-02-03", "y"]]),                              # texts, not objects
    np.array([["2020-01-01 10:00", 1.0], ["2021-02-03 11:00", 2.0]], dtype=object)[:, ::-1],  # a view
    np.array([[1.6e18, 5.0], [1.7e18, 6.0]]),                                          # numbers as ns
])
@pytest.mark.parametrize("options", [["Year", "Hour"], ["FloatTimestamp", "Datetime"]])
def test_other_arrays_match_one_transformer_per_option(X, options):
    col = 1 if X.dtype == object and X[0, 1].__class__ is str else 0
    def run_plain():
        return per_option(X, [col], [n for n in FULL if n in options], True)
    try:
        want = run_plain()
    except Exception as exc:  # the plain road's error is the aggregation's too
        with pytest.raises(type(exc)):
            apply_date_aggregations(X, [col], options)
        return
    assert_same(apply_date_aggregations(X, [col], options)[0], want)


def test_position_from_the_right_keeps_the_plain_meaning(X):
    # -1 is the last column at each step, new columns included
    out, _ = apply_date_aggregations(X, [-1], ["Year", "Month"], False)
    assert_same(out, per_option(X, [-1], ["Year", "Month"], False))


def test_zone_aware_timestamps_read_their_wall_clock():
    # named zone across a change of summer time; the raw counts stay UTC instants
    stamps = pd.date_range("2021-03-27 22:00", periods=8, freq="90min", tz="Europe/Berlin")
    X = np.column_stack([np.array(list(stamps), dtype=object), np.arange(8)]).astype(object)
    X[3, 0] = None
    out, _ = apply_date_aggregations(X, [0], ["all"], True, None, False)
    assert_same(out, per_option(X, [0], FULL, True))
    hours = out[:, 1 + FULL.index("Hour")].tolist()
    assert hours[:3] == [22.0, 23.0, 1.0]  # wall clock: 22:00, 23:30, 01:00


def test_header_text_forms():
    X = np.array([["2020-01-01", 1]], dtype=object)
    for headers, source in [([0, 1], "0"), (["d\udcff", "x"], "d\udcff")]:
        _, got = apply_date_aggregations(X, [0], ["Year"], True, headers)
        assert got == [headers[1], f"NewDateFeature_0_Year({source})"]


def test_integer_counts_stay_exact_after_a_float_option():
    # one transformer per option would re-read the count from a column that the float
    # timestamp turned to float64, rounding 30.999999999 s up to 31 s
    ns = np.array([1577836830999999999, 1577836830000000001, -1], dtype=np.int64)
    X = np.column_stack([ns, np.arange(3)])
    out, _ = apply_date_aggregations(X, [0], ["FloatTimestamp", "Second", "Timestamp"], False)
    assert out[:, 4].tolist() == pd.to_datetime(ns).second.tolist() == [30, 30, 59]


@pytest.mark.parametrize("float32", [True, False])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_random_datetime64_of_every_unit_match_each_part_read_alone(unit, float32):
    """The date parts of a datetime64 array, read in its own unit, are what each
    date-part function gives on the column alone (the date-times as Timestamps)."""
    rng = np.random.default_rng(7)
    n = 2000
    # about 3000 years either side of 1970 where the unit holds them, else all of nanoseconds' range
    per_second = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}[unit]
    span = 10**11 * per_second if unit != "ns" else pd.Timestamp.max.value
    ticks = rng.integers(-span, span, size=(n, 2))
    ticks[rng.random((n, 2)) < 0.05] = np.iinfo(np.int64).min
    X = ticks.view(f"M8[{unit}]")
    out, _ = apply_date_aggregations(X, [0, 1], ["all"], True, None, False, float32)
    assert out.dtype == object and out.shape == (n, 28)
    for k, name in enumerate(FULL):
        cls = "FloatTimestampExtractTransformer32" if name == "FloatTimestamp" and float32 else CLASS[name]
        for j in (0, 1):
            got, want = out[:, 2 * k + j], getattr(L, cls)().func(X[:, j])
            if name == "Datetime":
                assert list(got) == list(want.astype(object))
            else:
                assert cells(got.reshape(-1, 1)) == cells(np.column_stack([np.empty((n, 0), object), want]))


def test_seconds_beyond_the_microseconds_pandas_counts_in_fail_as_pandas_fails():
    # pandas takes the 32-bit seconds through a difference counted in microseconds
    X = np.array([[10**13, 0]], dtype=np.int64).view("M8[s]")
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        L.FloatTimestampExtractTransformer32().func(X[:, 0])
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        apply_date_aggregations(X, [0, 1], ["FloatTimestamp", "Year"])
    out, _ = apply_date_aggregations(X, [0, 1], ["Timestamp", "Year"])
    assert cells(out) == cells(np.array([[10**13, 0, 318857, 1970]], dtype=object))
