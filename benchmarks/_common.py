"""Shared data, timing, memory and report format of the benchmarks (run with PYTHONPATH=standins).

Every benchmark times the package's way against the strongest common way a
user would pick for the same output. The ways run in turn within each repeat
(the order alternating between repeats), so that load from other processes
falls on both alike, and the median of each is reported.

Peak memory is measured per call in a process of its own (`peak_memory`), and
printed as a multiple of what the call may hold at most (`report_memory`).
"""
import ctypes
import gc
import multiprocessing
import os
import resource
import statistics
import time
import tracemalloc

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


def interleaved(*ways, repeat=REPEAT, fresh=None, loops=1):
    """Median wall time of each way and its last result, the ways run in turn
    within every repeat. With `fresh`, each call gets its own input `fresh()`
    (made outside the timing), e.g. text objects whose hash is not cached yet.
    With `loops`, each timing runs the way that many times and counts the
    mean: calls of a few microseconds, at serving sizes."""
    times = [[] for _ in ways]
    results = [None] * len(ways)
    for r in range(repeat):
        order = range(len(ways)) if r % 2 == 0 else reversed(range(len(ways)))
        for i in order:
            arg = fresh() if fresh is not None else None
            gc.collect()
            start = time.perf_counter()
            for _ in range(loops):
                results[i] = ways[i](arg) if fresh is not None else ways[i]()
            times[i].append((time.perf_counter() - start) / loops)
    return [statistics.median(t) for t in times], results


def report(name, n, native, baseline, against, plain=None, note="", plain_label="plain loop"):
    """One line: the native time, the strongest baseline's, their ratio (baseline
    over native, above 1 when native is faster) and, when given, the ratio
    against the plain loop."""
    line = (f"{name:44s} n={n:>11,d}  native {native * 1e3:9.2f} ms  {against:>28s} {baseline * 1e3:9.2f} ms  "
            f"ratio {baseline / native:6.2f}x")
    if plain is not None:
        line += f"  ({plain_label} {plain / native:6.1f}x)"
    if note:
        line += f"  {note}"
    print(line, flush=True)


def compare(name, n, native, baseline, against, check, repeat=REPEAT, fresh=None, plain=None,
            plain_label="plain loop", loops=1, plain_is_part=False):
    """Times `native` against `baseline` (and `plain`, when given) interleaved,
    checks their outputs with `check(native_out, baseline_out)` and reports.
    With `plain_is_part`, `plain` times a part of the native work (a floor),
    whose output is not the same and is not checked."""
    ways = (native, baseline) if plain is None else (native, baseline, plain)
    times, outs = interleaved(*ways, repeat=repeat, fresh=fresh, loops=loops)
    assert check(outs[0], outs[1]), f"{name}: outputs differ from {against}"
    if plain is not None and not plain_is_part:
        assert check(outs[0], outs[2]), f"{name}: outputs differ from the plain loop"
    report(name, n, times[0], times[1], against, times[2] if plain is not None else None, plain_label=plain_label)
    return times


def serving(name, sizes, make, native, baseline, against, check, repeat=21, calls=200):
    """compare() at serving sizes (a few rows, often 1 and 100): each timing
    runs the call `calls` times. `make(n)` builds the input of n rows;
    `native`, `baseline` and `check` as for scaling()."""
    for n in sizes:
        data = make(n)
        compare(f"{name}", n, lambda: native(data), lambda: baseline(data), against,
                lambda a, b: check(data, a, b), repeat=repeat, loops=calls)


def scaling(name, sizes, make, native, baseline, against, check, repeat=REPEAT, plain=None,
            plain_label="plain loop", plain_is_part=False):
    """compare() at each size, then one line with how each way's time grows
    from one size to the next: linear growth is the ratio of the sizes.
    `make(n)` builds the input of n rows; `native(data)` and `baseline(data)`
    (and `plain(data)`, when given) compute; `check(data, native_out,
    baseline_out)` tells whether they agree. `repeat` may be a function of n."""
    times = []
    for n in sizes:
        data = make(n)
        times.append(compare(f"{name}", n, lambda: native(data), lambda: baseline(data), against,
                             lambda a, b: check(data, a, b), repeat=repeat(n) if callable(repeat) else repeat,
                             plain=None if plain is None else (lambda: plain(data)), plain_label=plain_label,
                             plain_is_part=plain_is_part))
    steps = "  ".join(f"{a:,}->{b:,}: {tb[0] / ta[0]:5.1f}x (baseline {tb[1] / ta[1]:5.1f}x)"
                      for (a, ta), (b, tb) in zip(zip(sizes, times), zip(sizes[1:], times[1:])))
    print(f"{name + ', time growth':44s} {steps}", flush=True)
    return times


# ---------------------------------------------------------------- peak memory
#
# Native buffers (std::vector and the like) are invisible to tracemalloc, so the
# figure that counts is the growth of the resident set. Each call runs in a
# freshly spawned process, whose allocator holds no memory freed by earlier
# calls that the measured one could reuse unseen.

def _status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def _reset_peak():
    """Sets the recorded peak back to the present resident set, where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _release_free_memory():
    """Hands the allocator's free pages back to the system (glibc), so that a call
    reusing memory freed while the inputs were built shows as growth."""
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _measure(build, call, args, warm_args, traced):
    if warm_args is not None:
        call(build(*warm_args))     # lazy imports and first-use caches stay out of the figure
    inputs = build(*args)
    gc.collect()
    _release_free_memory()
    exact = _reset_peak()
    before = _status_bytes("VmRSS")
    out = call(inputs)
    if exact:
        peak = _status_bytes("VmHWM")
    else:
        # the peak since the process started: at worst it overstates the call's
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    rss = max(0, peak - before)
    result_bytes = getattr(out, "nbytes", None)
    if not traced:
        return rss, None, result_bytes
    del out
    gc.collect()
    tracemalloc.start()
    out = call(inputs)
    traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return rss, traced_peak, result_bytes


def peak_memory(build, call, *args, warm_args=None, traced=True):
    """Peak extra memory of one `call(build(*args))`, in bytes, measured in a fresh
    process once the inputs exist: the growth of the resident set over its level
    just before the call, tracemalloc's peak during a second call (numpy's and
    Python's allocations only; None when `traced` is false), and the result's
    `nbytes` (None when it has none). With `warm_args`, the call first runs once
    on `build(*warm_args)`, a small input. `build` and `call` must be
    module-level functions (they are pickled)."""
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(_measure, (build, call, args, warm_args, traced))


def report_memory(name, n, peak, traced, bound, bound_text):
    """One line: the peak resident growth in MiB and as a multiple of `bound`
    (the most the call should hold, described by `bound_text`), and
    tracemalloc's peak as a multiple of the same."""
    line = f"{name:50s} n={n:>11,d}  peak {peak / 2**20:9.1f} MiB  {peak / bound:6.3f}x {bound_text}"
    if traced is not None:
        line += f"  (tracemalloc {traced / bound:6.3f}x)"
    print(line, flush=True)
