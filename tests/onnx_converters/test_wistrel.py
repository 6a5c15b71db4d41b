"""The custom operator kernels, run by onnxruntime in one-node graphs through both
custom-operator libraries, the package's own and onnxruntime-extensions', which
must agree on every operator type.

onnxruntime-extensions 0.15 ends the process when a Python kernel raises, so the
failing inputs here are given to the kernels directly; tests/onnx_converters/
test_library.py runs them through the package's library."""
import numpy as np
import pytest
from onnx import TensorProto

from fenrix_libs.onnx_converters import wistrel
from tests.date_tables import with_a_cell_written
from tests.onnx_chain import custom_node_model

STRING, FLOAT, DOUBLE, INT64 = TensorProto.STRING, TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT64


def node_model(op_type, inputs, output_type, **attrs):
    """A graph of one custom node of `op_type` over `inputs` (a list of (array, element type))."""
    model = custom_node_model(op_type, [t for _, t in inputs], output_type,
                              ranks=[np.ndim(a) for a, _ in inputs], **attrs)
    return model, {f"in{i}": a for i, (a, _) in enumerate(inputs)}


def run_node(chain, op_type, inputs, output_type, **attrs):
    """The node's output, the same through both libraries."""
    model, feed = node_model(op_type, inputs, output_type, **attrs)
    package, extensions = (chain.session(model, road).run(None, feed)[0] for road in ("package", "extensions"))
    assert package.dtype == extensions.dtype and package.shape == extensions.shape
    if package.dtype == object:
        assert package.tolist() == extensions.tolist()
    else:
        np.testing.assert_array_equal(package, extensions)
    return package


def texts(rows):
    return np.array(rows, dtype=object)


# ---------------------------------------------------------------- strings

def test_remove_whitespaces(chain):
    X = texts([[" a b\tc\n", "x- y"], ["abc", " "]])
    out = run_node(chain, "RemoveWhitespaces", [(X, STRING), (texts([]), STRING)], STRING)
    assert out.shape == X.shape
    assert out.tolist() == [["abc", "x-y"], ["abc", ""]]
    # a marker entry is kept as it is, the others still lose their whitespace
    out = run_node(chain, "RemoveWhitespaces", [(X, STRING), (texts([" "]), STRING)], STRING)
    assert out.tolist() == [["abc", "x-y"], ["abc", " "]]


def test_compress_to_hash(chain):
    import hashlib

    X = texts([["red", "NA"], ["", "red"]])
    out = run_node(chain, "CompressToHash", [(X, STRING), (texts(["NA"]), STRING)], DOUBLE)
    red = float(int(hashlib.md5(b"red").hexdigest(), 16))
    empty = float(int(hashlib.md5(b"").hexdigest(), 16))
    np.testing.assert_array_equal(out, [[red, np.nan], [empty, red]])


def test_float_strings(chain):
    X = texts([[" 1.5 ", "2e3"], ["abc", "0.1"], ["7", "inf"]])
    out = run_node(chain, "FloatStr2Float", [(X, STRING), (texts(["7"]), STRING)], FLOAT)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, np.array([[1.5, 2000], [np.nan, 0.1], [np.nan, np.inf]], np.float32))


@pytest.mark.parametrize("X, expected", [
    # (a text holding NUL ends there through onnxruntime-extensions: test_library.py)
    pytest.param([["héllo wörld", "nan"], ["a\u00a0b — c", "\x00"]], [["hllo wrld", ""], ["ab  c", ""]],
                 id="outside-ascii-and-nan"),
    pytest.param([["", "NaN"], ["nan ", " plain"]], [["", "NaN"], ["nan ", " plain"]], id="only-the-exact-nan"),
    pytest.param(np.empty((0, 2), object), np.empty((0, 2), object), id="no-rows"),
])
def test_clean_text_is_the_transformers_cleaning(X, expected, chain):
    from fenrix_libs.transformers.brellik import TextTransformer

    X = np.array(X, dtype=object).reshape(-1, 2)
    out = run_node(chain, "CleanText", [(X, STRING)], STRING)
    assert out.shape == X.shape and out.tolist() == np.array(expected, dtype=object).reshape(-1, 2).tolist()
    own = TextTransformer.replace_special_chars(None, X.copy())
    assert out.tolist() == own.astype(object).tolist()


