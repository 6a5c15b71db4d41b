"""Jobs of test_pool_interrupts.py: an interrupt at each point of a pool call.

A point is a Python call that the transform's native code makes itself (its
frame's caller is the transform's own frame): an interrupt raised there
(`KeyboardInterrupt` at the call, before any of its lines runs) is what Ctrl-C
does when it lands in that call's Python code, and what a `MemoryError` does
there. Each point is tried in turn, every `step`-th of a call's in one process
(pool_jobs.py runs the job in a fork of a warm interpreter): the call raises
the interrupt (or, where Python ignores it, at a finalizer or a weakref
callback, ends as it would have), leaves no process and no descriptor of its
pool, and the next call gives the sequential columns. `sigint` sends real
SIGINTs at random moments of many calls; `terminal` sends them to the job's
own process group, as a terminal's Ctrl-C does. `finishing` tries the points of
a call that finishes a pool stopped by force, an interrupt or a MemoryError at
each.
"""
import faulthandler
import multiprocessing.forkserver as forkserver
import multiprocessing.resource_tracker as resource_tracker
import os
import random
import signal
import sys
import threading
import time
import traceback

import numpy as np

from .pool_errors import pool_threads, stopped_by_force
from .pool_jobs import BUSY, X, clear_busy, exits, fds, leftovers, run, same, strays, ux1, workers

# the wait for results repeats these calls each round; rounds after the first
# timed-out one are not numbered (a spawned worker takes a second to start)
WAIT_CALLS = {"IMapIterator.next", "BaseProcess.sentinel", "wait"}
# where Python ignores an error raised in the called code, and the call goes on
IGNORED_AT = ("__del__", "_remove", "remove", "Finalize.__call__")


class Points:
    """A profile function that numbers the Python calls a transform's native
    code makes itself and raises `error` (KeyboardInterrupt) at the `target`-th
    (none at 0). With `start`, calls are numbered from the first call of that
    name on."""

    def __init__(self, caller, target, start=None, error=KeyboardInterrupt):
        self.caller, self.target, self.start, self.error = caller, target, start, error
        self.names, self.transform = [], None
        self.timeouts, self.waiting = 0, False

    def own(self, frame):
        """Whether the frame's caller is the transform's own frame: the first
        frame the job's caller frame called (scikit-learn's output wrapper), or
        the job's frame itself where the native method was called directly."""
        parent = frame.f_back
        if parent is None:
            return False
        if self.transform is None and parent is self.caller:
            self.transform = frame if frame.f_code.co_name == "wrapped" else self.caller
        return parent is self.transform and frame is not self.transform

    def __call__(self, frame, event, arg):
        if event not in ("call", "return") or not self.own(frame):
            return
        name = frame.f_code.co_qualname
        if event == "return":
            if name == "IMapIterator.next":
                self.waiting = arg is None  # it timed out (returned nothing)
                self.timeouts += self.waiting
            return
        if self.start and not self.names and name != self.start:
            return
        if name in WAIT_CALLS and self.waiting and self.timeouts > 1:
            return
        self.waiting = self.waiting and name in WAIT_CALLS
        self.names.append(name)
        if len(self.names) == self.target:
            sys.setprofile(None)
            raise self.error(f"point {self.target}")


def attempt(t, data, target, start, n_jobs, error=KeyboardInterrupt):
    """One call with `error` raised at its `target`-th point: (outcome, names of the points met)."""
    points = Points(sys._getframe(), target, start, error)
    sys.setprofile(points)
    try:
        try:
            got = t.transform(data, n_jobs=n_jobs)
        finally:
            sys.setprofile(None)
        return ["returned", same(got, ux1(np.sqrt, False).transform(data))], points.names
    except BaseException as e:  # noqa: B036 - the interrupt is the point
        return [type(e).__name__, str(e)], points.names


def kills_its_server_and_waits(col):
    """b's candidate SIGKILLs its fork server; both candidates then work until
    their pool is stopped (run under forkserver only)."""
    BUSY.mkdir(exist_ok=True)
    (BUSY / str(os.getpid())).touch()
    if col[0] == 2.0:
        os.kill(os.getppid(), signal.SIGKILL)
    time.sleep(600)
    return col


# scenario: the transform, and the first point numbered (the call's cleanup, where a fault ended its work)
SCENARIOS = {
    "plain": (lambda: ux1(np.sqrt, True), None),
    "worker ends": (lambda: ux1(exits, True), "Thread.is_alive"),
    "server ends": (lambda: ux1(kills_its_server_and_waits, True, slice(0, 2)), "Thread.is_alive"),
}


