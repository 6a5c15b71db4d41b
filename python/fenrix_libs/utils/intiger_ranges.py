"""Stand-in for the outside integer-range sampler fenrix_libs.utils.intiger_ranges."""
import numpy as np


def uniform_integers(vmin, vmax, size):
    return np.random.randint(vmin, vmax + 1, size=size)
