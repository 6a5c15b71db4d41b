"""Gradient-boosting classifiers through conversion and onnxruntime."""
import re

import numpy as np
import onnx
import pytest
from onnx import numpy_helper
from sklearn.ensemble import GradientBoostingClassifier
from skl2onnx.common.data_types import BooleanTensorType, DoubleTensorType, FloatTensorType, Int64TensorType

import fenrix_libs.onnx_converters.gammock as gammock  # noqa: F401  (registers the converter)
from tests.hiding import hiding
from tests.onnx_chain import convert, run, upstream
from tests.onnx_converters.tree_data import declared, indicator_table, load, rows, splits

ISSUES = "https://github.com/onnx/sklearn-onnx/issues."
NO_ZIPMAP = {"zipmap": False}


def fit(dataset, labels="int", n_estimators=8, **params):
    X, y = load(dataset, labels)
    return X, GradientBoostingClassifier(n_estimators=n_estimators, max_depth=2, random_state=0, **params).fit(X, y)


def tree_node(model):
    (node,) = [n for n in model.graph.node if n.op_type == "TreeEnsembleClassifier"]
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


@pytest.mark.parametrize(
    "dataset, labels, params",
    [
        # two classes
        ("breast_cancer", "int", {}),
        ("breast_cancer", "int", {"init": "zero"}),
        ("breast_cancer", "str", {"loss": "exponential"}),
        # several classes: the base values must give predict_proba for both initial estimators
        ("iris", "int", {}),
        ("iris", "int", {"init": "zero"}),
        ("wine", "str", {"init": "zero"}),
        ("wine", "shifted", {}),
    ],
    ids=["binary", "binary-zero", "binary-exponential-str", "iris", "iris-zero", "wine-zero-str", "wine-shifted"],
)
@pytest.mark.parametrize("tensor, dtype", [(FloatTensorType, np.float32), (DoubleTensorType, np.float64)],
                         ids=["float", "double"])
def test_labels_and_probabilities_equal_the_model(dataset, labels, params, tensor, dtype, n_rows):
    X, gb = fit(dataset, labels, **params)
    Xt = rows(X, n_rows).astype(dtype)
    label, proba = run(gb, Xt, [("X", tensor([None, X.shape[1]]))], options=NO_ZIPMAP)
    np.testing.assert_array_equal(label, gb.predict(Xt))
    np.testing.assert_allclose(proba, gb.predict_proba(Xt), atol=1e-5)


def test_multi_class_zero_init_starts_every_class_from_zero():
    """scikit-learn's loss objects carry no K: one zero per class is still written."""
    _, gb = fit("iris", init="zero")
    attrs = tree_node(convert(gb, [("X", FloatTensorType([None, 4]))], options=NO_ZIPMAP))
    np.testing.assert_array_equal(attrs["base_values"], [0.0, 0.0, 0.0])
    _, gb = fit("breast_cancer", init="zero")
    attrs = tree_node(convert(gb, [("X", FloatTensorType([None, 30]))], options=NO_ZIPMAP))
    np.testing.assert_array_equal(attrs["base_values"], [0.0])


@pytest.mark.parametrize(
    "dataset, n_estimators, n_trees, transform",
    [("breast_cancer", 100, 100, b"LOGISTIC"), ("iris", 10, 30, b"SOFTMAX")],
)
def test_tree_ids_and_post_transform(dataset, n_estimators, n_trees, transform):
    X, gb = fit(dataset, n_estimators=n_estimators)
    attrs = tree_node(convert(gb, [("X", FloatTensorType([None, X.shape[1]]))], options=NO_ZIPMAP))
    assert attrs["post_transform"] == transform
    tree_ids = np.asarray(attrs["class_treeids"])
    class_ids = np.asarray(attrs["class_ids"])
    assert sorted(set(tree_ids)) == list(range(n_trees))
    if n_trees == 100:
        assert set(class_ids) == {0}
    else:
        # stage 4, class 2
        assert set(class_ids[tree_ids == 14]) == {2}


@pytest.mark.parametrize("loss, post", [("log_loss", b"NONE"), ("exponential", b"NONE")])
def test_raw_scores_leaves_the_default_post_transform(loss, post):
    X, gb = fit("breast_cancer", loss=loss)
    model = convert(gb, [("X", FloatTensorType([None, 30]))], options={"zipmap": False, "raw_scores": True})
    assert tree_node(model)["post_transform"] == post
    sigmoid = ["Sigmoid", "Mul"] if loss == "exponential" else []
    assert upstream(model, "probabilities") == ["Identity"] + sigmoid + ["TreeEnsembleClassifier"]


