"""FloatStr2Float: "float_str" columns parsed into floats, markers and junk as NaN."""
import numpy as np
import pytest

from fenrix_libs.transformers.exportable import FloatStr2Float
from fenrix_libs.utils import moskin


def column(*values):
    return np.array(values, dtype=object).reshape(-1, 1)


def floats(values):
    return [("nan" if isinstance(v, float) and np.isnan(v) else v) for v in values]


@pytest.mark.parametrize(
    "markers, expected",
    [
        (None, [1.5, "nan", "nan", "nan", "nan", 2.0, "nan", -1.0]),
        (["-1"], [1.5, "nan", "nan", "nan", "nan", 2.0, "nan", "nan"]),
    ],
    ids=["default-markers", "own-markers"],
)
def test_float_str_column(markers, expected):
    X = column("1.5", "?", "", "-", "abc", "2", None, "-1")
    before = X.copy()
    Y = FloatStr2Float(["float_str"], missing_values_reference_list=markers).fit(X).transform(X)
    assert Y.dtype == object
    assert floats(Y[:, 0]) == expected
    assert all(isinstance(v, float) for v in Y[:, 0])
    assert X.tolist() == before.tolist()


def test_other_columns_and_trailing_columns_keep_their_values():
    X = np.array([["?", "1.5", "2.5"], ["x", "?", "3"]], dtype=object)
    Y = FloatStr2Float(["char_str", "float_str"]).transform(X)   # shorter than the columns
    assert Y[:, 0].tolist() == ["?", "x"] and Y[:, 2].tolist() == ["2.5", "3"]
    assert Y[0, 1] == 1.5 and np.isnan(Y[1, 1])


@pytest.mark.parametrize("dtypes", [[], ["int_num", "char_str"]], ids=["empty", "no-float-str"])
def test_without_float_str_the_result_is_an_object_copy(dtypes):
    X = np.array([[1, 2], [3, 4]])
    Y = FloatStr2Float(dtypes).transform(X)
    assert Y is not X and Y.dtype == object and Y.tolist() == X.tolist()


def test_dtypes_list_longer_than_the_columns():
    X = column("1", "2")
    assert FloatStr2Float(["float_str", "char_str"]).transform(X)[1, 0] == 2.0
    with pytest.raises(IndexError):
        FloatStr2Float(["float_str", "float_str"]).transform(X)


def test_switched_off_returns_input():
    X = column("1.5")
    assert FloatStr2Float(None, activate_flag=False).transform(X) is X
    with pytest.raises(TypeError):
        FloatStr2Float(None).transform(X)


def test_constructor():
    with pytest.raises(TypeError):
        FloatStr2Float()
    assert FloatStr2Float(["float_str"]).missing_values_reference_list is \
        moskin.global_missing_values_reference_list
    markers = []
    assert FloatStr2Float([], markers).missing_values_reference_list is markers
