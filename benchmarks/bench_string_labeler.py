"""StringLabeler's label map and labels against pandas' one-liners on the same column."""
import numpy as np
import pandas as pd

from _common import N, compare
from fenrix_libs.morvane.transforms.velquist import StringLabeler


def pandas_label_map(column):
    uniques = pd.unique(column)
    return dict(zip(uniques.tolist(), range(len(uniques))))


def pandas_labels(column, label_map):
    return pd.Index(list(label_map)).get_indexer(column)


def main():
    rng = np.random.default_rng(0)
    words = np.array([f"category_{i}" for i in range(60)], dtype=object)
    column = words[rng.integers(0, 60, N)]
    column[rng.integers(0, N, N // 100)] = None
    label_map = StringLabeler.get_label_map(column)
    unseen = column.copy()
    unseen[::7] = "never seen"

    compare("StringLabeler.get_label_map", N, lambda: StringLabeler.get_label_map(column),
            lambda: pandas_label_map(column), "pd.unique + dict(zip)",
            lambda g, w: g == w and list(g) == list(w))
    compare("StringLabeler.get_labels", N, lambda: StringLabeler.get_labels(unseen, label_map),
            lambda: pandas_labels(unseen, label_map), "Index.get_indexer",
            lambda g, w: g.dtype == w.dtype and np.array_equal(g, w))


if __name__ == "__main__":
    main()
