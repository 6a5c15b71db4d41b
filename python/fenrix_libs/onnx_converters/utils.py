"""Stand-in for the outside module fenrix_libs.onnx_converters.utils."""
from skl2onnx.common.data_types import StringTensorType


def is_all_non_numeric(variables):
    return all(isinstance(v.type, StringTensorType) for v in variables)


def is_all_numeric(variables):
    return not any(isinstance(v.type, StringTensorType) for v in variables)
