"""A fitted date transformer, text transformer and UX1, exported and run by onnxruntime
on raw serving text, at serving and large sizes.

Each step and the whole pipeline run through the package's custom-operator library
(wistrel.library_path()) against onnxruntime-extensions' library on the same graph,
and against the steps' Python transform; skl2onnx's own TfidfVectorizer+TruncatedSVD
graph on the same text is the anchor of the pipeline. The bridge overhead per element
of each library is a one-node run's time minus its kernel's own time (the kernel
called directly on the same arrays), divided by the elements, and the same from the
node's own time in the runtime's profile. Peak memory of one run of the exported
pipeline against the Python transform and the anchor ends the report."""
import collections
import json
import os
import re
import statistics
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd

from _common import interleaved, peak_memory, report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import onnx_chain  # noqa: E402

SIZES = [1, 100, 10_000, 100_000]
FIT_ROWS = 20_000
ROADS = ("package", "extensions")


def repeats(n):
    return 15 if n <= 100 else 7 if n <= 10_000 else 5


def sentences():
    from sklearn import datasets

    text = " ".join(getattr(datasets, f)().DESCR for f in
                    ["load_iris", "load_diabetes", "load_wine", "load_breast_cancer", "load_digits"])
    return [s.strip() for s in re.split(r"[.\n]\s*\n|\.\s", text) if len(s.split()) >= 4]


def table(n, seed=0):
    """A number, a sentence as typed (some accents, dashes, non-breaking spaces), a
    timestamp text and a second number per row."""
    rng = np.random.default_rng(seed)
    base = np.array(sentences(), dtype=object)
    typed = np.array([s.replace("e", "é", 1) + " — naïve" if k % 3 == 0 else s.replace(" ", "\u00a0", 1)
                      for k, s in enumerate(base)], dtype=object)
    pick = rng.integers(0, len(base), size=n)
    start = pd.Timestamp("2015-01-01").value // 10**9
    stamps = pd.to_datetime(start + rng.integers(0, 10 * 365 * 86400, size=n), unit="s")
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = np.where(rng.random(n) < 0.5, typed[pick], base[pick])
    X[:, 2] = stamps.strftime("%Y-%m-%d %H:%M:%S").to_numpy().astype(object)
    X[:, 3] = rng.gamma(2.0, size=n)
    return X


def fitted_steps(X):
    from fenrix_libs.morvane.transforms.karvel import UX1
    from fenrix_libs.transformers.brellik import TextTransformer
    from fenrix_libs.transformers.date_time.pendrox import DateTransformer

    date = DateTransformer(date_column_indices=[2], options=["Year", "Month", "DayOfWeek", "Hour"],
                           column_headers_list=["x", "text", "when", "y"]).fit(X)
    after_date = date.transform(X.copy())
    text = TextTransformer({"tf_idf": {"output_dim": 8}}, column_headers_list=list(date.new_column_headers_list),
                           text_columns=[1], drop_columns=True)
    after_text = text.fit_transform(after_date.copy()).astype(np.float64)
    names = [f"c{i}" for i in range(after_text.shape[1])]
    ux1 = UX1(np.sqrt, "sqrt", ["numeric"], [], apply_all=True).fit(
        after_text, None, col_names=names, col_dtypes=["float64"] * len(names))
    return date, text, ux1


def python_transform(steps, X):
    date, text, ux1 = steps
    return ux1.transform(text.transform(date.transform(X)).astype(np.float64))


def convert(step, types):
    import fenrix_libs.onnx_converters.morvane.ux1  # noqa: F401  (importing a converter registers it)
    import fenrix_libs.onnx_converters.transformers.date_time.pendrox  # noqa: F401
    import fenrix_libs.onnx_converters.transformers.plovet  # noqa: F401

    model = onnx_chain.convert(step, types)
    return model.SerializeToString()


def raw_types():
    from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

    return [("x", DoubleTensorType([None, 1])), ("text", StringTensorType([None, 1])),
            ("when", StringTensorType([None, 1])), ("y", DoubleTensorType([None, 1]))]


