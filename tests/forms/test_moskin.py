"""moskin and drumlet over the column forms users hand in.

Every public function and FCplus method of moskin, and every drumlet predicate, is run
on each form of the same values (tests/column_forms.py: object arrays with None, pd.NA
or NaT, nullable and pyarrow columns as a Series, a pandas array or what to_numpy()
gives, numpy 'U' and 'S' texts, date-times of every unit, Timestamps in object arrays,
Series on other indexes than 0..n-1) and must answer as the plain form of those values
does, or raise the error the plain form raises; and it must leave the caller's column as
it was, save numpy_column_float2str(X, False), which rewrites a numpy X in place.

The plain form of a form is the numpy column pandas 2 gave for the same values: an
object array with NaN for a missing value in place of None, pd.NA or NaT; a nullable or
pyarrow column's numpy dtype (float64 with NaN, or objects for flags, where a value is
missing); a pyarrow timestamp as datetime64 of its unit. A Series form is compared with
a Series of its plain values, a Series on another index with the same values on 0..n-1
(its answer put on the caller's index), and a call that takes a frame is given a
one-column frame of either.
"""
import math
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import drumlet as FC
from fenrix_libs.utils import moskin
from fenrix_libs.utils.moskin import FCplus
from tests.column_forms import by_position, forms, is_indexed, on_index, plain

MARKERS = list(moskin.global_missing_values_reference_list)
PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3


# the text retry of a failed sort warns, the categorical tests log their failures, and
# pandas warns when it cannot guess a date format
pytestmark = pytest.mark.usefixtures("quiet")


# ---------------------------------------------------------------- comparing answers

def is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (
        isinstance(v, (float, np.floating, np.datetime64, np.timedelta64)) and bool(pd.isna(v)))


def canon(value):
    """A comparable form of an answer: containers with their kind and dtype, every cell
    a Python value, NaN and NaT (of any type) and None as marks."""
    if isinstance(value, pd.DataFrame):
        return ("DataFrame", value.columns.tolist(), value.index.tolist(),
                [canon(value.iloc[:, j]) for j in range(value.shape[1])])
    if isinstance(value, pd.Series):
        return ("Series", value.name, value.index.tolist(), str(value.dtype), canon(list(value)))
    if isinstance(value, pd.api.extensions.ExtensionArray):
        return ("array", str(value.dtype), canon(list(value)))
    if isinstance(value, np.ndarray):
        return ("ndarray", str(value.dtype), value.shape, canon(list(value.ravel())))
    if isinstance(value, (tuple, list)):
        return [canon(v) for v in value]
    if isinstance(value, dict):
        return {k: canon(v) for k, v in value.items()}
    if value is None or value is pd.NA or value is pd.NaT:
        return repr(value)
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return "NaN"
    if isinstance(value, np.datetime64) and np.isnat(value):
        return "NaT"
    if isinstance(value, np.generic):
        return value.item()
    return value


def cells(value):
    """The cells an answer holds, as Python values, every missing value one mark: for the
    calls that hand cells back as they came (a None stays None, a 'U' array keeps its
    dtype) the values are compared, not their container."""
    if isinstance(value, tuple):
        return tuple(cells(v) for v in value)
    if isinstance(value, (np.ndarray, pd.Series, pd.api.extensions.ExtensionArray, list)):
        return [cells(v) for v in np.asarray(value, dtype=object).ravel().tolist()]
    if is_missing(value):
        return "missing"
    if isinstance(value, bytes):
        return value.decode()
    return value.item() if isinstance(value, np.generic) else value


def outcome(call, arg, view=canon):
    """What a call gives: its answer as `view` shows it, or its exception's type and text."""
    try:
        return "ok", view(call(arg))
    except Exception as e:  # noqa: BLE001 - the failure is part of the answer
        return "raises", type(e).__name__, str(e)


def holds_none_or_na(x):
    """Whether an object array holds None or pd.NA."""
    return isinstance(x, np.ndarray) and x.dtype == object and any(v is None or v is pd.NA for v in x.ravel())


def state(x):
    """The caller's column as it stands, to compare before and after a call."""
    if isinstance(x, (pd.Series, pd.api.extensions.ExtensionArray)):
        return type(x).__name__, str(x.dtype), canon(list(x))
    return canon(x)


# ---------------------------------------------------------------- the forms and their plain form

# pandas 2 reads "str" as numpy's text type, which writes None as the text "None"
SKIPPED = () if PANDAS_3 else ("[str]",)
WIDTHS = {"Int64": "int64", "Int32": "int32", "UInt16": "uint16", "int64[pyarrow]": "int64",
          "uint8[pyarrow]": "uint8", "Float64": "float64", "Float32": "float32", "double[pyarrow]": "float64",
          "float[pyarrow]": "float32"}


