"""Jobs of the process-pool tests (test_pool_start_methods.py, test_pool_faults.py).

Each job runs in a fork of a warm interpreter (tests/warm.py), which has imported
numpy, pandas and scikit-learn once and has started no pool, fork server or
resource tracker: `main(job, method, *args)` sets the start method (or leaves
the default), runs several cases one after the other in that process (those of
the group `args` names, for the faults), and prints its report as one JSON
line. The cases share a process where none needs a fresh one: every case ends
with the pool's state as a new process has it, or says what it leaves (a new
fork server). The column functions and classes live here, at
module level, so that the workers of every start method find them by name.
"""
import ctypes
import errno
import gc
import json
import multiprocessing
import multiprocessing.forkserver as forkserver
import multiprocessing.resource_tracker as resource_tracker
import os
import pathlib
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import types
import warnings

import numpy as np

from fenrix_libs.morvane.transforms.karvel import UX1, UX2, UY1

X = np.array([[1.0, 2.0, 0.0], [4.0, 5.0, 6.0], [7.0, 0.0, 9.0], [1.5, 2.5, 3.5]])
NAMES = ["a", "b", "c"]
# 12 columns: a pool of 2 takes their candidates in chunks of several
WIDE = np.column_stack([X, 3.0 + np.arange(36.0).reshape(4, 9)])
WIDE_NAMES = NAMES + [f"w{i}" for i in range(9)]
# each new column larger than a pipe's buffer: the results come back through the call's shared file
LARGE = np.random.default_rng(0).normal(size=(20_000, 3))
LARGE[::7, 1] = 0.0


class TGraph:
    def __init__(self, multiprocessing):
        self.max_feature_generate_one_node = None
        self.multiprocessing = multiprocessing


def ux1(fun, pool, cols=slice(None), data=X, names=NAMES):
    return UX1(fun, None, ["numeric"], tgraph=TGraph(pool)).fit(data[:, cols], None, names[cols],
                                                                ["float64"] * len(names[cols]))


def outcome(call):
    try:
        call()
        return ["returned"]
    except Exception as e:
        return [type(e).__name__, str(e)]


def same(a, b):
    return bool(np.array_equal(a, b)) and a.dtype == b.dtype


def workers(method):
    """The n_jobs of calls that are many: one under spawn, where each worker is
    an interpreter that imports scikit-learn (seconds of CPU a call); a second
    worker there takes the same steps as the first, which the calls under fork
    and a fork server take with two."""
    return 1 if method == "spawn" else 2


# ---------------------------------------------------------------- processes and descriptors

def processes():
    """(pid, state, parent pid) of each process of the machine."""
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
                out.append((int(p), state, int(ppid)))
            except (OSError, IndexError, ValueError):
                continue  # a process that ended meanwhile
    return out


def runs(pid):
    """Whether the process runs (a zombie has ended)."""
    return any(p == pid and state not in ("Z", "X") for p, state, _ in processes())


def fds():
    return len(os.listdir("/proc/self/fd"))


def leftovers():
    """The processes this one started that remain, other than its fork server and
    resource tracker (which serve every call)."""
    children = {}
    for pid, _, ppid in processes():
        children.setdefault(ppid, []).append(pid)
    found, todo = set(), [os.getpid()]
    while todo:
        for c in children.get(todo.pop(), []):
            found.add(c)
            todo.append(c)
    return sorted(found - {forkserver._forkserver._forkserver_pid, resource_tracker._resource_tracker._pid})


# Set in the job's environment before its first pool: every process the job
# starts carries it, also one its fork server's end left to the system.
MARKER = "FENRIX_POOL_JOB"


def marked(marker):
    """The processes that carry the job marker `marker` and still run."""
    mark = f"{MARKER}={marker}".encode()
    found = []
    for pid, state, _ in processes():
        if state in ("Z", "X"):
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue
    return found


def strays():
    """The processes that carry this job's marker and still run, other than this
    one, its fork server and resource tracker: orphans of an ended server too."""
    keep = {os.getpid(), forkserver._forkserver._forkserver_pid, resource_tracker._resource_tracker._pid}
    return [pid for pid in marked(os.environ.get(MARKER)) if pid not in keep]


# ---------------------------------------------------------------- column functions
# b is the column that starts with 2.0

def exits(col):
    if col[0] == 2.0:
        os._exit(3)
    return col


def killed(col):
    if col[0] == 2.0:
        os.kill(os.getpid(), signal.SIGKILL)
    return col


def crashes(col):
    if col[0] == 2.0:
        # the default action: a sanitizer's handler would report the crash instead
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        ctypes.string_at(0)
    return col


BUSY = pathlib.Path("busy")  # beside the job's working directory


def busy(col):
    """Tells its pid, then works until its pool is stopped."""
    BUSY.mkdir(exist_ok=True)
    (BUSY / str(os.getpid())).touch()
    time.sleep(600)
    return col


def busy_on_b(col):
    """b's candidate is busy; a's returns, and its worker (or the one that took
    no candidate) waits for a task."""
    return busy(col) if col[0] == 2.0 else col


def busy_pids():
    return [int(p.name) for p in BUSY.iterdir()] if BUSY.exists() else []


def clear_busy():
    for p in BUSY.glob("*"):
        p.unlink()


def kills_its_server(col):
    """The fork server is the worker's parent: b's candidate ends it and returns.
    (Run in a pool of the forkserver start method only.)"""
    BUSY.mkdir(exist_ok=True)
    (BUSY / str(os.getpid())).touch()
    if col[0] == 2.0:
        os.kill(os.getppid(), signal.SIGKILL)
    return col * 2


def raises(col):
    raise ValueError("no column here")


class NoPickle(np.ndarray):
    def __reduce__(self):
        raise TypeError("this result does not pickle")


def unpicklable(col):
    return (col * 2).view(NoPickle)


