"""FastOrdinalEncoder on frames of pyarrow texts, read in their Arrow memory.

Every Arrow form of a text column (pandas 3's str, string[pyarrow], the ArrowDtype
strings and dictionaries; several chunks, sliced chunks, empty chunks) must give what
the same texts give as object columns with NaN for a gap: the same codes, categories,
feature names and errors. Arrays whose buffers do not hold what they claim raise.
"""
import copy
import pickle
import string
import struct
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sklearn.preprocessing import OrdinalEncoder

from tests.column_forms import canon, outcome
from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder

pa = pytest.importorskip("pyarrow")

PANDAS_MAJOR = int(pd.__version__.split(".")[0])

# texts of every length the native keys tell apart (0-3, 4-7, 8-16 and longer
# bytes), shared prefixes and suffixes, non-ASCII, an embedded NUL and gaps
TEXTS = ["b", None, "zé", "", "a", "b", "日本語", None, "a\x00b", "a", "category_0001", "category_0010",
         "category_0001x", "x" * 16, "x" * 17, "y" * 40 + "é", "x" * 16, "\U0001f600", "ab", "abc", "abcd"]


def plain_frame(df):
    """The frame as the package's rule reads it: object columns of the same texts, NaN
    for each null of Arrow (a null index, or an index to a null of the dictionary: pandas
    2.2's to_numpy gives None for the latter, pandas 3's NaN where the column has a null
    index)."""
    def texts(series):
        cells = series.array.__arrow_array__().to_pylist()
        return pd.Series(np.array([np.nan if v is None else v for v in cells] or [], dtype=object),
                         dtype=object, index=series.index)
    return pd.DataFrame({c: texts(df.iloc[:, j]) for j, c in enumerate(df.columns)})


def chunked(values, arrow_type, cuts=(3, 3, 9)):
    """One column as several chunks (one of them empty) cut at `cuts`."""
    bounds = [0, *cuts, len(values)]
    return pa.chunked_array([pa.array(values[a:b], type=arrow_type) for a, b in zip(bounds, bounds[1:])],
                            type=arrow_type)


def dictionary(values, index_type, value_type=pa.string(), extra=("never used",), null_entry=True):
    """A dictionary array whose dictionary holds entries no row uses and, with
    `null_entry`, a null that the gaps point to (else a gap is a null index)."""
    entries = sorted({v for v in values if v is not None}, reverse=True) + list(extra) + [None] * null_entry
    indices = [entries.index(v) if v is not None or null_entry else None for v in values]
    return pa.DictionaryArray.from_arrays(pa.array(indices, type=index_type), pa.array(entries, type=value_type))


def column(values, form):
    """One column of `values` in an Arrow form, as a pandas array."""
    if form == "str":
        return pd.array(values, dtype="str")
    if form in ("string[pyarrow]", "string[pyarrow_numpy]"):
        return pd.array(values, dtype=form)
    if form == "string-chunks":
        return pd.arrays.ArrowStringArray(chunked(values, pa.large_string()))
    if form == "arrow-string":
        return pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.array(values, pa.string())]))
    if form == "arrow-large_string-chunks":
        return pd.arrays.ArrowExtensionArray(chunked(values, pa.large_string()))
    if form == "arrow-dictionary-int32":
        return pd.arrays.ArrowExtensionArray(pa.chunked_array([dictionary(values, pa.int32())]))
    if form == "arrow-dictionary-uint16-large":
        return pd.arrays.ArrowExtensionArray(pa.chunked_array([dictionary(values, pa.uint16(), pa.large_string())]))
    if form == "arrow-dictionary-int8-chunks":
        # each chunk its own dictionary, gaps as null indices (pyarrow unifies no dictionaries holding a null)
        return pd.arrays.ArrowExtensionArray(pa.chunked_array(
            [dictionary(values[:7], pa.int8(), null_entry=False), dictionary(values[7:], pa.int8(), extra=(), null_entry=False)]))
    raise ValueError(form)


def forms():
    out = ["string[pyarrow]", "string-chunks", "arrow-string", "arrow-large_string-chunks", "arrow-dictionary-int32",
           "arrow-dictionary-uint16-large", "arrow-dictionary-int8-chunks"]
    return out + (["str"] if PANDAS_MAJOR >= 3 else ["string[pyarrow_numpy]"])


FORMS = forms()


def frame(form, values=TEXTS):
    """Two columns of the form: the texts, and the texts reversed."""
    return pd.DataFrame({"x": column(values, form), "y": column(values[::-1], form)})


def encoder_state(enc):
    return canon([list(enc.categories_), list(getattr(enc, "feature_names_in_", [])), enc.n_features_in_])


