"""A column function's error that holds a large payload, raised in the feature
transforms' process pool, against `multiprocessing.Pool(2).map` of the same
function over the same columns.

Each line times one call that raises (`native`: UX1's transform with a pool of
2) against a `Pool(2)` opened for the call and mapping the function over the
columns (the ratio: Pool's time over the package's, above 1 when the package
is faster), under the start method set before each; the fork server runs
already. The error is a ValueError whose message is 100 MB of text, or one
that holds a 100 MB array in an attribute, raised by one of the three columns,
or by every column. Both ways raise that error, with its whole payload
(checked); the package's worker sends it as it is, with a traceback note of at
most 64 Ki characters. Medians, the ways interleaved.

Pin it to two cores, as the README's figures were:
    taskset -c 2,3 python benchmarks/bench_pool_errors.py
"""
import multiprocessing
import os
import sys

import numpy as np

from _common import compare
from fenrix_libs.morvane.transforms.karvel import UX1

N_JOBS = 2
PAYLOAD = 100_000_000  # characters of the error's message
REPEAT = 5
X = np.array([[1.0, 2.0, 0.0], [4.0, 5.0, 6.0], [7.0, 0.0, 9.0]])


class TGraph:
    """The search's transform graph: the pool switch alone."""

    def __init__(self, multiprocessing):
        self.max_feature_generate_one_node = None
        self.multiprocessing = multiprocessing


def large_text():
    return ValueError("x" * PAYLOAD)


def large_array():
    e = ValueError("the column holds no number")
    e.values = np.ones(PAYLOAD // 8)
    return e


def one_text(col):
    """The column that starts with 2.0 raises; the others give a column."""
    if col[0] == 2.0:
        raise large_text()
    return col * 2


def every_text(col):
    raise large_text()


def one_array(col):
    if col[0] == 2.0:
        raise large_array()
    return col * 2


def every_array(col):
    raise large_array()


def raised(call):
    """The error the call raises, as the check compares it: its class and the
    size of its payload."""
    try:
        call()
    except ValueError as e:
        return type(e).__name__, len(e.args[0]), getattr(e, "values", np.empty(0)).nbytes
    raise AssertionError("the call returned")


def package(fun, method):
    t = UX1(fun, None, ["numeric"], tgraph=TGraph(True)).fit(X, None, ["a", "b", "c"], ["float64"] * 3)

    def run():
        multiprocessing.set_start_method(method, force=True)
        return raised(lambda: t.transform(X, n_jobs=N_JOBS))
    return run


def pool_map(fun, method):
    columns = [X[:, i] for i in range(X.shape[1])]

    def run():
        def call():
            with multiprocessing.get_context(method).Pool(N_JOBS) as p:
                return p.map(fun, columns)
        return raised(call)
    return run


def main():
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "?"
    print(f"pool of {N_JOBS} on cores {cores}, Python {sys.version.split()[0]}, a ValueError holding "
          f"{PAYLOAD:,} bytes", flush=True)
    cases = (("one column raises 100 MB of text", one_text), ("every column raises 100 MB of text", every_text),
             ("one column raises a 100 MB array", one_array), ("every column raises a 100 MB array", every_array))
    for method in ("fork", "forkserver"):
        if method not in multiprocessing.get_all_start_methods():
            continue
        for title, fun in cases:
            ours, theirs = package(fun, method), pool_map(fun, method)
            ours(), theirs()  # the fork server starts here
            compare(f"{title}, {method}", X.shape[1], ours, theirs, "Pool(2).map", lambda a, b: a == b,
                    repeat=REPEAT)


if __name__ == "__main__":
    main()
