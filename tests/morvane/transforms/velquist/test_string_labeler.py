"""StringLabeler: label, epoch and dropped string columns, passed-through others."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.morvane.transforms.velquist import StringLabeler

DATES = ["2021-01-01", "2021-01-02", "2021-01-03"]


@pytest.fixture(autouse=True)
def quiet_date_guessing():
    # pandas warns when it cannot guess a date format for text that is no date
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
        yield


@pytest.fixture
def table():
    """60 rows: categorical text, dates, a float, text of 60 distinct values, an int."""
    rows = 60
    X = np.empty((rows, 5), dtype=object)
    X[:, 0] = ["b", "a", "c"] * 20
    X[:, 1] = DATES * 20
    X[:, 2] = np.arange(rows) / 2
    X[:, 3] = [f"id{i}" for i in range(rows)]
    X[:, 4] = np.arange(rows)
    names = ["cat", "day", "f", "id", 7]
    dtypes = [np.dtype(object), "object", "float64", "object", np.dtype("int32")]
    return X, names, dtypes


# ---------------------------------------------------------------- label maps and labels

@pytest.mark.parametrize(
    "dfc",
    [["b", "a", "b", "c"], np.array(["b", "a", "b", "c"], dtype=object), np.array(["b", "a", "b", "c"]),
     pd.Series(["b", "a", "b", "c"])],
    ids=["list", "object-array", "text-array", "series"],
)
def test_label_map_follows_first_appearance(dfc):
    labels = StringLabeler.get_label_map(dfc)
    assert list(labels.items()) == [("b", 0), ("a", 1), ("c", 2)]


def test_label_map_tells_values_apart_as_dict_keys():
    nan = float("nan")
    column = np.array([None, nan, "x", None, nan, float("nan"), 1, 1.0, True], dtype=object)
    labels = StringLabeler.get_label_map(column)
    # None is one value, a NaN object only matches itself, 1 == 1.0 == True
    assert list(labels.values()) == [0, 1, 2, 3, 4]
    assert labels[None] == 0 and labels[nan] == 1 and labels[1] == 4


class Rewriter:
    """A value that compares equal to "a" and, when compared, replaces every
    cell of its array (itself included), as host code may while the map is built."""

    def __init__(self, column):
        self.column = column

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        self.column[:] = [f"fresh{i}" for i in range(len(self.column))]
        return other == "a"


def rewriting_column():
    column = np.array(["a", None, "a", "c", "b"], dtype=object)
    column[1] = Rewriter(column)
    return column


def test_label_map_when_a_comparison_rewrites_the_column():
    """The cells are read as the host's loop reads them, and the value being
    compared is held while its array drops it."""
    host = rewriting_column()
    expected = {}
    for i in range(len(host)):
        v = host[i]
        if v not in expected:
            expected[v] = len(expected)
    labels = StringLabeler.get_label_map(rewriting_column())
    assert [type(k).__name__ if isinstance(k, Rewriter) else k for k in labels] == \
        [type(k).__name__ if isinstance(k, Rewriter) else k for k in expected]
    assert list(labels.values()) == list(expected.values())


class Freeing:
    """A value equal to "ax" whose comparison drops a cell already read (the only
    reference to it) and writes new texts of the same size after itself: one of
    them may take the dropped cell's address."""

    TEXTS = [b"%02d" % j for j in range(64)]

    def __init__(self, column):
        self.column = column

    def __hash__(self):
        return hash("ax")

    def __eq__(self, other):
        self.column[1] = None
        for j in range(3, len(self.column)):
            self.column[j] = self.TEXTS[j].decode()  # a new object each time
        return other == "ax"


def freeing_column():
    column = np.full(64, None, dtype=object)
    column[0], column[1] = "ax", b"ax".decode()  # equal texts, two objects
    column[2] = Freeing(column)
    return column


def test_label_map_when_a_comparison_frees_a_cell_read_before():
    """A cell object met before host code ran is not taken for a later cell at
    the same address."""
    host = freeing_column()
    expected = {}
    for i in range(len(host)):
        if host[i] not in expected:
            expected[host[i]] = len(expected)
    for _ in range(5):
        labels = StringLabeler.get_label_map(freeing_column())
        assert list(labels) == list(expected) and list(labels.values()) == list(expected.values())


def vectorized_reference(column, label_map):
    """The plain numpy way of labelling a column."""
    return np.vectorize(lambda v: label_map[v] if v in label_map.keys() else -1)(column)


class Mapping(dict):
    pass


STRIDED = np.array([["a", "x"], ["b", "y"], ["q", "z"]], dtype=object)[:, 0]


