"""Jobs of test_pool_users.py: the process pool as a user's script and column
functions meet it.

Run as pool_jobs.py's jobs are (a fork of a warm interpreter, the start method
set or left unset): `main(job, method)` prints one JSON report. The job "users"
runs its cases one after the other in one process, its first calls under `-W
error` (the caller's warnings as errors and its processes started with `-W
error`, as `python -W error` gives them), so that a fork server it starts is
started so; under no method set it then runs every case again with
'forkserver' set, on the same server. The column functions live here, at
module level, so that the workers of every start method find them by name.
"""
import contextlib
import json
import multiprocessing
import os
import pathlib
import re
import runpy
import signal
import sys
import threading
import time
import types
import warnings

import numpy as np

from fenrix_libs.morvane.transforms.karvel import UX1

from .pool_jobs import MARKER, X, fds, leftovers, outcome, run, same, ux1, workers


# ---------------------------------------------------------------- the caller's warning filters

class DroppedWarning(UserWarning):
    pass


class ShownWarning(UserWarning):
    pass


class EveryCellWarning(UserWarning):
    pass


class ModuleWarning(UserWarning):
    pass


class BlamedWarning(UserWarning):
    pass


class PlacedWarning(UserWarning):
    pass


def catches(col):
    """Catches the warning of its log of zeros, where the caller's filters make it an error."""
    try:
        return np.log(col - col)
    except RuntimeWarning:
        return col * 3


def does_not_catch(col):
    return np.log(col - col)


def warns_three_ways(col):
    """A warning the caller's filters make an error (caught), one they ignore,
    and one they show once per place."""
    warnings.warn("not wanted", DroppedWarning)
    warnings.warn("shown once", ShownWarning)
    return catches(col)


def warns_per_cell(col):
    """A warning the caller's filters show always, and one they show once per module."""
    for _ in col:
        warnings.warn("every cell", EveryCellWarning)
        warnings.warn("once in the module", ModuleWarning)
    return col * 2


# the module of the frame that calls the native transform: scikit-learn's, where
# it wraps transform (set_output), else the caller's (this one's)
CALLING = getattr(UX1.transform, "__globals__", {}).get("__name__", __name__)


def blames_its_caller(col):
    """Two warnings blamed on the frame that called the function (the caller's,
    without a pool): one it catches where the caller's filters make it an error
    there, and one they make an error in another module only."""
    try:
        warnings.warn("an error where its caller is", BlamedWarning, stacklevel=2)
        caught = False
    except BlamedWarning:
        caught = True
    warnings.warn("shown where its caller is", ShownWarning, stacklevel=2)
    return col * (3 if caught else 2)


def generated(text, name):
    """A function compiled from text, as generated code is: its file names no
    module, its globals do (this one's, where the workers find it by name)."""
    exec(compile(text, "<generated>", "exec"), globals())
    return globals()[name]


placed = generated("def placed(col):\n"
                   "    for _ in col:\n"
                   "        warnings.warn('placed by its module', PlacedWarning)\n"
                   "    return col * 2\n", "placed")


@contextlib.contextmanager
def errors_by(setting):
    """The caller's filters that make warnings errors, as `setting` sets them
    (inside `seen`'s own catch_warnings, which gives the filters back)."""
    if setting == "-W error":
        # what `python -W error` gives the process: its option, which the
        # processes multiprocessing starts are given too, and its filter
        sys.warnoptions.append("error")
        warnings.simplefilter("error")
        try:
            yield
        finally:
            sys.warnoptions.remove("error")
    elif setting == "the caller's":
        warnings.simplefilter("error")
        yield
    elif setting == "catch_warnings":
        with warnings.catch_warnings(action="error"):
            yield
    elif setting == "beside a filter of a local class":
        class Local(UserWarning):  # no worker started other than by fork can load it
            pass
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", category=Local)
        yield
    elif setting == "by category":  # an error, a warning ignored, shown once per place, always, once per module
        warnings.filterwarnings("error", category=RuntimeWarning)
        warnings.filterwarnings("ignore", category=DroppedWarning)
        warnings.filterwarnings("default", category=ShownWarning)
        warnings.filterwarnings("always", category=EveryCellWarning)
        warnings.filterwarnings("module", category=ModuleWarning)
        yield
    else:  # by module: an error where the transform is called; shown where this module issues it, else ignored
        warnings.filterwarnings("ignore", category=PlacedWarning)
        warnings.filterwarnings("default", category=PlacedWarning, module=re.escape(__name__) + r"\Z")
        warnings.filterwarnings("error", category=BlamedWarning, module=re.escape(CALLING) + r"\Z")
        warnings.filterwarnings("error", category=ShownWarning, module="elsewhere")
        yield


