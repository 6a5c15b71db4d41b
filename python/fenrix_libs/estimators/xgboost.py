"""Stand-in for the package's XGBoost classifier module fenrix_libs.estimators.xgboost."""
import numpy as np
import xgboost
from sklearn.preprocessing import LabelEncoder
from sklearn.utils.validation import _num_samples

__all__ = ["XGBClassifier"]


class XGBClassifier(xgboost.XGBClassifier):
    """An XGBoost classifier that accepts any labels: they are encoded to positions
    for the booster by the fitted `_le_transformer` and decoded on prediction.
    Fitted on one class, it gives that class to every row with probability 1."""

    def fit(self, X, y, **kwargs):
        self._le_transformer = LabelEncoder().fit(y)
        super().fit(X, self._le_transformer.transform(y), **kwargs)
        return self

    def predict_proba(self, X, **kwargs):
        if len(self._le_transformer.classes_) == 1:
            return np.ones((_num_samples(X), 1))
        return super().predict_proba(X, **kwargs)

    def predict(self, X, **kwargs):
        if len(self._le_transformer.classes_) == 1:
            return np.repeat(self._le_transformer.classes_, _num_samples(X))
        return self._le_transformer.inverse_transform(super().predict(X, **kwargs))
