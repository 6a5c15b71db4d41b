"""String compression (whitespace removal, MD5 as integer) of a mixed object column,
against pandas' vectorised text methods."""
import hashlib

import numpy as np
import pandas as pd

from _common import N, compare, mixed_object_column
from fenrix_libs.utils import moskin

MISSLIST = list(moskin.global_missing_values_reference_list)


def pandas_way(X, kind):
    """The cells left alone (null, a marker, alphanumeric) found by vectorised
    calls; whitespace removed by Series.str.replace, or each distinct text's
    MD5 computed once (pd.factorize) and spread back."""
    texts = pd.Series(X.astype(str))
    leave = pd.isnull(X) | texts.isin(MISSLIST).to_numpy()
    if kind == "string":
        leave |= texts.str.isalnum().to_numpy()
        out = X.copy()
        out[~leave] = texts[~leave].str.replace(r"\s+", "", regex=True).to_numpy()
        return out
    codes, uniques = pd.factorize(texts)
    digests = np.empty(len(uniques), dtype=object)
    digests[:] = [int(hashlib.md5(t.encode("utf-8"), usedforsecurity=False).hexdigest(), 16)
                  for t in uniques.tolist()]
    out = digests[codes]
    out[leave] = np.nan
    return out


def same(got, want):
    return (pd.isna(got).tolist() == pd.isna(want).tolist()
            and all(g == w for g, w in zip(got.tolist(), want.tolist()) if not pd.isna(w)))


def main():
    a = mixed_object_column()
    for kind in ("string", "hash"):
        compare(f"compress_str_column ({kind})", N, lambda: moskin.compress_str_column(a, MISSLIST, kind),
                lambda: pandas_way(a, kind), "pandas str methods" if kind == "string" else "factorize + md5",
                same, repeat=3)


if __name__ == "__main__":
    main()
