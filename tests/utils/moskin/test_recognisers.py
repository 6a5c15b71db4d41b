"""FCplus statistical recognisers: check_statistics, height, weight, age, sex, timestamp."""
import numpy as np
import pandas as pd
import pytest

from fenrix_libs.utils.moskin import FCplus


def frame(*values, dtype=None):
    return pd.DataFrame(np.array(values, dtype=dtype).reshape(-1, 1))


# Each column in three containers: float64 and int64 take the native road,
# object arrays the host's element-by-element arithmetic; all must agree.
def containers(values):
    out = [np.array(values, dtype=object)]
    arr = np.array(values)
    if arr.dtype.kind in "fi":
        out.append(arr)
    if arr.dtype.kind == "f" and np.all(np.isfinite(arr)) and np.all(arr == np.round(arr)):
        out.append(arr.astype(np.int64))
    return out


@pytest.mark.parametrize(
    "values, height, weight",
    [
        ([54.7, 66.0, 78.1], True, False),
        ([21.6, 26.0, 30.7], True, False),    # inches read as centimetres: 26 * 2.54 = 66.04
        ([54.6], False, False),
        ([78.2], False, False),
        ([21.5], False, False),
        ([30.8], False, False),
        ([170.0, 182.0], False, True),
        ([102, 300], False, True),            # bounds inclusive, deviation 3 * 40.9
        ([101.9], False, False),
        ([662.0], False, False),
        ([400.0], False, True),               # only the factor 0.453592 fits (181.4)
        ([150.0, 400.0], False, False),       # no single factor fits both
        ([np.nan, np.nan], True, True),       # NaN never rejects
        ([60.0, np.nan, 70.0], True, False),
    ],
    ids=["height-inches", "height-cm", "54.6", "78.2", "21.5", "30.8", "near-170", "weight-bounds", "101.9",
         "662", "400", "150-and-400", "all-nan", "nan-among-heights"],
)
def test_height_and_weight(values, height, weight):
    for column in containers(values):
        dfc = pd.DataFrame(column.reshape(-1, 1))
        assert FCplus.is_column_height(dfc) is height
        assert FCplus.is_column_weight(dfc) is weight


@pytest.mark.parametrize(
    "values, expected",
    [
        ([0, 80], True),
        ([81], False),      # |81 - 40| > 2 * 20
        ([100], False),     # equal to the maximum, yet too far from the mean
        ([-1], False),
        ([5, 200], False),  # a later value is judged by the statistics alone
    ],
    ids=["0-and-80", "81", "100", "minus-1", "later-value"],
)
def test_age(values, expected):
    assert FCplus.is_column_age(frame(*values)) is expected


@pytest.mark.parametrize(
    "dfc",
    [frame(30.0, 40.0), frame("?", 30, 40, dtype=object), frame("30", "40", dtype=object)],
    ids=["float-int-num", "marker-first", "text-first"],
)
def test_age_needs_an_integer_first_cell(dfc):
    assert FCplus.is_column_age(dfc) is False


def test_age_first_cell_decides_with_the_given_markers():
    dfc = frame(30, 40, dtype=object)
    assert FCplus.is_column_age(dfc, [30]) is False   # the first cell is a marker: "missing"
    assert FCplus.is_column_age(dfc, []) is True


@pytest.mark.parametrize("method", ["is_column_height", "is_column_weight", "is_column_age",
                                    "is_column_timestamp"])
def test_text_first_cell_answers_false_at_once(method, monkeypatch):
    monkeypatch.setattr(FCplus, "check_statistics", staticmethod(lambda *a: pytest.fail("called")))
    assert getattr(FCplus, method)(frame("66", 70, dtype=object)) is False


@pytest.mark.parametrize(
    "method, args",
    [
        ("is_column_height", (66.4, 3.9250000000000003, 21.49, 107.08, 3, [1, 2.54])),
        ("is_column_weight", (177.9, 40.9, 102, 300, 3, [1, 0.453592])),
        ("is_column_age", (40, 20, 0, 100, 2, [1])),
    ],
    ids=["height", "weight", "age"],
)
def test_recognisers_ask_check_statistics_through_the_class(method, args, monkeypatch):
    calls = []
    monkeypatch.setattr(FCplus, "check_statistics", staticmethod(lambda *a: calls.append(a) or "answer"))
    dfc = frame(50, 60)
    assert getattr(FCplus, method)(dfc) == "answer"
    (got,) = calls
    assert got[0] is dfc and got[1:] == args
    assert [type(v) for v in got[1:6]] == [type(v) for v in args[:5]]
    assert 3.9250000000000003 != 3.925


