"""TransformBase: the name tables and the catalogue that turns a name into a configured transform."""
import pickle
import re
import sys
import types
import warnings

import numpy as np
import pytest
from sklearn.cluster import FeatureAgglomeration
from sklearn.decomposition import PCA, FastICA
from sklearn.kernel_approximation import Nystroem
from sklearn.preprocessing import KBinsDiscretizer, MinMaxScaler, OneHotEncoder, StandardScaler

from fenrix_libs.morvane.transforms import karvel, velquist
from fenrix_libs.morvane.transforms import textras_methods as TExtras
from fenrix_libs.morvane.transforms.karvel import TransformBase
from fenrix_libs.utils import drumlet as FC

from .conftest import TGraph

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

ALL_NAMES = ["sqrt", "log", "round", "square", "cbrt", "sin", "cos", "tan", "abs", "sigmoid", "freq",
             "product", "max", "diff", "sum", "divide", "stdscaler", "minmaxscaler", "pca", "groupbymean",
             "groupbystd", "groupbymin", "groupbymax", "groupbymedian", "nxor", "cube", "nystroem",
             "featureagglomeration", "binning", "clusterdbscan", "isoforestanomaly"]
UNARY_NAMES = ["sqrt", "log", "round", "square", "cbrt", "tanh", "sin", "cos", "tan", "abs", "sigmoid", "freq"]
BINARY_NAMES = ["product", "min", "max", "diff", "sum", "divide", "groupbystd", "groupbymean", "groupbymin",
                "groupbymax", "groupbymedian"]
COMMUTATIVE_NAMES = ["product", "min", "max", "sum"]

NUM, FLT, INT = ["numeric"], ["float"], ["int"]
NOT_CAT = ["is_not_categorical"]
GROUP_BY = ([INT, NUM], [["is_lt80pc_unique_int"], NOT_CAT])

# name: (class, what it applies, datatypes, constraint names); for UX2 the one
# argument's lists stand for both, for NGor the lists are per argument.
CATALOGUE = {
    "sqrt": ("UX1", np.sqrt, NUM, ["is_non_negative", "is_not_categorical"]),
    "log": ("UX1", np.log, NUM, ["is_positive", "is_not_categorical"]),
    "exp": ("UX1", np.exp, NUM, NOT_CAT),
    "round": ("UX1", np.rint, NUM, NOT_CAT),
    "square": ("UX1", np.square, NUM, NOT_CAT),
    "cube": ("UX1", TExtras.cube, NUM, NOT_CAT),
    "cbrt": ("UX1", np.cbrt, NUM, NOT_CAT),
    "tanh": ("UX1", np.tanh, FLT, NOT_CAT),
    "sin": ("UX1", np.sin, FLT, NOT_CAT),
    "cos": ("UX1", np.cos, FLT, NOT_CAT),
    "tan": ("UX1", np.tan, FLT, NOT_CAT),
    "abs": ("UX1", np.absolute, NUM, NOT_CAT),
    "sigmoid": ("UX1", TExtras.sigmoid, NUM, NOT_CAT),
    "freq": ("UY1", velquist.Frequency, INT, ["is_lt80pc_unique_int"]),
    "product": ("UX2", np.multiply, NUM, NOT_CAT),
    "sum": ("UX2", np.add, NUM, NOT_CAT),
    "diff": ("UX2", np.subtract, NUM, NOT_CAT),
    "min": ("UX2", np.fmin, NUM, NOT_CAT),
    "max": ("UX2", np.fmax, NUM, NOT_CAT),
    "divide": ("UX2", np.true_divide, NUM, NOT_CAT),
    "onehot": ("UY1", OneHotEncoder, INT, ["is_categorical", "is_positive"]),
    "stdscaler": ("UY1", StandardScaler, NUM, NOT_CAT),
    "minmaxscaler": ("UY1", MinMaxScaler, NUM, NOT_CAT),
    "pca": ("UXM", PCA(), None, None),
    "ica": ("UXM", FastICA(), None, None),
    "nystroem": ("UXM", Nystroem(n_components=10), None, None),
    "featureagglomeration": ("UXM", FeatureAgglomeration(), None, None),
    "groupbymean": ("NGor", velquist.GroupByMean) + GROUP_BY,
    "groupbystd": ("NGor", velquist.GroupByStd) + GROUP_BY,
    "groupbymin": ("NGor", velquist.GroupByMin) + GROUP_BY,
    "groupbymax": ("NGor", velquist.GroupByMax) + GROUP_BY,
    "groupbymedian": ("NGor", velquist.GroupByMedian) + GROUP_BY,
    "nxor": ("NGor", velquist.NXOR, [NUM, NUM], [NOT_CAT, NOT_CAT]),
    "binning": ("NGor", KBinsDiscretizer(n_bins=10, encode="ordinal", strategy="uniform"), [NUM], [NOT_CAT]),
    "clusterdbscan": ("UXM", velquist.ClusterDBSCAN, None, None),
    "isoforestanomaly": ("UXM", velquist.IsolationForestAnomaly, None, None),
}


