"""Batched tree-ensemble regressors through conversion and onnxruntime."""
import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
from torvik import BatchedTreeEnsembleRegressor

import fenrix_libs.onnx_converters.ensembles.zabrun as zabrun  # noqa: F401  (registers the converter)
from tests.onnx_chain import convert, run
from tests.onnx_converters.tree_data import float32_exact, load, node_types, rows


def fit(**params):
    X, y = load("diabetes")
    X = float32_exact(X)
    return X, BatchedTreeEnsembleRegressor(n_batches=5, batch_size=3, **params).fit(X, y)


def predicted(reg, X, precision):
    dtype, tensor = precision
    Xt = X.astype(dtype)
    (pred,) = run(reg, Xt, [("X", tensor([None, X.shape[1]]))])
    return pred, reg.predict(Xt)


def declared_shape(model):
    (out,) = model.graph.output
    return [d.dim_value or None for d in out.type.tensor_type.shape.dim]


def test_prediction_equals_the_model(precision, n_rows):
    X, reg = fit()
    pred, expected = predicted(reg, rows(X, n_rows), precision)
    assert pred.shape == expected.shape  # one row keeps its row axis
    np.testing.assert_allclose(pred, expected, rtol=1e-5)


def test_empty_ensembles_predict_the_base_score(precision):
    X, reg = fit()
    reg.ensembles_ = []
    pred, _ = predicted(reg, X[:5], precision)
    np.testing.assert_allclose(pred, np.full(5, reg.base_score_), rtol=1e-6)


# double: the features cast to float once for the trees, each sub-ensemble's score back to double
@pytest.mark.parametrize("tensor, casts", [(FloatTensorType, 0), (DoubleTensorType, 1 + 5)])
def test_one_mul_and_add_per_sub_ensemble_in_chain(tensor, casts):
    X, reg = fit()
    model = convert(reg, [("X", tensor([None, 10]))])
    types = node_types(model)
    assert types.count("Mul") == types.count("Add") == 5 and types.count("Cast") == casts
    adds = [n for n in model.graph.node if n.op_type == "Add"]
    for first, second in zip(adds, adds[1:]):
        assert second.input[0] == first.output[0]
    (squeeze,) = [n for n in model.graph.node if n.op_type == "Squeeze"]
    assert squeeze.input[0] == adds[-1].output[0]
    assert declared_shape(model) == [None]


def test_base_ensemble_replaces_the_boosting_graph(precision):
    X, reg = fit(base_ensemble=DecisionTreeRegressor(max_depth=4, random_state=0))
    reg.ensembles_ = fit()[1].ensembles_  # ignored
    model = convert(reg, [("X", precision[1]([None, 10]))])
    assert "Squeeze" not in node_types(model) and declared_shape(model) == [None, 1]
    pred, expected = predicted(reg, X, precision)
    np.testing.assert_allclose(pred.ravel(), expected, rtol=1e-5)


@pytest.mark.parametrize("attr", ["learning_rate", "base_score_"])
def test_missing_scalar_attributes_fail_instead_of_giving_nan(attr):
    """skl2onnx would write None as a NaN initializer: a graph that predicts NaN."""
    X, reg = fit()
    delattr(reg, attr)
    with pytest.raises(TypeError, match=f"{attr} must be a number, got None"):
        convert(reg, [("X", FloatTensorType([None, 10]))])
