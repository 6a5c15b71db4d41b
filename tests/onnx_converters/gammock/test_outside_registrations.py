"""LightGBM and XGBoost estimators converted through the replacement registrations."""
import re
import warnings

import numpy as np
import pytest
from lightgbm import LGBMClassifier, LGBMRegressor
from sklearn.ensemble import GradientBoostingClassifier, VotingRegressor
from skl2onnx import get_model_alias
from skl2onnx.common._registration import get_converter, get_shape_calculator
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
from xgboost import XGBRegressor

import fenrix_libs.onnx_converters.gammock as gammock
from tests.onnx_chain import convert, run
from tests.onnx_converters.tree_data import load, rows

SPLIT_WARNING = "Option split was released in version 1.9.2 but {} is installed. It will be ignored."


@pytest.mark.parametrize(
    "cls, alias, converter, shapes",
    [
        (LGBMRegressor, "LightGbmLGBMRegressor", "skl2onnx_convert_lightgbm", "calculate_linear_regressor_output_shapes"),
        (LGBMClassifier, "LightGbmLGBMClassifier", "skl2onnx_convert_lightgbm_classifier",
         "calculate_linear_classifier_output_shapes"),
        (XGBRegressor, "XGBoostXGBRegressor", "skl2onnx_convert_xgboost", "calculate_linear_regressor_output_shapes"),
        (GradientBoostingClassifier, "SklearnGradientBoostingClassifier", "convert_sklearn_gradient_boosting_classifier",
         "calculate_linear_classifier_output_shapes"),
    ],
)
def test_aliases_resolve_to_the_registered_hooks(cls, alias, converter, shapes):
    assert get_model_alias(cls) == alias
    assert get_converter(alias)._fct is getattr(gammock, converter)
    assert get_shape_calculator(alias) is getattr(gammock, shapes)


def lgbm_regressor(n_estimators=20):
    X, y = load("diabetes")
    return X.astype(np.float32), LGBMRegressor(n_estimators=n_estimators, verbose=-1, random_state=0, n_jobs=1).fit(X, y)


@pytest.mark.parametrize("make", [lgbm_regressor,
                                  lambda: (load("diabetes")[0].astype(np.float32),
                                           XGBRegressor(n_estimators=20, n_jobs=1).fit(*load("diabetes")))],
                         ids=["lightgbm", "xgboost"])
