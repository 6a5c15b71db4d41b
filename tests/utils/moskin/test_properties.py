"""Property tests: every native loop of moskin answers as the plain host way does
on mixed object columns (texts, floats with NaN, ints, None, bools, pd.NA)."""
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from fenrix_libs.utils import moskin

from . import reference as ref

NUMBER_TEXT = st.text(alphabet="0123456789+-._eEinfatyINF \t\x0b\x1c\x1f\x7f\x85\u2003\u0661\uff11\u00b2", max_size=8)
CELL = st.one_of(
    st.sampled_from(["?", "", "-", "nan", " 1.5 ", "1_0", "a b", "x\ty", "ok", "1"]),
    NUMBER_TEXT,
    st.text(max_size=6),
    st.floats(allow_nan=True, allow_infinity=True),
    st.just(np.nan),
    st.integers(min_value=-10 ** 20, max_value=10 ** 20),
    st.booleans(),
    st.none(),
    st.just(pd.NA),
)
MARKER = st.sampled_from(["?", "", "-", np.nan, None, 1, 1.0, True, "1", "nan", 0])
PROPS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def column(cells):
    out = np.empty(len(cells), dtype=object)
    for i, c in enumerate(cells):        # each cell object itself
        out[i] = c
    return out


def same(got, want):
    """Same outcome: the same exception type, or equal values of the same kinds."""
    if isinstance(want, type):
        return got is want
    if isinstance(want, tuple):
        return isinstance(got, tuple) and len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    if isinstance(want, np.ndarray):
        return (isinstance(got, np.ndarray) and got.dtype == want.dtype and got.shape == want.shape
                and all(same_cell(g, w) for g, w in zip(got.ravel().tolist(), want.ravel().tolist())))
    return same_cell(got, want)


def same_cell(g, w):
    if g is w:
        return True
    if type(g) is not type(w):
        return False
    if isinstance(w, float) and math.isnan(w):
        return math.isnan(g)
    return bool(g == w)


cells = st.lists(CELL, max_size=30)


@PROPS
@given(cells, st.lists(MARKER, max_size=4))
def test_isin(values, refs):
    X = column(values)
    assert same(ref.outcome(moskin.numpy_isin, X, refs), ref.outcome(ref.numpy_isin, X, refs))


@PROPS
@given(cells, st.frozensets(st.sampled_from(["?", "", 1, 2.5, True, None, "nan"]), max_size=4))
def test_indicator_mask(values, members):
    X = column(values)
    s = set(members)
    assert same(ref.outcome(moskin.indicator_mask, s, X), ref.outcome(ref.indicator_mask, s, X))


@PROPS
@given(cells, st.lists(MARKER, max_size=5), st.booleans())
def test_missing_indicator(values, markers, stop):
    X = column(values)
    got = ref.outcome(moskin.numpy_compute_missing_indicator, X, markers, stop)
    want = ref.outcome(ref.numpy_compute_missing_indicator, X, markers, stop)
    if isinstance(want, tuple):            # the found markers are the listed objects themselves
        assert all(g is w for g, w in zip(got[2], want[2]))
    assert same(got, want)


@PROPS
@given(cells, st.sampled_from([np.nan, "f", 0, None]), st.lists(MARKER, max_size=4), st.booleans(),
       st.booleans())
def test_replace_values(values, fill, refs, invert, two_columns):
    X = column(values)
    if two_columns and len(values) % 2 == 0 and values:
        X = X.reshape(-1, 2)
    got = ref.outcome(moskin.numpy_replace_values, X, fill, refs, invert)
    want = ref.outcome(ref.numpy_replace_values, X, fill, refs, invert)
    assert same(got, want)


@PROPS
@given(cells, st.sampled_from([None, list(moskin.global_missing_values_reference_list), ["?", 1]]))
def test_number_columns(values, markers):
    X = column(values)
    assert same(ref.outcome(moskin.numpy_floatstr2float, X, markers),
                ref.outcome(ref.numpy_floatstr2float, X, markers))
    assert same(ref.outcome(moskin.numpy_isintstr, X, markers), ref.outcome(ref.numpy_isintstr, X, markers))
    assert all(a is b for a, b in zip(X, values))


