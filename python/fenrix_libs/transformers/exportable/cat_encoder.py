"""Stand-in for CatEncoder of the outside package fenrix_libs.transformers.exportable."""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.preprocessing import OrdinalEncoder


class CatEncoder(BaseEstimator, TransformerMixin):
    """Encode categorical columns with a scikit-learn OrdinalEncoder held in `encoder`."""

    def __init__(self, categories="auto", dtype=np.float64, handle_unknown="error", unknown_value=None,
                 activate_flag=True):
        self.categories = categories
        self.dtype = dtype
        self.handle_unknown = handle_unknown
        self.unknown_value = unknown_value
        self.activate_flag = activate_flag

    def fit(self, X, y=None):
        # the converter reads the inner encoder under this plain name
        self.encoder = OrdinalEncoder(categories=self.categories, dtype=self.dtype,
                                      handle_unknown=self.handle_unknown, unknown_value=self.unknown_value)
        if self.activate_flag:
            self.encoder.fit(X)
        return self

    def __sklearn_is_fitted__(self):
        return hasattr(self, "encoder")

    def transform(self, X):
        if not self.activate_flag:
            return X
        return self.encoder.transform(X)
