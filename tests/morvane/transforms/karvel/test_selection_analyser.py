"""VEXO: significant columns kept, the others condensed into leading components."""
import logging
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_wine
from sklearn.decomposition import PCA, FastICA
from sklearn.preprocessing import StandardScaler

from fenrix_libs.morvane.transforms.karvel import VEXO

NAN = float("nan")
TYPE_MESSAGE = "Insufficient parameter type X (required: <class 'numpy.ndarray'>)."
NOT_FITTED = "Missing column indices - transformer needs to be fitted before transformation."


class Components:
    """An analyser with chosen variance ratios: component i is the row sum times i + 1."""

    def __init__(self, ratios=None):
        self.ratios = ratios

    def fit(self, block):
        self.fitted_on_ = block
        if self.ratios is not None:
            self.explained_variance_ratio_ = np.array(self.ratios, dtype=float)
            self.n_components_ = len(self.ratios)
        return self

    def transform(self, block):
        width = len(self.ratios) if self.ratios is not None else 3
        return block.sum(axis=1, keepdims=True) * np.arange(1, width + 1)


@pytest.fixture(scope="module")
def wine():
    return StandardScaler().fit_transform(load_wine().data)


@pytest.fixture
def small():
    return np.arange(30, dtype=float).reshape(6, 5) ** 1.5


def test_keeps_significant_and_protected_columns(small):
    v = VEXO([0.5, 0.0, 0.2, 0.0, 0.0], protected_cols=[1], analyzer=Components([0.6, 0.4]))
    assert v.fit(small) is v
    assert (v.significant_columns, v.nonsignificant_columns) == ([0, 1, 2], [3, 4])
    np.testing.assert_array_equal(v.analyzer.fitted_on_, small[:, [3, 4]])
    out = v.transform(small)
    row_sum = small[:, [3, 4]].sum(axis=1, keepdims=True)
    np.testing.assert_array_equal(out, np.hstack([small[:, [0, 1, 2]], row_sum, 2 * row_sum]))
    assert v.protected_cols_transformed_ == {1: 1}
    assert v.num_of_additional_columns == 2


@pytest.mark.parametrize("significance, protected, significant", [
    ([0.0, -1.0, NAN, 1e-12], [], [3]),     # exactly 0, negative and NaN are not significant
    ([0.0, -1.0, NAN, 1e-12], [2, 0], [0, 2, 3]),
    (np.array([0.0, 3.0, 0.0, 0.0]), (3,), [1, 3]),
], ids=["threshold", "protected", "array-and-tuple"])
def test_significance_threshold(significance, protected, significant):
    X = np.random.default_rng(0).normal(size=(20, 4))
    v = VEXO(significance, protected_cols=protected).fit(X)
    assert v.significant_columns == significant
    assert sorted(v.significant_columns + v.nonsignificant_columns) == [0, 1, 2, 3]
    out = v.transform(X)
    assert out.shape[1] == len(significant) + v.num_of_additional_columns
    assert v.protected_cols_transformed_ == {c: significant.index(c) for c in protected}


@pytest.mark.parametrize("ratios, kept", [
    ([0.5, 0.3, 0.15, 0.05], [0, 1, 2]),  # sums before: 0.0, 0.5, 0.8, 0.95
    ([0.7, 0.25, 0.05], [0, 1]),
    ([0.5, 0.4, 0.1], [0, 1]),            # 0.9 before component 2 is not below 0.9
    ([0.95], [0]),
    ([], []),                             # no component: no column
    (None, [0]),                          # no ratios: the first component alone
], ids=["three", "two", "boundary", "one", "none", "no-ratios"])
def test_kept_components(small, ratios, kept):
    v = VEXO([1, 0, 0, 0, 1], analyzer=Components(ratios)).fit(small)
    out = v.transform(small)
    row_sum = small[:, [1, 2, 3]].sum(axis=1, keepdims=True)
    np.testing.assert_array_equal(out, np.hstack([small[:, [0, 4]], row_sum * (np.array(kept) + 1)]))
    assert v.num_of_additional_columns == len(kept)


