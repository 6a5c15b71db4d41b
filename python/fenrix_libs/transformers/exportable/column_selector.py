"""Stand-in for ColumnSelector of the outside package fenrix_libs.transformers.exportable."""
from sklearn.base import BaseEstimator, TransformerMixin

from fenrix_libs.utils.moskin import numpy_select_columns


class ColumnSelector(BaseEstimator, TransformerMixin):
    """Keep the columns at `columns_indices_list`, in list order, while `activate_flag` is true."""

    def __init__(self, columns_indices_list=None, activate_flag=True):
        self.columns_indices_list = columns_indices_list
        self.activate_flag = activate_flag

    def fit(self, X, y=None):
        return self

    def __sklearn_is_fitted__(self):
        return True  # nothing is learned in fit

    def transform(self, X):
        if not self.activate_flag:
            return X
        selected, _ = numpy_select_columns(X, self.columns_indices_list)
        return selected
