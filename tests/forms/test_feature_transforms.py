"""The feature transforms and the feature selection over the column forms users hand in.

Each entry point of karvel runs on a table whose columns come in one form of
tests/column_forms.py (a frame of nullable or pyarrow columns, what its `to_numpy()`
gives, object arrays with None or pd.NA, the dtype texts `df.dtypes` gives) and must
answer as it answers for the same values in the plain form: a float64 array with NaN
for numbers with a gap, int64 without. The caller's array or frame stays as it was.
"""

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import MinMaxScaler
from sklearn.tree import DecisionTreeRegressor

from fenrix_libs.morvane.transforms.karvel import (FS3, NGor, QV1, QV2, TB2, UX1, UX2, UXM, UY1, VEXO,
                                                   DataUtils, MakeDFReady)
from tests import column_forms
from tests.column_forms import (assert_unchanged, canon, forms, frame_dtypes, frozen, is_indexed,
                                kind_of, outcome, plain, plain_column, plain_table)

# Two number columns of four rows, with and without a gap.
VALUES = {
    "int": ([4, 1, 9, 16], [2, 3, 5, 7]),
    "int-gap": ([4, None, 9, 16], [2, 3, None, 7]),
    "float": ([0.25, 1.5, 9.0, 2.0], [2.5, 3.0, 0.5, 7.0]),
    "float-gap": ([0.25, None, 9.0, 2.0], [2.5, 3.0, 0.5, None]),
}
Y = np.array([1.0, 2.0, 3.0, 5.0])


def table_forms(case, rows=slice(None)):
    """Every other form of the two columns, by name, with the plain form of the same
    values and the dtype texts a user passes with each: frames of the pandas dtypes
    (the plain frame, the frame's own texts), what their `to_numpy()` gives and object
    arrays with None and pd.NA (the plain array). Without a gap those arrays hold
    numbers alone, as an object array of numbers does: that is their plain form."""
    a, b = VALUES[case]
    fa, fb = forms(kind_of(case), a), forms(kind_of(case), b)
    gap = any(v is None for v in a[rows] + b[rows])
    array = plain_table(VALUES, case, rows) if gap else np.array(list(zip(a[rows], b[rows])), dtype=object).reshape(-1, 2)
    plain_texts = [str(plain_table(VALUES, case).dtype)] * 2
    out = {}
    for name in fa:
        if name.startswith("Series["):
            df = pd.DataFrame({"a": fa[name], "b": fb[name]}).iloc[rows]
            texts = [str(d) for d in df.dtypes]
            same = pd.DataFrame({"a": plain_column(df["a"]), "b": plain_column(df["b"])}, index=df.index)
            out[f"frame{name[6:]}"] = (df, texts, same)
            out[f"frame{name[6:]}.to_numpy()"] = (df.to_numpy(), texts, array)
        elif is_indexed(name):
            # the plain columns of a frame cut from a larger one: as on the rows 0..n-1
            df = pd.DataFrame({"a": fa[name], "b": fb[name]}).iloc[rows]
            out[f"frame{name[6:]}"] = (df, [str(d) for d in df.dtypes], df.reset_index(drop=True))
        elif name.startswith("object-"):
            out[name] = (np.column_stack([fa[name], fb[name]])[rows], plain_texts, array)
    return out


CASES = [(case, form) for case in VALUES for form in table_forms(case)]
CASE_IDS = [f"{case}:{form}" for case, form in CASES]


class Pairwise:
    """A pair estimator for TB2: the product of the two columns."""

    def fit(self, pair):
        return self

    def transform(self, first, second):
        return first.to_numpy() * second.to_numpy()


# What each entry point answers for a table and its dtype texts: the fitted
# choice, the result and the names of the new columns.
def ux1(X, texts):
    t = UX1(np.sqrt, None, ["numeric"]).fit(X, None, ["a", "b"], texts)
    return t.colids_, t.transform(X), t.new_column_names_


def ux2(X, texts):
    t = UX2(np.multiply, "product", ["numeric"], None, ["numeric"], None).fit(X, None, ["a", "b"], texts)
    return t.colid_pairs_, t.transform(X), t.new_column_names_


