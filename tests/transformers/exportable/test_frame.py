"""The frame shared by the six preprocessors: checks, debug lines, timing, return line."""
import importlib
import logging
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.transformers.exportable import _debug

PACKAGE = "fenrix_libs.transformers.exportable"

# (module, class, constructor arguments for a two-column float array)
MEMBERS = [
    ("heblin", "heblin", {}),
    ("klavin", "stavro", {}),
    ("tollix", "AllPassPreprocessingTransformer", {}),
    ("jobbin", "CompressStrings", {"dtypes_list": ["float_num"] * 2, "misslist_list": [[]] * 2}),
    ("ponsel", "FloatStr2Float", {"dtypes_list": ["float_num"] * 2}),
    ("trossel", "NumpyReplaceMissingValues", {"missing_values": [-1.0]}),
]
IDS = [cls for _, cls, _ in MEMBERS]


def build(module, cls, kwargs):
    mod = importlib.import_module(f"{PACKAGE}.{module}")
    return mod, getattr(mod, cls)(**kwargs)


@pytest.fixture(params=MEMBERS, ids=IDS)
def member(request):
    return build(*request.param)


@pytest.fixture
def X():
    return np.array([[1.0, 2.0], [3.0, np.nan], [5.0, 6.0]])


def lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == _debug.logger.name]


def test_debug_lines(member, X, fx_caplog):
    mod, obj = member
    name = type(obj).__name__
    assert obj.fit(X) is obj
    obj.transform(X)
    fit_lines = [] if name == "NumpyReplaceMissingValues" else [
        f"{name}: Starting fit(3x2)", f"{name}: Ending fit(3x2)"]
    assert lines(fx_caplog) == fit_lines + [
        f"{name}: Starting transform(3x2)", f"{name}: Ending transform(3x2)"]


def test_timings_are_switched_per_member_module(member, X, fx_caplog, monkeypatch):
    mod, obj = member
    monkeypatch.setattr(_debug, "debug_timings", True)   # too late for imported members
    obj.fit(X).transform(X)
    assert not any("elapsed_time" in line for line in lines(fx_caplog))
    fx_caplog.clear()
    monkeypatch.setattr(mod, "debug_timings", True)
    obj.fit(X).transform(X)
    endings = [line for line in lines(fx_caplog) if ": Ending " in line]
    assert endings and all(re.fullmatch(r".*\(3x2\), elapsed_time \(s\): [0-9.e-]+", line)
                           for line in endings)


def test_return_line_names_the_runtime_class(X, fx_caplog, monkeypatch):
    # the package binds the name heblin to the class, so the module is reached by path
    heblin_module = importlib.import_module(f"{PACKAGE}.heblin")

    class Narrow(heblin_module.heblin):
        pass

    monkeypatch.setattr(heblin_module, "debug_transform_return", True)
    Y = Narrow().transform(X)
    assert lines(fx_caplog) == ["heblin: Starting transform(3x2)", "heblin: Ending transform(3x2)",
                                f"Narrow.transform({X})->{Y}"]


def test_transform_before_fit_skips_the_column_count_check(member, X):
    mod, obj = member
    obj.transform(X[:, :1])
    obj.fit(X)
    with pytest.raises(ValueError, match="features"):
        obj.transform(np.hstack([X, X]))


def test_transform_takes_nan_and_rejects_infinity(member, X):
    mod, obj = member
    bad = X.copy()
    bad[0, 0] = -np.inf
    obj.fit(bad)    # fit makes no such check
    obj.transform(X)
    with pytest.raises(ValueError, match="infinity"):
        obj.transform(bad)


@pytest.mark.parametrize("bad", [np.ones((0, 2)), np.ones((3, 0))], ids=["no-rows", "no-columns"])
def test_transform_rejects_empty_input(member, bad):
    mod, obj = member
    with pytest.raises(ValueError, match="minimum of 1 is required"):
        obj.transform(bad)


@pytest.mark.parametrize("data", [np.ones((0, 2)), pd.DataFrame({"a": [1.0], "b": [2.0]})],
                         ids=["no-rows", "frame"])
def test_a_debug_line_never_makes_fit_fail(member, data, fx_caplog):
    mod, obj = member
    assert obj.fit(data) is obj
    assert obj.n_features_in_ == 2


def test_one_dimensional_input(member):
    mod, obj = member
    x = np.array([1.0, 2.0])
    if type(obj).__name__ == "FloatStr2Float":
        with pytest.raises(AssertionError):
            obj.fit(x)
        with pytest.raises(ValueError, match="Expected 2D array"):
            obj.transform(x)
    else:
        obj.fit(x)    # no dimension check of its own
        with pytest.raises(AssertionError):
            obj.transform(x)


def test_one_dimensional_input_without_assertions(python_run):
    code = f"""
import importlib
import numpy as np
for module, cls, kwargs in {MEMBERS!r}:
    obj = getattr(importlib.import_module("{PACKAGE}." + module), cls)(**kwargs)
    obj.fit(np.array([1.0, 2.0]))
    try:
        obj.transform(np.array([1.0, 2.0]))
    except ValueError as e:
        print(cls, "Expected 2D array" in str(e))
"""
    done = python_run(code, optimize=True)
    assert done.stdout.split() == [w for _, cls, _ in MEMBERS for w in (cls, "True")], done.stderr


def test_parameters_round_trip(member):
    mod, obj = member
    params = obj.get_params()
    assert type(obj)(**params).get_params() == params