def same_as_plain(call, X):
    """`call` gives the same on X as on its plain frame, result and fitted state."""
    ours, plain = FastOrdinalEncoder, FastOrdinalEncoder
    got = outcome(lambda: call(X, ours))
    want = outcome(lambda: call(plain_frame(X), plain))
    assert got == want
    return got


# ---------------------------------------------------------------- the same answers

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("rows", [slice(None), slice(2, None), slice(5, 6), slice(None, None, 3)],
                         ids=["whole", "sliced", "one-row", "every-third"])
@pytest.mark.parametrize("kwargs", [{}, {"handle_unknown": "use_encoded_value"}, {"dtype": np.float32}],
                         ids=["error", "use-encoded-value", "float32"])
def test_fit_and_transform_answer_as_the_object_columns(form, rows, kwargs):
    X = frame(form).iloc[rows]
    P = plain_frame(X)

    def fitted(data):
        enc = FastOrdinalEncoder(**kwargs)
        return enc, enc.fit_transform(data), enc.fit(data).transform(data)

    (ours, a1, a2), (theirs, b1, b2) = fitted(X), fitted(P)
    assert canon([a1, a2]) == canon([b1, b2])
    assert a1.dtype == b1.dtype
    assert encoder_state(ours) == encoder_state(theirs)
    # fitted on one form, each form transforms alike
    whole = frame(form)
    assert canon(ours.transform(P)) == canon(theirs.transform(X)) == canon(theirs.transform(P))
    assert outcome(ours.transform, whole) == outcome(theirs.transform, plain_frame(whole))


# texts around the lengths the native keys tell apart, of any code point (surrogates
# aside, which no Arrow text holds), few enough that rows share them
ANY_TEXT = st.one_of(
    st.none(),
    st.sampled_from(["", "a", "b", "é", "x" * 15, "x" * 16, "x" * 32, "x" * 33]),
    st.text(st.characters(max_codepoint=0x7F), max_size=40),
    st.text(max_size=12),
)


@settings(max_examples=120, deadline=None)
@given(fit_texts=st.lists(ANY_TEXT, min_size=1, max_size=40), other=st.lists(ANY_TEXT, min_size=1, max_size=12),
       form=st.sampled_from(FORMS))
def test_any_texts_answer_as_the_object_columns(fit_texts, other, form):
    """Random texts ending anywhere in their buffers, bytes equal up to a point or
    equal as words but not as texts, ordered by code point: the same codes, categories
    and unseen texts as the object columns."""
    if form == "arrow-dictionary-int8-chunks" and len(fit_texts) < 8:
        fit_texts = fit_texts * 8
    X = frame(form, fit_texts)
    P = plain_frame(X)
    ours, theirs = FastOrdinalEncoder(), FastOrdinalEncoder()
    assert outcome(ours.fit_transform, X) == outcome(theirs.fit_transform, P)
    assert encoder_state(ours) == encoder_state(theirs)
    # unseen texts: their codes, and the error that names them
    test = pd.DataFrame({"x": column(other + fit_texts, "arrow-string"), "y": column(fit_texts + other, "arrow-string")})
    for handle_unknown in ("error", "use_encoded_value"):
        a = FastOrdinalEncoder(handle_unknown=handle_unknown).fit(X)
        b = FastOrdinalEncoder(handle_unknown=handle_unknown).fit(P)
        for rows in (test, test.iloc[:1]):  # one row among many categories: looked up in the table itself
            assert outcome(a.transform, rows) == outcome(b.transform, plain_frame(rows))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("handle_unknown", ["error", "use_encoded_value"])
def test_unseen_texts_and_gaps(form, handle_unknown):
    train = frame(form, ["a", "b", "zé", "b", "a"])
    test = frame(form, ["b", "new", None, "zé", "newer", "new", "x" * 20, "a", ""])
    ours = FastOrdinalEncoder(handle_unknown=handle_unknown).fit(train)
    theirs = FastOrdinalEncoder(handle_unknown=handle_unknown).fit(plain_frame(train))
    got = outcome(ours.transform, test)
    assert got == outcome(theirs.transform, plain_frame(test))
    if handle_unknown == "error":
        # the unseen texts as the object path lists them, then NaN for the gap
        assert got[0] == "raises" and got[2].startswith("Found unknown categories") and "nan" in got[2]
    else:
        assert np.isnan(ours.transform(test)).sum() == 2 * 6


def test_unknown_error_names_the_first_column_holding_one():
    train = frame("string[pyarrow]", ["a", "b", None])
    test = pd.DataFrame({"x": pd.array(["a", None, "b"], dtype="string[pyarrow]"),
                         "y": pd.array(["c", "a", "d"], dtype="string[pyarrow]")})
    enc = FastOrdinalEncoder().fit(train)
    got = outcome(enc.transform, test)
    assert got[:2] == ("raises", "ValueError") and got[2].endswith("in column 1 during transform")
    assert got == outcome(FastOrdinalEncoder().fit(plain_frame(train)).transform, plain_frame(test))


