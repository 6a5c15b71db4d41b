// fenrix_libs.onnx_converters.transformers.exportable.noggel -- ONNX conversion of CatImputer
// The converter rewrites an integer missing-value marker of the fitted inner imputer as a float.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

#include <cmath>

namespace py = pybind11;
using fx::module_attr;

namespace {

// The first input's tensor class, with the switch on or off.
py::object output_class(py::handle operator_) { return py::type::of(fx::onnx::first_input_type(operator_)); }

// Declared alike with the switch on or off: the inputs' width, the first input's tensor class.
void noggel_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, {1, 1});
    py::list dims = fx::onnx::joined_dims(operator_);
    fx::onnx::set_output_type(operator_, output_class(operator_)(dims));
}

// The output declared in the class the graph gives, so that a step after it is
// parsed for that type.
py::object noggel_parser(py::object scope, py::object model, py::object inputs, py::object) {
    return fx::onnx::declare_one_output(scope, model, inputs, output_class);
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

// onnxruntime runs the ONNX-ML Imputer that skl2onnx writes on float and int64
// only: doubles are imputed as float, and every value the imputer leaves as it
// was is taken back from the doubles, so that only an imputed value goes
// through float. Which values are missing is decided on the doubles, as the
// imputer does: a double next to the marker may be the marker once in float.
void impute_doubles(py::handle scope, py::handle operator_, py::handle container, py::handle imputer) {
    py::handle types = fx::onnx::data_types(), proto = fx::onnx::tensor_proto();
    const fx::onnx::Names names{py::reinterpret_borrow<py::object>(scope)};
    auto node = [&](const char *type, std::initializer_list<py::handle> ins, py::object outs,
                    py::dict attributes = py::dict()) {
        container.attr("add_node")(type, fx::list_of(ins), outs, py::arg("name") = names.node(type), **attributes);
    };
    py::list dims = fx::onnx::joined_dims(operator_);
    py::object doubles = fx::onnx::join_inputs(scope, operator_.attr("inputs"), container,
                                               types.attr("DoubleTensorType"));
    py::object as_float = scope.attr("declare_local_variable")("as_float", types.attr("FloatTensorType")(dims));
    py::object imputed = scope.attr("declare_local_variable")("imputed", types.attr("FloatTensorType")(dims));
    node("Cast", {doubles}, fx::list_of({as_float.attr("full_name")}), fx::dict_of({{"to", proto.attr("FLOAT")}}));
    fx::onnx::add_sub_estimator_over(scope, container, imputer, py::make_tuple(as_float), fx::list_of({imputed}));
    py::object missing = names.var("missing"), widened = names.var("imputed_double");
    // skl2onnx takes a float marker as a number and anything else as NaN or refuses it
    py::object marker = imputer.attr("missing_values");
    if (PyFloat_Check(marker.ptr()) && !std::isnan(fx::as_double(marker))) {
        py::object value = names.var("missing_value");
        container.attr("add_initializer")(value, proto.attr("DOUBLE"), py::list(),
                                          fx::list_of({py::float_(fx::as_double(marker))}));
        node("Equal", {doubles, value}, fx::list_of({missing}));
    } else {
        node("IsNaN", {doubles}, fx::list_of({missing}));
    }
    node("Cast", {imputed.attr("full_name")}, fx::list_of({widened}), fx::dict_of({{"to", proto.attr("DOUBLE")}}));
    node("Where", {missing, widened, doubles}, operator_.attr("output_full_names"));
}

void noggel_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    // skl2onnx's imputer converter refuses an integer marker on float data
    py::object imputer = op.attr("imputer");
    py::object marker = imputer.attr("missing_values");
    if (PyLong_Check(marker.ptr())) imputer.attr("missing_values") = py::float_(marker);
    if (!fx::truthy(op.attr("activate_flag")))
        fx::onnx::join_pass_through(scope, operator_, container);
    else if (fx::isinstance(fx::onnx::first_input_type(operator_), fx::onnx::data_types().attr("DoubleTensorType")) &&
             fx::truthy(module_attr("is_all_numeric")(operator_.attr("inputs"))))
        impute_doubles(scope, operator_, container, op.attr("imputer"));
    else
        fx::onnx::convert_held_estimator(scope, operator_, container, op.attr("imputer"),
                                         imputer_inputs(scope, operator_, container));
}

}  // namespace

FX_MODULE(noggel, m) {
    fx::init_module(m);
    fx::onnx::bind(m, "onnxconverter_common", {"apply_concat", "apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "fenrix_libs.onnx_converters.utils", {"is_all_non_numeric", "is_all_numeric"});
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"CatImputer"});

    // covered by tests/onnx_converters/transformers/exportable/test_noggel.py
    fx::onnx::def_hooks(m, "noggel_shape_calculator", &noggel_shape_calculator, "noggel_converter", &noggel_converter,
                        false);
    fx::onnx::def_parser(m, "noggel_parser", &noggel_parser, "CatImputer");
    m.attr("transformer") = m.attr("CatImputer");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "noggel_shape_calculator", "noggel_converter")
                                    .parser("noggel_parser"));
}
