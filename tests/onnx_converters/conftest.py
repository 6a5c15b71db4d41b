"""Fixtures of the converter tests: real data sets and the export road."""
import sys
import pathlib

import numpy as np
import pytest
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import onnx_chain  # noqa: E402

PRECISIONS = [
    pytest.param((np.float32, FloatTensorType), id="float"),
    pytest.param((np.float64, DoubleTensorType), id="double"),
]


@pytest.fixture(params=PRECISIONS)
def precision(request):
    """(numpy dtype, skl2onnx tensor type) of the input."""
    return request.param


@pytest.fixture(scope="session")
def diabetes():
    from sklearn.datasets import load_diabetes

    return load_diabetes().data


@pytest.fixture(scope="session")
def iris():
    from sklearn.datasets import load_iris

    return load_iris().data


@pytest.fixture
def chain():
    return onnx_chain


def _same_columns(outs, expected, rtol=0.0, atol=0.0):
    """One single-column output per column of `expected`: texts equal, numbers close."""
    assert len(outs) == expected.shape[1]
    for k, o in enumerate(outs):
        assert o.shape == (len(expected), 1)
        if o.dtype == object:
            assert o[:, 0].tolist() == expected[:, k].tolist()
        else:
            np.testing.assert_allclose(o[:, 0], expected[:, k].astype(np.float64), rtol=rtol, atol=atol)


@pytest.fixture
def same_columns():
    return _same_columns


@pytest.fixture(params=["many", "one"])
def n_rows(request):
    """All rows of a table, or its first row alone (kept two-dimensional)."""
    return request.param
