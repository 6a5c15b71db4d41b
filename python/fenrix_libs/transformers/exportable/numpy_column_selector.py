"""Stand-in for NumpyColumnSelector of the outside package fenrix_libs.transformers.exportable."""
from sklearn.base import BaseEstimator, TransformerMixin


class NumpyColumnSelector(BaseEstimator, TransformerMixin):
    """Keep the columns at `columns`, in order; None or empty keeps every column."""

    def __init__(self, columns=None):
        self.columns = columns

    def fit(self, X, y=None):
        return self

    def __sklearn_is_fitted__(self):
        return True  # nothing is learned in fit

    def transform(self, X):
        if not self.columns:
            return X
        return X[:, list(self.columns)]
