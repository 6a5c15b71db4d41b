"""TNoOp passes data through; Tproxy replays a fitted transform and its column description."""
import re

import numpy as np
import pytest

from fenrix_libs.morvane.transforms.karvel import TNoOp, Tproxy
from fenrix_libs.utils import drumlet as FC

UUID_TEXT = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class Doubling:
    """A fitted transform as the proxy sees one: identity, transform, column description."""

    def __init__(self, fail=False, describe=("new_column_names_", "new_column_dtypes_",
                                             "new_column_as_json_objects_")):
        self.name, self.uid, self.long_name = "dbl", "uid-of-dbl", "long-dbl"
        self.fail, self.describe, self.calls = fail, describe, []

    def transform(self, X, *args, **kwargs):
        self.calls.append((X, args, kwargs))
        if self.fail:
            raise ZeroDivisionError("wrapped failure")
        n = len(self.calls)
        for attr in self.describe:
            setattr(self, attr, [f"{attr}{n}"])
        return np.hstack([X, 2 * X])


# ---------------------------------------------------------------- TNoOp

@pytest.mark.parametrize("df", [np.ones((2, 2)), [1, 2], None, "text"], ids=["array", "list", "none", "text"])
def test_tnoop_returns_its_input_itself(df):
    t = TNoOp(np.sqrt, "noop", ["numeric"], None)
    assert t.transform(df) is df
    assert t.fit(df, None) is t and t.transform(df, 4) is df


def test_tnoop_result_shares_the_callers_data():
    X = np.zeros((2, 2))
    TNoOp(None, "n", None, None).transform(X)[0, 0] = 5
    assert X[0, 0] == 5


def test_tnoop_attributes_and_parameters():
    graph, datatypes, constraints = object(), ["numeric"], [FC.is_positive]
    t = TNoOp(np.sqrt, "root", datatypes, constraints, graph)
    assert t.fun is None and t.name == "root" and t.tgraph is graph
    assert t.datatypes is datatypes and t.feat_constraints is constraints
    assert re.fullmatch(f"TNoOp-root_{UUID_TEXT}", t.uid) and t.long_name == t.uid
    assert t.get_params() == {"fun": None, "name": "root", "datatypes": datatypes,
                              "feat_constraints": constraints, "tgraph": graph}
    assert not hasattr(t, "colids_")


def test_tnoop_defaults():
    a, b = TNoOp(np.sqrt, None, None, None), TNoOp(np.sqrt, None, None, None)
    assert a.name == "sqrt" and a.datatypes is None and a.tgraph is None
    assert re.fullmatch(f"TNoOp-None_{UUID_TEXT}", a.uid)  # the name as given
    assert a.uid != b.uid
    assert a.feat_constraints == [] and a.feat_constraints is not b.feat_constraints
    assert re.fullmatch(f"TNoOp-7_{UUID_TEXT}", TNoOp(np.sqrt, 7, None, None).uid)


@pytest.mark.parametrize("fun", [None, 3], ids=["none", "int"])
def test_tnoop_needs_a_name_from_somewhere(fun):
    with pytest.raises(AttributeError, match="__name__"):
        TNoOp(fun, None, None, None)


def test_tnoop_fit():
    t = TNoOp(np.sqrt, "n", None, None)
    first = t.fit(None, None).colids_
    assert t.fit(None, None) is t and first == t.colids_ == [] and first is not t.colids_
    with pytest.raises(TypeError):
        t.fit(np.ones((2, 1)))  # y is required
    with pytest.raises(TypeError):
        t.fit(np.ones((2, 1)), None, col_names=["a"])  # no further keyword


# ---------------------------------------------------------------- Tproxy

def test_tproxy_copies_identity_at_construction():
    inner = Doubling()
    p = Tproxy(inner)
    assert (p.trobj, p.name, p.uid, p.long_name) == (inner, "dbl", "long-dbl", "long-dbl")
    inner.name = "renamed"
    assert p.name == "dbl"
    assert p.get_params() == {"trobj": inner}


def test_tproxy_replays_and_follows_the_description():
    inner, X = Doubling(), np.ones((3, 1))
    p = Tproxy(inner)
    assert p.fit(X, None, ["a"], ["float64"]) is p and inner.calls == []  # not fitted again
    np.testing.assert_array_equal(p.transform(X, n_jobs=4), np.hstack([X, 2 * X]))
    assert inner.calls == [(X, (), {})]  # X alone: n_jobs is not passed on
    assert p.new_column_names_ is inner.new_column_names_ == ["new_column_names_1"]
    p.transform(X)
    assert (p.new_column_names_, p.new_column_dtypes_, p.new_column_as_json_objects_) == (
        ["new_column_names_2"], ["new_column_dtypes_2"], ["new_column_as_json_objects_2"])


def test_tproxy_failures_keep_the_previous_description():
    inner = Doubling()
    p = Tproxy(inner)
    p.transform(np.ones((1, 1)))
    inner.fail = True
    with pytest.raises(ZeroDivisionError, match="wrapped failure"):
        p.transform(np.ones((1, 1)))
    assert p.new_column_names_ == ["new_column_names_1"]


def test_tproxy_copies_in_order_until_an_attribute_is_missing():
    p = Tproxy(Doubling(describe=("new_column_names_",)))
    with pytest.raises(AttributeError, match="new_column_dtypes_"):
        p.transform(np.ones((1, 1)))
    assert p.new_column_names_ == ["new_column_names_1"] and not hasattr(p, "new_column_dtypes_")


@pytest.mark.parametrize("missing", ["long_name", "name"])
def test_tproxy_needs_identity(missing):
    inner = Doubling()
    delattr(inner, missing)
    with pytest.raises(AttributeError, match=missing):
        Tproxy(inner)


def test_tproxy_fit_needs_all_arguments():
    with pytest.raises(TypeError):
        Tproxy(Doubling()).fit(np.ones((1, 1)), None)
