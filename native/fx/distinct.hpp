// fx/distinct.hpp -- the distinct values of a column, in numpy.unique's order
//
// numpy.unique on an object array sorts every row with the host's `<`, one
// Python comparison per step: about a second for a million texts. A column of
// exact texts gives the same result from a hash pass over the rows and a sort
// of the distinct texts alone (code-point order, as the host's `<` on texts).
// Typed numbers are ranked by keys whose unsigned order is theirs (`rank_keys`).
#pragma once
#include "runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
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
// 16 code points of a one-byte text from `offset` on, as two big-endian words,
// zero padded: comparing the words orders the texts as far as those code points
// go. A text that ends within them (`tail` = its remaining length, at most 16)
// comes before every longer text with the same padded words: the longer one's
// code points past the shorter's end are zeros there, so the shorter is its
// prefix. Texts longer than the block tie on `tail` = 17 and are told apart by
// their next block.
struct TextKey {
    uint64_t hi, lo;
    uint32_t pos, tail;
};
inline uint64_t big_endian_word(const unsigned char *p, size_t n) {
    uint64_t w = 0;
    for (size_t i = 0; i < 8; ++i) w = (w << 8) | (i < n ? p[i] : 0);
    return w;
}
inline void load_key(TextKey &k, PyObject *o, size_t offset) {
    const auto *p = PyUnicode_1BYTE_DATA(o);
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(o));
    const size_t rest = n > offset ? n - offset : 0;
    k.hi = big_endian_word(p + offset, rest);
    k.lo = rest > 8 ? big_endian_word(p + offset + 8, rest - 8) : 0;
    k.tail = static_cast<uint32_t>(rest > 16 ? 17 : rest);
}
inline bool key_less(const TextKey &a, const TextKey &b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.tail < b.tail;
}

// Sorts the texts (and their counts alike) in code-point order. Comparing two
// text objects scattered in memory costs two cache misses; one-byte texts are
// instead sorted by 16-code-point blocks held in the sort's own array, block
// after block (the texts that tie on one block are sorted by the next), so
// each text is read once per block however many comparisons it takes part in.
inline void sort_texts(std::vector<PyObject *> &texts, std::vector<int64_t> &counts) {
    const size_t n = texts.size();
    std::vector<size_t> order(n);
    bool one_byte = n < UINT32_MAX;
    for (PyObject *t : texts) one_byte = one_byte && PyUnicode_KIND(t) == PyUnicode_1BYTE_KIND;
    if (one_byte) {
        std::vector<TextKey> keys(n);
        for (size_t k = 0; k < n; ++k) {
            keys[k].pos = static_cast<uint32_t>(k);
            load_key(keys[k], texts[k], 0);
        }
        struct Range {
            size_t begin, end, offset;
        };
        std::vector<Range> todo{{0, n, 0}};
        while (!todo.empty()) {
            Range r = todo.back();
            todo.pop_back();
            if (r.offset > 0)
                for (size_t k = r.begin; k < r.end; ++k) {
                    if (k + 8 < r.end) __builtin_prefetch(texts[keys[k + 8].pos]);
                    load_key(keys[k], texts[keys[k].pos], r.offset);
                }
            std::sort(keys.begin() + r.begin, keys.begin() + r.end,
                      [](const TextKey &a, const TextKey &b) { return key_less(a, b); });
            for (size_t a = r.begin; a < r.end;) {
                size_t b = a + 1;
                while (b < r.end && keys[b].hi == keys[a].hi && keys[b].lo == keys[a].lo && keys[b].tail == keys[a].tail)
                    ++b;
                if (b - a > 1 && keys[a].tail == 17) todo.push_back({a, b, r.offset + 16});
                a = b;
            }
        }
        for (size_t k = 0; k < n; ++k) order[k] = keys[k].pos;
    } else {
        for (size_t k = 0; k < n; ++k) order[k] = k;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return text_less(texts[a], texts[b]); });
    }
    std::vector<PyObject *> sorted_texts(n);
    std::vector<int64_t> sorted_counts(n);
    for (size_t k = 0; k < n; ++k) {
        sorted_texts[k] = texts[order[k]];
        sorted_counts[k] = counts[order[k]];
    }
    texts.swap(sorted_texts);
    counts.swap(sorted_counts);
}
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
    // sized for up to 65,536 distinct texts at once: growing the table rehashes it
    detail::TextTable seen(static_cast<size_t>(std::min<Py_ssize_t>(n, Py_ssize_t(1) << 16)));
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
    detail::sort_texts(distinct, counts);
    return true;
}

}  // namespace fx

