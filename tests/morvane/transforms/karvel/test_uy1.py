"""UY1: one new estimator fitted per qualifying column."""
import logging
import re

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.preprocessing import MinMaxScaler, OneHotEncoder, StandardScaler

from fenrix_libs.morvane.transforms.karvel import UY1

from .conftest import Recorder, TGraph

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class Output:
    """An estimator whose transform returns `kind` built from the column."""

    kind = "ndarray"

    def fit(self, X):
        self.fitted_on_ = X.copy()
        return None

    def transform(self, X):
        col = X[:, 0]
        two = np.column_stack([col, -col])
        make = {
            "ndarray": lambda: col,
            "column": lambda: X * 2,
            "wide": lambda: np.column_stack([col, col * 2, col * 3]),
            "sparse": lambda: sparse.csr_matrix(two),
            "frame": lambda: pd.DataFrame(two),
            "series": lambda: pd.Series(col),
            "tuple": lambda: (pd.Series(col), pd.Series(-col), pd.Series(col)),
            "empty": lambda: np.empty((len(col), 0)),
        }
        return make[self.kind]()


def output(kind):
    return type(f"Output_{kind}", (Output,), {"kind": kind})


@pytest.fixture
def data():
    X = np.array([[1.0, 10.0], [2.0, 20.0], [np.nan, 30.0]])
    return X, ["age", "city"], ["float64", "float64"]


@pytest.mark.parametrize(
    "kind, names",
    [
        ("ndarray", ["t(age)", "t(city)"]),
        ("column", ["t(age)", "t(city)"]),
        ("series", ["t(age)", "t(city)"]),
        ("wide", ["t_0(age)", "t_1(age)", "t_2(age)", "t_0(city)", "t_1(city)", "t_2(city)"]),
        ("sparse", ["t_0(age)", "t_1(age)", "t_0(city)", "t_1(city)"]),
        ("frame", ["t_0(age)", "t_1(age)", "t_0(city)", "t_1(city)"]),
        ("tuple", ["t_0(age)", "t_1(age)", "t_0(city)", "t_1(city)"]),
        ("empty", []),
    ],
    ids=["1d", "2d-one-column", "series", "three", "sparse", "frame", "tuple-of-series", "no-output"],
)
def test_outputs_become_named_columns(data, kind, names):
    X, src, dtypes = data
    t = UY1(output(kind), "t", ["numeric"], None).fit(X, None, src, dtypes)
    out = t.transform(X, return_new_cols_only=True)
    assert t.new_column_names_ == names
    assert out.shape == (3, len(names))
    assert np.isfinite(out).all()  # the NaN of the input came back as 0
    fnames = [j["functionName"] for j in t.new_column_as_json_objects_]
    assert fnames == [n.split("(")[0] for n in names]
    if names:
        assert t.new_column_as_json_objects_[0]["parameter"] == [t.col_as_json_objects_[0]]
        assert t.new_column_as_json_objects_[-1]["parameter"][0] is t.col_as_json_objects_[1]


def with_ndim(ndim):
    """An array type, still named ndarray, whose ndim attribute answers `ndim`."""
    return type("ndarray", (np.ndarray,), {"ndim": property(lambda self: ndim)})


@pytest.mark.parametrize("ndim", [np.int64(1), True, 1.0, None], ids=["numpy-integer", "bool", "float", "none"])
def test_dimension_count_of_an_output_is_read_as_an_index(data, ndim):
    X, src, dtypes = data

    class Shaped(Output):
        def transform(self, X):
            return X[:, 0].copy().view(with_ndim(ndim))

    t = UY1(Shaped, "t", ["numeric"], None).fit(X, None, src, dtypes)
    if isinstance(ndim, float) or ndim is None:
        with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
            t.transform(X)
    else:
        assert t.transform(X, return_new_cols_only=True).shape == (3, 2)
        assert t.new_column_names_ == ["t(age)", "t(city)"]


def test_scikit_learn_estimators(data):
    X, src, dtypes = data
    X = np.nan_to_num(X)
    t = UY1(StandardScaler, None, ["numeric"], None).fit(X, None, src, dtypes)
    assert t.name == "StandardScaler" and re.fullmatch("UY1-None_" + UUID, t.uid)
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_allclose(out, StandardScaler().fit_transform(X))
    assert t.new_column_names_ == ["StandardScaler(age)", "StandardScaler(city)"]
    assert [type(o) for o in t.tobjects_] == [StandardScaler] * 2
    onehot = UY1(OneHotEncoder, "onehot", ["numeric"], None).fit(X[:, :1], None, ["city"], ["float64"])
    onehot.transform(X[:, :1])
    assert onehot.new_column_names_ == ["onehot_0(city)", "onehot_1(city)", "onehot_2(city)"]


