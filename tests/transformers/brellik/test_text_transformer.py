"""TextTransformer: detection, cleaning in the caller's array, sub-transformer blocks, headers."""
import inspect
import re

import numpy as np
import pytest
from sklearn.decomposition import TruncatedSVD
from sklearn.feature_extraction.text import TfidfVectorizer

from fenrix_libs.transformers.brellik import TextTransformer, TfIdfTransformer

from . import reference as ref

HEADERS = ["id", "review", "score", "other"]


def two_terms():
    """Three columns a, b, c; c holds text of two terms (a two-column TF-IDF block)."""
    X = np.empty((6, 3), dtype=object)
    X[:, 0] = np.arange(6)
    X[:, 1] = np.arange(6) * 2.0
    X[:, 2] = ["apple pear", "apple", "pear", "apple pear", "pear", "apple"]
    return X


def host_features(X, columns, output_dim=30, min_count=3):
    """The same features the host way: clean, vectorize, reduce when wider than output_dim."""
    cleaned = ref.replace_special_chars(X[:, columns])
    blocks = []
    for c in range(len(columns)):
        model = TfidfVectorizer(min_df=min_count).fit(cleaned[:, c])
        matrix = model.transform(cleaned[:, c])
        if matrix.shape[1] > output_dim:
            blocks.append(TruncatedSVD(n_components=output_dim, random_state=43).fit(matrix).transform(matrix))
        else:
            blocks.append(matrix.toarray())
    return cleaned, np.hstack(blocks)


# ---------------------------------------------------------------- the main road

def test_real_text_fit_and_transform(reviews):
    X = reviews.copy()
    expected_text, expected_features = host_features(reviews, [1, 3])
    t = TextTransformer({"tf_idf": {}}, column_headers_list=list(HEADERS))
    out = t.fit_transform(X)
    np.testing.assert_array_equal(t.text_columns, [1, 3])
    assert out.shape == (300, 4 + 60)
    np.testing.assert_array_equal(out[:, 4:].astype(float), expected_features)
    # the caller's array holds the cleaned text: no NaN, no character outside ASCII
    assert X[:, [1, 3]].tolist() == expected_text.tolist()
    assert all(isinstance(v, str) and v.isascii() for v in X[:, [1, 3]].ravel())
    assert t.column_headers_list[:4] == HEADERS
    assert t.column_headers_list[4] == "NewTextFeature_0_word2vec(review)_0"
    assert t.column_headers_list[-1] == "NewTextFeature_59_word2vec(other)_59"
    assert len(t.column_headers_list) == out.shape[1]
    assert (t.is_first, t.columns_added_flag) == (False, True)
    sub = t.transformer_objs[0]
    assert isinstance(sub, TfIdfTransformer) and sub.text_columns is t.text_columns
    assert [m.n_components for m in sub.truncated_svd] == [30, 30]


def test_second_transform_same_output_headers_kept(reviews):
    t = TextTransformer({"tf_idf": {"output_dim": 5}}, column_headers_list=list(HEADERS), drop_columns=True)
    first = t.fit_transform(reviews.copy())
    headers = t.column_headers_list
    second = t.transform(reviews.copy())
    np.testing.assert_array_equal(second, first)
    assert t.column_headers_list is headers
    assert headers[:2] == ["id", "score"] and len(headers) == first.shape[1] == 12


def test_both_keys_in_key_order(reviews):
    t = TextTransformer({"word2vec": {"output_dim": 3}, "tf_idf": {"output_dim": 5}},
                        column_headers_list=list(HEADERS), text_columns=[3])
    out = t.fit(reviews.copy()).transform(reviews.copy())
    assert out.shape == (300, 4 + 3 + 5)
    assert [s.output_dim for s in t.transformer_objs] == [3, 5]
    assert t.column_headers_list[4:] == [f"NewTextFeature_{i}_word2vec(other)_{i}" for i in (0, 1, 2, 0, 1, 2, 3, 4)]


# ---------------------------------------------------------------- columns to drop

def test_headers_follow_the_deleted_positions():
    t = TextTransformer({"tf_idf": {}}, column_headers_list=["a", "b", "c"], text_columns=[2],
                        columns_to_be_deleted=[0, 2])
    out = t.fit(two_terms()).transform(two_terms())
    assert t.column_headers_list == ["b", "NewTextFeature_0_word2vec(c)_0", "NewTextFeature_1_word2vec(c)_1"]
    assert out.shape == (6, 3)
    np.testing.assert_array_equal(out[:, 0], two_terms()[:, 1])


