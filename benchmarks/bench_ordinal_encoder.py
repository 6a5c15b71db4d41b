"""FastOrdinalEncoder against scikit-learn's OrdinalEncoder: fit + transform.

A 1,000,000 x 10 object array of texts, 1,000 categories per column, encoded
by both in the same run after checking that the outputs are equal. In the
first case a repeated text is one shared object, as pandas' CSV reader and
numpy's fancy indexing leave them; in the second every cell holds its own
text object.
"""
import numpy as np
from sklearn.preprocessing import OrdinalEncoder

from _common import best, report
from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder

N_ROWS, N_COLS, N_CATS = 1_000_000, 10, 1_000


def compare(name, X):
    native, native_out = best(lambda: FastOrdinalEncoder().fit(X).transform(X))
    plain, plain_out = best(lambda: OrdinalEncoder().fit(X).transform(X))
    assert np.array_equal(native_out, plain_out), "outputs differ"
    report(name, X.size, native, plain)


def main():
    rng = np.random.default_rng(0)
    cats = np.array([f"category_{i:04d}" for i in range(N_CATS)], dtype=object)
    codes = rng.integers(0, N_CATS, size=(N_ROWS, N_COLS))
    compare("FastOrdinalEncoder, shared texts", cats[codes])
    own = np.empty(codes.shape, dtype=object)
    own[...] = [[f"category_{c:04d}" for c in row] for row in codes]
    compare("FastOrdinalEncoder, one text per cell", own)


if __name__ == "__main__":
    main()
