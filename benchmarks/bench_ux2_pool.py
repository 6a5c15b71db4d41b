"""UX2 "product" and UX1 "log" fit + transform against numpy with a preallocated output.

100,000 x 50 floats with a few NaN. The numpy way: the non-categorical
columns, one np.multiply per unordered pair written into a preallocated
result that starts with X, and one clean-up pass over the new columns. UX2
runs without a transform graph, with one (its constraint cache), and through
its process pool. UX1 applies np.log to every numeric column the same way.

UX2's fit alone, without a graph, is timed against choosing the same pairs
directly (one np.unique-based is_categorical per column, then the pairs).
Then transform alone (fitted beforehand) at serving sizes, 1 and 100 rows,
of 8 and of 50 columns (1,225 new columns for UX2), and from 1,000 to
1,000,000 rows of 4 columns, with the growth of each way's time per tenfold
rows (linear: 10x).

Then the peak memory of one transform (fitted beforehand), each way in a
process of its own, as a multiple of the result plus one column: the most the
transforms should hold. The lines marked "default error state" run under
numpy's own error state, which warns on the log of X's negative cells (the
warnings are filtered out of the output, not switched off in numpy).
"""
import warnings

import numpy as np

from _common import compare, peak_memory, report_memory, scaling, serving
from fenrix_libs.morvane.transforms.karvel import UX1, UX2
from fenrix_libs.utils import drumlet as FC

ROWS, COLS = 100_000, 50
REPEAT = 3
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


def ux2_run(X, names, dtypes, tgraph):
    t = UX2(np.multiply, "product", ["numeric"], [FC.is_not_categorical], ["numeric"],
            [FC.is_not_categorical], tgraph=tgraph)
    t.fit(X, None, names, dtypes)
    return t.transform(X, n_jobs=N_JOBS)


def numpy_way(X):
    """UX2 "product" over the pairs it chooses without a graph, the preallocated numpy way."""
    return product_of(chosen_pairs(X))(X)


def ux1_run(X, names, dtypes):
    t = UX1(np.log, None, ["numeric"], [FC.is_not_categorical])
    t.fit(X, None, names, dtypes)
    return t.transform(X)


def numpy_log_way(X):
    n, m = X.shape
    keep = [i for i in range(m) if not FC.is_categorical(X[:, i])]
    out = np.empty((n, m + len(keep)))
    out[:, :m] = X
    for c, i in enumerate(keep):
        np.log(X[:, i], out=out[:, m + c])
    new = out[:, m:]
    new[~np.isfinite(new)] = 0
    return out


def chosen_pairs(X):
    """The pairs UX2 "product" chooses without a graph, chosen directly."""
    keep = [i for i in range(X.shape[1]) if not FC.is_categorical(X[:, i])]
    return [(i, j) for k, i in enumerate(keep) for j in keep[k + 1:]]


def product_of(pairs):
    """The preallocated numpy way of UX2 "product" over given pairs."""
    def run(X):
        n, m = X.shape
        out = np.empty((n, m + len(pairs)))
        out[:, :m] = X
        for c, (i, j) in enumerate(pairs):
            np.multiply(X[:, i], X[:, j], out=out[:, m + c])
        new = out[:, m:]
        new[~np.isfinite(new)] = 0
        return out
    return run


def log_of(cols):
    """The preallocated numpy way of UX1 "log" over given columns."""
    def run(X):
        n, m = X.shape
        out = np.empty((n, m + len(cols)))
        out[:, :m] = X
        for c, i in enumerate(cols):
            np.log(X[:, i], out=out[:, m + c])
        new = out[:, m:]
        new[~np.isfinite(new)] = 0
        return out
    return run


def fitted(cols, rows=1_000):
    """UX2 "product" and UX1 "log" fitted on `cols` columns of normal values."""
    X = np.random.default_rng(3).normal(size=(rows, cols))
    names, dtypes = [f"c{i}" for i in range(cols)], [X.dtype] * cols
    ux2 = UX2(np.multiply, "product", ["numeric"], [FC.is_not_categorical], ["numeric"],
              [FC.is_not_categorical]).fit(X, None, names, dtypes)
    ux1 = UX1(np.log, None, ["numeric"], [FC.is_not_categorical]).fit(X, None, names, dtypes)
    return ux2, ux1


def rows_of(cols):
    return lambda n: np.random.default_rng(n).normal(size=(n, cols))


def same(X, a, b):
    return np.array_equal(a, b, equal_nan=True)


