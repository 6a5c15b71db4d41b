// fenrix_libs.onnx_converters.transformers.exportable.muxley -- ONNX conversion of the float32 preprocessor
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::module_attr;
using fx::snapshot;

namespace {

// The preprocessor turns float64 into float32 only while switched on.
bool casts(py::handle operator_) {
    if (!fx::truthy(operator_.attr("raw_operator").attr("activate_flag"))) return false;
    py::object dbl = module_attr("DoubleTensorType");
    for (py::handle v : snapshot(operator_.attr("inputs")))
        if (fx::isinstance(v.attr("type"), dbl)) return true;
    return false;
}

// float32 when it casts, else the first input's tensor class
py::object output_class(py::handle operator_) {
    return casts(operator_) ? module_attr("FloatTensorType") : py::type::of(fx::onnx::first_input_type(operator_));
}

void muxley_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, {1, 1});
    // inputs without a shape add nothing to the width
    py::object width = py::int_(0);
    for (py::handle v : snapshot(operator_.attr("inputs")))
        if (fx::truthy(v.attr("type").attr("shape"))) width = fx::add(width, fx::onnx::fixed_width(operator_, v));
    py::list dims = fx::onnx::joined_dims(operator_, fx::compare(width, py::int_(0), Py_EQ) ? py::none() : width);
    fx::onnx::set_output_type(operator_, output_class(operator_)(dims));
}

// The output declared in the class the graph gives, so that a step after it is
// parsed for that type.
py::object muxley_parser(py::object scope, py::object model, py::object inputs, py::object) {
    return fx::onnx::declare_one_output(scope, model, inputs, output_class);
}

void muxley_converter(py::object scope, py::object operator_, py::object container) {
    // a cast step holds a double input: joined as double, nothing is lost before the one cast
    const bool cast = casts(operator_);
    py::object main_type = cast ? module_attr("DoubleTensorType") : py::type::of(fx::onnx::first_input_type(operator_));
    py::object feature_name = fx::onnx::join_inputs(scope, operator_.attr("inputs"), container, main_type);
    if (cast)
        module_attr("apply_cast")(scope, feature_name, operator_.attr("output_full_names"), container,
                             py::arg("to") = module_attr("onnx").attr("TensorProto").attr("FLOAT"));
    else
        module_attr("apply_identity")(scope, feature_name, operator_.attr("output_full_names"), container);
}

}  // namespace

FX_MODULE(muxley, m) {
    fx::init_module(m);
    m.attr("onnx") = py::module_::import("onnx");
    fx::onnx::bind(m, "onnxconverter_common", {"apply_cast", "apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"DoubleTensorType", "FloatTensorType"});
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"heblin"});

    // covered by tests/onnx_converters/transformers/exportable/test_muxley.py
    fx::onnx::def_hooks(m, "muxley_shape_calculator", &muxley_shape_calculator, "muxley_converter", &muxley_converter,
                        false);
    fx::onnx::def_parser(m, "muxley_parser", &muxley_parser, "heblin");
    m.attr("transformer") = m.attr("heblin");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "muxley_shape_calculator", "muxley_converter")
                                    .parser("muxley_parser"));
}
