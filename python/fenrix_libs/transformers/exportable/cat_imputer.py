"""Stand-in for CatImputer of the outside package fenrix_libs.transformers.exportable."""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.impute import SimpleImputer


class CatImputer(BaseEstimator, TransformerMixin):
    """Impute categorical columns with a scikit-learn SimpleImputer held in `imputer`."""

    def __init__(self, strategy="most_frequent", missing_values=np.nan, fill_value=None, activate_flag=True):
        self.strategy = strategy
        self.missing_values = missing_values
        self.fill_value = fill_value
        self.activate_flag = activate_flag

    def fit(self, X, y=None):
        # the converter reads the inner imputer under this plain name
        self.imputer = SimpleImputer(strategy=self.strategy, missing_values=self.missing_values,
                                     fill_value=self.fill_value)
        if self.activate_flag:
            self.imputer.fit(X)
        return self

    def __sklearn_is_fitted__(self):
        return hasattr(self, "imputer")

    def transform(self, X):
        if not self.activate_flag:
            return X
        return self.imputer.transform(X)