def names_of(predicates):
    return [p.__name__ for p in predicates]


def same_estimator(got, expected):
    """A class is passed itself; an instance is a new one with the same settings."""
    if isinstance(expected, type):
        return got is expected
    return type(got) is type(expected) and got.get_params() == expected.get_params()


# ---------------------------------------------------------------- name tables

@pytest.mark.parametrize("method, expected", [
    (TransformBase.GetAllTransformNames, ALL_NAMES),
    (TransformBase.GetAllUnaryTransformNames, UNARY_NAMES),
    (TransformBase.GetAllBinaryTransformNames, BINARY_NAMES),
    (TransformBase.GetCommutativeTransformNames, COMMUTATIVE_NAMES),
], ids=["all", "unary", "binary", "commutative"])
def test_name_tables(method, expected):
    names = method()
    assert names == expected
    names.append("extra")
    names[0] = "changed"
    assert method() == expected  # every call builds a new list


def test_every_table_name_is_a_catalogue_name():
    tables = ALL_NAMES + UNARY_NAMES + BINARY_NAMES + COMMUTATIVE_NAMES
    assert set(tables) <= set(CATALOGUE)
    assert sorted(set(CATALOGUE) - set(ALL_NAMES)) == ["exp", "ica", "min", "onehot", "tanh"]


@pytest.mark.parametrize("given, expected", [
    ([], []),
    (["sqrt", "sqrt", "log"], ["log", "sqrt"]),
    (["tanh", "min", "exp", "onehot", "ica"], []),     # built by the catalogue, yet not listed
    (["Sqrt", " sqrt", "SQRT", "sqrt "], []),           # exact comparison
    (("pca", 3, None, "nxor"), ["nxor", "pca"]),
    ((n for n in ["cube", "cube"]), ["cube"]),
], ids=["empty", "duplicates", "unlisted", "case-and-blanks", "tuple-mixed", "generator"])
def test_validated_transform_names(given, expected):
    snapshot = list(given) if isinstance(given, list) else None
    assert sorted(TransformBase.ValidatedTransformNames(given)) == expected
    if snapshot is not None:
        assert given == snapshot


def test_validated_transform_names_needs_hashable_values():
    with pytest.raises(TypeError, match="unhashable"):
        TransformBase.ValidatedTransformNames([["sqrt"]])


# ---------------------------------------------------------------- the catalogue

@pytest.mark.parametrize("name", list(CATALOGUE))
def test_each_name_builds_its_configured_transform(name):
    kind, what, datatypes, constraints = CATALOGUE[name]
    graph = TGraph()
    t = TransformBase.GetTransformObj(name, graph, apply_all=False)
    assert type(t) is getattr(karvel, kind)
    assert t.name == name and t.tgraph is graph and t.apply_all is False
    assert t.col_names is None and t.col_dtypes is None and t.col_as_json_objects is None
    assert re.fullmatch(f"{'Ngor' if kind == 'NGor' else kind}-{name}_{UUID}", t.uid) and t.long_name == t.uid
    if kind == "UX1":
        assert t.fun is what
        assert (t.datatypes, names_of(t.feat_constraints)) == (datatypes, constraints)
    elif kind == "UX2":
        assert t.fun is what
        assert (t.datatypes1, names_of(t.feat_constraints1)) == (datatypes, constraints)
        assert (t.datatypes2, names_of(t.feat_constraints2)) == (datatypes, constraints)
        assert t.datatypes1 is not t.datatypes2 and t.feat_constraints1 is not t.feat_constraints2
    elif kind == "UY1":
        assert t.tans_class is what
        assert (t.datatypes, names_of(t.feat_constraints)) == (datatypes, constraints)
    elif kind == "UXM":
        assert same_estimator(t.tans_class, what)
    else:
        assert same_estimator(t.fun, what) and t.arg_count == len(datatypes)
        assert t.datatypes_list == datatypes
        assert [names_of(c) for c in t.feat_constraints_list] == constraints
        assert t.transform_type == "B"
    for fcs in (getattr(t, a, []) for a in ("feat_constraints", "feat_constraints1", "feat_constraints2")):
        assert all(getattr(FC, f.__name__) is f for f in fcs)  # the predicates themselves


