// fenrix_libs.transformers.brellik -- text and sentence column detection on seeded samples
#include "brellik.hpp"

#include <fx/unpack.hpp>

#include <fx/arrays.hpp>
#include <fx/nulls.hpp>

#include <cstdint>

namespace detector {
namespace {

constexpr long kMaxSentences = 10000;  // sample size cap of every column test
constexpr long kDistinctDivisor = 5;   // fewer distinct values than size / 5: categorical
constexpr long kDateRows = 10;         // rows the date column detector sees

// ---------------------------------------------------------------- word counts

// len(text.strip().split(" ")) of an exact str: the blanks between the first
// and the last non-white-space character, plus one.
int64_t word_count(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t start = 0, end = n;
    while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    int64_t blanks = 0;
    for (Py_ssize_t i = start; i < end; ++i) blanks += PyUnicode_READ(kind, data, i) == ' ';
    return blanks + 1;
}

int64_t word_count_of(PyObject *value) {
    py::object text = fx::steal(PyObject_Str(value));
    if (PyUnicode_CheckExact(text.ptr())) return word_count(text.ptr());
    // a str subclass from a user __str__ answers through its own methods
    return fx::length(text.attr("strip")().attr("split")(py::str(" ")));
}

// statistics.mean of integer counts: an int when exact, else the correctly
// rounded float (both operands are exact doubles below 2**53).
py::object mean_of_counts(int64_t sum, int64_t n) {
    if (n == 0) return fx::module_attr("statistics").attr("mean")(py::list());  // its error
    if (sum % n == 0) return py::int_(sum / n);
    return py::float_(static_cast<double>(sum) / static_cast<double>(n));
}

// rng.choice(len(column), size, replace=False) and the sample at those rows
// The sample is read as the plain form of its values: a pandas column's rows
// (by position) as numpy values, numpy 'U' and 'S' texts as objects.
py::object draw_sample(py::object self, py::object column, py::object max_sentences) {
    py::int_ n(fx::length(column));
    py::object size = fx::compare(n, max_sentences, Py_LE) ? py::object(n) : max_sentences;
    py::object positions =
        self.attr("rng").attr("choice")(n, size, py::arg("replace") = false);
    return brellik::texts_as_objects(brellik::column_values(brellik::rows_of(column, positions)));
}

py::object compute_num_words(py::object self, py::object column, py::object max_sentences) {
    py::object sample = draw_sample(self, column, max_sentences);
    int64_t sum = 0, count = 0;
    if (py::isinstance<py::array>(sample) &&
        fx::is_object_array(py::reinterpret_borrow<py::array>(sample)) &&
        py::reinterpret_borrow<py::array>(sample).ndim() == 1) {
        fx::ObjectColumn col(py::reinterpret_borrow<py::array>(sample));
        for (Py_ssize_t i = 0; i < col.size(); ++i) {
            py::object value = py::reinterpret_borrow<py::object>(col[i]);
            if (fx::is_null(value.ptr())) continue;
            sum += word_count_of(value.ptr());
            ++count;
        }
    } else {
        py::object isna = fx::module_attr("pd").attr("isna")(sample);
        py::object kept = fx::item(sample, fx::steal(PyNumber_Invert(isna.ptr())));
        for (py::handle value : kept) {
            sum += word_count_of(value.ptr());
            ++count;
        }
    }
    return mean_of_counts(sum, count);
}

// ---------------------------------------------------------------- column tests

py::object answer(bool is_text, py::object return_counts, py::object num_words) {
    if (fx::truthy(return_counts)) return py::make_tuple(fx::pybool(is_text), num_words);
    return fx::pybool(is_text);
}

py::object is_text(py::object self, py::object column, py::object return_counts,
                   py::object max_sentences) {
    py::object np = brellik::np();
    py::object sample = draw_sample(self, column, max_sentences);
    sample = np.attr("where")(fx::module_attr("pd").attr("isna")(sample), py::str(""), sample);
    py::object frame = fx::module_attr("pd").attr("DataFrame")(
        sample, py::arg("dtype") = py::module_::import("builtins").attr("str"));
    sample = fx::item(frame, py::int_(0)).attr("to_numpy")();
    try {
        sample.attr("astype")(py::str("float"), py::arg("copy") = false);
        return answer(false, return_counts, py::int_(0));  // every value is a number
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    py::object num_words = self.attr("compute_num_words")(sample);
    py::object counts = fx::module_attr("custom_unique")(sample);
    const Py_ssize_t size = fx::length(sample);
    const Py_ssize_t distinct = fx::length(counts);
    if (static_cast<double>(distinct) < static_cast<double>(size) / kDistinctDivisor)
        return answer(false, return_counts, num_words);
    py::object builtin_int = py::module_::import("builtins").attr("int");
    if (fx::compare(builtin_int(num_words), py::int_(1), Py_EQ)) {
        // single words: text only when each distinct value occurs twice on average
        const double mean_occurrences = static_cast<double>(size) / static_cast<double>(distinct);
        return answer(static_cast<long long>(mean_occurrences) != 1, return_counts, num_words);
    }
    return answer(true, return_counts, num_words);
}

py::object is_sentence(py::object self, py::object column, py::object min_num_words) {
    auto result = fx::unpack(self.attr("_is_text")(column, true), 2);
    if (!fx::truthy(result[0])) return fx::pybool(false);
    py::object rounded = py::module_::import("builtins").attr("round")(result[1]);
    return fx::pybool(fx::compare(rounded, min_num_words, Py_GE));
}

py::object columns_where(py::object data, py::object mask) {
    py::object n = data.attr("shape")[py::int_(1)];
    return fx::item(brellik::np().attr("arange")(n), mask);
}

py::object detect_string_type(py::object self, py::object data) {
    data = brellik::table_of(data);  // a frame as its values, numpy texts as objects
    py::object mask = brellik::np().attr("apply_along_axis")(self.attr("_is_text"), 0, data);
    return columns_where(data, mask);
}

py::object detect_sentence_type(py::object self, py::object data, py::object min_num_words) {
    data = brellik::table_of(data);  // a frame as its values, numpy texts as objects
    py::object head = fx::item(data, py::slice(py::none(), py::int_(kDateRows), py::none()));
    py::object dates = fx::module_attr("DateDatasetDetector")(py::arg("X") = head);
    dates.attr("detect")();
    py::object date_columns = dates.attr("date_columns_indices");
    const Py_ssize_t n = fx::shape(data, 1);
    py::list mask;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ index(i);
        if (fx::contains(date_columns, index))
            mask.append(fx::pybool(false));
        else
            mask.append(self.attr("_is_sentence")(fx::column(data, index), min_num_words));
    }
    return columns_where(data, mask);
}

py::object fit(py::object self, py::object X, py::object y) {
    fx::require_dense(X, "SmallDataTextDetector.fit");  // every column is read
    self.attr("text_columns") = self.attr("detect_string_type")(X);
    return self;
}

// fit keeps the text columns it found; a new detector has none
bool is_fitted(py::object self) { return py::hasattr(self, "text_columns"); }

void init(py::object self) {
    self.attr("rng") = brellik::np().attr("random").attr("default_rng")(
        py::arg("seed") = fx::module_attr("SEED"));
}

constexpr const char *kIsTextDoc = R"(
        Returns if a column is of type text. Ignores categorical and id columns
        )";
constexpr const char *kIsSentenceDoc = R"(
        Returns if a column is of type sentence. Ignores categorical and id columns
        If the mean number of words computed on a randomly sampled subset of the column is higher
        than the min_num_words, then the column is a sentence
        )";
