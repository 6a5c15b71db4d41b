"""The dtype-, name- and format-based predicates."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils import drumlet as FC


@pytest.mark.parametrize(
    "values, dtype, name, expected",
    [
        ([1, 2], "int64", "start__dt", True),
        ([1, 2], "float64", "start__dt", False),
        ([1, 2], "int32", "start__dt", False),
        ([1, 2], "int64", "start__DT", False),       # the suffix test keeps case
        ([1, 2], "int64", "Update_Count", True),     # "date" inside a longer word
        ([1, 2], "int64", "TIMESTAMP", True),
        ([1, 2], "int64", "Epoch", True),
        ([1, 2], "int64", "amount", False),
        ([1, 2], "int64", None, False),              # the name text "None"
    ],
)
def test_is_epoch(values, dtype, name, expected):
    assert FC.is_epoch(pd.Series(values, dtype=dtype, name=name)) is expected


@pytest.mark.parametrize(
    "column, expected",
    [
        (pd.Series([1, 2]), False),
        (pd.Series(pd.to_datetime(["2020-01-01", "2021-02-03"])), True),
        (pd.Series(["2020-01-01", "2021-02-03"]), True),
        (pd.Series(["2020-01-01", "not a date"]), False),
        (pd.Series(pd.to_datetime(["2020-01-01"]).tz_localize("UTC")), False),
        (np.array(["2020-01-01", "2020-01-02"], dtype=object), True),
    ],
    ids=["int", "datetime", "date-texts", "one-bad-text", "zone-aware", "ndarray"],
)
def test_is_string_in_datetime_format(column, expected):
    assert FC.is_string_in_datetime_format(column) is expected


DATES = ["2020-01-01", "2021-02-03"]
UNITS = ["s", "ms", "us", "ns"]


@pytest.mark.parametrize(
    "make, expected",
    [
        # naive date-times count in any unit (pandas 3 parses to microseconds)
        *[(lambda u=u: pd.Series(pd.to_datetime(DATES).as_unit(u)), True) for u in UNITS],
        (lambda: np.array(DATES, dtype="datetime64[s]"), True),
        (lambda: np.array(DATES, dtype="datetime64[D]"), True),
        # zone-aware date-times and time differences are no date strings, whatever their unit
        *[(lambda u=u: pd.Series(pd.to_datetime(DATES).as_unit(u).tz_localize("UTC")), False) for u in UNITS],
        *[(lambda u=u: pd.Series(pd.to_timedelta([1, 2], unit="D").as_unit(u)), False) for u in UNITS],
    ],
    ids=[*[f"naive-{u}" for u in UNITS], "ndarray-s", "ndarray-D",
         *[f"utc-{u}" for u in UNITS], *[f"timedelta-{u}" for u in UNITS]],
)
def test_date_times_of_any_unit(make, expected):
    assert FC.is_string_in_datetime_format(make()) is expected


# every dtype that holds texts: pandas' "str" (pandas 3's default, object on pandas 2),
# its "string", object, numpy's fixed-width texts
TEXT_DTYPES = {
    "str": lambda v: pd.Series(v, dtype="str"),
    "string": lambda v: pd.Series(v, dtype="string"),
    "object": lambda v: pd.Series(v, dtype=object),
    "numpy-U": lambda v: np.array(v, dtype=str),
}


@pytest.mark.parametrize("text_dtype", TEXT_DTYPES)
@pytest.mark.parametrize(
    "values, expected",
    [(DATES, True), (["2020-01-01", "not a date"], False), (["red", "green"], False)],
    ids=["dates", "one-bad-text", "words"],
)
def test_texts_of_any_string_dtype(text_dtype, values, expected):
    assert FC.is_string_in_datetime_format(TEXT_DTYPES[text_dtype](values)) is expected


def test_texts_of_a_string_dtype_with_a_missing_value():
    # a missing text is a missing date in every string dtype
    for make in (lambda: pd.Series([DATES[0], None], dtype="str"),
                 lambda: pd.Series([DATES[0], None], dtype="string"),
                 lambda: pd.Series([DATES[0], None], dtype=object)):
        assert FC.is_string_in_datetime_format(make()) is True


def test_categories_are_no_texts():
    # a categorical column of date texts is judged by its dtype, as before, without a parse
    assert FC.is_string_in_datetime_format(pd.Series(DATES, dtype="category")) is False


@pytest.mark.parametrize(
    "predicate, name, values, expected",
    [
        (FC.is_latitude, "lat", [90.0, -90.0, 0.5], True),
        (FC.is_latitude, "my_latitude", [10.0, 20.0], True),
        (FC.is_latitude, "lat", [90.5] * 3, False),
        (FC.is_latitude, "lat", [np.nan] * 3, False),
        (FC.is_latitude, "sqrt(latitude)", [1.0, 2.0], False),   # only inside the parentheses
        (FC.is_latitude, "Lat", [1.0, 2.0], False),
        (FC.is_latitude, "None", [1.0], False),
        (FC.is_longitude, "long", [180.0, -180.0], True),
        (FC.is_longitude, "belongs", [1.0], True),               # "long" as a substring
        (FC.is_longitude, "lon", [1.0], False),
        (FC.is_longitude, "longitude", [180.5], False),
    ],
)
def test_location_predicates(predicate, name, values, expected):
    assert predicate(pd.Series(values, name=name)) is expected


def test_location_float_gate():
    ints = pd.Series([1, 2, 3], name="lat")
    assert FC.is_latitude(ints) is False
    assert FC.is_latitude(pd.Series([1.0, 2.0], dtype="float32", name="lat")) is True
    with pytest.raises(TypeError):  # the range test compares a text with a number
        FC.is_latitude(pd.Series([1.0, "x"] * 50, dtype=object, name="lat"))
    assert FC.is_latitude(pd.Series([1.0, 2.0], dtype=object, name="lat")) is True


def test_location_name_argument_replaces_the_column_name():
    column = pd.Series([1.0, 2.0], name="income")
    assert FC.is_latitude(column, name="lat") is True
    assert FC.is_latitude(pd.Series([1.0], name="lat"), name="") is False
    with pytest.raises(AttributeError):
        FC.is_latitude(column, name=5)


def test_location_errors_reach_the_caller():
    # the first value is read by position, as numpy reads an empty array's
    with pytest.raises(IndexError, match="index 0 is out of bounds for axis 0 with size 0"):
        FC.is_latitude(pd.Series([], dtype=float, name="lat"))


@pytest.mark.parametrize(
    "column, expected",
    [
        (pd.Series([-1, 2], name="distance_km"), True),
        (pd.Series([1.5], name="Distance"), False),
        (pd.Series([1.5], name="log(distance)"), False),
        (pd.Series(["a"], name="distance"), False),
    ],
)
def test_is_distance(column, expected):
    assert FC.is_distance(column) is expected


REFUSED = "refused"  # AttributeError: takes a pandas Series


@pytest.mark.parametrize(
    "call, column, expected",
    [
        # is_epoch reads the name of an int64 column only
        (FC.is_epoch, np.array([1, 2]), REFUSED),
        (FC.is_epoch, np.array([1.5, 2.5]), False),
        (FC.is_epoch, np.array([1, 2], dtype=np.int32), False),
        (FC.is_epoch, np.array(["a", "b"], dtype=object), False),
        # is_distance of a numeric column only
        (FC.is_distance, np.array([1, 2]), REFUSED),
        (FC.is_distance, np.array([1.5, 2.5], dtype=np.float32), REFUSED),
        (FC.is_distance, np.array([True, False]), False),
        (FC.is_distance, np.array(["a", "b"], dtype=object), False),
        (FC.is_distance, np.array(["2021-01-01"], dtype="datetime64[ns]"), False),
        # the location predicates read the name first: without `name`, the array's
        (FC.is_latitude, np.array([1, 2]), REFUSED),
        (FC.is_longitude, np.array(["a", "b"], dtype=object), REFUSED),
        # with `name`, the float gate and the name test answer before the sample is read
        (lambda x: FC.is_latitude(x, "lat"), np.array([1, 2]), False),
        (lambda x: FC.is_longitude(x, "long"), np.array(["a", "b"], dtype=object), False),
        (lambda x: FC.is_latitude(x, "income"), np.array([1.5, 2.5]), False),
        (lambda x: FC.is_latitude(x, "lat"), np.array([1.5, 2.5]), REFUSED),
        (lambda x: FC.is_longitude(x, "long"), np.array([1.5, 2.5], dtype=np.float32), REFUSED),
        (lambda x: FC.is_longitude(x, "long"), np.array([1.5, "x"], dtype=object), REFUSED),
    ],
    ids=["epoch-int64", "epoch-float64", "epoch-int32", "epoch-object",
         "distance-int64", "distance-float32", "distance-bool", "distance-object", "distance-datetime",
         "latitude-int", "longitude-object",
         "latitude-named-int", "longitude-named-object", "latitude-named-income", "latitude-named-float",
         "longitude-named-float32", "longitude-named-float-first"],
)
def test_a_numpy_array_is_refused_where_its_name_or_sample_is_read(call, column, expected):
    if expected is REFUSED:
        with pytest.raises(AttributeError, match=r"^is_\w+ takes a pandas Series .*a numpy array was given"):
            call(column)
    else:
        assert call(column) is expected
