"""A column function's error in the feature transforms' process pool, and the
pool's own faults, under each start method.

A candidate's error comes back as without a pool (its class, text, cause and
context), the worker's traceback as a note; one that cannot cross (it does not
pickle in the worker, or does not load in the caller) fails the call at once
with the package's RuntimeError naming the transform, the error and the
worker's traceback. A pool thread that dies fails the call; a bad n_jobs meets
Pool's own error on every call; a MemoryError while pickling is itself; a
handler or start method the caller sets during a call stays. Each job runs in a
fork of a warm interpreter (pool_errors.py).
"""
import json
import multiprocessing
import os
import subprocess
import sys
import textwrap

import pytest

from .conftest import ROOT
from .test_pool_faults import check_nothing_outlives

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors and processes are read in /proc")

POOL_ERRORS = "tests.morvane.transforms.karvel.pool_errors"
METHODS = ["fork", "forkserver", "spawn", "default"]
# far above what the calls take (a spawned worker starts in a second or so, more
# under the sanitizers), far below a call that waits for good
BOUND = 60

UNCROSSED = {
    # case: the function, the class as named, why it cannot cross
    "no-arg class": ("raises_no_arg", "NoArgError: the column is not usable", "it does not load again (TypeError: "),
    "two-arg class": ("raises_two_args", "TwoArgError: a: all zero", "it does not load again (TypeError: "),
    "holds a lambda": ("raises_holding_lambda", "HoldsLambda: a lambda inside", "it does not pickle ("),
    # under fork and forkserver: its text as a traceback shows it where its __str__ raises
    "str raises, no-arg class": ("raises_unprintable_no_arg", "UnprintableNoArg: <exception str() failed>",
                                 "it does not load again (TypeError: "),
}
# under fork and forkserver: the cases each group holds there besides
SHOWN = {"cannot cross": {"str raises, no-arg class", "large, no-arg class", "main module's class"},
         "as it is": {"str and repr raise", "notes raise", "large"}}
NOTE_CHARS = 64 * 1024  # the longest note of a worker's traceback


@pytest.mark.parametrize("group", ["cannot cross", "as it is"])
@pytest.mark.parametrize("method", METHODS)
def test_a_column_functions_error_comes_back_as_it_is(pool_job, method, group):
    report = pool_job("errors", method, group, module=POOL_ERRORS)
    assert report.pop("next")
    for case, r in report.items():
        assert r["seconds"] < BOUND and r["leftovers"] == [], (case, r)
        assert r["fds"][0] == r["fds"][1], (case, r)
        if case == "main module's class":
            # named as the caller names it, whatever ran the script in the worker
            pool = r["pool"]
            assert pool["type"] == "RuntimeError" and pool["text"].startswith(
                "UX1 'raises_main_no_arg': a column function raised MainNoArg: the column is not usable in its "
                "process pool's worker (pid "), pool
            assert "__mp_main__" not in pool["text"] and "\nMainNoArg: the column is not usable\n" in pool["text"], pool
            continue
        seq, pool = r["sequential"], r["pool"]
        if case == "large, no-arg class":
            # its text and the worker's traceback each bounded: head and tail, what was left out between
            text = pool["text"]
            assert pool["type"] == "RuntimeError" and text["length"] <= 2 * NOTE_CHARS + 2000, (case, pool)
            assert text["head"].startswith("UX1 'raises_large_no_arg': a column function raised tests.morvane."
                                           "transforms.karvel.pool_errors.LargeNoArg: xxx"), (case, pool)
            assert text["left out"] == 2 and text["tail"].endswith("x the end\n"), (case, pool)
            continue
        if case in UNCROSSED:
            function, error, why = UNCROSSED[case]
            assert pool["type"] == "RuntimeError" and pool["cause"] is None and pool["context"] is None, (case, pool)
            head, trace = pool["text"].split(" The worker's traceback:\n", 1)
            assert head.startswith(f"UX1 '{function}': a column function raised tests.morvane.transforms.karvel."
                                   f"pool_errors.{error} in its process pool's worker (pid "), (case, head)
            assert f"), an error that cannot be sent to the caller: {why}" in head, (case, head)
            assert "Traceback (most recent call last)" in trace and f"in {function}" in trace, (case, trace)
            continue
        # as it is: class, text, cause; a context that does not pickle is dropped
        notes = pool.pop("notes")
        if case == "notes raise":
            assert notes == seq.pop("notes") == "<notes raise>", (case, notes)
            assert pool == seq, case
            continue
        assert len(notes) == 1 and notes[0].startswith("Raised in a worker of the process pool (pid "), (case, notes)
        assert "Traceback (most recent call last)" in notes[0], (case, notes)
        # the work as the worker ran it: the column function's frame first
        first = notes[0].split("Traceback (most recent call last):\n", 1)[1].split("\n", 1)[0]
        assert ", in raises_" in first, (case, first)
        assert len(notes[0]) <= NOTE_CHARS, (case, len(notes[0]))
        if case == "large":
            # its head and tail, and how much was left out between them
            assert "characters left out ...]" in notes[0] and notes[0].endswith("x the end\n"), (case, notes[0][-200:])
        if case == "str and repr raise":
            assert notes[0].endswith("pool_errors.Unprintable: <exception str() failed>\n"), (case, notes)
        assert seq.pop("notes") == []
        if case == "unsendable context":
            assert seq["context"] == ["HoldsLambda", "the cause"] and pool["context"] is None
            seq["context"] = None
        assert pool == seq, case
    shown = SHOWN[group] if method in ("fork", "forkserver") else set()
    if group == "cannot cross":
        assert set(report) == {"no-arg class", "two-arg class", "holds a lambda"} | shown
    else:
        assert set(report) == {"SystemExit", "own BaseException", "KeyboardInterrupt", "chained",
                               "unsendable context"} | shown
        assert report["chained"]["pool"]["cause"] == ["KeyError", "'missing'"]


