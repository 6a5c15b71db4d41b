"""heblin: float64 arrays narrowed to float32, everything else passed through."""
import numpy as np
import pytest

from fenrix_libs.transformers.exportable import heblin


def test_float64_becomes_a_new_float32_array():
    X = np.array([[1.5, 2.0], [np.nan, 4.0]])
    before = X.copy()
    Y = heblin().fit(X).transform(X)
    assert Y.dtype == np.float32 and Y.shape == X.shape
    np.testing.assert_array_equal(Y, X.astype(np.float32))
    np.testing.assert_array_equal(X, before)


@pytest.mark.parametrize(
    "X",
    [np.ones((2, 2), dtype=np.float32), np.ones((2, 2), dtype=np.int64),
     np.array([["a", 1.0]], dtype=object)],
    ids=["float32", "int64", "object"],
)
def test_other_dtypes_pass_through(X):
    assert heblin().transform(X) is X


@pytest.mark.parametrize(
    "flag, converts",
    [(True, True), ("yes", True), (False, False), (0, False), ("", False)],
    ids=["true", "text", "false", "zero", "empty-text"],
)
def test_activate_flag_is_read_as_a_truth_value(flag, converts):
    X = np.ones((2, 2))
    Y = heblin(activate_flag=flag).transform(X)
    assert (Y is not X and Y.dtype == np.float32) if converts else Y is X


def test_activate_flag_set_after_fit_applies_at_next_transform():
    X = np.ones((2, 2))
    obj = heblin().fit(X)
    obj.set_params(activate_flag=False)
    assert obj.transform(X) is X
