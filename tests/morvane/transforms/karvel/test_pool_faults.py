"""The feature transforms' process pool when its work fails, under each start method.

Each run is a fresh interpreter that sets its start method (or leaves the default),
or lowers its descriptor limit: a worker that ends during a call (by exit, by a
signal, by a crash, while loading the transform) fails the call with an error that
names the transform and the end, and leaves no process and no descriptor behind; a
failed call closes what it opened with the collector off; a fork server that stopped
serving is replaced; the workers' warnings and numpy's error state reach the caller
as the sequential path's do.
"""
import json
import multiprocessing
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors and processes are read in /proc")

SCRIPT = textwrap.dedent('''
    import ctypes, gc, json, multiprocessing, os, resource, signal, socket, sys, threading, time, warnings
    import multiprocessing.forkserver as forkserver
    import multiprocessing.resource_tracker as resource_tracker
    import numpy as np

    from fenrix_libs.morvane.transforms.karvel import UX1, UX2

    BUSY = os.path.abspath("busy.pid")
    X = np.array([[1.0, 2.0, 0.0], [4.0, 5.0, 6.0], [7.0, 0.0, 9.0], [1.5, 2.5, 3.5]])
    NAMES, DTYPES = ["a", "b", "c"], ["float64"] * 3
    # 12 columns: a pool of 2 takes their candidates in chunks of several
    WIDE = np.column_stack([X, 3.0 + np.arange(36.0).reshape(4, 9)])
    WIDE_NAMES = NAMES + [f"w{i}" for i in range(9)]


    class TGraph:
        def __init__(self, multiprocessing):
            self.max_feature_generate_one_node = None
            self.multiprocessing = multiprocessing


    # column functions: b is the column that starts with 2.0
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
            ctypes.string_at(0)
        return col


    def busy(col):
        """Tells its pid, then works until its pool is stopped."""
        with open(BUSY + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.replace(BUSY + ".part", BUSY)
        time.sleep(600)
        return col


    def raises(col):
        raise ValueError("no column here")


    class NoPickle(np.ndarray):
        def __reduce__(self):
            raise TypeError("this result does not pickle")


    STARTED = os.path.abspath("started")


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
                if os.path.exists(STARTED):
                    os.remove(STARTED)
                    break
                time.sleep(0.001)

            def hook(frame, event, arg):
                if event == "call" and frame.f_code.co_name == "_recv" and frame.f_locals.get("size") != 4:
                    os.kill(os.getpid(), signal.SIGSTOP)

            sys.setprofile(hook)
            return col
        open(STARTED, "w").close()
        for _ in range(10000):
            if stopped_sibling():
                break
            time.sleep(0.001)
        raise ValueError("no column here")


    def unpicklable(col):
        return (col * 2).view(NoPickle)


    class ExitsOnLoad:
        def __reduce__(self):
            return (os._exit, (4,))


    class Unloadable:
        def __reduce__(self):
            return (getattr, ("text", "no_such_name"))


    class ColumnWarning(UserWarning):
        pass


    def logs_and_warns(col):
        """numpy's warnings issued at this line (log of 0 in b and c), and one of
        our own for a and b."""
        if col[0] in (1.0, 2.0):
            warnings.warn(f"column starting with {col[0]}", ColumnWarning)
        return np.log(col)


    def ux1(fun, pool, cols=slice(None), data=X, names=NAMES):
        return UX1(fun, None, ["numeric"], tgraph=TGraph(pool)).fit(data[:, cols], None, names[cols],
                                                                    ["float64"] * len(names[cols]))


    def fds():
        return len(os.listdir("/proc/self/fd"))


    def leftovers():
        """The processes this interpreter started that remain, other than its fork
        server and resource tracker (which serve every call)."""
        children = {}
        for pid, _, ppid in processes():
            children.setdefault(ppid, []).append(pid)
        found, todo = set(), [os.getpid()]
        while todo:
            for c in children.get(todo.pop(), []):
                found.add(c)
                todo.append(c)
        return sorted(found - {forkserver._forkserver._forkserver_pid, resource_tracker._resource_tracker._pid})


    def outcome(call):
        try:
            call()
            return ["returned"]
        except Exception as e:
            return [type(e).__name__, str(e)]


    def kill_idle_worker():
        """Once the busy worker has told its pid, SIGKILL the pool's other worker
        while it waits for a task (holding the task queue's read lock)."""
        while not os.path.exists(BUSY):
            time.sleep(0.01)
        busy_pid = int(open(BUSY).read())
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


    def death(case):
        if os.path.exists(BUSY):
            os.remove(BUSY)  # a busy worker of an earlier run
        ux1(np.sqrt, True).transform(X, n_jobs=2)  # the fork server and resource tracker start here
        t = {"exit": lambda: ux1(exits, True), "SIGKILL": lambda: ux1(killed, True),
             "crash": lambda: ux1(crashes, True), "idle worker SIGKILL": lambda: ux1(busy, True, slice(0, 1)),
             "exit while loading": lambda: ux1(np.sqrt, True)}[case]()
        if case == "exit while loading":
            t.extra = ExitsOnLoad()
        before = fds()
        killer = threading.Thread(target=kill_idle_worker)
        if case == "idle worker SIGKILL":
            killer.start()
        report = {"outcome": outcome(lambda: t.transform(X[:, :1] if case == "idle worker SIGKILL" else X, n_jobs=2))}
        if killer.ident is not None:
            killer.join()  # it reads /proc: its descriptors are not the call's
        report["leftovers"], report["fds"] = leftovers(), [before, fds()]
        # the next call of the process works
        report["next"] = bool(np.array_equal(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X)))
        return report


    def failures():
        """Each failing call three times, the collector off: the descriptors before and after."""
        ux1(np.sqrt, True).transform(X, n_jobs=2)
        lambda_t = ux1(np.sqrt, True)
        lambda_t.fun = lambda c: c
        unloadable = ux1(np.sqrt, True)
        unloadable.extra = Unloadable()
        cases = {"raises": ux1(raises, True), "result does not pickle": ux1(unpicklable, True),
                 "transform does not pickle": lambda_t, "transform does not load": unloadable,
                 "worker exits": ux1(exits, True), "a worker stopped reading a task": ux1(stops_reading_a_task, True)}
        gc.disable()
        report = {}
        for name, t in cases.items():
            before = fds()
            ends = [outcome(lambda: t.transform(X, n_jobs=2))[0] for _ in range(3)]
            report[name] = {"ends": ends, "fds": [before, fds()], "leftovers": leftovers()}
        return report


    def few_descriptors():
        """64 descriptors at most, no start method set, the collector off."""
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        gc.disable()
        t = ux1(raises, True)
        ends = [outcome(lambda: t.transform(X, n_jobs=2))[0] for _ in range(30)]
        good = ux1(np.sqrt, True).transform(X, n_jobs=2)
        return {"ends": ends, "next": bool(np.array_equal(good, ux1(np.sqrt, False).transform(X)))}


    def server():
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
        divide = lambda pool: UX2(np.true_divide, "divide", ["numeric"], None, ["numeric"], None,
                                  tgraph=TGraph(pool)).fit(WIDE, None, WIDE_NAMES, ["float64"] * 12)
        settings = [("filter", f) for f in ("always", "default", "once", "error", "ignore")]
        settings += [("errstate", m) for m in ("divide raises", "ignore", "call", "log")]
        settings += [("errstate with a callback", m) for m in ("call", "log", "print")]
        report = {}
        for name, make in [("UX2 divide", divide), ("UX1 own function", lambda pool: ux1(logs_and_warns, pool, data=WIDE, names=WIDE_NAMES))]:
            seq, pool = make(False), make(True)
            for setting in settings:
                key = f"{name}, {setting[0]} {setting[1]}"
                report[key] = [seen_by_caller(seq, setting, WIDE), seen_by_caller(pool, setting, WIDE)]
        return report


    if __name__ == "__main__":
        method, what = sys.argv[1], sys.argv[2]
        if method != "default":
            multiprocessing.set_start_method(method, force=True)
        if what == "death":
            report = death(sys.argv[3])
        else:
            report = {"failures": failures, "few descriptors": few_descriptors, "server": server,
                      "reports": reports}[what]()
        print(json.dumps(report))
''')

