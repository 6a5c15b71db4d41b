"""Every tree converter of the package, on float and double inputs, gives in
onnxruntime what the fitted model predicts: on rows whose values sit at the
split thresholds, on rows missing a value in any feature, and for forests
fitted on missing values (whose splits that separate the missing values have
infinite thresholds). Each output is written with the element type it declares."""
import warnings
from dataclasses import dataclass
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
from tests.onnx_chain import check_apart, convert, declared_outputs, probabilities, run_apart, session, tensor_type
from tests.onnx_converters.tree_data import (
    fitted_uxm, gradient_boosting, indicator_table, infinite_thresholds, lightgbm_classifier, load, nan_rows,
    package_xgboost, returns_within, rows, splits, straddling, with_missing)

NO_ZIPMAP = {"zipmap": False}


@dataclass
class Case:
    data: str
    fit: Callable
    kind: str  # "regressor", "classifier" or "transform"
    labels: str = "int"
    options: Callable = lambda model: None  # of the threshold and missing-value tests
    thresholds: bool = True  # among the threshold and missing-value tests
    missing: bool = True  # the fitted model takes missing values
    sklearn_trees: bool = False  # skl2onnx writes its trees
    served: bool = True  # among the models served with skl2onnx's defaults

    def model(self, missing=False):
        X, y = load(self.data, self.labels)
        if missing:
            X = with_missing(X, y)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return X, self.fit(X, y)


def _batched(cls, **params):
    return lambda X, y: cls(**params).fit(X, y)


def _zipmap_off(model):
    return {id(model): NO_ZIPMAP}


# Every exported tree model of the package, as a user fits it.
CASES = {
    "batched-regressor": Case("diabetes", _batched(BatchedTreeEnsembleRegressor, n_batches=3, batch_size=2,
                                                   max_depth=4), "regressor", sklearn_trees=True),
    "batched-classifier-two": Case("breast_cancer", _batched(BatchedTreeEnsembleClassifier, n_batches=3,
                                                             batch_size=2), "classifier", "str", sklearn_trees=True),
    "batched-classifier-three": Case("wine", _batched(BatchedTreeEnsembleClassifier, n_batches=2, batch_size=2),
                                     "classifier", "shifted", sklearn_trees=True),
    "batched-regressor-base": Case("diabetes", _batched(
        BatchedTreeEnsembleRegressor, base_ensemble=DecisionTreeRegressor(max_depth=6, random_state=0)),
        "regressor", sklearn_trees=True, served=False),
    "batched-classifier-base": Case("wine", _batched(
        BatchedTreeEnsembleClassifier, base_ensemble=DecisionTreeClassifier(max_depth=4, random_state=0)),
        "classifier", "str", options=lambda model: {DecisionTreeClassifier: NO_ZIPMAP}, sklearn_trees=True),
    "gradient-boosting-two": Case("breast_cancer", gradient_boosting, "classifier", options=_zipmap_off,
                                  missing=False),
    "gradient-boosting-iris": Case("iris", gradient_boosting, "classifier", thresholds=False),
    "lightgbm-classifier-two": Case("breast_cancer", lightgbm_classifier, "classifier", options=_zipmap_off),
    "lightgbm-classifier-iris": Case("iris", lightgbm_classifier, "classifier", "str", thresholds=False),
    "package-xgboost": Case("wine", package_xgboost, "classifier", "str", served=False),
    "package-xgboost-two": Case("breast_cancer", package_xgboost, "classifier", "str", thresholds=False),
    "package-xgboost-three": Case("wine", package_xgboost, "classifier", "shifted", thresholds=False),
    "lightgbm-regressor": Case("diabetes", lambda X, y: LGBMRegressor(
        n_estimators=10, verbose=-1, random_state=0, n_jobs=1).fit(X, y), "regressor"),
    "xgboost-regressor": Case("diabetes", lambda X, y: XGBRegressor(n_estimators=8, max_depth=3, n_jobs=1).fit(X, y),
                              "regressor"),
    "uxm-isolation-forest": Case("diabetes", lambda X, y: fitted_uxm(X, "anomaly"), "transform"),
    "uxm-cluster": Case("iris", lambda X, y: fitted_uxm(X, "cluster"), "transform", thresholds=False),
}
AT_THRESHOLDS = [name for name, case in CASES.items() if case.thresholds]
WITH_MISSING = [name for name in AT_THRESHOLDS if CASES[name].missing]
SERVED = [name for name, case in CASES.items() if case.served]

