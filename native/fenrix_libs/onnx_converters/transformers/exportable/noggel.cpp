// fenrix_libs.onnx_converters.transformers.exportable.noggel -- ONNX conversion of CatImputer
// The converter rewrites an integer missing-value marker of the fitted inner imputer as a float.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::module_attr;

namespace {

// Declared alike with the switch on or off: the inputs' width, the first input's tensor class.
void noggel_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, {1, 1});
    py::list dims = fx::onnx::joined_dims(operator_);
    fx::onnx::set_output_type(operator_, py::type::of(fx::onnx::first_input_type(operator_))(dims));
}

// What the inner imputer is converted over: skl2onnx's imputer joins several
// inputs with FeatureVectorizer, which takes no texts (the graph would not
// load), so several text inputs are first joined by one Concat.
py::object imputer_inputs(py::handle scope, py::handle operator_, py::handle container) {
    py::object inputs = operator_.attr("inputs");
    if (fx::length(inputs) < 2 || !fx::truthy(module_attr("is_all_non_numeric")(inputs))) return inputs;
    py::object type = py::type::of(fx::onnx::first_input_type(operator_))(fx::onnx::joined_dims(operator_));
    py::object joined = scope.attr("declare_local_variable")("joined_texts", type);
    module_attr("apply_concat")(scope, operator_.attr("input_full_names"), fx::list_of({joined.attr("full_name")}),
                           container, py::arg("axis") = 1);
    return fx::list_of({joined});
}

void noggel_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    // skl2onnx's imputer converter refuses an integer marker on float data
    py::object imputer = op.attr("imputer");
    py::object marker = imputer.attr("missing_values");
    if (PyLong_Check(marker.ptr())) imputer.attr("missing_values") = py::float_(marker);
    if (fx::truthy(op.attr("activate_flag")))
        fx::onnx::convert_held_estimator(scope, operator_, container, op.attr("imputer"),
                                         imputer_inputs(scope, operator_, container));
    else
        fx::onnx::join_pass_through(scope, operator_, container);
}

}  // namespace

FX_MODULE(noggel, m) {
    fx::init_module(m);
    fx::onnx::bind(m, "onnxconverter_common", {"apply_concat", "apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "fenrix_libs.onnx_converters.utils", {"is_all_non_numeric", "is_all_numeric"});
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"CatImputer"});

    // covered by tests/onnx_converters/transformers/exportable/test_noggel.py
    fx::onnx::def_hooks(m, "noggel_shape_calculator", &noggel_shape_calculator, "noggel_converter", &noggel_converter,
                        false);
    m.attr("transformer") = m.attr("CatImputer");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "noggel_shape_calculator", "noggel_converter"));
}
