"""Stand-in for the outside module fenrix_libs.morvane.transforms.textras_methods."""
import numpy as np


def cube(x):
    return np.power(x, 3)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))