def points(method, scenario, first, step):
    """Every `step`-th of the points tried of a call of `scenario`, from the
    `first`-th on, to four past the call's last, in turn, each in a call of its
    own. Where each call costs a second (a spawned worker's start, a new fork
    server after the last one ended), the points where Python ignores the
    interrupt are left to the other calls (they are the same finalizers), as is
    the second of two points of one name in a row (the same step for another
    worker or queue); under spawn the next call is the next point's."""
    make, start = SCENARIOS[scenario]
    data = X[:, :2] if scenario == "server ends" else X
    n_jobs = workers(method)
    ux1(np.sqrt, True).transform(X, n_jobs=n_jobs)  # its fork server and resource tracker start here
    clear_busy()
    natural, names = attempt(make(), data, 0, start, n_jobs)
    if scenario == "server ends":
        ux1(np.sqrt, True).transform(X, n_jobs=n_jobs)  # as after each point: a fork server runs
    report = {"natural": natural, "points": []}
    # a call that waits a round less for its results than the first one met
    # its last points a few numbers later
    thin = method == "spawn" or scenario == "server ends"
    tried = [target for target in range(1, len(names) + 5) if not (thin and target <= len(names) and (
        names[target - 1].endswith(IGNORED_AT) or target > 1 and names[target - 1] == names[target - 2]))]
    # every step-th of those tried, not of all: the ones left out may fall every other point
    for target in tried[int(first) - 1::int(step)]:
        faulthandler.dump_traceback_later(120, exit=True)  # a call that hangs shows where
        clear_busy()
        before = fds()
        started = time.monotonic()
        out, met = attempt(make(), data, target, start, n_jobs)
        seconds = time.monotonic() - started
        # what outlives the call: its workers (also those the server's end left
        # running), or any other process of the job
        left = sorted(set(leftovers() + strays()))
        good = None if method == "spawn" else same(ux1(np.sqrt, True).transform(X, n_jobs=n_jobs),
                                                    ux1(np.sqrt, False).transform(X))
        after = fds()
        if good is None and after != before:
            # a call whose end's waits the interrupt cut (a loaded machine) stops its
            # pool by force and leaves its pipes' numbers to the next call, which
            # finishes what it left before anything else
            good = same(ux1(np.sqrt, True).transform(X, n_jobs=n_jobs), ux1(np.sqrt, False).transform(X))
            after = fds()
        report["points"].append({
            "point": target, "name": met[target - 1] if target <= len(met) else None, "outcome": out,
            "seconds": seconds, "left": left, "fds": [before, after], "next": good})
    faulthandler.cancel_dump_traceback_later()
    report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=n_jobs), ux1(np.sqrt, False).transform(X))
    return report


def sigint(method):
    """Real SIGINTs at random moments of many calls (fewer under spawn, whose
    calls take a second), a third of them with a worker that ends: each call
    raises KeyboardInterrupt or ends as it would have; nothing of a pool is
    left, the descriptors are as they were, and the next call gives the
    sequential columns."""
    calls = 20 if method == "spawn" else 60
    n_jobs = workers(method)
    ux1(np.sqrt, True).transform(X, n_jobs=n_jobs)
    inside = threading.Event()

    def handler(signum, frame):
        if inside.is_set():  # the interrupt is the call's, never the job's own bookkeeping
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    rng = random.Random(os.getpid())
    # how long a call takes here: the moments are drawn over it
    started = time.monotonic()
    ux1(np.sqrt, True).transform(X, n_jobs=n_jobs)
    span = max(time.monotonic() - started, 0.01) * 1.5
    before = fds()
    ends = {}
    for i in range(calls):
        t = ux1(exits, True) if i % 3 == 2 else ux1(np.sqrt, True)
        sender = threading.Timer(rng.uniform(0, span), os.kill, (os.getpid(), signal.SIGINT))
        inside.set()
        try:
            sender.start()
            got = t.transform(X, n_jobs=n_jobs)
            end = "returned" if same(got, ux1(np.sqrt, False).transform(X)) else "wrong columns"
        except KeyboardInterrupt:
            end = "KeyboardInterrupt"
        except RuntimeError as e:
            end = "RuntimeError" if ") ended with exit code 3 during the call;" in str(e) else repr(e)
        finally:
            inside.clear()
        sender.cancel()
        sender.join()
        ends[end] = ends.get(end, 0) + 1
    signal.signal(signal.SIGINT, signal.default_int_handler)
    left = leftovers() + strays()
    good = same(ux1(np.sqrt, True).transform(X, n_jobs=n_jobs), ux1(np.sqrt, False).transform(X))
    return {"ends": ends, "left": left, "fds": [before, fds()], "next": good}


def works_a_while(col):
    time.sleep(0.15)
    return col + 1.0


def in_group():
    """The processes of this job's process group that run, other than this one,
    its fork server and resource tracker (which serve every call)."""
    keep = {os.getpid(), forkserver._forkserver._forkserver_pid, resource_tracker._resource_tracker._pid}
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state, _, group = f.read().rsplit(")", 1)[1].split()[:3]
        except (OSError, ValueError):
            continue  # a process that ended meanwhile
        if int(group) == os.getpgrp() and state not in ("Z", "X") and int(pid) not in keep:
            found.append(int(pid))
    return found


def worker_chained(e):
    """Whether an error about a worker's end is chained to e."""
    seen = e.__context__ or e.__cause__
    while seen is not None:
        if isinstance(seen, RuntimeError) and "a worker of its process pool" in str(seen):
            return True
        seen = seen.__context__ or seen.__cause__
    return False


