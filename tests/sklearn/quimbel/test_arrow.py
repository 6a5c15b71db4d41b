"""FastOrdinalEncoder on frames of pyarrow texts, read in their Arrow memory.

Every Arrow form of a text column (pandas 3's str, string[pyarrow], the ArrowDtype
strings and dictionaries; several chunks, sliced chunks, empty chunks) must give what
the same texts give as object columns with NaN for a gap: the same codes, categories,
feature names and errors. Arrays whose buffers do not hold what they claim raise.
"""
import copy
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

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


@pytest.mark.parametrize("spoil", [
    lambda kept: b"\x00" * 7,
    lambda kept: (kept[0], tuple((t, n, b"\xff" * len(i)) for t, n, i in kept[1])),
    lambda kept: (kept[0], tuple((t, n, i[:16] + b"\x01" + i[17:]) for t, n, i in kept[1])),
    lambda kept: (kept[0], tuple((t, n, i[:-3]) for t, n, i in kept[1])),
    lambda kept: (kept[0], tuple((t, n, i[:16] + b"\xff" * 48 + i[64:]) for t, n, i in kept[1])),
], ids=["not-a-tuple", "all-ones", "slots-changed", "cut-short", "record-spoiled"])
def test_spoiled_kept_index_is_never_read_out_of_bounds(spoil):
    X = frame("arrow-string")
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(X)
    enc.transform(X)
    enc._fitted_text_index_ = spoil(enc._fitted_text_index_)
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
    "index-beyond-dictionary": lambda: pa.DictionaryArray.from_arrays(pa.array([0, 7], pa.int32()),
                                                                     pa.array(["a"]), safe=False),
    "negative-index": lambda: pa.DictionaryArray.from_arrays(pa.array([0, -1], pa.int8()), pa.array(["a"]),
                                                            safe=False),
    "not-utf8": lambda: text_array([0, 2, 3], b"a\xffb", 2),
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