def test_drop_columns_with_the_default_list(reviews):
    default = inspect.signature(TextTransformer).parameters["columns_to_be_deleted"].default
    t = TextTransformer({"tf_idf": {"output_dim": 2}}, column_headers_list=list(HEADERS), drop_columns=True)
    out = t.fit_transform(reviews.copy())
    assert sorted(t.columns_to_be_deleted) == [1, 3] and t.columns_to_be_deleted is not default
    assert default == []
    assert out.shape == (300, 2 + 4)
    assert t.column_headers_list[:2] == ["id", "score"] and len(t.column_headers_list) == 6


def test_drop_columns_with_none_takes_the_text_columns_object(reviews):
    t = TextTransformer({"tf_idf": {"output_dim": 2}}, drop_columns=True, columns_to_be_deleted=None,
                        text_columns=[3])
    t.fit(reviews.copy())
    assert t.columns_to_be_deleted is t.text_columns


@pytest.mark.parametrize("drop_columns, columns_to_be_deleted, width", [
    (1, [], 4 + 2),        # true, but not the True object: nothing is dropped on its account
    (False, None, 4 + 2),  # None drops nothing
    (True, [0], 4 + 2 - 2),
])
def test_what_is_dropped(reviews, drop_columns, columns_to_be_deleted, width):
    t = TextTransformer({"tf_idf": {"output_dim": 2}}, column_headers_list=list(HEADERS), text_columns=[3],
                        drop_columns=drop_columns, columns_to_be_deleted=columns_to_be_deleted)
    out = t.fit_transform(reviews.copy())
    assert out.shape == (300, width)
    assert len(t.column_headers_list) == width


def test_headers_without_one_per_input_column():
    # the shared empty default: one (empty) header per kept input column, then the new ones
    t = TextTransformer({"tf_idf": {}}, text_columns=[2], columns_to_be_deleted=[0])
    out = t.fit(two_terms()).transform(two_terms())
    assert t.column_headers_list == ["", "", "NewTextFeature_0_word2vec()_0", "NewTextFeature_1_word2vec()_1"]
    assert out.shape == (6, 4)
    assert inspect.signature(TextTransformer).parameters["column_headers_list"].default == []


# ---------------------------------------------------------------- pass-through and early returns

def test_inactive_transform_returns_its_input(reviews):
    X = reviews.copy()
    t = TextTransformer({"tf_idf": {"output_dim": 2}}, activate_flag=False).fit(X)
    assert len(t.transformer_objs) == 1
    assert not any(isinstance(v, float) for v in X[:, 1])  # fit cleaned all the same
    Y = reviews.copy()
    assert t.transform(Y) is Y
    assert Y[:, 1].tolist() == reviews[:, 1].tolist() and t.is_first is True


def test_no_text_column_found():
    X = np.arange(20.0).reshape(10, 2)
    t = TextTransformer({"tf_idf": {}}).fit(X)
    assert len(t.text_columns) == 0 and t.transformer_objs == []
    assert t.transform(X) is X and t.is_first is True


def test_given_text_columns_skip_detection():
    t = TextTransformer({"tf_idf": {}}, text_columns=[2], min_num_words=100)
    t.fit(two_terms())
    assert t.text_columns == [2] and len(t.transformer_objs) == 1
    t = TextTransformer({"tf_idf": {}}, text_columns=[])
    X = two_terms()
    t.fit(X)
    assert t.transformer_objs == [] and X.tolist() == two_terms().tolist()


def test_empty_options_still_clean_and_drop():
    X = two_terms()
    X[0, 2] = "Äpfel nan"
    X[1, 2] = np.nan
    t = TextTransformer({}, column_headers_list=["a", "b", "c"], text_columns=[2], columns_to_be_deleted=[0])
    t.fit(X)
    assert t.transformer_objs == []
    out = t.transform(X)
    assert X[0, 2] == "pfel nan" and X[1, 2] == ""
    assert out.shape == (6, 2) and t.column_headers_list == ["b", "c"]
    assert (t.is_first, t.columns_added_flag) == (False, True)
    t = TextTransformer({}, text_columns=[2])
    t.fit(X)
    assert t.transform(X) is X


def test_zero_rows():
    X = np.empty((0, 3), dtype=object)
    t = TextTransformer({}, column_headers_list=["a", "b", "c"], text_columns=[1])
    assert t.fit(X).transform(X) is X


# ---------------------------------------------------------------- options

def test_settings_receive_the_transformers_values(reviews):
    settings = {"output_dim": 2, "text_columns": [0], "column_headers_list": ["x"], "drop_columns": True}
    snapshot = dict(settings)
    t = TextTransformer({"tf_idf": settings}, column_headers_list=list(HEADERS), text_columns=[3])
    t.fit(reviews.copy())
    sub = t.transformer_objs[0]
    assert sub.text_columns is t.text_columns and sub.drop_columns is False
    assert sub.column_headers_list is t.column_headers_list
    assert settings == snapshot