class ExitsOnLoad:
    def __reduce__(self):
        return (os._exit, (4,))


class Unloadable:
    def __reduce__(self):
        return (getattr, ("text", "no_such_name"))


STARTED = pathlib.Path("started")


def stopped_sibling():
    """Whether another child of this worker's parent is stopped."""
    return any(state == "T" and ppid == os.getppid() and pid != os.getpid() for pid, state, ppid in processes())


def stops_reading_a_task(col):
    """The worker that computes a stops itself once it has read the length of its
    next task, and holds the rest of it in the pipe; b and c fail once it has.
    (a waits until the other worker has taken one of them: it cannot read
    another while the stopped one holds the read lock.)"""
    if col[0] == 1.0:
        for _ in range(10000):
            if STARTED.exists():
                STARTED.unlink()
                break
            time.sleep(0.001)

        def hook(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "_recv" and frame.f_locals.get("size") != 4:
                os.kill(os.getpid(), signal.SIGSTOP)

        sys.setprofile(hook)
        return col
    STARTED.touch()
    for _ in range(10000):
        if stopped_sibling():
            break
        time.sleep(0.001)
    raise ValueError("no column here")


class ColumnWarning(UserWarning):
    pass


def logs_and_warns(col):
    """numpy's warnings issued at this line (log of 0 in b and c), and one of
    our own for a and b."""
    if col[0] in (1.0, 2.0):
        warnings.warn(f"column starting with {col[0]}", ColumnWarning)
    return np.log(col)


def probe(col):
    """What the worker's fork server had loaded: 1 for the package's native
    module, 2 for the module the caller preloads."""
    with open(f"/proc/{os.getppid()}/maps") as f:
        package = "karvel" in f.read()
    return col * 0 + package + 2 * ("colorsys" in sys.modules)


def twice(x):
    return 2 * x


# ---------------------------------------------------------------- the columns of each start method

def transforms(tgraph, data, which):
    names, dtypes = ["a", "b", "c"], ["float64"] * 3
    out = []
    if "UX1" in which:
        out.append(UX1(np.sqrt, None, ["numeric"], tgraph=tgraph))
    if "UX2" in which:
        out.append(UX2(np.true_divide, "ratio", ["numeric"], None, ["numeric"], None, tgraph=tgraph))
    if "UY1" in which:
        from fenrix_libs.morvane.transforms.velquist import Frequency

        out.append(UY1(Frequency, "freq", ["numeric"], None, tgraph=tgraph))
    if "UY1 bins" in which:  # sparse outputs, five columns per source column
        from sklearn.preprocessing import KBinsDiscretizer

        out.append(UY1(KBinsDiscretizer, "bins", ["numeric"], None, tgraph=tgraph))
    return [t.fit(data, None, names, dtypes) for t in out]


def same_columns(data, which):
    """Per transform: the pool's columns, dtypes and new-column lists are the sequential path's."""
    report = []
    for s, p in zip(transforms(TGraph(False), data, which), transforms(TGraph(True), data, which)):
        a, b = s.transform(data), p.transform(data, n_jobs=2)
        report.append(same(a, b) and s.new_column_names_ == p.new_column_names_
                      and s.new_column_dtypes_ == p.new_column_dtypes_)
    return report


def without_shared_file(job):
    """`job` where the platform offers no memory file."""
    saved = getattr(os, "memfd_create", None)
    if saved is not None:
        del os.memfd_create
    try:
        return job()
    finally:
        if saved is not None:
            os.memfd_create = saved


def probed():
    t = UX1(probe, None, ["numeric"], tgraph=TGraph(True)).fit(X, None, NAMES, ["float64"] * 3)
    return sorted(set(t.transform(X, n_jobs=2, return_new_cols_only=True).ravel().tolist()))


def columns(method):
    report = {}
    if method in ("forkserver", "default"):
        # the call that starts the fork server: the package joins the caller's preload list for it
        if method == "forkserver":
            multiprocessing.set_forkserver_preload(["colorsys"])
        preload = forkserver._forkserver._preload_modules
        report["probe"] = probed()
        report["preload kept"] = forkserver._forkserver._preload_modules is preload
        report["preload"] = list(preload)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        if method == "spawn":
            # its road is forkserver's but for how its workers start: a small
            # result through the pipe, a large one through the shared file
            report["same"] = same_columns(X, ["UX1"]) + same_columns(LARGE, ["UX2"])
        else:
            report["same"] = (same_columns(X, ["UX1", "UX2", "UY1"])
                              + same_columns(LARGE, ["UX1", "UX2", "UY1", "UY1 bins"]))
        if method in ("fork", "default"):
            report["same without a shared file"] = without_shared_file(
                lambda: same_columns(X, ["UX1", "UX2", "UY1"]) + same_columns(LARGE, ["UX1", "UX2"]))
    report["fork warnings"] = [str(w.message) for w in seen if "fork()" in str(w.message)]
    report["method after"] = multiprocessing.get_start_method(allow_none=True)
    # a function defined here, not at module level: it does not pickle
    t = UX1(lambda c: c * 2, "twice", ["numeric"], tgraph=TGraph(True)).fit(X, None, NAMES, ["float64"] * 3)
    report["lambda"] = outcome(lambda: t.transform(X, n_jobs=2))
    report["lambda cause"] = None
    try:
        t.transform(X, n_jobs=2)
    except Exception as e:
        report["lambda cause"] = type(e.__cause__).__name__
    if method != "spawn":
        # pickles here, fails to load in a worker
        t = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph(True)).fit(X, None, NAMES, ["float64"] * 3)
        t.extra = Unloadable()
        report["unloadable"] = outcome(lambda: t.transform(X, n_jobs=2))
        report["function of python -c"] = function_of_python_c()
    return report


