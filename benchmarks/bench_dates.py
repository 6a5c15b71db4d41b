"""Date aggregation against pandas' own way to the same columns: pd.to_datetime
once per column, then the index's accessors and counts.

Two tables: three date-text columns with "all" (the ten one-timestamp options),
and two datetime64[s] columns with NaT, as a data frame holds dates kept in
seconds, with all fourteen options (the four counts in seconds among them).
Each at serving sizes (1 and 100 rows) and at 1,000,000 rows, where the texts
are also timed against one date-part transformer per option.

Then a data frame of a number column beside date-times in New York's zone held
in seconds, with "all" and the sources kept: its values (the dates as Timestamps)
beside pandas' parts of the date column, counted in seconds.

Then (`--transformers` runs this part alone) date-part transformers, fit_transform
over two date columns, ISO texts and datetime64[s] with NaT, at 1, 100 and 300,000
rows, against pandas' way to the same table: the texts kept beside each column's
part (pd.to_datetime, then the field or count), or the datetime64 table's dates as
Timestamps beside the parts (DatetimeIndex.astype(object), then the part of each
column, counted in seconds as pandas' index of it does). The two ways run in turn,
the median of each is reported, and the tables are checked equal.

Last (`--shapes` runs this part alone), one date column of each shape users hand
in, with "all", at 1, 100, 10,000, 300,000 and 1,000,000 rows, against what a user
writes with pandas for the same parts: pd.to_datetime, then the index's fields,
ISO week and float timestamp, each an array (the package's object table is checked
equal to them, stacked, outside the timing). The two ways run in turn, the median
of each reported, with the stacked object table's ratio in parentheses; then how
each way's time grows from one size to the next, the peak memory of one call at
1,000,000 rows, and the date node of an exported graph in onnxruntime on 300,000
texts against the same pandas way."""
import datetime
import sys

import numpy as np
import pandas as pd

from _common import N, REPEAT, interleaved, peak_memory, report, serving
from fenrix_libs.transformers.date_time import lurvane
from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations

ONE_TIMESTAMP = ["FloatTimestamp", "Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek",
                 "Hour", "Minute", "Second"]
FULL = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp"] + ONE_TIMESTAMP
CLASSES = ["FloatTimestampExtractTransformer32", "YearExtractTransformer", "MonthExtractTransformer",
           "WeekExtractTransformer", "DayOfYearExtractTransformer", "DayExtractTransformer",
           "DayOfWeekExtractTransformer", "HourExtractTransformer", "MinuteExtractTransformer",
           "SecondExtractTransformer"]
EPOCH = datetime.datetime(1970, 1, 1)
# the pandas accessor of a date part; pandas 3 deprecates the unseparated names (dayofweek, dayofyear)
FIELDS = {"DayOfMonth": "day", "DayOfWeek": "day_of_week", "DayOfYear": "day_of_year"}


def seconds(rng, n):
    """Seconds of date-times between 1960 and 2020."""
    return rng.integers(0, 60 * 365 * 86400, size=n).astype("int64") - 10 * 365 * 86400


def date_table(n=N, seed=0):
    """Three date-text columns: date-times, dates only, and date-times with gaps."""
    rng = np.random.default_rng(seed)
    cols = []
    for k in range(3):
        values = pd.to_datetime(seconds(rng, n) * 10**9)
        # a copy: pandas 3 hands out a read-only view of its own values
        texts = values.strftime("%Y-%m-%d" if k == 1 else "%Y-%m-%d %H:%M:%S").to_numpy(dtype=object, copy=True)
        if k == 2:
            texts[rng.random(n) < 0.02] = None
        cols.append(texts)
    return np.column_stack(cols)


def datetime_table(n=N, seed=0):
    """Two datetime64[s] columns with 2% NaT, as df[[a, b]].to_numpy() gives them."""
    rng = np.random.default_rng(seed)
    X = seconds(rng, 2 * n).reshape(n, 2).view("M8[s]")
    X[rng.random((n, 2)) < 0.02] = np.datetime64("NaT", "s")
    return X


