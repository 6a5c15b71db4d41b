// fenrix_libs.onnx_converters.transformers.exportable.pabrin -- ONNX conversion of CatEncoder
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::module_attr;

namespace {

// Switched on, the codes are float for a floating dtype and int64 otherwise;
// switched off, the inputs pass with the first input's tensor class.
void pabrin_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, {1, 1});
    py::object op = operator_.attr("raw_operator");
    py::list dims = fx::onnx::joined_dims(operator_);
    py::object out_type;
    if (fx::truthy(op.attr("activate_flag"))) {
        py::object np = module_attr("np");
        bool floating = fx::truthy(np.attr("issubdtype")(op.attr("dtype"), np.attr("floating")));
        out_type = module_attr(floating ? "FloatTensorType" : "Int64TensorType")(dims);
    } else {
        out_type = py::type::of(fx::onnx::first_input_type(operator_))(dims);
    }
    fx::onnx::set_output_type(operator_, out_type);
}

void pabrin_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    if (fx::truthy(op.attr("activate_flag")))
        fx::onnx::convert_held_estimator(scope, operator_, container, op.attr("encoder"));
    else
        fx::onnx::join_pass_through(scope, operator_, container);
}

}  // namespace

FX_MODULE(pabrin, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::onnx::bind(m, "onnxconverter_common", {"apply_concat", "apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"FloatTensorType", "Int64TensorType"});
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "fenrix_libs.onnx_converters.utils", {"is_all_non_numeric", "is_all_numeric"});
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"CatEncoder"});

    // covered by tests/onnx_converters/transformers/exportable/test_pabrin.py
    fx::onnx::def_hooks(m, "pabrin_shape_calculator", &pabrin_shape_calculator, "pabrin_converter", &pabrin_converter,
                        false);
    m.attr("transformer") = m.attr("CatEncoder");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "pabrin_shape_calculator", "pabrin_converter"));
}
