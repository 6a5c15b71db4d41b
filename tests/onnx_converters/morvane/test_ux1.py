"""UX1 converts to a graph that appends the function of each chosen column."""
import numpy as np
import pytest
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

import fenrix_libs.onnx_converters.morvane.ux1  # noqa: F401  (registers the converter)
from fenrix_libs.morvane.transforms import textras_methods as TExtras
from fenrix_libs.morvane.transforms.karvel import UX1

FUNCTIONS = [np.absolute, np.log, np.sin, np.cos, np.tan, np.tanh, np.cbrt, np.square, np.rint,
             np.exp, np.sqrt, TExtras.cube, TExtras.sigmoid]


class CappedGraph:
    """A transform graph that caps the candidates of one node."""

    max_feature_generate_one_node = 2
    multiprocessing = False

    def fcache_contains_key(self, key, name):
        return False

    def add_to_fc_cache(self, key, name, result):
        pass


def fitted(fun, X, constraints=(), tgraph=None):
    names = [f"c{i}" for i in range(X.shape[1])]
    t = UX1(fun, fun.__name__, ["numeric"], list(constraints), tgraph=tgraph, apply_all=True)
    return t.fit(X, None, col_names=names, col_dtypes=[str(X.dtype)] * X.shape[1])


def tolerance(dtype):
    return {"rtol": 1e-5, "atol": 1e-6} if dtype == np.float32 else {"rtol": 1e-12, "atol": 1e-12}


@pytest.mark.parametrize("fun", FUNCTIONS, ids=lambda f: f.__name__)
def test_graph_matches_transform(fun, diabetes, precision, chain):
    # the diabetes columns are centred: log and sqrt meet negatives, cbrt keeps its sign
    dtype, tensor = precision
    X = (diabetes[:, :4] * 20).astype(dtype)
    t = fitted(fun, X)
    assert t.colids_ == [0, 1, 2, 3]
    model = chain.convert(t, [("X", tensor([None, 4]))])
    (out,) = chain.session(model).run(None, {"X": X})
    float_graph = fun in (np.tan, np.cos)
    assert out.dtype == (np.float32 if float_graph else np.float64)
    assert out.shape == (len(X), 8)
    expected = t.transform(X)
    np.testing.assert_allclose(out, expected, **tolerance(np.float32 if float_graph else dtype))


def test_cube_root_of_negative_values_keeps_the_sign(chain):
    X = np.array([[-8.0], [27.0], [0.0], [-0.001]])
    t = fitted(np.cbrt, X)
    (out,) = chain.run(t, X)
    np.testing.assert_allclose(out[:, 1], np.cbrt(X[:, 0]), rtol=1e-12)


def test_nan_and_infinities_become_zero(chain):
    X = np.array([[1.0, 0.0], [np.e, -1.0], [0.0, 4.0]])
    t = fitted(np.log, X)
    (out,) = chain.run(t, X)
    np.testing.assert_allclose(out, t.transform(X))
    np.testing.assert_array_equal(out[:, 2:], [[0.0, 0.0], [1.0, 0.0], [0.0, np.log(4.0)]])


@pytest.mark.parametrize("first", [np.float32, np.float64], ids=["float-first", "double-first"])
def test_two_inputs_joined_in_order(first, diabetes, chain):
    # widths 3 and 2, chosen columns 0 and 4: the last column comes from the second input
    X = (diabetes[:, :5] * 10).astype(np.float64)
    t = fitted(np.square, X)
    t.colids_ = [0, 4]
    second = np.float64 if first == np.float32 else np.float32
    types = {np.float32: FloatTensorType, np.float64: DoubleTensorType}
    a, b = X[:, :3].astype(first), X[:, 3:].astype(second)
    model = chain.convert(t, [("A", types[first]([None, 3])), ("B", types[second]([None, 2]))])
    assert model.graph.output[0].type.tensor_type.shape.dim[1].dim_value == 7
    (out,) = chain.session(model).run(None, {"A": a, "B": b})
    joined = np.hstack([a.astype(np.float64), b.astype(np.float64)])
    np.testing.assert_allclose(out, np.hstack([joined, joined[:, [0, 4]] ** 2]), rtol=1e-12)


def test_no_chosen_column_passes_the_input_through(diabetes, chain):
    X = diabetes[:, :3]
    t = fitted(np.sqrt, X, constraints=[lambda c: False])
    assert t.colids_ == []
    model = chain.convert(t, [("X", DoubleTensorType([None, 3]))])
    assert [n.op_type for n in model.graph.node] == ["Identity"]
    (out,) = chain.session(model).run(None, {"X": X})
    np.testing.assert_array_equal(out, X)


@pytest.mark.parametrize("as_tuples", [False, True], ids=["positions", "one-tuples"])
def test_capped_candidates(as_tuples, diabetes, chain):
    # a capped fit may hold each drawn candidate as a one-element tuple
    X = diabetes[:, :5]
    t = fitted(np.exp, X, tgraph=CappedGraph())
    assert len(t.colids_) == 2
    expected = t.transform(X)
    if as_tuples:
        t.colids_ = [(c,) for c in t.colids_]
    (out,) = chain.run(t, X)
    np.testing.assert_allclose(out, expected, rtol=1e-12)


