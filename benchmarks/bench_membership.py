"""Missing-value masks, membership and value replacement on a mixed object column."""
import numpy as np
import pandas as pd

from _common import N, best, mixed_object_column, report
from fenrix_libs.utils import moskin


def plain_replace(X, fill, refs):
    x_col = np.where(pd.isna(X), np.nan, X)
    mask = np.isin(x_col, refs) | pd.isna(x_col)
    return np.where(mask, fill, X)


def same(got, want):
    return (got.shape == want.shape and pd.isna(got).tolist() == pd.isna(want).tolist()
            and all(g is w or g == w for g, w in zip(got.tolist(), want.tolist()) if not pd.isna(g)))


def main():
    a = mixed_object_column()
    markers = list(moskin.global_missing_values_reference_list)
    texts = {"?", "", "-"}

    def plain_mask():
        return pd.isnull(a) | pd.Series(a).isin(markers).to_numpy()

    cases = [
        ("numpy_isin (missing markers)", lambda: moskin.numpy_isin(a, markers), plain_mask),
        ("numpy_compute_missing_indicator", lambda: moskin.numpy_compute_missing_indicator(a, markers)[0],
         plain_mask),
        ("indicator_mask", lambda: moskin.indicator_mask(texts, a),
         lambda: np.vectorize(lambda value: value in texts, otypes=[bool])(a)),
        ("numpy_replace_values (object column)", lambda: moskin.numpy_replace_values(a, np.nan, markers),
         lambda: plain_replace(a, np.nan, markers)),
    ]
    for name, native, plain in cases:
        t_native, got = best(native)
        t_plain, want = best(plain, repeat=3)
        assert same(got, want), name
        report(name, N, t_native, t_plain)


if __name__ == "__main__":
    main()
