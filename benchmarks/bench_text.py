"""TextTransformer against the host way on the same table: text cleaning by
np.vectorize, then scikit-learn's TfidfVectorizer and TruncatedSVD per column.

Serving: a fitted transformer's transform of 1 and 100 rows against the host
way with the same fitted vectorizer and SVD, on free text with a vocabulary of
about 1,000 and about 13,000 terms; the in-place cleaning of 1 and 100 rows.
Scaling: transform of free text from 1,000 to 1,000,000 rows, with the growth
of the time per tenfold rows (10 for linear growth)."""
import gc
import os
import pathlib
import statistics
import sys
import time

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


# ---------------------------------------------------------------- free text, serving and scaling

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "gu", "fe", "ha", "ji", "bo", "ce",
             "wy", "qu", "xe"]


def vocabulary(size, seed=0):
    """`size` distinct made-up words of two to four syllables."""
    rng = np.random.default_rng(seed)
    out = set()
    while len(out) < size:
        out.add("".join(rng.choice(SYLLABLES, rng.integers(2, 5))))
    return np.array(sorted(out), dtype=object)


def free_text(n, words, seed=1):
    """Texts of 5 to 29 words drawn with a Zipf-like law, some with accents or dashes, 2% missing."""
    rng = np.random.default_rng(seed)
    p = 1 / np.arange(1, len(words) + 1) ** 0.6
    p /= p.sum()
    lengths = rng.integers(5, 30, n)
    picks = rng.choice(len(words), lengths.sum(), p=p)
    out = np.empty(n, dtype=object)
    start = 0
    for i, k in enumerate(lengths.tolist()):
        out[i] = " ".join(words[picks[start:start + k]])
        start += k
    accents = rng.random(n) < 0.1
    out[accents] = [t + " — café" for t in out[accents]]
    out[rng.random(n) < 0.02] = None
    return out


def free_table(n, words, seed=1):
    X = np.empty((n, 3), dtype=object)
    X[:, 0] = np.arange(n)
    X[:, 1] = free_text(n, words, seed)
    X[:, 2] = np.random.default_rng(seed).normal(size=n)
    return X


def fitted(words, rows):
    """A TextTransformer fitted on `rows` rows of free text, and its vectorizer and SVD."""
    t = TextTransformer({"tf_idf": {}}, text_columns=[1]).fit(free_table(rows, words, seed=1))
    sub = t.transformer_objs[0]
    return t, sub.tfidf_models[0], sub.truncated_svd[0]


def plain_transform(X, model, svd):
    plain_clean_in_place(X, [1])
    matrix = model.transform(X[:, 1])
    return np.hstack([X, svd.transform(matrix) if matrix.shape[1] > 30 else matrix.toarray()])


def same(a, b):
    return a.shape == b.shape and a[:, :3].tolist() == b[:, :3].tolist() and np.array_equal(
        a[:, 3:].astype(float), b[:, 3:].astype(float))


def per_call(*ways, fresh, calls, repeat=21):
    """Median time of one call of each way, each sample the mean of `calls` calls
    in a row on inputs made beforehand, the ways in turn (order alternating) in
    every repeat; and each way's last result. A collection before each sample,
    not before each call: at serving sizes the call right after a collection
    pays for it many times over."""
    times = [[] for _ in ways]
    results = [None] * len(ways)
    for r in range(repeat):
        for i in (range(len(ways)) if r % 2 == 0 else reversed(range(len(ways)))):
            inputs = [fresh() for _ in range(calls)]
            gc.collect()
            start = time.perf_counter()
            for X in inputs:
                results[i] = ways[i](X)
            times[i].append((time.perf_counter() - start) / calls)
    return [statistics.median(t) for t in times], results


def serving():
    small = {}
    for size, fit_rows in [(1_000, 4_000), (13_000, 40_000)]:
        words = vocabulary(size)
        t, model, svd = fitted(words, fit_rows)
        t.transform(free_table(1, words, seed=7))  # the first transform rewrites the headers
        terms = len(model.vocabulary_)
        for n in (1, 100):
            source = free_table(n, words, seed=7)
            (native, plain), outs = per_call(lambda X: t.transform(X), lambda X: plain_transform(X, model, svd),
                                             fresh=source.copy, calls=500 if n == 1 else 50)
            assert same(*outs), "serving: outputs differ"
            report(f"TextTransformer.transform, {terms:,d} terms", n, native, plain, "clean + vectorizer + SVD")
            small.setdefault(n, []).append((terms, native))
    for n, ((few, t_few), (many, t_many)) in small.items():
        print(f"{'transform time, ' + f'{many:,d} over {few:,d} terms':44s} n={n:>11,d}  ratio {t_many / t_few:6.2f}x",
              flush=True)
    for n in (1, 100):
        source = table()[:n].copy()
        (native, plain), outs = per_call(native_clean_in_place, lambda X: plain_clean_in_place(X, [0, 1, 2]),
                                         fresh=source.copy, calls=500 if n == 1 else 50)
        report("text cleaning in place (fit)", n * 3, native, plain, "element-wise host cleaning")


def scaling():
    words = vocabulary(16_000)
    t, model, svd = fitted(words, 40_000)
    t.transform(free_table(1, words, seed=7))
    top = int(os.environ.get("BENCH_TEXT_TOP", "1000000"))
    previous = None
    n = 1_000
    while n <= top:
        source = free_table(n, words, seed=9)
        (native, plain), outs = interleaved(lambda X: t.transform(X), lambda X: plain_transform(X, model, svd),
                                            repeat=3 if n < 1_000_000 else 1, fresh=source.copy)
        assert same(*outs), "scaling: outputs differ"
        growth = f"  x{native / previous:5.1f} per tenfold rows" if previous else ""
        report("TextTransformer.transform, free text", n, native, plain, "clean + vectorizer + SVD", note=growth)
        previous = native
        n *= 10


def main():
    serving()
    scaling()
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
