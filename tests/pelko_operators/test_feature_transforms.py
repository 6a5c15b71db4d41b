"""The operators of the feature transforms UX2, UY1, NGor and TNoOp: their impl objects
hand hyperparameters and data to the real transforms of karvel, unchanged."""
import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler

import fenrix_libs.morvane.transforms.karvel as karvel
from fenrix_libs.pelko import lembo, ngor, ux2, uy1
from pelko.datasets.data_schemas import add_schema

from .conftest import accepts, hyper

X = np.array([[1.0, 4.0, 9.0], [2.0, 3.0, 8.0], [3.0, 2.0, 7.0], [4.0, 1.0, 6.5]])
Y = np.array([0.0, 1.0, 0.0, 1.0])
NAMES, DTYPES = ["a", "b", "c"], [X.dtype] * 3
COLUMNS = dict(col_names=NAMES, col_dtypes=DTYPES)

# module, wrapped class, hyperparameters, fit parameters the wrapped fit takes
CASES = {
    "ux2": (ux2, "UX2", dict(fun=np.add, name="sum", datatypes1=["numeric"], feat_constraints1=None,
                             datatypes2=["numeric"], feat_constraints2=None), COLUMNS),
    "uy1": (uy1, "UY1", dict(tans_class=StandardScaler, name="scaled", datatypes=["numeric"],
                             feat_constraints=None, **COLUMNS), {}),
    "ngor": (ngor, "NGor", dict(fun=np.subtract, name="diff", arg_count=2, datatypes_list=[["numeric"]] * 2,
                                feat_constraints_list=[[], []], **COLUMNS), {}),
    "lembo": (lembo, "TNoOp", dict(fun=np.sqrt, name="noop", datatypes=None, feat_constraints=None,
                                   tgraph=None), {}),
}
IDS = list(CASES)


def impl_of(module, name):
    return getattr(module, f"_{name}Impl")


@pytest.mark.parametrize("key", IDS)
def test_impl_output_is_the_transforms_own(key):
    module, name, hp, fit_params = CASES[key]
    impl = impl_of(module, name)(**hp)
    assert type(impl._wrapped_model) is getattr(karvel, name)
    assert impl.fit(X, Y, **fit_params) is impl
    got = impl.transform(X)
    expected = getattr(karvel, name)(**hp).fit(X, Y, **fit_params).transform(X)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got[:, :3], X)
    assert got.shape[1] == {"ux2": 6, "uy1": 6, "ngor": 9, "lembo": 3}[key]


@pytest.mark.parametrize("key", IDS)
def test_fit_and_transform_forward_as_given(key, record):
    module, name, hp, fit_params = CASES[key]
    calls = record(karvel, name)  # looked up at each construction
    impl = impl_of(module, name)(**hp)
    assert calls == [("init", (), hp)]
    assert impl.fit(X, **fit_params) is impl  # neither the transform nor what its fit returned
    assert calls[1] == ("fit", (X, None), fit_params)
    out = impl.transform(X)
    assert calls[2] == ("transform", (X,), {})
    assert out is impl._wrapped_model.transform_returned


@pytest.mark.parametrize("key", ["ux2", "uy1"])
def test_fit_parameters_reach_the_transforms_fit(key):
    module, name, hp, _ = CASES[key]
    hp = {k: v for k, v in hp.items() if k not in COLUMNS}
    impl = impl_of(module, name)(**hp).fit(X, Y, col_names=["p", "q", "r"], col_dtypes=DTYPES)
    impl.transform(X)
    assert impl._wrapped_model.new_column_names_[0] in ("sum(p__q)", "scaled(p)")
    with pytest.raises(TypeError, match="n_jobs"):
        impl_of(module, name)(**hp).fit(X, Y, n_jobs=2)


@pytest.mark.parametrize("key", ["ngor", "lembo"])
def test_fit_parameters_are_refused(key, record):
    module, name, hp, _ = CASES[key]
    calls = record(karvel, name)
    impl = impl_of(module, name)(**hp)
    with pytest.raises(TypeError):
        impl.fit(X, Y, col_names=NAMES)
    # NGor's impl takes none; TNoOp's fit refuses what the impl forwards
    assert [c[0] for c in calls] == (["init"] if key == "ngor" else ["init", "fit"])


