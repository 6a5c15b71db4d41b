// fenrix_libs.transformers.brellik -- text feature transformer base and the TF-IDF transformer
#include "brellik.hpp"

#include <fx/arrays.hpp>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr long kSvdSeed = 43;

py::object format(const char *pattern, py::args values) {
    return py::str(pattern).attr("format")(*values);
}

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
    if (!stored.is_none() && fx::length(stored) != 0)
        self.attr("columns_added_flag") = fx::pybool(true);
}

py::object base_fit(py::object self, py::object X, py::object y) { return self; }

// "<class>.transform", for the error that names the method
std::string transform_name(py::handle self) {
    py::object name = fx::text(py::type::of(self).attr("__name__"));
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {  // a name no UTF-8 can hold: the class that defines the method
        PyErr_Clear();
        return "SmallDataTextTransformer.transform";
    }
    return std::string(utf8, static_cast<size_t>(size)) + ".transform";
}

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
    if (!text_columns.is_none() && fx::length(text_columns) > 0) {
        // the text columns are read: a frame as its values, numpy texts as objects (X is never written)
        fx::require_dense(X, transform_name(self).c_str());
        X = brellik::table_of(X);
    }
    py::list new_headers;
    py::object new_data = X;
    const Py_ssize_t d = fx::shape(X, 1);
    const Py_ssize_t T = fx::length(text_columns);
    const Py_ssize_t known = fx::length(prev);
    py::object name = self.attr("transformer_name");
    Py_ssize_t index = 0;
    for (py::handle col : text_columns) {
        const Py_ssize_t last_col = fx::shape(new_data, 1);
        py::object block =
            self.attr("generate_feature")(py::int_(index), fx::column(X, col));
        py::object col_index = fx::compare(col, py::int_(known), Py_LT) ? py::reinterpret_borrow<py::object>(col)
                                                : py::object(py::int_(index));
        py::object source = fx::item(prev, col_index);
        new_data = brellik::hstack2(new_data, block);
        const Py_ssize_t w = fx::shape(new_data, 1);
        // positions in the returned array: after the removed text columns, or
        // counted from the first new column
        const Py_ssize_t shift = fx::truthy(self.attr("drop_columns")) ? T : d;
        py::list positions;
        for (Py_ssize_t x = last_col - shift; x < w - shift; ++x) positions.append(py::int_(x));
        py::object key = format("{}_{}_{}({})", py::make_tuple("NewTextFeature", col, name, source));
        fx::set_item(self.attr("additional_columns"), key, positions);
        if (first_time)
            for (py::handle x : fx::item(self.attr("additional_columns"), key))
                new_headers.append(
                    format("{}_{}_{}({})_{}", py::make_tuple("NewTextFeature", x, name, source, x)));
        ++index;
    }
    if (first_time) {
        brellik::write_fitted(self, "column_headers_list", fx::add(prev, new_headers));
        self.attr("first_time") = fx::pybool(false);
    }
    if (fx::truthy(self.attr("drop_columns")))
        new_data = np.attr("delete")(new_data, text_columns, py::arg("axis") = 1);
    return new_data;
}

py::object generate_feature(py::object self, py::object index, py::object column) {
    fx::raise(PyExc_NotImplementedError, "Please Implement this method");
}

// ---------------------------------------------------------------- TF-IDF rows

// The TF-IDF matrix of a fitted default TfidfVectorizer (word tokens of the
// pattern (?u)\b\w\w+\b, lower case, unigrams, no stop words, smooth or raw
// idf, l2 norm), built as scikit-learn builds it: per row the counts of the
// vocabulary terms in ascending term order, times idf, divided by the row's l2
// norm summed in that order. ASCII texts (what cleaning leaves) are tokenised
// here: runs of two or more of [A-Za-z0-9_]; other texts by the vectorizer's own
// analyzer. Measured by benchmarks/bench_text.py.
//
// The terms are looked up in a table made once per fitted vectorizer: an
// open-addressing hash table over the terms' UTF-8 bytes, held in numpy arrays
// so that it lives in the transformer's __dict__ and pickles, copies and clones
// with it. A transform then reads only its own rows, whatever the vocabulary's size.

