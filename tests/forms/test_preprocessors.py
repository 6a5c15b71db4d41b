"""The column preprocessors and the ordinal encoder over the column forms users hand in.

Each entry point runs on every form of tests/column_forms.py, as a one-column array
(numpy forms) or a one-column frame (pandas forms), and must give what the same values
give in the plain form: an object array with NaN as its missing value for the object
forms, the plain column of column_forms for the others. The caller's input is never
changed.
"""
import math

import numpy as np
import pandas as pd
import pytest

from tests.column_forms import canon, forms, outcome, plain
from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder
from fenrix_libs.transformers.exportable import (
    AllPassPreprocessingTransformer,
    CompressStrings,
    FloatStr2Float,
    NumpyReplaceMissingValues,
    heblin,
    stavro,
)

VALUES = {
    "int": [3, None, 1, 3],
    "float": [1.5, -2.0, None, 0.25],
    "bool": [True, None, False, True],
    "text": ["1.5", "a b", None, "?"],
}


def cases():
    """(kind, values, form name) for every form, with and without a gap, of 1 and 0 rows."""
    out = []
    for kind, values in VALUES.items():
        full = [v for v in values if v is not None]
        for label, vals in (("gap", values), ("full", full), ("one-row", full[:1]), ("no-row", [])):
            for name in forms(kind, vals):
                if "[str]" in name and int(pd.__version__.split(".")[0]) < 3:
                    continue  # pandas 2 reads "str" as numpy's str, None as the text "None": no gap
                out.append(pytest.param(kind, vals, name, id=f"{kind}-{label}-{name}"))
    return out


CASES = cases()


def as_table(column, like):
    """A column as the two-dimensional input of a preprocessor: numpy columns as (n, 1)
    arrays, pandas ones as the one-column frame they come from."""
    if isinstance(like, (pd.Series, pd.Index)) or isinstance(like, pd.api.extensions.ExtensionArray):
        return pd.Series(column).to_frame("c")
    return np.asarray(column).reshape(-1, 1)


def form_and_plain(kind, values, name):
    """The form as a table, and the same values in the plain form."""
    column = forms(kind, values)[name]
    if name.startswith("object-"):
        counterpart = np.array([np.nan if v is None else v for v in values] or [], dtype=object)
    else:
        counterpart = plain(kind, values)
    return as_table(column, column), as_table(counterpart, column)


def kinds(value):
    """canon with each array's dtype as its kind ("i", "f", "O"): a form keeps its own
    width and sign (uint16, float32) where the plain form has another."""
    if isinstance(value, tuple) and value and value[0] == "ndarray":
        return ("ndarray", np.dtype(value[1]).kind.replace("u", "i"), value[2], kinds(value[3]))
    if isinstance(value, (list, tuple)):
        return type(value)(kinds(v) for v in value)
    return value


def missing_as_one(value):
    """canon with every missing value read as one mark."""
    if isinstance(value, (list, tuple)):
        return type(value)(missing_as_one(v) for v in value)
    return "missing" if value in ("NaN", "None", "<NA>", "NaT") else value


def answers_alike(call, kind, values, name, same=kinds):
    X, P = form_and_plain(kind, values, name)
    before = canon(X)
    got, want = outcome(call, X), outcome(call, P)
    assert canon(X) == before, "the caller's input was changed"
    assert same(got) == same(want)
    return got


PREPROCESSORS = [
    pytest.param(lambda X: heblin().fit_transform(X), id="heblin"),
    pytest.param(lambda X: stavro().fit_transform(X), id="stavro"),
    pytest.param(lambda X: FloatStr2Float(["float_str"]).fit_transform(X), id="FloatStr2Float"),
    pytest.param(lambda X: FloatStr2Float(["char_str"]).fit_transform(X), id="FloatStr2Float-other-column"),
    pytest.param(lambda X: FloatStr2Float(["float_str"], ["1.5", "?"]).transform(X), id="FloatStr2Float-markers"),
    pytest.param(lambda X: CompressStrings("string", ["char_str"], [["?"]]).fit_transform(X), id="CompressStrings"),
    pytest.param(lambda X: CompressStrings("hash", ["char_str"], [["?"]]).fit_transform(X), id="CompressStrings-hash"),
    pytest.param(lambda X: NumpyReplaceMissingValues(["?", np.nan]).fit(X).transform(X),
                 id="NumpyReplaceMissingValues"),
]


