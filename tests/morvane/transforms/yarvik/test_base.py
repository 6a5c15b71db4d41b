"""The transformer base: generator, parameters, text form, estimator copies, scikit-learn fit."""
import re
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import get_tags

from fenrix_libs.morvane.transforms import yarvik
from fenrix_libs.morvane.transforms.yarvik import MorvaneTransformer

BASE_PATH = "fenrix_libs.morvane.transforms.yarvik.MorvaneTransformer"


class Pair(MorvaneTransformer):
    def __init__(self, a, b=None):
        super().__init__()
        self.a = a
        self.b = b


class Doubler(MorvaneTransformer):
    """A fitted transform as the feature transforms are: state in attributes ending in _."""

    def __init__(self, factor=2):
        super().__init__()
        self.factor = factor

    def fit(self, X, y=None):
        self.width_ = X.shape[1]
        return self

    def transform(self, X):
        return X * self.factor


class Text(str):
    pass


class Params:
    """Any object whose get_params returns a mapping renders."""

    def __init__(self, **params):
        self.params = params

    def get_params(self):
        return self.params


# ---------------------------------------------------------------- generator

def test_fresh_instances_draw_the_same_sequence():
    first, second = MorvaneTransformer(), Pair(1)
    assert first.rng.integers(0, 10**9, 5).tolist() == second.rng.integers(0, 10**9, 5).tolist()
    assert first.rng.random() != MorvaneTransformer().rng.random()  # each generator advances alone
    assert first.rng is not second.rng


def test_seed_is_read_when_an_instance_is_built(monkeypatch):
    expected = np.random.default_rng(seed=7).random()
    monkeypatch.setattr(yarvik, "SEED", 7)
    assert MorvaneTransformer().rng.random() == expected
    assert yarvik.SEED == 7


def test_constructor_cooperates_with_the_next_class_in_the_mro():
    seen = []

    class Mixin:
        def __init__(self):
            seen.append("mixin")

    class Both(MorvaneTransformer, Mixin):
        pass

    assert hasattr(Both(), "rng") and seen == ["mixin"]


# ---------------------------------------------------------------- parameters

def test_get_params_reads_the_constructor_parameters_in_order():
    value = [1, 2]
    t = Pair(value, b="x")
    assert list(t.get_params()) == ["a", "b"]
    assert t.get_params()["a"] is value  # stored, not copied
    assert t.get_params(deep=False) == t.get_params() == {"a": value, "b": "x"}
    assert MorvaneTransformer().get_params() == {}


def test_get_params_counts_collectors_by_their_own_names():
    class Collect(MorvaneTransformer):
        def __init__(self, *args, **kwargs):
            super().__init__()
            self.args, self.kwargs = args, kwargs

    assert Collect(1, k=2).get_params() == {"args": (1,), "kwargs": {"k": 2}}


def test_parameter_stored_under_another_name_fails_with_keyerror():
    class Renamed(MorvaneTransformer):
        def __init__(self, a, b):
            super().__init__()
            self.a, self.other = a, b

    t = Renamed(1, 2)
    with pytest.raises(KeyError, match="'b'"):
        t.get_params()
    with pytest.raises(KeyError, match="'b'"):
        repr(t)


@pytest.mark.parametrize("params", [{}, {"a": 3}], ids=["no-args", "kwargs"])
def test_set_params_always_raises_and_changes_nothing(params):
    t = Pair(1)
    with pytest.raises(NotImplementedError, match="^set_params not implemented yet$"):
        t.set_params(**params)
    assert t.a == 1


# ---------------------------------------------------------------- text form

