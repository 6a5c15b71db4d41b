"""Outlier mitigation: interquartile limits, skewness adjustment, blanking and removal."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils.cublane import calculate_boundaries, calculate_IQR, remove_outliers

RIGHT_SKEWED = [1, 2, 2, 3, 3, 3, 4, 5, 7, 10, 15, 30]


def reference_limits(s, lower_q=0.25, upper_q=0.75):
    """The skewness-adjusted limits written out for one column."""
    q1, q3, q2 = s.quantile(lower_q), s.quantile(upper_q), s.quantile(0.5)
    q125, q875 = s.quantile(0.125), s.quantile(0.875)
    mc = (((q3 - q2) - (q2 - q1)) / (q3 - q1) + ((q875 - q2) - (q2 - q125)) / (q875 - q125)) / 2
    a, b = (-3.5, 4) if mc >= 0 else (-4, 3.5)
    return q1 - 1.5 * np.exp(a * mc) * (q3 - q1), q3 + 1.5 * np.exp(b * mc) * (q3 - q1)


@pytest.mark.parametrize(
    "values, levels",
    [
        (RIGHT_SKEWED, {}),
        ([-v for v in RIGHT_SKEWED], {}),
        (RIGHT_SKEWED, {"lower_q": 0.1, "upper_q": 0.9}),
    ],
    ids=["right-skewed", "left-skewed", "other-levels"],
)
def test_adjusted_limits(values, levels):
    s = pd.Series(values, dtype=float)
    lower, upper = calculate_boundaries(s, **levels)
    assert (lower, upper) == pytest.approx(reference_limits(s, **levels))
    plain_lower, plain_upper = calculate_boundaries(s, IQR_adjusted=False, **levels)
    right = values is RIGHT_SKEWED
    # the long tail's limit moves out, the other one in
    assert (upper > plain_upper) == right and (lower > plain_lower) == right


def test_symmetric_data_keeps_the_plain_limits():
    s = pd.Series(np.arange(1.0, 10.0))
    assert calculate_boundaries(s) == pytest.approx(calculate_boundaries(s, IQR_adjusted=False))
    assert calculate_boundaries(s, IQR_adjusted=False) == pytest.approx((-3.0, 13.0))


def test_frames_give_series_labelled_by_column_and_columns_give_numbers():
    frame = pd.DataFrame({"r": RIGHT_SKEWED, "l": [-v for v in RIGHT_SKEWED]}, dtype=float)
    q1, q3, iqr = calculate_IQR(frame)
    assert list(q1.index) == ["r", "l"] and iqr["r"] == q3["r"] - q1["r"]
    lower, upper = calculate_boundaries(frame)
    for col in frame:
        assert (lower[col], upper[col]) == pytest.approx(reference_limits(frame[col]))
    assert np.isscalar(calculate_IQR(frame["r"])[2])


@pytest.mark.parametrize("data", [[1, 2], np.ones((2, 2)), pd.Series([1.0])],
                         ids=["list", "array", "series"])
def test_only_frames_are_accepted(data):
    msg = f"Data type {type(data)} is not supported. Use Pandas DataFrame."
    with pytest.raises(TypeError, match=re.escape(msg)):
        remove_outliers(data, ["a"])


@pytest.mark.parametrize(
    "frame, columns",
    [
        (pd.DataFrame({"a": [1.0, 2.0]}), []),
        (pd.DataFrame({"a": [1.0, 2.0]}), ["zz"]),
        (pd.DataFrame({"t": ["x", "y"], "u": np.array([1, 2], dtype=np.uint8)}), ["t", "u"]),
    ],
    ids=["no-columns", "unknown-label", "no-numeric-type"],
)
def test_no_examined_column(frame, columns):
    with pytest.raises(ValueError, match=re.escape("Numerical columns names are missing.")):
        remove_outliers(frame, columns)


@pytest.fixture
def frame():
    return pd.DataFrame({
        "v": [-2.0, 1.0, 2.0, 3.0, 6.0, np.nan, -9.0],   # -2 and 6 lie on the plain limits
        "i": [5, 5, 5, 5, 5, 5, 50],
        "t": list("abcdefg"),
    })


def test_replacement_blanks_flagged_values_only(frame):
    before = frame.copy()
    out = remove_outliers(frame, ["v", "i", "t", "missing"], IQR_adjusted=False)
    assert out is frame and len(out) == 7
    expected_v = before["v"].where(before["v"] != -9.0)       # on-limit values and NaN stay
    pd.testing.assert_series_equal(out["v"], expected_v)
    assert out["i"].dtype == float and out["i"].isna().tolist() == [False] * 6 + [True]
    pd.testing.assert_series_equal(out["t"], before["t"])


def test_removal_drops_rows_by_position(frame):
    frame.index = [0, 1, 2, 3, 4, 5, 4]          # row 6 shares its label with row 4
    out = remove_outliers(frame, ["v"], replace_with_nan=False, IQR_adjusted=False)
    assert out is frame
    assert list(out.index) == [0, 1, 2, 3, 4, 5]
    assert out["v"].tolist()[:5] == [-2.0, 1.0, 2.0, 3.0, 6.0] and np.isnan(out["v"].iloc[5])


def test_removal_keeps_row_labels():
    frame = pd.DataFrame({"x": [1.0, 2.0, 100.0, 3.0, 2.5]})
    with warnings.catch_warnings():
        # pandas 3.1 deprecates the in-place drop the removal makes: nothing reaches the caller
        warnings.simplefilter("error")
        remove_outliers(frame, ["x"], replace_with_nan=False, IQR_adjusted=False)
    assert list(frame.index) == [0, 1, 3, 4]


def test_constant_quartiles():
    frame = pd.DataFrame({"c": [4.0, 4.0, 4.0, 4.0, 4.0, 9.0, 0.0]})
    assert remove_outliers(frame.copy(), ["c"])["c"].notna().all()   # adjusted limits are NaN
    plain = remove_outliers(frame.copy(), ["c"], IQR_adjusted=False)["c"]
    assert plain.isna().tolist() == [False] * 5 + [True, True]
