"""TfIdfTransformer: options, per-column TF-IDF models, SVD reduction and the numeric fallback."""
import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.base import clone
from sklearn.decomposition import TruncatedSVD
from sklearn.feature_extraction.text import TfidfVectorizer

from fenrix_libs.transformers.brellik import TextTransformer, TfIdfTransformer

NUMBERS_WARNING = "Column containing only numbers, has been marked as text column"
EMPTY_WARNING = ("TF-IDF returned empty vocabulary error, this likely suggest that column is not "
                 "actually a text column or the column contains only stop words")


def one_column(values):
    return np.array(values, dtype=object).reshape(-1, 1)


def terms(v, repeat=2):
    """A column whose vocabulary holds exactly v terms, each in `repeat` rows."""
    return one_column([f"term{i:03d}" for i in range(v)] * repeat)


def is_fitted(svd):
    return hasattr(svd, "components_")


# ---------------------------------------------------------------- construction

def test_defaults():
    t = TfIdfTransformer()
    assert (t.output_dim, t.min_count, t.drop_columns, t.activate_flag) == (30, 3, False, True)
    assert t.column_headers_list == [] and t.text_columns is None
    assert t.tfidf_models == [] and t.truncated_svd == [] and t.transformer_name == "word2vec"
    assert not hasattr(t, "svd_num_iter")


@pytest.mark.parametrize("options, attrs", [
    ({"output_dim": 10, "min_count": 5}, {"output_dim": 10, "min_count": 3}),
    ({"svm_num_iter": 7}, {"svd_num_iter": 7, "output_dim": 30}),
    ({"drop_columns": True, "activate_flag": False}, {"drop_columns": True, "activate_flag": True}),
    ({"column_headers_list": None}, {"column_headers_list": []}),
    ({"text_columns": []}, {"text_columns": [], "columns_added_flag": False}),
    ({"text_columns": [2]}, {"text_columns": [2], "columns_added_flag": True}),
    ({}, {"output_dim": 30}),
    ([], {"output_dim": 30}),
])
def test_options_override_arguments(options, attrs):
    t = TfIdfTransformer(text_processing_options=options)
    for name, value in attrs.items():
        assert getattr(t, name) == value, name
    assert t.text_processing_options is options
    assert t.get_params()["text_processing_options"] is options


def test_options_without_keys():
    with pytest.raises(AttributeError):
        TfIdfTransformer(text_processing_options=["output_dim"])


def test_svm_num_iter_leaves_the_svd_alone():
    t = TfIdfTransformer(min_count=1, text_columns=[0], text_processing_options={"svm_num_iter": 7})
    t.fit(terms(40))
    assert t.truncated_svd[0].get_params() == TruncatedSVD(n_components=30, random_state=43).get_params()


@pytest.mark.parametrize("options", [None, {"output_dim": 4}, {"text_columns": [1], "column_headers_list": ["a", "b"]}])
def test_clone_rebuilds_the_same_state(options):
    t = TfIdfTransformer(text_processing_options=options)
    twin = clone(t)
    assert type(twin) is TfIdfTransformer and twin is not t
    assert twin.get_params().keys() == t.get_params().keys()
    for name, value in t.get_params().items():
        assert twin.get_params()[name] == value
    assert "TfIdfTransformer(" in repr(t)


# ---------------------------------------------------------------- vocabulary width

@pytest.mark.parametrize("vocabulary, fitted, width", [
    (10, False, 10),   # exactly output_dim: dense TF-IDF
    (11, True, 10),    # one more: the SVD reduces it
    (4, False, 4),     # narrower than output_dim
])
def test_block_width_follows_the_vocabulary(vocabulary, fitted, width):
    X = terms(vocabulary)
    t = TfIdfTransformer(output_dim=10, min_count=1, text_columns=[0])
    t.fit(X)
    assert len(t.tfidf_models[0].vocabulary_) == vocabulary
    assert is_fitted(t.truncated_svd[0]) is fitted
    assert t.truncated_svd[0].n_components == 10
    out = t.transform(X)
    assert out.shape == (len(X), 1 + width)
    assert t.column_headers_list == [""] + [f"NewTextFeature_{i}_word2vec()_{i}" for i in range(width)]