def reference(kind, values, name):
    """The plain form of the form `name` of these values (a numpy array; a Series form
    is compared with a Series of it)."""
    gap = None in values
    if name.startswith("object-"):
        out = np.empty(len(values), dtype=object)
        out[:] = [np.nan if v is None else v for v in values]
        return out
    as_texts = name in ("numpy-U", "numpy-S") or re.search(r"\[(string|str|large_string)", name)
    if kind == "date" and not as_texts:
        unit = re.search(r"\[(s|ms|us|ns)", name)
        stamps = pd.to_datetime(pd.Series([None if v is None else v for v in values], dtype=object),
                                format="mixed").astype(f"datetime64[{unit.group(1) if unit else 'ns'}]")
        if "UTC" in name:
            stamps = stamps.dt.tz_localize("UTC")
            return stamps.array
        return stamps.to_numpy()
    for dtype, width in WIDTHS.items():
        if f"[{dtype}]" in name:
            column = plain(kind, values)
            return column if gap and kind == "int" else column.astype(width)
    return plain(kind, values)


def pairs(kind, values):
    """(name, form, its plain form) for every form of these values."""
    for name, form in forms(kind, values, ("numpy", "series", "array", "indexed")).items():
        if any(s in name for s in SKIPPED):
            continue
        if name.startswith("Series[datetime64[") or re.fullmatch(r"datetime64\[\w+\]", name):
            continue  # a numpy or pandas date-time of any unit is plain already
        if is_indexed(name):
            yield name, form, by_position(form)
            continue
        ref = reference(kind, values, name)
        if isinstance(form, pd.Series):
            ref = pd.Series(ref)
        yield name, form, ref


COLUMNS = {
    "int": ("int", [3, 1, 2, 1, 3, 1, 2, 1, 1, 1, 2, 1]),
    "int-gap": ("int", [3, None, 2, 1, 3, 1, None, 1, 1, 1, 2, 1]),
    "float": ("float", [1.5, 2.0, 1.5, 3.25]),
    "float-gap": ("float", [1.5, None, 1.5, 3.25]),
    "bool": ("bool", [True, False, True, True]),
    "bool-gap": ("bool", [True, None, False, True]),
    "text": ("text", ["b", "a", "c d", "a", "?"]),
    "text-gap": ("text", ["b", None, "c d", "a", "?"]),
    "number-texts-gap": ("text", ["1", "2", None, "3"]),
    "date": ("date", ["2021-01-03", "2021-01-01", "2021-01-02"]),
    "date-gap": ("date", ["2021-01-03", None, "2021-01-02"]),
    "stamps": ("stamp", list(pd.to_datetime(["2021-01-03", "2021-01-01", "2021-01-03", "2021-01-02"]))),
    "stamps-gap": ("stamp", [pd.Timestamp("2021-01-03"), None, pd.Timestamp("2021-01-01"), pd.Timestamp("2021-01-03")]),
    "one-row": ("int", [5]),
    "one-gap": ("text", [None]),
    "no-rows": ("int", []),
    "no-text-rows": ("text", []),
}


def column_of(case):
    kind, values = COLUMNS[case]
    return list(pairs(kind, values))


# ---------------------------------------------------------------- the table

class Identity:
    def transform(self, X):
        return X


def named(x, name):
    """A Series form under a name of its own (the name predicates read it)."""
    return x.rename(name) if isinstance(x, pd.Series) else x


def frame(x):
    return pd.DataFrame({0: x})