def pandas_part(idx, name):
    """One date part of a parsed column, as pandas gives it."""
    if name == "Datetime":
        return idx.astype(object)  # the Timestamps a datetime64 table's dates become beside numbers
    if name == "DateToFloatTimestamp":
        return idx.values.astype(float)
    if name == "DateToTimestamp":
        return idx.values.astype(np.int64)
    if name == "Timestamp":
        return idx.asi8
    if name == "FloatTimestamp":
        return (idx.tz_localize(None) - EPOCH).total_seconds().astype(np.float32)
    if name == "Week":
        return idx.isocalendar()["week"]
    return getattr(idx, FIELDS.get(name, name.lower()))


def with_pandas(X, options):
    """pd.to_datetime once per column, then the pandas accessors, into an object array."""
    parsed = [pd.to_datetime(X[:, d]) for d in range(X.shape[1])]
    new = [pandas_part(idx, name) for name in options for idx in parsed]
    return np.column_stack([np.empty((len(X), 0), dtype=object)] + new)


def per_option(X):
    """One date-part transformer per option, each parsing its columns."""
    cols = list(range(X.shape[1]))
    for k, cls in enumerate(CLASSES):
        t = getattr(lurvane, cls)(cols_to_be_transformed=cols, delete_source_columns=k == len(CLASSES) - 1)
        X = t.fit_transform(X)
    return X


def with_pandas_beside(X, name):
    """The table's dates as the Timestamps that stand for them beside numbers,
    then one part of each column as pandas gives it in the column's own unit."""
    stamps = pd.DatetimeIndex(X.ravel()).astype(object).to_numpy().reshape(X.shape)
    return np.column_stack([stamps] + [pandas_part(pd.DatetimeIndex(X[:, j]), name) for j in range(X.shape[1])])


def texts_with_pandas_beside(X, name):
    """The texts kept, then one part of each column as pandas gives it (counts in
    nanoseconds, which pandas 3 parses texts to microseconds apart from)."""
    parsed = [pd.to_datetime(X[:, j]) for j in range(X.shape[1])]
    if name in COUNTS:
        parsed = [idx.as_unit("ns") for idx in parsed]
    return np.column_stack([X] + [pandas_part(idx, name) for idx in parsed])


def zoned_frame(n=N, seed=0):
    """A number column beside the first column of datetime_table in New York's zone."""
    dates = pd.Series(datetime_table(n, seed)[:, 0]).dt.tz_localize("UTC").dt.tz_convert("America/New_York")
    return pd.DataFrame({"mass": np.random.default_rng(seed).random(n), "when": dates})


def frame_native(df):
    return apply_date_aggregations(df, [1], ["all"], False)[0]


def frame_with_pandas(df):
    """The frame's values, then each part of its date column as pandas gives it."""
    idx = pd.DatetimeIndex(df["when"])
    return np.column_stack([df.to_numpy()] + [pandas_part(idx, name) for name in ONE_TIMESTAMP])


def transformed(X, cls):
    return getattr(lurvane, cls)(cols_to_be_transformed=list(range(X.shape[1]))).fit_transform(X)


def native(X, options):
    return apply_date_aggregations(X, list(range(X.shape[1])), ["all"], True, None, options == ONE_TIMESTAMP)[0]


def same(a, b, seed=1):
    assert a.shape == b.shape and a.dtype == b.dtype
    assert pd.DataFrame(a).equals(pd.DataFrame(b))
    # element types too (an int field against a float one), on a sample of rows
    rows = np.random.default_rng(seed).choice(a.shape[0], min(20000, a.shape[0]), replace=False)
    assert [[type(v) for v in r] for r in a[rows].tolist()] == [[type(v) for v in r] for r in b[rows].tolist()]
    return True


TABLES = [("texts, 'all'", date_table, ONE_TIMESTAMP), ("datetime64[s], all 14", datetime_table, FULL)]