// The vectorizer settings whose TF-IDF rows are built here (scikit-learn's defaults).
constexpr const char *kDefaultSettings =
    "model.input == 'content' and model.strip_accents is None and model.lowercase is True "
    "and model.preprocessor is None and model.tokenizer is None and model.analyzer == 'word' "
    "and (model.stop_words is None or (type(model.stop_words) is list and not model.stop_words)) "
    "and model.token_pattern == r'(?u)\\b\\w\\w+\\b' and tuple(model.ngram_range) == (1, 1) "
    "and model.binary is False and model.dtype is np.float64 and model.norm == 'l2' "
    "and model.use_idf is True and model.sublinear_tf is False";

// A condition on `model`, compiled once by the caller (settings_check).
bool holds(py::handle code, py::handle model) {
    py::dict scope;
    scope["__builtins__"] = py::handle(PyEval_GetBuiltins());
    scope["model"] = model;
    scope["np"] = brellik::np();
    PyObject *r = PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr());
    if (!r) throw py::error_already_set();
    return fx::truthy(py::reinterpret_steal<py::object>(r));
}
py::object settings_check(const char *extra) {
    return py::module_::import("builtins").attr("compile")(std::string(kDefaultSettings) + extra, "<settings>", "eval");
}

bool default_vectorizer(py::handle model) {
    static constexpr const char *kFitted =
        " and type(getattr(model, 'vocabulary_', None)) is dict and hasattr(model, 'idf_')";
    return holds(fx::once([] { return settings_check(kFitted); }), model);
}

py::object steal_or_clear(PyObject *o) {
    if (!o) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(o);
}

uint64_t hash_bytes(const char *s, size_t n) {  // FNV-1a
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ULL;
    return h;
}

// Views into the arrays of one term table.
struct TermTable {
    const char *blob = nullptr;
    const int64_t *offsets = nullptr;
    const int32_t *columns = nullptr, *slots = nullptr;
    const double *idf = nullptr;
    uint64_t mask = 0;
    Py_ssize_t width = 0;  // the vocabulary's columns
    Py_ssize_t terms = 0, blob_size = 0;

    // The arrays live in the instance's __dict__, open to any write: each read
    // is checked, so a spoiled table raises instead of reading out of bounds.
    int32_t find(const char *s, size_t n) const {
        uint64_t at = hash_bytes(s, n) & mask;
        for (uint64_t probes = 0; probes <= mask; ++probes, at = (at + 1) & mask) {
            const int32_t t = slots[at];
            if (t < 0) return -1;
            if (t >= terms) spoiled();
            const int64_t b = offsets[t], e = offsets[t + 1];
            if (b < 0 || b > e || e > blob_size) spoiled();
            if (static_cast<size_t>(e - b) == n && std::memcmp(blob + b, s, n) == 0) {
                if (columns[t] < 0 || columns[t] >= width) spoiled();
                return columns[t];
            }
        }
        return -1;  // no empty slot: only a spoiled table is full
    }
    [[noreturn]] static void spoiled() {
        fx::raise_with(PyExc_ValueError,
                       py::str("the kept term table of a text column is inconsistent: fit the transformer again"));
    }
};

template <typename T>
py::array_t<T> filled(const std::vector<T> &values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Entry of a fitted vectorizer: (model, vocabulary_, idf_, blob, offsets,
// columns, slots, idf), or None when its settings or vocabulary are not of the
// kind built here.
constexpr Py_ssize_t kEntrySize = 8;

py::object make_entry(py::handle model) {
    if (!default_vectorizer(model)) return py::none();
    py::object vocabulary = model.attr("vocabulary_"), idf_attr = model.attr("idf_");
    py::array_t<double, py::array::c_style | py::array::forcecast> idf(idf_attr);
    const Py_ssize_t width = idf.ndim() == 1 ? idf.shape(0) : -1;
    if (width < 0) return py::none();
    // the items held first: a value's __index__ is host code and may change the dict
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(vocabulary.ptr()));
    if (!items) throw py::error_already_set();
    std::vector<char> blob;
    std::vector<int64_t> offsets{0};
    std::vector<int32_t> columns;
    std::vector<uint64_t> hashes;
    for (py::handle item : items) {
        PyObject *key = PyTuple_GET_ITEM(item.ptr(), 0), *value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_CheckExact(key)) return py::none();
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (!utf8) {  // a lone surrogate: leave such a vocabulary to the vectorizer
            PyErr_Clear();
            return py::none();
        }
        // a vocabulary cut by min_df holds numpy integers
        py::object position = steal_or_clear(PyNumber_Index(value));
        if (!position) return py::none();
        long j = PyLong_AsLong(position.ptr());
        if (j == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return py::none();
        }
        if (j < 0 || j >= static_cast<long>(width)) return py::none();
        blob.insert(blob.end(), utf8, utf8 + size);
        offsets.push_back(static_cast<int64_t>(blob.size()));
        columns.push_back(static_cast<int32_t>(j));
        hashes.push_back(hash_bytes(utf8, static_cast<size_t>(size)));
    }
    size_t capacity = 8;
    while (capacity < 2 * columns.size()) capacity *= 2;
    std::vector<int32_t> slots(capacity, -1);
    for (size_t t = 0; t < columns.size(); ++t) {
        uint64_t at = hashes[t] & (capacity - 1);
        while (slots[at] >= 0) at = (at + 1) & (capacity - 1);
        slots[at] = static_cast<int32_t>(t);
    }
    std::vector<uint8_t> bytes(blob.begin(), blob.end());
    py::array_t<double> idf_copy(width);
    std::copy(idf.data(), idf.data() + width, idf_copy.mutable_data());
    return py::make_tuple(model, vocabulary, idf_attr, filled(bytes), filled(offsets), filled(columns), filled(slots),
                          idf_copy);
}

