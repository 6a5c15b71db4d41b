"""Exported models in onnxruntime against their own predict_proba, at 1, 100 and
100,000 rows of double and float input.

First a fitted pipeline of a column selector, the float32 preprocessor, the
catalogue's "sqrt" transform and a batched tree-ensemble classifier, on a table
with missing values. Then the tree classifiers of the package's registrations and
converters, each exported twice where its converter writes a ZipMap (gradient
boosting, LightGBM): with skl2onnx's default options (ZipMap's list of one dict
per row) and with `zipmap` off (one array); the package's XGBoost classifier and
the batched classifier write no ZipMap.

Everything runs with three thread settings, the same on both sides: one thread
(onnxruntime's intra- and inter-op threads, LightGBM's and XGBoost's n_jobs), as
many threads as the process has cores, and each library's defaults. scikit-learn's
gradient boosting and the batched classifier's forests predict on one thread in
every setting. Each export runs interleaved with predict_proba (median reported),
its labels checked equal to predict's and its probabilities within 1e-5 relative
(1e-6 absolute) of predict_proba's.

Pin it to two cores, as the README's figures were:
    taskset -c 6,7 python benchmarks/bench_export.py
"""
import gc
import os
import sys
import warnings

import numpy as np

from _common import interleaved, report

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
# calls per timing at serving sizes, where one call takes well under a millisecond
LOOPS = 20


def thread_settings():
    """(label, threads): one thread, the process's cores, and None for each library's
    own default (onnxruntime's is a thread per core of the machine, whatever cores
    the process may use)."""
    cores = len(os.sched_getaffinity(0))
    return [("1 thread", 1), (f"{cores} threads", cores), ("default threads", None)]


def session(model, threads):
    """An onnxruntime session with the package's custom-operator library and
    `threads` intra- and inter-op threads (onnxruntime's defaults when None)."""
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.register_custom_ops_library(onnx_chain.library_path())
    if threads is not None:
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = threads
    return ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])


def use_threads(model, threads):
    """LightGBM and XGBoost predict on their n_jobs threads (None: their default,
    every core the process may use); the other models predict on one."""
    if "n_jobs" in model.get_params(deep=False):
        model.set_params(n_jobs=threads)
    if hasattr(model, "get_booster"):
        # XGBoost's booster keeps its count where n_jobs is set to None; 0 is its default
        model.get_booster().set_param({"nthread": 0 if threads is None else threads})


def rows_like(X, n, seed=0):
    """n rows drawn from the table, each value moved by up to 5 percent (the
    columns stay non-negative, missing values stay missing)."""
    rng = np.random.default_rng(seed)
    picked = X[rng.integers(0, len(X), size=n)]
    return picked * rng.uniform(0.95, 1.05, size=picked.shape)


def against_predict_proba(name, model, sess, feed, X, classes):
    """Times the session on X against model.predict_proba(X), interleaved, checks
    its outputs and prints the line."""
    loops = LOOPS if len(X) <= 1000 else 1
    (t_onnx, t_py), ((labels, proba), want) = interleaved(lambda: sess.run(None, {feed: X}),
                                                          lambda: model.predict_proba(X), loops=loops)
    np.testing.assert_allclose(onnx_chain.probabilities(proba, classes), want, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(labels, model.predict(X))
    report(f"{name:56s}", len(X), t_onnx, t_py, "predict_proba")


def main():
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
    from sklearn.datasets import load_breast_cancer

    warnings.filterwarnings("ignore")
    data = load_breast_cancer()
    y = data.target_names[data.target]
    table = with_missing(data.data, y, columns=range(1, 5))
    pipe = fitted_export_pipeline(table, y, data.feature_names, n_batches=20, batch_size=4)
    register_export_converters()
    pipeline_graphs = {dtype: onnx_chain.convert(pipe, [("X", tensor([None, table.shape[1]]))])
                       for dtype, tensor in [(np.float64, DoubleTensorType), (np.float32, FloatTensorType)]}
    models, graphs = classifiers()
    # the libraries' objects (some 170,000) stay out of the collection that starts
    # every timing, which would walk them each time, some 0.1 s
    gc.freeze()
    for label, threads in thread_settings():
        print(f"# {label}", flush=True)
        for dtype, graph in pipeline_graphs.items():
            sess = session(graph, threads)
            for n in SIZES:
                X = rows_like(table, n).astype(dtype)
                against_predict_proba(f"exported pipeline, missing values, {np.dtype(dtype).name}",
                                      pipe, sess, "X", X, pipe.classes_)
        for name, (model, table_, classes) in models.items():
            use_threads(model, threads)
            for (dtype, export), graph in graphs[name].items():
                sess = session(graph, threads)
                for n in SIZES:
                    X = rows_like(table_, n).astype(dtype)
                    against_predict_proba(f"exported {name}, {np.dtype(dtype).name}, {export}",
                                          model, sess, "features", X, classes)


def classifiers():
    """The fitted classifiers (name -> (model, its table, its classes)) and their
    graphs (name -> {(dtype, "ZipMap" / "zipmap off" / "no ZipMap"): graph})."""
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

    import fenrix_libs.onnx_converters.ensembles.zabrin  # noqa: F401  (the imports register the converters)
    import fenrix_libs.onnx_converters.estimators.xgboost  # noqa: F401
    import fenrix_libs.onnx_converters.gammock  # noqa: F401

    models, graphs = {}, {}
    for name, (dataset, labels, fit) in CLASSIFIERS.items():
        table, y = load(dataset, labels)
        model = fit(table, y)
        classes = model._le_transformer.classes_ if hasattr(model, "_le_transformer") else model.classes_
        models[name] = model, table, classes
        graphs[name] = {}
        for dtype, tensor in [(np.float64, DoubleTensorType), (np.float32, FloatTensorType)]:
            declared = [("features", tensor([None, table.shape[1]]))]
            default = onnx_chain.convert(model, declared)
            if "ZipMap" not in onnx_chain.op_types(default):
                graphs[name][dtype, "no ZipMap"] = default
                continue
            graphs[name][dtype, "ZipMap"] = default
            graphs[name][dtype, "zipmap off"] = onnx_chain.convert(model, declared,
                                                                   options={id(model): {"zipmap": False}})
    return models, graphs


if __name__ == "__main__":
    main()
