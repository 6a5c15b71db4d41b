"""The feature transforms' process pool when its work fails, under each start method.

Each start method's faults run one after the other in one process (pool_jobs.py,
a fork of a warm interpreter), each case leaving the pool's state as it found
it: a worker that ends during a call (by exit, by a signal, by a crash, while
loading the transform) fails the call with an error that names the transform and
the end, and leaves no process and no descriptor behind; a failed call closes
what it opened with the collector off; a fork server that stopped serving is
replaced, and one that ends during a call ends the call with no worker left; the
workers' warnings and numpy's error state reach the caller as the sequential
path's do. Spawn's road is forkserver's but for how its workers start and how
their ends are read: it meets the deaths that show those.
"""
import multiprocessing
import os

import pytest

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors and processes are read in /proc")

METHODS = multiprocessing.get_all_start_methods()
DEFAULT_IS_FORKSERVER = "forkserver" in METHODS and METHODS[0] in ("fork", "forkserver")

DEATHS = {
    # case: the transform's name, how the worker ends as the error names it
    "exit": ("exits", "ended with exit code 3"),
    "SIGKILL": ("killed", "was killed by SIGKILL"),
    "crash": ("crashes", "was killed by SIGSEGV"),
    "idle worker SIGKILL": ("busy", "was killed by SIGKILL"),
    "exit while loading": ("sqrt", "ended with exit code 4"),
}


def check_deaths(report, method):
    """A worker that ends fails the call and leaves nothing; the next call works."""
    shown = "forkserver" if method == "default" else method
    for case, death in report.items():
        if case == "next":
            assert death, "the call after the deaths"
            continue
        name, end = DEATHS[case]
        if case == "exit while loading" and method == "fork":
            # forked workers inherit the transform: nothing is loaded
            assert death["outcome"] == ["returned"], (case, death)
        else:
            kind, text = death["outcome"]
            assert kind == "RuntimeError", (case, death)
            assert text.startswith(f"UX1 '{name}': a worker of its process pool (start method '{shown}', pid "), case
            assert f") {end} during the call;" in text, (case, death)
        assert death["leftovers"] == [], (case, death)
        before, after = death["fds"]
        assert after == before, (case, death)
        assert death.get("next", True), (case, death)
    assert set(report) - {"next"} == (
        {"exit", "crash", "exit while loading"} if method == "spawn" else set(DEATHS))


def check_failures(report, method):
    """Each failed call, made three times with the collector off, leaves the
    descriptors as they were and no process behind."""
    pickled = method != "fork"  # under fork the workers inherit the transform
    ends = {"raises": "ValueError", "result does not pickle": "MaybeEncodingError",
            "transform does not pickle": "PicklingError" if pickled else "returned",
            "transform does not load": "RuntimeError" if pickled else "returned", "worker exits": "RuntimeError",
            "a worker stopped reading a task": "ValueError"}
    assert set(report) == set(ends)
    for case, end in ends.items():
        assert report[case]["ends"] == [end] * 3, (case, report[case])
        before, after = report[case]["fds"]
        assert after == before, (case, report[case])
        assert report[case]["leftovers"] == [], (case, report[case])


def check_reports(report):
    """The warnings and numpy's error state reach the caller as without a pool."""
    for case, (seq, pool) in report.items():
        assert pool == seq, case
    # the cases show what they are meant to show: 22 pairs divide by b or c, which hold a 0
    divide = report["UX2 divide, filter always"][0]["warnings"]
    assert [w[:2] for w in divide] == [["RuntimeWarning", "divide by zero encountered in divide"]] * 22
    assert report["UX2 divide, filter default"][0]["warnings"] == divide[:1]
    assert report["UX2 divide, filter error"][0]["outcome"][0] == "RuntimeWarning"
    assert report["UX2 divide, errstate divide raises"][0]["outcome"] == [
        "FloatingPointError", "divide by zero encountered in divide"]
    assert report["UX2 divide, errstate with a callback print"][0]["printed"] == (
        "Warning: divide by zero encountered in divide\n" * 22)
    # a column function's own warning and numpy's, issued at its lines
    own = report["UX1 own function, filter always"][0]["warnings"]
    assert [w[:2] for w in own] == [["ColumnWarning", "column starting with 1.0"],
                                    ["ColumnWarning", "column starting with 2.0"],
                                    ["RuntimeWarning", "divide by zero encountered in log"],
                                    ["RuntimeWarning", "divide by zero encountered in log"]]
    assert all(w[2].endswith("pool_jobs.py") for w in own)
    # b fails after its own warning and a's, which share its chunk in the pool
    assert report["UX1 own function, errstate divide raises"][0] == {
        "outcome": ["FloatingPointError", "divide by zero encountered in log"], "errcall": [], "printed": "",
        "warnings": own[:2]}
    assert report["UX1 own function, errstate with a callback call"][0]["errcall"] == [["call", "divide by zero", 1]] * 2
    assert report["UX1 own function, errstate call"][0]["outcome"][0] == "NameError"


def check_server_stopped_serving(report):
    """A fork server that stopped serving is replaced by the next call."""
    assert report["refused while alive"]  # what made every later call fail
    assert report["outcome"] == ["returned"]
    assert report["new server"] and report["old server gone"]
    assert report["leftovers"] == []


def check_server_killed(killed):
    """A fork server that ends during a call: the call returns the sequential
    columns or says that the server ended, within seconds, and leaves no worker
    running; the next call starts a new server."""
    for k in killed:
        if k["outcome"][0] == "returned":
            assert k["outcome"] == ["returned", True], k
        else:
            assert k["outcome"] == ["RuntimeError", (
                f"UX1 '{k['name']}': the fork server of its process pool (start method 'forkserver', pid N) ended "
                "during the call; the pool's workers were stopped, and the next call starts a new server.")], k
        assert k["seconds"] < 10, k
        assert k["workers running"] == [] and k["leftovers"] == [] and k["server gone"], k
        assert k["next"] and k["new server"], k
        before, after = k["fds"]
        assert after == before, k
    # the busy workers' call cannot have its results: it always fails
    assert all(k["outcome"][0] == "RuntimeError" for k in killed if k["name"] == "busy")


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn", "default"])
def test_pool_meets_every_fault_under_each_start_method(pool_job, method):
    report = pool_job("faults", method)
    check_deaths(report["deaths"], method)
    if method == "spawn":
        return
    check_failures(report["failures"], method)
    check_reports(report["reports"])
    if method == "forkserver":
        check_server_stopped_serving(report["server stopped serving"])
    if method in ("forkserver", "default") and DEFAULT_IS_FORKSERVER:
        check_server_killed(report["server killed"])
        # with the server reaped by the system, the pool's worker thread dies
        # asking for a new worker: the call ends all the same
        reaped = [k for k in report["server killed"] if k["how"] == "reaped by the system"]
        assert reaped and all(k["worker thread ended by"] for k in reaped)
    if method == "default":
        # 64 descriptors at most: every failing call raises its own error, and the next call works
        assert report["few descriptors"] == {"ends": ["ValueError"] * 30, "next": True}