def uy1(X, texts):
    t = UY1(MinMaxScaler, "scaled", ["numeric"], None).fit(X, None, ["a", "b"], texts)
    return t.colids_, t.transform(X), t.new_column_names_


def ngor(X, texts):
    t = NGor(np.subtract, "minus", 2, [["numeric"], ["numeric"]], [[], []]).fit(X, None, ["a", "b"], texts)
    return t.candidates_, t.transform(X), t.new_column_names_


def uxm(X, texts):
    t = UXM(MinMaxScaler, None).fit(X, None, ["a", "b"], texts)
    return t.transform(X), t.new_column_names_


def tb2(X, texts):
    t = TB2(Pairwise, "pair", ["numeric"], None, ["numeric"], None).fit(X, None)
    return t.col_id_pairs_, t.transform(X)


def qv1(X, texts):
    t = QV1([1], 1, "regression").fit(X, Y)
    return t.cols_to_keep_final_, t.transform(X)


def qv2(X, texts):
    t = QV2([], 1, "regression", DecisionTreeRegressor).fit(X, Y)
    return t.cols_to_keep_final_, t.transform(X)


def fs3(X, texts):
    return FS3([0]).fit(X, None).transform(X)


def vexo(X, texts):
    t = VEXO([1.0, 0.0]).fit(X)
    return t.significant_columns, t.transform(X)


def all_feats_numeric(X, texts):
    return DataUtils.all_feats_numeric(X)


ENTRY_POINTS = [ux1, ux2, uy1, ngor, uxm, tb2, qv1, qv2, fs3, vexo, all_feats_numeric]


def quietly(call, *args):
    # numbers with a gap make scikit-learn's F-scores and sqrt of a gap warn alike in both forms
    return column_forms.quietly(call, *args, category=RuntimeWarning)


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(("case", "form"), CASES, ids=CASE_IDS)
def test_table_forms_answer_as_the_plain_table(entry, case, form):
    X, texts, same = table_forms(case)[form]
    if entry is vexo and isinstance(X, pd.DataFrame):
        pytest.skip("VEXO takes numpy arrays only (its TypeError is checked below)")
    before = frozen(X)
    expected = quietly(entry, same, [str(plain_table(VALUES, case).dtype)] * 2)
    assert quietly(entry, X, texts) == expected
    assert_unchanged(before, X)


@pytest.mark.parametrize("rows", [slice(0, 0), slice(0, 1)], ids=["0 rows", "1 row"])
@pytest.mark.parametrize("entry", [ux1, ux2, ngor, fs3, all_feats_numeric], ids=lambda f: f.__name__)
@pytest.mark.parametrize("case", ["int-gap", "float-gap"])
def test_no_row_and_one_row(entry, case, rows):
    for form, (X, texts, same) in table_forms(case, rows).items():
        expected = quietly(entry, same, [str(plain_table(VALUES, case).dtype)] * 2)
        assert quietly(entry, X, texts) == expected, form


# ---------------------------------------------------------------- dtype texts

DTYPE_CASES = [(kind, missing, text) for kind in ("int", "float") for missing in (False, True)
               for text in frame_dtypes(kind, missing)[0]]


@pytest.mark.parametrize("as_object", [False, True], ids=["text", "dtype object"])
@pytest.mark.parametrize(("kind", "missing", "text"), DTYPE_CASES,
                         ids=[f"{k}{'-gap' if m else ''}:{t}" for k, m, t in DTYPE_CASES])
@pytest.mark.parametrize("entry", [ux1, ux2, uy1, ngor], ids=lambda f: f.__name__)
def test_dtype_texts_of_a_frame_choose_the_columns_the_plain_texts_choose(entry, kind, missing, text, as_object):
    # the dtypes come as df.dtypes gives them; the array is the plain one
    plain_text = frame_dtypes(kind, missing)[1]
    X = plain_table(VALUES, "float")
    dtype = pd.api.types.pandas_dtype(text) if as_object else text
    got = quietly(entry, X, [dtype, dtype])
    assert got == quietly(entry, X, [plain_text, plain_text])
    assert got[1][0], "no column was chosen"


def test_an_object_array_without_none_or_na_keeps_its_road():
    # numbers in an object array with NaN alone are what they always were: numpy's
    # sqrt has no loop for them
    X = plain_table(VALUES, "float-gap").astype(object)
    with pytest.raises(TypeError):
        ux1(X, ["float64", "float64"])


