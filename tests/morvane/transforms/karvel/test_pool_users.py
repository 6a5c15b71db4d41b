"""The feature transforms' process pool as a user's script and column functions
meet it, under each start method.

The caller's warning filters hold in the workers: a warning they make an error
is raised in the column function, which may catch it, or comes back as that
error, also one blamed on the frame that called the function (the caller's
without a pool); one they ignore is dropped; the rest are shown as without a
pool, as often, and under their module where their file names none. A
warning of any stacklevel stands where it stands without a pool (the caller's
frame at that depth, or past the outermost frame) and meets the caller's
filters there, and one that a filter of the function's own, or a change of the
filters in its work (pandas' catch_warnings), shows every time shows as often
as without a pool. A call
starts no more workers than it has candidates, and takes a bool n_jobs as the
pool does. A column function meets in a worker what the README says (what the
caller changed after its fork server started, a lock another of its threads
holds, its signal handlers and files, a process of its own, its column changed
in place, its own changes to the warning filters and numpy's error state). A
script that does its work outside `if __name__ == '__main__':` fails under
every method whose workers import the main module, and each worker's own call
raises multiprocessing's error there, starting nothing; under fork it works,
as do a guarded script and `python -c`. (`python -m` is the road of every job here:
its main module is the warm interpreter's, a guarded module.) Each method's
cases run in one process (pool_users.py, a fork of a warm interpreter), no
method set and 'forkserver' in one, sharing its fork server.
"""
import os

import pytest

from .pool_users import GUARDED
from .test_pool_faults import check_nothing_outlives

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors and processes are read in /proc")

POOL_USERS = "tests.morvane.transforms.karvel.pool_users"
# far above what a call takes (a spawned worker starts in a second or so, more
# under the sanitizers), far below a call that waits for good
BOUND = 60

# what a worker has of the caller's (pool_users.asks): 1 or 3 where it has it
ASKED = ["variable set after the fork server started", "working directory", "sys.path",
         "a process of its own (3: daemonic processes are not allowed to have children)",
         "a lock another thread holds (2: still held)", "SIGUSR1 handler", "a file it opened", "its column in place"]
HAS = {
    "fork": [1, 1, 1, 3, 2, 3, 3, 9],
    "forkserver": [0, 1, 1, 3, 3, 2, 2, 9],
    "spawn": [1, 1, 1, 3, 3, 2, 2, 9],
}
HAS["default"] = HAS["forkserver"]


def check_filters(report, method):
    """Each setting's functions give with a pool what they give without one."""
    for case, (sequential, pool) in report.items():
        assert pool == sequential, case
        setting, function = case.split(", ")
        if function == "catches":  # its own fallback, 3 x the column
            assert pool["outcome"] == [[1.0, 2.0, 0.0, 3.0, 6.0, 0.0], [4.0, 5.0, 6.0, 12.0, 15.0, 18.0],
                                       [7.0, 0.0, 9.0, 21.0, 0.0, 27.0], [1.5, 2.5, 3.5, 4.5, 7.5, 10.5]], case
            assert pool["warnings"] == [], case
        elif function == "does_not_catch":
            assert pool == {"outcome": ["RuntimeWarning", "divide by zero encountered in log"], "warnings": []}, case
        elif function == "warns_three_ways":  # caught, dropped, and shown once for its three columns
            assert pool["outcome"][0][3:] == [3.0, 6.0, 0.0], case
            assert [w[:2] for w in pool["warnings"]] == [["ShownWarning", "shown once"]], case
            assert pool["warnings"][0][2].endswith("pool_users.py"), case
        elif function == "warns_per_cell":  # on each of the 12 cells, and once in its module
            assert pool["outcome"][0][3:] == [2.0, 4.0, 0.0], case
            assert [w[:2] for w in pool["warnings"]] == (
                [["EveryCellWarning", "every cell"], ["ModuleWarning", "once in the module"]]
                + [["EveryCellWarning", "every cell"]] * 11), case
        elif function == "blames_its_caller":
            # at the caller's frame: the caller's error there caught in the function ...
            if setting == "the caller's":  # ... and the second one not
                assert pool == {"outcome": ["ShownWarning", "shown where its caller is"], "warnings": []}, case
            else:  # ... and another module's error not met: the second one shown, once
                assert pool["outcome"][0][3:] == [3.0, 6.0, 0.0], case
                assert [w[:2] for w in pool["warnings"]] == [["ShownWarning", "shown where its caller is"]], case
        else:  # placed: shown once, as its module's, though its file names none
            assert pool["outcome"][0][3:] == [2.0, 4.0, 0.0], case
            assert pool["warnings"] == [["PlacedWarning", "placed by its module", "<generated>", 3]], case
    settings = {case.split(", ")[0] for case in report}
    assert settings == ({"-W error"} if method == "spawn" else
                        {"-W error", "the caller's", "catch_warnings", "beside a filter of a local class", "by category",
                         "by module"})


