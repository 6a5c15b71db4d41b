"""One unit for the date counts: the integer and float timestamp forms give the
same number for every date, counted in the unit of a datetime64 column
(seconds for datetime64[s]) and in nanoseconds for texts and Timestamps in an
object table, whatever unit pandas parses them in (pandas 3 reads texts in
microseconds and Timestamps in their own unit), through the aggregation and
the date-part transformers alike."""
import warnings

import numpy as np
import pandas as pd
import pytest

import fenrix_libs.transformers.date_time.lurvane as L
from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations
from tests.date_tables import (DATE, MISSING, ROWS, VISIT_DATES, count_unit, counts, date_part_classes, nests,
                               visits)

# option: the transformer it builds, whether its counts are floats
COUNTS = {"DateToFloatTimestamp": ("DateToFloatTimestampTransformer", True),
          "DateToTimestamp": ("DateToTimestampTransformer", False),
          "Timestamp": ("TimestampExtractTransformer", False),
          "FloatTimestamp": ("FloatTimestampExtractTransformer", True)}
NAT = np.iinfo(np.int64).min
PARTS = date_part_classes()


def date_columns(unit):
    """The egg dates as a datetime64 array of two columns, as `df[[...]].to_numpy()` gives them."""
    df = nests(unit)
    return df[[DATE, DATE]].to_numpy()


# (table, its date columns, the unit they count in)
TABLES = {
    **{f"datetime64[{u}] columns": (lambda u=u: (date_columns(u), [0, 1], u)) for u in ["s", "ms", "us", "ns"]},
    # an object table holds Timestamps, which count nanoseconds whatever their own unit
    "DataFrame.to_numpy": (lambda: (nests("s").to_numpy(), [2], "ns")),
    "zone-aware DataFrame.to_numpy": (lambda: (nests("s", "America/New_York").to_numpy(), [2], "ns")),
    "texts": (lambda: (nests("s").astype(str).to_numpy(), [2], "ns")),
    "Timestamps and texts": (lambda: (stamps_and_texts(), [2], "ns")),
}


def stamps_and_texts():
    """The object table of the records, every other egg date written as its text."""
    X = nests("s").to_numpy()
    X[::2, 2] = [v if v is pd.NaT else str(v) for v in X[::2, 2]]
    return X


def table(name, rows):
    X, dates, unit = TABLES[name]()
    return X[rows], dates, unit


def assert_counts(got, column, unit, option):
    """`got`, one timestamp form of `column`, is the count of each date in `unit` (NaT the smallest integer)."""
    assert count_unit(column) == unit
    want = counts(column, unit)
    if COUNTS[option][1]:
        assert [type(v) for v in np.asarray(got).tolist()] == [float] * len(want)
        np.testing.assert_array_equal(np.asarray(got, dtype=float), want.astype(float))
    else:
        assert [int(v) for v in np.asarray(got)] == want.tolist()


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("delete", [True, False], ids=["delete-sources", "keep-sources"])
@pytest.mark.parametrize("name", TABLES)
def test_the_aggregation_counts_in_the_unit_of_the_index(name, delete, rows):
    X, dates, unit = table(name, rows)
    # Datetime and Year beside the counts: the date-times of an array become Timestamps beside numbers
    options = ["Datetime", *COUNTS, "Year"]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "In a future version of pandas, parsing datetimes with mixed time zones")
        out, headers = apply_date_aggregations(X, dates, options, delete, [f"c{j}" for j in range(X.shape[1])],
                                               False, False)
    assert out.shape == (len(X), len(headers))
    for j in dates:
        column = {h: out[:, k] for k, h in enumerate(headers) if h.endswith(f"(c{j})")}
        by_option = {h.split("_", 2)[2].split("(")[0]: v for h, v in column.items()}
        for option in COUNTS:
            assert_counts(by_option[option], X[:, j], unit, option)
        stamps = pd.DatetimeIndex(X[:, j])
        # Timestamps in the count unit, or in an object table the counts numpy's cast of nanosecond
        # date-times gives
        datetimes = list(by_option["Datetime"])
        pd.testing.assert_index_equal(pd.DatetimeIndex(pd.to_datetime(datetimes)).as_unit("ns"), stamps.as_unit("ns"))
        assert {v.unit for v in datetimes if isinstance(v, pd.Timestamp)} <= {unit}
        np.testing.assert_array_equal(by_option["Year"].astype(float), stamps.year.to_numpy(float, na_value=np.nan))


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("option", COUNTS)
@pytest.mark.parametrize("name", TABLES)
def test_each_timestamp_transformer_counts_in_the_unit_of_the_index(name, option, rows):
    X, dates, unit = table(name, rows)
    j = dates[0]
    out = getattr(L, COUNTS[option][0])(cols_to_be_transformed=[j], delete_source_columns=True).fit_transform(X)
    assert out.shape == (len(X), X.shape[1])
    assert_counts(out[:, -1], X[:, j], unit, option)


