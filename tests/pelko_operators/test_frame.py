"""What every operator wrapper shares: the exported operator, its schema dictionary,
tags, "import_from", "transient" marks, documentation and the impl class's shape."""
import importlib
import inspect
import json
import textwrap

import numpy as np
import pandas as pd
import pytest

from .conftest import accepts, defaults, hyper, hyperparams_valid

KARVEL = "fenrix_libs.morvane.transforms.karvel"
EXPORTABLE = "fenrix_libs.transformers.exportable"

# module, operator, "import_from", "transient" marks, relevantToOptimizer, required, optional
OPERATORS = [
    ("ux2", "UX2", KARVEL,
     ["fun", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2"], [],
     ["fun", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2", "tgraph",
      "apply_all", "col_names", "col_dtypes", "col_as_json_objects"], []),
    ("uy1", "UY1", KARVEL, ["tans_class", "name", "datatypes", "feat_constraints"], [],
     ["tans_class", "name", "datatypes", "feat_constraints", "tgraph", "apply_all", "col_names",
      "col_dtypes", "col_as_json_objects"], []),
    ("ngor", "NGor", KARVEL, ["fun", "name", "arg_count", "datatypes_list", "feat_constraints_list"], [],
     ["fun", "name", "arg_count", "datatypes_list", "feat_constraints_list", "tgraph", "apply_all",
      "col_names", "col_dtypes", "col_as_json_objects"], []),
    ("lembo", "TNoOp", KARVEL, ["fun", "name", "datatypes", "feat_constraints"], [],
     ["fun", "name", "datatypes", "feat_constraints", "tgraph"], []),
    ("qv1", "QV1", KARVEL, ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype"], [],
     ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype"], []),
    ("qv2", "QV2", KARVEL, ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype", "eval_algo"], [],
     ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype", "eval_algo"], []),
    ("sorvil", "NumImputer", EXPORTABLE, [], ["strategy"], ["strategy", "missing_values", "activate_flag"],
     ["fill_value", "fill_values", "sklearn_version_family"]),
    ("skelvo", "DateTransformer", "fenrix_libs.transformers.date_time.pendrox", [], [],
     ["options", "delete_source_columns", "column_headers_list", "missing_values_reference_list",
      "activate_flag", "float32_processing_flag"], ["date_column_indices"]),
    ("quorbet", "TfIdfTransformer", "fenrix_libs.transformers.brellik", [], [],
     ["output_dim", "column_headers_list", "min_count", "text_columns", "drop_columns", "activate_flag",
      "text_processing_options"], []),
    ("rimbek", "FloatStr2Float", EXPORTABLE, ["dtypes_list"], [],
     ["dtypes_list", "missing_values_reference_list", "activate_flag"], []),
    ("stavro", "stavro", EXPORTABLE, [], [], ["activate_flag"], []),
    ("gorvash", "OptStandardScaler", EXPORTABLE, [], ["use_scaler_flag", "num_scaler_with_mean", "num_scaler_with_std"],
     ["use_scaler_flag", "num_scaler_copy", "num_scaler_with_mean", "num_scaler_with_std"], []),
]
ROWS = [pytest.param(*row, id=row[0]) for row in OPERATORS]
MODULES = [pytest.param(row[0], row[1], id=row[0]) for row in OPERATORS]


def load(module):
    return importlib.import_module(f"fenrix_libs.pelko.{module}")


@pytest.mark.parametrize("module, op, import_from, transient, relevant, required, optional", ROWS)
def test_operator_schema(module, op, import_from, transient, relevant, required, optional):
    m = load(module)
    schema = m.schema_with_metadata
    assert schema["import_from"] == import_from
    assert schema["tags"] == {"pre": [], "op": ["transformer"], "post": []}
    hp = hyper(schema)
    assert hp["required"] == required
    assert hp["additionalProperties"] is False
    assert hp["relevantToOptimizer"] == relevant
    assert set(hp["properties"]) == set(required + optional)
    assert [name for name, s in hp["properties"].items() if "transient" in s] == transient
    assert all(hp["properties"][name]["transient"] == "alwaysPrint" for name in transient)


# The names each module binds by importing, in their order: pelko, further libraries, the
# schema constructors (JSON first, or all by name), the wrapped module's package or class,
# the fragments by name. Then the impl class, the operator and the schema dictionary.
FRAGMENTS_OF_TRANSFORMS = ["_hparam_col_dtypes", "_hparams_apply_all", "_hparams_col_as_json_objects",
                           "_hparams_col_names"]
SELECTION = ["_hparam_fs_cols_ids_must_keep", "_hparams_fs_additional_col_count_to_keep", "_hparams_fs_ptype"]
IMPORTED = {
    "ux2": ["JSON", "AllOf", "Array", "Object", "fenrix_libs", *FRAGMENTS_OF_TRANSFORMS, "_hparams_datatypes",
            "_hparams_feat_constraints", "_hparams_fun_pointer", "_hparams_tgraph", "_hparams_transformer_name"],
    "uy1": ["AllOf", "Array", "JSON", "Object", "fenrix_libs", *FRAGMENTS_OF_TRANSFORMS, "_hparams_datatypes",
            "_hparams_feat_constraints", "_hparams_tans_class", "_hparams_tgraph", "_hparams_transformer_name"],
    "ngor": ["AllOf", "AnyOf", "Array", "Enum", "Int", "JSON", "Object", "String", "fenrix_libs",
             *FRAGMENTS_OF_TRANSFORMS, "_hparams_fun_pointer", "_hparams_tgraph", "_hparams_transformer_name"],
    "lembo": ["AllOf", "AnyOf", "Enum", "JSON", "Object", "fenrix_libs", "_hparams_feat_constraints",
              "_hparams_fun_pointer", "_hparams_transformer_name"],
    "qv1": ["JSON", "AllOf", "Array", "Object", "fenrix_libs", *SELECTION],
    "qv2": ["JSON", "AllOf", "Array", "Object", "fenrix_libs", *SELECTION],
    # the constructors and the fragment only the version gate uses come whatever the version
    "sorvil": ["np", "AllOf", "AnyOf", "Array", "Enum", "Float", "JSON", "Not", "Null", "Object", "String",
               "fenrix_libs", "_hparam_activate_flag_unmodified", "_hparam_sklearn_version_family"],
    "skelvo": ["pd", "JSON", "AllOf", "AnyOf", "Array", "Bool", "Enum", "Float", "Object", "model_to_be_wrapped",
               "_hparam_activate_flag_active", "_hparam_column_headers_list"],
    "quorbet": ["JSON", "AllOf", "AnyOf", "Array", "Enum", "Object", "fenrix_libs", "_hparam_activate_flag_features",
                "_hparam_column_headers_list"],
    "rimbek": ["JSON", "AllOf", "AnyOf", "Array", "Enum", "Object", "fenrix_libs", "_hparam_activate_flag_unmodified",
               "_hparam_dtypes_list"],
    "stavro": ["np", "pd", "JSON", "AllOf", "AnyOf", "Array", "Object", "fenrix_libs",
               "_hparam_activate_flag_unmodified"],
    "gorvash": ["JSON", "AllOf", "AnyOf", "Array", "Bool", "Enum", "Float", "Object", "fenrix_libs"],
}


@pytest.mark.parametrize("module, op", MODULES)
def test_module_attributes_in_import_order(module, op):
    names = [k for k in vars(load(module)) if not k.startswith("__")]
    assert names[:names.index(f"_{op}Impl")] == ["pelko", *IMPORTED[module]]
    assert [n for n in names if n in (f"_{op}Impl", op, "schema_with_metadata")] == \
        [f"_{op}Impl", op, "schema_with_metadata"]


@pytest.mark.parametrize("module, op", MODULES)
def test_exported_operator_carries_the_edited_schema_and_its_documentation(module, op):
    m = load(module)
    operator = getattr(m, op)
    impl = getattr(m, f"_{op}Impl")
    assert operator._schemas is m.schema_with_metadata
    assert operator.impl_class() is impl
    doc = m.schema_with_metadata["description"]
    assert doc.startswith("Operator from `fenrix_libs`_. ")
    assert "\n.. _`fenrix_libs`: https://" in doc and not doc.endswith("\n")
    assert operator.__doc__ == doc


@pytest.mark.parametrize("module, op", MODULES)
def test_schema_defaults_are_valid_hyperparameters(module, op):
    m = load(module)
    start = defaults(m)
    assert set(start) == set(hyper(m.schema_with_metadata)["properties"])
    assert hyperparams_valid(m, **start)
    assert not hyperparams_valid(m, **start, unknown=1)
    for name in hyper(m.schema_with_metadata)["required"]:
        assert not hyperparams_valid(m, **{k: v for k, v in start.items() if k != name})


@pytest.mark.parametrize("module, op", MODULES)
def test_data_schemas_admit_only_their_own_keys(module, op):
    props = load(module).schema_with_metadata["properties"]
    X = np.arange(6.0).reshape(3, 2).tolist()
    fit, trans = props["input_fit"], props["input_transform"]
    fit_ok = {"X": X, "y": [0, 1, 0]}
    assert accepts(fit, fit_ok)
    assert not accepts(fit, dict(fit_ok, sample_weight=[1, 1, 1]))
    assert not accepts(fit, {"y": [0, 1, 0]})
    assert accepts(trans, {"X": X})
    assert not accepts(trans, {"X": X, "y": [0, 1, 0]})
    assert not accepts(trans, {})
    assert accepts(props["output_transform"], X)


@pytest.mark.parametrize("module, op", MODULES)
def test_impl_class_shape(module, op):
    impl = getattr(load(module), f"_{op}Impl")
    assert impl.__bases__ == (object,)
    methods = [k for k, v in vars(impl).items() if callable(v)]
    assert methods[:3] == ["__init__", "fit", "transform"]
    assert str(inspect.signature(impl.transform)) == "(self, X)"


@pytest.mark.parametrize("module, op", [m for m in MODULES if m.values[0] != "sorvil"])
def test_impl_refuses_positional_hyperparameters(module, op):
    impl = getattr(load(module), f"_{op}Impl")
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were given"):
        impl(1)


def test_a_missing_fragment_fails_the_import(python_run):
    done = python_run(textwrap.dedent("""
        import fenrix_libs.pelko._common_schemas as fragments
        del fragments._hparam_dtypes_list
        import fenrix_libs.pelko.rimbek
    """))
    assert done.returncode != 0
    assert "ImportError: cannot import name '_hparam_dtypes_list' from 'fenrix_libs.pelko._common_schemas'" \
        in done.stderr


TEXTS = np.array([["1.5", "x"], ["?", "y"]], dtype=object)
FLOATS = np.array([[1.0, np.nan], [3.0, 4.0], [5.0, 8.0]])


@pytest.mark.parametrize(
    "module, op, hyperparams, X, y",
    [
        ("rimbek", "FloatStr2Float", {"dtypes_list": ["float_str", "char_str"]}, TEXTS, None),
        ("sorvil", "NumImputer", {"strategy": "median"}, FLOATS, None),
        ("gorvash", "OptStandardScaler", {"num_scaler_with_std": False}, FLOATS[1:], None),
        ("qv1", "QV1", {"cols_ids_must_keep": [1], "additional_col_count_to_keep": 1, "ptype": "regression"},
         FLOATS[1:], np.array([1.0, 2.0])),
    ],
    ids=["rimbek", "sorvil", "gorvash", "qv1"],
)
def test_the_operator_fits_and_transforms_through_its_impl(module, op, hyperparams, X, y):
    m = load(module)
    trained = getattr(m, op)(**hyperparams).fit(X, y)
    impl = trained.impl()
    assert type(impl) is getattr(m, f"_{op}Impl")
    direct = getattr(m, f"_{op}Impl")(**hyperparams).fit(X, y)
    got, expected = trained.transform(X), direct.transform(X)
    assert pd.DataFrame(got).equals(pd.DataFrame(expected))  # NaN where NaN


# The tags step hands back a schema dictionary with one key of the path that the
# "transient" marks walk removed; UX2 marks fun, name, datatypes1, feat_constraints1,
# datatypes2 and feat_constraints2, in that order.
LACKING = textwrap.dedent("""
    import json, sys
    import pelko.operators as ops
    original = ops.PlannedIndividualOp.customize_schema
    tagged = []

    def lacking(self, *args, **kwargs):
        out = original(self, *args, **kwargs)
        if "tags" in kwargs:
            s = out._schemas
            {edit}
            tagged.append(s)
        return out

    ops.PlannedIndividualOp.customize_schema = lacking
    try:
        import fenrix_libs.pelko.ux2
    except Exception as e:
        error = [f"{{type(x).__name__}}: {{x}}" for x in (e, e.__cause__)]
    else:
        error = None
    s = tagged[0]
    try:
        props = s["properties"]["hyperparams"]["allOf"][0]["properties"]
        marked = [n for n, p in props.items() if "transient" in p]
    except (KeyError, IndexError):
        marked = None
    print(json.dumps({{"error": error, "marked": marked, "import_from": s.get("import_from"),
                      "imported": "fenrix_libs.pelko.ux2" in sys.modules}}))
""")
HP = 's["properties"]["hyperparams"]'
PROPS = HP + '["allOf"][0]["properties"]'
FAILED = "ImportError: initialization failed"  # the native module's import, raised from the cause


@pytest.mark.parametrize(
    "edit, cause, marked",
    [
        ("pass", None, ["fun", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2"]),
        (f'del {PROPS}["datatypes1"]', "KeyError: 'datatypes1'", ["fun", "name"]),  # the marks before it stay
        (f'del {PROPS}["fun"]', "KeyError: 'fun'", []),
        (f"del {PROPS}", "KeyError: 'properties'", None),
        (f'{HP}["allOf"].clear()', "IndexError: list index out of range", None),
        (f'del {HP}["allOf"]', "KeyError: 'allOf'", None),
        ('del s["properties"]["hyperparams"]', "KeyError: 'hyperparams'", None),
    ],
    ids=["whole", "third-name", "first-name", "properties", "empty-allOf", "allOf", "hyperparams"],
)
def test_a_key_missing_on_the_transient_path_fails_the_import(python_run, edit, cause, marked):
    done = python_run(LACKING.format(edit=edit))
    assert done.returncode == 0, done.stderr
    got = [json.loads(done.stdout)[k] for k in ("error", "marked", "import_from", "imported")]
    error = None if cause is None else [FAILED, cause]
    assert got == [error, marked, KARVEL, cause is None]  # "import_from" is written before the marks
