"""The README's example prints what examples/expected-output.txt holds, whichever
releases of the dependencies are installed; only the numbers that the fitted trees
decide (a probability, the export's largest difference from predict_proba) may move."""
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FITTED = re.compile(r"(largest probability difference: )(\S+)|(first rows: \[[^\]]*\] )(\[.*\])")


def masked(text):
    """The output with the fit's numbers replaced by a mark, and those numbers."""
    numbers = []

    def mark(m):
        numbers.append(m.group(2) or m.group(4))
        return (m.group(1) or m.group(3)) + "<fit>"
    return FITTED.sub(mark, text), numbers


def test_example_prints_the_expected_output():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in [str(ROOT / "standins"), os.environ.get("PYTHONPATH")] if p))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "example.py")], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    got, numbers = masked(done.stdout)
    expected, _ = masked((ROOT / "examples" / "expected-output.txt").read_text())
    assert got == expected
    differences = [float(n) for n in numbers if not n.startswith("[")]
    assert len(differences) == 2 and max(differences) < 1e-6
