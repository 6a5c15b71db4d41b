"""Real data for the converter tests of the exportable preprocessors (iris comes
from the converter tests' own conftest)."""
import numpy as np
import pytest
from sklearn.datasets import load_iris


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


@pytest.fixture(scope="session")
def categories():
    """Two categorical text columns of iris: the species, with "?" for every
    seventh row, and the sepal length as "long" or "short"."""
    data = load_iris()
    species = data.target_names[data.target].astype(object)
    X = np.column_stack([species, np.where(data.data[:, 0] > 5.8, "long", "short")]).astype(object)
    X[::7, 0] = "?"
    return X


@pytest.fixture
def gappy(iris, dtype):
    """The iris measurements with NaN in every fifth row of one column."""
    X = iris.astype(dtype)
    X[::5, 2] = np.nan
    return X
