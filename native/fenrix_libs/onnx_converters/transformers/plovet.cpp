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
#include <vector>

namespace py = pybind11;

namespace {

using fx::contains;
using fx::list_of;
using fx::module_attr;
using fx::new_list;

py::list dims_of(py::object width) { return list_of({py::none(), std::move(width)}); }
py::list column_shape() { return dims_of(py::int_(1)); }

py::object float_type(py::object dims) { return module_attr("FloatTensorType")(py::arg("shape") = dims); }

py::object type_class(py::handle variable) {
    return py::reinterpret_borrow<py::object>(py::type::handle_of(variable.attr("type")));
}

// A text transformer that converts to a pass-through: inactive, or without text columns.
bool passes_through(py::handle op) {
    return !fx::truthy(op.attr("activate_flag")) || fx::length(op.attr("text_columns")) == 0;
}

// The number of columns one text column's block holds (the sub-transformer's
// generate_feature): a column of numbers gives one, a fitted SVD its
// components, an unfitted one the TF-IDF's vocabulary.
Py_ssize_t block_width(py::handle tfidf, py::handle svd) {
    if (tfidf.is_none()) return 1;
    if (py::hasattr(svd, "components_")) return fx::index(py::int_(svd.attr("n_components")));
    return fx::length(tfidf.attr("vocabulary_"));
}

// The headers of a sub-transformer's new columns. Its first transform names
// them "NewTextFeature_{x}_{name}({source})_{x}", x counted from its first new
// column, the source the text column's header in the list it was given (one
// empty header per text column when that is empty), and appends them to its
// list: a sub-transformer transformed already holds them at the end.
py::list sub_headers(py::handle sub, const py::tuple &columns) {
    py::object tfidf_models = sub.attr("tfidf_models"), svds = sub.attr("truncated_svd");
    std::vector<Py_ssize_t> widths;
    Py_ssize_t added = 0;
    for (size_t idx = 0; idx < columns.size(); ++idx) {
        widths.push_back(block_width(fx::item(tfidf_models, py::int_(idx)), fx::item(svds, py::int_(idx))));
        added += widths.back();
    }
    py::object headers = sub.attr("column_headers_list");
    if (!fx::truthy(sub.attr("first_time"))) {
        py::object start = py::int_(fx::length(headers) - added);
        return new_list(fx::item(headers, py::slice(start, py::none(), py::none())));
    }
    py::list prev = fx::truthy(headers) ? new_list(headers) : py::list();
    if (prev.size() == 0)
        for (size_t i = 0; i < columns.size(); ++i) prev.append(py::str(""));
    py::object known = py::int_(prev.size());
    py::object name = sub.attr("transformer_name");
    py::str pattern("{}_{}_{}({})_{}");
    py::list out;
    Py_ssize_t x = 0;
    for (size_t idx = 0; idx < columns.size(); ++idx) {
        py::object col = py::reinterpret_borrow<py::object>(columns[idx]);
        py::object source = fx::item(prev, fx::compare(col, known, Py_LT) ? col : py::object(py::int_(idx)));
        for (Py_ssize_t k = 0; k < widths[idx]; ++k, ++x)
            out.append(pattern.attr("format")("NewTextFeature", x, name, source, x));
    }
    return out;
}

// The columns of the transform's result, from the fitted state alone (the
// transformer's own header list is written by its first transform, which a
// conversion right after fit has not seen): the input positions passed on, in
// input order, then the headers of the new feature columns.
struct Layout {
    std::vector<size_t> kept;
    py::list new_headers;
};

Layout layout_of(py::handle op, size_t n_inputs) {
    Layout out;
    if (passes_through(op)) {  // the transform returns its input
        for (size_t i = 0; i < n_inputs; ++i) out.kept.push_back(i);
        return out;
    }
    py::object deleted = op.attr("columns_to_be_deleted");
    for (size_t i = 0; i < n_inputs; ++i)
        if (!contains(deleted, py::int_(i))) out.kept.push_back(i);
    py::tuple columns = fx::snapshot(op.attr("text_columns"));
    for (py::handle sub : fx::snapshot(op.attr("transformer_objs")))
        for (py::handle h : sub_headers(sub, columns)) out.new_headers.append(h);
    return out;
}

// A kept input's output is raw-named PREFIX + the input's raw name: an output
// under the input's own name would make skl2onnx rename the graph input, and
// the caller could no longer feed the names they declared.
py::object plovet_parser(py::object scope, py::object model, py::object inputs, py::object custom_parsers) {
    py::object this_operator = fx::onnx::declare_operator(scope, model, fx::snapshot(inputs));
    py::tuple op_inputs = fx::snapshot(this_operator.attr("inputs"));
    Layout layout = layout_of(this_operator.attr("raw_operator"), op_inputs.size());
    py::object outputs = this_operator.attr("outputs");
    for (size_t k : layout.kept)
        fx::onnx::declare_output_like(scope, this_operator, op_inputs[k], module_attr("PREFIX"));
    for (py::handle name : layout.new_headers)
        outputs.attr("append")(
            scope.attr("declare_local_variable")(name, py::arg("type") = float_type(column_shape())));
    return new_list(outputs);
}

// Kept inputs come first among the outputs (the parser's layout), each a
// column of its input's tensor class; the new features are float columns.
py::object plovet_shape_calculator(py::object op_) {
    fx::onnx::check_operator(op_, {1, -1}, fx::onnx::kAny);
    py::object op = op_.attr("raw_operator");
    py::tuple inputs = fx::snapshot(op_.attr("inputs"));
    py::tuple outputs = fx::snapshot(op_.attr("outputs"));
    if (passes_through(op)) {
        // each output carries its input's column, with that input's type
        for (size_t i = 0; i < std::min(inputs.size(), outputs.size()); ++i)
            outputs[i].attr("type") = type_class(inputs[i])(py::make_tuple(py::none(), 1));
        return py::none();
    }
    py::object deleted = op.attr("columns_to_be_deleted");
    std::vector<size_t> original_list;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!contains(deleted, py::int_(i))) original_list.push_back(i);
    for (size_t idx = 0; idx < outputs.size(); ++idx) {
        if (contains(deleted, py::int_(idx))) continue;
        if (idx < original_list.size())
            outputs[idx].attr("type") = type_class(inputs[original_list[idx]])(py::make_tuple(py::none(), 1));
        else
            outputs[idx].attr("type") = float_type(column_shape());
    }
    return py::none();
}