@pytest.mark.parametrize("name", ["SQRT", "Sqrt", " sqrt", "sqrt ", "", None, 5, "squareroot"],
                         ids=["upper", "capital", "leading-blank", "trailing-blank", "empty", "none", "int",
                              "unknown"])
def test_unknown_names_give_none(name):
    assert TransformBase.GetTransformObj(name) is None


@pytest.mark.parametrize("name", ["sqrt", None, "nothing"])
def test_extra_transforms_are_imported_on_every_call(monkeypatch, name):
    monkeypatch.setitem(sys.modules, velquist.__name__, None)
    with pytest.raises(ImportError):
        TransformBase.GetTransformObj(name)
    lacking = types.ModuleType(velquist.__name__)  # the real module keeps its attribute order
    vars(lacking).update({k: v for k, v in vars(velquist).items() if k != "GroupByMin"})
    monkeypatch.setitem(sys.modules, velquist.__name__, lacking)
    with pytest.raises(ImportError, match="cannot import name 'GroupByMin'"):
        TransformBase.GetTransformObj(name)


class Recording:
    """Stands for a transform class of the module: keeps what it was called with."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


@pytest.mark.parametrize("name, kind, args", [
    ("round", "UX1", lambda: (np.rint, "round", NUM, [FC.is_not_categorical])),
    ("divide", "UX2", lambda: (np.true_divide, "divide", NUM, [FC.is_not_categorical], NUM,
                               [FC.is_not_categorical])),
    ("freq", "UY1", lambda: (velquist.Frequency, "freq", INT, [FC.is_lt80pc_unique_int])),
    ("clusterdbscan", "UXM", lambda: (velquist.ClusterDBSCAN, "clusterdbscan")),
    ("nxor", "NGor", lambda: (velquist.NXOR, "nxor", 2, [NUM, NUM],
                              [[FC.is_not_categorical], [FC.is_not_categorical]])),
], ids=["UX1", "UX2", "UY1", "UXM", "NGor"])
def test_constructors_are_called_by_position_and_looked_up_at_call_time(monkeypatch, name, kind, args):
    monkeypatch.setattr(karvel, kind, Recording)
    graph, apply_all = TGraph(), "any value"
    t = TransformBase.GetTransformObj(name, graph, apply_all)
    assert type(t) is Recording
    assert t.args == args() and t.kwargs == {"tgraph": graph, "apply_all": apply_all}
    assert t.kwargs["tgraph"] is graph and t.kwargs["apply_all"] is apply_all


def test_functions_and_predicates_are_looked_up_at_call_time(monkeypatch):
    def no_log(x):
        return x

    def always(dfc):
        return True

    monkeypatch.setattr(karvel, "np", type(sys)("np_double"), raising=True)
    karvel.np.log = no_log
    monkeypatch.setattr(karvel, "FC", type(sys)("fc_double"))
    karvel.FC.is_positive, karvel.FC.is_not_categorical = always, always
    t = TransformBase.GetTransformObj("log")
    assert t.fun is no_log and t.feat_constraints == [always, always]


def test_every_call_builds_new_objects():
    a, b = TransformBase.GetTransformObj("pca"), TransformBase.GetTransformObj("pca")
    assert a is not b and a.uid != b.uid and a.tans_class is not b.tans_class
    c, d = TransformBase.GetTransformObj("sqrt"), TransformBase.GetTransformObj("sqrt")
    assert c.feat_constraints is not d.feat_constraints and c.datatypes is not d.datatypes


def test_defaults():
    t = TransformBase.GetTransformObj("cbrt")
    assert t.tgraph is None and t.apply_all is True


# ---------------------------------------------------------------- every name works end to end

@pytest.fixture(scope="module")
def table():
    """Columns for every entry: two integer group keys, positive floats, signed floats."""
    rng = np.random.default_rng(11)
    n = 200
    X = np.column_stack([
        rng.integers(1, 6, n),                 # k: 5 positive values, categorical
        rng.integers(0, 40, n),                # g: group key, under 80 % distinct
        rng.uniform(0.5, 3.0, n),              # p: positive, continuous
        rng.normal(size=n),                    # s: signed, continuous
    ]).astype(np.float64)
    return X, ["k", "g", "p", "s"], ["int64", "int64", "float64", "float64"]


@pytest.mark.parametrize("name", list(CATALOGUE))
def test_each_name_fits_transforms_and_pickles(table, name):
    X, names, dtypes = table
    t = TransformBase.GetTransformObj(name, TGraph(), True)
    with warnings.catch_warnings():
        # FastICA may not converge on four columns; "divide" meets zeros
        warnings.simplefilter("ignore")
        assert t.fit(X, None, col_names=names, col_dtypes=dtypes) is t
        out = t.transform(X)
        twin = pickle.loads(pickle.dumps(t))
        again = twin.transform(X)
    added = out.shape[1] - X.shape[1]
    assert added > 0 and len(t.new_column_names_) == added
    np.testing.assert_array_equal(out[:, :4], X)
    assert np.isfinite(out).all()
    assert len(set(t.new_column_names_)) == added
    assert type(twin) is type(t) and twin.uid == t.uid
    # numpy's power may round the last place differently from one call to the next (its
    # vector and scalar loops; seen once on numpy 2.0 for "cube"): equal up to that
    np.testing.assert_array_max_ulp(again, out, maxulp=1)


def test_road_of_one_request():
    """The search asks for "sqrt" by name, fits it on an array with its column lists and applies it."""
    n = 40
    X = np.column_stack([np.arange(n) + 0.25, np.arange(n) - 20.0, np.arange(n) % 2, np.arange(n)])
    names, dtypes = ["a", "b", "c", "d"], ["float64", "float64", "int64", "int64"]
    graph = TGraph()

    t = TransformBase.GetTransformObj("sqrt", graph, True)  # step 2
    assert type(t) is karvel.UX1 and t.fun is np.sqrt and t.name == "sqrt" and t.datatypes == ["numeric"]
    assert t.feat_constraints == [FC.is_non_negative, FC.is_not_categorical]
    assert t.tgraph is graph and t.apply_all is True
    # step 3: a generator of its own, seeded with 33, and its identity
    assert t.rng.integers(0, 10**9) == np.random.default_rng(33).integers(0, 10**9)
    assert re.fullmatch(f"UX1-sqrt_{UUID}", t.uid) and t.long_name == t.uid

    t.fit(X, None, col_names=names, col_dtypes=dtypes)  # step 4
    assert t.colids_ == [0, 3]  # b has negative values, c only two
    assert graph.cache[("is_non_negative", "b")] is False
    assert graph.cache[("is_not_categorical", "c")] is False
    assert t.col_as_json_objects_ == [{"featureName": c, "type": "feature"} for c in names]

    out = t.transform(X)  # step 5
    np.testing.assert_array_equal(out, np.column_stack([X, np.sqrt(X[:, [0, 3]])]))
    assert t.new_column_names_ == ["sqrt(a)", "sqrt(d)"]
    assert t.new_column_as_json_objects_[0] == {
        "functionName": "sqrt", "type": "function", "parameter": [{"featureName": "a", "type": "feature"}]}
    np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), out[:, 4:])


def test_road_with_a_candidate_cap():
    X = np.abs(np.random.default_rng(4).normal(size=(50, 6))) + 1
    names, dtypes = list("abcdef"), ["float64"] * 6
    t = TransformBase.GetTransformObj("sqrt", TGraph(cap=2), True).fit(X, None, names, dtypes)
    expected = sorted(np.random.default_rng(33).choice(6, 2, replace=False).tolist())
    assert t.colids_ == expected