template <typename T>
const T *data_of(py::handle a, py::ssize_t &size) {
    if (!py::isinstance<py::array_t<T>>(a)) return nullptr;
    auto arr = py::reinterpret_borrow<py::array>(a);
    if (arr.ndim() != 1 || !(arr.flags() & py::array::c_style)) return nullptr;
    size = arr.shape(0);
    return static_cast<const T *>(arr.data());
}

// Views of an entry that still belongs to `model` as fitted.
bool table_of(py::handle entry, py::handle model, TermTable &t) {
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != kEntrySize) return false;
    auto at = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(entry.ptr(), i)); };
    if (!at(0).is(model)) return false;
    py::object vocabulary = steal_or_clear(PyObject_GetAttrString(model.ptr(), "vocabulary_"));
    py::object idf = steal_or_clear(PyObject_GetAttrString(model.ptr(), "idf_"));
    if (!vocabulary || !idf || !vocabulary.is(at(1)) || !idf.is(at(2))) return false;
    py::ssize_t blob_n = 0, offsets_n = 0, columns_n = 0, slots_n = 0, idf_n = 0;
    t.blob = reinterpret_cast<const char *>(data_of<uint8_t>(at(3), blob_n));
    t.offsets = data_of<int64_t>(at(4), offsets_n);
    t.columns = data_of<int32_t>(at(5), columns_n);
    t.slots = data_of<int32_t>(at(6), slots_n);
    t.idf = data_of<double>(at(7), idf_n);
    if (!t.blob || !t.offsets || !t.columns || !t.slots || !t.idf) return false;
    if (offsets_n != columns_n + 1 || slots_n < 8 || (slots_n & (slots_n - 1)) || t.offsets[columns_n] != blob_n)
        return false;
    t.mask = static_cast<uint64_t>(slots_n - 1);
    t.width = idf_n;
    t.terms = columns_n;
    t.blob_size = blob_n;
    // settings changed since the table was made (set_params): the vectorizer answers
    return default_vectorizer(model);
}

// scipy's csr_matrix of the given rows, with int32 positions while they fit
py::object csr_of(const std::vector<double> &data, const std::vector<int32_t> &indices,
                  const std::vector<int64_t> &indptr, Py_ssize_t rows, size_t columns) {
    const bool wide = data.size() > static_cast<size_t>(INT32_MAX);
    py::array_t<double> data_out(static_cast<py::ssize_t>(data.size()));
    std::copy(data.begin(), data.end(), data_out.mutable_data());
    py::array_t<int32_t> indices_out(static_cast<py::ssize_t>(indices.size()));
    std::copy(indices.begin(), indices.end(), indices_out.mutable_data());
    py::object indptr_out;
    if (wide) {
        py::array_t<int64_t> p(static_cast<py::ssize_t>(indptr.size()));
        std::copy(indptr.begin(), indptr.end(), p.mutable_data());
        indptr_out = p;
    } else {
        py::array_t<int32_t> p(static_cast<py::ssize_t>(indptr.size()));
        std::copy(indptr.begin(), indptr.end(), p.mutable_data());
        indptr_out = p;
    }
    py::object csr = py::module_::import("scipy.sparse").attr("csr_matrix");
    return csr(py::make_tuple(data_out, indices_out, indptr_out),
               py::arg("shape") = py::make_tuple(rows, columns));
}

