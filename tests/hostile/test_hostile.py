"""Every native function and method, driven with hostile values in a process of its own:
a Python exception is fine; a crash, a SystemError or a pybind11 cast error is a fault."""
import inspect

import pytest

from tests.conformance.test_exports import MODULES, exports, methods_of
from tests.hostile.run import check_worker


def targets():
    out = []
    for fn in exports("function"):
        f = fn.values[0]
        out.append(pytest.param(f.__module__, f.__qualname__, id=f"{f.__module__}.{f.__qualname__}"))
    for cls in exports("class"):
        c = cls.values[0]
        for name, _ in methods_of(c):
            if name.startswith("__") and name not in ("__init__", "__call__", "__getitem__"):
                continue
            q = f"{c.__qualname__}.{name}"
            out.append(pytest.param(c.__module__, q, id=f"{c.__module__}.{q}"))
    return out


@pytest.mark.parametrize("module, qualname", targets())
def test_hostile_values_raise_python_errors(module, qualname, hostile_pool, tmp_path):
    check_worker(hostile_pool, tmp_path, "worker", module, qualname)
