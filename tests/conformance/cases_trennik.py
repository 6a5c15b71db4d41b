"""Conformance cases of fenrix_libs.utils.trennik (functions only: the triggers of its rebindable names)."""
import numpy as np

from .cases import trigger

M = "fenrix_libs.utils.trennik"


def _remove_missing(mod):
    mod.numpy_remove_missing_target_rows(np.array([1.0, np.nan, 3.0]))


def _split_on_values(mod):
    mod.numpy_split_on_target_values(np.array([1, 2, 1, 3]), ref_values=[1])


trigger(f"{M}.missing_values_indicator")(_remove_missing)
trigger(f"{M}.ref_values_indicator")(_split_on_values)


@trigger(f"{M}.filter_list")
def _filter_list(mod):
    _remove_missing(mod)
    _split_on_values(mod)
