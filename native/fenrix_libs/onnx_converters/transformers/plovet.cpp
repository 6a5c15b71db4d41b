// fenrix_libs.onnx_converters.transformers.plovet -- skl2onnx conversion of a fitted TextTransformer
//
// One output per column of the transformer's result: the kept inputs, then one
// float column per text feature. Each text column given as strings is first
// cleaned as the transformer cleans it (a CleanText node, whose kernel is the
// transformer's own routine), so raw serving text gives the transform's
// features; a kept text column passes on its cleaned text, as the transform
// writes it. Per sub-transformer and text column the graph then runs the TF-IDF
// vectorizer, reduces through the truncated SVD (when it was fitted), clears NaN
// and infinities and splits the result into columns.
#include <fx/fx.hpp>
#include <fx/custom_ops.hpp>
#include <fx/onnx.hpp>

#include <limits>
#include <map>

namespace py = pybind11;

namespace {

py::object g(const char *name) { return fx::module_attr(name); }

using fx::onnx::contains;
using fx::onnx::new_list;

py::list column_shape() {
    py::list s;
    s.append(py::none());
    s.append(1);
    return s;
}

py::object float_type(py::object dims) { return g("FloatTensorType")(py::arg("shape") = dims); }

py::object type_class(py::handle variable) {
    return py::reinterpret_borrow<py::object>(py::type::handle_of(variable.attr("type")));
}

// A text transformer that converts to a pass-through: inactive, or without text columns.
bool passes_through(py::handle op) {
    return !fx::truthy(op.attr("activate_flag")) || py::len(op.attr("text_columns")) == 0;
}

py::object plovet_parser(py::object scope, py::object model, py::object inputs, py::object custom_parsers) {
    py::object this_operator = fx::onnx::declare_operator(scope, model, fx::onnx::snapshot(inputs));
    py::object op = this_operator.attr("raw_operator");
    py::object headers = op.attr("column_headers_list");
    py::object deleted = op.attr("columns_to_be_deleted");
    const size_t n_headers = py::len(headers), n_deleted = py::len(deleted);
    py::tuple op_inputs(this_operator.attr("inputs"));
    py::object outputs = this_operator.attr("outputs");
    for (size_t idx = 0; idx < n_headers + n_deleted; ++idx) {
        if (contains(deleted, py::int_(idx))) continue;
        if (idx < op_inputs.size()) {
            py::handle in = op_inputs[idx];
            py::object type = type_class(in)(py::arg("shape") = in.attr("type").attr("shape"));
            outputs.attr("append")(scope.attr("declare_local_variable")(in.attr("raw_name"), py::arg("type") = type));
        } else {
            py::object name = headers[py::int_(idx - n_deleted)];
            outputs.attr("append")(
                scope.attr("declare_local_variable")(name, py::arg("type") = float_type(column_shape())));
        }
    }
    return new_list(outputs);
}

py::object plovet_shape_calculator(py::object op_) {
    py::object op = op_.attr("raw_operator");
    py::object headers = op.attr("column_headers_list");
    py::object deleted = op.attr("columns_to_be_deleted");
    py::tuple inputs(op_.attr("inputs"));
    py::tuple outputs(op_.attr("outputs"));
    if (passes_through(op)) {
        // each output carries its input's column, with that input's type
        for (size_t i = 0; i < std::min(inputs.size(), outputs.size()); ++i)
            outputs[i].attr("type") = type_class(inputs[i])(py::make_tuple(py::none(), 1));
        return py::none();
    }
    std::vector<size_t> original_list;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!contains(deleted, py::int_(i))) original_list.push_back(i);
    const size_t n_headers = py::len(headers);
    for (size_t idx = 0; idx < n_headers; ++idx) {
        if (contains(deleted, py::int_(idx))) continue;
        if (idx < original_list.size())
            outputs[idx].attr("type") = type_class(inputs[original_list[idx]])(py::make_tuple(py::none(), 1));
        else
            outputs[idx].attr("type") = float_type(column_shape());
    }
    return py::none();
}

struct Graph {
    py::handle scope, container;
    py::object target_type;

