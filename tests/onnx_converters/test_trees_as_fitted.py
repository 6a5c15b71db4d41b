"""Every tree converter of the package, on float and double inputs, gives in
onnxruntime what the fitted model predicts: on rows whose values sit at the
split thresholds, on rows missing a value in any feature, and for forests
fitted on missing values (whose splits that separate the missing values have
infinite thresholds). Each output is written with the element type it declares."""
import ast
import warnings
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import onnx
import pytest
from lightgbm import LGBMClassifier, LGBMRegressor
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from torvik import BatchedTreeEnsembleClassifier, BatchedTreeEnsembleRegressor
from xgboost import XGBRegressor

import fenrix_libs.onnx_converters.ensembles.zabrin  # noqa: F401  (the imports register the converters)
import fenrix_libs.onnx_converters.ensembles.zabrun  # noqa: F401
import fenrix_libs.onnx_converters.estimators.xgboost  # noqa: F401
import fenrix_libs.onnx_converters.gammock  # noqa: F401
import fenrix_libs.onnx_converters.morvane.uxm  # noqa: F401
from fenrix_libs.estimators.xgboost import XGBClassifier
from tests.onnx_chain import convert, declared_outputs, session
from tests.onnx_converters.tree_data import (
    ROOT, SERVED, check_served, fitted_uxm, indicator_table, infinite_thresholds, load, nan_rows, returns_within,
    served, splits, straddling, with_missing)

NO_ZIPMAP = {"zipmap": False}


@dataclass
class Case:
    data: str
    fit: Callable
    kind: str  # "regressor", "classifier" or "transform"
    options: Callable = lambda model: None
    missing: bool = True  # the fitted model takes missing values
    sklearn_trees: bool = False  # skl2onnx writes its trees
    labels: str = "int"

    def model(self, missing=False):
        X, y = load(self.data, self.labels)
        if missing:
            X = with_missing(X, y)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return X, self.fit(X, y)


CASES = {
    "batched-regressor": Case("diabetes", lambda X, y: BatchedTreeEnsembleRegressor(
        n_batches=3, batch_size=2, max_depth=4).fit(X, y), "regressor", sklearn_trees=True),
    "batched-classifier-two": Case("breast_cancer", lambda X, y: BatchedTreeEnsembleClassifier(
        n_batches=3, batch_size=2).fit(X, y), "classifier", sklearn_trees=True, labels="str"),
    "batched-classifier-three": Case("wine", lambda X, y: BatchedTreeEnsembleClassifier(
        n_batches=2, batch_size=2).fit(X, y), "classifier", sklearn_trees=True, labels="shifted"),
    "batched-regressor-base": Case("diabetes", lambda X, y: BatchedTreeEnsembleRegressor(
        base_ensemble=DecisionTreeRegressor(max_depth=6, random_state=0)).fit(X, y), "regressor",
        sklearn_trees=True),
    "batched-classifier-base": Case("wine", lambda X, y: BatchedTreeEnsembleClassifier(
        base_ensemble=DecisionTreeClassifier(max_depth=4, random_state=0)).fit(X, y), "classifier",
        options=lambda model: {DecisionTreeClassifier: NO_ZIPMAP}, sklearn_trees=True, labels="str"),
    "gradient-boosting": Case("breast_cancer", lambda X, y: GradientBoostingClassifier(
        n_estimators=8, max_depth=2, random_state=0).fit(X, y), "classifier",
        options=lambda model: {id(model): NO_ZIPMAP}, missing=False),
    "package-xgboost": Case("wine", lambda X, y: XGBClassifier(n_estimators=6, max_depth=3, n_jobs=1).fit(X, y),
                            "classifier", labels="str"),
    "lightgbm-regressor": Case("diabetes", lambda X, y: LGBMRegressor(
        n_estimators=10, verbose=-1, random_state=0, n_jobs=1).fit(X, y), "regressor"),
    "lightgbm-classifier": Case("breast_cancer", lambda X, y: LGBMClassifier(
        n_estimators=10, verbose=-1, random_state=0, n_jobs=1).fit(X, y), "classifier",
        options=lambda model: {id(model): NO_ZIPMAP}),
    "xgboost-regressor": Case("diabetes", lambda X, y: XGBRegressor(n_estimators=8, max_depth=3, n_jobs=1).fit(X, y),
                              "regressor"),
    "uxm-isolation-forest": Case("diabetes", lambda X, y: fitted_uxm(X), "transform"),
}
WITH_MISSING = [name for name, case in CASES.items() if case.missing]

ELEM = {np.dtype(np.float32): onnx.TensorProto.FLOAT, np.dtype(np.float64): onnx.TensorProto.DOUBLE,
        np.dtype(np.int64): onnx.TensorProto.INT64, np.dtype(object): onnx.TensorProto.STRING}


def check(case, model, X, precision):
    """Converts the model for the input type, runs it on X and compares with the
    fitted model's own predictions on the same values."""
    dtype, tensor = precision
    Xt = X.astype(dtype)
    with returns_within(120):
        onx = convert(model, [("X", tensor([None, X.shape[1]]))], options=case.options(model))
    outs = session(onx).run(None, {"X": Xt})
    assert [elem for elem, _ in declared_outputs(onx)] == [ELEM[o.dtype] for o in outs]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # LightGBM's "X does not have valid feature names"
        if case.kind == "regressor":
            np.testing.assert_allclose(outs[0].ravel(), model.predict(Xt), rtol=1e-5)
        elif case.kind == "classifier":
            label, proba = outs
            np.testing.assert_array_equal(label, model.predict(Xt))
            np.testing.assert_allclose(proba, model.predict_proba(Xt), rtol=1e-5, atol=1e-6)
        else:
            expected = model.transform(Xt)
            np.testing.assert_array_equal(outs[0][:, -1], expected[:, -1])
            np.testing.assert_allclose(outs[0][:, :-1], Xt.astype(np.float32))