# name: (call, view); `cells` marks the calls that hand cells back as they came
CALLS = {
    # type inference and column statistics
    "numpy_whatis": (lambda x: moskin.numpy_whatis(x, list(MARKERS), return_stats_flag=True), canon),
    "numpy_whatis-no-markers": (lambda x: moskin.numpy_whatis(x, return_stats_flag=True), canon),
    "numpy_whatis-stop-at-one": (lambda x: moskin.numpy_whatis(x, list(MARKERS), True, use_dtype_str1_flag=False),
                                 canon),
    "numpy_get_categories": (lambda x: moskin.numpy_get_categories(x, [0], MARKERS), canon),
    "numpy_is_column_monotonic_increasing": (moskin.numpy_is_column_monotonic_increasing, canon),
    "numpy_is_column_monotonic_decreasing": (moskin.numpy_is_column_monotonic_decreasing, canon),
    "numpy_is_column_datetime": (moskin.numpy_is_column_datetime, canon),
    # masks, membership, replacement
    "numpy_compute_missing_indicator": (lambda x: moskin.numpy_compute_missing_indicator(x, MARKERS), canon),
    "numpy_compute_missing_indicator-stop": (
        lambda x: moskin.numpy_compute_missing_indicator(x, MARKERS, stop_at_one_missing_value_flag=True), canon),
    "numpy_isin": (lambda x: moskin.numpy_isin(x, MARKERS), canon),
    "numpy_isin-values": (lambda x: moskin.numpy_isin(x, ["?", "a", 1]), canon),
    "indicator_mask": (lambda x: moskin.indicator_mask({"?", "a", 1, True}, x), canon),
    "numpy_replace_values": (lambda x: moskin.numpy_replace_values(x, -1, MARKERS), cells),
    "numpy_replace_values-invert": (lambda x: moskin.numpy_replace_values(x, -1, ["a", 1, True], True), cells),
    "numpy_replace_values-per-column": (lambda x: moskin.numpy_replace_values(x, -1, [["?", 2, np.nan]]), cells),
    "get_constant_column_indices_missingvalues": (
        lambda x: moskin.get_constant_column_indices_missingvalues(x, MARKERS, True), canon),
    # distinct values and texts
    "get_unique_values": (lambda x: moskin.get_unique_values(x, exclusion_list=MARKERS, return_counts=True), canon),
    "get_unique_values-index": (lambda x: moskin.get_unique_values(x, MARKERS, True, True), canon),
    "get_unique_values-no-exclusion": (moskin.get_unique_values, canon),
    "numpy_column_float2str": (moskin.numpy_column_float2str, canon),
    "numpy_column_float2str-in-place": (lambda x: moskin.numpy_column_float2str(x, False), canon),
    "compress_str_column": (lambda x: moskin.compress_str_column(x, MARKERS), cells),
    "compress_str_column-hash": (lambda x: moskin.compress_str_column(x, MARKERS, "hash"), canon),
    # numbers
    "numpy_floatstr2float": (lambda x: moskin.numpy_floatstr2float(x, MARKERS), canon),
    "numpy_floatstr2float-no-markers": (moskin.numpy_floatstr2float, canon),
    "numpy_isintstr": (lambda x: moskin.numpy_isintstr(x, MARKERS), canon),
    "numpy_isintstr-no-markers": (moskin.numpy_isintstr, canon),
    "numpy_stavro": (lambda x: moskin.numpy_stavro(x, [False]), cells),
    "numpy_stavro-no-markers": (moskin.numpy_stavro, cells),
    "convert_float32": (moskin.convert_float32, cells),
    "convert_float32-forced": (lambda x: moskin.convert_float32(x, True), canon),
    # cells moved, not read
    "numpy_flatten_column": (moskin.numpy_flatten_column, cells),
    "numpy_remove_second_dim": (moskin.numpy_remove_second_dim, cells),
    "numpy_select_columns": (lambda x: moskin.numpy_select_columns(x, [0]), cells),
    "transform_row": (lambda x: moskin.transform_row(Identity(), x), cells),
    # the data-set holder
    "DatasetS.GetTargetType": (moskin.DatasetS.GetTargetType, canon),
    # FCplus on a column
    **{f"FCplus.{name}": (getattr(FCplus, name), canon) for name in [
        "is_column_datetime", "is_num_column_categorical", "is_column_categorical", "find_categorical_columns",
        "is_numerical", "find_numerical_columns", "is_dataset_for_classification", "is_dataset_preprocessed",
        "is_dataset_missing", "get_dataset_missing_columns", "is_dataset_numeric", "get_dataset_non_numeric_columns",
        "is_column_missing", "is_column_constant", "is_column_categorical_mult_cats", "is_column_not_categorical",
        "is_column_string", "is_column_string_in_datetime_format", "getClasses"]},
    "FCplus.getClasses-markers-kept": (lambda x: FCplus.getClasses(x, False), canon),
    "FCplus.is_column_epoch": (lambda x: FCplus.is_column_epoch(named(x, "start_date")), canon),
    "FCplus.is_column_latitude": (lambda x: FCplus.is_column_latitude(x, "lat"), canon),
    "FCplus.is_column_longitude": (lambda x: FCplus.is_column_longitude(named(x, "longitude")), canon),
    "FCplus.is_column_distance": (lambda x: FCplus.is_column_distance(named(x, "distance")), canon),
    # FCplus on a one-column frame
    **{f"FCplus.{name}(frame)": ((lambda name: lambda x: getattr(FCplus, name)(frame(x)))(name), canon)
       for name in ["is_column_height", "is_column_weight", "is_column_age", "is_column_sex", "is_column_timestamp",
                    "is_column_positive", "is_column_non_negative", "is_column_not_all_non_negative",
                    "is_column_lt80pc_unique_int", "is_num_column_categorical", "is_column_constant"]},
    "FCplus.check_statistics(frame)": (lambda x: FCplus.check_statistics(frame(x), 2, 1, 0, 4, 3, [1, 0.5]), canon),
    # drumlet
    **{f"FC.{name}": (getattr(FC, name), canon) for name in [
        "is_positive", "is_non_negative", "is_not_all_non_negative", "is_categorical", "is_lt80pc_unique_int",
        "is_constant", "is_categorical_mult_cats", "is_not_categorical", "is_string_in_datetime_format"]},
    "FC.is_epoch": (lambda x: FC.is_epoch(named(x, "start_date")), canon),
    "FC.is_longitude": (lambda x: FC.is_longitude(x, "long"), canon),
    "FC.is_latitude": (lambda x: FC.is_latitude(named(x, "latitude")), canon),
    "FC.is_distance": (lambda x: FC.is_distance(named(x, "distance")), canon),
    **{f"FC.{name}(frame)": ((lambda name: lambda x: getattr(FC, name)(frame(x)))(name), canon)
       for name in ["is_positive", "is_categorical", "is_constant"]},
}

