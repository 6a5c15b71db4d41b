"""Float-string conversion and number-string tests on a mixed object column."""
import numpy as np

from _common import N, best, mixed_object_column, report
from fenrix_libs.utils import moskin

MARKERS = list(moskin.global_missing_values_reference_list)


def host_isfloat(value):
    try:
        float(value)
    except (ValueError, TypeError):
        return False
    return True


def host_isint(value):
    try:
        int(value)
    except ValueError:
        return False
    return True


def host_float(value):
    return float(value) if value not in MARKERS and host_isfloat(value) else np.nan


def plain_isintstr(X):
    result = True
    for v in X:
        if v not in MARKERS and not host_isint(v):
            result = False
    return result


def main():
    a = mixed_object_column()
    texts = np.array([v for v in a.tolist() if isinstance(v, str)], dtype=object)
    int_texts = np.array([v for v in texts.tolist() if v not in MARKERS and host_isint(v)], dtype=object)
    cases = [
        ("numpy_floatstr2float", N, lambda: moskin.numpy_floatstr2float(a, MARKERS),
         lambda: np.vectorize(host_float, otypes=[float])(a)),
        ("isfloat over texts (np.vectorize)", len(texts), lambda: np.vectorize(moskin.isfloat, otypes=[bool])(texts),
         lambda: np.vectorize(host_isfloat, otypes=[bool])(texts)),
        ("numpy_isintstr (integer texts)", len(int_texts), lambda: moskin.numpy_isintstr(int_texts, MARKERS),
         lambda: plain_isintstr(int_texts)),
        ("numpy_isintstr (mixed texts)", len(texts), lambda: moskin.numpy_isintstr(texts, MARKERS),
         lambda: plain_isintstr(texts)),
    ]
    for name, n, native, plain in cases:
        t_native, got = best(native)
        t_plain, want = best(plain, repeat=3)
        np.testing.assert_array_equal(got, want)
        report(name, n, t_native, t_plain)


if __name__ == "__main__":
    main()
