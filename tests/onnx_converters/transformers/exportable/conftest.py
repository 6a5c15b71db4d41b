"""Real data for the converter tests of the exportable preprocessors."""
import numpy as np
import pytest
from sklearn.datasets import load_iris


@pytest.fixture(scope="session")
def iris():
    return load_iris().data


@pytest.fixture(params=[np.float32, np.float64], ids=["float", "double"])
def dtype(request):
    return request.param


@pytest.fixture(params=[1, None], ids=["one-row", "many-rows"])
def rows(request):
    """How many rows of the data a test runs through the graph."""
    return request.param


@pytest.fixture
def columns(iris, dtype):
    """Three iris columns as separate one-column inputs a, b and c, and as one array."""
    X = iris[:, :3].astype(dtype)
    return {"a": X[:, [0]], "b": X[:, [1]], "c": X[:, [2]]}, X