def test_transformer_map_is_read_at_fit_time():
    class Wider(TfIdfTransformer):
        pass

    t = TextTransformer({"tf_idf": {}}, text_columns=[2])
    assert t.transformer_map == {"tf_idf": TfIdfTransformer, "word2vec": TfIdfTransformer}
    t.transformer_map = {"tf_idf": Wider}
    t.fit(two_terms())
    assert type(t.transformer_objs[0]) is Wider


@pytest.mark.parametrize("options, error", [
    (None, AttributeError),
    ({"tf_idf": None}, TypeError),
    ({"bag_of_words": {}}, KeyError),
])
def test_bad_options_fail_after_cleaning(options, error):
    X = two_terms()
    X[0, 2] = "naïve"
    t = TextTransformer(options, text_columns=[2])
    with pytest.raises(error):
        t.fit(X)
    assert X[0, 2] == "nave"


def test_transform_before_fit_without_text_columns():
    with pytest.raises(TypeError):
        TextTransformer({"tf_idf": {}}).transform(two_terms())


def test_all_non_ascii_sentences_raise_the_retry_error():
    X = np.empty((30, 2), dtype=object)
    X[:, 0] = np.arange(30)
    X[:, 1] = [f"ёлка {'ж' * (i % 7 + 1)} стоит" for i in range(30)]
    t = TextTransformer({"tf_idf": {}}, text_columns=[1])
    with pytest.raises(ValueError, match=re.escape("empty vocabulary")):
        t.fit(X)


def test_default_lists_are_shared_and_left_alone(reviews):
    a, b = TextTransformer({}), TextTransformer({})
    assert a.column_headers_list is b.column_headers_list
    assert a.columns_to_be_deleted is b.columns_to_be_deleted
    c = TextTransformer({"tf_idf": {"output_dim": 2}}, drop_columns=True, text_columns=[3])
    c.fit_transform(reviews.copy())
    assert a.column_headers_list == [] and a.columns_to_be_deleted == []


@pytest.mark.parametrize("text_columns", [
    [-1], [0, -1], [2, 2], np.array([2, 0]), np.array([-3], dtype=np.int32), [True, False, True], (1,),
    [np.int64(2), np.int64(-3)],
], ids=["from-the-end", "both-ends", "twice", "int64-array", "int32-array", "booleans", "tuple",
        "numpy-integers"])
def test_cleaning_selects_the_columns_numpy_selects(text_columns):
    X = np.array([["Äpfel", np.nan, "naïve café"], [None, "ok — fine", 1.5]], dtype=object)
    want = X.copy()
    want[:, text_columns] = ref.replace_special_chars(want[:, text_columns])
    TextTransformer({}, text_columns=text_columns).fit(X)
    assert X.tolist() == want.tolist()


@pytest.mark.parametrize("text_columns", [[3], [-4], np.array([7])])
def test_cleaning_positions_out_of_range_raise_numpys_error(text_columns):
    X = np.array([["a", "b", "c"]], dtype=object)
    with pytest.raises(IndexError):
        TextTransformer({}, text_columns=text_columns).fit(X)
    assert X.tolist() == [["a", "b", "c"]]


# ---------------------------------------------------------------- kept columns of a frame
@pytest.mark.parametrize("dtype, values, kept", [
    ("string", ["a", None, "b"], ["a", "NaN", "b"]),
    ("Int64", [1, None, 2], [1.0, "NaN", 2.0]),
    ("object", ["a", None, "b"], ["a", None, "b"]),
])
def test_a_column_kept_from_a_frame_holds_what_the_rule_reads(dtype, values, kept):
    # a frame is read by the column-form rule before the transformer sees it: the missing
    # values of a kept nullable column come back as NaN, integers with a gap as floats; an
    # object column, and an object array, keep the caller's own cells
    pd = pytest.importorskip("pandas")
    X = two_terms()
    frame = pd.DataFrame({"t": X[:, 2]})
    cells = np.empty(6, dtype=object)
    cells[:] = values * 2
    frame.insert(0, "k", pd.Series(cells, dtype=object) if dtype == "object" else pd.array(values * 2, dtype=dtype))
    assert str(frame.dtypes.iloc[0]) == dtype
    out = TextTransformer({"tf_idf": {"output_dim": 3}}, text_columns=[1]).fit(frame).transform(frame)
    assert [("NaN" if isinstance(v, float) and np.isnan(v) else v) for v in out[:3, 0]] == kept
    array = np.empty((6, 2), dtype=object)
    array[:, 0], array[:, 1] = [pd.NA if v is None else v for v in values * 2], X[:, 2]
    out = TextTransformer({"tf_idf": {"output_dim": 3}}, text_columns=[1]).fit(array).transform(array)
    assert out[1, 0] is pd.NA
