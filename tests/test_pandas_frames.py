"""A pandas frame as a user builds it, fed to the public entry points.

Each entry point takes what the frame gives (`df[col].to_numpy()`, `df[cols].to_numpy()`,
`df.dtypes`, the frame itself) and must answer as it does for the same values held in
object arrays and an object-dtype frame, the way pandas 2 handed them out. On pandas 3
the frame's text columns are "str" (missing texts NaN), its column arrays are read-only
views (copy-on-write) and parsed dates are datetime64[us]; on pandas 2 the same calls
take the object road itself. A few answers are also written out, so that both releases
are held to the same figures.
"""
import warnings

import numpy as np
import pandas as pd
import pytest

import fenrix_libs.transformers.exportable as exportable
from fenrix_libs.detectors.date_time.olvane import DateDatasetDetector
from fenrix_libs.morvane.transforms import velquist
from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder
from fenrix_libs.transformers import brellik
from fenrix_libs.utils import cublane
from fenrix_libs.utils import drumlet as FC
from fenrix_libs.utils import moskin
from tests.column_forms import canon, outcome

ROWS = 60
MARKERS = list(moskin.global_missing_values_reference_list)
TEXTS = ["city", "score", "when", "review"]
WORDS = ["friendly", "slow", "wonderful", "noisy", "cheap", "clean", "crowded", "quiet", "late", "naïve"]


@pytest.fixture(autouse=True)
def quiet_date_guessing():
    # pandas warns when it cannot guess a date format for text that is no date
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
        yield


def make_frame():
    """Numbers with a gap, counts, texts with markers and a gap, number texts, date texts,
    sentences, flags, and the dates parsed as pandas parses them."""
    i = np.arange(ROWS)
    df = pd.DataFrame({
        "num": np.where(i % 11 == 3, np.nan, (i % 9) * 1.5),
        "count": i % 4,
        "city": [np.nan if k % 13 == 5 else "?" if k % 17 == 2 else ["Rome", "Oslo", "New York"][k % 3]
                 for k in i],
        "score": [np.nan if k % 19 == 4 else "?" if k % 7 == 1 else f"{k / 4:g}" for k in i],
        "when": [f"2021-{1 + k % 12:02d}-{1 + k % 28:02d}" for k in i],
        "review": [" ".join(WORDS[(k * j) % len(WORDS)] for j in range(2 + k % 5)) for k in i],
        "flag": i % 3 == 0,
    })
    df["stamp"] = pd.to_datetime(df["when"])
    return df


FRAME = make_frame()


def object_column(col):
    """Column `col` as pandas 2 gave it: texts in a writable object array, others a writable copy."""
    if col in TEXTS:
        return np.array(FRAME[col].tolist(), dtype=object)
    return FRAME[col].to_numpy().copy()


def object_frame():
    """The frame with the object dtype pandas 2 gave its text columns."""
    return FRAME.astype({col: object for col in TEXTS})


# ---------------------------------------------------------------- one column: df[col].to_numpy()

