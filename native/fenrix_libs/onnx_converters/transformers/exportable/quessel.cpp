// fenrix_libs.onnx_converters.transformers.exportable.quessel -- ONNX conversion of NumpyPermuteArray
#include <fx/converters.hpp>
#include <fx/fx.hpp>

namespace py = pybind11;
using fx::conv::global;

namespace {

// The permutation node joins its inputs as float and writes float, whatever
// the first input's element type: the declared output says so.
void quessel_transformer_shape_calculator(py::object operator_) {
    fx::conv::set_output_type(operator_, global("FloatTensorType")(fx::conv::joined_dims(operator_)));
}

void quessel_transformer_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    py::object feature_name = fx::conv::join_as_float(scope, operator_, container);
    py::object permutation_indices = op.attr("permutation_indices");
    if (!fx::truthy(permutation_indices)) {
        global("apply_identity")(scope, feature_name, operator_.attr("output_full_names"), container);
        return;
    }
    py::object shape = global("np").attr("array")(permutation_indices).attr("shape");
    py::dict attributes;
    attributes["axis"] = op.attr("axis");
    fx::conv::custom_node_over_table(scope, operator_, container, feature_name, "PermuteNumericArrays",
                                     "permutation_indices", global("onnx_proto").attr("TensorProto").attr("INT64"),
                                     shape, permutation_indices, attributes);
}

}  // namespace

PYBIND11_MODULE(quessel, m) {
    fx::init_module(m);
    fx::conv::import_custom_node_names(m);
    fx::conv::import_names(m, "fenrix_libs.transformers.exportable", {"NumpyPermuteArray"});

    // covered by tests/onnx_converters/transformers/exportable/test_quessel.py
    py::object shape =
        fx::conv::def_shape_calculator(m, "quessel_transformer_shape_calculator",
                                       &quessel_transformer_shape_calculator);
    py::object convert = fx::conv::def_converter(m, "quessel_transformer_converter", &quessel_transformer_converter);
    fx::conv::register_hooks(m, "NumpyPermuteArray", shape, convert);
}