def function_of_python_c():
    """A column function of `python -c` (or of exec'd code): pickled by name,
    and no worker that is not forked has it."""
    main = types.ModuleType("__main__")
    saved = sys.modules["__main__"]
    sys.modules["__main__"] = main
    try:
        exec("def f(col):\n    return col * 2\n", vars(main))
        t = UX1(main.f, None, ["numeric"], tgraph=TGraph(True)).fit(X, None, NAMES, ["float64"] * 3)
        end = outcome(lambda: t.transform(X, n_jobs=2))
    finally:
        sys.modules["__main__"] = saved
    return end[:1] + [re.sub(r"pid \d+", "pid N", text) for text in end[1:]]


def running_server(method):
    """The caller's own pool starts the fork server (and fixes the process's start
    method to the platform's default: the caller sets forkserver again)."""
    preload = ["colorsys"]
    multiprocessing.set_forkserver_preload(preload)
    with multiprocessing.get_context("forkserver").Pool(1) as p:
        p.map(twice, [1])
    multiprocessing.set_start_method("forkserver", force=True)
    return {"probe": probed(), "preload kept": forkserver._forkserver._preload_modules is preload,
            "preload": list(preload)}


# ---------------------------------------------------------------- a worker that ends

def kill_idle_worker():
    """Once the busy worker has told its pid, SIGKILL the pool's other worker
    while it waits for a task (holding the task queue's read lock)."""
    while not busy_pids():
        time.sleep(0.01)
    busy_pid = busy_pids()[0]
    for idle in [p for p in leftovers() if p != busy_pid]:
        for _ in range(1000):
            try:
                with open(f"/proc/{idle}/wchan") as f:
                    if "pipe_read" in f.read():
                        break
            except OSError:
                break
            time.sleep(0.01)
        os.kill(idle, signal.SIGKILL)


def death(case, next_call):
    """One worker's end during a call: the call's outcome, what it left, and
    whether the next call gives the sequential columns."""
    clear_busy()
    t = {"exit": lambda: ux1(exits, True), "SIGKILL": lambda: ux1(killed, True),
         "crash": lambda: ux1(crashes, True), "idle worker SIGKILL": lambda: ux1(busy_on_b, True, slice(0, 2)),
         "exit while loading": lambda: ux1(np.sqrt, True)}[case]()
    if case == "exit while loading":
        t.extra = ExitsOnLoad()
    before = fds()
    killer = threading.Thread(target=kill_idle_worker)
    if case == "idle worker SIGKILL":
        killer.start()
    report = {"outcome": outcome(lambda: t.transform(X[:, :2] if case == "idle worker SIGKILL" else X, n_jobs=2))}
    if killer.ident is not None:
        killer.join()  # it reads /proc: its descriptors are not the call's
    report["leftovers"], report["fds"] = leftovers(), [before, fds()]
    if next_call:
        report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
    return report


DEATHS = ["exit", "SIGKILL", "crash", "idle worker SIGKILL", "exit while loading"]
# spawn's road is forkserver's but for how a worker starts and how its end is
# read (the caller waits for its own child): an exit code, a native crash's
# signal, and an end while the worker loads the transform
SPAWN_DEATHS = ["exit", "crash", "exit while loading"]


def deaths(method):
    if method == "spawn":
        resource_tracker.ensure_running()  # what the first pool would start
        report = {case: death(case, next_call=False) for case in SPAWN_DEATHS}
        report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
        return report
    ux1(np.sqrt, True).transform(X, n_jobs=2)  # the fork server and resource tracker start here
    return {case: death(case, next_call=True) for case in DEATHS}


# ---------------------------------------------------------------- failed calls

def failures():
    """Each failing call three times, the collector off: the descriptors before and after."""
    lambda_t = ux1(np.sqrt, True)
    lambda_t.fun = lambda c: c
    unloadable = ux1(np.sqrt, True)
    unloadable.extra = Unloadable()
    cases = {"raises": ux1(raises, True), "result does not pickle": ux1(unpicklable, True),
             "transform does not pickle": lambda_t, "transform does not load": unloadable,
             "worker exits": ux1(exits, True), "a worker stopped reading a task": ux1(stops_reading_a_task, True)}
    report = {}
    gc.disable()
    try:
        for name, t in cases.items():
            before = fds()
            ends = [outcome(lambda: t.transform(X, n_jobs=2))[0] for _ in range(3)]
            report[name] = {"ends": ends, "fds": [before, fds()], "leftovers": leftovers()}
    finally:
        gc.enable()
    return report


