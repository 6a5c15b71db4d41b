"""Stand-in for the package's XGBoost classifier module fenrix_libs.estimators.xgboost."""
import numpy as np
import xgboost
from sklearn.preprocessing import LabelEncoder
from sklearn.utils.validation import _num_samples

__all__ = ["XGBClassifier"]

# Any base score inside (0, 1) that a logistic booster takes.
_ONE_CLASS_BASE_SCORE = 0.5


class XGBClassifier(xgboost.XGBClassifier):
    """An XGBoost classifier that accepts any labels: they are encoded to positions
    for the booster by the fitted `_le_transformer` and decoded on prediction.
    Fitted on one class, it gives that class to every row with probability 1."""

    def fit(self, X, y, **kwargs):
        self._le_transformer = LabelEncoder().fit(y)
        encoded = self._le_transformer.transform(y)
        if len(self._le_transformer.classes_) == 1 and self.base_score is None:
            # XGBoost 3.0 and 3.1 estimate a logistic base score of 0 from a target
            # of one class and refuse it; the booster of one class is never asked
            # for a prediction, so it is fitted from a given score on every release
            self.base_score = _ONE_CLASS_BASE_SCORE
            try:
                super().fit(X, encoded, **kwargs)
            finally:
                self.base_score = None
        else:
            super().fit(X, encoded, **kwargs)
        return self

    def predict_proba(self, X, **kwargs):
        if len(self._le_transformer.classes_) == 1:
            return np.ones((_num_samples(X), 1))
        return super().predict_proba(X, **kwargs)

    def predict(self, X, **kwargs):
        if len(self._le_transformer.classes_) == 1:
            return np.repeat(self._le_transformer.classes_, _num_samples(X))
        return self._le_transformer.inverse_transform(super().predict(X, **kwargs))
