"""The package's own onnxruntime custom-operator library (wistrel.library_path()).

A kernel's exception, or a result that cannot become the declared output, fails
that run with the exception's type and message; the process and the session
live on and the next run is right. Strings travel as UTF-8, NUL included."""
import concurrent.futures
import os
import re
import shutil

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto
from onnxruntime.capi.onnxruntime_pybind11_state import Fail, RuntimeException

from fenrix_libs.onnx_converters import wistrel
from tests.onnx_chain import custom_node_model
from fenrix_libs.transformers.brellik import TextTransformer

S, F, D, I = TensorProto.STRING, TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT64


def texts(rows):
    return np.array(rows, dtype=object)


def node_model(op_type, types, output_type, **attrs):
    """One custom node over inputs of any shape: in0, in1, ... of the given element types."""
    return custom_node_model(op_type, types, output_type, **attrs).SerializeToString()


def node_session(chain, op_type, types, output_type, **attrs):
    sess = chain.session(node_model(op_type, types, output_type, **attrs), quiet=True)
    return lambda *inputs: sess.run(None, {f"in{i}": a for i, a in enumerate(inputs)})[0]


def error_text(exc):
    """An exception as a failed run reports it: "Type: message"."""
    t = type(exc)
    name = t.__qualname__ if t.__module__ == "builtins" else f"{t.__module__}.{t.__qualname__}"
    return f"{name}: {exc}"


def same(got, want, dtype):
    want = np.asarray(want)
    assert got.shape == want.shape
    if got.dtype == object:
        assert got.tolist() == want.tolist()
    else:
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, want.astype(dtype))


FLAGS = {"one_timestamp_type_flag": "True", "float32_processing_flag": "True"}
AGGS = np.array([[1, 10], [3, 30], [5, 50]])

# op type, input types, output type, attributes, a valid feed, a feed its kernel raises on
KERNEL_FAILURES = [
    ("RemoveWhitespaces", [S, S], S, {}, [texts([[" a b", "c "]]), texts([])], [texts(["a b"]), texts([])]),
    ("CompressToHash", [S, S], D, {}, [texts([["red", "NA"]]), texts(["NA"])], [texts(["red"]), texts([])]),
    ("FloatStr2Float", [S, S], F, {}, [texts([["1.5", "x"]]), texts([])], [texts(["1.5"]), texts([])]),
    ("ReplaceFloatValues", [F, F], F, {"filling_values": -1.0, "invert_flag": "True"},
     [np.array([[1, 7]], np.float32), np.array([[1, 2], [5, 5]], np.float32)],
     [np.ones((2, 3), np.float32), np.ones((2, 2), np.float32)]),
    ("PermuteNumericArrays", [F, I], F, {"axis": 1},
     [np.arange(8, dtype=np.float32).reshape(4, 2), np.array([3, 1, 0, 2])],
     [np.ones((3, 2), np.float32), np.array([3, 1, 0, 2])]),
    ("ApplyDateAggregations", [S, S], D, FLAGS,
     [texts([["2020-01-05 10:11:12"], ["2021-03-04 00:00:00"]]), texts(["Year", "Hour"])],
     [texts([["2020-01-05 10:11:12"]]), texts(["Fortnight"])]),
    ("CustomNGorGroupByMapping_float64", [D, D], D, {},
     [np.array([[1, 2], [0, 5]], np.float64), AGGS.astype(np.float64)],
     [np.array([[1, 6]], np.float64), AGGS.astype(np.float64)]),
    ("CustomNGorGroupByMapping_float32", [F, F], F, {},
     [np.array([[1, 2], [0, 5]], np.float32), AGGS.astype(np.float32)],
     [np.array([np.nan], np.float32), AGGS.astype(np.float32)]),
    ("CustomMarginCreation_32", [F, F, I], F, {},
     [np.ones((2, 1), np.float32), np.array([0.1, 0.2, 0.3], np.float32), np.array([3])],
     [np.ones((2, 1), np.float32), np.array([0.5], np.float32), np.array([3, 4])]),
    ("CustomMarginCreation_64", [D, D, I], D, {},
     [np.ones((2, 1)), np.array([0.5]), np.array([3])],
     [np.ones((2, 1)), np.array([0.1, 0.2]), np.array([3])]),
]
KERNEL = {"RemoveWhitespaces": "op_remove_whitespaces", "CompressToHash": "op_compress_to_hash",
          "FloatStr2Float": "op_floatstr2float", "ReplaceFloatValues": "op_replace_missing_values_num",
          "PermuteNumericArrays": "op_permute_array_num", "ApplyDateAggregations": "op_apply_date_aggregations",
          "CustomNGorGroupByMapping_float64": "op_ngor_fun_mapping",
          "CustomNGorGroupByMapping_float32": "op_ngor_fun_mapping",
          "CustomMarginCreation_32": "op_bte_multi_create_margin",
          "CustomMarginCreation_64": "op_bte_multi_create_margin", "CleanText": "op_clean_text"}
