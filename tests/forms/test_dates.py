"""The date parts, the date aggregation, the date detector, the column base as
the date parts use it and the exported date graph, over the forms a date
column comes in.

A date column comes as texts in object arrays (NaN, None, pd.NA or NaT for a
gap), in pandas' string dtypes and numpy 'U' and 'S' arrays, and as date-times
of every unit: numpy's, pandas' (naive and zone-aware) and pyarrow's. Each form
gives what the same values give in the plain form the routines were written
for: object texts with NaN for texts of every kind; numpy datetime64 of the
same unit (or pandas' datetime64[unit, UTC]) for date-times, which count in
that unit. A pandas column goes to the array-only classes in a frame, which
they read as its values, each date-time column counted in its own unit as the
column alone is. No call writes into what it was given.
"""
import copy
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import fenrix_libs.transformers.date_time.lurvane as L
from fenrix_libs.detectors.date_time.olvane import DateDatasetDetector
from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations
from tests.column_forms import canon, forms, plain
from tests.date_tables import DATE, ROWS, counts, date_part_classes, frame_date_columns, nests, with_date_column

PARTS = date_part_classes()
# a gap, a leap day, times with seconds; ISO texts every form can hold
GAPPED = ["2021-01-10 01:30:05", "2021-03-05 12:00:00", None, "2022-07-01 23:59:59", "2020-02-29 00:00:00"]
FULL = [v for v in GAPPED if v is not None]
VALUES = {"with a gap": GAPPED, "no gap": FULL}


@pytest.fixture(autouse=True)
def quiet_pandas():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
        yield


def reference(name, values):
    """The plain form of the same values as the form `name`: object texts with
    NaN, or the date-times in numpy's datetime64 of the form's unit (pandas'
    datetime64[unit, UTC] when zone-aware)."""
    unit = re.search(r"(?:datetime64|timestamp)\[(s|ms|us|ns|unit)", name)
    if unit is None:
        return plain("date", values)
    stamps = pd.to_datetime(pd.Series([None if v is None else v for v in values]), format="mixed")
    u = stamps.dt.unit if unit.group(1) == "unit" else unit.group(1)
    if "UTC" in name:
        return stamps.dt.tz_localize("UTC").dt.as_unit(u).array
    return stamps.to_numpy().astype(f"M8[{u}]")


def date_forms(containers):
    """(form name, values' id, the form, its plain reference) for every form."""
    out = []
    for vid, values in VALUES.items():
        for name, x in forms("date", values, containers).items():
            out.append(pytest.param(x, reference(name, values), id=f"{name}-{vid}"))
    return out


COLUMNS = date_forms(("numpy", "series", "array"))
TABLE_COLUMNS = date_forms(("numpy", "series"))


def answer(result):
    """A date part's values whatever holds them (an Index, a Series, an array): dtype and cells."""
    cells = result.to_numpy(dtype=object) if isinstance(result, (pd.Index, pd.Series)) else \
        np.asarray(result).astype(object)
    return str(result.dtype), canon(list(cells))


def table(column):
    """The column twice, the second reversed: an array of the form's dtype, or a frame for a pandas column."""
    if isinstance(column, np.ndarray):
        return np.column_stack([column, column[::-1]])
    values = pd.Series(column)
    return pd.DataFrame({"first": values, "second": values[::-1].reset_index(drop=True)})


def reference_table(reference):
    """The reference column twice: an array of its numpy dtype, or a frame of
    pandas' zone-aware date-times, which numpy cannot hold (each column of a frame
    counts in its own unit, as the column alone does)."""
    if isinstance(reference, np.ndarray):
        return np.column_stack([reference, reference[::-1]])
    values = pd.Series(reference)
    return pd.DataFrame({"first": values, "second": values[::-1].reset_index(drop=True)})


def unchanged(given, before):
    """The caller's column or table is as it was."""
    assert type(given) is type(before)
    if isinstance(given, pd.DataFrame):
        pd.testing.assert_frame_equal(given, before)
    elif isinstance(given, (pd.Series, pd.Index)) or not isinstance(given, np.ndarray):
        assert str(given.dtype) == str(before.dtype)
        assert canon(list(given)) == canon(list(before))
    else:
        assert given.dtype == before.dtype and canon(given) == canon(before)


