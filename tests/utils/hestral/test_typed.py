"""The typed descriptors: their fields, value lists, encodings and the categorical invariants."""
import logging

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from fenrix_libs.utils import hestral
from fenrix_libs.utils.hestral import (
    BooleanParameter,
    CategoricalParameter,
    FloatParameter,
    IntegerParameter,
    NullParameter,
)


@pytest.mark.parametrize("param, fields", [
    (NullParameter("n"), (None, None, None, None, None)),
    (BooleanParameter("b"), (bool, False, True, None, None)),
    (IntegerParameter("i"), (int, 0, 1, None, None)),
    (FloatParameter("f"), (float, 0.0, 1.0, None, None)),
    (CategoricalParameter("c", []), (int, None, None, None, [])),
], ids=["null", "bool", "int", "float", "categorical"])
def test_constructor_defaults(param, fields):
    assert (param.type, param.vmin, param.vmax, param.default, param.list) == fields


def test_null_parameter_is_the_base_unchanged():
    n = NullParameter("n")
    assert n.get_as_values_list(size=10) == []
    assert n.get_min_max_default_tuple() == (None, None, None)
    assert "__init__" not in vars(NullParameter)


def test_constructors_store_without_checking():
    p = IntegerParameter("i", vmin=9, vmax=1, default="x")
    assert (p.vmin, p.vmax, p.default) == (9, 1, "x")


# ---------------------------------------------------------------- boolean

@pytest.mark.parametrize("kwargs, values", [
    ({}, [False, True]),
    ({"default": True}, [False, True]),
    ({"default": False}, [True, False]),
    ({"vmin": True, "vmax": True}, [True]),
    ({"vmin": 0, "vmax": 1, "default": 1}, [0, 1]),
], ids=["no-default", "default-true", "default-false", "equal-bounds", "int-bounds"])
def test_boolean_values_list(kwargs, values):
    got = BooleanParameter("b", **kwargs).get_as_values_list(size=7)
    assert got == values and [type(v) for v in got] == [type(v) for v in values]


@pytest.mark.parametrize("value, code", [
    (False, 0), (0.0, 0), (True, 1), (1, 1), ("yes", None), (2, None),
])
def test_boolean_encode(value, code):
    assert BooleanParameter("b").encode(value) == code


@pytest.mark.parametrize("value, decoded", [
    (0, False), (False, False), (1.0, True), (True, True), (2, None), ("1", None),
])
def test_boolean_decode(value, decoded):
    assert BooleanParameter("b").decode(value) is decoded


# ---------------------------------------------------------------- integer and float samples

def test_float_values_are_uniform_draws_from_the_global_state():
    p = FloatParameter("f", 2.0, 5.0)
    a, b = p.get_as_values_list(size=10), p.get_as_values_list(size=10)
    assert isinstance(a, np.ndarray) and a.shape == (10,) and a.dtype == np.float64
    assert ((a >= 2.0) & (a <= 5.0)).all() and not np.array_equal(a, b)
    np.random.seed(7)
    first = p.get_as_values_list(size=3)
    np.random.seed(7)
    np.testing.assert_array_equal(p.get_as_values_list(size=3), first)
    assert np.ndim(p.get_as_values_list()) == 0  # one float without a size


def test_float_values_without_bounds_raise_type_error():
    with pytest.raises(TypeError):
        FloatParameter("f", vmin=None).get_as_values_list(size=3)