def test_default_pca_on_real_data(wine):
    significance = np.zeros(wine.shape[1])
    significance[[0, 6, 9]] = 1.0
    v = VEXO(significance)
    assert isinstance(v.analyzer, PCA) and v.analyzer is not VEXO([]).analyzer
    out = v.fit_transform(wine)
    rest = [i for i in range(wine.shape[1]) if i not in (0, 6, 9)]
    pca = PCA().fit(wine[:, rest])
    n_kept = int(np.searchsorted(np.cumsum(pca.explained_variance_ratio_), 0.9) + 1)
    assert 1 < n_kept < len(rest)
    assert out.shape == (len(wine), 3 + n_kept) and v.num_of_additional_columns == n_kept
    np.testing.assert_allclose(out[:, :3], wine[:, [0, 6, 9]])
    np.testing.assert_allclose(np.abs(out[:, 3:]), np.abs(pca.transform(wine[:, rest])[:, :n_kept]))


def test_given_analyser_is_fitted_in_place_and_refit(wine):
    ica = FastICA(n_components=2, random_state=0)
    v = VEXO([1] + [0] * 12, analyzer=ica).fit(wine)
    assert v.analyzer is ica and ica.components_.shape == (2, 12)
    out = v.transform(wine)  # no variance ratios: the first component alone
    np.testing.assert_allclose(out[:, 1], ica.transform(wine[:, 1:])[:, 0])
    v.significance = [1] * 10 + [0] * 3
    v.fit(wine)
    assert v.nonsignificant_columns == [10, 11, 12] and ica.components_.shape == (2, 3)


def test_no_significant_column_gives_components_only(wine):
    v = VEXO([0] * 13, analyzer=PCA(n_components=2)).fit(wine)
    out = v.transform(wine)
    assert v.significant_columns == [] and out.shape == (len(wine), 2)


class Counted(Components):
    """An analyser reporting a component count of any kind."""

    def __init__(self, count):
        super().__init__([0.6, 0.4])
        self.count = count

    def fit(self, block):
        super().fit(block)
        self.n_components_ = self.count
        return self


@pytest.mark.parametrize("count, kept", [(np.int64(2), 2), (True, 1), (2.0, TypeError), (None, TypeError)],
                         ids=["numpy-integer", "bool", "float", "none"])
def test_component_count_is_read_as_an_index(small, count, kept):
    v = VEXO([0.5, 0.0, 0.2, 0.0, 0.0], analyzer=Counted(count)).fit(small)
    if kept is TypeError:
        with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
            v.transform(small)
    else:
        assert v.transform(small).shape == (6, 2 + kept)
        assert v.num_of_additional_columns == kept


def test_every_column_significant_is_the_analysers_error(small):
    with pytest.raises(ValueError):
        VEXO([1] * 5).fit(small)


@pytest.mark.parametrize("X", [pd.DataFrame(np.ones((3, 2))), [[1.0, 2.0], [3.0, 4.0]]], ids=["frame", "list"])
@pytest.mark.parametrize("step", ["fit", "transform"])
def test_non_array_input(fx_caplog, small, X, step):
    v = VEXO([1, 0, 0, 0, 0], analyzer=Components([1.0]))
    if step == "transform":
        v.fit(small)
    with pytest.raises(TypeError, match=re.escape(TYPE_MESSAGE)):
        getattr(v, step)(X)
    assert [(r.levelno, r.getMessage()) for r in fx_caplog.records] == [(logging.ERROR, TYPE_MESSAGE)]
    assert v.num_of_additional_columns is None and (v.significant_columns is None) == (step == "fit")


def test_transform_before_fit(fx_caplog, small):
    v = VEXO([1, 0, 0, 0, 0])
    with pytest.raises(Exception, match=re.escape(NOT_FITTED)) as info:
        v.transform(small)
    assert type(info.value) is Exception
    assert [r.getMessage() for r in fx_caplog.records] == [NOT_FITTED]
    assert v.protected_cols_transformed_ is None


def test_parameters():
    significance, analyzer = [1, 0], PCA()
    v = VEXO(significance, analyzer=analyzer)
    assert v.get_params() == {"significance": significance, "protected_cols": [], "analyzer": analyzer}
    assert v.get_params()["significance"] is significance
    assert VEXO([1]).protected_cols is not VEXO([1]).protected_cols