// ASCII rules, whatever the process locale (Python sets LC_CTYPE from the
// environment, and a single-byte locale may lower 'I' to another letter)
bool is_word_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls on_token with each token of an ASCII text in order, in lower case: the
// runs of two or more word characters, what (?u)\b\w\w+\b finds after lower().
template <typename F>
void for_each_token(PyObject *text, std::string &token, F &&on_token) {
    const char *s = reinterpret_cast<const char *>(PyUnicode_DATA(text));  // ASCII: one byte each
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = 0;
    while (i < n) {
        if (!is_word_char(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        Py_ssize_t start = i;
        while (i < n && is_word_char(static_cast<unsigned char>(s[i]))) ++i;
        if (i - start < 2) continue;
        token.assign(s + start, static_cast<size_t>(i - start));
        for (char &c : token) c = ascii_lower(c);
        on_token(token);
    }
}

bool all_texts(py::handle column, bool ascii_only);

// The TF-IDF rows of a column, in CSR form.
struct Rows {
    std::vector<int64_t> indptr{0};
    std::vector<int32_t> indices;
    std::vector<double> data;
    Py_ssize_t count = 0;
};

void tfidf_rows_of(py::handle model, const TermTable &table, py::handle column, Rows &out) {
    fx::ObjectColumn col(py::reinterpret_borrow<py::array>(column));
    out.count = col.size();
    std::vector<int32_t> terms;
    std::string token;
    py::object analyzer;
    for (Py_ssize_t r = 0; r < out.count; ++r) {
        terms.clear();
        // a strong reference: the analyzer runs Python code
        py::object text = py::reinterpret_borrow<py::object>(col[r]);
        // the cells were all texts; host code run since may have replaced one
        if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
            for_each_token(text.ptr(), token, [&](const std::string &t) {
                const int32_t j = table.find(t.data(), t.size());
                if (j >= 0) terms.push_back(j);
            });
        } else {
            if (!analyzer) analyzer = model.attr("build_analyzer")();
            for (py::handle t : analyzer(text)) {
                if (!PyUnicode_Check(t.ptr())) continue;
                Py_ssize_t size;
                const char *utf8 = PyUnicode_AsUTF8AndSize(t.ptr(), &size);
                if (!utf8) {  // a lone surrogate has no UTF-8 form and is in no vocabulary
                    PyErr_Clear();
                    continue;
                }
                const int32_t j = table.find(utf8, static_cast<size_t>(size));
                if (j >= 0) terms.push_back(j);
            }
        }
        std::sort(terms.begin(), terms.end());
        const size_t row_start = out.data.size();
        for (size_t k = 0; k < terms.size();) {
            size_t m = k;
            while (m < terms.size() && terms[m] == terms[k]) ++m;
            out.indices.push_back(terms[k]);
            out.data.push_back(static_cast<double>(m - k) * table.idf[terms[k]]);
            k = m;
        }
        double sum = 0.0;
        for (size_t k = row_start; k < out.data.size(); ++k) sum += out.data[k] * out.data[k];
        if (sum != 0.0) {
            sum = std::sqrt(sum);
            for (size_t k = row_start; k < out.data.size(); ++k) out.data[k] /= sum;
        }
        out.indptr.push_back(static_cast<int64_t>(out.data.size()));
    }
}

// The vectorizer's TF-IDF matrix of a column, built here when the model and
// column are of the kind above; an empty handle otherwise (the caller then
// takes the vectorizer's transform, and its errors).
py::object native_tfidf(py::object model, py::object column, py::object &entry) {
    if (!all_texts(column, false)) return py::object();
    entry = make_entry(model);
    TermTable table;
    if (entry.is_none() || !table_of(entry, model, table)) return py::object();
    Rows rows;
    tfidf_rows_of(model, table, column, rows);
    return csr_of(rows.data, rows.indices, rows.indptr, rows.count, static_cast<size_t>(table.width));
}

// Whether the column is a one-dimensional object array of exact str (of ASCII
// texts only, when asked).
bool all_texts(py::handle column, bool ascii_only) {
    if (!py::isinstance<py::array>(column)) return false;
    auto a = py::reinterpret_borrow<py::array>(column);
    if (a.ndim() != 1 || !fx::is_object_array(a)) return false;
    fx::ObjectColumn col(a);
    for (Py_ssize_t i = 0; i < col.size(); ++i)
        if (!PyUnicode_CheckExact(col[i]) || (ascii_only && !PyUnicode_IS_ASCII(col[i]))) return false;
    return true;
}

// Fits a default vectorizer on an all-ASCII column as its fit does: the same
// checks and settings through its own methods, the vocabulary (terms in first
// appearance order, numbered in sorted order, those in fewer than min_df rows
// pruned) counted here, the idf fitted by its own TfidfTransformer on the
// counts. False, with the vectorizer untouched, when the column or settings are
// of another kind or the vocabulary would be empty (the vectorizer's own fit
// then raises its error). Measured by benchmarks/bench_text.py.
bool native_fit(py::object model, py::object column) {
    if (!all_texts(column, true)) return false;
    static constexpr const char *kCountable =
        " and model.vocabulary is None and model.max_features is None"
        " and type(model.max_df) is float and model.max_df == 1.0"
        " and type(model.min_df) is int and model.min_df >= 0";
    if (!holds(fx::once([] { return settings_check(kCountable); }), model)) return false;
    // an int beyond any row count: the vectorizer's own fit answers
    int overflow = 0;
    const long long min_df = PyLong_AsLongLongAndOverflow(model.attr("min_df").ptr(), &overflow);
    if (overflow) return false;
    if (min_df == -1 && PyErr_Occurred()) throw py::error_already_set();
    fx::ObjectColumn col(py::reinterpret_borrow<py::array>(column));
    const Py_ssize_t rows = col.size();
    if (rows < min_df) return false;  // max_df below min_df: the vectorizer's error

    // document frequency of every term, terms numbered in order of first appearance
    std::unordered_map<std::string, int32_t> seen;
    std::vector<std::string> terms;
    std::vector<int64_t> df, last_row;
    std::vector<std::vector<int32_t>> row_terms(static_cast<size_t>(rows));
    std::string token;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        for_each_token(col[r], token, [&](const std::string &t) {
            auto it = seen.find(t);
            int32_t id;
            if (it == seen.end()) {
                id = static_cast<int32_t>(terms.size());
                seen.emplace(t, id);
                terms.push_back(t);
                df.push_back(0);
                last_row.push_back(-1);
            } else {
                id = it->second;
            }
            if (last_row[static_cast<size_t>(id)] != r) {
                last_row[static_cast<size_t>(id)] = r;
                ++df[static_cast<size_t>(id)];
            }
            row_terms[static_cast<size_t>(r)].push_back(id);
        });
    }
    std::vector<int32_t> kept;
    for (size_t id = 0; id < terms.size(); ++id)
        if (df[id] >= min_df) kept.push_back(static_cast<int32_t>(id));
    if (kept.empty()) return false;  // empty or fully pruned: the vectorizer's error
    std::vector<int32_t> by_text(kept);
    std::sort(by_text.begin(), by_text.end(),
              [&](int32_t a, int32_t b) { return terms[static_cast<size_t>(a)] < terms[static_cast<size_t>(b)]; });
    std::vector<int32_t> position(terms.size(), -1);
    for (size_t k = 0; k < by_text.size(); ++k) position[static_cast<size_t>(by_text[k])] = static_cast<int32_t>(k);
    py::dict vocabulary;
    for (int32_t id : kept)
        vocabulary[py::str(terms[static_cast<size_t>(id)])] = py::int_(position[static_cast<size_t>(id)]);

    // the counts matrix the vectorizer's own fit hands its TfidfTransformer
    std::vector<int64_t> indptr{0};
    std::vector<int32_t> indices, row;
    std::vector<double> counts;
    for (auto &ids : row_terms) {
        row.clear();
        for (int32_t id : ids)
            if (position[static_cast<size_t>(id)] >= 0) row.push_back(position[static_cast<size_t>(id)]);
        std::sort(row.begin(), row.end());
        for (size_t k = 0; k < row.size();) {
            size_t m = k;
            while (m < row.size() && row[m] == row[k]) ++m;
            indices.push_back(row[k]);
            counts.push_back(static_cast<double>(m - k));
            k = m;
        }
        indptr.push_back(static_cast<int64_t>(counts.size()));
    }

    // the vectorizer's own checks and settings, in the order of its fit
    model.attr("_validate_params")();
    model.attr("_check_params")();
    model.attr("_warn_for_unused_params")();
    model.attr("_tfidf") = py::module_::import("sklearn.feature_extraction.text")
                               .attr("TfidfTransformer")(
                                   py::arg("norm") = model.attr("norm"),
                                   py::arg("use_idf") = model.attr("use_idf"),
                                   py::arg("smooth_idf") = model.attr("smooth_idf"),
                                   py::arg("sublinear_tf") = model.attr("sublinear_tf"));
    model.attr("_validate_ngram_range")();
    model.attr("_warn_for_unused_params")();
    model.attr("_validate_vocabulary")();
    model.attr("build_analyzer")();  // its stop-word check, as counting runs it
    model.attr("vocabulary_") = vocabulary;
    model.attr("_tfidf").attr("fit")(csr_of(counts, indices, indptr, rows, by_text.size()));
    return true;
}

