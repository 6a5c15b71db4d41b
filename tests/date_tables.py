"""Date columns as users hold them, shared by the date tests: a few nesting
records shaped like palmerpenguins' (an egg date missing on one row), read
from their text with pandas."""
import contextlib
import gc
import io
import sys
import warnings

import numpy as np
import pandas as pd

NESTS_CSV = """species,island,date_egg,body_mass_g
Adelie,Torgersen,2007-11-11,3750
Adelie,Torgersen,2007-11-01,3800
Adelie,Dream,,3250
Gentoo,Biscoe,2009-11-27,4500
Chinstrap,Dream,2008-11-24,3700
"""
DATE = "date_egg"
COLUMNS = ["species", "island", DATE, "body_mass_g"]
# the missing egg date
MISSING = 2


def nests(unit="s", tz=None):
    """The records as read with pandas, the egg dates held as datetime64 of
    `unit` (NaT where missing), in the zone `tz` when given (New York's
    summer time ends between the first two rows)."""
    df = pd.read_csv(io.StringIO(NESTS_CSV), parse_dates=[DATE])
    dates = df[DATE].astype(f"datetime64[{unit}]")
    df[DATE] = dates.dt.tz_localize(tz) if tz else dates
    return df


# Visits to a few nests: several date columns, each missing on another row,
# the first visit with its time of day.
VISITS_CSV = """nest,date_egg,first_visit,date_hatch
N1A1,2007-11-11,2007-11-12 09:30:05,2007-12-16
N1A2,2007-11-01,,2007-12-05
N2A1,,2007-11-20 14:05:00,2007-12-24
N3A1,2009-11-27,2009-11-28 07:45:30,
N4A1,2008-11-24,2008-11-25 18:00:59,2008-12-29
"""
VISIT_DATES = ["date_egg", "first_visit", "date_hatch"]


def visits(unit="s"):
    """The visits as read with pandas, every date column held as datetime64 of `unit`."""
    df = pd.read_csv(io.StringIO(VISITS_CSV), parse_dates=VISIT_DATES)
    return df.astype({c: f"datetime64[{unit}]" for c in VISIT_DATES})


# row slices a date test runs over: every row, one, none
ROWS = {"all rows": slice(None), "one row": slice(0, 1), "no rows": slice(0, 0)}


def date_part_classes():
    """The names of the date-part transformer classes, in the order their module defines them."""
    import fenrix_libs.transformers.date_time.lurvane as L

    return [c for c, v in vars(L).items() if isinstance(v, type) and v.__module__ == L.__name__]


def cells(a):
    """Each cell of a table with its type: a field is an int, or a float when its column holds a NaT."""
    return [[(type(v), "nan" if v != v else v) for v in row] for row in a.tolist()]


def count_unit(column):
    """The unit the date parts count one column in, whatever unit pandas parses
    it in: a datetime64 column's own (numpy's or pandas'), nanoseconds for
    anything else (texts, Timestamps in an object array)."""
    dtype = getattr(column, "dtype", None)
    return pd.DatetimeIndex(column).unit if getattr(dtype, "kind", None) == "M" else "ns"


def counts(column, unit=None):
    """The 64-bit count of each date of one column in `unit` (by default the
    column's count unit): UTC instants when zone-aware, the smallest integer at NaT."""
    return pd.DatetimeIndex(column).as_unit(unit or count_unit(column)).asi8


UNITS = ["s", "ms", "us", "ns"]


def _has_pyarrow():
    try:
        import pyarrow  # noqa: F401 - the test extra installs it
    except ImportError:  # pragma: no cover
        return False
    return True


def frame_date_columns():
    """The egg dates as each date-time column a frame may hold, by name: pandas'
    datetime64[unit, zone] of every unit, in UTC and in New York's zone, pyarrow's
    zone-aware timestamps, and naive datetime64 of every unit."""
    out = {}
    for unit in UNITS:
        for tz in ["UTC", "America/New_York"]:
            out[f"datetime64[{unit}, {tz}]"] = nests(unit, tz)[DATE]
    for unit in ["s", "us"] if _has_pyarrow() else []:
        # from a copy: pandas 3.0 writes the epoch over a NaT of the Series it casts
        out[f"timestamp[{unit}, tz=UTC][pyarrow]"] = nests(unit, "UTC")[DATE].copy().astype(
            f"timestamp[{unit}, tz=UTC][pyarrow]")
    for unit in UNITS:
        out[f"datetime64[{unit}]"] = nests(unit)[DATE]
    return out


def with_date_column(column, beside):
    """A frame holding `column` as its date column: alone ("alone"), beside the
    records' numbers and texts ("records"), or beside the same dates held in
    another unit ("two units"). Returns the frame and the date column's position."""
    if beside == "alone":
        return pd.DataFrame({DATE: column}), 0
    if beside == "records":
        df = nests()
        df[DATE] = column
        return df, COLUMNS.index(DATE)
    other = "ms" if getattr(column.dtype, "unit", None) != "ms" else "s"
    twin = nests(other, getattr(column.dtype, "tz", None))[DATE]
    return pd.DataFrame({"twin": twin, DATE: column}), 1


