"""Runs a hostile worker in a process of its own and fails on its death or its FAULT lines."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_worker(tmp_path, worker, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in sys.path if p])
    env["OMP_NUM_THREADS"] = "1"
    proc = subprocess.run([sys.executable, "-m", f"tests.hostile.{worker}", *args],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    last = proc.stderr.strip().splitlines()[-1:] if proc.stderr else []
    assert proc.returncode == 0, f"died (status {proc.returncode}) at: {last}\n{proc.stderr[-3000:]}"
    faults = [line for line in proc.stdout.splitlines() if line.startswith("FAULT")]
    assert not faults, "\n".join(faults[:20])
