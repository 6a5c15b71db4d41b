"""Every transformer with a converter in the package, converted right after
`fit` as a user converts it (skl2onnx's default options, the inputs fed under
the names declared): the graph is the one a conversion after a transform
gives, its outputs are the Python transform's, and converting writes nothing
that changes a later transform."""
import copy
import importlib
import pkgutil
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from skl2onnx.common.data_types import StringTensorType
from sklearn.datasets import load_iris
from sklearn.decomposition import PCA

import fenrix_libs.onnx_converters
from fenrix_libs.morvane.transforms.karvel import UX1, VEXO
from fenrix_libs.transformers.brellik import TextTransformer
from fenrix_libs.transformers.date_time.pendrox import DateTransformer
from fenrix_libs.transformers.exportable import (CatEncoder, CatImputer, ColumnSelector, NumpyColumnSelector,
                                                 NumpyPermuteArray, NumpyReplaceUnknownValues, heblin)
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py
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


def text_table():
    """A product code, a review (English sentences of scikit-learn's data set
    descriptions), a score."""
    from sklearn import datasets

    text = " ".join(getattr(datasets, f)().DESCR for f in ["load_iris", "load_diabetes", "load_wine"])
    sentences = [s.strip() for s in re.split(r"[.\n]\s*\n|\.\s", text) if len(s.split()) >= 4]
    rng = np.random.default_rng(1)
    X = np.empty((N, 3), dtype=object)
    X[:, 0] = rng.integers(1, 9, N).astype(float)
    X[:, 1] = [sentences[(5 * i + 1) % len(sentences)] for i in range(N)]
    X[:, 2] = np.round(rng.normal(size=N), 3)
    return X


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


def test_every_converted_transformer_has_a_case():
    assert sorted(CONVERTED) == sorted({name.split("-")[0] for name in CASES})


# ---------------------------------------------------------------- the road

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


def columns_of(outputs):
    """The graph's outputs as the columns of one table: texts stay texts."""
    return [o[:, k] for o in outputs for k in range(o.shape[1])]


def assert_served_like(outputs, expected, dtype):
    got = columns_of(outputs)
    assert len(got) == expected.shape[1]
    for k, column in enumerate(got):
        if column.dtype == object:
            assert column.tolist() == expected[:, k].tolist()
            continue
        tight = column.dtype == np.float64 and dtype == np.float64
        np.testing.assert_allclose(column, expected[:, k].astype(np.float64),
                                   **({"rtol": 1e-9, "atol": 1e-12} if tight else {"rtol": 1e-5, "atol": 1e-6}))


@pytest.mark.parametrize("name", CASES)
def test_converted_right_after_fit_as_after_a_transform(name, precision):
    """Non-regression: the text graph converted after fit alone had one output
    (named after a kept column) instead of the features, and with the text
    column dropped it renamed the kept input "score"."""
    dtype, _ = precision
    case = CASES[name]
    step, X = fitted(case, dtype)
    assert case.found is None or case.found(step)
    untouched = copy.deepcopy(step)
    transformed = copy.deepcopy(step)
    transform(transformed, X)
    declared = case.types(dtype)

    after_fit = onnx_chain.convert(step, declared)
    after_transform = onnx_chain.convert(transformed, declared)
    # the graph a user gets: the declared inputs, the outputs of the road through a transform
    assert [i.name for i in after_fit.graph.input] == [n for n, _ in declared]
    assert [o.name for o in after_fit.graph.output] == [o.name for o in after_transform.graph.output]
    assert onnx_chain.declared_outputs(after_fit) == onnx_chain.declared_outputs(after_transform)

    expected = transform(untouched, X)
    for rows in [slice(None), slice(0, 1)]:
        served = onnx_chain.session(after_fit).run(None, case.feeds(X[rows], dtype))
        assert_served_like(served, np.asarray(expected)[rows], dtype)
        again = onnx_chain.session(after_transform).run(None, case.feeds(X[rows], dtype))
        for a, b in zip(served, again):
            np.testing.assert_array_equal(a, b)
    if case.empty:
        served = onnx_chain.session(after_fit).run(None, case.feeds(X[:0], dtype))
        one_row = onnx_chain.session(after_fit).run(None, case.feeds(X[:1], dtype))
        assert [(o.shape[1:], o.dtype) for o in served] == [(o.shape[1:], o.dtype) for o in one_row]
        assert all(len(o) == 0 for o in served)

    # what the conversion left on the fitted object changes no later transform
    later = transform(step, X)
    np.testing.assert_array_equal(np.asarray(later), np.asarray(expected))
