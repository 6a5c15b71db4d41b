// fx/ascii.hpp -- the characters of a host text below 128
//
// The text transformer removes the characters outside ASCII from every cell it
// cleans, and the CleanText kernel of its exported graph cleans cells the same
// way: both take these functions.
#pragma once
#include "runtime.hpp"

namespace FX_HIDDEN fx {

namespace detail {
template <typename Char> py::object ascii_of(const Char *chars, Py_ssize_t n) {
    Py_ssize_t kept = 0, last = 0;  // `last`: kept characters up to the last non-NUL one
    for (Py_ssize_t i = 0; i < n; ++i)
        if (chars[i] < 128) {
            ++kept;
            if (chars[i] != 0) last = kept;
        }
    PyObject *out = PyUnicode_New(last, 127);
    if (!out) throw py::error_already_set();
    Py_UCS1 *dst = PyUnicode_1BYTE_DATA(out);
    for (Py_ssize_t i = 0, w = 0; w < last; ++i)
        if (chars[i] < 128) dst[w++] = static_cast<Py_UCS1>(chars[i]);
    return py::reinterpret_steal<py::object>(out);
}
}  // namespace detail

// The characters below 128 of a str, without trailing NULs (a cleaned text is
// stored in a fixed-width text array, which cannot end in NUL), as a new compact
// ASCII str: counted first, then copied.
inline py::object ascii_of(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return detail::ascii_of(PyUnicode_1BYTE_DATA(text), n);
        case PyUnicode_2BYTE_KIND: return detail::ascii_of(PyUnicode_2BYTE_DATA(text), n);
        default: return detail::ascii_of(PyUnicode_4BYTE_DATA(text), n);
    }
}

// The text transformer's cleaning of a cell holding an exact str: the text
// without trailing NULs (numpy's astype(str) drops them), "nan" emptied, the
// characters outside ASCII removed. The same object when nothing changes.
inline py::object cleaned_text(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t end = n;
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == 0) --end;
    if (end == 3 && PyUnicode_READ(kind, data, 0) == 'n' && PyUnicode_READ(kind, data, 1) == 'a' &&
        PyUnicode_READ(kind, data, 2) == 'n')
        return py::str("");
    if (!PyUnicode_IS_ASCII(text)) return ascii_of(text);
    if (end == n) return py::reinterpret_borrow<py::object>(text);
    PyObject *cut = PyUnicode_Substring(text, 0, end);
    if (!cut) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cut);
}

}  // namespace fx
