"""Each converter's graph inside a fitted scikit-learn pipeline, a classifier or a
regressor after it, converted as a user converts it and fed float or double input
under the declared names: the graph loads and gives the Python pipeline's values.
An empty batch and one row to each exported graph give an empty result of the
declared shape, or onnxruntime's error where a node of its own refuses no rows
(its StringNormalizer in the text graph; the ArrayFeatureExtractor skl2onnx puts
after a logistic regression on double features), and never end the process."""
import warnings

import numpy as np
import pytest
from skl2onnx.common.data_types import StringTensorType
from sklearn.datasets import load_iris
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import fenrix_libs.onnx_converters.morvane.ux1  # noqa: F401  (each import registers hooks)
import fenrix_libs.onnx_converters.morvane.vexo  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.fendrel  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.fridlo  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.muxley  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.noggel  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.pabrin  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.quessel  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.sembrak  # noqa: F401
import fenrix_libs.onnx_converters.transformers.plovet  # noqa: F401
from fenrix_libs.morvane.transforms.karvel import UX1, VEXO
from fenrix_libs.transformers.brellik import TextTransformer
from fenrix_libs.transformers.exportable import (CatEncoder, CatImputer, ColumnSelector, NumpyColumnSelector,
                                                 NumpyPermuteArray, NumpyReplaceUnknownValues, heblin)
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py
from tests.onnx_converters.tree_data import rows

# iris in steps of one half: exact in float and double, so that the known values
# of the replacement and the categories of the encoder match in both
IRIS = load_iris()
TABLE = np.round(IRIS.data * 2) / 2
CLASSES = IRIS.target
TARGET = IRIS.data[:, 3] * 2 + IRIS.data[:, 0]


def gappy(X):
    X = X.copy()
    X[::5, 2] = np.nan
    return X


def ux1(fun):
    def make(X):
        names = [f"c{i}" for i in range(X.shape[1])]
        return UX1(fun, fun.__name__, ["numeric"], [], apply_all=True).fit(
            X, None, col_names=names, col_dtypes=[str(X.dtype)] * X.shape[1])
    return make


SAME, FLOAT, DOUBLE = "same", np.float32, np.float64

# converter: (fitted step on a numeric table, the table it takes, the element type
# of its output for float and double input: "same" follows the input)
NUMERIC = {
    "fendrel": (lambda X: ColumnSelector([3, 0, 2]).fit(X), TABLE, SAME),
    "fridlo": (lambda X: NumpyColumnSelector().fit(X), TABLE, SAME),
    "muxley": (lambda X: heblin().fit(X), TABLE, FLOAT),
    "noggel": (lambda X: CatImputer().fit(X), gappy(TABLE), SAME),
    "pabrin": (lambda X: CatEncoder().fit(X), TABLE, FLOAT),
    "quessel": (lambda X: NumpyPermuteArray([2, 0, 3, 1]).fit(X), TABLE, FLOAT),
    "sembrak": (lambda X: NumpyReplaceUnknownValues([[v for v in np.unique(c) if v != 1.5] for c in TABLE.T],
                                                    filling_values=-1).fit(X), TABLE, FLOAT),
    "ux1-sqrt": (ux1(np.sqrt), TABLE, DOUBLE),
    "ux1-cos": (ux1(np.cos), TABLE, FLOAT),  # the tangent and cosine graphs compute in float
    "vexo": (lambda X: VEXO(np.array([1.0, 0, 0, 0.5])).fit(X), TABLE, DOUBLE),
}
CASES = [*NUMERIC, "plovet"]


