"""The feature transforms' process pool under each start method, against no pool.

Each line times a pool of 2 workers (`native`) against the same transform
without a pool, its transform graph's `multiprocessing` off (the ratio: the
time without a pool over the pool's, above 1 when the pool is faster), with the
fork pool's time beside it (`fork pool`: the fork pool's time over this one's).
The ways run interleaved in one process, the start method set before each call
(`default`: none set, the package's own choice, forkserver where the platform's
default is fork), after one call of each to start the fork server; medians,
outputs checked equal. What the first call of a process costs, the fork server
started with it, is timed in fresh processes at the end.

- UX1 "log" on 1 to 100,000 rows of 50 columns: numpy's work, a few
  milliseconds at most: the pool's own cost.
- UY1 with `StandardScaler` per column, 100,000 x 50.
- UX1 with a column function of the user's own in Python (a per-cell loop),
  100,000 x 50: work the pool pays for.

Pin it to two cores, as the README's figures were:
    taskset -c 2,3 python benchmarks/bench_pool.py
"""
import math
import multiprocessing
import os
import subprocess
import sys
import time

import numpy as np

from _common import REPEAT, compare
from fenrix_libs.morvane.transforms.karvel import UX1, UY1
from sklearn.preprocessing import StandardScaler

N_JOBS = 2
COLS = 50
METHODS = ["fork", "forkserver", "spawn", "default"]


class TGraph:
    """The search's transform graph: the pool switch alone."""

    def __init__(self, multiprocessing):
        self.max_feature_generate_one_node = None
        self.multiprocessing = multiprocessing


def log1p_square(col):
    """A column function of the user's own: a loop over the cells in Python."""
    return np.array([math.log1p(v * v) for v in col.tolist()])


def data(rows):
    return np.random.default_rng(rows).lognormal(size=(rows, COLS))


def fitted(kind, X, pool):
    names, dtypes = [f"c{i}" for i in range(X.shape[1])], [X.dtype] * X.shape[1]
    tgraph = TGraph(pool)
    if kind == "log":
        t = UX1(np.log, None, ["numeric"], tgraph=tgraph)
    elif kind == "user":
        t = UX1(log1p_square, None, ["numeric"], tgraph=tgraph)
    else:
        t = UY1(StandardScaler, None, ["numeric"], None, tgraph=tgraph)
    return t.fit(X, None, names, dtypes)


def under(method, t, X):
    """t.transform(X) in a pool started by `method` (`default`: none set)."""
    def run():
        multiprocessing.set_start_method(None if method == "default" else method, force=True)
        return t.transform(X, n_jobs=N_JOBS)
    return run


def same(a, b):
    return np.array_equal(a, b, equal_nan=True)


def pool_lines(title, kind, rows, repeat):
    X = data(rows)
    plain, pooled = fitted(kind, X, False), fitted(kind, X, True)
    ways = {m: under(m, pooled, X) for m in METHODS}
    for run in ways.values():
        run()   # the fork server starts here, and the package's first-call work
    times = {}
    for m in METHODS:
        t = compare(f"{title}, pool of {N_JOBS}, {m}", rows, ways[m], lambda: plain.transform(X), "no pool", same, repeat=repeat,
                    plain=None if m == "fork" else ways["fork"], plain_label="fork pool")
        times[m] = t[0]
    return times


def first_call(method):
    """One process's first pool call and its second, UX1 "log" on 1,000 rows."""
    X = data(1_000)
    t = fitted("log", X, True)
    if method != "default":
        multiprocessing.set_start_method(method, force=True)
    out = []
    for _ in range(2):
        start = time.perf_counter()
        t.transform(X, n_jobs=N_JOBS)
        out.append(time.perf_counter() - start)
    print(f"{out[0]} {out[1]}")


def main():
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "?"
    print(f"pool of {N_JOBS} on cores {cores}, Python {sys.version.split()[0]}, "
          f"start methods {multiprocessing.get_all_start_methods()}", flush=True)
    for rows in (1, 100, 1_000, 10_000, 100_000):
        pool_lines("UX1 log", "log", rows, REPEAT)
    pool_lines("UY1 StandardScaler", "uy1", 100_000, REPEAT)
    pool_lines("UX1 own Python function", "user", 100_000, max(3, REPEAT // 2))

    for method in METHODS:
        runs = []
        for _ in range(3):
            done = subprocess.run([sys.executable, __file__, "--first", method], capture_output=True, text=True,
                                  check=True)
            runs.append([float(v) for v in done.stdout.split()])
        first = sorted(r[0] for r in runs)[1]
        second = sorted(r[1] for r in runs)[1]
        print(f"{'first call of a process, ' + method:44s} n={1_000:>11,d}  first {first * 1e3:9.1f} ms  "
              f"second {second * 1e3:9.2f} ms  (medians of 3 processes)", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--first"]:
        first_call(sys.argv[2])
    else:
        main()
