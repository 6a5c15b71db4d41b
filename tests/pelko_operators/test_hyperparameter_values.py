"""Values the hyperparameter schemas of UX2, UY1 and stavro accept and refuse, one
hyperparameter at a time, the others at their defaults, as a JSON-schema validator
checks a configuration against the operator's whole hyperparameter schema."""
import numpy as np
import pytest
from sklearn.preprocessing import StandardScaler

from fenrix_libs.pelko import stavro, ux2, uy1

from .conftest import defaults, hyper, hyperparams_valid

# (hyperparameter, value, accepted); a schema of any type has nothing to refuse.
# The transform graph, the switch and the column lists that UX2 and UY1 share:
COLUMNS = [
    ("tgraph", object(), True),
    ("tgraph", None, True),
    ("apply_all", True, True),
    ("apply_all", False, True),
    ("apply_all", None, False),
    ("apply_all", 1, False),
    ("apply_all", "True", False),
    ("col_names", ["a", "b"], True),
    ("col_names", [], True),
    ("col_names", None, True),
    ("col_names", ["a", 1], False),
    ("col_names", "a", False),
    ("col_dtypes", [np.dtype("float64"), "int64"], True),
    ("col_dtypes", None, True),
    ("col_dtypes", "float64", False),
    ("col_as_json_objects", [{"name": "a"}], True),
    ("col_as_json_objects", None, True),
    ("col_as_json_objects", {"name": "a"}, False),
]
UX2 = [
    ("fun", np.add, True),
    ("fun", None, True),
    ("fun", "add", True),
    ("name", "sum", True),
    ("name", None, True),
    ("name", 1, False),
    ("name", ["sum"], False),
    ("datatypes1", ["numeric"], True),
    ("datatypes1", ["float", "int"], True),
    ("datatypes1", None, True),
    ("datatypes1", "numeric", False),
    ("datatypes1", [["numeric"]], False),
    ("datatypes2", [], True),
    ("datatypes2", [None], False),
    ("feat_constraints1", [np.sqrt, "any", None], True),
    ("feat_constraints1", None, True),
    ("feat_constraints1", np.sqrt, False),
    ("feat_constraints2", [[1]], True),
    ("feat_constraints2", "any", False),
] + COLUMNS
UY1 = [
    ("tans_class", StandardScaler, True),
    ("tans_class", None, True),
    ("name", "scaled", True),
    ("name", None, True),
    ("name", 3, False),
    ("datatypes", ["numeric"], True),
    ("datatypes", None, True),
    ("datatypes", "numeric", False),
    ("datatypes", [1.5], False),
    ("feat_constraints", [], True),
    ("feat_constraints", None, True),
    ("feat_constraints", np.sqrt, False),
] + COLUMNS
STAVRO = [
    ("activate_flag", True, True),
    ("activate_flag", False, True),
    ("activate_flag", None, False),
    ("activate_flag", 1, False),
    ("activate_flag", 0, False),
    ("activate_flag", "yes", False),
]
TABLES = [pytest.param(module, table, id=module.__name__.rsplit(".", 1)[1])
          for module, table in ((ux2, UX2), (uy1, UY1), (stavro, STAVRO))]
CASES = [
    pytest.param(module, name, value, ok, id=f"{tables.id}-{name}-{'ok' if ok else 'refused'}-{i}")
    for tables in TABLES
    for module, table in [tables.values]
    for i, (name, value, ok) in enumerate(table)
]


@pytest.mark.parametrize("module, name, value, ok", CASES)
def test_hyperparameter_values(module, name, value, ok):
    assert name in hyper(module.schema_with_metadata)["properties"]
    assert hyperparams_valid(module, **dict(defaults(module), **{name: value})) is ok


@pytest.mark.parametrize("module, table", TABLES)
def test_every_hyperparameter_has_values_in_the_table(module, table):
    assert {name for name, _, _ in table} == set(hyper(module.schema_with_metadata)["properties"])
