"""DateDatasetDetector: date columns found by a full parse and the type inference."""
import logging

import numpy as np
import pandas as pd
import pytest

import fenrix_libs.detectors.date_time.olvane as olvane
from fenrix_libs.detectors.date_time.olvane import DateDatasetDetector
from fenrix_libs.detectors.small_data_detector import SmallDataDetector
from fenrix_libs.utils.moskin import global_missing_values_reference_list


pytestmark = pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")


@pytest.fixture
def table():
    return np.array([
        ["2020-01-01", "apple", 1.5, "2021-03-04 10:00:00", "2020-01-01"],
        ["2020-02-15", "pear", 2.5, "2021-03-05 11:30:00", "?"],
        ["2020-03-31", "plum", 3.5, "2021-03-06 12:45:00", "2020-01-03"],
    ], dtype=object)


def test_finds_the_date_columns(table, fx_caplog):
    d = DateDatasetDetector(table)
    assert d.detect() is True
    assert d.get_date_columns_indices() == [0, 3]
    assert all(type(i) is int for i in d.date_columns_indices)
    np.testing.assert_array_equal(d.get_date_columns(), table[:, [0, 3]])
    assert [r.getMessage() for r in fx_caplog.records] == [
        "DateDatasetDetector: Starting detection of columns with date values",
        "DateDatasetDetector: Ending detection of columns with date values"]
    assert all(r.levelno == logging.DEBUG for r in fx_caplog.records)


@pytest.mark.parametrize("X", [
    np.arange(12.0).reshape(4, 3),
    np.array([[20200101, 20200102], [20200103, 20200104]]),
    np.array([["2020-01-01", "x"], ["not a date", "y"]], dtype=object),  # one value fails the parse
    np.array([["2020-01-01"], ["?"]], dtype=object),                       # a marker too
], ids=["floats", "ints", "unparsable", "marker"])
def test_no_date_column(X):
    d = DateDatasetDetector(X)
    assert d.detect() is False
    assert d.date_columns_indices == []
    assert d.get_date_columns().shape == (X.shape[0], 0)


def test_datetime64_column_is_a_date_column():
    d = DateDatasetDetector(np.array(pd.to_datetime(["2020-01-01", "2020-01-02"])).reshape(-1, 1))
    assert d.detect() is True and d.date_columns_indices == [0]


def test_detect_accumulates():
    X = np.array([["a", "1", "2020-01-01"], ["b", "2", "2020-01-02"]], dtype=object)
    d = DateDatasetDetector(X)
    found = d.get_date_columns_indices()
    d.detect()
    d.detect()
    assert found == [2, 2] and found is d.get_date_columns_indices() and d.flag is True


def test_one_column_forms():
    col = np.array(["2020-01-01", "2020-05-06"], dtype=object)
    d2 = DateDatasetDetector(col.reshape(-1, 1))
    assert d2.num_columns == 1 and d2.detect() and d2.date_columns_indices == [0]
    d1 = DateDatasetDetector(col, column_headers_list=["when"])
    assert d1.get_date_columns() is None
    assert d1.detect() is True
    assert d1.get_date_columns() is col
    words = DateDatasetDetector(np.array(["x", "y"], dtype=object))
    assert words.column_headers_list == [0]
    assert words.detect() is False and words.get_date_columns() is None


def test_constructor_state(table):
    y = np.zeros(3)
    d = DateDatasetDetector(table, y)
    assert d.missing_values_reference_list is global_missing_values_reference_list
    assert d.column_headers_list == [0, 1, 2, 3, 4]
    assert d.X is table and d.y is y
    assert (d.flag, d.date_columns_indices, d.num_columns, d.num_rows) == (False, [], 5, 3)
    markers = ["n/a"]
    headers = list("abcde")
    d = DateDatasetDetector(X=table, column_headers_list=headers, missing_values_reference_list=markers)
    assert d.missing_values_reference_list is markers and d.column_headers_list is headers
    assert isinstance(d, SmallDataDetector)


@pytest.mark.parametrize("args, exc", [((), TypeError), ((1, 2, 3, 4, 5), TypeError), (([1, 2],), AttributeError)])
def test_bad_construction(args, exc):
    with pytest.raises(exc):
        DateDatasetDetector(*args)


def test_errors_reach_the_caller_and_keep_found_columns(table, monkeypatch):
    calls = []

    def failing(column, markers, return_stats_flag):
        calls.append(column)
        if len(calls) == 4:
            raise RuntimeError("boom")
        return [], "char_str", {"datetime_column_flag": True}

    monkeypatch.setattr(olvane, "numpy_whatis", failing)
    d = DateDatasetDetector(table)
    with pytest.raises(RuntimeError, match="boom"):
        d.detect()
    # the object floats of column 2 parse as nanoseconds, and the stub flags every column
    assert d.date_columns_indices == [0, 2] and d.flag is True


