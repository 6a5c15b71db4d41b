"""How each transforming class of the package is built, fitted and applied, for the
checks that run over all of them: its scikit-learn tags against what it does, and
scikit-learn's estimator checks.

RUNS["module.Class"] is a `Run`:
- `make()`: the instance scikit-learn's checks take (a constructor that needs lists
  shaped like the data gets lists long enough for every width the checks use);
- `fit(est, X, y)` and `transform(est, X)`: the calls as the class's callers make them;
- `X`, `y`: an input of the class's kind (numbers, texts, a frame) and its target;
- `numbers`: the numeric input of that kind (X itself when X is numeric), from which
  the float32, NaN and sparse inputs are made;
- `texts`: an input of texts of the class's kind;
- `nan_at`: the cell of X where a missing value goes, one the class works on;
- `subject()`: the instance whose behaviour the tags describe, when not `make()` (a
  base class that works through a subclass).
"""
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd

from tests.date_tables import date_part_classes

from .cases_brellik import _table as text_table  # ids, a column of phrases, numbers
from .cases_velquist import _labels_table as labels_table  # letters, date texts, numbers

KARVEL = "fenrix_libs.morvane.transforms.karvel"
VELQUIST = "fenrix_libs.morvane.transforms.velquist"
BRELLIK = "fenrix_libs.transformers.brellik"
LURVANE = "fenrix_libs.transformers.date_time.lurvane"
EXPORTABLE = "fenrix_libs.transformers.exportable"
# long enough for every width scikit-learn's checks use
WIDE = 100


def numeric():
    return np.random.default_rng(5).uniform(1.0, 5.0, size=(30, 3))


def target():
    X = numeric()
    return X[:, 0] * 3 + X[:, 2]


def words():
    X = np.empty((30, 2), dtype=object)
    X[:, 0] = ["red apple", "green tea", "blue sky", "cold rain", "warm day"] * 6
    X[:, 1] = ["north", "south", "east"] * 10
    return X


def date_texts():
    X = np.empty((30, 2), dtype=object)
    X[:, 0] = [f"2021-0{1 + i % 9}-1{i % 10} 0{i % 10}:1{i % 6}:00" for i in range(30)]
    X[:, 1] = np.arange(30.0)
    return X


def epochs():
    """Date-times as nanosecond counts, which the date parts read as numbers."""
    return numeric() * 1e17


def keys_and_values():
    """A key column and a value column, the pair the group-by transforms take."""
    return np.array([[1, 10], [1, 20], [2, 5], [3, 7], [3, 9]] * 6, dtype=np.int64)


def number_frame():
    return pd.DataFrame({"a": np.arange(30.0), "c": np.linspace(0.5, 3.0, 30)})


def mixed_frame():
    return pd.DataFrame({"a": np.arange(30.0), "b": ["x", "y", "z"] * 10, "c": np.linspace(0.5, 3.0, 30)})


def plain_fit(est, X, y):
    est.fit(X, y)


def fit_with_columns(est, X, y):
    """fit with the parallel column lists the feature transforms take."""
    width = X.shape[1]
    dtype = str(X.dtype)
    est.fit(X, y, [f"c{j}" for j in range(width)], [dtype] * width)


def fit_without_y(est, X, y):
    est.fit(X)


def plain_transform(est, X):
    return est.transform(X)


@dataclass
class Run:
    make: Callable[[], Any]
    X: Callable[[], Any] = numeric
    y: Callable[[], Any] = target
    fit: Callable[[Any, Any, Any], None] = plain_fit
    transform: Callable[[Any, Any], Any] = plain_transform
    numbers: Optional[Callable[[], Any]] = None
    texts: Callable[[], Any] = words
    nan_at: tuple = (0, 0)
    subject: Optional[Callable[[], Any]] = None

    def numeric_input(self):
        return (self.numbers or self.X)()

    def described(self):
        return (self.subject or self.make)()


def cls(qualified):
    import importlib

    module, _, name = qualified.rpartition(".")
    return getattr(importlib.import_module(module), name)


RUNS = {}


def run(qualified, make=None, **fields):
    RUNS[qualified] = Run(make or (lambda: cls(qualified)()), **fields)


# ---------------------------------------------------------------- preprocessors
for _name in ("heblin.heblin", "klavin.stavro", "tollix.AllPassPreprocessingTransformer"):
    run(f"{EXPORTABLE}.{_name}")
# scikit-learn's checks take the default instance, whose fit refuses every input with
# columns (it has no type words); the tags describe an instance given its lists
run(f"{EXPORTABLE}.jobbin.CompressStrings",
    subject=lambda: cls(f"{EXPORTABLE}.jobbin.CompressStrings")(
        dtypes_list=["char_str"] * WIDE, misslist_list=[["?"]] * WIDE))
# its list is read to its end: one entry, for the first column, fits every width
run(f"{EXPORTABLE}.ponsel.FloatStr2Float", lambda: cls(f"{EXPORTABLE}.ponsel.FloatStr2Float")(["float_str"]))
run(f"{EXPORTABLE}.trossel.NumpyReplaceMissingValues",
    lambda: cls(f"{EXPORTABLE}.trossel.NumpyReplaceMissingValues")(["?"]))

# ---------------------------------------------------------------- feature transforms
# The column lists given to the constructor are what fit takes when it is given none.
COLUMNS = dict(col_names=[f"c{j}" for j in range(WIDE)], col_dtypes=["float64"] * WIDE)

run(f"{KARVEL}.UX1", lambda: cls(f"{KARVEL}.UX1")(np.abs, "abs", ["numeric"], None, **COLUMNS),
    fit=fit_with_columns)
