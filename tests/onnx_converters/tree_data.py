"""Real data sets for the tree-ensemble converter tests (scikit-learn's bundled
tables) and a converter's arguments declared by hand."""
import numpy as np
from sklearn import datasets

LOADERS = {
    "breast_cancer": datasets.load_breast_cancer,
    "iris": datasets.load_iris,
    "wine": datasets.load_wine,
    "diabetes": datasets.load_diabetes,
}


def load(name, labels="int"):
    """(X, y) of a bundled data set; `labels` "str" gives the class names,
    "shifted" integer labels that are not positions (3, 7, 9, ...)."""
    bunch = LOADERS[name]()
    X, y = bunch.data, bunch.target
    if labels == "str":
        y = np.asarray(bunch.target_names)[y]
    elif labels == "shifted":
        y = 3 + 4 * y
    return X, y


# The classifiers that the export tests and the export benchmark fit: small, seeded,
# one thread. Each library is imported on call, so the module loads without it.
def gradient_boosting(X, y):
    from sklearn.ensemble import GradientBoostingClassifier

    return GradientBoostingClassifier(n_estimators=8, max_depth=2, random_state=0).fit(X, y)


def lightgbm_classifier(X, y):
    from lightgbm import LGBMClassifier

    return LGBMClassifier(n_estimators=10, verbose=-1, random_state=0, n_jobs=1).fit(X, y)


def package_xgboost(X, y):
    from fenrix_libs.estimators.xgboost import XGBClassifier

    return XGBClassifier(n_estimators=6, max_depth=3, n_jobs=1).fit(X, y)


ROWS = {"many": slice(None), "one": slice(0, 1), "none": slice(0, 0)}


def rows(X, which):
    """All rows ("many"), the single first row ("one") or none of them ("none"),
    kept two-dimensional."""
    return X[ROWS[which]]


def declared(model, alias, input_type, output_types=()):
    """A scope holding an operator for `model` with one input "X" and the given
    outputs, and an empty container, as skl2onnx hands them to a converter."""
    from skl2onnx._supported_operators import sklearn_operator_name_map
    from skl2onnx.common._container import ModelComponentContainer
    from skl2onnx.common._registration import _converter_pool, _shape_calculator_pool
    from skl2onnx.common._topology import Scope

    from tests.onnx_chain import TARGET_OPSET

    registered = dict(conv=_converter_pool, shape=_shape_calculator_pool, aliases=sklearn_operator_name_map)
    scope = Scope("test", target_opset=TARGET_OPSET[""], registered_models=registered)
    container = ModelComponentContainer(TARGET_OPSET, registered_models=registered)
    op = scope.declare_local_operator(alias, model)
    op.inputs.append(scope.declare_local_variable("X", input_type))
    for i, kind in enumerate(output_types):
        op.outputs.append(scope.declare_local_variable(f"out{i}", kind))
    return scope, op, container


def float32_exact(X):
    """X rounded to float32 values and held in float64: scikit-learn's trees
    compare features in float32, so a double graph then takes the same branches."""
    return np.asarray(X, dtype=np.float32).astype(np.float64)


def node_types(model):
    return [n.op_type for n in model.graph.node]


def fitted_export_pipeline(X, y, names, n_columns=10, **boosting):
    """The export road's pipeline, fitted on (X, y): a column selector, the float32
    preprocessor, the catalogue's "sqrt" transform and a batched tree-ensemble
    classifier. Steps are fitted one by one: the transform takes column names."""
    from sklearn.pipeline import Pipeline
    from torvik import BatchedTreeEnsembleClassifier

    from fenrix_libs.morvane.transforms.karvel import TransformBase
    from fenrix_libs.transformers.exportable import ColumnSelector, heblin

    select = ColumnSelector(list(range(n_columns))).fit(X)
    Xs = select.transform(X)
    narrow = heblin().fit(Xs)
    Xs = narrow.transform(Xs)
    sqrt = TransformBase.GetTransformObj("sqrt", None, True)
    sqrt.fit(Xs, y, col_names=list(names[:n_columns]), col_dtypes=[str(Xs.dtype)] * n_columns)
    model = BatchedTreeEnsembleClassifier(**boosting).fit(sqrt.transform(Xs), y)
    return Pipeline([("select", select), ("narrow", narrow), ("sqrt", sqrt), ("model", model)])


def register_export_converters():
    """Import the converter modules of the export pipeline's steps."""
    import fenrix_libs.onnx_converters.ensembles.zabrin  # noqa: F401
    import fenrix_libs.onnx_converters.morvane.ux1  # noqa: F401
    import fenrix_libs.onnx_converters.transformers.exportable.fendrel  # noqa: F401
    import fenrix_libs.onnx_converters.transformers.exportable.muxley  # noqa: F401


def returns_within(seconds):
    """A block that must return in time: one that loops for ever fails the test
    with a TimeoutError raised where it loops (by an alarm signal in the main
    thread; elsewhere the process ends with every thread's traceback)."""
    import contextlib
    import faulthandler
    import signal
    import threading

    def expired(signum, frame):
        raise TimeoutError(f"the block did not return within {seconds} s")

    @contextlib.contextmanager
    def watch():
        if threading.current_thread() is not threading.main_thread():
            faulthandler.dump_traceback_later(seconds, exit=True)
            try:
                yield
            finally:
                faulthandler.cancel_dump_traceback_later()
            return
        previous = signal.signal(signal.SIGALRM, expired)
        signal.setitimer(signal.ITIMER_REAL, seconds)
        try:
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)

    return watch()


