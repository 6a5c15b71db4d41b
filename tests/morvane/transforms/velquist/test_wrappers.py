"""ImputerWrapper (imputing a frame, dtypes kept) and ToValues (a frame's values)."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from fenrix_libs.morvane.transforms.velquist import ImputerWrapper, ToValues

UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


@pytest.fixture
def frame():
    """An int64 column without gaps and a float64 column with one, on a non-default index."""
    return pd.DataFrame({"n": [1, 2, 6], "x": [1.0, np.nan, 3.0]}, index=[10, 11, 12])


# ---------------------------------------------------------------- ImputerWrapper

def test_imputer_wrapper_identity():
    first, second = ImputerWrapper(), ImputerWrapper()
    assert re.fullmatch("UX2-Imputer_" + UUID, first.uid)
    assert first.long_name == first.uid != second.uid
    assert first.name == "Imputer"


def test_imputer_wrapper_fills_gaps_and_restores_dtypes(frame):
    before = frame.copy()
    w = ImputerWrapper().fit(frame, None)
    out = w.transform(frame)
    expected = pd.DataFrame({"n": [1, 2, 6], "x": [1.0, 2.0, 3.0]})  # mean fill, fresh index
    pd.testing.assert_frame_equal(out, expected)
    pd.testing.assert_frame_equal(frame, before)
    assert w.dtypes_.to_dict() == {"n": np.dtype("int64"), "x": np.dtype("float64")}


def test_imputer_wrapper_casts_imputed_values_to_the_fitted_dtype(frame):
    w = ImputerWrapper().fit(frame, None)
    gaps = pd.DataFrame({"n": [np.nan, 1.0], "x": [np.nan, 5.0]})
    out = w.transform(gaps)
    assert out["n"].dtype == np.int64 and out["n"].tolist() == [3, 1]  # mean 3.0 back to int
    assert out["x"].tolist() == [2.0, 5.0]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda f: ImputerWrapper().fit(f), TypeError, "missing 1 required positional argument: 'y'"),
        (lambda f: ImputerWrapper().transform(f), NotFittedError, "not fitted"),
        (lambda f: ImputerWrapper().fit(f.to_numpy(), None), AttributeError, "dtypes"),
        (lambda f: ImputerWrapper().fit(f, None).transform(f.to_numpy()), AttributeError, "columns"),
        # an all-empty column is skipped by the imputer, so the frame cannot be rebuilt
        (lambda f: ImputerWrapper().fit(f.assign(e=np.nan), None).transform(f.assign(e=np.nan)),
         ValueError, "Shape of passed values"),
    ],
    ids=["fit-without-y", "not-fitted", "fit-array", "transform-array", "all-empty-column"],
)
def test_imputer_wrapper_errors(frame, call, exc, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the imputer's note on empty features
        with pytest.raises(exc, match=message):
            call(frame)


# ---------------------------------------------------------------- ToValues

def test_to_values_identity_and_text_form():
    t = ToValues()
    assert re.fullmatch("TV-_" + UUID, t.uid)
    assert t.uid is t.long_name is t.name
    assert t.uid != ToValues().uid
    assert t.get_params() == {}
    assert repr(t) == "fenrix_libs.morvane.transforms.velquist.ToValues()"
    assert t.rng.random() == np.random.default_rng(seed=33).random()


def test_to_values_returns_the_values_without_fit(frame):
    values = ToValues().transform(frame)
    assert values.shape == (3, 2)
    np.testing.assert_array_equal(values, frame.values)
    assert ToValues().fit(frame, None).transform(frame).shape == (3, 2)


def test_to_values_fit_transform_needs_y(frame):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'y'"):
        ToValues().fit_transform(frame)
    np.testing.assert_array_equal(ToValues().fit_transform(frame, [0, 1, 0]), frame.values)


def test_to_values_opens_a_pipeline(frame):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pipe = Pipeline([("values", ToValues()), ("scale", StandardScaler())])
        out = pipe.fit_transform(frame.fillna(0), [0, 1, 0])
    np.testing.assert_allclose(out, StandardScaler().fit_transform(frame.fillna(0).values))
    with pytest.raises(AttributeError, match="values"):
        ToValues().transform([[1, 2]])
