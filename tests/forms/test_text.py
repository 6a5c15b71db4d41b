"""The text cleaning, the text column detector, the TF-IDF and text transformers
and the exported text graph, over the forms a text column comes in.

A text column comes as texts in object arrays (NaN, None or pd.NA for a gap), in
pandas' string dtypes (`string`, pandas 3's `str`, pyarrow's) as a Series, a
pandas array or what `to_numpy()` hands out, and as numpy 'U' and 'S' arrays; a
table as a two-dimensional array of any of those or as a DataFrame. Each form
gives what the same values give in the plain form the routines were written for,
object texts with NaN for a gap (or the same error). A call leaves what it was
given as it was, except where it writes by design into a numpy array: the text
transformer cleans its text columns where they stand and custom_unique sorts its
argument; such an array then holds what the plain form holds after the call. A
pandas column or frame is never written.
"""
import copy
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

from fenrix_libs.onnx_converters.transformers import plovet
from fenrix_libs.transformers import brellik
from fenrix_libs.transformers.brellik import SmallDataTextDetector, TextTransformer, TfIdfTransformer
from tests import onnx_chain
from tests.column_forms import canon, forms, plain

SUBJECTS = ["the waiter", "our guide", "the old hotel", "this phone", "the driver", "the museum shop",
            "their kitchen", "the night train", "a neighbour", "the support team"]
ADJECTIVES = ["friendly", "slow", "wonderful", "noisy", "cheap", "clean", "crowded", "quiet", "late", "helpful"]
TAILS = ["after a long wait", "on a rainy monday", "for the whole week", "near the station", "every single time"]
N = 40


def reviews(n, seed):
    """n short ASCII reviews of five to eight words."""
    rng = np.random.default_rng(seed)
    return [f"{rng.choice(SUBJECTS)} was {rng.choice(ADJECTIVES)} {rng.choice(TAILS)}" for _ in range(n)]


FULL = reviews(N, 0)
GAPPED = [None if i % 7 == 3 else v for i, v in enumerate(FULL)]
# characters outside ASCII, which the cleaning drops (and numpy 'S' cannot hold as ASCII)
ACCENTED = [None if i % 9 == 4 else v.replace("a", "à", 1) + (" — naïve" if i % 2 else "")
            for i, v in enumerate(FULL)]
VALUES = {"no gap": FULL, "gaps": GAPPED, "accents": ACCENTED}
ROWS = {"all": slice(None), "one": slice(0, 1), "none": slice(0, 0)}


@pytest.fixture(autouse=True)
def quiet():
    # pandas' date guessing on texts that are no dates, the SVD on tiny inputs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# ---------------------------------------------------------------- forms, plain forms, comparisons

def read(a):
    """The plain values of a numpy form: texts as str, every missing cell as NaN, in an object array."""
    cells = [v.decode() if isinstance(v, bytes) else np.nan if not isinstance(v, str) and pd.isna(v) else v
             for v in a.ravel().tolist()]
    out = np.empty(len(cells), dtype=object)
    out[:] = cells
    return out.reshape(a.shape)


def object_table(*columns):
    X = np.empty((len(columns[0]), len(columns)), dtype=object)
    for j, c in enumerate(columns):
        X[:, j] = c
    return X


def text_forms(values, containers=("numpy", "series")):
    """forms() of the texts; pandas 2 takes the dtype "str" for numpy's, which holds a gap as
    the text "None": those forms hold other values and are left out there."""
    out = forms("text", values, containers)
    if pd.__version__ < "3" and None in values:
        out = {name: x for name, x in out.items() if "[str]" not in name}
    return out


def column_cases(containers):
    """(form, plain form) of every form of every values' rows, with ids."""
    out = []
    for vid, values in VALUES.items():
        for rid, rows in ROWS.items():
            chosen = values[rows]
            for name, x in text_forms(chosen, containers).items():
                out.append(pytest.param(x, plain("text", chosen), id=f"{name}-{vid}-{rid}"))
    return out


