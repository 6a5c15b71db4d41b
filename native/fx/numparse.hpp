// fx/numparse.hpp -- the host's float() and int() text grammar, natively
//
// Decides exactly what float(s) / int(s) would decide for a str s, without
// raising and catching an exception per failed entry (that is what makes a
// Python loop over mixed columns slow). The host first maps the text to ASCII
// (other whitespace becomes a blank, other decimal digits their ASCII digit,
// any other character makes the text unreadable), then strips ASCII
// whitespace (blank, \t \n \v \f \r only: \x1c-\x1f are whitespace to
// str.isspace() but not here) and reads the number, underscores allowed only
// between digits. Very long texts return Unknown and the caller asks the host
// itself (int() also limits the number of digits).
#pragma once
#include "runtime.hpp"

#include <cmath>
#include <string>

namespace FX_HIDDEN fx {

enum class Parsed { No, Yes, Unknown };

namespace detail {
constexpr Py_ssize_t kMaxNumberText = 4000;

inline bool host_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // Py_ISSPACE
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The ASCII text the host reads a number from; false when a character makes
// the text unreadable. `p`/`n` point into s itself when s is ASCII, else into
// `buf`.
inline bool number_text(PyObject *s, std::string &buf, const char *&p, Py_ssize_t &n) {
    n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s)) {
        p = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s));
        return true;
    }
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    buf.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch < 127) {
            buf[i] = static_cast<char>(ch);
        } else if (Py_UNICODE_ISSPACE(ch)) {
            buf[i] = ' ';
        } else {
            int d = Py_UNICODE_TODECIMAL(ch);
            if (d < 0) return false;
            buf[i] = static_cast<char>('0' + d);
        }
    }
    p = buf.data();
    return true;
}
inline void trim(const char *&p, Py_ssize_t &n) {
    while (n && host_space(*p)) ++p, --n;
    while (n && host_space(p[n - 1])) --n;
}
// digit (["_"] digit)* starting at s[i]; appends the digits to out; false if none
inline bool digitpart(const char *s, Py_ssize_t n, Py_ssize_t &i, char *out, size_t &len) {
    if (i >= n || !is_digit(s[i])) return false;
    out[len++] = s[i++];
    while (i < n) {
        if (is_digit(s[i])) {
            out[len++] = s[i++];
        } else if (s[i] == '_' && i + 1 < n && is_digit(s[i + 1])) {
            out[len++] = s[i + 1];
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
}  // namespace detail

// float(s) for a str s: Yes (value in *out), No (float(s) raises ValueError) or
// Unknown (ask the host).
inline Parsed parse_float_text(PyObject *s, double *out) {
    std::string wide;
    const char *p;
    Py_ssize_t n;
    if (!detail::number_text(s, wide, p, n)) return Parsed::No;
    detail::trim(p, n);
    if (n > detail::kMaxNumberText) return Parsed::Unknown;
    char buf[detail::kMaxNumberText + 8];
    size_t len = 0;
    Py_ssize_t i = 0;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
        negative = p[i] == '-';
        buf[len++] = p[i++];
    }
    const char *rest = p + i;
    Py_ssize_t rn = n - i;
    if (detail::iequals(rest, rn, "inf") || detail::iequals(rest, rn, "infinity")) {
        *out = negative ? -INFINITY : INFINITY;
        return Parsed::Yes;
    }
    if (detail::iequals(rest, rn, "nan")) {
        *out = negative ? -NAN : NAN;
        return Parsed::Yes;
    }
    bool int_part = detail::digitpart(p, n, i, buf, len);
    if (i < n && p[i] == '.') {
        buf[len++] = '.';
        ++i;
        bool frac = detail::digitpart(p, n, i, buf, len);
        if (!int_part && !frac) return Parsed::No;
    } else if (!int_part) {
        return Parsed::No;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        buf[len++] = 'e';
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) buf[len++] = p[i++];
        if (!detail::digitpart(p, n, i, buf, len)) return Parsed::No;
    }
    if (i != n) return Parsed::No;
    buf[len] = '\0';
    char *end = nullptr;
    // the host's own correctly rounded, locale-independent conversion
    double v = PyOS_string_to_double(buf, &end, nullptr);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return Parsed::Unknown;
    }
    *out = v;
    return Parsed::Yes;
}

// int(s) for a str s (base 10): Yes, No (int(s) raises ValueError) or Unknown.
inline Parsed parse_int_text(PyObject *s) {
    std::string wide;
    const char *p;
    Py_ssize_t n;
    if (!detail::number_text(s, wide, p, n)) return Parsed::No;
    detail::trim(p, n);
    if (n > detail::kMaxNumberText) return Parsed::Unknown;  // the host's digit limit applies there
    char buf[detail::kMaxNumberText + 8];
    size_t len = 0;
    Py_ssize_t i = 0;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (!detail::digitpart(p, n, i, buf, len)) return Parsed::No;
    return i == n ? Parsed::Yes : Parsed::No;
}

}  // namespace fx
