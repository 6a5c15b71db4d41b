"""NGor: a function or estimator of N columns."""
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import KBinsDiscretizer

from fenrix_libs.morvane.transforms.karvel import NGor

from .conftest import Recorder, TGraph

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def nxor(a, b):
    return a * b


class Summer:
    """An estimator over its candidate's block."""

    def fit(self, block):
        self.width_ = block.shape[1]

    def transform(self, block):
        return block.sum(axis=1)


@pytest.fixture
def data():
    X = np.arange(12, dtype=float).reshape(4, 3) + 1
    return X, ["a", "b", "c"], ["float64"] * 3


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(arg_count=0, datatypes_list=[[]] * 3, feat_constraints_list=[]),
         "Need at least 1 argument. Provided 0"),
        (dict(arg_count=2, datatypes_list=[["numeric"]], feat_constraints_list=[[], []]),
         "Argument count does not match datatype_list (1) or fc_list (2)"),
        (dict(arg_count=2, datatypes_list=[["numeric"]] * 2, feat_constraints_list=[[]]),
         "Argument count does not match datatype_list (2) or fc_list (1)"),
    ],
    ids=["no-argument", "datatypes", "constraints"],
)
def test_construction_checks(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        NGor(nxor, "n", **kwargs)


@pytest.mark.parametrize(
    "fun, kind",
    [(nxor, "A"), (Summer, "B"), (Summer(), "B"), (type("OnlyFit", (), {"fit": lambda s, x: s}), "A")],
    ids=["function", "class", "object", "fit-only"],
)
def test_transform_type(fun, kind):
    assert NGor(fun, "n", 1, [["numeric"]], [[]]).transform_type == kind


def test_enumeration_order_and_cap():
    X = np.random.default_rng(0).random((5, 4))
    names, dtypes = list("abcd"), ["float64"] * 4
    first = Recorder("first", lambda c: bool(c[0] in X[0, :3]))
    second = Recorder("second", lambda c: bool(c[0] in X[0, 1:]))
    enumerated = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 1), (2, 3)]
    for cap in (None, 7, 9, np.int64(3)):
        t = NGor(nxor, "n", 2, [["numeric"]] * 2, [[first], [second]], tgraph=TGraph(cap=cap))
        assert t.fit(X, None, names, dtypes).candidates_ == enumerated
    capped = NGor(nxor, "n", 2, [["numeric"]] * 2, [[first], [second]], tgraph=TGraph(cap=3))
    desc = capped.get_candidates_space_descriptor(X, names, dtypes)
    drawn = sorted(np.random.default_rng(33).choice(7, 3, replace=False))
    assert capped.fit(X, None, names, dtypes).candidates_ == [desc.get_candidate(i) for i in drawn]


def test_one_argument_under_a_cap_keeps_tuples(data):
    X, names, dtypes = data
    t = NGor(KBinsDiscretizer(n_bins=2, encode="ordinal", strategy="uniform"), "kbins", 1, [["numeric"]], [[]],
             tgraph=TGraph(cap=2)).fit(X, None, names, dtypes)
    assert len(t.candidates_) == 2 and all(isinstance(c, tuple) and len(c) == 1 for c in t.candidates_)
    out = t.transform(X, return_new_cols_only=True)
    assert out.shape == (4, 2) and t.new_column_names_[0].startswith("kbins(")


def test_names_and_descriptions(data):
    X, names, dtypes = data
    t = NGor(nxor, None, 2, [["numeric"]] * 2, [[], []])
    assert t.name == "nxor" and re.fullmatch("Ngor-None_" + UUID, t.uid)
    t.fit(X, None, names, dtypes)
    t.candidates_ = [(0, 2)]
    np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), (X[:, 0] * X[:, 2])[:, None])
    assert t.new_column_names_ == ["nxor(a___c___)"]
    assert t.new_column_as_json_objects_ == [{"functionName": "nxor", "type": "function",
                                              "parameter": [t.col_as_json_objects_[0], t.col_as_json_objects_[2]]}]
    assert t.combined_param_name((0, 2), names) == "a___c___"


@pytest.mark.parametrize(
    "result, names",
    [
        (lambda a, b: np.column_stack([a, b]), ["f_0(a___c___)", "f_1(a___c___)"]),
        (lambda a, b: (a + b)[:, None], ["f(a___c___)"]),
        (lambda a, b: pd.DataFrame({"x": a, "y": b}), ["f_0(a___c___)", "f_1(a___c___)"]),
        (lambda a, b: pd.Series(a), ["f(a___c___)"]),
        (lambda a, b: (a, np.column_stack([a, b])), ["f_0(a___c___)", "f_1(a___c___)", "f_2(a___c___)"]),
    ],
    ids=["two-columns", "one-column-2d", "frame", "series", "array-tuple"],
)
def test_result_kinds(data, result, names):
    X, src, dtypes = data

    def f(a, b):
        return result(a, b)

    t = NGor(f, None, 2, [["numeric"]] * 2, [[], []]).fit(X, None, src, dtypes)
    t.candidates_ = [(0, 2)]
    t.transform(X)
    assert t.new_column_names_ == names
    if len(names) > 1:
        assert [j["parameter"][0] for j in t.new_column_as_json_objects_] == [
            {"output_index": j} for j in range(len(names))]
        assert all(j["functionName"] == "f" for j in t.new_column_as_json_objects_)


def test_tuple_of_series_renames_the_series(data):
    X, src, dtypes = data
    series = [pd.Series(X[:, 0]), pd.Series(X[:, 1]), pd.Series(X[:, 2])]
    t = NGor(lambda a, b: tuple(series), "f", 2, [["numeric"]] * 2, [[], []]).fit(X, None, src, dtypes)
    t.candidates_ = [(0, 1)]
    assert t.transform(X, return_new_cols_only=True).shape == (4, 2)
    assert [s.name for s in series] == ["0", "1", None]
    frame = NGor.get_df_from_tuple_of_series([pd.Series([1]), pd.Series([2])])
    assert list(frame.columns) == ["0", "1"]


def test_estimator_candidates(data):
    X, src, dtypes = data
    template = Summer()
    t = NGor(template, "s", 2, [["numeric"]] * 2, [[], []]).fit(X, None, src, dtypes)
    assert len(t.tobjects_) == 6 and all(o is not template and o.width_ == 2 for o in t.tobjects_)
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out[:, 0], X[:, 0] + X[:, 1])


def test_nan_results_and_no_candidate(data):
    X, src, dtypes = data
    t = NGor(lambda a: np.log(a - 1), "log", 1, [["numeric"]], [[]]).fit(X, None, src, dtypes)
    with np.errstate(all="ignore"):
        out = t.transform(X, return_new_cols_only=True)
    assert out[0, 0] == 0.0 and np.isfinite(out).all()
    none = NGor(nxor, "n", 2, [["int"], ["numeric"]], [[], []]).fit(X, None, src, dtypes)
    assert none.candidates_ == []
    assert none.transform(X) is X and none.new_column_names_ == []


def test_group_by_estimator_class(data):
    from fenrix_libs.morvane.transforms.velquist import GroupByMean

    X = np.array([[1.0, 10.0], [1.0, 20.0], [2.0, 30.0]])
    t = NGor(GroupByMean, "groupbymean", 2, [["numeric"]] * 2, [[], []]).fit(X, None, ["g", "v"], ["float64"] * 2)
    assert t.transform_type == "B" and t.candidates_ == [(0, 1), (1, 0)]
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out[:, 0], [15.0, 15.0, 30.0])
    assert t.new_column_names_ == ["groupbymean(g___v___)", "groupbymean(v___g___)"]