def test_clean_text_cleans_each_cell_as_the_routine():
    # texts drawn from the characters the cleaning treats apart: NUL, the letters of "nan", non-ASCII
    from fenrix_libs.transformers.brellik import TextTransformer

    rng = np.random.default_rng(0)
    alphabet = ["\x00", "n", "a", "N", " ", "é", "\u2014", "\U0001f600", "\ud800", "x"]
    cells = ["".join(rng.choice(alphabet, size=rng.integers(0, 6))) for _ in range(3000)]
    cells += ["nan", "nan\x00", "\x00nan", "naén", "nan\x00é", "é\x00", "a\x00\x00é"]
    X = np.array(cells, dtype=object).reshape(-1, 1)
    own = TextTransformer.replace_special_chars(None, X.copy()).astype(object)
    assert wistrel.op_clean_text(X).tolist() == own.tolist()


# ---------------------------------------------------------------- numeric replacement and permutation

REFS = np.array([[1, 2, 2], [5, 5, 5]], np.float32)


@pytest.mark.parametrize("refs, X, expected", [
    pytest.param(REFS, [[2, 5], [3, 6], [5, 2], [np.nan, 5]], [[2, 5], [-1, -1], [-1, -1], [-1, 5]],
                 id="own-row-per-column"),
    pytest.param(np.array([[1, 2, np.nan], [5, 5, 5]], np.float32), [[np.nan, 5]], [[np.nan, 5]],
                 id="nan-known"),
    pytest.param(np.array([1, 2], np.float32), [[1, 3], [2, 2]], [[1, -1], [2, 2]], id="one-list-for-all"),
])
def test_replace_unknown_values_inverted(refs, X, expected, chain):
    X = np.array(X, np.float32)
    out = run_node(chain, "ReplaceFloatValues", [(X, FLOAT), (refs, FLOAT)], FLOAT,
                   filling_values=-1.0, invert_flag="True")
    np.testing.assert_array_equal(out, np.array(expected, np.float32))


def test_replace_plain_form_and_empty_references(chain):
    X = np.array([[1, 3], [np.nan, 2]], np.float32)
    refs = np.array([2, np.nan], np.float32)
    out = run_node(chain, "ReplaceFloatValues", [(X, FLOAT), (refs, FLOAT)], FLOAT,
                   filling_values=0.0, invert_flag="")
    np.testing.assert_array_equal(out, [[1, 3], [0, 0]])
    out = run_node(chain, "ReplaceFloatValues", [(X, FLOAT), (np.array([], np.float32), FLOAT)], FLOAT,
                   filling_values=0.0, invert_flag="True")
    np.testing.assert_array_equal(out, X)


