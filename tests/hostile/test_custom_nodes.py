"""Every custom operator type, run by onnxruntime through the package's library on
hostile tensors and attributes, one process per operator type: a failed run is
fine; a process death, a SystemError or a pybind11 cast error is a fault, and so
is a session that no longer runs a good feed right."""
import pytest

from tests.hostile.node_worker import OPS
from tests.hostile.run import check_worker


@pytest.mark.parametrize("op_type", sorted(OPS))
def test_hostile_tensors_fail_runs_not_the_process(op_type, hostile_pool, tmp_path):
    check_worker(hostile_pool, tmp_path, "node_worker", op_type)
