"""apply_date_aggregations over the date columns it reads without pandas (ISO
texts of one shape, naive Timestamps and datetimes, datetime64 tables) and over
the cells that leave a column to pandas: every part, its element type, and every
error are what one date-part transformer per option gives, each parsing its
columns with pandas (or, for a datetime64 table, each part read alone)."""
import datetime
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import fenrix_libs.transformers.date_time.lurvane as L
from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations
from tests.date_tables import (CLASS, FULL, WRITTEN, WRITTEN_ROWS, cells, per_option, set_in_place,
                               span_table, with_a_cell_written, with_a_change)

# the shapes of text a column may come in; every text of the column must have the first's
SHAPES = {
    "date": ["2015-03-04", "2016-02-29", "1999-12-31", "2000-01-01", "1969-07-20", "2038-01-19"],
    "space": ["2015-03-04 05:06:07", "2016-02-29 23:59:59", "1969-12-31 23:59:59", "1970-01-01 00:00:00",
              "2004-01-10 13:37:04", "2038-01-19 03:14:08"],
    "T": ["2015-03-04T05:06:07", "2016-02-29T00:00:00", "1969-07-20T20:17:40", "2100-03-01T12:00:00",
          "1900-02-28T23:00:01", "2262-04-10T23:59:59"],
    # fractions of every length from 1 to 9 digits may follow one another
    "fractions": ["2015-03-04T05:06:07.1", "2015-03-04T05:06:07.12", "1969-12-31T23:59:59.999",
                  "2015-03-04T05:06:07.1234", "2015-03-04T05:06:07.000001", "1970-01-01T00:00:00.123456789",
                  "2015-03-04T05:06:07.1234567", "2015-03-04T05:06:07.12345678", "2015-03-04T05:06:07.000000001"],
    "fractions, space": ["2015-03-04 05:06:07.500", "1969-12-31 23:59:59.999999", "2015-03-04 05:06:07.5"],
    # the first and last years read here, and the ISO weeks across the ends of years
    "years read": ["1678-01-01", "2261-12-31", "2021-01-01", "2019-12-30", "2020-12-31", "2015-12-31",
                   "2016-01-03", "2027-01-01", "2026-12-28", "1700-03-01", "2200-02-28"],
}
# what pandas reads as a missing date among date texts; a text among them
GAPS = [None, np.nan, np.float64("nan"), pd.NaT, pd.NA, "", "NaT", "nat", "NAT", "nan", "NaN", "NAN"]


def all_parts(X, columns, one_timestamp=True, float32=True):
    return apply_date_aggregations(X, columns, ["all"], True, None, one_timestamp, float32)[0]


def pandas_road(X, columns, one_timestamp=True, float32=True):
    return per_option(X, columns, FULL[4:] if one_timestamp else FULL, True, float32)


def outcome(run):
    """What a call gives: its cells with their types and the warnings it gave
    (each text once: the aggregation parses a column once, where one transformer
    per option parses it once per option), or its error's type and text."""
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = run()
    except Exception as exc:  # noqa: BLE001 - the error is the outcome compared
        return type(exc), str(exc)
    return out.dtype, out.shape, cells(out), sorted({str(w.message) for w in caught})


def assert_pandas_road(X, columns, **flags):
    ours = outcome(lambda: all_parts(X, columns, **flags))
    assert ours == outcome(lambda: pandas_road(X, columns, **flags))
    return ours


def table(*columns):
    X = np.empty((len(columns[0]), len(columns) + 1), dtype=object)
    for j, c in enumerate(columns):
        X[:, j] = c
    X[:, -1] = np.arange(len(columns[0]))  # a column of numbers beside, which the parts leave alone
    return X


@pytest.mark.parametrize("one_timestamp, float32", [(True, True), (False, False), (False, True)])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_texts_of_one_shape_with_gaps(shape, one_timestamp, float32):
    texts = SHAPES[shape]
    # gaps before the first text (pandas infers the format past them), between texts and last
    column = GAPS[:3] + texts[:2] + GAPS[3:] + texts[2:] + [None]
    out = assert_pandas_road(table(column, column[::-1]), [0, 1], one_timestamp=one_timestamp, float32=float32)
    assert out[0] == np.dtype(object)


