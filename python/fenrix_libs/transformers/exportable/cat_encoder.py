"""Stand-in for CatEncoder of the outside package fenrix_libs.transformers.exportable."""
import numpy as np
from sklearn.preprocessing import OrdinalEncoder

from fenrix_libs.transformers.exportable._held_step import HeldEstimatorStep


class CatEncoder(HeldEstimatorStep):
    """Encode categorical columns with a scikit-learn OrdinalEncoder held in `encoder`."""

    _held = "encoder"

    def __init__(self, categories="auto", dtype=np.float64, handle_unknown="error", unknown_value=None,
                 activate_flag=True):
        self.categories = categories
        self.dtype = dtype
        self.handle_unknown = handle_unknown
        self.unknown_value = unknown_value
        self.activate_flag = activate_flag

    def _make(self):
        return OrdinalEncoder(categories=self.categories, dtype=self.dtype, handle_unknown=self.handle_unknown,
                              unknown_value=self.unknown_value)
