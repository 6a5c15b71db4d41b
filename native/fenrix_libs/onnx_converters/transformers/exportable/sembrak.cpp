// fenrix_libs.onnx_converters.transformers.exportable.sembrak -- ONNX conversion of NumpyReplaceUnknownValues
// The converter rewrites an integer filling_values of the fitted object as a float.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

#include <algorithm>

namespace py = pybind11;
using fx::module_attr;
using fx::snapshot;

namespace {

void sembrak_transformer_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, {1, 1}, fx::onnx::kJoinable);
    fx::onnx::set_output_type(operator_, module_attr("FloatTensorType")(fx::onnx::joined_dims(operator_)));
}

// Rows of per-column known values made equally long for one table: each short
// row repeats its own last value, which leaves the set of values it holds as it was.
py::list padded_rows(py::handle known_values_list) {
    py::tuple rows = snapshot(known_values_list);
    Py_ssize_t max_len = 0;
    for (py::handle row : rows) max_len = std::max(max_len, fx::length(row));
    py::list padded;
    for (py::handle row : rows) {
        py::object last = fx::item(row, -1);
        Py_ssize_t missing = max_len - fx::length(row);
        if (missing > 0) {
            py::list fill;
            for (Py_ssize_t k = 0; k < missing; ++k) fill.append(last);
            padded.append(fx::add(row, fill));
        } else {
            padded.append(row);
        }
    }
    return padded;
}

// The node's float attribute: a numpy integer or boolean would be written as an
// integer attribute, which the kernel's float attribute refuses when the model
// loads; it is handed over as its float, the fitted object keeps it as it is.
py::object filling_attribute(py::object value) {
    py::object np = module_attr("np");
    py::object integral = py::make_tuple(np.attr("integer"), np.attr("bool_"));
    return fx::isinstance(value, integral) ? py::object(py::float_(value)) : value;
}

// The output declared float from the start, so that a step after it is parsed
// for the type the graph gives.
py::object sembrak_transformer_parser(py::object scope, py::object model, py::object inputs, py::object) {
    return fx::onnx::declare_one_output(scope, model, inputs,
                                        [](py::handle) { return module_attr("FloatTensorType"); });
}

void sembrak_transformer_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    // an integer filling value would become an integer attribute, which the
    // kernel's float attribute does not take
    py::object filling = op.attr("filling_values");
    if (PyLong_Check(filling.ptr())) op.attr("filling_values") = py::float_(filling);
    py::object feature_name = fx::onnx::join_as_float(scope, operator_, container);
    py::object known_values_list = op.attr("known_values_list");
    if (!fx::truthy(known_values_list)) {
        module_attr("apply_identity")(scope, feature_name, operator_.attr("output_full_names"), container);
        return;
    }
    py::object table = PyList_Check(fx::item(known_values_list, 0).ptr())
                           ? py::object(padded_rows(known_values_list))
                           : known_values_list;
    py::object known_values = module_attr("np").attr("array")(table);
    // inverted: the entries that are not among the known values are replaced
    fx::onnx::custom_node_over_table<fx::ops::ReplaceFloatValues>(
        scope, operator_, container, feature_name, "known_values_list", known_values.attr("shape"), known_values,
        filling_attribute(op.attr("filling_values")), true);
}

}  // namespace

FX_MODULE(sembrak, m) {
    fx::init_module(m);
    fx::onnx::bind_custom_node_names(m);
    fx::onnx::bind(m, "fenrix_libs.transformers.exportable", {"NumpyReplaceUnknownValues"});

    // covered by tests/onnx_converters/transformers/exportable/test_sembrak.py
    fx::onnx::def_hooks(m, "sembrak_transformer_shape_calculator", &sembrak_transformer_shape_calculator,
                        "sembrak_transformer_converter", &sembrak_transformer_converter, false);
    fx::onnx::def_parser(m, "sembrak_transformer_parser", &sembrak_transformer_parser, "NumpyReplaceUnknownValues");
    m.attr("transformer") = m.attr("NumpyReplaceUnknownValues");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "sembrak_transformer_shape_calculator",
                                                "sembrak_transformer_converter")
                                    .parser("sembrak_transformer_parser"));
}
