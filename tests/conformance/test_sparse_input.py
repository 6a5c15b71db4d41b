"""Sparse input where a class cannot use it: refused at once with a TypeError that names
the method, the same on every scipy release (whose own errors for such input change from
one release to the next, or name sparse input by chance)."""
import logging
import re

import numpy as np
import pytest
import scipy.sparse as sp

from .transformer_runs import BRELLIK, KARVEL, RUNS, cls

SPARSE_KINDS = [sp.csr_matrix, sp.csr_array, sp.coo_matrix, sp.dia_array]

# class: the methods that refuse it (fit_transform is fit, then transform: its fit refuses)
FEATURE_TRANSFORM = ("fit", "transform", "fit_transform")
REFUSING = {
    f"{KARVEL}.UX1": FEATURE_TRANSFORM,
    f"{KARVEL}.UX2": FEATURE_TRANSFORM,
    f"{KARVEL}.UY1": FEATURE_TRANSFORM,
    f"{KARVEL}.TB2": FEATURE_TRANSFORM,
    f"{KARVEL}.UXM": FEATURE_TRANSFORM,
    f"{KARVEL}.NGor": FEATURE_TRANSFORM,
    # the text classes read the columns in fit, and in transform the text columns fit
    # found (an input with none named is handed back as it is, below); the detector
    # has no transform
    f"{BRELLIK}.SmallDataTextDetector": ("fit", "fit_transform"),
    f"{BRELLIK}.TextTransformer": ("fit", "transform", "fit_transform"),
    f"{BRELLIK}.TfIdfTransformer": ("fit", "transform", "fit_transform"),
}
# the calls after fit (whose table is below, over more sparse kinds)
CALLS = [(qualified, method) for qualified, methods in REFUSING.items() for method in methods if method != "fit"]


def refusal(method):
    return re.escape(f"{method} takes a dense array; sparse input is not supported: convert the sparse "
                     "matrix first, for instance with X.toarray()")


def public(est):
    return {key: value for key, value in vars(est).items() if not key.startswith("_")}


@pytest.fixture(autouse=True)
def quiet():
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


@pytest.mark.parametrize("kind", SPARSE_KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("qualified", REFUSING, ids=lambda q: q.rpartition(".")[2])
def test_fit_refuses_sparse_input_and_changes_nothing(qualified, kind):
    run = RUNS[qualified]
    est = run.make()
    before = public(est)
    name = qualified.rpartition(".")[2]
    with pytest.raises(TypeError, match=refusal(f"{name}.fit")):
        run.fit(est, kind(np.ones((6, 3))), run.y()[:6])
    after = public(est)
    assert after.keys() == before.keys() and all(after[key] is value for key, value in before.items())


@pytest.mark.parametrize("kind", [sp.csr_matrix, sp.csr_array], ids=lambda k: k.__name__)
@pytest.mark.parametrize("qualified, method", CALLS,
                         ids=[f"{q.rpartition('.')[2]}.{m}" for q, m in CALLS])
def test_transform_and_fit_transform_refuse_sparse_input_by_name(qualified, method, kind):
    """transform after a fit on the dense input. The refusal comes before any other check
    of X (UX1.transform checked for an ndarray first: a bare AssertionError)."""
    run = RUNS[qualified]
    est = run.make()
    X = run.X()
    sparse = kind(np.ones(X.shape))
    name = qualified.rpartition(".")[2]
    if method == "transform":
        run.fit(est, X, run.y())
    before = public(est)
    with pytest.raises(TypeError) as info:
        if method == "transform":
            run.transform(est, sparse)
        else:
            getattr(est, method)(sparse, run.y())
    refusing = "transform" if method == "transform" else "fit"
    assert re.fullmatch(refusal(f"{name}.{refusing}"), str(info.value))
    after = public(est)
    assert after.keys() == before.keys() and all(after[key] is value for key, value in before.items())


def test_text_transformer_with_no_text_column_named_hands_sparse_input_back():
    X = sp.csr_matrix(np.eye(3))
    t = cls(f"{BRELLIK}.TextTransformer")({"tf_idf": {"output_dim": 3}}, text_columns=[]).fit(X)
    assert t.transform(X) is X
