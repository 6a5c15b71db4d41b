"""UX2: a numeric function of an ordered (or, when commutative, unordered) pair of columns."""
import re
import warnings

import numpy as np
import pytest

from fenrix_libs.morvane.transforms.karvel import CandidatesSpaceDescriptor, UX2
from fenrix_libs.utils import drumlet as FC

from .conftest import Recorder, TGraph, assert_same_outcome, transform_outcome

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

FUNCTIONS = {"product": np.multiply, "sum": np.add, "diff": np.subtract, "min": np.fmin,
             "max": np.fmax, "divide": np.true_divide}


def ux2(name, d1=("numeric",), d2=("numeric",), fc1=None, fc2=None, **kw):
    return UX2(FUNCTIONS.get(name, np.subtract), name, list(d1), fc1, list(d2), fc2, **kw)


@pytest.mark.parametrize(
    "name, pairs",
    [
        ("diff", [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]),
        ("divide", [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]),
        ("sum", [(0, 1), (0, 2), (1, 2)]),
        ("product", [(0, 1), (0, 2), (1, 2)]),
        ("min", [(0, 1), (0, 2), (1, 2)]),
        ("max", [(0, 1), (0, 2), (1, 2)]),
    ],
    ids=["diff", "divide", "sum", "product", "min", "max"],
)
def test_pairs_and_names(frame3, name, pairs):
    X, names, dtypes = frame3
    t = ux2(name).fit(X, None, names, dtypes)
    assert t.colid_pairs_ == pairs
    out = t.transform(X, return_new_cols_only=True)
    assert t.new_column_names_ == [f"{name}({names[a]}__{names[b]})" for a, b in pairs]
    np.testing.assert_array_equal(out, np.column_stack([FUNCTIONS[name](X[:, a], X[:, b]) for a, b in pairs]))
    assert t.new_column_as_json_objects_[0]["parameter"] == [t.col_as_json_objects_[pairs[0][0]],
                                                              t.col_as_json_objects_[pairs[0][1]]]


def test_commutative_reduction_reorders_a_pair():
    X = np.column_stack([np.linspace(0, 1, 5), np.arange(5.0)])
    t = ux2("sum", ["int"], ["float"]).fit(X, None, ["a", "b"], ["float64", "int64"])
    assert t.colid_pairs_ == [(0, 1)]  # enumerated as (1, 0)
    t.transform(X)
    assert t.new_column_names_ == ["sum(a__b)"]
    assert [p["featureName"] for p in t.new_column_as_json_objects_[0]["parameter"]] == ["a", "b"]


def test_unnamed_function_keeps_both_orders(frame3):
    X, names, dtypes = frame3
    t = UX2(np.add, None, ["numeric"], None, ["numeric"], None)
    assert t.name == "add" and re.fullmatch("UX2-None_" + UUID, t.uid)
    assert len(t.fit(X, None, names, dtypes).colid_pairs_) == 6
    assert t.datatypes1 == t.datatypes2 and len(t.datatypes1) == 17  # expanded in fit


def test_first_and_second_argument_lists():
    X = np.random.default_rng(1).random((6, 4))
    names, dtypes = list("abcd"), ["float64"] * 4
    first = Recorder("first", lambda c: c[0] in X[0, :3])
    second = Recorder("second", lambda c: c[0] in X[0, 1:])
    t = ux2("diff", fc1=[first], fc2=[second]).fit(X, None, names, dtypes)
    assert t.colid_pairs_ == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 1), (2, 3)]


def test_no_pair(frame3):
    X, names, dtypes = frame3
    t = ux2("sum", ["int"]).fit(X, None, names, dtypes)
    assert t.colid_pairs_ == []
    assert t.transform(X) is X
    assert t.transform(X, return_new_cols_only=True).shape == (4, 0)
    one = X[:, :1]
    assert ux2("diff").fit(one, None, ["a"], ["float64"]).colid_pairs_ == []


@pytest.mark.parametrize(
    "name, cap, kept",
    [
        ("diff", 6, 6),
        ("diff", 2.0, 6),
        ("diff", np.int64(2), 6),
        ("sum", 6, 3),  # no cap applies: the enumeration, reduced
        ("sum", 0, 0),
    ],
    ids=["cap-at-size", "float-cap", "numpy-cap", "commutative-uncapped", "zero"],
)
def test_caps_that_keep_the_enumeration(frame3, name, cap, kept):
    X, names, dtypes = frame3
    t = ux2(name, tgraph=TGraph(cap=cap)).fit(X, None, names, dtypes)
    assert len(t.colid_pairs_) == kept


