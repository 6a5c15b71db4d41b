"""The feature transforms' process pool under each start method multiprocessing offers.

Each start method's cases run in one process (pool_jobs.py, a fork of a warm
interpreter): the pool's columns, names and dtypes equal the sequential path's
for UX1, UX2 and UY1, on results small enough for the pool's pipe and on results
that come back through the call's shared file (with it, and where there is
none); a transform that does not pickle is named before a worker starts. The
fork server is started with the package imported, beside what the caller
preloads, and a server the caller started is left as it is.
"""
import multiprocessing
import os
import re

import pytest

METHODS = multiprocessing.get_all_start_methods()
DEFAULT_IS_FORKSERVER = "forkserver" in METHODS and METHODS[0] in ("fork", "forkserver")


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn", "default"])
def test_pool_gives_the_sequential_columns_under_each_start_method(pool_job, method):
    report = pool_job("columns", method)
    # UX1, UX2, UY1 on 4 rows, and with 20,000 rows (UY1 twice); spawn one of each size
    assert report["same"] == [True] * (2 if method == "spawn" else 7)
    if method in ("fork", "default"):
        assert report["same without a shared file"] == [True] * 5
    if method in ("forkserver", "default") and DEFAULT_IS_FORKSERVER and os.path.exists("/proc/self/maps"):
        # the call started the fork server with the package imported (1), beside
        # the caller's own preload list under forkserver (2: its module), and gave
        # the caller's list back, the very list
        assert report["probe"] == [1 + 2 if method == "forkserver" else 1]
        assert report["preload kept"] and report["preload"] == (["colorsys"] if method == "forkserver" else ["__main__"])
    # the process's start method as the caller left it
    assert report["method after"] == (None if method == "default" else method)
    if method == "fork":
        # the workers inherit the transform: nothing is pickled
        assert report["lambda"] == report["unloadable"] == report["function of python -c"] == ["returned"]
        return
    # the default forks no process that runs threads, whatever Python's default
    assert report["fork warnings"] == []
    kind, text = report["lambda"]
    assert kind == "PicklingError" and report["lambda cause"] != "NoneType"
    assert text.startswith("UX1 'twice' cannot be sent to its process pool's workers (start method ")
    assert "its attribute 'fun' (<function columns.<locals>.<lambda>" in text and "does not pickle" in text
    if method != "spawn":
        # the transform, its function and the worker named, with what it met
        shown = "forkserver" if method == "default" else method
        kind, text = report["unloadable"]
        assert kind == "RuntimeError"
        assert text.startswith(f"UX1 'sqrt': a worker of its process pool (start method '{shown}', pid ")
        assert ") could not load the transform sent to it (AttributeError: " in text, text
        # numpy.sqrt, or sqrt where the ufunc names no module (numpy 2.0)
        assert re.search(r"\)\. Its function (numpy\.)?sqrt, and every class and function it holds", text), text
        kind, text = report["function of python -c"]
        # (the module's repr is Python's own: "(built-in)" up to 3.12)
        assert kind == "RuntimeError" and text.startswith(
            f"UX1 'f': a worker of its process pool (start method '{shown}', pid N) could not load the transform sent "
            "to it (AttributeError: Can't get attribute 'f' on <module '__main__' "), text
        assert text.endswith(
            ">). Its function __main__.f, and every class and function it holds, must be importable by name in a new "
            "process: define them in a module, or in the script run as a file, not in `python -c`, standard input or "
            "exec'd code."), text


@pytest.mark.skipif(not DEFAULT_IS_FORKSERVER or not os.path.exists("/proc/self/maps"),
                    reason="no fork server by default, or no process maps to read")
def test_a_fork_server_the_caller_started_is_left_as_it_is(pool_job):
    report = pool_job("running server", "forkserver")
    # its workers imported the package themselves: the server has the caller's module only
    assert report["probe"] == [2]
    assert report["preload kept"] and report["preload"] == ["colorsys"]
