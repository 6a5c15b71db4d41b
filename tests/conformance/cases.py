"""Instances of every class the package exports, for the conformance checks.

Each class defined in an extension module needs one entry: a `Case` whose
`make()` returns a fitted (or otherwise used) instance and whose optional
`probe(obj)` returns output that must survive pickling and deep copying. An
estimator whose fit or transform writes fitted values into its parameters
gives `unused()`, the same estimator before its first fit: a clone of the used
one has that one's parameters.
A class that cannot be instantiated on its own goes into NO_INSTANCE, with
the reason.
"""
from dataclasses import dataclass
from typing import Any, Callable, Optional


@dataclass
class Case:
    make: Callable[[], Any]
    probe: Optional[Callable[[Any], Any]] = None
    unused: Optional[Callable[[], Any]] = None


CASES: dict = {}
NO_INSTANCE: dict = {}


def case(qualified_name, probe=None, unused=None):
    """Register the decorated factory for the class `module.QualName`."""
    def deco(make):
        CASES[qualified_name] = Case(make, probe, unused)
        return make
    return deco


# Triggers of the rebindable names: TRIGGERS["module.name"] is a function of the
# module that makes the module's own code call `module.name` once.
TRIGGERS: dict = {}


def trigger(qualified_name):
    """Register the decorated function (taking the module) as the trigger of `module.name`."""
    def deco(run):
        TRIGGERS[qualified_name] = run
        return run
    return deco
