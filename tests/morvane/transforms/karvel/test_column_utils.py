"""Column names, descriptions and value cleaning of DataUtils."""
import logging
import random
import re

import numpy as np
import pytest

from fenrix_libs.morvane.transforms.karvel import DataUtils

# ---------------------------------------------------------------- unique names


def test_free_name_comes_back_and_draws_nothing():
    state = random.getstate()
    assert DataUtils.get_unique_column_name("a", []) == "a"
    assert DataUtils.get_unique_column_name(7, ["a"]) == 7  # any type when not taken
    assert random.getstate() == state


def test_taken_name_grows_by_drawn_digits():
    random.seed(5)
    expected = "a-" + str(random.randint(0, 9))
    random.seed(5)
    assert DataUtils.get_unique_column_name("a", ["a"]) == expected


def test_suffixes_append_to_the_grown_name():
    taken = ["a"] + [f"a-{d}" for d in range(10)]
    before = list(taken)
    got = DataUtils.get_unique_column_name("a", taken)
    assert re.fullmatch(r"a-\d-\d", got)
    assert taken == before


def test_taken_name_that_is_not_text_fails():
    with pytest.raises(TypeError):
        DataUtils.get_unique_column_name(3, [3])


def test_unique_names_draw_from_the_module_random(monkeypatch):
    from fenrix_libs.morvane.transforms import karvel

    draws = iter([4, 4, 1])
    monkeypatch.setattr(karvel.random, "randint", lambda a, b: next(draws))
    assert DataUtils.get_unique_column_name("x", {"x", "x-4", "x-4-4"}) == "x-4-4-1"


# ---------------------------------------------------------------- descriptions


def test_json_for_name():
    first, second = DataUtils.get_json_for_name(7), DataUtils.get_json_for_name(7)
    assert first == {"featureName": "7", "type": "feature"}
    assert list(first) == ["featureName", "type"]
    assert first is not second


def test_build_json_objects_prefers_the_map_entry():
    b_json = {"functionName": "f"}
    got = DataUtils.build_json_objects(["a", "b"], {"b": b_json})
    assert got == [{"featureName": "a", "type": "feature"}, b_json]
    assert got[1] is b_json
    assert DataUtils.build_json_objects([], {"b": b_json}) == []


# ---------------------------------------------------------------- NaN and infinity


def dirty(dtype, shape=(4,)):
    base = np.array([np.nan, np.inf, -np.inf, 1.5] * (int(np.prod(shape)) // 4), dtype=dtype)
    return base.reshape(shape)


@pytest.mark.parametrize(
    "make",
    [
        lambda: dirty(np.float64),
        lambda: dirty(np.float32),
        lambda: dirty(np.float16),
        lambda: dirty(np.longdouble),
        lambda: dirty(np.float64, (2, 4)),
        lambda: np.asfortranarray(dirty(np.float64, (4, 2))),
        lambda: dirty(np.float64, (4, 4))[:, 1],  # strided column view
        lambda: dirty(np.float64, (2, 4, 2))[:, ::2, :],  # non-contiguous 3-D
        lambda: dirty(np.float64, (2, 4))[::-1, ::-2],  # negative strides
        lambda: np.array(np.inf),  # zero dimensions
        lambda: dirty(np.float64).astype(">f8"),  # non-native byte order
        lambda: dirty(np.complex128),
    ],
    ids=["f64", "f32", "f16", "longdouble", "2d", "fortran", "strided", "3d-view", "reversed",
         "0-d", "big-endian", "complex"],
)
def test_replace_nan_and_inf_in_place(make):
    col = make()
    expected = np.where(np.isfinite(col), col, 0)
    got = DataUtils.replace_nan_and_inf(col)
    assert got is col
    np.testing.assert_array_equal(got, expected)


def test_cleaning_a_view_writes_through_to_its_base():
    base = dirty(np.float64, (4, 4))
    DataUtils.replace_nan_and_inf(base[:, 2])
    assert np.isfinite(base[:, 2]).all() and not np.isfinite(base[:, 0]).all()


@pytest.mark.parametrize("col", [np.arange(4), np.array([True, False]), np.array([1.0, 2.0])],
                         ids=["int", "bool", "clean-float"])
def test_nothing_to_clean_returns_the_array_unchanged(col):
    before = col.copy()
    assert DataUtils.replace_nan_and_inf(col) is col
    np.testing.assert_array_equal(col, before)


def test_read_only_array_is_cleaned_in_a_copy():
    col = dirty(np.float64)
    col.flags.writeable = False
    got = DataUtils.replace_nan_and_inf(col)
    assert got is not col
    np.testing.assert_array_equal(got, [0, 0, 0, 1.5])
    assert np.isnan(col[0])
    clean = np.array([1.0, 2.0])
    clean.flags.writeable = False
    assert DataUtils.replace_nan_and_inf(clean) is clean


class CopiesAs(np.ndarray):
    """An array subclass whose copy gives what the test asks for."""

    def copy(self, *args, **kwargs):
        return self.copy_gives


def test_read_only_subclass_is_cleaned_in_what_its_copy_gives():
    # the copy is cleaned by numpy's own masks, never read as an array of the input's dtype
    col = np.array([np.nan, 2.0]).view(CopiesAs)
    col.flags.writeable = False
    col.copy_gives = np.array([np.nan, 2.0], dtype=np.float32)
    got = DataUtils.replace_nan_and_inf(col)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, [0.0, 2.0])
    col.copy_gives = [np.nan, 2.0]  # no array: the host's error for the assignment, no crash
    with pytest.raises(TypeError):
        DataUtils.replace_nan_and_inf(col)


def test_object_array_raises_numpy_type_error():
    col = np.array([np.nan, "x"], dtype=object)
    with pytest.raises(TypeError):
        DataUtils.replace_nan_and_inf(col)
    assert col[1] == "x"


# ---------------------------------------------------------------- numeric frames


@pytest.mark.parametrize(
    "df, expected",
    [
        (np.empty((3, 0)), True),
        (np.zeros((3, 2), np.float32), True),
        (np.zeros((3, 2), np.int64), True),
        (np.zeros((3, 2), bool), False),
        (np.zeros((3, 2), object), False),
        (np.zeros((3, 2), np.longdouble), False),
        (np.zeros((3, 2), "datetime64[ns]"), False),
    ],
    ids=["no-columns", "float32", "int64", "bool", "object", "longdouble", "datetime"],
)
def test_all_feats_numeric(df, expected):
    assert DataUtils.all_feats_numeric(df) is expected


def test_all_feats_numeric_logs_the_column_of_a_failed_test(fx_caplog):
    class Odd:
        shape = (3, 2)

        def __getitem__(self, key):
            return type("Col", (), {"dtype": property(lambda s: 1 / 0)})()

    with pytest.raises(ZeroDivisionError):
        DataUtils.all_feats_numeric(Odd())
    assert [r.levelno for r in fx_caplog.records] == [logging.DEBUG]