def table_cases():
    """(table, plain table) of every form: a float column and the texts twice, the second
    reversed, in an object array or a DataFrame (a pandas column); numpy 'U' and 'S'
    texts as a table of the two text columns alone."""
    out = []
    for vid, values in VALUES.items():
        for rid, rows in ROWS.items():
            chosen = values[rows]
            score = np.arange(len(chosen)) / 4
            texts, again = plain("text", chosen), plain("text", chosen[::-1])
            backwards = text_forms(chosen[::-1])
            frames = {"frame-default": pd.DataFrame({"score": score, "review": chosen, "again": chosen[::-1]}),
                      "frame-object": pd.DataFrame({"score": score, "review": texts, "again": again}, dtype=object)}
            for name, x in text_forms(chosen).items():
                if name in ("numpy-U", "numpy-S"):
                    table, reference = np.column_stack([x, backwards[name]]), object_table(texts, again)
                elif isinstance(x, pd.Series):
                    table = pd.DataFrame({"score": score, "review": x, "again": backwards[name]})
                    reference = object_table(score, texts, again)
                else:
                    table, reference = object_table(score, x, backwards[name]), object_table(score, texts, again)
                out.append(pytest.param(table, reference, id=f"{name}-{vid}-{rid}"))
            for name, frame in frames.items():
                # pandas takes a column of no rows for numbers: such a frame's values are floats
                reference = object_table(score, texts, again) if frame.to_numpy().dtype == object else frame.to_numpy()
                out.append(pytest.param(frame, reference, id=f"{name}-{vid}-{rid}"))
    return out


def outcome(call, x):
    """What a call gives: its result, or its exception's type and text. A frame handed back
    as it is answers by its values; a kept column holds the caller's own cells, so a
    result's None, pd.NA and NaT count as the NaN the plain form holds there."""
    try:
        result = call(x)
    except Exception as e:  # noqa: BLE001 - the failure is part of the answer
        return "raises", type(e).__name__, str(e)
    if result is x:  # handed back as it is: its values
        result = read(np.asarray(x.to_numpy(dtype=object) if isinstance(x, pd.DataFrame) else x, dtype=object))
    elif isinstance(result, np.ndarray) and result.dtype == object:
        result = read(result)
    return "ok", canon(result)


def same_answer(call, given, reference, writes=False):
    """`call` on the form and on its plain form: the same answer or error. The form is left
    as it was, or, where the call writes into a numpy array, holds what the plain form holds.
    Both are copied first: the cases are shared by every call of a table."""
    given, reference = copy.deepcopy(given), copy.deepcopy(reference)
    before, reference_before = copy.deepcopy(given), copy.deepcopy(reference)
    got, expected = outcome(call, given), outcome(call, reference)
    assert got == expected
    if isinstance(given, pd.DataFrame):
        pd.testing.assert_frame_equal(given, before)
    elif isinstance(given, (pd.Series, pd.Index)) or not isinstance(given, np.ndarray):
        assert str(given.dtype) == str(before.dtype) and canon(list(given)) == canon(list(before))
    elif not writes:
        assert given.dtype == before.dtype and canon(given) == canon(before)
    elif got[0] == "ok":
        assert given.dtype == before.dtype and canon(read(given)) == canon(reference)
    else:  # numpy's sort may stop half way in the plain form; the form holds its own cells
        assert canon(read(given)) in (canon(reference), canon(read(before)), canon(reference_before))


# ---------------------------------------------------------------- one column

def fitted_tfidf():
    X = object_table(FULL)
    return TfIdfTransformer(output_dim=3, text_columns=[0]).fit(X)


TFIDF = fitted_tfidf()

COLUMN_CALLS = {
    "replace_nan": (brellik.replace_nan, False),
    "custom_unique": (brellik.custom_unique, True),  # sorts its argument
    "_is_text": (lambda x: SmallDataTextDetector()._is_text(x, True), False),
    "_is_sentence": (lambda x: SmallDataTextDetector()._is_sentence(x, 3), False),
    "compute_num_words": (lambda x: SmallDataTextDetector().compute_num_words(x), False),
    "generate_feature": (lambda x: TFIDF.generate_feature(0, x), False),
}


