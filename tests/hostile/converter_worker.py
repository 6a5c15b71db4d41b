"""Converts one fitted object again and again, each time with one of its fitted
attributes (or a conversion option) holding a hostile value; run as a separate
process.

    python -m tests.hostile.converter_worker <converter>

Prints one line per faulty conversion ("FAULT <case>: <error>") and exits 0: a
failed conversion is fine as long as it raises the host's own error, never a
SystemError or a pybind11 cast error. A crash shows as the process's exit
status, with the last case started on stderr.
"""
import copy
import os
import sys
import warnings

import numpy as np

from .values import HOSTILE, is_host_fault

ROWS = 30


def numbers(columns=3, seed=0):
    return np.round(np.random.default_rng(seed).uniform(1, 5, size=(ROWS, columns)), 1)


def one_column_inputs(tensor, n):
    return [(f"c{i}", tensor([None, 1])) for i in range(n)]


# ---------------------------------------------------------------- the fitted objects
# Each returns (fitted object, initial types).

def column_selector():
    from skl2onnx.common.data_types import FloatTensorType

    from fenrix_libs.transformers.exportable import ColumnSelector

    return ColumnSelector([1]).fit(numbers()), one_column_inputs(FloatTensorType, 3)


def numpy_column_selector():
    from skl2onnx.common.data_types import FloatTensorType

    from fenrix_libs.transformers.exportable import NumpyColumnSelector

    return NumpyColumnSelector([0]).fit(numbers()), one_column_inputs(FloatTensorType, 3)


def float32_preprocessor():
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

    from fenrix_libs.transformers.exportable import heblin

    return heblin().fit(numbers()), [("a", DoubleTensorType([None, 2])), ("b", FloatTensorType([None, 1]))]


def cat_imputer():
    from skl2onnx.common.data_types import FloatTensorType

    from fenrix_libs.transformers.exportable import CatImputer

    return CatImputer(missing_values=np.nan).fit(numbers()), [("X", FloatTensorType([None, 3]))]


def cat_encoder():
    from skl2onnx.common.data_types import FloatTensorType

    from fenrix_libs.transformers.exportable import CatEncoder

    return CatEncoder(dtype=np.int64).fit(numbers()), [("X", FloatTensorType([None, 3]))]


def permutation():
    from skl2onnx.common.data_types import FloatTensorType

    from fenrix_libs.transformers.exportable import NumpyPermuteArray

    return NumpyPermuteArray([2, 0, 1], axis=0).fit(numbers()), [("X", FloatTensorType([None, 3]))]


def replacement():
    from skl2onnx.common.data_types import FloatTensorType

    from fenrix_libs.transformers.exportable import NumpyReplaceUnknownValues

    step = NumpyReplaceUnknownValues([[1.0, 2.0], [3.0], [4.0]], 0).fit(numbers())
    return step, [("X", FloatTensorType([None, 3]))]


def date_transformer():
    import pandas as pd
    from skl2onnx.common.data_types import StringTensorType

    from fenrix_libs.transformers.date_time.pendrox import DateTransformer

    dates = pd.date_range("2019-01-01", periods=ROWS, freq="37h").strftime("%Y-%m-%d %H:%M:%S")
    X = np.column_stack([np.array([f"s{i}" for i in range(ROWS)], dtype=object), dates.to_numpy().astype(object)])
    t = DateTransformer(options=["Year", "Hour"], column_headers_list=["a", "d"]).fit(X)
    return t, [("a", StringTensorType([None, 1])), ("d", StringTensorType([None, 1]))]


def text_transformer():
    from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

    from fenrix_libs.transformers.brellik import TextTransformer

    words = ["red apple pie", "green apple tart", "blue berry jam", "old red barn", "new green leaf",
             "small blue boat", "ripe berry pie", "tall old tree"]
    X = np.empty((ROWS, 2), dtype=object)
    X[:, 0] = np.arange(ROWS, dtype=float)
    X[:, 1] = [words[i % len(words)] + " " + words[(3 * i) % len(words)] for i in range(ROWS)]
    t = TextTransformer({"tf_idf": {"output_dim": 2}}, column_headers_list=["n", "t"], text_columns=[1])
    t.fit(X.copy())
    return t, [("n", DoubleTensorType([None, 1])), ("t", StringTensorType([None, 1]))]


