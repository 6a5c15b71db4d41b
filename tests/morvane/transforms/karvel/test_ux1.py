"""UX1: a numeric function of one column, and the protocol the transforms share."""
import logging
import random
import re
import warnings

import numpy as np
import pytest

from fenrix_libs.morvane.transforms import karvel
from fenrix_libs.morvane.transforms.karvel import UX1
from fenrix_libs.utils import drumlet as FC

from .conftest import Recorder, TGraph, assert_same_outcome, transform_outcome

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.fixture
def road():
    """Four columns: a non-negative float, a signed one, a two-valued one, a counter."""
    n = 40
    X = np.column_stack([np.arange(n) + 0.25, np.arange(n) - 20.0, np.arange(n) % 2,
                         np.arange(n)]).astype(np.float64)
    X[:, 3] = np.arange(n)
    return X, ["a", "b", "c", "d"], ["float64", "float64", "int64", "int64"]


def test_road_of_one_request(road):
    """Build, fit and apply "sqrt" as the feature-engineering search does."""
    X, names, dtypes = road
    tg = TGraph()
    t = UX1(np.sqrt, "sqrt", ["numeric"], [FC.is_non_negative, FC.is_not_categorical], tgraph=tg,
            apply_all=True)
    assert re.fullmatch("UX1-sqrt_" + UUID, t.uid) and t.long_name == t.uid
    assert t.rng.integers(0, 10**9) == np.random.default_rng(33).integers(0, 10**9)

    assert t.fit(X, None, col_names=names, col_dtypes=dtypes) is t
    assert t.colids_ == [0, 3]  # b is negative, c has two values
    assert t.col_names is names and t.col_names_ is names and t.get_params()["col_dtypes"] is dtypes
    assert t.col_as_json_objects_ == [{"featureName": n, "type": "feature"} for n in names]
    # b fails the first constraint: the second is neither looked up nor stored for it
    assert ("add", "is_non_negative", "b") in tg.calls
    assert not any(c[1:] == ("is_not_categorical", "b") for c in tg.calls)
    assert tg.cache[("is_not_categorical", "c")] is False

    Xt = t.transform(X)
    np.testing.assert_array_equal(Xt, np.column_stack([X, np.sqrt(X[:, [0, 3]])]))
    assert t.new_column_names_ == ["sqrt(a)", "sqrt(d)"]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 2
    assert t.new_column_as_json_objects_[1] == {
        "functionName": "sqrt", "type": "function", "parameter": [{"featureName": "d", "type": "feature"}]}
    assert t.new_column_as_json_objects_[1]["parameter"][0] is t.col_as_json_objects_[3]
    np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), Xt[:, 4:])


def test_constraint_cache_is_used_in_every_pass(road):
    X, names, dtypes = road
    pred = Recorder("is_fine")
    cached = TGraph(cache={("is_fine", "a"): False})
    t = UX1(np.sqrt, None, ["float"], [pred], tgraph=cached).fit(X, None, names, dtypes)
    assert t.colids_ == [1]  # a is rejected from the cache, c and d are ints
    assert len(pred.seen) == 1  # called once for b; the later passes read the cache
    assert cached.cache[("is_fine", "b")] is True

    pred.seen.clear()
    t = UX1(np.sqrt, None, ["float"], [pred]).fit(X, None, names, dtypes)
    assert t.colids_ == [0, 1] and len(pred.seen) == 2  # without a graph: once per column and fit
    t.fit(X, None, names, dtypes)
    assert len(pred.seen) == 4  # a new fit asks again


@pytest.mark.parametrize("answer, kept", [(np.False_, False), (False, False), (np.True_, True), (True, True)],
                         ids=["numpy-false", "false", "numpy-true", "true"])
def test_boolean_false_of_any_type_rejects(frame3, answer, kept):
    X, names, dtypes = frame3
    t = UX1(np.sqrt, None, ["numeric"], [Recorder("p", answer)]).fit(X, None, names, dtypes)
    assert t.colids_ == ([0, 1, 2] if kept else [])