run(f"{KARVEL}.UX2",
    lambda: cls(f"{KARVEL}.UX2")(np.multiply, "product", ["numeric"], None, ["numeric"], None, **COLUMNS),
    fit=fit_with_columns)


def _uy1():
    from sklearn.preprocessing import StandardScaler

    return cls(f"{KARVEL}.UY1")(StandardScaler, "stdscaler", ["numeric"], None, **COLUMNS)


run(f"{KARVEL}.UY1", _uy1, fit=fit_with_columns)


def _tb2():
    from .cases_karvel import PairProduct

    return cls(f"{KARVEL}.TB2")(PairProduct, "prod", ["numeric"], None, ["numeric"], None)


run(f"{KARVEL}.TB2", _tb2)


def _uxm():
    from sklearn.decomposition import PCA

    return cls(f"{KARVEL}.UXM")(PCA, "pca", **COLUMNS)


run(f"{KARVEL}.UXM", _uxm, fit=fit_with_columns)
run(f"{KARVEL}.NGor",
    lambda: cls(f"{KARVEL}.NGor")(cls(f"{VELQUIST}.NXOR"), "nxor", 2, [["numeric"], ["numeric"]], [[], []],
                                  **COLUMNS),
    fit=fit_with_columns)
run(f"{KARVEL}.QV1", lambda: cls(f"{KARVEL}.QV1")(range(1), 2, "regression"))


def _qv2():
    from sklearn.tree import DecisionTreeRegressor  # importances as a forest's, at a tree's cost

    return cls(f"{KARVEL}.QV2")(range(1), 2, "regression", DecisionTreeRegressor)


run(f"{KARVEL}.QV2", _qv2)
# one significance per column: every other column condensed
run(f"{KARVEL}.VEXO", lambda: cls(f"{KARVEL}.VEXO")([0.0, 1.0] * (WIDE // 2)))
run(f"{KARVEL}.FS3", lambda: cls(f"{KARVEL}.FS3")([0]))
run(f"{KARVEL}.TNoOp", lambda: cls(f"{KARVEL}.TNoOp")(np.sqrt, "noop", None, None))


def _tproxy():
    """A proxy replays a transform fitted before it was made."""
    inner = cls(f"{KARVEL}.UX1")(np.abs, "abs", ["numeric"], None)
    fit_with_columns(inner, numeric(), None)
    return cls(f"{KARVEL}.Tproxy")(inner)


run(f"{KARVEL}.Tproxy", _tproxy, fit=fit_with_columns)
run(f"{KARVEL}.MakeDFReady", X=mixed_frame, numbers=number_frame)

# ---------------------------------------------------------------- extra transforms
for _name in ("Frequency", "GroupByMean", "GroupByStd", "GroupByMedian", "GroupByMin", "GroupByMax"):
    run(f"{VELQUIST}.{_name}", X=keys_and_values, numbers=lambda: keys_and_values().astype(np.float64),
        fit=fit_without_y)
for _name in ("NXOR", "ClusterDBSCAN", "IsolationForestAnomaly"):
    run(f"{VELQUIST}.{_name}", fit=fit_without_y)
run(f"{VELQUIST}.StringLabeler",
    lambda: cls(f"{VELQUIST}.StringLabeler")(col_names=["c", "d", "f"], col_dtypes=["object", "object", "float64"]),
    X=labels_table, numbers=numeric, texts=labels_table)
run(f"{VELQUIST}.ImputerWrapper", X=number_frame)
run(f"{VELQUIST}.ToValues", X=number_frame)

# ---------------------------------------------------------------- date and text columns


def _negate_second():
    return cls("fenrix_libs.transformers.ambrix.SmallDataColumnTransformer")(
        np.negative, cols_to_be_transformed=[1])


run("fenrix_libs.transformers.ambrix.SmallDataColumnTransformer", _negate_second)
for _name in date_part_classes():
    run(f"{LURVANE}.{_name}",
        (lambda name: lambda: cls(f"{LURVANE}.{name}")(cols_to_be_transformed=[0], delete_source_columns=False))(_name),
        X=date_texts, numbers=epochs, texts=date_texts)

# the detector defines no transform: what it gives back is the columns it found
run(f"{BRELLIK}.SmallDataTextDetector", X=text_table, texts=text_table, nan_at=(0, 1), fit=fit_without_y,
    transform=lambda est, X: est.text_columns)
# the text transformers find their text columns themselves: none among numbers
run(f"{BRELLIK}.TextTransformer", lambda: cls(f"{BRELLIK}.TextTransformer")({"tf_idf": {"output_dim": 3}}),
    X=text_table, numbers=numeric, texts=text_table, nan_at=(0, 1))
run(f"{BRELLIK}.TfIdfTransformer", lambda: cls(f"{BRELLIK}.TfIdfTransformer")(output_dim=4),
    X=text_table, numbers=numeric, texts=text_table, nan_at=(0, 1))


def _lengths():
    """The base with what a subclass gives it: its column lists and one feature per text column."""
    base = cls(f"{BRELLIK}.SmallDataTextTransformer")

    class Lengths(base):
        def __init__(self):
            super().__init__("lengths")
            self.column_headers_list = []
            self.text_columns = [1]
            self.drop_columns = False

        def generate_feature(self, index, column):
            return np.array([[float(len(str(v)))] for v in column])

    return Lengths()


run(f"{BRELLIK}.SmallDataTextTransformer", lambda: cls(f"{BRELLIK}.SmallDataTextTransformer")("word2vec"),
    X=text_table, numbers=numeric, texts=text_table, nan_at=(0, 1), subject=_lengths)

# ---------------------------------------------------------------- scikit-learn's own encoder
run("fenrix_libs.sklearn.quimbel.FastOrdinalEncoder", texts=words)
