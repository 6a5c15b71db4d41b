// fenrix_libs.sklearn.quimbel -- number columns read natively, at fit and at transform
//
// The kinds read natively are booleans, integers of every width and float32 and
// float64, in the machine's byte order (a swapped array goes the plain way).
// Values are compared through keys whose unsigned order is the numbers' order.
#pragma once
#include "quimbel.hpp"

#include <fx/distinct.hpp>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace quimbel {

enum class NumberKind { None, Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

inline NumberKind number_kind(const py::dtype &dtype) {
    const char order = dtype.byteorder();
    if (order != '=' && order != '|' && order != (PY_BIG_ENDIAN ? '>' : '<')) return NumberKind::None;
    const Py_ssize_t size = dtype.itemsize();
    switch (dtype.kind()) {
        case 'b': return size == 1 ? NumberKind::Bool : NumberKind::None;
        case 'i':
            return size == 1 ? NumberKind::I8 : size == 2 ? NumberKind::I16 : size == 4 ? NumberKind::I32
                 : size == 8 ? NumberKind::I64 : NumberKind::None;
        case 'u':
            return size == 1 ? NumberKind::U8 : size == 2 ? NumberKind::U16 : size == 4 ? NumberKind::U32
                 : size == 8 ? NumberKind::U64 : NumberKind::None;
        case 'f': return size == 4 ? NumberKind::F32 : size == 8 ? NumberKind::F64 : NumberKind::None;
        default: return NumberKind::None;
    }
}

// f(T{}) with the C type of the kind (never None).
template <typename F> auto with_number_type(NumberKind kind, F &&f) {
    switch (kind) {
        case NumberKind::Bool: return f(bool{});
        case NumberKind::I8: return f(int8_t{});
        case NumberKind::I16: return f(int16_t{});
        case NumberKind::I32: return f(int32_t{});
        case NumberKind::I64: return f(int64_t{});
        case NumberKind::U8: return f(uint8_t{});
        case NumberKind::U16: return f(uint16_t{});
        case NumberKind::U32: return f(uint32_t{});
        case NumberKind::U64: return f(uint64_t{});
        case NumberKind::F32: return f(float{});
        case NumberKind::F64: return f(double{});
        case NumberKind::None: break;
    }
    throw std::invalid_argument("not a dtype read natively");  // callers check the kind first
}

// item i of a strided array; a boolean is any nonzero byte, as numpy reads it
template <typename T> T read_at(const char *p, Py_ssize_t i, Py_ssize_t stride) {
    if constexpr (std::is_same_v<T, bool>) {
        return p[i * stride] != 0;
    } else {
        T v;
        std::memcpy(&v, p + i * stride, sizeof v);
        return v;
    }
}

template <typename T> void write_at(char *p, Py_ssize_t i, Py_ssize_t stride, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        p[i * stride] = v ? 1 : 0;
    } else {
        std::memcpy(p + i * stride, &v, sizeof v);
    }
}

// ---------------------------------------------------------------- at fit
//
// The distinct values of one column, ascending with NaN last, as numpy.unique
// finds them, and each cell's position among them into codes[r * stride]; false
// where numpy's choice among equal values depends on its sort (0.0 and -0.0,
// NaNs of different bits), for an infinity (which the base refuses in its own
// words), and where there are many distinct values and `sort` is false.
template <typename T>
bool column_values(const char *p, Py_ssize_t n, Py_ssize_t stride, int64_t *codes, size_t code_stride, bool sort,
                   std::vector<T> &values) {
    std::vector<uint64_t> keys(static_cast<size_t>(n));
    [[maybe_unused]] bool nan = false, zero = false, minus_zero = false;
    [[maybe_unused]] T nan_value{};
    for (Py_ssize_t r = 0; r < n; ++r) {
        const T v = read_at<T>(p, r, stride);
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) {
                if (nan && std::memcmp(&v, &nan_value, sizeof v) != 0) return false;
                nan = true;
                nan_value = v;
                keys[static_cast<size_t>(r)] = UINT64_MAX;  // above every number's key
                continue;
            }
            if (std::isinf(v)) return false;
            if (v == 0) (std::signbit(v) ? minus_zero : zero) = true;
        }
        keys[static_cast<size_t>(r)] = fx::order_key(v);
    }
    if (zero && minus_zero) return false;
    std::vector<uint64_t> distinct;
    if (!fx::rank_keys(keys, codes, code_stride, distinct, sort)) return false;
    values.clear();
    values.reserve(distinct.size());
    for (uint64_t k : distinct) {
        if constexpr (std::is_floating_point_v<T>) {
            if (nan && k == UINT64_MAX) {
                values.push_back(nan_value);
                continue;
            }
        }
        values.push_back(fx::from_order_key<T>(k));
    }
    return true;
}

