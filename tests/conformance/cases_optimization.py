"""Conformance cases of fenrix_libs.mixins.optimization."""
from .cases import case

M = "fenrix_libs.mixins.optimization"


@case(f"{M}.OptimizationParametersMixin", probe=lambda m: list(m.get_tags()))
def _mixin():
    from fenrix_libs.mixins.optimization import OptimizationParametersMixin

    m = OptimizationParametersMixin()
    m.fenrix_tags = ["tunable"]
    m.get_tags()
    return m