@pytest.mark.parametrize("form", FORMS)
def test_all_missing_and_one_text(form):
    for values in ([None, None, None], ["only"] * 3, ["", None, ""]):
        X = frame(form, values)
        same_as_plain(lambda d, E: (E().fit_transform(d), E().fit(d).categories_), X)


@pytest.mark.parametrize("train_form", ["object", "numpy-U", "string[pyarrow]"])
def test_fitted_on_other_forms_then_arrow(train_form):
    """Categories from object arrays (a None among them), 'U' arrays and lone
    surrogates, which no Arrow text equals, then a frame of Arrow texts."""
    texts = ["a", "b", "\ud800", "é", None] if train_form == "object" else ["a", "b", "é", "c"]
    if train_form == "object":
        train = np.array(texts, dtype=object)[:, None]
    elif train_form == "numpy-U":
        train = np.array(texts, dtype=str)[:, None]
    else:
        train = pd.DataFrame({"x": pd.array(texts, dtype="string[pyarrow]")})
    test = pd.DataFrame({"x": pd.array(["é", "a", None, "b"], dtype="string[pyarrow]")})
    for handle_unknown in ("error", "use_encoded_value"):
        enc = FastOrdinalEncoder(handle_unknown=handle_unknown).fit(train)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # fitted without feature names
            assert outcome(enc.transform, test) == outcome(enc.transform, plain_frame(test))


def test_mixed_frames_read_the_arrow_columns_as_objects():
    X = pd.DataFrame({"t": pd.array(["b", None, "a", "b"], dtype="string[pyarrow]"),
                      "i": [3, 1, 3, 2],
                      "d": pd.arrays.ArrowExtensionArray(pa.chunked_array([dictionary(["u", "v", None, "u"], pa.int16())])),
                      "o": np.array(["p", None, "q", "p"], dtype=object)})
    P = X.assign(t=plain_frame(X[["t"]])["t"], d=plain_frame(X[["d"]])["d"])
    for kwargs in ({}, {"categories": [["a", "b", np.nan], [1, 2, 3], ["u", "v", np.nan], ["p", "q", None]]}):
        ours, theirs = FastOrdinalEncoder(**kwargs), FastOrdinalEncoder(**kwargs)
        assert outcome(ours.fit_transform, X) == outcome(theirs.fit_transform, P)
        assert encoder_state(ours) == encoder_state(theirs)
        assert [c.dtype for c in ours.categories_] == [c.dtype for c in theirs.categories_]


def test_given_categories_and_frames_without_rows():
    X = frame("string[pyarrow]", ["a", "b", None])
    same_as_plain(lambda d, E: E(categories=[["a", "b", "c", np.nan]] * 2).fit_transform(d), X)
    same_as_plain(lambda d, E: E().fit(d), X.iloc[:0])
    enc = FastOrdinalEncoder().fit(X)
    assert outcome(enc.transform, X.iloc[:0]) == outcome(enc.transform, plain_frame(X.iloc[:0]))
    # the base's own check of NaN when _transform is asked to refuse it
    assert (outcome(lambda: enc._transform(X, ensure_all_finite=True))
            == outcome(lambda: enc._transform(plain_frame(X), ensure_all_finite=True)))


def test_feature_names_kept_and_checked():
    X = frame("string[pyarrow]")
    enc = FastOrdinalEncoder().fit(X)
    assert list(enc.feature_names_in_) == ["x", "y"]
    assert list(enc.get_feature_names_out()) == ["x", "y"]
    out = FastOrdinalEncoder().set_output(transform="pandas").fit_transform(X)
    assert list(out.columns) == ["x", "y"]
    np.testing.assert_array_equal(out.to_numpy(), FastOrdinalEncoder().fit_transform(plain_frame(X)))
    renamed = X.rename(columns={"y": "z"})
    assert outcome(enc.transform, renamed) == outcome(FastOrdinalEncoder().fit(plain_frame(X)).transform,
                                                      plain_frame(renamed))
    assert outcome(enc.transform, X[["x"]]) == outcome(FastOrdinalEncoder().fit(plain_frame(X)).transform,
                                                       plain_frame(X[["x"]]))


def shifted_transform(enc):
    enc.transform = lambda X: type(enc).transform(enc, X) + 100
    return enc


