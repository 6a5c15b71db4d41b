"""What a shape calculator refuses, it refuses clearly, before any node is written:
an input of open width where the output needs the inputs' width, an input of a
tensor type the graph cannot take, more inputs or outputs than the step has."""
import re

import numpy as np
import pytest
from sklearn.decomposition import PCA
from skl2onnx.common.data_types import (BooleanTensorType, DoubleTensorType, FloatTensorType, Int32TensorType,
                                        Int64TensorType, StringTensorType)

import fenrix_libs.onnx_converters.ensembles.zabrun as zabrun
import fenrix_libs.onnx_converters.estimators.xgboost  # noqa: F401  (each import registers its hooks)
import fenrix_libs.onnx_converters.morvane.ux1  # noqa: F401
import fenrix_libs.onnx_converters.morvane.uxm  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.muxley  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.noggel  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.pabrin  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.quessel  # noqa: F401
import fenrix_libs.onnx_converters.transformers.exportable.sembrak  # noqa: F401
from fenrix_libs.estimators.xgboost import XGBClassifier
from fenrix_libs.morvane.transforms.karvel import UX1, UXM
from fenrix_libs.transformers.exportable import (CatEncoder, CatImputer, NumpyPermuteArray,
                                                NumpyReplaceUnknownValues, heblin)
from tests.onnx_chain import convert
from tests.onnx_converters.tree_data import declared
from torvik import BatchedTreeEnsembleRegressor

X = np.round(np.random.default_rng(0).uniform(1, 5, size=(40, 4)), 1)
NAMES = [f"c{i}" for i in range(4)]

STEPS = {
    "NumpyPermuteArray": lambda: NumpyPermuteArray([3, 2, 1, 0], axis=0).fit(X),
    "NumpyReplaceUnknownValues": lambda: NumpyReplaceUnknownValues([1.0, 2.0], 0.0).fit(X),
    "heblin": lambda: heblin().fit(X),
    "CatImputer": lambda: CatImputer(missing_values=np.nan).fit(X),
    "CatEncoder": lambda: CatEncoder(dtype=np.int64).fit(X),
    "UX1": lambda: UX1(np.sqrt, "sqrt", ["numeric"], [], apply_all=True).fit(
        X, None, col_names=NAMES, col_dtypes=["float64"] * 4),
    "UXM": lambda: UXM(PCA(n_components=2), None).fit(X, None, col_names=NAMES, col_dtypes=["float64"] * 4),
}


@pytest.mark.parametrize("inputs, open_input", [
    pytest.param([("X", FloatTensorType([None, None]))], "X", id="one-input"),
    pytest.param([("a", FloatTensorType([None, 2])), ("b", FloatTensorType([None, None]))], "b", id="second-input"),
])
@pytest.mark.parametrize("name", sorted(STEPS))
def test_an_open_width_where_the_output_needs_it_says_so(name, inputs, open_input):
    message = (f"{name} needs the number of columns of each input: '{open_input}' is declared with the shape "
               "[None, None]; give its width in the initial types.")
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        convert(STEPS[name](), inputs)


@pytest.mark.parametrize("make, tensor, message", [
    pytest.param(STEPS["NumpyPermuteArray"], Int32TensorType,
                 "Operator FenrixNumpyPermuteArray (type: FenrixNumpyPermuteArray) got an input X with a wrong type",
                 id="permutation-int32"),
    pytest.param(STEPS["NumpyReplaceUnknownValues"], BooleanTensorType, "got an input X with a wrong type",
                 id="replacement-boolean"),
    pytest.param(lambda: BatchedTreeEnsembleRegressor(n_batches=2, batch_size=2).fit(X, X[:, 0]), StringTensorType,
                 "FenrixLibsBatchedTreeEnsembleRegressor) got an input X with a wrong type", id="regressor-texts"),
    pytest.param(lambda: XGBClassifier(n_estimators=2, max_depth=2).fit(X, X[:, 0] > 3), BooleanTensorType,
                 "FenrixLibsXGBClassifier) got an input X with a wrong type", id="xgboost-boolean"),
    pytest.param(STEPS["UXM"], Int64TensorType,
                 "UXM computes in its first input's precision: 'X' is declared as Int64TensorType, "
                 "not a float or double tensor.", id="estimator-transform-int64"),
])
def test_an_input_type_the_graph_cannot_take_fails_the_conversion(make, tensor, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        convert(make(), [("X", tensor([None, 4]))])


def test_a_second_output_is_refused_by_the_regressor_shape_calculator():
    reg = BatchedTreeEnsembleRegressor(n_batches=2, batch_size=2).fit(X, X[:, 0])
    _, op, _ = declared(reg, "FenrixLibsBatchedTreeEnsembleRegressor", DoubleTensorType([None, 4]),
                        [DoubleTensorType([None]), DoubleTensorType([None])])
    # skl2onnx's wording since 1.20
    with pytest.raises(RuntimeError, match=re.escape(
            "(type: FenrixLibsBatchedTreeEnsembleRegressor), at most 1 output(s) is(are) supported "
            "but we got 2 output(s) which are ['out0', 'out1']")):
        zabrun.zabrun_shape_calculator(op)
