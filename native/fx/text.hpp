// fx/text.hpp -- Unicode tests on host texts, with the host's own character tables
#pragma once
#include "runtime.hpp"
#include "md5.hpp"

#include <vector>

namespace FX_HIDDEN fx {

// s.isalnum(): at least one character, every one a letter or digit
inline bool text_isalnum(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISALNUM(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// "".join(s.split()): every whitespace character removed. Returns a new
// reference to s itself when it holds none.
inline py::object text_without_whitespace(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t first = 0;
    while (first < n && !Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, first))) ++first;
    if (first == n) return py::reinterpret_borrow<py::object>(s);
    std::vector<Py_UCS4> keep;
    keep.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISSPACE(c)) keep.push_back(c);
    }
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, keep.data(),
                                            static_cast<Py_ssize_t>(keep.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// int(hashlib.md5(s.encode("utf-8")).hexdigest(), 16)
inline py::object text_md5_int(PyObject *s) {
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s, &len);  // strict: fails on lone surrogates
    if (!utf8) throw py::error_already_set();
    auto d = md5(reinterpret_cast<const uint8_t *>(utf8), static_cast<size_t>(len));
    static const char hex[] = "0123456789abcdef";
    char digits[33];
    for (int i = 0; i < 16; ++i) {
        digits[2 * i] = hex[d[i] >> 4];
        digits[2 * i + 1] = hex[d[i] & 15];
    }
    digits[32] = 0;
    PyObject *r = PyLong_FromString(digits, nullptr, 16);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace fx