def kept_as_missing(result, width):
    """`result` with the missing cells of its first `width` columns (of every
    cell of a lone column) as NaN: a kept column holds the caller's own cells,
    None or pd.NA where the plain form holds NaN."""
    if isinstance(result, (tuple, list)):
        return type(result)(kept_as_missing(r, width) for r in result)
    if not width or not isinstance(result, np.ndarray) or result.dtype != object:
        return result
    out = result.copy()
    for j in range(min(width, out.shape[1])) if out.ndim == 2 else [Ellipsis]:
        cells = out[:, j] if out.ndim == 2 else out
        cells[:] = [np.nan if v is None or v is pd.NA or v is pd.NaT else v for v in cells]
    return out


def same(call, given, ref, kept=0):
    """`call` on the form and on its reference: the same answer (or the same error), the form unchanged."""
    before = copy.deepcopy(given)

    def outcome(x):
        try:
            return "ok", canon(kept_as_missing(call(x), kept))
        except Exception as e:  # noqa: BLE001 - the failure is part of the answer
            return "raises", type(e).__name__, str(e)

    got = outcome(given)
    assert got == outcome(ref)
    unchanged(given, before)
    return got


# ---------------------------------------------------------------- the date parts


@pytest.mark.parametrize("cls", PARTS)
@pytest.mark.parametrize("column, ref", COLUMNS)
def test_each_part_function_reads_a_form_as_its_plain_values(column, ref, cls):
    before = copy.deepcopy(column)
    func = getattr(L, cls)().func
    assert answer(func(column)) == answer(func(ref))
    unchanged(column, before)


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("delete", [True, False], ids=["delete-sources", "keep-sources"])
@pytest.mark.parametrize("cls", PARTS)
@pytest.mark.parametrize("column, ref", TABLE_COLUMNS)
def test_each_part_transformer_reads_a_form_as_its_plain_values(column, ref, cls, delete, rows):
    X, R = table(column)[rows], reference_table(ref)[rows]
    if isinstance(X, pd.DataFrame):
        X = X.reset_index(drop=True)

    def fitted(x):
        return getattr(L, cls)(cols_to_be_transformed=[0, 1], delete_source_columns=delete).fit(x)

    kept = 0 if delete else 2
    assert same(lambda x: fitted(x).transform(x), X, R, kept)[0] == "ok"
    # the new columns are numbers (or date-times), never texts
    assert not any(isinstance(v, str) for v in fitted(X).transform(X)[:, kept:].ravel().tolist())
    same(lambda x: getattr(L, cls)(cols_to_be_transformed=[0, 1], delete_source_columns=delete).fit_transform(x),
         X, R, kept)


# ---------------------------------------------------------------- the aggregation

AGGREGATIONS = {
    "all, one timestamp": dict(options=["all"]),
    "all fourteen, float64": dict(options=["all"], one_timestamp_type_flag=False, float32_processing_flag=False),
    "counts and a field": dict(options=["DateToFloatTimestamp", "Timestamp", "FloatTimestamp", "Week"],
                               float32_processing_flag=False),
}


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("delete", [True, False], ids=["delete-sources", "keep-sources"])
@pytest.mark.parametrize("how", AGGREGATIONS)
@pytest.mark.parametrize("column, ref", TABLE_COLUMNS)
def test_the_aggregation_reads_a_form_as_its_plain_values(column, ref, how, delete, rows):
    X, R = table(column)[rows], reference_table(ref)[rows]
    headers = ["first", "second"]

    def aggregate(x):
        out, names = apply_date_aggregations(x, [0, 1], delete_source_columns=delete, column_headers_list=headers,
                                             **AGGREGATIONS[how])
        assert headers == ["first", "second"]
        return out, names

    got = same(aggregate, X, R, 0 if delete else 2)
    assert got[0] == "ok"


# ---------------------------------------------------------------- the detector


@pytest.mark.parametrize("column, ref", COLUMNS)
def test_the_detector_reads_a_form_as_its_plain_values(column, ref):
    def detected(x):
        d = DateDatasetDetector(x)
        return d.detect(), list(d.get_date_columns_indices())

    assert same(detected, column, ref) == ("ok", [True, [0]])


@pytest.mark.parametrize("column, ref", TABLE_COLUMNS)
def test_the_detector_reads_a_table_of_a_form_as_its_plain_values(column, ref):
    def detected(x):
        d = DateDatasetDetector(x)
        return d.detect(), list(d.get_date_columns_indices())

    assert same(detected, table(column), reference_table(ref)) == ("ok", [True, [0, 1]])


