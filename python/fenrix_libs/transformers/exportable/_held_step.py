"""Stand-in base of the outside package fenrix_libs.transformers.exportable's categorical steps."""
from sklearn.base import BaseEstimator, TransformerMixin


class HeldEstimatorStep(BaseEstimator, TransformerMixin):
    """Fit and apply one inner scikit-learn estimator, kept under the attribute
    named by `_held` (the converters read it there), while `activate_flag` is true."""

    _held = None

    def _make(self):
        raise NotImplementedError

    def fit(self, X, y=None):
        inner = self._make()
        setattr(self, self._held, inner)
        if self.activate_flag:
            inner.fit(X)
        return self

    def __sklearn_is_fitted__(self):
        return not self.activate_flag or hasattr(self, self._held)  # switched off: nothing is learned

    def transform(self, X):
        if not self.activate_flag:
            return X
        return getattr(self, self._held).transform(X)
