"""Every converter, given a fitted object whose attributes (or conversion option)
hold hostile values, in one process per converter: a failed conversion is fine;
a process death, a SystemError or a pybind11 cast error is a fault."""
import pytest

from tests.hostile.converter_worker import CONVERTERS
from tests.hostile.run import check_worker


@pytest.mark.parametrize("converter", sorted(CONVERTERS))
def test_hostile_fitted_attributes_fail_conversions_not_the_process(converter, hostile_pool, tmp_path):
    check_worker(hostile_pool, tmp_path, "converter_worker", converter)