def test_fit_return_value_decides_the_fitted_object(data):
    X, src, dtypes = data

    class Returns(Output):
        def fit(self, X):
            return MinMaxScaler().fit(X)

    t = UY1(output("ndarray"), "t", ["numeric"], None).fit(X, None, src, dtypes)
    assert [type(o).__bases__ for o in t.tobjects_] == [(Output,)] * 2
    np.testing.assert_array_equal(t.tobjects_[1].fitted_on_, X[:, [1]])
    t = UY1(Returns, "t", ["numeric"], None).fit(np.nan_to_num(X), None, src, dtypes)
    assert all(isinstance(o, MinMaxScaler) for o in t.tobjects_)


def test_datatypes_expand_once_in_fit(data):
    X, src, dtypes = data
    t = UY1(output("ndarray"), "t", ["float"], None)
    assert t.get_candidates(X, src, dtypes) == []  # the word "float" is no dtype text
    t.fit(X, None, src, dtypes)
    assert t.datatypes == ["float16", "float32", "float64"] == t.get_params()["datatypes"]
    assert t.colids_ == [0, 1]


def test_constraints_and_cache(data):
    X, src, dtypes = data
    pred = Recorder("p", lambda c: bool(c[0] > 5))
    tg = TGraph()
    t = UY1(output("ndarray"), "t", ["numeric"], [pred], tgraph=tg).fit(X, None, src, dtypes)
    assert t.colids_ == [1] and len(pred.seen) == 2
    assert tg.cache == {("p", "age"): False, ("p", "city"): True}


def test_cap(data):
    X = np.random.default_rng(0).random((5, 6))
    src, dtypes = list("abcdef"), ["float64"] * 6
    expected = sorted(np.random.default_rng(33).choice(6, 3, replace=False).tolist())
    for _ in range(2):
        t = UY1(output("ndarray"), "t", ["numeric"], None, tgraph=TGraph(cap=3)).fit(X, None, src, dtypes)
        assert t.colids_ == expected and len(t.tobjects_) == 3
    assert UY1(output("ndarray"), "t", ["numeric"], None, tgraph=TGraph(cap=0)).fit(X, None, src, dtypes).colids_ == []


def test_single_column_mode(fx_caplog):
    one = np.array([[1.0], [2.0]])
    t = UY1(output("ndarray"), "t", ["int"], [Recorder("no", False)], apply_all=False)
    assert t.fit(one, None, ["a"], ["float64"]).colids_ == [0]
    assert t.fit(np.ones((2, 2)), None, ["a", "b"], ["float64"] * 2) is None
    assert len(t.tobjects_) == 1
    assert t.transform(np.ones((2, 2))) is None
    assert [r.getMessage() for r in fx_caplog.records if r.levelno == logging.WARNING] == [
        "More columns than 1 provided for apply_all in transform t",
        " More than admissible number of columns provided for transform with apply_all=False for transform t"]
    # a false value that is not False itself: single-column fit, but no width check in transform
    zero = UY1(output("ndarray"), "t", ["numeric"], None, apply_all=0).fit(one, None, ["a"], ["float64"])
    zero.col_names_, zero.col_as_json_objects_ = ["a", "b"], [{}, {}]
    assert zero.transform(np.ones((2, 2))).shape == (2, 3)


def test_no_qualifying_column(data):
    X, src, dtypes = data
    t = UY1(output("ndarray"), "t", ["int"], None).fit(X, None, src, dtypes)
    assert t.colids_ == [] and t.tobjects_ == []
    assert t.transform(X) is X
    assert t.new_column_names_ == []


def test_errors(data):
    X, src, dtypes = data
    with pytest.raises(AttributeError):
        UY1(output("ndarray"), "t", ["numeric"], None).transform(X)
    with pytest.raises(TypeError):
        UY1(output("ndarray"), "t", None, None, apply_all=False).fit(X[:, :1], None, ["a"], ["float64"])
    with pytest.raises(TypeError):  # neither fit nor the constructor got column lists
        UY1(output("ndarray"), "t", ["numeric"], None).fit(X, None)


def test_frequency_per_column_in_and_out_of_the_pool():
    from fenrix_libs.morvane.transforms.velquist import Frequency

    X = np.array([[1.0, 5.0], [1.0, 6.0], [2.0, 6.0], [1.0, np.inf]])
    src, dtypes = ["a", "b"], ["float64"] * 2
    seq = UY1(Frequency, "freq", ["numeric"], None, tgraph=TGraph()).fit(X, None, src, dtypes)
    pool = UY1(Frequency, "freq", ["numeric"], None, tgraph=TGraph(multiprocessing=True)).fit(X, None, src, dtypes)
    out = seq.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out, [[3, 1], [3, 2], [1, 2], [3, 1]])
    np.testing.assert_array_equal(pool.transform(X, n_jobs=2, return_new_cols_only=True), out)
    assert pool.new_column_names_ == seq.new_column_names_ == ["freq(a)", "freq(b)"]
    assert pool.new_column_dtypes_ == seq.new_column_dtypes_
