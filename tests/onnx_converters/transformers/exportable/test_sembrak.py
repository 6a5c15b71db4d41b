"""NumpyReplaceUnknownValues to ONNX: the inputs joined as float, then a
"ReplaceFloatValues" node over a padded table of known values."""
import numpy as np
import pytest
from onnx import TensorProto

from fenrix_libs.onnx_converters.transformers.exportable import sembrak  # noqa: F401  (registers the hooks)
from fenrix_libs.transformers.exportable import NumpyReplaceUnknownValues
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


@pytest.fixture
def measures(iris, dtype):
    """Three iris measurements rounded to whole numbers, so that known values match exactly."""
    return np.round(iris[:, :3]).astype(dtype)


@pytest.mark.parametrize(
    "known, table",
    [
        ([[5, 6], [3], [1, 4, 5]], [[5, 6, 6], [3, 3, 3], [1, 4, 5]]),  # each short row repeats its last value
        ([[5, 6, 7], [2, 3, 4], [1, 4, 5]], [[5, 6, 7], [2, 3, 4], [1, 4, 5]]),
        ([1.0, 3.0, 5.0], [1.0, 3.0, 5.0]),  # one flat list for every column
    ],
    ids=["ragged", "equal-rows", "flat"],
)
def test_unknown_values_are_replaced_as_in_python(measures, rows, known, table):
    step = NumpyReplaceUnknownValues(known, filling_values=-1).fit(measures)
    model = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(measures.dtype)([None, 3]))])
    assert onnx_chain.declared_outputs(model) == [(TensorProto.FLOAT, [None, 3])]
    if measures.dtype == np.float32:
        assert onnx_chain.op_types(model)[-1] == "ReplaceFloatValues"
        np.testing.assert_array_equal(onnx_chain.initializer(model, "known_values_list"), np.array(table, np.float32))
        assert onnx_chain.node_attributes(model, "ReplaceFloatValues") == {"invert_flag": "True",
                                                                           "filling_values": -1.0}
    else:  # compared as doubles, in standard nodes
        assert onnx_chain.op_types(model)[-1] == "Where" and "ReplaceFloatValues" not in onnx_chain.op_types(model)
        np.testing.assert_array_equal(onnx_chain.initializer(model, "known_values_list"), np.array(table, np.float64))
    assert step.filling_values == -1.0 and isinstance(step.filling_values, float)
    X = measures[:rows] if rows else measures
    (got,) = onnx_chain.run(model, X)
    expected = step.transform(X)
    if rows is None:  # the data holds known and unknown values
        assert (expected == -1).any() and (expected != -1).any()
    np.testing.assert_array_equal(got, expected.astype(np.float32))


def test_nan_among_the_known_values_keeps_nan(iris, dtype):
    X = np.round(iris[:, :2]).astype(dtype)
    X[::4, 0] = np.nan
    step = NumpyReplaceUnknownValues([[5.0, np.nan], [3.0]], filling_values=np.nan).fit(X)
    (got,) = onnx_chain.run(step, X)
    np.testing.assert_array_equal(got, step.transform(X))
    assert np.isnan(got[::4, 0]).all()


@pytest.mark.parametrize("known", [[], None], ids=["empty", "none"])
def test_without_known_values_the_inputs_pass(measures, known):
    step = NumpyReplaceUnknownValues(known, filling_values=0).fit(measures)
    model = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(measures.dtype)([None, 3]))])
    assert "ReplaceFloatValues" not in onnx_chain.op_types(model)
    assert not model.graph.initializer
    assert step.filling_values == 0.0 and isinstance(step.filling_values, float)
    (got,) = onnx_chain.run(model, measures)
    np.testing.assert_array_equal(got, measures.astype(np.float32))


@pytest.mark.parametrize(
    "filling, after",
    [(True, 1.0), (2.5, 2.5), (np.int64(3), np.int64(3))],
    ids=["true", "float", "numpy-int"],
)
def test_only_a_host_int_filling_value_is_rewritten(measures, filling, after):
    step = NumpyReplaceUnknownValues([1.0], filling_values=filling).fit(measures)
    first = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(measures.dtype)([None, 3]))])
    assert type(step.filling_values) is type(after) and step.filling_values == after
    second = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(measures.dtype)([None, 3]))])
    assert first.SerializeToString() == second.SerializeToString()


def test_an_empty_row_of_known_values_fails_the_conversion(measures):
    step = NumpyReplaceUnknownValues([[1, 2], []]).fit(measures)
    with pytest.raises(IndexError):
        onnx_chain.convert(step, [("X", onnx_chain.tensor_type(measures.dtype)([None, 3]))])


