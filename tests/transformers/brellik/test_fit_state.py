"""What a fit leaves behind: a refit on another table detects anew, a clone of a
used transformer starts from the caller's values, the header rewrite of the
first transform happens once per fit whatever the threads, and scikit-learn's
check_is_fitted tells a fitted instance from a new one."""
import copy
import threading

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from fenrix_libs.transformers.brellik import SmallDataTextDetector, TextTransformer, TfIdfTransformer

from .conftest import sentences

HEADERS = ["a", "b", "c", "d"]


def table(text_at=(1, 3), n=200):
    """Text at the given positions, a number elsewhere."""
    X = np.empty((n, 4), dtype=object)
    for c in range(4):
        X[:, c] = sentences(n, seed=c) if c in text_at else np.random.default_rng(c).normal(size=n)
    return X


def run(t, X):
    out = t.fit_transform(X.copy())
    return out, list(t.column_headers_list)


@pytest.mark.parametrize("drop_columns", [False, True])
def test_refit_on_another_layout_detects_anew(drop_columns):
    options = {"tf_idf": {"output_dim": 4}}
    t = TextTransformer(options, column_headers_list=list(HEADERS), drop_columns=drop_columns)
    run(t, table((1, 3)))
    out, headers = run(t, table((0, 2)))
    fresh = TextTransformer(options, column_headers_list=list(HEADERS), drop_columns=drop_columns)
    want, want_headers = run(fresh, table((0, 2)))
    assert list(t.text_columns) == [0, 2]
    np.testing.assert_array_equal(out, want)
    assert headers == want_headers and len(headers) == out.shape[1]
    assert sorted(t.columns_to_be_deleted) == ([0, 2] if drop_columns else [])


def test_refit_keeps_the_callers_text_columns():
    t = TextTransformer({"tf_idf": {"output_dim": 4}}, column_headers_list=list(HEADERS), text_columns=[3])
    run(t, table((1, 3)))
    out, headers = run(t, table((1, 3)))
    assert t.text_columns == [3] and out.shape[1] == 4 + 4
    assert headers[4:] == [f"NewTextFeature_{i}_word2vec(d)_{i}" for i in range(4)]


def used(kind, drop_columns):
    if kind == "TextTransformer":
        t = TextTransformer({"tf_idf": {"output_dim": 4}}, column_headers_list=list(HEADERS),
                            drop_columns=drop_columns)
    else:
        t = TfIdfTransformer(output_dim=4, column_headers_list=list(HEADERS), drop_columns=drop_columns)
    first = run(t, table())
    return t, first


@pytest.mark.parametrize("drop_columns", [False, True])
@pytest.mark.parametrize("kind", ["TextTransformer", "TfIdfTransformer"])
def test_clone_of_a_used_transformer_behaves_as_a_new_one(kind, drop_columns):
    t, (out, headers) = used(kind, drop_columns)
    params = t.get_params()
    twin = clone(t)
    assert twin.get_params()["column_headers_list"] == HEADERS and twin.get_params()["text_columns"] is None
    twin_out, twin_headers = run(twin, table())
    np.testing.assert_array_equal(twin_out, out)
    assert twin_headers == headers
    # get_params of the used one still reports what its fit and transform wrote
    assert t.get_params().keys() == params.keys()
    assert t.get_params()["column_headers_list"] == headers and list(t.get_params()["text_columns"]) == [1, 3]


def test_clone_takes_a_value_the_caller_set_after_use():
    t, _ = used("TextTransformer", False)
    t.set_params(text_columns=[3], column_headers_list=["w", "x", "y", "z"])
    twin = clone(t)
    assert twin.text_columns == [3] and twin.column_headers_list == ["w", "x", "y", "z"]
    _, headers = run(twin, table())
    assert headers == ["w", "x", "y", "z"] + [f"NewTextFeature_{i}_word2vec(z)_{i}" for i in range(4)]


class Meeting(TfIdfTransformer):
    """A sub-transformer whose transform waits until every thread is inside one,
    so that all of them run the first transform of the fit at the same time."""
    barrier = None

    def transform(self, X, y=None):
        if Meeting.barrier is not None:
            Meeting.barrier.wait()
        return super().transform(X, y)


@pytest.mark.parametrize("threads", [2, 8])
def test_concurrent_first_transforms_rewrite_the_headers_once(threads):
    def fitted():
        t = TextTransformer({"tf_idf": {"output_dim": 3}}, column_headers_list=list(HEADERS), drop_columns=True)
        t.transformer_map = {"tf_idf": Meeting}
        return t.fit(table())

    Meeting.barrier = None
    single = fitted()
    want = single.transform(table())
    for refit in (False, True):
        t = fitted()
        if refit:  # a refit has a first transform of its own
            t.transform(table())
            t.fit(table())
        Meeting.barrier = threading.Barrier(threads, timeout=60)
        outs = [None] * threads

        def go(k):
            outs[k] = t.transform(table())

        workers = [threading.Thread(target=go, args=(k,)) for k in range(threads)]
        try:
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        finally:
            Meeting.barrier = None
        assert t.column_headers_list == single.column_headers_list
        assert (t.is_first, t.columns_added_flag) == (False, True)
        for out in outs:
            np.testing.assert_array_equal(out, want)


