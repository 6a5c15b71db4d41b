"""Random candidate reduction and the safe appending of new columns."""
import re
import tracemalloc

import numpy as np
import pytest

from fenrix_libs.morvane.transforms.yarvik import SEED, MorvaneTransformer


class Descriptor:
    """A candidate space of `size` pairs that records every call made to it."""

    def __init__(self, size):
        self.size = size
        self.calls = []

    def get_size(self):
        self.calls.append("get_size")
        return self.size

    def get_candidate(self, index):
        self.calls.append(index)
        return (int(index), int(index) + 1)


def reference_draws(n, cap, times):
    """The positions the plain numpy way draws from range(n), call after call."""
    rng = np.random.default_rng(seed=SEED)
    return [sorted(rng.choice(range(n), cap, replace=False).tolist()) for _ in range(times)]


# ---------------------------------------------------------------- no reduction

@pytest.mark.parametrize("cap", [None, True, 5.0, np.int64(3), "3"],
                         ids=["none", "bool", "float", "numpy-int", "text"])
def test_only_a_plain_int_caps(cap):
    candidates = list(range(10))
    t = MorvaneTransformer()
    assert t.reduce_count_of_candidates(candidates, cap) is candidates
    desc = Descriptor(10)
    assert t.reduce_count_of_candidates_from_search_space_descriptor(desc, cap) is None
    assert desc.calls == []
    assert t.rng.random() == MorvaneTransformer().rng.random()  # nothing drawn


@pytest.mark.parametrize("size, cap", [(5, 5), (5, 9), (0, 0)], ids=["equal", "above", "empty"])
def test_cap_at_or_above_the_size_keeps_everything(size, cap):
    candidates = list(range(size))
    t = MorvaneTransformer()
    assert t.reduce_count_of_candidates(candidates, cap) is candidates
    desc = Descriptor(size)
    assert t.reduce_count_of_candidates_from_search_space_descriptor(desc, cap) is None
    assert desc.calls == ["get_size"]


# ---------------------------------------------------------------- reduction

@pytest.mark.parametrize("n, cap", [(10, 3), (10, 9), (20_000, 100), (20_000, 5_000), (10**6, 7)],
                         ids=["10-3", "10-9", "floyd", "tail-shuffle", "large"])
def test_draws_match_numpy_over_a_range_call_after_call(n, cap):
    candidates = [f"c{i}" for i in range(n)]
    t = MorvaneTransformer()
    expected = reference_draws(n, cap, 2)
    first = t.reduce_count_of_candidates(candidates, cap)
    second = t.reduce_count_of_candidates(candidates, cap)
    assert first == [candidates[i] for i in expected[0]]
    assert second == [candidates[i] for i in expected[1]]
    fresh = MorvaneTransformer().reduce_count_of_candidates_from_search_space_descriptor(
        Descriptor(n), cap)
    assert fresh == [(i, i + 1) for i in expected[0]]


def test_reduced_list_keeps_the_candidates_order():
    candidates = ["z", "y", "x", "w", "v", "u", "t", "s", "r", "q"]
    out = MorvaneTransformer().reduce_count_of_candidates(candidates, 3)
    assert len(out) == 3 and out == sorted(out, key=candidates.index)


def test_descriptor_is_asked_twice_for_its_size_and_once_per_drawn_position():
    desc = Descriptor(5)
    out = MorvaneTransformer().reduce_count_of_candidates_from_search_space_descriptor(desc, 2)
    assert desc.calls[:2] == ["get_size", "get_size"] and len(desc.calls) == 4
    positions = desc.calls[2:]
    assert positions == sorted(positions) and len(set(positions)) == 2
    assert all(isinstance(p, np.integer) for p in positions)
    assert out == [(p, p + 1) for p in positions]


def test_cap_of_zero_gives_an_empty_new_list():
    candidates = [1, 2, 3]
    out = MorvaneTransformer().reduce_count_of_candidates(candidates, 0)
    assert out == [] and out is not candidates
    assert MorvaneTransformer().reduce_count_of_candidates_from_search_space_descriptor(
        Descriptor(5), 0) == []


def test_a_billion_candidates_reduce_with_flat_memory():
    desc = Descriptor(10**9)
    tracemalloc.start()
    try:
        out = MorvaneTransformer().reduce_count_of_candidates_from_search_space_descriptor(desc, 50)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(out) == 50 and len(set(out)) == 50
    assert peak < 2_000_000  # a materialised population would take 8 GB


# ---------------------------------------------------------------- failures

class NoneSize(Descriptor):
    def get_size(self):
        return None


