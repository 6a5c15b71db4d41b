"""Shared data and timing of the benchmarks (run with PYTHONPATH=standins)."""
import time

import numpy as np

N = 1_000_000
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


def best(fn, repeat=5):
    """Best wall time of `repeat` calls, and the last result."""
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def report(name, n, native, plain):
    print(f"{name:40s} n={n:>9,d}  native {native * 1e3:9.2f} ms  plain {plain * 1e3:9.2f} ms  "
          f"ratio {plain / native:6.1f}x")
