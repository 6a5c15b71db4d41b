// fx/distinct.hpp -- the distinct texts of an object column, in numpy.unique's order
//
// numpy.unique on an object array sorts every row with the host's `<`, one
// Python comparison per step: about a second for a million texts. A column of
// exact texts gives the same result from a hash pass over the rows and a sort
// of the distinct texts alone (code-point order, as the host's `<` on texts).
#pragma once
#include "runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace FX_HIDDEN fx {

namespace detail {
inline bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    // equal texts have the same canonical kind
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
}
// a < b in code-point order; one-byte texts compare as unsigned bytes
inline bool text_less(PyObject *a, PyObject *b) {
    if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
        int c = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b), static_cast<size_t>(std::min(na, nb)));
        return c < 0 || (c == 0 && na < nb);
    }
    return PyUnicode_Compare(a, b) < 0;  // exact texts: cannot fail
}
struct TextKey {
    PyObject *text;
    Py_hash_t hash;
};
struct TextKeyHash {
    size_t operator()(const TextKey &k) const { return static_cast<size_t>(k.hash); }
};
struct TextKeyEq {
    bool operator()(const TextKey &a, const TextKey &b) const {
        return a.hash == b.hash && same_text(a.text, b.text);
    }
};
}  // namespace detail

// The distinct values of `n` items read by `item(i)` (borrowed PyObject*) and the
// number of items equal to each, sorted as numpy.unique sorts texts. Answers
// false, with both vectors left empty, at the first item that is not an exact
// str: the caller then asks numpy itself. The distinct items are borrowed from
// the column.
template <typename Item>
bool distinct_texts(Py_ssize_t n, Item &&item, std::vector<PyObject *> &distinct,
                    std::vector<int64_t> &counts) {
    distinct.clear();
    counts.clear();
    std::unordered_map<detail::TextKey, size_t, detail::TextKeyHash, detail::TextKeyEq> seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = item(i);
        if (!PyUnicode_CheckExact(o)) {
            distinct.clear();
            counts.clear();
            return false;
        }
        Py_hash_t h = PyObject_Hash(o);  // cached on the text object
        if (h == -1) throw py::error_already_set();
        auto [it, fresh] = seen.try_emplace(detail::TextKey{o, h}, distinct.size());
        if (fresh) {
            distinct.push_back(o);
            counts.push_back(1);
        } else {
            ++counts[it->second];
        }
    }
    std::vector<size_t> order(distinct.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return detail::text_less(distinct[a], distinct[b]); });
    std::vector<PyObject *> sorted_texts(order.size());
    std::vector<int64_t> sorted_counts(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        sorted_texts[k] = distinct[order[k]];
        sorted_counts[k] = counts[order[k]];
    }
    distinct.swap(sorted_texts);
    counts.swap(sorted_counts);
    return true;
}

}  // namespace fx
