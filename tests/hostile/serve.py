"""The warm process behind the hostile suites: imports the heavy libraries once,
then runs each case it is sent in a fork of itself.

    python -m tests.hostile.serve

Reads one JSON request a line on stdin ({"worker", "args", "cwd", "stdout",
"stderr"}) and answers on stdout with two lines: {"pid"} when the case has
started and {"returncode"} when it has ended (negative: the signal that killed
it). The case runs `tests.hostile.<worker>.main(*args)` in the fork with its
output going to the two files, so a case that crashes takes only its fork down,
and whatever a case changes in its process (module attributes, warnings
filters, numpy's error state, the logging config) ends with it: each case
starts from the state this process had before its first fork.
"""
import gc
import importlib
import json
import os
import sys

# what every worker imports anyway; the package's own modules and onnxruntime
# (which starts a thread on import) are left to each case
PRELOAD = (
    "numpy", "pandas", "scipy.stats", "sklearn", "sklearn.base", "sklearn.decomposition", "sklearn.ensemble",
    "sklearn.feature_extraction.text", "sklearn.preprocessing", "onnx", "onnxconverter_common", "skl2onnx",
)


def run_case(request, answers):
    """In the fork: the case alone, its output in its own files; exits as a
    fresh interpreter would, through the host's own shutdown."""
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
    worker = importlib.import_module(f"tests.hostile.{request['worker']}")
    sys.exit(worker.main(*request["args"]))


def main():
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    for name in PRELOAD:
        importlib.import_module(name)
    # a thread does not follow into a fork: one that holds a lock then (onnxruntime's
    # pool) hangs the fork at exit
    threads = len(os.listdir("/proc/self/task"))
    if threads != 1:
        print(f"{threads} threads after the imports: a fork would hang on their locks", file=sys.stderr)
        return 1
    # the imported objects stay out of the forks' collections, so that each fork
    # shares their pages instead of copying them
    gc.freeze()
    # the answers keep their own descriptor: a fork writes its case's output on 1 and 2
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
            run_case(request, answers)  # never returns
        answer(pid=pid)
        _, status = os.waitpid(pid, 0)
        answer(returncode=os.waitstatus_to_exitcode(status))
    return 0


if __name__ == "__main__":
    sys.exit(main())
