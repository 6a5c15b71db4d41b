"""FCplus as a class, and its pass-through predicates."""
import inspect

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import drumlet, moskin
from fenrix_libs.utils.moskin import FCplus

METHODS = [
    "is_column_datetime", "is_num_column_categorical", "is_column_categorical", "find_categorical_columns",
    "is_numerical", "find_numerical_columns", "is_dataset_for_classification", "is_dataset_preprocessed",
    "is_dataset_missing", "get_dataset_missing_columns", "is_dataset_numeric", "get_dataset_non_numeric_columns",
    "check_statistics", "is_column_missing", "is_column_sex", "is_column_height", "is_column_weight",
    "is_column_age", "is_column_timestamp", "is_column_positive", "is_column_non_negative",
    "is_column_not_all_non_negative", "is_column_lt80pc_unique_int", "is_column_constant",
    "is_column_categorical_mult_cats", "is_column_not_categorical", "is_column_string",
    "is_column_string_in_datetime_format", "is_column_epoch", "is_column_longitude", "is_column_latitude",
    "is_column_distance", "getClasses",
]


def test_class_of_static_methods():
    assert FCplus.__module__ == "fenrix_libs.utils.moskin" and FCplus.__doc__ is None
    assert FCplus.__bases__ == (object,)
    names = [n for n, v in vars(FCplus).items() if isinstance(v, staticmethod)]
    assert names == METHODS
    assert FCplus().is_column_string(np.array(["a"], dtype=object)) is True


@pytest.mark.parametrize(
    "method, signature",
    [
        ("is_num_column_categorical", "(dfc, uni_max=100, uni_ratio=0.1)"),
        ("is_column_categorical", "(y: 'np.ndarray', missing_values_reference_list=None) -> 'bool'"),
        ("is_dataset_for_classification",
         "(y: 'np.ndarray', X: 'np.ndarray' = None, missing_values_reference_list=None) -> 'bool'"),
        ("get_dataset_missing_columns", "(X: 'np.ndarray', missing_values_reference_list=None)"),
        ("check_statistics",
         "(dfc, mean_value, std_value, min_value, max_value, num_stds, unit_factors_list)"),
        ("is_column_positive", "(dfc) -> 'bool'"),
        ("is_column_latitude", "(column, name=None)"),
        ("getClasses", "(y: 'np.ndarray', exclude_missing_class_flag=True, missing_values_reference_list=None)"),
    ],
)
def test_signatures(method, signature):
    assert str(inspect.signature(getattr(FCplus, method))) == signature


def one_column(*values):
    return pd.DataFrame(np.array(values, dtype=object).reshape(-1, 1))


@pytest.mark.parametrize("method", ["is_column_positive", "is_column_non_negative",
                                    "is_column_not_all_non_negative", "is_column_lt80pc_unique_int"])
def test_text_first_cell_guard(method, monkeypatch):
    callee = method.replace("is_column_", "is_")
    monkeypatch.setattr(drumlet, callee, lambda dfc: pytest.fail("called"))
    assert getattr(FCplus, method)(one_column("5", 1, 2)) is False
    assert getattr(FCplus, method)(pd.DataFrame(np.array([["5"]]))) is False   # numpy text scalar


@pytest.mark.parametrize(
    "method, callee, args",
    [
        ("is_column_positive", "is_positive", (pd.DataFrame({0: [1.0, 2.0]}),)),
        ("is_column_non_negative", "is_non_negative", (pd.DataFrame({0: [1.0, 2.0]}),)),
        ("is_column_not_all_non_negative", "is_not_all_non_negative", (pd.DataFrame({0: [1.0]}),)),
        ("is_column_lt80pc_unique_int", "is_lt80pc_unique_int", (pd.DataFrame({0: [1.0]}),)),
        ("is_column_constant", "is_constant", (np.array(["a"]),)),
        ("is_column_string_in_datetime_format", "is_string_in_datetime_format", (np.array(["a"]),)),
        ("is_column_epoch", "is_epoch", (pd.Series([1]),)),
        ("is_column_distance", "is_distance", (pd.Series([1]),)),
        ("is_column_latitude", "is_latitude", (pd.Series([1.0]), None)),
        ("is_column_longitude", "is_longitude", (pd.Series([1.0]), "lon")),
    ],
)
def test_results_are_passed_on_unchanged(method, callee, args, monkeypatch):
    seen = []
    sentinel = object()
    monkeypatch.setattr(moskin.FC, callee, lambda *a: seen.append(a) or sentinel)
    assert getattr(FCplus, method)(*args) is sentinel
    assert len(seen) == 1 and all(x is y for x, y in zip(seen[0], args))
    assert len(seen[0]) == len(args)


def test_sign_predicates_on_frames():
    dfc = pd.DataFrame({0: [1.0, 2.0, 3.0]})
    assert FCplus.is_column_positive(dfc)
    assert FCplus.is_column_non_negative(pd.DataFrame({0: [0.0, 2.0]}))
    assert not FCplus.is_column_positive(pd.DataFrame({0: [0.0, 2.0]}))
    assert FCplus.is_column_not_all_non_negative(pd.DataFrame({0: [-1.0, 2.0]})) is True
    assert FCplus.is_column_lt80pc_unique_int(pd.DataFrame({0: [1, 1, 1, 2]})) is True


@pytest.mark.parametrize(
    "method, column",
    [
        ("is_column_constant", np.array([3, 3, 3])),
        ("is_column_constant", np.array([3, 4])),
        ("is_column_epoch", pd.Series([1, 2], name="created_time")),
        ("is_column_distance", pd.Series([1.0, 2.0], name="distance(a,b)")),
        ("is_column_string_in_datetime_format", np.array(["2020-01-01"], dtype=object)),
    ],
)
def test_same_answers_as_the_predicates(method, column):
    assert getattr(FCplus, method)(column) is getattr(drumlet, method.replace("is_column_", "is_"))(column)


def test_latitude_uses_the_columns_own_name():
    column = pd.Series([45.0, -12.5], name="latitude")
    assert FCplus.is_column_latitude(column) is True
    assert FCplus.is_column_latitude(column, "price") is False
    assert FCplus.is_column_longitude(pd.Series([170.0], name="long")) is True
