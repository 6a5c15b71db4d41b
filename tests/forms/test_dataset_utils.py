"""The data-set utilities over the column forms users hand in.

Targets and columns come in each form of tests/column_forms.py (object arrays with None or
pd.NA, nullable and pyarrow Series and their `to_numpy()`, numpy 'U' and 'S' texts, frames
of nullable and pyarrow columns) and must be answered as the same values in the plain form
are: the same row positions, the same masks, the same limits. What a function cuts from
its arguments (hold-out parts, samples, rows by target) is cut from what the caller passed,
at those positions; what remove_outliers writes into the caller's frame keeps the caller's
dtypes. Nothing else of the caller's arrays or frames changes.
"""

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import cublane, pithar, trennik
from tests.column_forms import (assert_unchanged, canon, forms, frozen, is_indexed, on_index, outcome, pa, plain,
                                quietly)

ROWS = 12
# Targets of twelve rows: two classes of six, and the same with a gap.
TARGETS = {
    "int": [1, 2] * 6,
    "int-gap": [1, 2] * 5 + [None, 2],
    "float": [0.5, 2.5] * 6,
    "float-gap": [0.5, 2.5] * 5 + [None, 2.5],
    "bool": [True, False] * 6,
    "bool-gap": [True, False] * 5 + [None, False],
    "text": ["a", "b"] * 6,
    "text-gap": ["a", "b"] * 5 + [None, "b"],
}
REFERENCE = {"int": [1], "float": [0.5], "bool": [True], "text": ["a"]}
X = np.arange(ROWS * 2).reshape(ROWS, 2)


def kind_of(case):
    return case.split("-")[0]


def target_forms(case):
    """Every other form of the target, with the plain form it answers as (a Series answers
    as a Series of the plain values). An object array without a gap is plain already."""
    values = TARGETS[case]
    gap = None in values
    expected = plain(kind_of(case), values)
    out = {}
    for name, y in forms(kind_of(case), values).items():
        if name.startswith("object-") and not gap:
            continue
        if gap and not pd.isna(pd.Series(y)).any():
            continue  # pandas 2 reads None as the text "None" into its "str" dtype: no gap there
        # a Series on another index answers as its values on 0..n-1 (its rows are cut by position)
        index = None if is_indexed(name) else getattr(y, "index", None)
        out[name] = (y, pd.Series(expected, index=index, name=y.name) if isinstance(y, pd.Series) else expected)
    return out


CASES = [(case, form) for case in TARGETS for form in target_forms(case)]
CASE_IDS = [f"{case}:{form}" for case, form in CASES]




def cut(y, positions):
    """The rows of y at the positions, as the splitters cut them."""
    if y is None or positions is None:
        return None
    return y.iloc[list(positions)] if isinstance(y, (pd.Series, pd.DataFrame)) else y[list(positions)]




# ---------------------------------------------------------------- cuts at positions

def holdout(y):
    return trennik.make_holdout_split(x=X, y=y, learning_type="classification", test_size=0.25,
                                      return_only_holdout=False)


def holdout_regression(y):
    return trennik.make_holdout_split(x=X, y=y, learning_type="regression", test_size=0.25)


def sample(y):
    return pithar.sample(X, y, test_size=0.5)


def sample_rows(y):
    return pithar.numpy_sample_rows(X, y, 4, "classification")


def split_on_target(y):
    return trennik.numpy_split_on_target_values(y, X, REFERENCE[CUT_KIND[0]], return_indices=True)


def remove_missing_targets(y):
    return trennik.numpy_remove_missing_target_rows(y, X)


CUT_KIND = [None]  # the reference values split_on_target takes, set per case

