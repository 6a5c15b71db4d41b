"""An interrupt at any point of a pool call, under each start method.

Each point is a Python call the pool's native code makes itself, where an
interrupt (or a MemoryError) may land; each is tried in turn, a call's points
shared out among a few processes, each trying every so many
(pool_interrupts.py): the call ends with the interrupt, never a crash or a
hang, and leaves no worker, no fork server's orphan and no descriptor; the next
call gives the sequential columns. A call whose worker ended, and one whose fork
server ended, are tried at each point of what they do once the work has
stopped, and so is the call that finishes a pool stopped by force. Real SIGINTs
at random moments of many calls end the same way. A terminal's Ctrl-C, which
reaches the pool's processes too, does what it does without a pool: the
caller's handler decides.
"""
import os

import pytest

from .pool_interrupts import IGNORED_AT

INTERRUPTS = "tests.morvane.transforms.karvel.pool_interrupts"
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors and processes are read in /proc")

# how a call of each case ends where nothing interrupts it
NATURAL = {
    "plain": lambda out: out == ["returned", True],
    "worker ends": lambda out: out[0] == "RuntimeError" and "a worker of its process pool" in out[1],
    "server ends": lambda out: out[0] == "RuntimeError" and "the fork server of its process pool" in out[1],
}


# each case's points in as many processes, each trying every so many of them in
# turn (a spawned worker's start, a fork server's, costs a second a point); a
# case whose call is interrupted at few more than 15 points stays in one
PARTS = [("fork", "plain", 2), ("fork", "worker ends", 1),
         ("forkserver", "plain", 3), ("forkserver", "worker ends", 3), ("forkserver", "server ends", 1),
         ("spawn", "plain", 3), ("spawn", "worker ends", 1)]


@pytest.mark.parametrize("method, scenario, first, step", [
    pytest.param(method, scenario, first, parts, id=f"{method}-{scenario}-{first}of{parts}")
    for method, scenario, parts in PARTS for first in range(1, parts + 1)])
def test_an_interrupt_at_each_point_of_a_call(pool_job, method, scenario, first, step):
    report = pool_job("points", method, scenario, str(first), str(step), module=INTERRUPTS,
                      timeout=3000 if SANITIZED else 1800)
    natural = NATURAL[scenario]
    assert natural(report["natural"]), report["natural"]
    interrupted = 0
    assert report["points"]
    for p in report["points"]:
        out = p["outcome"]
        if out[0] == "KeyboardInterrupt":
            assert out[1] == f"point {p['point']}", p
            interrupted += 1
        else:
            # a point past the call's last, or one whose error Python ignores
            # (a finalizer, a weakref callback): the call ends as it would have
            assert p["name"] is None or p["name"].endswith(IGNORED_AT), p
            assert natural(out), p
        assert p["left"] == [] and p["next"] in (True, None), p
        before, after = p["fds"]
        assert after == before, p
    assert report["next"]
    # the points are the call's own: most of them interrupt it, at least 6 of
    # a call's, its share of them in each part (the waits of a call's end look
    # at the pool's threads and pipes without calls into Python: a call whose
    # fork server ended meets 8 or 9 apart from the finalizers)
    assert interrupted >= -(-6 // step), report["points"]


def test_an_error_at_each_point_of_finishing_a_stopped_pool(pool_job):
    """The finishing raises the call's error (an interrupt, a MemoryError) and
    is taken again by the call's own end: every call after it gives its
    columns, the stopped pool's descriptors are closed once (none twice: files
    opened on their numbers stay open), and none of its processes or threads
    is left."""
    points = pool_job("finishing", "fork", module=INTERRUPTS)["points"]
    # the finishing's points: its two workers' records made, their ends taken, their process objects closed
    *finishing, past = points
    assert [p["name"] for p in finishing] == [f"BaseProcess.{step}" for step in ("ident", "join", "close")
                                              for _ in range(2)], points
    for p in finishing:
        assert p["outcome"] == [p["error"], f"point {p['point']}"], p
    # past the finishing the stopped pool is dropped: an error in its finalizer is ignored
    assert past["name"].endswith(IGNORED_AT) and past["outcome"] == ["returned", True], past
    for p in points:
        assert p["next"] is True and p["kept"], p
        assert p["left"] == [] and p["threads"] == [] and p["fds"][0] == p["fds"][1], p


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_sigint_at_random_moments_of_many_calls(pool_job, method):
    report = pool_job("sigint", method, module=INTERRUPTS, timeout=3000 if SANITIZED else 1800)
    assert set(report["ends"]) <= {"returned", "KeyboardInterrupt", "RuntimeError"}, report
    assert report["ends"].get("KeyboardInterrupt", 0) > 0, report
    assert report["left"] == [] and report["next"], report
    before, after = report["fds"]
    assert after == before, report


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn", "default"])
def test_a_terminals_ctrl_c_is_the_callers_alone(pool_job, method):
    """SIGINT to the caller's whole process group while the workers (and under
    forkserver the first call's server) start, or while they work: Python's
    handler raises one KeyboardInterrupt with no worker's end chained to it, a
    handler that sets a flag lets the call give its columns, and no worker or
    fork server writes anything (multiprocessing's traceback of an interrupted
    worker) or is left running."""
    report = pool_job("terminal", method, module=INTERRUPTS, timeout=600 if SANITIZED else 120)
    for handler, end in report["ends"]:
        assert end in (("KeyboardInterrupt", "late") if handler == "python" else ("returned",)), report
    assert report["flagged"] == sum(handler == "flag" for handler, _ in report["ends"]), report
    assert report["left"] == [] and report["stderr"] == "", report
