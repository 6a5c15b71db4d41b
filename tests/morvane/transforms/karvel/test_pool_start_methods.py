"""The feature transforms' process pool under each start method multiprocessing offers.

Each run is a fresh interpreter that sets its start method (or leaves the default)
and compares the pool's columns, names and dtypes with the sequential path's for
UX1, UX2 and UY1; a transform that does not pickle is named before a worker starts.
"""
import json
import multiprocessing
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent('''
    import json, multiprocessing, pickle, sys, warnings
    import numpy as np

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


    def runs(tgraph):
        X = np.array([[1.0, 4.0, 9.0], [2.0, -3.0, 1.0], [3.0, 2.0, 7.0], [1.0, 1.0, 0.0]])
        names, dtypes = ["a", "b", "c"], ["float64"] * 3
        return [
            UX1(np.sqrt, None, ["numeric"], tgraph=tgraph).fit(X, None, names, dtypes),
            UX2(np.true_divide, "ratio", ["numeric"], None, ["numeric"], None, tgraph=tgraph).fit(X, None, names, dtypes),
            UY1(Frequency, "freq", ["numeric"], None, tgraph=tgraph).fit(X, None, names, dtypes),
        ], X


    def main():
        method = sys.argv[1]
        if method != "default":
            multiprocessing.set_start_method(method, force=True)
        report = {"fork_warnings": []}
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            seq, X = runs(TGraph(False))
            pool, _ = runs(TGraph(True))
            report["same"] = []
            for s, p in zip(seq, pool):
                a, b = s.transform(X), p.transform(X, n_jobs=2)
                report["same"].append(bool(np.array_equal(a, b)) and s.new_column_names_ == p.new_column_names_
                                      and s.new_column_dtypes_ == p.new_column_dtypes_)
        report["fork_warnings"] = [str(w.message) for w in seen if "fork()" in str(w.message)]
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

METHODS = multiprocessing.get_all_start_methods()


def run(tmp_path, method):
    script = tmp_path / "pool_run.py"
    script.write_text(SCRIPT)
    # the package this run imports, wherever the child's working directory is
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = subprocess.run([sys.executable, str(script), method], capture_output=True, text=True, timeout=300,
                         env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn", "default"])
def test_pool_gives_the_sequential_columns_under_each_start_method(tmp_path, method):
    if method != "default" and method not in METHODS:
        pytest.skip(f"{method} is not offered here")
    report = run(tmp_path, method)
    assert report["same"] == [True, True, True]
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