    py::object name(py::object seed) const { return scope.attr("get_unique_variable_name")(seed); }
    py::object name(const char *seed) const { return name(py::str(seed)); }
    py::object op_name(const char *seed) const { return scope.attr("get_unique_operator_name")(seed); }
    py::object declare(py::object seed, py::object dims) const {
        return scope.attr("declare_local_variable")(seed, float_type(dims));
    }
    void scalar(py::handle name, double value) const {
        py::list v;
        v.append(value);
        container.attr("add_initializer")(name, target_type, py::list(py::make_tuple(1)), v);
    }
    void node(const char *type, py::list ins, py::handle out, const char *seed) const {
        py::list outs;
        outs.append(out);
        container.attr("add_node")(type, ins, outs, py::arg("name") = op_name(seed));
    }
    void where(py::list ins, py::handle out, const char *seed) const {
        py::list outs;
        outs.append(out);
        container.attr("add_node")("Where", py::arg("inputs") = ins, py::arg("outputs") = outs,
                                   py::arg("name") = op_name(seed));
    }
    void split(py::handle input, py::list outs) const {
        container.attr("add_node")("Split", py::arg("inputs") = py::list(py::make_tuple(input)),
                                   py::arg("outputs") = outs, py::arg("axis") = 1);
    }
};

py::object seed_of(std::initializer_list<py::object> parts) {
    py::object s = py::str("");
    for (auto &p : parts) s = fx::add(s, py::str(p));
    return s;
}

py::list dims_of(py::object n) {
    py::list d;
    d.append(py::none());
    d.append(n);
    return d;
}

// NaN -> 0, +inf -> largest float, -inf -> most negative float; returns the cleaned name.
py::object cleaned_column(const Graph &gr, py::handle features, py::handle col) {
    py::object is_nan = gr.name("is_nan"), is_pos_inf = gr.name("is_pos_inf"), is_neg_inf = gr.name("is_neg_inf");
    py::object zero = gr.name("zero_scalar"), pos_inf = gr.name("pos_inf"), neg_inf = gr.name("neg_inf");
    py::object max_val = gr.name("max_val"), min_val = gr.name("min_val");
    gr.scalar(zero, 0.0);
    gr.scalar(pos_inf, std::numeric_limits<double>::infinity());
    gr.scalar(neg_inf, -std::numeric_limits<double>::infinity());
    gr.scalar(max_val, std::numeric_limits<float>::max());
    gr.scalar(min_val, std::numeric_limits<float>::lowest());
    gr.node("IsNaN", py::list(py::make_tuple(features)), is_nan, "IsNaN");
    gr.node("Equal", py::list(py::make_tuple(features, pos_inf)), is_pos_inf, "IsPosInf");
    gr.node("Equal", py::list(py::make_tuple(features, neg_inf)), is_neg_inf, "IsNegInf");
    py::object nan_cleaned = gr.name("nan_cleaned");
    gr.where(py::list(py::make_tuple(is_nan, zero, features)), nan_cleaned, "ReplaceNaN");
    py::object pos_inf_cleaned = gr.name("pos_inf_cleaned");
    gr.where(py::list(py::make_tuple(is_pos_inf, max_val, nan_cleaned)), pos_inf_cleaned, "ReplacePosInf");
    py::object cleaned = gr.declare(seed_of({py::str("cleaned_col_"), py::reinterpret_borrow<py::object>(col)}),
                                    dims_of(py::none()));
    gr.where(py::list(py::make_tuple(is_neg_inf, min_val, pos_inf_cleaned)), cleaned.attr("full_name"), "ReplaceNegInf");
    return cleaned.attr("full_name");
}

// The text of each text column as the transformer cleans it, by input position:
// one CleanText node per column given as strings, made when first needed.
struct CleanedTexts {
    std::map<long, py::object> names;