def test_integer_values_come_from_the_range_sampler(monkeypatch):
    p = IntegerParameter("i", 1, 5)
    values = p.get_as_values_list(size=50)
    assert len(values) == 50 and set(np.asarray(values).tolist()) <= {1, 2, 3, 4, 5}
    calls = []
    result = object()

    def sampler(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    monkeypatch.setattr(hestral, "uniform_integers", sampler)  # read at call time
    assert p.get_as_values_list(size=4) is result
    assert calls == [((1, 5, 4), {})]


# ---------------------------------------------------------------- categorical

class Unequal:
    """A value whose comparison with anything fails."""

    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__


@pytest.mark.parametrize("values, default, expected, bounds", [
    (["b", "a", "c"], "b", ["a", "c", "b"], (0, 2)),
    (["b", "a", "c"], None, ["b", "a", "c"], (0, 2)),
    (["x", "", "x", "y"], None, ["x", "y"], (0, 1)),
    ("ab", None, ["a", "b"], (0, 1)),
    (None, None, [None], (0, 0)),
    (5, None, [5], (0, 0)),
    (["b", "a"], "z", ["a", "b", "z"], (0, 2)),
    (["b", "a"], "", ["a", "b", ""], (0, 2)),
    ([3, 1, 2, 1], 2, [1, 3, 2], (0, 2)),
    ([], "a", [], (None, None)),
], ids=["default", "insertion-order", "empty-and-repeat-skipped", "text-is-iterated", "none-value",
        "number-value", "default-outside", "empty-default", "ints", "no-values"])
def test_categorical_construction(values, default, expected, bounds):
    p = CategoricalParameter("c", values, default)
    assert p.list == expected and (p.vmin, p.vmax) == bounds
    assert type(p.vmax) is (int if expected else type(None))


def test_categorical_extend_falls_back_to_the_whole_argument_keeping_earlier_values():
    bad = Unequal()
    values = ["a", bad]
    p = CategoricalParameter("c", values)
    assert p.list == ["a", values] and p.vmax == 1


def test_categorical_extend_lets_keyboard_interrupt_through():
    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

    p = CategoricalParameter("c", ["a"])
    with pytest.raises(KeyboardInterrupt):
        p.extend(Interrupting())
    assert p.list == ["a"]


def expected_categories(values, default):
    """The category list as a plain model: empty texts and repeats skipped;
    with a default, the others sorted and the default last."""
    entered = [v for v in values if v != ""]
    if default is None:
        return list(dict.fromkeys(entered))
    if not entered:
        return []
    return sorted({v for v in entered if v != default}) + [default]


@settings(max_examples=200, deadline=None)
@given(values=st.lists(st.text(alphabet="ab\udc80", max_size=2), max_size=8),
       default=st.none() | st.text(alphabet="abc", max_size=2),
       more=st.lists(st.text(alphabet="abc", max_size=2), max_size=3))
def test_categorical_invariants(values, default, more):
    p = CategoricalParameter("c", values, default)
    for v in more:
        p.add(v)
    expected = expected_categories(values + more, default)
    assert p.list == expected
    assert (p.vmin, p.vmax) == ((0, len(expected) - 1) if expected else (None, None))
    if default is not None and expected:
        assert p.encode(default) == p.vmax == p.get_min_max_default_tuple()[2]


@pytest.fixture
def abc_b():
    return CategoricalParameter("c", ["b", "a", "c"], "b")


def test_categorical_add_and_set_default(abc_b):
    assert abc_b.add("a") is None and abc_b.list == ["a", "c", "b"]
    abc_b.add("d")
    assert abc_b.list == ["a", "c", "d", "b"] and abc_b.vmax == 3
    before = abc_b.list
    abc_b.set_default("a")  # the previous default stays as a category
    assert abc_b.list == ["b", "c", "d", "a"] and abc_b.vmax == 3
    assert before == ["a", "c", "d", "b"] and abc_b.list is not before


def test_categorical_set_default_reorders(abc_b):
    abc_b.set_default("a")
    assert abc_b.list == ["b", "c", "a"] and abc_b.vmax == 2


def test_categorical_unsortable_values_are_logged_and_dropped(fx_caplog):
    p = CategoricalParameter("c", ["a", 1], "a")
    assert p.list == ["a"] and p.vmax == 0
    records = [r for r in fx_caplog.records if r.name == "fenrix_libs"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.WARNING, "handled exception ")]
    assert records[0].exc_info[0] is TypeError



def test_unorderable_values_log_the_traceback(fx_caplog):
    class Unorderable:
        def __lt__(self, other):
            raise TypeError("no order here")

    a, b, default = Unorderable(), Unorderable(), Unorderable()
    p = CategoricalParameter("c", [a, b], default)
    assert p.list == [default]
    (rec,) = [r for r in fx_caplog.records if r.name == "fenrix_libs"]
    assert rec.getMessage() == "handled exception " and rec.exc_info[0] is TypeError
    assert "__lt__" in logging.Formatter().formatException(rec.exc_info)

def test_categorical_accessors(abc_b):
    assert abc_b.get_min_max_default_tuple() == (0, 2, 2)
    assert abc_b.encode("b") == 2
    values = abc_b.get_as_values_list(size=5)
    assert values == ["a", "c", "b"]
    values.append("z")
    assert abc_b.list == ["a", "c", "b"]
    no_default = CategoricalParameter("c", ["b", "a", "c"])
    assert no_default.get_min_max_default_tuple() == (0, 2, 2)


def test_categorical_outliers_encode_after_the_values(abc_b):
    abc_b.surround("q")
    assert abc_b.outliers == ["q"] and abc_b.encode("q") == 3
    abc_b.surround("a")
    abc_b.surround("q")
    assert abc_b.outliers == ["q"]
    abc_b.surround("r")
    assert abc_b.encode("r") == 4
    with pytest.raises(ValueError):
        abc_b.encode("nowhere")


def test_surround_collects_nothing_on_other_descriptors():
    p = IntegerParameter("i")
    p.surround(7)
    assert not hasattr(p, "outliers")


@pytest.mark.parametrize("make, text", [
    (lambda: CategoricalParameter("c", ["b", "a", "c"], "b"), "(int(0), int(2), int(2)) # ['a', 'c', 'b']"),
    (lambda: CategoricalParameter("c", ["b", "a", "c"]), "(int(0), int(2), None) # ['b', 'a', 'c']"),
    # a non-text default is not looked up
    (lambda: CategoricalParameter("c", [3, 1], 2), "(int(0), int(2), None) # [1, 3, 2]"),
    # a text default missing from the values shows as None
    (lambda: CategoricalParameter("c", [], "z"), "(None, None, None) # []"),
], ids=["default", "no-default", "int-default", "default-not-in-values"])
def test_categorical_text_form(make, text):
    assert repr(make()) == text


def test_categorical_text_form_of_a_default_set_directly(abc_b):
    abc_b.default = "q"
    assert repr(abc_b) == "(int(0), int(2), None) # ['a', 'c', 'b']"


def test_categorical_subclass_text_form_uses_the_generic_rule():
    class Sub(CategoricalParameter):
        pass

    # 'b' is no instance of int (the type of vmin), so no default is shown
    assert repr(Sub("c", ["b", "a"], "b")) == "(int(0), int(1), None) # ['a', 'b']"
