"""make_holdout_split: stratified, fair and plain splits, retries and their bounds."""
import inspect
import logging
import re

import numpy as np
import pandas as pd
import pytest

import pelko.lib.qorrel.util as fair_util
from fenrix_libs.utils import trennik
from fenrix_libs.utils.trennik import make_holdout_split

FAIRNESS = {"favorable_labels": [1], "protected_attributes": [{"feature": 0, "reference_group": [1]}]}


@pytest.fixture
def data():
    x = np.arange(80).reshape(40, 2)
    y = np.array([0, 1] * 20)
    return x, y


def split(x, y, **kwargs):
    kwargs.setdefault("learning_type", "classification")
    kwargs.setdefault("test_size", 0.25)
    return make_holdout_split(x=x, y=y, **kwargs)


def test_keyword_only_with_declared_types():
    sig = inspect.signature(make_holdout_split)
    assert all(p.kind is p.KEYWORD_ONLY for p in sig.parameters.values())
    assert sig.parameters["fairness_info"].annotation == "Dict[str, list]"
    assert sig.parameters["random_state"].default == 33
    with pytest.raises(TypeError):
        make_holdout_split(np.ones((4, 1)), [0, 1, 0, 1], "classification", 0.5)
    with pytest.raises(TypeError, match="x"):
        make_holdout_split(y=[0, 1], learning_type="regression", test_size=0.5)
    assert trennik.__all__ == ["make_holdout_split", "numpy_remove_missing_target_rows"]


def test_six_parts_and_positions(data):
    x, y = data
    x_tr, x_ho, y_tr, y_ho, i_tr, i_ho = split(x, y, return_only_holdout=False)
    assert len(x_ho) == 10 and sorted(list(i_tr) + list(i_ho)) == list(range(40))
    np.testing.assert_array_equal(x_ho, x[i_ho])
    np.testing.assert_array_equal(y_tr, y[i_tr])
    assert list(np.bincount(y_ho)) == [5, 5]          # stratified
    short = split(x, y)
    for a, b in zip(short, (x_ho, y_ho, i_ho)):
        np.testing.assert_array_equal(a, b)


def test_positions_are_not_frame_labels(data):
    x, y = data
    frame = pd.DataFrame(x, index=range(100, 140))
    x_ho, _, i_ho = split(frame, y)
    assert max(i_ho) < 40 and list(x_ho.index) == [100 + i for i in i_ho]


