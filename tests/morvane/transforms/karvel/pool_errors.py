"""Jobs of test_pool_errors.py: what a column function's error becomes in a pool,
and the pool's own threads, settings and descriptors when a call fails.

Run as pool_jobs.py's jobs are (a fork of a warm interpreter, the start method
set or left unset): `main(job, method)` prints one JSON report. The column
functions and error classes live here, at module level, so that the workers of
every start method find them by name.
"""
import faulthandler
import multiprocessing
import multiprocessing.connection
import multiprocessing.process
import os
import pathlib
import signal
import sys
import threading
import time
import types

import numpy as np

from .pool_jobs import X, fds, leftovers, run, same, twice, ux1, without_shared_file, workers


# ---------------------------------------------------------------- errors users raise

class NoArgError(Exception):
    """Takes no argument: it does not load again from its args."""

    def __init__(self):
        super().__init__("the column is not usable")


class TwoArgError(Exception):
    """Passes one message on: it does not load again from its args."""

    def __init__(self, column, why):
        super().__init__(f"{column}: {why}")


class HoldsLambda(Exception):
    """Holds a lambda: it does not pickle."""

    def __init__(self, text):
        super().__init__(text)
        self.check = lambda c: c


class OwnBaseError(BaseException):
    pass


def raises_no_arg(col):
    raise NoArgError()


def raises_two_args(col):
    raise TwoArgError("a", "all zero")


def raises_holding_lambda(col):
    raise HoldsLambda("a lambda inside")


def raises_system_exit(col):
    raise SystemExit(3)


def raises_own_base(col):
    raise OwnBaseError("stop the search")


def raises_keyboard_interrupt(col):
    raise KeyboardInterrupt("raised by the column's code, not by a signal")


def raises_chained(col):
    try:
        {}["missing"]
    except KeyError as e:
        raise ValueError("outer") from e


def raises_with_unsendable_cause(col):
    try:
        raise HoldsLambda("the cause")
    except HoldsLambda:
        raise ValueError("kept without its cause")


ERRORS = {
    # group: case: the column function (a group a job, so that the groups spread over the test processes)
    "cannot cross": {"no-arg class": raises_no_arg, "two-arg class": raises_two_args,
                     "holds a lambda": raises_holding_lambda},
    "as it is": {"SystemExit": raises_system_exit, "own BaseException": raises_own_base,
                 "KeyboardInterrupt": raises_keyboard_interrupt, "chained": raises_chained,
                 "unsendable context": raises_with_unsendable_cause},
}


def raised(call):
    """(error, seconds) of a call that must raise."""
    start = time.monotonic()
    try:
        call()
    except BaseException as e:  # SystemExit and the caller's own BaseExceptions too
        return e, time.monotonic() - start
    raise AssertionError("the call returned")


def shown(text):
    """A text as the report holds it: a long one by its length, head and tail."""
    if not isinstance(text, str) or len(text) <= 100_000:
        return text
    return {"length": len(text), "head": text[:300], "tail": text[-300:],
            "left out": text.count(" characters left out ...]")}


def text_of(e):
    """str(e), or what a traceback shows where its own code raises."""
    try:
        return shown(str(e))
    except BaseException:  # noqa: B036 - an error whose __str__ raises SystemExit is a case
        return "<exception str() failed>"


def notes_of(e):
    try:
        return [shown(n) for n in getattr(e, "__notes__", [])]
    except BaseException:  # noqa: B036 - a __notes__ that raises is a case
        return "<notes raise>"


def described(e):
    """The error as the test compares it: its class, text, args, chain and notes."""
    def link(x):
        return None if x is None else [type(x).__name__, text_of(x)]
    return {"type": type(e).__name__, "text": text_of(e), "args": [shown(a) if isinstance(a, str) else repr(a)
                                                                    for a in e.args],
            "cause": link(e.__cause__), "context": link(e.__context__), "suppress": e.__suppress_context__,
            "notes": notes_of(e)}


def errors(method, group):
    """Each column function's error of `group` with and without a pool, what the
    call took and what it left."""
    report = {}
    n_jobs = workers(method)
    ux1(np.sqrt, True).transform(X, n_jobs=n_jobs)  # the fork server and resource tracker start here
    cases = dict(ERRORS[group])
    if method in ("fork", "forkserver"):
        # the worker's road, whatever starts it (a spawned worker would only cost more)
        cases.update(SHOWN_ERRORS[group])
    for case, fun in cases.items():
        before = fds()
        seq, _ = raised(lambda: ux1(fun, False).transform(X))
        pooled, seconds = raised(lambda: ux1(fun, True).transform(X, n_jobs=n_jobs))
        report[case] = {"sequential": described(seq), "pool": described(pooled), "seconds": seconds,
                        "leftovers": leftovers(), "fds": [before, fds()]}
    if group == "cannot cross" and method in ("fork", "forkserver"):
        report["main module's class"] = main_module_class(n_jobs)
    report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=n_jobs), ux1(np.sqrt, False).transform(X))
    return report