@pytest.mark.parametrize("indices, axis, expected", [
    ([2, 0, 1], 0, [[2, 3, 1], [5, 6, 4], [8, 9, 7]]),
    ([2, 0, 1], 1, [[4, 5, 6], [7, 8, 9], [1, 2, 3]]),
    ([2, 0, 1], 2, [[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
    ([], 0, [[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
    ([1, 0], 0, [[2, 1], [5, 4], [8, 7]]),
])
def test_permute(indices, axis, expected, chain):
    X = np.arange(1, 10, dtype=np.float32).reshape(3, 3)
    out = run_node(chain, "PermuteNumericArrays", [(X, FLOAT), (np.array(indices, np.int64), INT64)], FLOAT,
                   axis=axis)
    np.testing.assert_array_equal(out, expected)


def test_flag_texts_and_absent_attributes():
    # onnxruntime insists on every declared attribute; the kernels' own defaults
    # serve direct calls
    X = np.array([[1, 3]], np.float32)
    refs = np.array([1], np.float32)
    for text, inverted in [("True", True), ("", False), ("False", True), ("0", True)]:
        out = wistrel.op_replace_missing_values_num(X, refs, filling_values=-1.0, invert_flag=text)
        np.testing.assert_array_equal(np.asarray(out, np.float32), [[1, -1]] if inverted else [[-1, 3]])
    out = np.asarray(wistrel.op_replace_missing_values_num(X, refs), np.float64)
    np.testing.assert_array_equal(out, [[np.nan, 3]])
    np.testing.assert_array_equal(wistrel.op_permute_array_num(X, np.array([1, 0])), [[3, 1]])


# ---------------------------------------------------------------- array loops

@pytest.mark.parametrize("op_type, dtype, elem", [
    ("CustomNGorGroupByMapping_float64", np.float64, DOUBLE),
    ("CustomNGorGroupByMapping_float32", np.float32, FLOAT),
])
def test_group_by_mapping(op_type, dtype, elem, chain):
    aggs = np.array([[1, 10, 99], [3, 30, 99], [5, 50, 99]], dtype)
    X = np.array([[1, 2], [0, 5]], dtype)
    out = run_node(chain, op_type, [(X, elem), (aggs, elem)], elem)
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, [[10, 30], [10, 50]])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("x", [6.0, np.nan], ids=["beyond-last-key", "nan-without-nan-key"])
def test_group_by_mapping_past_the_keys_fails(dtype, x):
    aggs = np.array([[1, 10], [3, 30], [5, 50]], dtype)
    with pytest.raises(IndexError, match="index 3 is out of bounds for axis 0 with size 3"):
        wistrel.op_ngor_fun_mapping(np.array([1, x], dtype), aggs)


def test_group_by_mapping_matches_searchsorted():
    rng = np.random.default_rng(0)
    keys = np.r_[np.sort(rng.normal(size=50)), np.nan]
    aggs = np.column_stack([keys, rng.normal(size=51)])
    # elements between keys, on keys, below the first; NaN finds the NaN key
    X = np.r_[np.minimum(rng.normal(size=249), keys[-2]), keys[:-1], np.nan].reshape(-1, 2)
    expected = aggs[:, 1][np.searchsorted(aggs[:, 0], X, side="left")]
    np.testing.assert_array_equal(wistrel.op_ngor_fun_mapping(X, aggs), expected)
    np.testing.assert_array_equal(wistrel.op_ngor_fun_mapping(X.astype(np.float32), aggs.astype(np.float32)),
                                  expected.astype(np.float32))


@pytest.mark.parametrize("op_type, dtype, elem", [
    ("CustomMarginCreation_32", np.float32, FLOAT),
    ("CustomMarginCreation_64", np.float64, DOUBLE),
])
@pytest.mark.parametrize("score, rows, expected_row", [
    ([0.5], 4, [0.5, 0.5, 0.5]),
    ([0.1, 0.2, 0.3], 4, [0.1, 0.2, 0.3]),
    ([0.5], 0, None),
])
def test_margin(op_type, dtype, elem, score, rows, expected_row, chain):
    X = np.ones((rows, 2), dtype)
    out = run_node(chain, op_type, [(X, elem), (np.array(score, dtype), elem), (np.array([3], np.int64), INT64)],
                   elem)
    assert out.dtype == dtype and out.shape == (rows, 3)
    if rows:
        np.testing.assert_array_equal(out, np.tile(np.array(expected_row, dtype), (rows, 1)))


def test_margin_refuses_bad_counts_and_scores():
    X = np.ones((2, 1))
    with pytest.raises(TypeError):
        wistrel.op_bte_multi_create_margin(X, np.array([0.5]), np.array([3, 4]))
    with pytest.raises(ValueError):
        wistrel.op_bte_multi_create_margin(X, np.array([0.1, 0.2]), np.array([3]))


@pytest.mark.parametrize("call", [
    pytest.param(lambda: wistrel.op_remove_whitespaces(texts(["a b"]), texts([])), id="whitespace-1d"),
    pytest.param(lambda: wistrel.op_floatstr2float(texts(["1"]), texts([])), id="floatstr-1d"),
    pytest.param(lambda: wistrel.op_replace_missing_values_num(
        np.ones((2, 3), np.float32), np.ones((2, 2), np.float32), invert_flag="True"), id="fewer-reference-rows"),
])
def test_kernels_fail_on_malformed_inputs(call):
    with pytest.raises(IndexError):
        call()


# ---------------------------------------------------------------- date aggregation

DATES = texts([["2020-01-05 10:11:12", "2021-03-04 00:00:00"],
               ["2019-12-31 23:59:59", None],
               ["2018-02-03 08:00:00", "2022-07-01 12:30:00"]])


def date_node(chain, X, options, one_timestamp="True", float32="True"):
    return run_node(chain, "ApplyDateAggregations", [(X, STRING), (texts(options), STRING)], DOUBLE,
                    one_timestamp_type_flag=one_timestamp, float32_processing_flag=float32)


def test_date_parts_options_outer_columns_inner(chain):
    # the fixed option order wins over the order given; an empty text is no date
    X = np.where(DATES == None, "", DATES).astype(object)  # noqa: E711  (onnxruntime feeds texts only)
    out = date_node(chain, X, ["Month", "Year"])
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [[2020, 2021, 1, 3], [2019, np.nan, 12, np.nan], [2018, 2022, 2, 7]])


@pytest.mark.parametrize("one_timestamp, width", [("True", 20), ("", 28), ("False", 20)])
def test_all_options_follow_the_timestamp_flag(one_timestamp, width, chain):
    X = np.where(DATES == None, "", DATES).astype(object)  # noqa: E711
    assert date_node(chain, X, ["all"], one_timestamp=one_timestamp).shape == (3, width)


def test_float_timestamp_precision_follows_its_flag(chain):
    from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations

    X = DATES[:, :1]
    for flag, as_float32 in [("True", True), ("", False)]:
        out = date_node(chain, X, ["FloatTimestamp"], float32=flag)
        data, _ = apply_date_aggregations(X=X.copy(), date_column_indices=[0], options=["FloatTimestamp"],
                                          float32_processing_flag=as_float32)
        np.testing.assert_array_equal(out, np.asarray(data, np.float64))
    assert date_node(chain, X, ["FloatTimestamp"])[0, 0] == np.float32(1578219072.0)


@pytest.mark.parametrize("rows", [3, 0], ids=["rows", "no-rows"])
def test_a_table_of_no_columns_gives_no_columns(rows, chain):
    X = np.empty((rows, 0), dtype=object)
    direct = wistrel.op_apply_date_aggregations(X, texts(["Year"]))
    assert direct.dtype == np.float64 and direct.shape == (rows, 0)
    out = date_node(chain, X, ["Year"])
    assert out.dtype == np.float64 and out.shape == (rows, 0)


@pytest.mark.parametrize("gap", ["nan", "NaT", "None", "<NA>", ""])
@pytest.mark.parametrize("row", [0, 1], ids=["first-row", "later-row"])
def test_the_texts_onnxruntime_makes_of_a_gap_are_missing_dates(gap, row, chain):
    """onnxruntime feeds str() of each cell of an object array: NaN, NaT, None and
    pd.NA arrive as these texts and give the NaN a missing date gives, the first
    row's included (pandas infers the format from the first date it reads)."""
    X = DATES[:, :1].copy()
    X[row, 0] = gap
    given = X.copy()
    want = np.array([[2020.0, 1.0], [2019.0, 12.0], [2018.0, 2.0]])
    want[row] = np.nan
    np.testing.assert_array_equal(date_node(chain, X, ["Year", "Month"]), want)
    np.testing.assert_array_equal(wistrel.op_apply_date_aggregations(X, texts(["Year", "Month"])), want)
    assert X.tolist() == given.tolist()


def pandas_parts(column):
    """The ten parts of "all" as pandas gives them for a column of texts (missing
    texts as None), as doubles with NaN at a missing date."""
    import datetime

    import pandas as pd

    idx = pd.to_datetime(np.array([None if c in ("nan", "NaT", "None", "<NA>", "") else c for c in column],
                                  dtype=object))
    seconds = (idx.tz_localize(None) - datetime.datetime(1970, 1, 1)).total_seconds().astype(np.float32)
    fields = [idx.year, idx.month, idx.isocalendar()["week"], idx.day_of_year, idx.day, idx.day_of_week,
              idx.hour, idx.minute, idx.second]
    return np.column_stack([np.asarray(seconds, np.float64)] +
                           [pd.Series(f).astype("Float64").to_numpy(np.float64, na_value=np.nan) for f in fields])


def many_rows_a_day(n=3000):
    """n date-times within 20 days across the end of 2020 (ISO week 53), a gap now and then:
    more rows than days, whose calendar the aggregation works out once a day."""
    rng = np.random.default_rng(2)
    seconds = rng.integers(0, 20 * 86400, n).astype("m8[s]")
    column = np.datetime_as_string(np.datetime64("2020-12-20T00:00:00") + seconds, unit="s").astype(object)
    column[rng.random(n) < 0.02] = "None"
    return column.tolist()


@pytest.mark.parametrize("column", [
    ["2015-03-04", "nan", "2021-01-01", "2019-12-30", "2016-02-29"],
    ["NaT", "2015-03-04 05:06:07", "1969-12-31 23:59:59", "", "2261-12-31 23:59:59"],
    ["2015-03-04T05:06:07.5", "1970-01-01T00:00:00.123456789", "None", "2004-01-10T13:37:04.000001"],
    ["2015-03-04 05:06:07.123456789", "<NA>", "2015-03-04 05:06:07.250000", "1800-01-01 00:00:00.000001"],
    # a shape of its own in the middle: pandas reads the column
    ["2015-03-04 05:06:07", "2015-3-4 05:06:07", "2016-02-29 10:00:00"],
    many_rows_a_day(),
], ids=["dates", "date-times", "fractions", "nanoseconds", "another shape", "many rows a day"])
def test_all_parts_of_each_text_shape_are_pandas_parts(column, chain):
    X = texts([[c] for c in column])
    np.testing.assert_array_equal(date_node(chain, X, ["all"]), pandas_parts(column))


def test_a_number_text_among_dates_is_the_number_in_its_column_alone(chain):
    """A column whose texts fail to parse because one writes a number reads it as
    that number (nanoseconds since 1970), as the transform reads a number among
    Timestamps; a column whose number texts parse as dates (years) stays dates."""
    X = texts([["2021", "2020-01-05 10:11:12"], ["2022", "1.5"], ["2023", "NaT"]])
    want = np.array([[2021.0, 2020.0, 1.0, 1.0], [2022.0, 1970.0, 1.0, 1.0], [2023.0, np.nan, 1.0, np.nan]])
    np.testing.assert_array_equal(date_node(chain, X, ["Year", "Month"]), want)
    np.testing.assert_array_equal(wistrel.op_apply_date_aggregations(X, texts(["Year", "Month"])), want)
    assert X[1, 1] == "1.5"


def test_a_number_text_beside_a_text_that_is_no_date_fails_as_the_texts_fail():
    import pandas as pd

    X = texts([["2020-01-05 10:11:12"], ["1.5"], ["not a date"]])
    with pytest.raises(ValueError) as theirs:
        pd.to_datetime(X[:, 0])
    with pytest.raises(ValueError) as ours:
        wistrel.op_apply_date_aggregations(X, texts(["Year"]))
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("text", ["2021-02-03 04:05:06", "None", "1.5", "not a date"])
def test_a_text_written_during_the_date_kernel(text):
    """Host code (here a gc callback) writes one text while the kernel runs, at
    each point where host code runs in it: each output column is the column's
    before the write or after it, or the kernel raises what the text written raises."""
    X = texts([[f"2020-01-{d:02d} 10:11:12", f"2019-12-{d:02d} 00:00:00"] for d in range(1, 29)])
    options = texts(["Year", "Month", "DayOfMonth"])

    def call(Y):
        return wistrel.op_apply_date_aggregations(Y, options)

    written = X.copy()
    written[5, 1] = text
    columns, error = [call(X)], None
    try:
        columns.append(call(written))
    except ValueError as exc:
        error = str(exc)
    for outcome in with_a_cell_written(call, X, (5, 1), text):
        if isinstance(outcome, Exception):
            assert (type(outcome), str(outcome)) == (ValueError, error)
            continue
        for c in range(outcome.shape[1]):
            assert any(np.array_equal(outcome[:, c], w[:, c], equal_nan=True) for w in columns), c


def test_date_defaults_and_unknown_options():
    out = wistrel.op_apply_date_aggregations(DATES, texts(["Year"]))
    np.testing.assert_array_equal(out, [[2020, 2021], [2019, np.nan], [2018, 2022]])
    with pytest.raises(ValueError, match="could not convert string to float"):
        wistrel.op_apply_date_aggregations(DATES, texts(["Fortnight"]))


def test_module_names_end_on_the_last_declaration_of_each_pair():
    expected = {
        "op_remove_whitespaces": "RemoveWhitespaces", "op_compress_to_hash": "CompressToHash",
        "op_replace_missing_values_num": "ReplaceFloatValues", "op_floatstr2float": "FloatStr2Float",
        "op_permute_array_num": "PermuteNumericArrays", "op_apply_date_aggregations": "ApplyDateAggregations",
        "op_ngor_fun_mapping": "CustomNGorGroupByMapping_float32",
        "op_bte_multi_create_margin": "CustomMarginCreation_64",
    }
    assert {name: getattr(wistrel, name).op_type for name in expected} == expected
    # the kernels without attributes take no keyword
    with pytest.raises(TypeError):
        wistrel.op_remove_whitespaces(texts([["a"]]), texts([]), axis=0)