def terminal(method):
    """A terminal's Ctrl-C: SIGINT to the job's own process group (the caller,
    its fork server, the pool's workers) a moment into a call of columns that
    take a while, while its workers start or while they work; the signal always
    lands before the call can end. Under Python's own handler the call raises
    one KeyboardInterrupt (or, where the signal came as the call ended, the
    caller meets it just after); under a handler that sets a flag it gives its
    columns. What the workers, and a fork server started meanwhile, write goes
    to a file in place of the job's standard error."""
    os.setsid()  # a process group of its own: the signal never reaches the test's
    assert os.getpgrp() == os.getpid()
    written = os.open("workers-stderr.txt", os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    stderr = os.dup(2)
    os.dup2(written, 2)
    flagged = []
    handlers = {"python": signal.default_int_handler, "flag": lambda signum, frame: flagged.append(signum)}
    # (handler, when): at the call's start (the workers, under forkserver the
    # first call's server, start), or a little later (they work)
    calls = [("python", 0.0), ("flag", 0.0)]
    if method != "spawn":  # a spawned worker starts for a second: its starts are the calls above
        calls += [("python", 0.05), ("flag", 0.05)]
    rng = random.Random(os.getpid())
    n_jobs = workers(method)
    t = ux1(works_a_while, True, slice(0, 2))  # a column a worker
    expected = np.column_stack([X, X[:, :2] + 1.0])
    ends, left = [], []
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    for handler, when in calls:
        signal.signal(signal.SIGINT, handlers[handler])
        sender = threading.Timer(when + rng.uniform(0, 0.04), os.killpg, (os.getpgrp(), signal.SIGINT))
        try:
            try:
                sender.start()
                got = t.transform(X, n_jobs=n_jobs)
                end = "returned" if same(got, expected) else "wrong columns"
            except KeyboardInterrupt as e:
                end = "KeyboardInterrupt" + (" with a worker's end chained" if worker_chained(e) else "")
            except Exception as e:
                end = f"{type(e).__name__}: {e}"[:300]
            finally:
                sender.join()
        except KeyboardInterrupt:
            end = "late"  # the signal came as the call ended
        if signal.getsignal(signal.SIGINT) is not handlers[handler] or \
                signal.pthread_sigmask(signal.SIG_BLOCK, []) != mask:
            end += ", the caller's handler or mask changed"
        ends.append([handler, end])
        left += in_group()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    os.dup2(stderr, 2)
    os.lseek(written, 0, os.SEEK_SET)
    text = os.read(written, 1 << 16).decode(errors="replace")
    return {"ends": ends, "flagged": len(flagged), "left": left, "stderr": text}


# what finishing a stopped pool calls of its workers: their records made, their
# ends taken and their process objects closed
FINISHING = ("BaseProcess.ident", "BaseProcess.join", "BaseProcess.exitcode", "BaseProcess.close")


def file_of(fd):
    """The file a descriptor names (device, inode), or None where it is closed."""
    try:
        st = os.fstat(fd)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def finishing(method):
    """A pool stopped by force (its result thread outlived the end that Ctrl-C
    cut), its thread since ended, and the call that finishes it with an error
    raised at each point of the finishing in turn, a KeyboardInterrupt and a
    MemoryError by turns, and at the first point past it, each with a pool of
    its own stopped: that call raises the error, the next gives the sequential
    columns, and nothing of the pool is left. The stopped pool's descriptors
    are closed once: files opened on their numbers after the call stay open
    through the next."""
    def one(target):
        before = fds()
        stopped_by_force("_handle_results", True)
        error = (KeyboardInterrupt, MemoryError)[(target - 1) % 2]
        out, met = attempt(ux1(np.sqrt, True), X, target, FINISHING[0], 2, error)
        # the lowest numbers free, the stopped pool's among them
        probes = [os.open(f"probe-{i}", os.O_CREAT | os.O_WRONLY) for i in range(12)]
        opened = [file_of(fd) for fd in probes]
        try:
            good = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
        except Exception as e:
            good = f"{type(e).__name__}: {e}"
        kept = [file_of(fd) for fd in probes] == opened
        for fd in probes:
            if file_of(fd) in opened:
                os.close(fd)
        return {"point": target, "name": met[target - 1] if target <= len(met) else None, "error": error.__name__,
                "outcome": out, "next": good, "kept": kept, "left": leftovers(),
                "threads": [t.name for t in pool_threads()], "fds": [before, fds()]}

    # a call that hangs shows where (armed once: its watch thread is not
    # started and ended anew just before each stop forks its workers)
    faulthandler.dump_traceback_later(240, exit=True)
    tried = [one(1)]
    while tried[-1]["name"] is not None and tried[-1]["name"].startswith(FINISHING) and len(tried) < 20:
        tried.append(one(len(tried) + 1))
    faulthandler.cancel_dump_traceback_later()
    return {"points": tried}


JOBS = {"points": points, "sigint": sigint, "terminal": terminal, "finishing": finishing}


def main(job, method, *args):
    try:
        return run(JOBS, job, method, *args)
    except Exception:
        traceback.print_exc()
        return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