METHODS = multiprocessing.get_all_start_methods()
ALL_METHODS = ["fork", "forkserver", "spawn", "default"]
UNDER_SANITIZERS = "ASAN_OPTIONS" in os.environ


def run(tmp_path, *argv, env_extra=None):
    method = argv[0]
    if method != "default" and method not in METHODS:
        pytest.skip(f"{method} is not offered here")
    script = tmp_path / "pool_faults.py"
    script.write_text(SCRIPT)
    # the package this run imports, wherever the child's working directory is
    env = dict(os.environ, **(env_extra or {}))
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = subprocess.run([sys.executable, str(script), *argv], capture_output=True, text=True, timeout=300,
                         env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


DEATHS = [
    # case, the transform's name, how the worker ends as the error names it
    ("exit", "exits", "ended with exit code 3"),
    ("SIGKILL", "killed", "was killed by SIGKILL"),
    ("crash", "crashes", "was killed by SIGSEGV"),
    ("idle worker SIGKILL", "busy", "was killed by SIGKILL"),
    ("exit while loading", "sqrt", "ended with exit code 4"),
]


@pytest.mark.parametrize("case, name, end", DEATHS, ids=[d[0] for d in DEATHS])
@pytest.mark.parametrize("method", ALL_METHODS)
def test_a_worker_that_ends_fails_the_call_and_leaves_nothing(tmp_path, method, case, name, end):
    env = None
    if case == "crash" and UNDER_SANITIZERS:
        # The sanitizer would catch the deliberate crash in the worker and write it to
        # the run's report files, which fail the run: the worker dies of SIGSEGV itself.
        env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":handle_segv=0"}
    report = run(tmp_path, method, "death", case, env_extra=env)
    if case == "exit while loading" and method == "fork":
        # forked workers inherit the transform: nothing is loaded
        assert report["outcome"] == ["returned"]
    else:
        kind, text = report["outcome"]
        assert kind == "RuntimeError", report
        shown = "forkserver" if method == "default" else method
        assert text.startswith(f"UX1 '{name}': a worker of its process pool (start method '{shown}', pid ")
        assert f") {end} during the call;" in text
    assert report["leftovers"] == [], report
    before, after = report["fds"]
    assert after == before, report
    assert report["next"], report


