"""Runs a hostile worker in a fork of a warm interpreter (`tests/warm.py`) and
fails on the fork's death or its FAULT lines."""
TIMEOUT = 600


def check_worker(pool, tmp_path, worker, *args):
    returncode, stdout, stderr = pool.run(tmp_path, TIMEOUT, module=f"tests.hostile.{worker}", args=list(args))
    last = stderr.strip().splitlines()[-1:]
    assert returncode == 0, f"died (status {returncode}) at: {last}\n{stderr[-3000:]}"
    faults = [line for line in stdout.splitlines() if line.startswith("FAULT")]
    assert not faults, "\n".join(faults[:20])
