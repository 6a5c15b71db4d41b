"""Module globals: imported names, constants, signatures, setValueOrDefault, QVX_raise_exception."""
import collections
import inspect
import logging
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import drumlet
from fenrix_libs.utils import moskin

# (name, parameters as "name" or "name=default") in definition order; other
# modules call these by position and keyword, so the names are the interface
SIGNATURES = [
    ("numpy_select_columns", "X, columns_indices_list"),
    ("numpy_flatten_column", "X, remove_second_dim=True"),
    ("numpy_replace_values", "X, filling_values, reference_values_list, invert_flag=False"),
    ("quessel", "X, permutation_indices=None, axis=None"),
    ("numpy_floatstr2float", "X, missing_values_reference_list=None"),
    ("setValueOrDefault", "variable, def_value"),
    ("numpy_stavro", "X, missing_values_reference_list=None"),
    ("compress_string", "s, compress_type='string'"),
    ("compress_str_column", "X, misslist, compress_type='string'"),
    ("convert_float32", "X, force_flag=False"),
    ("numpy_remove_second_dim", "X"),
    ("isint", "value"),
    ("numpy_isintstr", "X, missing_values_reference_list=None"),
    ("numpy_compute_missing_indicator", "X, missing_values_list, stop_at_one_missing_value_flag=False, debug=False"),
    ("numpy_isin", "X, values_reference_list, debug=False"),
    ("indicator_mask", "reference_set, l"),
    ("get_unique_values", "y, exclusion_list=None, return_index=False, return_inverse=False, "
                          "return_counts=False, fast_str_conversion_flag=True"),
    ("isfloat", "value"),
    ("numpy_column_float2str", "X, fast_conversion_flag=True"),
    ("QVX_raise_exception", "error_message=None, exception_type='Exception', exception_obj=None, "
                            "exception_trace_flag=False, logger_error_flag=True"),
    ("get_constant_column_indices_missingvalues", "X, missing_values_reference_list=None, reverse_flag=False"),
    ("transform_row", "transformer, row"),
]


def plain_signature(fn):
    parts = []
    for p in inspect.signature(fn).parameters.values():
        assert p.kind is p.POSITIONAL_OR_KEYWORD, f"{fn.__name__}({p.name}) must be positional-or-keyword"
        parts.append(p.name if p.default is p.empty else f"{p.name}={p.default!r}")
    return ", ".join(parts)


@pytest.mark.parametrize("name, params", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_function_signatures(name, params):
    assert plain_signature(getattr(moskin, name)) == params


def test_definition_order_and_imported_names():
    names = list(vars(moskin))
    defined = [n for n, _ in SIGNATURES] + ["DatasetS"]
    positions = [names.index(n) for n in defined if n != "DatasetS"]
    assert positions == sorted(positions)
    frame = ["datetime", "hashlib", "logging", "numbers", "time", "traceback", "Counter", "np", "pd", "six",
             "FC", "global_missing_values_reference_list", "logger", "AlphaNumeric"]
    assert [n for n in names if n in frame] == frame
    assert names.index("AlphaNumeric") < min(positions)
    assert moskin.np is np and moskin.pd is pd and moskin.FC is drumlet
    assert moskin.Counter is collections.Counter and moskin.logging is logging
    assert moskin.__doc__ is None


def test_constants():
    markers = moskin.global_missing_values_reference_list
    assert isinstance(markers, tuple) and markers[:3] == ("?", "", "-") and len(markers) == 4
    assert markers[3] is np.nan
    assert np.nan in markers and float("nan") not in markers
    assert moskin.logger is logging.getLogger("fenrix_libs")
    assert moskin.AlphaNumeric == int | float | str


@pytest.mark.parametrize(
    "variable, def_value, expected_is_variable",
    [(None, 5, False), (0, 5, True), (False, True, True), ([], [1], True), ("", "x", True)],
    ids=["none", "zero", "false", "empty-list", "empty-text"],
)
def test_set_value_or_default(variable, def_value, expected_is_variable):
    got = moskin.setValueOrDefault(variable, def_value)
    assert got is (variable if expected_is_variable else def_value)


# ---------------------------------------------------------------- QVX_raise_exception

def test_raise_defaults_logs_and_raises_exception(fx_caplog):
    with pytest.raises(Exception) as info:
        moskin.QVX_raise_exception()
    assert type(info.value) is Exception and info.value.args == ("Exception raised!\n",)
    assert [(r.levelno, r.msg) for r in fx_caplog.records] == [(logging.ERROR, "Exception raised!\n")]
    assert fx_caplog.records[0].exc_info is None


@pytest.mark.parametrize(
    "exception_type, raised",
    [("FileNotFoundError", FileNotFoundError), ("ValueError", ValueError), ("TypeError", TypeError),
     ("KeyError", Exception), (None, Exception), (TypeError, Exception), (np.str_("ValueError"), ValueError)],
    ids=["file-not-found", "value", "type", "other-name", "none", "class-object", "numpy-text"],
)
def test_raise_chooses_the_class_by_name(exception_type, raised):
    with pytest.raises(Exception) as info:
        moskin.QVX_raise_exception("bad input", exception_type, logger_error_flag=False)
    assert type(info.value) is raised and info.value.args == ("bad input",)


def test_raise_without_logging(fx_caplog):
    with pytest.raises(ValueError, match="^m$"):
        moskin.QVX_raise_exception("m", "ValueError", logger_error_flag=False)
    assert fx_caplog.records == []


def make_caught():
    try:
        {}["missing"]
    except KeyError as exc:
        return exc


@pytest.mark.parametrize("obj, flag", [(make_caught(), False), (None, True)], ids=["flag-off", "no-exception"])
def test_raise_trace_needs_both_object_and_flag(obj, flag):
    with pytest.raises(Exception) as info:
        moskin.QVX_raise_exception("m", exception_obj=obj, exception_trace_flag=flag, logger_error_flag=False)
    assert info.value.args == ("m",)


def test_raise_appends_the_formatted_trace(fx_caplog):
    caught = make_caught()
    with pytest.raises(Exception) as info:
        moskin.QVX_raise_exception("head:", exception_obj=caught, exception_trace_flag=True)
    text = info.value.args[0]
    assert text.startswith("head:Traceback (most recent call last):\n")
    assert text.endswith("KeyError: 'missing'\n\nExiting ...")
    assert fx_caplog.records[0].msg == text


def test_raise_keeps_a_non_text_message_without_trace_and_fails_with_one(fx_caplog):
    with pytest.raises(Exception) as info:
        moskin.QVX_raise_exception(("a", 1))
    assert info.value.args == (("a", 1),)     # the tuple is the single argument
    fx_caplog.clear()
    with pytest.raises(TypeError, match=re.escape('can only concatenate tuple (not "str") to tuple')):
        moskin.QVX_raise_exception(("a", 1), exception_obj=make_caught(), exception_trace_flag=True)
    assert fx_caplog.records == []