def test_cap_keeps_pairs_in_descriptor_order(frame3):
    X, names, dtypes = frame3
    d = CandidatesSpaceDescriptor()
    d.add_dimension_spec([0, 1, 2])
    d.add_dimension_spec([0, 1, 2])
    drawn = sorted(np.random.default_rng(33).choice(6, 2, replace=False))
    expected = [d.get_candidate(i) for i in drawn]
    for name in ("diff", "sum"):  # a commutative name is not reduced under a cap
        t = ux2(name, tgraph=TGraph(cap=2)).fit(X, None, names, dtypes)
        assert t.colid_pairs_ == expected


def test_division_by_zero_gives_zero():
    X = np.array([[1.0, 0.0], [0.0, 0.0], [3.0, 2.0]])
    t = ux2("divide").fit(X, None, ["a", "b"], ["float64"] * 2)
    with np.errstate(all="ignore"):
        out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out, [[0.0, 0.0], [0.0, 0.0], [1.5, 2 / 3]])


def test_integer_product_stays_integer():
    X = np.array([[1, 2], [3, 4]])
    t = ux2("product").fit(X, None, ["a", "b"], ["int64"] * 2)
    t.transform(X)
    assert t.new_column_dtypes_ == [np.dtype("int64")]


def test_taken_name_gets_a_suffix(frame3):
    X, _, dtypes = frame3
    t = ux2("product").fit(X, None, ["a", "b", "product(a__b)"], dtypes)
    t.transform(X)
    assert re.fullmatch(r"product\(a__b\)-\d", t.new_column_names_[0])


def test_taken_names_are_asked_of_a_list_subclass(frame3):
    """A list subclass of source names answers membership in its own way: the
    new names are checked against what its + and `in` give (non-regression)."""

    class Reserved(list):
        def __add__(self, other):
            return Reserved(list(self) + list(other))

        def __contains__(self, name):
            return name == "product(a__b)" or list.__contains__(self, name)

    X, names, dtypes = frame3
    t = ux2("product").fit(X, None, Reserved(names), dtypes)
    t.transform(X)
    assert re.fullmatch(r"product\(a__b\)-\d", t.new_column_names_[0])
    assert t.new_column_names_[1:] == ["product(a__c)", "product(b__c)"]


def test_cache_hit_skips_the_predicate_in_every_pass(frame3):
    X, names, dtypes = frame3
    pred = Recorder("is_not_categorical")
    tg = TGraph(cache={("is_not_categorical", n): True for n in names})
    ux2("diff", fc1=[pred], fc2=[pred], tgraph=tg).fit(X, None, names, dtypes)
    assert pred.seen == []
    # without a graph each column is tested once per fit, however many passes read it
    t = ux2("diff", fc1=[], fc2=[pred]).fit(X, None, names, dtypes)
    assert len(pred.seen) == 3
    t.fit(X, None, names, dtypes)
    assert len(pred.seen) == 6


@pytest.mark.parametrize("shared", [True, False], ids=["one-predicate-both-arguments", "a-predicate-each"])
def test_each_constraint_asked_once_per_column_and_fit(frame3, shared):
    """Without a graph, a predicate guarding both arguments is asked once per
    column, however many passes and arguments read its answer; the pairs are
    those of a graph that caches every answer."""
    X, names, dtypes = frame3
    first = Recorder("is_not_categorical", answer=lambda c: c[0] != 4.0)
    second = first if shared else Recorder("is_not_categorical", answer=lambda c: c[0] != 4.0)
    t = ux2("diff", fc1=[first], fc2=[second]).fit(X, None, names, dtypes)
    assert len(first.seen) == 3 and len(second.seen) == 3
    cached = ux2("diff", fc1=[first], fc2=[second], tgraph=TGraph()).fit(X, None, names, dtypes)
    assert t.colid_pairs_ == cached.colid_pairs_ == [(0, 2), (2, 0)]


def test_unreadable_first_dtype_logs_names_and_column(frame3, fx_caplog):
    X, names, _ = frame3
    with pytest.raises(IndexError):
        ux2("diff").fit(X, None, names, ["float64"])
    assert [r.msg for r in fx_caplog.records][0] == names


