// fenrix_libs.onnx_converters.transformers.exportable.fridlo -- ONNX conversion of NumpyColumnSelector
#include <fx/converters.hpp>
#include <fx/fx.hpp>

namespace py = pybind11;
using fx::conv::global;
using fx::conv::items;

namespace {

// Each entry of `columns` picks a whole input variable by its position; an entry
// out of range fails here (no fallback to a pass-through).
py::object fridlo_transformer_parser(py::object scope, py::object model, py::object inputs,
                                     py::object custom_parsers) {
    py::object op = fx::conv::declare_operator(scope, model, inputs);
    py::object prefix = global("PREFIX");
    py::object op_inputs = op.attr("inputs");
    py::object columns = op.attr("raw_operator").attr("columns");
    if (fx::truthy(columns)) {
        for (py::handle i : items(columns)) fx::conv::declare_output_like(scope, op, op_inputs[i], prefix);
    } else {
        for (py::handle input : items(op_inputs)) fx::conv::declare_output_like(scope, op, input, prefix);
    }
    return fx::conv::outputs_copy(op);
}

// The parser has already typed every output.
void fridlo_transformer_shape_calculator(py::object operator_) {}

void fridlo_transformer_converter(py::object scope, py::object operator_, py::object container) {
    fx::conv::identity_by_raw_name(scope, operator_, container, global("PREFIX"));
}

}  // namespace

PYBIND11_MODULE(fridlo, m) {
    fx::init_module(m);
    fx::conv::import_names(m, "onnxconverter_common", {"apply_identity"});
    fx::conv::import_names(m, "skl2onnx", {"get_model_alias"});
    fx::conv::import_hook_names(m, {"Operator", "Scope", "Variable"});
    fx::conv::import_names(m, "fenrix_libs.transformers.exportable", {"NumpyColumnSelector"});
    m.attr("PREFIX") = "NUM_SELECTED_";

    // covered by tests/onnx_converters/transformers/exportable/test_fridlo.py
    py::object shape =
        fx::conv::def_shape_calculator(m, "fridlo_transformer_shape_calculator",
                                       &fridlo_transformer_shape_calculator);
    py::object convert = fx::conv::def_converter(m, "fridlo_transformer_converter", &fridlo_transformer_converter);
    py::object parse =
        fx::conv::def_parser(m, "fridlo_transformer_parser", &fridlo_transformer_parser, "NumpyColumnSelector");
    fx::conv::register_hooks(m, "NumpyColumnSelector", shape, convert, parse);
}
