"""The value predicates: sign, distinct-count and distinct-ratio tests."""
import logging
import operator
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import drumlet as FC

VALUE_PREDICATES = ["is_positive", "is_non_negative", "is_not_all_non_negative", "is_categorical",
                    "is_lt80pc_unique_int", "is_constant", "is_categorical_mult_cats",
                    "is_not_categorical"]


def col(distinct, length):
    """A column of `length` rows holding `distinct` distinct values."""
    return np.arange(length) % distinct


@pytest.mark.parametrize(
    "dfc, expected",
    [
        # every predicate on one column: (categorical, not_categorical, mult_cats, constant, lt80)
        (np.array([5, 5, 7]), (True, False, False, False, True)),
        (col(19, 190), (False, True, False, False, True)),   # ratio exactly 0.1
        (col(19, 191), (True, False, True, False, True)),
        (col(20, 10_000), (False, True, False, False, True)),  # 20 values never categorical
        (col(3, 30), (False, True, False, False, True)),
        (col(3, 31), (True, False, True, False, True)),
        (np.full(10, 4), (False, True, False, True, True)),  # constant, ratio 0.1
        (np.full(11, 4), (True, False, False, True, True)),
        (col(4, 5), (False, True, False, False, False)),     # ratio 0.8 exactly
        (col(3, 5), (False, True, False, False, True)),
        (np.array([1.0, np.nan, 1.0, np.nan, np.nan]), (True, False, False, False, True)),
    ],
    ids=["5-5-7", "19-in-190", "19-in-191", "20-values", "3-in-30", "3-in-31", "const-10",
         "const-11", "4-in-5", "3-in-5", "float-and-nan"],
)
def test_distinct_value_predicates(dfc, expected):
    got = (FC.is_categorical(dfc), FC.is_not_categorical(dfc), FC.is_categorical_mult_cats(dfc),
           FC.is_constant(dfc), FC.is_lt80pc_unique_int(dfc))
    assert got == expected
    assert all(v is True or v is False for v in got)


@pytest.mark.parametrize(
    "dfc, positive, non_negative",
    [
        (np.array([0, 1, 2]), False, True),
        (np.array([1, 2, 3], dtype=np.int32), True, True),
        (np.array([-1.5, 2.0]), False, False),
        (np.array([1.0, np.nan, 3.0]), False, False),   # NaN minimum fails both
        (pd.Series([1.0, np.nan, 3.0]), True, True),    # a Series skips missing values
    ],
    ids=["min-zero", "positive-int32", "negative", "array-nan", "series-nan"],
)
def test_sign_predicates(dfc, positive, non_negative):
    assert FC.is_positive(dfc) is positive
    assert FC.is_non_negative(dfc) is non_negative
    assert FC.is_not_all_non_negative(dfc) is (not non_negative)


# numbers with a gap in the dtypes that hold one
GAPS = {
    "float64": lambda: pd.Series([1.0, np.nan, 3.0]),
    "Float64": lambda: pd.Series([1.0, None, 3.0], dtype="Float64"),
    "Int64": lambda: pd.Series([1, None, 3], dtype="Int64"),
    "double[pyarrow]": lambda: pd.Series([1.0, None, 3.0], dtype="double[pyarrow]"),
}
# form: (make it from the Series, whether its minimum skips the gap): pandas' minimum of a
# Series, Index or frame does; numpy's of the arrays does not (NaN, which fails both tests)
GAP_FORMS = {
    "Series": (lambda s: s, True),
    "Index": (pd.Index, True),
    "frame": (lambda s: pd.DataFrame({"x": s}), True),
    "to_numpy": (lambda s: s.to_numpy(), False),
    "pandas-array": (lambda s: s.array, False),
}


@pytest.mark.parametrize("form", GAP_FORMS)
@pytest.mark.parametrize("dtype", GAPS)
def test_sign_predicates_on_a_column_with_a_gap(dtype, form):
    make, skips = GAP_FORMS[form]
    dfc = make(GAPS[dtype]())
    got = (FC.is_positive(dfc), FC.is_non_negative(dfc), FC.is_not_all_non_negative(dfc))
    assert got == ((True, True, False) if skips else (False, False, True))


def message_of(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


@pytest.mark.parametrize("name, compare", [("is_positive", operator.gt), ("is_non_negative", operator.ge),
                                           ("is_not_all_non_negative", operator.ge)])
@pytest.mark.parametrize("values", [["b", None, "a"], [None, "b", "a"]], ids=["gap-second", "gap-first"])
def test_sign_predicates_on_texts_with_a_gap_raise_what_their_minimum_meets(name, compare, values):
    """A Series raises what pandas' minimum of its texts with NaN meets (pandas 3 skips the
    gap and compares a text with 0), an array what numpy's meets (the gap among the texts)."""
    plain = np.array([np.nan if v is None else v for v in values], dtype=object)
    as_series = message_of(lambda: compare(np.min(pd.Series(plain)), 0))
    as_array = message_of(lambda: compare(np.min(plain), 0))
    forms = {as_series: [pd.Series(values, dtype=object), pd.Series(values, dtype="string"),
                         pd.Index(values, dtype="string")],
             as_array: [plain, pd.Series(values, dtype="string").to_numpy(), pd.array(values, dtype="string")]}
    for expected, columns in forms.items():
        for column in columns:
            assert message_of(lambda: getattr(FC, name)(column)) == expected


@pytest.mark.parametrize("name", ["is_categorical", "is_lt80pc_unique_int", "is_not_categorical",
                                  "is_categorical_mult_cats"])
def test_empty_column_divides_by_zero_without_logging(name, fx_caplog):
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        getattr(FC, name)(np.array([]))
    assert fx_caplog.records == []


def test_empty_column_is_not_constant_and_has_no_minimum():
    assert FC.is_constant(np.array([])) is False
    with pytest.raises(ValueError):
        FC.is_positive(np.array([]))


def test_unorderable_series_logs_diagnostics_and_reraises(fx_caplog):
    dfc = pd.Series(["a", 1, "b"], dtype=object)
    with pytest.raises(TypeError) as info:
        FC.is_categorical(dfc)
    levels = [(r.levelno, r.msg) for r in fx_caplog.records]
    assert levels[0] == (logging.ERROR, "exception ")
    assert fx_caplog.records[0].exc_info[1] is info.value
    assert [lv for lv, _ in levels[1:]] == [logging.DEBUG] * 3
    assert levels[1][1] is pd.Series
    assert levels[2][1] is dfc


def test_unorderable_array_keeps_the_original_error(fx_caplog):
    """A plain array has no isnull(): the caught error, not an AttributeError, leaves."""
    with pytest.raises(TypeError, match=re.escape("not supported between instances")):
        FC.is_lt80pc_unique_int(np.array(["a", 1], dtype=object))
    assert [r.levelno for r in fx_caplog.records] == [logging.ERROR, logging.DEBUG, logging.DEBUG]


def test_constant_raises_unorderable_error_without_records(fx_caplog):
    with pytest.raises(TypeError):
        FC.is_constant(pd.Series(["a", 1], dtype=object))
    assert fx_caplog.records == []


def test_derived_predicates_look_up_their_base_at_call_time(monkeypatch):
    monkeypatch.setattr(FC, "is_categorical", lambda dfc: True)
    monkeypatch.setattr(FC, "is_non_negative", lambda dfc: False)
    assert FC.is_not_categorical(np.arange(100)) is False
    assert FC.is_not_all_non_negative(np.arange(3)) is True
