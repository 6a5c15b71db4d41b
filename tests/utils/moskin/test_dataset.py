"""The data-set holder DatasetS."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import moskin
from tests.frames import Frame


def test_constructor_holds_the_frame_itself():
    frame = Frame({})
    assert moskin.DatasetS(frame).df is frame
    assert moskin.DatasetS(dataframe=frame).df is frame


def test_add_new_columns_once_per_starting_column():
    calls = []

    def fun(column):
        calls.append(column)
        return [np.log(v) for v in column]

    ds = moskin.DatasetS(Frame({"age": [1.0, np.e], "income": [np.e, 1.0]}))
    assert ds.AddNewColumns(fun) is None
    assert ds.df.columns == ["age", "income", "logage", "logincome"]
    assert calls == [[1.0, np.e], [np.e, 1.0]]
    np.testing.assert_allclose(ds.df["logage"], [0.0, 1.0])


def test_add_new_columns_on_an_empty_frame():
    frame = Frame({})
    ds = moskin.DatasetS(frame)
    ds.AddNewColumns(lambda c: pytest.fail("no column to process"))
    assert ds.df is frame


def test_add_new_columns_failures_keep_the_steps_done():
    calls = []
    frame = pd.DataFrame({"a": [1.0]})      # pandas frames have no withColumn
    ds = moskin.DatasetS(frame)
    with pytest.raises(AttributeError):
        ds.AddNewColumns(lambda c: calls.append(c) or c)
    assert len(calls) == 1 and ds.df is frame

    class Breaks(Frame):
        def withColumn(self, name, values):
            if name == "logb":
                raise RuntimeError("full")
            return Breaks({**self.data, name: values})

    ds = moskin.DatasetS(Breaks({"a": [1], "b": [2]}))
    with pytest.raises(RuntimeError):
        ds.AddNewColumns(lambda c: c)
    assert ds.df.columns == ["a", "b", "loga"]
    with pytest.raises(TypeError):
        moskin.DatasetS(Frame({0: [1]})).AddNewColumns(lambda c: c)


@pytest.mark.parametrize(
    "y, expected",
    [(np.array([0, 1] * 50), "classification"), (np.linspace(0, 1, 100), "regression"),
     (pd.Series(["a", "b", "c"] * 20), "classification")],
    ids=["two-labels", "float-target", "text-labels"],
)
def test_get_target_type(y, expected):
    assert moskin.DatasetS.GetTargetType(y) == expected
    assert moskin.DatasetS(Frame({})).GetTargetType(y) == expected


def test_get_target_type_passes_predicate_errors():
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        moskin.DatasetS.GetTargetType(np.array([]))