# Each call, with the places of its row positions and of the y parts they cut.
CUTS = {
    "make_holdout_split": (holdout, {4: 2, 5: 3}),
    "make_holdout_split-regression": (holdout_regression, {2: 1}),
    "sample": (sample, {2: 1}),
    "numpy_sample_rows": (sample_rows, {2: 1}),
    "numpy_split_on_target_values": (split_on_target, {4: 1, 5: 3}),
    "numpy_remove_missing_target_rows": (remove_missing_targets, {2: 1, 5: 4}),
}


def answer(call, places, y):
    """What a call answers, its y parts replaced by the rows of y at their positions
    (checked to be exactly those rows), so that forms compare by what they choose."""
    got = quietly(call, y)
    if got[0] != "ok":
        return got
    parts = list(call(y)) if not isinstance(call(y), np.ndarray) else [call(y)]
    for where, part in places.items():
        if parts[part] is not None:  # None: no row to cut
            assert canon(parts[part]) == canon(cut(y, parts[where])), "a part is not the caller's rows"
            parts[part] = "rows of y"
    return canon(parts)


@pytest.mark.parametrize("name", list(CUTS))
@pytest.mark.parametrize(("case", "form"), CASES, ids=CASE_IDS)
def test_targets_are_cut_where_the_plain_target_is(name, case, form):
    call, places = CUTS[name]
    CUT_KIND[0] = kind_of(case)
    y, expected_from = target_forms(case)[form]
    before = frozen(y)
    assert answer(call, places, y) == answer(call, places, expected_from)
    assert_unchanged(before, y)


def test_a_text_target_with_a_gap_keeps_the_stratification_error():
    """Stratification sorts the labels, and a missing label among texts cannot be
    ordered: the same TypeError for every form as for the plain one."""
    for y, _ in target_forms("text-gap").values():
        with pytest.raises(TypeError, match="'<' not supported between instances of 'float' and 'str'"):
            holdout(y)


@pytest.mark.parametrize("rows", [0, 1], ids=["0 rows", "1 row"])
@pytest.mark.parametrize("name", ["make_holdout_split", "sample", "numpy_split_on_target_values",
                                  "numpy_remove_missing_target_rows"])
def test_no_row_and_one_row(name, rows):
    call, places = CUTS[name]
    CUT_KIND[0] = "int"
    for form, (y, expected_from) in target_forms("int-gap").items():
        y, expected_from = y[:rows], expected_from[:rows]
        assert answer(call, places, y) == answer(call, places, expected_from), form


# ---------------------------------------------------------------- masks and positions

@pytest.mark.parametrize("output_type", ["list", "int", "bool"])
@pytest.mark.parametrize("invert", [False, True], ids=["reference", "non-reference"])
@pytest.mark.parametrize(("case", "form"), CASES, ids=CASE_IDS)
def test_ref_values_indicator_marks_the_rows_of_the_plain_target(case, form, invert, output_type):
    y, expected_from = target_forms(case)[form]
    refs = REFERENCE[kind_of(case)]
    got = outcome(trennik.ref_values_indicator, y, refs, invert, output_type)
    assert got == outcome(trennik.ref_values_indicator, expected_from, refs, invert, output_type)
    assert got[0] == "ok"


@pytest.mark.parametrize("output_type", ["list", "int", "bool"])
@pytest.mark.parametrize(("case", "form"), CASES, ids=CASE_IDS)
def test_missing_values_indicator_marks_the_gaps_of_the_plain_target(case, form, output_type):
    y, expected_from = target_forms(case)[form]
    got = outcome(trennik.missing_values_indicator, y, None, False, output_type)
    # a Series' mask comes on its index
    index = y.index if is_indexed(form) else None
    assert got == outcome(lambda *a: on_index(trennik.missing_values_indicator(*a), index) if index is not None
                          else trennik.missing_values_indicator(*a), expected_from, None, False, output_type)


def test_bytes_targets_match_text_references():
    y = np.array([b"a", b"b", b"a"])
    assert trennik.ref_values_indicator(y, ["a"]) == [0, 2]
    assert trennik.numpy_split_on_target_values(y, ref_values={"b"}, return_indices=True)[2:] == ([1], [0, 2])
    assert trennik.missing_values_indicator(np.array([b"?", b"x"])) == [0]


