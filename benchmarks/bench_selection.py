"""The selectors' column loops against the vectorised numpy/pandas way on the same wide data."""
import numpy as np
import pandas as pd
from _common import compare

from fenrix_libs.morvane.transforms.karvel import FS3, QV1, MakeDFReady

N_COLS = 20_000
NUMERIC = {"intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
           "short", "long", "longlong", "float16", "float32", "float64"}


def plain_top(must_keep, k, scores):
    """Must-keep columns, then the k best others, ties to the lower position."""
    s = np.array(scores, dtype=float)
    s[must_keep] = -np.inf
    order = np.argsort(-s, kind="stable")
    chosen = order[:k][s[order[:k]] != -np.inf]
    return sorted(list(must_keep) + chosen.tolist())


def pandas_numeric_positions(df):
    """One pass over df.dtypes."""
    return [i for i, d in enumerate(df.dtypes) if str(d) in NUMERIC]


def main():
    rng = np.random.default_rng(0)

    scores = rng.integers(0, 500, N_COLS).astype(float).tolist()  # many ties
    must_keep, k = [5, 17, 123], N_COLS // 2
    q = QV1(must_keep, k, "regression")
    q.k_ = k

    def top():
        q.find_k_top_indices(scores)
        return q.cols_to_keep_final_

    compare("QV1.find_k_top_indices", N_COLS, top, lambda: plain_top(must_keep, k, scores),
            "argsort(stable)", lambda g, w: g == w)

    X = rng.normal(size=(50, N_COLS))
    remove = rng.permutation(N_COLS)[: N_COLS // 2]
    f = FS3(remove)
    compare("FS3.transform", N_COLS, lambda: f.transform(X), lambda: np.delete(X, remove, axis=1),
            "np.delete", np.array_equal)

    kinds = [np.float64, np.int64, object, bool]
    df = pd.DataFrame({i: np.zeros(20, dtype=kinds[i % 4]) for i in range(N_COLS)})
    m = MakeDFReady()

    def fit():
        m.fit(df, None)
        return m.numeric_colids_

    compare("MakeDFReady.fit", N_COLS, fit, lambda: pandas_numeric_positions(df), "one pass over df.dtypes",
            lambda g, w: list(g) == w)


if __name__ == "__main__":
    main()