constexpr const char *kComputeNumWordsDoc = R"(
        Returns the mean number of words of a randomly sampled subset of the column's non-missing values
        )";
constexpr const char *kDetectStringDoc = R"(
        Detects all the string columns in the dataset. Ignores categorical and id columns
        )";
constexpr const char *kDetectSentenceDoc = R"(
        Returns all the sentence columns in the dataset.
        If the mean number of words computed on a randomly sampled subset of the column is higher
        than the min_num_words, then the column is a sentence
        )";

}  // namespace
}  // namespace detector

void register_detector(py::module_ &m) {
    using namespace detector;
    py::tuple bases = py::make_tuple(m.attr("BaseEstimator"), m.attr("TransformerMixin"));
    // covered by tests/transformers/brellik/test_detector.py
    fx::ClassBuilder(m, "SmallDataTextDetector", bases)
        .def("__init__", &init, py::arg("self"))
        .def("_is_text", &is_text, py::arg("self"), py::arg("column"),
             py::arg("return_counts") = false, py::arg("max_sentences") = kMaxSentences, kIsTextDoc)
        .def("_is_sentence", &is_sentence, py::arg("self"), py::arg("column"),
             py::arg("min_num_words"), kIsSentenceDoc)
        .def("compute_num_words", &compute_num_words, py::arg("self"), py::arg("column"),
             py::arg("max_sentences") = kMaxSentences, kComputeNumWordsDoc)
        .def("detect_string_type", &detect_string_type, py::arg("self"), py::arg("data"),
             kDetectStringDoc)
        .def("detect_sentence_type", &detect_sentence_type, py::arg("self"), py::arg("data"),
             py::arg("min_num_words"), kDetectSentenceDoc)
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("__sklearn_is_fitted__", &is_fitted, py::arg("self"))
        // a transformer by its bases, with no transform: fit reads texts, missing
        // values among them, and what it finds is a list of positions
        .tags(fx::Tags().preserves_dtype({}).allow_nan().string())
        .finish();
}
