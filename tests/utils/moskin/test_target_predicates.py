"""FCplus target predicates: classification test and class counts."""
import numpy as np
import pytest

from fenrix_libs.utils import moskin
from fenrix_libs.utils.moskin import FCplus


@pytest.mark.parametrize(
    "y, kwargs, expected",
    [
        (np.array(list("babcab"), dtype=object), {}, [("b", 3.0), ("a", 2.0), ("c", 1.0)]),
        (np.array(list("ba?b?"), dtype=object), {}, [("b", 2.0), ("a", 1.0)]),
        (np.array(list("ba?b?"), dtype=object), {"exclude_missing_class_flag": False},
         [("b", 2.0), ("a", 1.0), ("?", 2.0)]),
        (np.array(list("ba?b?"), dtype=object), {"missing_values_reference_list": []},
         [("b", 2.0), ("a", 1.0), ("?", 2.0)]),
        (np.array([3, 1, 3, 3]), {"exclude_missing_class_flag": True}, [(3, 3.0), (1, 1.0)]),
        (np.array([True, False, True]), {}, [(True, 2.0), (False, 1.0)]),
        (np.array([], dtype=object), {}, []),
    ],
    ids=["first-occurrence-order", "markers-left-out", "markers-kept", "no-markers-found", "ints", "bools",
         "empty"],
)
def test_classes(y, kwargs, expected):
    got = FCplus.getClasses(y, **kwargs)
    assert got == expected
    assert all(type(count) is float for _, count in got)


def test_nan_labels_form_one_class():
    y = np.array([1.0, np.nan, 2.0, np.nan, np.nan])
    got = FCplus.getClasses(y)
    assert [c for c, _ in got][::2] == [1.0, 2.0] and np.isnan(got[1][0])
    assert [n for _, n in got] == [1.0, 3.0, 1.0]


def test_missing_labels_of_an_object_target():
    # None, NaN and NaT are one missing value: one class, not one per kind
    y = np.array(["a", None, float("nan"), "a", None, np.datetime64("NaT", "ns"), np.datetime64("NaT", "ns")], dtype=object)
    got = FCplus.getClasses(y, missing_values_reference_list=["?"])
    assert [n for _, n in got] == [2.0, 5.0]
    assert got[0][0] == "a" and np.isnan(got[1][0])


def test_classification_is_the_target_being_categorical(monkeypatch):
    seen = []
    monkeypatch.setattr(FCplus, "is_column_categorical", staticmethod(
        lambda y, missing_values_reference_list: seen.append(missing_values_reference_list) or "answer"))
    y = np.array([0, 1])
    assert FCplus.is_dataset_for_classification(y) == "answer"
    assert FCplus.is_dataset_for_classification(y, X=np.zeros((2, 2)), missing_values_reference_list=[]) == "answer"
    assert seen == [None, []]


@pytest.mark.parametrize("y, expected", [(np.array([0, 1] * 20), True), (np.arange(40) + 0.5, False),
                                         (np.array(["yes", "no"], dtype=object), True)],
                         ids=["binary", "continuous", "labels"])
def test_classification(y, expected):
    assert FCplus.is_dataset_for_classification(y, None) is expected


def test_class_counts_use_the_type_inference_markers(monkeypatch):
    monkeypatch.setattr(moskin, "numpy_whatis", lambda y, ref: ([2], "int_num"))
    assert FCplus.getClasses(np.array([1, 2, 2.0, 3])) == [(1.0, 1.0), (3.0, 1.0)]