@pytest.mark.parametrize(
    "column, label_map",
    [
        (np.array(["a", "q", "b", None], dtype=object), {"a": 0, "b": 1}),
        (STRIDED, {"a": 0, "b": 1}),                              # a column cut from a table
        (["a", "q"], {"a": 0}),                                   # a list
        (np.array([["a", "b"], ["b", "q"]], dtype=object), {"a": 0, "b": 1}),  # two dimensions
        (np.array([3, 4, 5]), {3: 0, 4: 1}),                      # numbers, not objects
        (np.array(["a", "b"], dtype=object), Mapping(a=0, b=1)),  # a dict subclass
        (np.array(["a", "b", "q"], dtype=object), {"a": 2.5, "b": 1}),  # float labels
        (np.array(["q", "a"], dtype=object), {"a": 2**70}),        # labels beyond int64
    ],
    ids=["object", "strided", "list", "2d", "numeric", "dict-subclass", "float-labels",
         "huge-labels"],
)
def test_labels_match_numpy_vectorize(column, label_map):
    try:
        expected = vectorized_reference(column, label_map)
    except Exception as e:  # then the same failure
        with pytest.raises(type(e)):
            StringLabeler.get_labels(column, label_map)
        return
    got = StringLabeler.get_labels(column, label_map)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_labels_of_an_empty_column_are_empty():
    got = StringLabeler.get_labels(np.array([], dtype=object), {"a": 0})
    assert got.shape == (0,) and got.dtype == np.int64


def test_labels_of_an_unseen_nan_object_and_unhashable_values():
    seen = float("nan")
    labels = StringLabeler.get_labels(np.array([seen, float("nan")], dtype=object), {seen: 0})
    assert labels.tolist() == [0, -1]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        StringLabeler.get_labels(np.array([["a"], "b"], dtype=object), {"b": 0})


# ---------------------------------------------------------------- fit and transform

def test_fit_sorts_the_string_columns(table):
    X, names, dtypes = table
    lab = StringLabeler(col_names=names, col_dtypes=dtypes).fit(X, None)
    assert lab.col_names_ is names and lab.col_dtypes_ is dtypes and lab.col_count_ == 5
    assert (lab.string_feats_, lab.string_categorical_feats_, lab.string_datetime_feats_) == (
        [0, 1, 3], [0], [1])
    assert lab.label_maps_ == {0: {"b": 0, "a": 1, "c": 2}}


def test_transform_builds_label_epoch_and_passed_columns_in_place(table):
    X, names, dtypes = table
    lab = StringLabeler().fit(X, None, col_names=names, col_dtypes=dtypes)
    out = lab.transform(X)
    # n - strings + labelled + dates: 5 - 3 + 1 + 1
    assert out.shape == (60, 4) and out.dtype == np.float64
    assert lab.new_column_names_ == ["cat__catlist", "day__dt", "f", 7]
    assert lab.new_column_dtypes_ == [np.dtype("int16"), np.dtype("int64"), "float64", np.dtype("int32")]
    np.testing.assert_array_equal(out[:3, 0], [0, 1, 2])
    # epochs count nanoseconds, whatever unit pandas parses the texts in
    np.testing.assert_array_equal(out[:3, 1], pd.to_datetime(DATES).as_unit("ns").astype(np.int64))
    np.testing.assert_array_equal(out[:, 2], X[:, 2].astype(float))
    np.testing.assert_array_equal(out[:, 3], np.arange(60))


def test_label_and_epoch_blocks_keep_integer_types():
    X = np.array([["b", "2021-01-01"], ["a", "2021-01-02"]] * 10, dtype=object)
    lab = StringLabeler(col_names=[0, 1], col_dtypes=["object", "object"]).fit(X, None)
    out = lab.transform(np.array([["a", "2021-01-02"], ["zz", "1970-01-02"]], dtype=object))
    assert out.dtype == np.int64
    assert out.tolist() == [[1, 1609545600 * 10**9], [-1, 86400 * 10**9]]
    assert lab.new_column_names_ == ["0__catlist", "1__dt"]


@pytest.mark.parametrize("flag", [1, np.True_, False], ids=["one", "numpy-true", "false"])
def test_dates_are_found_only_with_the_true_object(flag, table):
    X, names, dtypes = table
    lab = StringLabeler(datetime_to_epoch=flag).fit(X, None, col_names=names, col_dtypes=dtypes)
    assert lab.string_datetime_feats_ == []
    assert lab.string_categorical_feats_ == [0, 1]  # three distinct dates: categorical
    assert lab.transform(X).shape == (60, 4)
    assert lab.new_column_names_ == ["cat__catlist", "day__catlist", "f", 7]


def test_a_date_column_is_never_labelled():
    X = np.array([["2021-01-01"], ["2021-01-02"]] * 20, dtype=object)  # two values: categorical
    lab = StringLabeler(col_names=["d"], col_dtypes=["object"]).fit(X, None)
    assert lab.string_datetime_feats_ == [0] and lab.string_categorical_feats_ == []