// What the converter writes: names from the scope, float variables, scalar
// initializers of the target type and nodes.
struct Graph {
    fx::onnx::Names names;
    py::handle container;
    py::object target_type;

    py::object declare(py::object seed, py::object dims) const {
        return names.scope.attr("declare_local_variable")(seed, float_type(dims));
    }
    void scalar(py::handle name, double value) const {
        container.attr("add_initializer")(name, target_type, list_of({py::int_(1)}), list_of({py::float_(value)}));
    }
    void node(const char *type, py::list ins, py::handle out, const char *seed) const {
        container.attr("add_node")(type, py::arg("inputs") = ins,
                                   py::arg("outputs") = list_of({py::reinterpret_borrow<py::object>(out)}),
                                   py::arg("name") = names.node(seed));
    }
};

py::object seed_of(std::initializer_list<py::object> parts) {
    py::object s = py::str("");
    for (auto &p : parts) s = fx::add(s, py::str(p));
    return s;
}

// NaN -> 0, +inf -> largest float, -inf -> most negative float, as numpy's
// nan_to_num in the transformer's own features (UX1 and UXM clean all three to
// 0, as their transforms do); returns the cleaned name.
py::object cleaned_column(const Graph &gr, py::handle features, py::handle col) {
    const fx::onnx::Names &n = gr.names;
    py::object in = py::reinterpret_borrow<py::object>(features);
    py::object is_nan = n.var("is_nan"), is_pos_inf = n.var("is_pos_inf"), is_neg_inf = n.var("is_neg_inf");
    py::object zero = n.var("zero_scalar"), pos_inf = n.var("pos_inf"), neg_inf = n.var("neg_inf");
    py::object max_val = n.var("max_val"), min_val = n.var("min_val");
    gr.scalar(zero, 0.0);
    gr.scalar(pos_inf, std::numeric_limits<double>::infinity());
    gr.scalar(neg_inf, -std::numeric_limits<double>::infinity());
    gr.scalar(max_val, std::numeric_limits<float>::max());
    gr.scalar(min_val, std::numeric_limits<float>::lowest());
    gr.node("IsNaN", list_of({in}), is_nan, "IsNaN");
    gr.node("Equal", list_of({in, pos_inf}), is_pos_inf, "IsPosInf");
    gr.node("Equal", list_of({in, neg_inf}), is_neg_inf, "IsNegInf");
    py::object nan_cleaned = n.var("nan_cleaned");
    gr.node("Where", list_of({is_nan, zero, in}), nan_cleaned, "ReplaceNaN");
    py::object pos_inf_cleaned = n.var("pos_inf_cleaned");
    gr.node("Where", list_of({is_pos_inf, max_val, nan_cleaned}), pos_inf_cleaned, "ReplacePosInf");
    py::object cleaned = gr.declare(seed_of({py::str("cleaned_col_"), py::reinterpret_borrow<py::object>(col)}),
                                    dims_of(py::none()));
    gr.node("Where", list_of({is_neg_inf, min_val, pos_inf_cleaned}), cleaned.attr("full_name"), "ReplaceNegInf");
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
        if (fx::isinstance(type, module_attr("StringTensorType"))) {
            // declared with a type: the TF-IDF's conversion reads it
            py::object cleaned = gr.names.scope.attr("declare_local_variable")(
                seed_of({py::str("cleaned_text_"), py::int_(position)}),
                module_attr("StringTensorType")(py::arg("shape") = type.attr("shape")));
            name = cleaned.attr("full_name");
            fx::ops::add_node<fx::ops::CleanText>(gr.container, {input.attr("full_name")}, list_of({name}),
                                                  gr.names.node("CleanText"));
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
    const long p = static_cast<long>(fx::index(col));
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
    const fx::onnx::Names &names = gr.names;
    if (tfidf.is_none()) {
        // a column of numbers: one float column
        py::object casted = names.var("casted_input"), reshaped = names.var("reshaped");
        module_attr("apply_cast")(names.scope, input.attr("full_name"), casted, gr.container,
                                  py::arg("to") = gr.target_type);
        module_attr("apply_reshape")(names.scope, casted, reshaped, gr.container,
                                     py::arg("desired_shape") = py::make_tuple(-1, 1));
        total.append(reshaped);
        return;
    }
    py::object width = py::int_(fx::length(tfidf.attr("vocabulary_")));
    py::object tfidf_output = gr.declare(seed_of({py::str("tfidf_model_output_"), idx, py::str("_"), col}), dims_of(width));
    use_portable_locale(gr.container, tfidf);
    module_attr("OnnxSubEstimator")(tfidf, text, py::arg("op_version") = opv,
                                    py::arg("output_names") = list_of({tfidf_output}))
        .attr("add_to")(names.scope, gr.container);
    // an SVD left unfitted (no wider vocabulary than its components) passes the TF-IDF columns on
    const bool fitted = py::hasattr(svd, "components_");
    py::object features = tfidf_output.attr("full_name");
    py::object parts = width;
    if (fitted) {
        py::object svd_output = gr.declare(seed_of({py::str("truncated_svd_output_"), idx, py::str("_"), col}), dims_of(n));
        module_attr("OnnxSubEstimator")(svd, features, py::arg("op_version") = opv,
                                        py::arg("output_names") = list_of({svd_output}))
            .attr("add_to")(names.scope, gr.container);
        features = svd_output.attr("full_name");
        parts = n;
    }
    py::object to_split = cleaned_column(gr, features, col);
    py::list split_outputs;
    const Py_ssize_t count = fx::index(parts);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object v = gr.declare(seed_of({py::str("transformed_col_"), idx, py::str("_"), col, py::str("_"), py::int_(i)}),
                                  column_shape());
        split_outputs.append(v.attr("full_name"));
        total.append(v.attr("full_name"));
    }
    gr.container.attr("add_node")("Split", py::arg("inputs") = list_of({to_split}), py::arg("outputs") = split_outputs,
                                  py::arg("axis") = 1);
}

