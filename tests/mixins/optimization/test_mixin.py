"""A component publishing its hyperparameters through the optimisation mixin."""
import inspect

import numpy as np
import pytest

from fenrix_libs.mixins.optimization import OptimizationParametersMixin
from fenrix_libs.utils.hestral import CategoricalParameter, FloatParameter, NullParameter


class Component(OptimizationParametersMixin):
    fenrix_tags = ("regressor", "fast")

    def __init__(self, objects):
        self.objects = objects

    def get_param_objects(self):
        return self.objects

    def set_params(self, params):
        self.params = params


class Bare(OptimizationParametersMixin):
    pass


def test_no_descriptors_give_new_empty_results():
    c = Component(None)
    first, second = c.get_param_ranges(), c.get_param_ranges()
    assert first == ({}, {}) and first[0] is not second[0] and first[1] is not first[0]
    assert c.get_param_dist() == {} and c.get_param_dist() is not c.get_param_dist()


def test_value_lists_of_the_descriptors():
    c = Component({"skip": NullParameter("skip"), "rate": FloatParameter("rate"),
                   "loss": CategoricalParameter("loss", ["l2", "l1", "huber", "quantile"], "l2")})
    dist = c.get_param_dist()
    assert list(dist) == ["rate", "loss"]
    rate = dist["rate"]
    assert isinstance(rate, np.ndarray) and rate.shape == (10,)
    assert ((rate >= 0.0) & (rate <= 1.0)).all()
    assert not np.array_equal(rate, c.get_param_dist()["rate"])
    assert dist["loss"] == ["huber", "l1", "quantile", "l2"]


def test_ranges_of_the_descriptors():
    loss = CategoricalParameter("loss", ["l2", "l1"], "l2")
    c = Component({"skip": NullParameter("skip"), "rate": FloatParameter("rate", 0.1, 0.5, 0.2),
                   "loss": loss})
    ranges, indices = c.get_param_ranges()
    assert ranges == {"rate": (0.1, 0.5, 0.2), "loss": ["l1", "l2"]}
    assert ranges["loss"] is loss.list and indices == {"loss": (0, 1, 1)}


def test_errors_of_the_descriptors_propagate():
    c = Component({"rate": FloatParameter("rate", vmin=None)})
    with pytest.raises(TypeError):
        c.get_param_dist()


@pytest.mark.parametrize("call", [
    lambda b: b.get_param_objects(),
    lambda b: b.set_params({"a": 1}),
    lambda b: b.get_param_ranges(),
    lambda b: b.get_param_dist(),
], ids=["get_param_objects", "set_params", "get_param_ranges", "get_param_dist"])
def test_missing_overrides_raise_not_implemented(call):
    with pytest.raises(NotImplementedError) as info:
        call(Bare())
    assert info.value.args == ()


def test_tags_are_the_stored_object():
    tags = ["a", "b"]
    b = Bare()
    b.fenrix_tags = tags
    assert b.get_tags() is tags
    assert Component(None).get_tags() is Component.fenrix_tags
    with pytest.raises(AttributeError):
        Bare().get_tags()


@pytest.mark.parametrize("call", [
    lambda b: b.get_tags(1),
    lambda b: b.get_param_dist(size=3),
    lambda b: b.set_params(),
], ids=["extra-positional", "unknown-keyword", "missing-argument"])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(Bare())


def test_declared_types_and_documentation():
    M = OptimizationParametersMixin
    assert M.__bases__ == (object,)
    assert M.__doc__ == ("Detailed description of the hyperparameters that are available to optimize, "
                         "and the ability to set them")
    returns = {name: inspect.signature(getattr(M, name)).return_annotation
               for name in ("get_param_objects", "get_param_ranges", "get_param_dist", "set_params",
                            "get_tags")}
    assert returns == {"get_param_objects": "dict", "get_param_ranges": "tuple[dict, dict]",
                       "get_param_dist": "dict[str, list[NumberOrCategory]]", "set_params": "None",
                       "get_tags": "Iterable[str]"}
    assert inspect.signature(M.set_params).parameters["params"].annotation == "dict"
    assert M.get_param_ranges.__doc__ == (
        "Returns a dictionary of name: (min, max, default) tuples for numerical parameters, and\n"
        '        a dictionary of name ["category1", "category2", "category3"] for categorical parameters')
    assert M.set_params.__doc__ == "Specify exact hyperparameter values to use"
    assert M.get_tags.__doc__ == "Get descriptive tags"