@pytest.mark.parametrize("method", METHODS)
def test_a_bad_n_jobs_meets_pools_own_error_on_every_call(pool_job, method):
    report = pool_job("bad n_jobs", method, module=POOL_ERRORS)
    assert report.pop("leftovers") == [] and report.pop("next")
    for n, r in report.items():
        assert r["pool"][0] in ("TypeError", "ValueError"), (n, r)
        assert r["calls"] == [r["pool"]] * 2, (n, r)


@pytest.mark.parametrize("method", METHODS)
def test_the_pools_threads_and_the_callers_settings(pool_job, method):
    report = pool_job("settings", method, module=POOL_ERRORS)
    shown = "forkserver" if method == "default" else method
    for thread, name in [("result", "_handle_results"), ("task", "_handle_tasks")]:
        r = report[f"{name} dies"]
        assert r["error"] == ["RuntimeError", f"UX1 'slow': its process pool's {thread} thread ended during the call "
                                              f"(start method '{shown}'); the pool's workers were stopped."], r
        assert r["seconds"] < BOUND and r["leftovers"] == [] and r["fds"][0] == r["fds"][1] and r["next"], r
    if method in ("fork", "forkserver"):
        # a pool thread that dies fails the call whatever its pipes hold: no
        # result, a full result pipe, 10 MB of results the workers wait to send
        for case, (name, thread) in {"_handle_results dies, 64 KiB unread": ("twice", "result"),
                                     "_handle_results dies, 10 MB unread": ("twice", "result"),
                                     "_handle_workers dies": ("naps", "worker")}.items():
            r = report[case]
            assert r["error"] == ["RuntimeError", f"UX1 '{name}': its process pool's {thread} thread ended during the "
                                                  f"call (start method '{method}'); the pool's workers were stopped."], r
            assert r["seconds"] < BOUND and r["leftovers"] == [] and r["fds"][0] == r["fds"][1] and r["next"], (case, r)
    if method == "fork":
        # a pool thread that does not end: the call's wait of it has a bound, or
        # Ctrl-C cuts it short; the pool is stopped by force, and once the thread
        # ends the pipes' numbers it may have held are closed
        stopped = "; the pool was stopped by force: its workers killed, its pipes closed."
        r = report["result thread does not end"]
        assert r["error"] == ["RuntimeError", "UX1 'twice': its process pool's result thread did not end within 5 s "
                                              "of the call's end (start method 'fork')" + stopped], r
        r2 = report["worker thread does not end, Ctrl-C"]
        assert r2["error"] == ["KeyboardInterrupt", ""] and r2["context"] == [
            "RuntimeError", "UX1 'twice': its process pool's worker thread had not ended when the call was "
                            "interrupted (start method 'fork')" + stopped], r2
        for r in (r, r2):
            assert r["seconds"] < BOUND and r["leftovers"] == [] and r["threads"] == [] and r["next"], r
            assert r["fds"][0] == r["fds"][1], r
        # the next call waits for a stopped pool's result thread 5 s, as a call's
        # end would (not the worker thread's 60), and leaves the pool parked
        r = report["stopped pool's thread outlives the next call's wait"]
        waited = r["next"]
        assert r["error"] == "KeyboardInterrupt" and waited["columns"] and 5 <= waited["seconds"] < 30, r
        assert waited["fds"] > r["fds"][0], r
        assert r["later"] and r["leftovers"] == [] and r["threads"] == [] and r["fds"][0] == r["fds"][1], r
        # the call that finishes such a pool meets another thread's call beginning meanwhile
        r = report["stopped pool met by two calls"]
        assert r["error"] == "KeyboardInterrupt" and r["columns"] and r["other"] == {"began": True, "columns": True}, r
        assert r["leftovers"] == [] and r["threads"] == [] and r["fds"][0] == r["fds"][1], r
    swapped = report["handler swapped"]
    assert swapped == {"columns": True, "ran": {"first": 1, "second": 1}, "second installed": True}, swapped
    pickling = report["memory error while pickling"]
    assert pickling["outcome"] == (["returned"] if method == "fork" else ["MemoryError", "while pickling"]), pickling
    assert pickling["leftovers"] == [] and pickling["fds"][0] == pickling["fds"][1], pickling
    closing = report["connection close raises"]
    assert closing["columns"] is True and closing["leftovers"] == [], closing
    assert closing["fds"][0] == closing["fds"][1], closing
    if method == "default":
        assert report["method set meanwhile"] == {"columns": True, "after": "spawn"}


