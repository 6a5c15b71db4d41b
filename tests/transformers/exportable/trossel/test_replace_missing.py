"""NumpyReplaceMissingValues: listed markers replaced by a filling value."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.transformers.exportable import NumpyReplaceMissingValues
from fenrix_libs.transformers.exportable import _debug
from fenrix_libs.utils import moskin

NAN = "nan"


def readable(Y):
    return [[NAN if isinstance(v, float) and np.isnan(v) else v for v in row] for row in Y]


@pytest.fixture
def X():
    return np.array([["?", "a"], [None, "?"]], dtype=object)


@pytest.mark.parametrize(
    "missing, filling, expected",
    [
        (["?"], np.nan, [[NAN, "a"], [None, NAN]]),        # None stays: no reference is null
        (["?", np.nan], np.nan, [[NAN, "a"], [NAN, NAN]]),  # every null cell goes
        (["?"], None, [[NAN, "a"], [None, NAN]]),
        (["?"], 0, [[0, "a"], [None, 0]]),
        ([["?"], ["a"]], -1, [[-1, -1], [None, "?"]]),     # one list per column
        ([("?", "a")], -1, [[-1, -1], [None, -1]]),           # a tuple first: one list for all
    ],
    ids=["text", "text-and-nan", "filling-none", "filling-zero", "per-column", "tuple-first"],
)
def test_replacement(X, missing, filling, expected):
    Y = NumpyReplaceMissingValues(missing, filling).fit(X).transform(X)
    assert Y.dtype == object and Y is not X
    assert readable(Y) == expected
    assert X.tolist() == [["?", "a"], [None, "?"]]


@pytest.mark.parametrize("dtype, stored", [("uint8", 255), ("uint16", 65535)])
def test_minus_one_fills_an_unsigned_column_on_every_numpy(dtype, stored):
    """numpy 2.5 refuses -1 in an unsigned dtype; the cells come back as numpy 2.0 - 2.4 give them."""
    X = np.array([[3], [1], [4]], dtype=dtype)
    markers = list(moskin.global_missing_values_reference_list)
    assert NumpyReplaceMissingValues(markers, -1).fit(X).transform(X).tolist() == [[3], [1], [4]]
    assert NumpyReplaceMissingValues([1], -1).fit(X).transform(X).tolist() == [[3], [stored], [4]]


def test_float_array_becomes_object():
    X = np.array([[-1.0, 2.0], [3.0, -1.0]])
    Y = NumpyReplaceMissingValues([-1.0]).transform(X)
    assert Y.dtype == object and readable(Y) == [[NAN, 2.0], [3.0, NAN]]
    assert X[0, 0] == -1.0


def test_default_markers_replace_every_null_and_marker_text():
    X = np.array([["?", "", "-", "x"], [None, np.nan, pd.NA, "y"]], dtype=object)
    Y = NumpyReplaceMissingValues(list(moskin.global_missing_values_reference_list)).transform(X)
    assert readable(Y) == [[NAN, NAN, NAN, "x"], [NAN, NAN, NAN, "y"]]


@pytest.mark.parametrize("missing", [None, []], ids=["none", "empty"])
def test_no_references_returns_the_input_itself(X, missing, fx_caplog):
    obj = NumpyReplaceMissingValues(missing)
    assert obj.missing_values == [] and obj.get_params()["missing_values"] == []
    assert obj.transform(X) is X
    assert [r.getMessage() for r in fx_caplog.records] == [
        "NumpyReplaceMissingValues: Starting transform(2x2)",
        "NumpyReplaceMissingValues: Ending transform(2x2)"]


def test_per_column_lists_must_cover_every_column():
    with pytest.raises(IndexError):
        NumpyReplaceMissingValues([["?"], [-1]]).transform(np.zeros((2, 3), dtype=object))


def test_fit_only_records_the_column_count(fx_caplog, monkeypatch):
    trossel = __import__("fenrix_libs.transformers.exportable.trossel", fromlist=["_"])
    monkeypatch.setattr(trossel, "debug_timings", True)
    obj = NumpyReplaceMissingValues(["?"])
    for data in (np.zeros((0, 3)), pd.DataFrame({"a": ["?"], "b": ["x"], "c": ["y"]})):
        assert obj.fit(data) is obj and obj.n_features_in_ == 3
    assert fx_caplog.records == []
    with pytest.raises(ValueError, match="minimum of 1 is required"):
        obj.transform(np.zeros((0, 3)))


def test_constructor_needs_the_references():
    with pytest.raises(TypeError):
        NumpyReplaceMissingValues()
    assert NumpyReplaceMissingValues.__init__.__doc__.lstrip().startswith("Parameters")
    assert _debug.logger.name == "fenrix_libs"
