"""The README's Python blocks run as written, each in a fresh interpreter, and give
what the text beside them says."""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)

CHECKS = [
    # the feature transform appended its columns; the score texts became floats
    "assert wider.shape == (3, 2 + len(sqrt.colids_)) and len(sqrt.colids_) > 0\n"
    "assert floats[:2, 1].tolist() == [1.5, 2000.0] and floats[2, 1] != floats[2, 1]\n",
    "assert permuted.dtype == np.float32 and permuted.tolist() == [[2, 3, 1], [5, 6, 4]]\n",
]


def test_every_block_is_checked():
    assert len(BLOCKS) == len(CHECKS)


@pytest.mark.parametrize("block, check", list(zip(BLOCKS, CHECKS)), ids=[f"block{i}" for i in range(len(CHECKS))])
def test_block_runs_as_written(block, check):
    done = subprocess.run([sys.executable, "-c", block + check], capture_output=True, text=True,
                          cwd=ROOT, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
