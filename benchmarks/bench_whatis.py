"""numpy_whatis on million-row columns of every kind, against pandas.

The baseline is infer_dtype plus to_numeric(errors="coerce"): the plain way to
learn a column's kind and which cells are not numbers. numpy_whatis also finds
and orders the distinct values with their counts (the statistics it returns),
which pandas' two calls do not: on columns of numbers that sort is the floor.
Text objects keep their hash between repeats, as in a session that reads a
column more than once.

Then serving sizes (1 and 100 rows), and free text with one number text in
ten rows (nearly every text distinct, each collected as a candidate marker)
from 1,000 to 1,000,000 rows, with the growth of each way's time per tenfold
rows (linear: 10x).
"""
import logging

import numpy as np
import pandas as pd

from _common import N, compare, mixed_object_column, scaling, serving
from fenrix_libs.utils.moskin import global_missing_values_reference_list, numpy_whatis

MARKERS = list(global_missing_values_reference_list)


def free_text(n, seed=0, numbers=0.1):
    """Sentences of 3 to 11 words from a Zipf-distributed vocabulary; a share
    `numbers` of the rows hold a number text (an integer or a decimal) instead."""
    rng = np.random.default_rng(seed)
    vocab = np.array(["".join(chr(97 + c) for c in rng.integers(0, 26, rng.integers(2, 10))) for _ in range(5000)],
                     dtype=object)
    lengths = rng.integers(3, 12, n)
    words = vocab[np.minimum(rng.zipf(1.3, lengths.sum()), len(vocab)) - 1]
    out = np.array([" ".join(s) for s in np.split(words, np.cumsum(lengths)[:-1])], dtype=object)
    kind = rng.random(n)
    out[kind < numbers / 2] = rng.integers(0, 10**6, n).astype(str).astype(object)[kind < numbers / 2]
    decimals = (kind >= numbers / 2) & (kind < numbers)
    out[decimals] = np.char.mod("%.2f", rng.uniform(0, 1e4, n)).astype(object)[decimals]
    return out


def columns(n=N, seed=0):
    rng = np.random.default_rng(seed)
    floats = np.char.mod("%.2f", rng.uniform(0, 1000, n))
    ints = rng.integers(0, 10_000, n).astype(str)
    kind = rng.random(n)
    number_texts = np.where(kind < 0.85, floats, np.where(kind < 0.97, ints, np.array(["?", "", "-"])[rng.integers(0, 3, n)]))
    words = np.array(["red", "green", "blue", "north east", "?", "Zürich"], dtype=object)
    return {
        # a float column with missing cells, as DataFrame.to_numpy(dtype=object) gives it
        "numbers (float cells)": pd.Series(np.where(rng.random(n) < 0.05, np.nan, rng.uniform(0, 1000, n).round(2) + 0.001))
                                 .to_frame().to_numpy(dtype=object)[:, 0],
        "numbers (int cells)": np.array(rng.integers(0, 10**6, n).tolist(), dtype=object),
        "number texts": number_texts.astype(object),
        "category texts": words[rng.integers(0, len(words), n)],
        "mixed cells": mixed_object_column(n, seed),
        "all-distinct identifiers": np.array([f"id{i:08d}" for i in rng.permutation(n)], dtype=object),
        "free text, 10% number texts": free_text(n, seed),
    }


def pandas_way(column):
    return pd.api.types.infer_dtype(column, skipna=True), pd.to_numeric(column, errors="coerce")


def agree(column):
    """Whether the two answers tell the same story of the column: the cells
    to_numeric cannot read are the markers numpy_whatis reports, for columns of
    numbers or number texts; both see texts in a column of texts."""
    def check(native, plain):
        (markers, word), (kind, numbers) = native, plain
        if word in ("char_str",):
            return kind in ("string", "mixed", "mixed-integer")
        unread = {v for v in column[np.isnan(numbers.astype(float))].tolist() if v == v}
        return unread == {m for m in markers if m == m}
    return check


def whatis(column):
    return numpy_whatis(column, list(MARKERS))


def agrees(column, native, plain):
    return agree(column)(native, plain)


def main():
    logging.disable(logging.WARNING)  # the text fallback of mixed cells warns once per call
    for name, column in columns().items():
        word = numpy_whatis(column, list(MARKERS))[1]
        compare(f"numpy_whatis, {name} ({word})", len(column),
                lambda: numpy_whatis(column, list(MARKERS)), lambda: pandas_way(column),
                "infer_dtype + to_numeric", agree(column))

    for name, make in [("mixed cells", mixed_object_column), ("free text", free_text),
                       ("numbers (float cells)", lambda n: columns(n)["numbers (float cells)"])]:
        serving(f"numpy_whatis, {name}", [1, 100], make, whatis, pandas_way, "infer_dtype + to_numeric", agrees)

    scaling("numpy_whatis, free text, 10% number texts", [1_000, 10_000, 100_000, 1_000_000], free_text,
            whatis, pandas_way, "infer_dtype + to_numeric", agrees)


if __name__ == "__main__":
    main()
