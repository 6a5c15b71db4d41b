// fenrix_libs.onnx_converters.transformers.exportable.noggel -- ONNX conversion of CatImputer
#include <fx/converters.hpp>
#include <fx/fx.hpp>

namespace py = pybind11;
using fx::conv::global;

namespace {

// Declared alike with the switch on or off: the inputs' width, the first input's tensor class.
void noggel_shape_calculator(py::object operator_) {
    py::list dims = fx::conv::joined_dims(operator_);
    fx::conv::set_output_type(operator_, py::type::of(fx::conv::first_input_type(operator_))(dims));
}

// What the inner imputer is converted over: skl2onnx's imputer joins several
// inputs with FeatureVectorizer, which takes no texts (the graph would not
// load), so several text inputs are first joined by one Concat.
py::object imputer_inputs(py::handle scope, py::handle operator_, py::handle container) {
    py::object inputs = operator_.attr("inputs");
    if (py::len(inputs) < 2 || !fx::truthy(global("is_all_non_numeric")(inputs))) return inputs;
    py::object type = py::type::of(fx::conv::first_input_type(operator_))(fx::conv::joined_dims(operator_));
    py::object joined = scope.attr("declare_local_variable")("joined_texts", type);
    global("apply_concat")(scope, operator_.attr("input_full_names"), fx::conv::one(joined.attr("full_name")),
                           container, py::arg("axis") = 1);
    return fx::conv::one(joined);
}

void noggel_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    // skl2onnx's imputer converter refuses an integer marker on float data
    py::object imputer = op.attr("imputer");
    py::object marker = imputer.attr("missing_values");
    if (PyLong_Check(marker.ptr())) imputer.attr("missing_values") = py::float_(marker);
    if (fx::truthy(op.attr("activate_flag")))
        fx::conv::convert_held_estimator(scope, operator_, container, op.attr("imputer"),
                                         imputer_inputs(scope, operator_, container));
    else
        fx::conv::join_pass_through(scope, operator_, container);
}

}  // namespace

PYBIND11_MODULE(noggel, m) {
    fx::init_module(m);
    fx::conv::import_names(m, "onnxconverter_common", {"apply_concat", "apply_identity"});
    fx::conv::import_names(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::conv::import_hook_names(m);
    fx::conv::import_names(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::conv::import_names(m, "fenrix_libs.onnx_converters.utils", {"is_all_non_numeric", "is_all_numeric"});
    fx::conv::import_names(m, "fenrix_libs.transformers.exportable", {"CatImputer"});

    // covered by tests/onnx_converters/transformers/exportable/test_noggel.py
    py::object shape = fx::conv::def_shape_calculator(m, "noggel_shape_calculator", &noggel_shape_calculator);
    py::object convert = fx::conv::def_converter(m, "noggel_converter", &noggel_converter);
    fx::conv::register_hooks(m, "CatImputer", shape, convert);
}