@pytest.mark.parametrize("drop", [True, False], ids=["drop", "keep"])
def test_plain_string_columns_are_left_out_whatever_the_flag(drop, table):
    X, names, dtypes = table
    lab = StringLabeler(drop_string_cols=drop, col_names=names, col_dtypes=dtypes).fit(X, None)
    assert lab.transform(X).shape == (60, 4)
    assert "id" not in lab.new_column_names_


@pytest.mark.parametrize("marker, strings", [
    (np.dtype("O"), [0]),
    ("object", [0]),
    ("O", []),
    # string dtypes: what a frame's text column carries (pandas 3's "str", pandas 2's object),
    # pandas' "string" and numpy's texts, and the text forms pandas gives them
    (pd.Series(["a"], dtype="str").dtype, [0]),
    (pd.StringDtype(), [0]),
    (np.dtype("U3"), [0]),
    ("str", [0]),
    ("string", [0]),
    # no texts
    (np.dtype("float64"), []),
    ("float64", []),
    (pd.CategoricalDtype(["a", "b"]), []),
], ids=["object-dtype", "text-object", "text-O", "frame-text-dtype", "string-dtype", "numpy-U",
        "text-str", "text-string", "float-dtype", "text-float64", "category"])
def test_string_columns_are_marked_by_their_dtype_entry(marker, strings):
    X = np.array([["a"], ["b"]] * 10, dtype=object)
    assert StringLabeler(col_names=["s"], col_dtypes=[marker]).fit(X, None).string_feats_ == strings


@pytest.fixture
def frame():
    """A frame as a user builds it: its text columns are "str" on pandas 3, object on pandas 2."""
    return pd.DataFrame({
        "cat": ["b", "a", "c"] * 20,
        "day": DATES * 20,
        "f": np.arange(60) / 2,
        "id": [f"id{i}" for i in range(60)],
        "n": np.arange(60, dtype="int32"),
    })


@pytest.mark.parametrize("dtypes_of", [
    lambda df: list(df.dtypes),
    lambda df: df.dtypes,                    # labelled by column name: read by position
    lambda df: [str(d) for d in df.dtypes],  # "object" on pandas 2, "str" on pandas 3
], ids=["dtype-list", "dtypes-series", "dtype-texts"])
def test_a_frames_dtypes_label_its_text_columns_on_every_release(frame, dtypes_of):
    X = frame.to_numpy()
    lab = StringLabeler().fit(X, None, col_names=list(frame.columns), col_dtypes=dtypes_of(frame))
    assert (lab.string_feats_, lab.string_categorical_feats_, lab.string_datetime_feats_) == ([0, 1, 3], [0], [1])
    out = lab.transform(X)
    assert lab.new_column_names_ == ["cat__catlist", "day__dt", "f", "n"]
    # the same as the frame's values with the object dtype pandas 2 gave its text columns
    ref = StringLabeler().fit(X, None, col_names=list(frame.columns),
                              col_dtypes=[np.dtype(object), np.dtype(object), np.dtype("float64"),
                                          np.dtype(object), np.dtype("int32")])
    np.testing.assert_array_equal(out, ref.transform(X))
    assert out[:3, 1].tolist() == [1609459200 * 10**9, 1609545600 * 10**9, 1609632000 * 10**9]


def test_a_short_dtypes_series_fails_with_the_host_indexing_error(frame):
    with pytest.raises(IndexError):
        StringLabeler().fit(frame.to_numpy(), None, col_names=list(frame.columns), col_dtypes=frame.dtypes[:2])


@pytest.mark.parametrize("column, expected", [
    # texts and Timestamps count nanoseconds, whatever unit the release parses them to
    (np.array(DATES, dtype=object), 10**9),
    (pd.Series(DATES), 10**9),
    (pd.Series(DATES, dtype="str"), 10**9),
    (DATES, 10**9),
    (np.array([pd.Timestamp(d) for d in DATES], dtype=object), 10**9),
    (np.array(["2021-01-01T00:00:00+00:00", "2021-01-02T00:00:00+00:00", "2021-01-03T00:00:00+00:00"],
              dtype=object), 10**9),
    # epoch columns hold nanoseconds, a date-time column of another unit too
    (np.array(DATES, dtype="datetime64[s]"), 10**9),
    (np.array(DATES, dtype="datetime64[us]"), 10**9),
    (pd.Series(pd.to_datetime(DATES).as_unit("ms")), 10**9),
], ids=["object-texts", "series", "str-series", "list", "timestamps", "utc-texts",
        "datetime64-s", "datetime64-us", "series-ms"])
