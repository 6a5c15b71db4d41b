"""CatImputer and CatEncoder switched off: their inputs joined side by side,
whatever the inner estimator."""
import re

import numpy as np
import pytest
from onnx import TensorProto
from skl2onnx.common.data_types import StringTensorType

from fenrix_libs.onnx_converters.transformers.exportable import noggel, pabrin  # noqa: F401  (register the hooks)
from fenrix_libs.transformers.exportable import CatEncoder, CatImputer
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py

MIXED = "Numerical tensor(s) and string tensor(s) cannot be concatenated."


@pytest.fixture(params=[CatImputer, CatEncoder])
def step_class(request):
    return request.param


@pytest.mark.parametrize("flag", [False, 0, None, []], ids=["false", "zero", "none", "empty-list"])
def test_texts_are_joined_by_one_concat(categories, step_class, flag):
    step = step_class(activate_flag=flag).fit(categories)
    inputs = {"species": categories[:, :1].astype(str), "length": categories[:, 1:].astype(str)}
    model = onnx_chain.convert(step, [(k, StringTensorType([None, 1])) for k in inputs])
    assert onnx_chain.op_types(model) == ["Concat"]
    assert onnx_chain.declared_outputs(model) == [(TensorProto.STRING, [None, 2])]
    (got,) = onnx_chain.run(model, inputs)
    np.testing.assert_array_equal(got, categories.astype(str))


@pytest.mark.parametrize(
    "kinds, elem",
    [((np.float32, np.float64), TensorProto.FLOAT), ((np.float64, np.float64), TensorProto.DOUBLE),
     ((np.float64, np.float32), TensorProto.DOUBLE), ((np.float32,), TensorProto.FLOAT)],
    ids=["float-double", "doubles", "double-float", "one-float"],
)
def test_numbers_are_joined_as_the_first_input(gappy, step_class, kinds, elem):
    """Non-regression: doubles joined with others keep their full precision."""
    step = step_class(activate_flag=False).fit(gappy)
    parts = np.split(gappy + np.pi * 1e-9, [2], axis=1) if len(kinds) == 2 else [gappy]
    inputs = {f"x{i}": part.astype(kind) for i, (part, kind) in enumerate(zip(parts, kinds))}
    model = onnx_chain.convert(step, [(k, onnx_chain.tensor_type(v.dtype)([None, v.shape[1]]))
                                      for k, v in inputs.items()])
    assert onnx_chain.op_types(model)[-1] == "Identity"
    assert onnx_chain.declared_outputs(model) == [(elem, [None, 4])]
    (got,) = onnx_chain.run(model, inputs)
    expected = np.hstack([v.astype(np.float64) for v in inputs.values()]).astype(got.dtype)
    np.testing.assert_array_equal(got, expected)


def test_texts_and_numbers_cannot_be_joined(categories, step_class):
    step = step_class(activate_flag=False).fit(categories)
    with pytest.raises(RuntimeError, match=re.escape(MIXED)):
        onnx_chain.convert(step, [("text", StringTensorType([None, 2])),
                                  ("number", onnx_chain.tensor_type(np.float64)([None, 4]))])
