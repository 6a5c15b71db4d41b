"""Serving inputs that the Python transform refuses, through exported models: the
run fails with the transform's own message, the process lives and the next run
on the same session is right; inputs the transform takes give its outputs."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from onnx import TensorProto, helper
from onnxruntime.capi.onnxruntime_pybind11_state import Fail
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, StringTensorType

import fenrix_libs.onnx_converters.transformers.date_time.pendrox  # noqa: F401  (registers the hooks)
from fenrix_libs.onnx_converters.transformers.exportable import quessel  # noqa: F401
from fenrix_libs.transformers.date_time.pendrox import DateTransformer
from fenrix_libs.transformers.exportable import NumpyPermuteArray


def agrees_with_python(run, transform, batch, good_batch):
    """The exported run fails as `transform` raises (its message), or gives its output; then a good batch runs."""
    try:
        expected = transform(batch.copy())
    except Exception as e:  # the transform's own refusal
        with pytest.raises(Fail, match=re.escape(str(e))):
            run(batch)
    else:
        np.testing.assert_allclose(np.hstack(run(batch)), np.asarray(expected, np.float64), rtol=1e-6)
    np.testing.assert_allclose(np.hstack(run(good_batch)), np.asarray(transform(good_batch.copy()), np.float64),
                               rtol=1e-6)


@pytest.fixture(scope="module")
def date_model():
    """A fitted date transformer, its training table and a session of its export."""
    import onnx_chain

    stamps = pd.date_range("2019-01-01", periods=40, freq="37h").strftime("%Y-%m-%d %H:%M:%S")
    X = np.column_stack([np.linspace(0, 1, 40), stamps.to_numpy()]).astype(object)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = DateTransformer(options=["Year", "Month", "Hour"], column_headers_list=["a", "d"]).fit(X)
    model = onnx_chain.convert(t, [("a", DoubleTensorType([None, 1])), ("d", StringTensorType([None, 1]))])
    return t, X, onnx_chain.session(model, quiet=True)


SERVING_DATES = ["NULL", "N/A", "-", "?", "None", "", " ", "nan", " 2020-01-05 10:11:12", "2020-01-05 10:11:12 ",
                 "2020-02-30 10:00:00", "2300-01-01 00:00:00", "2020-01-05"]


@pytest.mark.parametrize("row", [0, 2], ids=["first-row", "later-row"])
@pytest.mark.parametrize("value", SERVING_DATES)
def test_serving_dates_through_an_exported_date_transformer(value, row, date_model):
    t, X, sess = date_model

    def run(Z):  # under the names the caller declared
        return sess.run(None, {"a": Z[:, [0]].astype(np.float64), "d": Z[:, [1]]})

    batch = X[:3].copy()
    batch[row, 1] = value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if value == "None":
            # onnxruntime feeds a None cell as this text: the graph reads it as the missing
            # date the transform makes of None, where the transform refuses the text itself
            missing = batch.copy()
            missing[row, 1] = None
            np.testing.assert_allclose(np.hstack(run(batch)), np.asarray(t.transform(missing), np.float64),
                                       rtol=1e-6)
            return
        agrees_with_python(run, t.transform, batch, X[5:9])


@pytest.mark.parametrize("rows", [1, 0], ids=["one-row", "no-rows"])
def test_serving_a_batch_of_one_row_or_none(rows, date_model):
    t, X, sess = date_model
    outs = sess.run(None, {"a": X[:rows, [0]].astype(np.float64), "d": X[:rows, [1]]})
    assert [o.shape for o in outs] == [(rows, 1)] * 4
    expected = t.transform(X[:rows].copy())
    np.testing.assert_array_equal(np.hstack(outs), np.asarray(expected, np.float64).reshape(rows, 4))


def test_serving_dates_that_fail_are_most_of_them(date_model):
    # the table above exercises failing runs, not only equal outputs: all but the two texts
    # pandas reads as missing fail, and the year-2300 date where pandas refuses it (pandas 2;
    # pandas 3 reads it, and the model asks for its fields only)
    t, X, _ = date_model
    failing = set()
    for value in SERVING_DATES:
        batch = X[:3].copy()
        batch[1, 1] = value
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t.transform(batch)
        except Exception:
            failing.add(value)
    far = "2300-01-01 00:00:00"
    try:
        pd.to_datetime(np.array([far], dtype=object))
        read = {far}
    except pd.errors.OutOfBoundsDatetime:
        read = set()
    assert failing == set(SERVING_DATES) - {"", "nan"} - read


@pytest.mark.parametrize("rows", [3, 4, 5, 0], ids=["fewer-rows", "fitted-rows", "more-rows", "no-rows"])
def test_row_permutation_fed_another_row_count(rows, chain):
    step = NumpyPermuteArray([3, 1, 0, 2], axis=1).fit(np.ones((4, 2), np.float32))
    sess = chain.session(chain.convert(step, [("X", FloatTensorType([None, 2]))]), quiet=True)
    X = np.arange(2 * rows, dtype=np.float32).reshape(rows, 2)
    agrees_with_python(lambda Z: sess.run(None, {"X": Z}), step.transform, X,
                       np.arange(8, dtype=np.float32).reshape(4, 2))


@pytest.mark.parametrize("elem, dtype", [(TensorProto.DOUBLE, np.float64), (TensorProto.FLOAT, np.float32)])
@pytest.mark.parametrize("keys", [[[6.0]], [[1.0], [np.nan]], [[5.0], [2.0], [0.0]]],
                         ids=["beyond-the-last", "nan", "within"])
def test_group_by_keys_through_a_mapping_node(keys, elem, dtype, chain):
    # the node as a group-by converter writes it: the table of keys and values as an initializer
    from fenrix_libs.onnx_converters import wistrel

    aggs = np.array([[1, 10, 0], [3, 30, 0], [5, 50, 0]], dtype)
    op_type = "CustomNGorGroupByMapping_float64" if dtype == np.float64 else "CustomNGorGroupByMapping_float32"
    node = helper.make_node(op_type, ["X", "aggs"], ["out"], domain="ai.onnx.contrib")
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("X", elem, [None, 1])],
                              [helper.make_tensor_value_info("out", elem, [None, 1])],
                              [helper.make_tensor("aggs", elem, aggs.shape, aggs.ravel())])
    model = helper.make_model(graph, ir_version=chain.IR_VERSION,
                              opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.contrib", 1)])
    sess = chain.session(model, quiet=True)
    agrees_with_python(lambda Z: sess.run(None, {"X": Z}), lambda Z: wistrel.op_ngor_fun_mapping(Z, aggs),
                       np.array(keys, dtype), np.array([[2], [3]], dtype))
