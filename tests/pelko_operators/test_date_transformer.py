"""The DateTransformer operator: frames become arrays before the real date transformer
sees them; the schema lists the date options."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.pelko import skelvo
from fenrix_libs.transformers.date_time.pendrox import DateTransformer

from .conftest import accepts, hyper

X = np.array([["2020-01-05", 1.0], ["2021-03-07", 2.0], ["2019-12-31", 3.0], ["2022-06-15", 4.0]], dtype=object)
FRAME = pd.DataFrame(X, columns=["when", "value"])
YEAR_MONTH = [[1.0, 2020, 1], [2.0, 2021, 3], [3.0, 2019, 12], [4.0, 2022, 6]]


@pytest.mark.parametrize("data", [X, FRAME], ids=["array", "frame"])
def test_date_parts_through_the_transformer(data):
    impl = skelvo._DateTransformerImpl(options=["Year", "Month"])
    assert impl.fit(data) is impl
    out = impl.transform(data)
    assert out.tolist() == YEAR_MONTH
    expected = DateTransformer(options=["Year", "Month"]).fit(X).transform(X)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    "y", [None, np.arange(4), pd.Series(np.arange(4)), pd.DataFrame({"t": np.arange(4)})],
    ids=["none", "array", "series", "frame"],
)
def test_frames_become_arrays_and_the_target_passes_as_it_came(y, record):
    calls = record(skelvo, "model_to_be_wrapped")  # looked up at each construction
    impl = skelvo._DateTransformerImpl(options=["Year"])
    if y is None:
        impl.fit(FRAME)
    else:
        impl.fit(FRAME, y)
    (_, (fit_X, fit_y), fit_kw) = calls[1]
    assert type(fit_X) is np.ndarray and fit_X.tolist() == X.tolist() and fit_y is y and fit_kw == {}
    impl.transform(X)
    assert calls[2][1][0] is X  # an array passes as that very object
    assert impl.transform(FRAME) is impl._wrapped_model.transform_returned


def test_impl_hands_only_the_given_hyperparameters_and_refuses_fit_parameters(record):
    calls = record(skelvo, "model_to_be_wrapped")
    impl = skelvo._DateTransformerImpl()
    assert calls[0] == ("init", (), {})
    assert impl._wrapped_model.delete_source_columns is True and impl._wrapped_model.options is None
    with pytest.raises(TypeError, match="sample_weight"):
        impl.fit(X, None, sample_weight=np.ones(4))
    with pytest.raises(TypeError, match="unexpected keyword argument 'when'"):
        skelvo._DateTransformerImpl(when=0)


def props():
    return hyper(skelvo.schema_with_metadata)["properties"]


@pytest.mark.parametrize(
    "name, value, ok",
    [
        ("options", None, True),
        ("options", ["all"], True),
        ("options", ["Year", "DayOfWeek", "Minute"], True),
        ("options", "Year", False),  # a single name outside a list
        ("options", ["Decade"], False),
        ("date_column_indices", [0, 2], True),
        ("date_column_indices", [0.5], True),  # described as floats, not integers
        ("date_column_indices", None, True),
        ("date_column_indices", 0, False),
        ("delete_source_columns", False, True),
        ("delete_source_columns", None, False),
        ("missing_values_reference_list", ["?", None], True),
        ("missing_values_reference_list", "?", False),
    ],
)
def test_hyperparameter_schemas(name, value, ok):
    assert accepts(props()[name], value) is ok


def test_schema_content():
    p = props()
    assert p["options"]["anyOf"][0]["items"]["enum"][0] == "all"
    assert p["options"]["anyOf"][0]["items"]["enum"][-1] == "Minute"
    assert len(p["options"]["anyOf"][0]["items"]["enum"]) == 15
    # the schema's own order, not the order the aggregation applies them in
    assert p["options"]["anyOf"][0]["items"]["enum"] == [
        "all", "Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "DayOfWeek",
        "DayOfMonth", "Hour", "DayOfYear", "Week", "Month", "Year", "Second", "Minute"]
    assert p["options"]["description"].endswith("\nDefault is None, in this case all the above options are applied")
    assert p["date_column_indices"]["anyOf"][0]["items"] == {"type": "number"}
    assert [p[n]["default"] for n in ("delete_source_columns", "float32_processing_flag")] == [True, True]
