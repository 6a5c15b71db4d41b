"""The export road shared by the converter tests: convert a fitted model with
skl2onnx, check the graph, and run it in onnxruntime with the custom-operator
library registered."""
import importlib

import numpy as np

TARGET_OPSET = {"": 17, "ai.onnx.ml": 3}
# onnx 1.19 writes an IR version that onnxruntime 1.23 refuses
MAX_IR_VERSION = 10


def register_kernels():
    """Import the package's custom kernels (when built) so their operators are
    declared before a session that runs them is opened."""
    try:
        importlib.import_module("fenrix_libs.onnx_converters.wistrel")
    except ImportError:
        pass


def session(model):
    """An onnxruntime session over `model` with the extensions library registered."""
    import onnx
    import onnxruntime as ort
    import onnxruntime_extensions

    register_kernels()
    if model.ir_version > MAX_IR_VERSION:
        model.ir_version = MAX_IR_VERSION
    onnx.checker.check_model(model)
    opts = ort.SessionOptions()
    opts.register_custom_ops_library(onnxruntime_extensions.get_library_path())
    return ort.InferenceSession(model.SerializeToString(), opts, providers=["CPUExecutionProvider"])


def convert(model, initial_types, **kwargs):
    """skl2onnx.to_onnx with the pinned opsets; the model is checked by `session`."""
    from skl2onnx import to_onnx

    kwargs.setdefault("target_opset", TARGET_OPSET)
    return to_onnx(model, initial_types=initial_types, **kwargs)


def run(model, inputs, initial_types=None, **kwargs):
    """Convert (when `model` is not an ONNX graph yet), check and run; `inputs`
    maps input names to arrays (a bare array feeds the single input "X").
    Returns the list of outputs."""
    if not isinstance(inputs, dict):
        inputs = {"X": inputs}
    if not hasattr(model, "graph"):
        if initial_types is None:
            from skl2onnx.common.data_types import guess_data_type

            initial_types = []
            for name, v in inputs.items():
                v = np.asarray(v)
                kind = type(guess_data_type(v)[0][1])
                initial_types.append((name, kind([None] + list(v.shape[1:]))))
        model = convert(model, initial_types, **kwargs)
    return session(model).run(None, inputs)
