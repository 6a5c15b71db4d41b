"""The descriptor base: range widening, the two text forms, building from a range."""
import re

import numpy as np
import pytest

from fenrix_libs.utils import hestral
from fenrix_libs.utils.hestral import (
    BooleanParameter,
    CategoricalParameter,
    FloatParameter,
    IntegerParameter,
    NullParameter,
    Parameter,
)


def test_fresh_parameter_answers_its_empty_state():
    p = Parameter("p")
    x = object()
    assert (p.name, p.type, p.vmin, p.vmax, p.default, p.list) == ("p", None, None, None, None, None)
    assert p.get_range() == (None, None)
    assert p.get_min_max_default_tuple() == (None, None, None)
    assert p.get_type() is None
    assert p.get_as_values_list(5) == []
    assert p.encode(x) is x and p.decode(x) is x
    assert p.surround(x) is None and p.keep_sorted() is None
    assert repr(p) == "(None, None, None)"
    assert p.get_invocation() == "Parameter(values=None,vmin=None,vmax=None,default=None)"


def test_fields_are_set_in_constructor_order():
    assert list(vars(Parameter("p"))) == ["type", "name", "vmin", "vmax", "default", "list"]


def test_add_widens_one_bound_per_value():
    p = Parameter("p")
    ranges = []
    for v in (3, 1, 5, 4, 0):
        assert p.add(v) is None
        ranges.append(p.get_range())
    assert ranges == [(3, 3), (1, 3), (1, 5), (1, 5), (0, 5)]


@pytest.mark.parametrize("vmin, vmax, value", [
    (1, 5, "a"),       # a text against numbers
    (None, 5, 3),      # one bound set, the other None
], ids=["text-vs-number", "none-bound"])
def test_add_of_an_unorderable_value_raises_and_leaves_the_range(vmin, vmax, value):
    p = Parameter("p")
    p.vmin, p.vmax = vmin, vmax
    with pytest.raises(TypeError):
        p.add(value)
    assert p.get_range() == (vmin, vmax)


def test_set_default_stores_and_calls_the_keep_sorted_override():
    class Recording(Parameter):
        def keep_sorted(self):
            self.sorted_with = self.default

    p = Recording("p")
    assert p.set_default("auto") is None
    assert p.sorted_with == "auto"
    assert p.get_invocation().endswith("default='auto')")


@pytest.mark.parametrize("param, text", [
    (IntegerParameter("i", 0, 10, 5), "(int(0), int(10), int(5))"),
    (FloatParameter("f", 0.0, 1.0), "(float(0.0), float(1.0), None)"),
    # an int default is no float: shown as None
    (FloatParameter("f", 0.0, 1.0, 1), "(float(0.0), float(1.0), None)"),
    (IntegerParameter("i", 0, 1, 1.5), "(int(0), int(1), None)"),
    # bool is an int subclass: shown, but without the int( wrapper
    (IntegerParameter("i", 0, 10, True), "(int(0), int(10), True)"),
    (BooleanParameter("b", default=True), "(False, True, True)"),
    # the lower bound's wrapper also wraps the upper bound
    (FloatParameter("f", 0.0, 2), "(float(0.0), float(2), None)"),
    (IntegerParameter("i", 0, "z", 1), "(int(0), int(z), int(1))"),
    (NullParameter("n"), "(None, None, None)"),
], ids=["int", "float-no-default", "float-int-default", "int-float-default", "int-bool-default",
        "bool", "float-int-vmax", "int-text-vmax", "null"])
def test_text_form(param, text):
    assert repr(param) == text


@pytest.mark.parametrize("param, text", [
    (IntegerParameter("i", 1, 8, 3), "IntegerParameter(values=None,vmin=1,vmax=8,default=3)"),
    (CategoricalParameter("c", ["b", "a", "c"], "b"),
     "CategoricalParameter(values=['a', 'c', 'b'],vmin=0,vmax=2,default='b')"),
    (FloatParameter("f", 0.5, 1.5, 1.0), "FloatParameter(values=None,vmin=0.5,vmax=1.5,default=1.0)"),
    # quotes inside a text default are not escaped
    (IntegerParameter("i", default="it's"), "IntegerParameter(values=None,vmin=0,vmax=1,default='it's')"),
], ids=["int", "categorical", "float", "quote-in-default"])
def test_constructor_style_text(param, text):
    assert param.get_invocation() == text


