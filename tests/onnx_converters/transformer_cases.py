"""Every transformer with a converter in the package, as a user fits it: the
fitted object, the table it takes and the inputs its conversion declares. The
converter tests take their cases from here."""

import importlib
import pkgutil
import re
import warnings

import numpy as np
import pandas as pd
from skl2onnx.common.data_types import StringTensorType
from sklearn.datasets import load_iris
from sklearn.decomposition import PCA

import fenrix_libs.onnx_converters
from fenrix_libs.morvane.transforms.karvel import UX1, VEXO
from fenrix_libs.transformers.brellik import TextTransformer
from fenrix_libs.transformers.date_time.pendrox import DateTransformer
from fenrix_libs.transformers.exportable import (CatEncoder, CatImputer, ColumnSelector, NumpyColumnSelector,
                                                 NumpyPermuteArray, NumpyReplaceUnknownValues, heblin)
from tests import onnx_chain
from tests.onnx_converters.tree_data import fitted_uxm


def converter_modules():
    """The package's converter modules that bind a transforming class as `transformer`."""
    found = {}
    for info in pkgutil.walk_packages(fenrix_libs.onnx_converters.__path__, "fenrix_libs.onnx_converters."):
        module = importlib.import_module(info.name)
        cls = getattr(module, "transformer", None)
        if cls is not None and hasattr(cls, "transform"):
            found[info.name.rsplit(".", 1)[1]] = cls
    return found


CONVERTED = converter_modules()  # importing a converter module registers its hooks


# ---------------------------------------------------------------- tables

IRIS = load_iris()
# iris in steps of one half: exact in float and double, so that known values and categories match in both
HALVES = np.round(IRIS.data * 2) / 2
N = 60


def gappy(X):
    X = X.copy()
    X[::5, 2] = np.nan
    return X


def description_sentences(*loaders):
    """English sentences from the descriptions of scikit-learn's bundled data sets."""
    from sklearn import datasets

    text = " ".join(getattr(datasets, f)().DESCR for f in loaders)
    return [s.strip() for s in re.split(r"[.\n]\s*\n|\.\s", text) if len(s.split()) >= 4]


def review_table(sentences, n):
    """n rows of a product code, a review (one of the sentences), a score."""
    rng = np.random.default_rng(1)
    X = np.empty((n, 3), dtype=object)
    X[:, 0] = rng.integers(1, 9, n).astype(float)
    X[:, 1] = [sentences[(5 * i + 1) % len(sentences)] for i in range(n)]
    X[:, 2] = np.round(rng.normal(size=n), 3)
    return X


def text_table():
    return review_table(description_sentences("load_iris", "load_diabetes", "load_wine"), N)


def date_table():
    """A label, a timestamp text, a number, a second timestamp text."""
    fmt = "%Y-%m-%d %H:%M:%S"
    return np.column_stack([
        np.array([f"s{i}" for i in range(N)], dtype=object),
        pd.date_range("2019-01-01", periods=N, freq="37h").strftime(fmt).to_numpy().astype(object),
        np.linspace(-3, 7, N).astype(object),
        pd.date_range("2021-06-30 23:59:00", periods=N, freq="-5D").strftime(fmt).to_numpy().astype(object),
    ])


def numbers_only_table():
    """The text table without its text: nothing for the text transformer to find."""
    X = text_table()
    X[:, 1] = np.linspace(0, 1, N)
    return X


def ux1(X):
    names = [f"c{i}" for i in range(X.shape[1])]
    return UX1(np.sqrt, "sqrt", ["numeric"], [], apply_all=True).fit(
        X, None, col_names=names, col_dtypes=[str(X.dtype)] * X.shape[1])


# ---------------------------------------------------------------- cases