def function_transform():
    from skl2onnx.common.data_types import DoubleTensorType

    from fenrix_libs.morvane.transforms.karvel import UX1

    X = numbers()
    t = UX1(np.sqrt, "sqrt", ["numeric"], [], apply_all=True)
    return t.fit(X, None, col_names=["a", "b", "c"], col_dtypes=["float64"] * 3), [("X", DoubleTensorType([None, 3]))]


def estimator_transform():
    from sklearn.decomposition import PCA
    from skl2onnx.common.data_types import DoubleTensorType

    from fenrix_libs.morvane.transforms.karvel import UXM

    t = UXM(PCA(n_components=2), None)
    return t.fit(numbers(), None, col_names=["a", "b", "c"], col_dtypes=["float64"] * 3), [
        ("X", DoubleTensorType([None, 3]))]


def feature_analyser():
    from skl2onnx.common.data_types import DoubleTensorType

    from fenrix_libs.morvane.transforms.karvel import VEXO

    return VEXO(np.array([1.0, 0, 0.5, 0, 0])).fit(numbers(5)), [("X", DoubleTensorType([None, 5]))]


def classes(y):
    return (y > np.median(y)).astype(int) + (y > np.quantile(y, 0.8)).astype(int)


def batched_classifier():
    from skl2onnx.common.data_types import FloatTensorType
    from torvik import BatchedTreeEnsembleClassifier

    X = numbers(4)
    clf = BatchedTreeEnsembleClassifier(n_batches=2, batch_size=2).fit(X, classes(X[:, 0] + X[:, 1]))
    return clf, [("X", FloatTensorType([None, 4]))]


def batched_regressor():
    from skl2onnx.common.data_types import DoubleTensorType
    from torvik import BatchedTreeEnsembleRegressor

    X = numbers(4)
    return BatchedTreeEnsembleRegressor(n_batches=2, batch_size=2).fit(X, X[:, 0]), [("X", DoubleTensorType([None, 4]))]


def package_xgboost():
    from skl2onnx.common.data_types import DoubleTensorType

    from fenrix_libs.estimators.xgboost import XGBClassifier

    X = numbers(4)
    clf = XGBClassifier(n_estimators=2, max_depth=2, n_jobs=1).fit(X, classes(X[:, 0]))
    return clf, [("X", DoubleTensorType([None, 4]))]


def gradient_boosting():
    from sklearn.ensemble import GradientBoostingClassifier
    from skl2onnx.common.data_types import FloatTensorType

    X = numbers(4)
    gb = GradientBoostingClassifier(n_estimators=3, max_depth=2, random_state=0).fit(X, classes(X[:, 0]))
    return gb, [("X", FloatTensorType([None, 4]))]


def lightgbm_regressor():
    from lightgbm import LGBMRegressor
    from skl2onnx.common.data_types import FloatTensorType

    X = numbers(4)
    reg = LGBMRegressor(n_estimators=3, num_leaves=4, verbose=-1, n_jobs=1).fit(X, X[:, 0])
    return reg, [("X", FloatTensorType([None, 4]))]