@pytest.mark.parametrize("method", ALL_METHODS)
def test_failed_calls_release_what_they_opened(tmp_path, method):
    report = run(tmp_path, method, "failures")
    pickled = method != "fork"  # under fork the workers inherit the transform
    ends = {"raises": "ValueError", "result does not pickle": "MaybeEncodingError",
            "transform does not pickle": "PicklingError" if pickled else "returned",
            "transform does not load": "RuntimeError" if pickled else "returned", "worker exits": "RuntimeError",
            "a worker stopped reading a task": "ValueError"}
    for case, end in ends.items():
        assert report[case]["ends"] == [end] * 3, (case, report[case])
        before, after = report[case]["fds"]
        assert after == before, (case, report[case])
        assert report[case]["leftovers"] == [], (case, report[case])


def test_failing_calls_under_a_low_descriptor_limit(tmp_path):
    report = run(tmp_path, "default", "few descriptors")
    assert report["ends"] == ["ValueError"] * 30
    assert report["next"]


@pytest.mark.parametrize("method", ["forkserver", "default"])
def test_a_fork_server_that_stopped_serving_is_replaced(tmp_path, method):
    if "forkserver" not in METHODS:
        pytest.skip("no fork server here")
    if method == "default" and METHODS[0] not in ("fork", "forkserver"):
        pytest.skip("the default start method here is not forkserver")
    report = run(tmp_path, method, "server")
    assert report["refused while alive"]  # what made every later call fail
    assert report["outcome"] == ["returned"]
    assert report["new server"] and report["old server gone"]
    assert report["leftovers"] == []


@pytest.mark.parametrize("method", ALL_METHODS)
def test_warnings_and_error_state_reach_the_caller_as_without_a_pool(tmp_path, method):
    report = run(tmp_path, method, "reports")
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
    assert all(w[2].endswith("pool_faults.py") for w in own)
    # b fails after its own warning and a's, which share its chunk in the pool
    assert report["UX1 own function, errstate divide raises"][0] == {
        "outcome": ["FloatingPointError", "divide by zero encountered in log"], "errcall": [], "printed": "",
        "warnings": own[:2]}
    assert report["UX1 own function, errstate with a callback call"][0]["errcall"] == [["call", "divide by zero", 1]] * 2
    assert report["UX1 own function, errstate call"][0]["outcome"][0] == "NameError"
