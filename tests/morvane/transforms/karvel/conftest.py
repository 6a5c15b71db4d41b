"""Fixtures of the feature-transform tests: a transform-graph double, small data
and the pool's jobs; the pool's tests are dealt out over the run."""
import json
import multiprocessing
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[4]


class TGraph:
    """The caller's transform graph: a constraint cache, a candidate cap and the
    pool switch, recording every cache operation it is asked for."""

    def __init__(self, cap=None, multiprocessing=False, cache=None):
        self.max_feature_generate_one_node = cap
        self.multiprocessing = multiprocessing
        self.cache = dict(cache or {})
        self.calls = []

    def fcache_contains_key(self, key, name):
        self.calls.append(("contains", key, name))
        return (key, name) in self.cache

    def does_col_satisfy_fc(self, key, name):
        self.calls.append(("get", key, name))
        return self.cache[(key, name)]

    def add_to_fc_cache(self, key, name, result):
        self.calls.append(("add", key, name))
        self.cache[(key, name)] = result


class Recorder:
    """A named predicate that records the columns it is called on."""

    def __init__(self, name, answer=True):
        self.__name__ = name
        self.answer = answer
        self.seen = []

    def __call__(self, dfc):
        self.seen.append(np.asarray(dfc).copy())
        return self.answer(dfc) if callable(self.answer) else self.answer


@pytest.fixture
def tgraph():
    return TGraph()


@pytest.fixture
def frame3():
    """Three float columns a, b, c with their names and dtypes."""
    X = np.array([[1.0, 4.0, 9.0], [2.0, 3.0, 8.0], [3.0, 2.0, 7.0], [4.0, 1.0, 6.0]])
    return X, ["a", "b", "c"], [X.dtype] * 3


def transform_outcome(t, X, errstate, warnings_filter="always", **kw):
    """What one transform call shows under numpy's error state `errstate` (one
    mode for all, or a dict) and a warnings filter: the result (or the error's
    type and text), the warnings with where they point, and the names, dtypes
    and descriptions of the new columns."""
    import warnings
    state = {"all": errstate} if isinstance(errstate, str) else errstate
    with np.errstate(**state), warnings.catch_warnings(record=True) as record:
        warnings.simplefilter(warnings_filter)
        try:
            out = t.transform(X, **kw)
        except (FloatingPointError, RuntimeWarning) as e:
            out = f"{type(e).__name__}: {e}"
    return (out, [(w.category, str(w.message), w.filename, w.lineno) for w in record],
            *(getattr(t, f, None) for f in ("new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_")))


def assert_same_outcome(a, b):
    (out_a, *rest_a), (out_b, *rest_b) = a, b
    assert rest_a == rest_b
    if isinstance(out_b, str):
        assert out_a == out_b
    else:
        assert out_a.dtype == out_b.dtype and out_a.flags["C_CONTIGUOUS"]
        np.testing.assert_array_equal(out_a, out_b)


POOL_JOBS = "tests.morvane.transforms.karvel.pool_jobs"


def pytest_collection_modifyitems(config, items):
    """The pool's tests (each a process running for many seconds) dealt out
    evenly over the first quarter of the run: pytest-xdist hands each test
    process a run of consecutive tests, the first quarter of the suite in one
    run each, and a run holding them all ended alone long after the others."""
    here = pathlib.Path(__file__).parent
    pool = [item for item in items if item.path.parent == here and item.path.name.startswith("test_pool_")]
    if not pool:
        return
    rest = [item for item in items if item.path.parent != here or not item.path.name.startswith("test_pool_")]
    processes = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    dealt = [item for first in range(processes) for item in pool[first::processes]]
    gap = max(len(items) // 4 // len(dealt), 1)
    items[:] = [item for i, test in enumerate(dealt) for item in [test] + rest[i * (gap - 1):(i + 1) * (gap - 1)]] + \
        rest[len(dealt) * (gap - 1):]


@pytest.fixture
def pool_job(warm_pools, tmp_path):
    """Runs a job of pool_jobs.py (or of `module`) under a start method
    ("default": none set), with `args` after it, in a fork of a warm interpreter
    (a fresh one where the environment changed since it started), in tmp_path,
    and returns its report."""
    def run(job, method, *args, module=POOL_JOBS, timeout=300):
        if method != "default" and method not in multiprocessing.get_all_start_methods():
            pytest.skip(f"{method} is not offered here")
        pool = warm_pools[False]
        argv = [job, method, *args]
        if pool.serves():
            returncode, stdout, stderr = pool.run(tmp_path, timeout, module=module, args=argv)
        else:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in sys.path if p]))
            done = subprocess.run([sys.executable, "-m", module, *argv], capture_output=True, text=True,
                                  timeout=timeout, env=env, cwd=tmp_path)
            returncode, stdout, stderr = done.returncode, done.stdout, done.stderr
        assert returncode == 0, stderr[-3000:]
        return json.loads(stdout.strip().splitlines()[-1])

    return run
