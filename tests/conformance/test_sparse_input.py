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

# class: whether transform refuses it too (after a fit on the dense input)
REFUSING = {
    f"{KARVEL}.UX1": True,
    f"{KARVEL}.UX2": True,
    f"{KARVEL}.UY1": True,
    f"{KARVEL}.TB2": True,
    f"{KARVEL}.UXM": True,
    f"{KARVEL}.NGor": True,
    # the text classes read the columns in fit; transform hands back an input with no
    # text column as it is
    f"{BRELLIK}.SmallDataTextDetector": False,
    f"{BRELLIK}.TextTransformer": False,
    f"{BRELLIK}.TfIdfTransformer": False,
}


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
@pytest.mark.parametrize("qualified", [q for q, refuses in REFUSING.items() if refuses],
                         ids=lambda q: q.rpartition(".")[2])
def test_transform_refuses_sparse_input(qualified, kind):
    run = RUNS[qualified]
    est = run.make()
    X = run.X()
    run.fit(est, X, run.y())
    with pytest.raises((TypeError, AssertionError)) as info:
        run.transform(est, kind(X))
    if info.type is AssertionError:  # UX1 asserts a numpy array first, while assertions are on
        assert qualified == f"{KARVEL}.UX1" and __debug__
    else:
        assert re.fullmatch(refusal(f"{qualified.rpartition('.')[2]}.transform"), str(info.value))


def test_text_transformer_with_no_text_column_named_hands_sparse_input_back():
    X = sp.csr_matrix(np.eye(3))
    t = cls(f"{BRELLIK}.TextTransformer")({"tf_idf": {"output_dim": 3}}, text_columns=[]).fit(X)
    assert t.transform(X) is X
