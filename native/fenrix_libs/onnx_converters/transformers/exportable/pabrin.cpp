// fenrix_libs.onnx_converters.transformers.exportable.pabrin -- ONNX conversion of CatEncoder
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::module_attr;

namespace {

// Switched on, the codes are float for a floating dtype and int64 otherwise;
// switched off, the inputs pass with the first input's tensor class.
py::object output_class(py::handle operator_) {
    py::object op = operator_.attr("raw_operator");
    if (!fx::truthy(op.attr("activate_flag"))) return py::type::of(fx::onnx::first_input_type(operator_));
    py::object np = module_attr("np");
    bool floating = fx::truthy(np.attr("issubdtype")(op.attr("dtype"), np.attr("floating")));
    return module_attr(floating ? "FloatTensorType" : "Int64TensorType");
}

void pabrin_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, {1, 1});
    py::list dims = fx::onnx::joined_dims(operator_);
    fx::onnx::set_output_type(operator_, output_class(operator_)(dims));
}

// The output declared in the class the graph gives, so that a step after it is
// parsed for that type.
py::object pabrin_parser(py::object scope, py::object model, py::object inputs, py::object) {
    return fx::onnx::declare_one_output(scope, model, inputs, output_class);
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
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"FloatTensorType", "Int64TensorType"});
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "fenrix_libs.onnx_converters.utils", {"is_all_non_numeric", "is_all_numeric"});
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"CatEncoder"});

    // covered by tests/onnx_converters/transformers/exportable/test_pabrin.py
    fx::onnx::def_hooks(m, "pabrin_shape_calculator", &pabrin_shape_calculator, "pabrin_converter", &pabrin_converter,
                        false);
    fx::onnx::def_parser(m, "pabrin_parser", &pabrin_parser, "CatEncoder");
    m.attr("transformer") = m.attr("CatEncoder");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "pabrin_shape_calculator", "pabrin_converter")
                                    .parser("pabrin_parser"));
}