def test_type_inference_flag_is_needed(table, monkeypatch):
    monkeypatch.setattr(olvane, "numpy_whatis", lambda c, m, return_stats_flag: ([], "char_str", {"datetime_column_flag": False}))
    assert DateDatasetDetector(table).detect() is False


def test_documentation_and_annotations():
    assert DateDatasetDetector.__doc__.startswith("DateDatasetDetector class for detecting columns with date.")
    assert DateDatasetDetector.detect.__annotations__ == {"return": "bool"}
    assert DateDatasetDetector.get_date_columns_indices.__annotations__ == {"return": "List[int]"}
    assert DateDatasetDetector.__init__.__annotations__ == {"X": "np.ndarray", "y": "np.ndarray"}


@pytest.mark.parametrize("count, found", [(np.int64(2), [0]), (2.0, TypeError), ("2", TypeError)])
def test_column_count_reassigned(table, count, found):
    # detect walks range(num_columns): an integer-like count works, anything else is the host's error
    d = DateDatasetDetector(table)
    d.num_columns = count
    if found is TypeError:
        with pytest.raises(TypeError):
            d.detect()
    else:
        assert d.detect() is True and d.date_columns_indices == found


# ---------------------------------------------------------------- pandas objects and string dtypes

DATES = ["2020-01-01", "2020-02-15", "2020-03-31"]
UNITS = ["s", "ms", "us", "ns"]

# what a frame's column gives (df[col], df[col].array), read as the array it holds
DATE_FORMS = {
    "named-series": lambda: pd.Series(DATES, name="when"),
    "unnamed-series": lambda: pd.Series(DATES),
    "str-series": lambda: pd.Series(DATES, dtype="str"),
    "string-series": lambda: pd.Series(DATES, dtype="string"),
    "index": lambda: pd.Index(DATES),
    "numpy-U": lambda: np.array(DATES),
    **{f"series-{u}": (lambda u=u: pd.Series(pd.to_datetime(DATES).as_unit(u), name="when")) for u in UNITS},
    **{f"DatetimeArray-{u}": (lambda u=u: pd.to_datetime(DATES).as_unit(u).array) for u in UNITS},
    "series-utc": lambda: pd.Series(pd.to_datetime(DATES).as_unit("us").tz_localize("UTC"), name="when"),
}


@pytest.mark.parametrize("form", DATE_FORMS)
def test_pandas_columns_are_read_as_their_arrays(form):
    X = DATE_FORMS[form]()
    d = DateDatasetDetector(X)
    assert d.detect() is True and d.date_columns_indices == [0]
    assert d.get_date_columns() is X


@pytest.mark.parametrize("make", [
    lambda: pd.Series(["red", "green", "blue"], name="colour"),
    lambda: pd.Series(["red", "green", "blue"], dtype="str"),
    lambda: pd.Series([1.5, 2.5, 3.5], name="x"),
    lambda: pd.Series(["2020-01-01", "?", "2020-01-03"], name="when"),
], ids=["words", "str-words", "floats", "marker"])
def test_pandas_columns_without_dates(make):
    d = DateDatasetDetector(make())
    assert d.detect() is False and d.date_columns_indices == [] and d.get_date_columns() is None


def test_frame_is_read_column_by_column():
    frame = pd.DataFrame({
        "when": pd.Series(DATES, dtype="str"),
        "fruit": ["apple", "pear", "plum"],
        "stamp": pd.to_datetime(DATES).as_unit("s"),
        "x": [1.5, 2.5, 3.5],
        "utc": pd.to_datetime(DATES).as_unit("ms").tz_localize("UTC"),
    })
    d = DateDatasetDetector(frame)
    assert d.detect() is True and d.date_columns_indices == [0, 2, 4]
    got = d.get_date_columns()
    assert isinstance(got, np.ndarray) and got.shape == (3, 3)
    assert list(got[:, 0]) == DATES


@pytest.mark.parametrize("make", [
    lambda rows: np.array(rows),                                  # numpy's fixed-width texts
    lambda rows: np.array(rows, dtype=object),
    lambda rows: pd.DataFrame(rows, dtype="str").to_numpy(),      # what a frame of str columns gives
], ids=["numpy-U", "object", "from-str-frame"])
def test_text_tables_of_any_string_dtype(make):
    rows = [[day, word] for day, word in zip(DATES, ["apple", "pear", "plum"])]
    d = DateDatasetDetector(make(rows))
    assert d.detect() is True and d.date_columns_indices == [0]
