"""Feeds one custom operator type hostile tensors and attributes through onnxruntime
with the package's library registered; run as a separate process.

    python -m tests.hostile.node_worker <op type>

Prints one line per faulty run ("FAULT <case>: <error>") and exits 0: a failed
run is fine, as long as it names no SystemError or pybind11 cast error and the
session then still runs a good feed right. A crash shows as the process's exit
status, with the last case started on stderr.
"""
import os
import sys
import warnings

import numpy as np
from onnx import TensorProto, helper

from tests.onnx_chain import IR_VERSION

S, F, D, I = TensorProto.STRING, TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT64
DTYPE = {F: np.float32, D: np.float64, I: np.int64}


def texts(rows):
    return np.array(rows, dtype=object)


# per op type: input types, output type, attribute variants, a good feed
OPS = {
    "RemoveWhitespaces": ([S, S], S, [{}], [texts([["a b", "c"]]), texts(["c"])]),
    "CompressToHash": ([S, S], D, [{}], [texts([["a b", "NA"]]), texts(["NA"])]),
    "FloatStr2Float": ([S, S], F, [{}], [texts([["1.5", "x"]]), texts(["x"])]),
    "ReplaceFloatValues": ([F, F], F, [{}, {"filling_values": -1.0, "invert_flag": "True"},
                                       {"filling_values": float("nan"), "invert_flag": ""},
                                       {"filling_values": 1e38, "invert_flag": b"\xff"}],
                           [np.array([[1, 7]], np.float32), np.array([1, 2], np.float32)]),
    "PermuteNumericArrays": ([F, I], F, [{}, {"axis": 1}, {"axis": -1}, {"axis": 2**62}],
                             [np.arange(4, dtype=np.float32).reshape(2, 2), np.array([1, 0])]),
    "ApplyDateAggregations": ([S, S], D, [{"one_timestamp_type_flag": "True", "float32_processing_flag": "True"},
                                          {"one_timestamp_type_flag": "", "float32_processing_flag": ""},
                                          {"one_timestamp_type_flag": b"\xff\xfe", "float32_processing_flag": "x"}],
                              [texts([["2020-01-05 10:11:12"]]), texts(["Year", "Hour"])]),
    "CustomNGorGroupByMapping_float64": ([D, D], D, [{}], [np.array([[1.0, 2.0]]), np.array([[1, 10], [3, 30.0]])]),
    "CustomNGorGroupByMapping_float32": ([F, F], F, [{}], [np.array([[1, 2]], np.float32),
                                                           np.array([[1, 10], [3, 30]], np.float32)]),
    "CustomMarginCreation_32": ([F, F, I], F, [{}], [np.ones((2, 1), np.float32), np.array([0.5], np.float32),
                                                     np.array([3])]),
    "CustomMarginCreation_64": ([D, D, I], D, [{}], [np.ones((2, 1)), np.array([0.5, 0.1]), np.array([2])]),
    "CleanText": ([S], S, [{}], [texts([["é nan"]])]),
}


def hostile_numbers(dtype):
    big = np.finfo(dtype).max if dtype != np.int64 else np.iinfo(np.int64).max
    small = np.finfo(dtype).min if dtype != np.int64 else np.iinfo(np.int64).min
    out = {
        "scalar": np.array(3, dtype),
        "empty": np.zeros((0,), dtype),
        "no-rows": np.zeros((0, 3), dtype),
        "no-columns": np.zeros((3, 0), dtype),
        "one": np.ones((1,), dtype),
        "three-d": np.arange(24).reshape(2, 3, 4).astype(dtype),
        "extremes": np.array([[big, small], [0, -1]], dtype),
        "negative": np.array([-1, -2**31, -5], dtype),
        "long": np.arange(100_000).astype(dtype),
    }
    if dtype != np.int64:
        out["non-finite"] = np.array([[np.nan, np.inf], [-np.inf, -0.0]], dtype)
    return out