@pytest.mark.parametrize(
    "value, rendered",
    [
        ("x", "a = 'x'"),
        ("it's", "a = 'it's'"),                 # no escaping inside the quotes
        (Text("x"), "a = x"),                   # only an exact str is quoted
        (None, "a = None"),
        (3.5, "a = 3.5"),
        (["x", 1], "a = ['x', 1]"),             # containers keep the host's own quoting
        (np.sqrt, "a = numpy.sqrt"),
        (np.add, "a = numpy.add"),
        (Pair(1), "a=" + __name__ + ".Pair(a = 1, b = None)"),
        (Params(k="v"), "a=" + __name__ + ".Params(k = 'v')"),
        (StandardScaler, "a = StandardScaler"),  # an estimator class, by its name
        (dict, "a = <class 'dict'>"),           # a class without get_params
    ],
    ids=["str", "str-with-quote", "str-subclass", "none", "float", "list", "ufunc-sqrt",
         "ufunc-add", "nested-transform", "duck-get-params", "estimator-class", "plain-class"],
)
def test_text_form_of_one_parameter(value, rendered):
    assert repr(Pair(value)) == f"{__name__}.Pair({rendered}, b = None)"


def test_text_form_of_the_base_and_of_any_estimator_like_object():
    assert repr(MorvaneTransformer()) == BASE_PATH + "()"
    assert MorvaneTransformer._get_repr(Params()) == __name__ + ".Params()"
    assert Pair._get_repr(Params(x=1, y="z")) == __name__ + ".Params(x = 1, y = 'z')"


class PairsOf:
    """get_params() whose items() yields the given entries as they are."""

    def __init__(self, entries):
        self.entries = entries

    def get_params(self):
        return self

    def items(self):
        return self.entries


@pytest.mark.parametrize("entries, error", [
    ([["x", 1]], None),  # any pair of two reads as one
    ([5], TypeError),
    ([("x",)], IndexError),
])
def test_text_form_reads_each_parameter_entry_as_a_pair(entries, error):
    if error is None:
        assert MorvaneTransformer._get_repr(PairsOf(entries)) == __name__ + ".PairsOf(x = 1)"
    else:
        with pytest.raises(error):
            MorvaneTransformer._get_repr(PairsOf(entries))


def test_text_form_is_the_base_algorithm_whatever_the_subclass_defines():
    class Own(Pair):
        @classmethod
        def _get_repr(cls, instance):
            return "own"

    assert repr(Own(1)) == f"{__name__}.{Own.__qualname__}(a = 1, b = None)"


def test_text_form_propagates_errors_of_the_values():
    class Broken:
        @property
        def get_params(self):
            raise ValueError("lookup failed")

    class BadStr:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(ValueError, match="lookup failed"):
        repr(Pair(Broken()))
    with pytest.raises(RuntimeError, match="no text"):
        repr(Pair(BadStr()))


def test_text_form_of_a_self_holding_transform_raises_recursion_error():
    t = Pair(1)
    t.a = t
    with pytest.raises(RecursionError):
        repr(t)


# ---------------------------------------------------------------- estimator copies

def test_clone_or_new_object():
    t = Pair(1)
    scaler = t.get_obj_clone_or_new_class_obj(StandardScaler)
    assert isinstance(scaler, StandardScaler)
    original = Pair([1, [2]])
    copied = t.get_obj_clone_or_new_class_obj(original)
    assert type(copied) is Pair and copied is not original
    assert copied.a == [1, [2]] and copied.a is not original.a and copied.a[1] is not original.a[1]


def test_clone_of_a_class_needing_arguments_propagates_its_error():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'a'"):
        MorvaneTransformer().get_obj_clone_or_new_class_obj(Pair)


# ---------------------------------------------------------------- inside scikit-learn

def test_subclass_works_inside_a_pipeline_without_warnings():
    X = np.arange(12.0).reshape(4, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pipe = Pipeline([("scale", StandardScaler()), ("double", Doubler())])
        out = pipe.fit_transform(X)
        np.testing.assert_allclose(out, StandardScaler().fit_transform(X) * 2)
        np.testing.assert_allclose(pipe.transform(X), out)
        first = Pipeline([("double", Doubler(3)), ("scale", StandardScaler())]).fit(X)
        np.testing.assert_allclose(first.transform(X), StandardScaler().fit_transform(X))
        assert get_tags(Doubler()).transformer_tags is not None


def test_sklearn_clone_rebuilds_from_the_parameters():
    t = Doubler(5)
    twin = clone(t)
    assert type(twin) is Doubler and twin.factor == 5 and twin is not t
