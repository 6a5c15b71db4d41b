// fenrix_libs.onnx_converters.transformers.exportable.pabrin -- ONNX conversion of CatEncoder
#include <fx/converters.hpp>
#include <fx/fx.hpp>

namespace py = pybind11;
using fx::conv::global;

namespace {

// Switched on, the codes are float for a floating dtype and int64 otherwise;
// switched off, the inputs pass with the first input's tensor class.
void pabrin_shape_calculator(py::object operator_) {
    py::object op = operator_.attr("raw_operator");
    py::list dims = fx::conv::joined_dims(operator_);
    py::object out_type;
    if (fx::truthy(op.attr("activate_flag"))) {
        py::object np = global("np");
        bool floating = fx::truthy(np.attr("issubdtype")(op.attr("dtype"), np.attr("floating")));
        out_type = global(floating ? "FloatTensorType" : "Int64TensorType")(dims);
    } else {
        out_type = py::type::of(fx::conv::first_input_type(operator_))(dims);
    }
    fx::conv::set_output_type(operator_, out_type);
}

void pabrin_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    if (fx::truthy(op.attr("activate_flag")))
        fx::conv::convert_held_estimator(scope, operator_, container, op.attr("encoder"));
    else
        fx::conv::join_pass_through(scope, operator_, container);
}

}  // namespace

PYBIND11_MODULE(pabrin, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::conv::import_names(m, "onnxconverter_common", {"apply_concat", "apply_identity"});
    fx::conv::import_names(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::conv::import_hook_names(m);
    fx::conv::import_names(m, "skl2onnx.common.data_types", {"FloatTensorType", "Int64TensorType"});
    fx::conv::import_names(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::conv::import_names(m, "fenrix_libs.onnx_converters.utils", {"is_all_non_numeric", "is_all_numeric"});
    fx::conv::import_names(m, "fenrix_libs.transformers.exportable", {"CatEncoder"});

    // covered by tests/onnx_converters/transformers/exportable/test_pabrin.py
    py::object shape = fx::conv::def_shape_calculator(m, "pabrin_shape_calculator", &pabrin_shape_calculator);
    py::object convert = fx::conv::def_converter(m, "pabrin_converter", &pabrin_converter);
    fx::conv::register_hooks(m, "CatEncoder", shape, convert);
}