@pytest.mark.parametrize(
    "cap, expected",
    [
        (2, None),  # two of the five, drawn by a generator seeded with 33
        (5, [0, 1, 2, 3, 4]),
        (9, [0, 1, 2, 3, 4]),
        (2.0, [0, 1, 2, 3, 4]),
        (np.int64(2), [0, 1, 2, 3, 4]),
        (True, [0, 1, 2, 3, 4]),
        (0, []),
    ],
    ids=["cap-2", "cap-equal", "cap-above", "float", "numpy-int", "bool", "zero"],
)
def test_candidate_cap(cap, expected):
    X = np.random.default_rng(0).random((10, 5))
    names, dtypes = list("abcde"), [X.dtype] * 5
    first = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph(cap=cap)).fit(X, None, names, dtypes)
    again = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph(cap=cap)).fit(X, None, names, dtypes)
    assert first.colids_ == again.colids_ == sorted(first.colids_)
    if expected is None:
        expected = sorted(np.random.default_rng(33).choice(5, 2, replace=False).tolist())
    assert first.colids_ == expected


@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt")
def test_single_column_mode(fx_caplog):
    one = np.array([[-1.0], [4.0]])
    t = UX1(np.sqrt, None, ["int"], [Recorder("never", False)], apply_all=False)
    assert t.fit(one, None, ["a"], ["float64"]).colids_ == [0]
    np.testing.assert_array_equal(t.transform(one, return_new_cols_only=True), [[0.0], [2.0]])

    two = np.ones((2, 2))
    assert t.fit(two, None, ["a", "b"], ["float64"] * 2) is None
    assert t.colids_ == [0] and t.col_names_ == ["a", "b"]
    assert t.transform(two) is None
    assert [(r.levelno, r.getMessage()) for r in fx_caplog.records] == [
        (logging.WARNING, "More columns than 1 provided for apply_all in transform sqrt"),
        (logging.WARNING,
         " More than admissible number of columns provided for transform with apply_all=False for transform sqrt"),
    ]


def test_new_names_avoid_source_names_and_each_other():
    X = np.ones((3, 2))
    random.seed(3)
    t = UX1(np.sqrt, None, ["numeric"]).fit(X, None, ["a", "sqrt(a)"], ["float64"] * 2)
    t.transform(X)
    first, second = t.new_column_names_
    assert re.fullmatch(r"sqrt\(a\)-\d", first) and second == "sqrt(sqrt(a))"
    t = UX1(np.sqrt, "f", ["numeric"]).fit(X, None, ["a", "a"], ["float64"] * 2)
    t.transform(X)
    assert t.new_column_names_[0] == "f(a)" and re.fullmatch(r"f\(a\)-\d", t.new_column_names_[1])


def test_nan_and_infinite_results_become_zero():
    X = np.array([[0.0, -4.0], [1.0, 4.0]])
    t = UX1(np.log, None, ["numeric"]).fit(X, None, ["a", "b"], ["float64"] * 2)
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True),
                                      [[0.0, 0.0], [0.0, np.log(4.0)]])


def test_function_returning_its_input_leaves_the_input_intact():
    X = np.array([[np.nan, 1.0], [2.0, np.inf]])
    before = X.copy()
    t = UX1(lambda c: c, "same", ["numeric"]).fit(X, None, ["a", "b"], ["float64"] * 2)
    out = t.transform(X)
    np.testing.assert_array_equal(X, before)
    np.testing.assert_array_equal(out[:, 2:], [[0.0, 1.0], [2.0, 0.0]])


def test_dtype_objects_and_names_are_the_same(frame3):
    X, names, _ = frame3
    by_object = UX1(np.sqrt, None, ["float"]).fit(X, None, names, [np.dtype("float64")] * 3)
    by_name = UX1(np.sqrt, None, ["float"]).fit(X, None, names, ["float64"] * 3)
    assert by_object.colids_ == by_name.colids_ == [0, 1, 2]


def test_no_qualifying_column(frame3):
    X, names, dtypes = frame3
    t = UX1(np.sqrt, None, ["int"]).fit(X, None, names, dtypes)
    assert t.colids_ == []
    assert t.transform(X) is X
    empty = t.transform(X, return_new_cols_only=True)
    assert empty.shape == (4, 0) and empty.dtype == np.float32
    assert t.new_column_names_ == t.new_column_dtypes_ == t.new_column_as_json_objects_ == []


