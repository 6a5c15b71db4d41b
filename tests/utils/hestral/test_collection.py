"""Collecting a component's descriptors into value lists and ranges."""
import numpy as np
import pytest

from fenrix_libs.utils.hestral import (
    BooleanParameter,
    CategoricalParameter,
    FloatParameter,
    IntegerParameter,
    NullParameter,
    Parameter,
    get_param_dist_from_objects,
    get_param_ranges_from_objects,
)


@pytest.mark.parametrize("objects", [{}, {"a": NullParameter("a"), "b": NullParameter("b")}],
                         ids=["empty", "only-null"])
def test_nothing_to_collect(objects):
    assert get_param_dist_from_objects(objects) == {}
    assert get_param_ranges_from_objects(objects) == ({}, {})


@pytest.fixture
def objects():
    return {
        "depth": IntegerParameter("depth", 1, 5, 2),
        "skip": NullParameter("skip"),
        "loss": CategoricalParameter("loss", ["l2", "l1", "huber"], "l2"),
        "bootstrap": BooleanParameter("bootstrap"),
        "rate": FloatParameter("rate"),
        "base": Parameter("base"),
    }


def test_ranges_in_input_order_with_categorical_indices(objects):
    ranges, indices = get_param_ranges_from_objects(objects)
    assert list(ranges) == ["depth", "loss", "bootstrap", "rate", "base"]
    assert ranges["depth"] == (1, 5, 2)
    assert ranges["bootstrap"] == (False, True, None)
    assert ranges["rate"] == (0.0, 1.0, None)
    assert ranges["base"] == (None, None, None)
    assert ranges["loss"] is objects["loss"].list
    assert indices == {"loss": (0, 2, 2)}


def test_value_lists_in_input_order(objects):
    dist = get_param_dist_from_objects(objects)
    assert list(dist) == ["depth", "loss", "bootstrap", "rate", "base"]
    assert dist["loss"] == ["huber", "l1", "l2"] and dist["loss"] is not objects["loss"].list
    assert dist["bootstrap"] == [False, True]
    assert dist["base"] == []
    assert len(dist["depth"]) == 10 and len(dist["rate"]) == 10
    assert ((dist["rate"] >= 0.0) & (dist["rate"] <= 1.0)).all()


@pytest.mark.parametrize("call, size", [
    (lambda objs: get_param_dist_from_objects(objs, 3), 3),
    (lambda objs: get_param_dist_from_objects(param_objects=objs, size=3), 3),
    (lambda objs: get_param_dist_from_objects(objs), 10),
], ids=["positional", "keywords", "default"])
def test_size_is_passed_by_keyword_to_every_descriptor(call, size):
    class Recording(Parameter):
        def get_as_values_list(self, *, size):  # keyword only: a positional call fails
            return size

    got = call({"a": Recording("a"), "b": FloatParameter("b")})
    assert got["a"] == size and len(got["b"]) == size


def test_classes_are_tested_exactly():
    class SubNull(NullParameter):
        pass

    class SubCategorical(CategoricalParameter):
        pass

    objects = {"n": SubNull("n"), "c": SubCategorical("c", ["b", "a"], "b")}
    assert get_param_dist_from_objects(objects) == {"n": [], "c": ["a", "b"]}
    assert get_param_ranges_from_objects(objects) == ({"n": (None, None, None), "c": (0, 1, 1)}, {})


def test_one_descriptor_under_two_names_is_asked_twice():
    f = FloatParameter("f")
    dist = get_param_dist_from_objects({"x": f, "y": f})
    assert not np.array_equal(dist["x"], dist["y"])


def test_any_object_with_items_serves():
    class Pairs:
        def items(self):
            return iter([("a", IntegerParameter("a", 1, 3, 2))])

    assert get_param_ranges_from_objects(Pairs()) == ({"a": (1, 3, 2)}, {})


@pytest.mark.parametrize("call, exc", [
    (lambda: get_param_ranges_from_objects(), AttributeError),
    (lambda: get_param_ranges_from_objects(None), AttributeError),
    (lambda: get_param_dist_from_objects(None), AttributeError),
    (lambda: get_param_dist_from_objects({"f": FloatParameter("f", vmin=None)}), TypeError),
    (lambda: get_param_dist_from_objects({"a": IntegerParameter("a")}, size=-1), ValueError),
], ids=["ranges-no-argument", "ranges-none", "dist-none", "float-without-bounds", "negative-size"])
def test_errors_propagate(call, exc):
    with pytest.raises(exc):
        call()
