"""FastOrdinalEncoder: scikit-learn's OrdinalEncoder with tables built at fit."""
import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.preprocessing import OrdinalEncoder

from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder


def obj(rows):
    return np.array(rows, dtype=object)


def comparable(categories):
    """The categories as a list in which every NaN reads the same."""
    return [("NaN",) if isinstance(v, float) and np.isnan(v) else v for v in categories]


def random_frame(rng, n, *, unknown=False):
    """Object, text, integer and float columns; object columns mix NaN objects and None."""
    texts = np.array([f"cat_{i}" for i in range(6)], dtype=object)
    mixed = [*texts[:4], np.nan, None, float("nan")]
    cols = {
        "obj": texts[rng.integers(0, 6, n)],
        "obj_missing": obj([mixed[i] if mixed[i] is not np.nan else float("nan")
                            for i in rng.integers(0, len(mixed), n)]),
        "numbers_as_objects": obj([[1, 2.5, 7][i] for i in rng.integers(0, 3, n)]),
        "text": np.array(texts[rng.integers(0, 4, n)].astype(str)),
        "int": rng.integers(0, 5, n),
        "float": np.where(rng.random(n) < 0.2, np.nan, rng.integers(0, 4, n).astype(float)),
    }
    if unknown:
        cols["obj"][::7] = "never_seen"
        cols["obj_missing"][::5] = "never_seen"
        cols["int"][::6] = 42
        cols["float"][::9] = 4.5
    return pd.DataFrame(cols)


CONFIGS = [
    pytest.param({}, {}, id="error"),
    pytest.param({"handle_unknown": "use_encoded_value"},
                 {"handle_unknown": "use_encoded_value", "unknown_value": np.nan},
                 id="use-encoded-value"),
]


