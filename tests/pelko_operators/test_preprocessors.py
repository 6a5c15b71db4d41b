"""The preprocessor operators FloatStr2Float, stavro and OptStandardScaler, over the real
converters and scaler of the exportable package."""
import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import StandardScaler

import fenrix_libs.transformers.exportable as exportable
from fenrix_libs.pelko import gorvash, rimbek, stavro
from pelko.datasets import data_schemas

from .conftest import accepts, hyper

TEXTS = np.array([["1.5", "x"], ["?", "y"], ["-2", "z"]], dtype=object)
BOOLS = np.array([[True, False], [False, True]])
NUMBERS = np.array([[1.0, 10.0], [3.0, 20.0], [5.0, 60.0]])

# module, wrapped class, hyperparameters, data
CASES = {
    "rimbek": (rimbek._FloatStr2FloatImpl, "FloatStr2Float", dict(dtypes_list=["float_str", "char_str"]), TEXTS),
    "stavro": (stavro._stavroImpl, "stavro", dict(activate_flag=True), BOOLS),
    "gorvash": (gorvash._OptStandardScalerImpl, "OptStandardScaler", dict(use_scaler_flag=True), NUMBERS),
}
IDS = list(CASES)


@pytest.mark.parametrize("key", IDS)
def test_fit_and_transform_forward_as_given(key, record):
    impl_class, name, hp, data = CASES[key]
    calls = record(exportable, name)
    impl = impl_class(**hp)
    assert impl.fit(data) is impl
    out = impl.transform(data)
    assert calls == [("init", (), hp), ("fit", (data, None), {}), ("transform", (data,), {})]
    returned = impl._wrapped_model.transform_returned
    assert out is returned if key != "stavro" else np.array_equal(out, returned)
    with pytest.raises(TypeError, match="sample_weight"):
        impl.fit(data, None, sample_weight=None)


def test_float_strings_become_floats_with_the_default_markers():
    impl = rimbek._FloatStr2FloatImpl(dtypes_list=["float_str", "char_str"], missing_values_reference_list=None)
    assert list(impl._wrapped_model.missing_values_reference_list[:3]) == ["?", "", "-"]
    out = impl.fit(TEXTS).transform(TEXTS)
    np.testing.assert_array_equal(out[:, 0].astype(float), [1.5, np.nan, -2.0])
    assert out[:, 1].tolist() == ["x", "y", "z"]
    off = rimbek._FloatStr2FloatImpl(dtypes_list=["float_str", "char_str"], activate_flag=False)
    assert off.fit(TEXTS).transform(TEXTS) is TEXTS
    with pytest.raises(TypeError, match="dtypes_list"):
        rimbek._FloatStr2FloatImpl()


@pytest.mark.parametrize(
    "hp, converted",
    [({"activate_flag": True}, True), ({}, True), ({"activate_flag": False}, False)],
    ids=["on", "never-given", "off"],
)
def test_stavro_attaches_the_output_schema(hp, converted):
    impl = stavro._stavroImpl(**hp)
    assert impl._hyperparams == hp
    out = impl.fit(BOOLS).transform(BOOLS)
    if converted:
        np.testing.assert_array_equal(out, [[1.0, 0.0], [0.0, 1.0]])
        assert out.json_schema == {"type": "array", "items": {"type": "array", "items": {"type": "number"}}}
    else:
        np.testing.assert_array_equal(out, BOOLS)
        assert out.json_schema == data_schemas.to_schema(BOOLS)


@pytest.mark.parametrize("kind", [pd.DataFrame, list], ids=["frame", "list"])
def test_stavro_frame_results_carry_a_schema_and_others_none(kind, monkeypatch):
    class Converter(exportable.stavro):  # the converter's result handed back as another kind
        def transform(self, X):
            return kind(super().transform(X))

    monkeypatch.setattr(exportable, "stavro", Converter)
    out = stavro._stavroImpl(activate_flag=True).fit(BOOLS).transform(BOOLS)
    if kind is list:
        assert type(out) is list and not hasattr(out, "json_schema")
    else:
        assert isinstance(out, pd.DataFrame) and out.json_schema["items"]["items"] == {"type": "number"}
        np.testing.assert_array_equal(out.to_numpy(), [[1.0, 0.0], [0.0, 1.0]])


@pytest.mark.parametrize("flag, same", [(None, True), (False, True), (True, False), (1, False)])
def test_stavro_transform_schema(flag, same):
    s_X = {"type": "array"}
    got = stavro._stavroImpl(activate_flag=flag).transform_schema(s_X)
    assert (got is s_X) is same
    assert stavro._stavroImpl.transform_schema.__doc__ == \
        "Used internally by Pelko for type-checking downstream operators."


@pytest.mark.parametrize(
    "hp, expected",
    [
        ({}, StandardScaler().fit_transform(NUMBERS)),
        ({"num_scaler_with_mean": False, "num_scaler_with_std": None},
         StandardScaler(with_mean=False).fit_transform(NUMBERS)),
        ({"use_scaler_flag": False}, NUMBERS),
        ({"use_scaler_flag": None}, StandardScaler().fit_transform(NUMBERS)),  # None: the default, on
    ],
    ids=["defaults", "no-mean", "off", "none-is-on"],
)
def test_optional_scaler_scales_as_asked(hp, expected):
    np.testing.assert_allclose(gorvash._OptStandardScalerImpl(**hp).fit(NUMBERS).transform(NUMBERS), expected)


@pytest.mark.parametrize("value, ok", [(True, True), (False, True), (None, True), ("yes", False), (1, False)])
def test_scaler_flags_admit_truth_values_and_none(value, ok):
    props = hyper(gorvash.schema_with_metadata)["properties"]
    assert all(accepts(s, value) is ok and s["default"] is True for s in props.values())


@pytest.mark.parametrize(
    "key, X, ok",
    [
        ("gorvash", [1.0, 2.0], True),
        ("gorvash", [[1.0], [2.5]], True),
        ("gorvash", [["a"]], False),
        ("rimbek", [["1.5", None]], True),
        ("rimbek", ["1.5"], True),
        ("stavro", [[True]], True),
    ],
)
def test_data_schemas_of_the_preprocessors(key, X, ok):
    module = {"gorvash": gorvash, "rimbek": rimbek, "stavro": stavro}[key]
    props = module.schema_with_metadata["properties"]
    assert accepts(props["input_fit"], {"X": X, "y": object()}) is ok
    assert accepts(props["input_transform"], {"X": X}) is ok


def test_float_string_marker_list_schema():
    s = hyper(rimbek.schema_with_metadata)["properties"]["missing_values_reference_list"]
    assert s["default"] is None and accepts(s, None) and accepts(s, ["?", 0, None]) and not accepts(s, "?")
    assert s["anyOf"][1]["description"] == "If None, default to ``['?', '', '-', np.nan]``."
    assert rimbek.schema_with_metadata["description"].split("\n\n")[0].endswith("with np.nan.")
