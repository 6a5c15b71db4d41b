"""Conformance cases of fenrix_libs.transformers.date_time.lurvane."""
from tests.date_tables import date_part_classes

from .cases import NO_INSTANCE

M = "fenrix_libs.transformers.date_time.lurvane"

# Each instance holds the function its constructor made, a local function that,
# like a lambda, has no module-level name to pickle by; the instances are built
# per call and dropped by the date aggregation. Their behaviour is covered by
# tests/transformers/date_time/lurvane/test_date_parts.py.
for _name in date_part_classes():
    NO_INSTANCE[f"{M}.{_name}"] = "holds a per-instance local function, which does not pickle"
