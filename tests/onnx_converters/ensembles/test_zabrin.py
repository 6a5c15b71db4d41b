"""Batched tree-ensemble classifiers through conversion and onnxruntime."""
import numpy as np
import onnx
import pytest
from onnx import numpy_helper
from sklearn.tree import DecisionTreeClassifier
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, Int64TensorType, StringTensorType
from torvik import BatchedTreeEnsembleClassifier

import fenrix_libs.onnx_converters.ensembles.zabrin as zabrin
from tests.onnx_chain import convert, run
from tests.once import once
from tests.onnx_converters.tree_data import declared, float32_exact, load, node_types, rows

TABLES = [("breast_cancer", "int"), ("breast_cancer", "str"), ("iris", "str"), ("wine", "shifted")]


@once
def fit(dataset, labels="int", **params):
    X, y = load(dataset, labels)
    X = float32_exact(X)
    return X, BatchedTreeEnsembleClassifier(n_batches=4, batch_size=3, **params).fit(X, y)


def check_same(clf, X, precision, **kwargs):
    dtype, tensor = precision
    Xt = X.astype(dtype)
    label, proba = run(clf, Xt, [("X", tensor([None, X.shape[1]]))], **kwargs)
    assert label.shape == (len(Xt),)
    np.testing.assert_array_equal(label, clf.predict(Xt))
    np.testing.assert_allclose(proba, clf.predict_proba(Xt), atol=1e-5)
    return label, proba


@pytest.mark.parametrize("dataset, labels", TABLES)
def test_labels_and_probabilities_equal_the_model(dataset, labels, precision, n_rows):
    X, clf = fit(dataset, labels)
    check_same(clf, rows(X, n_rows), precision)


@pytest.mark.parametrize("dataset, labels", TABLES)
def test_declared_outputs(dataset, labels, precision):
    X, clf = fit(dataset, labels)
    dtype, tensor = precision
    model = convert(clf, [("X", tensor([None, X.shape[1]]))])
    label, proba = model.graph.output
    assert (label.name, proba.name) == ("val_label", "val_prob")
    label_elem = onnx.TensorProto.STRING if labels == "str" else onnx.TensorProto.INT64
    assert label.type.tensor_type.elem_type == label_elem
    assert proba.type.tensor_type.elem_type == onnx.helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    dims = [d.dim_value or d.dim_param or None for d in proba.type.tensor_type.shape.dim]
    assert dims[1] == len(clf.classes_)


@pytest.mark.parametrize(
    "tensor, margin_type, casts",
    # double: the features cast to float once for the trees, each sub-ensemble's score back to double
    [(FloatTensorType, "CustomMarginCreation_32", 0), (DoubleTensorType, "CustomMarginCreation_64", 1 + 12)],
)
def test_precision_picks_the_margin_node_and_casts(tensor, margin_type, casts):
    X, clf = fit("iris")  # 4 steps x 3 classes
    model = convert(clf, [("X", tensor([None, 4]))])
    (margin,) = [n for n in model.graph.node if n.domain == "ai.onnx.contrib"]
    assert margin.op_type == margin_type
    assert node_types(model).count("Cast") == casts
    float_features = {n.output[0] for n in model.graph.node
                      if n.op_type == "Cast" and n.attribute[0].i == onnx.TensorProto.FLOAT} or {"X"}
    assert {n.input[0] for n in model.graph.node if n.op_type == "TreeEnsembleRegressor"} == float_features


@pytest.mark.parametrize("dataset", ["breast_cancer", "iris"])
def test_empty_ensembles_give_the_base_scores(dataset, precision):
    X, clf = fit(dataset)
    clf.ensembles_ = []
    label, proba = check_same(clf, X, precision)
    assert (proba == proba[0]).all()


def test_two_class_margin_of_zero_is_the_first_class_at_one_half(precision):
    X, clf = fit("breast_cancer", "str")
    clf.ensembles_, clf.base_score_ = [], 0.0
    label, proba = check_same(clf, X[:3], precision)
    assert (label == clf.classes_[0]).all() and (proba == 0.5).all()


