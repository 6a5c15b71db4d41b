"""Every native function and method, driven with hostile values in a process of its own:
a Python exception is fine; a crash, a SystemError or a pybind11 cast error is a fault."""
import inspect
import os
import subprocess
import sys

import pytest

from tests.conformance.test_exports import MODULES, exports, methods_of

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def targets():
    out = []
    for fn in exports("function"):
        f = fn.values[0]
        out.append(pytest.param(f.__module__, f.__qualname__, id=f"{f.__module__}.{f.__qualname__}"))
    for cls in exports("class"):
        c = cls.values[0]
        for name, _ in methods_of(c):
            if name.startswith("__") and name not in ("__init__", "__call__", "__getitem__"):
                continue
            q = f"{c.__qualname__}.{name}"
            out.append(pytest.param(c.__module__, q, id=f"{c.__module__}.{q}"))
    return out


@pytest.mark.parametrize("module, qualname", targets())
def test_hostile_values_raise_python_errors(module, qualname, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in sys.path if p])
    env["OMP_NUM_THREADS"] = "1"
    proc = subprocess.run([sys.executable, "-m", "tests.hostile.worker", module, qualname],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    last = proc.stderr.strip().splitlines()[-1:] if proc.stderr else []
    assert proc.returncode == 0, f"crashed (status {proc.returncode}) at: {last}\n{proc.stderr[-3000:]}"
    faults = [line for line in proc.stdout.splitlines() if line.startswith("FAULT")]
    assert not faults, "\n".join(faults[:20])