def test_epochs_count_in_one_unit_on_every_release(column, expected):
    epochs = StringLabeler().get_epochs_from_datetime(column)
    assert epochs.dtype == np.int64
    assert epochs.tolist() == [(1609459200 + 86400 * i) * expected for i in range(3)]


def test_missing_date_becomes_the_smallest_int64():
    lab = StringLabeler()
    epochs = lab.get_epochs_from_datetime(np.array(["2021-01-01", None], dtype=object))
    assert epochs.dtype == np.int64 and epochs[1] == np.iinfo(np.int64).min
    assert lab.get_epochs_from_datetime(pd.Series(["1970-01-01", None])).tolist() == [
        0, np.iinfo(np.int64).min]


def test_refit_replaces_everything(table):
    X, names, dtypes = table
    lab = StringLabeler(col_names=names, col_dtypes=dtypes).fit(X, None)
    lab.fit(X[:, 2:3], None, col_names=["f"], col_dtypes=["float64"])
    assert (lab.string_feats_, lab.label_maps_, lab.col_count_) == ([], {}, 1)


def test_subclass_hooks_are_used():
    class Upper(StringLabeler):
        @staticmethod
        def get_label_map(dfc):
            return {"A": 5}

        @staticmethod
        def get_labels(column, label_map):
            return np.array([label_map.get(v.upper(), -1) for v in column])

    X = np.array([["a"], ["b"]] * 10, dtype=object)
    lab = Upper(col_names=["s"], col_dtypes=["object"]).fit(X, None)
    assert lab.label_maps_ == {0: {"A": 5}}
    assert lab.transform(X[:2]).ravel().tolist() == [5, -1]


def test_zero_rows_transform_to_zero_rows(table):
    X, names, dtypes = table
    lab = StringLabeler(col_names=names, col_dtypes=dtypes).fit(X, None)
    out = lab.transform(X[:0])
    assert out.shape == (0, 4)


def test_identity():
    lab = StringLabeler()
    assert re.fullmatch("UX2-StringLabeler_[0-9a-f-]{36}", lab.uid)
    assert lab.long_name is lab.uid and lab.uid != StringLabeler().uid
    assert (lab.drop_string_cols, lab.datetime_to_epoch, lab.col_names, lab.col_dtypes) == (
        True, True, None, None)


# ---------------------------------------------------------------- failures

def test_width_differing_from_fit_raises_value_error(table):
    X, names, dtypes = table
    lab = StringLabeler(col_names=names, col_dtypes=dtypes).fit(X, None)
    lab.transform(X)
    with pytest.raises(ValueError, match=re.escape("Input dimensions not the same as in fit (5) and predict (4)")):
        lab.transform(X[:, :4])
    assert lab.new_column_names_ == [] and lab.new_column_dtypes_ == []


def test_transform_before_fit_raises_attribute_error(table):
    lab = StringLabeler()
    with pytest.raises(AttributeError, match="col_count_"):
        lab.transform(table[0])
    assert lab.new_column_names_ == [] and lab.new_column_dtypes_ == []


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda X: StringLabeler().fit(X), TypeError, "missing 1 required positional argument: 'y'"),
        (lambda X: StringLabeler().fit(X, None), TypeError, "not subscriptable"),  # no dtypes
        (lambda X: StringLabeler(col_names=["s"], col_dtypes=["object"]).fit(X[:, :1], None)
         .transform(X[:, :1]), ValueError, "need at least one array"),  # nothing to output
        (lambda X: StringLabeler(col_names=["d"], col_dtypes=["object"]).fit(X[:, 1:2], None)
         .transform(np.array([["no date"]], dtype=object)), ValueError, "no date"),
    ],
    ids=["fit-without-y", "no-dtypes", "only-plain-strings", "unparseable-date"],
)
def test_errors_reach_the_caller(table, call, exc, message):
    X = table[0].copy()
    X[:, 0] = [f"u{i}" for i in range(60)]  # column 0 now plain text
    with pytest.raises(exc, match=message):
        call(X)


ASSERT_CODE = """
import numpy as np
from fenrix_libs.morvane.transforms.velquist import StringLabeler
X = np.array([["a", 1.0], ["b", 2.0]] * 10, dtype=object)
lab = StringLabeler(col_names=["s", "f"], col_dtypes=["object", "float64"]).fit(X, None)
lab.string_categorical_feats_.append(0)  # inconsistent state: one label column counted twice
try:
    print(lab.transform(X).shape)
except AssertionError as e:
    print("AssertionError", repr(str(e)))
"""


@pytest.mark.parametrize("optimize, expected", [(False, "AssertionError ''"), (True, "(20, 2)")],
                         ids=["asserts", "python-O"])
def test_output_width_check_is_an_assertion(python_run, optimize, expected):
    proc = python_run(ASSERT_CODE, optimize=optimize)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected
