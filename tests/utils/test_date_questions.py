"""Whether a column parses as dates is a yes-or-no question: pandas' warning
that it could not infer one format (and parses value by value) is not passed
on, and the answer is the same with warnings turned into errors."""
import warnings

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.detectors.date_time.olvane import DateDatasetDetector
from fenrix_libs.utils import drumlet, moskin

TEXTS = ["red", "green", "blue"]                 # pandas warns, then fails
DATES = ["2021-01-01", "2021-02-03", "2021-03-05"]

QUESTIONS = {
    "drumlet.is_string_in_datetime_format": lambda v: drumlet.is_string_in_datetime_format(pd.Series(v, dtype=object)),
    "moskin.numpy_is_column_datetime": lambda v: moskin.numpy_is_column_datetime(np.array(v, dtype=object)),
    "FCplus.is_column_datetime": lambda v: moskin.FCplus.is_column_datetime(np.array(v, dtype=object)),
    "FCplus.is_column_string_in_datetime_format":
        lambda v: moskin.FCplus.is_column_string_in_datetime_format(pd.Series(v, dtype=object)),
    "moskin.numpy_is_column_monotonic_increasing":
        lambda v: moskin.numpy_is_column_monotonic_increasing(np.array(v, dtype=object)),
    "DateDatasetDetector": lambda v: bool(DateDatasetDetector(np.array([v], dtype=object).T, None).detect()),
}


@pytest.mark.parametrize("question", QUESTIONS)
@pytest.mark.parametrize("values, expected", [(TEXTS, False), (DATES, True)], ids=["texts", "dates"])
def test_no_format_warning_and_the_same_answer(question, values, expected):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert bool(QUESTIONS[question](values)) is expected
    assert [str(w.message) for w in seen] == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert bool(QUESTIONS[question](values)) is expected


# local times written with their UTC offsets across a change of summer time:
# pandas 2 parses them with a FutureWarning, pandas 3 refuses them
OFFSETS = ["2013-03-09 22:00:00-05:00", "2013-03-10 03:30:00-04:00", "2013-03-10 05:00:00-04:00"]


@pytest.mark.parametrize("question", QUESTIONS)
def test_texts_of_two_utc_offsets_are_dates_without_a_warning(question):
    test_no_format_warning_and_the_same_answer(question, OFFSETS, True)