class Exported:
    """One converter's step fitted on float or double data, with what it takes
    and its conversions (each made once for the module's tests)."""

    def __init__(self, case, dtype, whole_table):
        self.case, self.dtype, self.made = case, dtype, {}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if case == "plovet":
                self.X = whole_table
                self.step = TextTransformer({"tf_idf": {"output_dim": 3}},
                                            column_headers_list=["product", "review", "score"], drop_columns=True)
                self.step.fit(self.X.copy())
                self.out_dtype = dtype  # what the estimator meets: the scaler joins as its first column
                self.in_double = False  # its text features are float
            else:
                make, table, out = NUMERIC[case]
                self.X = table.astype(dtype)
                self.step = make(self.X)
                self.out_dtype = dtype if out == SAME else out
                self.in_double = dtype == self.out_dtype == np.float64

    def types(self):
        tensor = onnx_chain.tensor_type(self.dtype)
        if self.case == "plovet":
            return [("product", tensor([None, 1])), ("review", StringTensorType([None, 1])),
                    ("score", tensor([None, 1]))]
        return [("X", tensor([None, self.X.shape[1]]))]

    def feeds(self, which):
        """The inputs of the `which` rows ("many", "one", "none"), under the declared names."""
        X = rows(self.X, which)
        if self.case == "plovet":
            return {"product": X[:, [0]].astype(self.dtype), "review": X[:, [1]], "score": X[:, [2]].astype(self.dtype)}
        return {"X": X}

    def converted(self, what):
        """(fitted pipeline, ONNX model) of the step and an estimator after it
        ("classifier", "regressor"), or (None, model) of the step "alone"."""
        if what not in self.made:
            self.made[what] = (None, onnx_chain.convert(self.step, self.types())) if what == "alone" else \
                self._pipeline(what)
        return self.made[what]

    def _pipeline(self, kind):
        estimator = LogisticRegression() if kind == "classifier" else LinearRegression()
        steps = [("step", self.step)]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Z = self.step.transform(self.X.copy())
            if self.case == "plovet":  # an estimator takes one input: the columns joined first
                steps.append(("join", StandardScaler().fit(Z)))
                Z = steps[-1][1].transform(Z)
            estimator.fit(Z.astype(np.float64), CLASSES if kind == "classifier" else TARGET)
        pipe = Pipeline(steps + [("model", estimator)])
        return pipe, onnx_chain.convert(pipe, self.types(),
                                        options={id(estimator): {"zipmap": False}} if self.zipmap_off(kind) else None)

    def zipmap_off(self, what):
        """Whether the classifier is converted with ZipMap off, as skl2onnx converts
        one on the features it meets: ZipMap takes float probabilities only."""
        return what == "classifier" and self.out_dtype == np.float64

    def empty_batch_refuser(self, what):
        """The onnxruntime node that refuses a batch of no rows in the graph of
        `what`, or None: the text graph's StringNormalizer, or the
        ArrayFeatureExtractor that picks the labels where ZipMap is off."""
        if self.case == "plovet":
            return "StringNormalizer"
        return "ArrayFeatureExtractor" if self.zipmap_off(what) else None


@pytest.fixture(scope="module")
def export(whole_table):
    """Exported(case, dtype), made once per case and element type."""
    made = {}

    def get(case, dtype):
        if (case, dtype) not in made:
            made[case, dtype] = Exported(case, dtype, whole_table)
        return made[case, dtype]
    return get


@pytest.fixture
def exported(request, precision, export):
    return export(request.param, precision[0])


@pytest.mark.parametrize("kind", ["classifier", "regressor"])
@pytest.mark.parametrize("exported", CASES, indirect=True)
def test_graph_loads_before_an_estimator_and_gives_its_values(exported, kind, n_rows):
    pipe, model = exported.converted(kind)
    sess = onnx_chain.session(model)
    assert [i.name for i in sess.get_inputs()] == [name for name, _ in exported.types()]
    got = sess.run(None, exported.feeds(n_rows))
    X = rows(exported.X, n_rows).copy()
    tolerance = {"rtol": 1e-9, "atol": 1e-9} if exported.in_double else {"rtol": 1e-4, "atol": 1e-5}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind == "classifier":
            label, proba = got
            np.testing.assert_allclose(onnx_chain.probabilities(proba, pipe.classes_), pipe.predict_proba(X),
                                       **tolerance)
            np.testing.assert_array_equal(label, pipe.predict(X.copy()))
        else:
            (prediction,) = got
            np.testing.assert_allclose(prediction.ravel(), pipe.predict(X), **tolerance)


@pytest.mark.parametrize("exported", [c for c in CASES if c != "plovet"], indirect=True)
def test_the_step_gives_its_documented_element_type(exported):
    (got,) = onnx_chain.session(exported.converted("alone")[1]).run(None, exported.feeds("many"))
    assert got.dtype == exported.out_dtype


# ---------------------------------------------------------------- empty batch and one row

@pytest.mark.parametrize("case", CASES)
def test_an_empty_batch_and_one_row_never_end_the_process(case, export, python_run, tmp_path):
    graphs, runs = {}, []
    for dtype in [np.float32, np.float64]:
        exported = export(case, dtype)
        for what in ["alone", "classifier", "regressor"]:
            name = f"{np.dtype(dtype).name}-{what}"
            graphs[name] = exported, what
            runs += [(f"{name}-{which}", exported.converted(what)[1], exported.feeds(which))
                     for which in ("none", "one")]
    results = onnx_chain.run_apart(python_run, tmp_path, runs)
    for name, (exported, what) in graphs.items():
        model = exported.converted(what)[1]
        onnx_chain.check_apart(results[f"{name}-none"], model, 0, exported.empty_batch_refuser(what))
        onnx_chain.check_apart(results[f"{name}-one"], model, 1)