BASE = "fenrix_libs.onnx_converters."
# converter: (module registering it, the fitted object, the attributes given hostile values);
# "option:<name>" gives the conversion option its hostile value instead
CONVERTERS = {
    "fendrel": ("transformers.exportable.fendrel", column_selector, ["columns_indices_list", "activate_flag"]),
    "fridlo": ("transformers.exportable.fridlo", numpy_column_selector, ["columns"]),
    "muxley": ("transformers.exportable.muxley", float32_preprocessor, ["activate_flag"]),
    "noggel": ("transformers.exportable.noggel", cat_imputer, ["imputer", "imputer.missing_values", "activate_flag"]),
    "pabrin": ("transformers.exportable.pabrin", cat_encoder, ["encoder", "dtype", "activate_flag"]),
    "quessel": ("transformers.exportable.quessel", permutation, ["permutation_indices", "axis"]),
    "sembrak": ("transformers.exportable.sembrak", replacement, ["known_values_list", "filling_values"]),
    "pendrox": ("transformers.date_time.pendrox", date_transformer,
                ["date_column_indices", "options", "delete_source_columns", "column_headers_list",
                 "float32_processing_flag", "activate_flag", "fendrel.columns_indices_list"]),
    "plovet": ("transformers.plovet", text_transformer,
               ["text_columns", "columns_to_be_deleted", "column_headers_list", "transformer_objs",
                "activate_flag"]),
    "ux1": ("morvane.ux1", function_transform, ["colids_", "fun"]),
    "uxm": ("morvane.uxm", estimator_transform, ["trans_class_obj_"]),
    "vexo": ("morvane.vexo", feature_analyser,
             ["significant_columns", "nonsignificant_columns", "analyzer", "analyzer.n_components_",
              "analyzer.explained_variance_ratio_"]),
    "zabrin": ("ensembles.zabrin", batched_classifier,
               ["classes_", "n_classes_", "base_score_", "learning_rate", "ensembles_", "base_ensemble_fitted_"]),
    "zabrun": ("ensembles.zabrun", batched_regressor,
               ["base_score_", "learning_rate", "ensembles_", "base_ensemble_fitted_"]),
    "xgboost": ("estimators.xgboost", package_xgboost, ["_le_transformer", "_le_transformer.classes_"]),
    "gammock-gradient-boosting": ("gammock", gradient_boosting,
                                  ["init", "loss", "learning_rate", "n_estimators_", "estimators_", "classes_",
                                   "n_classes_"]),
    "gammock-lightgbm": ("gammock", lightgbm_regressor, ["option:split"]),
}


def hostile_attribute_values():
    """Positions from the end and as numpy integers, None, wrong types, and the
    suite's hostile values (containers emptied by their own items, raising
    conversions, huge integers, texts without a UTF-8 form)."""
    plain = {
        "none": lambda: None,
        "negative": lambda: -1,
        "negative-list": lambda: [-1],
        "numpy-integer": lambda: np.int64(1),
        "numpy-integer-list": lambda: [np.int64(0), np.int32(1)],
        "numpy-negative-list": lambda: [np.int64(-1)],
        "integer-array": lambda: np.array([1, 0]),
        "bool": lambda: True,
        "bool-list": lambda: [True, False],
        "float": lambda: 1.5,
        "float-list": lambda: [1.5, 0.0],
        "nan": lambda: float("nan"),
        "text": lambda: "a",
        "text-list": lambda: ["a", "b"],
        "none-list": lambda: [None],
        "empty-list": lambda: [],
        "nested-list": lambda: [[0], [1, 2]],
        "huge-list": lambda: [10**100],
        "dict": lambda: {"a": 1},
        "object": object,
    }
    return {**plain, **HOSTILE}


def spoil(model, path, value):
    *owners, name = path.split(".")
    target = model
    for owner in owners:
        target = getattr(target, owner)
    setattr(target, name, value)


def main(converter):
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    warnings.simplefilter("ignore")
    import importlib
    import logging

    from tests.onnx_chain import convert

    logging.disable(logging.CRITICAL)
    module, make, paths = CONVERTERS[converter]
    importlib.import_module(BASE + module)
    fitted, initial_types = make()
    convert(copy.deepcopy(fitted), initial_types)  # the unspoilt object converts
    faults = 0
    for path in paths:
        for label, value in hostile_attribute_values().items():
            case = f"{path}={label}"
            model = copy.deepcopy(fitted)
            kwargs = {}
            try:
                made = value()
            except Exception:  # a value that cannot even be made
                continue
            if path.startswith("option:"):
                kwargs["options"] = {id(model): {path[len("option:"):]: made}}
            else:
                spoil(model, path, made)
            print(case, file=sys.stderr, flush=True)
            try:
                convert(model, initial_types, **kwargs)
            except BaseException as e:  # noqa: B036 -- a hostile value may raise anything
                if isinstance(e, KeyboardInterrupt):
                    raise
                if is_host_fault(e):
                    faults += 1
                    print(f"FAULT {converter} {case}: {type(e).__name__}: {e}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
