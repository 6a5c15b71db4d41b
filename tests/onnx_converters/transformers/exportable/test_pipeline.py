"""A whole fitted Pipeline of the exportable preprocessors, exported and run
against its own transform on a mixed table."""
import numpy as np
import pytest
from onnx import TensorProto
from skl2onnx import update_registered_converter
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, StringTensorType
from sklearn.datasets import load_iris
from sklearn.pipeline import FeatureUnion, Pipeline

import fenrix_libs.onnx_converters.transformers.exportable.fendrel  # noqa: F401  (each import registers hooks)
import fenrix_libs.onnx_converters.transformers.exportable.fridlo  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.muxley  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.noggel  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.pabrin  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.quessel  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.sembrak  # noqa: F401
from fenrix_libs.transformers.exportable import (CatEncoder, CatImputer, ColumnSelector, FloatStr2Float,
                                                 NumpyColumnSelector, NumpyPermuteArray, NumpyReplaceUnknownValues,
                                                 heblin)
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


# The float-string preprocessor's converter lives outside the package; this
# minimal one (one text input, every column a float string) lets the pipeline
# reach the package's "FloatStr2Float" kernel.
def float_str_shape(operator):
    first = operator.inputs[0]
    operator.outputs[0].type = FloatTensorType([first.get_first_dimension(), first.type.shape[1]])


def float_str_converter(scope, operator, container):
    markers = [m for m in operator.raw_operator.missing_values_reference_list if isinstance(m, str)]
    name = scope.get_unique_variable_name("missing_values_reference_list")
    container.add_initializer(name, TensorProto.STRING, [len(markers)], [m.encode() for m in markers])
    container.add_node("FloatStr2Float", [operator.inputs[0].full_name, name], operator.output_full_names,
                       op_domain="ai.onnx.contrib", op_version=1)


update_registered_converter(FloatStr2Float, "TestFloatStr2Float", float_str_shape, float_str_converter)

COLUMNS = [("species", StringTensorType), ("sepal_length", StringTensorType),
           ("petal_length", DoubleTensorType), ("petal_width", DoubleTensorType)]


@pytest.fixture(scope="module")
def table():
    """Iris as a raw mixed table: the species as text ("?" when unknown), the
    sepal length as float strings ("?" when unknown), the petal length rounded
    to whole numbers and the petal width as they are."""
    data = load_iris()
    X = np.empty((len(data.data), 4), dtype=object)
    X[:, 0] = data.target_names[data.target]
    X[::7, 0] = "?"
    X[:, 1] = [str(v) for v in data.data[:, 0]]
    X[::11, 1] = "?"
    X[:, 2] = np.round(data.data[:, 2])
    X[:, 3] = data.data[:, 3]
    return X


def preprocessing():
    return Pipeline([
        ("select", ColumnSelector([2, 0, 1])),  # the petal width is dropped
        ("features", FeatureUnion([
            ("codes", Pipeline([("pick", NumpyColumnSelector([0])),
                                ("known", NumpyReplaceUnknownValues([[1.0, 4.0, 5.0]], filling_values=-1)),
                                ("narrow", heblin())])),
            ("species", Pipeline([("pick", NumpyColumnSelector([1])),
                                  ("impute", CatImputer(missing_values="?")),
                                  ("encode", CatEncoder())])),
            ("sepal", Pipeline([("pick", NumpyColumnSelector([2])),
                                ("parse", FloatStr2Float(dtypes_list=["float_str"])),
                                ("narrow", heblin())])),
        ])),
        ("order", NumpyPermuteArray([2, 0, 1])),
    ])


def feeds(X):
    out = {}
    for j, (name, kind) in enumerate(COLUMNS):
        column = X[:, j:j + 1]
        out[name] = column.astype(str) if kind is StringTensorType else column.astype(np.float64)
    return out


@pytest.mark.parametrize("rows", [slice(0, 1), slice(None)], ids=["one-row", "many-rows"])
def test_the_exported_pipeline_transforms_like_python(table, rows):
    pipe = preprocessing().fit(table)
    model = onnx_chain.convert(pipe, [(name, kind([None, 1])) for name, kind in COLUMNS])
    X = table[rows]
    (got,) = onnx_chain.run(model, feeds(X))
    expected = pipe.transform(X).astype(np.float64)
    assert got.shape == expected.shape == (len(X), 3)
    np.testing.assert_allclose(got, expected, rtol=1e-6)
    if len(X) > 1:  # column k moves to position [2, 0, 1][k]: species, sepal lengths, codes
        assert set(got[:, 0]) == {0.0, 1.0, 2.0}
        assert np.isnan(got[:, 1]).any() and (got[:, 2] == -1).any()
