// fenrix_libs.onnx_converters.transformers.exportable.muxley -- ONNX conversion of the float32 preprocessor
#include <fx/converters.hpp>
#include <fx/fx.hpp>

namespace py = pybind11;
using fx::conv::global;
using fx::conv::items;

namespace {

// The preprocessor turns float64 into float32 only while switched on.
bool casts(py::handle operator_) {
    if (!fx::truthy(operator_.attr("raw_operator").attr("activate_flag"))) return false;
    py::object dbl = global("DoubleTensorType");
    for (py::handle v : items(operator_.attr("inputs")))
        if (py::isinstance(v.attr("type"), dbl)) return true;
    return false;
}

void muxley_shape_calculator(py::object operator_) {
    // inputs without a shape add nothing to the width
    py::object width = py::int_(0);
    for (py::handle v : items(operator_.attr("inputs"))) {
        py::object shape = v.attr("type").attr("shape");
        width = fx::add(width, fx::truthy(shape) ? py::object(shape[py::int_(1)]) : py::object(py::int_(0)));
    }
    py::list dims = fx::conv::joined_dims(operator_, fx::compare(width, py::int_(0), Py_EQ) ? py::none() : width);
    py::object out_type = casts(operator_) ? global("FloatTensorType")(dims)
                                           : py::type::of(fx::conv::first_input_type(operator_))(dims);
    fx::conv::set_output_type(operator_, out_type);
}

void muxley_converter(py::object scope, py::object operator_, py::object container) {
    // a cast step holds a double input: joined as double, nothing is lost before the one cast
    const bool cast = casts(operator_);
    py::object main_type = cast ? global("DoubleTensorType") : py::type::of(fx::conv::first_input_type(operator_));
    py::object feature_name = fx::onnx::join_inputs(scope, operator_.attr("inputs"), container, main_type);
    if (cast)
        global("apply_cast")(scope, feature_name, operator_.attr("output_full_names"), container,
                             py::arg("to") = global("onnx").attr("TensorProto").attr("FLOAT"));
    else
        global("apply_identity")(scope, feature_name, operator_.attr("output_full_names"), container);
}

}  // namespace

PYBIND11_MODULE(muxley, m) {
    fx::init_module(m);
    m.attr("onnx") = py::module_::import("onnx");
    fx::conv::import_names(m, "onnxconverter_common", {"apply_cast", "apply_identity"});
    fx::conv::import_hook_names(m);
    fx::conv::import_names(m, "skl2onnx.common.data_types", {"DoubleTensorType", "FloatTensorType"});
    fx::conv::import_names(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::conv::import_names(m, "fenrix_libs.transformers.exportable", {"heblin"});

    // covered by tests/onnx_converters/transformers/exportable/test_muxley.py
    py::object shape = fx::conv::def_shape_calculator(m, "muxley_shape_calculator", &muxley_shape_calculator);
    py::object convert = fx::conv::def_converter(m, "muxley_converter", &muxley_converter);
    fx::conv::register_hooks(m, "heblin", shape, convert);
}
