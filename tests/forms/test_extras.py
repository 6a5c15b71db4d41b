"""The extra transforms and the transformer base over the column forms users hand in.

Each class of velquist, and the column joins of MorvaneTransformer, runs on a table whose
columns come in one form of tests/column_forms.py (a frame of nullable or pyarrow columns,
what its `to_numpy()` gives, object arrays with None or pd.NA, numpy 'U' and 'S' texts, the
dtypes `df.dtypes` gives) and must answer as it answers for the same values in the plain
form: a float64 array with NaN for numbers with a gap, int64 without, texts in object
arrays. A frame answers as the plain frame does (its labels name the results). The
caller's array or frame stays as it was.
"""

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.morvane.transforms.velquist import (NXOR, ClusterDBSCAN, Frequency, GroupByMax,
                                                     GroupByMean, GroupByMedian, GroupByMin, GroupByStd,
                                                     ImputerWrapper, IsolationForestAnomaly, StringLabeler,
                                                     ToValues)
from fenrix_libs.morvane.transforms.yarvik import MorvaneTransformer
from tests import column_forms
from tests.column_forms import (assert_unchanged, canon, forms, frozen, is_indexed, kind_of,
                                outcome, pa, plain, plain_column, plain_table)

# A key column and a value column of eight rows, with and without a gap.
VALUES = {
    "int": ([1, 1, 2, 2, 3, 3, 3, 1], [10, 20, 5, 7, 9, 4, 4, 6]),
    "int-gap": ([1, 1, 2, None, 3, 3, 3, 1], [10, None, 5, 7, 9, 4, 4, 6]),
    "float": ([0.5, 0.5, 2.0, 2.0, 3.5, 3.5, 3.5, 0.5], [1.25, 2.5, 0.5, 7.0, 9.0, 4.0, 4.5, 6.0]),
    "float-gap": ([0.5, 0.5, 2.0, None, 3.5, 3.5, 3.5, 0.5], [1.25, None, 0.5, 7.0, 9.0, 4.0, 4.5, 6.0]),
}
LABELS = ["a", "b"]


def table_forms(case, rows=slice(None)):
    """Every other form of the two columns, by name, with the plain form it answers as:
    frames of the pandas dtypes (as the frame of their plain columns), and, where the
    rows hold a gap, what their `to_numpy()` gives and object arrays with None and pd.NA
    (as the plain array). An object array without a gap is plain already, and left out."""
    a, b = VALUES[case]
    fa, fb = forms(kind_of(case), a), forms(kind_of(case), b)
    gap = any(v is None for v in a[rows] + b[rows])
    out = {}
    for name in fa:
        if name.startswith("Series["):
            df = pd.DataFrame({"a": fa[name], "b": fb[name]}).iloc[rows]
            out[f"frame{name[6:]}"] = (df, pd.DataFrame({c: plain_column(df[c]) for c in LABELS}))
            if gap:
                out[f"frame{name[6:]}.to_numpy()"] = (df.to_numpy(), plain_table(VALUES, case, rows))
        elif is_indexed(name):
            # the plain columns of a frame cut from a larger one: as on the rows 0..n-1
            df = pd.DataFrame({"a": fa[name], "b": fb[name]}).iloc[rows]
            out[f"frame{name[6:]}"] = (df, df.reset_index(drop=True))
        elif name.startswith("object-") and gap:
            out[name] = (np.column_stack([fa[name], fb[name]])[rows], plain_table(VALUES, case, rows))
    return out


CASES = [(case, form) for case in VALUES for form in table_forms(case)]
CASE_IDS = [f"{case}:{form}" for case, form in CASES]


# What each class answers for a table: its fitted state and its transform of the same
# table (a failure of either is part of the answer).
def fitted(cls, *attrs):
    def run(X):
        t = cls().fit(X)
        # a numpy scalar as the host's number, so that a float32 NaN compares as NaN
        state = [getattr(t, a) for a in attrs]
        return [v.item() if isinstance(v, np.generic) else v for v in state], outcome(t.transform, X)
    run.__name__ = cls.__name__
    return run


def frequency(X):
    t = Frequency().fit(X)
    return t.hsh_, outcome(t.transform, X)


def isolation_forest(X):
    return IsolationForestAnomaly().fit(X).transform(X)