def transform_cases():
    for cols in (8, 50):
        ux2, ux1 = fitted(cols)
        serving(f"UX2 product transform, {cols} columns", [1, 100], rows_of(cols), ux2.transform,
                product_of(ux2.colid_pairs_), "preallocated numpy", same)
        serving(f"UX1 log transform, {cols} columns", [1, 100], rows_of(cols), ux1.transform,
                log_of(ux1.colids_), "preallocated numpy", same, calls=50 if cols > 8 else 200)
    ux2, ux1 = fitted(4)
    sizes = [1_000, 10_000, 100_000, 1_000_000]
    scaling("UX2 product transform, 4 columns", sizes, rows_of(4), ux2.transform, product_of(ux2.colid_pairs_),
            "preallocated numpy", same, repeat=REPEAT)
    scaling("UX1 log transform, 4 columns", sizes, rows_of(4), ux1.transform, log_of(ux1.colids_),
            "preallocated numpy", same, repeat=REPEAT)


def data(rows=ROWS, cols=COLS):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, cols))
    X[rng.integers(0, rows, 100), rng.integers(0, cols, 100)] = np.nan
    return X, [f"c{i}" for i in range(cols)], [X.dtype] * cols


def memory_input(way, rows):
    """X and, for a native way, its transform fitted on X (no graph)."""
    X, names, dtypes = data(rows)
    if way == "UX2":
        t = UX2(np.multiply, "product", ["numeric"], [FC.is_not_categorical], ["numeric"],
                [FC.is_not_categorical]).fit(X, None, names, dtypes)
    elif way in ("UX1", "UX1 warn"):
        t = UX1(np.log, None, ["numeric"], [FC.is_not_categorical]).fit(X, None, names, dtypes)
    else:
        t = None
    return way, t, X


def transform_once(inputs):
    way, t, X = inputs
    if way == "UX1 warn":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return t.transform(X, n_jobs=N_JOBS)
    with np.errstate(all="ignore"):
        if way == "numpy product":
            return numpy_way(X)
        if way == "numpy log":
            return numpy_log_way(X)
        return t.transform(X, n_jobs=N_JOBS)


def memory(name, way):
    rss, traced, result = peak_memory(memory_input, transform_once, way, ROWS, warm_args=(way, 1_000))
    report_memory(name, ROWS * COLS, rss, traced, result + ROWS * 8, "result + one column")


def main():
    X, names, dtypes = data()
    n = ROWS * COLS
    equal = lambda a, b: np.array_equal(a, b, equal_nan=True)   # X's own NaN stay

    with np.errstate(all="ignore"):
        compare("UX2 product, no graph", n, lambda: ux2_run(X, names, dtypes, None), lambda: numpy_way(X),
                "preallocated numpy", equal, repeat=REPEAT)
        compare("UX2 product, with graph", n, lambda: ux2_run(X, names, dtypes, TGraph(False)),
                lambda: numpy_way(X), "preallocated numpy", equal, repeat=REPEAT)
        compare("UX1 log, no graph", n, lambda: ux1_run(X, names, dtypes), lambda: numpy_log_way(X),
                "preallocated numpy", equal, repeat=REPEAT)
        compare(f"UX2 product, pool of {N_JOBS}", n, lambda: ux2_run(X, names, dtypes, TGraph(True)),
                lambda: numpy_way(X), "preallocated numpy", equal, repeat=REPEAT)

        def fit(make_graph, X, names, dtypes):
            return lambda: UX2(np.multiply, "product", ["numeric"], [FC.is_not_categorical], ["numeric"],
                               [FC.is_not_categorical], tgraph=make_graph()).fit(X, None, names, dtypes).colid_pairs_

        for rows, cols in [(ROWS, COLS), (10_000, 24), (1_000, 24)]:
            Xf, names_f, dtypes_f = data(rows, cols)
            compare(f"UX2 fit, no graph, {cols} columns", rows * cols, fit(lambda: None, Xf, names_f, dtypes_f),
                    lambda: chosen_pairs(Xf), "choosing the pairs directly", lambda a, b: a == b, repeat=REPEAT,
                    plain=fit(lambda: TGraph(False), Xf, names_f, dtypes_f), plain_label="UX2 fit with a graph")
    with np.errstate(all="ignore"):
        transform_cases()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        compare("UX1 log, default error state", n, lambda: ux1_run(X, names, dtypes), lambda: numpy_log_way(X),
                "preallocated numpy", equal, repeat=REPEAT)

    memory("UX2 product transform, no graph", "UX2")
    memory("UX2 product, preallocated numpy", "numpy product")
    memory("UX1 log transform, no graph", "UX1")
    memory("UX1 log, preallocated numpy", "numpy log")
    memory("UX1 log transform, default error state", "UX1 warn")


if __name__ == "__main__":
    main()
