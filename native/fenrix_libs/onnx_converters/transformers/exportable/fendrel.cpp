// fenrix_libs.onnx_converters.transformers.exportable.fendrel -- ONNX conversion of ColumnSelector
#include <fx/converters.hpp>
#include <fx/fx.hpp>

namespace py = pybind11;
using fx::conv::global;
using fx::conv::items;

namespace {

// The step gathers columns out of its one input when selection is on, the list
// is not empty and the input is not a single column (an unknown width counts as
// not 1). Returns the value that failed the test, or True.
py::object handle_multi_feature_single_input(py::object op, py::object operator_) {
    py::object flag = op.attr("activate_flag");
    if (!fx::truthy(flag)) return flag;
    py::object indices = op.attr("columns_indices_list");
    if (!fx::truthy(indices)) return indices;
    py::object inputs = operator_.attr("inputs");
    if (py::len(inputs) != 1) return fx::pybool(false);
    py::object width = inputs[py::int_(0)].attr("type").attr("shape")[py::int_(1)];
    return fx::pybool(fx::compare(width, py::int_(1), Py_NE));
}

// Several inputs: every entry must name one of them (negatives from the end).
bool selects_inputs(py::handle selector, py::handle n_inputs) {
    if (!fx::truthy(selector.attr("activate_flag"))) return false;
    py::object indices = selector.attr("columns_indices_list");
    if (indices.is_none() || !PyList_Check(indices.ptr()) || py::len(indices) == 0) return false;
    if (fx::compare(n_inputs, py::int_(1), Py_EQ)) return false;
    py::object lower = py::reinterpret_steal<py::object>(PyNumber_Negative(n_inputs.ptr()));
    if (!lower) throw py::error_already_set();
    for (py::handle index : items(indices))
        if (!(fx::compare(lower, index, Py_LE) && fx::compare(index, n_inputs, Py_LT))) return false;
    return true;
}

py::object fendrel_transformer_parser(py::object scope, py::object model, py::object inputs,
                                      py::object custom_parsers) {
    py::object op = fx::conv::declare_operator(scope, model, inputs);
    py::object selector = op.attr("raw_operator");
    py::object prefix = global("PREFIX");
    py::object op_inputs = op.attr("inputs");
    if (selects_inputs(selector, py::int_(py::len(op_inputs)))) {
        for (py::handle i : items(selector.attr("columns_indices_list")))
            fx::conv::declare_output_like(scope, op, op_inputs[i], prefix);
    } else {
        for (py::handle input : items(op_inputs)) fx::conv::declare_output_like(scope, op, input, prefix);
    }
    return fx::conv::outputs_copy(op);
}

void fendrel_transformer_shape_calculator(py::object operator_) {
    py::object selector = operator_.attr("raw_operator");
    if (!fx::truthy(global("handle_multi_feature_single_input")(selector, operator_))) return;
    py::object in_type = py::object(operator_.attr("inputs"))[py::int_(0)].attr("type");
    py::list shape;
    shape.append(py::none());
    shape.append(py::len(selector.attr("columns_indices_list")));
    py::object(operator_.attr("outputs"))[py::int_(0)].attr("type") = py::type::of(in_type)(shape);
}

void fendrel_transformer_converter(py::object scope, py::object operator_, py::object container) {
    py::object selector = operator_.attr("raw_operator");
    if (!fx::truthy(global("handle_multi_feature_single_input")(selector, operator_))) {
        fx::conv::identity_by_raw_name(scope, operator_, container, global("PREFIX"));
        return;
    }
    // Entries reach the index table unchecked: Gather takes negatives from the end.
    py::object indices = selector.attr("columns_indices_list");
    py::object name = scope.attr("get_unique_variable_name")("columns_indices");
    container.attr("add_initializer")(name, global("onnx_proto").attr("TensorProto").attr("INT64"),
                                      fx::conv::one(py::int_(py::len(indices))), indices);
    py::list input_names;
    input_names.append(py::object(operator_.attr("inputs"))[py::int_(0)].attr("full_name"));
    input_names.append(name);
    global("apply_gather")(scope, input_names, operator_.attr("output_full_names"), py::arg("axis") = 1,
                           py::arg("container") = container);
}

}  // namespace

PYBIND11_MODULE(fendrel, m) {
    fx::init_module(m);
    fx::conv::import_names(m, "onnxconverter_common", {"apply_gather", "apply_identity"});
    fx::conv::import_names(m, "skl2onnx", {"get_model_alias"});
    fx::conv::import_hook_names(m, {"Operator", "Scope", "Variable"});
    fx::conv::import_names(m, "skl2onnx.proto", {"onnx_proto"});
    fx::conv::import_names(m, "fenrix_libs.transformers.exportable", {"ColumnSelector"});
    m.attr("PREFIX") = "SELECTED_";

    // covered by tests/onnx_converters/transformers/exportable/test_fendrel.py
    fx::def_function(m, "handle_multi_feature_single_input", &handle_multi_feature_single_input, py::arg("op"),
                     py::arg("operator"), fx::annotate{{"op", "ColumnSelector"}, {"operator", "Operator"}});
    py::object shape =
        fx::conv::def_shape_calculator(m, "fendrel_transformer_shape_calculator",
                                       &fendrel_transformer_shape_calculator);
    py::object convert = fx::conv::def_converter(m, "fendrel_transformer_converter", &fendrel_transformer_converter);
    py::object parse =
        fx::conv::def_parser(m, "fendrel_transformer_parser", &fendrel_transformer_parser, "ColumnSelector");
    fx::conv::register_hooks(m, "ColumnSelector", shape, convert, parse);
}