// The vectorizer's TF-IDF matrix of a column: natively where it can be.
py::object tfidf_rows(py::object model, py::object column, py::object &entry) {
    py::object rows = native_tfidf(model, column, entry);
    return rows ? rows : model.attr("transform")(column);
}

// ---------------------------------------------------------------- per-fit tables

// The term tables of a fit, one entry per text column: a table entry, the
// 1-tuple (model,) for a vectorizer whose rows the vectorizer itself makes, or
// None before the column's first use.
constexpr const char *kTables = "_term_tables";

py::list tables_of(py::handle self) { return brellik::own_entry<py::list>(self, kTables); }

void keep_entry(py::handle self, Py_ssize_t index, py::handle model, py::object entry) {
    py::list tables = tables_of(self);
    while (PyList_GET_SIZE(tables.ptr()) <= index) tables.append(py::none());
    tables[index] = entry.is_none() ? py::object(py::make_tuple(model)) : entry;
}

// The table of text column `index` of a fitted model, made on its first use
// after a fit (an earlier table of another model is made anew). `held` keeps
// the arrays the table points into while host code (an analyzer) may run.
bool table_for(py::handle self, py::handle index, py::handle model, TermTable &table, py::object &held) {
    if (!PyLong_CheckExact(index.ptr())) return false;
    const Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i < 0) {
        PyErr_Clear();
        return false;
    }
    py::list tables = tables_of(self);
    if (i < PyList_GET_SIZE(tables.ptr())) {
        held = tables[i];
        if (table_of(held, model, table)) return true;
        if (PyTuple_Check(held.ptr()) && PyTuple_GET_SIZE(held.ptr()) == 1 &&
            PyTuple_GET_ITEM(held.ptr(), 0) == model.ptr())
            return false;
    }
    held = make_entry(model);
    keep_entry(self, i, model, held);
    return !held.is_none() && table_of(held, model, table);
}

