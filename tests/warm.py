"""Warm interpreters: a process that has imported the heavy libraries once and
runs each job it is sent in a fork of itself, in place of a fresh interpreter
per job (the hostile suites, `python_run`).

    python [-O] -m tests.warm

A fork starts from the state its warm process had before the first fork, so
whatever a job changes in its process (module attributes, warnings filters,
numpy's error state, the logging config, imports) ends with it, and a job that
crashes takes only its fork down. The job then exits through the host's own
shutdown, as a fresh interpreter would.

Protocol: one JSON request a line on stdin, {"module", "args"} (runs
`module.main(*args)`, whose result is the exit status) or {"code"} (runs the
text as `python -c` does), with "cwd", "stdout" and "stderr" (files for the
job's output); two answer lines on stdout, {"pid"} when the job has started and
{"returncode"} when it has ended (negative: the signal that killed it).
"""
import contextlib
import gc
import importlib
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# what the jobs import anyway; the package's own modules (whose imports some jobs
# test) and onnxruntime (which starts a thread on import) are left to each job
PRELOAD = (
    "numpy", "pandas", "scipy.stats", "sklearn", "sklearn.base", "sklearn.decomposition", "sklearn.ensemble",
    "sklearn.feature_extraction.text", "sklearn.preprocessing", "onnx", "onnxconverter_common", "skl2onnx",
)
# set before the imports, as the hostile workers were always run: the suites run
# side by side; pyarrow (which pandas imports) would start jemalloc's background thread
ENV = {"OMP_NUM_THREADS": "1", "JE_ARROW_MALLOC_CONF": "background_thread:false"}
# variables that pytest rewrites for each test, which no job reads
VOLATILE = ("PYTEST_CURRENT_TEST",)


# ---------------------------------------------------------------- the warm process

def run_job(request, answers):
    """In the fork: the job alone, its output in its own files."""
    os.close(answers)
    os.chdir(request["cwd"])
    quiet = os.open(os.devnull, os.O_RDONLY)
    os.dup2(quiet, 0)
    os.close(quiet)
    for fd, path in ((1, request["stdout"]), (2, request["stderr"])):
        out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(out, fd)
        os.close(out)
    sys.stdout = sys.__stdout__
    import numpy as np

    np.random.seed()  # a fresh process draws its own seed
    if "code" in request:
        main = types.ModuleType("__main__")
        sys.modules["__main__"] = main
        sys.argv = ["-c"]
        exec(compile(request["code"], "<string>", "exec"), vars(main))
        sys.exit(0)
    sys.exit(importlib.import_module(request["module"]).main(*request["args"]))


def main():
    for name in PRELOAD:
        try:
            importlib.import_module(name)
        except ImportError:
            # an optional library that is missing or does not import here (skl2onnx
            # without the onnx extra): a job that needs it meets the error itself
            pass
    # a thread does not follow into a fork: one that holds a lock then (onnxruntime's
    # pool) hangs the fork at exit
    threads = len(os.listdir("/proc/self/task"))
    if threads != 1:
        print(f"{threads} threads after the imports: a fork would hang on their locks", file=sys.stderr)
        return 1
    # the imported objects stay out of the forks' collections, so that each fork
    # shares their pages instead of copying them
    gc.freeze()
    # the answers keep their own descriptor: a fork writes its job's output on 1 and 2
    answers = os.dup(1)
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    os.close(quiet)
    sys.stdout = sys.stderr

    def answer(**fields):
        os.write(answers, (json.dumps(fields) + "\n").encode())

    answer(ready=True)
    for line in sys.stdin:
        request = json.loads(line)
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            run_job(request, answers)  # never returns
        answer(pid=pid)
        _, status = os.waitpid(pid, 0)
        answer(returncode=os.waitstatus_to_exitcode(status))
    return 0


# ---------------------------------------------------------------- the test process's side

def environment():
    return {k: v for k, v in os.environ.items() if k not in VOLATILE}


class Pool:
    """A warm process of this test process, started when first needed and again
    after it died."""

    def __init__(self, optimize=False):
        self.optimize = optimize
        self.proc = self.log = None
        # the environment its jobs get, whenever it is started
        self.env = environment()
        self.start_env = {**os.environ, **ENV, "PYTHONPATH": os.pathsep.join([ROOT] + [p for p in sys.path if p])}

    def _start(self, timeout):
        env = self.start_env
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable] + (["-O"] if self.optimize else []) + ["-m", "tests.warm"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, env=env,
                                     cwd=ROOT, bufsize=0)
        try:
            ready = self._answer(timeout)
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
        """Ends the warm process; returns the end of what it printed."""
        self.proc.kill()
        self.proc.wait()
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")[-3000:]
        self.log.close()
        self.proc = self.log = None
        return text

    def serves(self):
        """Whether a job sees the environment it would see in a fresh interpreter now."""
        return self.env == environment()

    def run(self, folder, timeout, cwd=None, **job):
        """Runs the job ({"module", "args"} or {"code"}) in a fork, with cwd `cwd`
        (else `folder`) and its output in files in `folder`; returns
        (returncode, stdout, stderr)."""
        if self.proc is None:
            self._start(timeout)
        out, err = folder / "stdout.txt", folder / "stderr.txt"
        request = {**job, "cwd": str(cwd or folder), "stdout": str(out), "stderr": str(err)}
        started = ended = None
        try:
            self.proc.stdin.write((json.dumps(request) + "\n").encode())
            started = self._answer(timeout)
            ended = started and self._answer(timeout)
        except BrokenPipeError:
            pass
        except TimeoutError:
            if started:
                os.kill(started["pid"], signal.SIGKILL)
                with contextlib.suppress(TimeoutError):
                    ended = self._answer(timeout)
                if ended:
                    raise AssertionError(f"timed out after {timeout} s at: {read(err)[-3000:]}") from None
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
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self._stopped()
            else:
                self.log.close()
                self.proc = self.log = None


def read(path):
    return path.read_text(errors="replace") if path.exists() else ""


if __name__ == "__main__":
    sys.exit(main())