NUMPY = {S: object, F: np.float32, D: np.float64, I: np.int64}


@pytest.mark.parametrize("op_type, types, out, attrs, valid, failing", KERNEL_FAILURES,
                         ids=[c[0] for c in KERNEL_FAILURES])
def test_a_failing_kernel_fails_the_run_and_the_next_run_is_right(op_type, types, out, attrs, valid, failing, chain):
    kernel = getattr(wistrel, KERNEL[op_type])
    run = node_session(chain, op_type, types, out, **attrs)
    with pytest.raises(Exception) as direct:
        kernel(*[a.copy() for a in failing], **attrs)
    for _ in range(2):
        with pytest.raises(Fail, match=re.escape(error_text(direct.value))):
            run(*failing)
        same(run(*valid), kernel(*[a.copy() for a in valid], **attrs), NUMPY[out])


# ---------------------------------------------------------------- results that cannot become the output

class Weird:
    def __float__(self):
        raise ArithmeticError("no number here")


@pytest.mark.parametrize("result, message", [
    (None, "TypeError: op_replace_missing_values_num returned None, not an array"),
    ([[1.0]], "TypeError: op_replace_missing_values_num returned a list, not an array"),
    ((np.ones(1), np.ones(1)), "ValueError: op_replace_missing_values_num returned 2 results, the node has 1 output"),
    (texts(["abc"]), "ValueError: could not convert string to float: 'abc'"),
    (texts([Weird()]), "ArithmeticError: no number here"),
    (np.array([1.0, [1, 2]], dtype=object), "ValueError: setting an array element with a sequence"),
], ids=["none", "list", "two-results", "text", "float-raises", "ragged"])
def test_a_result_that_is_no_output_fails_the_run(result, message, chain, monkeypatch):
    run = node_session(chain, "ReplaceFloatValues", [F, F], F, filling_values=0.0, invert_flag="")
    X, refs = np.array([[1, 2]], np.float32), np.array([2], np.float32)
    monkeypatch.setattr(wistrel, "numpy_replace_values", lambda *a, **k: result)
    with pytest.raises(Fail, match=re.escape(message)):
        run(X, refs)
    monkeypatch.undo()
    same(run(X, refs), [[1, 0]], np.float32)


@pytest.mark.parametrize("cells, message", [
    ([[1]], "TypeError: element 0 of what op_clean_text returned is a int, not a str"),
    ([[b"x"]], "TypeError: element 0 of what op_clean_text returned is a bytes, not a str"),
    ([["\ud800"]], "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800'"),
], ids=["number", "bytes", "lone-surrogate"])
def test_a_string_result_holds_utf8_texts_only(cells, message, chain, monkeypatch):
    run = node_session(chain, "CleanText", [S], S)
    monkeypatch.setattr(TextTransformer, "replace_special_chars", lambda self, X: texts(cells))
    with pytest.raises(Fail, match=re.escape(message)):
        run(texts([["a"]]))
    monkeypatch.undo()
    assert run(texts([["é a"]])).tolist() == [[" a"]]