# numpy_column_float2str(X, False) rewrites a numpy X in place; a pandas column is
# rewritten in a copy of its values
WRITES_NUMPY = {"numpy_column_float2str-in-place"}
# None and pd.NA beside numbers are values numpy cannot order, and the host's arithmetic
# cannot take: get_unique_values raises Exception, as for any column it cannot sort, and
# check_statistics the host's TypeError (test_errors_the_plain_form_gives_are_kept)
KEEPS_NONE = {"get_unique_values-no-exclusion", "FCplus.check_statistics(frame)", "FCplus.is_column_height(frame)",
              "FCplus.is_column_weight(frame)", "FCplus.is_column_age(frame)"}


@pytest.mark.parametrize("case", COLUMNS)
@pytest.mark.parametrize("name", CALLS)
def test_every_form_answers_as_its_plain_form(name, case):
    call, view = CALLS[name]
    wrong = []
    for form_name, form, ref in column_of(case):
        if name in KEEPS_NONE and holds_none_or_na(form):
            continue
        if name.endswith("(frame)") and form_name == "numpy-S":
            continue  # a frame holds no 'S' array: pandas stores its cells as bytes objects
        if name.endswith("(frame)") and isinstance(form, np.ndarray) and frame(form)[0].dtype != frame(ref)[0].dtype:
            continue  # pandas 2 makes Timestamps with NaN a datetime64 column, with pd.NA objects
        before = state(form)
        got = outcome(call, form, view)
        # a Series on another index answers as its values on 0..n-1, on the caller's index
        expect = (lambda x, index=form.index: on_index(call(x), index)) if is_indexed(form_name) else call
        want = outcome(expect, ref, view)
        if got != want:
            wrong.append((form_name, got, want))
        if state(form) != before and not (name in WRITES_NUMPY and isinstance(form, np.ndarray)):
            wrong.append((form_name, "changed the caller's column"))
    assert wrong == []


# ---------------------------------------------------------------- tables of numpy columns

def numpy_pairs(kind, values):
    """(name, a two-column table of one numpy form, the table of its plain form)."""
    for name, form, ref in pairs(kind, values):
        if isinstance(form, np.ndarray) and isinstance(ref, np.ndarray):
            yield name, np.stack([form, form], axis=1), np.stack([ref, ref], axis=1)


TABLE_CALLS = {
    "numpy_replace_values": (lambda X: moskin.numpy_replace_values(X, -1, [["?", np.nan], ["a", 1]]), cells),
    "numpy_get_categories": (lambda X: moskin.numpy_get_categories(X, [0, 1], MARKERS), canon),
    "get_constant_column_indices_missingvalues": (
        lambda X: moskin.get_constant_column_indices_missingvalues(X, MARKERS), canon),
    "numpy_select_columns": (lambda X: moskin.numpy_select_columns(X, [1, 0, 1]), cells),
    "quessel": (lambda X: moskin.quessel(X, [1, 0]), cells),
    "numpy_whatis-one-column": (lambda X: moskin.numpy_whatis(X[:, :1], MARKERS), canon),
    "numpy_flatten_column": (lambda X: moskin.numpy_flatten_column(X[:, :1]), cells),
    **{f"FCplus.{name}": (getattr(FCplus, name), canon) for name in [
        "find_categorical_columns", "find_numerical_columns", "is_dataset_preprocessed", "is_dataset_missing",
        "get_dataset_missing_columns", "is_dataset_numeric", "get_dataset_non_numeric_columns"]},
}