def _sklearn_trees(model):
    """(tree_, columns its features index or None) of a scikit-learn tree model."""
    if hasattr(model, "tree_"):
        return [(model.tree_, None)]
    estimators = np.asarray(model.estimators_, dtype=object).ravel()
    columns = getattr(model, "estimators_features_", [None] * len(estimators))
    return [(e.tree_, c) for e, c in zip(estimators, columns)]


def splits(model):
    """(feature, threshold) of every split of the trees a fitted model holds: the
    package's batched ensembles, UXM's isolation forest, scikit-learn's trees and
    forests, XGBoost and LightGBM."""
    if hasattr(model, "trans_class_obj_"):
        return splits(model.trans_class_obj_.isoforest)
    if hasattr(model, "ensembles_"):
        if model.base_ensemble_fitted_:
            return splits(model.base_ensemble_fitted_)
        return [s for e in model.ensembles_ for s in splits(e)]
    if hasattr(model, "get_booster"):
        frame = model.get_booster().trees_to_dataframe()
        frame = frame[frame.Feature != "Leaf"]
        return [(int(f[1:]), t) for f, t in zip(frame.Feature, frame.Split)]
    if hasattr(model, "booster_"):
        frame = model.booster_.trees_to_dataframe().dropna(subset=["split_feature"])
        names = list(model.booster_.feature_name())
        return [(names.index(f), t) for f, t in zip(frame.split_feature, frame.threshold)]
    out = []
    for tree, columns in _sklearn_trees(model):
        inner = tree.feature >= 0
        features = tree.feature[inner] if columns is None else np.asarray(columns)[tree.feature[inner]]
        out.extend(zip(features.tolist(), tree.threshold[inner].tolist()))
    return out


def infinite_thresholds(model):
    """How many splits of the model's trees have an infinite threshold."""
    return sum(not np.isfinite(t) for _, t in splits(model))


def straddling(X, model, most=60, seed=0):
    """Rows of X whose one feature sits on a split threshold of the model, one
    double step below or above it, at its float32 rounding, at the float32 values
    around that, or half way there: the values whose branch depends on the
    precision the comparison takes."""
    rng = np.random.default_rng(seed)
    found = sorted({(f, t) for f, t in splits(model) if np.isfinite(t)})
    found = [found[i] for i in sorted(rng.choice(len(found), size=min(most, len(found)), replace=False))]
    rows = []
    for k, (feature, t) in enumerate(found):
        f = np.float32(t)
        values = [t, np.nextafter(t, -np.inf), np.nextafter(t, np.inf), float(f),
                  float(np.nextafter(f, np.float32(-np.inf))), float(np.nextafter(f, np.float32(np.inf)))]
        values += [(t + v) / 2 for v in values[3:]]
        for v in dict.fromkeys(values):
            row = np.array(X[k % len(X)], dtype=np.float64)
            row[feature] = v
            rows.append(row)
    return np.array(rows)


def nan_rows(X):
    """One row of X per feature with that feature missing, and a row missing in
    every feature."""
    rows = np.array([X[j % len(X)] for j in range(X.shape[1])], dtype=np.float64)
    rows[np.arange(X.shape[1]), np.arange(X.shape[1])] = np.nan
    return np.vstack([rows, np.full((1, X.shape[1]), np.nan)])


def with_missing(X, y, columns=None, seed=0):
    """X with 8 percent of the cells of `columns` (by default every column but the
    first) missing at random, and its first column missing exactly where the
    target is in its top quarter (classes: the last class), so that trees split
    the missing values from the others."""
    rng = np.random.default_rng(seed)
    X = np.array(X, dtype=np.float64)
    columns = list(range(1, X.shape[1])) if columns is None else list(columns)
    X[:, columns] = np.where(rng.random((len(X), len(columns))) < 0.08, np.nan, X[:, columns])
    y = np.asarray(y)
    X[y >= np.quantile(y, 0.75) if y.dtype.kind == "f" else y == np.unique(y)[-1], 0] = np.nan
    return X


def fitted_uxm(X, estimator="anomaly"):
    """UXM fitted on X around the isolation forest ("anomaly") or the clustering
    ("cluster") of the extra transforms, or around `estimator` itself. The
    isolation forest is made smaller: skl2onnx's conversion of a forest grows with
    the square of its nodes, and ten trees label alike."""
    from sklearn.ensemble import IsolationForest

    from fenrix_libs.morvane.transforms.karvel import UXM
    from fenrix_libs.morvane.transforms.velquist import ClusterDBSCAN, IsolationForestAnomaly

    names = [f"c{i}" for i in range(X.shape[1])]
    named = {"anomaly": IsolationForestAnomaly, "cluster": ClusterDBSCAN}
    t = UXM(named[estimator] if isinstance(estimator, str) else estimator, None)
    t.fit(X, None, col_names=names, col_dtypes=[str(X.dtype)] * X.shape[1])
    if estimator == "anomaly":
        t.trans_class_obj_.isoforest = IsolationForest(n_estimators=10, random_state=0).fit(X)
    return t


def indicator_table(rows, positives, columns=4, ones=3):
    """A one-hot shaped table: a constant column, then 0/1 indicator columns with
    `ones` ones each (spread over the rows), and a 0/1 target whose first
    `positives` rows are 1. Few ones per column leave the trees no split."""
    X = np.zeros((rows, columns))
    X[:, 0] = 1.0
    for j in range(1, columns):
        X[(np.arange(ones) * (rows // ones) + j) % rows, j] = 1.0
    y = (np.arange(rows) < positives).astype(np.int64)
    return X, y