@pytest.mark.parametrize("where", [0, 2, 4], ids=["first", "middle", "last"])
@pytest.mark.parametrize("cell", [
    # pandas reads these among texts of another shape, or not at all: the column goes to it
    "2015-3-4 05:06:07", "2015-03-04t05:06:07", "２015-03-04 05:06:07", " 2015-03-04 05:06:07",
    "2015-03-04 05:06:07 ", "2015-06-30 23:59:60", "2015-03-04 24:00:00", "2015-02-29 00:00:00",
    "2015-03-04 05:06", "2015-03-04", "2015-03-04T05:06:07", "2015-03-04 05:06:07.5",
    "2015-03-04 05:06:07.1234567891", "2015-03-04 05:06:07.", "2015-03-04 05:06:07,5", "2015-03-04 05:06:07Z",
    "2015-03-04 05:06:07+01:00", "None", "20150304", "+2015-03-04 05:06:07",
    # years nanoseconds count on one pandas release and not on the other, or on none
    "1677-09-22 00:00:00", "1677-09-21 00:00:00", "2262-04-11 00:00:00", "2262-04-12 00:00:00",
    "0099-03-04 05:06:07", "9999-12-31 23:59:59",
    # cells that are no exact text
    np.str_("2015-03-04 05:06:07"), datetime.date(2015, 3, 4), pd.Timestamp("2015-03-04"), 5, 1.5, True,
    np.datetime64("NaT", "ns"), np.timedelta64("NaT", "ns"), float("inf"),
], ids=repr)
def test_a_cell_pandas_reads_otherwise_leaves_the_column_to_it(cell, where):
    column = list(SHAPES["space"][:5])
    column[where] = cell
    assert_pandas_road(table(column), [0])


@pytest.mark.parametrize("column", [
    pytest.param([pd.Timestamp("2015-03-04 05:06:07.123456789"), pd.Timestamp("1969-12-31 23:59:59.999999999"),
                  pd.Timestamp("2261-12-31 23:59:59"), pd.Timestamp("1678-01-01")], id="nanoseconds"),
    pytest.param([pd.Timestamp("2015-03-04 05:06:07").as_unit(u) for u in ["s", "ms", "us", "ns"]], id="units"),
    pytest.param([datetime.datetime(2015, 3, 4, 5, 6, 7, 891011), datetime.datetime(1969, 7, 20, 20, 17, 40),
                  pd.Timestamp("2021-01-01 00:00:00.000000001")], id="datetimes beside Timestamps"),
    pytest.param([None, pd.Timestamp("2020-12-31 10:00"), np.nan, pd.NaT, pd.NA, pd.Timestamp("2019-12-30")],
                 id="gaps"),
    # left to pandas: zones, texts, years nanoseconds cannot count, a date
    pytest.param([pd.Timestamp("2015-03-04 05:06:07"), pd.Timestamp("2015-03-04 05:06:07", tz="UTC")],
                 id="a zone among naive"),
    pytest.param([pd.Timestamp("2021-03-28 01:30", tz="Europe/Berlin"),
                  pd.Timestamp("2021-03-28 03:30", tz="Europe/Berlin")], id="one zone"),
    pytest.param([pd.Timestamp("2015-03-04 05:06:07"), "2015-03-05 05:06:07"], id="a text after"),
    pytest.param(["", pd.Timestamp("2015-03-04 05:06:07")], id="an empty text before"),
    pytest.param([pd.Timestamp("1600-03-04").as_unit("s"), pd.Timestamp("2015-03-04")], id="the year 1600"),
    pytest.param([pd.Timestamp("2015-03-04"), datetime.date(2015, 3, 5)], id="a date after"),
])
@pytest.mark.parametrize("one_timestamp, float32", [(True, True), (False, False)])
def test_timestamps_and_datetimes(column, one_timestamp, float32):
    assert_pandas_road(table(column, column[::-1]), [0, 1], one_timestamp=one_timestamp, float32=float32)


def test_the_timestamps_of_a_datetime64_table_count_in_its_unit_again():
    """Kept beside new columns, a datetime64 table's dates are Timestamps in a
    marked array: a later aggregation reads them in their unit (seconds here),
    not as an object column's nanoseconds."""
    X = np.array([[1425445567, 0], [-1, 86400 * 365]], dtype=np.int64).view("M8[s]")
    kept = apply_date_aggregations(X, [1], ["Year"], False)[0]
    again = outcome(lambda: apply_date_aggregations(kept, [0], ["all"], True, None, False)[0])
    assert again == outcome(lambda: per_option(kept, [0], FULL, True))
    timestamps = again[2][0][2 + FULL.index("Timestamp")]
    assert timestamps == (int, 1425445567)