FIT_TRANSFORM_SETTINGS = {
    "float64": lambda: FastOrdinalEncoder(),
    "float32": lambda: FastOrdinalEncoder(dtype=np.float32),
    "use-encoded-value": lambda: FastOrdinalEncoder(handle_unknown="use_encoded_value"),
    "gaps-encoded-as-minus-one": lambda: setattr(e := FastOrdinalEncoder(), "encoded_missing_value", -1) or e,
    "pandas-output": lambda: FastOrdinalEncoder().set_output(transform="pandas"),
    "transform-of-its-own": lambda: shifted_transform(FastOrdinalEncoder()),
}


@pytest.mark.parametrize("gaps", [False, True], ids=["no-gap", "gaps"])
@pytest.mark.parametrize("setting", list(FIT_TRANSFORM_SETTINGS))
def test_fit_transform_gives_what_fit_then_transform_give(setting, gaps):
    """fit_transform returns the codes its fit kept where they are transform's whole
    result, and calls transform otherwise."""
    X = frame("string[pyarrow]", [t for t in TEXTS if t is not None or gaps])
    make = FIT_TRANSFORM_SETTINGS[setting]
    got, want = make().fit_transform(X), make().fit(X).transform(X)
    assert type(got) is type(want) and canon(got) == canon(want)
    if isinstance(got, np.ndarray):
        assert got.dtype == want.dtype


@pytest.mark.parametrize("form", FORMS)
def test_a_refused_fit_keeps_the_frames_names(form):
    """An integer output refuses a gap, after the base has learnt the categories: the
    frame's names stay, as on the object frame and in scikit-learn's own encoder."""
    X = pd.DataFrame({"c": column(["a", None, "b"], form)})
    P = plain_frame(X)
    ours, on_objects, theirs = (FastOrdinalEncoder(dtype=np.int64), FastOrdinalEncoder(dtype=np.int64),
                                OrdinalEncoder(dtype=np.int64))
    refused = outcome(ours.fit, X)
    assert refused[:2] == ("raises", "ValueError") and "missing values" in refused[2]
    assert refused == outcome(on_objects.fit, P) == outcome(theirs.fit, P)
    # scikit-learn on the Arrow frame reads some forms' gaps otherwise (it may fit), and keeps the names
    on_arrow = OrdinalEncoder(dtype=np.int64)
    outcome(on_arrow.fit, X)
    for enc in (ours, on_objects, theirs, on_arrow):
        assert list(enc.feature_names_in_) == ["c"]
        assert list(enc.get_feature_names_out()) == ["c"]


def test_many_texts_and_a_large_dictionary_read_by_short_chunks():
    rng = np.random.default_rng(4)
    words = np.array([f"w{i:05d}" + "é" * (i % 3) for i in range(5_000)], dtype=object)
    values = words[rng.integers(0, 5_000, 40_000)].tolist()
    for i in rng.integers(0, 40_000, 2_000):
        values[i] = None
    arrays = [dictionary(values[a:a + 500], pa.int32(), extra=tuple(words[:3_000]), null_entry=False)
              for a in range(0, 40_000, 500)]
    X = pd.DataFrame({"d": pd.arrays.ArrowExtensionArray(pa.chunked_array(arrays)),
                      "s": pd.array(values[::-1], dtype="string[pyarrow]")})
    P = plain_frame(X)
    ours, theirs = FastOrdinalEncoder(), FastOrdinalEncoder()
    np.testing.assert_array_equal(ours.fit_transform(X), theirs.fit_transform(P))
    assert encoder_state(ours) == encoder_state(theirs)
    np.testing.assert_array_equal(ours.transform(X.iloc[::-7]), theirs.transform(P.iloc[::-7]))


# ---------------------------------------------------------------- text shapes
#
# Category texts as users have them: random texts, short codes with a fixed prefix
# or suffix, digits, "ab-12" codes, and texts longer than the sixteen bytes a key
# holds whole. A text is read as two whole words where sixteen bytes may be read
# and byte by byte at the end of its buffer, so every shape is fitted on one form
# and transformed on the other (the kept index is built from Python strs), through
# the kept index and, for a call of few rows, through the table itself.

def shape_texts(shape, k, seed=0):
    rng = np.random.default_rng(seed)
    if shape in ("random", "long"):
        letters = np.array(list(string.ascii_letters + string.digits))
        low, high = (1, 16) if shape == "random" else (16, 41)
        out = set()
        while len(out) < k:
            out.add("".join(rng.choice(letters, int(rng.integers(low, high)))))
        return sorted(out)
    formats = {"cat_0000": "cat_{:04d}", "category_0000": "category_{:04d}", "w00000": "w{:05d}",
               "0000_x": "{:04d}_x", "0000": "{:04d}", "é0000": "é{:04d}"}
    if shape in formats:
        return [formats[shape].format(i) for i in range(k)]
    if shape == "ab-12":
        codes = [f"{a}{b}-{d:02d}" for a in string.ascii_lowercase for b in string.ascii_lowercase for d in range(100)]
        return list(rng.choice(codes, k, replace=False))
    raise ValueError(shape)


