"""The selectors' column loops against the plain numpy/pandas way on the same wide data."""
import numpy as np
import pandas as pd
from _common import best, report

from fenrix_libs.morvane.transforms.karvel import FS3, QV1, MakeDFReady

N_COLS = 20_000
NUMERIC = ["intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
           "short", "long", "longlong", "float16", "float32", "float64"]


def timed(fn):
    return best(fn)[0]


def plain_top(must_keep, k, scores):
    """Must-keep columns, then the k best others, ties to the lower position."""
    s = np.array(scores, dtype=float)
    s[must_keep] = -np.inf
    order = np.argsort(-s, kind="stable")
    chosen = order[:k][s[order[:k]] != -np.inf]
    return sorted(list(must_keep) + chosen.tolist())


def plain_numeric_positions(df):
    return [i for i in range(df.shape[1]) if str(df.iloc[:, i].dtype) in NUMERIC]


def main():
    rng = np.random.default_rng(0)

    scores = rng.integers(0, 500, N_COLS).astype(float).tolist()  # many ties
    must_keep, k = [5, 17, 123], N_COLS // 2
    q = QV1(must_keep, k, "regression")
    q.k_ = k
    q.find_k_top_indices(scores)
    assert q.cols_to_keep_final_ == plain_top(must_keep, k, scores)
    report("QV1.find_k_top_indices", N_COLS, timed(lambda: q.find_k_top_indices(scores)),
           timed(lambda: plain_top(must_keep, k, scores)))

    X = rng.normal(size=(50, N_COLS))
    remove = rng.permutation(N_COLS)[: N_COLS // 2]
    f = FS3(remove)
    np.testing.assert_array_equal(f.transform(X), np.delete(X, remove, axis=1))
    report("FS3.transform", N_COLS, timed(lambda: f.transform(X)), timed(lambda: np.delete(X, remove, axis=1)))

    kinds = [np.float64, np.int64, object, bool]
    df = pd.DataFrame({i: np.zeros(20, dtype=kinds[i % 4]) for i in range(N_COLS)})
    m = MakeDFReady()
    m.fit(df, None)
    assert m.numeric_colids_ == plain_numeric_positions(df)
    report("MakeDFReady.fit", N_COLS, timed(lambda: m.fit(df, None)), timed(lambda: plain_numeric_positions(df)))


if __name__ == "__main__":
    main()