def test_a_datetime64_s_column_read_from_a_file():
    """Egg dates read with pandas and held in seconds, one missing: every count form gives seconds."""
    X = nests("s")[[DATE]].to_numpy()
    out, _ = apply_date_aggregations(X, [0], list(COUNTS), True, None, False, False)
    seconds = pd.Timestamp("2007-11-11").value // 10**9
    assert out[0].tolist() == [float(seconds), seconds, seconds, float(seconds)]
    assert out[MISSING].tolist() == [float(NAT), NAT, NAT, float(NAT)]


HELD = {
    "Series": lambda df: df[DATE],
    "DatetimeArray": lambda df: df[DATE].array,
    "DatetimeIndex": lambda df: pd.DatetimeIndex(df[DATE]),
}


@pytest.mark.parametrize("tz", [None, "America/New_York"], ids=["naive", "zone-aware"])
@pytest.mark.parametrize("held", HELD)
@pytest.mark.parametrize("cls", PARTS)
def test_a_pandas_column_as_users_hold_it(cls, held, tz):
    """A date-part function given the pandas column or its array reads what it reads from their index."""
    df = nests("s", tz)
    func = getattr(L, cls)().func
    got, want = func(HELD[held](df)), func(pd.DatetimeIndex(df[DATE]))
    if cls == "DatetimeExtractTransformer":
        assert list(got) == list(want)
    else:
        np.testing.assert_array_equal(floats(got), floats(want))
    for option, (name, _) in COUNTS.items():
        if name == cls:
            assert_counts(got, df[DATE], "s", option)


def floats(values):
    return pd.array(values).to_numpy(dtype=float, na_value=np.nan)


# a column of date texts as users hold it; pandas 3 gives texts its str dtype
TEXTS_HELD = {
    "object Series": lambda t: pd.Series(t, dtype=object),
    "str Series": lambda t: pd.Series(t, dtype="str"),
    "string Series": lambda t: pd.Series(t, dtype="string"),
    "Index": lambda t: pd.Index(t, dtype=object),
    "list": list,
}


@pytest.mark.parametrize("held", TEXTS_HELD)
@pytest.mark.parametrize("cls", PARTS)
def test_date_texts_as_users_hold_them(cls, held):
    """A date-part function given a column of date texts, of any string dtype,
    reads what it reads from their object array: counts in nanoseconds."""
    texts = np.array(["2007-11-11", "2007-11-01", None, "2009-11-27", "2008-11-24"], dtype=object)
    func = getattr(L, cls)().func
    got, want = func(TEXTS_HELD[held](texts)), func(texts)
    if cls == "DatetimeExtractTransformer":
        assert list(got) == list(want) and pd.DatetimeIndex(got).unit == "ns"
    else:
        np.testing.assert_array_equal(floats(got), floats(want))
    for option, (name, _) in COUNTS.items():
        if name == cls:
            assert_counts(got, texts, "ns", option)


# Several date columns: a transformer given them all gives each the column it
# gives that column alone, counted in the unit of its own input column.