def test_sub_ensembles_take_the_class_columns_in_turn(precision):
    """Three classes, four sub-ensembles: columns 0, 1, 2, 0, each with its own mask."""
    X, clf = fit("wine", "shifted")
    clf.ensembles_ = clf.ensembles_[:4]
    check_same(clf, X, precision)
    dtype, tensor = precision
    model = convert(clf, [("X", tensor([None, X.shape[1]]))])
    assert node_types(model).count("MatMul") == 4
    # skl2onnx folds equal initializers: the repeated mask of column 0 is kept once
    masks = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer if t.name.startswith("cls_mask_name+")}
    assert sorted(tuple(m.ravel()) for m in masks.values()) == [(0, 0, 1), (0, 1, 0), (1, 0, 0)]
    assert all(m.dtype == dtype and m.shape == (1, 3) for m in masks.values())


def test_base_ensemble_replaces_the_boosting_graph(precision):
    X, clf = fit("iris", "str", base_ensemble=DecisionTreeClassifier(max_depth=3, random_state=0))
    clf.ensembles_ = fit("iris", "str")[1].ensembles_  # ignored
    check_same(clf, X, precision, options={DecisionTreeClassifier: {"zipmap": False}})
    model = convert(clf, [("X", precision[1]([None, 4]))], options={DecisionTreeClassifier: {"zipmap": False}})
    assert not any(n.domain == "ai.onnx.contrib" for n in model.graph.node)


@pytest.mark.parametrize("zipmap", [True, False, "columns"])
def test_zipmap_option_changes_nothing(zipmap):
    X, clf = fit("iris", "str")
    base = convert(clf, [("X", FloatTensorType([None, 4]))])
    model = convert(clf, [("X", FloatTensorType([None, 4]))], options={id(clf): {"zipmap": zipmap}})
    assert node_types(model) == node_types(base)
    assert [o.name for o in model.graph.output] == ["val_label", "val_prob"]


@pytest.mark.parametrize("labels, label_type", [("int", Int64TensorType), ("str", StringTensorType)])
def test_parser_and_shape_calculator(labels, label_type):
    X, clf = fit("breast_cancer", labels)
    scope, op, _ = declared(clf, "FenrixLibsBatchedTreeEnsembleClassifier", DoubleTensorType([None, 30]))
    second = scope.declare_local_variable("Y", FloatTensorType([None, 2]))
    zabrin.zabrin_parser(scope, clf, [op.inputs[0], second])
    (parsed,) = [o for o in scope.operators.values() if o is not op]
    assert len(parsed.inputs) == 1 and parsed.inputs[0] is op.inputs[0]
    zabrin.zabrin_shape_calculator(parsed)
    label, proba = parsed.outputs
    assert type(label.type) is label_type and label.type.shape == [None]
    assert type(proba.type) is DoubleTensorType and proba.type.shape == [None, 2]


@pytest.mark.parametrize(
    "attr, value, error, nodes",
    [
        ("n_classes_", None, TypeError, 0),  # refused at the comparison, before anything is added
        ("ensembles_", None, TypeError, 1),  # refused when iterated, after the margin node
    ],
)
def test_missing_attributes_fail_with_the_host_error(attr, value, error, nodes):
    X, clf = fit("iris")
    setattr(clf, attr, value)
    scope, op, container = declared(clf, "FenrixLibsBatchedTreeEnsembleClassifier", FloatTensorType([None, 4]),
                                    [Int64TensorType([None]), FloatTensorType([None, 3])])
    with pytest.raises(error):
        zabrin.zabrin_converter(scope, op, container)
    assert len(container.nodes) == nodes


class AboveTwoButZero(int):
    def __gt__(self, other):
        return True


def test_a_class_count_that_reads_as_zero_is_refused():
    # more than two classes by comparison, none as a count: no class column to add a sub-ensemble to
    X, clf = fit("iris")
    clf.n_classes_ = AboveTwoButZero(0)
    scope, op, container = declared(clf, "FenrixLibsBatchedTreeEnsembleClassifier", FloatTensorType([None, 4]),
                                    [Int64TensorType([None]), FloatTensorType([None, 3])])
    with pytest.raises(ValueError, match=r"^n_classes_ must be a positive count, got 0$"):
        zabrin.zabrin_converter(scope, op, container)


@pytest.mark.parametrize(
    "dataset, attr",
    [("breast_cancer", "learning_rate"), ("breast_cancer", "base_score_"), ("iris", "learning_rate")],
)
def test_missing_scalar_attributes_fail_instead_of_giving_nan(dataset, attr):
    """skl2onnx would write None as a NaN initializer: a graph that predicts NaN."""
    X, clf = fit(dataset)
    delattr(clf, attr)
    with pytest.raises(TypeError, match=f"{attr} must be a number, got None"):
        convert(clf, [("X", FloatTensorType([None, X.shape[1]]))])
