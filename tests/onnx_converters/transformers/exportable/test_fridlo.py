"""NumpyColumnSelector to ONNX: the listed input variables, or all of them."""
import numpy as np
import pytest

from fenrix_libs.onnx_converters.transformers.exportable import fridlo
from fenrix_libs.transformers.exportable import NumpyColumnSelector
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


def initial_types(inputs):
    return [(k, onnx_chain.tensor_type(v.dtype)([None, v.shape[1]])) for k, v in inputs.items()]


@pytest.mark.parametrize(
    "selected, picked",
    [
        (None, "abc"),
        ([], "abc"),
        ([2, 0], "ca"),
        ([-1], "c"),
        ([-3], "a"),
        ([1, 1], "bb"),  # one output per occurrence, each with its own name
        ((2, 0), "ca"),
        ([np.int64(2)], "c"),
    ],
    ids=["none", "empty", "reorder", "last", "first-from-end", "repeat", "tuple", "numpy-int"],
)
def test_listed_inputs_pass_in_list_order(columns, rows, selected, picked):
    inputs, X = columns
    inputs = {k: v[:rows] for k, v in inputs.items()}
    selector = NumpyColumnSelector(selected).fit(X)
    model = onnx_chain.convert(selector, initial_types(inputs))
    assert onnx_chain.op_types(model) == ["Identity"] * len(picked)
    names = [o.name for o in model.graph.output]
    assert len(set(names)) == len(names)
    assert [n[len(fridlo.PREFIX)] for n in names] == list(picked)
    got = onnx_chain.run(model, inputs)
    np.testing.assert_array_equal(np.hstack(got), np.hstack([inputs[k] for k in picked]))
    # one-column inputs select like the columns of the joined array
    np.testing.assert_array_equal(np.hstack(got), selector.transform(X[:rows]))


def test_one_input_keeps_its_type_and_width(iris, dtype):
    X = iris.astype(dtype)
    model = onnx_chain.convert(NumpyColumnSelector().fit(X), [("X", onnx_chain.tensor_type(dtype)([None, 4]))])
    (declared,) = onnx_chain.declared_outputs(model)
    assert declared == (model.graph.input[0].type.tensor_type.elem_type, [None, 4])
    (got,) = onnx_chain.run(model, X)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, X)


@pytest.mark.parametrize(
    "selected, error",
    [([3], IndexError), ([-4], IndexError), ([0, 3], IndexError), (["a"], TypeError), ([1.0], TypeError)],
    ids=["above", "below", "second-entry", "text", "float"],
)
def test_an_entry_that_names_no_input_fails_the_conversion(columns, selected, error):
    inputs, X = columns
    with pytest.raises(error):
        onnx_chain.convert(NumpyColumnSelector(selected).fit(X), initial_types(inputs))