# ---------------------------------------------------------------- errors the worker cannot show, large errors

class Unprintable(Exception):
    """Its text and repr raise: str() a SystemExit, repr() an own BaseException."""

    def __str__(self):
        raise SystemExit(7)

    def __repr__(self):
        raise OwnBaseError("no repr")


class NotesRaise(Exception):
    """Its notes raise as a traceback reads them."""

    @property
    def __notes__(self):
        raise KeyboardInterrupt("no notes")


class UnprintableNoArg(NoArgError):
    """Does not load again, and its text raises."""

    def __str__(self):
        raise SystemExit(9)


class LargeNoArg(Exception):
    """Does not load again, and holds a text of a million characters."""

    def __init__(self):
        super().__init__("x" * 1_000_000 + " the end")


def raises_unprintable(col):
    raise Unprintable("a")


def raises_notes_raise(col):
    raise NotesRaise("b")


def raises_unprintable_no_arg(col):
    raise UnprintableNoArg()


def raises_large(col):
    raise ValueError("x" * 1_000_000 + " the end")


def raises_large_no_arg(col):
    raise LargeNoArg()


SHOWN_ERRORS = {
    # group: case: the column function (run under fork and forkserver)
    "cannot cross": {"str raises, no-arg class": raises_unprintable_no_arg, "large, no-arg class": raises_large_no_arg},
    "as it is": {"str and repr raise": raises_unprintable, "notes raise": raises_notes_raise,
                 "large": raises_large},
}

# a script run as a file: a worker not forked runs it again as __mp_main__
MAIN_SCRIPT = """
class MainNoArg(Exception):
    def __init__(self):
        super().__init__("the column is not usable")


def raises_main_no_arg(col):
    raise MainNoArg()
"""


def main_module_class(n_jobs):
    """The error of a class of the caller's main module, a script run as a file."""
    path = pathlib.Path("main_script.py").resolve()
    path.write_text(MAIN_SCRIPT)
    main = types.ModuleType("__main__")
    main.__file__ = str(path)
    exec(compile(MAIN_SCRIPT, str(path), "exec"), vars(main))
    saved = sys.modules["__main__"], sys.modules.get("__mp_main__")
    sys.modules["__main__"] = sys.modules["__mp_main__"] = main
    try:
        before = fds()
        pooled, seconds = raised(lambda: ux1(main.raises_main_no_arg, True).transform(X, n_jobs=n_jobs))
    finally:
        sys.modules["__main__"] = saved[0]
        if saved[1] is None:
            sys.modules.pop("__mp_main__", None)
        else:
            sys.modules["__mp_main__"] = saved[1]
    return {"pool": described(pooled), "seconds": seconds, "leftovers": leftovers(), "fds": [before, fds()]}


# ---------------------------------------------------------------- the pool's own threads

def slow(col):
    time.sleep(0.2)
    return col * 2


def thread_dies(name, n_jobs):
    """The pool's thread running `name` dies as it starts (a MemoryError in it)."""
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == name:
            raise MemoryError(f"in {name}")
    hook = threading.excepthook
    threading.excepthook = lambda args: None  # the thread's death is the case, not noise
    threading.setprofile(profile)
    before = fds()
    try:
        e, seconds = raised(lambda: ux1(slow, True).transform(X, n_jobs=n_jobs))
    finally:
        threading.setprofile(None)
        threading.excepthook = hook
    return {"error": [type(e).__name__, str(e)], "seconds": seconds, "leftovers": leftovers(), "fds": [before, fds()],
            "next": same(ux1(np.sqrt, True).transform(X, n_jobs=n_jobs), ux1(np.sqrt, False).transform(X))}


# ---------------------------------------------------------------- a pool thread with its pipes full, or that does not end

def naps(col):
    """Works until its pool is stopped."""
    time.sleep(600)
    return col


def dies_with_results(name, rows, shared):
    """The pool's thread running `name` dies as it starts while the workers'
    results fill the result pipe: 12 columns of `rows` rows (5,000: 40 KB each,
    10 MB at 110,000 in all), through the pipe where there is no shared file."""
    data = np.random.default_rng(0).normal(size=(rows, 12))
    names = [f"c{i}" for i in range(12)]
    fun = naps if name == "_handle_workers" else twice  # the worker thread's death alone ends that call
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == name:
            raise MemoryError(f"in {name}")
    hook = threading.excepthook
    threading.excepthook = lambda args: None
    threading.setprofile(profile)
    before = fds()
    try:
        call = lambda: ux1(fun, True, data=data, names=names).transform(data, n_jobs=2)  # noqa: E731
        e, seconds = raised(call if shared else lambda: without_shared_file(call))
    finally:
        threading.setprofile(None)
        threading.excepthook = hook
    return {"error": [type(e).__name__, str(e)], "seconds": seconds, "leftovers": leftovers(), "fds": [before, fds()],
            "next": same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))}