def seen(call, setting):
    """What one call shows the caller under `setting`: its columns or error, and
    the warnings issued."""
    with warnings.catch_warnings(record=True) as record:
        with errors_by(setting):
            try:
                out = call().tolist()
            except Exception as e:
                out = [type(e).__name__, str(e)]
    return {"outcome": out, "warnings": [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in record]}


# the settings and their column functions; spawn's road differs from
# forkserver's by how its workers start, which -W error changes
SETTINGS = {"-W error": [catches, does_not_catch], "the caller's": [catches, does_not_catch, blames_its_caller],
            "catch_warnings": [catches, does_not_catch], "beside a filter of a local class": [catches],
            "by category": [warns_three_ways, warns_per_cell], "by module": [blames_its_caller, placed]}


def filters_hold(method):
    """Each setting's functions without a pool and with one."""
    report = {}
    for setting, functions in SETTINGS.items():
        if method == "spawn" and setting != "-W error":
            continue
        for f in functions:
            report[f"{setting}, {f.__name__}"] = [
                seen(lambda: ux1(f, pool).transform(X, n_jobs=workers(method)), setting) for pool in (False, True)]
    return report


# ---------------------------------------------------------------- where a warning stands, how often it shows

class LevelWarning(UserWarning):
    pass


def warns_at_its_level(col):
    """Warns with the stacklevel its column's first cell gives; -1 where the
    caller's filters make that an error there, 1 otherwise."""
    level = int(col[0])
    try:
        warnings.warn(f"at level {level}", LevelWarning, stacklevel=level)
    except LevelWarning:
        return col * 0 - 1
    return col * 0 + 1


# a module of the caller's own that has no file: a frame of its between the
# call and the frames of this one
OUTER = types.ModuleType("pool_users_outer")
exec(compile("def through(call):\n    return call()\n", "<pool users outer>", "exec"), vars(OUTER))


def depth():
    """The frames under which the caller's frame runs, its own among them."""
    frame, n = sys._getframe(1), 0
    while frame:
        frame, n = frame.f_back, n + 1
    return n


def by_level(setting, pool, method, line):
    """Each stacklevel from the column function's own frame past every frame a
    fork's worker runs under (the caller's, copied, behind multiprocessing's),
    and far past them: what the columns give and the warnings shown."""
    levels = list(range(1, 2 * depth() + 24)) + [10 ** 6]
    data = np.array([levels, levels], dtype=float)
    t = ux1(warns_at_its_level, pool, data=data, names=[f"l{level}" for level in levels])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("default")
        warnings.filterwarnings("ignore", "This process .* is multi-threaded, use of fork", DeprecationWarning)
        if setting == "by module and line":
            # an error at the outer module's frame; what stands at `line` of this module dropped
            warnings.filterwarnings("error", category=LevelWarning, module=re.escape(OUTER.__name__) + r"\Z")
            warnings.filterwarnings("ignore", category=LevelWarning, module=re.escape(__name__) + r"\Z", lineno=line)
        else:  # an error past the outermost frame, where a fork's worker has copies of this module's frames
            warnings.filterwarnings("ignore", category=LevelWarning, module=re.escape(__name__) + r"\Z")
            warnings.filterwarnings("error", category=LevelWarning, module="sys")
        out = t.transform(data, n_jobs=workers(method))[0, len(levels):].tolist()
    return {"columns": out, "warnings": [[w.category.__name__, str(w.message), w.filename, w.lineno] for w in record]}


