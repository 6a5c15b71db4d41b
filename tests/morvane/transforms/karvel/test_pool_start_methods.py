"""The feature transforms' process pool under each start method multiprocessing offers.

Each run is a fresh interpreter that sets its start method (or leaves the default)
and compares the pool's columns, names and dtypes with the sequential path's for
UX1, UX2 and UY1, on results small enough for the pool's pipe and on results that
come back through the call's shared file (with it, and where there is none); a
transform that does not pickle is named before a worker starts. The fork server
is started with the package imported, beside what the caller preloads, and a
server the caller started is left as it is.
"""
import json
import multiprocessing
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent('''
    import json, multiprocessing, os, pickle, sys, warnings
    import numpy as np
    from sklearn.preprocessing import KBinsDiscretizer

    from fenrix_libs.morvane.transforms.karvel import UX1, UX2, UY1
    from fenrix_libs.morvane.transforms.velquist import Frequency


    class TGraph:
        """A transform graph defined in the main script: workers import it by name."""

        def __init__(self, multiprocessing):
            self.max_feature_generate_one_node = None
            self.multiprocessing = multiprocessing


    class Unloadable:
        def __reduce__(self):
            return (getattr, ("text", "no_such_name"))


    def runs(tgraph, X):
        names, dtypes = ["a", "b", "c"], ["float64"] * 3
        return [
            UX1(np.sqrt, None, ["numeric"], tgraph=tgraph).fit(X, None, names, dtypes),
            UX2(np.true_divide, "ratio", ["numeric"], None, ["numeric"], None, tgraph=tgraph).fit(X, None, names, dtypes),
            UY1(Frequency, "freq", ["numeric"], None, tgraph=tgraph).fit(X, None, names, dtypes),
        ]


    def main():
        method, share = sys.argv[1], sys.argv[2]
        if method != "default":
            multiprocessing.set_start_method(method, force=True)
        if share == "no shared file" and hasattr(os, "memfd_create"):
            del os.memfd_create
        report = {"fork_warnings": []}
        small = np.array([[1.0, 4.0, 9.0], [2.0, -3.0, 1.0], [3.0, 2.0, 7.0], [1.0, 1.0, 0.0]])
        # 20,000 rows: each new column is larger than a pipe's buffer
        large = np.random.default_rng(0).normal(size=(20_000, 3))
        large[::7, 1] = 0.0
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            report["same"] = []
            for X in (small, large):
                seq, pool = runs(TGraph(False), X), runs(TGraph(True), X)
                if X is large:  # sparse outputs, five columns per source column
                    seq.append(UY1(KBinsDiscretizer, "bins", ["numeric"], None, tgraph=TGraph(False)))
                    pool.append(UY1(KBinsDiscretizer, "bins", ["numeric"], None, tgraph=TGraph(True)))
                    for t in seq[-1:] + pool[-1:]:
                        t.fit(X, None, ["a", "b", "c"], ["float64"] * 3)
                for s, p in zip(seq, pool):
                    a, b = s.transform(X), p.transform(X, n_jobs=2)
                    report["same"].append(bool(np.array_equal(a, b)) and a.dtype == b.dtype
                                          and s.new_column_names_ == p.new_column_names_
                                          and s.new_column_dtypes_ == p.new_column_dtypes_)
        report["fork_warnings"] = [str(w.message) for w in seen if "fork()" in str(w.message)]
        report["method_after"] = multiprocessing.get_start_method(allow_none=True)
        X = small
        # a function defined here, not at module level: it does not pickle
        t = UX1(lambda c: c * 2, "twice", ["numeric"], tgraph=TGraph(True)).fit(X, None, ["a", "b", "c"], ["float64"] * 3)
        try:
            report["lambda"] = t.transform(X, n_jobs=2).shape[1]
        except Exception as e:
            report["lambda"] = [type(e).__name__, str(e), type(e.__cause__).__name__]
        # pickles here, fails to load in a worker
        t = UX1(np.sqrt, None, ["numeric"], tgraph=TGraph(True)).fit(X, None, ["a", "b", "c"], ["float64"] * 3)
        t.extra = Unloadable()
        try:
            report["unloadable"] = t.transform(X, n_jobs=2).shape[1]
        except Exception as e:
            report["unloadable"] = [type(e).__name__, str(e)]
        print(json.dumps(report))


    if __name__ == "__main__":
        main()
''')