def test_float_and_int64_inputs_are_joined_as_float(iris):
    left, right = np.round(iris[:, :2]).astype(np.float32), np.round(iris[:, 2:]).astype(np.int64)
    known = [[5, 6], [3], [1, 4, 5], [0, 1]]
    step = NumpyReplaceUnknownValues(known, filling_values=-1.0).fit(iris)
    model = onnx_chain.convert(step, [("left", onnx_chain.tensor_type(np.float32)([None, 2])),
                                      ("right", onnx_chain.tensor_type(np.int64)([None, 2]))])
    assert onnx_chain.declared_outputs(model) == [(TensorProto.FLOAT, [None, 4])]
    (got,) = onnx_chain.run(model, {"left": left, "right": right})
    expected = step.transform(np.hstack([left, right.astype(np.float32)]))
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("filling", [np.int64(-1), np.int32(-1), np.bool_(True)], ids=["int64", "int32", "bool"])
def test_a_numpy_integer_filling_value_runs(measures, filling):
    """The kernel takes a float attribute: a numpy integer, left as it is on the
    fitted object, still reaches the node as a float."""
    step = NumpyReplaceUnknownValues([[5, 6], [3], [1, 4, 5]], filling_values=filling).fit(measures)
    model = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(measures.dtype)([None, 3]))])
    assert step.filling_values is filling
    if measures.dtype == np.float32:
        assert onnx_chain.node_attributes(model, "ReplaceFloatValues")["filling_values"] == float(filling)
    else:
        assert onnx_chain.initializer(model, "filling_values") == float(filling)
    (got,) = onnx_chain.run(model, measures)
    np.testing.assert_array_equal(got, step.transform(measures).astype(np.float32))


# A double that is no known value but rounds to one in float: the transform
# compares doubles and replaces it.
NEAR_KNOWN = [
    pytest.param([0.1, 0.3], [[0.1], [0.3], [0.1 + 0.2]], id="sum-of-tenths"),
    pytest.param([1.0], [[1.0], [1 + 1e-12], [np.nextafter(1.0, 0.0)]], id="next-to-one"),
    pytest.param([0.0], [[0.0], [5e-324], [-5e-324]], id="subnormal"),
    pytest.param([[0.1, 0.3], [2.0, np.nan]], [[0.1, np.nan], [0.1 + 0.2, 2.0], [np.nan, 2 + 1e-12]],
                 id="per-column-with-nan"),
    pytest.param([0.5, np.nan], [[0.5, np.nan], [0.5 + 1e-13, 0.5]], id="flat-with-nan"),
]


@pytest.mark.parametrize("known, X", NEAR_KNOWN)
@pytest.mark.parametrize("rows", [slice(None), slice(2, 3), slice(0, 0)], ids=["all-rows", "one-row", "no-rows"])
def test_a_double_input_is_compared_as_doubles(known, X, rows):
    """Non-regression: the doubles were cast to float before the comparison, so
    that 0.1 + 0.2 passed as the known 0.3 (0.30000001 where Python gives -1)."""
    X = np.array(X)[rows]
    step = NumpyReplaceUnknownValues(known, filling_values=-1).fit(X)
    model = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(np.float64)([None, X.shape[1]]))])
    (got,) = onnx_chain.run(model, X)
    expected = step.transform(X)
    assert got.dtype == np.float32 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected.astype(np.float32))
    if len(X) > 1:
        assert (expected == -1).any()


def test_float_and_double_inputs_are_compared_as_doubles():
    left = np.array([[0.5], [0.25], [0.75]], dtype=np.float32)
    right = np.array([[0.1 + 0.2], [0.3], [0.7]])
    step = NumpyReplaceUnknownValues([[0.25, 0.5], [0.3, 0.7]], filling_values=np.nan).fit(right)
    model = onnx_chain.convert(step, [("left", onnx_chain.tensor_type(np.float32)([None, 1])),
                                      ("right", onnx_chain.tensor_type(np.float64)([None, 1]))])
    assert onnx_chain.declared_outputs(model) == [(TensorProto.FLOAT, [None, 2])]
    (got,) = onnx_chain.run(model, {"left": left, "right": right})
    expected = step.transform(np.hstack([left.astype(np.float64), right]))
    np.testing.assert_array_equal(got, expected.astype(np.float32))
    assert got[0, 0] == 0.5 and np.isnan(got[2, 0]) and np.isnan(got[0, 1])


def test_a_table_of_fewer_columns_than_the_double_input_fails_the_conversion(measures):
    """The transform reads the known values of column j from row j of the table."""
    step = NumpyReplaceUnknownValues([[1.0], [2.0]], filling_values=-1).fit(measures)
    with pytest.raises(IndexError, match="known values for 2 columns; its input has 3"):
        onnx_chain.convert(step, [("X", onnx_chain.tensor_type(np.float64)([None, 3]))])
