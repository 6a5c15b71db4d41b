"""FS3 drops listed columns; MakeDFReady keeps the numeric columns of a frame."""
import logging
import re

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.morvane.transforms.karvel import FS3, MakeDFReady

UUID_TEXT = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.fixture
def X():
    return np.arange(12).reshape(3, 4)


# ---------------------------------------------------------------- FS3

@pytest.mark.parametrize("remove, kept", [
    ([2, 0], [1, 3]),
    ([], [0, 1, 2, 3]),
    ([0, 1, 2, 3], []),
    ((3,), [0, 1, 2]),
    ({1, 2}, [0, 3]),
    (np.array([3, 0]), [1, 2]),      # numpy integers match their index
    ([2.0, True], [0, 3]),           # an entry matches the index equal to it
    (iter([2]), [0, 1, 3]),
], ids=["list", "empty", "all", "tuple", "set", "ndarray", "equal-values", "iterator"])
def test_fs3_drops_listed_columns(X, remove, kept):
    f = FS3(remove)
    assert f.fit(X, None) is f
    out = f.transform(X)
    np.testing.assert_array_equal(out, X[:, kept])
    assert out.shape == (3, len(kept)) and not np.shares_memory(out, X)


@pytest.mark.parametrize("remove, error, message", [
    ([1, 1], ValueError, "list.remove(x): x not in list"),   # fails on the second entry
    (np.array([1, 1], dtype=np.uint8), ValueError, "list.remove(x): x not in list"),
    ([-1], ValueError, "list.remove(x): x not in list"),     # no negative positions
    ([4], ValueError, "list.remove(x): x not in list"),
    ([1.5], ValueError, "list.remove(x): x not in list"),
    (None, TypeError, "'NoneType' object is not iterable"),
    (5, TypeError, "'int' object is not iterable"),
], ids=["twice", "twice-ndarray", "negative", "beyond", "fraction", "none", "number"])
def test_fs3_errors(X, remove, error, message):
    with pytest.raises(error, match=re.escape(message)):
        FS3(remove).transform(X)


def test_fs3_holds_its_argument():
    remove = [1]
    f = FS3(remove)
    assert f.colids_to_remove is remove and f.get_params() == {"colids_to_remove": remove}
    assert not any(hasattr(f, a) for a in ("name", "uid", "long_name"))
    with pytest.raises(TypeError):
        f.fit(np.zeros((2, 2)))  # y is required


def test_fs3_wide_array_keeps_order():
    X = np.random.default_rng(1).normal(size=(5, 2000))
    remove = np.random.default_rng(2).permutation(2000)[:1500]
    kept = sorted(set(range(2000)) - set(remove.tolist()))
    np.testing.assert_array_equal(FS3(remove).transform(X), X[:, kept])


# ---------------------------------------------------------------- MakeDFReady

@pytest.fixture
def frame():
    return pd.DataFrame({
        "i": np.array([1, 2, 3], dtype="int64"),
        "o": ["a", "b", "c"],
        "f": np.array([1.5, 2.5, 3.5], dtype="float32"),
        "b": [True, False, True],
        "c": pd.Categorical(["x", "y", "x"]),
        "n": pd.array([1, None, 3], dtype="Int64"),   # nullable ints: numbers, read as float64 with NaN
        "u": np.array([1, 2, 3], dtype="uint8"),
        "t": pd.to_datetime(["2020-01-01"] * 3),
    }, index=[10, 20, 30])


def test_make_df_ready_keeps_numeric_columns(frame):
    m = MakeDFReady()
    assert m.run_ is None
    assert m.fit(frame, None) is m and m.run_ is True
    assert m.numeric_colids_ == [0, 2, 5, 6]
    out = m.transform(frame, n_jobs=8)
    pd.testing.assert_frame_equal(out, frame[["i", "f", "n", "u"]].astype({"n": "float64"}))
    assert out.index.tolist() == [10, 20, 30]


@pytest.mark.parametrize("data, expected", [
    (np.array([[1, "a"], [2, "b"]], dtype=object), []),   # object cells are never numeric
    (np.zeros((2, 3), dtype="float16"), [0, 1, 2]),
    (pd.DataFrame(index=[0, 1]), []),
    (pd.DataFrame([[1, 2.0]], columns=["a", "a"]), [0, 1]),  # repeated labels
], ids=["object-array", "float16-array", "no-columns", "repeated-labels"])
def test_make_df_ready_fit_inputs(data, expected):
    m = MakeDFReady().fit(data, None)
    assert m.numeric_colids_ == expected
    if isinstance(data, pd.DataFrame):
        assert m.transform(data).shape == (len(data), len(expected))


def test_make_df_ready_identity():
    a, b = MakeDFReady(), MakeDFReady()
    assert re.fullmatch(f"SkReady-{UUID_TEXT}", a.name) and a.name == a.uid == a.long_name != b.name
    assert not hasattr(a, "get_params") and not hasattr(a, "fit_transform")


def test_make_df_ready_transform_before_fit():
    with pytest.raises(ValueError, match="^MakeDFReady issue$"):
        MakeDFReady().transform(object())


def test_make_df_ready_narrow_frame(fx_caplog, frame):
    m = MakeDFReady().fit(frame, None)
    with pytest.raises(Exception, match="^Issue in MakeDFReady.transform$") as info:
        m.transform(frame.iloc[:, :3])
    assert type(info.value) is Exception and isinstance(info.value.__cause__, IndexError)
    assert [(r.levelno, r.getMessage()) for r in fx_caplog.records] == [
        (logging.ERROR, "present columns: 3"),
        (logging.ERROR, "numeric columns to keep[0, 2, 5, 6]"),
    ]


def test_make_df_ready_array_to_transform(fx_caplog):
    m = MakeDFReady().fit(np.zeros((2, 2)), None)
    with pytest.raises(AttributeError, match="columns"):
        m.transform(np.zeros((2, 2)))
    assert fx_caplog.records == []


def test_make_df_ready_refit_replaces_columns(frame):
    m = MakeDFReady().fit(frame, None)
    first = m.numeric_colids_
    m.fit(frame[["o", "i"]], None)
    assert (first, m.numeric_colids_) == ([0, 2, 5, 6], [1])


def test_make_df_ready_wide_frame_of_repeated_dtypes():
    kinds = ["float64", "int8", "object", "bool", "uint64", "float32"]
    wide = pd.DataFrame({f"c{i}": np.zeros(2, dtype=kinds[i % 6]) for i in range(60)})
    expected = [i for i, d in enumerate(wide.dtypes) if str(d) in {"float64", "int8", "uint64", "float32"}]
    assert MakeDFReady().fit(wide, None).numeric_colids_ == expected


def test_make_df_ready_names_that_fail_are_asked_for_per_column(frame, monkeypatch, fx_caplog):
    from fenrix_libs.morvane.transforms import karvel
    calls = []

    def failing():
        calls.append(1)
        raise RuntimeError("no names")

    monkeypatch.setattr(karvel.DataUtils, "NumericDataTypes", staticmethod(failing))
    fx_caplog.set_level("DEBUG")
    assert MakeDFReady().fit(frame, None).numeric_colids_ == []
    assert len(calls) == 1 + frame.shape[1]
    assert [r.getMessage() for r in fx_caplog.records if r.getMessage().startswith("colname=")] == \
        [f"colname={c}" for c in frame.columns]
