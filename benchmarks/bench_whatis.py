"""numpy_whatis on million-row columns of every kind, against pandas.

The baseline is infer_dtype plus to_numeric(errors="coerce"): the plain way to
learn a column's kind and which cells are not numbers. numpy_whatis also finds
and orders the distinct values with their counts (the statistics it returns),
which pandas' two calls do not: on columns of numbers that sort is the floor.
Text objects keep their hash between repeats, as in a session that reads a
column more than once.
"""
import logging

import numpy as np
import pandas as pd

from _common import N, compare, mixed_object_column
from fenrix_libs.utils.moskin import global_missing_values_reference_list, numpy_whatis

MARKERS = list(global_missing_values_reference_list)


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


def main():
    logging.disable(logging.WARNING)  # the text fallback of mixed cells warns once per call
    for name, column in columns().items():
        word = numpy_whatis(column, list(MARKERS))[1]
        compare(f"numpy_whatis, {name} ({word})", len(column),
                lambda: numpy_whatis(column, list(MARKERS)), lambda: pandas_way(column),
                "infer_dtype + to_numeric", agree(column))


if __name__ == "__main__":
    main()
