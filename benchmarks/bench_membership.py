"""Missing-value masks, membership and value replacement on a mixed object column,
against pandas' vectorised isnull and Series.isin."""
import numpy as np
import pandas as pd

from _common import N, compare, mixed_object_column
from fenrix_libs.utils import moskin


def same(got, want):
    return (got.shape == want.shape and pd.isna(got).tolist() == pd.isna(want).tolist()
            and all(g is w or g == w for g, w in zip(got.tolist(), want.tolist()) if not pd.isna(g)))


def main():
    a = mixed_object_column()
    markers = list(moskin.global_missing_values_reference_list)
    texts = {"?", "", "-"}

    def pandas_mask():
        return pd.isnull(a) | pd.Series(a).isin(markers).to_numpy()

    cases = [
        ("numpy_isin (missing markers)", lambda: moskin.numpy_isin(a, markers), pandas_mask,
         "pd.isnull | Series.isin"),
        ("numpy_compute_missing_indicator", lambda: moskin.numpy_compute_missing_indicator(a, markers)[0],
         pandas_mask, "pd.isnull | Series.isin"),
        ("indicator_mask", lambda: moskin.indicator_mask(texts, a),
         lambda: pd.Series(a).isin(texts).to_numpy(), "Series.isin"),
        ("numpy_replace_values (object column)", lambda: moskin.numpy_replace_values(a, np.nan, markers),
         lambda: np.where(pandas_mask(), np.nan, a), "np.where(isnull | isin)"),
    ]
    for name, native, baseline, against in cases:
        compare(name, N, native, baseline, against, same)


if __name__ == "__main__":
    main()
