"""Column selection, permutation and reshaping."""
import logging

import numpy as np
import pytest

from fenrix_libs.utils import moskin

X45 = np.arange(20).reshape(4, 5)


@pytest.mark.parametrize("indices", [None, (0, 1), np.array([0, 1]), []], ids=["none", "tuple", "ndarray", "empty"])
def test_select_refuses_non_lists_silently(indices, fx_caplog):
    result, flag = moskin.numpy_select_columns(X45, indices)
    assert result is X45 and flag is False and fx_caplog.records == []


@pytest.mark.parametrize(
    "indices, columns",
    [([0, -1], [0, 4]), ([-5], [0]), ([2, 2], [2, 2]), ([np.int64(3)], [3])],
    ids=["first-last", "lowest-negative", "repeated", "numpy-int"],
)
def test_select_columns(indices, columns):
    result, flag = moskin.numpy_select_columns(X45, indices)
    assert flag is True
    np.testing.assert_array_equal(result, X45[:, columns])


@pytest.mark.parametrize(
    "indices, position, index",
    [([5], 0, 5), ([-6], 0, -6), ([1, 9, 99], 1, 9)],
    ids=["past-end", "below-start", "stops-at-first-bad"],
)
def test_select_out_of_range_warns_and_returns_input(indices, position, index, fx_caplog):
    result, flag = moskin.numpy_select_columns(X45, indices)
    assert result is X45 and flag is False
    assert [(r.levelno, r.getMessage()) for r in fx_caplog.records] == [
        (logging.WARNING, f"numpy_select_columns(): train_sample_columns_index_list {position}th index is "
                          f"{index}: this is out of dataset column range [0,5-1]"),
        (logging.WARNING, "No column selection will occur."),
    ]


@pytest.mark.parametrize("X", [np.arange(3), ["only"]], ids=["1d-array", "one-item-list"])
def test_select_on_one_column_warns(X, fx_caplog):
    result, flag = moskin.numpy_select_columns(X, [0])
    assert result is X and flag is False
    assert [r.getMessage() for r in fx_caplog.records] == [
        "numpy_select_columns(): Input array has only one column. No column selection will occur."]


def test_select_from_a_list_of_texts():
    result, flag = moskin.numpy_select_columns(["a", "b", "c"], [2, 0])
    assert flag is True and result == ["c", "a"] and isinstance(result, list)
    assert all(isinstance(v, np.str_) for v in result)


def test_select_bad_index_types_raise():
    with pytest.raises(TypeError):
        moskin.numpy_select_columns(X45, ["a"])
    with pytest.raises(IndexError):
        moskin.numpy_select_columns(X45, [1.0])


# ---------------------------------------------------------------- quessel

C3 = np.array([[0, 1, 2], [10, 11, 12], [20, 21, 22]])


@pytest.mark.parametrize(
    "perm, axis, expected",
    [
        (None, None, C3),
        ([], 0, C3),
        ([2, 0, 1], 0, C3[:, [1, 2, 0]]),       # column 0 moves to position 2
        ([2, 0, 1], None, C3[:, [1, 2, 0]]),
        ([2, 0, 1], 1, C3[[1, 2, 0], :]),
        ([2, 0, 1], 1.0, C3[[1, 2, 0], :]),
        ([2, 0, 1], 2, C3),
        ([1, 0], 0, C3[:, [1, 0]]),             # a shorter list keeps only its columns
    ],
    ids=["none", "empty", "columns", "axis-none", "rows", "axis-float", "other-axis", "short"],
)
def test_quessel(perm, axis, expected):
    out = moskin.quessel(C3, permutation_indices=perm, axis=axis)
    np.testing.assert_array_equal(out, expected)
    assert out is not C3 and not np.shares_memory(out, C3)


def test_quessel_errors():
    with pytest.raises(ValueError):
        moskin.quessel(C3, np.array([2, 0, 1]))
    with pytest.raises(IndexError):
        moskin.quessel(C3, [3, 2, 1, 0])


# ---------------------------------------------------------------- reshaping

@pytest.mark.parametrize("remove", [True, False], ids=["remove", "keep"])
def test_flatten_column(remove):
    col = np.array([[1], [2], [3]])
    assert moskin.numpy_flatten_column(col, remove).shape == (3,)
    wide = np.ones((3, 2))
    assert moskin.numpy_flatten_column(wide, remove) is wide
    flat = np.arange(3)
    assert moskin.numpy_flatten_column(flat, remove) is flat


def test_flatten_list_of_row_blocks_and_empty_input():
    out = moskin.numpy_flatten_column([np.array([[1, 2]]), np.array([[3, 4]])])
    np.testing.assert_array_equal(out, [1, 2, 3, 4])
    with pytest.raises(IndexError):
        moskin.numpy_flatten_column(np.empty((0, 1)))


def test_remove_second_dim():
    assert moskin.numpy_remove_second_dim(np.ones((3, 1))).shape == (3,)
    assert moskin.numpy_remove_second_dim(np.ones((3, 1, 2))).shape == (6,)
    for X in (np.ones(3), np.ones((3, 2))):
        assert moskin.numpy_remove_second_dim(X) is X