def test_a_replaced_routine_reaches_both_libraries(chain, monkeypatch):
    X, refs = np.array([[1, 2]], np.float32), np.array([2], np.float32)
    monkeypatch.setattr(wistrel, "numpy_replace_values", lambda X, **k: X * 10)
    model = node_model("ReplaceFloatValues", [F, F], F, filling_values=0.0, invert_flag="")
    for road in ("package", "extensions"):
        (got,) = chain.session(model, road).run(None, {"in0": X, "in1": refs})
        same(got, [[10, 20]], np.float32)


# ---------------------------------------------------------------- strings

@pytest.mark.parametrize("X, expected", [
    ([["naïve text", "Zürich —"]], [["naïvetext", "Zürich—"]]),
    ([["a\x00 b", "\x00c"], ["", " "]], [["a\x00b", "\x00c"], ["", ""]]),
    (np.empty((0, 2), object), np.empty((0, 2), object)),
    ([["\U0001f600 x"]], [["\U0001f600x"]]),
], ids=["non-ascii", "nul-and-empty", "no-rows", "outside-the-bmp"])
def test_texts_travel_as_utf8(X, expected, chain):
    run = node_session(chain, "RemoveWhitespaces", [S, S], S)
    got = run(texts(X), texts([]))
    assert got.dtype == object and got.shape == np.shape(expected)
    assert got.tolist() == np.asarray(expected, dtype=object).tolist()
    assert got.tolist() == wistrel.op_remove_whitespaces(texts(X), texts([])).tolist()


@pytest.mark.parametrize("shape", [(), (3,), (2, 2, 2), (0, 3)], ids=["scalar", "1d", "3d", "empty"])
def test_clean_text_keeps_any_shape(shape, chain):
    X = np.array(["é nan"] * int(np.prod(shape)), dtype=object).reshape(shape)
    got = node_session(chain, "CleanText", [S], S)(X)
    assert got.shape == shape and got.tolist() == np.full(shape, " nan", dtype=object).tolist()


def test_bytes_that_are_not_utf8_fail_the_run(chain):
    run = node_session(chain, "CleanText", [S], S)
    with pytest.raises(Fail, match=re.escape("UnicodeDecodeError: element 1 of input X is not UTF-8 text "
                                             "('utf-8' codec can't decode byte 0xff in position 0")):
        run(np.array([[b"ok"], [b"\xff"]], dtype="S3"))
    assert run(np.array([[b"ok"]], dtype="S3")).tolist() == [["ok"]]


# ---------------------------------------------------------------- attributes

def test_an_absent_attribute_takes_the_kernels_value(chain):
    # onnxruntime-extensions refuses such a node; the package's library hands the kernel no keyword
    X, refs = np.array([[1, 3]], np.float32), np.array([1], np.float32)
    got = node_session(chain, "ReplaceFloatValues", [F, F], F)(X, refs)
    same(got, [[np.nan, 3]], np.float32)
    got = node_session(chain, "PermuteNumericArrays", [F, I], F)(X, np.array([1, 0]))
    same(got, [[3, 1]], np.float32)


@pytest.mark.parametrize("op_type, types, out, attrs, message", [
    ("PermuteNumericArrays", [F, I], F, {"axis": 1.0}, "attribute 'axis' of PermuteNumericArrays must be an integer"),
    ("ReplaceFloatValues", [F, F], F, {"filling_values": 1, "invert_flag": ""},
     "attribute 'filling_values' of ReplaceFloatValues must be a float"),
    ("ApplyDateAggregations", [S, S], D, {"one_timestamp_type_flag": 1, "float32_processing_flag": ""},
     "attribute 'one_timestamp_type_flag' of ApplyDateAggregations must be a string"),
])
def test_an_attribute_of_another_type_fails_the_session(op_type, types, out, attrs, message, chain):
    with pytest.raises(RuntimeException, match=re.escape(message)):
        chain.session(node_model(op_type, types, out, **attrs), quiet=True)