# The date aggregation's options in the order it applies them, and the date-part class each builds.
FULL = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp",
        "Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]
CLASS = dict(zip(FULL, [
    "DatetimeExtractTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
    "TimestampExtractTransformer", "FloatTimestampExtractTransformer", "YearExtractTransformer",
    "MonthExtractTransformer", "WeekExtractTransformer", "DayOfYearExtractTransformer",
    "DayExtractTransformer", "DayOfWeekExtractTransformer", "HourExtractTransformer",
    "MinuteExtractTransformer", "SecondExtractTransformer"]))


def per_option(X, indices, names, delete, float32=True):
    """One transformer per option, only the last deleting: the plain road, each
    transformer parsing its columns with pandas."""
    import fenrix_libs.transformers.date_time.lurvane as L

    for k, name in enumerate(names):
        cls = "FloatTimestampExtractTransformer32" if name == "FloatTimestamp" and float32 else CLASS[name]
        X = getattr(L, cls)(cols_to_be_transformed=indices,
                            delete_source_columns=delete and k == len(names) - 1).fit_transform(X)
    return X


# ---------------------------------------------------------------- cells written during a call

SPAN_START = np.datetime64("2020-01-01T00:00:00", "s")
# what host code writes into a date column of ten days from SPAN_START during a
# call: a date far beyond them, the day after the last, seconds whose
# microseconds overflow (pandas refuses them as 32-bit seconds), NaT
WRITTEN = {"far": SPAN_START + np.timedelta64(50 * 10**6 * 86400, "s"),
           "the next day": SPAN_START + np.timedelta64(10 * 86400, "s"),
           "overflowing microseconds": np.datetime64(9_300_000_000_000, "s"),
           "NaT": np.datetime64("NaT", "s")}
# rows enough for a table of the days of the span, where a date beyond them is read past it
WRITTEN_ROWS = {"far": 2048, "the next day": 2048, "overflowing microseconds": 128, "NaT": 128}


def span_table(n, width):
    """A datetime64[s] table of n rows and `width` columns, its dates over ten days from SPAN_START."""
    seconds = np.arange(width * n).reshape(n, width) * (10 * 86400 // (width * n))
    return SPAN_START + seconds.astype("m8[s]")


@contextlib.contextmanager
def collecting_everywhere(on_start):
    """A collection at every allocation of a container, `on_start()` run at
    the start of each: a point at which host code runs inside a call."""
    def callback(phase, info):
        if phase == "start":
            on_start()

    threshold = gc.get_threshold()
    gc.set_threshold(1)
    gc.callbacks.append(callback)
    try:
        yield
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*threshold)


def set_in_place(Y, attribute, value):
    """Y's own shape or dtype set, as host code may (numpy 2.5 deprecates it)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        setattr(Y, attribute, value)


def with_a_cell_written(call, X, cell, value):
    """What `call(Y)` gives, Y a copy of X into whose `cell` host code writes
    `value` during the call: see with_a_change."""
    return with_a_change(call, X, lambda Y: Y.__setitem__(cell, value))


def with_a_change(call, X, change):
    """What `call(Y)` gives, Y a copy of X that host code changes (`change(Y)`)
    during the call: once at each point where host code runs in it, then once
    after it. `call` is a Python function, which calls the code tested. Yields
    each outcome, the result or the error.

    The points are collections, one at every allocation of a container: the
    first in each call into Python code the code tested makes, and those in the
    code tested itself or in the C code it calls (a run of them, where that code
    boxes many objects, at doubling steps and its last)."""
    def run(Y, on_point):
        top = sys._getframe()

        def at_point():
            # the outermost frame of the host call the point is in (its caller is
            # `call`), None in the code tested itself
            f, host = sys._getframe(2), None
            while f is not None and f.f_back is not top:
                f, host = f.f_back, f
            on_point(None if host is None or f is None else (id(host), host.f_code))

        with collecting_everywhere(at_point):
            try:
                return call(Y)
            except Exception as exc:  # noqa: BLE001 - the error is the outcome
                return exc

    keys = []
    run(X.copy(), keys.append)
    points, since = [], 0  # the points of the present run of collections outside Python code
    for k, key in enumerate(keys):
        since = since + 1 if key is None and k and keys[k - 1] is None else 0
        last_of_run = key is None and (k + 1 == len(keys) or keys[k + 1] is not None)
        if (key is None and (since < 16 or since & (since - 1) == 0 or last_of_run)) or \
                (key is not None and (k == 0 or key != keys[k - 1])):
            points.append(k)
    for k in points + [len(keys)]:
        Y, seen = X.copy(), [0]

        def write(key):
            if seen[0] == k:
                change(Y)
            seen[0] += 1

        yield run(Y, write)
