// fenrix_libs.onnx_converters.transformers.date_time.pendrox -- skl2onnx conversion of a fitted DateTransformer
//
// Kept input columns are copied through; the date columns go side by side into
// one custom "ApplyDateAggregations" node (kernel in wistrel), whose output is
// split into one column per date-feature header. The headers come from the date
// aggregation run without data, as the transformer names its own columns.
// The parser writes new_column_headers_list and columns_added_flag on the fitted transformer.
//
// A kept input's output has a name of its own, seeded by the input's: skl2onnx
// names every final output after its raw name and renames whatever held that
// name, so an output named after its input would rename the caller's input.
#include <fx/fx.hpp>
#include <fx/custom_ops.hpp>
#include <fx/onnx.hpp>
#include <fx/unpack.hpp>

#include <algorithm>
#include <vector>

namespace py = pybind11;

namespace {

using fx::contains;
using fx::list_of;
using fx::module_attr;
using fx::new_list;

// The input positions `date_column_indices` names, in its order, read as the
// host indexes a list: numpy integers and bools are positions, a negative one
// counts from the end; one beyond the inputs names none.
std::vector<Py_ssize_t> date_positions(py::handle indices, Py_ssize_t n_inputs) {
    std::vector<Py_ssize_t> out;
    for (py::handle j : fx::snapshot(indices)) {
        Py_ssize_t p = fx::index(j);
        if (p < 0) p += n_inputs;
        if (p >= 0 && p < n_inputs) out.push_back(p);
    }
    return out;
}

bool among(const std::vector<Py_ssize_t> &positions, Py_ssize_t j) {
    return std::find(positions.begin(), positions.end(), j) != positions.end();
}

py::object declare(py::handle scope, py::handle raw_name, py::handle type) {
    return scope.attr("declare_local_variable")(raw_name, py::arg("type") = type);
}

// The output that copies a kept input: its raw name is its ONNX name, a new
// one seeded by the input's name, so that skl2onnx renames nothing for it.
py::object declare_kept(py::handle scope, py::handle input) {
    py::object name = scope.attr("get_unique_variable_name")(input.attr("full_name"));
    py::object variable = module_attr("Variable")(name, name, scope.attr("name"), py::arg("type") = input.attr("type"));
    scope.attr("register_variable")(variable);
    return variable;
}

// The columns of the transformer's output, as the parser declares them: the
// kept inputs that have an output (their positions among the inputs, in
// output order), then the new date features, each named by its header. The
// converter reads the same layout from the same fitted state.
struct Layout {
    py::object given;              // the transformer's column_headers_list
    py::object headers;            // the aggregated headers: kept columns, then new ones
    bool selecting = false;        // headers given and their count changed: the selector picks the outputs
    py::object selected_indices;   // positions among the headers that have an output
    std::vector<size_t> kept;      // inputs with an output, in output order
    Py_ssize_t end_of_basic_columns = 0;
};

Layout layout_of(py::handle op, const py::tuple &inputs, py::handle input_full_names) {
    Layout l;
    py::object date_indices = op.attr("date_column_indices");
    const bool delete_sources = fx::truthy(op.attr("delete_source_columns"));
    const std::vector<Py_ssize_t> dates = date_positions(date_indices, static_cast<Py_ssize_t>(inputs.size()));
    std::vector<size_t> filtered;  // the inputs that are not deleted date columns
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!(among(dates, static_cast<Py_ssize_t>(i)) && delete_sources)) filtered.push_back(i);
    py::object given = l.given = op.attr("column_headers_list");
    py::object result = module_attr("apply_date_aggregations")(
        py::arg("X") = py::none(), py::arg("date_column_indices") = date_indices, py::arg("options") = op.attr("options"),
        py::arg("delete_source_columns") = op.attr("delete_source_columns"),
        py::arg("column_headers_list") = fx::truthy(given) ? given : py::reinterpret_borrow<py::object>(input_full_names),
        py::arg("float32_processing_flag") = op.attr("float32_processing_flag"));
    l.headers = fx::unpack(result, 2)[1];
    l.selected_indices = fx::range_list(fx::length(l.headers));
    l.selecting = fx::truthy(given) && fx::length(l.headers) != fx::length(given);
    if (l.selecting)
        l.selected_indices = op.attr("fendrel").attr("columns_indices_list");
    for (size_t i = 0; i < filtered.size(); ++i)
        if (contains(l.selected_indices, py::int_(i))) l.kept.push_back(filtered[i]);
    l.end_of_basic_columns = static_cast<Py_ssize_t>(inputs.size()) - (delete_sources ? fx::length(date_indices) : 0);
    return l;
}