def places(method):
    """Each setting's stacklevels without a pool and with one, called through the outer module."""
    report = {}
    for setting in ("by module and line", "past the outermost frame"):
        line = sys._getframe().f_lineno + 1
        report[setting] = [OUTER.through(lambda: by_level(setting, pool, method, line)) for pool in (False, True)]
    return report


def builds_a_frame(col):
    """A frame built column by column: pandas warns on each insert past its hundredth
    (PerformanceWarning), and enters catch_warnings on each."""
    import pandas as pd
    frame = pd.DataFrame(index=range(len(col)))
    for i in range(104):
        frame[f"c{i}"] = col
    return frame.sum(axis=1).to_numpy()


def warns_always_itself(col):
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.warn("shown every time", LevelWarning)
    return col * 2


def first_column_changes_filters(col):
    """The filters change in the first column's work alone, before its warning."""
    if col[0] == X[0, 0]:
        with warnings.catch_warnings():
            pass
    warnings.warn("once after each change", LevelWarning)
    return col * 2


def counts(method):
    """How many warnings one call (pandas') or two show, without a pool and with one."""
    report = {}
    for f, calls in ((builds_a_frame, 1), (warns_always_itself, 2), (first_column_changes_filters, 2)):
        report[f.__name__] = []
        for pool in (False, True):
            t = ux1(f, pool)
            with warnings.catch_warnings(record=True) as record:
                warnings.simplefilter("default")
                warnings.filterwarnings("ignore", "This process .* is multi-threaded, use of fork", DeprecationWarning)
                for _ in range(calls):
                    t.transform(X, n_jobs=workers(method))
            report[f.__name__].append([[w.category.__name__, w.filename, w.lineno] for w in record])
    return report


# ---------------------------------------------------------------- as many workers as candidates

def workers_started(call):
    """How many processes multiprocessing starts during `call` in this thread."""
    started = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "start" and \
                frame.f_code.co_filename.endswith(os.path.join("multiprocessing", "process.py")):
            started.append(frame.f_code)
    sys.setprofile(profile)
    try:
        out = call()
    finally:
        sys.setprofile(None)
    return len(started), out


def per_candidate():
    """n_jobs above, at and below the number of candidates (3), None (the
    processor count), and the counts numpy and Python's bool give, as the pool
    takes them: the workers started, and the columns (or the error)."""
    report = {}
    for name, n_jobs in [("16", 16), ("3", 3), ("2", 2), ("None", None), ("np.int64(16)", np.int64(16)),
                         ("True", True), ("np.True_", np.True_)]:
        count, out = workers_started(lambda: ux1(np.sqrt, True).transform(X, n_jobs=n_jobs))
        report[name] = [count, same(out, ux1(np.sqrt, False).transform(X))]
    report["np.False_"] = workers_started(lambda: outcome(lambda: ux1(np.sqrt, True).transform(X, n_jobs=np.False_)))
    report["processors"] = (os.process_cpu_count() if hasattr(os, "process_cpu_count") else os.cpu_count()) or 1
    return report


# ---------------------------------------------------------------- what a column function meets in a worker

WIDE = np.arange(1.0, 9.0)[None, :].repeat(3, axis=0)  # a column per thing a worker is asked, by its first value
HELD = threading.Lock()  # held by another thread of the caller during the call


def on_sigusr1(signum, frame):
    pass


