"""Every custom operator type, run by onnxruntime through the package's library on
hostile tensors and attributes, one process per operator type: a failed run is
fine; a process death, a SystemError or a pybind11 cast error is a fault, and so
is a session that no longer runs a good feed right."""
import os
import subprocess
import sys

import pytest

from tests.hostile.node_worker import OPS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("op_type", sorted(OPS))
def test_hostile_tensors_fail_runs_not_the_process(op_type, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in sys.path if p])
    env["OMP_NUM_THREADS"] = "1"
    proc = subprocess.run([sys.executable, "-m", "tests.hostile.node_worker", op_type],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    last = proc.stderr.strip().splitlines()[-1:] if proc.stderr else []
    assert proc.returncode == 0, f"died (status {proc.returncode}) at: {last}\n{proc.stderr[-3000:]}"
    faults = [line for line in proc.stdout.splitlines() if line.startswith("FAULT")]
    assert not faults, "\n".join(faults[:20])