// The rows as a dense array of the vocabulary's width: the TF-IDF matrix's toarray().
py::object dense_of(const Rows &rows, Py_ssize_t width) {
    py::array_t<double> out({static_cast<py::ssize_t>(rows.count), static_cast<py::ssize_t>(width)});
    double *y = out.mutable_data();
    std::fill(y, y + rows.count * width, 0.0);
    for (Py_ssize_t r = 0; r < rows.count; ++r)
        for (int64_t k = rows.indptr[r]; k < rows.indptr[r + 1]; ++k) y[r * width + rows.indices[k]] = rows.data[k];
    return std::move(out);
}

// The transform of a fitted TruncatedSVD of these rows, computed as it computes
// it: scipy's sparse-dense product, each row's stored entries in order adding
// their value times a component column to a zeroed row. An empty handle when
// the SVD is of another kind, its output configured otherwise, or the rows
// are what its input checks refuse (no rows, values that are not finite): its
// own transform then answers. The components are read in place for a few
// entries, and through one transposed copy for many, as scipy reads them.
py::object native_projection(py::handle svd, const Rows &rows, Py_ssize_t width) {
    if (Py_TYPE(svd.ptr()) != reinterpret_cast<PyTypeObject *>(fx::module_attr("TruncatedSVD").ptr())) return {};
    if (rows.count == 0) return {};
    for (double v : rows.data)
        if (!std::isfinite(v)) return {};
    py::object config = steal_or_clear(PyObject_GetAttrString(svd.ptr(), "_sklearn_output_config"));
    if (config) return {};  // set_output was called on it
    py::handle get_config = fx::once([] { return py::module_::import("sklearn").attr("get_config"); });
    if (!fx::text_is(get_config()[py::str("transform_output")], "default")) return {};
    py::object components = steal_or_clear(PyObject_GetAttrString(svd.ptr(), "components_"));
    py::object features = steal_or_clear(PyObject_GetAttrString(svd.ptr(), "n_features_in_"));
    if (!components || !features || !py::isinstance<py::array_t<double>>(components)) return {};
    if (!PyLong_CheckExact(features.ptr()) || PyLong_AsSsize_t(features.ptr()) != width) {
        PyErr_Clear();
        return {};
    }
    auto c = py::reinterpret_borrow<py::array>(components);
    if (c.ndim() != 2 || c.shape(1) != width || c.strides(0) % 8 || c.strides(1) % 8) return {};
    const Py_ssize_t k = c.shape(0);
    const double *comp = static_cast<const double *>(c.data());
    const Py_ssize_t s0 = c.strides(0) / 8, s1 = c.strides(1) / 8;  // in elements
    py::array_t<double> out({static_cast<py::ssize_t>(rows.count), static_cast<py::ssize_t>(k)});
    double *y = out.mutable_data();
    std::fill(y, y + rows.count * k, 0.0);
    std::vector<double> transposed;
    // a component column in place unless it is strided and there are many entries
    const bool in_place = s0 == 1 || rows.data.size() * 4 < static_cast<size_t>(width);
    if (!in_place) {
        transposed.resize(static_cast<size_t>(width * k));
        for (Py_ssize_t q = 0; q < k; ++q)
            for (Py_ssize_t j = 0; j < width; ++j) transposed[static_cast<size_t>(j * k + q)] = comp[q * s0 + j * s1];
    }
    for (Py_ssize_t r = 0; r < rows.count; ++r) {
        double *row = y + r * k;
        for (int64_t e = rows.indptr[r]; e < rows.indptr[r + 1]; ++e) {
            const double v = rows.data[static_cast<size_t>(e)];
            const Py_ssize_t j = rows.indices[static_cast<size_t>(e)];
            const double *column = in_place ? comp + j * s1 : transposed.data() + j * k;
            const Py_ssize_t step = in_place ? s0 : 1;
            for (Py_ssize_t q = 0; q < k; ++q) row[q] += v * column[q * step];
        }
    }
    return std::move(out);
}

