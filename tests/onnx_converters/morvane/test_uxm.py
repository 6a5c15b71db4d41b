"""UXM converts to a graph that appends the fitted estimator's columns to the input."""
import numpy as np
import pytest
from sklearn.decomposition import PCA, TruncatedSVD
from sklearn.preprocessing import StandardScaler
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

import fenrix_libs.onnx_converters.morvane.uxm  # noqa: F401  (registers the converter)
from tests.onnx_converters.tree_data import fitted_uxm


def declared(model):
    out = model.graph.output[0].type.tensor_type
    return out.elem_type, out.shape.dim[1].dim_value


FLOAT, DOUBLE = 1, 11


@pytest.mark.parametrize("estimator, width", [
    pytest.param(PCA(n_components=3), 3, id="pca"),
    pytest.param(TruncatedSVD(n_components=2, random_state=0), 2, id="svd-narrower"),
    pytest.param(StandardScaler(), 5, id="scaler-same-width"),
])
def test_estimator_columns_follow_the_input(estimator, width, diabetes, precision, chain):
    # the declared width is the estimator's own output width
    dtype, tensor = precision
    X = diabetes[:, :5].astype(dtype)
    t = fitted_uxm(X, estimator)
    model = chain.convert(t, [("X", tensor([None, 5]))])
    assert declared(model) == ({np.float32: FLOAT, np.float64: DOUBLE}[dtype], 5 + width)
    (out,) = chain.session(model).run(None, {"X": X})
    assert out.dtype == dtype
    tol = {"rtol": 1e-4, "atol": 1e-5} if dtype == np.float32 else {"rtol": 1e-10, "atol": 1e-12}
    np.testing.assert_allclose(out, t.transform(X), **tol)


def test_cluster_label_over_two_inputs(iris, precision, chain):
    dtype, tensor = precision
    X = iris.astype(dtype)
    t = fitted_uxm(X, "cluster")
    model = chain.convert(t, [("A", tensor([None, 3])), ("B", tensor([None, 1]))])
    assert declared(model)[1] == 5
    (out,) = chain.session(model).run(None, {"A": X[:, :3], "B": X[:, 3:]})
    assert out.dtype == dtype
    expected = t.transform(X)
    np.testing.assert_array_equal(out[:, :4], X)
    np.testing.assert_array_equal(out[:, 4], expected[:, 4])
    assert len(np.unique(out[:, 4])) > 1


def test_isolation_forest_label_is_single_precision(iris, precision, chain):
    dtype, tensor = precision
    X = iris.astype(dtype)
    t = fitted_uxm(X, "anomaly")
    model = chain.convert(t, [("X", tensor([None, 4]))])
    assert declared(model) == (FLOAT, 5)
    (out,) = chain.session(model).run(None, {"X": X})
    assert out.dtype == np.float32
    expected = t.transform(X)
    np.testing.assert_allclose(out[:, :4], X.astype(np.float32))
    np.testing.assert_array_equal(out[:, 4], expected[:, 4])
    assert set(np.unique(out[:, 4])) == {-1.0, 1.0}


def test_two_operators_in_one_model(diabetes, chain):
    from sklearn.pipeline import make_pipeline

    X = diabetes[:, :4]
    pipe = make_pipeline(fitted_uxm(X, PCA(n_components=2)), fitted_uxm(np.hstack([X, X[:, :2]]), PCA(n_components=1)))
    pipe.steps[1][1].fit(pipe.steps[0][1].transform(X), None,
                         col_names=[f"c{i}" for i in range(6)], col_dtypes=["float64"] * 6)
    (out,) = chain.run(pipe, X)
    np.testing.assert_allclose(out, pipe.transform(X), rtol=1e-10, atol=1e-12)