def main():
    for label, make, options in TABLES:
        serving(f"date aggregation, {label}", [1, 100], make, lambda X: native(X, options),
                lambda X: with_pandas(X, options), "pd.to_datetime + accessors", lambda X, a, b: same(a, b),
                calls=50)
    for label, make, options in TABLES:
        X = make()
        ways = [lambda: native(X, options), lambda: with_pandas(X, options)]
        if options == ONE_TIMESTAMP:
            ways.append(lambda: per_option(X))
        times, outs = interleaved(*ways, repeat=3)
        for out in outs[1:]:
            same(outs[0], out)
        report(f"date aggregation, {label}", N, times[0], times[1], "pd.to_datetime + accessors")
        if len(ways) > 2:
            report(f"date aggregation, {label}", N, times[0], times[2], "one transformer per option")
    label = "date aggregation, zone-aware frame"
    serving(label, [1, 100], zoned_frame, frame_native, frame_with_pandas, "to_numpy + pandas parts",
            lambda X, a, b: same(a, b), calls=50)
    df = zoned_frame()
    times, outs = interleaved(lambda: frame_native(df), lambda: frame_with_pandas(df), repeat=3)
    same(*outs)
    report(label, N, times[0], times[1], "to_numpy + pandas parts")


# ---------------------------------------------------------------- transformers

# date-part transformers timed: (option, class); the 32-bit seconds are option FloatTimestamp's
TRANSFORMERS = [("Year", "YearExtractTransformer"), ("Week", "WeekExtractTransformer"),
                ("DateToTimestamp", "DateToTimestampTransformer"),
                ("FloatTimestamp", "FloatTimestampExtractTransformer32")]
COUNTS = ["DateToFloatTimestamp", "DateToTimestamp", "Timestamp"]
TRANSFORMER_TABLES = [("ISO texts", lambda n: date_table(n)[:, [0, 2]], texts_with_pandas_beside),
                      ("datetime64[s]", datetime_table, with_pandas_beside)]


def transformers():
    for table, make, pandas_way in TRANSFORMER_TABLES:
        for option, cls in TRANSFORMERS:
            label = f"{cls}, {table} x2"
            against = "Timestamps + pandas part" if table.startswith("datetime64") else "texts + pandas part"
            serving(label, [1, 100], make, lambda X: transformed(X, cls), lambda X: pandas_way(X, option), against,
                    lambda X, a, b: same(a, b), calls=50)
            X = make(300_000)
            times, outs = interleaved(lambda: transformed(X, cls), lambda: pandas_way(X, option))
            same(*outs)
            report(label, len(X), times[0], times[1], against)


# ---------------------------------------------------------------- shapes

SHAPES = ["ISO text 2015-03-04T05:06:07", "ISO text with a space", "ISO text with milliseconds",
          "a date alone 2015-03-04", "Timestamp objects", "datetime64[s]", "datetime64[ms]", "datetime64[us]",
          "datetime64[ns]", "mixed: ISO texts, one 2015-3-4 last"]
SIZES = [1, 100, 10_000, 300_000, 1_000_000]
TEXT_FORMATS = {"ISO text 2015-03-04T05:06:07": "%Y-%m-%dT%H:%M:%S", "ISO text with a space": "%Y-%m-%d %H:%M:%S",
                "a date alone 2015-03-04": "%Y-%m-%d", "mixed: ISO texts, one 2015-3-4 last": "%Y-%m-%d %H:%M:%S"}


def shape_column(shape, n, seed=0):
    """One date column of n rows in `shape`, dates between 1960 and 2020, as an (n, 1) array."""
    stamps = pd.to_datetime(seconds(np.random.default_rng(seed), n) * 10**9)
    if shape.startswith("datetime64"):
        return stamps.to_numpy().astype(shape[len("datetime64"):].join(["M8", ""])).reshape(-1, 1)
    if shape == "Timestamp objects":
        return np.array(list(stamps), dtype=object).reshape(-1, 1)
    if shape == "ISO text with milliseconds":
        texts = (stamps + pd.to_timedelta(np.arange(n) % 1000, "ms")).strftime("%Y-%m-%dT%H:%M:%S.%f").str[:-3]
    else:
        texts = stamps.strftime(TEXT_FORMATS[shape])
    column = texts.to_numpy(dtype=object, copy=True)  # a copy: pandas 3 hands out a read-only view
    if shape.startswith("mixed"):
        column[-1] = "2015-3-4 05:06:07"  # pandas reads it: the column is left to it
    return column.reshape(-1, 1)


