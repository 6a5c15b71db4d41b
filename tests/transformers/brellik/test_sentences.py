"""SmallDataTextDetector.detect_sentence_type: sentence columns, date columns left out."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.transformers.brellik import SmallDataTextDetector


def table(first_date="2021-01-01 10:00"):
    """100 rows: two-word date-times, a review, single-word ids, numbers."""
    X = np.empty((100, 4), dtype=object)
    X[:, 0] = [f"2021-{1 + i % 12:02d}-{1 + i % 28:02d} {i % 24:02d}:00" for i in range(100)]
    X[0, 0] = first_date
    X[:, 1] = [f"the room {i} was clean and quiet" for i in range(100)]
    X[:, 2] = [f"id{i}" for i in range(100)]
    X[:, 3] = np.arange(100) / 3
    return X


def test_date_columns_are_never_sentences_and_draw_nothing():
    X = table()
    assert SmallDataTextDetector().detect_sentence_type(X, 2).tolist() == [1]
    # the date column takes no draw: the review is judged on the same sample as without it
    with_dates, without = SmallDataTextDetector(), SmallDataTextDetector()
    with_dates.detect_sentence_type(X, 2)
    without.detect_sentence_type(X[:, 1:], 2)
    assert with_dates.rng.integers(10**9) == without.rng.integers(10**9)


@pytest.mark.parametrize("form", [
    lambda X: X.astype(str),                                   # numpy's fixed-width texts
    lambda X: pd.DataFrame(X).astype("str").to_numpy(),       # a frame of pandas' str columns
    lambda X: pd.DataFrame(X).astype("string").to_numpy(),
], ids=["numpy-U", "str-frame", "string-frame"])
def test_date_texts_of_any_string_dtype_are_never_sentences(form):
    assert SmallDataTextDetector().detect_sentence_type(form(table()), 2).tolist() == [1]


def test_a_date_column_with_an_unparsable_head_is_examined():
    X = table(first_date="not a date")
    assert SmallDataTextDetector().detect_sentence_type(X, 2).tolist() == [0, 1]


@pytest.mark.parametrize("min_words, expected", [(2, [1]), (7, [1]), (8, [])])
def test_minimum_word_count(min_words, expected):
    out = SmallDataTextDetector().detect_sentence_type(table(), min_words)
    assert out.tolist() == expected and out.dtype.kind == "i"


def test_fit_keeps_text_columns_without_date_exclusion_or_minimum():
    d = SmallDataTextDetector().fit(table())
    assert d.text_columns.tolist() == [0, 1]