def test_regressors_predict_as_the_model(make, n_rows):
    X, reg = make()
    Xt = rows(X, n_rows)
    (pred,) = run(reg, Xt)
    np.testing.assert_allclose(pred.ravel(), reg.predict(Xt), rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("dataset, labels", [("breast_cancer", "int"), ("iris", "str"), ("wine", "shifted")])
def test_lightgbm_classifier_labels_and_probabilities(dataset, labels, n_rows):
    X, y = load(dataset, labels)
    clf = LGBMClassifier(n_estimators=15, verbose=-1, random_state=0, n_jobs=1).fit(X, y)
    Xt = rows(X, n_rows).astype(np.float32)
    label, proba = run(clf, Xt, options={"zipmap": False})
    np.testing.assert_array_equal(label, clf.predict(Xt))
    np.testing.assert_allclose(proba, clf.predict_proba(Xt), atol=1e-5)


@pytest.mark.parametrize(
    "version, split, warned",
    [
        ("1.9.1", None, False),  # no option: no version comparison at all
        ("1.9.2", 5, False),  # equal is not older
        ("1.10.0", 5, False),  # version order, not text order
        ("1.9.1", 5, True),
    ],
)
def test_split_option_warns_only_with_an_older_onnxmltools(monkeypatch, version, split, warned):
    X, reg = lgbm_regressor()
    monkeypatch.setattr(gammock, "oml_version", version)
    options = {} if split is None else {"split": split}
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        convert(reg, [("X", FloatTensorType([None, X.shape[1]]))], options={id(reg): options})
    messages = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    assert messages == ([SPLIT_WARNING.format(version)] if warned else [])


def test_split_warns_once_per_regressor_of_a_pipeline(monkeypatch):
    X, first = lgbm_regressor(n_estimators=10)
    _, second = lgbm_regressor(n_estimators=12)
    vote = VotingRegressor([("a", first), ("b", second)]).fit(X, load("diabetes")[1])
    monkeypatch.setattr(gammock, "oml_version", "1.9.1")
    options = {id(est): {"split": 4} for est in vote.estimators_}
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        model = convert(vote, [("X", FloatTensorType([None, X.shape[1]]))], options=options)
    messages = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    assert messages == [SPLIT_WARNING.format("1.9.1")] * 2
    (pred,) = run(model, X)
    np.testing.assert_allclose(pred.ravel(), vote.predict(X), rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("split", [0, -2])
def test_split_below_one_is_refused_after_the_version_check(monkeypatch, split):
    """onnxmltools would cut the trees into nodes of `split` trees forever."""
    X, reg = lgbm_regressor()
    monkeypatch.setattr(gammock, "oml_version", "1.9.1")
    with pytest.warns(UserWarning, match="Option split was released"):
        with pytest.raises(ValueError, match=re.escape(
                f"Option split must be a positive number of trees per node or -1, got {split}.")):
            convert(reg, [("X", FloatTensorType([None, X.shape[1]]))], options={id(reg): {"split": split}})


def test_split_option_reaches_onnxmltools():
    X, reg = lgbm_regressor(n_estimators=20)
    model = convert(reg, [("X", FloatTensorType([None, X.shape[1]]))], options={id(reg): {"split": 5}})
    assert sum(n.op_type == "TreeEnsembleRegressor" for n in model.graph.node) == 4
    (pred,) = run(model, X)
    np.testing.assert_allclose(pred.ravel(), reg.predict(X), rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("make, classifier", [
    (lgbm_regressor, False),
    (lambda: (load("diabetes")[0], XGBRegressor(n_estimators=5, n_jobs=1).fit(*load("diabetes"))), False),
    (lambda: (load("iris")[0], LGBMClassifier(n_estimators=5, verbose=-1, n_jobs=1).fit(*load("iris"))), True),
], ids=["lightgbm-regressor", "xgboost-regressor", "lightgbm-classifier"])
def test_double_input_loads_with_the_declared_double_outputs(make, classifier):
    """onnxmltools' tree nodes write float: the outputs declared double are cast to it."""
    X, model = make()
    X = X.astype(np.float64)
    onx = convert(model, [("X", DoubleTensorType([None, X.shape[1]]))],
                  options={id(model): {"zipmap": False}} if classifier else None)
    outs = run(onx, X)
    assert [o.dtype for o in outs] == ([np.int64, np.float64] if classifier else [np.float64])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if classifier:
            np.testing.assert_array_equal(outs[0], model.predict(X))
            np.testing.assert_allclose(outs[1], model.predict_proba(X), rtol=1e-5, atol=1e-6)
        else:
            np.testing.assert_allclose(outs[0].ravel(), model.predict(X), rtol=1e-5)


@pytest.mark.parametrize("ml_opset, doubles", [(3, True), (2, False)])
@pytest.mark.parametrize("tensor", [FloatTensorType, DoubleTensorType])
def test_lightgbm_thresholds_are_doubles_where_the_opset_has_them(ml_opset, doubles, tensor):
    """LightGBM compares doubles: from ai.onnx.ml 3 on, its nodes take double
    thresholds and leaf values over the features as double; before, float ones."""
    X, reg = lgbm_regressor(n_estimators=5)
    model = convert(reg, [("X", tensor([None, X.shape[1]]))], target_opset={"": 17, "ai.onnx.ml": ml_opset})
    (node,) = [n for n in model.graph.node if n.op_type == "TreeEnsembleRegressor"]
    names = {a.name for a in node.attribute}
    assert {"nodes_values_as_tensor", "target_weights_as_tensor"} <= names if doubles else "nodes_values" in names
    if doubles:
        feeding = [n for n in model.graph.node if node.input[0] in n.output]
        assert feeding == [] if tensor is DoubleTensorType else feeding[0].op_type == "Cast"
    (pred,) = run(model, X.astype(np.float64 if tensor is DoubleTensorType else np.float32))
    np.testing.assert_allclose(pred.ravel(), reg.predict(X), rtol=1e-4)
