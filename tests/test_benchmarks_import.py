"""Every benchmark imports (what it imports from the package and from the tests
still exists) without running: its work stands under `if __name__ == "__main__":`.
`make bench` runs them one after another, so one that fails to import stops the
ones after it."""
import pathlib

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parents[1] / "benchmarks"

IMPORT = """
import importlib.util, sys
sys.path.insert(0, {folder!r})
spec = importlib.util.spec_from_file_location("benchmark_under_test", {path!r})
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
print("imported", callable(getattr(module, "main", None)))
"""


@pytest.mark.parametrize("path", sorted(BENCHMARKS.glob("bench_*.py")), ids=lambda p: p.stem)
def test_a_benchmark_imports_without_running(path, python_run):
    done = python_run(IMPORT.format(folder=str(BENCHMARKS), path=str(path)))
    assert done.returncode == 0, done.stderr[-3000:]
    # a benchmark that ran on import would have printed its report lines
    assert done.stdout == "imported True\n", done.stdout[-2000:]
