"""Stress of the feature transforms' process pool: calls from several threads while
their fork server is killed again and again, and Ctrl-C meets the main thread's.

    PYTHONPATH=build/dev/pkg:standins .venv-3.11/bin/python tools/pool_stress.py --runs 200
    .venv-3.13/bin/python tools/pool_stress.py --runs 200      (the wheel installed there)

Options: --runs N (default 20), --at-once K runs side by side (default 3), --cpus LIST
that they are pinned to with taskset (default 0,1), --sigint SHARE of the runs whose
main thread gets SIGINTs (default 1/3, as a fraction), --out DIR for the failed runs'
output (and of those that printed an error other than the ones multiprocessing's pool
threads print as they meet a dead server) and every run's report, runs.jsonl (default a
new temporary folder, printed).

Each run is a fresh interpreter of the driver's Python (its PYTHONPATH, this folder
first so that the workers import the column function by name), no start method set
(the package picks forkserver). It sets a marker in its environment before any pool,
so that every process it starts carries it; opens 8 files of its own; runs 4 threads
(the main thread and 3 others) x 4 calls of UX1 over 50 columns whose function sleeps
0.05-0.25 s, n_jobs=2, while a killer thread SIGKILLs the fork server every 0.2-2 s
(and its successor 1 time in 3), and, in a third of the runs (--sigint sets the share),
another thread sends SIGINT to the main thread every 0.2-2 s (Python's handler raises
KeyboardInterrupt while the main thread is in a call; one that finds it between calls is
counted and dropped); then, the killer joined, one last call that must give the
sequential columns. Each call counts as "columns" (the sequential result), "server
ended" (the pool's error that its fork server ended during the call),
"KeyboardInterrupt" (a call of the main thread only), or "other" (its traceback
printed). The run then checks that its 8 files are still open on the same
descriptors with the same content, and that it holds as many descriptors as after a
first warm-up call. Once the run's process has exited, no process carrying its marker
may run after 30 s.

A run's process has faulthandler on, every thread's stack: a run that dies of a
signal prints where each thread was (in the run's saved output).

A run alone (what the driver starts): python -c "import pool_stress; pool_stress.run('marker', sigint)"
with this folder on PYTHONPATH; it prints its report as one JSON line.
"""
import argparse
import collections
import concurrent.futures
import faulthandler
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the pool tests' readers of /proc, also in a run's process
from tests.morvane.transforms.karvel.pool_jobs import MARKER, marked  # noqa: E402

THREADS, CALLS, COLUMNS = 4, 4, 50
SERVER_ENDED = "the fork server of its process pool (start method 'forkserver', pid "
# not the `raise EOFError(...)` of a frame; no word bound after it, since lines run together
ERROR_NAME = re.compile(r"(?<![A-Za-z])([A-Z][A-Za-z]*?Error)(?!\()")
DOCUMENTED = {"ConnectionRefusedError", "ChildProcessError", "EOFError", "BrokenPipeError", "TypeError"}

# the column function's nap; the sequential reference is computed without it
NAP = [0.05, 0.25]


def slow(col):
    time.sleep(random.uniform(*NAP))
    return col * 2.0 + 1.0


class TGraph:
    """The transform graph's settings that UX1 reads (it is pickled with the transform)."""

    def __init__(self, pool):
        self.max_feature_generate_one_node = None
        self.multiprocessing = pool


# ---------------------------------------------------------------- processes

def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def descriptors():
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor
    return out


# ---------------------------------------------------------------- one run