def test_constructor_style_text_skips_missing_fields():
    p = IntegerParameter("i", 1, 8, 3)
    del p.list, p.vmax
    assert p.get_invocation() == "IntegerParameter(vmin=1,default=3)"


def test_text_forms_keep_any_code_point():
    # a lone surrogate is a legal str: the texts are built as host objects
    p = Parameter("\udc80")
    p.set_default("\udc80")
    assert p.get_invocation() == "Parameter(values=None,vmin=None,vmax=None,default='\udc80')"
    c = CategoricalParameter("c", ["\udc80", "a"], "\udc80")
    assert repr(c) == "(int(0), int(1), int(1)) # ['a', '\\udc80']"


@pytest.mark.parametrize("mmd, categories, cls, fields", [
    ((0.001, 0.1, 0.01), None, FloatParameter, (0.001, 0.1, 0.01)),
    ((1, 10, 5), None, IntegerParameter, (1, 10, 5)),
    ((False, True, False), None, BooleanParameter, (False, True, False)),
    ((0, 2, "x"), ["x", "y", "z"], CategoricalParameter, (0, 2, "x")),
    # the categories win over the bounds' types
    (("a", "z", "m"), ["m", "n"], CategoricalParameter, (0, 1, "m")),
    ([1, 10, 5], None, NullParameter, (None, None, None)),
    ([1, 10, 5], ["x"], NullParameter, (None, None, None)),
    (None, ["x"], NullParameter, (None, None, None)),
], ids=["float", "int", "bool", "categorical", "categorical-text-bounds", "list", "list-with-categories",
        "none"])
def test_construct_from_range(mmd, categories, cls, fields):
    p = Parameter.construct_from_range("lr", mmd, categories)
    assert type(p) is cls and p.name == "lr"
    assert (p.vmin, p.vmax, p.default) == fields


def test_construct_from_range_builds_the_categorical_from_the_values():
    p = Parameter.construct_from_range(name="lr", min_max_default=(0, 2, "x"), categories=["z", "x", "y"])
    assert p.list == ["y", "z", "x"]


def test_construct_from_range_ignores_the_class_it_is_called_on():
    p = CategoricalParameter.construct_from_range("lr", (1, 10, 5))
    assert type(p) is IntegerParameter


def test_construct_from_range_rejects_a_tuple_subclass():
    class Triple(tuple):
        pass

    assert type(Parameter.construct_from_range("lr", Triple((1, 10, 5)))) is NullParameter


@pytest.mark.parametrize("mmd, categories, exc, msg", [
    ((1, 10), None, ValueError, "not enough values to unpack (expected 3, got 2)"),
    ((1, 10, 5, 6), ["x"], ValueError, "too many values to unpack (expected 3)"),
    (("a", "z", "m"), None, TypeError, "No parameter_type for type <class 'str'>"),
    ((np.float64(0.1), 1.0, 0.5), None, TypeError, "No parameter_type for type <class 'numpy.float64'>"),
    ((None, 1, 0), None, TypeError, "No parameter_type for type <class 'NoneType'>"),
], ids=["short", "long-with-categories", "text", "numpy-float", "none-bound"])
def test_construct_from_range_errors(mmd, categories, exc, msg):
    with pytest.raises(exc, match=f"^{re.escape(msg)}$"):
        Parameter.construct_from_range("lr", mmd, categories)


def test_construct_from_range_looks_the_classes_up_at_call_time(monkeypatch):
    class Marked(FloatParameter):
        pass

    monkeypatch.setattr(hestral, "FloatParameter", Marked)
    assert type(Parameter.construct_from_range("lr", (0.1, 1.0, 0.5))) is Marked