def test_column_lists_from_the_constructor(frame3):
    X, names, dtypes = frame3
    jsons = [{"featureName": n.upper(), "type": "feature"} for n in names]
    t = UX1(np.sqrt, None, ["numeric"], col_names=names, col_dtypes=dtypes, col_as_json_objects=jsons)
    t.fit(X, None)
    t.transform(X)
    assert t.col_as_json_objects_ is jsons
    assert t.new_column_as_json_objects_[0]["parameter"][0] is jsons[0]


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        (dict(col_dtypes=["float64"]), IndexError),  # shorter than the array is wide
        (dict(col_dtypes=None), TypeError),
    ],
    ids=["short-dtypes", "no-dtypes"],
)
def test_unreadable_dtype_entry_is_logged_and_raised(frame3, fx_caplog, kwargs, exc):
    X, names, _ = frame3
    with pytest.raises(exc):
        UX1(np.sqrt, None, ["numeric"]).fit(X, None, names, **kwargs)
    debug = [r for r in fx_caplog.records if r.levelno == logging.DEBUG]
    assert debug[0].msg == 3 and len(debug) == 2


def test_errors(frame3):
    X, names, dtypes = frame3
    with pytest.raises(TypeError):
        UX1(np.sqrt, None, ["numeric"]).fit(X)
    with pytest.raises(AttributeError):
        UX1(np.sqrt).transform(X)
    with pytest.raises(TypeError):
        UX1(np.sqrt).fit(X, None, names, dtypes)  # datatypes missing
    t = UX1(np.sqrt, None, ["numeric"]).fit(X, None, names, dtypes)
    t.col_as_json_objects_ = None
    with pytest.raises(TypeError):
        t.transform(X)
    assert not hasattr(t, "new_column_names_")


def test_namestr():
    t = UX1(np.sqrt)
    marker = object()
    assert t.namestr(marker, {"x": marker, "y": object(), "z": marker}) == ["x", "z"]


@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt")
def test_pool_gives_what_the_sequential_path_gives(road):
    X, names, dtypes = road
    seq = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph()).fit(X, None, names, dtypes)
    pool = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph(multiprocessing=True)).fit(X, None, names, dtypes)
    np.testing.assert_array_equal(pool.transform(X, n_jobs=2), seq.transform(X))
    assert pool.new_column_names_ == seq.new_column_names_
    assert pool.new_column_as_json_objects_ == seq.new_column_as_json_objects_


def test_pool_delivers_worker_errors(frame3):
    X, names, dtypes = frame3

    t = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph(multiprocessing=True)).fit(X, None, names, dtypes)
    t.colids_ = [0, 7]
    with pytest.raises(IndexError):
        t.transform(X, n_jobs=2)


ASSERTIONS = """
import numpy as np
from fenrix_libs.morvane.transforms.karvel import UX1
X = np.ones((3, 2))
t = UX1(np.sqrt, None, ["numeric"]).fit(X, None, ["a", "b"], ["float64"] * 2)
try:
    t.transform(X.tolist())
    print("no assertion")
except AssertionError as e:
    print("AssertionError", e.args)
except Exception as e:
    print(type(e).__name__)
calls = []
def wavering(dfc):  # true only while get_candidates lists its columns
    calls.append(1)
    return 3 <= len(calls) <= 4
class NoCache:  # a graph that remembers nothing: every pass asks the predicate
    max_feature_generate_one_node = None
    def fcache_contains_key(self, key, name): return False
    def add_to_fc_cache(self, key, name, result): pass
try:
    print(UX1(np.sqrt, None, ["numeric"], [wavering], tgraph=NoCache()).fit(X, None, ["a", "b"], ["float64"] * 2).colids_)
except AssertionError as e:
    print("AssertionError", e.args)
"""


@pytest.mark.parametrize("optimize, expected", [(False, ["AssertionError ()", "AssertionError ()"]),
                                                (True, ["TypeError", "[0, 1]"])],
                         ids=["asserts", "python-O"])
def test_checks_that_are_assertions(python_run, optimize, expected):
    proc = python_run(ASSERTIONS, optimize=optimize)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == expected


class PlainUX1(UX1):
    """A subclass: always the column-by-column way, the reference for the preallocated result."""


UX1_EDGES = np.array([[1.5, 0.0, np.inf], [np.nan, -3.0, 1e308], [-0.0, 800.0, -np.inf], [4.0, 1e-320, 2.0]])


ERRSTATES = ["ignore", "warn", "raise", {"divide": "warn", "invalid": "raise"}, {"under": "warn"},
             {"all": "warn", "over": "ignore"}]