def pool_threads():
    return [t for t in threading.enumerate() if t.name.endswith(("(_handle_workers)", "(_handle_tasks)",
                                                                   "(_handle_results)"))]


def stopped_by_force(name, interrupt, meanwhile=None):
    """A call whose pool's thread running `name` does not end when the call ends
    its pool (it waits at its first log line, where it ends) until the call has
    ended, and `meanwhile` has run; with `interrupt`, it sends the caller SIGINT
    (Ctrl-C) as it starts to wait. Answers the call's error and seconds once the
    thread, let go, ended."""
    release, sent = threading.Event(), []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "debug" and frame.f_back.f_code.co_name == name:
            if interrupt and not sent:
                sent.append(os.kill(os.getpid(), signal.SIGINT))
            release.wait(120)
    saved = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # Python's own, however the suite was started
    hook = threading.excepthook
    threading.excepthook = lambda args: None  # what the thread meets once let go, its pipes closed, is no case
    threading.setprofile(profile)
    try:
        e, seconds = raised(lambda: ux1(twice, True).transform(X, n_jobs=2))
        threading.setprofile(None)  # the threads of calls made meanwhile run on
        if meanwhile:
            meanwhile()
    finally:
        threading.setprofile(None)
        release.set()
        signal.signal(signal.SIGINT, saved)
    for _ in range(3000):  # let go, it ends
        if not pool_threads():
            break
        time.sleep(0.01)
    threading.excepthook = hook
    return e, seconds


def does_not_end(name, interrupt):
    """A pool stopped by force (stopped_by_force), and the next call, which finishes it."""
    before = fds()
    e, seconds = stopped_by_force(name, interrupt)
    context = e.__context__
    return {"error": [type(e).__name__, str(e)], "context": None if context is None else [
        type(context).__name__, str(context)], "seconds": seconds, "leftovers": leftovers(),
        "next": same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X)),
        "fds": [before, fds()], "threads": [t.name for t in pool_threads()]}


def next_call_waits_for_a_stopped_pools_thread():
    """A pool stopped by force whose result thread still runs when the next call
    begins (Ctrl-C cut the end of the call that stopped it): the next call waits
    for that thread as long as a call's end gives a result thread, then gives
    its columns and leaves the pool, whose numbers stay parked, to a later call,
    which finishes it once the thread has ended."""
    before = fds()
    after_next = {}

    def next_call():
        started = time.monotonic()
        after_next["columns"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
        after_next["seconds"] = time.monotonic() - started
        after_next["fds"] = fds()
    e, _ = stopped_by_force("_handle_results", True, meanwhile=next_call)
    return {"error": type(e).__name__, "next": after_next,
            "later": same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X)),
            "fds": [before, fds()], "leftovers": leftovers(), "threads": [t.name for t in pool_threads()]}


def stopped_pool_met_by_two_calls():
    """A pool stopped by force is finished by the next call while another
    thread's call begins: here as the first call closes the stopped pool's
    workers. Each call gives its columns, and the pool is finished once."""
    before = fds()
    e, _ = stopped_by_force("_handle_workers", True)
    caller, real = os.getpid(), multiprocessing.process.BaseProcess.close
    other = {}

    def other_call():
        other["columns"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))

    def close(self):
        if not other and os.getpid() == caller and threading.current_thread() is threading.main_thread():
            other["began"] = True
            t = threading.Thread(target=other_call)
            t.start()
            t.join(120)
        return real(self)
    multiprocessing.process.BaseProcess.close = close
    try:
        columns = same(ux1(twice, True).transform(X, n_jobs=2), ux1(twice, False).transform(X))
    finally:
        multiprocessing.process.BaseProcess.close = real
    return {"error": type(e).__name__, "columns": columns, "other": other, "leftovers": leftovers(),
            "fds": [before, fds()], "threads": [t.name for t in pool_threads()]}


def pool_threads_faults(method):
    report = {"_handle_results dies, 64 KiB unread": dies_with_results("_handle_results", 5_000, True),
              "_handle_results dies, 10 MB unread": dies_with_results("_handle_results", 110_000, False),
              "_handle_workers dies": dies_with_results("_handle_workers", 4, True)}
    if method == "fork":
        report["result thread does not end"] = does_not_end("_handle_results", False)
        report["worker thread does not end, Ctrl-C"] = does_not_end("_handle_workers", True)
        report["stopped pool met by two calls"] = stopped_pool_met_by_two_calls()
        report["stopped pool's thread outlives the next call's wait"] = next_call_waits_for_a_stopped_pools_thread()
    return report