@pytest.mark.parametrize("loss", ["log_loss", "exponential"])
@pytest.mark.parametrize("positives", [6, 5, 4], ids=["above", "tie", "below"])
def test_raw_scores_of_trees_without_a_split_are_the_decision(loss, positives, n_rows):
    """Leaves none of them negative: the scores are still [-decision, decision] (the
    exponential loss's probabilities their logistic, twice them), and a decision of
    0 gives the second class."""
    X, y = indicator_table(10, positives)
    gb = GradientBoostingClassifier(loss=loss, n_estimators=4, min_samples_leaf=6, random_state=0).fit(X, y)
    assert splits(gb) == []
    Xt = rows(X, n_rows).astype(np.float32)
    label, scores = run(gb, {"features": Xt}, [("features", FloatTensorType([None, 4]))],
                        options={"zipmap": False, "raw_scores": True})
    np.testing.assert_array_equal(label, gb.predict(Xt))
    decision = gb.decision_function(Xt)
    expected = gb.predict_proba(Xt) if loss == "exponential" else np.column_stack([-decision, decision])
    np.testing.assert_allclose(scores, expected, rtol=1e-6)


def test_exponential_loss_probabilities_are_the_sigmoid_of_twice_the_score():
    X, gb = fit("breast_cancer", loss="exponential")
    model = convert(gb, [("X", FloatTensorType([None, 30]))], options=NO_ZIPMAP)
    assert upstream(model, "probabilities") == ["Identity", "Sigmoid", "Mul", "TreeEnsembleClassifier"]
    (scale,) = [numpy_helper.to_array(t) for t in model.graph.initializer if t.name.startswith("scale2")]
    assert scale.dtype == np.float32 and scale.shape == () and scale == 2.0


@pytest.mark.parametrize(
    "classes, expected",
    [(np.array([False, True]), [0, 1]), (np.array([1.0, 2.0]), [1, 2]), (np.array([1.7, 2.2]), [1, 2])],
    ids=["bool", "float", "float-truncated"],
)
def test_numeric_labels_become_int64_labels(classes, expected):
    X, y = load("breast_cancer")
    gb = GradientBoostingClassifier(n_estimators=3, random_state=0).fit(X, y)
    gb.classes_ = classes
    attrs = tree_node(convert(gb, [("X", FloatTensorType([None, 30]))], options=NO_ZIPMAP))
    assert list(attrs["classlabels_int64s"]) == expected
    assert "classlabels_strings" not in attrs


def test_boolean_input_is_cast_to_float():
    X, y = load("breast_cancer")
    Xb = X > np.median(X, axis=0)
    gb = GradientBoostingClassifier(n_estimators=5, random_state=0).fit(Xb, y)
    model = convert(gb, [("X", BooleanTensorType([None, 30]))], options=NO_ZIPMAP)
    assert model.graph.node[0].op_type == "Cast"
    label, proba = run(model, Xb)
    np.testing.assert_array_equal(label, gb.predict(Xb))
    np.testing.assert_allclose(proba, gb.predict_proba(Xb), atol=1e-5)


def test_double_input_reaches_the_same_node_cast_to_float():
    """The trees compare float32 features: the node reads the double input cast to float."""
    _, gb = fit("iris")
    model = convert(gb, [("X", DoubleTensorType([None, 4]))], options=NO_ZIPMAP)
    (node,) = [n for n in model.graph.node if n.op_type == "TreeEnsembleClassifier"]
    assert node.domain == "ai.onnx.ml"
    cast = model.graph.node[0]
    assert cast.op_type == "Cast" and cast.attribute[0].i == onnx.TensorProto.FLOAT
    assert node.input[0] == cast.output[0]
    assert tree_node(model)["base_values"] == pytest.approx(gb._raw_predict_init(np.zeros((1, 4))).ravel())
    # the node scores in float: the declared double probabilities come from a cast
    assert [n.op_type for n in model.graph.node][-2:] == ["Cast", "Identity"]


def broken(attr, value):
    def apply(gb):
        setattr(gb, attr, value)
    return apply