def native_all(X):
    return apply_date_aggregations(X, [0], ["all"])[0]


def pandas_parts(X):
    """What a user writes with pandas: the ten parts of "all", each an array (or index, or series)."""
    idx = pd.to_datetime(X[:, 0])
    return [pandas_part(idx, name) for name in ONE_TIMESTAMP]


def stacked(parts):
    return np.column_stack([np.empty((len(parts[0]), 0), dtype=object)] + parts)


def shape_repeats(n):
    return REPEAT if n >= 300_000 else 2 * REPEAT + 1


def shape_loops(n):
    return 200 if n <= 100 else 10 if n <= 10_000 else 1


def date_node_session():
    from onnx import TensorProto

    sys.path.insert(0, __file__.rsplit("/", 2)[0])
    from tests import onnx_chain

    model = onnx_chain.custom_node_model("ApplyDateAggregations", [TensorProto.STRING, TensorProto.STRING],
                                         TensorProto.DOUBLE, one_timestamp_type_flag="True",
                                         float32_processing_flag="True")
    return onnx_chain.session(model.SerializeToString())


def shapes():
    for shape in SHAPES:
        times = []
        for n in SIZES:
            X = shape_column(shape, n)
            loops = shape_loops(n)
            (t_native, t_pandas), (out, parts) = interleaved(lambda: native_all(X), lambda: pandas_parts(X),
                                                             repeat=shape_repeats(n), loops=loops)
            table = stacked(parts)
            same(out, table)
            (t_table,), _ = interleaved(lambda: stacked(pandas_parts(X)), repeat=shape_repeats(n), loops=loops)
            report(f"date parts, {shape}", n, t_native, t_pandas, "pd.to_datetime + parts", plain=t_table,
                   plain_label="object table")
            times.append((t_native, t_pandas))
        steps = "  ".join(f"{a:,}->{b:,}: {tb[0] / ta[0]:6.1f}x (pandas {tb[1] / ta[1]:6.1f}x)"
                          for (a, ta), (b, tb) in zip(zip(SIZES, times), zip(SIZES[1:], times[1:])))
        print(f"{'date parts, ' + shape + ', time growth':44s} {steps}", flush=True)
        peaks = [peak_memory(shape_column, call, shape, 1_000_000, warm_args=(shape, 10), traced=False)[0]
                 for call in (native_all, pandas_parts)]
        print(f"{'date parts, ' + shape + ', peak memory':44s} n={1_000_000:>11,d}  native {peaks[0] / 2**20:8.1f} MiB"
              f"  pd.to_datetime + parts {peaks[1] / 2**20:8.1f} MiB", flush=True)
    sess = date_node_session()
    options = np.array(["all"], dtype=object)
    for shape in SHAPES[:5]:
        n = 300_000
        X = shape_column(shape, n).astype(str).astype(object)  # onnxruntime feeds texts
        (t_node, t_pandas), (out, parts) = interleaved(lambda: sess.run(None, {"in0": X, "in1": options})[0],
                                                       lambda: pandas_parts(X))
        want = np.column_stack([np.asarray(p, dtype=np.float64) for p in parts])
        np.testing.assert_array_equal(out, want)
        report(f"date node in onnxruntime, {shape}", n, t_node, t_pandas, "pd.to_datetime + parts")


if __name__ == "__main__":
    if "--transformers" in sys.argv:
        transformers()
    elif "--shapes" in sys.argv:
        shapes()
    else:
        main()
        transformers()
        shapes()
