"""TB2: one new estimator fitted per qualifying column pair of a frame."""
import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.preprocessing import StandardScaler

from fenrix_libs.morvane.transforms.karvel import TB2

from .conftest import Recorder, TGraph

PANDAS_BEFORE_3 = int(pd.__version__.split(".")[0]) < 3
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class Pairwise:
    """Fits on a frame of the pair, transforms two one-column frames into `kind`."""

    kind = "series"

    def fit(self, pair):
        self.fitted_columns_ = list(pair.columns)
        return None

    def transform(self, first, second):
        a, b = first.iloc[:, 0].to_numpy(), second.iloc[:, 0].to_numpy()
        make = {
            "series": lambda: pd.Series(a * b, index=np.arange(len(a)) + 100),
            "three": lambda: np.column_stack([a, b, a + b]),
            "one": lambda: (a - b)[:, None],
            "sparse": lambda: sparse.csr_matrix(np.column_stack([a, b])),
            "none": lambda: np.empty((len(a), 0)),
        }
        return make[self.kind]()


def pairwise(kind):
    return type(f"Pairwise_{kind}", (Pairwise,), {"kind": kind})


def tb2(kind="series", d1=("numeric",), d2=("numeric",), fc1=None, fc2=None, **kw):
    return TB2(pairwise(kind), "r", list(d1), fc1, list(d2), fc2, **kw)


def test_pairs_fit_and_columns():
    X = np.array([[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]])
    t = tb2(d1=["numeric"], fc1=[Recorder("first", lambda c: c.name in (0, 3))],
            fc2=[Recorder("second", lambda c: c.name in (0, 3))]).fit(X, None)
    assert t.col_id_pairs_ == [(0, 3), (3, 0)]
    assert [o.fitted_columns_ for o in t.tobjects_] == [[0, 3], [3, 0]]
    out = t.transform(X)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == [0, 1, 2, 3, "r(0__3)", "r(3__0)"]
    np.testing.assert_array_equal(out["r(0__3)"], X[:, 0] * X[:, 3])


@pytest.mark.parametrize(
    "kind, added",
    [
        ("series", ["r(0__1)"]),
        ("one", ["r(0__1)"]),
        ("three", ["r_0(0__1)", "r_1(0__1)", "r_2(0__1)"]),
        ("sparse", ["r_0(0__1)", "r_1(0__1)"]),
        ("none", []),
    ],
    ids=["series", "one-column", "three-columns", "sparse", "no-columns"],
)
def test_result_kinds(kind, added):
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    t = tb2(kind, d2=["int"]).fit(X, None)
    t.col_id_pairs_ = [(0, 1)]
    t.tobjects_ = t.tobjects_[:1] or [pairwise(kind)()]
    out = t.transform(X)
    assert list(out.columns)[2:] == added


def test_two_qualifying_columns_give_both_orders():
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    t = tb2("three").fit(X, None)
    assert t.col_id_pairs_ == [(0, 1), (1, 0)] and len(t.tobjects_) == 2
    assert t.transform(X).shape == (2, 8)


def test_first_argument_failure_can_still_be_second():
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    t = tb2(fc1=[Recorder("not0", lambda c: c.name != 0)]).fit(X, None)
    assert t.col_id_pairs_ == [(1, 0)]


def test_cleaning_covers_input_columns_and_leaves_x_alone(fx_caplog):
    X = np.array([[np.nan, 1.0], [np.inf, -np.inf], [2.0, 3.0]])
    before = X.copy()
    t = tb2("one").fit(X, None)
    out = t.transform(X)
    np.testing.assert_array_equal(out[[0, 1]].to_numpy(), [[0.0, 1.0], [0.0, 0.0], [2.0, 3.0]])
    assert np.isfinite(out.to_numpy(dtype=float)).all()
    np.testing.assert_array_equal(X, before)
    assert fx_caplog.records == []
    objects = pd.DataFrame({"o": pd.Series([None, 2], dtype=object)})
    assert tb2().fit(objects, None).transform(objects)["o"].dtype == np.int64  # no FutureWarning


