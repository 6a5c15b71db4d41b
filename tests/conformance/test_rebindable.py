"""A name a module declares rebindable: replacing it makes the module's own code call the replacement."""
import pytest

from . import cases_all  # noqa: F401  (fills the registry)
from .cases import TRIGGERS
from .test_exports import MODULES

DECLARED = [
    pytest.param(mod, name, id=f"{mod.__name__}.{name}")
    for mod in MODULES
    for name in getattr(mod, "__fx_rebindable__", ())
]


def test_declared_names_are_the_modules_own_functions():
    for mod in MODULES:
        for name in getattr(mod, "__fx_rebindable__", ()):
            assert getattr(mod, name).__module__ == mod.__name__, f"{mod.__name__}.{name}"


@pytest.mark.parametrize("mod, name", DECLARED)
def test_replacement_is_called(mod, name, monkeypatch):
    run = TRIGGERS.get(f"{mod.__name__}.{name}")
    assert run is not None, f"no trigger for {mod.__name__}.{name} in tests/conformance/cases_*.py"
    original = getattr(mod, name)
    calls = []

    def replacement(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(mod, name, replacement)
    run(mod)
    assert calls, f"{mod.__name__}.{name} was replaced but the replacement was not called"
    monkeypatch.undo()
    calls.clear()
    run(mod)  # the module's own function again: the native path
    assert not calls


def test_every_trigger_names_a_declared_name():
    declared = {f"{mod.__name__}.{name}" for mod in MODULES for name in getattr(mod, "__fx_rebindable__", ())}
    assert set(TRIGGERS) <= declared
