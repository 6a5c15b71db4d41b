// fenrix_libs.sklearn.quimbel -- numpy 'U' and 'S' columns read natively, at fit and at transform
//
// numpy sorts and searches fixed-width texts item by item: code points of a
// 'U' item (four bytes each) or bytes of an 'S' item, compared as unsigned
// numbers, a shorter item read as padded with zeros. Two items are the same
// text exactly when their padded units are equal, so a column's distinct texts
// are found by hashing its items' bytes and ordered by comparing their units.
// np.unique, setdiff1d, isin and searchsorted on a million texts of a thousand
// values cost about a second (benchmarks/bench_ordinal_encoder.py, 'U' column
// rows); one hash pass and a sort of the distinct items take a few percent.
#pragma once
#include "numbers.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace quimbel {

// A 'U' array in the machine's byte order or an 'S' array: the units of its items.
enum class TextKind { None, Unicode, Bytes };

inline TextKind text_kind(const py::dtype &dtype) {
    const char kind = dtype.kind();
    if (kind == 'S') return TextKind::Bytes;
    if (kind != 'U') return TextKind::None;
    const char order = dtype.byteorder();
    if (order != '=' && order != '|' && order != (PY_BIG_ENDIAN ? '>' : '<')) return TextKind::None;
    return TextKind::Unicode;
}

// Items of `width` units of type U, compared as numpy compares them.
template <typename U> struct FixedTexts {
    Py_ssize_t width;  // units per item

    // <0, 0, >0 as a is below, equal to or above b; the items may be of two widths
    static int compare(const char *a, Py_ssize_t wa, const char *b, Py_ssize_t wb) {
        const Py_ssize_t common = std::min(wa, wb);
        for (Py_ssize_t i = 0; i < common; ++i) {
            U x, y;
            std::memcpy(&x, a + i * sizeof(U), sizeof x);
            std::memcpy(&y, b + i * sizeof(U), sizeof y);
            if (x != y) return x < y ? -1 : 1;
        }
        // the longer item's further units against the shorter one's padding
        const char *rest = wa > wb ? a : b;
        for (Py_ssize_t i = common; i < std::max(wa, wb); ++i) {
            U x;
            std::memcpy(&x, rest + i * sizeof(U), sizeof x);
            if (x != 0) return wa > wb ? 1 : -1;
        }
        return 0;
    }
    int compare(const char *a, const char *b) const { return compare(a, width, b, width); }
    bool equal(const char *a, const char *b) const { return std::memcmp(a, b, bytes()) == 0; }
    size_t bytes() const { return static_cast<size_t>(width) * sizeof(U); }
    uint64_t hash(const char *p) const {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes();
        size_t n = bytes(), i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        if (i < n) {
            uint64_t w = 0;
            std::memcpy(&w, p + i, n - i);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        return h;
    }
};

template <typename F> auto with_text_type(TextKind kind, Py_ssize_t itemsize, F &&f) {
    if (kind == TextKind::Unicode) return f(FixedTexts<uint32_t>{itemsize / 4});
    return f(FixedTexts<unsigned char>{itemsize});
}

// ---------------------------------------------------------------- at fit
//
// The distinct items of one column (their rows, ascending) and each cell's
// position among them into codes[r * code_stride], when `codes` is given.
template <typename U>
void column_texts(const FixedTexts<U> &t, const char *p, Py_ssize_t n, Py_ssize_t stride, int64_t *codes,
                  size_t code_stride, std::vector<Py_ssize_t> &rows) {
    // open addressing over first rows, at most half the slots used
    size_t size = 64;
    std::vector<Py_ssize_t> slots(size, -1);
    std::vector<uint64_t> hashes(size);
    std::vector<Py_ssize_t> first;    // the row of each distinct item, in order of appearance
    std::vector<int64_t> seen_at;     // per cell: its item's place in `first`
    if (codes) seen_at.resize(static_cast<size_t>(n));
    for (Py_ssize_t r = 0; r < n; ++r) {
        const char *v = p + r * stride;
        const uint64_t h = t.hash(v);
        size_t mask = size - 1, i = static_cast<size_t>(h) & mask;
        int64_t at = -1;
        for (;; i = (i + 1) & mask) {
            const Py_ssize_t s = slots[i];
            if (s < 0) break;
            if (hashes[i] == h && t.equal(p + first[static_cast<size_t>(s)] * stride, v)) {
                at = s;
                break;
            }
        }
        if (at < 0) {
            at = static_cast<int64_t>(first.size());
            first.push_back(r);
            slots[i] = static_cast<Py_ssize_t>(at);
            hashes[i] = h;
            if (first.size() * 2 > size) {
                size *= 2;
                std::vector<Py_ssize_t> old_slots(size, -1);
                std::vector<uint64_t> old_hashes(size);
                old_slots.swap(slots);
                old_hashes.swap(hashes);
                for (size_t k = 0; k < old_slots.size(); ++k) {
                    if (old_slots[k] < 0) continue;
                    size_t j = static_cast<size_t>(old_hashes[k]) & (size - 1);
                    while (slots[j] >= 0) j = (j + 1) & (size - 1);
                    slots[j] = old_slots[k];
                    hashes[j] = old_hashes[k];
                }
            }
        }
        if (codes) seen_at[static_cast<size_t>(r)] = at;
    }
    std::vector<Py_ssize_t> order(first.size());
    std::iota(order.begin(), order.end(), Py_ssize_t(0));
    std::sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
        return t.compare(p + first[static_cast<size_t>(a)] * stride, p + first[static_cast<size_t>(b)] * stride) < 0;
    });
    rows.clear();
    rows.reserve(order.size());
    std::vector<int64_t> rank(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        rows.push_back(first[static_cast<size_t>(order[k])]);
        rank[static_cast<size_t>(order[k])] = static_cast<int64_t>(k);
    }
    if (codes)
        for (Py_ssize_t r = 0; r < n; ++r)
            codes[static_cast<size_t>(r) * code_stride] = rank[static_cast<size_t>(seen_at[static_cast<size_t>(r)])];
}

