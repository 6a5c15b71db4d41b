"""Conformance cases of fenrix_libs.morvane.transforms.velquist."""
import warnings

import numpy as np
import pandas as pd

from .cases import case

M = "fenrix_libs.morvane.transforms.velquist"


def _frame():
    return pd.DataFrame({"n": [1, 2, 6, 2], "x": [1.0, np.nan, 3.0, 4.0]})


def _labels_table():
    X = np.empty((40, 3), dtype=object)
    X[:, 0] = ["b", "a"] * 20
    X[:, 1] = ["2021-01-01", "2021-06-30"] * 20
    X[:, 2] = np.arange(40) / 4
    return X


def _pairs():
    return np.array([[1, 10], [1, 20], [2, 5], [3, 7], [3, 9]])


def _numeric():
    return np.random.default_rng(3).normal(size=(40, 3))


def _transform_of(make_input):
    return lambda t: t.transform(make_input())


@case(f"{M}.ImputerWrapper", probe=_transform_of(_frame))
def _imputer_wrapper():
    from fenrix_libs.morvane.transforms.velquist import ImputerWrapper

    return ImputerWrapper().fit(_frame(), None)


@case(f"{M}.StringLabeler", probe=_transform_of(_labels_table))
def _string_labeler():
    from fenrix_libs.morvane.transforms.velquist import StringLabeler

    with warnings.catch_warnings():  # pandas cannot guess a date format for "a", "b"
        warnings.simplefilter("ignore", UserWarning)
        lab = StringLabeler(col_names=["c", "d", "f"], col_dtypes=["object", "object", "float64"])
        lab.fit(_labels_table(), None)
    lab.transform(_labels_table())  # transform records the output columns
    return lab


@case(f"{M}.Frequency", probe=_transform_of(_pairs))
def _frequency():
    from fenrix_libs.morvane.transforms.velquist import Frequency

    return Frequency().fit(_pairs())


def _groupby_case(name):
    @case(f"{M}.{name}", probe=_transform_of(_pairs))
    def make():
        from fenrix_libs.morvane.transforms import velquist

        return getattr(velquist, name)().fit(_pairs())

    return make


for _name in ("GroupByMean", "GroupByStd", "GroupByMedian", "GroupByMin", "GroupByMax"):
    _groupby_case(_name)


@case(f"{M}.NXOR", probe=_transform_of(_numeric))
def _nxor():
    from fenrix_libs.morvane.transforms.velquist import NXOR

    return NXOR().fit(_numeric())


@case(f"{M}.ClusterDBSCAN", probe=_transform_of(_numeric))
def _cluster_dbscan():
    from fenrix_libs.morvane.transforms.velquist import ClusterDBSCAN

    return ClusterDBSCAN().fit(_numeric())


@case(f"{M}.IsolationForestAnomaly", probe=_transform_of(_numeric))
def _isolation_forest_anomaly():
    from fenrix_libs.morvane.transforms.velquist import IsolationForestAnomaly

    return IsolationForestAnomaly().fit(_numeric())


@case(f"{M}.ToValues", probe=_transform_of(_frame))
def _to_values():
    from fenrix_libs.morvane.transforms.velquist import ToValues

    return ToValues().fit(_frame(), None)