UNITS = ["s", "ms", "us", "ns", "D", "h", "m", "W"]


def each_part_alone(X, one_timestamp, float32):
    """Each part of each column of a datetime64 table read alone, in the aggregation's order."""
    blocks = []
    for name in FULL[4:] if one_timestamp else FULL:
        cls = "FloatTimestampExtractTransformer32" if name == "FloatTimestamp" and float32 else CLASS[name]
        for j in range(X.shape[1]):
            part = getattr(L, cls)().func(X[:, j])
            blocks.append(np.asarray(part.astype(object) if name == "Datetime" else part))
    return np.column_stack([np.empty((X.shape[0], 0), dtype=object)] + blocks)


@pytest.mark.parametrize("layout", ["plain", "swapped bytes", "reversed rows", "every other column"])
@pytest.mark.parametrize("unit", UNITS)
def test_datetime64_tables_of_every_unit(unit, layout):
    seconds = np.array([[0, -1, 1425445567], [86400 * 366 + 3661, np.iinfo(np.int64).min, 59],
                        [-86400 * 365 * 30, 12345678, 2 ** 31]], dtype=np.int64)
    X = seconds.view("M8[s]").astype(f"M8[{unit}]")  # NaT stays NaT
    X = {"plain": X, "swapped bytes": X.astype(X.dtype.newbyteorder(">")), "reversed rows": X[::-1],
         "every other column": X[:, ::2]}[layout]
    for one_timestamp, float32 in [(True, True), (False, False)]:
        out = apply_date_aggregations(X, list(range(X.shape[1])), ["all"], True, None, one_timestamp, float32)[0]
        want = each_part_alone(X, one_timestamp, float32)
        assert out.dtype == object and out.shape == want.shape
        assert cells(out) == cells(want)


# Windows of days a column of many rows may fall in: the ends of years whose last
# ISO week is 53 (2015, 2020) or 52 (2021), a leap day, the days either side of
# 1970, and (where the unit holds them) years past the 9,999 that shared numbers
# reach, or before year 1.
WINDOWS = {"2015-12-20": "ns", "2020-12-20": "ns", "2021-12-25": "ns", "2016-02-20": "ns", "1969-12-20": "ns",
           "12000-12-20": "s", "-0300-12-20": "s"}


def many_rows_a_day(unit, n=4101, days=20, seed=11):
    """A datetime64 table of `unit`, a column per window its unit holds: n rows
    within `days` days of the window's start (more rows than days, so that each
    day's calendar may be worked out once for all its rows), a NaT now and then."""
    rng = np.random.default_rng(seed)
    starts = [np.datetime64(start, "s") for start, coarsest in WINDOWS.items() if unit == "s" or coarsest == "ns"]
    seconds = np.column_stack([s.astype(np.int64) + rng.integers(0, days * 86400, n) for s in starts])
    X = seconds.view("M8[s]").astype(f"M8[{unit}]")
    X[rng.random(X.shape) < 0.02] = np.datetime64("NaT", unit)
    return X


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_columns_of_many_rows_a_day(unit):
    X = many_rows_a_day(unit)
    for one_timestamp, float32 in [(True, True), (False, False)]:
        out = apply_date_aggregations(X, list(range(X.shape[1])), ["all"], True, None, one_timestamp, float32)[0]
        assert cells(out) == cells(each_part_alone(X, one_timestamp, float32))


def test_texts_and_timestamps_of_many_rows_a_day():
    X = many_rows_a_day("ns")[:, :3]
    texts = [pd.DatetimeIndex(X[:, j]).strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object, copy=True)
             for j in range(X.shape[1])]
    stamps = np.array(list(pd.DatetimeIndex(X[:, 0])), dtype=object)
    for c in texts:
        c[pd.isna(c)] = None
    assert_pandas_road(table(*texts, stamps), [0, 1, 2, 3], one_timestamp=False, float32=False)
    assert_pandas_road(table(*texts, stamps), [0, 1, 2, 3])


