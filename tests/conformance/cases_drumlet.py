"""Conformance cases of fenrix_libs.utils.drumlet (functions only: the triggers of its rebindable names)."""
import numpy as np

from .cases import trigger


@trigger("fenrix_libs.utils.drumlet.is_non_negative")
def _is_non_negative(mod):
    mod.is_not_all_non_negative(np.array([1.0, 2.0]))


@trigger("fenrix_libs.utils.drumlet.is_categorical")
def _is_categorical(mod):
    mod.is_not_categorical(np.array([1, 2, 1, 2]))
    mod.is_categorical_mult_cats(np.array([1, 2, 1, 2]))
