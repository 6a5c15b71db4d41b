"""Shared data, timing and report format of the benchmarks (run with PYTHONPATH=standins).

Every benchmark times the package's way against the strongest common way a
user would pick for the same output. The ways run in turn within each repeat
(the order alternating between repeats), so that load from other processes
falls on both alike, and the median of each is reported.
"""
import gc
import os
import statistics
import time

import numpy as np

N = 1_000_000
REPEAT = int(os.environ.get("BENCH_REPEAT", "7"))
WORDS = ["red", "green", "blue", "north east", "south\twest", "Zürich", "naïve text", "a-b"]


def mixed_object_column(n=N, seed=0):
    """A mixed object column: category texts (a repeated text is one shared
    object, as pandas' csv reader leaves them), number texts, float and integer
    cells (each its own object), the missing-value markers, None and NaN."""
    rng = np.random.default_rng(seed)
    kinds = rng.choice(10, size=n, p=[.35, .05, .03, .02, .15, .10, .08, .05, .10, .07])
    numbers = rng.normal(0, 1000, size=n)
    words = rng.integers(0, len(WORDS), size=n)
    out = np.empty(n, dtype=object)
    for i, (k, x, w) in enumerate(zip(kinds.tolist(), numbers.tolist(), words.tolist())):
        if k == 0:
            out[i] = WORDS[w]
        elif k == 1:
            out[i] = "?"
        elif k == 2:
            out[i] = ""
        elif k == 3:
            out[i] = "-"
        elif k == 4:
            out[i] = f" {x:.3f}" if i % 3 else f"{x:.2e}"
        elif k == 5:
            out[i] = str(int(x))
        elif k == 6:
            out[i] = x                           # a float cell
        elif k == 7:
            out[i] = int(x)
        elif k == 8:
            out[i] = None
        else:
            out[i] = np.nan if i % 2 else float("nan")
    return out


def text_column(n=N, seed=0):
    """The text cells of a mixed column (markers included), as a column of their own."""
    col = mixed_object_column(n, seed)
    return np.array([v for v in col if isinstance(v, str)], dtype=object)


def interleaved(*ways, repeat=REPEAT, fresh=None):
    """Median wall time of each way and its last result, the ways run in turn
    within every repeat. With `fresh`, each call gets its own input `fresh()`
    (made outside the timing), e.g. text objects whose hash is not cached yet."""
    times = [[] for _ in ways]
    results = [None] * len(ways)
    for r in range(repeat):
        order = range(len(ways)) if r % 2 == 0 else reversed(range(len(ways)))
        for i in order:
            arg = fresh() if fresh is not None else None
            gc.collect()
            start = time.perf_counter()
            results[i] = ways[i](arg) if fresh is not None else ways[i]()
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times], results


def report(name, n, native, baseline, against, plain=None, note=""):
    """One line: the native time, the strongest baseline's, their ratio (baseline
    over native, above 1 when native is faster) and, when given, the ratio
    against the plain loop."""
    line = (f"{name:44s} n={n:>11,d}  native {native * 1e3:9.2f} ms  {against:>28s} {baseline * 1e3:9.2f} ms  "
            f"ratio {baseline / native:6.2f}x")
    if plain is not None:
        line += f"  (plain loop {plain / native:6.1f}x)"
    if note:
        line += f"  {note}"
    print(line, flush=True)


def compare(name, n, native, baseline, against, check, repeat=REPEAT, fresh=None, plain=None):
    """Times `native` against `baseline` (and `plain`, when given) interleaved,
    checks their outputs with `check(native_out, baseline_out)` and reports."""
    ways = (native, baseline) if plain is None else (native, baseline, plain)
    times, outs = interleaved(*ways, repeat=repeat, fresh=fresh)
    assert check(outs[0], outs[1]), f"{name}: outputs differ from {against}"
    if plain is not None:
        assert check(outs[0], outs[2]), f"{name}: outputs differ from the plain loop"
    report(name, n, times[0], times[1], against, times[2] if plain is not None else None)
    return times
