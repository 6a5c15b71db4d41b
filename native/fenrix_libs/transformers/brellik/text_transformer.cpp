// fenrix_libs.transformers.brellik -- the text transformer that fenrix_core calls
#include "brellik.hpp"

#include <fx/arrays.hpp>

#include <fx/unpack.hpp>

#include <vector>

namespace text_transformer {
namespace {

// columns_to_be_deleted holding positions; None drops nothing
bool has_deletions(py::handle positions) {
    return !positions.is_none() && fx::length(positions) > 0;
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
    brellik::keep_caller_params(self, {"column_headers_list", "text_columns", "columns_to_be_deleted"});
}


// drop_columns counts only as the True object itself
void choose_deleted(py::object self, py::object text_columns) {
    if (self.attr("drop_columns").ptr() != Py_True) {
        brellik::restore_caller(self, "columns_to_be_deleted");
        return;
    }
    py::object deleted = brellik::caller_value(self, "columns_to_be_deleted");
    brellik::write_fitted(self, "columns_to_be_deleted",
                          deleted.is_none() ? text_columns
                                            : py::list(py::set(deleted).attr("union")(py::set(text_columns))));
}

// One sub-transformer per key of the options, fitted on the cleaned X. The
// one being fitted is left in `current`.
void fit_sub_transformers(py::object self, py::object X, py::object text_columns, py::object &current) {
    self.attr("transformer_objs") = py::list();
    py::object options = self.attr("text_processing_options");
    py::handle dict_type(reinterpret_cast<PyObject *>(&PyDict_Type));
    for (py::handle entry : options.attr("items")()) {
        auto kv = fx::unpack(py::reinterpret_borrow<py::object>(entry), 2);
        py::object cls = fx::item(self.attr("transformer_map"), kv[0]);
        py::object settings = dict_type(kv[1]);
        settings["text_columns"] = text_columns;
        settings["column_headers_list"] = brellik::caller_value(self, "column_headers_list");
        settings["drop_columns"] = fx::pybool(false);
        current = cls(py::arg("text_processing_options") = settings);
        current.attr("fit")(X);
        self.attr("transformer_objs").attr("append")(current);
    }
}

bool says(py::handle error, const char *text) {
    return error && !error.is_none() && fx::text_contains(error, text);
}

// The position, within the text columns, of the column on which a
// sub-transformer's fit failed for want of any vocabulary (no term at all, or
// none in enough rows), or -1 for any other failure. The failing column is the
// last one the fit had reached: its entry of truncated_svd is made first.
Py_ssize_t column_without_vocabulary(py::error_already_set &e, py::handle sub, Py_ssize_t count) {
    if (!e.matches(PyExc_ValueError) || !sub) return -1;
    py::object error = e.value();
    bool no_terms = false;
    for (py::object err : {error, py::object(error.attr("__cause__"))})
        no_terms = no_terms || says(err, "empty vocabulary") || says(err, "After pruning, no terms remain") ||
                   says(err, "max_df corresponds to < documents than min_df");
    if (!no_terms) return -1;
    PyObject *svds = PyObject_GetAttrString(sub.ptr(), "truncated_svd");
    if (!svds) {
        PyErr_Clear();
        return -1;
    }
    py::tuple made = fx::snapshot(py::reinterpret_steal<py::object>(svds));
    Py_ssize_t reached = 0;
    for (py::handle m : made)
        if (!m.is_none()) ++reached;
    return reached >= 1 && reached <= count ? reached - 1 : -1;
}

void warn_left_out(py::object self, py::handle column) {
    py::object lg = fx::logger();
    if (!fx::log_enabled(lg, fx::level::WARNING)) return;
    py::object headers = brellik::caller_value(self, "column_headers_list");
    py::object named = py::str("TextTransformer: column {} leaves no vocabulary after cleaning and pruning; it "
                               "is not a text column of this fit")
                           .format(column);
    try {
        py::object header = fx::item(headers, column);
        named = py::str("TextTransformer: column {} ({!r}) leaves no vocabulary after cleaning and pruning; it "
                        "is not a text column of this fit")
                    .format(column, header);
    } catch (py::error_already_set &) {  // no header for it: the position alone
    }
    lg.attr("warning")(named);
}

py::object fit(py::object self, py::object X, py::object y) {
    py::object text_columns = brellik::caller_value(self, "text_columns");
    const bool detected = text_columns.is_none();
    // the columns are read to detect or clean them, which no sparse matrix allows;
    // one with no text column named is handed back by transform as it is
    if (detected || fx::length(text_columns) > 0) fx::require_dense(X, "TextTransformer.fit");
    self.attr("transformer_objs") = py::list();
    // each fit has its own first transform, which rewrites the headers from the caller's
    self.attr("is_first") = fx::pybool(true);
    if (detected) {
        text_columns = self.attr("text_detector").attr("detect_sentence_type")(X, self.attr("min_num_words"));
        brellik::write_fitted(self, "text_columns", text_columns);
    }
    if (fx::length(text_columns) == 0) {
        brellik::restore_caller(self, "columns_to_be_deleted");
        return self;
    }
    choose_deleted(self, text_columns);
    // the text is cleaned where it stands; a read-only array (a pandas 3 frame's
    // values under copy-on-write) is cleaned in a copy, a frame in its values
    X = fx::writable(brellik::is_frame(X) ? brellik::table_of(X) : X);
    // the detected columns as they were: one that leaves no vocabulary is given back
    py::object originals = detected ? fx::column(X, text_columns) : py::none();
    std::vector<Py_ssize_t> origin;  // per text column, its column in `originals`
    for (Py_ssize_t i = 0; i < fx::length(text_columns); ++i) origin.push_back(i);
    brellik::clean_text_columns(self, X, text_columns);

    for (;;) {
        py::object current;
        try {
            // numpy 'U' and 'S' texts are cleaned where they stand, and fitted on as objects
            fit_sub_transformers(self, brellik::texts_as_objects(X), text_columns, current);
            return self;
        } catch (py::error_already_set &e) {
            const Py_ssize_t k = detected ? column_without_vocabulary(e, current, static_cast<Py_ssize_t>(origin.size()))
                                          : -1;
            if (k < 0) throw;
            py::object column = fx::item(text_columns, py::int_(k));
            warn_left_out(self, column);
            fx::set_column(X, column, fx::column(originals, py::int_(origin[k])));
            origin.erase(origin.begin() + k);
            text_columns = brellik::np().attr("delete")(text_columns, k);
            brellik::write_fitted(self, "text_columns", text_columns);
            if (origin.empty()) {  // as when no text column is found
                self.attr("transformer_objs") = py::list();
                brellik::restore_caller(self, "columns_to_be_deleted");
                return self;
            }
            choose_deleted(self, text_columns);
        }
    }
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
    fx::set_item(keep, np.attr("asarray")(positions), fx::pybool(false));
    py::list out;
    Py_ssize_t i = 0;
    for (py::handle flag : keep) {
        if (fx::truthy(flag)) out.append(headers[i]);
        ++i;
    }
    return out;
}

py::object transform(py::object self, py::object X, py::object y) {
    py::object text_columns = self.attr("text_columns");
    if (!fx::truthy(self.attr("activate_flag")) || fx::length(text_columns) == 0) return X;
    fx::require_dense(X, "TextTransformer.transform");  // its text columns are read
    if (brellik::is_frame(X)) X = brellik::table_of(X);
    // The first call of a fit claims the header rewrite, read and turned off
    // with no host code in between: one call rewrites, whatever the threads.
    // The others compute the same values and leave the headers to it.
    const bool is_first = fx::truthy(self.attr("is_first"));
    if (is_first) self.attr("is_first") = fx::pybool(false);
    py::list accumulated;
    X = fx::writable(X);  // cleaned where it stands, as in fit
    py::object result = X;
    Py_ssize_t n = 0;
    try {
        brellik::clean_text_columns(self, X, text_columns);
        // numpy 'U' and 'S' texts, cleaned where they stand, are stacked with the features as objects
        X = brellik::texts_as_objects(X);
        result = X;
        n = fx::shape(X, 1);
        for (py::handle sub : self.attr("transformer_objs")) {
            py::object out = sub.attr("transform")(X);
            const Py_ssize_t added = fx::shape(out, 1) - n;
            py::slice new_columns{py::int_(n), py::none(), py::none()};
            result = brellik::hstack2(result, fx::column(out, new_columns));
            if (is_first) {
                // the sub-transformer's own new headers: the last `added` entries of its list
                py::object headers = sub.attr("column_headers_list");
                const Py_ssize_t total = fx::length(headers);
                py::object mine = fx::item(
                    headers, py::slice(py::int_(total - added), py::none(), py::none()));
                for (py::handle h : mine) accumulated.append(h);
            }
        }
    } catch (...) {
        if (is_first) self.attr("is_first") = fx::pybool(true);  // the next call rewrites
        throw;
    }
    py::object deleted = self.attr("columns_to_be_deleted");
    if (is_first) {
        self.attr("columns_added_flag") = fx::pybool(true);
        py::list headers = input_headers(brellik::caller_value(self, "column_headers_list"), n);
        for (py::handle h : accumulated) headers.append(h);
        if (has_deletions(deleted)) headers = without_positions(headers, deleted);
        brellik::write_fitted(self, "column_headers_list", headers);
    }
    if (has_deletions(deleted)) result = brellik::np().attr("delete")(result, deleted, py::arg("axis") = 1);
    return result;
}

// Fitted once fit has its text columns (found, or the caller's) and a fitted
// sub-transformer for each key of the options; a new instance has no
// sub-transformer and, unless given its text columns, none. An instance whose
// transform hands its input back (activate_flag false, no text column) has
// nothing to learn.
bool is_fitted(py::object self) {
    if (!fx::truthy(self.attr("activate_flag"))) return true;
    py::object text_columns = self.attr("text_columns");
    if (text_columns.is_none()) return false;
    if (fx::length(text_columns) == 0) return true;
    py::object options = self.attr("text_processing_options");
    const Py_ssize_t wanted = options.is_none() ? 0 : fx::length(options);
    return fx::length(self.attr("transformer_objs")) == wanted;
}

// A clone is the estimator as the caller made it, before any fit: fit and
// transform wrote their results into three of its parameters.
py::object clone_as_made(py::object self) {
    return brellik::clone_from_caller_params(self, {"column_headers_list", "text_columns", "columns_to_be_deleted"});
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
}  // namespace text_transformer

void register_text_transformer(py::module_ &m) {
    using namespace text_transformer;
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
        .def("__sklearn_clone__", &clone_as_made, py::arg("self"))
        .def("__sklearn_is_fitted__", &is_fitted, py::arg("self"))
        // numbers hold no text column and come back as they are; missing values in a
        // text column are cleaned to empty texts
        .tags(fx::Tags().preserves_floats().allow_nan().string())
        .finish();
}
