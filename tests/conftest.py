"""Shared fixtures of the test suite.

The suite runs against the installed package (`make test`) or against an
in-place build (`make devtest`, PYTHONPATH=python:standins).
"""
import logging
import os
import pathlib
import subprocess
import sys
import warnings

import pytest

from tests.warm import Pool

# One BLAS thread per test process (read when numpy loads, after this file in every
# process of the run): the suite runs a process per core, and more threads only spin.
os.environ.setdefault("OMP_NUM_THREADS", "1")

ROOT = pathlib.Path(__file__).resolve().parent.parent
STANDINS = ROOT / "standins"
if str(STANDINS) not in sys.path:
    sys.path.append(str(STANDINS))


@pytest.fixture
def quiet():
    """Logging and warnings off: the classes log and warn about odd inputs a test feeds on purpose."""
    logging.disable(logging.CRITICAL)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield
    logging.disable(logging.NOTSET)


@pytest.fixture
def fx_caplog(caplog):
    """caplog capturing every record of the package logger "fenrix_libs"."""
    caplog.set_level(logging.DEBUG, logger="fenrix_libs")
    return caplog


def run_python(code, optimize=False):
    """Run `code` in a fresh interpreter (under `python -O` when asked) and
    return the completed process; the package is found as in this process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    args = [sys.executable] + (["-O"] if optimize else []) + ["-c", code]
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=300)


@pytest.fixture(scope="session")
def warm_pools():
    """This test process's warm interpreters (`tests/warm.py`), plain and under -O,
    each started when first used."""
    pools = {False: Pool(), True: Pool(optimize=True)}
    yield pools
    for pool in pools.values():
        pool.close()


@pytest.fixture
def python_run(warm_pools, tmp_path):
    """run_python, in a fork of a warm interpreter while the environment is the one
    that interpreter was given (a fresh one otherwise)."""
    def run(code, optimize=False):
        pool = warm_pools[optimize]
        if not pool.serves():
            return run_python(code, optimize)
        returncode, stdout, stderr = pool.run(tmp_path, 300, cwd=os.getcwd(), code=code)
        return subprocess.CompletedProcess(["-c", code], returncode, stdout, stderr)

    return run
