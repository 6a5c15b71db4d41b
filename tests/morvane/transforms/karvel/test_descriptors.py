"""Candidate-space descriptors: counting and indexing tuples of distinct column ids."""
import itertools
import random

import numpy as np
import pytest

from fenrix_libs.morvane.transforms.karvel import (AbstractCandidatesSpaceDescriptor,
                                                   CandidatesSpaceDescriptor,
                                                   SingletonCandidateSpaceDescriptor)


def space(*lists):
    d = CandidatesSpaceDescriptor()
    for lst in lists:
        d.add_dimension_spec(lst)
    return d


def all_candidates(d):
    return [d.get_candidate(i) for i in range(d.get_size())]


def reference_order(lists):
    """The index order, computed the long way: the block tree over numpy.meshgrid
    selection patterns, leaves in depth-first order, each a mixed-radix counter."""
    n = len(lists)
    order = []

    def walk(k, subsets, free):
        if k == n:
            blocks = list(reversed(subsets))
            for i in range(int(np.prod(free))):
                picked, rest = [], i
                for s in blocks:
                    avail = [c for c in s if c not in picked]
                    d = rest % len(avail)
                    picked.append(avail[d])
                    rest //= len(avail)
                order.append(tuple(reversed(picked)) if n > 1 else picked[0])
            return
        patterns = np.stack(np.meshgrid(*[[0, 1]] * k)).T.reshape(-1, k)
        for bits in patterns:
            sub, new_free = set(lists[k]), []
            for level, bit in enumerate(bits):
                new_free.append(free[level] - bit)
                sub = sub & set(subsets[level]) if bit else sub - set(subsets[level])
            new_free.append(len(sub))
            if np.prod(new_free) > 0:
                walk(k + 1, subsets + [sorted(sub)], new_free)

    walk(1, [sorted(lists[0])], [len(lists[0])])
    return order


# ---------------------------------------------------------------- the worked example


def test_three_arguments_worked_example():
    d = space([0, 1, 2], [1, 2, 3], [2, 3])
    assert d.get_size() == 7
    assert all_candidates(d) == [(0, 3, 2), (1, 3, 2), (0, 1, 3), (0, 2, 3), (2, 1, 3), (1, 2, 3),
                                 (0, 1, 2)]
    tree = d.get_tree_desc()
    assert tree == {
        (0,): (3, 3, [[0, 1, 2]], (3,)),
        (0, 0): (1, 3, [[0, 1, 2], [3]], (3, 1)),
        (0, 0, 2): (1, 2, [[0, 1, 2], [3], [2]], (2, 1, 1)),
        (0, 1): (2, 4, [[0, 1, 2], [1, 2]], (2, 2)),
        (0, 1, 0): (1, 4, [[0, 1, 2], [1, 2], [3]], (2, 2, 1)),
        (0, 1, 3): (1, 1, [[0, 1, 2], [1, 2], [2]], (1, 1, 1)),
    }
    assert list(tree) == [(0,), (0, 0), (0, 0, 2), (0, 1), (0, 1, 0), (0, 1, 3)]  # depth first
    assert d.compute_cumul_left_tree_size(tree) == {
        (): (0, 7), (0,): (0, 7), (0, 0): (0, 2), (0, 0, 2): (0, 2), (0, 1): (2, 5),
        (0, 1, 0): (2, 4), (0, 1, 3): (6, 1)}


@pytest.mark.parametrize(
    "lists, expected",
    [
        ([[0, 1, 2], [1, 2, 3]], [(0, 3), (1, 3), (2, 3), (0, 1), (0, 2), (2, 1), (1, 2)]),
        ([[0, 1], [0, 1]], [(1, 0), (0, 1)]),
        ([[5, 3]], [3, 5]),  # one argument: bare ids, ascending
        ([[2, 0], [1]], [(0, 1), (2, 1)]),
    ],
    ids=["two-lists", "same-lists", "one-argument", "disjoint"],
)
def test_small_spaces_in_index_order(lists, expected):
    d = space(*lists)
    assert d.get_size() == len(expected)
    assert all_candidates(d) == expected