def test_real_text_matches_scikit_learn(reviews):
    X = reviews.copy()
    X[:, 1] = TextTransformer({}).replace_special_chars(X[:, [1]])[:, 0]
    t = TfIdfTransformer(text_columns=[1, 3], column_headers_list=["id", "review", "score", "other"])
    out = t.fit(X).transform(X)
    for index, col in enumerate([1, 3]):
        model = TfidfVectorizer(min_df=3).fit(X[:, col])
        assert_same_vectorizer(t.tfidf_models[index], model)
        svd = TruncatedSVD(n_components=30, random_state=43).fit(model.transform(X[:, col]))
        np.testing.assert_array_equal(t.truncated_svd[index].components_, svd.components_)
        np.testing.assert_array_equal(out[:, 4 + 30 * index:4 + 30 * (index + 1)],
                                      svd.transform(model.transform(X[:, col])))
    assert out.shape == (300, 64)
    assert t.additional_columns["NewTextFeature_3_word2vec(other)"] == list(range(30, 60))


def test_number_texts_become_one_float_column(fx_caplog):
    X = one_column(["1.5", "2.5", "3", "4.25"])
    t = TfIdfTransformer(text_columns=[0]).fit(X)
    assert t.tfidf_models == [None]
    assert not is_fitted(t.truncated_svd[0])
    assert NUMBERS_WARNING in fx_caplog.messages
    out = t.transform(X)
    np.testing.assert_array_equal(out[:, 1].astype(float), [1.5, 2.5, 3.0, 4.25])


def test_empty_texts_fail_after_the_retry(fx_caplog):
    t = TfIdfTransformer(text_columns=[0])
    with pytest.raises(ValueError, match="empty vocabulary"):
        t.fit(one_column(["", "", ""]))
    assert EMPTY_WARNING in fx_caplog.messages
    assert t.tfidf_models[0].stop_words == []


def test_stop_words_only_are_fitted_again(fx_caplog):
    X = one_column(["the and of", "and the", "of the"] * 2)
    t = TfIdfTransformer(min_count=1, text_columns=[0]).fit(X)
    assert EMPTY_WARNING not in fx_caplog.messages  # no stop words by default: a vocabulary
    assert sorted(t.tfidf_models[0].vocabulary_) == ["and", "of", "the"]


# beyond the rows, and beyond any C integer: the vectorizer's own error either way
@pytest.mark.parametrize("min_count", [3, 10**6, 2**70], ids=["three", "beyond-the-rows", "beyond-any-c-integer"])
def test_rare_terms_raise_the_packaged_error(min_count):
    t = TfIdfTransformer(min_count=min_count, text_columns=[0])
    with pytest.raises(ValueError, match=re.escape("ValueError occured while fitting tf-idf")) as info:
        t.fit(one_column(["alpha beta", "gamma delta"]))
    assert isinstance(info.value.__cause__, ValueError)
    assert "empty vocabulary" not in str(info.value.__cause__)


class Document(str):
    """A text whose lowering fails with a message that holds a lone surrogate."""

    def lower(self):
        raise ValueError("bad \ud800 text")


def test_vectorizer_error_with_any_code_point_is_packaged():
    X = one_column([Document("ab cd"), Document("cd"), Document("ab")])
    with pytest.raises(ValueError, match="ValueError occured while fitting tf-idf") as info:
        TfIdfTransformer(min_count=1, text_columns=[0]).fit(X)
    assert str(info.value.__cause__) == "bad \ud800 text"


def test_detects_text_columns_when_none_given(reviews):
    X = reviews[:, [0, 2, 3]]
    t = TfIdfTransformer().fit(X)
    np.testing.assert_array_equal(t.text_columns, [2])
    assert len(t.tfidf_models) == len(t.truncated_svd) == 1