UNITS = ["s", "ms", "us", "ns"]
OPTION_OF = {cls: option for option, (cls, _) in COUNTS.items()}
# (visits table, positions of its date columns, the unit they count in)
VISIT_TABLES = {
    **{f"datetime64[{u}]": (lambda u=u: (visits(u)[VISIT_DATES].to_numpy(), [0, 1, 2], u)) for u in UNITS},
    "DataFrame.to_numpy": (lambda: (visits("s").to_numpy(), [1, 2, 3], "ns")),
    "texts": (lambda: (visits("s").astype(str).to_numpy(), [1, 2, 3], "ns")),
}
COLUMN_COUNTS = {"one date column": 1, "two date columns": 2, "three date columns": 3}


def cells(column):
    """Each cell of a result column with its type, missing ones alike; date-times
    as the Timestamps that stand for them beside numbers."""
    column = np.asarray(column)
    if column.dtype.kind == "M":
        column = pd.DatetimeIndex(column).astype(object).to_numpy()
    return [("missing", type(v)) if pd.isna(v) else (v, type(v)) for v in column]


def columns(out):
    return [cells(c) for c in np.asarray(out).T]


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("k", COLUMN_COUNTS.values(), ids=COLUMN_COUNTS.keys())
@pytest.mark.parametrize("cls", PARTS)
@pytest.mark.parametrize("name", VISIT_TABLES)
def test_each_date_column_is_read_as_it_alone_would_be(name, cls, k, rows):
    X, dates, unit = VISIT_TABLES[name]()
    X, refs, width = X[rows], dates[:k], X.shape[1]
    out = getattr(L, cls)(cols_to_be_transformed=refs, delete_source_columns=False).fit_transform(X)
    assert out.shape == (len(X), width + k)
    for j, ref in enumerate(refs):
        alone = getattr(L, cls)(cols_to_be_transformed=[ref], delete_source_columns=False).fit_transform(X)
        assert out.dtype == alone.dtype
        assert cells(out[:, width + j]) == cells(alone[:, -1])
        # the kept cells (Timestamps beside numbers) are those one column leaves
        assert columns(out[:, :width]) == columns(alone[:, :width])
        if cls in OPTION_OF:
            assert_counts(out[:, width + j], X[:, ref], unit, OPTION_OF[cls])


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("cls", PARTS)
@pytest.mark.parametrize("unit", UNITS)
def test_a_table_that_gained_numbers_is_read_as_it_was(unit, cls, rows):
    """Once a transformer has added numbers to a datetime64 table it holds the
    dates as Timestamps; the next transformer reads them as it reads the table."""
    X = visits(unit)[VISIT_DATES].to_numpy()
    years = L.YearExtractTransformer(cols_to_be_transformed=[0, 1, 2]).fit_transform(X)
    assert years.dtype == object and isinstance(years[0, 0], pd.Timestamp)

    def transformer():
        return getattr(L, cls)(cols_to_be_transformed=[0, 1, 2], delete_source_columns=True)

    out = transformer().fit_transform(years[rows])
    assert columns(out) == columns(years[rows, 3:]) + columns(transformer().fit_transform(X[rows]))


@pytest.mark.parametrize("unit", UNITS)
def test_the_aggregation_reads_numpy_positions_as_plain_ones(unit):
    """Positions held as numpy integers take the road of one transformer per
    option, which gives the counts of the plain positions' road."""
    X = visits(unit)[VISIT_DATES].to_numpy()
    options = ["Datetime", *COUNTS, "Year", "Second"]
    plain, _ = apply_date_aggregations(X, [0, 1, 2], options, True, None, False, False)
    held, _ = apply_date_aggregations(X, list(np.arange(3)), options, True, None, False, False)
    assert columns(held) == columns(plain)
    for j in range(3):
        for k, option in enumerate(COUNTS, start=1):
            assert_counts(held[:, 3 * k + j], X[:, j], unit, option)


