"""Stand-in for the outside module fenrix_libs.onnx_converters.morvane.utils."""


def add_node_to_replace_nan_and_inf(scope, container, input, initializer_type):
    zero = scope.get_unique_variable_name("zero")
    container.add_initializer(zero, initializer_type, [], [0.0])
    is_nan = scope.get_unique_variable_name("is_nan")
    container.add_node("IsNaN", [input], [is_nan], name=scope.get_unique_operator_name("IsNaN"))
    is_inf = scope.get_unique_variable_name("is_inf")
    container.add_node("IsInf", [input], [is_inf], name=scope.get_unique_operator_name("IsInf"))
    bad = scope.get_unique_variable_name("not_finite")
    container.add_node("Or", [is_nan, is_inf], [bad], name=scope.get_unique_operator_name("Or"))
    cleaned = scope.get_unique_variable_name("cleaned")
    container.add_node("Where", [bad, zero, input], [cleaned], name=scope.get_unique_operator_name("Where"))
    return cleaned
