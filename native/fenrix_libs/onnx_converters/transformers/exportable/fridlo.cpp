// fenrix_libs.onnx_converters.transformers.exportable.fridlo -- ONNX conversion of NumpyColumnSelector
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::module_attr;
using fx::snapshot;

namespace {

// Each entry of `columns` picks a whole input variable by its position; an entry
// out of range fails here (no fallback to a pass-through).
py::object fridlo_transformer_parser(py::object scope, py::object model, py::object inputs,
                                     py::object custom_parsers) {
    // Declares the operator node whose outputs the loops below add.
    py::object op = fx::onnx::declare_operator(scope, model, inputs);
    py::object prefix = module_attr("PREFIX");
    py::object op_inputs = op.attr("inputs");
    py::object columns = op.attr("raw_operator").attr("columns");
    // None or an empty list passes every input through, one output each.
    if (fx::truthy(columns)) {
        // Outputs follow the entries' order; a negative entry picks from the end through Python
        // item lookup.
        for (py::handle i : snapshot(columns)) fx::onnx::declare_output_like(scope, op, op_inputs[i], prefix);
    } else {
        for (py::handle input : snapshot(op_inputs)) fx::onnx::declare_output_like(scope, op, input, prefix);
    }
    return fx::new_list(op.attr("outputs"));
}

// The parser has already typed every output.
void fridlo_transformer_shape_calculator(py::object operator_) {
    // Nothing is recomputed here; outputs keep the types the parser gave them.
    fx::onnx::check_operator(operator_, {1, -1}, fx::onnx::kAny);
}

void fridlo_transformer_converter(py::object scope, py::object operator_, py::object container) {
    // The graph only copies values: the parser's choice of inputs already is the whole selection,
    // with the prefix shared between both.
    fx::onnx::identity_by_raw_name(scope, operator_, container, module_attr("PREFIX"));
}

}  // namespace

FX_MODULE(fridlo, m) {
    fx::init_module(m);
    fx::onnx::bind(m, "onnxconverter_common", {"apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind_topology(m, true);
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"NumpyColumnSelector"});
    // Prefix shared by the parser's output declaration and the converter.
    m.attr("PREFIX") = "NUM_SELECTED_";

    // covered by tests/onnx_converters/transformers/exportable/test_fridlo.py
    fx::onnx::def_hooks(m, "fridlo_transformer_shape_calculator", &fridlo_transformer_shape_calculator,
                        "fridlo_transformer_converter", &fridlo_transformer_converter, false);
    fx::onnx::def_parser(m, "fridlo_transformer_parser", &fridlo_transformer_parser, "NumpyColumnSelector");
    m.attr("transformer") = m.attr("NumpyColumnSelector");
    // Joins the class to the hooks and parser by the names defined above; a renamed hook must
    // change both places.
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "fridlo_transformer_shape_calculator",
                                                "fridlo_transformer_converter")
                                    .parser("fridlo_transformer_parser"));
}
