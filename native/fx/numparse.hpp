// fx/numparse.hpp -- the host's float() and int() text grammar, natively
//
// A fast path for ASCII texts decides exactly what float(s) / int(s) would
// decide, without raising and catching an exception per failed entry (that is
// what makes a Python loop over mixed columns slow). Anything outside the fast
// path (non-ASCII digits or spaces, very long texts) returns Unknown and the
// caller asks the host itself.
#pragma once
#include "runtime.hpp"

#include <cmath>
#include <string>

namespace FX_HIDDEN fx {

enum class Parsed { No, Yes, Unknown };

namespace detail {
inline bool ascii_space(unsigned char c) {  // str.isspace() on ASCII: also \x1c-\x1f
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// digit (["_"] digit)* starting at s[i]; appends the digits to out; false if none
inline bool digitpart(const char *s, Py_ssize_t n, Py_ssize_t &i, std::string &out) {
    if (i >= n || !is_digit(s[i])) return false;
    out.push_back(s[i++]);
    while (i < n) {
        if (is_digit(s[i])) {
            out.push_back(s[i++]);
        } else if (s[i] == '_' && i + 1 < n && is_digit(s[i + 1])) {
            out.push_back(s[i + 1]);
            i += 2;
        } else {
            break;
        }
    }
    return true;
}
inline bool iequals(const char *s, Py_ssize_t n, const char *word) {
    Py_ssize_t k = 0;
    for (; word[k]; ++k)
        if (k >= n || (s[k] | 0x20) != word[k]) return false;
    return k == n;
}
// trims host whitespace; false when s is not plain ASCII
inline bool ascii_trimmed(PyObject *s, const char *&p, Py_ssize_t &n) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    p = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s));
    n = PyUnicode_GET_LENGTH(s);
    while (n && ascii_space(static_cast<unsigned char>(*p))) ++p, --n;
    while (n && ascii_space(static_cast<unsigned char>(p[n - 1]))) --n;
    return true;
}
}  // namespace detail

// float(s) for a str s: Yes (value in *out), No (float(s) raises ValueError) or
// Unknown (ask the host).
inline Parsed parse_float_text(PyObject *s, double *out) {
    const char *p;
    Py_ssize_t n;
    if (!detail::ascii_trimmed(s, p, n)) return Parsed::Unknown;
    if (n > 4000) return Parsed::Unknown;
    Py_ssize_t i = 0;
    std::string buf;
    buf.reserve(n + 1);
    if (i < n && (p[i] == '+' || p[i] == '-')) buf.push_back(p[i++]);
    const char *rest = p + i;
    Py_ssize_t rn = n - i;
    if (detail::iequals(rest, rn, "inf") || detail::iequals(rest, rn, "infinity")) {
        *out = buf == "-" ? -INFINITY : INFINITY;
        return Parsed::Yes;
    }
    if (detail::iequals(rest, rn, "nan")) {
        *out = buf == "-" ? -NAN : NAN;
        return Parsed::Yes;
    }
    bool int_part = detail::digitpart(p, n, i, buf);
    if (i < n && p[i] == '.') {
        buf.push_back('.');
        ++i;
        bool frac = detail::digitpart(p, n, i, buf);
        if (!int_part && !frac) return Parsed::No;
    } else if (!int_part) {
        return Parsed::No;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        buf.push_back('e');
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) buf.push_back(p[i++]);
        if (!detail::digitpart(p, n, i, buf)) return Parsed::No;
    }
    if (i != n) return Parsed::No;
    char *end = nullptr;
    // the host's own correctly rounded, locale-independent conversion
    double v = PyOS_string_to_double(buf.c_str(), &end, nullptr);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return Parsed::Unknown;
    }
    *out = v;
    return Parsed::Yes;
}

// int(s) for a str s (base 10): Yes, No (int(s) raises ValueError) or Unknown.
inline Parsed parse_int_text(PyObject *s) {
    const char *p;
    Py_ssize_t n;
    if (!detail::ascii_trimmed(s, p, n)) return Parsed::Unknown;
    if (n > 4000) return Parsed::Unknown;  // the host's digit limit applies there
    Py_ssize_t i = 0;
    std::string buf;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (!detail::digitpart(p, n, i, buf)) return Parsed::No;
    return i == n ? Parsed::Yes : Parsed::No;
}

}  // namespace fx