def few_descriptors():
    """64 descriptors at most, the collector off. Lowers the limit for good: the job's last case."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    gc.disable()
    t = ux1(raises, True)
    ends = [outcome(lambda: t.transform(X, n_jobs=2))[0] for _ in range(30)]
    good = ux1(np.sqrt, True).transform(X, n_jobs=2)
    gc.enable()
    return {"ends": ends, "next": same(good, ux1(np.sqrt, False).transform(X))}


# ---------------------------------------------------------------- the fork server

def server_stopped_serving():
    """The fork server stops serving as it did after running out of descriptors:
    its descriptor exchange meets an EOFError and its loop ends."""
    ux1(np.sqrt, True).transform(X, n_jobs=2)
    old = forkserver._forkserver._forkserver_pid
    address = forkserver._forkserver._forkserver_address
    with socket.socket(socket.AF_UNIX) as client:
        client.connect(address)  # and leaves without a word
    refused = False
    for _ in range(1000):
        try:
            with socket.socket(socket.AF_UNIX) as client:
                client.connect(address)
        except ConnectionRefusedError:
            refused = True
            break
        time.sleep(0.01)
    report = {"refused while alive": refused and os.path.exists(f"/proc/{old}")}
    report["outcome"] = outcome(lambda: ux1(np.sqrt, True).transform(X, n_jobs=2))
    report["new server"] = forkserver._forkserver._forkserver_pid not in (None, old)
    report["old server gone"] = not os.path.exists(f"/proc/{old}")
    report["leftovers"] = leftovers()
    return report


def server_killed(how):
    """The fork server ends during a call: SIGKILLed once both workers are busy
    ("busy"), with both workers at once ("with its workers"), the same with
    SIGCHLD ignored, so that the system reaps the server at once and the pool's
    worker thread cannot start a worker again ("reaped by the system"), or ended
    by a column function that then returns ("by a column")."""
    default_sigchld = signal.getsignal(signal.SIGCHLD)
    if how == "reaped by the system":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    handler_ends = []
    default_hook = threading.excepthook
    threading.excepthook = lambda args: handler_ends.append(args.exc_type.__name__)
    try:
        ux1(np.sqrt, True).transform(X, n_jobs=2)  # a server that preloads the package runs
        clear_busy()
        server = forkserver._forkserver._forkserver_pid
        before = fds()

        def kill_when_busy():
            for _ in range(6000):
                if len(busy_pids()) == 2:
                    for pid in [server] + (busy_pids() if how == "with its workers" else []):
                        os.kill(pid, signal.SIGKILL)
                    return
                time.sleep(0.005)

        if how == "by a column":
            t, data = ux1(kills_its_server, True, data=WIDE, names=WIDE_NAMES), WIDE
        else:
            t, data = ux1(busy, True, slice(0, 2)), X[:, :2]
            threading.Thread(target=kill_when_busy).start()
        start = time.monotonic()
        try:
            got = t.transform(data, n_jobs=2)
            out = ["returned", same(got, ux1(twice, False, data=WIDE, names=WIDE_NAMES).transform(WIDE))]
        except Exception as e:
            out = [type(e).__name__, str(e).replace(f"pid {server})", "pid N)")]
        seconds = time.monotonic() - start
        report = {"how": how, "name": t.name, "outcome": out, "seconds": seconds, "workers running": [p for p in busy_pids() if runs(p)],
                  "leftovers": leftovers(), "server gone": not runs(server)}
        report["strays"] = strays()
        report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
        report["new server"] = forkserver._forkserver._forkserver_pid not in (None, server)
        report["successor preloads"] = probed() == [1]
        report["fds"] = [before, fds()]  # the new server's descriptor in place of the old one's
        # observed, not asked for: whether multiprocessing's pool thread died
        # asking the dead server for a worker is a race between it and the call
        report["worker thread ended by"] = handler_ends
        return report
    finally:
        threading.excepthook = default_hook
        signal.signal(signal.SIGCHLD, default_sigchld)


def server_cannot_start():
    """Every fork server ends as it starts (a module on its preload list ends
    its process), as a server killed in turn with its successors does: each
    call gives up after a few starts and raises the server's error, leaving no
    server, living or ended; once the servers start again, so do the calls."""
    forkserver._forkserver._stop()  # the running one: the next starts with the list below
    pathlib.Path("ends_its_server.py").write_text("import os\nos._exit(7)\n")
    sys.path.insert(0, os.getcwd())
    saved = forkserver._forkserver._preload_modules
    multiprocessing.set_forkserver_preload(list(saved) + ["ends_its_server"])
    try:
        ux1(np.sqrt, True).transform(X, n_jobs=2)
    except RuntimeError:
        pass  # the resource tracker started: the descriptors are counted from here
    gc.collect()  # what the cases before left to the collector
    before = fds()
    ends, seconds = [], []
    for _ in range(2):
        started = time.monotonic()
        e = outcome(lambda: ux1(np.sqrt, True).transform(X, n_jobs=2))
        seconds.append(time.monotonic() - started)
        ends.append([e[0], re.sub(r"pid \d+", "pid N", e[-1])])
    report = {"ends": ends, "seconds": seconds, "fds": [before, fds()], "leftovers": leftovers(), "strays": strays()}
    multiprocessing.set_forkserver_preload(saved)
    report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
    return report


def server_start_seconds():
    """How long a call takes here and now that starts a new fork server (the last
    one SIGKILLed between calls): a call whose server ends may wait for one."""
    ux1(np.sqrt, True).transform(X, n_jobs=2)
    server = forkserver._forkserver._forkserver_pid
    os.kill(server, signal.SIGKILL)
    while runs(server):
        time.sleep(0.005)
    start = time.monotonic()
    ux1(np.sqrt, True).transform(X, n_jobs=2)
    return time.monotonic() - start


def server_killed_between_calls(how):
    """The fork server that a call started ends before the next call: SIGKILLed,
    and reaped by this process later or by the system at once ("reaped by the
    system": SIGCHLD ignored). The next call starts a server that preloads the
    package, and gives the sequential columns."""
    default_sigchld = signal.getsignal(signal.SIGCHLD)
    if how == "reaped by the system":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    try:
        ux1(np.sqrt, True).transform(X, n_jobs=2)
        server = forkserver._forkserver._forkserver_pid
        os.kill(server, signal.SIGKILL)
        while runs(server):
            time.sleep(0.005)
        before = fds()
        good = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
        return {"how": how, "next": good, "new server": forkserver._forkserver._forkserver_pid not in (None, server),
                "successor preloads": probed() == [1], "old server gone": not runs(server),
                "leftovers": leftovers(), "strays": strays(), "fds": [before, fds()]}
    finally:
        signal.signal(signal.SIGCHLD, default_sigchld)


def server_killed_under_threads(how, calls=2):
    """Calls from several threads at once, each with both workers busy, when the
    fork server is SIGKILLed (with SIGCHLD ignored as well): each call ends with
    the server's error, none leaves a worker, and the next call works."""
    default_sigchld = signal.getsignal(signal.SIGCHLD)
    if how == "reaped by the system":
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    default_hook = threading.excepthook
    threading.excepthook = lambda args: None  # multiprocessing's pool threads may die of the dead server
    try:
        ux1(np.sqrt, True).transform(X, n_jobs=2)
        clear_busy()
        server = forkserver._forkserver._forkserver_pid
        ends = [None] * calls

        def call(i):
            t = ux1(busy, True, slice(0, 2))
            try:
                t.transform(X[:, :2], n_jobs=2)
                ends[i] = ["returned", time.monotonic()]
            except Exception as e:
                ends[i] = [type(e).__name__, str(e).replace(f"pid {server})", "pid N)"), time.monotonic()]

        threads = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(calls)]
        for t in threads:
            t.start()
        for _ in range(12000):  # a minute at most: a call that failed early is reported below
            if len(busy_pids()) >= 2 * calls:
                break
            time.sleep(0.005)
        os.kill(server, signal.SIGKILL)
        killed = time.monotonic()
        for t in threads:
            t.join(60)
        report = {"how": how, "hung": sum(t.is_alive() for t in threads),
                  "outcomes": [e[:2] for e in ends if e], "seconds": [e[2] - killed for e in ends if e],
                  "workers running": [p for p in busy_pids() if runs(p)], "leftovers": leftovers(),
                  "strays": strays()}
        report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
        report["successor preloads"] = probed() == [1]
        return report
    finally:
        threading.excepthook = default_hook
        signal.signal(signal.SIGCHLD, default_sigchld)