def test_missing_values_in_a_detected_column_are_no_documents(reviews):
    # the detector counts a NaN review as text; the vectorizer refuses the NaN
    t = TfIdfTransformer()
    with pytest.raises(ValueError, match="ValueError occured while fitting tf-idf"):
        t.fit(reviews)
    np.testing.assert_array_equal(t.text_columns, [1, 3])


def test_no_text_columns():
    X = np.arange(6.0).reshape(3, 2)
    t = TfIdfTransformer(text_columns=[]).fit(X)
    assert t.tfidf_models == [] and t.truncated_svd == []
    np.testing.assert_array_equal(t.transform(X), X)


def test_transform_before_fit():
    with pytest.raises(IndexError):
        TfIdfTransformer(text_columns=[0]).transform(terms(3))


def test_drop_columns_removes_the_text_columns(reviews):
    X = reviews[:, [0, 3]]
    out = TfIdfTransformer(text_columns=[1], drop_columns=True).fit(X).transform(X)
    assert out.shape == (300, 31)
    np.testing.assert_array_equal(out[:, 0], reviews[:, 0])


# ---------------------------------------------------------------- TF-IDF rows against scikit-learn

documents = st.lists(
    st.one_of(
        st.text(alphabet="abcXYZ_019 .,-'\t", max_size=30),
        st.text(max_size=12),  # any code point, surrogates included
        st.sampled_from(["", "  ", "a", "Über naïve CAFÉ", "x_y z9 AB ab", "ǅungla straße"]),
    ),
    min_size=1, max_size=25,
)


def assert_same_vectorizer(fitted, expected):
    """Fitted state as scikit-learn's own fit leaves it: vocabulary order, idf, every attribute."""
    assert list(fitted.vocabulary_.items()) == list(expected.vocabulary_.items())
    assert all(type(v) is type(w) for v, w in zip(fitted.vocabulary_.values(), expected.vocabulary_.values()))
    np.testing.assert_array_equal(fitted.idf_, expected.idf_)
    assert vars(fitted).keys() == vars(expected).keys()
    assert vars(fitted._tfidf).keys() == vars(expected._tfidf).keys()
    assert fitted.get_params() == expected.get_params()
    assert fitted._tfidf.n_features_in_ == expected._tfidf.n_features_in_


def fitted_like_scikit_learn(t, X, min_count):
    """scikit-learn's vectorizer fitted on the column, or None once `t.fit` was
    checked to fail as it fails (or, for a column of numbers, to take the float column)."""
    try:
        return TfidfVectorizer(min_df=min_count).fit(X[:, 0])
    except ValueError as e:
        try:
            X.astype(float)
        except ValueError:
            with pytest.raises(ValueError) as info:
                t.fit(X)
            assert str(e) in (str(info.value), str(info.value.__cause__))
        else:  # numbers: one float column instead
            assert t.fit(X).tfidf_models == [None]
        return None


@settings(max_examples=150, deadline=None)
@given(documents, st.integers(min_value=1, max_value=3))
def test_tfidf_block_matches_the_vectorizer(texts, min_count):
    X = one_column(texts)
    t = TfIdfTransformer(output_dim=10**6, min_count=min_count, text_columns=[0])
    model = fitted_like_scikit_learn(t, X, min_count)
    if model is None:
        return
    t.fit(X)
    if t.tfidf_models[0] is None:
        return  # a column of numbers
    assert_same_vectorizer(t.tfidf_models[0], model)
    np.testing.assert_array_equal(t.transform(X)[:, 1:].astype(float), model.transform(X[:, 0]).toarray())