// The parser has typed every output; the date node reads its columns as texts.
py::object skelvo_shape_calculator(py::object operator_) {
    fx::onnx::check_operator(operator_, {1, -1}, fx::onnx::kAny);
    py::object op = operator_.attr("raw_operator");
    if (!fx::truthy(op.attr("activate_flag"))) return py::none();
    py::tuple inputs = fx::snapshot(operator_.attr("inputs"));
    py::object text_type = fx::onnx::data_types().attr("StringTensorType");
    for (Py_ssize_t j : date_positions(op.attr("date_column_indices"), static_cast<Py_ssize_t>(inputs.size()))) {
        py::object type = inputs[j].attr("type");
        if (!fx::isinstance(type, text_type))
            fx::raise_with(PyExc_RuntimeError,
                           fx::cat("DateTransformer reads its date columns as texts: input ",
                                   fx::text_repr(inputs[j].attr("full_name")), " is declared ",
                                   fx::text_repr(type), ", not a StringTensorType."));
    }
    return py::none();
}

py::object skelvo_parser(py::object scope, py::object model, py::object inputs, py::object custom_parsers) {
    py::tuple given = fx::snapshot(inputs);  // a snapshot: skl2onnx is called back below
    py::object this_operator = fx::onnx::declare_operator(scope, model, given);
    py::object op = this_operator.attr("raw_operator");
    py::object outputs = this_operator.attr("outputs");
    if (!fx::truthy(op.attr("activate_flag"))) {
        for (py::handle v : given) outputs.attr("append")(declare_kept(scope, v));
        return new_list(outputs);
    }
    const Layout l = layout_of(op, given, this_operator.attr("input_full_names"));
    const py::object &headers = l.given;
    if (l.selecting) {
        py::list selected;
        for (py::handle i : fx::snapshot(l.selected_indices)) selected.append(fx::item(l.headers, i));
        const bool added = fx::length(selected) != fx::length(headers);
        op.attr("new_column_headers_list") = added ? py::object(selected) : headers;
        op.attr("columns_added_flag") = fx::pybool(added);
    } else {
        op.attr("new_column_headers_list") = fx::truthy(l.headers) ? l.headers : headers;
        op.attr("columns_added_flag") = fx::pybool(false);
    }
    for (size_t i : l.kept) outputs.attr("append")(declare_kept(scope, given[i]));
    py::tuple all_headers = fx::snapshot(l.headers);
    const Py_ssize_t n_headers = static_cast<Py_ssize_t>(all_headers.size());
    // more date positions than inputs leave no new column
    for (Py_ssize_t i = l.end_of_basic_columns < 0 ? n_headers : l.end_of_basic_columns; i < n_headers; ++i)
        if (contains(l.selected_indices, py::int_(i))) {
            py::object column = module_attr("DoubleTensorType")(py::arg("shape") = list_of({py::none(), py::int_(1)}));
            outputs.attr("append")(declare(scope, all_headers[i], column));
        }
    return new_list(outputs);
}

void identity(py::handle scope, py::handle container, py::handle from, py::handle to) {
    module_attr("apply_identity")(scope, list_of({py::reinterpret_borrow<py::object>(from)}),
                                  list_of({py::reinterpret_borrow<py::object>(to)}), container);
}