def test_a_frame_target_is_read_column_by_column():
    frame = pd.DataFrame({"a": pd.array([1, None, 2], dtype="Int64"),
                          "b": pd.Series(pd.array(["x", None, "?"], dtype="string"))})
    plain_frame = pd.DataFrame({"a": [1.0, np.nan, 2.0], "b": np.array(["x", np.nan, "?"], dtype=object)})
    before = frozen(frame)
    for args in [(["x", 2],), (["x"], True, "bool")]:
        assert trennik.ref_values_indicator(frame, *args) == trennik.ref_values_indicator(plain_frame, *args)
    assert trennik.ref_values_indicator(frame, ["x"]) == [0] and trennik.ref_values_indicator(frame, [2]) == [2]
    assert canon(trennik.missing_values_indicator(frame, output_type="bool")) == canon(
        trennik.missing_values_indicator(plain_frame, output_type="bool"))
    assert_unchanged(before, frame)


def test_the_type_error_of_ref_values_indicator_stays_for_other_containers():
    for y in ([1, 2], pd.array([1, 2], dtype="Int64")):
        with pytest.raises(ValueError, match="y is not of type: pd.DataFrame or np.array. y type: "):
            trennik.ref_values_indicator(y, [1])


# ---------------------------------------------------------------- outliers

NUMBERS = [1.0, 2.0, 2.0, 3.0, 3.0, 3.0, 4.0, 4.0, 5.0, 60.0, None, 2.0]
NUMERIC_DTYPES = ["Int64", "Int32", "Float64", "Float32"] + (
    ["int64[pyarrow]", "double[pyarrow]", "float[pyarrow]"] if pa else [])


def plain_column(series):
    """The plain numpy column of a nullable or pyarrow Series: its numpy dtype, float64
    for integers with a gap, NaN where a value is missing."""
    dtype = series.dtype.numpy_dtype
    if series.isna().any() and dtype.kind in "iu":
        dtype = np.dtype("float64")
    return pd.Series(series.to_numpy(dtype=dtype, na_value=np.nan), index=series.index, name=series.name)


def numbers(dtype, values=NUMBERS):
    if dtype.startswith(("Int", "int")):
        values = [None if v is None else int(v) for v in values]
    return pd.Series(pd.array(values, dtype=dtype), name="v")


@pytest.mark.parametrize("adjusted", [True, False], ids=["adjusted", "plain limits"])
@pytest.mark.parametrize("container", ["Series", "frame"])
@pytest.mark.parametrize("dtype", NUMERIC_DTYPES)
def test_limits_are_those_of_the_plain_values(dtype, container, adjusted):
    column = numbers(dtype)
    data, plain_data = column, plain_column(column)
    if container == "frame":
        data, plain_data = column.to_frame(), plain_data.to_frame()
    before = frozen(data)
    assert canon(cublane.calculate_IQR(data)) == canon(cublane.calculate_IQR(plain_data))
    assert canon(cublane.calculate_boundaries(data, IQR_adjusted=adjusted)) == canon(
        cublane.calculate_boundaries(plain_data, IQR_adjusted=adjusted))
    assert_unchanged(before, data)


def outlier_frame(dtype):
    return pd.DataFrame({"v": numbers(dtype), "w": numbers(dtype, [v and 10 - v for v in NUMBERS]),
                         "t": ["x"] * ROWS}).set_axis(range(100, 100 + ROWS))


def plain_frame(frame):
    return frame.assign(**{c: plain_column(frame[c]) for c in ("v", "w")})