def run(marker, sigint=False):
    faulthandler.enable(all_threads=True)
    os.environ[MARKER] = marker  # before any pool: every process started from here carries it
    import multiprocessing
    import multiprocessing.forkserver as forkserver
    import multiprocessing.resource_tracker as resource_tracker

    import numpy as np

    from fenrix_libs.morvane.transforms.karvel import UX1

    seed = time.time_ns()
    random.seed(seed)
    report = {"seed": seed, "start method set": multiprocessing.get_start_method(allow_none=True),
              "outcomes": collections.Counter(), "others": [], "hung threads": 0, "kills": 0,
              "successor kills": 0, "sigint": sigint, "sigints": 0, "sigints between calls": 0}
    data = np.random.default_rng(0).normal(size=(100, COLUMNS))
    names = [f"c{i}" for i in range(COLUMNS)]

    # Ctrl-C as Python's own handler meets it, while the main thread is in a call;
    # one that finds it between calls is counted and dropped, so that the run's
    # own bookkeeping goes on
    inside = threading.Event()

    def on_sigint(signum, frame):
        if inside.is_set():
            signal.default_int_handler(signum, frame)
        report["sigints between calls"] += 1

    signal.signal(signal.SIGINT, on_sigint)

    def transform(pool):
        t = UX1(slow, None, ["numeric"], tgraph=TGraph(pool)).fit(data, None, names, ["float64"] * COLUMNS)
        if not pool:
            return t.transform(data)
        main = threading.current_thread() is threading.main_thread()
        if main:
            inside.set()
        try:
            return t.transform(data, n_jobs=2)
        finally:
            if main:
                inside.clear()

    NAP[:] = [0.0, 0.0]
    expected = transform(False)
    NAP[:] = [0.05, 0.25]

    def outcome():
        try:
            got = transform(True)
        except RuntimeError as e:
            if SERVER_ENDED in str(e) and "ended during the call" in str(e):
                return "server ended", None
            return "other", traceback.format_exc()
        except KeyboardInterrupt:
            if threading.current_thread() is threading.main_thread():
                return "KeyboardInterrupt", None
            return "other", traceback.format_exc()
        except BaseException:  # noqa: B036 - whatever else ends a call is the finding
            return "other", traceback.format_exc()
        if got.dtype == expected.dtype and np.array_equal(got, expected):
            return "columns", None
        return "other", f"columns differ from the sequential ones: {got.dtype} {got.shape}\n"

    warm = outcome()
    report["warm-up"] = warm[0]
    if warm[1]:
        report["others"].append("warm-up call:\n" + warm[1])
    report["server after warm-up"] = forkserver._forkserver._forkserver_pid is not None

    # files of this process's own, opened where the warm-up call's descriptors were
    files = []
    for i in range(8):
        fd, path = tempfile.mkstemp(prefix="pool-stress-")
        content = f"file {i} of {marker}\n".encode() * (i + 1)
        os.write(fd, content)
        st = os.fstat(fd)
        files.append((fd, path, (st.st_dev, st.st_ino), content))
    before = descriptors()

    lock = threading.Lock()

    def caller():
        for _ in range(CALLS):
            kind, text = outcome()
            with lock:
                report["outcomes"][kind] += 1
                if text:
                    report["others"].append(text)

    stop = threading.Event()

    def kill(pid):
        # only the server this process started, never a pid handed on to another process
        if not pid or pid == resource_tracker._resource_tracker._pid or parent_of(pid) != os.getpid():
            return False
        try:
            os.kill(pid, signal.SIGKILL)
            return True
        except ProcessLookupError:
            return False

    def killer():
        while not stop.wait(random.uniform(0.2, 2.0)):
            pid = forkserver._forkserver._forkserver_pid
            if not kill(pid):
                continue
            report["kills"] += 1
            if random.random() >= 1 / 3:
                continue
            deadline = time.monotonic() + 10
            while not stop.is_set() and time.monotonic() < deadline:
                successor = forkserver._forkserver._forkserver_pid
                if successor and successor != pid:
                    stop.wait(random.uniform(0.0, 0.5))
                    if kill(successor):
                        report["kills"] += 1
                        report["successor kills"] += 1
                    break
                time.sleep(0.005)

    def interrupter():
        main = threading.main_thread().ident
        while not stop.wait(random.uniform(0.2, 2.0)):
            signal.pthread_kill(main, signal.SIGINT)
            report["sigints"] += 1

    threads = [threading.Thread(target=caller, daemon=True) for _ in range(THREADS - 1)]
    helpers = [threading.Thread(target=killer, daemon=True)]
    if sigint:
        helpers.append(threading.Thread(target=interrupter, daemon=True))
    started = time.monotonic()
    for t in helpers + threads:
        t.start()
    caller()  # the main thread's own calls
    for t in threads:
        t.join(max(1.0, started + 300 - time.monotonic()))
    report["hung threads"] = sum(t.is_alive() for t in threads)
    stop.set()
    for t in helpers:
        t.join(30)
    report["killer hung"] = any(t.is_alive() for t in helpers)
    report["stress seconds"] = round(time.monotonic() - started, 2)

    last = outcome()
    report["last call"] = last[0]
    if last[1]:
        report["others"].append("last call:\n" + last[1])

    after = descriptors()
    report["fds"] = [len(before), len(after)]
    if len(before) != len(after):
        report["fd diff"] = {"gone": {k: v for k, v in before.items() if after.get(k) != v},
                             "new": {k: v for k, v in after.items() if before.get(k) != v}}
    faults = []
    for fd, path, ident, content in files:
        try:
            st = os.fstat(fd)
            if (st.st_dev, st.st_ino) != ident:
                faults.append(f"fd {fd} ({path}) names another file: {after.get(fd)}")
            elif os.pread(fd, len(content) + 1, 0) != content:
                faults.append(f"fd {fd} ({path}) holds other content")
        except OSError as e:
            faults.append(f"fd {fd} ({path}): {e!r}")
        os.unlink(path)
    report["file faults"] = faults
    print(json.dumps(report), flush=True)
    return 0


# ---------------------------------------------------------------- the driver