@pytest.mark.parametrize("case", [c for c in COLUMNS if not c.startswith("no-")])
@pytest.mark.parametrize("name", TABLE_CALLS)
def test_every_table_of_a_form_answers_as_its_plain_table(name, case):
    call, view = TABLE_CALLS[name]
    wrong = []
    for form_name, table, ref in numpy_pairs(*COLUMNS[case]):
        before = canon(table)
        got, want = outcome(call, table, view), outcome(call, ref, view)
        if got != want:
            wrong.append((form_name, got, want))
        if canon(table) != before:
            wrong.append((form_name, "changed the caller's table"))
    assert wrong == []


# ---------------------------------------------------------------- what the forms mended

@pytest.mark.parametrize("make", [
    lambda: np.array([b"north", b"south", b"north"]),
    lambda: np.array(["north", "south", "north"]),
    lambda: pd.Series(["north", "south", "north"], dtype="string"),
], ids=["S", "U", "string"])
def test_texts_of_every_form_are_char_str(make):
    # 'S' bytes were each taken for a missing-value marker, with the word "missing"
    assert moskin.numpy_whatis(make(), MARKERS) == ([], "char_str")


def test_bytes_that_are_no_text_are_refused_with_what_to_pass():
    with pytest.raises(ValueError, match=r"numpy bytes column \(dtype S1\).*numpy.char.decode"):
        moskin.numpy_whatis(np.array([b"\xff", b"a"]), MARKERS)


def with_gaps(*values, gap=None):
    """An object column of these values, `gap` where a value is None."""
    out = np.empty(len(values), dtype=object)
    out[:] = [gap if v is None else v for v in values]
    return out


FLAGS = [True, None, False, True, True, False]
LABELS = [1, 2, None, 2, 1, 1] * 5


@pytest.mark.parametrize("call, values", [
    (lambda x: moskin.numpy_floatstr2float(x, MARKERS), ["1.5", None, "x", "2"]),
    (lambda x: moskin.numpy_isintstr(x, MARKERS), ["1", None, "2"]),
    (moskin.numpy_isintstr, ["1", None, "2"]),
    (FCplus.getClasses, ["b", None, "a", "b"]),
    (FCplus.getClasses, FLAGS),
    (FCplus.is_column_categorical, LABELS),
    (moskin.DatasetS.GetTargetType, FLAGS),
    (moskin.DatasetS.GetTargetType, LABELS),
    (FC.is_categorical, LABELS),
    (FC.is_constant, [True, None, True]),
    (FC.is_non_negative, [2, None, -1]),
    (lambda x: moskin.convert_float32(x, True), FLAGS),
], ids=["floatstr2float", "isintstr", "isintstr-no-markers", "getClasses", "getClasses-flags",
        "is_column_categorical", "GetTargetType-flags", "GetTargetType-labels", "is_categorical", "is_constant",
        "is_non_negative", "convert_float32"])
@pytest.mark.parametrize("gap", [None, pd.NA, pd.NaT], ids=["None", "pd.NA", "NaT"])
def test_missing_values_other_than_nan_read_as_nan(call, values, gap):
    # each raised TypeError (boolean value of NA is ambiguous, a comparison with None), or
    # counted None as a class of its own
    got = outcome(call, with_gaps(*values, gap=gap))
    assert got[0] == "ok" and got == outcome(call, with_gaps(*values, gap=np.nan))


COUNTING = [FC.is_categorical, FC.is_constant, FC.is_lt80pc_unique_int, FC.is_categorical_mult_cats,
            FC.is_not_categorical, FCplus.is_num_column_categorical, FCplus.is_column_constant,
            moskin.DatasetS.GetTargetType]


@pytest.mark.parametrize("call", COUNTING, ids=lambda f: f.__qualname__)
@pytest.mark.parametrize("rows", [[0, 1, 2, 0], [0, 0, 1, 2]], ids=["gap-second", "gap-last"])
def test_timestamps_with_a_gap_of_any_kind_are_not_counted(call, rows):
    """NaT beside Timestamps in an object column read as NaN does, as None and pd.NA do:
    numpy cannot order them and re-raises its TypeError. numpy used to order NaT there
    without an error but without an order (NaT compares false with everything), so that
    a count depended on the rows' order: [d0, NaT, d1, d0] * 10 gave 23 distinct values."""
    days = [pd.Timestamp("2021-01-01"), None, pd.Timestamp("2021-01-02")]
    values = [days[r] for r in rows] * 10
    expected = outcome(call, with_gaps(*values, gap=np.nan))
    assert expected[:2] == ("raises", "TypeError")
    for gap in (None, pd.NA, pd.NaT):
        assert outcome(call, with_gaps(*values, gap=gap)) == expected


