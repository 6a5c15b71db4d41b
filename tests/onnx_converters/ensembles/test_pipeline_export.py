"""Fitted pipelines ending in a batched tree ensemble, exported and run on float
and double inputs: the package's preprocessors, the catalogue's "sqrt" transform
and a classifier, on complete tables and on tables with missing values; a numeric
function before a classifier or a regressor."""
import numpy as np
import pytest
from sklearn import datasets
from sklearn.pipeline import Pipeline
from torvik import BatchedTreeEnsembleClassifier, BatchedTreeEnsembleRegressor

import fenrix_libs.onnx_converters.ensembles.zabrun  # noqa: F401  (registers the converter)
from fenrix_libs.morvane.transforms.karvel import TransformBase
from tests.once import once
from tests.onnx_chain import run
from tests.onnx_converters.tree_data import (
    fitted_export_pipeline, infinite_thresholds, register_export_converters, returns_within, rows, with_missing)


@once
def table_and_pipeline(loader, missing):
    data = loader()
    y = data.target_names[data.target]
    X = with_missing(data.data, y, columns=range(1, 5)) if missing else data.data
    return X, fitted_export_pipeline(X, y, data.feature_names)


@pytest.mark.parametrize("missing", [False, True], ids=["complete", "missing-values"])
@pytest.mark.parametrize("loader", [datasets.load_breast_cancer, datasets.load_wine], ids=["two-classes", "three-classes"])
def test_exported_pipeline_gives_the_same_labels_and_probabilities(loader, missing, precision, n_rows):
    register_export_converters()
    X, pipe = table_and_pipeline(loader, missing)
    assert pipe.named_steps["sqrt"].colids_  # the transform did add columns
    if missing:  # forests that split the missing values off: infinite thresholds
        assert infinite_thresholds(pipe.named_steps["model"]) > 0
    dtype, tensor = precision
    Xt = rows(X, n_rows).astype(dtype)
    with returns_within(120):
        label, proba = run(pipe, Xt, [("X", tensor([None, X.shape[1]]))])
    np.testing.assert_array_equal(label, pipe.predict(Xt))
    np.testing.assert_allclose(proba, pipe.predict_proba(Xt), rtol=1e-5, atol=1e-6)


def function_then_trees(function, X, y, model):
    """Pipeline([the catalogue's `function` transform, model]), fitted on (X, y)."""
    transform = TransformBase.GetTransformObj(function, None, True)
    transform.fit(X, y, col_names=[f"c{i}" for i in range(X.shape[1])], col_dtypes=["float64"] * X.shape[1])
    assert transform.colids_
    return Pipeline([("function", transform), ("model", model.fit(transform.transform(X), y))])


@pytest.mark.parametrize("function", ["sqrt", "log"])
@pytest.mark.parametrize("estimator", ["classifier", "regressor"])
def test_numeric_function_before_the_trees(function, estimator, precision):
    """The transform writes double whatever the input, so a float input turns
    double on the way: the ensemble's outputs take that type, and its trees
    compare the transformed values at their own precision."""
    if estimator == "classifier":
        X, y = datasets.load_breast_cancer(return_X_y=True)
        model = BatchedTreeEnsembleClassifier(n_batches=3, batch_size=2)
    else:  # the raw table: positive values, rounded as they were recorded
        X, y = datasets.load_diabetes(return_X_y=True, scaled=False)
        model = BatchedTreeEnsembleRegressor(n_batches=3, batch_size=2, max_depth=5)
    pipe = function_then_trees(function, X, y, model)
    register_export_converters()
    dtype, tensor = precision
    Xt = X.astype(dtype)
    outs = run(pipe, Xt, [("X", tensor([None, X.shape[1]]))])
    assert outs[-1].dtype == np.float64  # the element type the transform writes
    if estimator == "classifier":
        np.testing.assert_array_equal(outs[0], pipe.predict(Xt))
        np.testing.assert_allclose(outs[1], pipe.predict_proba(Xt), rtol=1e-5, atol=1e-6)
    else:
        np.testing.assert_allclose(outs[0], pipe.predict(Xt), rtol=1e-5)