# ---------------------------------------------------------------- the column base as the date parts use it

HOOKS = {
    "perform_transformation": (lambda t, X: t.perform_transformation(X, 1), 2),
    "a tuple reference": (lambda t, X: t.perform_transformation(X, (0,)), 2),
    "a list reference": (lambda t, X: t.perform_transformation(X, [1]), 2),
    "slice_into_tuple": (lambda t, X: list(t.slice_into_tuple(X, (1, 0))), 2),
    "perform_delete": (lambda t, X: t.perform_delete(X, [0]), 2),
    "is_colref_valid": (lambda t, X: (t.is_colref_valid(X, 1), t.is_colref_valid(X, 5)), 0),
}


@pytest.mark.parametrize("cls", ["YearExtractTransformer", "DatetimeExtractTransformer",
                                 "DateToFloatTimestampTransformer"])
@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("column, ref", TABLE_COLUMNS)
def test_the_column_base_reads_a_form_as_its_plain_values(column, ref, hook, cls):
    call, kept = HOOKS[hook]
    t = getattr(L, cls)(cols_to_be_transformed=[0, 1])
    same(lambda X: call(t, X), table(column), reference_table(ref), kept)


def test_a_frame_of_several_kinds_is_read_as_its_values():
    """A frame of a pyarrow date column beside numbers and texts gives what the
    frame of its plain columns gives, where it raised KeyError (slice(None, None, None), 0)."""
    pytest.importorskip("pyarrow")
    stamps = pd.to_datetime(pd.Series(GAPPED))
    df = pd.DataFrame({"when": stamps.dt.tz_localize("UTC").astype("timestamp[s, tz=UTC][pyarrow]"),
                       "mass": pd.array([3750, None, 3250, 4500, 3700], dtype="Int64"),
                       "island": pd.array(["Dream", "Biscoe", None, "Dream", "Torgersen"], dtype="string")})
    values = pd.DataFrame({"when": stamps.dt.tz_localize("UTC").dt.as_unit("s"),
                           "mass": [3750, np.nan, 3250, 4500, 3700],
                           "island": np.array(["Dream", "Biscoe", np.nan, "Dream", "Torgersen"], dtype=object)},
                          ).astype({"island": object})
    for cls in PARTS:
        same(lambda X: getattr(L, cls)(cols_to_be_transformed=[0]).fit_transform(X), df, values, 3)
    same(lambda X: apply_date_aggregations(X, [0], ["all"]), df, values)


# ---------------------------------------------------------------- a frame's date-time columns

FRAME_DATES = frame_date_columns()
BESIDE = ["alone", "records", "two units"]
ALL_OPTIONS = dict(options=["all"], one_timestamp_type_flag=False, float32_processing_flag=False)


def part_values(values):
    """A date part's values as floats (NaN where missing), or a date-time part's as Timestamps with their units."""
    values = values if isinstance(values, (pd.Index, pd.Series)) else np.asarray(values)
    cells = list(pd.DatetimeIndex(values)) if values.dtype.kind == "M" else list(np.asarray(values, dtype=object))
    if any(isinstance(v, pd.Timestamp) for v in cells):
        return "date-times", [("NaT",) if v is pd.NaT else (v, v.unit) for v in cells]
    return "numbers", [np.nan if pd.isna(v) else float(v) for v in cells]


