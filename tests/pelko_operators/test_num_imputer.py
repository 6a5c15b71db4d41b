"""The NumImputer operator: its schema widens with the package version; its impl object
hands positional and keyword arguments and fit parameters on to the imputer."""
import json
import textwrap

import numpy as np
import pytest
from sklearn.impute import SimpleImputer

import fenrix_libs.transformers.exportable as exportable
from fenrix_libs.pelko import sorvil

from .conftest import accepts, hyper, hyperparams_valid

X = np.array([[1.0, np.nan, 3.0], [4.0, 5.0, np.nan], [np.nan, 8.0, 9.0], [10.0, 11.0, 12.0]])

GATE = textwrap.dedent("""
    import json, jsonschema
    import fenrix_libs
    version = {version}
    if version is ABSENT:
        del fenrix_libs.__version__
    else:
        fenrix_libs.__version__ = version
    from fenrix_libs.pelko import sorvil
    schema = sorvil.schema_with_metadata["properties"]["hyperparams"]
    hp = schema["allOf"][0]
    strategy_ok = [s for s in ("mean", "median", "most_frequent", "constant", "constants")
                   if jsonschema.Draft7Validator(hp["properties"]["strategy"]).is_valid(s)]
    print(json.dumps({{
        "hyperparams": list(hp["properties"]),
        "strategies": strategy_ok,
        "constraints": len(schema["allOf"]) - 1,
        "version_str": repr(sorvil.fenrix_libs_version_str),
        "version": str(sorvil.fenrix_libs_version) if hasattr(sorvil, "fenrix_libs_version") else None,
        "typing": hasattr(sorvil, "typing"),
        "import_from": sorvil.schema_with_metadata["import_from"],
        "transient": [n for n, s in hp["properties"].items() if "transient" in s],
    }}))
""")
NARROW = ["strategy", "missing_values", "activate_flag"]
WIDE = NARROW + ["fill_value", "fill_values", "sklearn_version_family"]
THREE, FIVE = ["mean", "median", "most_frequent"], ["mean", "median", "most_frequent", "constant", "constants"]


@pytest.mark.parametrize(
    "version, wide",
    [
        ('"1.12.18"', True),
        ('"1.12.18.0"', True),
        ('"1.13"', True),
        ('"1.20.1"', True),
        ('"2"', True),
        ('"1.13.0.dev1"', True),
        ('"1.12.17"', False),
        ('"1.12"', False),
        ('"1.9.99"', False),  # number by number, not as texts
        ('"0.99"', False),
        ('"1.12.18rc1"', False),  # a pre-release comes before its release
        ("ABSENT", False),
        ("None", False),
        ("1.13", False),  # not a text
        ("(1, 13)", False),
    ],
)
def test_version_gate(python_run, version, wide):
    code = "ABSENT = object()\n" + GATE.format(version=version)
    done = python_run(code)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["hyperparams"] == (WIDE if wide else NARROW)
    assert got["strategies"] == (FIVE if wide else THREE)
    assert got["constraints"] == (2 if wide else 0)
    assert got["import_from"] == "fenrix_libs.transformers.exportable" and got["transient"] == []
    is_text = version.startswith('"')
    assert got["typing"] is is_text
    assert (got["version"] is not None) is is_text
    if not is_text:
        assert got["version_str"] == ("None" if version in ("ABSENT", "None") else version)


@pytest.mark.parametrize("version", ['"1.12.x"', '""', '"1..13"'])
def test_a_version_text_that_is_no_version_fails_the_import(python_run, version):
    done = python_run("ABSENT = object()\n" + GATE.format(version=version))
    assert done.returncode != 0 and "InvalidVersion" in done.stderr


def test_a_failing_version_lookup_fails_the_import(python_run):
    done = python_run(textwrap.dedent("""
        import fenrix_libs
        del fenrix_libs.__version__
        fenrix_libs.__getattr__ = lambda name: 1 / 0
        from fenrix_libs.pelko import sorvil
    """))
    assert done.returncode != 0 and "ZeroDivisionError" in done.stderr


# The package here declares a version above the threshold: the widened schema.
@pytest.mark.parametrize(
    "values, ok",
    [
        ({"strategy": "constant"}, True),
        ({"strategy": "constant", "fill_value": 0.0}, True),
        ({"strategy": "constants", "fill_values": [0.0, "a", None]}, True),
        ({"fill_value": 1.0, "fill_values": [1.0]}, False),  # both fill values
        ({"strategy": "constants"}, False),  # constants without fill_values
        ({"strategy": "constants", "fill_values": None}, False),
        ({"strategy": "mode"}, False),
        ({"missing_values": -1}, True),
        ({"missing_values": "?"}, True),
        ({"missing_values": None}, True),
        ({"missing_values": [np.nan]}, False),
        ({"sklearn_version_family": "1"}, True),
    ],
)
def test_widened_schema(values, ok):
    base = {"strategy": "mean", "missing_values": np.nan, "activate_flag": True}
    assert hyperparams_valid(sorvil, **dict(base, **values)) is ok