def test_failed_first_transform_leaves_the_rewrite_to_the_next():
    t = TextTransformer({"tf_idf": {"output_dim": 3}}, column_headers_list=list(HEADERS), drop_columns=True)
    t.fit(table())
    with pytest.raises(Exception):
        t.transform(table()[:, :2])
    assert t.is_first is True and t.column_headers_list == HEADERS
    t.transform(table())
    assert t.is_first is False and len(t.column_headers_list) == 2 + 6



class Emptying:
    """A parameter value whose copy empties the dict of parameters holding it."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __deepcopy__(self, memo):
        self.owner.clear()
        return copy.deepcopy(self.value, memo)


def keeping_its_parameters(cls):
    """A subclass whose get_params hands out one kept dict, its names new texts
    (the dict their only holder) and its last value an Emptying one."""

    def get_params(self, deep=True):
        if "kept" not in self.__dict__:
            self.kept = {"".join(list(k)): v for k, v in cls.get_params(self, deep).items()}
            last = list(self.kept)[-1]
            self.kept[last] = Emptying(self.kept, self.kept[last])
        return self.kept

    return type(f"Keeping{cls.__name__}", (cls,), {"get_params": get_params})


@pytest.mark.parametrize("make", [
    lambda: keeping_its_parameters(TextTransformer)({"tf_idf": {"output_dim": 4}}, drop_columns=True),
    lambda: keeping_its_parameters(TfIdfTransformer)(output_dim=4, drop_columns=True),
], ids=["TextTransformer", "TfIdfTransformer"])
def test_clone_when_copying_a_parameter_empties_the_parameters(make):
    """The names and values are held while each value is copied: that host code
    may empty a dict get_params kept, freeing them."""
    for _ in range(5):
        t = make()
        # names of our own: the kept ones must stay held by the kept dict alone
        want = {"".join(list(k)): v.value if isinstance(v, Emptying) else v for k, v in t.get_params().items()}
        twin = clone(t)
        assert {k: getattr(twin, k) for k in want} == want


def is_fitted(est):
    try:
        check_is_fitted(est)
    except NotFittedError:
        return False
    return True


OPTIONS = {"tf_idf": {"output_dim": 4}}


TEXTS, NUMBERS = (1, 3), ()


@pytest.mark.parametrize("make, fitted_when_new, text_at", [
    # fitted state to learn: the text columns, found or given, and their models
    pytest.param(lambda: TextTransformer(OPTIONS), False, TEXTS, id="text-detected"),
    pytest.param(lambda: TextTransformer(OPTIONS), False, NUMBERS, id="text-detects-none"),
    pytest.param(lambda: TextTransformer(OPTIONS, text_columns=[1, 3]), False, TEXTS, id="text-given"),
    pytest.param(lambda: TextTransformer({"tf_idf": {"output_dim": 4}, "word2vec": {"output_dim": 2}}), False,
                 TEXTS, id="text-two-keys"),
    pytest.param(lambda: TfIdfTransformer(output_dim=4), False, TEXTS, id="tfidf-detected"),
    pytest.param(lambda: TfIdfTransformer(output_dim=4), False, NUMBERS, id="tfidf-detects-none"),
    pytest.param(lambda: TfIdfTransformer(output_dim=4, text_columns=[1, 3]), False, TEXTS, id="tfidf-given"),
    pytest.param(SmallDataTextDetector, False, TEXTS, id="detector"),
    pytest.param(SmallDataTextDetector, False, NUMBERS, id="detector-finds-none"),
    # nothing to learn: transform hands its input back, or appends nothing
    pytest.param(lambda: TextTransformer(OPTIONS, text_columns=[]), True, TEXTS, id="text-none-given"),
    pytest.param(lambda: TextTransformer(OPTIONS, activate_flag=False), True, TEXTS, id="text-switched-off"),
    pytest.param(lambda: TfIdfTransformer(output_dim=4, text_columns=[]), True, TEXTS, id="tfidf-none-given"),
])
def test_check_is_fitted_follows_what_fit_leaves(make, fitted_when_new, text_at):
    """Fitted after fit, whether or not it found text columns; a clone starts as new."""
    assert is_fitted(make()) == fitted_when_new
    fitted = make().fit(table(text_at))
    assert is_fitted(fitted)
    assert is_fitted(clone(fitted)) == fitted_when_new


def test_a_fit_stopped_part_way_is_not_fitted():
    """A sub-transformer whose fit fails leaves the text transformer short of one."""
    X = table((1, 3))
    X[:, 3] = [f"w{i}" for i in range(len(X))]  # no term in three rows, and no number
    t = TextTransformer(OPTIONS, text_columns=[1, 3])
    with pytest.raises(ValueError, match="ValueError occured while fitting tf-idf"):
        t.fit(X)
    assert not is_fitted(t)