py::object skelvo_converter(py::object scope, py::object op_, py::object container) {
    py::tuple inputs = fx::snapshot(op_.attr("inputs"));
    py::tuple outputs = fx::snapshot(op_.attr("outputs"));
    py::object op = op_.attr("raw_operator");
    if (!fx::truthy(op.attr("activate_flag"))) {
        for (size_t i = 0; i < inputs.size(); ++i) identity(scope, container, inputs[i].attr("full_name"), outputs[i].attr("full_name"));
        return py::none();
    }
    py::tuple date_indices = fx::snapshot(op.attr("date_column_indices"));
    const std::vector<Py_ssize_t> dates = date_positions(date_indices, static_cast<Py_ssize_t>(inputs.size()));
    // The kept inputs' outputs come first, as the parser laid them out, so a
    // column the selector left out is skipped, not shifted.
    const Layout l = layout_of(op, inputs, op_.attr("input_full_names"));
    for (size_t k = 0; k < l.kept.size() && k < outputs.size(); ++k)
        identity(scope, container, inputs[l.kept[k]].attr("full_name"), outputs[k].attr("full_name"));
    // the date inputs in the order of date_column_indices, the order the headers follow
    py::list date_inputs_names;
    for (Py_ssize_t j : dates) date_inputs_names.append(inputs[j].attr("full_name"));
    if (date_inputs_names.empty()) return py::none();

    py::object options = module_attr("np").attr("array")(op.attr("options"));
    py::object options_name = scope.attr("get_unique_variable_name")("options");
    using Node = fx::ops::ApplyDateAggregations;
    container.attr("add_initializer")(options_name, fx::ops::input_elem<Node>(1), py::list(options.attr("shape")),
                                      options.attr("tolist")());
    py::object concat_result_name = scope.attr("get_unique_variable_name")("concat_date");
    module_attr("apply_concat")(scope, date_inputs_names, concat_result_name, container, py::arg("axis") = 1);
    py::object date_transformed = scope.attr("get_unique_variable_name")("date_transformed");
    fx::ops::add_node<Node>(container, {concat_result_name, options_name}, date_transformed, py::object(), true,
                            fx::truthy(op.attr("float32_processing_flag")));

    py::object given_headers = op.attr("column_headers_list");
    py::list source_headers;
    if (fx::truthy(given_headers))
        for (py::handle j : date_indices) source_headers.append(fx::item(given_headers, j));
    else
        source_headers = date_inputs_names;
    py::list positions;
    for (size_t k = 0; k < date_inputs_names.size(); ++k) positions.append(py::int_(k));
    py::object result = module_attr("apply_date_aggregations")(
        py::arg("X") = py::none(), py::arg("date_column_indices") = positions, py::arg("options") = op.attr("options"),
        py::arg("delete_source_columns") = true, py::arg("column_headers_list") = source_headers,
        py::arg("float32_processing_flag") = op.attr("float32_processing_flag"));
    py::tuple headers = fx::snapshot(fx::unpack(result, 2)[1]);  // skl2onnx is called back below
    py::list tmp_date_outputs;
    for (py::handle h : headers)
        tmp_date_outputs.append(scope.attr("get_unique_variable_name")(fx::add(py::str("temp_"), py::str(h))));
    container.attr("add_node")("Split", date_transformed, tmp_date_outputs, py::arg("axis") = 1);
    // the new columns: every output after the kept inputs'
    for (size_t k = l.kept.size(); k < outputs.size(); ++k) {
        py::object position = headers.attr("index")(outputs[k].attr("raw_name"));
        identity(scope, container, tmp_date_outputs[position], outputs[k].attr("full_name"));
    }
    return py::none();
}

}  // namespace

FX_MODULE(pendrox, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::onnx::bind(m, "onnxconverter_common", {"apply_concat", "apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind_topology(m, true);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"DoubleTensorType"});
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    fx::onnx::bind(m, "fenrix_libs.transformers.date_time.pendrox", {"DateTransformer"});
    fx::onnx::bind(m, "fenrix_libs.transformers.date_time.carvash", {"apply_date_aggregations"});
    // covered by tests/onnx_converters/transformers/test_pendrox.py
    fx::onnx::def_hooks(m, "skelvo_shape_calculator", &skelvo_shape_calculator, "skelvo_converter", &skelvo_converter,
                        false);
    fx::onnx::def_parser(m, "skelvo_parser", &skelvo_parser, "DateTransformer");
    m.attr("transformer") = m.attr("DateTransformer");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "skelvo_shape_calculator", "skelvo_converter")
                                    .parser("skelvo_parser"));
}