class Case:
    """A transformer as a user fits it, the inputs declared for its conversion
    (names and kinds: "number" takes the precision under test, "text" is a
    string tensor) and whether its graph takes a batch of no rows."""

    def __init__(self, fit, table, inputs, empty=True, cast=True, found=None):
        self.fit, self.table, self.inputs, self.empty, self.cast = fit, table, inputs, empty, cast
        self.found = found  # what the fit must find, so that the case takes the road it names

    def data(self, dtype):
        return self.table.astype(dtype) if self.cast else self.table

    def types(self, dtype):
        tensor = onnx_chain.tensor_type(dtype)
        return [(name, StringTensorType([None, width]) if kind == "text" else tensor([None, width]))
                for name, kind, width in self.inputs]

    def named(self, names):
        """The same case with its inputs declared under `names`."""
        inputs = [(name, kind, width) for name, (_, kind, width) in zip(names, self.inputs)]
        return Case(self.fit, self.table, inputs, self.empty, self.cast, self.found)

    def feeds(self, X, dtype):
        out, start = {}, 0
        for name, kind, width in self.inputs:
            block = X[:, start:start + width]
            out[name] = block.astype(str).astype(object) if kind == "text" else block.astype(dtype)
            start += width
        return out


def one(name, width):
    return [(name, "number", width)]


def numbers(*names):
    return [(n, "number", 1) for n in names]


TEXT_INPUTS = [("product", "number", 1), ("review", "text", 1), ("score", "number", 1)]
DATE_INPUTS = [("a", "text", 1), ("d", "text", 1), ("b", "number", 1), ("e", "text", 1)]

# module -> case; a module may have several, "<module>-<what>"
CASES = {
    "fendrel": Case(lambda X: ColumnSelector([3, 0, 2]).fit(X), HALVES, one("X", 4)),
    "fendrel-inputs": Case(lambda X: ColumnSelector([2, 0]).fit(X), HALVES[:, :3], numbers("a", "b", "c")),
    "fridlo": Case(lambda X: NumpyColumnSelector([2, 0]).fit(X), HALVES[:, :3], numbers("a", "b", "c")),
    "muxley": Case(lambda X: heblin().fit(X), HALVES, one("X", 4)),
    "noggel": Case(lambda X: CatImputer().fit(X), gappy(HALVES), one("X", 4)),
    "pabrin": Case(lambda X: CatEncoder().fit(X), HALVES, one("X", 4)),
    "quessel": Case(lambda X: NumpyPermuteArray([2, 0, 3, 1]).fit(X), HALVES, one("X", 4)),
    "sembrak": Case(lambda X: NumpyReplaceUnknownValues([[v for v in np.unique(c) if v != 1.5] for c in HALVES.T],
                                                        filling_values=-1).fit(X), HALVES, one("X", 4)),
    "pendrox": Case(lambda X: DateTransformer(options=["Month", "Year", "Hour"], column_headers_list=list("adbe"),
                                              delete_source_columns=True).fit(X),
                    date_table(), DATE_INPUTS, cast=False),
    "plovet": Case(lambda X: TextTransformer({"tf_idf": {"output_dim": 3}},
                                             column_headers_list=["product", "review", "score"]).fit(X),
                   text_table(), TEXT_INPUTS, empty=False, cast=False, found=lambda t: list(t.text_columns) == [1]),
    # the defaults: no headers given; the dropped text column once renamed a kept input
    "plovet-dropped": Case(lambda X: TextTransformer({"tf_idf": {}}, drop_columns=True).fit(X),
                           text_table(), TEXT_INPUTS, empty=False, cast=False,
                           found=lambda t: list(t.text_columns) == [1]),
    "plovet-no-text": Case(lambda X: TextTransformer({"tf_idf": {}}).fit(X), numbers_only_table(),
                           numbers("product", "review", "score"), cast=False,
                           found=lambda t: len(t.text_columns) == 0),
    "ux1": Case(ux1, HALVES, one("X", 4)),
    "uxm": Case(lambda X: fitted_uxm(X, PCA(n_components=2)), HALVES, one("X", 4)),
    "vexo": Case(lambda X: VEXO(np.array([1.0, 0, 0, 0.5])).fit(X), HALVES, one("X", 4)),
}


def fitted(case, dtype):
    """(the fitted object, the data it was fitted on)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        X = case.data(dtype)
        return case.fit(X.copy()), X


def transform(step, X):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return step.transform(X.copy())
