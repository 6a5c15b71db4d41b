// fenrix_libs.transformers.brellik -- text feature transformer base and the TF-IDF transformer
#include "brellik.hpp"

namespace {

constexpr long kSvdSeed = 43;

py::object format(const char *pattern, py::args values) {
    return py::str(pattern).attr("format")(*values);
}
bool less(py::handle a, Py_ssize_t b) { return fx::compare(a, py::int_(b), Py_LT); }

// ---------------------------------------------------------------- SmallDataTextTransformer

void base_init(py::object self, py::object transformer_name) {
    self.attr("transformer_name") = transformer_name;
    self.attr("additional_columns") = py::dict();
    self.attr("first_time") = fx::pybool(true);
    self.attr("columns_added_flag") = fx::pybool(false);
}

py::object get_column_headers_list(py::object self) { return self.attr("_column_headers_list"); }
void set_column_headers_list(py::object self, py::object value) {
    self.attr("_column_headers_list") = fx::truthy(value) ? value : py::list();
}

py::object get_text_columns(py::object self) { return self.attr("_text_columns"); }
void set_text_columns(py::object self, py::object value) {
    self.attr("_text_columns") = value;
    py::object stored = self.attr("text_columns");
    if (!stored.is_none() && brellik::length(stored) != 0)
        self.attr("columns_added_flag") = fx::pybool(true);
}

py::object base_fit(py::object self, py::object X, py::object y) { return self; }

Py_ssize_t width_of(py::handle a) { return a.attr("shape")[py::int_(1)].cast<Py_ssize_t>(); }

py::object base_transform(py::object self, py::object X, py::object y) {
    py::object np = brellik::np();
    py::object text_columns = self.attr("text_columns");
    py::object prev = self.attr("column_headers_list").attr("copy")();
    if (!fx::truthy(prev)) {
        py::list empties;
        for (py::handle unused : text_columns) {
            (void) unused;
            empties.append(py::str(""));
        }
        prev = empties;
    }
    const bool first_time = fx::truthy(self.attr("first_time"));
    py::list new_headers;
    py::object new_data = X;
    const Py_ssize_t d = width_of(X);
    const Py_ssize_t T = brellik::length(text_columns);
    const Py_ssize_t known = brellik::length(prev);
    py::object name = self.attr("transformer_name");
    Py_ssize_t index = 0;
    for (py::handle col : text_columns) {
        const Py_ssize_t last_col = width_of(new_data);
        py::object block =
            self.attr("generate_feature")(py::int_(index), brellik::column(X, col));
        py::object col_index = less(col, known) ? py::reinterpret_borrow<py::object>(col)
                                                : py::object(py::int_(index));
        py::object source = brellik::item(prev, col_index);
        new_data = np.attr("hstack")(py::make_tuple(new_data, block));
        const Py_ssize_t w = width_of(new_data);
        // positions in the returned array: after the removed text columns, or
        // counted from the first new column
        const Py_ssize_t shift = fx::truthy(self.attr("drop_columns")) ? T : d;
        py::list positions;
        for (Py_ssize_t x = last_col - shift; x < w - shift; ++x) positions.append(py::int_(x));
        py::object key = format("{}_{}_{}({})", py::make_tuple("NewTextFeature", col, name, source));
        brellik::set_item(self.attr("additional_columns"), key, positions);
        if (first_time)
            for (py::handle x : brellik::item(self.attr("additional_columns"), key))
                new_headers.append(
                    format("{}_{}_{}({})_{}", py::make_tuple("NewTextFeature", x, name, source, x)));
        ++index;
    }
    if (first_time) {
        self.attr("column_headers_list") = fx::add(prev, new_headers);
        self.attr("first_time") = fx::pybool(false);
    }
    if (fx::truthy(self.attr("drop_columns")))
        new_data = np.attr("delete")(new_data, text_columns, py::arg("axis") = 1);
    return new_data;
}

py::object generate_feature(py::object self, py::object index, py::object column) {
    fx::raise(PyExc_NotImplementedError, "Please Implement this method");
}

// ---------------------------------------------------------------- TfIdfTransformer

void tfidf_init(py::object self, py::object output_dim, py::object column_headers_list,
                py::object min_count, py::object text_columns, py::object drop_columns,
                py::object activate_flag, py::object text_processing_options) {
    fx::module_attr("SmallDataTextTransformer").attr("__init__")(self, py::str("word2vec"));
    self.attr("output_dim") = output_dim;
    self.attr("text_columns") = text_columns;
    self.attr("tfidf_models") = py::list();
    self.attr("truncated_svd") = py::list();
    self.attr("min_count") = min_count;
    self.attr("column_headers_list") = column_headers_list;
    py::object options = text_processing_options.is_none() ? py::dict() : text_processing_options;
    self.attr("drop_columns") = drop_columns;
    self.attr("activate_flag") = activate_flag;
    // kept as given, so that the estimator protocol reads every parameter back
    self.attr("text_processing_options") = text_processing_options;
    if (!fx::truthy(options) || brellik::length(options.attr("keys")()) == 0) return;
    static const std::pair<const char *, const char *> overrides[] = {
        {"output_dim", "output_dim"},
        {"column_headers_list", "column_headers_list"},
        {"svm_num_iter", "svd_num_iter"},
        {"drop_columns", "drop_columns"},
        {"text_columns", "text_columns"},
    };
    for (const auto &o : overrides) {
        py::str key(o.first);
        int present = PySequence_Contains(options.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        if (present) self.attr(o.second) = brellik::item(options, key);
    }
}

// Options override constructor arguments, so the constructor does not keep every
// argument as given: a clone is built from the parameters without scikit-learn's
// identity check, and ends in the same state.
py::object tfidf_clone(py::object self) {
    py::object clone = py::module_::import("sklearn.base").attr("clone");
    py::dict params = self.attr("get_params")(py::arg("deep") = false);
    py::dict copied;
    for (auto kv : params) copied[kv.first] = clone(kv.second, py::arg("safe") = false);
    return py::type::of(self)(**copied);
}

void warn(const char *message) { fx::log_warning(message); }

// Fits `model` on `column` and returns its TF-IDF matrix of the column. Not
// fit_transform: its matrix differs from transform's in the last bits (and in
// index order), and the SVD is fitted on what transform will give.
py::object fit_model(py::object model, py::object column) {
    model.attr("fit")(column);
    return model.attr("transform")(column);
}

py::object tfidf_fit(py::object self, py::object X, py::object y) {
    if (self.attr("text_columns").is_none()) {
        py::object detector = fx::module_attr("SmallDataTextDetector")();
        self.attr("text_columns") = detector.attr("detect_string_type")(X);
    }
    py::object text_columns = self.attr("text_columns");
    const Py_ssize_t T = brellik::length(text_columns);
    py::list models, svds;
    for (Py_ssize_t i = 0; i < T; ++i) {
        models.append(py::none());
        svds.append(py::none());
    }
    self.attr("tfidf_models") = models;
    self.attr("truncated_svd") = svds;
    py::object TruncatedSVD = fx::module_attr("TruncatedSVD");
    py::object TfidfVectorizer = fx::module_attr("TfidfVectorizer");
    Py_ssize_t index = 0;
    for (py::handle col : text_columns) {
        py::int_ at(index++);
        svds[at] = TruncatedSVD(py::arg("n_components") = self.attr("output_dim"),
                                py::arg("random_state") = kSvdSeed);
        py::object model = TfidfVectorizer(py::arg("min_df") = self.attr("min_count"));
        models[at] = model;
        py::object column = brellik::column(X, col);
        py::object matrix;
        try {
            matrix = fit_model(model, column);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            bool numeric = true;
            try {
                column.attr("astype")(py::module_::import("builtins").attr("float"));
            } catch (py::error_already_set &conversion) {
                if (!conversion.matches(PyExc_ValueError)) throw;
                numeric = false;
            }
            if (numeric) {
                warn("Column containing only numbers, has been marked as text column");
                models[at] = py::none();
            } else if (fx::str(e.value()).find("empty vocabulary") != std::string::npos) {
                warn("TF-IDF returned empty vocabulary error, this likely suggest that column is not "
                     "actually a text column or the column contains only stop words");
                model = TfidfVectorizer(py::arg("min_df") = self.attr("min_count"),
                                        py::arg("stop_words") = py::list());
                models[at] = model;
                matrix = fit_model(model, column);
            } else {
                fx::raise_from(e, PyExc_ValueError, "ValueError occured while fitting tf-idf");
            }
        }
        if (!models[at].is_none() &&
            fx::compare(matrix.attr("shape")[py::int_(1)], self.attr("output_dim"), Py_GT))
            svds[at].attr("fit")(matrix);
    }
    return self;
}

py::object tfidf_generate_feature(py::object self, py::object index, py::object column_val) {
    py::object model = brellik::item(self.attr("tfidf_models"), index);
    if (model.is_none())
        return column_val.attr("astype")(py::module_::import("builtins").attr("float"))
            .attr("reshape")(-1, 1);
    py::object embeddings = brellik::np().attr("nan_to_num")(model.attr("transform")(column_val));
    if (fx::compare(embeddings.attr("shape")[py::int_(1)], self.attr("output_dim"), Py_GT))
        return brellik::item(self.attr("truncated_svd"), index).attr("transform")(embeddings);
    return embeddings.attr("toarray")();
}

constexpr const char *kBaseDoc = "\n    Every text transformer must extend from this class.\n    ";
constexpr const char *kBaseInitDoc = R"(
        Name of the child transformer for which fit and transform is being run
        )";
constexpr const char *kTfidfInitDoc = R"(
        Transformer to embed text columns using TF-IDF, reduced by a truncated SVD
        when a column's vocabulary is wider than output_dim.