namespace FX_HIDDEN fx {

namespace detail {
// Sorts (key, position) pairs by key, stably: LSD radix sort with 11-bit digits,
// skipping the digits every key shares (a narrow range takes two passes or three).
inline void radix_sort(std::vector<uint64_t> &keys, std::vector<uint32_t> &pos) {
    constexpr unsigned kBits = 11;
    constexpr size_t kBuckets = size_t(1) << kBits;
    constexpr unsigned kDigits = (64 + kBits - 1) / kBits;
    const size_t n = keys.size();
    if (n < 2) return;
    uint64_t any = 0, all = ~uint64_t(0);
    for (uint64_t k : keys) {
        any |= k;
        all &= k;
    }
    const uint64_t varying = any ^ all;
    std::vector<size_t> counts(kDigits * kBuckets, 0);
    for (uint64_t k : keys)
        for (unsigned d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((k >> (d * kBits)) & (kBuckets - 1))];
    std::vector<uint64_t> keys_out(n);
    std::vector<uint32_t> pos_out(n);
    for (unsigned d = 0; d < kDigits; ++d) {
        const unsigned shift = d * kBits;
        if (((varying >> shift) & (kBuckets - 1)) == 0) continue;
        size_t *next = &counts[d * kBuckets], sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const size_t c = next[b];
            next[b] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t at = next[(keys[i] >> shift) & (kBuckets - 1)]++;
            keys_out[at] = keys[i];
            pos_out[at] = pos[i];
        }
        keys.swap(keys_out);
        pos.swap(pos_out);
    }
}
}  // namespace detail

// A key whose unsigned order is the order of the numbers (NaN aside): integers
// offset by their sign bit, floats by their bits with the sign folded in.
template <typename T> uint64_t order_key(T v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? 1 : 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
        constexpr Bits sign = Bits(1) << (sizeof(T) * 8 - 1);
        Bits b;
        std::memcpy(&b, &v, sizeof b);
        return (b & sign) ? Bits(~b) : Bits(b | sign);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(v)) ^ (uint64_t(1) << 63);
    } else {
        return static_cast<uint64_t>(v);
    }
}

template <typename T> T from_order_key(uint64_t k) {
    if constexpr (std::is_same_v<T, bool>) {
        return k != 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
        constexpr Bits sign = Bits(1) << (sizeof(T) * 8 - 1);
        Bits b = static_cast<Bits>(k);
        b = (b & sign) ? Bits(b & ~sign) : Bits(~b);
        T v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<int64_t>(k ^ (uint64_t(1) << 63)));
    } else {
        return static_cast<T>(k);
    }
}