// ---------------------------------------------------------------- TfIdfTransformer

// A text column as the vectorizer reads it: a pandas column as its numpy values,
// numpy 'S' texts as objects, missing values other than NaN as NaN. A column of
// texts alone is the very object.
py::object read_column(py::object column) {
    column = brellik::texts_as_objects(brellik::column_values(std::move(column)));
    if (all_texts(column, false)) return column;
    return brellik::missing_as_nan(column);
}

void override_from(py::object self, py::object options);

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
    if (fx::truthy(options) && fx::length(options.attr("keys")()) != 0) override_from(self, options);
    brellik::keep_caller_params(self, {"column_headers_list", "text_columns"});
}

// The options' entries override the constructor's arguments.
void override_from(py::object self, py::object options) {
    static const std::pair<const char *, const char *> overrides[] = {
        {"output_dim", "output_dim"},
        {"column_headers_list", "column_headers_list"},
        {"svm_num_iter", "svd_num_iter"},
        {"drop_columns", "drop_columns"},
        {"text_columns", "text_columns"},
    };
    for (const auto &o : overrides) {
        py::str key(o.first);
        if (fx::contains(options, key)) self.attr(o.second) = fx::item(options, key);
    }
}

// Options override constructor arguments, so the constructor does not keep every
// argument as given: a clone is built from the parameters without scikit-learn's
// identity check, and ends in the same state. Fit and transform write their
// results into two of the parameters: the clone takes the caller's values.
py::object tfidf_clone(py::object self) {
    return brellik::clone_from_caller_params(self, {"column_headers_list", "text_columns"});
}

// Fits `model` on `column` and returns its TF-IDF matrix of the column. Not
// fit_transform: its matrix differs from transform's in the last bits (and in
// index order), and the SVD is fitted on what transform will give.
py::object fit_model(py::handle self, Py_ssize_t index, py::object model, py::object column) {
    if (!native_fit(model, column)) model.attr("fit")(column);
    py::object entry = py::none();
    py::object matrix = tfidf_rows(model, column, entry);
    if (entry) keep_entry(self, index, model, entry);  // what the transforms of this fit read
    return matrix;
}