# the aggregation's options in the order it applies them, with the class each builds
OPTION_CLASSES = {
    "Datetime": "DatetimeExtractTransformer", "DateToFloatTimestamp": "DateToFloatTimestampTransformer",
    "DateToTimestamp": "DateToTimestampTransformer", "Timestamp": "TimestampExtractTransformer",
    "FloatTimestamp": "FloatTimestampExtractTransformer", "Year": "YearExtractTransformer",
    "Month": "MonthExtractTransformer", "Week": "WeekExtractTransformer", "DayOfYear": "DayOfYearExtractTransformer",
    "DayOfMonth": "DayExtractTransformer", "DayOfWeek": "DayOfWeekExtractTransformer",
    "Hour": "HourExtractTransformer", "Minute": "MinuteExtractTransformer", "Second": "SecondExtractTransformer",
}


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("beside", BESIDE)
@pytest.mark.parametrize("name", FRAME_DATES)
def test_a_frames_date_times_count_as_the_column_alone(name, beside, rows):
    """A date-time column of a frame, naive or zone-aware, of any unit, gives each
    date part what the part's function gives the column alone: counts in the
    column's own unit (seconds for datetime64[s, UTC]), not in nanoseconds."""
    df, j = with_date_column(FRAME_DATES[name], beside)
    df = df[rows]
    column, width, before = df.iloc[:, j], df.shape[1], copy.deepcopy(df)
    for cls in PARTS:
        out = getattr(L, cls)(cols_to_be_transformed=[j]).fit_transform(df)
        assert out.shape == (len(df), width + 1)
        assert part_values(out[:, -1]) == part_values(getattr(L, cls)().func(column))

    def aggregated(positions):
        return apply_date_aggregations(df, positions, delete_source_columns=False,
                                       column_headers_list=list(map(str, df.columns)), **ALL_OPTIONS)

    out, headers = aggregated([j])
    assert headers[width:] == [f"NewDateFeature_{k}_{o}({df.columns[j]})" for k, o in enumerate(OPTION_CLASSES)]
    for k, cls in enumerate(OPTION_CLASSES.values()):
        assert part_values(out[:, width + k]) == part_values(getattr(L, cls)().func(column))
    # the road of one transformer per option, which positions held as numpy integers take
    assert canon(list(aggregated([np.int64(j)])[0])) == canon(list(out))
    unit = re.search(r"\[(s|ms|us|ns)\b", name).group(1)
    for k in [2, 3]:  # DateToTimestamp, Timestamp
        assert [int(v) for v in out[:, width + k]] == counts(column, unit).tolist()
    pd.testing.assert_frame_equal(df, before)


def test_a_zone_aware_frame_counts_its_own_unit():
    """The egg date of 2007-11-11 in UTC held in seconds counts 1194739200 as a
    Series and as a frame's column, on every pandas."""
    df = nests("s", "UTC")
    out, _ = apply_date_aggregations(df, [2], ["Timestamp", "DateToTimestamp"], True, None, False, False)
    assert out[0, -2:].tolist() == [1194739200, 1194739200]
    assert L.TimestampExtractTransformer().func(df[DATE])[0] == 1194739200


# ---------------------------------------------------------------- the exported date graph

# the forms a user feeds a string input: what an object column holds for a gap, texts of pandas' string dtypes
FED = {
    "NaN": lambda v: plain("date", v),
    **{f"object-{gap}": (lambda v, gap=gap: forms("date", v, ())[f"object-{gap}"]) for gap in ["None", "pd.NA", "NaT"]},
    **{f"to_numpy[{d}]": (lambda v, d=d: forms("date", v, ("numpy",)).get(f"to_numpy[{d}]"))
       for d in ["string", "str", "string[pyarrow]"]},
    "numpy-U": lambda v: forms("date", v, ()).get("numpy-U"),
    # a frame's date-time column as an object column: Timestamps, NaT for a gap
    "Timestamps": lambda v: np.array([pd.NaT if t is None else pd.Timestamp(t) for t in v], dtype=object),
}


def exported(X, road="package"):
    """A DateTransformer fitted on the table of an id beside the dates, converted
    right after fit with skl2onnx's defaults, and its session on the custom-operator
    library of `road` (the package's own, or onnxruntime-extensions')."""
    from skl2onnx import to_onnx
    from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

    import fenrix_libs.onnx_converters.transformers.date_time.pendrox  # noqa: F401 - registers the converter
    from fenrix_libs.transformers.date_time.pendrox import DateTransformer
    from tests import onnx_chain

    t = DateTransformer(options=["all"], float32_processing_flag=False).fit(X)
    assert t.date_column_indices == [1]
    model = to_onnx(t, initial_types=[("id", DoubleTensorType([None, 1])), ("when", StringTensorType([None, 1]))])
    return t, onnx_chain.session(model, road)


def id_table(column):
    return np.column_stack([np.arange(len(column), dtype=float).astype(object), np.asarray(column).astype(object)])


