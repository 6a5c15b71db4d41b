"""String compression (whitespace removal, MD5 as integer) of a mixed object column."""
import hashlib

import numpy as np
import pandas as pd

from _common import N, best, mixed_object_column, report
from fenrix_libs.utils import moskin

MISSLIST = list(moskin.global_missing_values_reference_list)


def plain(X, kind):
    texts = X.astype(str).tolist()
    if kind == "string":
        out = X.copy()
        for i, text in enumerate(texts):
            if pd.isnull(X[i]) or text in MISSLIST or text.isalnum():
                continue
            out[i] = "".join(text.split())
        return out
    return np.array([np.nan if pd.isnull(X[i]) or text in MISSLIST
                     else int(hashlib.md5(text.encode("utf-8"), usedforsecurity=False).hexdigest(), 16)
                     for i, text in enumerate(texts)])


def main():
    a = mixed_object_column()
    for kind in ("string", "hash"):
        t_native, got = best(lambda: moskin.compress_str_column(a, MISSLIST, kind), repeat=3)
        t_plain, want = best(lambda: plain(a, kind), repeat=2)
        assert got.dtype == want.dtype and pd.isna(got).tolist() == pd.isna(want).tolist()
        assert all(g == w for g, w in zip(got.tolist(), want.tolist()) if not pd.isna(w))
        report(f"compress_str_column ({kind})", N, t_native, t_plain)


if __name__ == "__main__":
    main()
