"""A fitted pipeline of a column selector, the float32 preprocessor, the catalogue's
"sqrt" transform and a batched tree-ensemble classifier, exported to ONNX:
onnxruntime inference on 100,000 rows against the pipeline's own predict_proba."""
import os
import sys
import warnings

import numpy as np

from _common import interleaved, report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tests import onnx_chain  # noqa: E402
from tests.onnx_converters.tree_data import fitted_export_pipeline, register_export_converters  # noqa: E402

N = 100_000
REPEAT = 5


def rows_like(X, n=N, seed=0):
    """n rows drawn from the table, each value moved by up to 5 percent (the
    columns stay non-negative)."""
    rng = np.random.default_rng(seed)
    picked = X[rng.integers(0, len(X), size=n)]
    return picked * rng.uniform(0.95, 1.05, size=picked.shape)


def main():
    from skl2onnx.common.data_types import DoubleTensorType
    from sklearn.datasets import load_breast_cancer

    warnings.filterwarnings("ignore")
    data = load_breast_cancer()
    pipe = fitted_export_pipeline(data.data, data.target_names[data.target], data.feature_names,
                                  n_batches=20, batch_size=4)
    register_export_converters()
    X = rows_like(data.data)
    sess = onnx_chain.session(onnx_chain.convert(pipe, [("X", DoubleTensorType([None, X.shape[1]]))]))
    (t_onnx, t_py), ((labels, proba), want) = interleaved(lambda: sess.run(None, {"X": X}),
                                                          lambda: pipe.predict_proba(X), repeat=REPEAT)
    np.testing.assert_allclose(proba, want, atol=1e-5)
    np.testing.assert_array_equal(labels, pipe.predict(X))
    report("exported pipeline in onnxruntime", N, t_onnx, t_py, "predict_proba")


if __name__ == "__main__":
    main()