SHAPES = ["random", "cat_0000", "category_0000", "w00000", "0000_x", "0000", "ab-12", "é0000", "long"]


def shape_frame(texts, n, gaps, seed=1):
    rng = np.random.default_rng(seed)
    cells = np.array(texts, dtype=object)[rng.integers(0, len(texts), n)]
    if gaps:
        cells[rng.random(n) < 0.05] = None
    return pd.DataFrame({"t": pd.array(cells, dtype="string[pyarrow]")})


@pytest.mark.parametrize("gaps", [False, True], ids=["no-gap", "gaps"])
@pytest.mark.parametrize("shape", SHAPES)
def test_text_shapes_answer_as_the_object_columns(shape, gaps):
    texts = shape_texts(shape, 400)
    X = shape_frame(texts[:300], 3_000, gaps)
    P = plain_frame(X)
    ours, theirs = FastOrdinalEncoder(), FastOrdinalEncoder()
    assert canon(ours.fit_transform(X)) == canon(theirs.fit_transform(P))
    assert encoder_state(ours) == encoder_state(theirs)
    assert canon(ours.fit(X).transform(X)) == canon(theirs.transform(P))
    # fitted on the object frame, transformed on the Arrow one: texts unseen at fit among
    # them, in calls of many rows (the kept index) and of a few (the table itself)
    unseen = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(P)
    test = shape_frame(texts, 2_000, gaps, seed=2)
    for rows in (slice(None), slice(0, 7), slice(1_990, None)):
        assert canon(unseen.transform(test.iloc[rows])) == canon(unseen.transform(plain_frame(test.iloc[rows])))
    assert (outcome(FastOrdinalEncoder().fit(P).transform, test)
            == outcome(FastOrdinalEncoder().fit(P).transform, plain_frame(test)))


@pytest.mark.parametrize("start", range(9))
@pytest.mark.parametrize("arrow_type", [pa.string(), pa.large_string()], ids=["string", "large_string"])
def test_gaps_read_at_every_bit_offset_across_batches(start, arrow_type):
    """Rows are read 64 at a time with their validity bits as one word: arrays starting at
    each bit of a bitmap byte, gaps on both sides of each 64-row edge and in the last row."""
    rng = np.random.default_rng(start)
    n = 300
    cells = np.array([f"t{i % 37:02d}" for i in range(n)], dtype=object)
    gap = rng.random(n) < 0.2
    gap[[0, 62, 63, 64, 65, 127, 128, 191, 192, n - 1]] = True
    gap[[1, 66, 129]] = False
    cells[gap] = None
    whole = pa.array(list(cells), type=arrow_type)
    column = pa.chunked_array([whole.slice(start, 150), whole.slice(start + 150)])
    X = pd.DataFrame({"c": pd.arrays.ArrowExtensionArray(column)})
    P = plain_frame(X)
    ours, theirs = FastOrdinalEncoder(), FastOrdinalEncoder()
    assert canon(ours.fit_transform(X)) == canon(theirs.fit_transform(P))
    assert canon(ours.transform(X)) == canon(theirs.transform(P))
    unseen = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(P.iloc[::2])
    assert canon(unseen.transform(X)) == canon(unseen.transform(P))


# ---------------------------------------------------------------- the kept index

def test_kept_index_pickles_copies_and_follows_replaced_tables():
    X = frame("string[pyarrow]")
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(X)
    expected = enc.transform(plain_frame(X))
    np.testing.assert_array_equal(enc.transform(X), expected)  # builds the index
    for other in (pickle.loads(pickle.dumps(enc)), copy.deepcopy(enc)):
        np.testing.assert_array_equal(other.transform(X), expected)
    # a table replaced by the caller is the one read, as on the object path
    table = dict(enc.ordinalEncodingTables_[0])
    table["a"], table["b"] = table["b"], table["a"]
    enc.ordinalEncodingTables_[0] = table
    np.testing.assert_array_equal(enc.transform(X), enc.transform(plain_frame(X)))
    assert not np.array_equal(enc.transform(X), expected)


def test_codes_of_a_table_edited_in_place():
    """After one transform, two codes of a table swapped in place: the Arrow frame gives the
    new codes, as the object frame and the numpy array do."""
    X = pd.DataFrame({"c": pd.array(["b", "a", "c", None], dtype="string[pyarrow]")})
    objects = np.array(["b", "a", "c", np.nan], dtype=object)
    e = FastOrdinalEncoder().fit(X)
    np.testing.assert_array_equal(e.transform(X), [[1], [0], [2], [np.nan]])
    e.ordinalEncodingTables_[0]["a"], e.ordinalEncodingTables_[0]["b"] = (e.ordinalEncodingTables_[0]["b"],
                                                                          e.ordinalEncodingTables_[0]["a"])
    expected = [[0], [1], [2], [np.nan]]
    np.testing.assert_array_equal(e.transform(X), expected)
    np.testing.assert_array_equal(e.transform(pd.DataFrame({"c": objects})), expected)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # fitted with feature names
        np.testing.assert_array_equal(e.transform(objects[:, None]), expected)


