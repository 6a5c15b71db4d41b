"""StringLabeler's label loops against the plain numpy/Python way on the same column."""
import numpy as np

from _common import N, best, report
from fenrix_libs.morvane.transforms.velquist import StringLabeler


def plain_label_map(dfc):
    labels, counter = {}, 0
    for value in dfc:
        if value not in labels.keys():
            labels[value] = counter
            counter += 1
    return labels


def plain_labels(column, label_map):
    return np.vectorize(lambda v: label_map[v] if v in label_map.keys() else -1)(column)


def main():
    rng = np.random.default_rng(0)
    words = np.array([f"category_{i}" for i in range(60)], dtype=object)
    column = words[rng.integers(0, 60, N)]
    column[rng.integers(0, N, N // 100)] = None
    label_map = StringLabeler.get_label_map(column)
    assert label_map == plain_label_map(column)
    unseen = column.copy()
    unseen[::7] = "never seen"
    labels = StringLabeler.get_labels(unseen, label_map)
    expected = plain_labels(unseen, label_map)
    assert labels.dtype == expected.dtype and (labels == expected).all()

    report("StringLabeler.get_label_map", N, best(lambda: StringLabeler.get_label_map(column))[0],
           best(lambda: plain_label_map(column))[0])
    report("StringLabeler.get_labels", N, best(lambda: StringLabeler.get_labels(unseen, label_map))[0],
           best(lambda: plain_labels(unseen, label_map))[0])


if __name__ == "__main__":
    main()
