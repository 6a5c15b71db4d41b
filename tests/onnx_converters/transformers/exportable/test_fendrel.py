"""ColumnSelector to ONNX: a Gather of listed columns, a selection of listed
inputs, or a pass-through."""
import numpy as np
import pytest
from onnx import TensorProto

from fenrix_libs.onnx_converters.transformers.exportable import fendrel
from fenrix_libs.transformers.exportable import ColumnSelector
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


@pytest.mark.parametrize(
    "indices, flag",
    [
        ([3, 0], True),
        ([0, 0, 2], True),  # a repeat is one more output column
        ([-1, 1], True),  # negatives count from the end
        ([2, 1], 1),  # a true flag that is not a boolean
    ],
    ids=["reorder", "repeat", "negative", "flag-one"],
)
def test_one_input_gathers_the_listed_columns(iris, dtype, rows, indices, flag):
    X = iris[:rows].astype(dtype)
    selector = ColumnSelector(indices, activate_flag=flag).fit(X)
    model = onnx_chain.convert(selector, [("X", onnx_chain.tensor_type(dtype)([None, 4]))])
    assert onnx_chain.op_types(model) == ["Gather"]
    np.testing.assert_array_equal(onnx_chain.initializer(model, "columns_indices"), indices)
    elem = TensorProto.FLOAT if dtype == np.float32 else TensorProto.DOUBLE
    assert onnx_chain.declared_outputs(model) == [(elem, [None, len(indices)])]
    (got,) = onnx_chain.run(model, X)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, selector.transform(X))


@pytest.mark.parametrize(
    "indices, flag, width",
    [
        ([1, 0], False, 4),
        ([], True, 4),
        (None, True, 4),
        ([0], True, 1),  # a single column is never gathered
    ],
    ids=["switched-off", "empty", "none", "one-column"],
)
def test_one_input_passes_through(iris, dtype, indices, flag, width):
    X = iris[:, :width].astype(dtype)
    selector = ColumnSelector(indices, activate_flag=flag).fit(X)
    model = onnx_chain.convert(selector, [("X", onnx_chain.tensor_type(dtype)([None, width]))])
    assert onnx_chain.op_types(model) == ["Identity"]
    (got,) = onnx_chain.run(model, X)
    np.testing.assert_array_equal(got, X)
    np.testing.assert_array_equal(selector.transform(X), X)


@pytest.mark.parametrize(
    "indices, flag, picked",
    [
        ([2, 0], True, "ca"),
        ([-1], True, "c"),
        ([-3], True, "a"),
        ([1, 1], True, "bb"),  # one output per occurrence
        ([2, 0], 1, "ca"),
        # every other case passes every input through
        ([-4], True, "abc"),
        ([0, 3], True, "abc"),
        ((2, 0), True, "abc"),  # only a list selects
        ([], True, "abc"),
        (None, True, "abc"),
        ([2, 0], False, "abc"),
    ],
    ids=["reorder", "last", "first-from-end", "repeat", "flag-one", "below-range", "above-range",
         "tuple", "empty", "none", "switched-off"],
)
def test_several_inputs_select_whole_inputs(columns, indices, flag, picked):
    inputs, X = columns
    selector = ColumnSelector(indices, activate_flag=flag).fit(X)
    model = onnx_chain.convert(selector, [(k, onnx_chain.tensor_type(v.dtype)([None, 1])) for k, v in inputs.items()])
    assert onnx_chain.op_types(model) == ["Identity"] * len(picked)
    names = [o.name for o in model.graph.output]
    assert [n[len(fendrel.PREFIX)] for n in names] == list(picked)
    assert all(n.startswith(fendrel.PREFIX) for n in names)
    got = onnx_chain.run(model, inputs)
    np.testing.assert_array_equal(np.hstack(got), np.hstack([inputs[k] for k in picked]))
    # one-column inputs select like the columns of the joined array
    np.testing.assert_array_equal(np.hstack(got), selector.transform(X))


def test_inputs_of_several_columns_pass_or_drop_whole(iris, dtype):
    X = iris.astype(dtype)
    inputs = {"left": X[:, :3], "right": X[:, 3:]}
    selector = ColumnSelector([1]).fit(X)
    model = onnx_chain.convert(selector, [(k, onnx_chain.tensor_type(dtype)([None, v.shape[1]]))
                                          for k, v in inputs.items()])
    (got,) = onnx_chain.run(model, inputs)
    np.testing.assert_array_equal(got, inputs["right"])


def test_an_entry_that_is_no_number_fails_the_range_test(columns):
    inputs, X = columns
    selector = ColumnSelector(["a"]).fit(X)
    with pytest.raises(TypeError):
        onnx_chain.convert(selector, [(k, onnx_chain.tensor_type(v.dtype)([None, 1])) for k, v in inputs.items()])


def test_an_input_of_unknown_width_is_gathered(iris, dtype):
    X = iris.astype(dtype)
    selector = ColumnSelector([3, 1]).fit(X)
    model = onnx_chain.convert(selector, [("X", onnx_chain.tensor_type(dtype)([None, None]))])
    assert onnx_chain.op_types(model) == ["Gather"]
    assert onnx_chain.declared_outputs(model)[0][1] == [None, 2]
    (got,) = onnx_chain.run(model, X)
    np.testing.assert_array_equal(got, selector.transform(X))
