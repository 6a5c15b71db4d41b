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
// Open addressing over (hash, position) pairs: one probe in a flat array per
// row, the text compared only when the hashes agree.
class TextTable {
  public:
    explicit TextTable(size_t expected) { grow(expected * 2 + 16); }
    // The position of a text equal to `o` among `texts`, or `fresh` after adding o there.
    size_t find_or_add(PyObject *o, Py_hash_t h, std::vector<PyObject *> &texts, size_t fresh) {
        size_t i = static_cast<size_t>(h) & mask_;
        while (true) {
            Slot &s = slots_[i];
            if (s.pos == kEmpty) {
                s = Slot{h, fresh};
                if (++used_ * 2 > slots_.size()) grow(slots_.size() * 2);
                texts.push_back(o);
                return fresh;
            }
            if (s.hash == h && same_text(texts[s.pos], o)) return s.pos;
            i = (i + 1) & mask_;
        }
    }

  private:
    static constexpr size_t kEmpty = static_cast<size_t>(-1);
    struct Slot {
        Py_hash_t hash;
        size_t pos;
    };
    void grow(size_t at_least) {
        size_t n = 16;
        while (n < at_least) n *= 2;
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(n, Slot{0, kEmpty});
        mask_ = n - 1;
        for (const Slot &s : old) {
            if (s.pos == kEmpty) continue;
            size_t i = static_cast<size_t>(s.hash) & mask_;
            while (slots_[i].pos != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0, used_ = 0;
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
    detail::TextTable seen(1024);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = item(i);
        if (!PyUnicode_CheckExact(o)) {
            distinct.clear();
            counts.clear();
            return false;
        }
        Py_hash_t h = PyObject_Hash(o);  // cached on the text object
        if (h == -1) throw py::error_already_set();
        size_t pos = seen.find_or_add(o, h, distinct, distinct.size());
        if (pos == counts.size())
            counts.push_back(1);
        else
            ++counts[pos];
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