@PROPS
@given(st.one_of(NUMBER_TEXT, st.text(max_size=8), st.floats(), st.integers(), st.booleans(), st.none(),
                 st.binary(max_size=4)))
def test_isint_isfloat(value):
    assert same(ref.outcome(moskin.isint, value), ref.outcome(ref.isint, value))
    assert same(ref.outcome(moskin.isfloat, value), ref.outcome(ref.isfloat, value))


@PROPS
@given(cells, st.sampled_from(["string", "hash"]),
       st.sampled_from([["?", ""], moskin.global_missing_values_reference_list, ["nan", "None"]]))
def test_compress_column(values, kind, misslist):
    X = column(values)
    got = ref.outcome(moskin.compress_str_column, X, misslist, kind)
    assert same(got, ref.outcome(ref.compress_str_column, X, misslist, kind))
    assert all(a is b for a, b in zip(X, values))


@PROPS
@given(cells)
def test_float2str_slow(values):
    mine, theirs = column(values), column(values)
    assert same(ref.outcome(moskin.numpy_column_float2str, mine, False),
                ref.outcome(ref.numpy_column_float2str_slow, theirs))
    assert same(mine, theirs)


class Rewriter:
    """A cell whose comparison or text form rewrites the column it sits in,
    freeing every other cell (and itself) while the column is being scanned."""

    def __init__(self, column):
        self.column = column

    def rewrite(self):
        for i in range(len(self.column)):
            self.column[i] = float(i) + 0.5

    def __hash__(self):
        return hash("?")

    def __eq__(self, other):
        self.rewrite()
        return False

    def __ne__(self, other):
        self.rewrite()
        return True

    def __str__(self):
        self.rewrite()
        return "rewritten"


CALLS = {
    "isin": lambda X: moskin.numpy_isin(X, ["?", np.nan]),
    "isin-values": lambda X: moskin.numpy_isin(X, ["?"]),
    "missing-indicator": lambda X: moskin.numpy_compute_missing_indicator(X, ["?", np.nan]),
    "indicator-mask": lambda X: moskin.indicator_mask({"?"}, X),
    "replace": lambda X: moskin.numpy_replace_values(X, np.nan, ["?"]),
    "replace-inverted": lambda X: moskin.numpy_replace_values(X, np.nan, ["?"], True),
    "floatstr2float": lambda X: moskin.numpy_floatstr2float(X, ["?"]),
    "isintstr": lambda X: moskin.numpy_isintstr(X, ["?"]),
    "compress-string": lambda X: moskin.compress_str_column(X, ["?"]),
    "compress-hash": lambda X: moskin.compress_str_column(X, ["?"], "hash"),
    "float2str": lambda X: moskin.numpy_column_float2str(X, False),
}


def scan_a_rewritten_column(call):
    X = np.empty(300, dtype=object)
    for i in range(300):
        X[i] = f"cell {i} " * 3
    X[1] = Rewriter(X)
    try:
        call(X)
    except (TypeError, ValueError):   # what the host says of such cells
        pass
    assert X[0] == 0.5


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_cells_rewritten_during_a_scan(call):
    """Host code run for one cell may replace the others: the loops never read
    a freed cell."""
    scan_a_rewritten_column(call)


def test_cells_rewritten_during_a_scan_under_the_debug_allocator(python_run, monkeypatch):
    """The same under the host's debug allocator, which makes a read of freed
    memory fail at once."""
    monkeypatch.setenv("PYTHONMALLOC", "debug")
    code = ("from tests.utils.moskin import test_properties as t\n"
            "for call in t.CALLS.values():\n"
            "    t.scan_a_rewritten_column(call)\n"
            "print('ok')\n")
    done = python_run(code)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]
