"""heblin to ONNX: the inputs joined, then cast to float32 or passed on."""
import numpy as np
import pytest
from onnx import TensorProto

from fenrix_libs.onnx_converters.transformers.exportable import muxley  # noqa: F401  (registers the hooks)
from fenrix_libs.transformers.exportable import heblin
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


@pytest.mark.parametrize(
    "source, flag, elem, last_op",
    [
        (np.float64, True, TensorProto.FLOAT, "Cast"),
        (np.float64, 1, TensorProto.FLOAT, "Cast"),
        (np.float32, True, TensorProto.FLOAT, "Identity"),
        (np.int64, True, TensorProto.INT64, "Identity"),
        (np.float64, False, TensorProto.DOUBLE, "Identity"),
        (np.float64, None, TensorProto.DOUBLE, "Identity"),
        (np.float64, 0, TensorProto.DOUBLE, "Identity"),
    ],
    ids=["double", "double-flag-one", "float", "int64", "switched-off", "flag-none", "flag-zero"],
)
def test_one_input_matches_transform(iris, rows, source, flag, elem, last_op):
    X = (iris * 10 if source == np.int64 else iris)[:rows].astype(source)
    step = heblin(activate_flag=flag).fit(X)
    model = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(source)([None, 4]))])
    assert onnx_chain.op_types(model) == [last_op]
    assert onnx_chain.declared_outputs(model) == [(elem, [None, 4])]
    (got,) = onnx_chain.run(model, X)
    expected = step.transform(X)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "kinds, flag, elem, last_op",
    [
        ((np.float64, np.float32), True, TensorProto.FLOAT, "Cast"),
        ((np.int64, np.float64), True, TensorProto.FLOAT, "Cast"),  # any double input casts
        ((np.float32, np.float32), True, TensorProto.FLOAT, "Identity"),
        # switched off, doubles pass with their full precision
        ((np.float64, np.float64), False, TensorProto.DOUBLE, "Identity"),
    ],
    ids=["double-float", "int-double", "float-float", "switched-off-doubles"],
)
def test_several_inputs_are_joined_side_by_side(iris, kinds, flag, elem, last_op):
    """Non-regression: the join must neither truncate the doubles after an
    int64 input nor round doubles through float32."""
    left = (iris[:, :3] * (10 if kinds[0] == np.int64 else 1)).astype(kinds[0])
    right = (iris[:, 3:] + np.pi * 1e-9).astype(kinds[1])
    model = onnx_chain.convert(heblin(activate_flag=flag).fit(iris),
                               [("left", onnx_chain.tensor_type(kinds[0])([None, 3])),
                                ("right", onnx_chain.tensor_type(kinds[1])([None, 1]))])
    assert onnx_chain.op_types(model)[-1] == last_op
    assert onnx_chain.declared_outputs(model) == [(elem, [None, 4])]
    (got,) = onnx_chain.run(model, {"left": left, "right": right})
    expected = np.hstack([left.astype(np.float64), right.astype(np.float64)])
    np.testing.assert_array_equal(got, expected.astype(got.dtype))