TABLE_EDITS = {
    "swap-two-codes": lambda t: t.update({"k0003": t["k0000"], "k0000": t["k0003"]}),
    "same-code-new-object": lambda t: t.update({"k0003": int(str(t["k0003"]))}),
    "reinserted": lambda t: t.update({"k0003": t.pop("k0003")}),
    "code-of-another-text": lambda t: t.update({"k0003": 151}),
    "new-text": lambda t: t.update({"new": 7}),
    "text-removed": lambda t: t.pop("k0005"),
    "code-no-integer": lambda t: t.update({"k0003": 3.0}),
    "negative-code": lambda t: t.update({"k0003": -4}),
}


@pytest.mark.parametrize("rows", [[3, 5, 1], list(range(0, 200, 2)) + [3, 5]], ids=["few-rows", "many-rows"])
@pytest.mark.parametrize("edit", list(TABLE_EDITS))
def test_tables_edited_in_place_are_read_as_they_are(edit, rows):
    """A table edited after the index of its texts was kept: the Arrow frame gives what the
    object frame gives (a few rows beside many categories are looked up in the table itself)."""
    texts = [f"k{i:04d}" for i in range(300)] + [None]
    X = pd.DataFrame({"c": pd.array(texts, dtype="string[pyarrow]")})
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(X)
    calls = [X.iloc[rows], X]
    for call in calls:
        enc.transform(call)  # the index kept, or the table read
    TABLE_EDITS[edit](enc.ordinalEncodingTables_[0])
    for call in calls + [X.iloc[rows]]:
        assert outcome(enc.transform, call) == outcome(enc.transform, plain_frame(call))
    copied = pickle.loads(pickle.dumps(enc))
    assert outcome(copied.transform, X.iloc[rows]) == outcome(enc.transform, plain_frame(X.iloc[rows]))


# The kept index (arrow_texts.hpp): three int64 (format, slots, blob size), then a
# record of three uint64 per slot, whose second word is EMPTY in an empty slot.
INDEX_HEADER, RECORD, EMPTY = 24, 24, 0xFE << 56


def kept_index(texts):
    """The kept index of one column holding `texts` once each."""
    X = pd.DataFrame({"t": pd.array(texts, dtype="string[pyarrow]")})
    enc = FastOrdinalEncoder().fit(X)
    enc.transform(X)
    return enc._fitted_text_index_[1][0][2]


def run_load(texts):
    """How far lookups walk in the kept index of `texts`: the mean, over the texts,
    of the length of the run of used slots a text lies in, and the longest run.
    A text is looked up from the slot its hash chooses along the run to its own,
    so texts whose hashes gather in few buckets make long runs."""
    index = kept_index(texts)
    _, slots, _ = struct.unpack_from("<3q", index)
    words = np.frombuffer(index, dtype="<u8", count=3 * slots, offset=INDEX_HEADER)
    used = words[1::3] != EMPTY
    assert used.sum() == len(texts)
    around = np.roll(used, -int(np.argmin(used)))  # from an empty slot, so that no run wraps
    edges = np.flatnonzero(np.diff(np.concatenate([[0], around.astype(np.int8), [0]])))
    runs = edges[1::2] - edges[::2]
    return float((runs.astype(np.float64) ** 2).sum() / len(texts)), int(runs.max())


def random_texts(k, low, high, seed=5):
    rng = np.random.default_rng(seed)
    letters = np.array(list(string.ascii_letters + string.digits))
    out = set()
    while len(out) < k:
        out.add("".join(rng.choice(letters, int(rng.integers(low, high + 1)))))
    return sorted(out)


