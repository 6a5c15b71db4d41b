"""The TF-IDF features of a transform come from lookups made once per fit: the
same values as the fitted vectorizer's and SVD's own transform, whatever the
SVD's layout or the rows, and made anew when the fitted models change."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.base import clone

from fenrix_libs.transformers.brellik import TextTransformer, TfIdfTransformer

from .conftest import sentences


def column(n, seed=1):
    X = np.empty((n, 1), dtype=object)
    X[:, 0] = [t.encode("ascii", "ignore").decode() for t in sentences(n, seed=seed)]
    return X


@pytest.fixture(scope="module")
def fitted():
    return TfIdfTransformer(output_dim=5, text_columns=[0]).fit(column(300))


def host(t, X, index=0):
    model, svd = t.tfidf_models[index], t.truncated_svd[index]
    matrix = model.transform(X[:, index])
    return svd.transform(matrix) if matrix.shape[1] > t.output_dim else matrix.toarray()


LAYOUTS = {
    "as fitted": lambda c: c,
    "row-major": np.ascontiguousarray,
    "strided view": lambda c: np.repeat(c, 2, axis=1)[:, ::2],
    "float32": lambda c: c.astype(np.float32),
}


@pytest.mark.parametrize("rows", [1, 7, 300])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_projection_equals_the_svd_transform(fitted, layout, rows):
    t = copy.deepcopy(fitted)
    t.truncated_svd[0].components_ = LAYOUTS[layout](t.truncated_svd[0].components_)
    X = column(rows, seed=4)
    got = t.generate_feature(0, X[:, 0])
    want = host(t, X)
    assert got.dtype == want.dtype and got.shape == want.shape == (rows, 5)
    np.testing.assert_array_equal(got, want)


def test_what_the_svd_refuses_it_still_refuses(fitted):
    t = copy.deepcopy(fitted)
    with pytest.raises(ValueError, match="0 sample"):
        t.generate_feature(0, column(0)[:, 0])
    t.tfidf_models[0]._tfidf.idf_ = np.full_like(t.tfidf_models[0].idf_, np.inf)
    with pytest.raises(ValueError, match="Input X contains"):
        t.generate_feature(0, column(3)[:, 0])


def test_output_configured_by_the_caller_comes_from_the_svd(fitted):
    X = column(4, seed=5)
    with sklearn.config_context(transform_output="pandas"):
        got = fitted.generate_feature(0, X[:, 0])
        want = host(fitted, X)
    assert isinstance(got, pd.DataFrame)
    pd.testing.assert_frame_equal(got, want)


def test_lookups_are_made_once_per_fit_and_anew_when_the_models_change():
    t = TfIdfTransformer(output_dim=5, text_columns=[0]).fit(column(300))
    X = column(6, seed=7)
    first = t.transform(X)
    lookups = t._term_tables[0]
    np.testing.assert_array_equal(t.transform(X), first)
    assert t._term_tables[0] is lookups  # kept between calls
    t.fit(column(300, seed=2))
    assert t._term_tables[0] is not lookups
    np.testing.assert_array_equal(t.generate_feature(0, X[:, 0]), host(t, X))
    # a vectorizer fitted elsewhere, or a vocabulary replaced, is read as it now stands
    other = TfIdfTransformer(output_dim=5, text_columns=[0]).fit(column(300, seed=3))
    t.tfidf_models[0], t.truncated_svd[0] = other.tfidf_models[0], other.truncated_svd[0]
    np.testing.assert_array_equal(t.generate_feature(0, X[:, 0]), host(other, X))
    model = t.tfidf_models[0]
    model.vocabulary_ = {term: len(model.vocabulary_) - 1 - j for term, j in model.vocabulary_.items()}
    np.testing.assert_array_equal(t.generate_feature(0, X[:, 0]), host(t, X))


def test_settings_changed_after_fit_are_the_vectorizers_own():
    t = TfIdfTransformer(output_dim=5, text_columns=[0]).fit(column(300))
    X = column(6, seed=7)
    t.transform(X)  # the table made and kept
    t.tfidf_models[0].set_params(lowercase=False)
    np.testing.assert_array_equal(t.generate_feature(0, X[:, 0]), host(t, X))


def spoil(entry, what):
    """Writes into the kept arrays of a term table: (model, vocabulary, idf, blob, offsets, columns, slots, idf)."""
    offsets, columns, slots = entry[4], entry[5], entry[6]
    if what == "column beyond the width":
        columns[:] = len(entry[7]) + 5
    elif what == "slot beyond the terms":
        slots[slots >= 0] = len(columns) + 5
    elif what == "offsets beyond the text":
        offsets[1:-1] = 10**9
    elif what == "no empty slot":
        slots[:] = 0


@pytest.mark.parametrize("what", ["column beyond the width", "slot beyond the terms", "offsets beyond the text",
                                  "no empty slot"])
def test_a_spoiled_term_table_raises_or_misses_but_reads_nothing_beyond_it(what):
    t = TfIdfTransformer(output_dim=5, text_columns=[0]).fit(column(300))
    X = column(6, seed=7)
    t.transform(X)
    spoil(t._term_tables[0], what)
    if what == "no empty slot":  # every probe ends after one turn round the table
        assert t.generate_feature(0, X[:, 0]).shape == (6, 5)
    else:
        with pytest.raises(ValueError, match="fit the transformer again"):
            t.generate_feature(0, X[:, 0])


@pytest.mark.parametrize("twin", ["pickle", "deepcopy", "clone"])
def test_copies_transform_alike(twin, reviews):
    t = TextTransformer({"tf_idf": {"output_dim": 4}}, column_headers_list=["id", "review", "score", "other"])
    want = t.fit_transform(reviews.copy())
    if twin == "clone":
        other = clone(t)
        np.testing.assert_array_equal(other.fit_transform(reviews.copy()), want)
        return
    other = pickle.loads(pickle.dumps(t)) if twin == "pickle" else copy.deepcopy(t)
    sub = other.transformer_objs[0]
    np.testing.assert_array_equal(other.transform(reviews.copy()), want)
    assert all(entry[0] is model for entry, model in zip(sub._term_tables, sub.tfidf_models))
