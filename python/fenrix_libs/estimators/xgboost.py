"""Stand-in for the package's XGBoost classifier module fenrix_libs.estimators.xgboost."""
import xgboost
from sklearn.preprocessing import LabelEncoder

__all__ = ["XGBClassifier"]


class XGBClassifier(xgboost.XGBClassifier):
    """An XGBoost classifier that accepts any labels: they are encoded to positions
    for the booster by the fitted `_le_transformer` and decoded on prediction."""

    def fit(self, X, y, **kwargs):
        self._le_transformer = LabelEncoder().fit(y)
        super().fit(X, self._le_transformer.transform(y), **kwargs)
        return self

    def predict(self, X, **kwargs):
        return self._le_transformer.inverse_transform(super().predict(X, **kwargs))
