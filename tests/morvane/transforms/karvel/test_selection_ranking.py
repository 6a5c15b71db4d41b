"""QV1 and QV2: must-keep columns plus the best-ranked others, by F-score or importance."""
import logging
import math
import re
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.exceptions import NotFittedError
from sklearn.feature_selection import f_classif, f_regression
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_is_fitted

from fenrix_libs.morvane.transforms.karvel import QV1, QV2

NAN, INF = float("nan"), float("inf")
UUID_TEXT = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class FixedImportances:
    """An estimator whose importances are given: the scores of a QV2 fit are known."""

    def __init__(self, importances):
        self.importances = importances

    def fit(self, X, y):
        self.feature_importances_ = np.asarray(self.importances, dtype=float)
        return self


def fit_qv2(scores, must_keep=(), a=1):
    X = np.zeros((4, len(scores)))
    return QV2(list(must_keep), a, "regression", FixedImportances(scores)).fit(X, np.zeros(4))


def walk(must_keep, k, scores):
    """The selection as plain passes: first strictly greatest score, stop at -inf."""
    s = list(scores)
    keep = []
    for c in must_keep:
        keep.append(c)
        s[c] = -INF
    for _ in range(k):
        best = 0
        for j in range(1, len(s)):
            if s[j] > s[best]:
                best = j
        if s[best] == -INF:
            break
        keep.append(best)
        s[best] = -INF
    return sorted(keep)


@pytest.fixture(scope="module")
def cancer():
    return load_breast_cancer(return_X_y=True)


@pytest.fixture(scope="module")
def diabetes():
    return load_diabetes(return_X_y=True)


# ---------------------------------------------------------------- choosing the columns

@pytest.mark.parametrize("must_keep, k, scores, expected", [
    ([3, 1], 2, [0.9, 5.0, 0.1, 0.2, 7.0], [0, 1, 3, 4]),  # must-keep first, then by score
    ([], 1, [2.0, 5.0, 5.0, 1.0], [1]),                      # the lower position wins a tie
    ([0], 10, [1.0, 2.0, 3.0], [0, 1, 2]),                   # k beyond the other columns
    ([1, 1], 1, [5.0, 0.0, 3.0], [0, 1, 1]),                 # a repeated must-keep stays twice
    ([-1], 1, [1.0, 2.0, 3.0], [-1, 1]),                     # negative positions count from the end
    ([], 0, [1.0, 2.0], []),
    ([], 3, [-INF, 1.0, 2.0], [1, 2]),                       # a -inf score is never chosen
    ([], 2, [NAN, 5.0, 3.0], [0, 1]),                        # NaN at position 0 wins its pass
    ([], 3, [1.0, 5.0, NAN], [0, 1]),                        # NaN elsewhere never wins
    ([], 2, [1, 3, 2, 3], [1, 3]),                           # plain ints
    ([], 2, [Fraction(1, 3), Fraction(1, 2), Fraction(1, 4)], [0, 1]),  # host comparisons
    ([], 2, list(np.array([0.5, 0.1, 0.7], dtype=np.float32)), [0, 2]),
    ([], 1, [2**60, 2**60 + 1], [1]),                        # ints beyond exact doubles
], ids=["must-keep-first", "tie", "k-too-large", "repeated-must-keep", "negative-must-keep",
        "k-zero", "minus-inf", "nan-first", "nan-later", "ints", "fractions", "float32", "big-ints"])
def test_find_k_top_indices(must_keep, k, scores, expected):
    q = QV1(must_keep, k, "regression")
    q.k_ = k
    given_scores = list(scores)
    assert q.find_k_top_indices(given_scores) is None
    assert q.cols_to_keep_final_ == expected
    assert given_scores == scores or any(map(math.isnan, given_scores))  # left as given


@settings(max_examples=300, deadline=None)
@given(scores=st.lists(st.sampled_from([0.0, 1.0, 2.5, 2.5, -1.0, INF, -INF, NAN]), min_size=1, max_size=12),
       k=st.integers(0, 14), data=st.data())
def test_find_k_top_indices_matches_the_passes(scores, k, data):
    must_keep = data.draw(st.lists(st.integers(0, len(scores) - 1), max_size=3))
    q = QV1(must_keep, k, "regression")
    q.k_ = k
    q.find_k_top_indices(scores)
    assert q.cols_to_keep_final_ == walk(must_keep, k, scores)