// ---------------------------------------------------------------- at transform
//
// A column whose dtype is its rising categories' own: each value's code is the
// position of the first category not below it, as searchsorted finds it, the
// value checked to be that category (NaN is one when the categories end in NaN).
// Values are looked up in a hash table of the categories' positions kept from
// the fit (`CategoryIndex`), which answers a position only where the category
// there equals the value; without one, they are searched by bisection.

class CodeWriter {
  public:
    CodeWriter(py::array &codes, py::array &mask)
        : code_base_(static_cast<char *>(codes.mutable_data())), mask_base_(static_cast<char *>(mask.mutable_data())),
          code_rs_(codes.strides(0)), code_cs_(codes.strides(1)), mask_rs_(mask.strides(0)),
          mask_cs_(mask.strides(1)) {}
    void code(Py_ssize_t r, Py_ssize_t c, int64_t v) const {
        std::memcpy(code_base_ + r * code_rs_ + c * code_cs_, &v, sizeof v);
    }
    void unseen(Py_ssize_t r, Py_ssize_t c) const {
        *reinterpret_cast<bool *>(mask_base_ + r * mask_rs_ + c * mask_cs_) = false;
    }
    // A cell's place among the categories, or (at < 0) an unseen value: false
    // when that must raise, code 0 and a cleared mask otherwise.
    bool place(Py_ssize_t r, Py_ssize_t c, int64_t at, bool raise_unknown) const {
        if (at >= 0) {
            code(r, c, at);
            return true;
        }
        if (raise_unknown) return false;
        code(r, c, 0);
        unseen(r, c);
        return true;
    }

  private:
    char *code_base_, *mask_base_;
    Py_ssize_t code_rs_, code_cs_, mask_rs_, mask_cs_;
};

// Whether a number array's items rise strictly, NaN allowed as the last one only.
template <typename T> bool rises(const char *p, Py_ssize_t n, Py_ssize_t stride) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        const T v = read_at<T>(p, i, stride);
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) {
                if (i != n - 1) return false;
                continue;
            }
        }
        if (i > 0 && !(read_at<T>(p, i - 1, stride) < v)) return false;
    }
    return true;
}

// The categories below a NaN at the end.
template <typename T> Py_ssize_t numbers_of(const char *p, Py_ssize_t k, Py_ssize_t stride) {
    if constexpr (std::is_floating_point_v<T>) {
        if (k > 0 && std::isnan(read_at<T>(p, k - 1, stride))) return k - 1;
    }
    return k;
}