def server_closed_under_a_start():
    """A call's start reads the fork server's record outside multiprocessing's
    lock, and is about to send the server's alive pipe (it waits at
    reduction.sendfds), when the server is killed and another thread of
    multiprocessing's (a pool thread starting a worker in place of one that
    ended) finds it dead and, under the lock, closes that pipe and starts a new
    server: the start is made again with the new server, and the call gives its
    columns."""
    ux1(np.sqrt, True).transform(X, n_jobs=2)
    server = forkserver._forkserver._forkserver_pid
    waiting, go_on, end = threading.Event(), threading.Event(), {}

    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "sendfds" and not waiting.is_set():
            waiting.set()
            go_on.wait(60)

    def call():
        sys.setprofile(hook)
        try:
            got = ux1(np.sqrt, True).transform(X, n_jobs=2)
            end["outcome"] = ["returned", same(got, ux1(np.sqrt, False).transform(X))]
        except Exception as e:
            end["outcome"] = [type(e).__name__, str(e)]
        finally:
            sys.setprofile(None)
    t = threading.Thread(target=call)
    t.start()
    waiting.wait(60)
    os.kill(server, signal.SIGKILL)
    while runs(server):
        time.sleep(0.001)
    forkserver._forkserver.ensure_running()
    go_on.set()
    t.join(60)
    return {"outcome": end.get("outcome"), "new server": forkserver._forkserver._forkserver_pid not in (None, server),
            "leftovers": leftovers(), "strays": strays(),
            "next": same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))}


def sigchld_ignored():
    """With SIGCHLD ignored (as daemons do), the system reaps the workers of fork
    and spawn as they end, and their exit codes with them: calls give the
    sequential columns, a worker that ends fails its call, and nothing is left."""
    default_sigchld = signal.getsignal(signal.SIGCHLD)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    try:
        before = fds()
        report = {"columns": [outcome(lambda: same(ux1(np.sqrt, True).transform(X, n_jobs=2),
                                                   ux1(np.sqrt, False).transform(X))) for _ in range(2)],
                  "fds": [before, fds()]}
        report["death"] = death("exit", next_call=True)
        return report
    finally:
        signal.signal(signal.SIGCHLD, default_sigchld)


def in_forked_child(child, meanwhile=lambda: None):
    """What child(write) returns, run in a child forked from this process (which
    it may close every other descriptor of but `write`, the pipe its report goes
    back through), or {"error": ...}; meanwhile() runs in the parent first."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork while threads run, as Python 3.12 counts them
        pid = os.fork()
    if pid == 0:
        got = {"error": "the child reported nothing"}
        try:
            got = child(write)
        except BaseException as e:  # noqa: B036 - the child reports whatever ended it
            got = {"error": repr(e)}
        finally:
            os.write(write, json.dumps(got).encode())
            os._exit(0)
    os.close(write)
    meanwhile()
    with os.fdopen(read) as f:
        got = json.loads(f.read() or "null")
    os.waitpid(pid, 0)
    return {"error": "the child reported nothing"} if got is None else got


def forked_child_calls():
    """A child forked from a process whose pool has a fork server runs a call of
    its own: the parent's server is no child of its own, and is left serving."""
    ux1(np.sqrt, True).transform(X, n_jobs=2)
    server = forkserver._forkserver._forkserver_pid
    child = in_forked_child(lambda write: outcome(lambda: same(ux1(np.sqrt, True).transform(X, n_jobs=2),
                                                               ux1(np.sqrt, False).transform(X))))
    return {"child": child, "server serves on": forkserver._forkserver._forkserver_pid == server and runs(server),
            "next": same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X)),
            "same server": forkserver._forkserver._forkserver_pid == server}


def daemon_child():
    """A child forked after a call closes every descriptor it inherited and opens
    files of its own on their numbers, as a daemon starts, then calls: every file
    stays open on its path with what the child wrote, and the call gives the
    sequential columns (from a fork server of the child's own)."""
    ux1(np.sqrt, True).transform(X, n_jobs=2)  # the parent's fork server held, its resource tracker running
    server = forkserver._forkserver._forkserver_pid

    def in_child(write):
        os.closerange(3, write)
        os.closerange(write + 1, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
        files = {}
        for i in range(8):
            path = os.path.abspath(f"daemon-{i}")
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, f"file {i}\n".encode())
            files[fd] = (path, f"file {i}\n".encode())
        got = {"outcome": outcome(lambda: same(ux1(np.sqrt, True).transform(X, n_jobs=2),
                                               ux1(np.sqrt, False).transform(X))),
               "own server": forkserver._forkserver._forkserver_pid not in (None, server), "files": []}
        for fd, (path, text) in sorted(files.items()):
            try:
                got["files"].append([os.readlink(f"/proc/self/fd/{fd}") == path, os.pread(fd, 100, 0) == text])
            except OSError as e:
                got["files"].append([type(e).__name__])
        return got

    report = in_forked_child(in_child)
    report["parent's server serves on"] = forkserver._forkserver._forkserver_pid == server and runs(server)
    return report