// ---------------------------------------------------------------- at transform

// Whether a text array's items rise strictly.
template <typename U> bool texts_rise(const FixedTexts<U> &t, const char *p, Py_ssize_t n, Py_ssize_t stride) {
    for (Py_ssize_t i = 1; i < n; ++i)
        if (t.compare(p + (i - 1) * stride, p + i * stride) >= 0) return false;
    return true;
}

// The codes of a text column whose categories are rising texts of its kind
// (any width), written by bisection; false when an unseen value must be
// reported (the plain way reports it). With `raise_unknown` false, an unseen
// value takes the first category's code, 0, and a false mask entry.
template <typename U>
bool encode_rising_texts(const py::array &values, const py::array &categories, Py_ssize_t col, bool raise_unknown,
                         const CodeWriter &out) {
    const Py_ssize_t n = values.shape(0), k = categories.shape(0);
    const char *v = static_cast<const char *>(values.data());
    const char *c = static_cast<const char *>(categories.data());
    const Py_ssize_t vs = values.strides(0), cs = categories.strides(0);
    const Py_ssize_t vw = values.itemsize() / static_cast<Py_ssize_t>(sizeof(U));
    const Py_ssize_t cw = categories.itemsize() / static_cast<Py_ssize_t>(sizeof(U));
    for (Py_ssize_t r = 0; r < n; ++r) {
        const char *x = v + r * vs;
        Py_ssize_t lo = 0, len = k;
        while (len > 0) {
            const Py_ssize_t half = len / 2;
            const bool below = FixedTexts<U>::compare(c + (lo + half) * cs, cw, x, vw) < 0;
            lo = below ? lo + half + 1 : lo;
            len = below ? len - half - 1 : half;
        }
        const bool found = lo < k && FixedTexts<U>::compare(c + lo * cs, cw, x, vw) == 0;
        if (!out.place(r, col, found ? lo : -1, raise_unknown)) return false;
    }
    return true;
}

}  // namespace quimbel