@pytest.mark.parametrize("call, answer", [
    (FC.is_categorical, True), (FC.is_constant, False), (FC.is_lt80pc_unique_int, True),
    (FCplus.is_num_column_categorical, True), (moskin.DatasetS.GetTargetType, "classification"),
], ids=lambda v: getattr(v, "__qualname__", str(v)))
def test_timestamps_with_a_gap_count_as_datetime64(call, answer):
    # what the README says to pass instead: NaT counts as one value there, as NaN does
    # among floats
    days = pd.to_datetime(["2021-01-01", None, "2021-01-02", "2021-01-01"] * 10)
    column = np.array(days, dtype=object)
    assert call(pd.to_datetime(column).to_numpy()) == answer
    assert call(pd.Series(pd.to_datetime(column))) == answer


@pytest.mark.parametrize("y, expected", [
    (np.array(["b", None, "a", "b", pd.NA], dtype=object), [("b", 2.0), ("a", 1.0)]),
    (np.array([2, None, 1, 2, pd.NaT], dtype=object), [(2, 2.0), (1, 1.0)]),
], ids=["texts", "numbers"])
def test_get_classes_leaves_out_every_missing_value(y, expected):
    # None made a class of its own, (None, 1.0), and pd.NA raised
    assert FCplus.getClasses(y) == expected


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("container", [np.asarray, pd.Series], ids=["numpy", "Series"])
def test_date_categories_are_nanosecond_counts_in_every_unit(unit, container):
    stamps = pd.to_datetime(pd.Series(["2021-01-03", "2021-01-01", None, "2021-01-01"]))
    column = container(stamps.astype(f"datetime64[{unit}]"))
    before = state(column)
    # what pandas 2's parse gives: datetime64[ns] lists its dates as counts of nanoseconds
    expected = [[1609459200 * 10**9, 1609632000 * 10**9]]
    assert moskin.numpy_get_categories(column, [0], MARKERS) == expected
    words = moskin.numpy_whatis(column, list(MARKERS), return_stats_flag=True)
    assert words[1] == "date_datetime" and words[2]["unique_values"].dtype == "datetime64[ns]"
    assert state(column) == before


def test_dates_nanoseconds_cannot_count_keep_their_unit():
    column = np.array(["1500-01-01", "3000-01-01", "3000-01-01"], dtype="datetime64[s]")
    got = moskin.numpy_whatis(column, MARKERS, return_stats_flag=True)
    assert got[1] == "date_datetime"
    assert got[2]["unique_values"].tolist() == column[:2].tolist()  # no wrap-around


@pytest.mark.parametrize("column_of_frame", [
    lambda df: df["c"].array,
    lambda df: df["c"],
], ids=["pandas-array", "Series"])
def test_the_text_rewrite_leaves_a_frame_as_it_was(column_of_frame):
    df = pd.DataFrame({"c": pd.Series(["a", np.nan, 1.5, 3.0], dtype=object)})
    got = moskin.numpy_column_float2str(column_of_frame(df), False)
    assert list(got) == ["a", "?", "1.5", "3"]
    assert df["c"].tolist()[0] == "a" and math.isnan(df["c"].tolist()[1]) and df["c"].tolist()[2:] == [1.5, 3.0]


def test_a_numpy_column_is_still_rewritten_in_place():
    X = np.array(["a", np.nan, 1.5], dtype=object)
    assert moskin.numpy_column_float2str(X, False) is X and X.tolist() == ["a", "?", "1.5"]


# ---------------------------------------------------------------- the errors kept

@pytest.mark.parametrize("call, column, error", [
    # no rows: the marker search reads the first row, the categorical share divides by the rows
    (lambda x: moskin.numpy_compute_missing_indicator(x, MARKERS), pd.array([], dtype="Int64"), IndexError),
    (lambda x: moskin.get_unique_values(x, exclusion_list=MARKERS), np.array([], dtype="U1"), IndexError),
    (moskin.DatasetS.GetTargetType, pd.Series([], dtype="boolean"), ZeroDivisionError),
    (FC.is_categorical, np.array([], dtype="S1"), ZeroDivisionError),
    # numpy cannot order texts beside the NaN that stands for a missing text
    (FC.is_categorical, pd.Series(["a", None, "b"], dtype="string"), TypeError),
    (moskin.DatasetS.GetTargetType, np.array(["a", pd.NA, "b"], dtype=object), TypeError),
    # nor None or pd.NA beside numbers: get_unique_values reports it as its other failures
    (moskin.get_unique_values, np.array([1, None, 2], dtype=object), Exception),
    (moskin.get_unique_values, np.array([1, pd.NA, 2], dtype=object), Exception),
    (lambda x: moskin.numpy_whatis(x, ["?"]), np.array([1, None, 2], dtype=object), Exception),
    (lambda x: FCplus.check_statistics(pd.DataFrame({0: x}), 2, 1, 0, 4, 3, [1]), np.array([1, None], dtype=object),
     TypeError),
], ids=["indicator-no-rows", "unique-no-rows", "target-no-rows", "categorical-no-rows",
        "categorical-texts-with-gap", "target-texts-with-gap", "unique-None", "unique-NA", "whatis-None",
        "statistics-None"])