def categorical_result(column):
    class Categories(Pairwise):
        def transform(self, first, second):
            return pd.Series(column)

    return Categories


def test_remaining_nulls_are_logged(fx_caplog):
    NullMaker = categorical_result(pd.Categorical(["a", None]))  # the cleaning leaves a categorical null
    X = np.ones((2, 2))
    t = TB2(NullMaker, "r", ["numeric"], None, ["numeric"], None).fit(X, None)
    t.transform(X)
    assert [(r.levelno, r.getMessage()) for r in fx_caplog.records][0] == (
        logging.DEBUG, "Null values in newly transformed df through r : True ")


INF = np.inf


@pytest.mark.parametrize(
    "column, values, categories",
    [
        (pd.Categorical([1.0, np.nan]), [1.0, np.nan], [1.0]),
        (pd.Categorical(["a", None], categories=["a", 0]), ["a", np.nan], ["a", 0]),
        # an infinite category becomes 0 in its place; two of them become one
        (pd.Categorical([INF, 1.0]), [0.0, 1.0], [1.0, 0.0]),
        (pd.Categorical([INF, np.nan, -INF]), [0.0, np.nan, 0.0], [0.0]),
        (pd.Categorical([-INF, 0.5, INF]), [0.0, 0.5, 0.0], [0.0, 0.5]),
        # where 0 is a category already, the infinite ones join it there
        (pd.Categorical([INF, 1.0, 0.0], categories=[INF, 1.0, 0.0]), [0.0, 1.0, 0.0], [1.0, 0.0]),
        (pd.Categorical(["a", INF, None], categories=["a", INF]), ["a", 0, np.nan], ["a", 0]),
        (pd.Categorical([INF, 1.0, None], categories=[2.0, INF, 1.0], ordered=True),
         [0.0, 1.0, np.nan], [2.0, 0.0, 1.0]),
    ],
    ids=["null", "null-beside-a-category-0", "infinity", "infinities-and-null", "infinities-apart",
         "infinity-and-0", "texts-and-infinity", "ordered"],
)
def test_categorical_results_keep_their_nulls_and_rename_infinite_categories(column, values, categories):
    """The same cleaning on every pandas release: nulls of a categorical column stay, its
    infinite categories become the category 0 (pandas 3's replace sets cells instead, and
    refuses a category it lacks)."""
    X = np.ones((len(column), 2))
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        out = TB2(categorical_result(column), "r", ["numeric"], None, ["numeric"], None).fit(X, None).transform(X)
    assert list(out.columns) == [0, 1, "r(0__1)", "r(1__0)"]
    for label in ("r(0__1)", "r(1__0)"):
        result = out[label]
        assert isinstance(result.dtype, pd.CategoricalDtype)
        assert result.cat.ordered == column.ordered
        assert list(result.cat.categories) == categories
        assert list(result.isna()) == list(pd.isna(values))
        assert [v for v in result if not pd.isna(v)] == [v for v in values if not pd.isna(v)]


def test_no_pair_returns_the_input_as_a_frame():
    X = np.array([[np.nan], [1.0]])
    t = tb2().fit(X, None)
    assert t.col_id_pairs_ == [] and t.tobjects_ == []
    out = t.transform(X)
    assert isinstance(out, pd.DataFrame) and out[0].tolist() == [0.0, 1.0]


def test_cap_keeps_list_order():
    X = np.random.default_rng(0).random((4, 3))
    positions = sorted(np.random.default_rng(33).choice(6, 3, replace=False))
    full = [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]
    for _ in range(2):
        t = tb2(tgraph=TGraph(cap=3)).fit(X, None)
        assert t.col_id_pairs_ == [full[p] for p in positions]
    for cap in (np.int64(3), 6, 2.0):
        assert tb2(tgraph=TGraph(cap=cap)).fit(X, None).col_id_pairs_ == full


