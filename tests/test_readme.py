"""The README's Python blocks run as written, each in a fresh interpreter, and give
what the text beside them says; the error texts it quotes are the ones raised."""
import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from fenrix_libs.transformers.brellik import custom_unique
from fenrix_libs.utils import drumlet

ROOT = pathlib.Path(__file__).resolve().parent.parent
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)

CHECKS = [
    # the feature transform appended its columns; the score texts became floats
    "assert wider.shape == (3, 2 + len(sqrt.colids_)) and len(sqrt.colids_) > 0\n"
    "assert floats[:2, 1].tolist() == [1.5, 2000.0] and floats[2, 1] != floats[2, 1]\n",
    "assert permuted.dtype == np.float32 and permuted.tolist() == [[2, 3, 1], [5, 6, 4]]\n",
    # zipmap off: the outputs' names the text gives, the model's labels and probabilities as arrays
    "assert [o.name for o in sess.get_outputs()] == ['label', 'probabilities']\n"
    "assert (label == model.predict(X)).all() and proba.shape == (150, 3)\n"
    "assert abs(proba - model.predict_proba(X)).max() < 1e-5\n",
]


def test_every_block_is_checked():
    assert len(BLOCKS) == len(CHECKS)


@pytest.mark.parametrize("block, check", list(zip(BLOCKS, CHECKS)), ids=[f"block{i}" for i in range(len(CHECKS))])
def test_block_runs_as_written(block, check):
    done = subprocess.run([sys.executable, "-c", block + check], capture_output=True, text=True,
                          cwd=ROOT, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]



PANDAS_3 = int(pd.__version__.split(".")[0]) >= 3
ARRAY_MINIMUM = "'<=' not supported between instances of 'str' and 'float'"


def texts_with_a_gap():
    return np.array(["b", np.nan, "a"], dtype=object)


# the error texts the README quotes for a text column with a gap, each with a call that
# raises it on this pandas release
QUOTES = {
    "distinct-values": ("'<' not supported between instances of 'float' and 'str'",
                        lambda: drumlet.is_categorical(texts_with_a_gap())),
    "custom_unique": ("'str' and 'float'", lambda: custom_unique(texts_with_a_gap())),
    "sign-array": (ARRAY_MINIMUM, lambda: drumlet.is_positive(texts_with_a_gap())),
    # a Series skips the gap on pandas 3 alone
    "sign-Series": ("'>' not supported between instances of 'str' and 'int'" if PANDAS_3 else ARRAY_MINIMUM,
                    lambda: drumlet.is_positive(pd.Series(["b", None, "a"], dtype="str"))),
}


@pytest.mark.parametrize("case", QUOTES)
def test_quoted_messages_are_the_ones_raised(case):
    quote, call = QUOTES[case]
    assert quote in " ".join((ROOT / "README.md").read_text().split())
    with pytest.raises(TypeError) as info:
        call()
    assert quote in str(info.value)