def one(i, cpus, out, sigint):
    marker = f"{os.getpid()}-{i}-{time.time_ns()}"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE)] + [p for p in [env.get("PYTHONPATH")] if p])
    cmd = ["taskset", "-c", cpus, sys.executable, "-c",
           "import sys, pool_stress; sys.exit(pool_stress.run(sys.argv[1], sys.argv[2] == '1'))", marker,
           "1" if sigint else "0"]
    started = time.monotonic()
    try:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=900)
        stdout, stderr, code = p.stdout, p.stderr, p.returncode
    except subprocess.TimeoutExpired as e:
        stdout, stderr, code = e.stdout or "", e.stderr or "", "timed out"
        stdout = stdout.decode() if isinstance(stdout, bytes) else stdout
        stderr = stderr.decode() if isinstance(stderr, bytes) else stderr
    seconds = time.monotonic() - started
    left = marked(marker)
    for _ in range(600):
        if not left:
            break
        time.sleep(0.05)
        left = marked(marker)
    if left:
        # the run's own processes: ended so that they do not weigh on the runs after
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    report = None
    lines = stdout.strip().splitlines()
    try:
        report = json.loads(lines[-1]) if lines else None
    except ValueError:
        pass
    # errors that multiprocessing's pool threads print as they meet a dead server (documented, no
    # fault of the call's), named in their tracebacks (which threads print interleaved)
    printed = collections.Counter(ERROR_NAME.findall(stderr))
    if "Bad file descriptor" in stderr:
        printed["Bad file descriptor"] = stderr.count("Bad file descriptor")
    result = {"run": i, "code": code, "seconds": round(seconds, 1), "leftovers": left, "report": report,
              "printed": printed}
    if code != 0 or report is None or left or set(printed) - DOCUMENTED:
        (out / f"run-{i}.out").write_text(stdout)
        (out / f"run-{i}.err").write_text(stderr)
    return result


def drive(runs, at_once, cpus, out, sigint_share):
    out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    # the runs whose main thread gets SIGINTs, spread evenly over the runs
    sigint_runs = {i for i in range(runs) if int((i + 1) * sigint_share) > int(i * sigint_share)}
    outcomes, last = collections.Counter(), collections.Counter()
    sigints = collections.Counter()
    faults = collections.defaultdict(list)
    others, kills, successor_kills, printed = [], 0, 0, collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(at_once) as ex:
        for r in ex.map(lambda i: one(i, cpus, out, i in sigint_runs), range(runs)):
            rep, i = r["report"], r["run"]
            printed.update(r["printed"])
            with open(out / "runs.jsonl", "a") as f:
                f.write(json.dumps(r) + "\n")
            if r["leftovers"]:
                faults["leftovers"].append(i)
            if rep is None or r["code"] != 0:
                faults["ended without a report"].append([i, r["code"]])
                print(f"run {i}: exit {r['code']}, see {out}/run-{i}.err", file=sys.stderr, flush=True)
                continue
            outcomes.update(rep["outcomes"])
            if rep["sigint"]:
                sigints.update({"runs": 1, "sent": rep["sigints"], "between calls": rep["sigints between calls"],
                                "KeyboardInterrupt": rep["outcomes"].get("KeyboardInterrupt", 0)})
            last[rep["last call"]] += 1
            kills += rep["kills"]
            successor_kills += rep["successor kills"]
            if rep["fds"][0] != rep["fds"][1]:
                faults["descriptors"].append([i, rep["fds"], rep.get("fd diff")])
            if rep["file faults"]:
                faults["files"].append([i, rep["file faults"]])
            if rep["hung threads"] or rep["killer hung"]:
                faults["hung"].append(i)
            if rep["warm-up"] != "columns" or not rep["server after warm-up"]:
                faults["warm-up"].append(i)
            if rep["start method set"] is not None:
                faults["start method set"].append([i, rep["start method set"]])
            for text in rep["others"]:
                others.append((i, text))
            print(f"run {i}: {dict(rep['outcomes'])} last {rep['last call']} kills {rep['kills']} "
                  f"sigints {rep['sigints']} {r['seconds']} s", file=sys.stderr, flush=True)
    summary = {"python": sys.version.split()[0], "runs": runs, "at once": at_once, "cpus": cpus,
               "wall seconds": round(time.monotonic() - started, 1), "outcomes": dict(outcomes),
               "last call": dict(last), "sigint": dict(sigints), "kills": kills, "successor kills": successor_kills,
               "runs with leftovers": len(faults["leftovers"]),
               "runs with descriptor faults": len(faults["descriptors"]),
               "runs with file faults": len(faults["files"]), "faults": {k: v for k, v in faults.items() if v},
               "printed on stderr": dict(printed)}
    for i, text in others:
        print(f"---- run {i}, other outcome:\n{text}")
    print(json.dumps(summary, indent=1))
    (out / "summary.json").write_text(json.dumps({"summary": summary, "others": others}, indent=1))
    return 1 if others or any(faults.values()) or set(last) - {"columns"} else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--at-once", type=int, default=3)
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--sigint", type=float, default=1 / 3)
    ap.add_argument("--out", type=pathlib.Path)
    a = ap.parse_args()
    out = a.out or pathlib.Path(tempfile.mkdtemp(prefix="pool-stress-"))
    print(f"failed runs' output in {out}", file=sys.stderr)
    return drive(a.runs, a.at_once, a.cpus, out, a.sigint)


if __name__ == "__main__":
    sys.exit(main())