def test_cache_is_keyed_by_label_and_reused():
    X = np.random.default_rng(0).random((4, 3))
    pred = Recorder("p")
    tg = TGraph()
    tb2(fc1=[pred], fc2=[pred], tgraph=tg).fit(X, None)
    assert len(pred.seen) == 3 and set(tg.cache) == {("p", 0), ("p", 1), ("p", 2)}
    pred.seen.clear()
    tb2(fc1=[], fc2=[pred]).fit(X, None)
    assert len(pred.seen) == 3 * 2  # again for every first column, without a graph


def test_identity_and_expansion():
    t = TB2(StandardScaler, None, ["float"], None, ["int"], None)
    assert t.name == "StandardScaler" and re.fullmatch("TB2-None_" + UUID, t.uid)
    t.fit(np.ones((2, 2)), None)
    assert t.datatypes1 == ["float16", "float32", "float64"] == t.get_params()["datatypes1"]


def test_taken_name_gets_a_suffix():
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    t = tb2(d2=["int"]).fit(X, None)
    t.col_id_pairs_, t.tobjects_ = [(0, 1), (0, 1)], [pairwise("series")()] * 2
    names = list(t.transform(X).columns)[2:]
    assert names[0] == "r(0__1)" and re.fullmatch(r"r\(0__1\)-\d", names[1])


def test_descriptor_spans_the_enumerated_pairs():
    X = np.random.default_rng(0).random((4, 4))
    t = tb2(fc1=[Recorder("not3", lambda c: c.name != 3)], d2=["numeric"])
    t.fit(X, None)
    frame = pd.DataFrame(X)
    d = t.get_candidates_space_descriptor(frame, None, None)
    assert d.matching_colids_by_arg == {0: [0, 1, 2], 1: [0, 1, 2, 3]}
    assert sorted(d.get_candidate(i) for i in range(d.get_size())) == sorted(t.get_candidates(frame))


class ListFrame:
    """A frame whose labels sit in a plain list, their only holder."""

    def __init__(self, X):
        self.X = X
        self.columns = [10**6 + j for j in range(X.shape[1])]  # new objects

    def __getitem__(self, label):
        return pd.Series(self.X[:, label - 10**6])


@pytest.mark.parametrize("enumerate_pairs, expected", [
    (lambda t, frame: t.get_candidates(frame),
     lambda labels: [(a, b) for a in labels for b in labels if a != b]),
    (lambda t, frame: t.get_candidates_space_descriptor(frame, None, None).matching_colids_by_arg,
     lambda labels: {0: labels, 1: labels}),
], ids=["pairs", "descriptor"])
def test_labels_emptied_by_a_constraint_are_walked_as_read(enumerate_pairs, expected):
    """A constraint that empties the frame's list of labels (freeing them) while
    the pairs are enumerated: the labels are walked as list(df.columns) read them."""
    held = {}
    empties = Recorder("empties", lambda c: held.get("labels", []).clear() or True)
    X = np.ones((2, 3))
    t = tb2(fc1=[empties]).fit(X, None)
    frame = ListFrame(X)
    labels = list(frame.columns)
    held["labels"] = frame.columns
    assert enumerate_pairs(t, frame) == expected(labels)


def test_failing_clean_up_restores_the_pandas_option(monkeypatch):
    """Before pandas 3 the clean-up runs under a pandas option (pandas 3 deprecates it
    and behaves as it asks); when it fails, the option is as it was and the failure is
    the one the clean-up raised."""
    X = np.array([[np.nan, 1.0], [2.0, 3.0]])
    t = tb2("one").fit(X, None)
    option = "future.no_silent_downcasting"
    before = pd.get_option(option) if PANDAS_BEFORE_3 else None

    def refuse(self, *args, **kwargs):
        raise LookupError("replace refused")

    monkeypatch.setattr(pd.DataFrame, "replace", refuse)
    with pytest.raises(LookupError, match="replace refused"):
        t.transform(X)
    assert (pd.get_option(option) if PANDAS_BEFORE_3 else None) == before