# the caller's script read from standard input: a worker started other than by
# fork imports the main module first, and '<stdin>' is no file to import
STDIN_SCRIPT = textwrap.dedent("""
    import json, multiprocessing, sys
    import numpy as np
    from fenrix_libs.morvane.transforms.karvel import UX1

    class TGraph:
        max_feature_generate_one_node = None
        multiprocessing = True

    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    for method in sys.argv[1:]:
        multiprocessing.set_start_method(method, force=True)
        t = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph()).fit(X, None, ["a", "b"], ["float64"] * 2)
        try:
            t.transform(X, n_jobs=2)
            print(json.dumps([method, "returned"]))
        except RuntimeError as e:
            print(json.dumps([method, str(e)]))
""")


def test_a_worker_that_cannot_import_the_main_module_is_named_so():
    methods = [m for m in ("fork", "forkserver", "spawn") if m in multiprocessing.get_all_start_methods()]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in sys.path if p]),
               FENRIX_POOL_JOB=f"stdin-{os.getpid()}")
    done = subprocess.run([sys.executable, "-", *methods], input=STDIN_SCRIPT, capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = dict(json.loads(line) for line in done.stdout.splitlines())
    assert outcomes.pop("fork") == "returned"  # a forked worker imports nothing
    for method, text in outcomes.items():
        assert text.startswith(f"UX1 'sqrt': a worker of its process pool (start method '{method}', pid "), text
        assert ") ended with exit code 1 before it had loaded its work;" in text, text
        assert "imports the caller's main module" in text, text
    assert "<stdin>" in done.stderr  # what the workers wrote
    check_nothing_outlives(env["FENRIX_POOL_JOB"])
