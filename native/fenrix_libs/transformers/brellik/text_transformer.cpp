// fenrix_libs.transformers.brellik -- the text transformer that fenrix_core calls
#include "brellik.hpp"

#include <fx/unpack.hpp>

namespace {

// columns_to_be_deleted holding positions; None drops nothing
bool has_deletions(py::handle positions) {
    return !positions.is_none() && brellik::length(positions) > 0;
}

void init(py::object self, py::object text_processing_options, py::object column_headers_list,
          py::object drop_columns, py::object min_num_words, py::object columns_to_be_deleted,
          py::object text_columns, py::object activate_flag) {
    self.attr("text_processing_options") = text_processing_options;
    self.attr("column_headers_list") = column_headers_list;
    self.attr("drop_columns") = drop_columns;
    self.attr("is_first") = fx::pybool(true);
    self.attr("text_columns") = text_columns;
    self.attr("columns_added_flag") = fx::pybool(false);
    self.attr("min_num_words") = min_num_words;
    self.attr("columns_to_be_deleted") = columns_to_be_deleted;
    self.attr("activate_flag") = activate_flag;
    py::object keys = fx::module_attr("TextTransformersList");
    py::object tfidf = fx::module_attr("TfIdfTransformer");
    py::dict transformer_map;
    transformer_map[keys.attr("tf_idf")] = tfidf;
    transformer_map[keys.attr("word2vec")] = tfidf;
    self.attr("transformer_map") = transformer_map;
    self.attr("transformer_objs") = py::list();
    self.attr("text_detector") = fx::module_attr("SmallDataTextDetector")();
}

py::object fit(py::object self, py::object X, py::object y) {
    self.attr("transformer_objs") = py::list();
    if (self.attr("text_columns").is_none())
        self.attr("text_columns") = self.attr("text_detector").attr("detect_sentence_type")(
            X, self.attr("min_num_words"));
    py::object text_columns = self.attr("text_columns");
    if (brellik::length(text_columns) == 0) return self;

    // drop_columns counts only as the True object itself
    if (self.attr("drop_columns").ptr() == Py_True) {
        py::object deleted = self.attr("columns_to_be_deleted");
        if (!deleted.is_none())
            self.attr("columns_to_be_deleted") =
                py::list(py::set(deleted).attr("union")(py::set(text_columns)));
        else
            self.attr("columns_to_be_deleted") = text_columns;
    }
    brellik::clean_text_columns(self, X, text_columns);

    py::object options = self.attr("text_processing_options");
    py::object dict_type = py::module_::import("builtins").attr("dict");
    for (py::handle entry : options.attr("items")()) {
        auto kv = fx::unpack(py::reinterpret_borrow<py::object>(entry), 2);
        py::object cls = brellik::item(self.attr("transformer_map"), kv[0]);
        py::object settings = dict_type(kv[1]);
        settings["text_columns"] = text_columns;
        settings["column_headers_list"] = self.attr("column_headers_list");
        settings["drop_columns"] = fx::pybool(false);
        py::object sub = cls(py::arg("text_processing_options") = settings);
        sub.attr("fit")(X);
        self.attr("transformer_objs").attr("append")(sub);
    }
    return self;
}

// The caller's headers made one per input column: cut to n, or filled with
// empty texts, so that every output column has exactly one header.
py::list input_headers(py::object headers, Py_ssize_t n) {
    py::list out;
    Py_ssize_t i = 0;
    for (py::handle h : headers) {
        if (i++ == n) break;
        out.append(h);
    }
    for (; i < n; ++i) out.append(py::str(""));
    return out;
}

// The entries of `headers` whose positions np.delete would keep.
py::list without_positions(const py::list &headers, py::object positions) {
    py::object np = brellik::np();
    py::object keep = np.attr("ones")(py::len(headers), py::arg("dtype") = np.attr("bool_"));
    brellik::set_item(keep, np.attr("asarray")(positions), fx::pybool(false));
    py::list out;
    Py_ssize_t i = 0;
    for (py::handle flag : keep) {
        if (fx::truthy(flag)) out.append(headers[i]);
        ++i;
    }
    return out;
}

py::object transform(py::object self, py::object X, py::object y) {
    const bool is_first = fx::truthy(self.attr("is_first"));
    py::list accumulated;
    py::object text_columns = self.attr("text_columns");
    if (!fx::truthy(self.attr("activate_flag")) || brellik::length(text_columns) == 0) return X;
    brellik::clean_text_columns(self, X, text_columns);

    py::object np = brellik::np();
    py::object result = X;
    const Py_ssize_t n = brellik::width_of(X);
    for (py::handle sub : self.attr("transformer_objs")) {
        py::object out = sub.attr("transform")(X);
        const Py_ssize_t added = brellik::width_of(out) - n;
        py::slice new_columns{py::int_(n), py::none(), py::none()};
        result = np.attr("hstack")(
            py::make_tuple(result, brellik::item(out, py::make_tuple(brellik::all_rows(), new_columns))));
        if (is_first) {
            // the sub-transformer's own new headers: the last `added` entries of its list
            py::object headers = sub.attr("column_headers_list");
            const Py_ssize_t total = brellik::length(headers);
            py::object mine = brellik::item(
                headers, py::slice(py::int_(total - added), py::none(), py::none()));
            for (py::handle h : mine) accumulated.append(h);
        }
    }
    py::object deleted = self.attr("columns_to_be_deleted");
    if (is_first) {
        self.attr("is_first") = fx::pybool(false);
        self.attr("columns_added_flag") = fx::pybool(true);
        py::list headers = input_headers(self.attr("column_headers_list"), n);
        for (py::handle h : accumulated) headers.append(h);
        if (has_deletions(deleted)) headers = without_positions(headers, deleted);
        self.attr("column_headers_list") = headers;
    }
    if (has_deletions(deleted)) result = np.attr("delete")(result, deleted, py::arg("axis") = 1);
    return result;
}

constexpr const char *kClassDoc =
    "\n    TextTransformer is the point of entry from fenrix_core. The output is transforming the "
    "text columns\n    ";
constexpr const char *kInitDoc = R"(
        Parameters
        ----------
        text_processing_options : dict
            Sub-transformer key to its settings, for example
            {TextTransformersList.tf_idf:{'output_dim':vocab_size}}
        column_headers_list : list, one header per column of the data
        drop_columns : True to drop the text columns from the output
        min_num_words : least mean number of words of a text column
        columns_to_be_deleted : positions of further columns to drop from the output
        text_columns : positions of the text columns; detected in fit when None
        activate_flag : when false, transform returns its input unchanged
        )";
constexpr const char *kReplaceDoc = R"(
        Text form of every cell, "nan" emptied and characters outside ASCII removed
        )";

}  // namespace

void register_text_transformer(py::module_ &m) {
    py::tuple bases = py::make_tuple(m.attr("BaseEstimator"), m.attr("TransformerMixin"));
    // covered by tests/transformers/brellik/test_text_transformer.py
    fx::ClassBuilder(m, "TextTransformer", bases, kClassDoc)
        .def("__init__", &init, py::arg("self"), py::arg("text_processing_options"),
             py::arg("column_headers_list") = py::list(), py::arg("drop_columns") = false,
             py::arg("min_num_words") = 3, py::arg("columns_to_be_deleted") = py::list(),
             py::arg("text_columns") = py::none(), py::arg("activate_flag") = true, kInitDoc)
        .def("replace_special_chars", &brellik::replace_special_chars, py::arg("self"), py::arg("X"),
             kReplaceDoc)
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &transform, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .finish();
}