def models(steps, X):
    """The exported pipeline and each step alone (the text step over the date step's output)."""
    from skl2onnx.common.data_types import DoubleTensorType, StringTensorType
    from sklearn.pipeline import Pipeline

    date, text, ux1 = steps
    D = date.transform(X.copy())
    text_types = [(f"t{j}", StringTensorType([None, 1]) if isinstance(D[0, j], str) else DoubleTensorType([None, 1]))
                  for j in range(D.shape[1])]
    F = text.transform(D.copy()).astype(np.float64)
    return {
        "pipeline": convert(Pipeline([("date", date), ("text", text), ("ux1", ux1)]), raw_types()),
        "date step": convert(date, raw_types()),
        "text step": convert(text, text_types),
        "UX1 step": convert(ux1, [("X", DoubleTensorType([None, F.shape[1]]))]),
    }


def feeds(sess, step, steps, X):
    """The inputs of `step`'s session for the raw table X, and its Python transform."""
    date, text, ux1 = steps
    names = [i.name for i in sess.get_inputs()]
    if step in ("pipeline", "date step"):
        cols = [X[:, [0]].astype(np.float64), X[:, [1]], X[:, [2]], X[:, [3]].astype(np.float64)]
        python = (lambda: python_transform(steps, X.copy())) if step == "pipeline" else (
            lambda: date.transform(X.copy()))
        return dict(zip(names, cols)), python
    D = date.transform(X.copy())
    if step == "text step":
        cols = [D[:, [j]] if isinstance(D[0, j], str) else D[:, [j]].astype(np.float64) for j in range(D.shape[1])]
        return dict(zip(names, cols)), lambda: text.transform(D.copy())
    F = text.transform(D.copy()).astype(np.float64)
    return {names[0]: F}, lambda: ux1.transform(F)


def columns(outs):
    """The outputs as one two-dimensional array of columns."""
    if len(outs) == 1:
        return outs[0]
    return np.hstack([o if o.ndim == 2 else o.reshape(-1, 1) for o in outs])


def check(got, want, name):
    got, want = columns(got), np.asarray(want)
    assert got.shape == want.shape, f"{name}: shape {got.shape} against {want.shape}"
    if got.dtype == object or want.dtype == object:
        numeric = [j for j in range(want.shape[1]) if not isinstance(want[0, j], str)]
        texts = [j for j in range(want.shape[1]) if j not in numeric]
        assert got[:, texts].tolist() == want[:, texts].tolist(), f"{name}: texts differ"
        got, want = got[:, numeric].astype(np.float64), want[:, numeric].astype(np.float64)
    np.testing.assert_allclose(got.astype(np.float64), want.astype(np.float64), rtol=1e-4, atol=1e-5,
                               err_msg=name)


def anchor(steps):
    """skl2onnx's own TfidfVectorizer+TruncatedSVD graph of the fitted text step, for cleaned text."""
    from skl2onnx.common.data_types import StringTensorType
    from sklearn.pipeline import Pipeline

    sub = steps[1].transformer_objs[0]
    pipe = Pipeline([("tfidf", sub.tfidf_models[0]), ("svd", sub.truncated_svd[0])])
    model = onnx_chain.convert(pipe, [("text", StringTensorType([None, 1]))],
                               options={id(pipe.steps[0][1]): {"locale": "C"}})
    return onnx_chain.session(model.SerializeToString())


def cleaned_text(steps, X):
    """The text column as the text step cleans it: the anchor graph's input."""
    return steps[1].replace_special_chars(X[:, [1]].copy()).astype(object)


def steps_and_roads(steps, onnx_models, anchor_sess, n):
    """Each step and the pipeline through both libraries and in Python, interleaved;
    the pipeline also against the anchor graph on the same (cleaned) text. Returns
    the pipeline's session and feed."""
    X = table(n, seed=1)
    for step, model in onnx_models.items():
        sessions = {road: onnx_chain.session(model, road) for road in ROADS}
        feed, python = feeds(sessions["package"], step, steps, X)
        ways = [lambda s=sessions[r]: s.run(None, feed) for r in ROADS] + [python]
        if step == "pipeline":
            cleaned = cleaned_text(steps, X)
            ways.append(lambda: anchor_sess.run(None, {"text": cleaned}))
        times, outs = interleaved(*ways, repeat=repeats(n))
        for road, out in zip(ROADS, outs):
            check(out, outs[2], f"{step} {road} n={n}")
        report(f"{step}: package library", n, times[0], times[1], "onnxruntime-extensions")
        report(f"{step}: package library", n, times[0], times[2], "transform in Python")
        if step == "pipeline":
            report(f"{step}: package library", n, times[0], times[3], "skl2onnx TF-IDF+SVD graph")
            pipeline = sessions["package"], feed
    return pipeline


