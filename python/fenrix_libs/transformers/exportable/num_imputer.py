"""Stand-in for the outside class NumImputer of fenrix_libs.transformers.exportable."""
import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.impute import SimpleImputer


class NumImputer(BaseEstimator, TransformerMixin):
    """Missing-value imputation of numeric columns through scikit-learn's SimpleImputer.

    strategy "constants" fills each column with its own entry of `fill_values`;
    with `activate_flag` false, `transform` returns its input unchanged.
    """

    def __init__(self, strategy="mean", missing_values=np.nan, activate_flag=True, fill_value=None,
                 fill_values=None, sklearn_version_family=None):
        self.strategy = strategy
        self.missing_values = missing_values
        self.activate_flag = activate_flag
        self.fill_value = fill_value
        self.fill_values = fill_values
        self.sklearn_version_family = sklearn_version_family

    def fit(self, X, y=None, **fit_params):
        # fit parameters (sample weights and the like) do not change an imputer's statistics
        if not self.activate_flag:
            return self
        X = np.asarray(X)
        if self.strategy == "constants":
            if self.fill_values is None or len(self.fill_values) != X.shape[1]:
                raise ValueError("strategy 'constants' needs one entry of fill_values per column")
            self.statistics_ = np.asarray(self.fill_values)
            return self
        self.imputer_ = SimpleImputer(missing_values=self.missing_values, strategy=self.strategy,
                                      fill_value=self.fill_value).fit(X)
        self.statistics_ = self.imputer_.statistics_
        return self

    def __sklearn_is_fitted__(self):
        return not self.activate_flag or hasattr(self, "statistics_")  # switched off: nothing is learned

    def transform(self, X):
        if not self.activate_flag:
            return X
        X = np.asarray(X)
        if self.strategy != "constants":
            return self.imputer_.transform(X)
        mv = self.missing_values
        missing = pd.isna(X) if mv is None or (isinstance(mv, float) and np.isnan(mv)) else X == mv
        return np.where(missing, self.statistics_[np.newaxis, :], X)
