"""A fitted DateTransformer converts to pass-through columns and one date-aggregation node."""
import numpy as np
import pandas as pd
import pytest
from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

import fenrix_libs.onnx_converters.transformers.date_time.pendrox  # noqa: F401  (registers the hooks)
from fenrix_libs.transformers.date_time.pendrox import DateTransformer

N = 60


@pytest.fixture(scope="module")
def table():
    """Columns: a label, a timestamp text, a number, a second timestamp text."""
    first = pd.date_range("2019-01-01", periods=N, freq="37h")
    second = pd.date_range("2021-06-30 23:59:00", periods=N, freq="-5D")
    fmt = "%Y-%m-%d %H:%M:%S"
    return np.column_stack([
        np.array([f"s{i}" for i in range(N)], dtype=object),
        first.strftime(fmt).to_numpy().astype(object),
        np.linspace(-3, 7, N).astype(object),
        second.strftime(fmt).to_numpy().astype(object),
    ])


TYPES = [StringTensorType([None, 1]), StringTensorType([None, 1]), DoubleTensorType([None, 1]),
         StringTensorType([None, 1])]


def run(t, X, chain, names=("a", "d", "b", "e"), precision=(np.float64, DoubleTensorType)):
    dtype, tensor = precision
    types = [tensor([None, 1]) if i == 2 else TYPES[i] for i in range(len(names))]
    model = chain.convert(t, list(zip(names, types)))
    sess = chain.session(model)
    feed = [X[:, [i]] if i != 2 else X[:, [i]].astype(dtype) for i in range(len(names))]
    outs = sess.run(None, dict(zip([i.name for i in sess.get_inputs()], feed)))
    return model, outs


@pytest.mark.parametrize("delete", [True, False], ids=["delete-sources", "keep-sources"])
@pytest.mark.parametrize("float32", [True, False], ids=["float32", "float64"])
def test_graph_matches_transform(delete, float32, table, chain, same_columns, precision):
    t = DateTransformer(options=["Month", "Year", "Hour", "FloatTimestamp"], column_headers_list=list("adbe"),
                        delete_source_columns=delete, float32_processing_flag=float32).fit(table)
    assert t.date_column_indices == [1, 3]
    model, outs = run(t, table, chain, precision=precision)
    expected = t.transform(table)
    same_columns(outs, expected, rtol=1e-6 if precision[0] == np.float32 else 0)
    names = [o.name for o in model.graph.output]
    assert outs[names.index("b")].dtype == precision[0]  # the kept number keeps its element type
    kept = ["a", "b"] if delete else ["a", "d", "b", "e"]
    assert names[:len(kept)] == kept
    # options outer in their fixed order, date columns inner
    assert names[len(kept):] == [f"NewDateFeature_{k}_{o}({c})" for k, (o, c) in enumerate(
        (o, c) for o in ["FloatTimestamp", "Year", "Month", "Hour"] for c in "de")]
    node = next(n for n in model.graph.node if n.op_type == "ApplyDateAggregations")
    assert node.domain == "ai.onnx.contrib"
    attrs = {a.name: a.s for a in node.attribute}
    assert attrs == {"one_timestamp_type_flag": b"True", "float32_processing_flag": b"True" if float32 else b""}


def test_all_options(table, chain, same_columns):
    t = DateTransformer(options=["all"], column_headers_list=list("adbe")).fit(table)
    _, outs = run(t, table, chain)
    assert len(outs) == 2 + 2 * 10
    same_columns(outs, t.transform(table))


def test_without_headers_the_input_names_are_used(table, chain, same_columns):
    t = DateTransformer(date_column_indices=[1], options=["Year"]).fit(table)
    model, outs = run(t, table, chain)
    assert [o.name for o in model.graph.output] == ["a", "b", "e", "NewDateFeature_0_Year(d)"]
    assert t.new_column_headers_list == ["a", "b", "e", "NewDateFeature_0_Year(d)"]
    assert t.columns_added_flag is False
    same_columns(outs, t.transform(table))


def test_inactive_transformer_copies_its_inputs(table, chain, same_columns):
    t = DateTransformer(activate_flag=False, options=["Year"]).fit(table)
    model, outs = run(t, table, chain)
    assert [n.op_type for n in model.graph.node] == ["Identity"] * 4
    same_columns(outs, table)
    assert not hasattr(t, "new_column_headers_list") and not hasattr(t, "columns_added_flag")


def test_no_date_column_gives_pass_through(table, chain, same_columns):
    t = DateTransformer(date_column_indices=[], options=["Year"], column_headers_list=list("adbe")).fit(table)
    model, outs = run(t, table, chain)
    assert {n.op_type for n in model.graph.node} == {"Identity"}
    same_columns(outs, table)
    assert t.columns_added_flag is False


def test_headers_grow_and_the_selector_decides(table, chain, same_columns):
    # one date column deleted, two options added: four headers against the three given
    X = table[:, :3]
    t = DateTransformer(date_column_indices=[1], options=["Year", "Month"], column_headers_list=list("adb")).fit(X)
    model, outs = run(t, X, chain, names=("a", "d", "b"))
    assert t.new_column_headers_list == ["a", "b", "NewDateFeature_0_Year(d)", "NewDateFeature_1_Month(d)"]
    assert t.columns_added_flag is True
    same_columns(outs, t.transform(X))
    # a selector that keeps as many columns as headers were given
    t.fendrel.columns_indices_list = [0, 1, 2]
    model, outs = run(t, X, chain, names=("a", "d", "b"))
    assert t.new_column_headers_list is t.column_headers_list and t.columns_added_flag is False
    assert [o.name for o in model.graph.output] == ["a", "b", "NewDateFeature_0_Year(d)"]
    same_columns(outs, t.transform(X))