def test_fitted_vectorizer_and_svd_export_like_scikit_learns(reviews):
    """The converter reads the vectorizer and the SVD of each text column: both
    convert and run as scikit-learn's own fitted objects do."""
    from skl2onnx.common.data_types import FloatTensorType, StringTensorType

    from tests.onnx_chain import convert, run

    X = reviews[:, [3]].copy()
    TextTransformer({}, text_columns=[0]).fit(X)
    t = TfIdfTransformer(text_columns=[0]).fit(X)
    model, svd = t.tfidf_models[0], t.truncated_svd[0]
    twin = TfidfVectorizer(min_df=3).fit(X[:, 0])
    text_type = [("X", StringTensorType([None, 1]))]
    assert convert(model, text_type).graph == convert(twin, text_type).graph
    texts = X.astype(str)
    # the machine has no en_US locale; the texts are ASCII, so the C locale lowers them alike
    tfidf = run(model, {"X": texts}, text_type, options={id(model): {"locale": "C"}})[0]
    np.testing.assert_allclose(tfidf, model.transform(X[:, 0]).toarray(), rtol=1e-5, atol=1e-6)
    reduced = run(svd, {"X": tfidf.astype(np.float32)}, [("X", FloatTensorType([None, tfidf.shape[1]]))])[0]
    np.testing.assert_allclose(reduced, t.transform(X)[:, 1:].astype(float), rtol=1e-4, atol=1e-4)


# ---------------------------------------------------------------- ASCII text: the whole block

ascii_words = st.one_of(
    st.sampled_from(["the", "The", "THE", "café", "a", "I", "x1", "_", "__init__", "9", "42", "it's",
                     "check-in", "e.g.", "naïve", "Zürich", "O'Neil", "mid_term", "ab\tcd", "\x00zz"]),
    st.text(alphabet="abcdeABC019_", min_size=1, max_size=6),
)
ascii_sentences = st.lists(ascii_words, max_size=8).map(" ".join)


@settings(max_examples=200, deadline=None)
@given(st.lists(ascii_sentences, min_size=1, max_size=40), st.lists(ascii_sentences, min_size=1, max_size=10),
       st.integers(min_value=1, max_value=4), st.integers(min_value=1, max_value=8))
def test_block_of_cleaned_text_matches_scikit_learn(fit_texts, new_texts, min_count, output_dim):
    """Cleaned (ASCII) text, where the vectorizer is fitted and applied natively: the
    fitted state and the block, SVD included, on the fitted and on unseen rows."""
    cleaned = TextTransformer({}).replace_special_chars(one_column(fit_texts + new_texts))
    X, unseen = one_column(cleaned[:len(fit_texts), 0]), one_column(cleaned[len(fit_texts):, 0])
    t = TfIdfTransformer(output_dim=output_dim, min_count=min_count, text_columns=[0])
    model = fitted_like_scikit_learn(t, X, min_count)
    if model is None:
        return
    assert all(type(v) is str and v.isascii() for v in X[:, 0])
    t.fit(X)
    assert_same_vectorizer(t.tfidf_models[0], model)
    for rows in (X, unseen):
        matrix = model.transform(rows[:, 0])
        if matrix.shape[1] > output_dim:
            svd = TruncatedSVD(n_components=output_dim, random_state=43).fit(model.transform(X[:, 0]))
            expected = svd.transform(matrix)
        else:
            expected = matrix.toarray()
        np.testing.assert_array_equal(t.transform(rows)[:, 1:].astype(float), expected)


def test_vocabulary_emptied_by_its_own_positions():
    """A vocabulary position whose __index__ empties the vocabulary: the rows
    are built from the terms as they were read, and nothing freed is touched
    (the keys are held by the dict alone)."""
    texts = np.array(["alpha beta", "beta gamma", "gamma alpha delta"], dtype=object)
    model = TfidfVectorizer().fit(texts)
    expected = model.transform(texts).toarray()

    class Position:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            model.vocabulary_.clear()
            return self.v

    model.vocabulary_ = {"".join(list(k)): Position(v) for k, v in model.vocabulary_.items()}  # fresh keys
    t = TfIdfTransformer(output_dim=30)
    t.tfidf_models, t.truncated_svd = [model], [None]
    np.testing.assert_allclose(t.generate_feature(0, texts).astype(float), expected)
