"""Every transformer with a converter in the package, converted right after
`fit` as a user converts it (skl2onnx's default options, the inputs fed under
the names declared): the graph is the one a conversion after a transform
gives, its outputs are the Python transform's, and converting writes nothing
that changes a later transform."""
import copy
import warnings

import numpy as np
import pytest

from tests.onnx_converters.transformer_cases import CASES, CONVERTED, fitted, transform
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


def test_every_converted_transformer_has_a_case():
    assert sorted(CONVERTED) == sorted({name.split("-")[0] for name in CASES})


def columns_of(outputs):
    """The graph's outputs as the columns of one table: texts stay texts."""
    return [o[:, k] for o in outputs for k in range(o.shape[1])]


def assert_served_like(outputs, expected, dtype):
    got = columns_of(outputs)
    assert len(got) == expected.shape[1]
    for k, column in enumerate(got):
        if column.dtype == object:
            assert column.tolist() == expected[:, k].tolist()
            continue
        tight = column.dtype == np.float64 and dtype == np.float64
        np.testing.assert_allclose(column, expected[:, k].astype(np.float64),
                                   **({"rtol": 1e-9, "atol": 1e-12} if tight else {"rtol": 1e-5, "atol": 1e-6}))


@pytest.mark.parametrize("name", CASES)
def test_converted_right_after_fit_as_after_a_transform(name, precision):
    """Non-regression: the text graph converted after fit alone had one output
    (named after a kept column) instead of the features, and with the text
    column dropped it renamed the kept input "score"."""
    dtype, _ = precision
    case = CASES[name]
    step, X = fitted(case, dtype)
    assert case.found is None or case.found(step)
    untouched = copy.deepcopy(step)
    transformed = copy.deepcopy(step)
    transform(transformed, X)
    declared = case.types(dtype)

    after_fit = onnx_chain.convert(step, declared)
    after_transform = onnx_chain.convert(transformed, declared)
    # the graph a user gets: the declared inputs, the outputs of the road through a transform
    assert [i.name for i in after_fit.graph.input] == [n for n, _ in declared]
    assert [o.name for o in after_fit.graph.output] == [o.name for o in after_transform.graph.output]
    assert onnx_chain.declared_outputs(after_fit) == onnx_chain.declared_outputs(after_transform)

    expected = transform(untouched, X)
    for rows in [slice(None), slice(0, 1)]:
        served = onnx_chain.session(after_fit).run(None, case.feeds(X[rows], dtype))
        assert_served_like(served, np.asarray(expected)[rows], dtype)
        again = onnx_chain.session(after_transform).run(None, case.feeds(X[rows], dtype))
        for a, b in zip(served, again):
            np.testing.assert_array_equal(a, b)
    if case.empty:
        served = onnx_chain.session(after_fit).run(None, case.feeds(X[:0], dtype))
        one_row = onnx_chain.session(after_fit).run(None, case.feeds(X[:1], dtype))
        assert [(o.shape[1:], o.dtype) for o in served] == [(o.shape[1:], o.dtype) for o in one_row]
        assert all(len(o) == 0 for o in served)

    # what the conversion left on the fitted object changes no later transform
    later = transform(step, X)
    np.testing.assert_array_equal(np.asarray(later), np.asarray(expected))
