// fenrix_libs.onnx_converters.transformers.exportable.quessel -- ONNX conversion of NumpyPermuteArray
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::module_attr;

namespace {

// The permutation node joins its inputs as float and writes float, whatever
// the first input's element type: the declared output says so.
void quessel_transformer_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, {1, 1}, fx::onnx::kJoinable);
    fx::onnx::set_output_type(operator_, module_attr("FloatTensorType")(fx::onnx::joined_dims(operator_)));
}

// The output declared float from the start, so that a step after it is parsed
// for the type the graph gives.
py::object quessel_transformer_parser(py::object scope, py::object model, py::object inputs, py::object) {
    return fx::onnx::declare_one_output(scope, model, inputs,
                                        [](py::handle) { return module_attr("FloatTensorType"); });
}

void quessel_transformer_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    py::object feature_name = fx::onnx::join_as_float(scope, operator_, container);
    py::object permutation_indices = op.attr("permutation_indices");
    if (!fx::truthy(permutation_indices)) {
        module_attr("apply_identity")(scope, feature_name, operator_.attr("output_full_names"), container);
        return;
    }
    py::object shape = module_attr("np").attr("array")(permutation_indices).attr("shape");
    fx::onnx::custom_node_over_table<fx::ops::PermuteNumericArrays>(
        scope, operator_, container, feature_name, "permutation_indices", shape, permutation_indices,
        py::object(op.attr("axis")));
}

}  // namespace

FX_MODULE(quessel, m) {
    fx::init_module(m);
    fx::onnx::bind_custom_node_names(m);
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"NumpyPermuteArray"});

    // covered by tests/onnx_converters/transformers/exportable/test_quessel.py
    fx::onnx::def_hooks(m, "quessel_transformer_shape_calculator", &quessel_transformer_shape_calculator,
                        "quessel_transformer_converter", &quessel_transformer_converter, false);
    fx::onnx::def_parser(m, "quessel_transformer_parser", &quessel_transformer_parser, "NumpyPermuteArray");
    m.attr("transformer") = m.attr("NumpyPermuteArray");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "quessel_transformer_shape_calculator",
                                                "quessel_transformer_converter")
                                    .parser("quessel_transformer_parser"));
}
