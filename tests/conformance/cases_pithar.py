"""Conformance cases of fenrix_libs.utils.pithar (functions only: the triggers of its rebindable names)."""
import numpy as np

from .cases import trigger


@trigger("fenrix_libs.utils.pithar.sample")
def _sample(mod):
    X = np.arange(20.0).reshape(10, 2)
    y = np.array([0, 1] * 5)
    mod.numpy_sample_rows(X, y, 0.5, "regression")
