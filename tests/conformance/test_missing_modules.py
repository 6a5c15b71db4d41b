"""A missing outside module reaches the importer of an extension module as the
ModuleNotFoundError naming it, as it would from a Python module's body."""
import json

import pytest

from tests.hiding import hiding

from .test_exports import extension_module_names

# While the module's own init runs (its package's Python code imports as usual),
# every outside module beyond the standard library is missing: those already
# loaded are hidden as None in sys.modules, the others refused by a finder. The
# import stops at the first one the init asks for.
HIDE_OUTSIDE_DURING_INIT = """
import importlib, importlib.abc, importlib.machinery, json, sys

target, running = {module!r}, []

def outside(name):
    top = name.partition(".")[0]
    return top != "fenrix_libs" and top not in sys.stdlib_module_names

class Watched(importlib.abc.Loader):
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        loaded = {{name: m for name, m in sys.modules.items() if outside(name)}}
        sys.modules.update(dict.fromkeys(loaded))
        running.append(True)
        try:
            self.loader.exec_module(module)
        finally:
            running.pop()
            sys.modules.update(loaded)

class Outside(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target_module=None):
        if name == target:
            spec = importlib.machinery.PathFinder.find_spec(name, path)
            spec.loader = Watched(spec.loader)
            return spec
        if running and outside(name):
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)

sys.meta_path.insert(0, Outside())
try:
    importlib.import_module(target)
except ImportError as e:
    print(json.dumps({{"type": type(e).__name__, "name": e.name}}))
else:
    print(json.dumps(None))
"""


@pytest.mark.parametrize("module", extension_module_names())
def test_a_missing_outside_module_reaches_the_importer_by_name(python_run, module):
    done = python_run(HIDE_OUTSIDE_DURING_INIT.format(module=module))
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got is not None, f"{module} imported with its outside modules missing"
    assert got["type"] == "ModuleNotFoundError"
    assert got["name"] and not got["name"].startswith("fenrix_libs")


# One outside module hidden, everything else real: the usual optional-dependency test.
IMPORT_ONE = """
try:
    import {module}
except ModuleNotFoundError as e:
    print(e.name, e, {module!r} in sys.modules)
"""


@pytest.mark.parametrize(
    "module, hidden",
    [
        ("fenrix_libs.onnx_converters.morvane.ux1", "skl2onnx"),
        ("fenrix_libs.pelko.ux2", "pelko"),
        # asked for by lurvane's init, which carvash's init runs
        ("fenrix_libs.transformers.date_time.carvash", "pandas"),
    ],
    ids=["converter", "operator-wrapper", "through-lurvane"],
)
def test_except_module_not_found_catches_a_hidden_dependency(python_run, module, hidden):
    done = python_run(hiding(hidden) + IMPORT_ONE.format(module=module))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [hidden, "No", "module", "named", f"'{hidden}'", "False"]