ALL = list(FRAME.columns)
NUMBERS = ["num", "count", "flag"]
COLUMN_CALLS = {
    # type inference and array utilities
    "numpy_whatis": (lambda x: moskin.numpy_whatis(x, MARKERS), ALL),
    "missing_indicator": (lambda x: moskin.numpy_compute_missing_indicator(x, MARKERS), ALL),
    "replace_values": (lambda x: moskin.numpy_replace_values(x, np.nan, MARKERS), ALL),
    "unique_values": (lambda x: moskin.get_unique_values(x, exclusion_list=MARKERS), ALL),
    "unique_values_slow_texts": (lambda x: moskin.get_unique_values(x, fast_str_conversion_flag=False), ALL),
    "float2str_in_place": (lambda x: moskin.numpy_column_float2str(x, fast_conversion_flag=False), ALL),
    "compress": (lambda x: moskin.compress_str_column(x, MARKERS), TEXTS),
    "compress_hash": (lambda x: moskin.compress_str_column(x, MARKERS, "hash"), TEXTS),
    "floatstr2float": (lambda x: moskin.numpy_floatstr2float(x, MARKERS), ["num", "score", "city"]),
    "isintstr": (lambda x: moskin.numpy_isintstr(x), ["score", "when"]),
    "isin": (lambda x: moskin.numpy_isin(x, MARKERS), ALL),
    "stavro": (lambda x: moskin.numpy_stavro(x, [False]), ["flag", "num"]),
    "is_column_datetime": (moskin.numpy_is_column_datetime, ALL),
    "target_type": (moskin.DatasetS.GetTargetType, ["count", "num", "flag"]),
    # feature-constraint predicates
    **{f"FC.{name}": (getattr(FC, name), ALL) for name in [
        "is_categorical", "is_constant", "is_string_in_datetime_format", "is_epoch"]},
    **{f"FC.{name}": (getattr(FC, name), NUMBERS) for name in [
        "is_positive", "is_non_negative", "is_lt80pc_unique_int"]},
    # text cleaning and detection (custom_unique sorts its argument, replace_nan writes long ones)
    "custom_unique": (brellik.custom_unique, ["count", "num", "review", "when"]),
    "replace_nan": (brellik.replace_nan, ALL),
    "is_text": (lambda x: brellik.SmallDataTextDetector()._is_text(x, True), ALL),
}


@pytest.mark.parametrize("name, col", [(name, col) for name, (_, cols) in COLUMN_CALLS.items() for col in cols])
def test_a_frame_column_answers_as_its_values_in_an_object_array(name, col):
    call, _ = COLUMN_CALLS[name]
    # a frame of its own: a writable column array is the frame's own memory on either release
    assert outcome(call, make_frame()[col].to_numpy()) == outcome(call, object_column(col))


@pytest.mark.parametrize("call", [
    lambda x: moskin.numpy_column_float2str(x, fast_conversion_flag=False),
    lambda x: moskin.get_unique_values(x, fast_str_conversion_flag=False),
    brellik.custom_unique,
    brellik.replace_nan,
    lambda x: brellik.TextTransformer({}).replace_special_chars(x.reshape(-1, 1)),
], ids=["float2str", "unique_values", "custom_unique", "replace_nan", "replace_special_chars"])
@pytest.mark.parametrize("values", [
    ["b", 1.5, None, "a"] * 3000,  # long enough for the write-back of the text cleaning
    ["b", "naïve", np.nan, "a"],
], ids=["long", "short"])
def test_calls_that_write_into_their_argument_take_a_read_only_one(call, values):
    # pandas 3 gives a frame's columns as read-only views; the answer is the one a
    # writable array gives, and the read-only array stays as it was
    ro = np.array(values, dtype=object)
    ro.flags.writeable = False
    assert outcome(call, ro) == outcome(call, np.array(values, dtype=object))
    assert canon(ro) == canon(np.array(values, dtype=object))


@pytest.mark.parametrize("col, word", [
    ("num", "float_num"), ("count", "int_num"), ("city", "char_str"), ("score", "float_str"),
    ("review", "char_str"), ("flag", "boolean"), ("stamp", "date_datetime"),
])
def test_type_words_are_the_same_on_every_release(col, word):
    assert moskin.numpy_whatis(FRAME[col].to_numpy(), MARKERS)[1] == word


def test_long_columns_are_cleaned_alike():
    long = pd.DataFrame({"s": ["x y", np.nan, "naïve"] * 4000})
    column = long[["s"]].to_numpy()[:, 0]  # a read-only view on pandas 3
    got = brellik.replace_nan(column)
    assert got.tolist()[:3] == ["x y", "", "naïve"] and got.dtype == object
    assert got.tolist() == brellik.replace_nan(np.array(long["s"].tolist(), dtype=object)).tolist()