def test_find_k_top_indices_errors():
    q = QV1([5], 1, "regression")
    q.k_ = 1
    with pytest.raises(IndexError):
        q.find_k_top_indices([1.0, 2.0])
    q = QV1([], 2.0, "regression")
    q.k_ = 2.0  # a whole count must be an integer
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        q.find_k_top_indices([1.0, 2.0])


# ---------------------------------------------------------------- how many columns

@pytest.mark.parametrize("a, n_cols, must_keep, scores, k", [
    (2, 5, [], [1, 2, 3, 4, 5], 2),
    (0.5, 10, [0, 1], list(range(10)), 4),      # a share of the other columns
    (0.99, 3, [], [1, 2, 3], 2),                # truncated toward zero
    (0.05, 10, [3], list(range(10)), 0),        # below one column: must-keep only
    (0, 4, [], [1, 2, 3, 4], 2),                # above the mean 2.5
    (-3, 4, [], [1, 2, 3, 4], 2),
    (NAN, 4, [], [1, 2, 3, 4], 2),
    (0, 3, [], [2, 2, 2], 0),                   # equal scores: none above the mean
], ids=["whole", "share", "share-truncated", "share-below-one", "mean", "negative", "nan", "equal"])
def test_count_rule(a, n_cols, must_keep, scores, k):
    q = fit_qv2(scores, must_keep, a)
    assert q.k_ == k
    assert len(q.cols_to_keep_final_) == len(must_keep) + k


def test_whole_count_is_kept_as_given():
    big = 10**30
    q = fit_qv2([1.0, 3.0, 2.0], a=big)
    assert q.k_ is big and q.cols_to_keep_final_ == [0, 1, 2]
    with pytest.raises(TypeError):
        fit_qv2([1.0, 3.0], a=2.0)


@pytest.mark.parametrize("a, expected", [(0, [2, 3]), (1, [3])], ids=["mean-rule", "whole"])
def test_nan_importance_counts_as_zero(a, expected):
    # without the replacement the mean is NaN and nothing is chosen, and a NaN
    # at position 0 would outrank every real importance
    q = fit_qv2([NAN, 1.0, 2.0, 3.0], a=a)
    assert q.cols_to_keep_final_ == expected


@pytest.mark.filterwarnings("ignore:Features .* are constant", "ignore:invalid value encountered")
def test_constant_column_does_not_empty_the_f_test_selection(cancer):
    X, y = cancer
    X = np.column_stack([np.ones(len(X)), X[:, :6]])  # f_classif gives the constant column NaN
    q = QV1([], 0, "classification").fit(X, y)
    scores = np.nan_to_num(f_classif(X, y)[0])
    assert q.k_ == int((scores > scores.mean()).sum()) > 0
    assert q.cols_to_keep_final_ == walk([], q.k_, scores)
    assert 0 not in q.cols_to_keep_final_


# ---------------------------------------------------------------- fitting real data

@pytest.mark.parametrize("ptype, score_func", [
    ("classification", f_classif),
    ("regression", f_regression),
    ("binary", f_regression),       # only the exact word selects the classification test
    ("multiclass", f_regression),
    (None, f_regression),
], ids=["classification", "regression", "binary", "multiclass", "none"])
def test_qv1_ranks_by_f_score(cancer, ptype, score_func):
    X, y = cancer
    q = QV1([3, 1], 5, ptype)
    assert q.fit(X, y) is q
    expected = walk([3, 1], 5, score_func(X, y)[0])
    assert q.k_ == 5 and q.cols_to_keep_final_ == expected
    np.testing.assert_array_equal(q.transform(X), X[:, expected])


def test_qv1_regression_with_share(diabetes):
    X, y = diabetes
    q = QV1([0], 0.5, "regression").fit(X, y)
    assert q.k_ == 4  # int((10 - 1) * 0.5)
    assert q.cols_to_keep_final_ == walk([0], 4, f_regression(X, y)[0])
    assert q.transform(X).shape == (len(X), 5)


@pytest.mark.parametrize("algo", [RandomForestClassifier, RandomForestClassifier(n_estimators=20, random_state=3)],
                         ids=["class", "instance"])
def test_qv2_ranks_by_importance(cancer, algo):
    X, y = cancer
    q = QV2([], 6, "classification", algo)
    assert q.fit(X, y) is q
    reference = RandomForestClassifier(random_state=7) if isinstance(algo, type) else algo.__class__(
        **algo.get_params())
    expected = walk([], 6, reference.fit(X, y).feature_importances_)
    assert q.cols_to_keep_final_ == expected
    np.testing.assert_array_equal(q.transform(X), X[:, expected])
    assert not hasattr(q, "eval_algo_")  # a fitted selector holds no estimator
    if not isinstance(algo, type):
        with pytest.raises(NotFittedError):
            check_is_fitted(algo)  # the caller's estimator was copied, not fitted


def test_qv2_regression_prunes_diabetes(diabetes):
    X, y = diabetes
    q = QV2([2], 0, "regression", RandomForestRegressor).fit(X, y)
    assert 2 in q.cols_to_keep_final_ and 1 < len(q.cols_to_keep_final_) < X.shape[1]


@pytest.mark.parametrize("algo, error", [
    (LinearRegression, TypeError),              # cannot take random_state
    (LinearRegression(), AttributeError),       # has no feature_importances_
], ids=["no-random-state", "no-importances"])
def test_qv2_estimator_errors(diabetes, algo, error):
    X, y = diabetes
    q = QV2([], 1, "regression", algo)
    with pytest.raises(error):
        q.fit(X, y)
    assert hasattr(q, "eval_algo_") == (error is AttributeError)  # left where fit stopped


def test_refit_starts_from_scratch():
    q = fit_qv2([1.0, 5.0, 3.0], a=1)
    first = q.cols_to_keep_final_
    q.eval_algo = FixedImportances([9.0, 1.0, 3.0])
    q.fit(np.zeros((4, 3)), np.zeros(4))
    assert (first, q.cols_to_keep_final_) == ([1], [0])


# ---------------------------------------------------------------- transform

def test_repeated_must_keep_and_empty_selection():
    X = np.arange(12.0).reshape(3, 4)
    assert fit_qv2([1.0, 2.0, 0.0, 0.0], must_keep=[1, 1], a=0.01).transform(X).tolist() == \
        X[:, [1, 1]].tolist()
    assert fit_qv2([1.0, 2.0, 0.0, 0.0], a=0.1).transform(X).shape == (3, 0)


def test_transform_failure_is_logged_and_raised_again(fx_caplog):
    q = fit_qv2([1.0, 2.0, 3.0], a=2)
    narrow = np.zeros((2, 2))
    with pytest.raises(IndexError):
        q.transform(narrow, n_jobs=4)
    records = [(r.levelno, r.getMessage(), r.exc_info is not None) for r in fx_caplog.records]
    assert records == [
        (logging.ERROR, "Error in executing FS", True),
        (logging.DEBUG, "columns to keep[1, 2]", False),
        (logging.DEBUG, "# of columns in df : 2", False),
    ]


def test_transform_before_fit(fx_caplog):
    with pytest.raises(AttributeError, match="cols_to_keep_final_"):
        QV1([], 1, "regression").transform(np.zeros((2, 2)))
    assert [r.getMessage() for r in fx_caplog.records] == ["Error in executing FS"]


# ---------------------------------------------------------------- identity and parameters

@pytest.mark.parametrize("cls, args", [(QV1, ()), (QV2, (RandomForestClassifier,))], ids=["QV1", "QV2"])
def test_identity_and_parameters(cls, args):
    must_keep = [1]
    q, other = cls(must_keep, 3, "binary", *args), cls(must_keep, 3, "binary", *args)
    name = cls.__name__
    assert re.fullmatch(f"{name}-{UUID_TEXT}", q.uid) and q.long_name == q.uid != other.uid
    assert q.name == name
    params = q.get_params()
    assert list(params)[:3] == ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype"]
    assert params["cols_ids_must_keep"] is must_keep
    if args:
        assert params["eval_algo"] is RandomForestClassifier
    assert not hasattr(q, "k_") and not hasattr(q, "cols_to_keep_final_")


def test_qv2_class_attribute():
    assert QV2.score_percentile_threshold == 10
    assert QV2([], 1, "regression", None).score_percentile_threshold == 10
    assert not hasattr(QV1, "score_percentile_threshold")


def test_fit_transform_needs_the_target(cancer):
    X, y = cancer
    out = QV1([], 3, "classification").fit_transform(X, y)
    assert out.shape == (len(X), 3)
    with pytest.raises(TypeError):
        QV1([], 3, "classification").fit_transform(X)
