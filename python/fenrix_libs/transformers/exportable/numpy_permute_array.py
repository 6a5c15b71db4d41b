"""Stand-in for NumpyPermuteArray of the outside package fenrix_libs.transformers.exportable."""
from sklearn.base import BaseEstimator, TransformerMixin

from fenrix_libs.utils.moskin import quessel


class NumpyPermuteArray(BaseEstimator, TransformerMixin):
    """Move column (axis 0) or row (axis 1) k to position `permutation_indices[k]`."""

    def __init__(self, permutation_indices=None, axis=0):
        self.permutation_indices = permutation_indices
        self.axis = axis

    def fit(self, X, y=None):
        return self

    def __sklearn_is_fitted__(self):
        return True  # nothing is learned in fit

    def transform(self, X):
        return quessel(X, self.permutation_indices, self.axis)
