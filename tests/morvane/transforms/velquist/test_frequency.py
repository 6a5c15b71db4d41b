"""Frequency: raw counts of each value of one column, looked up for new rows."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.morvane.transforms.velquist import Frequency


def column(*values):
    return np.array(values).reshape(-1, 1)


def test_counts_are_learned_and_looked_up():
    f = Frequency()
    assert f.fit(column(3, 3, 5, 3, 7)) is f
    pd.testing.assert_series_equal(f.hsh_, pd.Series([3, 1, 1], index=pd.Index([3, 5, 7], name=0), name=0))
    out = f.transform(column(5, 3))
    pd.testing.assert_series_equal(out, pd.Series([1, 3], index=pd.Index([5, 3], name=0), name=0))
    assert f.get_hsh(7) == 1
    assert f.get_hsh([7, 3]).tolist() == [1, 3]


def test_counts_are_raw_not_shares():
    assert Frequency().fit(column(*[4] * 10)).transform(column(4)).tolist() == [10]


def test_further_columns_change_nothing():
    X = np.array([[1, 9], [1, 8], [2, 7]])
    f = Frequency().fit(X)
    assert f.hsh_.to_dict() == {1: 2, 2: 1}
    assert f.transform(np.array([[2, 0], [1, 5]])).tolist() == [1, 2]


def test_a_frame_keeps_its_labels():
    frame = pd.DataFrame({"k": ["a", "b", "a"], "other": [1, 2, 3]})
    f = Frequency().fit(frame)
    assert f.hsh_.name == "k" and f.hsh_.to_dict() == {"a": 2, "b": 1}
    out = f.transform(frame)
    assert out.name == "k" and out.index.tolist() == ["a", "b", "a"] and out.tolist() == [2, 1, 2]


@pytest.mark.parametrize("values", [[4.0], [np.nan], [1.0, 4.0]], ids=["unseen", "null", "one-unseen"])
def test_values_not_seen_at_fit_raise_key_error(values):
    f = Frequency().fit(column(1.0, 1.0, np.nan, 2.0))
    assert f.hsh_.to_dict() == {1.0: 2, 2.0: 1}  # nulls form no group
    with pytest.raises(KeyError):
        f.transform(column(*values))


def test_unfitted_or_empty_input():
    with pytest.raises(AttributeError, match="hsh_"):
        Frequency().transform(column(1))
    with pytest.raises(IndexError):
        Frequency().fit(np.empty((3, 0)))
    with pytest.raises(IndexError):
        Frequency().fit(column(1)).transform(np.empty((3, 0)))
