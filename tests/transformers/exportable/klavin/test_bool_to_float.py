"""stavro: boolean arrays become float arrays, everything else passes through."""
import numpy as np
import pytest

from fenrix_libs.transformers.exportable import stavro


def test_bool_becomes_float64():
    X = np.array([[True, False], [False, True]])
    Y = stavro().fit(X).transform(X)
    assert Y.dtype == np.float64
    np.testing.assert_array_equal(Y, [[1.0, 0.0], [0.0, 1.0]])
    assert X.dtype == bool


@pytest.mark.parametrize(
    "X",
    [np.array([[True, False]], dtype=object), np.array([["True", "False"]], dtype=object),
     np.ones((1, 2))],
    ids=["object-bools", "texts", "float"],
)
def test_other_dtypes_pass_through(X):
    assert stavro().transform(X) is X


def test_switched_off_returns_input():
    X = np.array([[True, False]])
    assert stavro(False).transform(X) is X
