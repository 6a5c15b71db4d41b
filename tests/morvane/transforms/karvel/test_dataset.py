"""The data-set holder DatasetS, defined again in the transform module."""
import numpy as np
import pytest

from fenrix_libs.morvane.transforms.karvel import DatasetS
from tests.frames import Frame


def test_add_new_columns_once_per_starting_column():
    calls = []

    def fun(col):
        calls.append(col)
        return np.log(col)

    frame = Frame({"age": np.array([1.0, 2.0]), "income": np.array([3.0, 4.0])})
    ds = DatasetS(frame)
    assert ds.df is frame
    assert ds.AddNewColumns(fun) is None
    assert ds.df.columns == ["age", "income", "logage", "logincome"]
    assert len(calls) == 2
    np.testing.assert_array_equal(ds.df["logincome"], np.log([3.0, 4.0]))


def test_add_new_columns_failures():
    empty = Frame({})
    ds = DatasetS(empty)
    ds.AddNewColumns(lambda c: 1 / 0)
    assert ds.df is empty
    with pytest.raises(TypeError):
        DatasetS(Frame({1: [1]})).AddNewColumns(lambda c: c)  # "log" + 1
    calls = []
    import pandas as pd
    with pytest.raises(AttributeError):
        DatasetS(pd.DataFrame({"a": [1]})).AddNewColumns(calls.append)  # no withColumn
    assert len(calls) == 1


@pytest.mark.parametrize(
    "y, expected",
    [(np.array([0, 1] * 50), "classification"), (np.linspace(0, 1, 100), "regression")],
    ids=["two-labels", "hundred-floats"],
)
def test_get_target_type(y, expected):
    assert DatasetS.GetTargetType(y) == expected
    assert DatasetS(None).GetTargetType(y) == expected
