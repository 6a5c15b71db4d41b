"""Stand-in for the outside class OptStandardScaler of fenrix_libs.transformers.exportable."""
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.preprocessing import StandardScaler


def _on(flag):
    # every flag is on by default; None stands for that default
    return True if flag is None else bool(flag)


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
        if _on(self.use_scaler_flag):
            self.scaler_ = StandardScaler(copy=_on(self.num_scaler_copy),
                                          with_mean=_on(self.num_scaler_with_mean),
                                          with_std=_on(self.num_scaler_with_std)).fit(X)
        return self

    def __sklearn_is_fitted__(self):
        return not _on(self.use_scaler_flag) or hasattr(self, "scaler_")  # switched off: nothing is learned

    def transform(self, X):
        if not _on(self.use_scaler_flag):
            return X
        return self.scaler_.transform(X)
