"""StringLabeler's label loops against the plain numpy/Python way on the same column."""
import time

import numpy as np

from fenrix_libs.morvane.transforms.velquist import StringLabeler

N = 1_000_000
REPEAT = 5


def best_of(fn):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def plain_label_map(dfc):
    labels, counter = {}, 0
    for value in dfc:
        if value not in labels.keys():
            labels[value] = counter
            counter += 1
    return labels


def plain_labels(column, label_map):
    return np.vectorize(lambda v: label_map[v] if v in label_map.keys() else -1)(column)


def report(name, native, plain):
    print(f"{name:<28} n={N:<9} native={native:.4f}s plain={plain:.4f}s ratio={plain / native:.1f}x")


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

    report("StringLabeler.get_label_map", best_of(lambda: StringLabeler.get_label_map(column)),
           best_of(lambda: plain_label_map(column)))
    report("StringLabeler.get_labels", best_of(lambda: StringLabeler.get_labels(unseen, label_map)),
           best_of(lambda: plain_labels(unseen, label_map)))


if __name__ == "__main__":
    main()
