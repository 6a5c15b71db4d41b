"""AllPassPreprocessingTransformer: the input itself, after the frame's checks."""
import numpy as np
import pytest

from fenrix_libs.transformers.exportable import AllPassPreprocessingTransformer


@pytest.mark.parametrize(
    "X",
    [np.ones((2, 3)), np.array([["a", None]], dtype=object), np.array([[True]])],
    ids=["float", "object", "bool"],
)
def test_returns_its_input(X):
    obj = AllPassPreprocessingTransformer()
    assert obj.fit(X).transform(X) is X
    assert obj.fit_transform(X) is X
    assert obj.get_params() == {}
