"""The element-by-element host way of cleaning text columns, as numpy and the
codecs do it: the reference the native cleaning must reproduce. A missing value
other than NaN (None, pd.NA, NaT) reads as NaN."""
import numpy as np
import pandas as pd

BATCH = 10000


def read_missing(column):
    """The cells pandas counts missing as NaN: the column's text forms then empty them all."""
    if column.dtype != object:
        return column
    missing = pd.isna(column)
    if not missing.any():
        return column
    read = column.copy()
    read[missing] = np.nan
    return read


def replace_nan(column):
    read = read_missing(column)
    if len(column) < BATCH:
        out = read.astype("str")
        out[out == "nan"] = ""
        return out.astype("object")
    for start in range(0, len(column), BATCH):
        part = read[start:start + BATCH].astype("str")
        part[part == "nan"] = ""
        column[start:start + BATCH] = part
    return column.astype("object")


def replace_unicode(text):
    return text.encode("ascii", "ignore").decode("utf-8")


def replace_special_chars(X):
    converted = np.apply_along_axis(replace_nan, 0, X).astype(str)
    for c in range(converted.shape[1]):
        for start in range(0, converted.shape[0], BATCH):
            rows = slice(start, start + BATCH)
            converted[rows, c] = np.vectorize(replace_unicode)(converted[rows, c])
    return converted
