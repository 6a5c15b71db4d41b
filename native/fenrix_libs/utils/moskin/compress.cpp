// fenrix_libs.utils.moskin -- string compression
//
// Whitespace removal and MD5-as-integer run natively on host texts with the
// host's own Unicode tables (fx/text.hpp); benchmarks/bench_compress.py
// measures the column loop against the same loop written with the host's
// str.split/join and hashlib.
#include "moskin.hpp"

#include <fx/nulls.hpp>
#include <fx/text.hpp>

using moskin::handles;

namespace {

constexpr const char *kCompressStringDoc =
    "Compress text `s`: with `compress_type` \"string\", the text without any whitespace;\n"
    "with any other kind, the integer value of the MD5 digest of its UTF-8 bytes.";

bool is_string_kind(py::handle compress_type) { return fx::compare(compress_type, py::str("string"), Py_EQ); }

}  // namespace

namespace moskin {

py::object compress_string(py::object s, py::object compress_type) {
    const bool exact_text = PyUnicode_CheckExact(s.ptr());
    if (is_string_kind(compress_type)) {
        if (exact_text) return fx::text_without_whitespace(s.ptr());
        return py::str("").attr("join")(s.attr("split")());
    }
    if (exact_text) return fx::text_md5_int(s.ptr());
    py::object encoded = s.attr("encode")("utf-8");
    py::object digest = fx::module_attr("hashlib").attr("md5")(encoded, py::arg("usedforsecurity") = false);
    return py::module_::import("builtins").attr("int")(digest.attr("hexdigest")(), 16);
}

}  // namespace moskin

namespace {

// The text numpy's astype(str) makes of one entry of an object column: the
// host's str() for built-in scalars, a text itself without trailing NULs
// (numpy's fixed-width texts drop them), numpy's own cast for anything else
// (it decodes bytes, for one).
py::object text_form(PyObject *entry) {
    PyTypeObject *t = Py_TYPE(entry);
    if (t == &PyUnicode_Type) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(entry), end = n;
        while (end > 0 && PyUnicode_READ_CHAR(entry, end - 1) == 0) --end;
        if (end == n) return py::reinterpret_borrow<py::object>(entry);
        PyObject *r = PyUnicode_Substring(entry, 0, end);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
    if (moskin::is_builtin_scalar(entry)) return py::str(py::handle(entry));
    py::object arr = handles().np_array(fx::list_of({entry}), py::arg("dtype") = handles().object_dtype);
    py::object texts = arr.attr("astype")(py::module_::import("builtins").attr("str"));
    return py::str(texts[py::int_(0)]);
}

// np.array(list of hash values and NaN): an object array as soon as one value
// exceeds the 64-bit range (all but a 2**-64 share of digests do); numpy
// decides the rarer cases itself.
py::object hash_array(std::vector<py::object> &values) {
    PyObject *two_to_64 = handles().two_to_64.ptr();
    bool wide = false;
    for (auto &v : values) {
        if (!PyLong_CheckExact(v.ptr())) continue;
        int r = PyObject_RichCompareBool(v.ptr(), two_to_64, Py_GE);
        if (r < 0) throw py::error_already_set();
        if (r) {
            wide = true;
            break;
        }
    }
    if (!wide) {
        py::list l(values.size());
        for (size_t i = 0; i < values.size(); ++i) l[i] = values[i];
        return handles().np_array(l);
    }
    py::array out(py::reinterpret_borrow<py::dtype>(handles().object_dtype), py::array::ShapeContainer{static_cast<Py_ssize_t>(values.size())});
    auto **slots = static_cast<PyObject **>(out.mutable_data());
    for (size_t i = 0; i < values.size(); ++i) Py_XSETREF(slots[i], values[i].release().ptr());
    return std::move(out);
}

// The native pass over an object column. An entry met again (the same
// object: pandas' csv reader shares equal texts) reuses its result, as long as
// no host code ran in between (the answer for a built-in scalar depends on the
// object alone).
py::object compress_object_column(py::array X, py::object misslist, py::object compress_type) {
    fx::ObjectColumn col(X);
    moskin::Membership missing(misslist);
    const bool string_kind = is_string_kind(compress_type);
    // results are owned by the output; the memo borrows them (nullptr: keep the entry)
    moskin::CellMemo<PyObject *> memo;
    auto remembered = [&](PyObject *entry, PyObject *&result) {
        auto &seen = memo.slot(entry);
        if (seen.key != entry) return false;
        result = seen.value;
        return true;
    };
    auto remember = [&](PyObject *entry, PyObject *result) {
        if (!moskin::is_builtin_scalar(entry) || !missing.fast()) {
            memo.clear();  // host code may have run
            return;
        }
        auto &seen = memo.slot(entry);
        seen.key = entry;
        seen.value = result;
    };
    if (string_kind) {
        py::array copy = X.attr("copy")();
        auto **slots = static_cast<PyObject **>(copy.mutable_data());  // a fresh copy is contiguous
        for (Py_ssize_t i = 0; i < col.size(); ++i) {
            auto held = py::reinterpret_borrow<py::object>(col[i]);  // host code may replace it in X
            PyObject *entry = held.ptr();
            PyObject *packed = nullptr;
            if (!remembered(entry, packed)) {
                // None and NaN stay as they are, and so do markers and alphanumeric texts
                if (!fx::is_null(entry)) {
                    py::object text = text_form(entry);
                    if (!missing.contains(text.ptr()) && !fx::text_isalnum(text.ptr())) {
                        packed = moskin::compress_string(text, compress_type).release().ptr();
                        Py_XSETREF(slots[i], packed);
                        remember(entry, packed);
                        continue;
                    }
                }
                remember(entry, nullptr);
            } else if (packed) {
                Py_INCREF(packed);
                Py_XSETREF(slots[i], packed);
            }
        }
        return std::move(copy);
    }
    std::vector<py::object> values;
    values.reserve(col.size());
    for (Py_ssize_t i = 0; i < col.size(); ++i) {
        auto held = py::reinterpret_borrow<py::object>(col[i]);  // host code may replace it in X
        PyObject *entry = held.ptr();
        PyObject *known = nullptr;
        if (remembered(entry, known)) {
            values.push_back(py::reinterpret_borrow<py::object>(known));
            continue;
        }
        py::object text;
        if (!fx::is_null(entry)) text = text_form(entry);
        if (!text || missing.contains(text.ptr()))
            values.push_back(py::reinterpret_borrow<py::object>(handles().np_nan));
        else
            values.push_back(moskin::compress_string(text, compress_type));
        remember(entry, values.back().ptr());
    }
    return hash_array(values);
}

// The same steps through numpy's text array, for texts, bytes and records.
py::object compress_generic(py::object X, py::object misslist, py::object compress_type) {
    py::object texts = X.attr("astype")(py::module_::import("builtins").attr("str"));
    Py_ssize_t n = fx::shape(texts, 0);
    moskin::Membership missing(misslist);
    auto is_missing = [&](Py_ssize_t i, py::handle text) {
        py::object entry = X[py::int_(i)];
        return fx::truthy(handles().pd_isnull(entry)) || missing.contains(text.ptr());
    };
    if (is_string_kind(compress_type)) {
        py::object copy = X.attr("copy")();
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object text = texts[py::int_(i)];
            if (is_missing(i, text) || fx::truthy(text.attr("isalnum")())) continue;
            copy[py::int_(i)] = moskin::compress_string(text, compress_type);
        }
        return copy;
    }
    std::vector<py::object> values;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object text = texts[py::int_(i)];
        if (is_missing(i, text))
            values.push_back(py::reinterpret_borrow<py::object>(handles().np_nan));
        else
            values.push_back(moskin::compress_string(text, compress_type));
    }
    return hash_array(values);
}