@pytest.mark.filterwarnings("ignore:The inplace keyword in DataFrame.drop")
@pytest.mark.parametrize("replace_with_nan", [True, False], ids=["blanked", "removed"])
@pytest.mark.parametrize("dtype", NUMERIC_DTYPES)
def test_outliers_of_nullable_and_pyarrow_columns_are_those_of_their_plain_columns(dtype, replace_with_nan):
    data = outlier_frame(dtype)
    dtypes = [str(d) for d in data.dtypes]
    expected = cublane.remove_outliers(plain_frame(data), ["v", "w", "t"], replace_with_nan=replace_with_nan)
    out = cublane.remove_outliers(data, ["v", "w", "t"], replace_with_nan=replace_with_nan)
    assert out is data
    assert [str(d) for d in out.dtypes] == dtypes  # the caller's dtypes
    assert canon(plain_frame(out)) == canon(expected)
    # 60 is blanked or its row removed; the gap is never an outlier
    assert out["v"].isna().sum() == (2 if replace_with_nan else 1)
    assert (109 in out.index) == replace_with_nan


@pytest.mark.parametrize(("dtype", "examined"), [
    ("Int64", True), ("Float64", True), ("Int8", False), ("UInt16", False), ("boolean", False), ("string", False),
] + ([("int64[pyarrow]", True), ("uint8[pyarrow]", False), ("string[pyarrow]", False)] if pa else []))
def test_the_columns_examined_are_those_whose_plain_dtype_is_numeric(dtype, examined):
    values = {"boolean": [True, False, True], "string": ["1", "2", "3"],
              "string[pyarrow]": ["1", "2", "3"]}.get(dtype, [1, 2, 3])
    data = pd.DataFrame({"v": pd.array(values, dtype=dtype)})
    if examined:
        assert cublane.remove_outliers(data, ["v"]) is data
    else:
        with pytest.raises(ValueError, match="Numerical columns names are missing."):
            cublane.remove_outliers(data, ["v"])


# ---------------------------------------------------------------- data as frames of any dtype

def x_frames():
    """The data as a frame of each nullable and pyarrow number dtype, with a gap."""
    values = [None if k == 3 else k for k in range(ROWS)]
    return {name: pd.DataFrame({"a": column, "b": column}) for name, column in forms("int", values).items()
            if name.startswith("Series[")}


@pytest.mark.parametrize("call", [
    lambda x, y: trennik.make_holdout_split(x=x, y=y, learning_type="classification", test_size=0.25),
    lambda x, y: pithar.sample(x, y, test_size=0.5),
], ids=["make_holdout_split", "sample"])
@pytest.mark.parametrize("form", list(x_frames()))
def test_frames_are_cut_as_they_come(call, form):
    x = x_frames()[form]
    y = plain("int", TARGETS["int"])
    before = frozen(x)
    part, _, positions = call(x, y)
    assert [str(d) for d in part.dtypes] == [str(d) for d in x.dtypes]
    assert canon(part) == canon(x.iloc[positions])
    assert list(positions) == list(call(X, y)[2])  # the rows the plain data gives
    assert_unchanged(before, x)


@pytest.mark.parametrize("rows", [0, 1], ids=["0 rows", "1 row"])
@pytest.mark.parametrize("dtype", NUMERIC_DTYPES)
def test_limits_of_no_row_and_one_row(dtype, rows):
    column = numbers(dtype)[:rows]
    for data, plain_data in [(column, plain_column(column)), (column.to_frame(), plain_column(column).to_frame())]:
        assert quietly(cublane.calculate_boundaries, data) == quietly(cublane.calculate_boundaries, plain_data)


@pytest.mark.parametrize("dtype", ["Int64", "Float64"])
def test_a_label_shared_by_two_nullable_columns_is_blanked_as_its_plain_columns(dtype):
    data = pd.concat([numbers(dtype), numbers(dtype)], axis=1)
    expected = cublane.remove_outliers(pd.concat([plain_column(numbers(dtype))] * 2, axis=1), ["v"])
    out = cublane.remove_outliers(data, ["v"])
    assert canon(out.astype("float64")) == canon(expected)