def test_square_is_a_power_with_a_scalar_exponent(diabetes, chain):
    t = fitted(np.square, diabetes[:, :1])
    model = chain.convert(t, [("X", DoubleTensorType([None, 1]))])
    pow_node = next(n for n in model.graph.node if n.op_type == "Pow")
    exponent = next(i for i in model.graph.initializer if i.name == pow_node.input[1])
    assert list(exponent.dims) == [] and exponent.data_type == 11 and exponent.double_data == [2.0]


@pytest.mark.parametrize("colids", [[0], []], ids=["chosen", "none-chosen"])
def test_unsupported_function_is_refused(colids, diabetes, chain):
    t = fitted(np.square, diabetes[:, :2])
    t.fun, t.colids_ = np.arccos, colids
    with pytest.raises(ValueError, match=r"^Unsupported function: <ufunc 'arccos'>$"):
        chain.convert(t, [("X", DoubleTensorType([None, 2]))])


# ---------------------------------------------------------------- float input

def near_float_limits(diabetes):
    """Centred columns scaled so that sqrt, log and exp meet values whose double and
    float results round apart, beside numbers near float's largest and smallest."""
    X = (diabetes[:40, :4] * 400).astype(np.float32)
    X[:4, 0] = [3.4e38, 1.2e-38, 7e-46, 1.0000001]
    return X


@pytest.mark.parametrize("fun", [f for f in FUNCTIONS if f not in (np.tan, np.cos)], ids=lambda f: f.__name__)
def test_float_input_gives_the_transform_values_in_double(fun, diabetes, chain):
    # the transform keeps float32: the graph computes in float and declares double,
    # so the values it gives are the transform's, each exact in double
    X = near_float_limits(diabetes)
    t = fitted(fun, X)
    with np.errstate(all="ignore"):
        expected = t.transform(X)
    assert expected.dtype == np.float32
    model = chain.convert(t, [("X", FloatTensorType([None, 4]))])
    assert model.graph.output[0].type.tensor_type.elem_type == 11  # DOUBLE, as declared
    (out,) = chain.session(model).run(None, {"X": X})
    assert out.dtype == np.float64
    if fun in (np.sqrt, np.absolute, np.square, np.rint):
        # correctly rounded in float and in double rounded to float: the very values
        np.testing.assert_array_equal(out, expected.astype(np.float64))
    else:
        # numpy's float kernels and onnxruntime's double ones, each within a few
        # float steps of the exact value (onnxruntime's sigmoid in its far tail apart)
        np.testing.assert_allclose(out, expected.astype(np.float64), rtol=5e-7, atol=1e-12)
        assert np.array_equal(out.astype(np.float32).astype(np.float64), out)  # float values


def test_mixed_float_and_double_inputs_compute_in_double(diabetes, chain):
    X = (diabetes[:10, :3] * 10).astype(np.float64)
    t = fitted(np.sqrt, X)
    a, b = X[:, :2].astype(np.float32), X[:, 2:]
    model = chain.convert(t, [("A", FloatTensorType([None, 2])), ("B", DoubleTensorType([None, 1]))])
    (out,) = chain.session(model).run(None, {"A": a, "B": b})
    joined = np.hstack([a.astype(np.float64), b])
    with np.errstate(all="ignore"):
        expected = t.transform(joined)
    np.testing.assert_allclose(out, expected, rtol=1e-15)
    assert not np.array_equal(out[:, 3:5].astype(np.float32).astype(np.float64), out[:, 3:5])


@pytest.mark.parametrize("tree", [DecisionTreeClassifier, DecisionTreeRegressor])
def test_a_decision_tree_after_the_double_output_takes_heblin_between(tree, diabetes, chain):
    """skl2onnx writes its decision trees on double input as nodes onnxruntime refuses at load
    (their ml opset holds float outputs only); heblin before the tree, as the README says,
    gives a graph that loads and predicts as the pipeline does."""
    import fenrix_libs.onnx_converters.transformers.exportable.muxley  # noqa: F401  (heblin's converter)
    from fenrix_libs.transformers.exportable import heblin

    X, y = np.abs(diabetes[:, :4]), diabetes[:, 4]
    target = (y > np.median(y)).astype(int) if tree is DecisionTreeClassifier else y
    est = tree(max_depth=4, random_state=0)
    pipe = Pipeline([("u", UX1(np.sqrt, "sqrt", ["numeric"], [], apply_all=True)), ("h", heblin()), ("m", est)])
    pipe.fit(X, target, u__col_names=[f"c{i}" for i in range(4)], u__col_dtypes=["float64"] * 4)
    options = {id(est): {"zipmap": False}} if tree is DecisionTreeClassifier else None
    model = chain.convert(pipe, [("X", DoubleTensorType([None, 4]))], options=options)
    got = chain.session(model).run(None, {"X": X})[0]
    np.testing.assert_allclose(got.ravel(), pipe.predict(X), rtol=1e-5)