@pytest.mark.parametrize("name", list(CASES))
def test_rows_at_the_split_thresholds_take_the_fitted_branches(name, precision):
    """scikit-learn and XGBoost compare float32 features, LightGBM doubles: a double
    value just above a threshold whose float32 rounding is not, or a float whose
    threshold lies between it and the next float, must branch as in the model."""
    case = CASES[name]
    X, model = case.model()
    check(case, model, straddling(X, model), precision)


@pytest.mark.parametrize("name", WITH_MISSING)
def test_a_missing_value_in_any_feature_goes_where_the_trees_send_it(name, precision):
    """Fitted without missing values, the trees still record per split where one goes."""
    case = CASES[name]
    X, model = case.model()
    check(case, model, nan_rows(X), precision)


@pytest.mark.parametrize("name", WITH_MISSING)
def test_models_fitted_on_missing_values_convert_and_predict_as_fitted(name, precision):
    case = CASES[name]
    X, model = case.model(missing=True)
    if case.sklearn_trees:
        # the splits that separate the missing values made the double conversion loop for ever
        assert infinite_thresholds(model) > 0
    check(case, model, np.vstack([X, nan_rows(X)]), precision)


@pytest.mark.parametrize("which", ["many", "one"])
@pytest.mark.parametrize("name", list(SERVED))
def test_skl2onnx_default_options_give_what_the_model_predicts(name, precision, which):
    """As a user converts and serves: no target opset, ZipMap after the outside
    classifiers, the input fed under the name declared for it (no rows below)."""
    X, model, kind = served(name)
    check_served(model, X, precision, which, kind)


# Classifiers whose trees found no split, on one-hot shaped tables: their leaves
# are none of them negative (XGBoost's around the base score it fits, or 0 where a
# node weighs less than min_child_weight; LightGBM's one leaf under its minimum
# leaf size of 20 rows).
NO_SPLIT = {
    "package-xgboost-leaves-of-zero": (6, 5, lambda X, y: XGBClassifier(n_estimators=4, n_jobs=1).fit(X, y)),
    "package-xgboost-positive-leaves": (12, 7, lambda X, y: XGBClassifier(n_estimators=4, n_jobs=1).fit(X, y)),
    "lightgbm": (40, 21, lambda X, y: LGBMClassifier(verbose=-1, n_jobs=1).fit(X, y)),
    "gradient-boosting": (10, 6, lambda X, y: GradientBoostingClassifier(
        n_estimators=4, min_samples_leaf=6, random_state=0).fit(X, y)),
}


@pytest.mark.parametrize("which", ["many", "one", "none"])
@pytest.mark.parametrize("name", list(NO_SPLIT))
def test_trees_without_a_split_give_the_fitted_labels_and_probabilities(name, precision, which):
    n, positives, fit = NO_SPLIT[name]
    X, y = indicator_table(n, positives)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = fit(X, y)
    assert splits(model) == []
    check_served(model, X, precision, which)


ONE_CLASS = {
    "package-xgboost": lambda X, y: XGBClassifier(n_estimators=3, n_jobs=1).fit(X, y),
    "lightgbm": lambda X, y: LGBMClassifier(n_estimators=3, verbose=-1, n_jobs=1).fit(X, y),
}


@pytest.mark.parametrize("which", ["many", "one", "none"])
@pytest.mark.parametrize("label", [7, "only"])
@pytest.mark.parametrize("name", list(ONE_CLASS))
def test_a_classifier_fitted_on_one_class_gives_it_with_probability_one(name, label, precision, which):
    X, _ = load("iris")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = ONE_CLASS[name](X, np.full(len(X), label, dtype=object if isinstance(label, str) else np.int64))
    outs = check_served(model, X, precision, which)
    if which != "none":
        assert (outs[0] == label).all()


def test_a_one_class_package_xgboost_takes_what_a_two_class_one_takes():
    """Its rows are counted as scikit-learn counts them: a sparse matrix too."""
    import scipy.sparse

    X, _ = load("iris")
    model = ONE_CLASS["package-xgboost"](X, np.full(len(X), "only", dtype=object))
    sparse = scipy.sparse.csr_matrix(X[:4])
    np.testing.assert_array_equal(model.predict_proba(sparse), np.ones((4, 1)))
    assert model.predict(sparse).tolist() == ["only"] * 4


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float", "double"])
@pytest.mark.parametrize("name", list(SERVED))
def test_an_empty_batch_gives_empty_outputs_or_fails_the_run(name, dtype):
    """In a process of its own, so that a signal fails this test alone."""
    import os
    import subprocess
    import sys

    code = ("import numpy as np; from tests.onnx_converters.tree_data import empty_batch_outcome; "
            f"empty_batch_outcome({name!r}, np.{np.dtype(dtype).name})")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in sys.path if p]))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, f"status {proc.returncode}: {proc.stderr[-2000:]}"
    outcome = proc.stdout.strip().splitlines()[-1]
    if name == "uxm-cluster":  # the nearest-neighbour step's ArrayFeatureExtractor refuses 0 rows
        assert outcome.startswith(("empty", "failed")), outcome
    else:
        assert outcome.startswith("empty "), outcome
        assert all(shape[0] == 0 for shape in ast.literal_eval(outcome[len("empty "):])), outcome
