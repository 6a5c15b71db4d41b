"""Real data sets for the tree-ensemble converter tests (scikit-learn's bundled
tables) and a converter's arguments declared by hand."""
import numpy as np
from sklearn import datasets

LOADERS = {
    "breast_cancer": datasets.load_breast_cancer,
    "iris": datasets.load_iris,
    "wine": datasets.load_wine,
    "diabetes": datasets.load_diabetes,
}


def load(name, labels="int"):
    """(X, y) of a bundled data set; `labels` "str" gives the class names,
    "shifted" integer labels that are not positions (3, 7, 9, ...)."""
    bunch = LOADERS[name]()
    X, y = bunch.data, bunch.target
    if labels == "str":
        y = np.asarray(bunch.target_names)[y]
    elif labels == "shifted":
        y = 3 + 4 * y
    return X, y


def rows(X, which):
    """All rows, or the single first row kept two-dimensional."""
    return X if which == "many" else X[:1]


def declared(model, alias, input_type, output_types=()):
    """A scope holding an operator for `model` with one input "X" and the given
    outputs, and an empty container, as skl2onnx hands them to a converter."""
    from skl2onnx._supported_operators import sklearn_operator_name_map
    from skl2onnx.common._container import ModelComponentContainer
    from skl2onnx.common._registration import _converter_pool, _shape_calculator_pool
    from skl2onnx.common._topology import Scope

    from tests.onnx_chain import TARGET_OPSET

    registered = dict(conv=_converter_pool, shape=_shape_calculator_pool, aliases=sklearn_operator_name_map)
    scope = Scope("test", target_opset=TARGET_OPSET[""], registered_models=registered)
    container = ModelComponentContainer(TARGET_OPSET, registered_models=registered)
    op = scope.declare_local_operator(alias, model)
    op.inputs.append(scope.declare_local_variable("X", input_type))
    for i, kind in enumerate(output_types):
        op.outputs.append(scope.declare_local_variable(f"out{i}", kind))
    return scope, op, container


def float32_exact(X):
    """X rounded to float32 values and held in float64: scikit-learn's trees
    compare features in float32, so a double graph then takes the same branches."""
    return np.asarray(X, dtype=np.float32).astype(np.float64)


def node_types(model):
    return [n.op_type for n in model.graph.node]


def fitted_export_pipeline(X, y, names, n_columns=10, **boosting):
    """The export road's pipeline, fitted on (X, y): a column selector, the float32
    preprocessor, the catalogue's "sqrt" transform and a batched tree-ensemble
    classifier. Steps are fitted one by one: the transform takes column names."""
    from sklearn.pipeline import Pipeline
    from torvik import BatchedTreeEnsembleClassifier

    from fenrix_libs.morvane.transforms.karvel import TransformBase
    from fenrix_libs.transformers.exportable import ColumnSelector, heblin

    select = ColumnSelector(list(range(n_columns))).fit(X)
    Xs = select.transform(X)
    narrow = heblin().fit(Xs)
    Xs = narrow.transform(Xs)
    sqrt = TransformBase.GetTransformObj("sqrt", None, True)
    sqrt.fit(Xs, y, col_names=list(names[:n_columns]), col_dtypes=[str(Xs.dtype)] * n_columns)
    model = BatchedTreeEnsembleClassifier(**boosting).fit(sqrt.transform(Xs), y)
    return Pipeline([("select", select), ("narrow", narrow), ("sqrt", sqrt), ("model", model)])


def register_export_converters():
    """Import the converter modules of the export pipeline's steps."""
    import fenrix_libs.onnx_converters.ensembles.zabrin  # noqa: F401
    import fenrix_libs.onnx_converters.morvane.ux1  # noqa: F401
    import fenrix_libs.onnx_converters.transformers.exportable.fendrel  # noqa: F401
    import fenrix_libs.onnx_converters.transformers.exportable.muxley  # noqa: F401