@pytest.mark.parametrize("call", PREPROCESSORS)
@pytest.mark.parametrize("kind, values, name", CASES)
def test_preprocessors_answer_each_form_as_the_plain_one(call, kind, values, name):
    answers_alike(call, kind, values, name)


@pytest.mark.parametrize("kind, values, name", CASES)
def test_replacement_keeps_a_missing_cell_no_reference_names(kind, values, name):
    """Without a null reference a missing cell keeps its own value, None and pd.NA
    included; every other cell is replaced or kept as in the plain form."""
    # -1 wraps around into an unsigned column on every numpy, in the plain column as in any other
    call = lambda X: NumpyReplaceMissingValues(["?", "1.5", 3], filling_values=-1).transform(X)  # noqa: E731
    got = answers_alike(call, kind, values, name, same=lambda v: missing_as_one(kinds(v)))
    X, _ = form_and_plain(kind, values, name)
    if got[0] == "ok" and None in values and X.dtype == object:
        gap = values.index(None)
        assert call(X)[gap, 0] is X[gap, 0]


@pytest.mark.parametrize("kind, values, name", [c for c in CASES if "no-row" not in c.id])
def test_pass_through_gives_the_callers_object(kind, values, name):
    X, _ = form_and_plain(kind, values, name)
    call = AllPassPreprocessingTransformer().fit_transform
    if isinstance(X, pd.DataFrame):
        with pytest.raises(AttributeError, match=r"AllPassPreprocessingTransformer.transform takes a numpy array; "
                                                 r"a pandas DataFrame was given: .*df.to_numpy\(\)"):
            call(X)
    else:
        assert call(X) is X


@pytest.mark.parametrize("kind, values, name", [c for c in CASES if c.values[2].startswith("object-")])
def test_plain_object_columns_come_back_as_themselves(kind, values, name):
    """A plain object array (NaN its missing value) is handed on as it is: the switches
    that return their input return the very object."""
    _, P = form_and_plain(kind, values, name)
    if len(P):
        for member in (heblin(), stavro()):
            assert member.fit(P).transform(P) is P


MEMBERS = {
    "heblin": heblin, "stavro": stavro, "AllPassPreprocessingTransformer": AllPassPreprocessingTransformer,
    "CompressStrings": lambda: CompressStrings("string", ["char_str", "float_num"], [["?"], []]),
    "FloatStr2Float": lambda: FloatStr2Float(["char_str", "float_num"]),
    "NumpyReplaceMissingValues": lambda: NumpyReplaceMissingValues(["?"]),
}


@pytest.mark.parametrize("name", MEMBERS)
def test_a_frame_is_refused_by_name_with_what_to_pass(name):
    # "'DataFrame' object has no attribute 'reshape'", met building the debug line
    df = pd.DataFrame({"c": ["a b", "?"], "n": [1.5, np.nan]})
    before = canon(df)
    member = MEMBERS[name]().fit(df)  # fit only validates: it takes a frame, as it always did
    with pytest.raises(AttributeError, match=rf"^{name}.transform takes a numpy array; a pandas DataFrame was "
                                             r"given: pass its values, for instance df.to_numpy\(\)$"):
        member.transform(df)
    assert canon(df) == before
    MEMBERS[name]().transform(df.to_numpy())  # what it says to pass is taken


