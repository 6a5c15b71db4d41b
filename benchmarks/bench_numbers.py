"""Number texts on a mixed object column against pd.to_numeric(errors="coerce").

numpy_floatstr2float reads every text as the host's float() does, correctly
rounded; to_numeric's own parser is off by one unit in the last place on some
texts. The check allows that unit and the output says how many cells it
concerns.

On a float64 column the markers can only match as numbers (a text never
equals a float): numpy_floatstr2float there is timed against np.where over
np.isin of the numbers among the markers, and against the same values as an
object column (the "objects" figure: above 1 when float64 is the faster).
"""
import numpy as np
import pandas as pd

from _common import N, compare, mixed_object_column
from fenrix_libs.utils import moskin

MARKERS = list(moskin.global_missing_values_reference_list)


def host_isint(value):
    try:
        int(value)
    except ValueError:
        return False
    return True


def within_one_ulp(got, want):
    both_nan = np.isnan(got) & np.isnan(want)
    close = np.abs(got - want) <= np.spacing(np.abs(want))
    return got.shape == want.shape and bool(np.all(both_nan | close))


def pandas_isintstr(X):
    """Whether every non-marker text reads as an integer: to_numeric, then integral and dot-free."""
    s = pd.Series(X)
    s = s[~s.isin(MARKERS)]
    numbers = pd.to_numeric(s, errors="coerce")
    return bool(numbers.notna().all() and (numbers % 1 == 0).all() and not s.str.contains(".", regex=False).any()
                and not s.str.contains("e", case=False, regex=False).any())


def main():
    a = mixed_object_column()
    texts = np.array([v for v in a.tolist() if isinstance(v, str)], dtype=object)
    int_texts = np.array([v for v in texts.tolist() if v not in MARKERS and host_isint(v)], dtype=object)

    native = moskin.numpy_floatstr2float(a, MARKERS)
    coerced = pd.to_numeric(pd.Series(a), errors="coerce").to_numpy(dtype=float)
    differ = np.flatnonzero(~np.isnan(native) & (native != coerced))
    assert all(native[i] == float(a[i]) for i in differ), "numpy_floatstr2float differs from float()"
    off = len(differ)
    compare("numpy_floatstr2float", N, lambda: moskin.numpy_floatstr2float(a, MARKERS),
            lambda: pd.to_numeric(pd.Series(a), errors="coerce").to_numpy(dtype=float),
            "pd.to_numeric(coerce)", within_one_ulp)
    # texts of seventeen significant digits, where to_numeric's own parser can miss by one unit
    digits = np.array([repr(x) for x in np.random.default_rng(1).uniform(-1e6, 1e6, 200_000).tolist()], dtype=object)
    exact = np.array([float(t) for t in digits.tolist()])
    native_digits = moskin.numpy_floatstr2float(digits, MARKERS)
    coerced_digits = pd.to_numeric(pd.Series(digits), errors="coerce").to_numpy(dtype=float)
    assert np.array_equal(native_digits, exact), "numpy_floatstr2float differs from float()"
    print(f"    to_numeric is one unit in the last place off on {off:,d} of these cells and on "
          f"{int(np.sum(coerced_digits != exact)):,d} of {len(digits):,d} seventeen-digit texts; "
          "numpy_floatstr2float gives float()'s correctly rounded value on all")

    rng = np.random.default_rng(2)
    for label, markers in [("markers", MARKERS), ("markers,-1", MARKERS + [-1])]:
        def numpy_way(X, markers=markers):
            numbers = [m for m in markers if type(m) in (int, float, bool)]
            return np.where(np.isin(X, numbers), np.nan, X)

        for n in (1, 100, N):
            X = np.round(rng.normal(0, 5, n))        # whole numbers: -1 among them
            X[rng.random(n) < 0.1] = np.nan
            objects = X.astype(object)
            small = n <= 100
            compare(f"numpy_floatstr2float float64+{label}", n, lambda: moskin.numpy_floatstr2float(X, markers),
                    lambda: numpy_way(X), "np.where(np.isin(numbers))",
                    lambda g, w: g.dtype == w.dtype and np.array_equal(g, w, equal_nan=True),
                    repeat=21 if small else 7, loops=200 if small else 1,
                    plain=lambda: moskin.numpy_floatstr2float(objects, markers), plain_label="objects")

    for name, column in [("numpy_isintstr (integer texts)", int_texts), ("numpy_isintstr (mixed texts)", texts)]:
        compare(name, len(column), lambda: moskin.numpy_isintstr(column, MARKERS),
                lambda: pandas_isintstr(column), "Series.isin + to_numeric", lambda g, w: bool(g) == w)


if __name__ == "__main__":
    main()
