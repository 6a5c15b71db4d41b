"""Every converter, given a fitted object whose attributes (or conversion option)
hold hostile values, in one process per converter: a failed conversion is fine;
a process death, a SystemError or a pybind11 cast error is a fault."""
import os
import subprocess
import sys

import pytest

from tests.hostile.converter_worker import CONVERTERS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("converter", sorted(CONVERTERS))
def test_hostile_fitted_attributes_fail_conversions_not_the_process(converter, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in sys.path if p])
    env["OMP_NUM_THREADS"] = "1"
    proc = subprocess.run([sys.executable, "-m", "tests.hostile.converter_worker", converter],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    last = proc.stderr.strip().splitlines()[-1:] if proc.stderr else []
    assert proc.returncode == 0, f"died (status {proc.returncode}) at: {last}\n{proc.stderr[-3000:]}"
    faults = [line for line in proc.stdout.splitlines() if line.startswith("FAULT")]
    assert not faults, "\n".join(faults[:20])