@pytest.mark.parametrize("make", [
    lambda: FRAME["city"],
    lambda: FRAME["city"].astype(object),
    lambda: FRAME["city"].array,
], ids=["series", "object-series", "pandas-array"])
def test_replace_nan_gives_missing_texts_their_text_form(make):
    got = brellik.replace_nan(make())
    expected = ["" if isinstance(v, float) else v for v in FRAME["city"].tolist()]
    assert list(got) == expected and got.dtype == object


# ---------------------------------------------------------------- several columns: df[cols].to_numpy()

def word_list(cols):
    return [moskin.numpy_whatis(object_column(c), MARKERS)[1] for c in cols]


def fit_transform(make):
    def run(X):
        t = make(X)
        return t.fit(X).transform(X)
    return run


def labeler(X, dtypes):
    lab = velquist.StringLabeler().fit(X, None, col_names=LABELLED, col_dtypes=dtypes)
    out = lab.transform(X)
    return (lab.string_feats_, lab.string_categorical_feats_, lab.string_datetime_feats_,
            lab.new_column_names_, out)


def detected_dates(X):
    d = DateDatasetDetector(X)
    return d.detect(), d.date_columns_indices


def text_features(X):
    t = brellik.TextTransformer({"tf_idf": {"output_dim": 2}}, column_headers_list=ALL)
    t.fit(X)
    return t.text_columns, np.round(t.transform(X)[:, len(ALL):].astype(float), 9)


PRE = ["city", "score"]
LABELLED = ["num", "count", "city", "score", "when", "review", "flag"]  # a date-time column does not join
BLOCK_CALLS = {
    "FloatStr2Float": (fit_transform(lambda X: exportable.FloatStr2Float(word_list(PRE), [MARKERS] * 2)), PRE),
    "CompressStrings": (fit_transform(lambda X: exportable.CompressStrings(
        dtypes_list=word_list(PRE), misslist_list=[MARKERS] * 2)), PRE),
    "CompressStrings-hash": (fit_transform(lambda X: exportable.CompressStrings(
        compress_type="hash", dtypes_list=word_list(PRE), misslist_list=[MARKERS] * 2)), PRE),
    "NumpyReplaceMissingValues": (fit_transform(lambda X: exportable.NumpyReplaceMissingValues(
        missing_values=MARKERS)), PRE + ["num"]),
    "FastOrdinalEncoder": (fit_transform(lambda X: FastOrdinalEncoder()), PRE),
    "FastOrdinalEncoder-unknown": (fit_transform(lambda X: FastOrdinalEncoder(
        handle_unknown="use_encoded_value")), PRE),
    "FastOrdinalEncoder-categories": (lambda X: FastOrdinalEncoder().fit(X).categories_, PRE),
    "heblin": (fit_transform(lambda X: exportable.heblin()), ["num", "count"]),
    "heblin-one": (fit_transform(lambda X: exportable.heblin()), ["num"]),
    "stavro": (fit_transform(lambda X: exportable.stavro()), ["flag"]),
    "AllPass": (fit_transform(lambda X: exportable.AllPassPreprocessingTransformer()), PRE),
    "get_categories": (lambda X: moskin.numpy_get_categories(X, [0, 1], MARKERS), PRE),
    "constant_columns": (lambda X: moskin.get_constant_column_indices_missingvalues(X, MARKERS), ALL),
    "DateDatasetDetector": (detected_dates, ALL),
    "detect_string_type": (lambda X: brellik.SmallDataTextDetector().detect_string_type(X), ALL),
    "detect_sentence_type": (lambda X: brellik.SmallDataTextDetector().detect_sentence_type(X, 2), ALL),
    "TextTransformer": (text_features, ALL),
    "TextTransformer-texts-only": (lambda X: brellik.TextTransformer({"tf_idf": {"output_dim": 2}}).fit(
        X).transform(X)[:, 2:].astype(float).round(9), ["review", "city"]),
}


def object_block(cols):
    return object_frame()[cols].to_numpy()


@pytest.mark.parametrize("name", BLOCK_CALLS)
def test_a_frame_block_answers_as_its_values_in_an_object_array(name):
    call, cols = BLOCK_CALLS[name]
    assert outcome(call, FRAME[cols].to_numpy()) == outcome(call, object_block(cols))


