"""A small mixed table through the predicates, array utilities, type inference,
preprocessors and a feature transform; then a fitted pipeline of preprocessors,
a feature transform and a batched tree ensemble, on a table with missing values,
exported to ONNX and run on double and float inputs."""
import pathlib
import sys

import numpy as np
import onnxruntime as ort
import pandas as pd
from skl2onnx import to_onnx
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
from sklearn.datasets import load_breast_cancer
from sklearn.pipeline import Pipeline

# the outside tree-ensemble library is stood in for beside the tests
sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "standins"))
from torvik import BatchedTreeEnsembleClassifier  # noqa: E402

import fenrix_libs.onnx_converters.ensembles.zabrin  # noqa: E402,F401  (importing a converter registers it)
import fenrix_libs.onnx_converters.morvane.ux1  # noqa: E402,F401
import fenrix_libs.onnx_converters.transformers.exportable.fendrel  # noqa: E402,F401
import fenrix_libs.onnx_converters.transformers.exportable.muxley  # noqa: E402,F401
from fenrix_libs.onnx_converters import wistrel  # noqa: E402  (the kernels of the custom nodes)
from fenrix_libs.morvane.transforms.karvel import TransformBase  # noqa: E402
from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder  # noqa: E402
from fenrix_libs.transformers.exportable import ColumnSelector, FloatStr2Float, heblin  # noqa: E402
from fenrix_libs.utils import drumlet as FC  # noqa: E402
from fenrix_libs.utils import moskin  # noqa: E402

table = pd.DataFrame({
    "age": [34, 51, 29, 51, 42, 34],
    "lat": [48.1, 52.5, -33.9, 40.4, 35.7, 48.1],
    "visit__dt": np.array([1, 2, 3, 4, 5, 6], dtype="int64"),
    "city": ["Rome", "Oslo", "?", "New York", "", "Rome"],
    "score": [" 1.5", "2_000", "?", None, "-", "3.25"],
})

print("feature constraints per column")
for name in ["age", "lat", "visit__dt", "city"]:
    column = table[name]
    print(f"  {name:10s} categorical={FC.is_categorical(column.to_numpy())!s:5s} "
          f"epoch={FC.is_epoch(column)!s:5s} latitude={FC.is_latitude(column)!s:5s}")

markers = moskin.global_missing_values_reference_list
city = table["city"].to_numpy()
score = table["score"].to_numpy()
print("\narray utilities")
missing, _, found = moskin.numpy_compute_missing_indicator(city, markers)
print(f"  city: missing at rows {np.flatnonzero(missing).tolist()}, markers found {found}")
print(f"  city without markers: {moskin.numpy_replace_values(city, np.nan, list(markers)).tolist()}")
print(f"  city distinct values: {moskin.get_unique_values(city, exclusion_list=list(markers)).tolist()}")
print(f"  city compressed: {moskin.compress_str_column(city, markers).tolist()}")
print(f"  score as floats: {moskin.numpy_floatstr2float(score, markers).tolist()}")
print(f"  score texts read as numbers: {[moskin.isfloat(v) for v in score[[0, 1, 2]]]}, "
      f"age texts all integers: {moskin.numpy_isintstr(table['age'].astype(str).to_numpy())}")
numbers = table[["age", "lat", "visit__dt"]].to_numpy()
picked, selected = moskin.numpy_select_columns(numbers, [2, 0])
print(f"  columns 2 and 0 selected={selected}: first row {picked[0].tolist()}; "
      f"permuted first row {moskin.quessel(numbers, [2, 0, 1])[0].tolist()}")
print(f"  learning type of an 'age' target: {moskin.DatasetS.GetTargetType(table['age'].to_numpy())}")

print("\ncolumn type words")
words = {}
for name in table:
    found, words[name] = moskin.numpy_whatis(table[name].to_numpy(dtype=object), list(markers))
    print(f"  {name:10s} {words[name]:14s} markers {found}")

print("\npreprocessing")
raw = table[["city", "score"]].to_numpy(dtype=object)
floats = FloatStr2Float([words["city"], words["score"]], [list(markers)] * 2).fit(raw).transform(raw)
print(f"  score column after FloatStr2Float: {floats[:, 1].tolist()}")
codes = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(raw[:, :1]).transform(raw[:, :1])
print(f"  city codes: {codes.ravel().tolist()}")

print("\nfeature engineering")
sqrt = TransformBase.GetTransformObj("sqrt", None, True)
sqrt.fit(numbers, None, col_names=["age", "lat", "visit__dt"], col_dtypes=[numbers.dtype] * 3)
out = sqrt.transform(numbers, return_new_cols_only=True)
print(f"  {sqrt.name!r} chose columns {sqrt.colids_}: new columns {sqrt.new_column_names_}")
print(f"  first row of the new columns: {np.round(out[0], 3).tolist()}")

print("\nexport to ONNX")
cancer = load_breast_cancer()
X, y = cancer.data.copy(), cancer.target_names[cancer.target]
# some measurements missing, as in real tables: the trees learn where a missing value goes
rng = np.random.default_rng(0)
X[:, :5][rng.random((len(X), 5)) < 0.1] = np.nan
# the steps are fitted one by one: the feature transform takes the column names
select = ColumnSelector(list(range(10))).fit(X)
narrow = heblin().fit(select.transform(X))
X10 = narrow.transform(select.transform(X))
sqrt = TransformBase.GetTransformObj("sqrt", None, True)
sqrt.fit(X10, y, col_names=list(cancer.feature_names[:10]), col_dtypes=[str(X10.dtype)] * 10)
model = BatchedTreeEnsembleClassifier(n_batches=10, batch_size=4).fit(sqrt.transform(X10), y)
pipe = Pipeline([("select", select), ("narrow", narrow), ("sqrt", sqrt), ("model", model)])
print(f"  {int(np.isnan(X).any(axis=1).sum())} of {len(X)} rows miss a value; {sqrt.name!r} added "
      f"{len(sqrt.colids_)} columns; {len(model.ensembles_)} tree batches")

options = ort.SessionOptions()
options.register_custom_ops_library(wistrel.library_path())  # a failing kernel fails the run, not the process
for tensor_type, dtype in [(DoubleTensorType, np.float64), (FloatTensorType, np.float32)]:
    onx = to_onnx(pipe, initial_types=[("X", tensor_type([None, X.shape[1]]))])
    session = ort.InferenceSession(onx.SerializeToString(), options, providers=["CPUExecutionProvider"])
    Xt = X.astype(dtype)
    labels, proba = session.run(None, {"X": Xt})
    print(f"  {dtype.__name__} input, {len(onx.graph.node)} nodes: labels equal: "
          f"{bool((labels == pipe.predict(Xt)).all())}, largest probability difference: "
          f"{np.abs(proba - pipe.predict_proba(Xt)).max():.1e}")
print(f"  first rows: {labels[:3].tolist()} {np.round(proba[:3, 1], 3).tolist()}")