def test_the_boolean_operator_passes_the_refusal_on():
    from fenrix_libs.pelko import stavro as operator
    df = pd.DataFrame({"a": [True, False]})
    impl = operator._stavroImpl(activate_flag=True).fit(df)
    with pytest.raises(AttributeError, match=r"^stavro.transform takes a numpy array; .*df.to_numpy\(\)$"):
        impl.transform(df)


def test_floats_parsed_from_every_form_of_missing_value():
    """The float column holds floats and NaN, never pd.NA or None."""
    X = np.array([["1.5"], [pd.NA], [None], [pd.NaT], ["2"]], dtype=object)
    Y = FloatStr2Float(["float_str"]).transform(X)
    assert Y[:, 0].tolist()[::4] == [1.5, 2.0]
    assert all(isinstance(v, float) and math.isnan(v) for v in Y[1:4, 0])


@pytest.mark.parametrize("member", [
    lambda: FloatStr2Float(["float_str"]),
    lambda: CompressStrings("string", ["char_str"], [["?"]]),
    lambda: NumpyReplaceMissingValues(["?"]),
], ids=["FloatStr2Float", "CompressStrings", "NumpyReplaceMissingValues"])
def test_bytes_that_are_no_utf8_are_refused_by_name(member):
    X = np.array([[b"caf\xe9"], [b"ok"]], dtype="S4")
    with pytest.raises(ValueError, match=r"numpy bytes column \(dtype S4\).*numpy.char.decode"):
        member().transform(X)


# ---------------------------------------------------------------- the ordinal encoder

def encoder_cases():
    # None is scikit-learn's category of its own, not a missing value: its own table
    return [c for c in CASES if c.values[2] != "object-None" and "no-row" not in c.id]


@pytest.mark.parametrize("kind, values, name", encoder_cases())
def test_encoder_fit_transform_answers_each_form_as_the_plain_one(kind, values, name):
    answers_alike(lambda X: FastOrdinalEncoder().fit_transform(X), kind, values, name)


@pytest.mark.parametrize("kind, values, name", encoder_cases())
def test_encoder_fitted_on_the_plain_form_transforms_each_form(kind, values, name):
    X, P = form_and_plain(kind, values, name)
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(P)
    before = canon(X)
    if name == "numpy-S":
        # numpy's bytes are scikit-learn's own form, encoded as bytes: fitted on texts, they are named
        with pytest.raises(TypeError, match=r"column 0 is a numpy bytes column \(dtype \|S3\).*numpy.char.decode"):
            enc.transform(X)
        assert canon(X) == before
        np.testing.assert_array_equal(enc.transform(np.char.decode(X, "utf-8")), enc.transform(P))
    else:
        np.testing.assert_array_equal(enc.transform(X), enc.transform(P))
    fitted = FastOrdinalEncoder().fit(X)
    np.testing.assert_array_equal(fitted.transform(X), enc.transform(P))
    assert canon(X) == before


@pytest.mark.parametrize("missing", [pd.NA, pd.NaT, np.datetime64("NaT", "ns")], ids=["pd.NA", "pd.NaT", "np.NaT"])
def test_encoder_reads_missing_values_of_pandas_as_nan(missing):
    X = np.array([["b", 1.5], [missing, missing], ["a", 1.5]], dtype=object)
    P = np.array([["b", 1.5], [np.nan, np.nan], ["a", 1.5]], dtype=object)
    enc = FastOrdinalEncoder().fit(X)
    assert [c.tolist()[:-1] for c in enc.categories_] == [["a", "b"], [1.5]]
    assert all(isinstance(c[-1], float) and np.isnan(c[-1]) for c in enc.categories_)
    np.testing.assert_array_equal(enc.transform(X), [[1, 0], [np.nan, np.nan], [0, 0]])
    np.testing.assert_array_equal(FastOrdinalEncoder().fit_transform(X), FastOrdinalEncoder().fit_transform(P))
    assert X[1, 0] is missing
