"""numpy_whatis on a million-row object column of number texts, one text and markers.

Baselines, on the same column in the same run:
- pandas: infer_dtype plus to_numeric(errors="coerce"), the plain way to learn
  that the column holds number texts and which entries are not numbers;
- Python: numpy.unique and a pure-Python loop over the distinct values with
  the host's int()/float() tests.
Each repetition gets a fresh object column (texts hash on first use). A last
line shows a column that also holds float, integer and null cells: numpy
cannot sort those among texts, and the type inference reads them as texts.
"""
import logging
import time

import numpy as np
import pandas as pd

from _common import N, mixed_object_column, report
from fenrix_libs.utils.moskin import global_missing_values_reference_list, numpy_whatis

REPEAT = 5
MARKERS = list(global_missing_values_reference_list)


def make_texts(n, seed=0):
    rng = np.random.default_rng(seed)
    kind = rng.random(n)
    floats = np.char.mod("%.2f", rng.uniform(0, 1000, n))
    ints = rng.integers(0, 10_000, n).astype(str)
    marks = np.array(["?", "", "-"])[rng.integers(0, 3, n)]
    return np.where(kind < 0.80, floats, np.where(kind < 0.92, ints, np.where(kind < 0.97, "n/a", marks)))


def pandas_way(column):
    kind = pd.api.types.infer_dtype(column, skipna=True)
    numbers = pd.to_numeric(column, errors="coerce")
    return kind, numbers


def python_way(column):
    """The type word and markers of a column of texts, by a Python loop over its distinct values."""
    found = [m for m in MARKERS if m == m and (column == m).any()]
    rest = column[~np.isin(column, found)]
    uniques = np.unique(rest)
    ints = floats = 0
    texts = []
    for value in uniques:
        try:
            int(value)
            is_int = "." not in value
        except ValueError:
            is_int = False
        try:
            float(value)
            is_float = "." in value
        except ValueError:
            is_float = False
        ints += is_int
        floats += is_float
        if not is_int and not is_float:
            texts.append(value)
    if len(texts) == 1 and (ints or floats):
        return found + texts, "float_str" if floats else "int_str"
    return found, "char_str" if texts else ("float_str" if floats else "int_str")


def best(fn, texts):
    times = []
    for _ in range(REPEAT):
        column = texts.astype(object)
        start = time.perf_counter()
        fn(column)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    texts = make_texts(N)
    column = texts.astype(object)
    native = numpy_whatis(column, list(MARKERS))
    assert native == python_way(column), (native, python_way(column))
    kind, numbers = pandas_way(column)
    assert kind == "string"
    assert set(column[np.isnan(numbers)]) == set(native[0])

    t_native = best(lambda c: numpy_whatis(c, list(MARKERS)), texts)
    report("numpy_whatis vs pandas", N, t_native, best(pandas_way, texts))
    report("numpy_whatis vs Python loop", N, t_native, best(python_way, texts))

    mixed = mixed_object_column()
    logging.disable(logging.WARNING)  # the text fallback warns once per call
    assert numpy_whatis(mixed, list(MARKERS))[1] == "char_str" and pandas_way(mixed)[0].startswith("mixed")
    t_mixed = best(lambda c: numpy_whatis(c, list(MARKERS)), mixed)
    report("numpy_whatis vs pandas, mixed cells", N, t_mixed, best(pandas_way, mixed))


if __name__ == "__main__":
    main()
