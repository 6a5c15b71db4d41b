"""CatEncoder to ONNX: the inner encoder's graph with float or int64 codes,
or the inputs joined."""
import pickle
import numpy as np
import pytest
from onnx import TensorProto
from skl2onnx.common.data_types import StringTensorType

from fenrix_libs.onnx_converters.transformers.exportable import pabrin  # noqa: F401  (registers the hooks)
from fenrix_libs.transformers.exportable import CatEncoder
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


@pytest.mark.parametrize(
    "codes, elem",
    [
        (np.float32, TensorProto.FLOAT),
        (np.float64, TensorProto.FLOAT),  # floating codes are declared float, not double
        (np.int64, TensorProto.INT64),
        (np.int32, TensorProto.INT64),
    ],
    ids=["float32", "float64", "int64", "int32"],
)
def test_text_categories_are_encoded_as_in_python(categories, rows, codes, elem):
    step = CatEncoder(dtype=codes).fit(categories)
    before = pickle.dumps(step)
    X = categories[:rows] if rows else categories
    model = onnx_chain.convert(step, [("X", StringTensorType([None, 2]))])
    assert onnx_chain.declared_outputs(model) == [(elem, [None, 2])]
    (got,) = onnx_chain.run(model, X.astype(str))
    np.testing.assert_array_equal(got, step.transform(X))
    assert pickle.dumps(step) == before  # nothing written into the fitted encoder


def test_several_text_inputs_are_encoded_together(categories):
    step = CatEncoder().fit(categories)
    inputs = {"species": categories[:, :1].astype(str), "length": categories[:, 1:].astype(str)}
    model = onnx_chain.convert(step, [(k, StringTensorType([None, 1])) for k in inputs])
    assert onnx_chain.declared_outputs(model) == [(TensorProto.FLOAT, [None, 2])]
    (got,) = onnx_chain.run(model, inputs)
    np.testing.assert_array_equal(got, step.transform(categories))


def test_numeric_categories_are_encoded_as_in_python(iris, dtype):
    X = np.round(iris[:, 2:]).astype(dtype)
    step = CatEncoder(dtype=np.int64).fit(X)
    (got,) = onnx_chain.run(step, X)
    np.testing.assert_array_equal(got, step.transform(X))