def test_widened_schema_keeps_the_first_customizations():
    hp = hyper(sorvil.schema_with_metadata)
    assert hp["required"] == NARROW and hp["relevantToOptimizer"] == ["strategy"]
    assert hp["properties"]["missing_values"]["default"] != hp["properties"]["missing_values"]["default"]  # NaN
    strategies = hp["properties"]["strategy"]["anyOf"]
    assert [s["enum"] for s in strategies] == [[v] for v in FIVE]
    assert all(s["description"] for s in strategies)


@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent"])
def test_imputes_as_simple_imputer(strategy):
    impl = sorvil._NumImputerImpl(strategy=strategy)
    assert impl.fit(X) is impl
    np.testing.assert_array_equal(impl.transform(X), SimpleImputer(strategy=strategy).fit_transform(X))


def test_constants_fill_each_column_with_its_value():
    impl = sorvil._NumImputerImpl(strategy="constants", fill_values=[0.0, -1.0, -2.0]).fit(X)
    np.testing.assert_array_equal(impl.transform(X)[[2, 0, 1], [0, 1, 2]], [0.0, -1.0, -2.0])


def test_impl_forwards_positional_arguments_and_fit_parameters(record):
    calls = record(exportable, "NumImputer")
    impl = sorvil._NumImputerImpl("median", fill_value=0.0)
    assert calls[0] == ("init", ("median",), {"fill_value": 0.0})
    assert impl._wrapped_model.strategy == "median"
    assert impl.fit(X) is impl
    assert calls[1] == ("fit", (X, None), {})
    assert impl.transform(X) is impl._wrapped_model.transform_returned
    weights = np.ones(4)
    assert impl.fit(X, None, sample_weight=weights) is impl  # reaches the imputer's own fit
    assert calls[-1] == ("fit", (X, None), {"sample_weight": weights})


def test_switched_off_imputer_hands_its_input_back():
    assert sorvil._NumImputerImpl(activate_flag=False).fit(X).transform(X) is X


# Records each customize_schema of the build: its keywords, and whether the operator
# it returns counts as available in pelko. `hide` takes PlannedIndividualOp out of
# pelko.operators while make_operator keeps building that class.
CUSTOMIZE = textwrap.dedent("""
    import json, sys, types
    import fenrix_libs
    fenrix_libs.__version__ = {version!r}
    import pelko.operators as ops
    calls, results = [], []
    original = ops.PlannedIndividualOp.customize_schema

    def recording(self, *args, **kwargs):
        out = original(self, *args, **kwargs)
        calls.append({{"keywords": list(kwargs), "set_as_available": kwargs.get("set_as_available"),
                       "available": out._available}})
        results.append(out)
        return out

    ops.PlannedIndividualOp.customize_schema = recording
    if {hide}:
        ops.make_operator = types.FunctionType(ops.make_operator.__code__, dict(vars(ops)), "make_operator",
                                               ops.make_operator.__defaults__)
        del ops.PlannedIndividualOp
    try:
        from fenrix_libs.pelko import sorvil
    except Exception as e:
        error, last = [f"{{type(x).__name__}}: {{x}}" for x in (e, e.__cause__)], False
    else:
        error, last = None, sorvil.schema_with_metadata is results[-1]._schemas
    print(json.dumps({{"calls": calls, "error": error, "last_is_exported": last,
                      "imported": "fenrix_libs.pelko.sorvil" in sys.modules}}))
""")
WIDENING = ["set_as_available", "constraint", "fill_value", "fill_values", "missing_values",
            "sklearn_version_family", "strategy"]


def customize_calls(python_run, version, hide):
    done = python_run(CUSTOMIZE.format(version=version, hide=hide))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("version, open_", [("1.12.18", True), ("1.12.17", False)])
def test_only_the_widening_sets_the_operator_available(python_run, version, open_):
    got = customize_calls(python_run, version, hide=False)
    assert got["error"] is None and got["imported"]
    calls = got["calls"]
    assert [c["set_as_available"] for c in calls] == [None, None, None] + ([True] if open_ else [])
    assert [c["available"] for c in calls] == [False, False, False] + ([True] if open_ else [])
    if open_:
        assert calls[3]["keywords"] == WIDENING
    assert got["last_is_exported"]  # the last customization is the operator whose schema is exported


@pytest.mark.parametrize(
    "version, error",
    [
        ("1.12.18", ["ImportError: initialization failed",
                     "AttributeError: module 'pelko.operators' has no attribute 'PlannedIndividualOp'"]),
        ("1.12.17", None),  # a closed gate never looks the class up
    ],
)
def test_an_open_gate_without_the_planned_class_fails_the_import(python_run, version, error):
    got = customize_calls(python_run, version, hide=True)
    assert got["error"] == error
    assert got["imported"] is (error is None)
    # the lookup comes before the widening customization
    assert [c["set_as_available"] for c in got["calls"]] == [None, None, None]
