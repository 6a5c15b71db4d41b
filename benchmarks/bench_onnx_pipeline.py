"""A fitted date transformer, text transformer and UX1 on 100,000 rows: onnxruntime
inference of the converted pipeline against the same pipeline's Python transform,
and each operator type's share of the inference time."""
import collections
import json
import os
import re
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd

from _common import interleaved, report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import onnx_chain  # noqa: E402

N = 100_000
REPEAT = 5


def table(n=N, seed=0):
    """A number, an English sentence, a timestamp text and a second number per row."""
    from sklearn import datasets

    text = " ".join(getattr(datasets, f)().DESCR for f in
                    ["load_iris", "load_diabetes", "load_wine", "load_breast_cancer", "load_digits"])
    sentences = [s.strip() for s in re.split(r"[.\n]\s*\n|\.\s", text) if len(s.split()) >= 4]
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("2015-01-01").value // 10**9
    stamps = pd.to_datetime(start + rng.integers(0, 10 * 365 * 86400, size=n), unit="s")
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = np.array(sentences, dtype=object)[rng.integers(0, len(sentences), size=n)]
    X[:, 2] = stamps.strftime("%Y-%m-%d %H:%M:%S").to_numpy().astype(object)
    X[:, 3] = rng.gamma(2.0, size=n)
    return X


def fitted_steps(X):
    from fenrix_libs.morvane.transforms.karvel import UX1
    from fenrix_libs.transformers.brellik import TextTransformer
    from fenrix_libs.transformers.date_time.pendrox import DateTransformer

    date = DateTransformer(date_column_indices=[2], options=["Year", "Month", "DayOfWeek", "Hour"],
                           column_headers_list=["x", "text", "when", "y"]).fit(X)
    after_date = date.transform(X)
    text = TextTransformer({"tf_idf": {"output_dim": 8}}, column_headers_list=list(date.new_column_headers_list),
                           text_columns=[1], drop_columns=True)
    after_text = text.fit_transform(after_date.copy()).astype(np.float64)
    names = [f"c{i}" for i in range(after_text.shape[1])]
    ux1 = UX1(np.sqrt, "sqrt", ["numeric"], [], apply_all=True).fit(
        after_text, None, col_names=names, col_dtypes=["float64"] * len(names))
    return date, text, ux1


def python_transform(steps, X):
    date, text, ux1 = steps
    out = text.transform(date.transform(X))
    return ux1.transform(out.astype(np.float64))


def onnx_model(steps):
    from skl2onnx.common.data_types import DoubleTensorType, StringTensorType
    from sklearn.pipeline import Pipeline

    import fenrix_libs.onnx_converters.morvane.ux1  # noqa: F401
    import fenrix_libs.onnx_converters.transformers.date_time.pendrox  # noqa: F401
    import fenrix_libs.onnx_converters.transformers.plovet  # noqa: F401

    pipe = Pipeline([("date", steps[0]), ("text", steps[1]), ("ux1", steps[2])])
    types = [("x", DoubleTensorType([None, 1])), ("text", StringTensorType([None, 1])),
             ("when", StringTensorType([None, 1])), ("y", DoubleTensorType([None, 1]))]
    return onnx_chain.convert(pipe, types)


def feed_of(sess, X):
    cols = [X[:, [0]].astype(np.float64), X[:, [1]], X[:, [2]], X[:, [3]].astype(np.float64)]
    return dict(zip([i.name for i in sess.get_inputs()], cols))


def shares(model, feed):
    """Share of the node time per operator type, from one profiled run."""
    import onnxruntime as ort
    import onnxruntime_extensions

    with tempfile.TemporaryDirectory() as tmp:
        opts = ort.SessionOptions()
        opts.register_custom_ops_library(onnxruntime_extensions.get_library_path())
        opts.enable_profiling = True
        opts.profile_file_prefix = os.path.join(tmp, "profile")
        sess = ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])
        sess.run(None, feed)
        with open(sess.end_profiling()) as f:
            events = json.load(f)
    per_type = collections.Counter()
    for e in events:
        if e.get("cat") == "Node" and e.get("name", "").endswith("_kernel_time"):
            per_type[e["args"]["op_name"]] += e["dur"]
    total = sum(per_type.values())
    return [(op, d / total) for op, d in per_type.most_common()]


def compare(name, sess, feed, python):
    """Median times of the session and of `python`, interleaved, outputs checked equal."""
    (t_onnx, t_py), (outs, want) = interleaved(lambda: sess.run(None, feed), python, repeat=REPEAT)
    for k, o in enumerate(outs if len(outs) > 1 else [outs[0][:, [j]] for j in range(outs[0].shape[1])]):
        if o.dtype == object:
            assert o[:, 0].tolist() == want[:, k].tolist()
        else:
            np.testing.assert_allclose(o[:, 0], want[:, k].astype(np.float64), rtol=1e-4, atol=1e-5)
    report(name, N, t_onnx, t_py, "transform in Python")


def single_step(step, types):
    return onnx_chain.session(onnx_chain.convert(step, types))


def main():
    from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

    warnings.filterwarnings("ignore")
    X = table()
    steps = fitted_steps(X.copy())
    date, text, ux1 = steps
    model = onnx_model(steps)
    sess = onnx_chain.session(model)
    feed = feed_of(sess, X)
    # the graph receives the texts as the text transformer cleans them
    cleaned = np.asarray(text.replace_special_chars(X[:, [1]].copy()), dtype=object).reshape(-1, 1)
    feed[sess.get_inputs()[1].name] = cleaned
    compare("pipeline: onnxruntime vs Python transform", sess, feed, lambda: python_transform(steps, X.copy()))

    # each step alone, on the input its own transform sees
    step = single_step(date, [("x", DoubleTensorType([None, 1])), ("text", StringTensorType([None, 1])),
                              ("when", StringTensorType([None, 1])), ("y", DoubleTensorType([None, 1]))])
    compare("  DateTransformer alone", step, feed_of(step, X), lambda: date.transform(X.copy()))
    D = date.transform(X.copy())
    D[:, [1]] = cleaned
    kinds = [StringTensorType([None, 1]) if D[0, j].__class__ is str else DoubleTensorType([None, 1])
             for j in range(D.shape[1])]
    step = single_step(text, [(f"t{j}", k) for j, k in enumerate(kinds)])
    tfeed = {i.name: (D[:, [j]] if kinds[j].__class__ is StringTensorType else D[:, [j]].astype(np.float64))
             for j, i in enumerate(step.get_inputs())}
    compare("  TextTransformer alone", step, tfeed, lambda: text.transform(D.copy()))
    F = text.transform(D.copy()).astype(np.float64)
    step = single_step(ux1, [("X", DoubleTensorType([None, F.shape[1]]))])
    compare("  UX1 alone", step, {"X": F}, lambda: ux1.transform(F))

    print("  share of the pipeline's node time per operator type:")
    for op, share in shares(model, feed)[:10]:
        print(f"    {op:32s} {share:6.1%}")


if __name__ == "__main__":
    main()
