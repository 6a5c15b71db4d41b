"""NumpyPermuteArray to ONNX: the inputs joined as float, then a
"PermuteNumericArrays" node over the indices."""
import numpy as np
import pytest
from onnx import TensorProto

from fenrix_libs.onnx_converters.transformers.exportable import quessel  # noqa: F401  (registers the hooks)
from fenrix_libs.transformers.exportable import NumpyPermuteArray
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


def convert(step, X):
    return onnx_chain.convert(step, [("X", onnx_chain.tensor_type(X.dtype)([None, X.shape[1]]))])


@pytest.mark.parametrize("indices", [[2, 0, 3, 1], [0, 1, 2, 3], [3, 2, 1, 0]], ids=["mixed", "identity", "reverse"])
def test_columns_move_as_in_python(iris, dtype, rows, indices):
    X = iris[:rows].astype(dtype)
    step = NumpyPermuteArray(indices, axis=0).fit(X)
    model = convert(step, X)
    assert onnx_chain.op_types(model)[-1] == "PermuteNumericArrays"
    # the node writes float, whatever the input: the declared type says so
    assert onnx_chain.declared_outputs(model) == [(TensorProto.FLOAT, [None, 4])]
    np.testing.assert_array_equal(onnx_chain.initializer(model, "permutation_indices"), indices)
    assert onnx_chain.node_attributes(model, "PermuteNumericArrays") == {"axis": 0}
    (got,) = onnx_chain.run(model, X)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, step.transform(X).astype(np.float32))


@pytest.mark.parametrize("axis", [1, 2], ids=["rows", "other-axis"])
def test_other_axes_as_in_python(iris, dtype, axis):
    X = iris.astype(dtype)
    indices = list(np.random.default_rng(0).permutation(len(X)))
    step = NumpyPermuteArray([int(i) for i in indices], axis=axis).fit(X)
    (got,) = onnx_chain.run(step, X)
    np.testing.assert_array_equal(got, step.transform(X).astype(np.float32))


@pytest.mark.parametrize("indices", [[], None], ids=["empty", "none"])
def test_without_indices_the_inputs_pass(iris, dtype, indices):
    X = iris.astype(dtype)
    step = NumpyPermuteArray(indices, axis="never read").fit(X)
    model = convert(step, X)
    assert "PermuteNumericArrays" not in onnx_chain.op_types(model)
    assert not model.graph.initializer
    (got,) = onnx_chain.run(model, X)
    np.testing.assert_array_equal(got, X.astype(np.float32))


def test_indices_refer_to_the_joined_columns(iris):
    left, right = iris[:, :2].astype(np.float32), iris[:, 2:].astype(np.float64)
    step = NumpyPermuteArray([3, 1, 0, 2]).fit(iris)
    model = onnx_chain.convert(step, [("left", onnx_chain.tensor_type(np.float32)([None, 2])),
                                      ("right", onnx_chain.tensor_type(np.float64)([None, 2]))])
    assert onnx_chain.declared_outputs(model) == [(TensorProto.FLOAT, [None, 4])]
    (got,) = onnx_chain.run(model, {"left": left, "right": right})
    np.testing.assert_array_equal(got, step.transform(np.hstack([left, right.astype(np.float32)])))
