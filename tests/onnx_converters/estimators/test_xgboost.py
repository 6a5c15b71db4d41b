"""The package's XGBoost classifier through conversion and onnxruntime."""
import numpy as np
import onnx
import pytest
from onnx import numpy_helper
from sklearn.base import BaseEstimator
from skl2onnx import update_registered_converter
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, Int64TensorType, StringTensorType

import fenrix_libs.onnx_converters.estimators.xgboost as conv
from fenrix_libs.estimators.xgboost import XGBClassifier
from tests.once import once
from tests.onnx_chain import convert, run, upstream
from tests.onnx_converters.tree_data import declared, load, rows


@once
def fit(dataset, labels):
    X, y = load(dataset, labels)
    return X.astype(np.float32), XGBClassifier(n_estimators=8, max_depth=3, n_jobs=1).fit(X, y)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "dataset, labels",
    [("breast_cancer", "int"), ("iris", "str"), ("wine", "shifted"), ("breast_cancer", "str")],
)
def test_labels_are_the_fitted_labels_and_probabilities_match(dataset, labels, n_rows, dtype):
    X, clf = fit(dataset, labels)
    Xt = rows(X, n_rows).astype(dtype)
    label, proba = run(clf, Xt)
    assert label.shape == (len(Xt),) and proba.shape == (len(Xt), len(clf._le_transformer.classes_))
    np.testing.assert_array_equal(label, clf.predict(Xt))
    np.testing.assert_allclose(proba, clf.predict_proba(Xt), atol=1e-5)


@pytest.mark.parametrize("which", ["many", "one", "none"])
@pytest.mark.parametrize("tensor, dtype", [(FloatTensorType, np.float32), (DoubleTensorType, np.float64)],
                         ids=["float", "double"])
@pytest.mark.parametrize("base_score", [None, 0.3, 0.5], ids=["fitted", "given", "given-half"])
@pytest.mark.parametrize("dataset", ["breast_cancer", "iris"])
def test_a_fitted_or_given_base_score_gives_predict_proba(dataset, base_score, tensor, dtype, which):
    """XGBoost 2 keeps the base score as a number ("6.2E-1"), XGBoost 3 as a list
    ("[6.2E-1]", one per class for several classes), and onnxmltools 1.15 on gives
    a list either way."""
    X, y = load(dataset, "str")
    clf = XGBClassifier(n_estimators=4, max_depth=2, base_score=base_score, n_jobs=1).fit(X, y)
    Xt = rows(X, which).astype(dtype)
    label, proba = run(clf, {"features": Xt}, [("features", tensor([None, X.shape[1]]))])
    assert label.shape == (len(Xt),) and proba.shape == (len(Xt), len(clf._le_transformer.classes_))
    if len(Xt):
        assert label.tolist() == clf.predict(Xt).tolist()
        np.testing.assert_allclose(proba, clf.predict_proba(Xt), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "labels, elem, tensor",
    [("shifted", onnx.TensorProto.INT64, Int64TensorType), ("str", onnx.TensorProto.STRING, StringTensorType)],
)
def test_label_table_and_declared_types(labels, elem, tensor):
    X, clf = fit("wine", labels)
    model = convert(clf, [("X", FloatTensorType([None, X.shape[1]]))])
    (table,) = [t for t in model.graph.initializer if t.name.startswith("classes")]
    assert table.data_type == elem and list(table.dims) == [3]
    np.testing.assert_array_equal(numpy_helper.to_array(table).astype(clf._le_transformer.classes_.dtype),
                                  clf._le_transformer.classes_)
    label, proba = model.graph.output
    assert (label.name, proba.name) == ("val_label", "val_prob")
    assert label.type.tensor_type.elem_type == elem
    assert proba.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    # the label is the table's entry at the position of the largest probability
    (gather,) = [n for n in model.graph.node if "val_label" in n.output]
    assert gather.op_type == "Gather" and gather.input[0] == table.name
    assert upstream(model, "val_label") == ["Gather", "ArgMax", "TreeEnsembleClassifier"]
    assert upstream(model, "val_prob") == ["Identity", "TreeEnsembleClassifier"]