@pytest.mark.parametrize("name", COLUMN_CALLS)
@pytest.mark.parametrize("column, reference", column_cases(("numpy", "series", "array")))
def test_a_column_answers_as_its_plain_form(name, column, reference):
    call, writes = COLUMN_CALLS[name]
    same_answer(call, column, reference, writes=writes)


@pytest.mark.parametrize("gap", [None, pd.NA, pd.NaT, np.datetime64("NaT", "ns"), np.float32("nan")],
                         ids=["None", "pd.NA", "NaT", "numpy-NaT", "float32-NaN"])
def test_custom_unique_keeps_the_callers_cells_sorted_as_nan_sorts(gap):
    # numbers with a gap sort; the caller's own gap object takes NaN's place
    aux = np.array([3, gap, 1, 3], dtype=object)
    reference = np.array([3, np.nan, 1, 3], dtype=object)
    assert brellik.custom_unique(aux).tolist() == brellik.custom_unique(reference).tolist()
    assert canon(read(aux)) == canon(reference) and any(v is gap for v in aux)


@pytest.mark.parametrize("make", [lambda s: s, lambda s: s.array, lambda s: s.to_frame()["review"]],
                         ids=["Series", "pandas-array", "frame-column"])
def test_custom_unique_never_sorts_a_frames_column(make):
    frame = pd.DataFrame({"review": pd.array(["b", "c", "a", "b"], dtype=object)})
    counts = brellik.custom_unique(make(frame["review"]))
    assert counts.tolist() == [1, 2, 1] and frame["review"].tolist() == ["b", "c", "a", "b"]


@pytest.mark.parametrize("call", [brellik.custom_unique, brellik.replace_nan], ids=["custom_unique", "replace_nan"])
def test_a_frame_is_refused_naming_what_to_pass(call):
    frame = pd.DataFrame({"review": FULL[:3]})
    with pytest.raises(TypeError, match=re.escape("pass one of its columns, for instance df[name].to_numpy()")):
        call(frame)
    assert frame["review"].tolist() == FULL[:3]


@pytest.mark.parametrize("gap", [np.nan, None, pd.NA], ids=["NaN", "None", "pd.NA"])
def test_custom_unique_on_texts_with_a_gap_raises_the_sorts_error(gap):
    # texts and NaN cannot be ordered: the sort's own TypeError, whatever the gap
    aux = np.array(["b", gap, "a"], dtype=object)
    with pytest.raises(TypeError, match=re.escape("'<' not supported between instances of 'str' and 'float'")):
        brellik.custom_unique(aux)
    assert aux[1] is gap


@pytest.mark.parametrize("gap", [np.nan, None, pd.NA], ids=["NaN", "None", "pd.NA"])
def test_replace_unicode_of_a_missing_value_is_the_hosts_attribute_error(gap):
    with pytest.raises(AttributeError, match="has no attribute 'encode'"):
        brellik.replace_unicode(gap)


LONG = (FULL + GAPPED) * 150  # 12,000 rows: cleaned in batches and written back
LONG_TEXTS = (FULL + ["nan"]) * 300


@pytest.mark.parametrize("column, reference", [
    pytest.param(np.array(LONG, dtype=object), plain("text", LONG), id="object-None"),
    pytest.param(np.array([pd.NA if v is None else v for v in LONG], dtype=object), plain("text", LONG),
                 id="object-pd.NA"),
    pytest.param(np.array([v.encode() for v in LONG_TEXTS]), plain("text", LONG_TEXTS), id="numpy-S"),
])
def test_a_long_column_receives_the_cleaned_texts_as_the_plain_form_does(column, reference):
    got, expected = brellik.replace_nan(column), brellik.replace_nan(reference)
    assert canon(got) == canon(expected)
    assert canon(read(column)) == canon(reference)