// Open addressing over a power of two of int32 slots, each a position among the
// categories or -1, at most half of them used. It is kept as a numpy array (it
// pickles and copies with the instance) and read back as it is found: a slot
// that names no category below `numbers` is passed over.
template <typename T> class CategoryIndex {
  public:
    static constexpr Py_ssize_t kMinCategories = 16;  // fewer are bisected as fast

    // The index of rising categories, or None when there are too few or too many of them.
    static py::object build(const py::array &categories) {
        const char *p = static_cast<const char *>(categories.data());
        const Py_ssize_t stride = categories.strides(0);
        const Py_ssize_t numbers = numbers_of<T>(p, categories.shape(0), stride);
        if (numbers < kMinCategories || numbers >= INT32_MAX / 2) return py::none();
        size_t size = 64;
        while (size < 2 * static_cast<size_t>(numbers)) size *= 2;
        py::array_t<int32_t> slots(static_cast<py::ssize_t>(size));
        int32_t *out = slots.mutable_data();
        std::fill(out, out + size, -1);
        const CategoryIndex index(out, size, p, numbers, stride);
        for (Py_ssize_t i = 0; i < numbers; ++i) {
            size_t s = index.slot(read_at<T>(p, i, stride));
            while (out[s] >= 0) s = (s + 1) & index.mask_;
            out[s] = static_cast<int32_t>(i);
        }
        return std::move(slots);
    }

    CategoryIndex(const int32_t *slots, size_t size, const char *p, Py_ssize_t numbers, Py_ssize_t stride)
        : slots_(slots), mask_(size - 1), p_(p), numbers_(numbers), stride_(stride) {
        unsigned bits = 0;
        while ((size_t(1) << bits) < size) ++bits;
        shift_ = 64 - bits;
    }
    // the position of the category equal to v, or -1; `size` a power of two with a free slot
    Py_ssize_t find(T v) const {
        for (size_t s = slot(v), probes = 0; probes <= mask_; s = (s + 1) & mask_, ++probes) {
            const int32_t at = slots_[s];
            if (at < 0) return -1;
            if (at < numbers_ && read_at<T>(p_, at, stride_) == v) return at;
        }
        return -1;
    }

  private:
    size_t slot(T v) const {
        if constexpr (std::is_floating_point_v<T>) {
            if (v == 0) v = 0;  // -0.0 finds 0.0
        }
        return shift_ == 64 ? 0 : static_cast<size_t>((fx::order_key(v) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    const int32_t *slots_;
    size_t mask_;
    const char *p_;
    Py_ssize_t numbers_, stride_;
    unsigned shift_;
};

// The codes of a column written, or false when the plain way must answer: an
// unseen value when unseen values raise (the plain way reports them). With
// `raise_unknown` false, an unseen value takes the first category's code, 0,
// and a false mask entry, as the plain way gives it. `slots` (`size` of them)
// is the column's kept CategoryIndex, or null.
template <typename T>
bool encode_rising(const py::array &values, const py::array &categories, const int32_t *slots, size_t size,
                   Py_ssize_t col, bool raise_unknown, const CodeWriter &out) {
    const Py_ssize_t n = values.shape(0);
    const char *v = static_cast<const char *>(values.data());
    const char *c = static_cast<const char *>(categories.data());
    const Py_ssize_t vs = values.strides(0), cs = categories.strides(0);
    const Py_ssize_t numbers = numbers_of<T>(c, categories.shape(0), cs);
    [[maybe_unused]] const bool nan_known = numbers < categories.shape(0);
    auto search = [&](T x) -> Py_ssize_t {  // first category not below x, if it is x
        Py_ssize_t lo = 0, len = numbers;
        while (len > 0) {
            const Py_ssize_t half = len / 2;
            const bool below = read_at<T>(c, lo + half, cs) < x;
            lo = below ? lo + half + 1 : lo;
            len = below ? len - half - 1 : half;
        }
        return lo < numbers && read_at<T>(c, lo, cs) == x ? lo : -1;
    };
    const CategoryIndex<T> index(slots, size ? size : 1, c, numbers, cs);
    for (Py_ssize_t r = 0; r < n; ++r) {
        const T x = read_at<T>(v, r, vs);
        Py_ssize_t at;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(x))
                at = nan_known ? numbers : -1;
            else
                at = slots ? index.find(x) : search(x);
        } else {
            at = slots ? index.find(x) : search(x);
        }
        if (!out.place(r, col, at, raise_unknown)) return false;
    }
    return true;
}

}  // namespace quimbel