# ---------------------------------------------------------------- registration

def test_library_path_is_the_loaded_module_and_takes_one_library_per_session(chain):
    assert wistrel.library_path() == wistrel.__file__ and os.path.isfile(wistrel.library_path())
    opts = ort.SessionOptions()
    opts.register_custom_ops_library(wistrel.library_path())
    opts.register_custom_ops_library(chain.library_path("extensions"))
    with pytest.raises(Exception, match="ai.onnx.contrib"):
        ort.InferenceSession(node_model("CleanText", [S], S), opts, providers=["CPUExecutionProvider"])


def test_a_copy_of_the_file_is_refused(tmp_path):
    copy = tmp_path / "copy.so"
    shutil.copy(wistrel.library_path(), copy)
    opts = ort.SessionOptions()
    with pytest.raises(Exception, match=re.escape("import fenrix_libs.onnx_converters.wistrel and register "
                                                  "wistrel.library_path()")):
        opts.register_custom_ops_library(str(copy))


# ---------------------------------------------------------------- threads and leaks

DATES = texts([[f"20{10 + i % 10}-0{1 + i % 9}-1{i % 10} 0{i % 10}:00:00"] for i in range(50)])


def date_feeds():
    """Valid batches of the date node, and batches it fails on."""
    valid = [DATES[k:k + 20] for k in range(0, 30, 3)]
    failing = [np.vstack([v, texts([["NULL"]])]) for v in valid[:4]]
    return valid, failing


def test_threads_running_one_session_give_the_single_threaded_outputs(chain):
    sess = chain.session(node_model("ApplyDateAggregations", [S, S], D, **FLAGS), quiet=True)
    options = texts(["Year", "Month", "DayOfMonth", "Hour", "FloatTimestamp"])
    valid, failing = date_feeds()
    expected = [sess.run(None, {"in0": v, "in1": options})[0] for v in valid]

    def work(seed):
        order = np.random.default_rng(seed).permutation(len(valid) + len(failing))
        for k in order:
            if k >= len(valid):
                with pytest.raises(Fail, match="doesn't match format"):
                    sess.run(None, {"in0": failing[k - len(valid)], "in1": options})
            else:
                np.testing.assert_array_equal(sess.run(None, {"in0": valid[k], "in1": options})[0], expected[k])

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for f in [pool.submit(work, seed) for seed in range(16)]:
            f.result()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_runs_half_failing_leave_memory_flat(chain):
    from tests.leaks import assert_flat

    texts_run = node_session(chain, "RemoveWhitespaces", [S, S], S)
    mapping_run = node_session(chain, "CustomNGorGroupByMapping_float64", [D, D], D)
    # (onnxruntime reads a bytes element up to a NUL: one wider than its text keeps it in bounds)
    words, bad = texts([[f"w {i} é"] * 4 for i in range(200)]), np.array([[b"\xff"] * 4] * 200, dtype="S2")
    keys, aggs = np.tile([1.0, 2.0, 3.0], (200, 1)), AGGS.astype(np.float64)
    step = iter(range(10**9))

    def run():
        k = next(step)
        try:
            if k % 4 == 0:
                texts_run(words, texts([]))
            elif k % 4 == 1:
                texts_run(bad, texts([]))
            elif k % 4 == 2:
                mapping_run(keys, aggs)
            else:
                mapping_run(keys + 9, aggs)
        except Fail:
            assert k % 2 == 1
        else:
            assert k % 2 == 0

    run()
    before = resident_bytes()
    assert_flat(run, calls=2000)
    # the runtime's and the bridge's own buffers too (each run moves about 40 KB); the
    # sanitizer's allocator holds freed memory back on purpose
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert resident_bytes() - before < 16 * 2**20