# ---------------------------------------------------------------- tables

def fit_transform(make):
    def run(X):
        t = make()
        return t.fit(X).transform(X)
    return run


def transform_of_fitted(make):
    """A transformer fitted on the plain table of every row, then given the form."""
    def run(X):
        t = make()
        t.fit(object_table(np.arange(N) / 4, plain("text", GAPPED), plain("text", GAPPED[::-1])))
        return t.transform(X)
    return run


TABLE_CALLS = {
    "detect_string_type": (lambda X: SmallDataTextDetector().detect_string_type(X), False),
    "detect_sentence_type": (lambda X: SmallDataTextDetector().detect_sentence_type(X, 3), False),
    "detector.fit": (lambda X: SmallDataTextDetector().fit(X).text_columns, False),
    "replace_special_chars": (lambda X: TextTransformer({}).replace_special_chars(X), False),
    # the text transformer cleans its text columns where they stand
    "TextTransformer": (fit_transform(lambda: TextTransformer({"tf_idf": {"output_dim": 3}})), True),
    "TextTransformer-dropped": (fit_transform(lambda: TextTransformer(
        {"tf_idf": {"output_dim": 3}}, text_columns=[1], drop_columns=True)), True),
    "TextTransformer.transform": (transform_of_fitted(lambda: TextTransformer(
        {"tf_idf": {"output_dim": 3}}, text_columns=[1])), True),
    "TfIdfTransformer": (fit_transform(lambda: TfIdfTransformer(output_dim=3)), False),
    "TfIdfTransformer.transform": (transform_of_fitted(lambda: TfIdfTransformer(output_dim=3, text_columns=[1])),
                                   False),
}


@pytest.mark.parametrize("name", TABLE_CALLS)
@pytest.mark.parametrize("table, reference", table_cases())
def test_a_table_answers_as_its_plain_form(name, table, reference):
    call, writes = TABLE_CALLS[name]
    same_answer(call, table, reference, writes=writes)


def test_missing_texts_give_the_features_of_an_empty_text():
    # the features of a gap are those of "", never of the words "None" or "na"
    X = object_table(FULL + ["None", "na na", ""] * 3)
    t = TextTransformer({"tf_idf": {"output_dim": 50}}, text_columns=[0]).fit(X.copy())
    rows = object_table([np.nan, None, pd.NA, pd.NaT, "", "None", "<NA>"])
    out = t.transform(rows)
    assert out[:5, 0].tolist() == [""] * 5 and out[5:, 0].tolist() == ["None", "<NA>"]
    assert not out[:5, 1:].astype(float).any() and out[5:, 1:].astype(float).any(axis=1).all()


@pytest.mark.parametrize("cls, method", [(TextTransformer, "TextTransformer.transform"),
                                         (TfIdfTransformer, "TfIdfTransformer.transform")])
def test_transform_refuses_a_sparse_input_naming_the_method(cls, method):
    import scipy.sparse

    t = cls({"tf_idf": {"output_dim": 3}}, text_columns=[0]) if cls is TextTransformer else cls(3, text_columns=[0])
    t.fit(object_table(FULL))
    with pytest.raises(TypeError, match=re.escape(f"{method} takes a dense array")):
        t.transform(scipy.sparse.csr_matrix(np.ones((2, 1))))


# ---------------------------------------------------------------- the exported text graph

HEADERS = ["score", "review"]