@pytest.mark.parametrize("field", ["datatypes1", "datatypes2"])
def test_missing_datatypes_fail_before_any_column_test(frame3, field):
    X, names, dtypes = frame3
    t = ux2("diff")
    setattr(t, field, None)
    with pytest.raises(TypeError):
        t.fit(X, None, names, dtypes)
    assert t.col_names_ is names


def test_pool_gives_what_the_sequential_path_gives():
    X = np.random.default_rng(2).normal(size=(50, 4))
    names, dtypes = list("abcd"), ["float64"] * 4
    fc = [FC.is_not_categorical]
    seq = ux2("divide", fc1=fc, fc2=fc, tgraph=TGraph()).fit(X, None, names, dtypes)
    pool = ux2("divide", fc1=fc, fc2=fc, tgraph=TGraph(multiprocessing=True)).fit(X, None, names, dtypes)
    np.testing.assert_array_equal(pool.transform(X, n_jobs=3), seq.transform(X))
    assert pool.new_column_names_ == seq.new_column_names_
    assert pool.new_column_dtypes_ == seq.new_column_dtypes_


class PlainUX2(UX2):
    """A subclass: always the column-by-column way, the reference for the preallocated result."""


EDGES = np.array([[1.5, 0.0, np.inf, -2.0], [np.nan, 3.0, 0.0, 1e308], [-0.0, 1e308, -np.inf, 4.0],
                  [2.0, -1e-320, 5.0, 0.0], [7.0, 2.0, np.nan, -3.0]])


ERRSTATES = ["ignore", "warn", "raise", {"divide": "warn", "invalid": "raise"}, {"under": "warn"},
             {"all": "warn", "over": "ignore"}]


@pytest.mark.parametrize("name", ["product", "sum", "diff", "divide", "min"])
@pytest.mark.parametrize("only_new", [False, True], ids=["with-X", "new-only"])
@pytest.mark.parametrize("errstate", ERRSTATES, ids=str)
@pytest.mark.parametrize("warnings_filter", ["always", "error"])
def test_result_matches_the_column_by_column_way(name, only_new, errstate, warnings_filter):
    """Overflow, 0/0, inf-inf, NaN and subnormals: the same cells, names, dtypes,
    descriptions, and the same warnings or errors from numpy's error state."""
    names, dtypes = ["a", "b", "c", "d"], [EDGES.dtype] * 4
    a, b = (transform_outcome(cls(FUNCTIONS[name], name, ["numeric"], None, ["numeric"], None)
                              .fit(EDGES, None, names, dtypes), EDGES, errstate, warnings_filter, return_new_cols_only=only_new)
            for cls in (UX2, PlainUX2))
    assert_same_outcome(a, b)


def test_preallocated_result_on_larger_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(3000, 7)) * 1e200
    X[::13, 2] = np.nan
    names, dtypes = [f"c{i}" for i in range(7)], [X.dtype] * 7
    with np.errstate(all="ignore"):
        a = UX2(np.multiply, "product", ["numeric"], None, ["numeric"], None).fit(X, None, names, dtypes).transform(X)
        b = PlainUX2(np.multiply, "product", ["numeric"], None, ["numeric"], None).fit(X, None, names, dtypes).transform(X)
    np.testing.assert_array_equal(a, b)
    assert np.isnan(a[::13, 2]).all()        # X's own cells are kept as they are


def test_warnings_keep_the_preallocated_result(monkeypatch):
    """Under numpy's default error state, a division by zero warns per pair as
    the column-by-column way warns, and still writes the one result."""
    X = np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 4.0]])
    names, dtypes = ["a", "b", "c"], [X.dtype] * 3
    t = UX2(np.divide, "divide", ["numeric"], None, ["numeric"], None).fit(X, None, names, dtypes)
    monkeypatch.setattr(UX2, "safe_computed_columns", None)   # the column-by-column way's last step
    with np.errstate(divide="warn", invalid="warn"), pytest.warns(RuntimeWarning) as record:
        out = t.transform(X)
    expected = []
    for i, j in t.colid_pairs_:
        with np.errstate(all="warn"), warnings.catch_warnings(record=True) as one:
            warnings.simplefilter("always")
            np.divide(X[:, i], X[:, j])
        expected += [str(w.message) for w in one]
    assert expected and [str(w.message) for w in record] == expected
    assert out.shape == (2, 3 + len(t.colid_pairs_))
