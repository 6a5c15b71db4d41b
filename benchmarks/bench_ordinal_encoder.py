"""FastOrdinalEncoder against scikit-learn's OrdinalEncoder: fit + transform.

A 1,000,000 x 10 object array of texts, 1,000 categories per column. In the
first case equal texts are one object, as pandas' CSV parser and numpy's fancy
indexing hand them out; in the second every cell holds its own text object.
"""
import time

import numpy as np
from sklearn.preprocessing import OrdinalEncoder

from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder

N_ROWS, N_COLS, N_CATS, REPEATS = 1_000_000, 10, 1_000, 5


def best_time(fn):
    best, out = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def compare(name, X):
    native_time, native = best_time(lambda: FastOrdinalEncoder().fit(X).transform(X))
    plain_time, plain = best_time(lambda: OrdinalEncoder().fit(X).transform(X))
    assert np.array_equal(native, plain), "outputs differ"
    print(f"{name:<40} n={X.size:>10,}  native {native_time:8.3f}s  plain {plain_time:8.3f}s  "
          f"ratio {plain_time / native_time:6.2f}x")


def main():
    rng = np.random.default_rng(0)
    cats = np.array([f"category_{i:04d}" for i in range(N_CATS)], dtype=object)
    codes = rng.integers(0, N_CATS, size=(N_ROWS, N_COLS))
    compare("ordinal encoder, shared text objects", cats[codes])
    own = np.empty(codes.shape, dtype=object)
    own[...] = [[f"category_{c:04d}" for c in row] for row in codes]
    compare("ordinal encoder, one object per cell", own)


if __name__ == "__main__":
    main()
