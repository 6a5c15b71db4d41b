"""A fitted pipeline of a column selector, the float32 preprocessor, the catalogue's
"sqrt" transform and a batched tree-ensemble classifier, on a table with missing
values, exported to ONNX: onnxruntime inference on double and float inputs of 1,
100 and 100,000 rows against the pipeline's own predict_proba. Then the tree
classifiers of the package's registrations and converters, exported with
skl2onnx's default options (ZipMap after gradient boosting and LightGBM), against
their own predict_proba."""
import os
import sys
import warnings

import numpy as np

from _common import REPEAT, interleaved, report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tests import onnx_chain  # noqa: E402
from tests.onnx_converters.tree_data import (  # noqa: E402
    fitted_export_pipeline, gradient_boosting, lightgbm_classifier, load, package_xgboost,
    register_export_converters, with_missing)


def batched_classifier(X, y):
    from torvik import BatchedTreeEnsembleClassifier

    return BatchedTreeEnsembleClassifier(n_batches=2, batch_size=2).fit(X, y)


# name: (bundled table, its labels as tree_data.load gives them, fit(X, y))
CLASSIFIERS = {
    "gradient-boosting-iris": ("iris", "int", gradient_boosting),
    "lightgbm-classifier-iris": ("iris", "str", lightgbm_classifier),
    "package-xgboost-three": ("wine", "shifted", package_xgboost),
    "batched-classifier-three": ("wine", "shifted", batched_classifier),
}

SIZES = [1, 100, 100_000]


def rows_like(X, n, seed=0):
    """n rows drawn from the table, each value moved by up to 5 percent (the
    columns stay non-negative, missing values stay missing)."""
    rng = np.random.default_rng(seed)
    picked = X[rng.integers(0, len(X), size=n)]
    return picked * rng.uniform(0.95, 1.05, size=picked.shape)


def main():
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
    from sklearn.datasets import load_breast_cancer

    warnings.filterwarnings("ignore")
    data = load_breast_cancer()
    y = data.target_names[data.target]
    table = with_missing(data.data, y, columns=range(1, 5))
    pipe = fitted_export_pipeline(table, y, data.feature_names, n_batches=20, batch_size=4)
    register_export_converters()
    for dtype, tensor in [(np.float64, DoubleTensorType), (np.float32, FloatTensorType)]:
        sess = onnx_chain.session(onnx_chain.convert(pipe, [("X", tensor([None, table.shape[1]]))]))
        for n in SIZES:
            X = rows_like(table, n).astype(dtype)
            repeat = REPEAT if n > 1000 else 10 * REPEAT
            (t_onnx, t_py), ((labels, proba), want) = interleaved(lambda: sess.run(None, {"X": X}),
                                                                  lambda: pipe.predict_proba(X), repeat=repeat)
            np.testing.assert_allclose(proba, want, rtol=1e-5, atol=1e-6)
            np.testing.assert_array_equal(labels, pipe.predict(X))
            report(f"exported pipeline, missing values, {np.dtype(dtype).name}", n, t_onnx, t_py, "predict_proba")
    classifiers()


def classifiers():
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

    import fenrix_libs.onnx_converters.ensembles.zabrin  # noqa: F401  (the imports register the converters)
    import fenrix_libs.onnx_converters.estimators.xgboost  # noqa: F401
    import fenrix_libs.onnx_converters.gammock  # noqa: F401

    for name, (dataset, labels, fit) in CLASSIFIERS.items():
        table, y = load(dataset, labels)
        model = fit(table, y)
        classes = model._le_transformer.classes_ if hasattr(model, "_le_transformer") else model.classes_
        for dtype, tensor in [(np.float64, DoubleTensorType), (np.float32, FloatTensorType)]:
            onx = onnx_chain.convert(model, [("features", tensor([None, table.shape[1]]))])
            sess = onnx_chain.session(onx)
            for n in SIZES:
                X = rows_like(table, n).astype(dtype)
                repeat = REPEAT if n > 1000 else 10 * REPEAT
                (t_onnx, t_py), ((labels, proba), want) = interleaved(
                    lambda: sess.run(None, {"features": X}), lambda: model.predict_proba(X), repeat=repeat)
                np.testing.assert_allclose(onnx_chain.probabilities(proba, classes), want, rtol=1e-5, atol=1e-6)
                np.testing.assert_array_equal(labels, model.predict(X))
                report(f"exported {name}, {np.dtype(dtype).name}", n, t_onnx, t_py, "predict_proba")


if __name__ == "__main__":
    main()