        Parameters
        ----------
        output_dim : int, number of features made per text column
        column_headers_list : list, one header per column of the data
        min_count : int, least number of rows a term must occur in
        text_columns : list, positions of the text columns (detected in fit when None)
        drop_columns : whether transform removes the text columns
        activate_flag : stored for the wrappers and converters
        text_processing_options : dict
            Alternative way to pass parameters, will overwrite those passed as params in __init__
        )";
constexpr const char *kTfidfFitDoc = R"(
        Creates SVD and TF-IDF instances and fits the TF-IDF
        )";
constexpr const char *kTfidfGenerateDoc = R"(
        Generates embeddings for the column_val using model specified by index.
        )";

}  // namespace

void register_features(py::module_ &m) {
    py::tuple bases = py::make_tuple(m.attr("BaseEstimator"), m.attr("TransformerMixin"));
    // covered by tests/transformers/brellik/test_features.py
    py::object base =
        fx::ClassBuilder(m, "SmallDataTextTransformer", bases, kBaseDoc)
            .def("__init__", &base_init, py::arg("self"), py::arg("transformer_name"), kBaseInitDoc)
            .def_property("column_headers_list", &get_column_headers_list, &set_column_headers_list)
            .def_property("text_columns", &get_text_columns, &set_text_columns)
            .def("fit", &base_fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
            .def("transform", &base_transform, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
            .def("generate_feature", &generate_feature, py::arg("self"), py::arg("index"),
                 py::arg("column"))
            .finish();

    // covered by tests/transformers/brellik/test_tfidf.py
    fx::ClassBuilder(m, "TfIdfTransformer", py::make_tuple(base))
        .def("__init__", &tfidf_init, py::arg("self"), py::arg("output_dim") = 30,
             py::arg("column_headers_list") = py::none(), py::arg("min_count") = 3,
             py::arg("text_columns") = py::none(), py::arg("drop_columns") = false,
             py::arg("activate_flag") = true, py::arg("text_processing_options") = py::none(),
             fx::annotate{{"output_dim", "typing.Optional[int]"},
                          {"column_headers_list", "typing.Optional[list]"},
                          {"min_count", "typing.Optional[int]"},
                          {"text_columns", "typing.Optional[list]"},
                          {"drop_columns", "typing.Optional[typing.Any]"},
                          {"activate_flag", "typing.Optional[typing.Any]"},
                          {"text_processing_options", "typing.Optional[typing.Any]"}},
             kTfidfInitDoc)
        .def("fit", &tfidf_fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none(),
             fx::annotate{{"X", "typing.Union[np.array, pd.DataFrame]"},
                          {"y", "typing.Optional[typing.Union[np.array, pd.DataFrame]]"},
                          {"return", "typing.Self"}},
             kTfidfFitDoc)
        .def("generate_feature", &tfidf_generate_feature, py::arg("self"), py::arg("index"),
             py::arg("column_val"),
             fx::annotate{{"index", "int"}, {"column_val", "typing.Iterable[str]"}, {"return", "np.array"}},
             kTfidfGenerateDoc)
        .def("__sklearn_clone__", &tfidf_clone, py::arg("self"))
        .finish();
}
