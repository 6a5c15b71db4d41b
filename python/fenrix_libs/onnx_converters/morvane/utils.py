"""Stand-in for the outside module fenrix_libs.onnx_converters.morvane.utils."""
from skl2onnx.proto import onnx_proto


def add_node_to_replace_nan_and_inf(scope, container, input, initializer_type):
    # NaN and both infinities become 0, as UX1 and UXM clean their new columns
    # (the text transformer's graph follows numpy's nan_to_num instead)
    # onnxruntime runs these element-wise nodes several times faster on a flat
    # vector than on an [N, 1] column, so the values are cleaned flat and given
    # their shape back
    def node(op_type, inputs, seed):
        out = scope.get_unique_variable_name(seed)
        container.add_node(op_type, inputs, [out], name=scope.get_unique_operator_name(op_type))
        return out

    zero = scope.get_unique_variable_name("zero")
    container.add_initializer(zero, initializer_type, [], [0.0])
    flat_shape = scope.get_unique_variable_name("flat_shape")
    container.add_initializer(flat_shape, onnx_proto.TensorProto.INT64, [1], [-1])
    shape = node("Shape", [input], "shape")
    flat = node("Reshape", [input, flat_shape], "flat")
    bad = node("Or", [node("IsNaN", [flat], "is_nan"), node("IsInf", [flat], "is_inf")], "not_finite")
    cleaned = node("Where", [bad, zero, flat], "cleaned_flat")
    return node("Reshape", [cleaned, shape], "cleaned")