// The distinct values among `keys` (one per item; unsigned numbers whose order
// is the items'), ascending, into `distinct`, and the position of each item's
// key among them into codes[i * stride] (none with `codes` null). Keys over a narrow range are marked in
// a table indexed by the key; up to 65,536 distinct keys over a wide range are
// hashed, then sorted alone; any others are sorted with their items, which
// `sort` false refuses (false, nothing written to `distinct`).
inline bool rank_keys(const std::vector<uint64_t> &keys, int64_t *codes, size_t stride,
                      std::vector<uint64_t> &distinct, bool sort = true) {
    distinct.clear();
    const size_t n = keys.size();
    if (n == 0) return true;
    if (n >= UINT32_MAX) return false;
    const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
    const uint64_t low = *lo, range = *hi - *lo;
    if (range < 2 * uint64_t(n) + 1024) {
        // code + 1 of each key present, 0 for absent ones
        std::vector<uint32_t> rank(static_cast<size_t>(range) + 1, 0);
        for (uint64_t k : keys) rank[static_cast<size_t>(k - low)] = 1;
        for (size_t v = 0; v < rank.size(); ++v)
            if (rank[v]) {
                distinct.push_back(low + v);
                rank[v] = static_cast<uint32_t>(distinct.size());
            }
        if (codes)
            for (size_t i = 0; i < n; ++i) codes[i * stride] = rank[static_cast<size_t>(keys[i] - low)] - 1;
        return true;
    }
    constexpr size_t kHashed = size_t(1) << 16;
    {
        unsigned bits = 6;  // at most half the slots used
        while ((size_t(1) << bits) < 2 * std::min(n, kHashed)) ++bits;
        std::vector<uint32_t> slots(size_t(1) << bits, 0);  // position in `distinct` + 1
        std::vector<uint32_t> first(n);                          // the position, in order of appearance
        bool hashed = true;
        for (size_t i = 0; i < n && hashed; ++i) {
            const uint64_t k = keys[i];
            size_t s = static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - bits));
            while (slots[s] && distinct[slots[s] - 1] != k) s = (s + 1) & (slots.size() - 1);
            if (!slots[s]) {
                if (distinct.size() == kHashed) {
                    hashed = false;
                    break;
                }
                distinct.push_back(k);
                slots[s] = static_cast<uint32_t>(distinct.size());
            }
            first[i] = slots[s] - 1;
        }
        if (hashed) {
            std::vector<uint32_t> order(distinct.size());  // each sorted key's place of first appearance
            for (size_t d = 0; d < order.size(); ++d) order[d] = static_cast<uint32_t>(d);
            detail::radix_sort(distinct, order);
            std::vector<uint32_t> rank(order.size());
            for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<uint32_t>(r);
            if (codes)
                for (size_t i = 0; i < n; ++i) codes[i * stride] = rank[first[i]];
            return true;
        }
        distinct.clear();
    }
    if (!sort) return false;
    std::vector<uint64_t> sorted(keys);
    std::vector<uint32_t> pos(n);
    for (size_t i = 0; i < n; ++i) pos[i] = static_cast<uint32_t>(i);
    detail::radix_sort(sorted, pos);
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || sorted[i] != sorted[i - 1]) distinct.push_back(sorted[i]);
        if (codes) codes[static_cast<size_t>(pos[i]) * stride] = static_cast<int64_t>(distinct.size()) - 1;
    }
    return true;
}

}  // namespace fx

