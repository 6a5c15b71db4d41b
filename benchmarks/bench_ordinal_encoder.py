"""FastOrdinalEncoder fit + transform against pd.factorize(sort=True) per column.

A 1,000,000 x 10 object array of texts, 1,000 categories per column. The
baseline writes each column's sorted factorize codes into a preallocated
float64 array, the encoder's output; scikit-learn's OrdinalEncoder is the
second column. In the first case a repeated text is one shared object, as
pandas' CSV reader and numpy's fancy indexing leave them; in the second every
cell holds its own text object. A last line times transform alone on a float
column whose missing cells are distinct NaN objects, as
DataFrame.to_numpy(dtype=object) gives them, against scikit-learn.
"""
import numpy as np
import pandas as pd
from sklearn.preprocessing import OrdinalEncoder

from _common import compare
from fenrix_libs.sklearn.quimbel import FastOrdinalEncoder

N_ROWS, N_COLS, N_CATS = 1_000_000, 10, 1_000
REPEAT = 5


def factorize_way(X):
    out = np.empty(X.shape, dtype=np.float64)
    for j in range(X.shape[1]):
        codes, _ = pd.factorize(X[:, j], sort=True)
        out[:, j] = codes
    return out


def fit_transform_case(name, X):
    compare(name, X.size,
            lambda: FastOrdinalEncoder().fit(X).transform(X),
            lambda: factorize_way(X), "pd.factorize(sort=True)",
            check=np.array_equal, repeat=REPEAT,
            plain=lambda: OrdinalEncoder().fit(X).transform(X))


def equal_nan(a, b):
    return np.array_equal(a, b, equal_nan=True)


def main():
    rng = np.random.default_rng(0)
    cats = np.array([f"category_{i:04d}" for i in range(N_CATS)], dtype=object)
    codes = rng.integers(0, N_CATS, size=(N_ROWS, N_COLS))
    fit_transform_case("FastOrdinalEncoder, shared texts", cats[codes])
    own = np.empty(codes.shape, dtype=object)
    own[...] = [[f"category_{c:04d}" for c in row] for row in codes]
    fit_transform_case("FastOrdinalEncoder, one text per cell", own)
    del own

    # 20,000 float values and 20,000 missing cells, each NaN its own object
    values = pd.Series(np.where(rng.random(40_000) < 0.5, np.nan, rng.integers(0, 20_000, 40_000) + 0.5))
    floats = values.to_frame().to_numpy(dtype=object)
    assert len({id(v) for v in floats[:, 0] if v != v}) > 1
    native, sk = FastOrdinalEncoder().fit(floats), OrdinalEncoder().fit(floats)
    compare("FastOrdinalEncoder.transform, NaN objects", floats.size,
            lambda: native.transform(floats), lambda: sk.transform(floats), "sklearn OrdinalEncoder",
            check=equal_nan, repeat=REPEAT)


if __name__ == "__main__":
    main()
