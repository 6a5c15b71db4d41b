"""Float-string conversion and number-string tests on a mixed object column."""
import numpy as np

from _common import N, best, mixed_object_column, report
from fenrix_libs.utils import moskin

a = mixed_object_column()
markers = list(moskin.global_missing_values_reference_list)


def host_float(value):
    if value in markers:
        return np.nan
    try:
        return float(value)
    except (ValueError, TypeError):
        return np.nan


def host_isint(value):
    try:
        int(value)
    except ValueError:
        return False
    return True


texts = np.array([v for v in a.tolist() if isinstance(v, str)], dtype=object)
int_texts = np.array([v for v in texts.tolist() if v not in markers and host_isint(v)], dtype=object)


def plain_isintstr(X):
    result = True
    for v in X:
        if v not in markers and not host_isint(v):
            result = False
    return result


cases = [
    ("numpy_floatstr2float", len(a), lambda: moskin.numpy_floatstr2float(a, markers),
     lambda: np.vectorize(host_float, otypes=[float])(a)),
    ("isfloat over texts (np.vectorize)", len(texts), lambda: np.vectorize(moskin.isfloat, otypes=[bool])(texts),
     lambda: np.vectorize(lambda v: host_float(v) == host_float(v) or v.strip().lower().lstrip("+-") == "nan",
                          otypes=[bool])(texts)),
    ("numpy_isintstr (integer texts)", len(int_texts), lambda: moskin.numpy_isintstr(int_texts, markers),
     lambda: plain_isintstr(int_texts)),
    ("numpy_isintstr (mixed texts)", len(texts), lambda: moskin.numpy_isintstr(texts, markers),
     lambda: plain_isintstr(texts)),
]

for name, n, native, plain in cases:
    t_native, got = best(native)
    t_plain, want = best(plain, repeat=3)
    np.testing.assert_array_equal(got, want)
    report(name, n, t_native, t_plain)
