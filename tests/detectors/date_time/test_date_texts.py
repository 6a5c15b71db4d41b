"""Whether texts are dates, asked wherever the package asks it, has pandas 2's
answer on every pandas release the ranges admit.

pandas 3 parses texts to microseconds, which reach the year 1: team labels,
month names, ranges, ordinals and month/day texts parse there to dates of the
year 1, and dates before 1677 and after 2262 parse as they stand. pandas 2
parses texts to nanoseconds and refuses all of these (OutOfBoundsDatetime), so
they are no dates; the date parts would fail on them. The suite runs under both
majors: each row below has one answer on both."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.detectors.date_time.olvane import DateDatasetDetector
from fenrix_libs.morvane.transforms.velquist import StringLabeler
from fenrix_libs.transformers.brellik import SmallDataTextDetector
from fenrix_libs.utils import drumlet, moskin

pytestmark = pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning",
                                        "ignore:In a future version of pandas, parsing datetimes with mixed")

PANDAS_MAJOR = int(pd.__version__.split(".")[0])

# name: (ten distinct texts, whether they are dates)
TEXTS = {
    "team labels": ([f"T{i}" for i in range(1, 11)], False),
    "month names": (["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct"], False),
    "ranges": (["2-10", "11-20", "3-9", "1-5", "6-12", "4-8", "7-11", "5-10", "8-12", "9-11"], False),
    "ordinals": (["1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th", "10th"], False),
    "month/day": ([f"8/{d}" for d in range(20, 30)], False),
    "before 1677": ([f"1500-01-{d:02d}" for d in range(1, 11)], False),
    "after 2262": ([f"2300-01-{d:02d}" for d in range(1, 11)], False),
    "before 1677, two offsets": ([f"1500-{m:02d}-01T00:00+0{1 + (m > 3)}:00" for m in range(1, 11)], False),
    "dates": ([f"2020-0{m}-1{d}" for m in (1, 3) for d in range(5)], True),
    "date-times": ([f"2021-03-04 1{h}:30:00" for h in range(10)], True),
    "dates at the ends of nanoseconds": ([f"1677-09-2{d}" for d in range(2, 7)] +
                                         [f"2262-04-0{d}" for d in range(1, 6)], True),
    "dates with a gap": ([f"2020-01-1{d}" for d in range(9)] + [None], True),
    "date-times, two offsets": ([f"2020-{m:02d}-01T00:00+0{1 + (m > 3)}:00" for m in range(1, 11)], True),
}


def texts(name, n=10):
    values, _ = TEXTS[name]
    return np.array([np.nan if v is None else v for v in values[:n]], dtype=object)


def labelled_dates(column):
    X = np.column_stack([column, np.arange(len(column))])
    fitted = StringLabeler().fit(X, None, col_names=["when", "n"], col_dtypes=["object", "int64"])
    return fitted.string_datetime_feats_ == [0]


def detected(X):
    d = DateDatasetDetector(X)
    d.detect()
    return d.date_columns_indices == [0]


# entry point: the answer it gives for one column of texts
ENTRY_POINTS = {
    "DateDatasetDetector": lambda c: detected(c.reshape(-1, 1)),
    "DateDatasetDetector on a frame": lambda c: detected(pd.DataFrame({"when": pd.Series(c, dtype="string")})),
    "is_string_in_datetime_format": lambda c: drumlet.is_string_in_datetime_format(pd.Series(c)),
    "is_string_in_datetime_format of a string Series": lambda c: drumlet.is_string_in_datetime_format(
        pd.Series(c, dtype="string")),
    "FCplus.is_column_string_in_datetime_format": lambda c: moskin.FCplus.is_column_string_in_datetime_format(c),
    "numpy_whatis' datetime_column_flag": lambda c: moskin.numpy_whatis(
        c, None, return_stats_flag=True)[2]["datetime_column_flag"],
    "StringLabeler": labelled_dates,
    "numpy_is_column_datetime": moskin.numpy_is_column_datetime,
    "FCplus.is_column_datetime": moskin.FCplus.is_column_datetime,
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("name", TEXTS)
def test_texts_are_dates_as_pandas_2_reads_them(name, entry):
    for n in (2, 10):
        assert ENTRY_POINTS[entry](texts(name, n)) is TEXTS[name][1]


@pytest.mark.parametrize("name", TEXTS)
def test_the_text_detector_leaves_out_date_columns_only(name):
    """A column of single words, each of ten repeated four times, is a sentence
    column of at least one word unless the date detector finds dates in its first ten rows."""
    column = np.tile(texts(name), 4)
    if pd.isna(column).any():
        pytest.skip("a gap is no word")
    X = np.column_stack([column, np.arange(len(column)).astype(object)])
    found = SmallDataTextDetector().detect_sentence_type(X, 1).tolist()
    assert found == ([] if TEXTS[name][1] else [0])


@pytest.mark.parametrize("name", [n for n, (_, dates) in TEXTS.items() if not dates and "offsets" not in n])
def test_pandas_alone_answers_by_its_major(name):
    """What the rows above hold against: pandas 2 refuses these texts as beyond
    nanoseconds, pandas 3 parses them to dates nanoseconds cannot count."""
    if PANDAS_MAJOR < 3:
        with pytest.raises(pd.errors.OutOfBoundsDatetime):
            pd.to_datetime(texts(name))
    else:
        parsed = pd.to_datetime(texts(name))
        assert ((parsed < pd.Timestamp.min) | (parsed > pd.Timestamp.max)).all()


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_a_datetime64_column_beyond_nanoseconds_is_dates(unit):
    """pandas 2 keeps a datetime64 column's own unit too: dates before 1677 or
    after 2262 held so are dates on both majors."""
    column = np.array(["1500-01-01", "2300-06-30", "NaT"], dtype=f"datetime64[{unit}]")
    assert detected(column.reshape(-1, 1))
    assert drumlet.is_string_in_datetime_format(pd.Series(column)) is True
    assert moskin.FCplus.is_column_string_in_datetime_format(column) is True
    assert moskin.numpy_whatis(column, None, return_stats_flag=True)[2]["datetime_column_flag"] is True
    assert moskin.numpy_is_column_datetime(column) is True


def test_the_date_order_tests_of_such_texts():
    """The date-order tests parse as the date tests do: texts pandas 2 refuses are in no date order."""
    months = texts("month names")
    assert moskin.numpy_is_column_monotonic_increasing(months) is False
    assert moskin.numpy_is_column_monotonic_decreasing(months[::-1]) is False
    assert moskin.numpy_is_column_monotonic_increasing(texts("dates")) is True
