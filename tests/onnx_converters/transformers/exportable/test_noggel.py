"""CatImputer to ONNX: the inner imputer's graph, or the inputs joined."""
import numpy as np
import pytest
from onnx import TensorProto
from skl2onnx.common.data_types import StringTensorType

from fenrix_libs.onnx_converters.transformers.exportable import noggel  # noqa: F401  (registers the hooks)
from fenrix_libs.transformers.exportable import CatImputer
import onnx_chain  # on sys.path through tests/onnx_converters/conftest.py


def run(step, X):
    """Convert `step` for X, run it and return its output, of X's element type."""
    model = onnx_chain.convert(step, [("X", onnx_chain.tensor_type(X.dtype)([None, X.shape[1]]))])
    (got,) = onnx_chain.run(model, X)
    assert got.dtype == X.dtype
    return got


def test_text_categories_are_imputed_as_in_python(categories, rows):
    X = categories[:rows] if rows else categories
    step = CatImputer(missing_values="?").fit(categories)
    model = onnx_chain.convert(step, [("X", StringTensorType([None, 2]))])
    assert onnx_chain.declared_outputs(model) == [(TensorProto.STRING, [None, 2])]
    (got,) = onnx_chain.run(model, X.astype(str))
    np.testing.assert_array_equal(got, step.transform(X).astype(str))


@pytest.mark.parametrize("strategy", ["most_frequent", "constant"])
def test_several_text_inputs_are_imputed_together(categories, strategy):
    """Non-regression: skl2onnx's imputer alone joins several text inputs with
    FeatureVectorizer, which onnxruntime refuses for texts."""
    step = CatImputer(strategy=strategy, missing_values="?", fill_value="none").fit(categories)
    inputs = {"species": categories[:, :1].astype(str), "length": categories[:, 1:].astype(str)}
    model = onnx_chain.convert(step, [(k, StringTensorType([None, 1])) for k in inputs])
    (got,) = onnx_chain.run(model, inputs)
    np.testing.assert_array_equal(got, step.transform(categories).astype(str))


@pytest.mark.parametrize("strategy", ["most_frequent", "mean", "constant"])
def test_numbers_are_imputed_as_in_python(gappy, rows, strategy):
    step = CatImputer(strategy=strategy, fill_value=-1.0).fit(gappy)
    X = gappy[:rows] if rows else gappy
    got = run(step, X)
    np.testing.assert_allclose(got, step.transform(X), rtol=1e-6)


@pytest.mark.parametrize(
    "marker, after",
    [
        (0, 0.0),
        (True, 1.0),
        (-1, -1.0),
        # anything that is not a host int stays as it is
        (np.nan, np.nan),
        (0.5, 0.5),
        ("?", "?"),
        (None, None),
        (np.int64(0), np.int64(0)),
    ],
    ids=["zero", "true", "minus-one", "nan", "half", "text", "none", "numpy-int"],
)
@pytest.mark.parametrize("flag", [True, False], ids=["on", "off"])
def test_an_integer_marker_is_rewritten_as_float_for_good(iris, marker, after, flag):
    step = CatImputer().fit(iris)
    step.imputer.missing_values = marker
    step.activate_flag = flag
    for _ in range(2):  # the second conversion finds the float and keeps it
        try:
            onnx_chain.convert(step, [("X", onnx_chain.tensor_type(np.float64)([None, 4]))])
        except (RuntimeError, TypeError, ValueError):
            pass  # skl2onnx's imputer may refuse the marker: the rewrite came first
        assert type(step.imputer.missing_values) is type(after)
        np.testing.assert_equal(step.imputer.missing_values, after)


def test_an_integer_marker_on_float_data_converts(iris, dtype):
    """skl2onnx's imputer refuses an integer marker; the rewrite lets it through."""
    X = np.round(iris.astype(dtype))
    step = CatImputer(missing_values=0).fit(X)
    got = run(step, X)
    assert step.imputer.missing_values == 0.0 and isinstance(step.imputer.missing_values, float)
    np.testing.assert_allclose(got, step.transform(X))


@pytest.mark.parametrize("kinds", [(np.float64,), (np.float64, np.float32)], ids=["double", "double-float"])
def test_doubles_are_imputed_and_the_others_keep_their_precision(iris, kinds, rows):
    """onnxruntime imputes in float only: the doubles the imputer leaves in place
    come back as they were, an imputed value is the statistic through float."""
    X = iris + np.pi * 1e-9
    X[::4, 1] = np.nan
    step = CatImputer(strategy="mean").fit(X)
    parts = np.split(X, [3], axis=1) if len(kinds) == 2 else [X]
    inputs = {f"x{i}": part.astype(kind) for i, (part, kind) in enumerate(zip(parts, kinds))}
    model = onnx_chain.convert(step, [(k, onnx_chain.tensor_type(v.dtype)([None, v.shape[1]]))
                                      for k, v in inputs.items()])
    (got,) = onnx_chain.run(model, {k: v[:rows] for k, v in inputs.items()})
    joined = np.hstack([v[:rows].astype(np.float64) for v in inputs.values()])
    expected = step.transform(joined)
    assert got.dtype == np.float64
    kept = ~np.isnan(joined)
    np.testing.assert_array_equal(got[kept], joined[kept])
    np.testing.assert_allclose(got[~kept], expected[~kept], rtol=1e-7)


@pytest.mark.parametrize(
    "marker, near",
    [
        (0.0, [1e-50, -1e-50, np.nextafter(0.0, 1.0)]),
        (0, [1e-50, np.nextafter(0.0, -1.0), 1e-300]),
        (0.1, [0.1 + 1e-12, np.nextafter(0.1, 1.0), np.nextafter(0.1, 0.0)]),
        (-2.5, [-2.5 + 1e-9, np.nextafter(-2.5, 0.0), np.nextafter(-2.5, -3.0)]),
    ],
    ids=["zero", "integer-zero", "tenth", "negative"],
)
def test_doubles_that_round_to_the_marker_in_float_are_kept(marker, near, rows):
    """A double is missing only where it equals the marker as a double, as in
    Python: one that becomes the marker in float stays as it was."""
    X = np.column_stack([near + [marker, 2.0, 3.0], np.arange(6.0)])
    step = CatImputer(strategy="mean", missing_values=marker).fit(X)
    X = X[:rows] if rows else X
    model = onnx_chain.convert(step, [("measures", onnx_chain.tensor_type(np.float64)([None, 2]))])
    (got,) = onnx_chain.run(model, {"measures": X})
    expected = step.transform(X)
    assert got.dtype == np.float64 and got.shape == expected.shape
    kept = X != marker
    np.testing.assert_array_equal(got[kept], X[kept])
    np.testing.assert_allclose(got[~kept], expected[~kept], rtol=1e-7)
