// fenrix_libs.onnx_converters.transformers.exportable.fendrel -- ONNX conversion of ColumnSelector
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::module_attr;
using fx::snapshot;

namespace {

// The step gathers columns out of its one input when selection is on, the list
// is not empty and the input is not a single column (an unknown width counts as
// not 1). Returns the value that failed the test, or True.
py::object handle_multi_feature_single_input(py::object op, py::object operator_) {
    py::object flag = op.attr("activate_flag");
    // A falsy flag (False, 0, None) is handed back unchanged, so callers test the result for
    // truth, not for identity with True.
    if (!fx::truthy(flag)) return flag;
    py::object indices = op.attr("columns_indices_list");
    // An empty or None list is likewise returned as it stands.
    if (!fx::truthy(indices)) return indices;
    py::object inputs = operator_.attr("inputs");
    // Several inputs never take this path; the parser picks whole inputs for them instead.
    if (fx::length(inputs) != 1) return fx::pybool(false);
    // Second shape entry of the first input: [None, 5] gives True, [None, 1] gives False.
    py::object width = fx::item(fx::item(inputs, 0).attr("type").attr("shape"), 1);
    return fx::pybool(fx::compare(width, py::int_(1), Py_NE));
}

// Several inputs: every entry must name one of them (negatives from the end).
bool selects_inputs(py::handle selector, py::handle n_inputs) {
    if (!fx::truthy(selector.attr("activate_flag"))) return false;
    py::object indices = selector.attr("columns_indices_list");
    // A tuple, None or an empty list falls back to one output per input.
    if (indices.is_none() || !PyList_Check(indices.ptr()) || fx::length(indices) == 0) return false;
    // With one input, column gathering belongs to the converter, not to picking inputs.
    if (fx::compare(n_inputs, py::int_(1), Py_EQ)) return false;
    py::object lower = py::reinterpret_steal<py::object>(PyNumber_Negative(n_inputs.ptr()));
    if (!lower) throw py::error_already_set();
    // Each entry must lie in [-n, n): with 3 inputs, -3 to 2 pass, while 3 or -4 rejects the whole
    // list.
    for (py::handle index : snapshot(indices))
        if (!(fx::compare(lower, index, Py_LE) && fx::compare(index, n_inputs, Py_LT))) return false;
    return true;
}

py::object fendrel_transformer_parser(py::object scope, py::object model, py::object inputs,
                                      py::object custom_parsers) {
    py::object op = fx::onnx::declare_operator(scope, model, inputs);
    py::object selector = op.attr("raw_operator");
    py::object prefix = module_attr("PREFIX");
    py::object op_inputs = op.attr("inputs");
    if (selects_inputs(selector, py::int_(fx::length(op_inputs)))) {
        // One output per entry, in list order; a negative entry picks from the end through Python
        // item lookup.
        for (py::handle i : snapshot(selector.attr("columns_indices_list")))
            fx::onnx::declare_output_like(scope, op, op_inputs[i], prefix);
    } else {
        // Otherwise each input gets a like output, including the single input the converter later
        // gathers from.
        for (py::handle input : snapshot(op_inputs)) fx::onnx::declare_output_like(scope, op, input, prefix);
    }
    return fx::new_list(op.attr("outputs"));
}

// The gathered output is as wide as the list, whatever the input's width.
void fendrel_transformer_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, fx::onnx::kAny);
    py::object selector = operator_.attr("raw_operator");
    // Looked up on the module, so a rebinding of that attribute applies; when falsy, the parser's
    // output types stand.
    if (!fx::truthy(module_attr("handle_multi_feature_single_input")(selector, operator_))) return;
    // Width is the list length: entries [0, 2, 4] give [None, 3].
    py::list shape = fx::list_of({py::none(), py::int_(fx::length(selector.attr("columns_indices_list")))});
    fx::onnx::set_output_type(operator_, py::type::of(fx::onnx::first_input_type(operator_))(shape));
}

void fendrel_transformer_converter(py::object scope, py::object operator_, py::object container) {
    py::object selector = operator_.attr("raw_operator");
    // Same test as the shape calculator, so the declared type and the built graph agree.
    if (!fx::truthy(module_attr("handle_multi_feature_single_input")(selector, operator_))) {
        fx::onnx::identity_by_raw_name(scope, operator_, container, module_attr("PREFIX"));
        return;
    }
    // Entries reach the index table unchecked: Gather takes negatives from the end.
    py::object indices = selector.attr("columns_indices_list");
    py::object name = scope.attr("get_unique_variable_name")("columns_indices");
    container.attr("add_initializer")(name, module_attr("onnx_proto").attr("TensorProto").attr("INT64"),
                                      fx::list_of({py::int_(fx::length(indices))}), indices);
    py::list input_names = fx::list_of({fx::item(operator_.attr("inputs"), 0).attr("full_name"), name});
    // Axis 1 gathers columns: indices [2, 0] on an [N, 4] input yield [N, 2], column 2 first.
    module_attr("apply_gather")(scope, input_names, operator_.attr("output_full_names"), py::arg("axis") = 1,
                                py::arg("container") = container);
}

}  // namespace

FX_MODULE(fendrel, m) {
    fx::init_module(m);
    fx::onnx::bind(m, "onnxconverter_common", {"apply_gather", "apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind_topology(m, true);
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"ColumnSelector"});
    // Shared by the parser's output declaration and the converter's identity step.
    m.attr("PREFIX") = "SELECTED_";

    // covered by tests/onnx_converters/transformers/exportable/test_fendrel.py
    fx::def_function(m, "handle_multi_feature_single_input", &handle_multi_feature_single_input, py::arg("op"),
                     py::arg("operator"), fx::annotate{{"op", "ColumnSelector"}, {"operator", "Operator"}});
    fx::onnx::def_hooks(m, "fendrel_transformer_shape_calculator", &fendrel_transformer_shape_calculator,
                        "fendrel_transformer_converter", &fendrel_transformer_converter, false);
    fx::onnx::def_parser(m, "fendrel_transformer_parser", &fendrel_transformer_parser, "ColumnSelector");
    m.attr("transformer") = m.attr("ColumnSelector");
    // Ties the class to the hooks and parser by name, so these names must match the ones defined
    // above.
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "fendrel_transformer_shape_calculator",
                                                "fendrel_transformer_converter")
                                    .parser("fendrel_transformer_parser"));
}