def check_places(report):
    """A warning of every stacklevel stands with a pool where it stands without
    one (the caller's frame at that depth, or past the outermost frame), and the
    caller's filters judge it there alike: the columns that raised, the
    warnings shown, with their files and lines."""
    for setting, (sequential, pool) in report.items():
        assert pool == sequential, setting
        columns, shown = pool["columns"], pool["warnings"]
        past = [w for w in shown if w[2] in ("sys", "<sys>")]
        if setting == "by module and line":
            # raised at the outer module's frame alone; dropped at one line; shown at the others and past them all
            assert columns.count(-1) == 1 and columns[-1] == 1, columns
            assert len(shown) < len(columns) - 1 and past, shown
        else:  # raised past the outermost frame; dropped at this module's frames, shown at the others'
            assert columns[-1] == -1 and not past and shown, (columns, shown)


def check_counts(report):
    """As many warnings as without a pool where a filter of the work, or a
    change of the filters in it, decides them."""
    for function, (sequential, pool) in report.items():
        assert pool == sequential, function
    # pandas' warning on each insert past its hundredth, in each of three columns
    assert len(report["builds_a_frame"][1]) == 3 * 4, report["builds_a_frame"][1]
    assert len(report["warns_always_itself"][1]) == 6
    # the first column's change of the filters forgotten in each call, the other columns' repeats not
    assert len(report["first_column_changes_filters"][1]) == 2


def check_unguarded(report, method):
    """Under fork the script works; under the other methods it fails with the
    error that names the guard, soon after its worker's call raised
    multiprocessing's own error there, which started nothing."""
    assert report["leftovers"] == [] and report["fds"][0] == report["fds"][1], report
    if method == "fork":
        assert report["outcome"] == ["returned", True] and report["workers"] == [], report
        return
    shown = "forkserver" if method == "default" else method
    kind, text = report["outcome"]
    assert kind == "RuntimeError", report
    assert text.startswith(f"UX1 'sqrt': a worker of its process pool (start method '{shown}', pid "), text
    assert ") ended with exit code 1 before it had loaded its work;" in text, text
    assert "outside `if __name__ == '__main__':`" in text, text
    # a worker that was stopped as the call failed may have recorded nothing;
    # the one that ended first had
    assert report["workers"], report
    for worker in report["workers"]:
        assert worker["error"] == worker["own start"], worker
        assert worker["error"][0] == "RuntimeError" and "bootstrapping phase" in worker["error"][1], worker
        assert worker["children"] == [], worker
    assert report["at"] - min(w["at"] for w in report["workers"]) < BOUND, report


@pytest.mark.parametrize("method", ["fork", "default", "spawn"])
def test_the_pool_as_users_scripts_and_functions_meet_it(pool_job, method):
    report = pool_job("users", method, module=POOL_USERS)
    check_nothing_outlives(report.pop("marker"))
    assert report.pop("method after") == (None if method == "default" else method)
    for shown, r in report.items():
        check_filters(r["filters"], shown)
        if shown != "spawn":
            per = r["per candidate"]
            # n_jobs workers, as many as the candidates at most; a bool counts as 0 or 1, as the pool takes it
            assert per == {"16": [3, True], "3": [3, True], "2": [2, True],
                           "None": [min(per["processors"], 3), True], "processors": per["processors"],
                           "np.int64(16)": [3, True], "True": [1, True], "np.True_": [1, True],
                           "np.False_": [0, ["ValueError", "Number of processes must be at least 1"]]}, per
        if shown != "spawn":
            check_places(r["places"])
            check_counts(r["counts"])
        world = r["worker's world"]
        assert dict(zip(ASKED, world["asked"])) == dict(zip(ASKED, HAS[shown])), shown
        # changed in place in the worker, the caller's array and the output's first columns are as they were;
        # without a pool both change
        assert world["unchanged"] and world["in place without a pool"] == [True, True], world
        # a column function's own warning filters and numpy error state hold for its column's work in its
        # worker alone; without a pool they are the caller's, from the next column on and after the call
        if shown != "spawn":
            assert world["settings changed"] == [[[1.0, 0.0, 0.0], "raise", True], [[1.0, 1.0, 1.0], "warn", False]], \
                world
        scripts = r["scripts"]
        check_unguarded(scripts["unguarded"], shown)
        if shown != "spawn":
            # a DeprecationWarning of the main module's function shows as without a pool, once
            sequential, pool = scripts["guarded"]
            line = next(i for i, text in enumerate(GUARDED.split("\n"), 1) if "an outdated column" in text)
            assert pool == sequential and pool[1] == [["DeprecationWarning", "an outdated column", line]], scripts
            if shown == "fork":  # the same, its main module's file named "<string>"
                assert scripts["guarded, python -c"] == [sequential, pool], scripts
            assert scripts["python -c"] and scripts["leftovers"] == [], scripts
    assert set(report) == ({"default", "forkserver"} if method == "default" else {method})
