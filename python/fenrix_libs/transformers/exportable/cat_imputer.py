"""Stand-in for CatImputer of the outside package fenrix_libs.transformers.exportable."""
import numpy as np
from sklearn.impute import SimpleImputer

from fenrix_libs.transformers.exportable._held_step import HeldEstimatorStep


class CatImputer(HeldEstimatorStep):
    """Impute categorical columns with a scikit-learn SimpleImputer held in `imputer`."""

    _held = "imputer"

    def __init__(self, strategy="most_frequent", missing_values=np.nan, fill_value=None, activate_flag=True):
        self.strategy = strategy
        self.missing_values = missing_values
        self.fill_value = fill_value
        self.activate_flag = activate_flag

    def _make(self):
        return SimpleImputer(strategy=self.strategy, missing_values=self.missing_values, fill_value=self.fill_value)