@pytest.fixture(scope="module")
def exported():
    """A text transformer converted with skl2onnx's defaults right after fit, and its session."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = TextTransformer({"tf_idf": {"output_dim": 3}}, column_headers_list=list(HEADERS))
        t.fit(object_table(np.arange(N) / 4, plain("text", GAPPED)))
        model = onnx_chain.convert(t, [("score", DoubleTensorType([None, 1])), ("review", StringTensorType([None, 1]))])
    assert [i.name for i in model.graph.input] == HEADERS
    return t, onnx_chain.session(model, quiet=True)


def as_fed(x):
    """The texts fed to the graph as the README says: an object column with NaN for a
    gap (a pandas column's to_numpy(dtype=object, na_value=np.nan)); 'S' texts decoded."""
    if isinstance(x, (pd.Series, pd.Index)) or not isinstance(x, np.ndarray):
        return x.to_numpy(dtype=object, na_value=np.nan).reshape(-1, 1)
    if x.dtype.kind == "S":
        return np.char.decode(x, "utf-8").reshape(-1, 1)
    if x.dtype == object:
        x = np.where(pd.isna(x), np.nan, x)
    return x.reshape(-1, 1)


def run_graph(exported, score, review):
    t, session = exported
    outs = session.run(None, {"score": score.reshape(-1, 1), "review": review})
    return t, outs


def same_outputs(outs, expected):
    assert len(outs) == expected.shape[1]
    assert outs[0][:, 0].tolist() == expected[:, 0].astype(float).tolist()
    assert outs[1][:, 0].tolist() == expected[:, 1].tolist()
    for k, o in enumerate(outs[2:], start=2):
        np.testing.assert_allclose(o[:, 0], expected[:, k].astype(float), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("rows", [slice(None), slice(3, 4), slice(0, 1)], ids=["all", "one-gap", "one"])
@pytest.mark.parametrize("vid", ["gaps", "accents"])
@pytest.mark.parametrize("name", list(text_forms(GAPPED, ("numpy", "series", "array"))) + ["NaN"])
def test_the_graph_fed_as_the_readme_says_gives_the_transforms_features(exported, name, vid, rows):
    values = VALUES[vid][rows]
    column = plain("text", values) if name == "NaN" else text_forms(values, ("numpy", "series", "array"))[name]
    score = np.arange(len(values)) / 4
    t, outs = run_graph(exported, score, as_fed(column))
    same_outputs(outs, t.transform(object_table(score, plain("text", values))))


@pytest.mark.parametrize("form", ["numpy-U", "numpy-S"])
def test_the_graph_takes_numpy_texts_without_gaps(exported, form):
    column = forms("text", FULL)[form]
    score = np.arange(N) / 4
    t, outs = run_graph(exported, score, as_fed(column))
    same_outputs(outs, t.transform(object_table(score, plain("text", FULL))))


@pytest.mark.parametrize("gap, text", [(None, "None"), (pd.NA, "<NA>")], ids=["None", "pd.NA"])
def test_a_gap_fed_as_it_is_reaches_the_graph_as_its_text(exported, gap, text):
    # onnxruntime hands the graph str() of an object cell: the README says to feed NaN instead
    values = [gap if v is None else v for v in GAPPED]
    score = np.arange(N) / 4
    t, outs = run_graph(exported, score, object_table(values))
    same_outputs(outs, t.transform(object_table(score, [text if v is None else v for v in GAPPED])))


def test_numpy_bytes_fed_as_they_are_run_into_each_other(exported):
    # onnxruntime reads a full-width 'S' cell on into the next: the README says to decode them
    t, outs = run_graph(exported, np.zeros(2), np.array([[b"abc"], [b"de"]]))
    assert outs[1][:, 0].tolist() != ["abc", "de"]


def test_no_rows_are_refused_by_the_graph_as_by_the_transform(exported):
    t, session = exported
    with pytest.raises(ValueError):
        t.transform(object_table(np.zeros(0), np.zeros(0, dtype=object)))
    with pytest.raises(Exception, match="StringNormalizer"):
        session.run(None, {"score": np.zeros((0, 1)), "review": np.zeros((0, 1), dtype=object)})


def test_the_graphs_outputs_are_named_after_the_declared_inputs_and_headers(exported):
    t, session = exported
    t.transform(object_table(np.arange(N) / 4, plain("text", GAPPED)))  # writes the headers
    assert [o.name for o in session.get_outputs()] == [plovet.PREFIX + h for h in HEADERS] + t.column_headers_list[2:]