def waits_to_go(col):
    """Tells its pid, then waits for the job's word (a file) to return."""
    BUSY.mkdir(exist_ok=True)
    (BUSY / str(os.getpid())).touch()
    for _ in range(60000):
        if pathlib.Path("go").exists():
            break
        time.sleep(0.001)
    return col


def server_pid(col):
    """The pid of the fork server that started this worker."""
    return col * 0 + os.getppid()


def forked_during_a_call(when):
    """No start method set, a call of another thread runs (its workers busy, or
    its fork server starting), and the main thread forks: the child finds no
    method set and the preload list the parent had before its call, its call
    starts a fork server of its own (the child's child), and after it the child
    has no method set and that list again. The thread's call gives its columns."""
    pathlib.Path("go").unlink(missing_ok=True)
    clear_busy()
    preload = list(forkserver._forkserver._preload_modules)
    done = {}

    def call():
        done["same"] = same(ux1(waits_to_go, True, data=X[:, :2], names=NAMES[:2]).transform(X[:, :2], n_jobs=2),
                            X[:, :2][:, [0, 1, 0, 1]])

    caller = threading.Thread(target=call)
    caller.start()
    for _ in range(60000):
        if (len(busy_pids()) == 2 if when == "workers busy" else forkserver._forkserver._lock.locked()):
            break
        time.sleep(0.0005)

    def in_child(write):
        signal.alarm(120)  # a call that waits for a lock of the parent's thread forever ends here
        got = {"method before": multiprocessing.get_start_method(allow_none=True),
               "preload before": list(forkserver._forkserver._preload_modules)}
        servers = ux1(server_pid, True).transform(X, n_jobs=2, return_new_cols_only=True).ravel().tolist()
        got["own server"] = all(s == forkserver._forkserver._forkserver_pid for s in servers)
        with open(f"/proc/{forkserver._forkserver._forkserver_pid}/stat") as f:
            got["server is the child's"] = int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid()
        got["method after"] = multiprocessing.get_start_method(allow_none=True)
        got["preload after"] = list(forkserver._forkserver._preload_modules)
        return got

    child = in_forked_child(in_child, meanwhile=lambda: pathlib.Path("go").touch())
    caller.join(120)
    child["preload"] = preload
    child["thread's call"] = done.get("same")
    return child


def own_sigint(signum, frame):
    raise KeyboardInterrupt


def sigint_in_a_worker(col):
    """The worker's SIGINT handler: 1 Python's own, 2 ignored, 3 own_sigint, 4
    the pool's, 5 the system's default, 0 another; 10 more where it is blocked."""
    from fenrix_libs.morvane.transforms import karvel

    h = signal.getsignal(signal.SIGINT)
    code = {signal.default_int_handler: 1, signal.SIG_IGN: 2, own_sigint: 3, karvel._pool_interrupted: 4,
            signal.SIG_DFL: 5}.get(h, 0)
    return col * 0 + code + 10 * (signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, []))


def worker_sigint():
    """A worker takes SIGINT as the caller's handler has it decide: not at all
    where the caller has a handler, Python's own or one of its own (the pool's
    handler does nothing); ignored where the caller ignores it (a script's
    background job); the system's default where the caller has that. It is not
    blocked there, and the caller's handler and mask are as they were."""
    saved = signal.getsignal(signal.SIGINT)
    report = {}
    try:
        for name, handler in [("python's", signal.default_int_handler), ("own", own_sigint),
                              ("ignored", signal.SIG_IGN), ("default", signal.SIG_DFL)]:
            signal.signal(signal.SIGINT, handler)
            mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
            report[name] = sorted(set(ux1(sigint_in_a_worker, True).transform(
                X, n_jobs=2, return_new_cols_only=True).ravel().tolist()))
            report[name + " after"] = signal.getsignal(signal.SIGINT) is handler and \
                signal.pthread_sigmask(signal.SIG_BLOCK, []) == mask
    finally:
        signal.signal(signal.SIGINT, saved)
    # a process of the caller's own, from the fork server the calls started
    # (under forkserver) or forked from the caller, takes SIGINT as any does
    queue = multiprocessing.SimpleQueue()
    own = multiprocessing.Process(target=tell_sigint_blocked, args=(queue,))
    own.start()
    report["own process blocks it"] = queue.get()
    own.join()
    return report


def tell_sigint_blocked(queue):
    queue.put(signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, []))


# ---------------------------------------------------------------- no pid handed on is signalled

def take_pid(pid):
    """A process of this one's (sleep) given `pid`, free in this private pid
    namespace, or None where another process took it first."""
    # the system frees a pid a moment after its process is gone from /proc
    for _ in range(1000):
        if not os.path.exists(f"/proc/{pid}"):
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
            taker = subprocess.Popen(["sleep", "600"])
            if taker.pid == pid:
                return taker
            taker.kill()
        time.sleep(0.005)
    return None


