"""Date aggregation with "all" on a table of three date-text columns."""
import datetime

import numpy as np
import pandas as pd

from _common import N, interleaved, report
from fenrix_libs.transformers.date_time import lurvane
from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations

ONE_TIMESTAMP = ["FloatTimestamp", "Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek",
                 "Hour", "Minute", "Second"]
CLASSES = ["FloatTimestampExtractTransformer32", "YearExtractTransformer", "MonthExtractTransformer",
           "WeekExtractTransformer", "DayOfYearExtractTransformer", "DayExtractTransformer",
           "DayOfWeekExtractTransformer", "HourExtractTransformer", "MinuteExtractTransformer",
           "SecondExtractTransformer"]
EPOCH = datetime.datetime(1970, 1, 1)


def date_table(n=N, seed=0):
    """Three date-text columns: date-times, dates only, and date-times with gaps."""
    rng = np.random.default_rng(seed)
    cols = []
    for k in range(3):
        ns = rng.integers(0, 60 * 365 * 86400, size=n).astype("int64") * 10**9 - 10 * 365 * 86400 * 10**9
        values = pd.to_datetime(ns)
        texts = values.strftime("%Y-%m-%d" if k == 1 else "%Y-%m-%d %H:%M:%S").to_numpy(dtype=object)
        if k == 2:
            texts[rng.random(n) < 0.02] = None
        cols.append(texts)
    return np.column_stack(cols)


def with_pandas(X):
    """pd.to_datetime once per column, then the pandas field accessors."""
    parsed = [pd.to_datetime(X[:, d]) for d in range(X.shape[1])]
    new = []
    for name in ONE_TIMESTAMP:
        for idx in parsed:
            if name == "FloatTimestamp":
                new.append((idx.tz_localize(None) - EPOCH).total_seconds().astype(np.float32))
            elif name == "Week":
                new.append(idx.isocalendar()["week"])
            else:
                attr = {"DayOfMonth": "day"}.get(name, name.lower())
                new.append(getattr(idx, attr))
    return np.column_stack([X[:, :0]] + new)  # object cells, as beside the input


def per_option(X):
    """One date-part transformer per option, each parsing its columns."""
    cols = list(range(X.shape[1]))
    for k, cls in enumerate(CLASSES):
        t = getattr(lurvane, cls)(cols_to_be_transformed=cols, delete_source_columns=k == len(CLASSES) - 1)
        X = t.fit_transform(X)
    return X


def native(X):
    return apply_date_aggregations(X, list(range(X.shape[1])), ["all"], True)[0]


def same(a, b, seed=1):
    assert a.shape == b.shape and a.dtype == b.dtype
    assert pd.DataFrame(a).equals(pd.DataFrame(b))
    # element types too (an int field against a float one), on a sample of rows
    rows = np.random.default_rng(seed).choice(a.shape[0], 20000, replace=False)
    assert [[type(v) for v in r] for r in a[rows].tolist()] == [[type(v) for v in r] for r in b[rows].tolist()]


def main():
    X = date_table()
    (t_native, t_pandas, t_per_option), (got, want, slow) = interleaved(
        lambda: native(X), lambda: with_pandas(X), lambda: per_option(X), repeat=3)
    same(got, want)
    same(got, slow)
    report("apply_date_aggregations", N, t_native, t_pandas, "pd.to_datetime + accessors")
    report("apply_date_aggregations", N, t_native, t_per_option, "one transformer per option")


if __name__ == "__main__":
    main()