@pytest.mark.parametrize("fun", [np.log, np.sqrt, np.exp, np.reciprocal, np.negative, np.isnan, np.cbrt])
@pytest.mark.parametrize("only_new", [False, True], ids=["with-X", "new-only"])
@pytest.mark.parametrize("errstate", ERRSTATES, ids=str)
@pytest.mark.parametrize("warnings_filter", ["always", "error"])
def test_result_matches_the_column_by_column_way(fun, only_new, errstate, warnings_filter):
    """log of negatives and zero, exp overflow, 1/0, NaN, subnormals, a boolean
    ufunc: the same cells, names, dtypes, descriptions, warnings and errors."""
    names, dtypes = ["a", "b", "c"], [UX1_EDGES.dtype] * 3
    a, b = (transform_outcome(cls(fun, None, ["numeric"], None).fit(UX1_EDGES, None, names, dtypes), UX1_EDGES,
                              errstate, warnings_filter, return_new_cols_only=only_new) for cls in (UX1, PlainUX1))
    assert_same_outcome(a, b)


@pytest.mark.parametrize("rows", [4, 12_000], ids=["one-block", "several-blocks"])
@pytest.mark.parametrize("fun", [np.log, np.exp, np.reciprocal])
@pytest.mark.parametrize("errstate", ["warn", "raise", {"divide": "warn", "invalid": "raise"}], ids=str)
def test_error_states_on_one_block_and_on_several(rows, fun, errstate):
    """The edge cells repeated over many rows: what numpy reports is the
    column-by-column way's, whether the rows make one block or several."""
    X = np.tile(UX1_EDGES, (rows // len(UX1_EDGES), 1))
    names, dtypes = ["a", "b", "c"], [X.dtype] * 3
    a, b = (transform_outcome(cls(fun, None, ["numeric"], None).fit(X, None, names, dtypes), X, errstate)
            for cls in (UX1, PlainUX1))
    assert_same_outcome(a, b)


@pytest.mark.parametrize("rows", [4, 12_000], ids=["one-block", "several-blocks"])
def test_error_callback_is_called_as_the_column_by_column_way_calls_it(rows):
    X = np.tile(UX1_EDGES, (rows // len(UX1_EDGES), 1))
    names, dtypes = ["a", "b", "c"], [X.dtype] * 3
    calls, outs = {}, {}
    for cls in (UX1, PlainUX1):
        seen = calls[cls] = []
        t = cls(np.log, None, ["numeric"], None).fit(X, None, names, dtypes)
        with np.errstate(all="call", call=lambda kind, flag: seen.append((kind, flag))):
            outs[cls] = t.transform(X)
    np.testing.assert_array_equal(outs[UX1], outs[PlainUX1])
    assert calls[UX1] == calls[PlainUX1] and calls[UX1]


def test_preallocated_result_spans_several_blocks():
    rng = np.random.default_rng(2)
    X = np.abs(rng.normal(size=(20_000, 3)))
    X[::17, 1] = np.nan
    names, dtypes = ["a", "b", "c"], [X.dtype] * 3
    a = UX1(np.log, None, ["numeric"]).fit(X, None, names, dtypes).transform(X)
    b = PlainUX1(np.log, None, ["numeric"]).fit(X, None, names, dtypes).transform(X)
    np.testing.assert_array_equal(a, b)


def test_warnings_keep_the_preallocated_result(monkeypatch):
    """Under numpy's default error state, a log of zeros and negatives warns as
    the column-by-column way warns, and still writes the one result."""
    names, dtypes = ["a", "b", "c"], [UX1_EDGES.dtype] * 3
    t = UX1(np.log, None, ["numeric"], None).fit(UX1_EDGES, None, names, dtypes)
    monkeypatch.setattr(UX1, "safe_computed_columns", None)   # the column-by-column way's last step
    with np.errstate(divide="warn", invalid="warn"), pytest.warns(RuntimeWarning) as record:
        out = t.transform(UX1_EDGES)
    expected = []
    for c in t.colids_:
        with np.errstate(all="warn"), warnings.catch_warnings(record=True) as one:
            warnings.simplefilter("always")
            np.log(UX1_EDGES[:, c])
        expected += [str(w.message) for w in one]
    assert len(set(expected)) == 2 and [str(w.message) for w in record] == expected
    assert out.shape == (4, 6)