def hostile_texts():
    return {
        "scalar": np.array("2020-01-01", dtype=object),
        "empty": np.zeros((0,), dtype=object),
        "no-rows": np.zeros((0, 2), dtype=object),
        "no-columns": np.zeros((2, 0), dtype=object),
        "three-d": np.full((2, 2, 2), "a b", dtype=object),
        "blanks": texts([["", " "], ["\t\n", "nan"]]),
        "nul": texts([["\x00", "a\x00b"], ["\x00\x00", "2020-01-01\x00"]]),
        "not-utf8": np.array([[b"\xff\xfe", b"ok"]], dtype="S3"),
        "non-ascii": texts([["Zürich — naïve", "\U0001f600"], ["日本語", "\u00a0"]]),
        "huge-text": texts([["x" * 20_000, "2020-01-01 " * 1000]]),  # (date parsing of longer texts is slow)
        "many": np.full((4_000, 1), "2020-01-01 00:00:00", dtype=object),
        "markers": texts([["NULL", "None"], ["?", "-"]]),
    }


def hostile(elem):
    return hostile_texts() if elem == S else hostile_numbers(DTYPE[elem])


def model(op_type, types, out, attrs):
    names = [f"in{i}" for i in range(len(types))]
    node = helper.make_node(op_type, names, ["out"], domain="ai.onnx.contrib", **attrs)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info(n, t, None) for n, t in zip(names, types)],
                              [helper.make_tensor_value_info("out", out, None)])
    # the IR version of opset 17: every onnxruntime the package admits reads it
    m = helper.make_model(graph, ir_version=IR_VERSION,
                          opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.contrib", 1)])
    return m.SerializeToString()


def same(a, b):
    if a.dtype == object or b.dtype == object:
        return a.tolist() == b.tolist()
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


def is_fault(text):
    return "SystemError" in text or "Unable to cast" in text or "Unable to convert" in text


def main(op_type):
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    warnings.simplefilter("ignore")
    import logging

    import onnxruntime as ort

    from fenrix_libs.onnx_converters import wistrel

    logging.disable(logging.CRITICAL)
    types, out, variants, good = OPS[op_type]
    faults = 0

    def report(case, text):
        nonlocal faults
        faults += 1
        print(f"FAULT {op_type} {case}: {text}", flush=True)

    for v, attrs in enumerate(variants):
        opts = ort.SessionOptions()
        opts.register_custom_ops_library(wistrel.library_path())
        opts.log_severity_level = 4
        try:
            sess = ort.InferenceSession(model(op_type, types, out, attrs), opts, providers=["CPUExecutionProvider"])
        except Exception as e:  # a refused attribute fails the session, clearly
            if is_fault(str(e)):
                report(f"attrs{v}", e)
            continue
        try:
            expected = sess.run(None, {f"in{i}": a for i, a in enumerate(good)})[0]
        except Exception as e:
            expected = e
        cases = [(f"attrs{v}:in{p}:{label}", p, value) for p, t in enumerate(types) for label, value in hostile(t).items()]
        cases += [(f"attrs{v}:all:{label}", None, label) for label in hostile(types[0])]
        for case, position, value in cases:
            if position is None:  # the same hostile kind in every input that has it
                feed = {}
                for i, t in enumerate(types):
                    kinds = hostile(t)
                    feed[f"in{i}"] = kinds.get(value, good[i])
            else:
                feed = {f"in{i}": (value if i == position else a) for i, a in enumerate(good)}
            print(case, file=sys.stderr, flush=True)
            try:
                sess.run(None, feed)
            except Exception as e:
                if is_fault(str(e)):
                    report(case, e)
                # the session goes on: a good feed runs as before
                try:
                    again = sess.run(None, {f"in{i}": a for i, a in enumerate(good)})[0]
                except Exception as e2:
                    if not isinstance(expected, Exception):
                        report(case, f"the next good run failed: {e2}")
                else:
                    if isinstance(expected, Exception) or not same(again, expected):
                        report(case, "the next good run gave another output")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
