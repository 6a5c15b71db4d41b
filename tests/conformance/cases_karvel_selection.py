"""Conformance cases of fenrix_libs.morvane.transforms.karvel: catalogue and feature selection."""
import numpy as np
import pandas as pd

from .cases import NO_INSTANCE, case

M = "fenrix_libs.morvane.transforms.karvel"

NO_INSTANCE[f"{M}.TransformBase"] = "a namespace of static methods: name tables and the catalogue function"


def _numeric():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 5))
    y = X[:, 1] * 3 + X[:, 3] + rng.normal(scale=0.1, size=60)
    return X, y


def _transform_of_numeric(t):
    return t.transform(_numeric()[0])


def _frame():
    return pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"], "c": [0.5, 1.5, 2.5]})


@case(f"{M}.QV1", probe=lambda t: (t.cols_to_keep_final_, _transform_of_numeric(t)))
def _qv1():
    from fenrix_libs.morvane.transforms.karvel import QV1

    return QV1(range(1), 2, "regression").fit(*_numeric())


@case(f"{M}.QV2", probe=lambda t: (t.cols_to_keep_final_, _transform_of_numeric(t)))
def _qv2():
    from sklearn.ensemble import RandomForestRegressor

    from fenrix_libs.morvane.transforms.karvel import QV2

    return QV2(range(0), 0, "regression", RandomForestRegressor).fit(*_numeric())


@case(f"{M}.VEXO", probe=_transform_of_numeric)
def _vexo():
    from fenrix_libs.morvane.transforms.karvel import VEXO

    # components are compared across copies: a fixed solver keeps them identical
    v = VEXO(range(-2, 3), protected_cols=(), analyzer=None)
    v.analyzer.set_params(svd_solver="full")
    v.fit(_numeric()[0])
    v.transform(_numeric()[0])
    return v


@case(f"{M}.FS3", probe=_transform_of_numeric)
def _fs3():
    from fenrix_libs.morvane.transforms.karvel import FS3

    return FS3(range(1, 3)).fit(None, None)


@case(f"{M}.MakeDFReady", probe=lambda t: t.transform(_frame()))
def _make_df_ready():
    from fenrix_libs.morvane.transforms.karvel import MakeDFReady

    return MakeDFReady().fit(_frame(), None)


@case(f"{M}.TNoOp", probe=_transform_of_numeric)
def _tnoop():
    from fenrix_libs.morvane.transforms.karvel import TNoOp

    return TNoOp(np.sqrt, "noop", None, None).fit(None, None)


@case(f"{M}.Tproxy", probe=lambda t: (t.transform(np.abs(_numeric()[0])), t.new_column_names_))
def _tproxy():
    from fenrix_libs.morvane.transforms.karvel import UX1, Tproxy

    X = np.abs(_numeric()[0])
    inner = UX1(np.sqrt, "sqrt", ["numeric"], None).fit(X, None, list("abcde"), ["float64"] * 5)
    p = Tproxy(inner)
    p.transform(X)
    return p
