"""Stand-in for the outside class OptStandardScaler of fenrix_libs.transformers.exportable."""
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.preprocessing import StandardScaler


class OptStandardScaler(BaseEstimator, TransformerMixin):
    """scikit-learn's StandardScaler that can be switched off (`use_scaler_flag` false:
    `transform` returns its input unchanged). None stands for the scaler's default."""

    def __init__(self, use_scaler_flag=True, num_scaler_copy=True, num_scaler_with_mean=True,
                 num_scaler_with_std=True):
        self.use_scaler_flag = use_scaler_flag
        self.num_scaler_copy = num_scaler_copy
        self.num_scaler_with_mean = num_scaler_with_mean
        self.num_scaler_with_std = num_scaler_with_std

    def fit(self, X, y=None):
        if self.use_scaler_flag:
            def on(flag):
                return True if flag is None else bool(flag)
            self.scaler_ = StandardScaler(copy=on(self.num_scaler_copy),
                                          with_mean=on(self.num_scaler_with_mean),
                                          with_std=on(self.num_scaler_with_std)).fit(X)
        return self

    def transform(self, X):
        if not self.use_scaler_flag:
            return X
        return self.scaler_.transform(X)