    // The cleaned text of `input` (position `position`), or the input itself
    // when it is no string tensor.
    py::object of(const Graph &gr, py::handle input, long position) {
        auto found = names.find(position);
        if (found != names.end()) return found->second;
        py::object name = input.attr("full_name");
        py::object type = input.attr("type");
        if (fx::isinstance(type, g("StringTensorType"))) {
            // declared with a type: the TF-IDF's conversion reads it
            py::object cleaned = gr.scope.attr("declare_local_variable")(
                seed_of({py::str("cleaned_text_"), py::int_(position)}),
                g("StringTensorType")(py::arg("shape") = type.attr("shape")));
            name = cleaned.attr("full_name");
            fx::ops::add_node<fx::ops::CleanText>(gr.container, {input.attr("full_name")},
                                                  py::list(py::make_tuple(name)), gr.op_name("CleanText"));
        }
        names.emplace(position, name);
        return name;
    }
    // The cleaned text that a kept input passes on: only a text column's.
    py::object kept(long position, py::object input_name) const {
        auto found = names.find(position);
        return found == names.end() ? input_name : found->second;
    }
};

// The vectorizer's text normaliser defaults to the locale en_US.UTF-8, which a
// run-time host need not have (onnxruntime then refuses the model); "C" exists
// everywhere and lowercases the ASCII texts the transformer's cleaning leaves
// alike. A locale the caller chose for this vectorizer stays.
void use_portable_locale(py::handle container, py::handle tfidf) {
    py::object chosen = container.attr("options");
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(tfidf.ptr()));
    for (py::object k : {key, py::reinterpret_borrow<py::object>(py::type::handle_of(tfidf))}) {
        if (chosen.is_none() || !contains(chosen, k)) continue;
        py::object opts = chosen[k];
        if (!opts.is_none() && contains(opts, py::str("locale"))) return;
    }
    py::dict options;
    options["locale"] = "C";
    container.attr("add_options")(key, options);
}

// The input position that the host's indexing gives `col` among n inputs.
long position_of(py::handle col, size_t n) {
    long p = fx::onnx::index_value(col);
    return p < 0 ? p + static_cast<long>(n) : p;
}

// The new columns of one text column, appended to `total`. The NaN and
// infinity cleaning goes on the SVD's few columns when an SVD follows: the
// L2-normalised TF-IDF is finite and non-negative, only a row without any
// vocabulary word can come out NaN, and both orders then give zeros.
void convert_text_column(const Graph &gr, py::handle input, py::handle text, py::handle tfidf, py::handle svd,
                         py::object idx, py::object col, py::list &total) {
    py::object opv = gr.container.attr("target_opset");
    py::object n = py::int_(svd.attr("n_components"));
    if (tfidf.is_none()) {
        // a column of numbers: one float column
        py::object casted = gr.name("casted_input"), reshaped = gr.name("reshaped");
        g("apply_cast")(gr.scope, input.attr("full_name"), casted, gr.container, py::arg("to") = gr.target_type);
        g("apply_reshape")(gr.scope, casted, reshaped, gr.container, py::arg("desired_shape") = py::make_tuple(-1, 1));
        total.append(reshaped);
        return;
    }
    py::object width = py::int_(py::len(tfidf.attr("vocabulary_")));
    py::object tfidf_output = gr.declare(seed_of({py::str("tfidf_model_output_"), idx, py::str("_"), col}), dims_of(width));
    use_portable_locale(gr.container, tfidf);
    g("OnnxSubEstimator")(tfidf, text, py::arg("op_version") = opv,
                          py::arg("output_names") = py::list(py::make_tuple(tfidf_output)))
        .attr("add_to")(gr.scope, gr.container);
    // an SVD left unfitted (no wider vocabulary than its components) passes the TF-IDF columns on
    const bool fitted = py::hasattr(svd, "components_");
    py::object features = tfidf_output.attr("full_name");
    py::object parts = width;
    if (fitted) {
        py::object svd_output = gr.declare(seed_of({py::str("truncated_svd_output_"), idx, py::str("_"), col}), dims_of(n));
        g("OnnxSubEstimator")(svd, features, py::arg("op_version") = opv,
                              py::arg("output_names") = py::list(py::make_tuple(svd_output)))
            .attr("add_to")(gr.scope, gr.container);
        features = svd_output.attr("full_name");
        parts = n;
    }
    py::object to_split = cleaned_column(gr, features, col);
    py::list split_outputs;
    const Py_ssize_t count = py::cast<Py_ssize_t>(parts);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object v = gr.declare(seed_of({py::str("transformed_col_"), idx, py::str("_"), col, py::str("_"), py::int_(i)}),
                                  column_shape());
        split_outputs.append(v.attr("full_name"));
        total.append(v.attr("full_name"));
    }
    gr.split(to_split, split_outputs);
}

