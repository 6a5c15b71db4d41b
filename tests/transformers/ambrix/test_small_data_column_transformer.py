"""SmallDataColumnTransformer: its hooks and fit_transform through the column bases."""
import logging

import numpy as np
import pytest

from fenrix_libs.transformers.ambrix import SmallDataColumnTransformer


def make(func, **kwargs):
    class Applied(SmallDataColumnTransformer):
        def __init__(self, *args, **kw):
            super().__init__(func, *args, **kw)

    return Applied(**kwargs)


@pytest.fixture
def X():
    return np.arange(12.0).reshape(4, 3)


def test_integer_reference_appends_the_result(X):
    t = make(lambda c: 2 * c)
    out = t.perform_transformation(X, 2)
    np.testing.assert_array_equal(out, np.column_stack((X, 2 * X[:, 2])))
    assert out.shape == (4, 4)


@pytest.mark.parametrize("ref, expected", [
    (-1, lambda X: X[:, 2]),           # a single integer counts from the right
    ([0, 2], lambda X: X[:, [0, 2]]),  # a list hands over a block
    (slice(0, 2), lambda X: X[:, :2]),
])
def test_non_tuple_references_index_the_column_axis(X, ref, expected):
    seen = []
    t = make(lambda c: seen.append(c.copy()) or c)
    out = t.perform_transformation(X, ref)
    np.testing.assert_array_equal(seen[0], expected(X))
    np.testing.assert_array_equal(out[:, 3:], np.column_stack([expected(X)]))


def test_tuple_reference_passes_columns_as_arguments(X):
    t = make(lambda a, b: a - b)
    out = t.perform_transformation(X, (0, 2))
    np.testing.assert_array_equal(out[:, 3], X[:, 0] - X[:, 2])
    assert make(lambda: np.zeros(4)).perform_transformation(X, ()).shape == (4, 4)


@pytest.mark.parametrize("ref, text", [
    ((0, 3), "Column out of range: 3, X has 3 columns."),
    ((-1,), "Column out of range: -1, X has 3 columns."),
])
def test_tuple_out_of_range_raises_assertion_before_the_call(X, ref, text):
    called = []
    t = make(lambda *cols: called.append(cols))
    with pytest.raises(AssertionError) as err:
        t.slice_into_tuple(X, ref)
    assert str(err.value) == text
    with pytest.raises(AssertionError):
        t.perform_transformation(X, ref)
    assert called == []


def test_tuple_range_check_holds_under_optimize(python_run):
    code = (
        "import numpy as np\n"
        "from fenrix_libs.transformers.ambrix import SmallDataColumnTransformer as S\n"
        "class T(S):\n"
        "    def __init__(self): super().__init__(lambda *c: c)\n"
        "try:\n"
        "    T().slice_into_tuple(np.zeros((2, 3)), (5,))\n"
        "except AssertionError as e:\n"
        "    print('raised', e)\n"
    )
    out = python_run(code, optimize=True)
    assert out.stdout.strip() == "raised Column out of range: 5, X has 3 columns.", out.stderr


def test_pass_x_and_col_ref_only_hands_over_array_and_reference(X):
    got = []
    t = make(lambda A, ref: got.append((A, ref)) or np.ones(4))
    t.pass_x_and_col_ref_only = True
    for ref in (1, (0, 9), [2]):
        t.perform_transformation(X, ref)
    assert [g[1] for g in got] == [1, (0, 9), [2]]
    assert all(g[0] is X for g in got)


def test_is_colref_valid(X, fx_caplog):
    t = make(lambda c: c)
    before = X.copy()
    assert t.is_colref_valid(X, 1) is True
    np.testing.assert_array_equal(X, before)
    assert fx_caplog.records == []
    assert t.is_colref_valid(X, 10) is False
    (rec,) = fx_caplog.records
    assert rec.levelno == logging.WARNING
    assert rec.getMessage().startswith("Error accessing column reference 10, X has type: ndarray, error='")
    assert isinstance(rec.exc_info[1], IndexError)


def test_is_colref_valid_logs_the_traceback(X, fx_caplog):
    def broken_part(c):
        raise KeyError("no such part")

    assert make(broken_part).is_colref_valid(X, 0) is False
    (rec,) = fx_caplog.records
    assert isinstance(rec.exc_info[1], KeyError)
    assert "broken_part" in logging.Formatter().formatException(rec.exc_info)


def test_is_colref_valid_lets_non_exceptions_through(X):
    def stop(c):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        make(stop).is_colref_valid(X, 0)


def test_perform_delete_returns_a_new_array():
    X = np.arange(8).reshape(2, 4)
    out = make(lambda c: c).perform_delete(X, [0, 2])
    np.testing.assert_array_equal(out, X[:, [1, 3]])
    assert X.shape == (2, 4)


def test_fit_transform_appends_per_reference_then_deletes():
    X = np.arange(8).reshape(2, 4)
    t = make(lambda c: c * 10, cols_to_be_transformed=[3, 1], delete_source_columns=True)
    out = t.fit_transform(X)
    np.testing.assert_array_equal(out, np.column_stack((X[:, [0, 2]], X[:, 3] * 10, X[:, 1] * 10)))


def test_constructor_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'func'"):
        class Bare(SmallDataColumnTransformer):
            def __init__(self):
                super().__init__()
        Bare()
    assert SmallDataColumnTransformer.__init__.__isabstractmethod__
    t = make(np.abs, cols_to_be_transformed=[0], delete_source_columns=False)
    assert t.func is np.abs
    assert (t.cols_to_be_transformed, t.delete_source_columns, t.pass_x_and_col_ref_only) == ([0], False, False)
