"""UXM: one estimator fitted on all columns, its outputs appended."""
import re

import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from fenrix_libs.morvane.transforms.karvel import UXM

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


class Recording:
    """Records the dtype it is fitted on; transform returns `out(X)`."""

    out = staticmethod(lambda X: X[:, :2] * 2)
    returns_self = False

    def fit(self, X):
        self.fit_dtype_ = X.dtype
        return self if self.returns_self else None

    def transform(self, X):
        return self.out(X)


@pytest.fixture
def X():
    return np.random.default_rng(0).normal(size=(20, 3))


def test_pca_object(X):
    template = PCA(n_components=2)
    t = UXM(template, None, col_names=["a", "b", "c"])
    assert t.name == "PCA" and re.fullmatch("UXM-None_" + UUID, t.uid)
    assert t.fit(X, None) is t
    assert t.cands == [(0, 1, 2)]
    assert t.trans_class_obj_ is not template and not hasattr(template, "components_")
    out = t.transform(X)
    np.testing.assert_allclose(out, np.hstack([X, PCA(n_components=2).fit(X).transform(X)]))
    assert t.new_column_names_ == ["PCA_0", "PCA_1"]
    assert t.new_column_as_json_objects_ == [{"featureName": "PCA_0", "type": "feature"},
                                             {"featureName": "PCA_1", "type": "feature"}]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 2
    np.testing.assert_allclose(t.transform(X, return_new_cols_only=True), out[:, 3:])


def test_class_template_and_names(X):
    t = UXM(StandardScaler, "pca", col_names=["a", "pca_1", "c"]).fit(X, None)
    assert isinstance(t.trans_class_obj_, StandardScaler)
    assert UXM(StandardScaler, None).name == "StandardScaler"
    t.transform(X)
    first, second, third = t.new_column_names_
    assert first == "pca_0" and re.fullmatch(r"pca_1-\d", second) and third == "pca_2"


@pytest.mark.parametrize(
    "scale, dtype",
    [(1e20, np.float64), (1.0, np.float32)],
    ids=["overflowing-gram", "small-values"],
)
def test_float32_input_is_refitted_in_float64_when_its_gram_overflows(scale, dtype):
    X = np.full((4, 2), scale, dtype=np.float32)
    t = UXM(Recording, "r", col_names=["a", "b"]).fit(X, None)
    assert t.trans_class_obj_ is not None and t.cands == [(0, 1)]
    assert t.tans_class is Recording
    fitted = t.trans_class_obj_
    assert fitted.fit_dtype_ == dtype


def test_nan_and_inf_outputs_become_zero(X):
    class Dirty(Recording):
        out = staticmethod(lambda X: np.array([[np.nan, np.inf]] * len(X)))

    t = UXM(Dirty, "d", col_names=["a", "b", "c"]).fit(X, None)
    np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), np.zeros((20, 2)))
    np.testing.assert_array_equal(t.transform(X)[:, :3], X)


def test_fit_return_value_and_empty_output(X):
    class Selfish(Recording):
        returns_self = True
        out = staticmethod(lambda X: np.empty((len(X), 0)))

    t = UXM(Selfish(), "s", col_names=list("abc")).fit(X, None)
    assert isinstance(t.trans_class_obj_, Selfish)
    out = t.transform(X)
    assert out is not X and out.shape == (20, 3)
    assert t.new_column_names_ == []


def test_errors(X):
    with pytest.raises(TypeError):
        UXM(PCA(), "p").fit(X)
    with pytest.raises(AttributeError):
        UXM(PCA(), "p").transform(X)
    t = UXM(PCA(n_components=1), "p").fit(X, None)  # no names anywhere
    with pytest.raises(TypeError):
        t.transform(X)
    assert not hasattr(t, "new_column_names_")
    with pytest.raises(IndexError):
        UXM(PCA(n_components=1), "p", col_names=list("abc")).fit(X, None).transform(X[:, :2])
