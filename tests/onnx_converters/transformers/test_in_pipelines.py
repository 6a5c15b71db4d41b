"""Each converter's graph inside a fitted scikit-learn pipeline, a classifier or a
regressor after it, converted as a user converts it and fed float or double input
under the declared names: the graph loads and gives the Python pipeline's values.
An empty batch and one row to each exported graph give an empty result of the
declared shape, or an onnxruntime error, and never end the process."""
import json
import pathlib
import pickle
import re
import warnings

import numpy as np
import pytest
from onnx import helper
from skl2onnx.common.data_types import StringTensorType
from sklearn.datasets import load_iris
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from threadpoolctl import threadpool_limits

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


@pytest.fixture(scope="module")
def reviews():
    """A whole table as a user holds it: a product code, a review and a score."""
    from sklearn import datasets

    text = " ".join(getattr(datasets, f)().DESCR for f in ["load_iris", "load_diabetes", "load_wine"])
    sentences = [s.strip() for s in re.split(r"[.\n]\s*\n|\.\s", text) if len(s.split()) >= 4]
    n = len(TABLE)
    X = np.empty((n, 3), dtype=object)
    X[:, 0] = TABLE[:, 0]
    X[:, 1] = [sentences[(7 * i) % len(sentences)] for i in range(n)]
    X[:, 2] = TABLE[:, 3]
    return X


class Exported:
    """One converter's step fitted on float or double data, with what it takes
    and its conversions (each made once for the module's tests)."""

    def __init__(self, case, dtype, reviews):
        self.case, self.dtype, self.made = case, dtype, {}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if case == "plovet":
                self.X = reviews
                self.step = TextTransformer({"tf_idf": {"output_dim": 3}},
                                            column_headers_list=["product", "review", "score"], drop_columns=True)
                self.step.fit_transform(self.X.copy())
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

    def feeds(self, rows):
        """The inputs of `rows` rows, under the declared names."""
        X = self.X[:rows]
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
        # a classifier is converted as skl2onnx converts one on the features it
        # meets: ZipMap takes float probabilities only
        estimator = LogisticRegression() if kind == "classifier" else LinearRegression()
        steps = [("step", self.step)]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Z = self.step.transform(self.X.copy())
            if self.case == "plovet":  # an estimator takes one input: the columns joined first
                steps.append(("join", StandardScaler().fit(Z)))
                Z = steps[-1][1].transform(Z)
            with threadpool_limits(1):  # a small fit: BLAS threads only wait on a busy machine
                estimator.fit(Z.astype(np.float64), CLASSES if kind == "classifier" else TARGET)
        pipe = Pipeline(steps + [("model", estimator)])
        zipmap_off = kind == "classifier" and self.out_dtype == np.float64
        return pipe, onnx_chain.convert(pipe, self.types(),
                                        options={id(estimator): {"zipmap": False}} if zipmap_off else None)


@pytest.fixture(scope="module")
def export(reviews):
    """Exported(case, dtype), made once per case and element type."""
    made = {}

    def get(case, dtype):
        if (case, dtype) not in made:
            made[case, dtype] = Exported(case, dtype, reviews)
        return made[case, dtype]
    return get


@pytest.fixture
def exported(request, precision, export):
    return export(request.param, precision[0])


def probabilities(got):
    """The probabilities output as an array, from ZipMap's list of dictionaries or a tensor."""
    if isinstance(got, list):
        return np.array([[row[k] for k in sorted(row)] for row in got])
    return got