constexpr const char *kCompressColumnDoc =
    "Compress every entry of the one-dimensional column `X` (see compress_string).\n\n"
    "Entries that are null (None, NaN) or whose text is in `misslist` are left as they\n"
    "are for the kind \"string\" and become NaN for the hash kind; with the kind\n"
    "\"string\", an entry whose text is alphanumeric keeps its own value. A column whose\n"
    "dtype kind is not one of O, S, U, V is returned itself.";

py::object compress_str_column(py::object X, py::object misslist, py::object compress_type) {
    if (PyList_Check(X.ptr())) X = handles().np_asarray(X);
    // a pandas column as its numpy values (nullable and pyarrow ones read); a
    // numpy array is compressed in its own dtype, texts and bytes alike, and a
    // missing cell is kept as it came (the hash kind gives it NaN)
    if (!py::isinstance<py::array>(X)) X = moskin::plain_column(X);
    py::object kind = X.attr("dtype").attr("kind");
    if (!py::str("OSUV").contains(kind)) return X;
    if (moskin::is_object_column(X)) return compress_object_column(py::reinterpret_borrow<py::array>(X), misslist, compress_type);
    return compress_generic(X, misslist, compress_type);
}

constexpr const char *kTransformRowDoc =
    "Apply `transformer.transform` to the single row `row` and return the first row of\n"
    "its result; an empty row is returned itself.";

py::object transform_row(py::object transformer, py::object row) {
    if (py::len(row) == 0) return row;
    py::object arr = handles().np_array(fx::list_of({row}));
    if (py::tuple(arr.attr("shape")).contains(py::int_(0))) return row;
    return transformer.attr("transform")(arr)[py::int_(0)];
}

}  // namespace

void register_compress(py::module_ &m) {
    // covered by tests/utils/moskin/test_compress.py
    fx::def_function(m, "compress_string", &moskin::compress_string, py::arg("s"),
                     py::arg("compress_type") = "string", kCompressStringDoc);
    fx::def_function(m, "compress_str_column", fx::forms::reading_by_position(&compress_str_column), py::arg("X"),
                     py::arg("misslist"), py::arg("compress_type") = "string", kCompressColumnDoc);
    fx::def_function(m, "transform_row", &transform_row, py::arg("transformer"), py::arg("row"), kTransformRowDoc);
}