ELEM = {np.dtype(np.float32): onnx.TensorProto.FLOAT, np.dtype(np.float64): onnx.TensorProto.DOUBLE,
        np.dtype(np.int64): onnx.TensorProto.INT64, np.dtype(object): onnx.TensorProto.STRING}


def check(model, X, precision, kind="classifier", options=None):
    """Converts `model` for one input declared as "features" of `precision` (numpy
    dtype, tensor type), with skl2onnx's default options but `options`, feeds it X
    by that name and compares with what the fitted model gives on the same values:
    labels equal to predict, probabilities (ZipMap's dicts read in class order)
    within 1e-5 relative and 1e-6 absolute of predict_proba; a regressor's
    prediction within 1e-5; a transform's columns. Each output has the element type
    the graph declares; no rows give empty outputs."""
    dtype, tensor = precision
    Xt = X.astype(dtype)
    with returns_within(120):
        onx = convert(model, [("features", tensor([None, X.shape[1]]))], options=options)
    outs = session(onx).run(None, {"features": Xt})
    assert [elem for elem, _ in declared_outputs(onx)] == [
        "sequence" if isinstance(o, list) else ELEM[o.dtype] for o in outs]
    if len(Xt) == 0:
        assert all(len(o) == 0 for o in outs)
        return outs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # LightGBM's "X does not have valid feature names"
        if kind == "regressor":
            np.testing.assert_allclose(np.ravel(outs[0]), model.predict(Xt), rtol=1e-5)
        elif kind == "transform":
            expected = model.transform(Xt)
            np.testing.assert_array_equal(outs[0][:, -1], expected[:, -1])
            np.testing.assert_allclose(outs[0][:, :-1], Xt.astype(outs[0].dtype))
        else:
            classes = model._le_transformer.classes_ if hasattr(model, "_le_transformer") else model.classes_
            label, proba = outs
            np.testing.assert_array_equal(label, model.predict(Xt))
            # LightGBM fitted on one class adds a column (1e-15) for a second one it never saw
            expected = model.predict_proba(Xt)[:, :len(classes)]
            np.testing.assert_allclose(probabilities(proba, classes), expected, rtol=1e-5, atol=1e-6)
    return outs


@pytest.mark.parametrize("name", AT_THRESHOLDS)
def test_rows_at_the_split_thresholds_take_the_fitted_branches(name, precision):
    """scikit-learn and XGBoost compare float32 features, LightGBM doubles: a double
    value just above a threshold whose float32 rounding is not, or a float whose
    threshold lies between it and the next float, must branch as in the model."""
    case = CASES[name]
    X, model = case.model()
    check(model, straddling(X, model), precision, case.kind, case.options(model))


@pytest.mark.parametrize("name", WITH_MISSING)
def test_a_missing_value_in_any_feature_goes_where_the_trees_send_it(name, precision):
    """Fitted without missing values, the trees still record per split where one goes."""
    case = CASES[name]
    X, model = case.model()
    check(model, nan_rows(X), precision, case.kind, case.options(model))


@pytest.mark.parametrize("name", WITH_MISSING)
def test_models_fitted_on_missing_values_convert_and_predict_as_fitted(name, precision):
    case = CASES[name]
    X, model = case.model(missing=True)
    if case.sklearn_trees:
        # the splits that separate the missing values made the double conversion loop for ever
        assert infinite_thresholds(model) > 0
    check(model, np.vstack([X, nan_rows(X)]), precision, case.kind, case.options(model))