@pytest.mark.parametrize("options", [{}, {"zipmap": False}, {"zipmap": True}, {"zipmap": "columns"}, {"nocl": True}])
def test_options_leave_the_graph_alone(options):
    X, clf = fit("iris", "str")
    base = convert(clf, [("X", FloatTensorType([None, 4]))])
    model = convert(clf, [("X", FloatTensorType([None, 4]))], options={id(clf): options} if options else None)
    assert [o.name for o in model.graph.output] == ["val_label", "val_prob"]
    assert [n.op_type for n in model.graph.node] == [n.op_type for n in base.graph.node]


def test_parser_uses_only_the_first_input_and_shapes_follow_the_classes():
    X, clf = fit("breast_cancer", "str")
    scope, op, _ = declared(clf, "FenrixLibsXGBClassifier", FloatTensorType([None, 30]))
    second = scope.declare_local_variable("Y", FloatTensorType([None, 2]))
    outputs = conv.fenrix_libs_xgb_parser(scope, clf, [op.inputs[0], second])
    (parsed,) = [o for o in scope.operators.values() if o is not op]
    assert len(parsed.inputs) == 1 and parsed.inputs[0] is op.inputs[0]
    assert [o.onnx_name for o in outputs] == [o.onnx_name for o in parsed.outputs]
    conv.fenrix_libs_xgb_converter_shape_calculator(parsed)
    label, proba = parsed.outputs
    assert isinstance(label.type, StringTensorType) and label.type.shape == [None]
    assert isinstance(proba.type, FloatTensorType) and proba.type.shape == [None, 2]


class BothClassifiers(BaseEstimator):
    """Two fitted classifiers side by side: one graph holding both conversions."""

    def __init__(self, first=None, second=None):
        self.first = first
        self.second = second


def parse_both(scope, model, inputs, custom_parsers=None):
    return conv.fenrix_libs_xgb_parser(scope, model.first, inputs) + conv.fenrix_libs_xgb_parser(
        scope, model.second, inputs)


def shape_nothing(operator):
    pass


def convert_nothing(scope, operator, container):
    pass


def test_two_classifiers_in_one_graph_each_gather_their_own_labels():
    update_registered_converter(BothClassifiers, "TestBothXGBClassifiers", shape_nothing, convert_nothing,
                                parser=parse_both)
    X, first = fit("iris", "str")
    _, second = fit("iris", "shifted")
    model = convert(BothClassifiers(first, second), [("X", FloatTensorType([None, 4]))])
    tables = sorted(t.name for t in model.graph.initializer if t.name.startswith("classes"))
    gathers = [n for n in model.graph.node if n.op_type == "Gather"]
    assert len(tables) == 2 and sorted(n.input[0] for n in gathers) == tables
    label_a, proba_a, label_b, proba_b = run(model, X)
    for clf, label, proba in [(first, label_a, proba_a), (second, label_b, proba_b)]:
        np.testing.assert_array_equal(label, clf.predict(X))
        np.testing.assert_allclose(proba, clf.predict_proba(X), atol=1e-5)


def booster_base_score(clf):
    import json

    config = json.loads(clf.get_booster().save_config())
    return float(config["learner"]["learner_model_param"]["base_score"].strip("[]"))


@pytest.mark.parametrize("base_score", [None, 0.3], ids=["fitted", "given"])
@pytest.mark.parametrize("label", [7, "only"])
def test_one_class_fits_on_every_xgboost_and_exports_it_with_probability_one(label, base_score):
    """XGBoost 3.0 and 3.1 refuse the logistic base score they estimate from a target
    of one class: the fit works there too, keeps a given score and leaves the
    parameters as they were given."""
    X, _ = load("iris")
    clf = XGBClassifier(n_estimators=3, base_score=base_score, n_jobs=1)
    params = clf.get_params()
    clf.fit(X, np.full(len(X), label, dtype=object if isinstance(label, str) else np.int64))
    assert clf.get_params() == params
    if base_score is not None:
        assert booster_base_score(clf) == pytest.approx(base_score)
    label_out, proba = run(clf, X.astype(np.float32))
    assert label_out.tolist() == [label] * len(X)
    np.testing.assert_array_equal(proba, np.ones((len(X), 1), dtype=np.float32))


def test_a_failed_one_class_fit_leaves_the_parameters_as_given():
    clf = XGBClassifier(n_estimators=3, n_jobs=1)
    with pytest.raises(ValueError):
        clf.fit(np.array([["a"], ["b"]], dtype=object), ["only", "only"])
    assert clf.base_score is None