# ---------------------------------------------------------------- n_jobs, pickling, closing

def bad_n_jobs(method):
    """Each bad n_jobs, on the process's first call and later, against the error
    multiprocessing's Pool gives for it."""
    report = {}
    for n in (2.5, "2", 0):
        got = []
        for _ in range(2):
            try:
                ux1(np.sqrt, True).transform(X, n_jobs=n)
                got.append(["returned"])
            except Exception as e:
                got.append([type(e).__name__, str(e)])
        try:
            multiprocessing.get_context("fork").Pool(n).terminate()
            pool = ["returned"]
        except Exception as e:
            pool = [type(e).__name__, str(e)]
        report[repr(n)] = {"calls": got, "pool": pool}
    report["leftovers"] = leftovers()
    report["next"] = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
    return report


class NoMemoryToPickle:
    def __reduce__(self):
        raise MemoryError("while pickling")


def memory_error_while_pickling():
    t = ux1(np.sqrt, True)
    t.extra = NoMemoryToPickle()
    before = fds()
    try:
        t.transform(X, n_jobs=2)
        outcome = ["returned"]
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    return {"outcome": outcome, "leftovers": leftovers(), "fds": [before, fds()]}


def connection_close_raises():
    """multiprocessing's own close of a Connection raises: the call's pipes and
    memory file are closed all the same."""
    ux1(np.sqrt, True).transform(X, n_jobs=2)  # the fork server and tracker start here
    real = multiprocessing.connection.Connection._close
    caller = os.getpid()

    def fails(self):
        if os.getpid() != caller:  # a fork worker's own closes are not the case
            return real(self)
        raise OSError("close failed")
    before = fds()
    multiprocessing.connection.Connection._close = fails
    try:
        columns = same(ux1(np.sqrt, True).transform(X, n_jobs=2), ux1(np.sqrt, False).transform(X))
    finally:
        multiprocessing.connection.Connection._close = real
    return {"columns": columns, "fds": [before, fds()], "leftovers": leftovers()}


# ---------------------------------------------------------------- the caller's settings

def caller_swaps_its_handler():
    """The caller's SIGINT handler installs another as it runs (press Ctrl-C
    again to quit): the second stays after the call and runs for the next SIGINT."""
    ran = {"first": 0, "second": 0}
    first_ran = threading.Event()

    def second(signum, frame):
        ran["second"] += 1

    def first(signum, frame):
        ran["first"] += 1
        signal.signal(signal.SIGINT, second)
        first_ran.set()

    def sender():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)
        first_ran.wait(60)
        os.kill(os.getpid(), signal.SIGINT)

    saved = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, first)
    try:
        t = threading.Thread(target=sender)
        t.start()
        columns = same(ux1(slow, True, slice(0, 2)).transform(X[:, :2], n_jobs=2),
                       ux1(slow, False, slice(0, 2)).transform(X[:, :2]))
        t.join()
        for _ in range(100):  # a SIGINT sent after the call runs at the main thread's next bytecode
            if ran["second"]:
                break
            time.sleep(0.01)
        installed = signal.getsignal(signal.SIGINT)
    finally:
        signal.signal(signal.SIGINT, saved)
    return {"columns": columns, "ran": ran, "second installed": installed is second}


def method_set_meanwhile():
    """The caller sets a start method while another thread's call, which found
    none set, runs: the method set stays."""
    done = {}

    def call():
        done["columns"] = same(ux1(slow, True).transform(X, n_jobs=2), ux1(slow, False).transform(X))
    t = threading.Thread(target=call)
    t.start()
    time.sleep(0.5)
    multiprocessing.set_start_method("spawn", force=True)
    t.join()
    report = {"columns": done.get("columns"), "after": multiprocessing.get_start_method(allow_none=True)}
    multiprocessing.set_start_method(None, force=True)
    return report


def settings(method):
    report = {"handler swapped": caller_swaps_its_handler(), "memory error while pickling": memory_error_while_pickling(),
              "connection close raises": connection_close_raises()}
    if method == "default":
        report["method set meanwhile"] = method_set_meanwhile()
    for name in ("_handle_results", "_handle_tasks"):
        report[f"{name} dies"] = thread_dies(name, workers(method))
    if method in ("fork", "forkserver"):
        report.update(pool_threads_faults(method))
    return report


JOBS = {"errors": errors, "bad n_jobs": bad_n_jobs, "settings": settings}


def main(job, method, *args):
    faulthandler.dump_traceback_later(240, exit=True)  # a call that waits for good fails the job, not the suite
    return run(JOBS, job, method, *args)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
