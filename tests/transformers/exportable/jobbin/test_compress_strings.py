"""CompressStrings: "char_str" columns lose their whitespace or are hashed."""
import hashlib
import re

import numpy as np
import pytest
import scipy.sparse

from fenrix_libs.transformers.exportable import CompressStrings
from fenrix_libs.utils import moskin


def md5(text):
    return int(hashlib.md5(text.encode("utf-8"), usedforsecurity=False).hexdigest(), 16)


@pytest.fixture
def X():
    return np.array([["New York", " a  b ", "x"],
                     ["abc123", "a-b", "y"],
                     ["?", "\tq\n", "z z"]], dtype=object)


def test_string_mode_removes_whitespace_of_char_str_columns_only(X):
    before = X.copy()
    obj = CompressStrings(dtypes_list=["char_str", "char_str", "char_str_not"],
                          misslist_list=[["?"], ["?"], ["?"]])
    Y = obj.fit(X).transform(X)
    assert Y.dtype == object and Y is not X
    assert Y.tolist() == [["NewYork", "ab", "x"], ["abc123", "a-b", "y"], ["?", "q", "z z"]]
    assert X.tolist() == before.tolist()


def test_string_mode_on_object_values_that_are_not_texts():
    X = np.array([[3.5], [-1], [7], [True], [np.nan]], dtype=object)
    Y = CompressStrings(dtypes_list=["char_str"], misslist_list=[[]]).transform(X)
    assert Y[:, 0].tolist()[:4] == ["3.5", "-1", 7, True] and np.isnan(Y[4, 0])


def test_hash_mode():
    X = np.array([["a b", "a b"], ["?", "x"], [None, np.nan], ["x", "?"]], dtype=object)
    obj = CompressStrings(compress_type="hash", dtypes_list=["char_str"] * 2,
                          misslist_list=[["?"], []])
    Y = obj.transform(X)
    assert Y[0, 0] == Y[0, 1] == md5("a b")        # equal texts, equal hashes in every column
    assert np.isnan(Y[1, 0]) and Y[1, 1] == md5("x")
    assert Y[3, 1] == md5("?")                      # "?" is a marker of column 0 only
    # a missing entry stays missing instead of becoming the hash of "None" or "nan"
    assert np.isnan(Y[2, 0]) and np.isnan(Y[2, 1])
    again = obj.transform(X)
    assert [str(v) for v in again.ravel()] == [str(v) for v in Y.ravel()]


def test_numeric_columns_keep_their_values_as_objects():
    X = np.array([[1.5, 2.0], [3.0, np.nan]])
    Y = CompressStrings(dtypes_list=["char_str"] * 2, misslist_list=[[]] * 2).transform(X)
    assert Y.dtype == object
    np.testing.assert_array_equal(Y.astype(float), X)


def test_without_char_str_columns_the_result_is_an_object_copy(X):
    Y = CompressStrings(dtypes_list=["float_str"] * 3, misslist_list=[[]] * 3).transform(X)
    assert Y is not X and Y.dtype == object and Y.tolist() == X.tolist()


def test_lists_longer_than_the_columns_are_accepted(X):
    obj = CompressStrings(dtypes_list=["char_str"] * 5, misslist_list=[[]] * 3 + [None, 7])
    assert obj.transform(X)[0, 0] == "NewYork"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({}, IndexError),                                                   # built without lists
        ({"dtypes_list": ["char_str"] * 3, "misslist_list": [[]]}, IndexError),
        ({"dtypes_list": ["char_str"] * 3, "misslist_list": [None] * 3}, TypeError),
    ],
    ids=["no-lists", "short-marker-list", "marker-entry-not-a-container"],
)
def test_list_errors(X, kwargs, error):
    with pytest.raises(error):
        CompressStrings(**kwargs).transform(X)


@pytest.mark.parametrize(
    "kwargs, words, markers",
    [
        ({}, 0, 0),                                                          # the default instance
        ({"dtypes_list": ["char_str"] * 3}, 3, 0),
        ({"dtypes_list": ["char_str"] * 2, "misslist_list": [[]] * 3}, 2, 3),
    ],
    ids=["defaults", "no-markers", "short-type-words"],
)
def test_fit_refuses_lists_that_miss_a_column(X, kwargs, words, markers):
    """What transform would fail on, fit refuses, saying what each column needs."""
    msg = ("CompressStrings needs a type word (dtypes_list) and a container of missing-value markers "
           f"(misslist_list) for each column of X: X has 3 columns, dtypes_list holds {words} and "
           f"misslist_list {markers}. Give \"char_str\" as the type word of each column to compress.")
    with pytest.raises(ValueError, match=re.escape(msg)):
        CompressStrings(**kwargs).fit(X)
    fitted = CompressStrings(dtypes_list=["char_str"] * 3, misslist_list=[[]] * 3).fit(X)
    fitted.set_params(**{"dtypes_list": [], "misslist_list": [], **kwargs})
    with pytest.raises(ValueError, match=re.escape(msg)):
        fitted.fit_transform(X)


def test_switched_off_returns_input_without_reading_lists(X):
    obj = CompressStrings(activate_flag=False)
    assert obj.fit(X).transform(X) is X


def test_defaults_are_resolved_at_construction():
    obj = CompressStrings()
    assert obj.dtypes_list == [] and obj.misslist_list == []
    assert obj.dtypes_list is not CompressStrings().dtypes_list
    assert obj.missing_values_reference_list is moskin.global_missing_values_reference_list


def test_sparse_input_is_refused():
    X = scipy.sparse.csr_matrix(np.ones((2, 2)))
    with pytest.raises(TypeError, match="dense array"):
        CompressStrings(dtypes_list=["char_str"] * 2, misslist_list=[[]] * 2).transform(X)
