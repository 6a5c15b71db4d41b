"""The selector operators QV1 and QV2: the real selectors choose the columns, the impl
objects narrow the caller's column names and dtypes to the kept ones."""
import numpy as np
import pytest
from sklearn.ensemble import RandomForestRegressor

import fenrix_libs.morvane.transforms.karvel as karvel
from fenrix_libs.pelko import qv1, qv2

from .conftest import accepts, hyper

RNG = np.random.default_rng(0)
X = RNG.normal(size=(40, 5))
Y = 10 * X[:, 3] + 0.01 * RNG.normal(size=40)  # column 3 decides the target
NAMES = ("a", "b", "c", "d", "e")
DTYPES = ["float64", "int64", "float64", "float32", "object"]
KEPT = [0, 2, 3]

SELECTORS = {
    "qv1": lambda: qv1._QV1Impl(cols_ids_must_keep=[2, 0], additional_col_count_to_keep=1, ptype="regression"),
    "qv2": lambda: qv2._QV2Impl(cols_ids_must_keep=[2, 0], additional_col_count_to_keep=1, ptype="regression",
                                eval_algo=RandomForestRegressor),
}
BOTH = pytest.mark.parametrize("key", list(SELECTORS))


def fitted(key, **meta):
    impl = SELECTORS[key]()
    if meta:
        impl.set_meta_data(meta)
    return impl.fit(X, Y)


@BOTH
def test_transform_narrows_names_and_dtypes_to_the_kept_columns(key):
    names, dtypes = NAMES, list(DTYPES)
    impl = fitted(key, column_names=names, column_dtypes=dtypes)
    out = impl.transform(X)
    assert impl._wrapped_model.cols_to_keep_final_ == KEPT
    np.testing.assert_array_equal(out, X[:, KEPT])
    assert impl.get_transform_meta_output() == {"column_names": ["a", "c", "d"],
                                                "column_dtypes": ["float64", "float64", "float32"]}
    assert names == NAMES and dtypes == DTYPES  # the caller's lists stay as they were
    impl.transform(X)  # the kept indices are the first positions of the narrowed lists
    assert impl.get_transform_meta_output()["column_names"] == ["a", "c", "d"]


@BOTH
@pytest.mark.parametrize(
    "names, dtypes, expected_names, expected_dtypes",
    [
        (["a", "b"], DTYPES, ["a", "b"], DTYPES),  # names too short: neither list is narrowed
        (NAMES, ["x", "y"], ["a", "c", "d"], ["x", "y"]),  # dtypes too short: only names are
        (NAMES, None, ["a", "c", "d"], None),  # a stored None cannot be indexed
    ],
    ids=["short-names", "short-dtypes", "none-dtypes"],
)
def test_a_failed_narrowing_keeps_what_it_did_not_finish(key, names, dtypes, expected_names, expected_dtypes):
    impl = fitted(key, column_names=names, column_dtypes=dtypes)
    out = impl.transform(X)
    np.testing.assert_array_equal(out, X[:, KEPT])
    assert impl.column_names == expected_names and impl.column_dtypes == expected_dtypes


class Interrupt(BaseException):
    """Not an Exception: the narrowing must let it through."""


class Interrupting(list):
    def __getitem__(self, i):
        raise Interrupt


@BOTH
def test_only_exceptions_are_dropped_by_the_narrowing(key):
    impl = fitted(key, column_names=Interrupting(NAMES))
    with pytest.raises(Interrupt):
        impl.transform(X)


@BOTH
def test_set_meta_data_stores_only_the_keys_given(key):
    impl = SELECTORS[key]()
    assert impl.get_transform_meta_output() == {}
    assert impl.set_meta_data({"column_dtypes": DTYPES, "other": 1}) is None
    assert impl.get_transform_meta_output() == {"column_dtypes": DTYPES}
    assert impl.get_transform_meta_output()["column_dtypes"] is DTYPES
    impl.set_meta_data({})
    impl.set_meta_data({"column_names": NAMES})
    impl.set_meta_data({"column_names": ["z"]})
    assert impl.get_transform_meta_output() == {"column_names": ["z"], "column_dtypes": DTYPES}
    with pytest.raises(AttributeError, match="keys"):
        impl.set_meta_data([("column_names", NAMES)])


@BOTH
def test_without_metadata_transform_creates_none(key):
    impl = fitted(key)
    impl.transform(X)
    assert not hasattr(impl, "column_names") and not hasattr(impl, "column_dtypes")


@BOTH
def test_an_unfitted_selector_fails_before_the_metadata_is_touched(key):
    impl = SELECTORS[key]()
    impl.set_meta_data({"column_names": NAMES})
    with pytest.raises(AttributeError, match="cols_to_keep_final_"):
        impl.transform(X)
    assert impl.column_names is NAMES


def test_qv1_fit_drops_fit_parameters(record):
    calls = record(karvel, "QV1")
    impl = SELECTORS["qv1"]()
    assert impl.fit(X, Y, sample_weight=np.ones(40), col_names=NAMES) is impl
    assert calls[1] == ("fit", (X, Y), {})


def test_qv2_fit_refuses_fit_parameters(record):
    calls = record(karvel, "QV2")
    impl = SELECTORS["qv2"]()
    with pytest.raises(TypeError, match="sample_weight"):
        impl.fit(X, Y, sample_weight=np.ones(40))
    assert [c[0] for c in calls] == ["init"]
    with pytest.raises(ValueError, match="requires y"):  # the estimator's own error
        impl.fit(X)
    assert calls[1] == ("fit", (X, None), {})


def test_qv2_passes_eval_algo_none_on_and_its_fit_fails():
    impl = qv2._QV2Impl(cols_ids_must_keep=[], additional_col_count_to_keep=1, ptype="regression",
                        eval_algo=None)
    assert impl._wrapped_model.eval_algo is None
    with pytest.raises(AttributeError):
        impl.fit(X, Y)


@pytest.mark.parametrize("module", [qv1, qv2], ids=["qv1", "qv2"])
def test_selector_schemas(module):
    schema = module.schema_with_metadata
    fit = schema["properties"]["input_fit"]
    assert not accepts(fit, {"X": X.tolist()})  # the target is required
    assert fit["properties"]["y"]["description"] == "Target values."
    props = hyper(schema)["properties"]
    assert accepts(props["ptype"], "regression") and not accepts(props["ptype"], "ranking")
    assert accepts(props["cols_ids_must_keep"], [0, 3]) and not accepts(props["cols_ids_must_keep"], [-1])


def test_qv2_eval_algo_schema_admits_any_model():
    props = hyper(qv2.schema_with_metadata)["properties"]
    assert props["eval_algo"]["default"] is None
    assert accepts(props["eval_algo"], RandomForestRegressor) and accepts(props["eval_algo"], None)
    assert props["eval_algo"]["description"] == "A supervised model where fit() sets `feature_importances_`."
