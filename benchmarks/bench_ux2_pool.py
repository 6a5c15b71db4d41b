"""UX2 fit+transform with and without the process pool, and the plain numpy way, on one array."""
import numpy as np

from _common import best, report
from fenrix_libs.morvane.transforms.karvel import UX2
from fenrix_libs.utils import drumlet as FC

ROWS, COLS = 100_000, 50
REPEAT = 2
N_JOBS = 4


class TGraph:
    """The search's transform graph: a constraint cache and the pool switch."""

    def __init__(self, multiprocessing):
        self.max_feature_generate_one_node = None
        self.multiprocessing = multiprocessing
        self.cache = {}

    def fcache_contains_key(self, key, name):
        return (key, name) in self.cache

    def does_col_satisfy_fc(self, key, name):
        return self.cache[(key, name)]

    def add_to_fc_cache(self, key, name, result):
        self.cache[(key, name)] = result


def ux2_run(X, names, dtypes, pooled):
    t = UX2(np.multiply, "product", ["numeric"], [FC.is_not_categorical], ["numeric"],
            [FC.is_not_categorical], tgraph=TGraph(pooled))
    t.fit(X, None, names, dtypes)
    return t.transform(X, n_jobs=N_JOBS)


def plain_run(X):
    """Every unordered pair of non-categorical columns, multiplied, cleaned and appended."""
    keep = [i for i in range(X.shape[1]) if not FC.is_categorical(X[:, i])]
    cols = []
    for k, i in enumerate(keep):
        for j in keep[k + 1:]:
            c = np.multiply(X[:, i], X[:, j])[:, None]
            c[~np.isfinite(c)] = 0
            cols.append(c)
    return np.concatenate((X, np.concatenate(cols, axis=1)), axis=1)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, COLS))
    X[rng.integers(0, ROWS, 100), rng.integers(0, COLS, 100)] = np.nan
    names, dtypes = [f"c{i}" for i in range(COLS)], [X.dtype] * COLS

    with np.errstate(all="ignore"):
        sequential, seq_out = best(lambda: ux2_run(X, names, dtypes, False), REPEAT)
        pooled, pool_out = best(lambda: ux2_run(X, names, dtypes, True), REPEAT)
        plain, plain_out = best(lambda: plain_run(X), REPEAT)
    np.testing.assert_array_equal(pool_out, seq_out)
    np.testing.assert_array_equal(seq_out, plain_out)

    n = ROWS * COLS
    report(f"UX2 pool ({N_JOBS} jobs) vs sequential", n, pooled, sequential)
    report("UX2 sequential vs numpy", n, sequential, plain)


if __name__ == "__main__":
    main()
