"""SmallDataTextTransformer: feature blocks appended, recorded positions and new headers."""
import re

import numpy as np
import pytest

from fenrix_libs.transformers.brellik import SmallDataTextTransformer

HEADERS = ["id", "review", "age", "title", "score"]


class Blocks(SmallDataTextTransformer):
    """Feature blocks of fixed widths: block k of width w holds 10 * (k + 1) + j in column j."""

    def __init__(self, widths, text_columns, headers, drop_columns=False):
        super().__init__("word2vec")
        self.widths = widths
        self.text_columns = text_columns
        self.column_headers_list = headers
        self.drop_columns = drop_columns

    def generate_feature(self, index, column):
        rows = len(column)
        return np.tile(10.0 * (index + 1) + np.arange(self.widths[index]), (rows, 1))


@pytest.fixture
def X():
    return np.arange(15, dtype=float).reshape(3, 5)


def names(positions_and_sources):
    return [f"NewTextFeature_{x}_word2vec({src})_{x}" for x, src in positions_and_sources]


@pytest.mark.parametrize("drop, width, review, title, first_new", [
    (False, 10, [0, 1], [2, 3, 4], 0),
    (True, 8, [3, 4], [5, 6, 7], 3),
])
def test_blocks_positions_and_headers(X, drop, width, review, title, first_new):
    t = Blocks([2, 3], [1, 3], list(HEADERS), drop_columns=drop)
    out = t.transform(X)
    assert out.shape == (3, width)
    kept = [0, 2, 4] if drop else [0, 1, 2, 3, 4]
    np.testing.assert_array_equal(out[:, :len(kept)], X[:, kept])
    np.testing.assert_array_equal(out[0, len(kept):], [10, 11, 20, 21, 22])
    assert t.additional_columns == {
        "NewTextFeature_1_word2vec(review)": review,
        "NewTextFeature_3_word2vec(title)": title,
    }
    new = names([(x, "review") for x in review] + [(x, "title") for x in title])
    assert t.column_headers_list == HEADERS + new  # dropped text headers stay in the base's list
    assert new[0] == f"NewTextFeature_{first_new}_word2vec(review)_{first_new}"
    assert t.first_time is False


def test_second_call_same_result_headers_kept(X):
    t = Blocks([2, 3], np.array([1, 3]), list(HEADERS))
    first = t.transform(X)
    headers = t.column_headers_list
    np.testing.assert_array_equal(t.transform(X), first)
    assert t.column_headers_list is headers and len(headers) == 10


def test_no_text_columns(X):
    headers = list(HEADERS)
    t = Blocks([], [], headers)
    assert t.transform(X) is X
    assert t.column_headers_list == HEADERS and t.column_headers_list is not headers
    assert t.first_time is False
    t = Blocks([], [], list(HEADERS), drop_columns=True)
    out = t.transform(X)
    assert out is not X
    np.testing.assert_array_equal(out, X)


def test_empty_headers_give_empty_sources(X):
    t = Blocks([1, 1], [1, 3], [])
    t.transform(X)
    assert t.column_headers_list == ["", ""] + names([(0, ""), (1, "")])


def test_short_header_list_takes_the_source_by_index(X):
    # col 3 is beyond the two headers, index 1 is not: the source header is the entry at 1
    t = Blocks([1, 1], [0, 3], ["id", "review"])
    t.transform(X)
    assert t.column_headers_list[-1] == "NewTextFeature_1_word2vec(review)_1"
    t = Blocks([1, 1], [2, 4], ["id"])  # neither 4 nor 1 within one header
    with pytest.raises(IndexError):
        t.transform(X)


def test_failing_block_keeps_earlier_records(X):
    class Ragged(Blocks):
        def generate_feature(self, index, column):
            if index == 1:
                return np.zeros((1, 1))
            return super().generate_feature(index, column)

    t = Ragged([2, 2], [1, 3], list(HEADERS))
    with pytest.raises(ValueError):
        t.transform(X)
    assert list(t.additional_columns) == ["NewTextFeature_1_word2vec(review)"]
    assert t.first_time is True and t.column_headers_list == HEADERS


def test_generate_feature_is_abstract(X):
    t = SmallDataTextTransformer("word2vec")
    t.column_headers_list = []
    t.text_columns = [0]
    t.drop_columns = False
    with pytest.raises(NotImplementedError, match=re.escape("Please Implement this method")):
        t.transform(X)


def test_columns_added_flag_only_rises():
    t = SmallDataTextTransformer("word2vec")
    assert (t.first_time, t.columns_added_flag, t.additional_columns) == (True, False, {})
    flags = []
    for value in ([], None, [2], [], None):
        t.text_columns = value
        assert t.text_columns is value
        flags.append(t.columns_added_flag)
    assert flags == [False, False, True, True, True]


@pytest.mark.parametrize("value", [None, []])
def test_false_headers_become_a_new_empty_list(value):
    t = SmallDataTextTransformer("word2vec")
    t.column_headers_list = value
    assert t.column_headers_list == [] and t.column_headers_list is not value
    headers = ["a"]
    t.column_headers_list = headers
    assert t.column_headers_list is headers
