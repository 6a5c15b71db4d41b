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

// Whether an input is a double tensor: the transform then compares doubles.
bool holds_doubles(py::handle operator_) {
    py::object doubles = fx::onnx::data_types().attr("DoubleTensorType");
    for (py::handle v : snapshot(operator_.attr("inputs")))
        if (fx::isinstance(v.attr("type"), doubles)) return true;
    return false;
}

// The known values of a double input, decided on the doubles as the transform
// decides them: the float kernel would take a double that rounds to a known
// value in float (0.1 + 0.2 for 0.3) as known. The output stays float: the
// inputs joined as double, each entry equal to a value of its column's row of
// the table (of the whole table when flat), or NaN where that row holds NaN,
// kept as its float, any other replaced by the filling value.
void known_on_doubles(py::handle scope, py::handle operator_, py::handle container, py::object table,
                      bool per_column, py::handle filling) {
    py::handle proto = fx::onnx::tensor_proto();
    py::object np = module_attr("np");
    const fx::onnx::Names names{py::reinterpret_borrow<py::object>(scope)};
    auto node = [&](const char *type, std::initializer_list<py::handle> ins, py::handle out, auto &&...attributes) {
        names.add(container, type, fx::list_of(ins), out, std::forward<decltype(attributes)>(attributes)...);
    };
    py::module_ occ = py::module_::import("onnxconverter_common");
    py::object width = fx::onnx::joined_width(operator_);
    py::object known = np.attr("asarray")(table, py::arg("dtype") = np.attr("float64"));
    if (per_column) {
        // the transform reads row j for column j, and fails without one
        if (fx::compare(fx::item(known.attr("shape"), 0), width, Py_LT))
            fx::raise_with(PyExc_IndexError,
                           fx::cat("NumpyReplaceUnknownValues holds known values for ",
                                   fx::text(fx::item(known.attr("shape"), 0)), " columns; its input has ",
                                   fx::text(width), "."));
        known = fx::item(known, py::slice(py::none(), width, py::none()));
    }
    py::object doubles = fx::onnx::join_inputs(scope, operator_.attr("inputs"), container,
                                               fx::onnx::data_types().attr("DoubleTensorType"));
    py::object table_name = names.var("known_values_list");
    container.attr("add_initializer")(table_name, proto.attr("DOUBLE"), known.attr("shape"), known.attr("ravel")());
    // [N, C, 1] against [C, K] (or [K]): one test per known value, counted over the last axis
    py::object cells = names.var("cells"), equal = names.var("equal"), counts = names.var("equal_counts");
    py::object matches = names.var("matches"), is_known = names.var("is_known");
    occ.attr("apply_unsqueeze")(scope, doubles, cells, container, py::arg("axes") = fx::list_of({py::int_(2)}));
    node("Equal", {cells, table_name}, equal);
    node("Cast", {equal}, matches, py::arg("to") = proto.attr("FLOAT"));
    occ.attr("apply_reducesum")(scope, matches, counts, container, py::arg("axes") = fx::list_of({py::int_(2)}),
                                py::arg("keepdims") = 0);
    node("Cast", {counts}, is_known, py::arg("to") = proto.attr("BOOL"));
    // a NaN reference takes every NaN entry of its columns
    py::object nan_rows = np.attr("isnan")(known);
    if (per_column) nan_rows = nan_rows.attr("any")(py::arg("axis") = 1);
    if (fx::truthy(nan_rows.attr("any")())) {
        py::object nan_columns = names.var("nan_columns"), is_nan = names.var("is_nan");
        py::object known_nan = names.var("known_nan"), known_or_nan = names.var("is_known_or_nan");
        py::object flags = per_column ? nan_rows : np.attr("array")(fx::list_of({py::bool_(true)}));
        container.attr("add_initializer")(nan_columns, proto.attr("BOOL"), flags.attr("shape"),
                                          flags.attr("ravel")());
        node("IsNaN", {doubles}, is_nan);
        node("And", {is_nan, nan_columns}, known_nan);
        node("Or", {is_known, known_nan}, known_or_nan);
        is_known = known_or_nan;
    }
    py::object as_float = names.var("as_float"), fill = names.var("filling_values");
    node("Cast", {doubles}, as_float, py::arg("to") = proto.attr("FLOAT"));
    container.attr("add_initializer")(fill, proto.attr("FLOAT"), py::list(),
                                      fx::list_of({py::float_(fx::as_double(filling))}));
    container.attr("add_node")("Where", fx::list_of({is_known, as_float, fill}), operator_.attr("output_full_names"),
                               py::arg("name") = names.node("Where"));
}

void sembrak_transformer_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    // an integer filling value would become an integer attribute, which the
    // kernel's float attribute does not take
    py::object filling = op.attr("filling_values");
    if (PyLong_Check(filling.ptr())) op.attr("filling_values") = py::float_(filling);
    py::object known_values_list = op.attr("known_values_list");
    if (!fx::truthy(known_values_list)) {
        py::object feature_name = fx::onnx::join_as_float(scope, operator_, container);
        module_attr("apply_identity")(scope, feature_name, operator_.attr("output_full_names"), container);
        return;
    }
    const bool per_column = PyList_Check(fx::item(known_values_list, 0).ptr());
    py::object table = per_column ? py::object(padded_rows(known_values_list)) : known_values_list;
    if (holds_doubles(operator_)) {
        known_on_doubles(scope, operator_, container, table, per_column, op.attr("filling_values"));
        return;
    }
    py::object feature_name = fx::onnx::join_as_float(scope, operator_, container);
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