def asks(col):
    """What the worker has of the caller's: 1 (or 3) where it has it, 0 (or 2) where it has not."""
    what = int(col[0])
    if what == 1:
        has = os.environ.get("FENRIX_SET_AFTER") == "set"
    elif what == 2:
        has = os.path.basename(os.getcwd()) == "moved"
    elif what == 3:
        has = "added-to-sys-path" in sys.path
    elif what == 4:
        try:
            multiprocessing.Process(target=os.getpid).start()
            has = 2
        except AssertionError as e:
            has = 3 if str(e) == "daemonic processes are not allowed to have children" else 4
    elif what == 5:
        has = 2 + HELD.acquire(blocking=False)  # 2: still held by the caller's thread
    elif what == 6:
        has = 2 + (signal.getsignal(signal.SIGUSR1) is on_sigusr1)
    elif what == 7:
        has = 2 + any(os.readlink(f"/proc/self/fd/{fd}").endswith("opened-by-the-caller")
                      for fd in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{fd}"))
    else:
        col += 100  # its own column, in place
        has = 9
    return col * 0 + has


def doubles_in_place(col):
    col *= 2
    return col


def ignores_all(filters):
    return filters[0][:4] == ("ignore", None, Warning, None)


def changes_its_settings(col):
    """1 where it meets the caller's numpy error state and warning filters, 0
    where it meets an earlier column's changes; then changes both."""
    met = np.geterr()["divide"] == "warn" and not ignores_all(warnings.filters)
    np.seterr(divide="raise")
    warnings.simplefilter("ignore")
    return col * 0 + met


def settings_changed(pool, method):
    """What each column met of the caller's settings, and the caller's settings after the call."""
    with np.errstate(divide="warn"), warnings.catch_warnings():
        met = ux1(changes_its_settings, pool).transform(X, n_jobs=workers(method))[0, 3:].tolist()
        return [met, np.geterr()["divide"], ignores_all(warnings.filters)]


def worker_world(method):
    """What the caller changed after its fork server started (the job's first
    calls started it), and holds during the call, as its workers see it."""
    folder = pathlib.Path.cwd()
    (folder / "moved").mkdir(exist_ok=True)
    opened = open(folder / "opened-by-the-caller", "w")
    held, done = threading.Event(), threading.Event()

    def holder():
        with HELD:
            held.set()
            done.wait()
    thread = threading.Thread(target=holder)
    thread.start()
    held.wait()
    os.environ["FENRIX_SET_AFTER"] = "set"
    os.chdir(folder / "moved")
    sys.path.append("added-to-sys-path")
    handler = signal.signal(signal.SIGUSR1, on_sigusr1)
    data = WIDE.copy()
    try:
        with warnings.catch_warnings():
            # what Python 3.12 and later say of forking a process that runs threads
            warnings.filterwarnings("ignore", "This process .* is multi-threaded, use of fork", DeprecationWarning)
            t = ux1(asks, True, data=data, names=list("abcdefgh"))
            out = t.transform(data, n_jobs=workers(method))
    finally:
        done.set()
        thread.join()
        signal.signal(signal.SIGUSR1, handler)
        sys.path.remove("added-to-sys-path")
        os.chdir(folder)
        del os.environ["FENRIX_SET_AFTER"]
        opened.close()
    # a column changed in place stays in the worker; without a pool it is the caller's
    unchanged = same(out[:, :8], WIDE) and same(data, WIDE)
    data = X.copy()
    sequential = ux1(doubles_in_place, False).transform(data)
    report = {"asked": out[0, 8:].tolist(), "unchanged": unchanged,
              "in place without a pool": [same(data, X * 2), same(sequential[:, :3], X * 2)]}
    if method != "spawn":  # spawn's road is forkserver's once its workers have started
        report["settings changed"] = [settings_changed(pool, method) for pool in (False, True)]
    return report


# ---------------------------------------------------------------- a script's main module

UNGUARDED = """
import json, multiprocessing, os, time
import numpy as np
from fenrix_libs.morvane.transforms.karvel import UX1
from tests.morvane.transforms.karvel.pool_jobs import TGraph, processes

X = np.array([[1.0, 2.0], [4.0, 9.0]])
t = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph(True)).fit(X, None, ["a", "b"], ["float64"] * 2)
try:
    columns = t.transform(X, n_jobs=N_JOBS)
except RuntimeError as e:
    if __name__ == "__mp_main__":  # a worker that imports this script
        record = {"error": [type(e).__name__, str(e)], "at": time.time(),
                  "children": [pid for pid, _, ppid in processes() if ppid == os.getpid()]}
        # what multiprocessing's own start of a process meets here
        try:
            multiprocessing.get_context("forkserver").Process(target=os.getpid).start()
            record["own start"] = ["started"]
        except Exception as own:
            record["own start"] = [type(own).__name__, str(own)]
        with open(f"worker-{os.getpid()}.part", "w") as f:
            json.dump(record, f)
        os.rename(f"worker-{os.getpid()}.part", f"worker-{os.getpid()}.json")
    raise
"""

# X and the new columns of the scripts' call
SCRIPT_COLUMNS = np.array([[1.0, 2.0, 1.0, 2 ** 0.5], [4.0, 9.0, 2.0, 3.0]])

GUARDED = """
import warnings
import numpy as np
from fenrix_libs.morvane.transforms.karvel import UX1
from tests.morvane.transforms.karvel.pool_jobs import TGraph

def outdated(col):
    warnings.warn("an outdated column", DeprecationWarning)  # shown by default where __main__ issues it
    return col * 2

if __name__ == "__main__":
    X = np.array([[1.0, 2.0], [4.0, 9.0]])
    seen = []
    for pool in (False, True):
        t = UX1(outdated, None, ["numeric"], tgraph=TGraph(pool)).fit(X, None, ["a", "b"], ["float64"] * 2)
        with warnings.catch_warnings(record=True) as record:
            out = t.transform(X, n_jobs=N_JOBS)
        seen.append([out.tolist(), [[w.category.__name__, str(w.message), w.lineno] for w in record]])
"""


def as_script(text, method):
    """`text` run as `python script.py` runs it: the main module is the script's
    file, which a worker started other than by fork imports."""
    path = pathlib.Path.cwd() / "script.py"
    path.write_text(text.replace("N_JOBS", str(workers(method))))
    return runpy.run_path(str(path), run_name="__main__")


def as_command(text, method):
    """`text` run as `python -c` runs it: a main module of no file."""
    main = types.ModuleType("__main__")
    saved = sys.modules["__main__"]
    sys.modules["__main__"] = main
    try:
        exec(compile(text.replace("N_JOBS", str(workers(method))), "<string>", "exec"), vars(main))
    finally:
        sys.modules["__main__"] = saved
    return vars(main)


def unguarded_script(method):
    """A script that does its work outside `if __name__ == '__main__':`: the
    caller's error and when it came, and what each worker that imported the
    script recorded there (the worker's own call's error, multiprocessing's
    own start's, the processes it started, when its call failed)."""
    for f in pathlib.Path.cwd().glob("worker-*"):
        f.unlink()
    report = {}
    before = fds()
    try:
        columns = as_script(UNGUARDED, method)["columns"]
        report["outcome"] = ["returned", same(columns, SCRIPT_COLUMNS)]
    except RuntimeError as e:
        report["outcome"] = [type(e).__name__, str(e)]
    report["at"] = time.time()
    report["fds"] = [before, fds()]
    report["workers"] = [json.loads(f.read_text()) for f in sorted(pathlib.Path.cwd().glob("worker-*.json"))]
    report["leftovers"] = leftovers()
    return report


def scripts(method):
    report = {"unguarded": unguarded_script(method)}
    if method != "spawn":
        # spawn's road is forkserver's but for how its workers start
        report["guarded"] = as_script(GUARDED, method)["seen"]
        command = as_command(UNGUARDED, method)["columns"]
        report["python -c"] = same(command, SCRIPT_COLUMNS)
        if method == "fork":  # the only method whose workers have a main module of no file
            report["guarded, python -c"] = as_command(GUARDED, method)["seen"]
        report["leftovers"] = leftovers()
    return report


# ---------------------------------------------------------------- jobs

def cases(method):
    report = {"filters": filters_hold(method)}  # the first calls: -W error
    if method != "spawn":
        report["per candidate"] = per_candidate()
    report["worker's world"] = worker_world(method)
    if method != "spawn":  # a spawned worker runs under forkserver's frames but for the server's
        report["places"] = places(method)
        report["counts"] = counts(method)
    report["scripts"] = scripts(method)
    return report


def users(method):
    """Every case under this method; with no method set, under 'forkserver' after."""
    report = {"marker": os.environ[MARKER], method: cases(method)}
    if method == "default":
        multiprocessing.set_start_method("forkserver")
        report["forkserver"] = cases("forkserver")
        multiprocessing.set_start_method(None, force=True)
    report["method after"] = multiprocessing.get_start_method(allow_none=True)
    return report


JOBS = {"users": users}


def main(job, method, *args):
    return run(JOBS, job, method, *args)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