@pytest.mark.parametrize("learning_type", ["binary", "multiclass"])
def test_classification_words(data, learning_type):
    x, y = data
    for a, b in zip(split(x, y, learning_type=learning_type), split(x, y)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("learning_type", ["regression", "Classification"])
def test_other_words_split_without_stratification(data, learning_type):
    x, y = data
    y = np.array([0] * 39 + [1])                       # would fail a stratified split
    _, _, i_ho = split(x, y, learning_type=learning_type, time_ordered_data=True,
                       fairness_info={})                # ignored for regression
    assert list(i_ho) == list(range(30, 40))            # no shuffling for time-ordered data
    _, _, i_ho = split(x, y, learning_type=learning_type)
    assert list(i_ho) != list(range(30, 40))


def test_time_order_does_not_affect_classification(data):
    x, y = data
    a, b = split(x, y, time_ordered_data=True), split(x, y)
    np.testing.assert_array_equal(a[2], b[2])


SINGLE_MEMBER_CLASS = np.array([0] * 20 + [1] * 19 + [2])


@pytest.mark.parametrize("y", [
    SINGLE_MEMBER_CLASS,
    np.eye(3, dtype=int)[SINGLE_MEMBER_CLASS],         # a two-dimensional y: its rows are the classes
    pd.Series(SINGLE_MEMBER_CLASS.astype(str)),
], ids=["labels", "rows", "series-of-texts"])
def test_single_member_class_gets_a_plain_split(data, y):
    """Read from the class counts, whatever words the splitter's error uses."""
    x, _ = data
    _, y_ho, i_ho = split(x, y, random_state=3)
    plain = trennik.train_test_split(x, y, range(40), test_size=0.25, random_state=3, shuffle=True)
    assert len(i_ho) == 10 and list(i_ho) == list(plain[5])
    assert len(np.unique(np.asarray(y_ho))) >= 2


def test_too_few_holdout_rows_for_the_classes(data):
    x, _ = data
    y = np.arange(40) % 8
    msg = ("The number of classes is greater than the number of rows reserved as holdout data. "
           "To resolve this, either increase the proportion of the holdout data, or increase the "
           "size of the data set.")
    with pytest.raises(ValueError, match=re.escape(msg)) as info:
        split(x, y, test_size=4)
    assert "should be greater or equal to the number of classes" in str(info.value.__cause__)


def test_single_label_doubles_the_share_up_to_the_bound(data, monkeypatch):
    x, _ = data
    y = np.zeros(40, dtype=int)
    sizes = []
    real = trennik.train_test_split

    def recording(*arrays, test_size, **kwargs):
        sizes.append(test_size)
        return real(*arrays, test_size=test_size, **kwargs)

    monkeypatch.setattr(trennik, "train_test_split", recording)
    with pytest.raises(ValueError, match="^Label distribution is too imbalanced to generate a holdout set$"):
        split(x, y, test_size=0.1)
    assert sizes == [0.1, 0.2, 0.4, 0.8]
    sizes.clear()
    with pytest.raises(ValueError, match="Label distribution"):
        split(x, y, test_size=3)                       # a number of rows: one pass
    assert sizes == [3]


@pytest.mark.parametrize("size", [0, 0.0, -0.25, float("nan")], ids=["zero", "zero-float", "negative", "nan"])
def test_share_must_be_positive(data, size, monkeypatch):
    x, y = data
    # even a splitter that took such a share would not make the loop run forever
    monkeypatch.setattr(trennik, "train_test_split", lambda *a, **k: pytest.fail("split called"))
    with pytest.raises(ValueError, match="test_size must be a positive"):
        split(x, y, test_size=size)


def test_fair_split_gets_the_fairness_information(data, monkeypatch):
    x, y = data
    calls = []
    real = fair_util.fair_stratified_train_test_split

    def recording(*arrays, **kwargs):
        calls.append(kwargs)
        return real(*arrays, **kwargs)

    monkeypatch.setattr(fair_util, "fair_stratified_train_test_split", recording)
    _, _, i_ho = split(x, y, fairness_info=FAIRNESS, random_state=5)
    assert calls == [{"favorable_labels": [1], "protected_attributes": FAIRNESS["protected_attributes"],
                      "test_size": 0.25, "random_state": 5}]
    assert len(i_ho) == 10


def test_fair_split_failing_on_a_small_class_warns_that_fairness_is_not_applied(data, fx_caplog):
    x, _ = data
    y = np.array([0] * 20 + [1] * 19 + [2])
    _, _, i_ho = split(x, y, fairness_info=FAIRNESS)
    assert len(i_ho) == 10
    warnings = [r.getMessage() for r in fx_caplog.records if r.levelno == logging.WARNING]
    assert warnings == [
        "make_holdout_split: a class is too small to stratify (The least populated class in y has "
        "only 1 member, which is too few. The minimum number of groups for any class cannot be less "
        "than 2.); the hold-out set is drawn without stratification, so the fairness information "
        "is not applied."]


def test_a_failed_split_without_a_small_class_is_not_retried(data, monkeypatch):
    x, y = data

    calls = []

    def failing(*arrays, **kwargs):
        calls.append(kwargs["stratify"])
        raise ValueError("The least populated class in y has only 1 member (not so: each has 20)")

    monkeypatch.setattr(trennik, "train_test_split", failing)
    with pytest.raises(ValueError, match="not so"):
        split(x, y)
    assert len(calls) == 1 and calls[0] is y


@pytest.mark.parametrize("message", [
    "The least populated class in y has only 1 member, which is too few.",
    "The least populated classes in y have only 1 member, which is too few. Classes with too few members are: [7]",
], ids=["before-1.8", "from-1.8"])
def test_a_fair_split_failing_on_a_group_of_its_own_gets_a_plain_split(data, monkeypatch, fx_caplog, message):
    """The fair split stratifies by groups that the counts of y do not show; its
    error in either of scikit-learn's wordings is answered with a plain split."""
    x, y = data

    def failing(*arrays, **kwargs):
        raise ValueError(message)

    monkeypatch.setattr(fair_util, "fair_stratified_train_test_split", failing)
    _, _, i_ho = split(x, y, fairness_info=FAIRNESS)
    assert len(i_ho) == 10
    assert [r.levelno for r in fx_caplog.records] == [logging.WARNING]


def test_fairness_information_needs_both_keys(data):
    x, y = data
    with pytest.raises(KeyError, match="favorable_labels"):
        split(x, y, fairness_info={})


def test_other_split_errors_pass_unchanged(data):
    x, y = data
    with pytest.raises(ValueError, match="test_size") as info:
        split(x, y, test_size="half")
    assert info.value.__cause__ is None
