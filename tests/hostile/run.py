"""Runs hostile worker cases in a fork of a warm process (`serve.py`) and fails
on the case's death or its FAULT lines."""
import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 600


class Pool:
    """One warm process per test process, started when first needed and again
    after it died; each case runs in a fork of it."""

    def __init__(self):
        self.proc = None
        self.log = None

    def _start(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in sys.path if p])
        env["OMP_NUM_THREADS"] = "1"
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, "-m", "tests.hostile.serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, env=env, cwd=ROOT, bufsize=0)
        try:
            ready = self._answer(TIMEOUT)
        except TimeoutError:
            ready = None
        if not ready:
            raise AssertionError(f"the warm process did not start:\n{self._stopped()}")

    def _answer(self, timeout):
        """The next answer line (read unbuffered, so that select sees the next one),
        or None when the process is gone; TimeoutError when none came in time."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError
        line = self.proc.stdout.readline()
        return json.loads(line) if line else None

    def _stopped(self):
        """Ends the warm process; returns what it printed."""
        self.proc.kill()
        self.proc.wait()
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")[-3000:]
        self.log.close()
        self.proc = self.log = None
        return text

    def run(self, tmp_path, worker, *args):
        """Runs `tests.hostile.<worker>.main(*args)` in a fork with cwd `tmp_path`;
        returns (returncode, stdout, stderr)."""
        if self.proc is None:
            self._start()
        out, err = tmp_path / "stdout.txt", tmp_path / "stderr.txt"
        request = {"worker": worker, "args": list(args), "cwd": str(tmp_path), "stdout": str(out), "stderr": str(err)}
        started = ended = None
        try:
            self.proc.stdin.write((json.dumps(request) + "\n").encode())
            started = self._answer(TIMEOUT)
            ended = started and self._answer(TIMEOUT)
        except BrokenPipeError:
            pass
        except TimeoutError:
            if started:
                os.kill(started["pid"], signal.SIGKILL)
                with contextlib.suppress(TimeoutError):
                    ended = self._answer(TIMEOUT)
                if ended:
                    raise AssertionError(f"timed out after {TIMEOUT} s at: {read(err)[-3000:]}") from None
        if not ended:
            if started:  # its fork would run on alone
                with contextlib.suppress(ProcessLookupError):
                    os.kill(started["pid"], signal.SIGKILL)
            raise AssertionError(f"the warm process died:\n{self._stopped()}\n{read(err)[-3000:]}")
        return ended["returncode"], read(out), read(err)

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self._stopped()
            else:
                self.log.close()
                self.proc = self.log = None


def read(path):
    return path.read_text(errors="replace") if path.exists() else ""


def check_worker(pool, tmp_path, worker, *args):
    returncode, stdout, stderr = pool.run(tmp_path, worker, *args)
    last = stderr.strip().splitlines()[-1:]
    assert returncode == 0, f"died (status {returncode}) at: {last}\n{stderr[-3000:]}"
    faults = [line for line in stdout.splitlines() if line.startswith("FAULT")]
    assert not faults, "\n".join(faults[:20])
