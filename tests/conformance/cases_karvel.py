"""Conformance cases of fenrix_libs.morvane.transforms.karvel."""
import numpy as np
import pandas as pd

from .cases import NO_INSTANCE, case, trigger

M = "fenrix_libs.morvane.transforms.karvel"

NO_INSTANCE[f"{M}.AbstractCandidatesSpaceDescriptor"] = "abstract interface"
NO_INSTANCE[f"{M}.DataUtils"] = "namespace of static operations"
NO_INSTANCE[f"{M}.TransformBase"] = "namespace of static operations"

NAMES = ["a", "b", "c"]
DTYPES = ["float64"] * 3


def _numeric():
    return np.random.default_rng(5).normal(size=(30, 3))


def _transformed(t):
    out = t.transform(_numeric())
    return out, t.new_column_names_, t.new_column_dtypes_, t.new_column_as_json_objects_


def _used(t):
    """The instance after one transform, which records its new columns."""
    t.transform(_numeric())
    return t


def _candidates(d):
    return [d.get_candidate(i) for i in range(d.get_size())]


@case(f"{M}.CandidatesSpaceDescriptor", probe=_candidates)
def _descriptor():
    from fenrix_libs.morvane.transforms.karvel import CandidatesSpaceDescriptor

    d = CandidatesSpaceDescriptor()
    for ids in ([0, 1, 2], [1, 2, 3], [2, 3]):
        d.add_dimension_spec(ids)
    return d


@case(f"{M}.SingletonCandidateSpaceDescriptor", probe=lambda d: (d.get_size(), d.get_candidate(0)))
def _singleton():
    from fenrix_libs.morvane.transforms.karvel import SingletonCandidateSpaceDescriptor

    return SingletonCandidateSpaceDescriptor((0, 1, 2))


@case(f"{M}.DatasetS", probe=lambda ds: ds.df)
def _dataset():
    from fenrix_libs.morvane.transforms.karvel import DatasetS

    return DatasetS(pd.DataFrame({"age": [1.0, 2.0]}))


@case(f"{M}.UX1", probe=_transformed)
def _ux1():
    from fenrix_libs.morvane.transforms.karvel import UX1
    from fenrix_libs.utils import drumlet

    return _used(UX1(np.abs, None, ["numeric"], [drumlet.is_not_categorical]).fit(_numeric(), None, NAMES, DTYPES))


@case(f"{M}.UX2", probe=_transformed)
def _ux2():
    from fenrix_libs.morvane.transforms.karvel import UX2

    return _used(UX2(np.multiply, "product", ["numeric"], None, ["numeric"], None).fit(_numeric(), None, NAMES, DTYPES))


@case(f"{M}.UY1", probe=_transformed)
def _uy1():
    from sklearn.preprocessing import StandardScaler

    from fenrix_libs.morvane.transforms.karvel import UY1

    return _used(UY1(StandardScaler, "stdscaler", ["numeric"], None).fit(_numeric(), None, NAMES, DTYPES))


@trigger(f"{M}.resolve_basic_datatypes")
def _resolve_basic_datatypes(mod):
    from sklearn.preprocessing import StandardScaler

    mod.UY1(StandardScaler, "stdscaler", ["numeric"], None).fit(_numeric(), None, NAMES, DTYPES)


class PairProduct:
    """A column-pair estimator: transform takes the pair as two one-column frames."""

    def fit(self, pair):
        self.scale_ = float(pair.to_numpy().std())

    def transform(self, first, second):
        return first.to_numpy() * second.to_numpy() / self.scale_


@case(f"{M}.TB2", probe=lambda t: t.transform(_numeric()))
def _tb2():
    from fenrix_libs.morvane.transforms.karvel import TB2

    return TB2(PairProduct, "prod", ["numeric"], None, ["numeric"], None).fit(_numeric(), None)


@case(f"{M}.UXM", probe=_transformed)
def _uxm():
    from sklearn.decomposition import PCA

    from fenrix_libs.morvane.transforms.karvel import UXM

    return _used(UXM(PCA, "pca", col_names=NAMES).fit(_numeric(), None))


@case(f"{M}.NGor", probe=_transformed)
def _ngor():
    from fenrix_libs.morvane.transforms.karvel import NGor
    from fenrix_libs.morvane.transforms.velquist import NXOR

    return _used(NGor(NXOR, "nxor", 2, [["numeric"], ["numeric"]], [[], []]).fit(_numeric(), None, NAMES, DTYPES))
