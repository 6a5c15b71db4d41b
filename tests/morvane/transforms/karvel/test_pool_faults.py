"""The feature transforms' process pool when its work fails, under each start method.

Each start method's faults run in groups, a group's one after the other in one
process (pool_jobs.py, a fork of a warm interpreter) whose first call has
started its pool, each case leaving the pool's state as it found it: a worker
that ends during a call (by exit, by a signal, by a crash, while loading the
transform) fails the call with an error that names the transform and
the end, and leaves no process and no descriptor behind; a failed call closes
what it opened with the collector off; a fork server that stopped serving is
replaced, and one that ends during a call ends the call with no worker left; the
workers' warnings and numpy's error state reach the caller as the sequential
path's do. Spawn's road is forkserver's but for how its workers start and how
their ends are read: it meets the deaths that show those.
"""
import json
import multiprocessing
import os
import subprocess
import sys
import time

import pytest

from .conftest import POOL_JOBS, ROOT
from .pool_jobs import marked

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors and processes are read in /proc")

METHODS = multiprocessing.get_all_start_methods()
DEFAULT_IS_FORKSERVER = "forkserver" in METHODS and METHODS[0] in ("fork", "forkserver")

DEATHS = {
    # case: the transform's name, how the worker ends as the error names it
    "exit": ("exits", "ended with exit code 3"),
    "SIGKILL": ("killed", "was killed by SIGKILL"),
    "crash": ("crashes", "was killed by SIGSEGV"),
    "idle worker SIGKILL": ("busy_on_b", "was killed by SIGKILL"),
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
            # one that ended as it loaded its work is told from one that ended in it
            when = "before it had loaded its work" if case == "exit while loading" else "during the call"
            assert f") {end} {when};" in text, (case, death)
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
    ends = {"raises": "ValueError", "result does not pickle": "RuntimeError",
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


def check_server_cannot_start(report, bound):
    """Fork servers that each end as they start: a call gives up after a few
    starts with the server's error, and leaves no server behind."""
    assert report["ends"] == [server_ended_error("sqrt")] * 2, report
    assert all(s < bound for s in report["seconds"]), report
    assert report["leftovers"] == report["strays"] == [] and report["fds"][0] == report["fds"][1], report
    assert report["next"], report


# A call whose fork server ends may wait for multiprocessing's pool thread to
# start a new one (about a second; several on a loaded machine, more under the
# sanitizers), never for its work (the busy columns take ten minutes): its time
# is held to a few server starts, as the job measured one.
def server_start_bound(report):
    return 5 + 3 * report["server start"]


# where the pool's thread cannot start a server (SIGCHLD ignored)
SERVER_START_BOUND = 60 if "libasan" in os.environ.get("LD_PRELOAD", "") else 10


def server_ended_error(name):
    return ["RuntimeError", (
        f"UX1 '{name}': the fork server of its process pool (start method 'forkserver', pid N) ended during the "
        "call; the pool's workers were stopped, and the next call starts a new server.")]


def check_server_killed(killed, bound):
    """A fork server that ends during a call: the call returns the sequential
    columns or says that the server ended, within seconds, and leaves no worker
    running, not even one the server's end left to the system; the next call
    has a server that preloads the package."""
    for k in killed:
        if k["outcome"][0] == "returned":
            assert k["outcome"] == ["returned", True], k
        else:
            assert k["outcome"] == server_ended_error(k["name"]), k
        assert k["seconds"] < bound, k
        assert k["workers running"] == [] and k["leftovers"] == [] and k["strays"] == [] and k["server gone"], k
        assert k["next"] and k["new server"] and k["successor preloads"], k
        before, after = k["fds"]
        assert after == before, k
    # the busy workers' call cannot have its results: it always fails, also
    # where its workers ended with the server
    assert all(k["outcome"][0] == "RuntimeError" for k in killed if k["name"] == "busy")


def check_server_killed_between_calls(killed):
    """A fork server that ended between calls: the next call starts one that
    preloads the package, and leaves nothing behind."""
    assert [k["how"] for k in killed] == ["killed", "reaped by the system"]
    for k in killed:
        assert k["next"] and k["new server"] and k["successor preloads"] and k["old server gone"], k
        assert k["leftovers"] == [] and k["strays"] == [], k
        before, after = k["fds"]
        assert after == before, k


def check_server_killed_under_threads(killed, bound):
    """Calls from two threads when their fork server dies: each says so within
    seconds, none leaves a worker, and the next call has a preloading server."""
    for k in killed:
        assert k["hung"] == 0 and k["outcomes"] == [server_ended_error("busy")] * 2, k
        assert all(s < bound for s in k["seconds"]), k
        assert k["workers running"] == [] and k["leftovers"] == [] and k["strays"] == [], k
        assert k["next"] and k["successor preloads"], k


def check_nothing_outlives(marker):
    """Once the job has exited, none of its processes runs: its fork server and
    resource tracker end as their last client does."""
    for _ in range(600):  # half a minute at most, on a loaded machine
        if not marked(marker):
            return
        time.sleep(0.05)
    assert marked(marker) == []


# each start method's faults in groups, each group in a process of its own
FAULTS = {
    "fork": ["deaths", "failures", "reports", "signals"],
    "forkserver": ["deaths", "failures", "reports", "children", "server ends", "server killed"],
    "spawn": ["deaths"],
    "default": ["deaths", "failures", "reports", "server killed", "threads", "few descriptors"],
}


@pytest.mark.parametrize("method, group", [(m, g) for m, groups in FAULTS.items() for g in groups])
def test_pool_meets_every_fault_under_each_start_method(pool_job, method, group):
    report = pool_job("faults", method, group)
    check_nothing_outlives(report["marker"])
    if group == "deaths":
        check_deaths(report["deaths"], method)
    if group == "failures":
        check_failures(report["failures"], method)
    if group == "reports":
        check_reports(report["reports"])
    if group == "signals":
        ignored = report["SIGCHLD ignored"]
        assert ignored["columns"] == [["returned"]] * 2 and ignored["fds"][0] == ignored["fds"][1], ignored
        # the system took the worker's exit code with it: the call names none it could read
        death = ignored["death"]
        assert death["outcome"][0] == "RuntimeError" and ") ended with exit code 255 during the call;" in death["outcome"][1]
        assert death["leftovers"] == [] and death["next"] and death["fds"][0] == death["fds"][1], death
    if group in ("signals", "children"):
        assert report["worker's SIGINT"] == {"python's": [4], "python's after": True, "own": [4], "own after": True,
                                             "ignored": [2], "ignored after": True, "default": [5],
                                             "default after": True, "own process blocks it": False}
    if group == "children":
        forked = report["forked child calls"]
        assert forked == {"child": ["returned"], "server serves on": True, "next": True, "same server": True}
        # a daemon-like child: its own files on the numbers it inherited stay its own
        daemon = report["daemon child"]
        assert daemon == {"outcome": ["returned"], "own server": True, "files": [[True, True]] * 8,
                          "parent's server serves on": True}, daemon
    if group == "server ends":
        check_server_stopped_serving(report["server stopped serving"])
        check_server_cannot_start(report["server cannot start"], server_start_bound(report))
    if group == "server killed" and DEFAULT_IS_FORKSERVER:
        check_server_killed(report["server killed"], server_start_bound(report))
        if method == "default":
            check_server_killed_between_calls(report["server killed between calls"])
    if group == "threads" and DEFAULT_IS_FORKSERVER:
        check_server_killed_under_threads(report["server killed under threads"], server_start_bound(report))
        # its record changed under a start (multiprocessing closed the dead server's
        # pipe as the start sent it, EBADF before): the start is made again
        assert report["server closed under a start"] == {"outcome": ["returned", True], "new server": True,
                                                         "leftovers": [], "strays": [], "next": True}
        # a child forked while another thread's call runs: what a caller with no
        # method set has, before and after its own call, with a server of its own
        for forked in report["forked during a call"]:
            assert forked == {"method before": None, "preload before": forked["preload"], "own server": True,
                              "server is the child's": True, "method after": None,
                              "preload after": forked["preload"], "preload": ["__main__"],
                              "thread's call": True}, forked
    if group == "few descriptors":
        # 64 descriptors at most: every failing call raises its own error, and the next call works
        assert report["few descriptors"] == {"ends": ["ValueError"] * 30, "next": True}


# ---------------------------------------------------------------- no pid handed on is signalled

def private_pid_namespace():
    """The command that runs a process in a private pid namespace in which it may
    choose the pid of the next process (as root, or as the root of a user
    namespace), or None where this machine offers none."""
    for prefix in (["unshare", "--pid", "--fork", "--mount-proc"],
                   ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]):
        try:
            done = subprocess.run(prefix + ["sh", "-c", "echo 300 > /proc/sys/kernel/ns_last_pid"],
                                  capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return prefix
    return None


@pytest.mark.skipif(not DEFAULT_IS_FORKSERVER, reason="no fork server by default")
def test_the_pool_signals_no_pid_handed_on_to_another_process(tmp_path):
    prefix = private_pid_namespace()
    if prefix is None:
        pytest.skip("no private pid namespace with a choice of pids here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in sys.path if p]))
    # the job runs under a shell that is the namespace's init, as a process is under the system's
    done = subprocess.run(prefix + ["sh", "-c", '"$@" & wait $!', "sh", sys.executable, "-m", POOL_JOBS,
                                    "pid namespace", "default"],
                          capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    # between calls the pid went to a child of the caller: the next call starts a
    # new server and leaves that process alone
    between = report["between calls"]
    assert between == {"taken": True, "outcome": ["returned"], "same": True, "survives": True,
                       "successor preloads": True}
    # during a call the pid went to a worker's child: the call ends with the
    # server's error and leaves that process alone
    # (observed, not asked for: whether the worker gave the pid away before the
    # call stopped it, which eight tries do all but never)
    during = report["during a call"]
    for d in during:
        assert d["outcome"] == server_ended_error("takes_its_server_pid"), d
        assert d["seconds"] < SERVER_START_BOUND and d["workers running"] == [], d
        assert d["outcome next"] == ["returned"] and d["same next"], d
        assert d["survives"] or not d["taken"], d


def test_the_pool_where_the_system_offers_no_pidfds(pool_job):
    report = pool_job("no pidfds", "default")
    assert report["withheld"]
    # no method set: spawned workers, the caller's children
    assert report["default"] == [1]
    # fork: the caller's children, stopped while checked to be its own
    assert report["fork"] == [2]
    death = report["fork death"]
    assert death["outcome"][0] == "RuntimeError" and ") ended with exit code 3 during the call;" in death["outcome"][1]
    assert death["leftovers"] == [] and death["next"] and death["fds"][0] == death["fds"][1], death
    # forkserver: its workers could not be held, and the call says so before any work
    forkserver = report["forkserver"]
    assert forkserver["ends"] == [["RuntimeError", (
        "UX1 'sqrt': its process pool (start method 'forkserver') could not hold its worker (pid N) to stop it "
        "should the call fail (OSError: [Errno 38] Function not implemented); the pool was closed before any work "
        "began. Free some of the process's file descriptors, lower n_jobs, or choose the 'spawn' start method with "
        "multiprocessing.set_start_method.")]] * 3
    assert forkserver["leftovers"] == forkserver["strays"] == [], forkserver
    assert forkserver["fds"][0] == forkserver["fds"][1], forkserver
    # SIGCHLD ignored too: no worker's pid could be kept, and each call computes
    # the columns in the caller, starting no process
    ignored = report["SIGCHLD ignored"]
    assert ignored["calls"] == {m: [[1], True] for m in ("default", "fork", "spawn")}, ignored
    assert ignored["leftovers"] == ignored["strays"] == [] and ignored["fds"][0] == ignored["fds"][1], ignored
    assert ignored["method after"] == "spawn", ignored


# ---------------------------------------------------------------- a fork server's worker ends with it

# A process whose command line is a fork server's, as every worker a fork server
# forks has: the worker below loads its work, tells its pid, and waits; its
# "server" then ends, or was never one.
AS_SERVER = "from multiprocessing.forkserver import main; import sys; exec(sys.argv[1])"
WORKER = """
import os, pickle, time
from fenrix_libs.morvane.transforms import karvel

def load_and_wait(tell):
    karvel._pool_load(pickle.dumps((None, None)), None)
    os.write(tell, str(os.getpid()).encode())
    time.sleep(120)
    os._exit(0)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a parent's death is told by Linux alone")
def test_a_fork_server_worker_ends_with_its_server():
    """A worker forked by a fork server ends when the server does: one forked
    as the server was killed, whose pid never reached the caller, would run on
    for good. One whose server ended before it loaded its work ends at once."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in sys.path if p]))
    server_then_ends = WORKER + """
read, write = os.pipe()
if os.fork() == 0:
    load_and_wait(write)
print(os.read(read, 32).decode(), flush=True)  # the worker has loaded: the server ends
"""
    done = subprocess.run([sys.executable, "-c", AS_SERVER, server_then_ends], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    worker = int(done.stdout.split()[-1])
    for _ in range(600):
        if not os.path.exists(f"/proc/{worker}"):
            break
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{worker}")
    # its parent is no fork server (the server ended before it loaded): it ends at once
    orphan = WORKER + "load_and_wait(1)\n"
    done = subprocess.run([sys.executable, "-c", AS_SERVER, orphan], capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 255 and done.stdout == "", (done.returncode, done.stdout, done.stderr[-3000:])