@pytest.mark.parametrize(
    "values, factors, expected",
    [
        ([], [1], True),
        ([5.0], [], False),
        ([10.0, 12.0], [1], False),
        ([10.0, 12.0], [5], True),       # the factor multiplies: 50 and 60
        ([10.0, 12.0], [0.2, 5], True),
        ([40.0], [1], True),
        ([70.0], [1], True),             # exactly num_stds * std away passes
        ([70.5], [1], False),
        ([30.0, 70.0], [1], True),       # min and max themselves pass
        ([[45.0, 55.0], [50.0, 60.0]], [1], True),
        ([[45.0, 55.0], [50.0, 71.0]], [1], False),
    ],
    ids=["empty", "no-factors", "outside", "factor-multiplies", "second-factor", "mean", "deviation-bound",
         "beyond-deviation", "min-max", "two-columns", "two-columns-outside"],
)
def test_check_statistics(values, factors, expected):
    # mean 50, std 10, min 30, max 70, 2 standard deviations
    arr = np.array(values, dtype=float)
    for column in (arr, arr.astype(object), arr.astype(np.int64) if np.all(arr == np.round(arr)) else arr):
        dfc = pd.DataFrame(column.reshape(-1, 1) if column.ndim < 2 else column)
        assert FCplus.check_statistics(dfc, 50, 10, 30, 70, 2, factors) is expected
        assert FCplus.check_statistics(pd.Series(column.ravel()) if column.ndim == 1 else dfc,
                                       mean_value=50, std_value=10, min_value=30, max_value=70, num_stds=2,
                                       unit_factors_list=factors) is expected


def test_check_statistics_on_values_without_arithmetic():
    with pytest.raises(TypeError):
        FCplus.check_statistics(frame(50, None, dtype=object), 50, 10, 30, 70, 2, [1])
    with pytest.raises(TypeError):
        FCplus.check_statistics(frame(50, "a", dtype=object), 50, 10, 30, 70, 2, [1])


def test_check_statistics_with_numpy_and_large_numbers():
    big = np.array([2**40, 2**40 + 1], dtype=np.int64).reshape(-1, 1)
    assert FCplus.check_statistics(pd.DataFrame(big), 2**40, 1, 0, 2**41, 1, [1]) is True
    assert FCplus.check_statistics(pd.DataFrame(big), 2**40, 1, 0, 2**41, 1, [np.float64(1)]) is True
    assert FCplus.check_statistics(pd.DataFrame(big), 2**40, 0.5, 0, 2**41, 1, [1]) is False


@pytest.mark.parametrize(
    "values, expected",
    [
        (["M", "F", "M"], True),
        (["f", "m"], True),
        (["MALE", "Female"], True),
        (["female", "male"], True),
        (["Male", "male", "Female"], False),
        ([" male", "female"], False),
        (["male", "m"], False),
        (["male"], False),
        (["m", "f", None], False),
        ([0, 1], False),
    ],
    ids=["M-F", "f-m", "upper-mixed", "female-first", "three-values", "leading-blank", "male-m", "one-value",
         "missing-third", "codes"],
)
def test_sex(values, expected):
    assert FCplus.is_column_sex(frame(*values, dtype=object)) is expected


def test_sex_fails_on_a_non_text_second_value():
    with pytest.raises(AttributeError):
        FCplus.is_column_sex(frame("m", np.nan, dtype=object))


@pytest.mark.parametrize(
    "dfc, expected",
    [
        (pd.DataFrame({0: pd.to_datetime(["2020-01-01", "2020-02-01"])}), True),
        (pd.DataFrame({0: pd.to_timedelta([1, 2], unit="s")}), True),
        (pd.DataFrame({0: pd.to_datetime(["2020-01-01"]).tz_localize("UTC")}), True),
        (pd.DataFrame({0: [1.5, 2.5]}), False),
        (pd.DataFrame({0: [1_600_000_000, 1_700_000_000]}), False),
    ],
    ids=["datetime", "timedelta", "tz-aware", "floats", "epoch-ints"],
)
def test_timestamp(dfc, expected):
    assert bool(FCplus.is_column_timestamp(dfc)) is expected


UNITS = ["s", "ms", "us", "ns"]
STAMPS = pd.to_datetime(["2020-01-01", "2020-02-01"])


@pytest.mark.parametrize("unit", UNITS)
@pytest.mark.parametrize(
    "make",
    [
        lambda u: STAMPS.as_unit(u),
        lambda u: STAMPS.as_unit(u).tz_localize("UTC"),
        lambda u: STAMPS.as_unit(u).tz_localize("Europe/Paris"),
        lambda u: pd.to_timedelta([1, 2], unit="s").as_unit(u),
    ],
    ids=["naive", "utc", "paris", "timedelta"],
)
def test_timestamp_in_any_unit(make, unit):
    # pandas 3 parses to microseconds, pandas 2 to nanoseconds: both are timestamps
    assert FCplus.is_column_timestamp(pd.DataFrame({0: make(unit)})) is True


@pytest.mark.parametrize(
    "dfc",
    [
        pd.DataFrame({0: STAMPS.astype(object)}),              # Timestamps in an object column
        pd.DataFrame({0: pd.Series(["2020-01-01"], dtype="str")}),  # date texts: the first-cell guard
        pd.DataFrame({0: pd.Series(STAMPS).dt.to_period("D")}),
    ],
    ids=["object-timestamps", "date-texts", "periods"],
)
def test_timestamp_needs_a_date_time_dtype(dfc):
    assert FCplus.is_column_timestamp(dfc) is False


@pytest.mark.parametrize("method", ["is_column_height", "is_column_sex", "is_column_timestamp"])
def test_recognisers_need_a_frame(method):
    with pytest.raises(IndexError):
        getattr(FCplus, method)(pd.Series([1.0, 2.0]))