def test_selector_leaving_out_a_kept_column(table, chain, same_columns):
    X = table[:, :3]
    t = DateTransformer(date_column_indices=[1], options=["Year", "Month"], column_headers_list=list("adb")).fit(X)
    t.fendrel.columns_indices_list = [1, 2, 3]
    model, outs = run(t, X, chain, names=("a", "d", "b"))
    # the kept input at position 0 has no output; the others still get theirs
    assert [o.name for o in model.graph.output] == ["b", "NewDateFeature_0_Year(d)", "NewDateFeature_1_Month(d)"]
    same_columns(outs, t.transform(X))


def test_missing_date_text_gives_nan(table, chain, same_columns):
    X = table.copy()
    X[5, 1] = ""
    t = DateTransformer(date_column_indices=[1], options=["DayOfWeek"], column_headers_list=list("adbe")).fit(X)
    _, outs = run(t, X, chain)
    assert np.isnan(outs[-1][5, 0]) and not np.isnan(outs[-1][4, 0])
    same_columns(outs, t.transform(X))


def test_date_columns_listed_out_of_order(table, chain, same_columns):
    # the node takes the date inputs in the order of date_column_indices, as its headers do
    t = DateTransformer(date_column_indices=[3, 1], options=["Year", "Month"], column_headers_list=list("adbe")).fit(table)
    model, outs = run(t, table, chain)
    assert [o.name for o in model.graph.output][2:] == [
        "NewDateFeature_0_Year(e)", "NewDateFeature_1_Year(d)", "NewDateFeature_2_Month(e)", "NewDateFeature_3_Month(d)"]
    same_columns(outs, t.transform(table))


@pytest.mark.parametrize("indices, options, delete", [
    # (the date aggregation reads a position from the end against its growing header list: one option here)
    pytest.param([-1], ["Year"], False, id="from-the-end"),
    pytest.param([np.int64(-3)], ["Hour"], False, id="numpy-from-the-end"),
    pytest.param([np.int64(3), np.int32(1)], ["Year", "Hour"], True, id="numpy-integers"),
    pytest.param([np.int64(1)], ["Month", "Hour"], False, id="numpy-integer-kept-source"),
])
def test_positions_are_read_as_the_host_indexes(indices, options, delete, table, chain, same_columns):
    t = DateTransformer(date_column_indices=indices, options=options, column_headers_list=list("adbe"),
                        delete_source_columns=delete).fit(table)
    model, outs = run(t, table, chain)
    assert [n.op_type for n in model.graph.node].count("ApplyDateAggregations") == 1
    same_columns(outs, t.transform(table))


def test_a_date_column_declared_as_numbers_fails_clearly(table, chain):
    t = DateTransformer(date_column_indices=[1], options=["Year"]).fit(table)
    types = [("a", TYPES[0]), ("d", DoubleTensorType([None, 1])), ("b", TYPES[2]), ("e", TYPES[3])]
    with pytest.raises(RuntimeError, match=r"^DateTransformer reads its date columns as texts: input 'd' is declared "):
        chain.convert(t, types)


def test_refit_detects_the_date_columns_of_the_new_data():
    """A second fit on other data finds its date columns instead of keeping the first fit's."""
    first = np.array([["2020-01-05", 1.0], ["2021-03-07", 2.0]], dtype=object)
    second = np.array([[1.0, "2020-01-05"], [2.0, "2021-03-07"]], dtype=object)
    t = DateTransformer(options=["Year"])
    t.fit(first)
    assert t.date_column_indices == [0]
    t.fit(second)
    assert t.date_column_indices == [1]
    assert t.transform(second)[:, -1].tolist() == [2020, 2021]


@pytest.mark.filterwarnings("ignore:In a future version of pandas, parsing datetimes with mixed time zones")
def test_local_times_with_two_utc_offsets(chain, same_columns):
    """nycflights13's time_hour: local times written with -05:00 or -04:00 across a change of summer time."""
    stamps = pd.date_range("2013-03-09 22:00", periods=8, freq="75min", tz="America/New_York").append(
        pd.date_range("2013-11-02 23:00", periods=8, freq="40min", tz="America/New_York"))
    texts = np.array([t.isoformat(sep=" ") for t in stamps], dtype=object)
    X = np.column_stack([np.arange(len(texts)).astype(float).astype(object), texts])
    t = DateTransformer(options=["all"], column_headers_list=["n", "time_hour"]).fit(X)
    expected = t.transform(X)
    assert t.date_column_indices == [1]
    model = chain.convert(t, [("n", DoubleTensorType([None, 1])), ("time_hour", StringTensorType([None, 1]))])
    sess = chain.session(model)
    outs = sess.run(None, dict(zip([i.name for i in sess.get_inputs()], [X[:, [0]].astype(float), X[:, [1]]])))
    same_columns(outs, expected)
    hours = expected[:, 1 + 7]  # after n: FloatTimestamp, Year, Month, Week, DayOfYear, DayOfMonth, DayOfWeek
    assert hours.tolist()[:5] == [22, 23, 0, 1, 4]  # 01:45 EST and 75 minutes later: 04:00 EDT
