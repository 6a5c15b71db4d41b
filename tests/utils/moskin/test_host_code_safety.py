"""Host code run from inside a native loop: caller containers changed under the loop,
texts without a UTF-8 form, the data-set holder's error path."""
import logging

import numpy as np
import pytest

from fenrix_libs.utils import moskin
from tests.leaks import assert_flat


class Emptying:
    """A marker or index that empties the list holding it when hashed, compared or ordered."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __hash__(self):
        self.owner.clear()
        return hash(self.value)

    def _cmp(op):
        def f(self, other):
            self.owner.clear()
            return op(self.value, other.value if isinstance(other, Emptying) else other)
        return f

    __eq__ = _cmp(lambda a, b: a == b)
    __ne__ = _cmp(lambda a, b: a != b)
    __lt__ = _cmp(lambda a, b: a < b)
    __le__ = _cmp(lambda a, b: a <= b)
    __gt__ = _cmp(lambda a, b: a > b)
    __ge__ = _cmp(lambda a, b: a >= b)


def emptying_list(*values):
    owner = []
    owner.extend(Emptying(owner, v) for v in values)
    return owner


COLUMN = np.array(["a", "?", None, "b", "?"] * 20, dtype=object)


@pytest.mark.parametrize("call", [
    lambda: moskin.numpy_compute_missing_indicator(COLUMN, emptying_list("?", "x", "a", "y")),
    lambda: moskin.numpy_whatis(COLUMN, missing_values_reference_list=emptying_list("?", "x", "a")),
    lambda: moskin.numpy_get_categories(COLUMN[:, None], [0], emptying_list("?", "x")),
    lambda: moskin.numpy_select_columns(np.zeros((3, 4)), emptying_list(0, 1, 2, 3)),
], ids=["missing-indicator", "whatis", "get-categories", "select-columns"])
def test_a_list_emptied_by_its_own_items_is_read_as_it_was(call):
    for _ in range(20):  # a freed item is reused soon: repeat so a stale read shows
        call()


def test_missing_indicator_reads_the_markers_given():
    markers = emptying_list("?", "x")
    _, masks, found = moskin.numpy_compute_missing_indicator(COLUMN, markers)
    assert [m.value for m in found] == ["?"] and masks[0].sum() == 40


@pytest.mark.parametrize("make_fun", [
    lambda ds: (lambda column: 1 / 0),
    lambda ds: (lambda column: ds.df.columns.clear() or column),
], ids=["raises", "empties-the-columns"])
def test_datasets_add_new_columns_keeps_no_name_on_failure(make_fun):
    from tests.frames import Frame

    def run():
        ds = moskin.DatasetS(Frame({"a" * 40: [1.0], "b" * 40: [2.0]}))
        try:
            ds.AddNewColumns(make_fun(ds))
        except ZeroDivisionError:
            pass

    assert_flat(run)


SURROGATE = "col\udc80"  # os.fsdecode(b"col\x80"): a legal text with no UTF-8 form


@pytest.fixture
def records(monkeypatch):
    """The package's log records, kept from every handler, pytest's own capture included: a
    report carrying a text without a UTF-8 form cannot travel between xdist workers. The
    package logs through the one logger "fenrix_libs", whose filters see a record before any
    handler does."""
    got = []

    class Keep(logging.Filter):
        def filter(self, record):
            got.append(record)
            return False

    lg = logging.getLogger("fenrix_libs")
    keep = Keep()
    lg.addFilter(keep)
    monkeypatch.setattr(lg, "level", logging.DEBUG)
    yield got
    lg.removeFilter(keep)


def test_out_of_range_index_warning_keeps_the_text(records):
    X = np.zeros((3, 2))

    class Index(int):
        def __str__(self):
            return SURROGATE

    out = moskin.numpy_select_columns(X, [0, Index(7)])
    assert out[1] is False
    assert any(SURROGATE in r.getMessage() for r in records if r.levelno == logging.WARNING)


def test_unique_values_of_mixed_texts_and_numbers_with_a_surrogate_text(records):
    y = np.array([SURROGATE, 1.5, "b"], dtype=object)
    got = moskin.get_unique_values(y, None, False, False, False, False)
    assert sorted(got) == sorted(["1.5", "b", SURROGATE])
    assert any("Converting to string column" in r.getMessage() for r in records)