@pytest.mark.parametrize(
    "spoil, error, message",
    [
        (broken("loss", "huber"), NotImplementedError, "Loss 'huber' is not supported yet. You may raise an issue at " + ISSUES),
        (broken("init", GradientBoostingClassifier()), NotImplementedError,
         "Setting init to an estimator is not supported, you may raise an issue at " + ISSUES),
        (broken("_raw_predict_init", None), RuntimeError, "scikit-learn < 0.19 is not supported."),
        (broken("classes_", np.array(["a", 1], dtype=object)), ValueError, "Labels must be all integer or all strings."),
    ],
    ids=["loss", "init-estimator", "no-initial-prediction", "mixed-labels"],
)
def test_errors_are_raised_before_anything_is_added(spoil, error, message):
    # called directly: skl2onnx's own shape calculator refuses mixed labels first
    _, gb = fit("breast_cancer", n_estimators=2)
    spoil(gb)
    scope, op, container = declared(gb, "SklearnGradientBoostingClassifier", FloatTensorType([None, 30]),
                                    [Int64TensorType([None]), FloatTensorType([None, 2])])
    with pytest.raises(error, match=re.escape(message)):
        gammock.convert_sklearn_gradient_boosting_classifier(scope, op, container)
    assert container.nodes == [] and container.initializers == []


def test_failing_initial_prediction_is_chained():
    _, gb = fit("breast_cancer", n_estimators=2)

    def fails(x0):
        raise ZeroDivisionError("inner")

    gb._raw_predict_init = fails
    with pytest.raises(RuntimeError) as info:
        convert(gb, [("X", FloatTensorType([None, 30]))], options=NO_ZIPMAP)
    assert isinstance(info.value.__cause__, ZeroDivisionError)


# The module imported with the `boost` libraries hidden (as where only the `onnx`
# extra is installed), then a gradient-boosting classifier fitted, converted with
# skl2onnx's defaults (ZipMap after it) for float and double input and run on the
# declared input name: all rows, one and none.
WITHOUT_BOOST = """
import json, sys
import numpy as np
import onnxruntime as ort
from sklearn.datasets import load_iris
from sklearn.ensemble import GradientBoostingClassifier
from skl2onnx import to_onnx
from skl2onnx._supported_operators import sklearn_operator_name_map
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

import fenrix_libs.onnx_converters.gammock as gammock

X, y = load_iris(return_X_y=True)
gb = GradientBoostingClassifier(n_estimators=5, max_depth=2, random_state=0).fit(X, y)
labels, worst = True, 0.0
for dtype, tensor in [(np.float32, FloatTensorType), (np.float64, DoubleTensorType)]:
    onx = to_onnx(gb, initial_types=[("features", tensor([None, 4]))])
    session = ort.InferenceSession(onx.SerializeToString(), providers=["CPUExecutionProvider"])
    for rows in (X, X[:1], X[:0]):
        Xt = rows.astype(dtype)
        label, proba = session.run(None, {{"features": Xt}})
        labels &= len(label) == len(proba) == len(Xt)
        if len(Xt):
            got = np.array([[row[c] for c in gb.classes_] for row in proba])
            labels &= bool((label == gb.predict(Xt)).all())
            worst = max(worst, float(np.abs(got - gb.predict_proba(Xt)).max()))
print(json.dumps({{
    "bound": [n for n in ("LGBMClassifier", "LGBMRegressor", "convert_lightgbm", "convert_xgboost", "XGBRegressor")
              if hasattr(gammock, n)],
    "aliases": sorted(a for a in sklearn_operator_name_map.values()
                      if a in ("LightGbmLGBMRegressor", "LightGbmLGBMClassifier", "XGBoostXGBRegressor",
                               "SklearnGradientBoostingClassifier")),
    "loaded": sorted(n for n in ("lightgbm", "xgboost") if n in sys.modules),
    "labels": labels,
    "probabilities": worst,
}}))
"""
LIGHTGBM_NAMES = ["LGBMClassifier", "LGBMRegressor", "convert_lightgbm"]
LIGHTGBM_ALIASES = ["LightGbmLGBMClassifier", "LightGbmLGBMRegressor"]


@pytest.mark.parametrize("hidden", [["lightgbm"], ["xgboost"], ["lightgbm", "xgboost"]],
                         ids=["no-lightgbm", "no-xgboost", "neither"])
def test_gradient_boosting_converts_without_lightgbm_and_xgboost(python_run, hidden):
    """Each of the two is imported, and its estimators registered, only where it is
    installed; the other's registrations stay."""
    import json

    done = python_run(hiding(*hidden) + WITHOUT_BOOST.format())
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    lightgbm, xgboost = "lightgbm" not in hidden, "xgboost" not in hidden
    assert got["bound"] == (LIGHTGBM_NAMES if lightgbm else []) + (["convert_xgboost", "XGBRegressor"] if xgboost
                                                                   else [])
    assert got["aliases"] == sorted((LIGHTGBM_ALIASES if lightgbm else []) + ["SklearnGradientBoostingClassifier"]
                                    + (["XGBoostXGBRegressor"] if xgboost else []))
    assert got["loaded"] == [n for n in ("lightgbm", "xgboost") if n not in hidden]
    assert got["labels"] and got["probabilities"] < 1e-5
