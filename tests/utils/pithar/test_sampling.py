"""Row sampling: sizes, stratification, the plain retry and the row positions."""
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils.pithar import numpy_sample_rows, sample


@pytest.fixture
def X():
    return np.arange(40).reshape(20, 2)


@pytest.fixture
def y():
    return np.array([0] * 15 + [1] * 5)


def test_without_size_nothing_is_drawn(X, y):
    X_s, y_s, idx = sample(X, y)
    assert X_s is X and y_s is y
    np.testing.assert_array_equal(idx, np.arange(20))
    X_s, idx = sample(X)
    assert X_s is X


@pytest.mark.parametrize("with_labels", [False, True], ids=["no-labels", "labels"])
def test_positions_name_the_sampled_rows(X, y, with_labels):
    out = sample(X, y if with_labels else None, test_size=0.5)
    X_s, idx = out[0], out[-1]
    assert len(out) == (3 if with_labels else 2)
    assert X_s.shape == (10, 2) and len(set(idx)) == 10
    np.testing.assert_array_equal(X_s, X[idx])
    if with_labels:
        np.testing.assert_array_equal(out[1], y[idx])


def test_frame_keeps_its_row_labels_and_positions_count_from_zero():
    frame = pd.DataFrame({"a": [1, 2, 3, 4]}, index=[10, 20, 30, 40])
    X_s, idx = sample(frame, test_size=2)
    assert set(idx) <= {0, 1, 2, 3}
    assert list(X_s.index) == [10 * (i + 1) for i in idx]


def test_same_seed_same_sample_and_default_seed_is_33(X, y):
    a = sample(X, y, test_size=0.3)
    b = sample(X, y, test_size=0.3, random_state=33)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


def test_stratified_sample_keeps_class_proportions(X, y):
    _, y_s, _ = sample(X, y, test_size=8)
    assert list(np.bincount(y_s)) == [6, 2]


FRACTION = ".It should be between 0 and 1. Its current value is: "
COUNT = ".It should be between 0 and maximum number of 'X' rows. Its current value is: "


@pytest.mark.parametrize(
    "size, message",
    [
        (1.0, "<class 'float'>" + FRACTION + "1.0"),
        (0.0, "<class 'float'>" + FRACTION + "0.0"),
        (-0.2, "<class 'float'>" + FRACTION + "-0.2"),
        (float("nan"), "<class 'float'>" + FRACTION + "nan"),
        (np.float64(1.5), "<class 'numpy.float64'>" + FRACTION + "1.5"),
        (0, "<class 'int'>" + COUNT + "0. Maximum number of rows is: 20"),
        (-3, "<class 'int'>" + COUNT + "-3. Maximum number of rows is: 20"),
        (20, "<class 'int'>" + COUNT + "20. Maximum number of rows is: 20"),
        (np.int64(25), "<class 'numpy.int64'>" + COUNT + "25. Maximum number of rows is: 20"),
        (False, "<class 'bool'>" + COUNT + "False. Maximum number of rows is: 20"),
    ],
    ids=["one", "zero", "negative", "nan", "np-float64", "int-zero", "int-negative", "all-rows",
         "np-int64", "bool"],
)
def test_size_out_of_range(X, size, message):
    with pytest.raises(ValueError, match=re.escape("Parameter 'test_size' is of type: " + message)):
        sample(X, test_size=size)


def test_sizes_at_the_bounds_are_accepted(X):
    assert len(sample(X, test_size=19)[1]) == 19
    assert len(sample(X, test_size=0.05)[1]) == 1


def test_numpy_float32_size_is_left_to_the_splitter(X):
    with pytest.raises(ValueError, match="parameter of train_test_split"):
        sample(X, test_size=np.float32(1.5))


def test_labels_always_shuffle_while_without_labels_shuffle_is_passed_on(X, y):
    _, idx = sample(X, test_size=5, shuffle=False)
    np.testing.assert_array_equal(idx, [15, 16, 17, 18, 19])
    _, _, idx = sample(X, y, test_size=5, shuffle=False, stratify_flag=False)
    assert list(idx) != [15, 16, 17, 18, 19]


def test_single_member_class_falls_back_to_a_plain_draw(X):
    y = np.array([0] * 19 + [1])
    X_s, y_s, idx = sample(X, y, test_size=0.5)
    assert len(idx) == 10
    np.testing.assert_array_equal(X_s, X[idx])
    np.testing.assert_array_equal(y_s, y[idx])


@pytest.mark.parametrize("stratify_flag", [True, False], ids=["stratified", "plain"])
def test_a_failed_draw_raises(X, y, stratify_flag):
    # a text size is left to the splitter, which rejects it
    with pytest.raises(ValueError, match="test_size"):
        sample(X, y, test_size="half", stratify_flag=stratify_flag)


@pytest.mark.parametrize(
    "learning_type, stratified",
    [("classification", True), ("regression", False), ("binary", False), ("multiclass", False)],
)
def test_numpy_sample_rows_stratifies_classification_only(X, y, learning_type, stratified):
    X_s, y_s, idx = numpy_sample_rows(X, y, 8, learning_type)
    expected = sample(X, y, test_size=8, stratify_flag=stratified)
    np.testing.assert_array_equal(idx, expected[2])
    np.testing.assert_array_equal(y_s, expected[1])


@pytest.mark.parametrize("size", [None, 0, -1], ids=["none", "zero", "negative"])
def test_numpy_sample_rows_without_draw(X, y, size):
    X_s, y_s, idx = numpy_sample_rows(X, y[:5], size, "classification")
    assert X_s is X and idx == [0, 1, 2, 3, 4]   # positions over the rows of y
    assert numpy_sample_rows(X, y, size, "regression", return_sampled_indices=False) == (X, y)


def test_numpy_sample_rows_without_labels_fails(X):
    with pytest.raises(AttributeError):
        numpy_sample_rows(X, None, None, "regression")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        numpy_sample_rows(X, None, 5, "regression")
