"""Texts that hold any code point (a lone surrogate, as os.fsdecode(b"col\\x80") gives) behave
as in plain Python code: names are kept, the host's own errors come through."""
import numpy as np
import pandas as pd
import pytest
from sklearn.utils._param_validation import InvalidParameterError

from fenrix_libs.morvane.transforms import karvel
from fenrix_libs.morvane.transforms.velquist import StringLabeler
from fenrix_libs.utils import drumlet, pithar, trennik

SURROGATE = "col\udc80"


class ShownAsSurrogate:
    """A parameter whose repr has no UTF-8 form: scikit-learn quotes it in its error."""

    def __repr__(self):
        return SURROGATE


@pytest.mark.parametrize("name, expected", [
    (SURROGATE, False), (SURROGATE + "__dt", True), ("Date" + SURROGATE, True),
], ids=["plain", "suffix", "word"])
def test_is_epoch_reads_any_name(name, expected):
    assert drumlet.is_epoch(pd.Series([1, 2], dtype="int64", name=name)) is expected


def test_repr_of_a_transform_keeps_the_name():
    t = karvel.UX1(np.sqrt, SURROGATE, ["numeric"], None)
    assert f"name = '{SURROGATE}'" in repr(t)


@pytest.mark.parametrize("call", [
    lambda X, y: pithar.sample(X, y, test_size=ShownAsSurrogate()),
    lambda X, y: trennik.make_holdout_split(x=X, y=y, learning_type="classification",
                                            test_size=ShownAsSurrogate()),
], ids=["sample", "holdout"])
def test_scikit_learns_error_comes_through(call):
    X, y = np.arange(40).reshape(20, 2), np.arange(20) % 2
    with pytest.raises(InvalidParameterError, match="Got col"):
        call(X, y)


def test_holdout_share_error_quotes_the_value():
    class Share(float):
        def __repr__(self):
            return SURROGATE

    with pytest.raises(ValueError, match="got col\udc80"):
        trennik.make_holdout_split(x=np.zeros((4, 1)), y=[0, 1, 0, 1], learning_type="classification",
                                   test_size=Share(-1.0))


def test_string_labeler_names_new_columns_from_any_name():
    X = np.array([["a", "2020-01-01"], ["b", "2020-01-02"], ["a", "2020-01-03"]], dtype=object)
    names = [SURROGATE, SURROGATE + "t"]
    lab = StringLabeler().fit(X, None, col_names=names, col_dtypes=["object", "object"])
    lab.transform(X)
    assert any(n.startswith(SURROGATE) for n in lab.new_column_names_)