def test_errors_the_plain_form_gives_are_kept(call, column, error):
    with pytest.raises(error) as info:
        call(column)
    if error is Exception:
        assert type(info.value) is Exception


# ---------------------------------------------------------------- a Series on any index

def cut_from_a_frame(values, index):
    """A column as a frame filtered, split or re-indexed hands it out."""
    df = pd.DataFrame({"x": values, "id": index}).set_index("id")
    return df["x"]


@pytest.mark.parametrize("index", [[12, 11, 10, 13], [3, 2, 1, 0], ["d", "c", "b", "a"]],
                         ids=["lacks-0", "reversed", "texts"])
def test_a_series_cut_from_a_frame_is_read_by_position(index):
    # cell i was read by its label i: a KeyError, or silently another row
    x = cut_from_a_frame(["1.5", "?", "x", "2"], index)
    values = x.to_numpy()
    assert moskin.numpy_whatis(x, list(MARKERS)) == moskin.numpy_whatis(values, list(MARKERS))
    # "x", one text among numbers, is taken for a marker; the classes in the order of the rows
    assert FCplus.getClasses(x) == FCplus.getClasses(values) == [("1.5", 1.0), ("2", 1.0)]
    floats = moskin.numpy_floatstr2float(x, MARKERS)
    assert floats.index.tolist() == index and floats.name == "x"
    np.testing.assert_array_equal(floats.to_numpy(), moskin.numpy_floatstr2float(values, MARKERS))
    mask, masks, found = moskin.numpy_compute_missing_indicator(x, MARKERS, stop_at_one_missing_value_flag=True)
    assert mask is masks[0] and list(mask) == [False, True, False, False]
    assert found == ["?"]


@pytest.mark.parametrize("call", [
    moskin.numpy_flatten_column, moskin.numpy_remove_second_dim, moskin.numpy_stavro, moskin.convert_float32,
    lambda x: moskin.numpy_replace_values(x, -1, []), lambda x: moskin.numpy_select_columns(x, [0])[0],
], ids=["flatten", "remove_second_dim", "stavro", "float32", "replace_values", "select_columns"])
def test_what_comes_back_as_it_was_given_is_the_callers_series(call):
    x = cut_from_a_frame([3, 1, 2], [12, 11, 10])
    assert call(x) is x


def test_the_statistics_of_a_series_keep_its_index():
    x = cut_from_a_frame(pd.array([1, None, 1], dtype="Int64"), [12, 11, 10])
    mask = moskin.numpy_whatis(x, list(MARKERS), return_stats_flag=True)[2]["missing_mask"]
    assert mask.index.tolist() == [12, 11, 10] and mask.tolist() == [False, True, False]


@pytest.mark.parametrize("call", [
    lambda x: moskin.numpy_isin(x, MARKERS),
    lambda x: moskin.numpy_compute_missing_indicator(x, MARKERS),
    lambda x: moskin.get_unique_values(x, exclusion_list=MARKERS),
    moskin.numpy_flatten_column,
], ids=["numpy_isin", "numpy_compute_missing_indicator", "get_unique_values", "numpy_flatten_column"])
@pytest.mark.parametrize("dtype", ["float64", "object", "Int64"])
def test_a_series_of_no_rows_raises_numpys_index_error(call, dtype):
    # the first cell was looked up by its label 0: KeyError
    got = outcome(call, pd.Series([], dtype=dtype))
    assert got[:2] == ("raises", "IndexError") and got == outcome(call, np.array([], dtype=float))


@pytest.mark.parametrize("make", [
    lambda v: pd.Series(v, dtype=object), lambda v: cut_from_a_frame(v, [5, 4, 3, 2]),
    lambda v: pd.Series(v, dtype="string"),
], ids=["object", "object-on-index", "string"])
def test_texts_with_a_gap_give_the_text_of_nan_as_an_array_does(make):
    # pandas 3's astype(str) leaves a Series' gap missing, where numpy writes "nan"
    values = ["b", None, "a", "b"]
    column = make(values)
    array = with_gaps(*values, gap=np.nan)
    texts = moskin.numpy_column_float2str(column)
    assert texts.tolist() == array.astype(str).tolist() == ["b", "nan", "a", "b"]
    assert texts.index.equals(column.index)
    assert moskin.get_unique_values(column).tolist() == moskin.get_unique_values(array).tolist() == ["a", "b", "nan"]


