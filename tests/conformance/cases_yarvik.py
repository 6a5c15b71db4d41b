"""Conformance cases of fenrix_libs.morvane.transforms.yarvik."""
import copy

from .cases import case

M = "fenrix_libs.morvane.transforms.yarvik"


def _draws_and_text(t):
    # the next draws, from a copy: probing must leave the instance as it is
    return repr(t), copy.deepcopy(t.rng).integers(0, 10**9, 4)


@case(f"{M}.MorvaneTransformer", probe=_draws_and_text)
def _morvane_transformer():
    from fenrix_libs.morvane.transforms.yarvik import MorvaneTransformer

    t = MorvaneTransformer()
    t.reduce_count_of_candidates(list(range(10)), 3)  # the generator has moved on
    return t