def test_text_columns_are_cleaned_in_a_copy_of_a_read_only_block():
    X = FRAME[["review"]].to_numpy()
    X.flags.writeable = False  # what pandas 3 gives a one-column block
    out = brellik.TextTransformer({"tf_idf": {"output_dim": 2}}, text_columns=[0]).fit(X).transform(X)
    assert X[:, 0].tolist() == FRAME["review"].tolist()  # left as it was
    assert out[:, 0].tolist() == [v.replace("ï", "") for v in FRAME["review"]]


@pytest.mark.parametrize("dtypes_of", [
    lambda df: list(df.dtypes),
    lambda df: df.dtypes,
    lambda df: [str(d) for d in df.dtypes],
], ids=["dtype-list", "dtypes-series", "dtype-texts"])
def test_string_labeler_takes_a_frames_dtypes(dtypes_of):
    # no missing text: a NaN among texts cannot be ordered by the categorical test
    frame = FRAME[LABELLED].fillna({"city": "?", "score": "?"})
    objects = frame.astype({col: object for col in TEXTS})
    got = outcome(labeler, frame.to_numpy(), dtypes_of(frame))
    assert got == outcome(labeler, objects.to_numpy(), list(objects.dtypes))
    # the text columns are string columns; the dates become nanosecond epochs
    assert got[1][:3] == [[2, 3, 4, 5], [2], [4]]
    assert got[1][3] == ["num", "count", "city__catlist", "when__dt", "flag"]
    assert got[1][4][3][:2] == [[0.0, 0.0, 0.0, 1609459200 * 10**9, 1.0], [1.5, 1.0, 1.0, 1612224000 * 10**9, 0.0]]


# ---------------------------------------------------------------- the frame itself

def removed_outliers(df, **kwargs):
    data = df.copy()
    data.loc[7, "num"] = 500.0
    out = cublane.remove_outliers(data, ["num", "count", "city"], **kwargs)
    assert out is data
    return out.index.tolist(), out["num"].to_numpy(), out["city"].to_numpy(dtype=object)


FRAME_CALLS = {
    "DateDatasetDetector": detected_dates,
    "remove_outliers-nan": removed_outliers,
    "Frequency": lambda df: velquist.Frequency().fit(df[["count"]]).transform(df[["count"]]),
    "GroupByMean": lambda df: velquist.GroupByMean().fit(df[["count", "num"]]).transform(df[["count", "num"]]),
    "GroupByMax-texts": lambda df: velquist.GroupByMax().fit(df[["count", "review"]]).aggs,
    "ToValues": lambda df: velquist.ToValues().fit(df, None).transform(df),
    "ImputerWrapper": lambda df: velquist.ImputerWrapper().fit(df[["num", "count"]], None).transform(
        df[["num", "count"]]).to_numpy(),
    "is_column_timestamp": lambda df: moskin.FCplus.is_column_timestamp(df[["stamp"]]),
    "is_column_sex": lambda df: moskin.FCplus.is_column_sex(
        pd.DataFrame({0: df["city"].where(df["city"].isna(), "male")})),
}


@pytest.mark.parametrize("name", FRAME_CALLS)
def test_a_frame_answers_as_an_object_frame(name):
    call = FRAME_CALLS[name]
    assert outcome(call, FRAME) == outcome(call, object_frame())


def test_the_date_columns_are_found_on_every_release():
    assert detected_dates(FRAME) == (True, [4, 7])
    assert detected_dates(FRAME.to_numpy()) == (True, [4, 7])


@pytest.mark.filterwarnings("ignore:The inplace keyword in DataFrame.drop")
def test_outlier_rows_are_removed_from_the_frame_itself():
    def remove(df):
        return removed_outliers(df, replace_with_nan=False)
    assert outcome(remove, FRAME) == outcome(remove, object_frame())
    assert 7 not in removed_outliers(FRAME, replace_with_nan=False)[0]