namespace FX_HIDDEN fx {

namespace detail {
// A host number as the distinct-value pass keeps it: an exact int within
// int64 or an exact float.
struct Number {
    bool is_int;
    int64_t i;
    double d;
    bool same(const Number &o) const { return is_int == o.is_int && (is_int ? i == o.i : bits(d) == bits(o.d)); }
    static uint64_t bits(double x) {
        uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    }
    uint64_t hash() const {
        uint64_t k = (is_int ? static_cast<uint64_t>(i) : bits(d)) ^ (is_int ? 0x9E3779B97F4A7C15ull : 0);
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return k;
    }
};
// a < b with the host's exact comparison of an int and a float (no NaN here)
inline bool int_less_float(int64_t i, double d) {
    if (d >= 9223372036854775808.0) return true;
    if (d < -9223372036854775808.0) return false;
    double f = std::floor(d);
    int64_t fi = static_cast<int64_t>(f);
    return i < fi || (i == fi && d > f);
}
inline bool float_less_int(double d, int64_t i) {
    if (d >= 9223372036854775808.0) return false;
    if (d < -9223372036854775808.0) return true;
    return static_cast<int64_t>(std::floor(d)) < i;
}
inline bool number_less(const Number &a, const Number &b) {
    if (a.is_int && b.is_int) return a.i < b.i;
    if (!a.is_int && !b.is_int) return a.d < b.d;
    return a.is_int ? int_less_float(a.i, b.d) : float_less_int(a.d, b.i);
}
// The number an item holds, or false when it is no exact int within int64
// nor an exact float other than NaN.
inline bool as_number(PyObject *o, Number &out) {
    if (PyFloat_CheckExact(o)) {
        out.is_int = false;
        out.d = PyFloat_AS_DOUBLE(o);
        out.i = 0;
        return !std::isnan(out.d);
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out.is_int = true;
        out.i = v;
        out.d = 0;
        return true;
    }
    return false;
}
}  // namespace detail

namespace detail {
// A key whose unsigned order is the numeric order among numbers of one kind.
inline uint64_t sort_key(const Number &v) { return v.is_int ? order_key(v.i) : order_key(v.d); }
inline Number from_sort_key(uint64_t k, bool is_int) {
    Number v{is_int, 0, 0};
    if (is_int)
        v.i = from_order_key<int64_t>(k);
    else
        v.d = from_order_key<double>(k);
    return v;
}
}  // namespace detail

// As distinct_texts, for a column of host numbers: exact ints within int64 and
// exact floats other than NaN. Answers false, both vectors left empty, at any
// other item, and when two distinct items are equal numbers (1 and 1.0, 0.0
// and -0.0): numpy.unique keeps whichever its sort puts first, so the caller
// asks numpy itself. Sorted ascending, as numpy.unique sorts them.
//
// Few distinct values are counted in a small hash table; past a cache-sized
// count the rows are sorted instead (a table of a million random numbers is a
// cache miss per row).
template <typename Item>
bool distinct_numbers(Py_ssize_t n, Item &&item, std::vector<PyObject *> &distinct,
                      std::vector<int64_t> &counts) {
    using detail::as_number;
    using detail::Number;
    using detail::number_less;
    distinct.clear();
    counts.clear();
    constexpr uint32_t kEmpty = UINT32_MAX;
    constexpr size_t kTableLimit = size_t(1) << 16;  // distinct values counted by hashing
    if (n >= static_cast<Py_ssize_t>(kEmpty)) return false;
    auto fail = [&] {
        distinct.clear();
        counts.clear();
        return false;
    };
    std::vector<Number> values;  // the distinct values while hashing; every row's past the limit
    bool any_int = false, any_float = false;
    {
        std::vector<uint32_t> slots(4 * kTableLimit, kEmpty);  // positions in `values`
        const size_t mask = slots.size() - 1;
        bool hashed = true;
        for (Py_ssize_t r = 0; r < n && hashed; ++r) {
            PyObject *o = item(r);
            Number v;
            if (!as_number(o, v)) return fail();
            (v.is_int ? any_int : any_float) = true;
            size_t i = static_cast<size_t>(v.hash()) & mask;
            while (slots[i] != kEmpty && !values[slots[i]].same(v)) i = (i + 1) & mask;
            if (slots[i] != kEmpty) {
                ++counts[slots[i]];
                continue;
            }
            if (values.size() == kTableLimit) {
                hashed = false;
                break;
            }
            slots[i] = static_cast<uint32_t>(values.size());
            values.push_back(v);
            distinct.push_back(o);
            counts.push_back(1);
        }
        if (!hashed) {
            values.clear();
            distinct.clear();
            counts.clear();
        }
    }
    if (distinct.empty() && n > 0) {
        // sort every row; equal numbers of one kind end up side by side
        struct Row {
            Number v;
            uint32_t pos;
        };
        std::vector<Row> rows(static_cast<size_t>(n));
        for (Py_ssize_t r = 0; r < n; ++r) {
            if (!as_number(item(r), rows[r].v)) return fail();
            (rows[r].v.is_int ? any_int : any_float) = true;
            rows[r].pos = static_cast<uint32_t>(r);
        }
        if (any_int && any_float) {
            std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
                if (number_less(a.v, b.v)) return true;
                if (number_less(b.v, a.v)) return false;
                return a.v.is_int < b.v.is_int;  // equal numbers: kinds apart (then refused)
            });
        } else {
            // one kind: the key alone orders the rows and restores their number
            std::vector<uint64_t> keys(rows.size());
            std::vector<uint32_t> pos(rows.size());
            for (size_t r = 0; r < rows.size(); ++r) {
                keys[r] = detail::sort_key(rows[r].v);
                pos[r] = rows[r].pos;
            }
            detail::radix_sort(keys, pos);  // stable: equal keys keep their rows' order
            for (size_t r = 0; r < keys.size(); ++r) rows[r] = Row{detail::from_sort_key(keys[r], any_int), pos[r]};
        }
        for (size_t r = 0; r < rows.size(); ++r) {
            if (r > 0 && rows[r].v.same(rows[r - 1].v)) {
                ++counts.back();
                continue;
            }
            values.push_back(rows[r].v);
            distinct.push_back(item(rows[r].pos));
            counts.push_back(1);
        }
    } else {
        std::vector<size_t> order(values.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return number_less(values[a], values[b]); });
        std::vector<Number> sorted_values(order.size());
        std::vector<PyObject *> sorted_items(order.size());
        std::vector<int64_t> sorted_counts(order.size());
        for (size_t k = 0; k < order.size(); ++k) {
            sorted_values[k] = values[order[k]];
            sorted_items[k] = distinct[order[k]];
            sorted_counts[k] = counts[order[k]];
        }
        values.swap(sorted_values);
        distinct.swap(sorted_items);
        counts.swap(sorted_counts);
    }
    for (size_t k = 1; k < values.size(); ++k)
        if (!number_less(values[k - 1], values[k])) return fail();  // equal numbers
    return true;
}

}  // namespace fx
