"""numpy_whatis: type words, missing-value markers and column statistics."""
import datetime
import logging
import re
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from fenrix_libs.utils import moskin
from fenrix_libs.utils.moskin import numpy_whatis

DEFAULT_MARKERS = moskin.global_missing_values_reference_list


def obj(*values):
    return np.array(list(values), dtype=object)


# (column, reference list, markers, decision word, running word)
WORD_CASES = [
    # numeric texts
    (obj("1", "2", "3"), None, [], "int_str", "int_str"),
    (obj("1.5", "2"), None, [], "float_str", "float_str"),
    (obj("1", "2", "x"), None, ["x"], "int_str", "char_str"),
    (obj("1", "2", "x", "y"), None, [], "char_str", "char_str"),
    (obj("1.5", "2.5", "x"), None, ["x"], "float_str", "char_str"),
    # "_" sorts after the digits and ends the scan as a new marker; "-" sorts
    # before them and is collected once a numeric text follows
    (obj("1", "2", "_"), None, ["_"], "int_str", "int_str"),
    (obj("-", "1", "2"), None, ["-"], "int_str", "int_str"),
    (obj("1", "2", ""), None, [""], "int_str", "int_str"),
    (obj("a", "b", "~"), None, [], "char_str", "char_str"),
    (obj("1e5", "nan", "inf"), None, [], "char_str", "char_str"),
    (obj(" 7 ", "+3", "1_000"), None, [], "int_str", "int_str"),
    (np.array(["1", "2", "3"]), None, [], "int_str", "int_str"),
    # numbers
    (np.array([1.0, 2.0]), None, [], "float_int_num", "float_int_num"),
    (np.array([1.0, 2.5]), None, [], "float_num", "float_num"),
    (np.array([2.5, 3.0]), None, [], "float_num", "float_num"),
    (np.array([1, 2], dtype=np.float32), None, [], "float_int_num", "float_int_num"),
    (np.array([1.0, np.inf]), None, [], "float_num", "float_num"),
    (obj(1, 2.0), None, [], "Unknown", "float_int_num"),
    (obj(1.5, 2, 3.0), None, [], "float_num", "float_int_num"),
    (np.array([3, 1, 2]), None, [], "int_num", "int_num"),
    (np.array([[1], [2]]), None, [], "int_num", "int_num"),
    (np.array([True, False]), None, [], "boolean", "boolean"),
    (obj(True, False), None, [], "boolean", "boolean"),
    # dates and times
    (obj(pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01")), None, [], "date_datetime", "date_datetime"),
    (obj(datetime.date(2020, 1, 1)), None, [], "date_datetime", "date_datetime"),
    (np.array(["2020-01-01", "2021-06-30"], dtype="datetime64[ns]"), None, [], "date_datetime", "date_datetime"),
    (np.array([1, 2], dtype="timedelta64[s]"), None, [], "date_datetime", "date_datetime"),
    (obj(datetime.time(10, 30)), None, [], "date_datetime", "date_datetime"),
    # missing values
    (obj("?", "", "?"), DEFAULT_MARKERS, ["?", ""], "missing", "missing"),
    (np.array([np.nan, np.nan]), None, [], "Unknown", "Unknown"),
    (np.array([np.nan, np.nan]), [np.nan], [np.nan], "missing", "missing"),
    (np.array([1.0, np.nan]), ["?"], [], "float_num", "float_num"),
    (obj("a", "?", "b", "-"), DEFAULT_MARKERS, ["?", "-"], "char_str", "char_str"),
    # values no rule recognises: counted under the word before them, or as missing
    (obj(b"a", b"b"), None, [b"a", b"b"], "missing", "Unknown"),
    (obj(1, 2, Decimal("2.5")), None, [], "int_num", "int_num"),
    (obj(Decimal("0.5"), 1, 2), None, [Decimal("0.5")], "int_num", "int_num"),
    # empty
    (np.array([]), None, [], "Unknown", "missing"),
    (np.array([], dtype=object), DEFAULT_MARKERS, [], "Unknown", "missing"),
]
WORD_IDS = [
    "int-str", "float-and-int-str", "one-text-among-ints", "two-texts-among-ints", "one-text-among-floats",
    "underscore-marker", "hyphen-collected", "empty-text-marker", "symbol-after-texts", "exponent-nan-inf",
    "int-str-grammar", "unicode-array", "whole-floats", "fraction", "fraction-first", "float32",
    "infinity", "int-and-whole-float", "mixed-numbers", "int64", "one-column-2d", "bool-array",
    "bool-objects", "timestamps", "date", "datetime64", "timedelta64", "time-of-day",
    "only-markers", "nan-only", "nan-only-nan-marker", "nan-stays-without-nan-marker", "two-markers",
    "bytes", "decimal-after-int", "decimal-first", "empty", "empty-with-markers",
]


@pytest.mark.parametrize("column, reference, markers, word1, word", WORD_CASES, ids=WORD_IDS)
def test_type_words_and_markers(column, reference, markers, word1, word):
    copy = (lambda: list(reference)) if isinstance(reference, list) else (lambda: reference)
    assert numpy_whatis(column, copy()) == (markers, word1)
    assert numpy_whatis(column, copy(), use_dtype_str1_flag=False)[1] == word


def test_running_word_reports_every_collected_text():
    column = obj("1", "2", "x", "y")
    assert numpy_whatis(column) == ([], "char_str")
    assert numpy_whatis(column, use_dtype_str1_flag=False) == (["x", "y"], "char_str")


def test_marker_found_is_appended_to_the_callers_list():
    markers = ["?"]
    got, word = numpy_whatis(obj("1", "2", "~", "?"), markers)
    assert (got, word) == (["?", "~"], "int_str")
    assert markers == ["?", "~"]


def test_marker_found_with_the_default_tuple_is_reported_and_the_tuple_kept():
    before = tuple(DEFAULT_MARKERS)
    assert numpy_whatis(obj("1", "2", "~"), DEFAULT_MARKERS) == (["~"], "int_str")
    assert moskin.global_missing_values_reference_list == before
    assert len(before) == 4 and before[3] is np.nan


def test_missing_values_are_a_new_list():
    markers = ["?"]
    got, _ = numpy_whatis(obj("a", "?"), markers)
    assert got == ["?"] and got is not markers


@pytest.mark.parametrize("stop, markers, word", [(False, ["?", "x"], "char_str"), (True, ["?"], "char_str")],
                         ids=["all-markers", "stop-at-first"])
def test_stop_at_one_missing_value(stop, markers, word):
    column = obj("a", "b", "?", "x", "x")
    got, got_word, stats = numpy_whatis(column, ["?", "x"], stop_at_one_missing_value_flag=stop,
                                        return_stats_flag=True)
    assert (got, got_word) == (markers, word)
    assert list(stats["unique_values"]) == (["a", "b"] if not stop else ["a", "b", "x"])


def test_statistics_dictionary():
    column = obj("1", "2", "2", "?", "x", "1", "1")
    markers, word, stats = numpy_whatis(column, ["?"], return_stats_flag=True)
    assert (markers, word) == (["?", "x"], "int_str")
    assert list(stats) == [
        "dtype_str", "missing_values", "unique_values", "unique_values_counts", "missing_mask", "dtypes_cnt",
        "dtypes_weighted_cnt_dict", "weird_new_missing_values_list", "unique_values_column_flag",
        "constant_column_flag", "datetime_column_flag", "monotonic_column_flag", "contiguous_column_flag"]
    assert stats["dtype_str"] == "int_str"
    assert stats["missing_values"] is markers
    assert list(stats["unique_values"]) == ["1", "2", "x"]
    assert list(stats["unique_values_counts"]) == [3, 2, 1]
    assert stats["missing_mask"].tolist() == [False, False, False, True, False, False, False]
    words = ["missing", "char_str", "date_str", "date_datetime", "int_str", "float_str", "float_num",
             "float_int_num", "int_num", "boolean", "Unknown"]
    assert list(stats["dtypes_cnt"]) == words and list(stats["dtypes_weighted_cnt_dict"]) == words
    assert stats["dtypes_cnt"] == dict.fromkeys(words, 0) | {"missing": 1, "int_str": 2, "char_str": 1}
    assert stats["dtypes_weighted_cnt_dict"] == dict.fromkeys(words, 0) | {"missing": 1, "int_str": 5,
                                                                           "char_str": 1}
    assert stats["weird_new_missing_values_list"] == []
    assert stats["unique_values_column_flag"] is False
    assert stats["constant_column_flag"] is False
    assert stats["datetime_column_flag"] is False
    assert stats["monotonic_column_flag"] is False and stats["contiguous_column_flag"] is False


@pytest.mark.parametrize(
    "column, unique_flag, constant_flag",
    [
        (np.array([]), True, True),
        (obj("a", "b", "c"), True, False),
        (np.array([4.0, 4.0]), False, True),
        (obj("?", "?"), True, True),   # every row a marker: "missing" before the scan
    ],
    ids=["empty", "all-distinct", "constant", "only-markers"],
)
def test_column_flags(column, unique_flag, constant_flag):
    stats = numpy_whatis(column, ["?"] if column.dtype == object else None, return_stats_flag=True)[2]
    assert stats["unique_values_column_flag"] is unique_flag
    assert stats["constant_column_flag"] is constant_flag


def test_new_marker_ends_the_scan_uncounted():
    stats = numpy_whatis(obj("1", "2", "2", "~", "~"), return_stats_flag=True)[2]
    assert stats["weird_new_missing_values_list"] == ["~"]
    assert stats["dtypes_cnt"]["int_str"] == 2 and sum(stats["dtypes_cnt"].values()) == 2
    assert stats["dtypes_weighted_cnt_dict"]["int_str"] == 3


@pytest.mark.parametrize(
    "column, flag",
    [
        (obj("2020-01-01", "2021-06-30"), True),
        (obj(pd.Timestamp("2020-01-01")), True),
        (obj("apple", "pear"), False),
        (np.array(["2020-01-01", "2021-06-30"], dtype="datetime64[ns]"), True),
        (np.array([1.5, 2.5]), False),
    ],
    ids=["date-texts", "timestamps", "words", "datetime64", "floats"],
)
def test_datetime_flag(column, flag, recwarn):
    assert numpy_whatis(column, return_stats_flag=True)[2]["datetime_column_flag"] is flag
    assert not [w for w in recwarn if "infer format" in str(w.message)]


def test_date_test_sees_at_most_fifty_distinct_values(monkeypatch):
    seen = []
    monkeypatch.setattr(moskin.FCplus, "is_column_string_in_datetime_format",
                        staticmethod(lambda column: seen.append(column) or 0))
    flag = numpy_whatis(np.array([f"w{i:03d}" for i in range(120)], dtype=object), return_stats_flag=True)[2]
    assert len(seen) == 1 and list(seen[0]) == [f"w{i:03d}" for i in range(50)]
    # a false answer is passed on as it is
    assert flag["datetime_column_flag"] == 0 and flag["datetime_column_flag"] is not False


def test_float32_and_one_column_forms_match_their_flat_float64_form():
    values = np.array([1.5, 2.0, 2.0, 7.25])
    base = numpy_whatis(values, return_stats_flag=True)
    for form in (values.astype(np.float32), values.reshape(-1, 1), values.astype(np.float16).reshape(-1, 1)):
        got = numpy_whatis(form, return_stats_flag=True)
        assert got[:2] == base[:2]
        assert got[2]["unique_values"].dtype == np.float64
        np.testing.assert_array_equal(got[2]["unique_values"], base[2]["unique_values"])


def test_texts_mixed_with_numbers_are_read_as_texts(fx_caplog):
    markers, word = numpy_whatis(obj("a", 1.5, "b"))
    assert (markers, word) == ([], "char_str")
    assert any(r.levelno == logging.WARNING and r.getMessage().endswith(", Converting to string column")
               for r in fx_caplog.records)


@pytest.mark.parametrize("reference", [None, ["?"]], ids=["no-markers", "markers"])
@pytest.mark.parametrize(
    "values",
    [(1.5, "x", 2.5, "y"), ("x", 1.5), ("1", "2", "?", 3.0), ("2020-01-01", "2020-02-03", 1.5), ("x", "y", "x")],
    ids=["float-first", "text-first", "int-texts", "dates-and-float", "texts-only"],
)
def test_numpy_texts_read_as_texts(values, reference):
    # the cells the package itself hands back as numpy.str_ give what the same str give
    plain = numpy_whatis(obj(*values), reference, return_stats_flag=True)
    numpy_texts = numpy_whatis(obj(*(np.str_(v) if isinstance(v, str) else v for v in values)), reference,
                               return_stats_flag=True)
    assert numpy_texts[:2] == plain[:2]
    for key in ("dtype_str", "datetime_column_flag", "dtypes_cnt", "unique_values_column_flag"):
        assert numpy_texts[2][key] == plain[2][key]
    np.testing.assert_array_equal(numpy_texts[2]["unique_values"], plain[2]["unique_values"])


def test_a_failed_sort_raises_exception():
    with pytest.raises(Exception) as info:
        numpy_whatis(obj(1, None, 2), ["?"])
    assert type(info.value) is Exception


def test_debug_trace(fx_caplog):
    numpy_whatis(obj("1", "2", "?"), ["?"], debug=True)
    texts = [r.getMessage() for r in fx_caplog.records if r.levelno == logging.DEBUG
             and r.getMessage().startswith("numpy_whatis()")]
    assert texts[0].startswith("numpy_whatis(): Starting. Column: ['1' '2' '?']") and texts[0].endswith("\n\n")
    expected = [
        r"numpy_whatis\(\):Start finding dtype on2 rows",
        r"numpy_whatis\(\):Ending finding dtype on2 rows\nelapsed_time: numpy_isin_elapsed_end\(s\): [0-9.e-]+",
        r"numpy_whatis\(\):Starting checking datetime property  on2 rows",
        r"numpy_whatis\(\):Ending checking datetime property  on2 rows\nelapsed_time\(s\): [0-9.e-]+",
        r"numpy_whatis\(\):Starting checking monotonic property  on 2 rows",
        r"numpy_whatis\(\):Ending checking monotonic property on 2 rows\nelapsed_time\(s\): [0-9.e-]+",
        r"numpy_whatis\(\):Starting checking contiguous property  on 2 rows",
        r"numpy_whatis\(\):Ending checking contiguous property on 2 rows\nelapsed_time\(s\): [0-9.e-]+",
        r"numpy_whatis\(\):Ending_\nelapsed_time\(s\): [0-9.e-]+",
    ]
    assert len(texts) == 1 + len(expected)
    for text, pattern in zip(texts[1:], expected):
        assert re.fullmatch(pattern, text), text


def test_no_trace_without_debug(fx_caplog):
    numpy_whatis(obj("1", "2", "?"), ["?"])
    assert not [r for r in fx_caplog.records if r.getMessage().startswith("numpy_whatis()")]


def test_calls_go_through_the_module_names(monkeypatch):
    calls = []
    real = moskin.get_unique_values

    def spy(*args, **kwargs):
        calls.append(sorted(kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(moskin, "get_unique_values", spy)
    numpy_whatis(obj("a", "b"))
    numpy_whatis(obj("a", "?"), ["?"])
    assert calls == [["exclusion_list", "return_counts"], ["return_counts"]]


@pytest.mark.parametrize(
    "name, call",
    [
        ("get_unique_values", lambda: numpy_whatis(obj("a", "b"))),
        ("numpy_compute_missing_indicator", lambda: numpy_whatis(obj("a", "?"), ["?"])),
        ("numpy_whatis", lambda: moskin.FCplus.is_column_string(obj("a", "b"))),
        ("numpy_whatis", lambda: moskin.numpy_get_categories(obj("a", "b"), [0], ["?"])),
    ],
    ids=["unique-counts", "missing-indicator", "fcplus-whatis", "categories-whatis"],
)
def test_unpacking_a_non_iterable_result_fails_as_the_host_does(monkeypatch, name, call):
    """check that `a, b = f(...)` over a result that cannot be iterated raises
    the host's own TypeError"""
    monkeypatch.setattr(moskin, name, lambda *args, **kwargs: None)
    with pytest.raises(TypeError, match="^cannot unpack non-iterable NoneType object$"):
        call()


@pytest.mark.parametrize("counts, error", [(["x", "y"], ValueError), ([None, None], TypeError)],
                         ids=["texts", "none"])
def test_counts_that_are_no_numbers_raise_numpys_error(monkeypatch, counts, error):
    """a replaced get_unique_values answering counts numpy cannot read as integers"""
    monkeypatch.setattr(moskin, "get_unique_values", lambda *args, **kwargs: (obj("a", "b"), np.array(counts)))
    with pytest.raises(error):
        numpy_whatis(obj("a", "b"))


# ------------------------------------------------------------ native text tests match the host's

def host_isint(value):
    try:
        int(value)
        return True
    except ValueError:
        return False


def host_isfloat(value):
    try:
        float(value)
        return True
    except (ValueError, TypeError):
        return False


NUMBER_TEXTS = st.lists(
    st.text(alphabet=list("0123456789.+-_eE xn ia\t٣５") , max_size=6) |
    st.sampled_from(["1_000", "1__0", "+.5", "5.", ".", "-inf", "NaN", "١٢", "١.٥", "１２", " 12 ", "1e-3",
                     "0x10", "12\u00a0", "infinity", "-0", "٣.", "_1"]),
    min_size=1, max_size=8)


@settings(max_examples=300, deadline=None)
@given(NUMBER_TEXTS)
def test_native_number_tests_match_the_host(texts):
    column = np.array(texts, dtype=object)
    native = numpy_whatis(column, [], return_stats_flag=True)
    saved = moskin.isint, moskin.isfloat
    moskin.isint, moskin.isfloat = host_isint, host_isfloat
    try:
        host = numpy_whatis(column, [], return_stats_flag=True)
    finally:
        moskin.isint, moskin.isfloat = saved
    assert native[:2] == host[:2]
    assert native[2]["dtypes_cnt"] == host[2]["dtypes_cnt"]


MIXED_TEXTS = st.lists(st.text(alphabet=list("ab1.?-_ é€𝔘\x00"), max_size=4), min_size=1, max_size=30)


@settings(max_examples=200, deadline=None)
@given(MIXED_TEXTS, st.booleans())
def test_distinct_texts_match_numpy_unique(texts, with_markers):
    column = np.array(texts, dtype=object)
    reference = list(DEFAULT_MARKERS) if with_markers else None
    native = numpy_whatis(column, reference and list(reference), return_stats_flag=True)
    saved = moskin.get_unique_values
    moskin.get_unique_values = lambda *a, **k: saved(*a, **k)   # not the module's own: numpy sorts
    try:
        plain = numpy_whatis(column, reference and list(reference), return_stats_flag=True)
    finally:
        moskin.get_unique_values = saved
    assert native[:2] == plain[:2]
    assert native[2]["unique_values"].tolist() == plain[2]["unique_values"].tolist()
    assert native[2]["unique_values_counts"].tolist() == plain[2]["unique_values_counts"].tolist()
    assert native[2]["unique_values_counts"].dtype == plain[2]["unique_values_counts"].dtype
    assert native[2]["dtypes_weighted_cnt_dict"] == plain[2]["dtypes_weighted_cnt_dict"]


def test_many_distinct_texts_match_numpy_unique():
    rng = np.random.default_rng(3)
    alphabet = np.array(list("ab9.é€𝔘 "), dtype=object)
    texts = ["".join(rng.choice(alphabet, size=rng.integers(0, 6))) for _ in range(30_000)]
    column = np.array(texts, dtype=object)
    stats = numpy_whatis(column, ["?"], return_stats_flag=True)[2]
    uniques, counts = np.unique(column, return_counts=True)
    assert len(uniques) > 5_000
    assert stats["unique_values"].tolist() == uniques.tolist()
    assert stats["unique_values_counts"].tolist() == counts.tolist()


def numpy_sorted_stats(column, reference):
    """numpy_whatis with numpy's own sort behind the distinct values."""
    saved = moskin.get_unique_values
    moskin.get_unique_values = lambda *a, **k: saved(*a, **k)   # not the module's own: numpy sorts
    try:
        return numpy_whatis(column, reference and list(reference), return_stats_flag=True)
    finally:
        moskin.get_unique_values = saved


def same_whatis(native, plain):
    assert native[:2] == plain[:2]
    a, b = native[2]["unique_values"].tolist(), plain[2]["unique_values"].tolist()
    assert [(type(v), repr(v)) for v in a] == [(type(v), repr(v)) for v in b]
    assert native[2]["unique_values_counts"].tolist() == plain[2]["unique_values_counts"].tolist()
    assert native[2]["dtypes_weighted_cnt_dict"] == plain[2]["dtypes_weighted_cnt_dict"]


NUMBERS = st.lists(
    st.integers(-3, 3) | st.sampled_from([0.0, -0.0, 2.0, 2.5, -1.5, 1e300, float("inf"), float("-inf"),
                                          2**63, -2**63, 2**62 + 1, float(2**62), True, np.float64(2.5),
                                          np.int64(7), float("nan"), None]),
    min_size=1, max_size=25)


@settings(max_examples=300, deadline=None)
@given(NUMBERS, st.booleans())
def test_distinct_numbers_match_numpy_unique(values, with_markers):
    """Equal numbers of two kinds (1 and 1.0, 0.0 and -0.0), ints past int64,
    numpy scalars, bools and NaN: numpy's own pick wherever it has one."""
    column = np.empty(len(values), dtype=object)
    column[:] = values
    reference = list(DEFAULT_MARKERS) if with_markers else None
    try:
        plain = numpy_sorted_stats(column, reference)
    except Exception as e:   # numpy cannot order the column: neither can the native road
        with pytest.raises(type(e)):
            numpy_whatis(column, reference and list(reference), return_stats_flag=True)
        return
    same_whatis(numpy_whatis(column, reference and list(reference), return_stats_flag=True), plain)


def random_texts(rng, n, alphabet, longest, prefixes=(0,)):
    """n texts, each "p" times a length from `prefixes` followed by under `longest`
    characters of `alphabet` (all drawn at once: a draw per text costs seconds)."""
    lengths = rng.integers(0, longest, n)
    chars = rng.choice(list(alphabet), size=int(lengths.sum())).tolist()
    ends = np.cumsum(lengths).tolist()
    return ["p" * p + "".join(chars[e - k:e])
            for p, k, e in zip(rng.choice(prefixes, size=n).tolist(), lengths.tolist(), ends)]


@pytest.mark.parametrize("make", [
    lambda rng, n: rng.integers(-10**6, 10**6, n).tolist(),                          # ints
    lambda rng, n: (rng.integers(-10**5, 10**5, n) / 8).tolist(),                     # floats
    lambda rng, n: [x if i % 3 else int(x) + 0.5 for i, x in enumerate(rng.integers(0, 10**6, n).tolist())],
    lambda rng, n: random_texts(rng, n, "ab\x00é9", 20),
    lambda rng, n: random_texts(rng, n, "ab9.é€𝔘 ", 6),
    # long shared beginnings: ties over several 16-character blocks, ends inside and at a block's edge
    lambda rng, n: random_texts(rng, n, "ab\x00ÿ", 40, prefixes=[0, 15, 16, 17, 32]),
], ids=["ints", "floats", "ints-and-floats", "one-byte-texts", "wide-texts", "long-shared-beginnings"])
def test_many_distinct_values_match_numpy_unique(make):
    """Past the size where distinct values are sorted rather than hashed."""
    values = make(np.random.default_rng(3), 90_000)
    column = np.empty(len(values), dtype=object)
    column[:] = values
    native = numpy_whatis(column, ["?"], return_stats_flag=True)
    assert len(native[2]["unique_values"]) > 5_000
    same_whatis(native, numpy_sorted_stats(column, ["?"]))


# ------------------------------------------------------------ candidate markers of a numeric-text column

def free_text_column(n, seed=0):
    """Sentences, each its own text, with a number text in one row of ten."""
    rng = np.random.default_rng(seed)
    words = ["river", "stone", "Zürich", "a", "b-c", "näive", "x"]
    out = [" ".join(rng.choice(words, size=rng.integers(1, 5))) + f" {i}" for i in range(n)]
    for i in range(0, n, 10):
        out[i] = str(int(rng.integers(0, 10**6)))
    return np.array(out, dtype=object)


def collected_texts(uniques):
    """The running word's markers by the scan's rule: the texts before the first
    number text, then each later text that is not a number text, unless listed."""
    collected, numbers_seen = [], False
    for i, v in enumerate(uniques):
        number = v.strip().lstrip("+-").isdigit()
        if number and not numbers_seen:
            collected, numbers_seen = list(uniques[:i]), True
        elif not number and numbers_seen and v not in collected:
            collected.append(v)
    return collected


@pytest.mark.parametrize("as_array", [lambda t: np.array(t, dtype=object), lambda t: np.array(t)],
                         ids=["object", "unicode"])
def test_free_text_with_number_texts_collects_every_other_text_once(as_array):
    column = as_array(free_text_column(3000).tolist())
    markers, word, stats = numpy_whatis(column, use_dtype_str1_flag=False, return_stats_flag=True)
    uniques = stats["unique_values"].tolist()
    assert word == "char_str"
    assert markers == collected_texts(uniques)
    assert numpy_whatis(column) == ([], "char_str")


class Matches:
    """A distinct value that compares equal to one text, recording each comparison."""

    def __init__(self, text):
        self.text, self.asked = text, []

    def __eq__(self, other):
        self.asked.append(other)
        return other == self.text

    __hash__ = None


@pytest.mark.parametrize("claiming", [False, True], ids=["texts-only", "with-a-claiming-value"])
def test_listed_texts_are_not_collected_twice(monkeypatch, claiming):
    """Distinct values that repeat a text (str and numpy's str_), or an earlier
    value whose own __eq__ claims a later text: each later text is collected
    only when `in` finds it nowhere in the list, and the claiming value is asked."""
    claims_y = Matches("y")
    values = ["a"] + ([claims_y] if claiming else []) + ["1", "b", "b", np.str_("b"), "y", np.str_("c"), "c"]
    uniques = np.empty(len(values), dtype=object)
    uniques[:] = values
    counts = np.ones(len(values), dtype=np.int64)
    monkeypatch.setattr(moskin, "get_unique_values", lambda *a, **k: (uniques, counts))
    markers, _ = numpy_whatis(obj("ignored"), use_dtype_str1_flag=False)
    expected = ["a", claims_y, "b", "c"] if claiming else ["a", "b", "y", "c"]
    assert markers == expected and type(markers[-1]) is np.str_
    assert claims_y.asked == (["b", "b", "b", "y", "c", "c"] if claiming else [])