def test_zone_aware_columns_of_many_rows_a_day():
    """Wall clocks across a change of summer time, as zoned Timestamps and as texts with offsets."""
    rng = np.random.default_rng(3)
    n = 4100
    ns = rng.integers(0, 20 * 86400, n) * 10**9 + pd.Timestamp("2021-03-20").value
    stamps = np.array(list(pd.to_datetime(ns).tz_localize("UTC").tz_convert("Europe/Berlin")), dtype=object)
    stamps[rng.random(n) < 0.02] = None
    texts = np.array([None if s is None else s.isoformat() for s in stamps], dtype=object)
    assert_pandas_road(table(stamps, texts), [0, 1], one_timestamp=False, float32=False)


# ---------------------------------------------------------------- cells written during the call

WRITTEN_HEADERS = ["when", "kept", "then"]
ONE_TIMESTAMP = FULL[4:]


def by_part(result, rows=(0, 99, 100, 101, -1)):
    """Some rows of each column of a result with headers (the one written, its
    neighbours, the ends), by part and source ("Year(then)"), a kept column by header."""
    out, headers = result
    return {re.sub(r"^NewDateFeature_\d+_", "", h): cells(out[list(rows)][:, [c]]) for c, h in enumerate(headers)}


@pytest.mark.parametrize("value", WRITTEN)
def test_a_cell_written_during_the_call(value):
    """Host code (here a gc callback) writes one date while the call runs, at each
    point where host code runs in it, the column's span and NaT already read or
    not: each new column is the column's before the write or after it, or the call
    raises what the date written raises. Every part is asked for, the date-times
    (pandas' part, between the columns) but where the table's many rows would
    make their Timestamps collect at length."""
    X = span_table(WRITTEN_ROWS[value], 3)
    one_timestamp = len(X) > 1000

    def call(Y):
        return apply_date_aggregations(Y, [0, 2], ["all"], True, WRITTEN_HEADERS, one_timestamp)

    written = X.copy()
    written[100, 2] = WRITTEN[value]
    before, after, errors = by_part(call(X)), {}, set()
    try:
        after = by_part(call(written))
    except Exception:  # noqa: BLE001 - then each part of the date written alone, or the error it gives
        for name in FULL:  # beside a number, so that the kept dates are Timestamps as in the call
            try:
                after.update(by_part(apply_date_aggregations(written, [0, 2], [name, "Year"], False,
                                                             WRITTEN_HEADERS)))
            except Exception as exc:  # noqa: BLE001
                errors.add((type(exc), str(exc)))
    for outcome in with_a_cell_written(call, X, (100, 2), WRITTEN[value]):
        if isinstance(outcome, Exception):
            assert (type(outcome), str(outcome)) in errors
            continue
        got = by_part(outcome)
        assert got.keys() == before.keys()
        for part, column in got.items():
            assert column in (before[part], after.get(part)), part


def test_a_table_reshaped_during_the_call():
    """Host code reshapes the table in place while the call runs (its cells stay
    where they are): the call reads it in the shape it began with, or fails."""
    n = 64
    X = table(["2015-03-04 05:06:07"] * n, ["2016-02-29 23:59:59"] * n)

    def call(Y):
        return apply_date_aggregations(Y, [0, 1], ["Year", "Month"], True)[0]

    before = cells(call(X))
    for outcome in with_a_change(call, X, lambda Y: set_in_place(Y, "shape", (X.shape[1], n))):
        assert isinstance(outcome, Exception) or cells(outcome) == before


def test_a_column_another_thread_writes_during_the_call():
    """Another thread copies one datetime64 column over another, again and again
    (numpy lets go of the interpreter meanwhile), while the call reads it:
    whenever the call gives its columns, each cell is the part of the date the
    row held before or of the date written, whatever the call read of the column
    before its cells; or the call raises what a date written raises."""
    import threading

    n = 200_000  # a copy long enough to be under way when the call starts
    first = span_table(n, 1).ravel()
    second = first.copy()
    for k, value in enumerate(["far", "NaT", "overflowing microseconds"]):
        second[k::5] = WRITTEN[value]
    X = first.reshape(n, 1).copy()
    fields = ONE_TIMESTAMP[1:]
    # the parts of each row's date as doubles, NaN at NaT; only the first's 32-bit seconds where
    # the second's overflow
    old = apply_date_aggregations(first.reshape(n, 1), [0], ["all"])[0].astype(np.float64)
    seconds = np.where(second == WRITTEN["overflowing microseconds"], first, second).reshape(n, 1)
    new = np.column_stack([apply_date_aggregations(seconds, [0], ["FloatTimestamp"])[0],
                           apply_date_aggregations(second.reshape(n, 1), [0], fields)[0]]).astype(np.float64)
    done, copying = threading.Event(), threading.Event()
    slowly = [second.astype("M8[ms]"), first.astype("M8[ms]")]  # copied a unit at a time, with a division

    def write():
        while not done.is_set():
            for dates in slowly:
                copying.set()
                np.copyto(X[:, 0], dates, casting="same_kind")

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(10):
            copying.clear()
            copying.wait(5)  # a copy under way as the call starts
            try:
                out = apply_date_aggregations(X, [0], ["all"])[0].astype(np.float64)
            except pd.errors.OutOfBoundsDatetime:  # pandas' 32-bit seconds of the column, as it read it
                continue
            either = (out == old) | (out == new) | (np.isnan(out) & (np.isnan(old) | np.isnan(new)))
            assert either.all(), np.argwhere(~either)[:5]
    finally:
        done.set()
        writer.join()