py::object plovet_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    py::tuple inputs(operator_.attr("inputs"));
    py::object text_columns = op.attr("text_columns");
    py::object transformer_objs = op.attr("transformer_objs");
    py::object activate_flag = op.attr("activate_flag");
    py::object deleted = op.attr("columns_to_be_deleted");
    Graph gr{scope, container, g("onnx_proto").attr("TensorProto").attr("FLOAT")};
    py::tuple outputs(operator_.attr("outputs"));
    py::list final_output_list;
    if (!fx::truthy(activate_flag) || py::len(text_columns) == 0) {
        // the transformer returns its input: output i carries input i
        for (size_t i = 0; i < std::min(inputs.size(), outputs.size()); ++i) final_output_list.append(inputs[i].attr("full_name"));
    } else {
        py::list split_outputs_total;
        py::tuple columns(text_columns);
        CleanedTexts cleaned;
        // the transform writes the cleaned text into every text column, a kept one included
        for (py::handle c : columns) {
            py::object col = py::reinterpret_borrow<py::object>(c);
            py::object input = inputs[col];  // the host's own indexing: a position from the end, a numpy integer
            const long position = position_of(col, inputs.size());
            if (!contains(deleted, py::int_(position))) cleaned.of(gr, input, position);
        }
        for (py::handle sub : py::tuple(transformer_objs)) {
            py::object tfidf_models = sub.attr("tfidf_models"), svds = sub.attr("truncated_svd");
            for (size_t idx = 0; idx < columns.size(); ++idx) {
                py::object col = py::reinterpret_borrow<py::object>(columns[idx]);
                py::object input = inputs[col];
                py::object tfidf = tfidf_models[py::int_(idx)];
                py::object text = tfidf.is_none() ? py::object() : cleaned.of(gr, input, position_of(col, inputs.size()));
                convert_text_column(gr, input, text, tfidf, svds[py::int_(idx)], py::int_(idx), col,
                                    split_outputs_total);
            }
        }
        for (size_t i = 0; i < inputs.size(); ++i)
            if (!contains(deleted, py::int_(i)))
                final_output_list.append(cleaned.kept(static_cast<long>(i), inputs[i].attr("full_name")));
        for (py::handle s : split_outputs_total) final_output_list.append(s);
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        py::object op_name = scope.attr("get_unique_operator_name")(fx::add(py::str("Identity"), py::str(py::int_(i))));
        container.attr("add_node")("Identity", py::arg("inputs") = py::list(py::make_tuple(final_output_list[i])),
                                   py::arg("outputs") = py::list(py::make_tuple(outputs[i].attr("full_name"))),
                                   py::arg("name") = op_name);
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(plovet, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::onnx::bind(m, "onnxconverter_common", {"apply_cast", "apply_reshape"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, true);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"FloatTensorType", "StringTensorType"});
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    fx::onnx::bind(m, "fenrix_libs.transformers.brellik", {"TextTransformer"});
    m.attr("PREFIX") = "PLOVET_";
    // covered by tests/onnx_converters/transformers/test_plovet.py
    fx::onnx::def_hooks(m, "plovet_shape_calculator", &plovet_shape_calculator, "plovet_converter", &plovet_converter,
                        false);
    fx::onnx::def_parser(m, "plovet_parser", &plovet_parser, "TextTransformer");
    m.attr("transformer") = m.attr("TextTransformer");
    fx::onnx::register_with_parser(m, m.attr("transformer"), "plovet_shape_calculator", "plovet_converter",
                                   "plovet_parser");
}