@pytest.mark.parametrize("cls", PARTS)
def test_dates_past_the_nanosecond_range(cls):
    """datetime64[s] holds dates that pandas cannot count in nanoseconds: each
    column of such a table is read in seconds, the second as the first."""
    hatched = np.array(["2007-12-16", "2300-01-01T12:00:30", "NaT"], dtype="datetime64[s]")
    X = np.column_stack([hatched, hatched[::-1]])
    out = getattr(L, cls)(cols_to_be_transformed=[0, 1]).fit_transform(X)
    for j in range(2):
        alone = getattr(L, cls)(cols_to_be_transformed=[j]).fit_transform(X)
        assert cells(out[:, 2 + j]) == cells(alone[:, -1])


def pandas_reads(texts):
    """Whether pandas parses the texts (pandas 3 reads dates past 2262, pandas 2 refuses them)."""
    try:
        pd.to_datetime(texts)
    except pd.errors.OutOfBoundsDatetime:
        return False
    return True


@pytest.mark.parametrize("cls", PARTS)
def test_texts_past_the_nanosecond_range(cls):
    """Nanoseconds cannot count a date text after 2262: its counts and its
    date-times fail as pandas fails to make nanoseconds of it. Where pandas reads
    such a text, its fields are those of the date-time, as in datetime64[s]."""
    texts = np.array(["2007-12-16 00:00:00", "2300-01-01 12:00:30", None], dtype=object)
    X = np.column_stack([texts, np.arange(3)])
    hatched = texts.astype("datetime64[s]").reshape(-1, 1)

    def part(X):
        return getattr(L, cls)(cols_to_be_transformed=[0], delete_source_columns=True).fit_transform(X)[:, -1]

    if cls in OPTION_OF or cls == "DatetimeExtractTransformer" or not pandas_reads(texts):
        with pytest.raises(pd.errors.OutOfBoundsDatetime):
            part(X)
    else:
        assert cells(part(X)) == cells(part(hatched))


@pytest.mark.parametrize("options", [["FloatTimestamp", "Year", "Week", "Second"], ["Year", "Timestamp"]],
                         ids=["fields", "with a count"])
def test_the_aggregation_of_texts_past_the_nanosecond_range(options):
    """The aggregation reads such texts as the date-part transformers do."""
    X = np.array([["2007-12-16 00:00:00", 1], ["2300-01-01 12:00:30", 2], [None, 3]], dtype=object)
    if "Timestamp" in options or not pandas_reads(X[:, 0]):
        with pytest.raises(pd.errors.OutOfBoundsDatetime):
            apply_date_aggregations(X, [0], options)
        return
    out, _ = apply_date_aggregations(X, [0], options)
    for k, cls in enumerate(["FloatTimestampExtractTransformer32", "YearExtractTransformer",
                             "WeekExtractTransformer", "SecondExtractTransformer"]):
        alone = getattr(L, cls)(cols_to_be_transformed=[0], delete_source_columns=True).fit_transform(X)
        assert cells(out[:, 1 + k]) == cells(alone[:, -1])


def test_a_cell_written_into_a_table_that_holds_timestamps():
    """Once a cell other than a naive Timestamp or a missing one is written into
    the column, it is read as any object column: in nanoseconds, or failing as
    pandas fails."""
    X = visits("s")[VISIT_DATES].to_numpy()
    years = L.YearExtractTransformer(cols_to_be_transformed=[0, 1, 2]).fit_transform(X)
    years[0, 0], years[0, 1], years[0, 2] = None, "2007-11-13", pd.Timestamp("2007-11-13", tz="UTC")
    out = L.DateToTimestampTransformer(cols_to_be_transformed=[0, 1]).fit_transform(years)
    assert out[:, -2].tolist() == [NAT, *counts(X[1:, 0]).tolist()]
    assert out[:, -1].tolist() == counts(years[:, 1], "ns").tolist()
    with pytest.raises(ValueError) as theirs:
        pd.to_datetime(years[:, 2])
    with pytest.raises(ValueError) as ours:
        L.DateToTimestampTransformer(cols_to_be_transformed=[2]).fit_transform(years)
    assert str(ours.value) == str(theirs.value)