# ---------------------------------------------------------------- properties

def iso_texts(shape):
    """Texts of one shape over years on both sides of those nanoseconds count,
    now and then a day, hour or second past the end (which pandas refuses or rolls over)."""
    dates = st.tuples(st.integers(1650, 2290), st.integers(1, 12), st.integers(1, 31))
    times = st.tuples(st.integers(0, 24), st.integers(0, 59), st.integers(0, 60))
    fraction = st.text("0123456789", min_size=1, max_size=10)

    def text(d, t, f):
        y, m, day = d
        out = f"{y:04d}-{m:02d}-{day:02d}"
        if shape == "date":
            return out
        out += ("T" if shape.startswith("T") else " ") + "{:02d}:{:02d}:{:02d}".format(*t)
        return out + "." + f if shape.endswith("fraction") else out

    return st.builds(text, dates, times, fraction)


@st.composite
def date_columns(draw):
    shape = draw(st.sampled_from(["date", "space", "T", "space fraction", "T fraction"]))
    others = st.sampled_from(["2015-3-4", "2015-03-04", "2015-03-04 05:06:07", "2015-03-04T05:06:07.5", 7,
                              pd.Timestamp("2015-03-04")])
    cell = st.one_of(iso_texts(shape), iso_texts(shape), iso_texts(shape), st.sampled_from(GAPS), others)
    return draw(st.lists(cell, min_size=1, max_size=8))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(column=date_columns(), float32=st.booleans())
def test_any_column_of_texts_gives_the_pandas_road(column, float32):
    assert_pandas_road(table(column), [0], float32=float32)


def test_large_columns_of_each_shape():
    """Enough rows for every loop's blocks, a gap now and then."""
    rng = np.random.default_rng(3)
    n = 2500
    stamps = pd.to_datetime(rng.integers(pd.Timestamp("1678-01-01").value, pd.Timestamp("2261-12-31").value, n))
    columns = [stamps.strftime(f).to_numpy(dtype=object, copy=True)
               for f in ["%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f"]]
    columns.append(np.array(list(stamps), dtype=object))
    for c in columns:
        c[rng.random(n) < 0.03] = None
    assert_pandas_road(table(*columns), [0, 1, 2, 3], one_timestamp=False, float32=False)
    assert_pandas_road(table(*columns), [0, 1, 2, 3])


def test_repeated_calls_keep_no_objects():
    """Every road, and a call that fails on its second column after reading the
    first: the cells' shared numbers, the new floats and the counts are all let go."""
    from tests.leaks import assert_flat

    texts = table(SHAPES["space"] + [None], [pd.Timestamp("2015-03-04 05:06:07.000000123")] * 6 + [np.nan])
    seconds = np.array([[0, 1425445567], [-1, np.iinfo(np.int64).min]], dtype=np.int64).view("M8[s]")
    failing = table(SHAPES["date"], ["not a date"] * len(SHAPES["date"]))
    calls = iter(range(10**9))

    def run():
        k = next(calls) % 3
        if k == 0:
            all_parts(texts, [0, 1], one_timestamp=False)
        elif k == 1:
            all_parts(seconds, [0, 1], float32=False)
        else:
            try:  # not pytest.raises, whose record of the error holds the frames until a collection
                all_parts(failing, [0, 1])
            except ValueError:
                return
            raise AssertionError("the texts that are no dates parsed")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pandas warns of the failing column; a warning kept is no leak
        assert_flat(run)