class FloatSize(Descriptor):
    def get_size(self):
        return 10.0


class NoState(MorvaneTransformer):
    def __init__(self):  # never calls the base constructor
        pass


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda t: t.reduce_count_of_candidates([1, 2, 3], -1), ValueError, "negative dimensions"),
        (lambda t: t.reduce_count_of_candidates(iter([1, 2]), 1), TypeError, "has no len()"),
        (lambda t: t.reduce_count_of_candidates_from_search_space_descriptor(NoneSize(0), 1),
         TypeError, "'<=' not supported"),
        (lambda t: t.reduce_count_of_candidates_from_search_space_descriptor(FloatSize(0), 1),
         TypeError, "'float' object cannot be interpreted as an integer"),
        (lambda t: NoState().reduce_count_of_candidates([1, 2, 3], 1), AttributeError, "rng"),
    ],
    ids=["negative-cap", "no-len", "size-none", "size-float", "no-generator"],
)
def test_reduction_errors_propagate(call, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        call(MorvaneTransformer())


# ---------------------------------------------------------------- new columns

@pytest.fixture
def X():
    return np.arange(6.0).reshape(3, 2)


def blocks(dtype=np.float64):
    return [np.full((3, 1), 10, dtype), np.full((3, 1), 20, dtype)]


def test_new_columns_follow_the_input_in_list_order(X):
    out = MorvaneTransformer.safe_computed_columns(blocks(), X, False)
    np.testing.assert_array_equal(out, np.hstack([X, np.full((3, 1), 10.0), np.full((3, 1), 20.0)]))
    only = MorvaneTransformer().safe_computed_columns(blocks(), X, 1)
    np.testing.assert_array_equal(only, [[10, 20]] * 3)
    np.testing.assert_array_equal(MorvaneTransformer.safe_concat_columns(blocks(), X), only)


def test_no_new_columns(X):
    assert MorvaneTransformer.safe_computed_columns([], X, False) is X
    for empty in (MorvaneTransformer.safe_computed_columns([], X, True),
                  MorvaneTransformer.safe_concat_columns([], X.astype(np.int64))):
        assert empty.shape == (3, 0) and empty.dtype == np.float32


def test_concatenation_promotes_dtypes(X):
    out = MorvaneTransformer.safe_computed_columns(blocks(np.int8), X.astype(np.int32), False)
    assert out.dtype == np.int32
    assert MorvaneTransformer.safe_computed_columns(blocks(np.float32), X, False).dtype == np.float64


@pytest.mark.parametrize(
    "new_cols, message",
    [
        ([np.zeros((2, 1))], "dimension 0"),              # row count differs from X
        ([np.zeros((3, 1)), np.zeros(3)], "same number of dimensions"),  # a one-dimensional block
        (np.zeros((2, 3, 1)), "truth value of an array"),  # an array instead of a list
    ],
    ids=["rows", "one-dimensional", "array-not-list"],
)
def test_bad_blocks_raise_numpy_errors(X, new_cols, message):
    with pytest.raises(ValueError, match=message):
        MorvaneTransformer.safe_computed_columns(new_cols, X, False)


def two_step(new_cols, X):
    return np.concatenate((X, np.concatenate(new_cols, axis=1)), axis=1)


@pytest.mark.parametrize(
    "x_dtype, block_dtypes",
    [
        ("f8", ["f8", "f8"]),            # one dtype: joined in one step
        ("i1", ["u1", "f2"]),            # promotion differs with the grouping
        ("U2", ["U2", "U3"]),            # text widths
        ("O", ["O", "O"]),
        ("<f8", [">f8"]),                # byte orders
    ],
)
def test_result_equals_the_two_concatenations(x_dtype, block_dtypes):
    X = np.arange(6).reshape(3, 2).astype(x_dtype)
    new_cols = [np.full((3, 1), 7).astype(d) for d in block_dtypes]
    out = MorvaneTransformer.safe_computed_columns(list(new_cols), X, False)
    expected = two_step(new_cols, X)
    assert out.dtype == expected.dtype and out.flags.c_contiguous
    np.testing.assert_array_equal(out, expected)


def test_row_mismatch_fails_as_the_two_concatenations_fail(X):
    new_cols = [np.zeros((3, 1)), np.zeros((2, 1))]
    with pytest.raises(ValueError) as expected:
        two_step(new_cols, X)
    with pytest.raises(ValueError) as got:
        MorvaneTransformer.safe_computed_columns(new_cols, X, False)
    assert str(got.value) == str(expected.value)