@pytest.mark.parametrize("rows", [None, 1], ids=["many-rows", "one-row"])
@pytest.mark.parametrize("kind", ["classifier", "regressor"])
@pytest.mark.parametrize("exported", CASES, indirect=True)
def test_graph_loads_before_an_estimator_and_gives_its_values(exported, kind, rows):
    pipe, model = exported.converted(kind)
    sess = onnx_chain.session(model)
    assert [i.name for i in sess.get_inputs()] == [name for name, _ in exported.types()]
    got = sess.run(None, exported.feeds(rows))
    X = exported.X[:rows].copy()
    tolerance = {"rtol": 1e-9, "atol": 1e-9} if exported.in_double else {"rtol": 1e-4, "atol": 1e-5}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if kind == "classifier":
            label, proba = got
            np.testing.assert_allclose(probabilities(proba), pipe.predict_proba(X), **tolerance)
            np.testing.assert_array_equal(label, pipe.predict(X.copy()))
        else:
            (prediction,) = got
            np.testing.assert_allclose(prediction.ravel(), pipe.predict(X), **tolerance)


@pytest.mark.parametrize("exported", [c for c in CASES if c != "plovet"], indirect=True)
def test_the_step_gives_its_documented_element_type(exported):
    (got,) = onnx_chain.session(exported.converted("alone")[1]).run(None, exported.feeds(None))
    assert got.dtype == exported.out_dtype


# ---------------------------------------------------------------- empty batch and one row

CHILD = """
import json, pickle, sys
sys.path.insert(0, {tests!r})
import onnx_chain
with open({path!r}, "rb") as f:
    runs = pickle.load(f)
for label, model, feeds in runs:
    print(json.dumps({{"start": label}}), flush=True)
    try:
        outs = onnx_chain.session(model, quiet=True).run(None, feeds)
    except Exception as e:
        print(json.dumps({{"label": label, "error": type(e).__module__, "message": str(e)[:300]}}), flush=True)
        continue
    kept = [[list(o.shape), o.dtype.str] if hasattr(o, "shape") else [[len(o)], "seq"] for o in outs]
    print(json.dumps({{"label": label, "outputs": kept}}), flush=True)
"""


def declared_outputs(model):
    """(numpy dtype or "seq", dims) of each graph output."""
    out = []
    for value in model.graph.output:
        if not value.type.HasField("tensor_type"):
            out.append(("seq", [None]))
            continue
        tensor = value.type.tensor_type
        dims = [d.dim_value if d.HasField("dim_value") else None for d in tensor.shape.dim]
        out.append((np.dtype(helper.tensor_dtype_to_np_dtype(tensor.elem_type)).str, dims))
    return out


@pytest.mark.parametrize("case", CASES)
def test_an_empty_batch_and_one_row_never_end_the_process(case, export, python_run, tmp_path):
    models, runs = {}, []
    for dtype in [np.float32, np.float64]:
        exported = export(case, dtype)
        for what in ["alone", "classifier", "regressor"]:
            name = f"{np.dtype(dtype).name}-{what}"
            models[name] = exported.converted(what)[1]
            runs += [(f"{name}-{rows}-rows", models[name].SerializeToString(), exported.feeds(rows)) for rows in (0, 1)]
    path = tmp_path / "runs.pkl"
    path.write_bytes(pickle.dumps(runs))
    tests = str(pathlib.Path(onnx_chain.__file__).parent)
    done = python_run(CHILD.format(tests=tests, path=str(path)))
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    started = [line["start"] for line in lines if "start" in line]
    assert done.returncode == 0, f"the process ended ({done.returncode}) running {started[-1:]}: {done.stderr[-2000:]}"
    results = {line["label"]: line for line in lines if "label" in line}
    assert sorted(results) == sorted(label for label, _, _ in runs)
    for name, model in models.items():
        for rows in (0, 1):
            result = results[f"{name}-{rows}-rows"]
            if "error" in result:  # the run refused: an onnxruntime error, for the empty batch only
                assert rows == 0 and result["error"].startswith("onnxruntime"), result
                continue
            for (shape, kind), (declared_kind, dims) in zip(result["outputs"], declared_outputs(model)):
                assert kind == declared_kind and shape[0] == rows, (name, rows, result)
                assert all(d is None or d == s for d, s in zip(dims[1:], shape[1:])), (name, rows, result, dims)
