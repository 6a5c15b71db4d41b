"""Text data of the converter tests of the transformers."""
import re

import numpy as np
import pytest


@pytest.fixture(scope="session")
def sentences():
    """English sentences from the descriptions of scikit-learn's bundled data sets."""
    from sklearn import datasets

    text = " ".join(getattr(datasets, f)().DESCR for f in
                    ["load_iris", "load_diabetes", "load_wine", "load_breast_cancer", "load_digits", "load_linnerud"])
    return [s.strip() for s in re.split(r"[.\n]\s*\n|\.\s", text) if len(s.split()) >= 4]


@pytest.fixture(scope="module")
def whole_table(sentences):
    """A table as a user holds it: a product code, a review, a score; a row per
    iris flower, so that an estimator after it can be fitted on iris' targets."""
    n = 150
    rng = np.random.default_rng(1)
    X = np.empty((n, 3), dtype=object)
    X[:, 0] = rng.integers(1, 9, n).astype(float)
    X[:, 1] = [sentences[(5 * i + 1) % len(sentences)] for i in range(n)]
    X[:, 2] = np.round(rng.normal(size=n), 3)
    return X