@pytest.fixture(scope="module")
def fitted_on_plain():
    pytest.importorskip("onnxruntime")
    return exported(id_table(plain("date", GAPPED)))


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("vid", VALUES)
@pytest.mark.parametrize("fed", FED)
def test_the_exported_graph_reads_every_missing_form_as_python_does(fitted_on_plain, fed, vid, rows):
    t, session = fitted_on_plain
    column = FED[fed](VALUES[vid])
    if column is None:
        pytest.skip("the form cannot hold the values")
    column = column[rows]
    ids = np.arange(len(column), dtype=float)
    before = copy.deepcopy(column)
    outs = session.run(None, {"id": ids.reshape(-1, 1), "when": column.reshape(-1, 1)})
    unchanged(column, before)
    for X in [id_table(column), id_table(plain("date", VALUES[vid])[rows])]:
        expected = t.transform(X)
        assert len(outs) == expected.shape[1]
        for k, out in enumerate(outs):
            assert out.shape == (len(column), 1)
            np.testing.assert_array_equal(out[:, 0], expected[:, k].astype(float))


# the transformer detects date texts only
@pytest.mark.parametrize("fed", [f for f in FED if f != "Timestamps"])
def test_a_graph_exported_right_after_fit_on_a_form(fed):
    """Fitted on the user's own table, whatever its gaps, the graph gives the transform's values."""
    pytest.importorskip("onnxruntime")
    column = FED[fed](GAPPED)
    if column is None:
        pytest.skip("the form cannot hold the values")
    t, session = exported(id_table(column))
    outs = session.run(None, {"id": np.arange(len(column), dtype=float).reshape(-1, 1),
                              "when": column.reshape(-1, 1)})
    np.testing.assert_array_equal(np.column_stack(outs), t.transform(id_table(column)).astype(float))


STAMPS = [pd.Timestamp(v) for v in FULL]
# a frame's date column holding numbers among its Timestamps, which pandas reads as nanoseconds since 1970
NUMBERS_AMONG_DATES = {
    "a float": [STAMPS[0], 1.5, pd.NaT, *STAMPS[1:]],
    "a float first": [1.5, *STAMPS],
    "an int and a NaN": [STAMPS[0], 7, np.nan, *STAMPS[1:]],
    "a count of nanoseconds": [STAMPS[0], float(STAMPS[1].value), *STAMPS[2:]],
    "numbers only": [1.5, 2.0, -3.25],
}


@pytest.mark.parametrize("road", ["package", "extensions"])
@pytest.mark.parametrize("cells", NUMBERS_AMONG_DATES.values(), ids=NUMBERS_AMONG_DATES.keys())
def test_a_number_among_the_dates_is_read_as_python_reads_it(cells, road):
    """onnxruntime hands the graph str() of each cell ("1.5" for 1.5), which
    pandas refuses among date texts; the graph reads it as the transform reads
    the number: nanoseconds since 1970 (1.5 gives Year 1970, Hour 0). Its text
    among date texts, which the transform refuses, reads alike."""
    pytest.importorskip("onnxruntime")
    t, session = exported(id_table(plain("date", GAPPED)), road)
    column = np.array(cells, dtype=object)
    X = id_table(column)
    expected = t.transform(X).astype(float)
    for fed in [column, np.array([c if isinstance(c, str) else str(c) for c in cells], dtype=object)]:
        outs = session.run(None, {"id": X[:, :1].astype(float), "when": fed.reshape(-1, 1)})
        np.testing.assert_array_equal(np.column_stack(outs), expected)
    if 1.5 in cells:
        row = cells.index(1.5)
        assert (expected[row, 2], expected[row, -3]) == (1970.0, 0.0)  # Year, Hour


# ---------------------------------------------------------------- bytes that are no text

NOT_UTF8 = np.array([b"2021-01-10", b"2021-03-05 \xff"], dtype="S")

BYTES_CALLS = {
    "part function": lambda: L.YearExtractTransformer().func(NOT_UTF8),
    "part transformer": lambda: L.YearExtractTransformer(cols_to_be_transformed=[0]).fit_transform(
        NOT_UTF8.reshape(-1, 1)),
    "aggregation": lambda: apply_date_aggregations(NOT_UTF8.reshape(-1, 1), [0], ["Year"]),
    "detector": lambda: DateDatasetDetector(NOT_UTF8.reshape(-1, 1)).detect(),
}


@pytest.mark.parametrize("call", BYTES_CALLS.values(), ids=BYTES_CALLS.keys())
def test_numpy_bytes_that_are_no_utf8_text_are_refused_by_name(call):
    with pytest.raises(ValueError, match=r"numpy bytes column \(dtype S\d+\).*numpy\.char\.decode"):
        call()