# ---------------------------------------------------------------- bridge overhead per element

def profiled_session(model, road, tmp):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.register_custom_ops_library(onnx_chain.library_path(road))
    opts.enable_profiling = True
    opts.profile_file_prefix = os.path.join(tmp, road)
    return ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])


def node_times(sess, op_type):
    """The run-by-run times of the nodes of `op_type`, from the session's profile."""
    with open(sess.end_profiling()) as f:
        events = json.load(f)
    return [e["dur"] * 1e-6 for e in events
            if e.get("cat") == "Node" and e["name"].endswith("_kernel_time") and e["args"]["op_name"] == op_type]


def bridge_overhead(n=100_000):
    """Per element of X: a one-node run's time minus the kernel's own time (the kernel
    called directly on new texts, as a run hands it), and the node's own time in the
    runtime's profile minus the kernel's (the bridge alone, without the runtime's
    moving of the feeds and outputs in and out of Python, the same for both)."""
    from onnx import TensorProto

    from fenrix_libs.onnx_converters import wistrel

    S, D = TensorProto.STRING, TensorProto.DOUBLE
    X = table(n, seed=2)
    cases = [
        ("ApplyDateAggregations", [S, S], D, {"one_timestamp_type_flag": "True", "float32_processing_flag": "True"},
         [X[:, [2]], np.array(["Year", "Month", "DayOfWeek", "Hour"], dtype=object)],
         wistrel.op_apply_date_aggregations),
        ("CleanText", [S], S, {}, [X[:, [1]]], wistrel.op_clean_text),
        ("CustomNGorGroupByMapping_float64", [D, D], D, {},
         [np.floor(X[:, [3]].astype(np.float64) * 4), np.column_stack([np.arange(200.0), np.arange(200.0) * 2])],
         wistrel.op_ngor_fun_mapping),
    ]
    for op_type, types, out, attrs, inputs, kernel in cases:
        model = onnx_chain.custom_node_model(op_type, types, out, **attrs).SerializeToString()
        names = [f"in{i}" for i in range(len(types))]
        feed = dict(zip(names, inputs))
        with tempfile.TemporaryDirectory() as tmp:
            sessions = [onnx_chain.session(model, road) for road in ROADS]
            profiled = [profiled_session(model, road, tmp) for road in ROADS]
            ways = [lambda _, s=s: s.run(None, feed)[0] for s in sessions + profiled]
            ways.append(lambda fresh: kernel(*fresh, **attrs))
            times, outs = interleaved(
                *ways, repeat=7, fresh=lambda: [a.astype(str).astype(object) if a.dtype == object else a.copy()
                                                 for a in inputs])
            nodes = [statistics.median(node_times(s, op_type)) for s in profiled]
        t_kernel = times[-1]
        for o in outs[:-1]:
            if o.dtype == object:
                assert o.tolist() == np.asarray(outs[-1]).tolist(), op_type
            else:
                np.testing.assert_array_equal(o, np.asarray(outs[-1], o.dtype), err_msg=op_type)
        run = [(t - t_kernel) / n * 1e9 for t in times[:2]]
        bridge = [(t - t_kernel) / n * 1e9 for t in nodes]
        print(f"bridge overhead {op_type:33s} n={n:>8,d}  kernel {t_kernel * 1e3:7.2f} ms  per element of X, "
              f"run - kernel: package {run[0]:6.0f} ns, onnxruntime-extensions {run[1]:6.0f} ns "
              f"({run[1] / run[0]:5.2f}x);  node - kernel: package {bridge[0]:6.0f} ns, "
              f"onnxruntime-extensions {bridge[1]:6.0f} ns ({bridge[1] / bridge[0]:5.2f}x)", flush=True)