def varying_bytes(p, q, size=15):
    """Texts of `size` ASCII bytes differing in their bytes p and q alone."""
    base = ["x"] * size
    out = []
    for i in range(128 * 128):
        t = list(base)
        t[p], t[q] = chr(i % 128), chr(i // 128)
        out.append("".join(t))
    return out


# Families of short texts, each against random texts of as many as it has, and of
# lengths like its own: 16,384 texts fill a quarter of the slots, 65,536 half of them.
SPREAD_FAMILIES = {
    "digits": (lambda: [f"{i:05d}" for i in range(65_536)], (5, 5)),
    "prefix-w000000": (lambda: [f"w{i:06d}" for i in range(65_536)], (7, 7)),
    "prefix-item_000000": (lambda: [f"item_{i:06d}" for i in range(65_536)], (11, 11)),
    "suffix-000000_x": (lambda: [f"{i:06d}_x" for i in range(65_536)], (8, 8)),
    "two-characters-of-8-bytes": (lambda: [chr(0x100 + i % 256) + chr(0x100 + i // 256) + "abcd"
                                           for i in range(65_536)], (8, 8)),
    **{f"bytes-{p}-and-{q}-of-15": (lambda p=p, q=q: varying_bytes(p, q), (15, 15))
       for p, q in [(0, 1), (6, 7), (7, 8), (13, 14), (0, 14)]},
}


@pytest.mark.parametrize("family", list(SPREAD_FAMILIES))
def test_short_texts_spread_over_the_index_as_random_ones(family):
    """Every byte of a short text reaches the bucket: texts that differ in a few bytes
    anywhere (a digit run after a prefix or before a suffix, two bytes of fifteen) walk
    no longer in the kept index than random texts do. A hash folding a short text's
    first eight bytes against a constant made 1.55 times the walk of random texts on
    the w000000 texts; random texts of another seed stay within 1.05 of these."""
    make, (low, high) = SPREAD_FAMILIES[family]
    texts = make()
    load, longest = run_load(texts)
    random_load, random_longest = run_load(random_texts(len(texts), low, high))
    assert load <= 1.2 * random_load and longest <= 2 * random_longest, (load, random_load, longest, random_longest)


def spoil_records(index, word, value):
    """The index with word `word` (0, 1 or 2) of every record set to `value`."""
    _, slots, _ = struct.unpack_from("<3q", index)
    out = bytearray(index)
    for s in range(slots):
        struct.pack_into("<Q", out, INDEX_HEADER + RECORD * s + 8 * word, value)
    return bytes(out)


@pytest.mark.parametrize("spoil", [
    lambda index: b"\x00" * 7,
    lambda index: b"\xff" * len(index),
    lambda index: index[:8] + b"\x01" + index[9:],
    lambda index: index[:-3],
    lambda index: index[:INDEX_HEADER] + b"\xff" * 48 + index[INDEX_HEADER + 48:],
    lambda index: spoil_records(index, 2, 2**64 - 5),
    lambda index: spoil_records(index, 1, (0xFF << 56) | 2**40),
    lambda index: spoil_records(index, 1, 7),
], ids=["not-an-index", "all-ones", "slots-changed", "cut-short", "records-spoiled", "negative-codes",
        "long-texts-beyond-the-blob", "no-empty-slot"])
def test_spoiled_kept_index_is_never_read_out_of_bounds(spoil):
    X = frame("arrow-string")
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(X)
    enc.transform(X)
    kept = enc._fitted_text_index_
    enc._fitted_text_index_ = (kept[0], tuple((t, items, spoil(i)) for t, items, i in kept[1]))
    result = outcome(enc.transform, X)
    assert result[0] == "ok"  # a spoiled record answers "unseen", never a read outside the index


# ---------------------------------------------------------------- arrays that do not hold what they claim

def text_array(offsets, data, length, arrow_type=pa.string()):
    width = np.int64 if arrow_type == pa.large_string() else np.int32
    return pa.Array.from_buffers(arrow_type, length, [None, pa.py_buffer(np.array(offsets, dtype=width)),
                                                      pa.py_buffer(data)])


HOSTILE = {
    # a middle offset beyond the data: pyarrow's own check looks at the first and last only
    "offset-beyond-data": lambda: text_array([0, 100, 3], b"abc", 2),
    "offsets-falling": lambda: text_array([0, 3, 1, 2], b"abc", 3, pa.large_string()),
    "negative-offset": lambda: text_array([0, -5, 3], b"abc", 2),
    # subtracted from the offset before it, the lowest int64 overflows unless taken unsigned
    "offset-far-below-after-a-text": lambda: text_array([0, 3, np.iinfo(np.int64).min, 3], b"abc", 3,
                                                        pa.large_string()),
    "index-beyond-dictionary": lambda: pa.DictionaryArray.from_arrays(pa.array([0, 7], pa.int32()),
                                                                     pa.array(["a"]), safe=False),
    "negative-index": lambda: pa.DictionaryArray.from_arrays(pa.array([0, -1], pa.int8()), pa.array(["a"]),
                                                            safe=False),
    "not-utf8": lambda: text_array([0, 2, 3], b"a\xffb", 2),
    # a text short enough to be read as two whole words, ending past the data: fewer
    # than sixteen bytes readable from its start, and an offset back within after it
    "short-text-past-the-data": lambda: text_array([0, 15, 14], b"x" * 14, 2),
    "short-text-past-the-data-after-a-batch": lambda: text_array([*range(65), 79, 78], b"x" * 78, 66,
                                                                 pa.large_string()),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_arrays_whose_buffers_lie_raise(case):
    X = pd.DataFrame({"x": pd.arrays.ArrowExtensionArray(pa.chunked_array([HOSTILE[case]()]))})
    fitted = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(
        pd.DataFrame({"x": pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.array(["a", "b"])]))}))
    mixed = X.assign(n=np.arange(len(X)))
    calls = [FastOrdinalEncoder().fit, FastOrdinalEncoder().fit_transform, fitted.transform,
             FastOrdinalEncoder(categories=[["a", "b"]]).fit, lambda d: FastOrdinalEncoder().fit(mixed)]
    for call in calls:
        with pytest.raises(ValueError, match="pyarrow text"):
            call(X)


