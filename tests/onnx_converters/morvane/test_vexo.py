"""VEXO converts to the significant columns followed by the leading analyser components."""
import numpy as np
import pytest
from sklearn.decomposition import FastICA, PCA
from skl2onnx.common.data_types import DoubleTensorType

import fenrix_libs.onnx_converters.morvane.vexo  # noqa: F401  (registers the converter)
from fenrix_libs.morvane.transforms.karvel import VEXO

SIGNIFICANCE = np.array([1.0, 0, 0, 0.5, 0, 0, 0, 0, 0.2, 0])


def test_graph_matches_transform(diabetes, precision, chain):
    dtype, tensor = precision
    X = diabetes.astype(dtype)
    v = VEXO(SIGNIFICANCE, protected_cols=[2]).fit(X)
    assert v.significant_columns == [0, 2, 3, 8]
    model = chain.convert(v, [("X", tensor([None, 10]))])
    (out,) = chain.session(model).run(None, {"X": X})
    assert out.dtype == np.float64
    expected = v.transform(X)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-5 if dtype == np.float32 else 1e-10, atol=1e-7)
    if dtype == np.float32:
        # the transform keeps float32: the double output holds float values, the
        # significant columns the very inputs
        assert expected.dtype == np.float32
        np.testing.assert_array_equal(out.astype(np.float32).astype(np.float64), out)
        np.testing.assert_array_equal(out[:, :4], X[:, [0, 2, 3, 8]].astype(np.float64))


@pytest.mark.parametrize("ratios, kept", [
    ([0.5, 0.3, 0.15, 0.05], 3),
    ([0.5, 0.4, 0.1], 2),       # the first two sum to exactly 0.9
    ([0.95, 0.05], 1),
])
def test_components_kept_until_ninety_percent(ratios, kept, diabetes, chain):
    k = len(ratios)
    X = diabetes[:, :2 + k]
    v = VEXO(np.r_[[1.0, 1.0], np.zeros(k)], analyzer=PCA(n_components=k)).fit(X)
    v.analyzer.explained_variance_ratio_ = np.array(ratios)
    (out,) = chain.run(v, X, [("X", DoubleTensorType([None, 2 + k]))])
    assert out.shape == (len(X), 2 + kept)
    np.testing.assert_allclose(out, v.transform(X), rtol=1e-10, atol=1e-12)


def test_no_component_when_the_analyser_has_none(diabetes, chain):
    X = diabetes[:, :4]
    v = VEXO(np.array([1.0, 1.0, 0, 0]), analyzer=PCA()).fit(X)
    v.analyzer.n_components_ = 0
    model = chain.convert(v, [("X", DoubleTensorType([None, 4]))])
    assert model.graph.output[0].type.tensor_type.shape.dim[1].dim_value == 2
    (out,) = chain.session(model).run(None, {"X": X})
    np.testing.assert_array_equal(out, X[:, :2])


def test_analyser_without_ratios_gives_its_first_component(diabetes, chain):
    from sklearn.preprocessing import StandardScaler

    X = diabetes[:, :5]
    v = VEXO(np.array([0, 1.0, 0, 0, 0]), analyzer=StandardScaler()).fit(X)
    (out,) = chain.run(v, X, [("X", DoubleTensorType([None, 5]))])
    first = v.analyzer.transform(X[:, v.nonsignificant_columns])[:, :1]
    np.testing.assert_allclose(out, np.hstack([X[:, [1]], first]), rtol=1e-10)


def test_no_significant_column(diabetes, chain):
    X = diabetes[:, :4]
    v = VEXO(np.zeros(4)).fit(X)
    (out,) = chain.run(v, X, [("X", DoubleTensorType([None, 4]))])
    np.testing.assert_allclose(out, v.transform(X), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("significant", [None, [0, 1]], ids=["unfitted", "half-fitted"])
def test_unfitted_object_is_refused_and_logged(significant, fx_caplog, chain):
    v = VEXO(np.array([1.0, 1.0, 0, 0]))
    v.significant_columns = significant
    message = "Missing column indices - transformer needs to be fitted before transformation."
    with pytest.raises(Exception, match=f"^{message}$") as info:
        chain.convert(v, [("X", DoubleTensorType([None, 4]))])
    assert type(info.value) is Exception
    assert [(r.name, r.levelname, r.getMessage()) for r in fx_caplog.records] == [("fenrix_libs", "ERROR", message)]
