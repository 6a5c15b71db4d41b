"""TextTransformer against the host way on the same table: text cleaning by
np.vectorize, then scikit-learn's TfidfVectorizer and TruncatedSVD per column."""
import pathlib
import sys

import numpy as np
from threadpoolctl import threadpool_limits
from sklearn.decomposition import TruncatedSVD
from sklearn.feature_extraction.text import TfidfVectorizer

from _common import interleaved, report
from fenrix_libs.transformers.brellik import TextTransformer

# the element-by-element host way, as the tests define it
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from tests.transformers.brellik import reference  # noqa: E402

ROWS = 100_000
REPEATS = 5
WORDS = ["the", "room", "was", "clean", "quiet", "noisy", "staff", "friendly", "café", "naïve",
         "breakfast", "late", "great", "value", "would", "stay", "again", "never", "réservé",
         "view", "bed", "small", "huge", "price", "—", "location", "perfect", "bad", "service",
         "Zürich", "trip", "2021", "check-in", "slow", "fast", "wifi", "pool", "cold", "warm"]


def reviews(seed):
    """Short reviews of 3 to 12 words, about 3% missing (NaN or None)."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(3, 13, ROWS)
    picks = rng.integers(0, len(WORDS), lengths.sum())
    words = np.array(WORDS, dtype=object)[picks]
    out = np.empty(ROWS, dtype=object)
    start = 0
    for i, n in enumerate(lengths.tolist()):
        out[i] = " ".join(words[start:start + n])
        start += n
    missing = rng.random(ROWS) < 0.03
    out[missing] = [np.nan if k % 2 else None for k in range(missing.sum())]
    return out


def table():
    X = np.empty((ROWS, 3), dtype=object)
    for c in range(3):
        X[:, c] = reviews(c)
    return X


# ---------------------------------------------------------------- the host way

plain_clean = reference.replace_special_chars


def plain_clean_in_place(X, columns):
    X[:, columns] = plain_clean(X[:, columns])


def plain_fit_transform(X, columns):
    plain_clean_in_place(X, columns)
    blocks = []
    for c in range(len(columns)):
        model = TfidfVectorizer(min_df=3).fit(X[:, columns[c]])
        matrix = model.transform(X[:, columns[c]])
        svd = TruncatedSVD(n_components=30, random_state=43).fit(matrix)
        blocks.append(svd.transform(matrix))
    return np.hstack([X] + blocks)


def native_fit_transform(X):
    return TextTransformer({"tf_idf": {}}).fit_transform(X)


def native_clean(X):
    return TextTransformer({}).replace_special_chars(X)


def native_clean_in_place(X):
    # what fit and transform do first: the text columns cleaned where they stand
    TextTransformer({}, text_columns=[0, 1, 2]).fit(X)


def main():
    source = table()
    # same outputs first
    native_out = native_fit_transform(source.copy())
    plain_out = plain_fit_transform(source.copy(), [0, 1, 2])
    assert native_out.shape == plain_out.shape == (ROWS, 3 + 90)
    assert native_out[:, :3].tolist() == plain_out[:, :3].tolist()
    np.testing.assert_array_equal(native_out[:, 3:].astype(float), plain_out[:, 3:].astype(float))
    np.testing.assert_array_equal(native_clean(source.copy()), plain_clean(source.copy()))
    native_X, plain_X = source.copy(), source.copy()
    native_clean_in_place(native_X)
    plain_clean_in_place(plain_X, [0, 1, 2])
    assert native_X.tolist() == plain_X.tolist()

    def timed(native, plain):
        (t_native, t_plain), _ = interleaved(native, plain, repeat=REPEATS, fresh=source.copy)
        return t_native, t_plain

    report("text cleaning (replace_special_chars)", ROWS * 3,
           *timed(native_clean, plain_clean), "element-wise host cleaning")
    report("text cleaning in place (fit)", ROWS * 3,
           *timed(native_clean_in_place, lambda X: plain_clean_in_place(X, [0, 1, 2])),
           "element-wise host cleaning")
    report("TextTransformer fit+transform", ROWS * 3,
           *timed(native_fit_transform, lambda X: plain_fit_transform(X, [0, 1, 2])),
           "host cleaning + TfidfVectorizer/SVD")

if __name__ == "__main__":
    # one BLAS thread for both ways: on a shared machine the truncated SVD's
    # threads would otherwise swamp every other cost
    with threadpool_limits(1):
        main()