@pytest.mark.parametrize(
    "key, drop, change, error, message",
    [
        ("ux2", "datatypes2", {}, TypeError, "datatypes2"),
        ("uy1", None, None, TypeError, "tans_class"),
        ("lembo", None, None, TypeError, "fun"),
        ("ngor", None, {"arg_count": 0}, ValueError, "Need at least 1 argument. Provided 0"),
        ("ngor", None, {"datatypes_list": None}, TypeError, "has no len"),
    ],
    ids=["ux2-missing", "uy1-empty", "lembo-empty", "ngor-arg-count", "ngor-no-datatypes"],
)
def test_constructor_errors_are_the_transforms(key, drop, change, error, message):
    module, name, hp, _ = CASES[key]
    hp = {} if change is None else {k: v for k, v in dict(hp, **change).items() if k != drop}
    with pytest.raises(error, match=message):
        impl_of(module, name)(**hp)


def test_ngor_strips_the_data_schema_but_not_the_target(record):
    _, _, hp, _ = CASES["ngor"]
    calls = record(karvel, "NGor")
    carried = add_schema(X, None, recalc=True)
    target = add_schema(Y, None, recalc=True)
    impl = ngor._NGorImpl(**hp).fit(carried, target)
    out = impl.transform(carried)
    (_, fit_args, _), (_, transform_args, _) = calls[1], calls[2]
    assert type(fit_args[0]) is np.ndarray and type(transform_args[0]) is np.ndarray
    assert fit_args[1] is target
    np.testing.assert_array_equal(out[:, :3], X)


@pytest.mark.parametrize("data", [X, pd.DataFrame(X), [[1, "a"]], None], ids=["array", "frame", "list", "none"])
def test_tnoop_passes_its_very_input_through_unfitted(data):
    impl = lembo._TNoOpImpl(**CASES["lembo"][2])
    assert impl._wrapped_model.fun is None  # the function given never reaches it
    assert impl.transform(data) is data


def prop(module, name):
    return hyper(module.schema_with_metadata)["properties"][name]


@pytest.mark.parametrize(
    "name, value, ok",
    [
        ("arg_count", 1, True),
        ("arg_count", 5, True),
        ("arg_count", 0, False),
        ("arg_count", 1.5, False),
        ("datatypes_list", None, True),
        ("datatypes_list", [["numeric"], ["float", "int"]], True),
        ("datatypes_list", ["numeric", "float"], False),
        ("datatypes_list", [[1]], False),
        ("feat_constraints_list", None, True),
        ("feat_constraints_list", [[], [np.sqrt, "any"]], True),
        ("feat_constraints_list", [np.sqrt], False),
    ],
)
def test_ngor_written_schemas(name, value, ok):
    assert accepts(prop(ngor, name), value) is ok


def test_ngor_written_schema_defaults():
    assert [prop(ngor, n)["default"] for n in ("arg_count", "datatypes_list", "feat_constraints_list")] == \
        [1, None, None]
    assert "maximum" not in prop(ngor, "arg_count")


@pytest.mark.parametrize("value", [None, object(), [1, 2], "graph"], ids=["none", "object", "list", "text"])
def test_tnoop_ignored_hyperparameters_accept_anything(value):
    assert accepts(prop(lembo, "tgraph"), value) and accepts(prop(lembo, "datatypes"), value)
    assert prop(lembo, "tgraph")["default"] is None and prop(lembo, "datatypes")["default"] is None


def test_ux2_descriptions_are_passed_as_written():
    assert prop(ux2, "datatypes1")["description"].endswith("(`numeric`, `float`, `int`, `integer`).")
    assert prop(ux2, "datatypes2")["description"].endswith("(numeric, float, int, etc.).")
    assert prop(lembo, "fun")["description"] == "Function pointer (ignored)."
