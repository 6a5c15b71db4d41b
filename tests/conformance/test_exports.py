"""Checks that run over every class and function of every extension module."""
import copy
import importlib
import importlib.machinery
import inspect
import pickle
import pkgutil

import numpy as np
import pandas as pd
import pytest

import fenrix_libs

from . import cases_all  # noqa: F401  (fills the registry)
from .cases import CASES, NO_INSTANCE


def extension_module_names():
    found = []
    for info in pkgutil.walk_packages(fenrix_libs.__path__, "fenrix_libs."):
        if info.ispkg:
            continue
        spec = importlib.util.find_spec(info.name)
        origin = spec.origin or ""
        if origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            found.append(info.name)
    return found


def extension_modules():
    return [importlib.import_module(name) for name in extension_module_names()]


MODULES = extension_modules()


def exports(kind):
    out = []
    for mod in MODULES:
        for name, obj in vars(mod).items():
            if getattr(obj, "__module__", None) != mod.__name__ or name.startswith("_"):
                continue
            if kind == "class" and isinstance(obj, type):
                out.append(pytest.param(obj, id=f"{mod.__name__}.{name}"))
            if kind == "function" and callable(obj) and not isinstance(obj, type):
                out.append(pytest.param(obj, id=f"{mod.__name__}.{name}"))
    return out


def methods_of(cls):
    for name, attr in vars(cls).items():
        if isinstance(attr, (staticmethod, classmethod)):
            yield name, attr.__func__
        elif isinstance(attr, property):
            yield from ((name, f) for f in (attr.fget, attr.fset) if f is not None)
        elif callable(attr) and not isinstance(attr, type) and hasattr(attr, "__qualname__"):
            yield name, attr


def test_every_extension_module_is_found():
    assert MODULES, "no extension module was built"


@pytest.mark.parametrize("fn", exports("function"))
def test_function_has_signature_and_pickles_by_reference(fn):
    sig = inspect.signature(fn)
    assert all(p.name.isidentifier() for p in sig.parameters.values())
    assert fn.__name__ == fn.__qualname__.rsplit(".", 1)[-1]
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert copy.deepcopy(fn) is fn


@pytest.mark.parametrize("cls", exports("class"))
def test_class_shape_and_method_signatures(cls):
    mod = importlib.import_module(cls.__module__)
    assert getattr(mod, cls.__qualname__) is cls
    assert pickle.loads(pickle.dumps(cls)) is cls
    for name, fn in methods_of(cls):
        inspect.signature(fn)  # every method carries one
        raw = inspect.getattr_static(cls, name)
        if not isinstance(raw, (staticmethod, classmethod, property)) and hasattr(fn, "__signature__"):
            first = next(iter(inspect.signature(fn).parameters), None)
            assert first == "self", f"{cls.__qualname__}.{name} lacks self"


@pytest.mark.parametrize("cls", exports("class"))
def test_class_has_a_conformance_case(cls):
    key = f"{cls.__module__}.{cls.__qualname__}"
    assert key in CASES or key in NO_INSTANCE, f"add a Case for {key} in tests/conformance/cases_*.py"


def same(a, b):
    if isinstance(a, pd.DataFrame | pd.Series):
        (pd.testing.assert_frame_equal if isinstance(a, pd.DataFrame) else pd.testing.assert_series_equal)(a, b)
    elif isinstance(a, tuple | list) and not isinstance(a, str):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    else:
        np.testing.assert_equal(a, b)


@pytest.mark.parametrize("key", sorted(CASES))
def test_instances_pickle_and_deepcopy(key):
    case = CASES[key]
    obj = case.make()
    assert f"{type(obj).__module__}.{type(obj).__qualname__}" == key
    for twin in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj)):
        assert type(twin) is type(obj)
        assert sorted(vars(twin)) == sorted(vars(obj))
        if case.probe is not None:
            same(case.probe(twin), case.probe(obj))


@pytest.mark.parametrize("key", sorted(k for k, c in CASES.items()))
def test_estimators_get_params_clone_repr(key):
    obj = CASES[key].make()
    if not hasattr(obj, "get_params"):
        pytest.skip("not an estimator")
    from sklearn.base import clone
    try:
        params = obj.get_params()
    except NotImplementedError:
        pytest.skip("get_params not offered")
    twin = clone(obj)
    assert type(twin) is type(obj)
    if CASES[key].unused is not None:
        params = CASES[key].unused().get_params()  # the clone starts where the used one started
    for name, value in params.items():
        got = twin.get_params()[name]
        if type(value) in (list, tuple, set, frozenset, dict):
            assert type(got) is type(value) and got == value  # clone rebuilds containers
        elif hasattr(value, "get_params") and not isinstance(value, type):
            assert type(got) is type(value)  # and estimators, from their parameters
        else:
            assert getattr(twin, name) is value or got is value
    assert isinstance(repr(obj), str)