def date_node_in_pipeline(steps, model, n):
    """The date node's own time within the exported pipeline (the runtime's profile),
    through both libraries: the date step without the runtime's moving of the
    pipeline's other columns in and out of Python."""
    X = table(n, seed=1)
    with tempfile.TemporaryDirectory() as tmp:
        sessions = [profiled_session(model, road, tmp) for road in ROADS]
        feed, python = feeds(sessions[0], "pipeline", steps, X)
        _, outs = interleaved(*[lambda s=s: s.run(None, feed) for s in sessions], repeat=repeats(n))
        for road, out in zip(ROADS, outs):
            check(out, python(), f"pipeline {road} n={n}")
        pkg, ext = (statistics.median(node_times(s, "ApplyDateAggregations")) for s in sessions)
    report("date node within the pipeline: package", n, pkg, ext, "onnxruntime-extensions")


# ---------------------------------------------------------------- memory

def _memory_inputs(kind, model, steps, n):
    import onnxruntime  # noqa: F401  (imported before the measured call)

    X = table(n, seed=3)
    if kind == "python":
        return steps, X
    if kind == "anchor":
        sess, feed = anchor(steps), {"text": cleaned_text(steps, X)}
    else:
        sess = onnx_chain.session(model)
        feed, _ = feeds(sess, "pipeline", steps, X)
    sess.run(None, {k: v[:10] for k, v in feed.items()})  # first-run allocations stay out
    return sess, feed


def _memory_call(inputs):
    first, second = inputs
    if isinstance(second, dict):
        return first.run(None, second)
    return python_transform(first, second.copy())


def memory(steps, model):
    """Peak resident growth of one run: the exported pipeline, its Python transform, the anchor graph."""
    for n in (10_000, 100_000):
        peaks = [peak_memory(_memory_inputs, _memory_call, kind, model, steps, n, traced=False)[0]
                 for kind in ("onnx", "python", "anchor")]
        print(f"{'pipeline peak memory of one run':44s} n={n:>11,d}  exported {peaks[0] / 2**20:8.1f} MiB  "
              f"transform in Python {peaks[1] / 2**20:8.1f} MiB ({peaks[0] / max(peaks[1], 1):5.1f}x)  "
              f"skl2onnx TF-IDF+SVD graph {peaks[2] / 2**20:8.1f} MiB ({peaks[0] / max(peaks[2], 1):5.2f}x)",
              flush=True)


def shares(model, feed):
    """Share of the node time per operator type, from one profiled run."""
    import onnxruntime as ort

    from fenrix_libs.onnx_converters import wistrel

    with tempfile.TemporaryDirectory() as tmp:
        opts = ort.SessionOptions()
        opts.register_custom_ops_library(wistrel.library_path())
        opts.enable_profiling = True
        opts.profile_file_prefix = os.path.join(tmp, "profile")
        sess = ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])
        sess.run(None, feed)
        with open(sess.end_profiling()) as f:
            events = json.load(f)
    per_type = collections.Counter()
    for e in events:
        if e.get("cat") == "Node" and e.get("name", "").endswith("_kernel_time"):
            per_type[e["args"]["op_name"]] += e["dur"]
    total = sum(per_type.values())
    return [(op, d / total) for op, d in per_type.most_common()]


def main():
    warnings.filterwarnings("ignore")
    X_fit = table(FIT_ROWS)
    steps = fitted_steps(X_fit.copy())
    onnx_models = models(steps, X_fit[:50])
    anchor_sess = anchor(steps)
    for n in SIZES:
        sess, feed = steps_and_roads(steps, onnx_models, anchor_sess, n)
        if n == SIZES[-1]:
            print("  share of the pipeline's node time per operator type:")
            for op, share in shares(onnx_models["pipeline"], feed)[:8]:
                print(f"    {op:32s} {share:6.1%}")
    for n in SIZES[-2:]:
        date_node_in_pipeline(steps, onnx_models["pipeline"], n)
    bridge_overhead()
    memory(steps, onnx_models["pipeline"])


if __name__ == "__main__":
    main()
