"""Stand-in for NumpyReplaceUnknownValues of the outside package fenrix_libs.transformers.exportable."""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from fenrix_libs.utils.moskin import numpy_replace_values


class NumpyReplaceUnknownValues(BaseEstimator, TransformerMixin):
    """Replace by `filling_values` every value that is not among the known ones.

    `known_values_list` is one list for every column, or one list per column.
    """

    def __init__(self, known_values_list=None, filling_values=np.nan):
        self.known_values_list = known_values_list
        self.filling_values = filling_values

    def fit(self, X, y=None):
        return self

    def __sklearn_is_fitted__(self):
        return True  # nothing is learned in fit

    def transform(self, X):
        Y = numpy_replace_values(X, filling_values=self.filling_values,
                                 reference_values_list=self.known_values_list, invert_flag=True)
        return Y.astype(X.dtype) if Y is not X else Y