py::object plovet_converter(py::object scope, py::object operator_, py::object container) {
    py::object op = operator_.attr("raw_operator");
    py::tuple inputs(operator_.attr("inputs"));
    py::object text_columns = op.attr("text_columns");
    py::object transformer_objs = op.attr("transformer_objs");
    py::object activate_flag = op.attr("activate_flag");
    py::object deleted = op.attr("columns_to_be_deleted");
    Graph gr{fx::onnx::Names{scope}, container, module_attr("onnx_proto").attr("TensorProto").attr("FLOAT")};
    py::tuple outputs = fx::snapshot(operator_.attr("outputs"));
    py::list final_output_list;
    if (!fx::truthy(activate_flag) || fx::length(text_columns) == 0) {
        // the transformer returns its input: output i carries input i
        for (size_t i = 0; i < std::min(inputs.size(), outputs.size()); ++i) final_output_list.append(inputs[i].attr("full_name"));
    } else {
        py::list split_outputs_total;
        py::tuple columns = fx::snapshot(text_columns);
        CleanedTexts cleaned;
        // the transform writes the cleaned text into every text column, a kept one included
        for (py::handle c : columns) {
            py::object col = py::reinterpret_borrow<py::object>(c);
            py::object input = inputs[col];  // the host's own indexing: a position from the end, a numpy integer
            const long position = position_of(col, inputs.size());
            if (!contains(deleted, py::int_(position))) cleaned.of(gr, input, position);
        }
        for (py::handle sub : fx::snapshot(transformer_objs)) {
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
        container.attr("add_node")("Identity", py::arg("inputs") = list_of({final_output_list[i]}),
                                   py::arg("outputs") = list_of({outputs[i].attr("full_name")}),
                                   py::arg("name") = op_name);
    }
    return py::none();
}

}  // namespace

FX_MODULE(plovet, m) {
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
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "plovet_shape_calculator", "plovet_converter")
                                    .parser("plovet_parser"));
}