SERVER_SCRIPT = textwrap.dedent('''
    import json, multiprocessing, os, sys
    import multiprocessing.forkserver as forkserver
    import numpy as np

    from fenrix_libs.morvane.transforms.karvel import UX1


    class TGraph:
        def __init__(self, multiprocessing):
            self.max_feature_generate_one_node = None
            self.multiprocessing = multiprocessing


    def twice(x):
        return 2 * x


    def probe(col):
        """What the worker's fork server had loaded: 1 for the package's native
        module, 2 for the module the caller preloads."""
        with open(f"/proc/{os.getppid()}/maps") as f:
            package = "karvel" in f.read()
        return col * 0 + package + 2 * ("colorsys" in sys.modules)


    def main():
        case = sys.argv[1]
        if case == "default list":
            preload = forkserver._forkserver._preload_modules
        else:
            preload = ["colorsys"]
            multiprocessing.set_forkserver_preload(preload)
        if case == "running server":
            # the caller's own pool starts the server (and fixes the process's start
            # method to the platform's default: the caller sets forkserver again)
            with multiprocessing.get_context("forkserver").Pool(1) as p:
                p.map(twice, [1])
            multiprocessing.set_start_method("forkserver", force=True)
        X = np.arange(12.0).reshape(4, 3)
        t = UX1(probe, None, ["numeric"], tgraph=TGraph(True)).fit(X, None, ["a", "b", "c"], ["float64"] * 3)
        out = t.transform(X, n_jobs=2, return_new_cols_only=True)
        print(json.dumps({"probe": sorted(set(out.ravel().tolist())),
                          "list kept": forkserver._forkserver._preload_modules is preload,
                          "list": list(preload)}))


    if __name__ == "__main__":
        main()
''')

METHODS = multiprocessing.get_all_start_methods()


def run(tmp_path, script_text, *argv):
    script = tmp_path / "pool_run.py"
    script.write_text(script_text)
    # the package this run imports, wherever the child's working directory is
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = subprocess.run([sys.executable, str(script), *argv], capture_output=True, text=True, timeout=300,
                         env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("method, share", [("fork", "shared file"), ("forkserver", "shared file"),
                                           ("spawn", "shared file"), ("default", "shared file"),
                                           ("fork", "no shared file"), ("default", "no shared file")])
def test_pool_gives_the_sequential_columns_under_each_start_method(tmp_path, method, share):
    if method != "default" and method not in METHODS:
        pytest.skip(f"{method} is not offered here")
    if share == "shared file" and not hasattr(os, "memfd_create"):
        pytest.skip("no memory file here: every road is the one without a shared file")
    report = run(tmp_path, SCRIPT, method, share)
    assert report["same"] == [True] * 7
    # the process's start method as the caller left it
    assert report["method_after"] == (None if method == "default" else method)
    if method == "fork":
        # the workers inherit the transform: nothing is pickled
        assert report["lambda"] == report["unloadable"] == 3 + 3
    else:
        # the default forks no process that runs threads, whatever Python's default
        assert report["fork_warnings"] == []
        kind, text, cause = report["lambda"]
        assert kind == "PicklingError" and cause != "NoneType"
        assert text.startswith("UX1 'twice' cannot be sent to its process pool's workers (start method ")
        assert "its attribute 'fun' (<function main.<locals>.<lambda>" in text and "does not pickle" in text
        kind, text = report["unloadable"]
        assert kind == "RuntimeError"
        assert text.startswith("a process pool worker could not load the transform sent to it (AttributeError: ")


@pytest.mark.skipif("forkserver" not in METHODS or not os.path.exists("/proc/self/maps"),
                    reason="no fork server, or no process maps to read")
@pytest.mark.parametrize("case, probe", [("default list", 1), ("caller's list", 1 + 2), ("running server", 2)])
def test_fork_server_preloads_the_package_beside_the_callers_modules(tmp_path, case, probe):
    if multiprocessing.get_all_start_methods()[0] not in ("fork", "forkserver"):
        pytest.skip("the default start method here is not forkserver")
    report = run(tmp_path, SERVER_SCRIPT, case)
    # a server the caller started is not touched: its workers load the package themselves
    assert report["probe"] == [probe]
    # the caller's preload list is given back as it was, the very list
    assert report["list kept"] and report["list"] == (["colorsys"] if case != "default list" else ["__main__"])