def test_dates_with_a_gap_give_the_text_of_nat_on_every_release():
    column = pd.Series(pd.to_datetime(["2021-01-01", None]))
    assert moskin.numpy_column_float2str(column).tolist() == ["2021-01-01", "NaT"]


# ---------------------------------------------------------------- a frame where an array is taken

TABLE_ONLY = {
    "numpy_get_categories": lambda X: moskin.numpy_get_categories(X, [0, 1], MARKERS),
    "get_constant_column_indices_missingvalues": lambda X: moskin.get_constant_column_indices_missingvalues(X, MARKERS),
    "numpy_select_columns": lambda X: moskin.numpy_select_columns(X, [1, 0]),
    "quessel": lambda X: moskin.quessel(X, [1, 0]),
    "numpy_replace_values": lambda X: moskin.numpy_replace_values(X, -1, MARKERS),
    **{f"FCplus.{name}": getattr(FCplus, name) for name in [
        "find_categorical_columns", "find_numerical_columns", "is_dataset_preprocessed", "is_dataset_missing",
        "get_dataset_missing_columns", "is_dataset_numeric", "get_dataset_non_numeric_columns"]},
}


@pytest.mark.parametrize("name", TABLE_ONLY)
def test_a_frame_is_refused_by_name_where_a_numpy_table_is_taken(name):
    # pandas raised InvalidIndexError: (slice(None, None, None), 0)
    df = pd.DataFrame({"a": ["x", "?", "y"], "b": [1.0, 2.0, np.nan]})
    with pytest.raises(TypeError, match=rf"^{re.escape(name)} takes a numpy array; a pandas DataFrame was given: "
                                        r"pass its values, for instance df.to_numpy\(\)$"):
        TABLE_ONLY[name](df)
    assert outcome(TABLE_ONLY[name], df.to_numpy())[0] == "ok"  # what it says to pass is taken


@pytest.mark.parametrize("call", [FCplus.is_column_categorical, FCplus.is_column_string, FCplus.getClasses,
                                  lambda X: moskin.numpy_whatis(X, list(MARKERS))],
                         ids=["is_column_categorical", "is_column_string", "getClasses", "numpy_whatis"])
def test_a_frame_is_refused_by_name_where_one_column_is_taken(call):
    df = pd.DataFrame({0: ["x", "?", "y"]})
    with pytest.raises(TypeError, match=r"^numpy_whatis takes one column, a one-dimensional array; a pandas "
                                        r"DataFrame was given: pass one of its columns, for instance "
                                        r"df\[name\].to_numpy\(\)$"):
        call(df)


def test_a_frame_keeps_the_roads_that_never_index_it():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    assert moskin.numpy_select_columns(df, None)[0] is df
    assert moskin.numpy_replace_values(df, -1, []) is df
    assert canon(moskin.quessel(df)) == canon(df)
    assert moskin.numpy_get_categories(df, [], MARKERS) == []
    assert FCplus.get_dataset_missing_columns(pd.DataFrame(index=[0, 1])) == []


@pytest.mark.parametrize("call, column", [
    (FC.is_latitude, np.array([45.0, 50.5])),
    (lambda x: FC.is_latitude(x, "lat"), np.array([45.0, 50.5])),
    (lambda x: FCplus.is_column_longitude(x, "long"), pd.array([45.0, 50.5], dtype="Float64")),
    (FC.is_longitude, pd.Index([45.0, 50.5], name="long")),
    (FC.is_distance, np.array([1.5, 2.5])),
    (FC.is_epoch, np.array([1, 2])),
], ids=["latitude", "latitude-named", "longitude-pandas-array", "longitude-Index", "distance", "epoch"])
def test_the_name_predicates_refuse_a_column_without_a_name_by_name(call, column):
    # "'numpy.ndarray' object has no attribute 'name'" (or 'sample')
    with pytest.raises(AttributeError, match=r"^is_\w+ takes a pandas Series \(it reads the column's name.*\); "
                                             r"a .* was given: pass one, for instance pd.Series\(X, name=name\)$"):
        call(column)


def test_the_name_predicates_still_read_an_index_by_its_name():
    assert FC.is_distance(pd.Index([1.5, 2.5], name="distance")) is True
    assert FC.is_epoch(pd.Index([1, 2], dtype="int64", name="start_date")) is True