@pytest.mark.parametrize(
    "lists",
    [[], [[]], [[], [1, 2]], [[1, 2], []], [[1], [1]], [[0, 1], [2], [2]]],
    ids=["no-dimension", "empty-first", "empty-first-of-two", "empty-later", "only-id-taken",
         "later-ids-taken"],
)
def test_empty_spaces(lists):
    d = space(*lists)
    assert d.get_size() == 0
    with pytest.raises(KeyError):
        d.get_candidate(0)


# ---------------------------------------------------------------- against brute force


@pytest.mark.parametrize("seed", range(40))
def test_random_spaces_match_brute_force_and_reference_order(seed):
    rnd = random.Random(seed)
    n = rnd.randint(1, 4)
    lists = [rnd.sample(range(7), rnd.randint(0, 5)) for _ in range(n)]
    d = space(*lists)
    got = all_candidates(d)
    brute = {t for t in itertools.product(*lists) if len(set(t)) == len(t)}
    if n == 1:
        brute = {t[0] for t in brute}
    assert d.get_size() == len(brute)
    assert len(got) == len(set(got)) and set(got) == brute
    assert got == reference_order(lists)
    assert [d.get_candidate(i) for i in range(len(got))] == got  # repeatable


def test_ids_of_any_ordered_hashable_type():
    d = space(["b", "a", "c"], ["c", "a"])
    labels = all_candidates(d)
    d2 = space([1, 0, 2], [2, 0])
    assert labels == [tuple("abc"[i] for i in t) for t in all_candidates(d2)]


# ---------------------------------------------------------------- indices


def test_index_kinds_and_range():
    d = space([0, 1, 2], [1, 2, 3])
    assert d.get_candidate(np.int64(4)) == d.get_candidate(4) == d.get_candidate(index=4)
    for bad in (-1, 7, 2**70):
        with pytest.raises(KeyError):
            d.get_candidate(bad)
    with pytest.raises(TypeError):
        d.get_candidate(1.0)
    assert d.matching_colids_by_arg == {0: [0, 1, 2], 1: [1, 2, 3]}


def test_queries_read_the_stored_lists_afresh():
    first = [0, 1]
    d = space(first)
    assert d.get_size() == 2
    first.append(5)  # held by reference
    d.add_dimension_spec([5])
    assert d.matching_colids_by_arg[0] is first
    assert all_candidates(d) == [(0, 5), (1, 5)]


def test_counts_beyond_64_bits_raise_instead_of_wrapping():
    ids = list(range(200))
    d = space(*[ids] * 9)  # 200 * 199 * ... * 192 > 2**63
    with pytest.raises(OverflowError, match="64-bit"):
        d.get_size()
    small = space(*[ids] * 8)  # 200 * ... * 193 < 2**63
    assert small.get_size() == int(np.prod(np.arange(193, 201, dtype=object)))


# ---------------------------------------------------------------- the singleton and the interface


@pytest.mark.parametrize("candidate", [(0, 1, 2), None, ()], ids=["tuple", "none", "empty"])
def test_singleton(candidate):
    s = SingletonCandidateSpaceDescriptor(candidate)
    assert s.get_size() == 1
    for zero in (0, 0.0, False, np.int64(0)):
        assert s.get_candidate(zero) is candidate
    for bad in (1, -1):
        with pytest.raises(IndexError) as info:
            s.get_candidate(bad)
        assert info.value.args == ()


def test_interface_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        AbstractCandidatesSpaceDescriptor()

    class OnlySize(AbstractCandidatesSpaceDescriptor):
        def get_size(self):
            return 0

    with pytest.raises(TypeError, match="abstract"):
        OnlySize()
    assert AbstractCandidatesSpaceDescriptor.get_size(object()) is None
    assert AbstractCandidatesSpaceDescriptor.get_candidate(object(), 0) is None
    assert issubclass(CandidatesSpaceDescriptor, AbstractCandidatesSpaceDescriptor)
