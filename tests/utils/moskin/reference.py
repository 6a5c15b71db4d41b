"""The plain numpy/pandas/Python way of each native loop of moskin.

Each function follows the documented steps with the host's own operations, so
that the tests can hold the native loops to exactly the same answers (values,
dtypes and exception types).
"""
import hashlib

import numpy as np
import pandas as pd


def flatten_column(X):
    if isinstance(X[0], np.ndarray) and X[0].shape[0] == 1:
        Y = np.concatenate(X).ravel()
        if Y.ndim > 1 and Y.shape[1] == 1:
            Y = Y.reshape(-1)
        return Y
    return X


def indicator_mask(reference_set, l):
    return np.vectorize(lambda value: value in reference_set, otypes=[bool])(l)


def numpy_isin(X, values_reference_list):
    l_X = flatten_column(X)
    nan_missing_mask = pd.isnull(values_reference_list)
    if np.any(nan_missing_mask):
        kept = list(np.asarray(values_reference_list)[~nan_missing_mask])
        if not kept:
            return pd.isnull(l_X)
        return pd.isnull(l_X) | indicator_mask(set(kept), l_X)
    return indicator_mask(set(values_reference_list), l_X)


def numpy_compute_missing_indicator(X, missing_values_list, stop_at_one_missing_value_flag=False):
    masks, found = [], []
    for m in missing_values_list:
        mask = numpy_isin(X, [m])
        if np.any(mask):
            found.append(m)
            masks.append(mask)
            if stop_at_one_missing_value_flag:
                break
    if masks:
        cum = masks[0]
        for mask in masks[1:]:
            cum = cum | mask
        return cum, masks, found
    cum = np.zeros((X.shape[0],), dtype=bool)
    return cum, list(cum), []


def numpy_replace_values(X, filling_values, reference_values_list, invert_flag=False):
    if not reference_values_list:
        return X
    nested = isinstance(reference_values_list[0], list)
    if X.dtype.kind in "US":
        X = X.astype(object)   # numpy 2 finds no common dtype for texts and a NaN
    shape = X.shape
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    Y = np.empty(X.shape, dtype=object)
    for j in range(X.shape[1]):
        x_col = np.where(pd.isna(X[:, j]), np.nan, X[:, j])
        refs = reference_values_list[j] if nested else reference_values_list
        mask = np.isin(x_col, refs, invert=invert_flag)
        if np.any(pd.isna(refs)):
            nan_mask = pd.isna(x_col)
            mask = np.logical_and(mask, ~nan_mask) if invert_flag else np.logical_or(mask, nan_mask)
        Y[:, j] = np.where(mask, filling_values, X[:, j])
    return Y.reshape(shape)


def isint(value):
    try:
        int(value)
    except ValueError:
        return False
    return True


def isfloat(value):
    try:
        float(value)
    except (ValueError, TypeError):
        return False
    return True


def read_missing(X):
    """An object array's None, pd.NA and NaT as NaN, the missing value the loops
    were written for (a copy when it holds one; anything else as it is)."""
    if not isinstance(X, np.ndarray) or X.dtype != object:
        return X
    cells = X.ravel()
    stand_ins = [i for i, v in enumerate(cells)
                 if not isinstance(v, float) and pd.api.types.is_scalar(v) and pd.isna(v)]
    if not stand_ins:
        return X
    out = cells.copy()
    out[stand_ins] = np.nan
    return out.reshape(X.shape)


def numpy_isintstr(X, missing_values_reference_list=None):
    X = read_missing(X)
    markers = [] if missing_values_reference_list is None else missing_values_reference_list
    result = True
    for i in range(X.shape[0]):
        if X[i] in markers:
            continue
        if not isint(X[i]):
            result = False
    return result


def numpy_floatstr2float(X, missing_values_reference_list=None):
    X = read_missing(X)
    markers = [] if missing_values_reference_list is None else missing_values_reference_list
    Y = X.copy()
    for i in range(X.shape[0]):
        if X[i] in markers or not isfloat(X[i]):
            Y[i] = np.nan
    return Y.astype(float)


def compress_string(s, compress_type="string"):
    if compress_type == "string":
        return "".join(s.split())
    return int(hashlib.md5(s.encode("utf-8"), usedforsecurity=False).hexdigest(), 16)


def compress_str_column(X, misslist, compress_type="string"):
    """The documented steps, with null entries (None, NaN) kept missing."""
    if isinstance(X, list):
        X = np.asarray(X)
    if X.dtype.kind not in "OSUV":
        return X
    texts = X.astype(str)
    if compress_type == "string":
        Y = X.copy()
        for i in range(texts.shape[0]):
            text = str(texts[i])
            if pd.isnull(X[i]) or text in misslist or text.isalnum():
                continue
            Y[i] = compress_string(text, compress_type=compress_type)
        return Y
    out = []
    for i in range(texts.shape[0]):
        text = str(texts[i])
        out.append(np.nan if pd.isnull(X[i]) or text in misslist else compress_string(text, compress_type=compress_type))
    return np.array(out)


def numpy_column_float2str_slow(X):
    for i in range(X.shape[0]):
        entry = X[i]
        if isinstance(entry, str):
            continue
        if pd.isnull(entry):
            X[i] = "?"
        elif isinstance(entry, float):
            X[i] = str(int(entry)) if entry.is_integer() else str(entry)
        else:
            X[i] = str(entry)
    return X


def outcome(fn, *args, **kwargs):
    """The result of a call, or the type of the exception it raised."""
    try:
        return fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 -- the type is the outcome
        return type(exc)