def runs_sleep(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return runs(pid) and f.read().split(b"\0")[0].endswith(b"sleep")
    except OSError:
        return False


TAKEN = pathlib.Path("taken")


def takes_its_server_pid(col):
    """b's candidate SIGKILLs the fork server (the system reaps it: SIGCHLD is
    ignored in the caller), gives its pid to a process of its own and tells that
    pid; then it and a's candidate work until their pool is stopped."""
    BUSY.mkdir(exist_ok=True)
    (BUSY / str(os.getpid())).touch()
    if col[0] == 2.0:
        server = os.getppid()
        os.kill(server, signal.SIGKILL)
        while runs(server):
            time.sleep(0.001)
        taker = take_pid(server)
        TAKEN.write_text(str(taker.pid) if taker else "")
    time.sleep(600)
    return col


def pid_namespace(method):
    """In a private pid namespace where this process may hand a pid to a process
    of its choosing: the fork server's old pid given to another process, between
    calls (a child of this process) and during a call (a worker's child), before
    the pool could have signalled it. SIGCHLD is ignored, so that the system
    reaps the server as it ends. The pid's new process survives the calls."""
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    got = {}

    def next_call():
        got["same"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))

    next_call()
    server = forkserver._forkserver._forkserver_pid
    os.kill(server, signal.SIGKILL)
    while runs(server):
        time.sleep(0.001)
    taker = take_pid(server)
    report = {"between calls": {"taken": taker is not None, "outcome": outcome(next_call), "same": got.pop("same", None),
                                "survives": runs_sleep(server), "successor preloads": probed() == [1]}}
    # the call may stop the worker before it has given the pid away: until it has, once in eight
    report["during a call"] = []
    while len(report["during a call"]) < 8 and not any(d["taken"] for d in report["during a call"]):
        clear_busy()
        TAKEN.unlink(missing_ok=True)
        server = forkserver._forkserver._forkserver_pid
        start = time.monotonic()
        end = outcome(lambda: ux1(takes_its_server_pid, True, slice(0, 2)).transform(X[:, :2], n_jobs=2))
        seconds = time.monotonic() - start
        report["during a call"].append({
            "taken": TAKEN.exists() and TAKEN.read_text() == str(server),
            "outcome": [end[0], end[-1].replace(f"pid {server})", "pid N)")], "seconds": seconds,
            "survives": runs_sleep(server), "workers running": [p for p in busy_pids() if runs(p)],
            "outcome next": outcome(next_call), "same next": got.pop("same", None)})
    return report


# ---------------------------------------------------------------- a system without pidfds

def withhold_pidfds():
    """A seccomp filter under which pidfd_open fails with ENOSYS, as on a kernel
    older than 5.3; this process and those it starts keep it."""
    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Filter))]

    load_nr, jump_if, give = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    pidfd_open, ret_errno, ret_allow = 434, 0x00050000, 0x7FFF0000
    rules = (Filter * 4)(Filter(load_nr, 0, 0, 0), Filter(jump_if, 0, 1, pidfd_open),
                         Filter(give, 0, 0, ret_errno | errno.ENOSYS), Filter(give, 0, 0, ret_allow))
    program = Program(4, rules)
    libc = ctypes.CDLL(None, use_errno=True)
    set_no_new_privs, set_seccomp, filter_mode = 38, 22, 2
    if libc.prctl(set_no_new_privs, 1, 0, 0, 0) or libc.prctl(set_seccomp, filter_mode, ctypes.byref(program), 0, 0):
        raise OSError(ctypes.get_errno(), "seccomp")


def started_by(col):
    """How this worker was started: 1 spawn, 2 fork, 3 a fork server."""
    with open("/proc/self/cmdline", "rb") as f:
        spawned = b"multiprocessing.spawn" in f.read()
    return col * 0 + (1 if spawned else 2 if os.getppid() == int(os.environ[MARKER].split("-")[0]) else 3)


def no_pidfds(method):
    """Where the system offers no pidfds: no start method set, the pool spawns
    its workers (a fork server's could not be held); under fork the workers are
    the caller's children, stopped while checked to be; under forkserver each
    call ends at once with an error that says why, before its work, signalling
    nothing, and leaves nothing."""
    withhold_pidfds()
    report = {"withheld": not hasattr(os, "pidfd_open") or outcome(lambda: os.close(os.pidfd_open(os.getpid())))[0] == "OSError"}
    t = ux1(started_by, True)
    report["default"] = sorted(set(t.transform(X, n_jobs=2, return_new_cols_only=True).ravel().tolist()))
    multiprocessing.set_start_method("fork", force=True)
    report["fork"] = sorted(set(t.transform(X, n_jobs=2, return_new_cols_only=True).ravel().tolist()))
    report["fork death"] = death("exit", next_call=True)
    multiprocessing.set_start_method("forkserver", force=True)
    ends = [outcome(lambda: ux1(np.sqrt, True).transform(X, n_jobs=2))]
    before = fds()  # the fork server's own descriptor counted
    ends += [outcome(lambda: ux1(np.sqrt, True).transform(X, n_jobs=2)) for _ in range(2)]
    report["forkserver"] = {"ends": [[e[0], re.sub(r"pid \d+", "pid N", e[-1])] for e in ends],
                            "fds": [before, fds()], "leftovers": leftovers(), "strays": strays()}
    # SIGCHLD ignored as well, as daemons have it: the system reaps the caller's
    # children as they end, and the pool could keep no worker's pid
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    before = fds()
    ignored = {}
    for m in ("default", "fork", "spawn"):
        multiprocessing.set_start_method(None if m == "default" else m, force=True)
        got = ux1(in_caller, True).transform(X, n_jobs=2, return_new_cols_only=True)
        ignored[m] = [sorted(set(got.ravel().tolist())),
                      same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))]
    report["SIGCHLD ignored"] = {"calls": ignored, "fds": [before, fds()], "leftovers": leftovers(),
                                 "strays": strays(), "method after": multiprocessing.get_start_method(allow_none=True)}
    return report


def in_caller(col):
    """1 where the column is computed in the job's own process."""
    return col * 0 + (os.getpid() == int(os.environ[MARKER].split("-")[0]))


# ---------------------------------------------------------------- the work's reports