@pytest.mark.parametrize("arrow_type", [pa.string(), pa.large_string()], ids=["string", "large_string"])
def test_short_texts_at_the_very_end_of_their_data(arrow_type):
    """A short text is read as two whole words only where sixteen bytes of the data may be
    read: arrays on data buffers of exactly their texts' bytes (numpy's, which hold nothing
    past them), the last text of each length up to fifteen after 0 to 17 other bytes."""
    width = np.int64 if arrow_type == pa.large_string() else np.int32
    for before in range(18):
        columns = {}
        for last in range(16):
            data = np.frombuffer(("p" * before + "é" * (last // 2) + "q" * (last % 2)).encode(), np.uint8).copy()
            offsets = np.array([0, before, len(data)], dtype=width)
            columns[f"c{last}"] = pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.Array.from_buffers(
                arrow_type, 2, [None, pa.py_buffer(offsets), pa.py_buffer(data)])]))
        X = pd.DataFrame(columns)
        same_as_plain(lambda d, E: (E().fit_transform(d), E().fit(d).categories_), X)
        enc = FastOrdinalEncoder().fit(plain_frame(X))
        assert canon(enc.transform(X)) == canon(enc.transform(plain_frame(X)))


@pytest.mark.parametrize("form", ["string[pyarrow]", "arrow-dictionary-int32"])
def test_sliced_empty_and_missing_chunks(form):
    """Chunks sliced from the middle of their buffers, empty chunks and chunks of gaps only."""
    values = ["p", None, "qé", "r", "", None, "s" * 20, "p"]
    base = column(values, form).__arrow_array__().combine_chunks()
    parts = [base.slice(3, 4), base.slice(0, 0), pa.nulls(2, base.type), base.slice(1, 2), base.slice(8, 0)]
    X = pd.DataFrame({"x": pd.arrays.ArrowExtensionArray(pa.chunked_array(parts, type=base.type))})
    same_as_plain(lambda d, E: (E().fit_transform(d), E().fit(d).categories_), X)
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(X.iloc[:3])
    assert outcome(enc.transform, X) == outcome(enc.transform, plain_frame(X))
    empty = pd.DataFrame({"x": pd.arrays.ArrowExtensionArray(pa.chunked_array([], type=base.type))})
    assert outcome(FastOrdinalEncoder().fit, empty)[0] == "raises"


# ---------------------------------------------------------------- what the base is handed

def test_the_base_learns_from_each_distinct_text_once(monkeypatch):
    """The base fits on one row per distinct text, never a str per cell; a base that
    learns other categories than the texts handed over gets codes of its own."""
    import fenrix_libs.sklearn.quimbel as quimbel
    from sklearn.preprocessing import OrdinalEncoder
    seen = []

    class Recording(OrdinalEncoder):
        def fit(self, X, y=None):
            seen.append(X)
            return OrdinalEncoder.fit(self, X)

    class Shifted(OrdinalEncoder):
        def fit(self, X, y=None):
            OrdinalEncoder.fit(self, X)
            self.categories_ = [np.concatenate([np.array(["0"], dtype=object), c]) for c in self.categories_]
            return self

    X = frame("str" if PANDAS_MAJOR >= 3 else "string[pyarrow]", ["b", "a", None, "b"] * 5_000)
    expected = FastOrdinalEncoder().fit_transform(plain_frame(X))
    monkeypatch.setattr(quimbel, "OrdinalEncoder", Recording)
    np.testing.assert_array_equal(FastOrdinalEncoder().fit_transform(X), expected)
    assert isinstance(seen[-1], np.ndarray) and seen[-1].shape == (3, 2)
    monkeypatch.setattr(quimbel, "OrdinalEncoder", Shifted)
    shifted = FastOrdinalEncoder().fit_transform(X)
    assert not np.array_equal(shifted, expected, equal_nan=True)
    np.testing.assert_array_equal(shifted, FastOrdinalEncoder().fit_transform(plain_frame(X)))