py::object tfidf_fit(py::object self, py::object X, py::object y) {
    // the text columns are read to find and fit them, which no sparse matrix allows
    if (self.attr("text_columns").is_none() || fx::length(self.attr("text_columns")) > 0)
        fx::require_dense(X, "TfIdfTransformer.fit");
    X = brellik::table_of(X);  // a frame as its values, numpy texts as objects
    if (self.attr("text_columns").is_none()) {
        py::object detector = fx::module_attr("SmallDataTextDetector")();
        brellik::write_fitted(self, "text_columns", detector.attr("detect_string_type")(X));
    }
    py::object text_columns = self.attr("text_columns");
    const Py_ssize_t T = fx::length(text_columns);
    py::list models, svds;
    for (Py_ssize_t i = 0; i < T; ++i) {
        models.append(py::none());
        svds.append(py::none());
    }
    self.attr("tfidf_models") = models;
    self.attr("truncated_svd") = svds;
    py::list tables;
    for (Py_ssize_t i = 0; i < T; ++i) tables.append(py::none());
    self.attr(kTables) = tables;
    py::object TruncatedSVD = fx::module_attr("TruncatedSVD");
    py::object TfidfVectorizer = fx::module_attr("TfidfVectorizer");
    Py_ssize_t index = 0;
    for (py::handle col : text_columns) {
        const Py_ssize_t at_index = index;
        py::int_ at(index++);
        svds[at] = TruncatedSVD(py::arg("n_components") = self.attr("output_dim"),
                                py::arg("random_state") = kSvdSeed);
        py::object model = TfidfVectorizer(py::arg("min_df") = self.attr("min_count"));
        models[at] = model;
        // None, pd.NA and NaT read as the NaN the vectorizer refuses
        py::object column = read_column(fx::column(X, col));
        py::object matrix;
        try {
            matrix = fit_model(self, at_index, model, column);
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
                fx::log_warning("Column containing only numbers, has been marked as text column");
                models[at] = py::none();
            } else if (fx::text_contains(e.value(), "empty vocabulary")) {
                fx::log_warning("TF-IDF returned empty vocabulary error, this likely suggest that column is not "
                     "actually a text column or the column contains only stop words");
                model = TfidfVectorizer(py::arg("min_df") = self.attr("min_count"),
                                        py::arg("stop_words") = py::list());
                models[at] = model;
                matrix = fit_model(self, at_index, model, column);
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

// fit makes the model lists transform reads, one entry per text column; a new
// instance has the constructor's empty lists and, unless given its text columns,
// none (no text column given: nothing to learn)
bool tfidf_is_fitted(py::object self) {
    py::object text_columns = self.attr("text_columns");
    if (text_columns.is_none()) return false;
    const Py_ssize_t T = fx::length(text_columns);
    return fx::length(self.attr("tfidf_models")) == T && fx::length(self.attr("truncated_svd")) == T;
}

py::object tfidf_generate_feature(py::object self, py::object index, py::object column_val) {
    py::object model = fx::item(self.attr("tfidf_models"), index);
    column_val = read_column(column_val);
    if (model.is_none())
        return column_val.attr("astype")(py::module_::import("builtins").attr("float"))
            .attr("reshape")(-1, 1);
    TermTable table;
    py::object held;
    if (!all_texts(column_val, false) || !table_for(self, index, model, table, held)) {
        py::object embeddings = brellik::np().attr("nan_to_num")(model.attr("transform")(column_val));
        if (fx::compare(embeddings.attr("shape")[py::int_(1)], self.attr("output_dim"), Py_GT))
            return fx::item(self.attr("truncated_svd"), index).attr("transform")(embeddings);
        return embeddings.attr("toarray")();
    }
    Rows rows;
    tfidf_rows_of(model, table, column_val, rows);
    // nan_to_num leaves a sparse matrix as it is
    if (!fx::compare(py::int_(table.width), self.attr("output_dim"), Py_GT)) return dense_of(rows, table.width);
    py::object svd = fx::item(self.attr("truncated_svd"), index);
    py::object projected = native_projection(svd, rows, table.width);
    if (projected) return projected;
    return svd.attr("transform")(
        csr_of(rows.data, rows.indices, rows.indptr, rows.count, static_cast<size_t>(table.width)));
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
            // fit learns nothing; the blocks are stacked beside the input as they come,
            // so a float32 input comes back widened by float64 features
            .tags(fx::Tags().requires_fit(false).allow_nan().string())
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
        .def("__sklearn_is_fitted__", &tfidf_is_fitted, py::arg("self"))
        // numbers hold no text column and come back as they are; a missing value in a
        // text column fails the vectorizer
        .tags(fx::Tags().requires_fit(true).allow_nan(false).preserves_floats())
        .finish();
}