class ErrCall:
    """A numpy callback and log object that records what it is given."""

    def __init__(self):
        self.seen = []

    def __call__(self, errtype, status):
        self.seen.append(["call", errtype, status])

    def write(self, text):
        self.seen.append(["write", text])


def seen_by_caller(t, setting, data):
    """What one transform call shows the caller under a warnings filter or a numpy
    error state: the result or error, the warnings, what the callback was given
    and what numpy printed."""
    kind, value = setting
    errcall = ErrCall()
    state = {}
    if kind == "errstate":
        state = {"divide": "raise"} if value == "divide raises" else {"all": value}
    elif kind == "errstate with a callback":
        state = {"all": value, "call": errcall}
    with warnings.catch_warnings(record=True) as record, np.errstate(**state), open("printed", "w+") as printed:
        warnings.simplefilter(value if kind == "filter" else "always")
        # what Python 3.12 and later say of the fork start method itself, not of the work
        warnings.filterwarnings("ignore", "This process .* is multi-threaded, use of fork", DeprecationWarning)
        # what Python 3.13's resource tracker says where the collector finalizes an
        # earlier pool's lock during its own call (gh-109629), not of the work
        warnings.filterwarnings("ignore", "ResourceTracker called reentrantly", UserWarning)
        if value == "default":
            # a second call: the registry of the warnings' module holds the first call's
            outcome(lambda: t.transform(data, n_jobs=2))
        # numpy prints to the C stderr: a file in its place for the call
        saved = os.dup(2)
        os.dup2(printed.fileno(), 2)
        try:
            out = outcome(lambda: t.transform(data, n_jobs=2))
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        printed.seek(0)
        return {"outcome": out, "errcall": errcall.seen, "printed": printed.read(),
                "warnings": [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in record]}


def reports():
    gc.collect()  # the failed calls' pools, kept by their tracebacks while the collector was off
    def divide(pool):
        return UX2(np.true_divide, "divide", ["numeric"], None, ["numeric"], None,
                   tgraph=TGraph(pool)).fit(WIDE, None, WIDE_NAMES, ["float64"] * 12)

    settings = [("filter", f) for f in ("always", "default", "once", "error", "ignore")]
    settings += [("errstate", m) for m in ("divide raises", "ignore", "call", "log")]
    settings += [("errstate with a callback", m) for m in ("call", "log", "print")]
    report = {}
    for name, make in [("UX2 divide", divide),
                       ("UX1 own function", lambda pool: ux1(logs_and_warns, pool, data=WIDE, names=WIDE_NAMES))]:
        seq, pool = make(False), make(True)
        for setting in settings:
            key = f"{name}, {setting[0]} {setting[1]}"
            report[key] = [seen_by_caller(seq, setting, WIDE), seen_by_caller(pool, setting, WIDE)]
    return report


# ---------------------------------------------------------------- jobs

def faults(method, group):
    """The faults of one group under this start method, one after the other in
    one process. Every group but the deaths starts as a process is once its
    first call has returned: its fork server and resource tracker run."""
    report = {"marker": os.environ[MARKER]}
    if group == "deaths":
        report["deaths"] = deaths(method)
        return report
    ux1(np.sqrt, True).transform(X, n_jobs=2)
    if group == "failures":
        report["failures"] = failures()
    elif group == "reports":
        report["reports"] = reports()
    elif group == "signals":
        report["SIGCHLD ignored"] = sigchld_ignored()
        report["worker's SIGINT"] = worker_sigint()
    elif group == "children":
        report["worker's SIGINT"] = worker_sigint()
        report["forked child calls"] = forked_child_calls()
        report["daemon child"] = daemon_child()
    elif group == "server ends":
        report["server stopped serving"] = server_stopped_serving()
        report["server cannot start"] = server_cannot_start()
        report["server start"] = server_start_seconds()
    elif group == "server killed":
        report["server start"] = server_start_seconds()
        # The pool's worker thread starts a new server when it finds the old one
        # reaped, and dies when it cannot (the server reaped by the system, or not
        # yet a zombie): each road, and a server ended by the work itself, whose
        # call may have its results by then.
        hows = ("busy", "with its workers", "reaped by the system", "by a column") if method == "forkserver" else (
            "busy", "reaped by the system")
        report["server killed"] = [server_killed(how) for how in hows]
        if method == "default":  # the fork server of the road users take by default
            report["server killed between calls"] = [server_killed_between_calls(how)
                                                     for how in ("killed", "reaped by the system")]
    elif group == "threads":
        report["server start"] = server_start_seconds()
        report["server killed under threads"] = [server_killed_under_threads(how)
                                                 for how in ("killed", "reaped by the system")]
        report["server closed under a start"] = server_closed_under_a_start()
        if DEFAULT_IS_FORKSERVER:
            # first with no fork server yet: the thread's call starts one meanwhile
            forkserver._forkserver._stop()
            report["forked during a call"] = [forked_during_a_call(when)
                                              for when in ("server starting", "workers busy")]
    elif group == "few descriptors":
        report["few descriptors"] = few_descriptors()
    else:
        raise ValueError(f"no group of faults {group!r}")
    return report


METHODS = multiprocessing.get_all_start_methods()
DEFAULT_IS_FORKSERVER = "forkserver" in METHODS and METHODS[0] in ("fork", "forkserver")

JOBS = {"columns": columns, "running server": running_server, "faults": faults, "pid namespace": pid_namespace,
        "no pidfds": no_pidfds}


def run(jobs, job, method, *args):
    """Runs `job` of `jobs` under `method` ("default": none set), its processes
    marked, and prints its report."""
    os.environ[MARKER] = f"{os.getpid()}-{time.time_ns()}"
    if method != "default":
        multiprocessing.set_start_method(method, force=True)
    print(json.dumps(jobs[job](method, *args)))
    return 0


def main(job, method, *args):
    return run(JOBS, job, method, *args)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