# ---------------------------------------------------------------- frames

@pytest.mark.parametrize("method", ["fit", "transform"])
def test_vexo_keeps_its_type_error_for_a_frame(method):
    df = pd.DataFrame({"a": [1.0, 2.0, 4.0], "b": [2.0, 1.0, 0.5]})
    t = VEXO([1.0, 0.0]).fit(df.to_numpy()) if method == "transform" else VEXO([1.0, 0.0])
    with pytest.raises(TypeError, match=r"Insufficient parameter type X \(required: <class 'numpy.ndarray'>\)\."):
        getattr(t, method)(df)


@pytest.mark.parametrize("dtype", ["float64", "Float64"])
def test_ux1_transform_reads_a_frame_as_fit_does(dtype):
    # it raised a bare AssertionError, where the other transforms read the frame's values
    df = pd.DataFrame({"a": [1.0, 4.0], "b": [9.0, 16.0]}, index=[7, 3], dtype=dtype)
    before = frozen(df)
    t = UX1(np.sqrt, None, ["numeric"]).fit(df, None, ["a", "b"], [dtype] * 2)
    assert t.colids_ == [0, 1]
    expected = UX1(np.sqrt, None, ["numeric"]).fit(df.to_numpy(float), None, ["a", "b"], ["float64"] * 2)
    assert canon(t.transform(df)) == canon(expected.transform(df.to_numpy(float)))
    assert t.new_column_names_ == ["sqrt(a)", "sqrt(b)"]
    assert_unchanged(before, df)


def test_ux1_transform_keeps_its_assertion_for_other_containers():
    t = UX1(np.sqrt, None, ["numeric"]).fit(np.ones((2, 1)), None, ["a"], ["float64"])
    with pytest.raises(AssertionError):
        t.transform([[1.0], [4.0]])


def mixed_frame(form):
    """Numbers in one pandas dtype, a text column, flags: what MakeDFReady sorts."""
    return pd.DataFrame({
        "n": pd.array([1.5, None, 3.0], dtype=form),
        "t": ["x", "y", None],
        "m": pd.array([7, 8, None], dtype=form.replace("Float64", "Int64").replace("double", "int64")),
        "f": [True, False, True],
    }, index=[10, 11, 12])


MDR_FORMS = ["Float64", "double[pyarrow]"]


@pytest.mark.parametrize("form", MDR_FORMS)
def test_make_df_ready_keeps_nullable_and_pyarrow_numbers(form):
    df = mixed_frame(form)
    before = frozen(df)
    plain_df = pd.DataFrame({"n": [1.5, np.nan, 3.0], "t": np.array(["x", "y", np.nan], dtype=object),
                             "m": [7.0, 8.0, np.nan], "f": [True, False, True]}, index=[10, 11, 12])
    m = MakeDFReady().fit(df, None)
    assert m.numeric_colids_ == MakeDFReady().fit(plain_df, None).numeric_colids_ == [0, 2]
    out = m.transform(df)
    assert canon(out) == canon(plain_df[["n", "m"]])
    assert [str(d) for d in out.dtypes] == ["float64", "float64"]
    assert_unchanged(before, df)


def test_make_df_ready_keeps_int64_without_a_gap_as_int64():
    df = pd.DataFrame({"m": pd.array([1, 2], dtype="Int64"), "t": ["a", "b"]})
    out = MakeDFReady().fit(df, None).transform(df)
    assert out.dtypes.tolist() == [np.dtype("int64")]


@pytest.mark.parametrize("entry", [fs3, all_feats_numeric], ids=lambda f: f.__name__)
@pytest.mark.parametrize("form", ["numpy-U", "numpy-S"])
def test_numpy_texts_read_as_object_texts(entry, form):
    # columns of texts pass through the selection as the object texts they hold
    a, b = ["x", "yy", "zzz"], ["p", "q", "r"]
    X = np.column_stack([forms("text", a)[form], forms("text", b)[form]])
    before = frozen(X)
    assert outcome(entry, X, None) == outcome(entry, np.column_stack([plain("text", a), plain("text", b)]), None)
    assert_unchanged(before, X)
