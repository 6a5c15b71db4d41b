"""A fitted pipeline of the package's preprocessors, the catalogue's "sqrt"
transform and a batched tree-ensemble classifier, exported and run."""
import numpy as np
import pytest
from sklearn import datasets
from skl2onnx.common.data_types import DoubleTensorType

from tests.onnx_chain import run
from tests.onnx_converters.tree_data import fitted_export_pipeline, register_export_converters, rows


@pytest.mark.parametrize("loader", [datasets.load_breast_cancer, datasets.load_wine], ids=["two-classes", "three-classes"])
def test_exported_pipeline_gives_the_same_labels_and_probabilities(loader, n_rows):
    register_export_converters()
    data = loader()
    y = data.target_names[data.target]
    pipe = fitted_export_pipeline(data.data, y, data.feature_names)
    assert pipe.named_steps["sqrt"].colids_  # the transform did add columns
    X = rows(data.data, n_rows)
    label, proba = run(pipe, X, [("X", DoubleTensorType([None, X.shape[1]]))])
    np.testing.assert_array_equal(label, pipe.predict(X))
    np.testing.assert_allclose(proba, pipe.predict_proba(X), atol=1e-5)