@pytest.mark.parametrize("name", SERVED)
def test_skl2onnx_default_options_give_what_the_model_predicts(name, precision, n_rows):
    """As a user converts and serves: no target opset, ZipMap after the outside
    classifiers, the input fed under the name declared for it (no rows below)."""
    X, model = CASES[name].model()
    check(model, rows(X, n_rows), precision, CASES[name].kind)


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
    # its node writes scores, not their logistic
    "gradient-boosting-exponential": (10, 6, lambda X, y: GradientBoostingClassifier(
        loss="exponential", n_estimators=4, min_samples_leaf=6, random_state=0).fit(X, y)),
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
    check(model, rows(X, which), precision)


def tied_table(n_classes, copies=4):
    """A grouping column and a constant one, rows of group 0 first. Group 0 holds
    every class equally often, so the trees weigh its rows nothing and a model
    fitted on the table ties them exactly; the rows of group g, mostly class g - 1,
    tie nowhere. The classes are equally frequent; two classes are texts, more
    are integers that are not positions."""
    groups, labels = [], []
    for g in range(n_classes + 1):
        for _ in range(copies):
            for k in range(n_classes):
                groups.append(g)
                labels.append(k if g == 0 or k == g % n_classes else g - 1)
    X = np.column_stack([np.array(groups, dtype=np.float64), np.ones(len(groups))])
    y = np.array(labels)
    return X, (np.array(["no", "yes"])[y] if n_classes == 2 else 3 + 4 * y)


# scikit-learn's two-class gradient boosting takes a decision of 0 as the second
# class; the others take the first of the tied classes (numpy's argmax).
TIES = {
    "gradient-boosting": lambda X, y: GradientBoostingClassifier(n_estimators=5, max_depth=3,
                                                                 random_state=0).fit(X, y),
    "lightgbm": lambda X, y: LGBMClassifier(n_estimators=5, min_child_samples=2, min_data_in_bin=1, verbose=-1,
                                            n_jobs=1).fit(X, y),
    "package-xgboost": lambda X, y: XGBClassifier(n_estimators=5, max_depth=3, n_jobs=1).fit(X, y),
    # XGBoost's float32 probabilities tie where margins this close to each other differ
    "package-xgboost-tiny-margins": lambda X, y: XGBClassifier(n_estimators=3, learning_rate=1e-9,
                                                               n_jobs=1).fit(X, y),
    # no batch: every row's margins are the base scores, of classes equally frequent
    "batched-classifier": lambda X, y: BatchedTreeEnsembleClassifier(n_batches=0).fit(X, y),
}


@pytest.mark.parametrize("which", ["many", "one", "none"])
@pytest.mark.parametrize("n_classes", [2, 3], ids=["two", "three"])
@pytest.mark.parametrize("name", list(TIES))
def test_exact_ties_give_the_label_the_fitted_model_predicts(name, n_classes, precision, which):
    """onnxruntime's tree nodes label a tie by rules of their own (a two-class node
    takes class 0 at a margin of 0); the graphs give the model's label."""
    X, y = tied_table(n_classes)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # LightGBM's "X does not have valid feature names"
        model = TIES[name](X, y)
        proba = model.predict_proba(X.astype(precision[0]))
    tied = (proba == proba.max(axis=1, keepdims=True)).sum(axis=1) > 1
    assert tied[0], proba[0]  # the one row ties
    check(model, rows(X, which), precision)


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
    outs = check(model, rows(X, which), precision)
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
@pytest.mark.parametrize("name", SERVED)
def test_an_empty_batch_gives_empty_outputs_or_fails_the_run(name, dtype, python_run, tmp_path):
    """In a process of its own, so that a signal fails this test alone."""
    X, model = CASES[name].model()
    onx = convert(model, [("features", tensor_type(dtype)([None, X.shape[1]]))])
    (result,) = run_apart(python_run, tmp_path, [(name, onx, {"features": rows(X, "none").astype(dtype)})]).values()
    # the nearest-neighbour step's ArrayFeatureExtractor refuses 0 rows
    check_apart(result, onx, 0, "ArrayFeatureExtractor" if name == "uxm-cluster" else None)