def imputer(X):
    t = ImputerWrapper().fit(X, None)
    out = t.transform(X)
    return [str(d) for d in t.dtypes_], out, [str(d) for d in out.dtypes]


def to_values(X):
    return ToValues().transform(X)


ENTRY_POINTS = [frequency] + [fitted(cls, "aggs") for cls in (GroupByMean, GroupByStd, GroupByMedian,
                                                                GroupByMin, GroupByMax)] + [
    fitted(NXOR, "m1", "m2"), fitted(ClusterDBSCAN), isolation_forest]
FRAME_ENTRY_POINTS = [imputer, to_values]


def quietly(call, *args):
    # a gap makes numpy's mean and scikit-learn's scaler warn alike in both forms
    return column_forms.quietly(call, *args, category=RuntimeWarning)


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(("case", "form"), CASES, ids=CASE_IDS)
def test_table_forms_answer_as_the_plain_table(entry, case, form):
    X, expected_from = table_forms(case)[form]
    before = frozen(X)
    assert quietly(entry, X) == quietly(entry, expected_from)
    assert_unchanged(before, X)


@pytest.mark.parametrize("entry", FRAME_ENTRY_POINTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("case", list(VALUES))
def test_frames_answer_as_the_plain_frame(entry, case):
    for form, (X, expected_from) in table_forms(case).items():
        if not isinstance(X, pd.DataFrame):
            continue
        before = frozen(X)
        assert quietly(entry, X) == quietly(entry, expected_from), form
        assert_unchanged(before, X)


@pytest.mark.parametrize("rows", [slice(0, 0), slice(0, 1)], ids=["0 rows", "1 row"])
@pytest.mark.parametrize("entry", [frequency, fitted(GroupByStd, "aggs"), fitted(GroupByMedian, "aggs"),
                                   fitted(NXOR, "m1", "m2")], ids=lambda f: f.__name__)
@pytest.mark.parametrize("case", ["int-gap", "float-gap"])
def test_no_row_and_one_row(entry, case, rows):
    for form, (X, expected_from) in table_forms(case, rows).items():
        assert quietly(entry, X) == quietly(entry, expected_from), form


def test_imputer_wrapper_fills_an_int64_frame_with_a_gap_as_float64():
    df = pd.DataFrame({"a": pd.array([1, None, 4], dtype="Int64"), "b": [1.0, 2.0, 3.0]}, index=[5, 6, 7])
    t = ImputerWrapper().fit(df, None)
    out = t.transform(df)
    assert out["a"].tolist() == [1.0, 2.5, 4.0] and [str(d) for d in out.dtypes] == ["float64", "float64"]
    # without a gap the column is int64 again, as for an int64 frame
    whole = pd.DataFrame({"a": pd.array([1, 2, 4], dtype="Int64")})
    assert str(ImputerWrapper().fit(whole, None).transform(whole)["a"].dtype) == "int64"


# ---------------------------------------------------------------- group-by of numbers in object arrays

@pytest.mark.parametrize("cls", [GroupByStd, GroupByMedian], ids=lambda c: c.__name__)
def test_std_and_median_aggregate_an_object_array_of_numbers(cls):
    """What to_numpy() gives of a frame of Int64 columns without a gap: an object array
    of ints, which pandas aggregates once read as numbers."""
    frame = pd.DataFrame({"a": pd.array([1, 1, 2], dtype="Int64"), "b": pd.array([10, 20, 5], dtype="Int64")})
    X = frame.to_numpy()
    assert X.dtype == object
    t = cls().fit(X)
    expected = cls().fit(X.astype(np.int64))
    assert t.aggs.tolist() == pytest.approx(expected.aggs.tolist(), nan_ok=True)
    assert t.aggs.index.tolist() == [1, 2] and t.aggs.name == 1
    assert t.transform(X).tolist() == pytest.approx(expected.transform(X.astype(np.int64)).tolist(), nan_ok=True)


@pytest.mark.parametrize("cls", [GroupByStd, GroupByMedian], ids=lambda c: c.__name__)
def test_std_and_median_still_leave_texts_out(cls):
    X = np.array([[1, "x"], [1, "y"]], dtype=object)
    with pytest.raises(KeyError):
        cls().fit(X)


# ---------------------------------------------------------------- StringLabeler

TEXTS = ["x", "y", "x", "x", "y", "y", "x", "y"]
DATES = [f"2021-0{k}-1{k}" for k in range(1, 9)]
NUMBERS = [1, 2, 3, 4, 5, 6, 7, 8]
NAMES = ["t", "d", "n"]


def labeled(X, dtypes):
    lab = StringLabeler().fit(X, None, col_names=NAMES, col_dtypes=dtypes)
    out = lab.transform(X)
    return (lab.string_feats_, lab.string_categorical_feats_, lab.string_datetime_feats_, lab.label_maps_,
            lab.new_column_names_, [str(d) for d in lab.new_column_dtypes_], out)


def labeler_plain(texts=TEXTS, numbers=NUMBERS):
    df = pd.DataFrame({"t": plain("text", texts), "d": plain("text", DATES), "n": plain("int", numbers)})
    return df.to_numpy(), list(df.dtypes)


def labeler_forms(texts=TEXTS, numbers=NUMBERS):
    """The three columns as frames of each text and number dtype (given with the frame's
    own dtypes, as objects and as texts), their to_numpy(), and object arrays with None
    and pd.NA; numpy 'U' and 'S' tables of the texts alone."""
    ft, fd, fn = forms("text", texts), forms("text", DATES), forms("int", numbers)
    out = {}
    for name in (n for n in ft if n.startswith("Series[")):
        numeric = fn["Series[int64[pyarrow]]" if "pyarrow" in name else "Series[Int64]"]
        df = pd.DataFrame({"t": ft[name], "d": fd[name], "n": numeric})
        out[f"frame{name[6:]}"] = (df, list(df.dtypes))
        out[f"frame{name[6:]}-texts"] = (df, [str(d) for d in df.dtypes])
        out[f"frame{name[6:]}.to_numpy()"] = (df.to_numpy(), list(df.dtypes))
    for name in ("object-None", "object-pd.NA"):
        out[name] = (np.column_stack([ft[name], fd[name], fn[name]]), labeler_plain(texts, numbers)[1])
    return out


def text_only_forms():
    both = np.column_stack([TEXTS, DATES])
    return {"numpy-U": both, "numpy-S": np.char.encode(both)}


@pytest.mark.parametrize("form", list(labeler_forms()))
def test_string_labeler_answers_as_the_plain_table(form):
    X, dtypes = labeler_forms()[form]
    before = frozen(X)
    got = outcome(labeled, X, dtypes)
    assert got == outcome(labeled, *labeler_plain())
    assert got[1][:3] == [[0, 1], [0], [1]]  # the texts are labelled, the dates epochs
    assert_unchanged(before, X)


@pytest.mark.parametrize("form", list(text_only_forms()))
def test_string_labeler_reads_numpy_texts_as_texts(form):
    X = text_only_forms()[form]
    expected = np.column_stack([TEXTS, DATES]).astype(object)

    def run(X):
        lab = StringLabeler().fit(X, None, col_names=NAMES[:2], col_dtypes=[np.dtype(object)] * 2)
        return lab.label_maps_, lab.transform(X)
    assert outcome(run, X) == outcome(run, expected)


def test_string_labeler_casts_a_nullable_column_with_a_gap_as_its_plain_column():
    numbers = [1, None, 3, 4, 5, 6, 7, 8]
    frame = pd.DataFrame({"t": TEXTS, "d": DATES, "n": pd.array(numbers, dtype="Int64")})
    got = labeled(frame.to_numpy(), list(frame.dtypes))
    assert got[5] == ["int16", "int64", "float64"]
    assert np.isnan(got[6][1, 2]) and got[6][2, 2] == 3.0
    assert outcome(labeled, frame.to_numpy(), list(frame.dtypes)) == outcome(labeled, *labeler_plain(numbers=numbers))


def holds_a_gap(X):
    return bool(pd.isna(pd.DataFrame(X).iloc[:, 0]).any())


# pandas 2 reads None as the text "None" into its "str" dtype: no gap there
GAP_FORMS = [name for name, (X, _) in labeler_forms(texts=["x", None] * 4).items() if holds_a_gap(X)]


@pytest.mark.parametrize("form", ["plain"] + GAP_FORMS)
def test_a_missing_text_keeps_the_categorical_tests_type_error(form):
    """The categorical test sorts a column's values, and a missing value among texts cannot
    be ordered: its TypeError reaches the caller unchanged, the same for every form."""
    texts = ["x", None] * 4
    X, dtypes = labeler_plain(texts) if form == "plain" else labeler_forms(texts=texts)[form]
    with pytest.raises(TypeError, match="'<' not supported between instances of 'float' and 'str'"):
        labeled(X, dtypes)


def test_label_lookups_read_numpy_and_pandas_texts():
    assert StringLabeler.get_label_map(np.array(["b", "a", "b"])) == {"b": 0, "a": 1}
    assert StringLabeler.get_label_map(np.array([b"b", b"a"])) == {"b": 0, "a": 1}
    texts = pd.Series(pd.array(["b", None, "a"], dtype="string"))
    assert StringLabeler.get_labels(texts, {"a": 0, "b": 1}).tolist() == [1, -1, 0]
    assert StringLabeler().get_epochs_from_datetime(np.array([b"1970-01-02"])).tolist() == [86400 * 10**9]


# ---------------------------------------------------------------- a frame to the array classes

@pytest.mark.parametrize("form", ["Int64", "Float64"] + (["double[pyarrow]"] if pa else []))
def test_nxor_reads_a_frame_of_nullable_numbers_as_its_plain_values(form):
    frame = pd.DataFrame({"a": pd.array([1, 2, None, 5], dtype=form), "b": pd.array([2, 4, 6, 8], dtype=form)})
    t = NXOR().fit(frame)
    plain_values = frame.astype("float64").to_numpy()
    assert outcome(lambda: (t.m1, t.m2, t.transform(frame))) == outcome(
        lambda: (np.nan, 5.0, NXOR().fit(plain_values).transform(plain_values)))


# ---------------------------------------------------------------- MorvaneTransformer's column joins

BLOCK = np.array([[1.5], [2.5]])
JOIN_FORMS = {
    "numpy-U": np.array([["a"], ["b"]]),
    "numpy-S": np.array([[b"a"], [b"b"]]),
    "object-pd.NA": np.array([[1], [pd.NA]], dtype=object),
    "frame[Int64]": pd.DataFrame({"a": pd.array([1, None], dtype="Int64")}),
}


@pytest.mark.parametrize("form", list(JOIN_FORMS))
def test_new_columns_join_by_numpys_own_promotion(form):
    """The joins convert nothing beforehand: every form joins as numpy joins it (texts
    with numbers give texts), and with no new column X itself comes back."""
    X = JOIN_FORMS[form]
    before = frozen(X)
    expected = np.concatenate((X, np.concatenate([BLOCK], axis=1)), axis=1)
    assert canon(MorvaneTransformer.safe_computed_columns([BLOCK], X, False)) == canon(expected)
    assert canon(MorvaneTransformer.safe_concat_columns([X], BLOCK)) == canon(np.concatenate([X], axis=1))
    assert MorvaneTransformer.safe_computed_columns([], X, False) is X
    assert_unchanged(before, X)


# ---------------------------------------------------------------- texts as keys and values

KEYS = ["b", "a", "b", "c", "a", "b"]
WORDS = ["x", "y", "z", "x", "w", "v"]


def text_table_forms():
    """Two text columns as frames of each string dtype, and as numpy 'U' and 'S' tables."""
    fk, fw = forms("text", KEYS), forms("text", WORDS)
    out = {name[7:-1]: pd.DataFrame({"a": fk[name], "b": fw[name]}) for name in fk if name.startswith("Series[")}
    out["numpy-U"] = np.column_stack([KEYS, WORDS])
    out["numpy-S"] = np.char.encode(out["numpy-U"])
    return out


def text_answer(X):
    frequency_fit = Frequency().fit(X)
    maximum = GroupByMax().fit(X)
    return frequency_fit.hsh_, frequency_fit.transform(X), maximum.aggs, maximum.transform(X)


@pytest.mark.parametrize("form", list(text_table_forms()))
def test_text_keys_and_values_answer_as_object_texts(form):
    X = text_table_forms()[form]
    before = frozen(X)
    plain_texts = np.column_stack([KEYS, WORDS]).astype(object)
    expected_from = pd.DataFrame(plain_texts, columns=LABELS) if isinstance(X, pd.DataFrame) else plain_texts
    got = outcome(text_answer, X)
    assert got == outcome(text_answer, expected_from)
    assert got[1][0][2] == ["a", "b", "c"]  # the keys are texts, not bytes
    assert_unchanged(before, X)