@pytest.mark.parametrize("ours, theirs", CONFIGS)
@pytest.mark.parametrize("as_frame", [False, True], ids=["array", "frame"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_same_output_as_scikit_learn(seed, as_frame, ours, theirs):
    rng = np.random.default_rng(seed)
    train, test = random_frame(rng, 400), random_frame(rng, 300, unknown="handle_unknown" in ours)
    if not as_frame:
        train, test = train.to_numpy(dtype=object), test.to_numpy(dtype=object)
    before = test.copy()
    fast, plain = FastOrdinalEncoder(**ours).fit(train), OrdinalEncoder(**theirs).fit(train)
    assert len(fast.categories_) == len(plain.categories_)
    for a, b in zip(fast.categories_, plain.categories_):
        assert a.dtype == b.dtype
        assert [type(v) for v in a] == [type(v) for v in b]
        assert comparable(a) == comparable(b)
    np.testing.assert_array_equal(fast.transform(train), plain.transform(train))
    np.testing.assert_array_equal(fast.transform(test), plain.transform(test))
    np.testing.assert_array_equal(fast.fit_transform(train), plain.fit_transform(train))
    if as_frame:
        pd.testing.assert_frame_equal(test, before)
    else:
        assert all(a is b for a, b in zip(test.ravel(), before.ravel()))


@pytest.mark.parametrize(
    "X",
    [
        obj([[1.0, "b"], [1, "a"], [True, "b"]]),                   # equal values of three types
        obj([[f"v{i}", i % 2] for i in range(50)]),                  # mostly distinct values
        obj([[float("nan")], [float("nan")], [None], ["a"]]),       # NaN objects and None
    ],
    ids=["equal-values", "mostly-distinct", "missing"],
)
def test_fit_learns_scikit_learns_categories(X):
    fast, plain = FastOrdinalEncoder().fit(X), OrdinalEncoder().fit(X)
    for a, b in zip(fast.categories_, plain.categories_):
        assert [type(v) for v in a] == [type(v) for v in b]
        assert comparable(a) == comparable(b)


@pytest.mark.parametrize("X", [obj([["a"], [["x"]]]), obj([["a"], [1]])], ids=["unhashable", "mixed"])
def test_fit_raises_scikit_learns_errors(X):
    with pytest.raises(TypeError) as theirs:
        OrdinalEncoder().fit(X)
    with pytest.raises(TypeError, match=re.escape(str(theirs.value))):
        FastOrdinalEncoder().fit(X)


def test_tables_built_at_fit_encode_object_columns():
    enc = FastOrdinalEncoder().fit(obj([["a", "x"], ["b", "y"], ["b", "x"]]))
    assert enc.ordinalEncodingTables_ == {0: {"a": 0, "b": 1}, 1: {"x": 0, "y": 1}}
    X_int, X_mask = enc._transform(obj([["a", "y"], ["b", "y"], ["b", "x"]]))
    np.testing.assert_array_equal(X_int, [[0, 1], [1, 1], [1, 0]])
    assert X_int.dtype == np.int64 and X_mask.all()
    enc.ordinalEncodingTables_ = None
    np.testing.assert_array_equal(enc._transform(obj([["a", "y"], ["b", "y"], ["b", "x"]]))[0],
                                  X_int)


def test_unknown_category_raises_for_first_column_holding_one():
    enc = FastOrdinalEncoder().fit(obj([["a", "x"], ["b", "y"]]))
    msg = "Found unknown categories ['z'] in column 1 during transform"
    with pytest.raises(ValueError, match=re.escape(msg)):
        enc.transform(obj([["a", "z"], ["b", "y"]]))
    enc = FastOrdinalEncoder().fit(np.array([[1, 5], [2, 6]]))
    with pytest.raises(ValueError, match=re.escape("Found unknown categories [np.int64(9)] in column 0")):
        enc.transform(np.array([[9, 7], [2, 6]]))


@pytest.mark.parametrize(
    "train, test, codes, mask",
    [
        (obj([["a", "x"], ["b", "y"]]), obj([["a", "q"], ["c", "y"]]),
         [[0, 0], [0, 1]], [[True, False], [False, True]]),
        (np.array([[1, 5], [2, 6]]), np.array([[1, 8], [3, 6]]),
         [[0, 0], [0, 1]], [[True, False], [False, True]]),
        # the one-character column is widened before "abcde" is written into it
        (np.array([["abcde", "x"], ["b", "y"]]), np.array([["b", "q"], ["z", "y"]], dtype="<U1"),
         [[1, 0], [0, 1]], [[True, False], [False, True]]),
    ],
    ids=["object", "int", "fixed-width-text"],
)
def test_unseen_values_take_first_code_and_a_false_mask(train, test, codes, mask):
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(train)
    before = test.copy()
    # the argument is not consulted: the instance's handle_unknown decides
    X_int, X_mask = enc._transform(test, handle_unknown="error")
    np.testing.assert_array_equal(X_int, codes)
    np.testing.assert_array_equal(X_mask, mask)
    np.testing.assert_array_equal(test, before)
    np.testing.assert_array_equal(enc.transform(test), np.where(mask, codes, np.nan))


def test_attributes_that_scikit_learn_reads_are_set():
    assert FastOrdinalEncoder().unknown_value is None
    assert np.isnan(FastOrdinalEncoder(handle_unknown="use_encoded_value").unknown_value)
    enc = FastOrdinalEncoder()
    assert np.isnan(enc.encoded_missing_value)
    assert enc.min_frequency is None and enc.max_categories is None
    assert enc.get_params() == {"categories": "auto", "dtype": np.float64, "handle_unknown": "error"}


@pytest.mark.parametrize("built, switched", [("error", "use_encoded_value"), ("use_encoded_value", "error")],
                         ids=["to-use-encoded-value", "to-error"])
def test_set_params_handle_unknown_takes_effect_at_fit(built, switched):
    """The unknown value follows handle_unknown at every fit, as it does when
    the encoder is built with that value."""
    from sklearn.base import clone

    train, test = obj([["a"], ["b"]]), obj([["b"], ["z"]])
    enc = clone(FastOrdinalEncoder(handle_unknown=built)).set_params(handle_unknown=switched)
    assert enc.get_params()["handle_unknown"] == switched
    enc.fit(train)
    fresh = FastOrdinalEncoder(handle_unknown=switched).fit(train)
    assert (enc.unknown_value is None) == (fresh.unknown_value is None) == (switched == "error")
    if switched == "error":
        with pytest.raises(ValueError, match=re.escape("Found unknown categories ['z'] in column 0")):
            enc.transform(test)
    else:
        np.testing.assert_array_equal(enc.transform(test), [[1.0], [np.nan]])
    # and back again on the same instance
    enc.set_params(handle_unknown=built).fit(train)
    np.testing.assert_array_equal(enc.transform(train), [[0.0], [1.0]])
    assert (enc.unknown_value is None) == (built == "error")


def test_unknown_value_set_by_the_caller_is_kept():
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value", dtype=np.int64)
    enc.unknown_value = -1
    enc.fit(obj([["a"], ["b"]]))
    np.testing.assert_array_equal(enc.transform(obj([["b"], ["z"]])), [[1], [-1]])
    enc.set_params(handle_unknown="error")
    with pytest.raises(TypeError, match="unknown_value should only be set"):
        enc.fit(obj([["a"], ["b"]]))


def test_grid_search_over_handle_unknown():
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import make_pipeline

    rng = np.random.default_rng(0)
    X = obj(rng.choice(["a", "b", "c"], (60, 2)))
    y = (X[:, 0] == "a").astype(int)
    search = GridSearchCV(make_pipeline(FastOrdinalEncoder(), LogisticRegression()),
                          {"fastordinalencoder__handle_unknown": ["error", "use_encoded_value"]},
                          cv=3, error_score="raise").fit(X, y)
    assert np.isfinite(search.cv_results_["mean_test_score"]).all()


def test_feature_count_is_checked():
    enc = FastOrdinalEncoder().fit(obj([["a", "x"], ["b", "y"]]))
    with pytest.raises(ValueError, match="expecting 2 features"):
        enc.transform(obj([["a", "x", "p"]]))
    del enc.n_features_in_
    msg = ("The number of features in X is different to the number of features of the fitted "
           "data. The fitted data had 2 features and the X has 3 features.")
    with pytest.raises(ValueError, match=re.escape(msg)):
        enc._transform(obj([["a", "x", "p"]]))


class FrameSubclass(pd.DataFrame):
    @property
    def _constructor(self):
        return FrameSubclass


def names_frame(labels, rows=(("a", "b", "c"), ("b", "a", "c"))):
    return pd.DataFrame([list(r[:len(labels)]) for r in rows], columns=pd.Index(list(labels), dtype=object))


def with_warnings(call):
    """A call's outcome and the texts of the warnings it gave, the class named alike."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            got = ("ok", call())
        except Exception as e:  # noqa: BLE001 - the failure is part of the answer
            got = ("raises", type(e).__name__, str(e).replace("FastOrdinalEncoder", "OrdinalEncoder"))
    return got, [str(w.message).replace("FastOrdinalEncoder", "OrdinalEncoder") for w in seen]


def fitted_names(enc):
    names = getattr(enc, "feature_names_in_", None)
    return (None if names is None else (type(names), names.dtype, names.tolist()),
            getattr(enc, "n_features_in_", None))


FIT_FRAMES = [
    pytest.param(lambda: names_frame(["x", "y"]), id="texts"),
    pytest.param(lambda: names_frame(["x", "x"]), id="repeated"),
    pytest.param(lambda: pd.DataFrame({"x": ["a", "b"], "y": ["b", "a"]}), id="default-index"),
    pytest.param(lambda: pd.DataFrame([["a", "b"], ["b", "a"]]), id="integers"),
    pytest.param(lambda: names_frame(["x", 1]), id="mixed"),
    pytest.param(lambda: names_frame([np.str_("x"), np.str_("y")]), id="numpy-texts"),
    pytest.param(lambda: names_frame([("x", 1), ("y", 2)]), id="tuples"),
    pytest.param(lambda: pd.DataFrame(index=range(2)), id="no-columns"),
    pytest.param(lambda: FrameSubclass(names_frame(["x", "y"])), id="frame-subclass"),
    pytest.param(lambda: obj([["a", "b"], ["b", "a"]]), id="array"),
]


@pytest.mark.parametrize("make", FIT_FRAMES)
def test_a_frames_names_recorded_as_scikit_learn_records_them(make):
    """fit records the names and count of X's columns as scikit-learn's own encoder does,
    and refuses what it refuses; a later fit on X without names drops them."""
    got, want = FastOrdinalEncoder(), OrdinalEncoder()
    fitted = with_warnings(lambda: got.fit(make()) and None)
    assert fitted == with_warnings(lambda: want.fit(make()) and None)
    if fitted[0][0] == "ok":  # a refused fit leaves a count on some releases, not on others
        assert fitted_names(got) == fitted_names(want)
    for again in (obj([["a"], ["b"]]), pd.DataFrame([["a"], ["b"]])):
        assert with_warnings(lambda: got.fit(again) and None) == with_warnings(lambda: want.fit(again) and None)
        assert fitted_names(got) == fitted_names(want)


TRANSFORM_FRAMES = [
    pytest.param(lambda X: X, id="same"),
    pytest.param(lambda X: X.rename(columns={"y": "z"}), id="renamed"),
    pytest.param(lambda X: X[["y", "x"]], id="reordered"),
    pytest.param(lambda X: X[["x"]], id="fewer"),
    pytest.param(lambda X: X.assign(z="a"), id="more"),
    pytest.param(lambda X: X.set_axis([0, 1], axis=1), id="integers"),
    pytest.param(lambda X: X.to_numpy(), id="array"),
    pytest.param(lambda X: FrameSubclass(X), id="frame-subclass"),
]


@pytest.mark.parametrize("change", TRANSFORM_FRAMES)
@pytest.mark.parametrize("spoil", [
    pytest.param(lambda enc: None, id="as-fitted"),
    pytest.param(lambda enc: setattr(enc, "feature_names_in_", np.array(["x", "y"])), id="names-as-U"),
    pytest.param(lambda enc: setattr(enc, "feature_names_in_", np.array(["y", "x"], dtype=object)), id="names-swapped"),
    pytest.param(lambda enc: setattr(enc, "feature_names_in_", np.array(["x", "y"], dtype=object)[::-1][::-1]),
                 id="names-strided"),
    pytest.param(lambda enc: setattr(enc, "n_features_in_", 3), id="count-changed"),
    pytest.param(lambda enc: setattr(enc, "n_features_in_", np.int64(2)), id="count-numpy"),
    pytest.param(lambda enc: setattr(enc, "n_features_in_", None), id="count-none"),
    pytest.param(lambda enc: setattr(enc, "n_features_in_", 2**70), id="count-huge"),
    pytest.param(lambda enc: delattr(enc, "feature_names_in_"), id="names-removed"),
])
def test_a_frames_names_checked_at_transform_as_scikit_learn_checks_them(change, spoil):
    """transform warns of and refuses the frames scikit-learn's own encoder warns of and
    refuses, against what fit recorded, also where the record was changed since."""
    X = names_frame(["x", "y"])
    got, want = FastOrdinalEncoder().fit(X), OrdinalEncoder().fit(X)
    spoil(got)
    spoil(want)
    got_out, got_warned = with_warnings(lambda: got.transform(change(X)))
    want_out, want_warned = with_warnings(lambda: want.transform(change(X)))
    assert got_warned == want_warned
    assert got_out[0] == want_out[0]
    if got_out[0] == "ok":
        np.testing.assert_array_equal(got_out[1], want_out[1])
    else:
        assert got_out == want_out


def test_names_of_a_fitted_frame_are_an_array_of_their_own():
    X = names_frame(["x", "y"])
    enc = FastOrdinalEncoder().fit(X)
    X.columns = ["p", "q"]
    assert enc.feature_names_in_.tolist() == ["x", "y"]
    enc.feature_names_in_[0] = "changed"
    assert X.columns.tolist() == ["p", "q"]


def test_transform_without_tables_fails():
    enc = FastOrdinalEncoder().fit(obj([["a"], ["b"]]))
    del enc.ordinalEncodingTables_
    with pytest.raises(AttributeError, match="ordinalEncodingTables_"):
        enc.transform(obj([["a"]]))


def test_given_categories_and_their_errors_are_scikit_learns():
    cats = [["b", "a", "c"]]
    enc = FastOrdinalEncoder(categories=cats).fit(obj([["a"], ["b"]]))
    np.testing.assert_array_equal(enc.transform(obj([["c"], ["b"]])), [[2], [0]])
    with pytest.raises(ValueError, match="Found unknown categories"):
        FastOrdinalEncoder(categories=[["a"]]).fit(obj([["a"], ["b"]]))


POOL = ["a", "b", "c d", "", None, float("nan"), np.nan, "zz"]


@settings(max_examples=60, deadline=None)
@given(st.lists(st.lists(st.sampled_from(POOL[:-1]), min_size=2, max_size=2), min_size=1, max_size=12),
       st.lists(st.lists(st.sampled_from(POOL), min_size=2, max_size=2), min_size=1, max_size=12),
       st.sampled_from(["error", "use_encoded_value"]))
def test_property_same_as_scikit_learn(train, test, handle_unknown):
    """Object columns of texts, None and NaN objects, unseen values included."""
    train, test = obj(train), obj(test)
    theirs = {"handle_unknown": handle_unknown}
    if handle_unknown != "error":
        theirs["unknown_value"] = np.nan

    def outcome(enc):
        try:
            enc.fit(train)
            return enc.transform(test)
        except (ValueError, TypeError) as e:
            return type(e)

    a, b = outcome(FastOrdinalEncoder(handle_unknown=handle_unknown)), outcome(OrdinalEncoder(**theirs))
    if isinstance(b, type):
        assert a is b
    else:
        np.testing.assert_array_equal(a, b)


def own_objects(rng, n, *, unseen):
    """One object per cell: texts built per cell, each missing cell its own NaN
    object (as DataFrame.to_numpy(dtype=object) gives them), None, and floats."""
    rows = []
    for k, c in zip(rng.integers(0, 10, n).tolist(), rng.integers(0, 40, n).tolist()):
        text = "".join(["t", str(c)])                # a fresh object, not an interned one
        nan = float("nan") * 1.0
        cells = [text, nan, None if k < 8 else float(c) + 0.5]
        if unseen and k == 0:
            cells[0] = "".join(["new", str(c)])
        rows.append(cells if k % 3 else [nan, text, cells[2]])
    return obj(rows)


@pytest.mark.parametrize("ours, theirs", CONFIGS)
def test_large_columns_of_own_objects_same_as_scikit_learn(ours, theirs):
    """Enough distinct objects that the per-object shortcuts give up, and NaN
    objects that are never the one the categories hold."""
    rng = np.random.default_rng(5)
    train, test = own_objects(rng, 12_000, unseen=False), own_objects(rng, 9_000, unseen="handle_unknown" in ours)
    fast, plain = FastOrdinalEncoder(**ours).fit(train), OrdinalEncoder(**theirs).fit(train)
    for a, b in zip(fast.categories_, plain.categories_):
        assert comparable(a) == comparable(b)
    np.testing.assert_array_equal(fast.transform(train), plain.transform(train))
    np.testing.assert_array_equal(fast.transform(test), plain.transform(test))


@pytest.mark.parametrize("handle_unknown", [np.array(["error", "x"]), None, 3, ["error"]],
                         ids=["array", "none", "int", "list"])
def test_constructor_takes_any_handle_unknown_and_fit_refuses_a_bad_one(handle_unknown):
    from sklearn.utils._param_validation import InvalidParameterError

    enc = FastOrdinalEncoder(handle_unknown=handle_unknown)
    assert enc.handle_unknown is handle_unknown
    with pytest.raises(InvalidParameterError):
        enc.fit(np.array([["a"], ["b"]], dtype=object))


# ---------------------------------------------------------------- fit_transform in one reading

class CountedText(str):
    """A text that counts how often it is hashed: how often the encoder reads it."""

    hashes = 0

    def __hash__(self):
        CountedText.hashes += 1
        return str.__hash__(self)


def one_object_per_cell(rng, n=400, m=3):
    words = [f"w{i}" for i in range(30)]
    X = np.empty((n, m), dtype=object)
    for (r, j), k in np.ndenumerate(rng.integers(0, len(words), (n, m))):
        X[r, j] = "".join(list(words[k]))   # a fresh object per cell
    return X


def columns_with_missing(rng):
    X = one_object_per_cell(rng)
    X[::5, 0] = None
    X[1::7, 1] = [float("nan") for _ in range(len(X[1::7, 1]))]   # distinct NaN objects
    X[2::9, 2] = np.nan
    return X


@pytest.mark.parametrize("make", [
    one_object_per_cell,
    columns_with_missing,
    lambda rng: np.array([f"id{i}" for i in range(300)], dtype=object).reshape(100, 3),  # mostly distinct
    lambda rng: rng.choice(np.array(["a", "b", None], dtype=object), (50, 2)),
    lambda rng: rng.integers(0, 9, (60, 2)),
    lambda rng: np.where(rng.random((60, 2)) < 0.2, np.nan, rng.integers(0, 9, (60, 2))),
], ids=["one-per-cell", "missing", "mostly-distinct", "shared", "integers", "floats-with-nan"])
# the codes are written in the output's type where it is float64, cast by the base otherwise
@pytest.mark.parametrize("kwargs", [{}, {"dtype": np.float32}, {"handle_unknown": "use_encoded_value"},
                                    {"dtype": np.int32}, {"dtype": "float64"}],
                         ids=["default", "float32", "unknown-value", "int32", "float64-text"])
def test_fit_transform_equals_fit_then_transform(make, kwargs):
    X = make(np.random.default_rng(3))
    # NaN is a missing value, which integer codes cannot hold (None is a category)
    if np.dtype(kwargs.get("dtype", np.float64)).kind == "i" and any(v != v for v in X.ravel().tolist()):
        with pytest.raises(ValueError, match="There are missing values in features"):
            FastOrdinalEncoder(**kwargs).fit_transform(X)
        return
    ours = FastOrdinalEncoder(**kwargs).fit_transform(X)
    twice = FastOrdinalEncoder(**kwargs).fit(X).transform(X)
    theirs = OrdinalEncoder(**{"unknown_value": np.nan, **kwargs} if kwargs.get("handle_unknown") else kwargs
                            ).fit_transform(X)
    assert ours.dtype == twice.dtype == theirs.dtype
    np.testing.assert_array_equal(ours, twice)
    np.testing.assert_array_equal(ours, theirs)


def test_fit_transform_reads_each_cell_once():
    X = np.array([[CountedText(f"t{(r * 7 + j) % 11}") for j in range(2)] for r in range(200)], dtype=object)
    CountedText.hashes = 0
    expected = FastOrdinalEncoder().fit(X).transform(X)
    twice = CountedText.hashes
    CountedText.hashes = 0
    np.testing.assert_array_equal(FastOrdinalEncoder().fit_transform(X), expected)
    assert CountedText.hashes < twice * 0.6


def test_fit_transform_with_pandas_output_and_in_a_subclass():
    X = one_object_per_cell(np.random.default_rng(4), n=60, m=2)
    enc = FastOrdinalEncoder().set_output(transform="pandas")
    out = enc.fit_transform(X)
    assert list(out.columns) == ["x0", "x1"]
    np.testing.assert_array_equal(out.to_numpy(), FastOrdinalEncoder().fit(X).transform(X))

    class Shifted(FastOrdinalEncoder):
        def _transform(self, X, **kwargs):
            codes, mask = super()._transform(X, **kwargs)
            return codes + 1, mask

    np.testing.assert_array_equal(Shifted().fit_transform(X), FastOrdinalEncoder().fit(X).transform(X) + 1)


class Rewriting(str):
    """A text whose comparisons replace every cell of its array by fresh texts, so
    the objects met earlier lose their last reference there."""

    target = None

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        if Rewriting.target is not None:
            X, Rewriting.target = Rewriting.target, None
            X[:] = np.array([[f"z{r}{j}" for j in range(X.shape[1])] for r in range(X.shape[0])], dtype=object)
        return str.__eq__(self, other)


def test_fit_transform_when_a_comparison_rewrites_the_array():
    X = np.array([["a", "b"], ["b", "a"], ["a", "b"]], dtype=object)
    X[2, 0] = Rewriting("a")   # equal to the first "a": its comparison runs while the column is read
    Rewriting.target = X
    out = FastOrdinalEncoder().fit_transform(X)
    assert out.shape == (3, 2) and np.isfinite(out).all()


# ---------------------------------------------------------------- what transform keeps of the fit

def counted_categories(k):
    return obj([[CountedText(f"c{i:05d}")] for i in range(k)])


def test_transform_reads_only_its_own_rows():
    """With the tables and category sets kept from fit, a transform hashes its own
    cells and no category; a replaced categories_ is read once, then kept again,
    and an unpickled encoder keeps what it was given."""
    enc = FastOrdinalEncoder().fit(counted_categories(3000))
    row = obj([[CountedText("c00042")]])
    CountedText.hashes = 0
    assert enc.transform(row).tolist() == [[42.0]]
    assert CountedText.hashes <= 1

    enc.categories_ = list(enc.categories_)
    CountedText.hashes = 0
    enc.transform(row)
    assert CountedText.hashes >= 3000
    CountedText.hashes = 0
    enc.transform(row)
    assert CountedText.hashes <= 1

    twin = pickle.loads(pickle.dumps(enc))
    CountedText.hashes = 0
    assert twin.transform(row).tolist() == [[42.0]]
    assert CountedText.hashes <= 1


@pytest.mark.parametrize("handle_unknown", ["error", "use_encoded_value"])
@pytest.mark.parametrize("replace", [
    lambda enc: setattr(enc, "categories_", [enc.categories_[0][:2].copy(), enc.categories_[1]]),
    lambda enc: enc.categories_.__setitem__(0, enc.categories_[0][:2].copy()),
], ids=["list", "one-array"])
def test_replaced_categories_are_the_ones_read(handle_unknown, replace):
    """Fitted on a, b, c: once the first column's categories are a and b alone,
    c is unseen there, as the plain way finds it, whichever way they were replaced."""
    X = obj([["a", "x"], ["b", "y"], ["c", "x"]])
    enc = FastOrdinalEncoder(handle_unknown=handle_unknown).fit(X)
    enc.transform(X)
    replace(enc)
    if handle_unknown == "error":
        with pytest.raises(ValueError, match=re.escape("Found unknown categories ['c'] in column 0")):
            enc.transform(X)
    else:
        np.testing.assert_array_equal(enc.transform(X), [[0, 0], [1, 1], [np.nan, 0]])


class Replacing(str):
    """A category whose next hash replaces the first column's categories of `enc`
    by their first two: the encoder is reading them when that runs."""

    enc = None

    def __hash__(self):
        if Replacing.enc is not None:
            enc, Replacing.enc = Replacing.enc, None
            enc.categories_[0] = enc.categories_[0][:2].copy()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_categories_replaced_while_the_kept_lookups_are_built_again():
    """The lookups built again from a replaced categories_ hash the categories;
    when that hash replaces them once more, the transform reads them as they
    then stand: c is unseen."""
    X = obj([["a"], ["b"], [Replacing("c")]])
    enc = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(X)
    enc.categories_ = list(enc.categories_)
    Replacing.enc = enc
    np.testing.assert_array_equal(enc.transform(X), [[0], [1], [np.nan]])


class Narrowing(str):
    """A parameter text whose comparison makes `target` a narrower array in place."""

    target = None

    def __eq__(self, other):
        if Narrowing.target is not None:
            X, Narrowing.target = Narrowing.target, None
            with warnings.catch_warnings():
                # numpy 2.5 deprecates setting a dtype in place; changing X in place is the point
                warnings.simplefilter("ignore", DeprecationWarning)
                X.dtype = np.float32 if X.dtype == np.float64 else "S1"
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("call", [
    lambda X: FastOrdinalEncoder(categories=Narrowing("auto")).fit(X).categories_[0],
    lambda X: FastOrdinalEncoder().fit(X)._transform(X, ensure_all_finite=Narrowing("allow-nan"))[0],
], ids=["categories-at-fit", "ensure_all_finite-at-transform"])
def test_a_parameter_text_that_changes_X_is_not_asked_after_X_is_read(call):
    """The parameters are texts read by their characters: the encoder reads X as it
    stands and gives what it gives for the same X untouched."""
    X = np.array([[3.0], [1.0], [3.0], [2.0], [1.0], [2.0], [3.0], [1.0]])
    expected = call(X.copy())
    Narrowing.target = X
    np.testing.assert_array_equal(call(X), expected)


def big_endian(*hex_values):
    """float64 values stored big-endian, given by their bytes."""
    return np.frombuffer(bytes.fromhex("".join(hex_values)), dtype=">f8").copy()


# two different values whose bytes, read in the machine's order, are both NaN
SWAPPED_TRAIN = big_endian("3ff0000000000000", "3ff000000000ffff")
SWAPPED_TEST = big_endian("3ff000000001ffff")

NUMBER_COLUMNS = [
    (np.array([5, 1, 9, 1]), np.array([9, 5, 7, 1]), "int64"),
    (np.array([5, 1, 9, 1], dtype=np.int32), np.array([9, 5, 1, 1], dtype=np.int32), "int32"),
    (np.array([5, 1, 9], dtype=np.uint8), np.array([9, 5, 6], dtype=np.uint8), "uint8"),
    (np.array([0.5, np.nan, -0.0, 2.0]), np.array([np.nan, 0.0, 2.0, 3.0]), "float64-nan"),
    (np.array([0.5, 1.5]), np.array([np.nan, 0.5]), "float64-unseen-nan"),
    (np.array([0.5, 1.5], dtype=np.float32), np.array([1.5, 0.5, np.inf], dtype=np.float32), "float32"),
    (np.array([1, 2, 3]), np.array([1.0, 2.0, 2.5]), "int-fit-float-transform"),
    (SWAPPED_TRAIN, SWAPPED_TEST, "float64-byte-swapped"),
    (np.array([5, 1, 9], dtype=">i8"), np.array([9, 5, 1, 256], dtype=">i8"), "int64-byte-swapped"),
    # enough categories for the table of their positions kept from fit
    (np.arange(-60, 60, dtype=np.int16) * 3, np.array([-180, 177, 0, 1, -3, 999], dtype=np.int16), "int16-table"),
    (np.array([0, 2**64 - 1, 2**63, *range(1, 40)], dtype=np.uint64),
     np.array([2**64 - 1, 2**63, 0, 2**63 + 1, 39], dtype=np.uint64), "uint64-table"),
    (np.array([np.nan, *np.arange(-20, 20) / 4]), np.array([-0.0, 0.0, np.nan, 4.75, 0.3, -5.0]), "float64-table-nan"),
    (np.arange(-20, 20, dtype=np.float32) / 4, np.array([np.nan, -0.0, 4.75], dtype=np.float32), "float32-table-unseen-nan"),
    (np.arange(-64, 64, dtype=np.int8), np.array([-128, 127, -64, 63], dtype=np.int8), "int8-table"),
    (np.array([True, False]), np.array([False, True, True]), "bool"),
    (np.array([True, True]), np.array([False, True]), "bool-unseen"),
]


def promised_unknown_message(test, categories, column=0):
    """The encoder's own text: the unseen values as the text of the list numpy's set
    difference gives (its scalars' reprs), NaN left out where it is a category."""
    unseen = np.setdiff1d(np.unique(test), categories, assume_unique=True)
    if unseen.dtype.kind == "f" and np.isnan(categories).any():
        unseen = unseen[~np.isnan(unseen)]
    return f"Found unknown categories {list(unseen)} in column {column} during transform"


@pytest.mark.parametrize("ours, theirs", CONFIGS)
@pytest.mark.parametrize("train, test", [c[:2] for c in NUMBER_COLUMNS], ids=[c[2] for c in NUMBER_COLUMNS])
def test_number_columns_same_as_scikit_learn(train, test, ours, theirs):
    """Sorted search over the kept categories, NaN the last of them, unseen values
    reported or replaced as the plain way does. scikit-learn's codes are the reference;
    an unseen value is reported where scikit-learn reports one, in the encoder's own
    words, which do not follow scikit-learn's from release to release."""
    def outcome(enc):
        try:
            return enc.fit(train[:, None]).transform(test[:, None])
        except ValueError as e:
            return str(e)

    fast = FastOrdinalEncoder(**ours)
    a, b = outcome(fast), outcome(OrdinalEncoder(**theirs))
    if isinstance(b, str) and "unknown categories" in b:
        assert a == promised_unknown_message(test, fast.categories_[0])
    elif isinstance(b, str):
        assert a == b
    else:
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("train, test, message", [
    (np.array([5, 1, 9], dtype=np.uint8), np.array([9, 5, 6], dtype=np.uint8),
     "Found unknown categories [np.uint8(6)] in column 0 during transform"),
    (np.array([0.5, np.nan]), np.array([np.nan, 2.5, 0.5, 2.5]),
     "Found unknown categories [np.float64(2.5)] in column 0 during transform"),
    (np.array(["b", "a"]), np.array(["c", "a", "d"]),
     "Found unknown categories [np.str_('c'), np.str_('d')] in column 0 during transform"),
], ids=["uint8", "float64-nan-known", "fixed-width-text"])
def test_unknown_message_written_out(train, test, message):
    """The text on every scikit-learn release, whatever scikit-learn's own says."""
    enc = FastOrdinalEncoder().fit(train[:, None])
    with pytest.raises(ValueError) as e:
        enc.transform(test[:, None])
    assert str(e.value) == message


def test_number_categories_out_of_order_are_searched_as_given():
    """Categories replaced by ones out of order: the codes are numpy's search of
    them, as the column routines give them."""
    from fenrix_libs.sklearn.quimbel import _fast_encode

    enc = FastOrdinalEncoder().fit(np.array([[1], [2], [3]]))
    enc.categories_ = [np.array([3, 1, 2])]
    col = np.array([1, 2, 3, 2])
    np.testing.assert_array_equal(enc._transform(col[:, None])[0][:, 0],
                                  _fast_encode(col, enc.categories_[0], encode=True, check_unknown=False)[1])


def test_concurrent_transforms_on_one_encoder():
    """Threads sharing one fitted encoder, its kept lookups stale at the start
    (categories_ replaced by an equal list): every result is the serial one."""
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(7)
    X = one_object_per_cell(rng, n=600, m=3)
    enc = FastOrdinalEncoder().fit(X)
    chunks = [X[i:i + 7] for i in range(0, len(X), 7)]
    expected = [enc.transform(c) for c in chunks]
    enc.categories_ = [c.copy() for c in enc.categories_]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            for got, want in zip(pool.map(enc.transform, chunks), expected):
                np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("handle_unknown", ["error", "use_encoded_value"])
def test_transform_when_a_lookup_takes_a_value_out_of_the_array(leaving_cell, handle_unknown):
    enc = FastOrdinalEncoder(handle_unknown=handle_unknown).fit(obj([["a"], ["b"], ["c"]]))
    X = obj([["c"], ["b"], ["a"], ["b"]])
    leaving_cell(X, (1, 0))
    np.testing.assert_array_equal(enc.transform(X), [[2], [1], [0], [1]])


# ---------------------------------------------------------------- number arrays at fit

def numbers_with_wide_range(rng, n):
    """More than 65,536 distinct values far apart: sorted rather than hashed."""
    return rng.integers(-2**62, 2**62, n)


def two_nans():
    nan2 = np.frombuffer(bytes.fromhex("7ff8000000000001"), dtype="<f8")[0]
    return np.array([[1.0], [np.nan], [nan2], [np.nan]])


NUMBER_ARRAYS = [
    (lambda rng: rng.integers(-128, 128, (300, 2)).astype(np.int8), "int8"),
    (lambda rng: rng.integers(-3000, 3000, (300, 2)).astype(np.int16), "int16"),
    (lambda rng: rng.choice(np.array([-2**31, 5, 2**31 - 1, 7], dtype=np.int32), (300, 2)), "int32-wide-few"),
    (lambda rng: rng.choice(np.array([np.iinfo(np.int64).min, -1, 0, np.iinfo(np.int64).max]), (50, 3)),
     "int64-extremes"),
    (lambda rng: numbers_with_wide_range(rng, 70_000)[:, None], "int64-many-wide"),
    (lambda rng: rng.integers(0, 200_000, (90_000, 1)), "int64-many-narrow"),
    (lambda rng: rng.integers(0, 256, (300, 2)).astype(np.uint8), "uint8"),
    (lambda rng: rng.integers(0, 60_000, (300, 2)).astype(np.uint16), "uint16"),
    (lambda rng: rng.integers(0, 2**32, (300, 2)).astype(np.uint32), "uint32"),
    (lambda rng: rng.choice(np.array([0, 2**64 - 1, 2**63, 5], dtype=np.uint64), (40, 2)), "uint64-extremes"),
    (lambda rng: np.where(rng.random((300, 2)) < 0.2, np.nan, rng.integers(-9, 9, (300, 2)) / 4).astype(np.float32),
     "float32-nan"),
    (lambda rng: np.where(rng.random((300, 2)) < 0.2, np.nan, rng.normal(size=(300, 2))), "float64-nan-many"),
    (lambda rng: np.where(rng.random((100_000, 1)) < 0.2, np.nan, rng.normal(size=(100_000, 1))),
     "float64-nan-sorted"),
    (lambda rng: np.full((5, 2), np.nan), "float64-all-nan"),
    (lambda rng: np.array([[0.0, -0.0], [-0.0, 1.0], [0.0, -0.0]]), "float64-zeros-of-both-signs"),
    (lambda rng: two_nans(), "float64-nans-of-two-payloads"),
    (lambda rng: rng.random((300, 2)) < 0.3, "bool"),
    (lambda rng: np.ones((4, 1), dtype=bool), "bool-one-value"),
    (lambda rng: np.column_stack([rng.integers(0, 3, 400), rng.integers(-500, 500, 400)]), "columns-of-unlike-sizes"),
    (lambda rng: np.asfortranarray(rng.integers(0, 9, (50, 3))), "fortran-order"),
    (lambda rng: rng.integers(0, 9, (50, 3))[::-2, ::-1], "reversed-strides"),
    (lambda rng: np.array([[7, -2]]), "one-row"),
]


@pytest.mark.parametrize("make", [c[0] for c in NUMBER_ARRAYS], ids=[c[1] for c in NUMBER_ARRAYS])
def test_number_arrays_fit_and_encode_as_scikit_learn(make):
    """Categories bit for bit (NaN payloads, the sign of a zero, the dtype) and
    codes, by fit, by fit_transform and by transform."""
    X = make(np.random.default_rng(11))
    before = X.copy()
    fast, plain = FastOrdinalEncoder().fit(X), OrdinalEncoder().fit(X)
    assert len(fast.categories_) == len(plain.categories_)
    for a, b in zip(fast.categories_, plain.categories_):
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes()
    expected = plain.transform(X)
    np.testing.assert_array_equal(fast.transform(X), expected)
    ours = FastOrdinalEncoder().fit_transform(X)
    assert ours.dtype == expected.dtype
    np.testing.assert_array_equal(ours, expected)
    np.testing.assert_array_equal(X, before)


@pytest.mark.parametrize("X", [np.array([[1.0], [np.inf]]), np.array([[-np.inf, 2.0]], dtype=np.float32)],
                         ids=["inf", "float32-minus-inf"])
def test_number_arrays_with_infinity_raise_scikit_learns_error(X):
    with pytest.raises(ValueError) as theirs:
        OrdinalEncoder().fit(X)
    for call in (lambda: FastOrdinalEncoder().fit(X), lambda: FastOrdinalEncoder().fit_transform(X)):
        with pytest.raises(ValueError, match=re.escape(str(theirs.value))):
            call()


def test_fit_transform_codes_follow_the_categories_the_base_learns(monkeypatch):
    """Codes found while fitting are used only where the base learnt the values
    they count: a base that learns other categories gets its own codes."""
    import fenrix_libs.sklearn.quimbel as quimbel

    class Shifted(OrdinalEncoder):
        def fit(self, X, y=None):
            OrdinalEncoder.fit(self, X)
            self.categories_ = [np.concatenate([c[:1] - 1, c]) for c in self.categories_]
            return self

    X = np.array([[3], [1], [3], [8]])
    monkeypatch.setattr(quimbel, "OrdinalEncoder", Shifted)
    np.testing.assert_array_equal(FastOrdinalEncoder().fit_transform(X), [[2], [1], [2], [3]])


@pytest.mark.parametrize("spoil", [
    lambda slots: slots.astype(np.int64),
    lambda slots: slots[:-1].copy(),
    lambda slots: np.full_like(slots, 10**6),
    lambda slots: np.full_like(slots, 0),
], ids=["other-dtype", "not-a-power-of-two", "positions-past-the-end", "every-slot-used"])
def test_kept_positions_spoiled_in_the_instance_dict(spoil):
    """The kept table of positions is read as found in __dict__: one that is no
    such table is built again, one naming no category finds none, and unseen
    values then go to the plain way, which finds them."""
    X = (np.arange(40)[::-1] * 5)[:, None]
    enc = FastOrdinalEncoder().fit(X)
    expected = enc.transform(X)
    categories, tables, columns = enc._fitted_lookups_
    column = list(columns[0])
    assert column[7].dtype == np.int32
    column[7] = spoil(column[7])
    enc._fitted_lookups_ = (categories, tables, (tuple(column),))
    np.testing.assert_array_equal(enc.transform(X), expected)
    twin = pickle.loads(pickle.dumps(enc))
    np.testing.assert_array_equal(twin.transform(X), expected)


@pytest.mark.parametrize("shape", [(40, 1), (1, 40), (2, 20)])
def test_number_categories_reshaped_in_place_are_read_as_the_plain_way_reads_them(shape):
    """The kept categories are the caller's arrays: one given another shape in place
    after a transform is not searched as a column (the kept lookups still name it),
    and the transform fails as scikit-learn's own encoder's does."""
    X = (np.arange(40)[::-1] * 5)[:, None]
    errors = []
    for enc in (FastOrdinalEncoder().fit(X), OrdinalEncoder().fit(X)):
        enc.transform(X)
        enc.categories_[0].shape = shape
        with pytest.raises(ValueError) as caught:
            enc.transform(X)
        errors.append(str(caught.value))
    assert errors[0] == errors[1]


def test_arrays_split_as_the_base_splits_them():
    """The base's checks where a split without them would differ: NaN when
    ensure_all_finite is true, infinity, and a subclass's own _check_X."""
    enc = FastOrdinalEncoder().fit(np.array([[1.0], [np.nan]]))
    with pytest.raises(ValueError, match="Input contains NaN"):
        enc._transform(np.array([[1.0], [np.nan]]), ensure_all_finite=True)
    objects = FastOrdinalEncoder().fit(obj([["a"], [np.nan]]))
    with pytest.raises(ValueError, match="Input contains NaN"):
        objects._transform(obj([["a"], [np.nan]]), ensure_all_finite=True)
    np.testing.assert_array_equal(objects.transform(obj([[np.nan], ["a"]])), [[np.nan], [0.0]])
    lenient = FastOrdinalEncoder(handle_unknown="use_encoded_value").fit(np.array([[1.0], [np.nan]]))
    np.testing.assert_array_equal(lenient._transform(np.array([[np.nan], [np.inf]]), ensure_all_finite=False)[1],
                                  [[True], [False]])
    with pytest.raises(ValueError, match="infinity"):
        enc.transform(np.array([[np.inf]]))

    calls = []

    class Counted(FastOrdinalEncoder):
        def _check_X(self, X, **kwargs):
            calls.append(X.shape)
            return super()._check_X(X, **kwargs)

    for train, test in [(np.array([[1], [2]]), np.array([[2]])), (obj([["a"], ["b"]]), obj([["b"]]))]:
        enc = Counted().fit(train)
        calls.clear()
        enc.transform(test)
        assert calls == [(1, 1)]
