// fenrix_libs.sklearn.quimbel -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace py = pybind11;

void register_routines(py::module_ &m);  // per-column unseen scan and encoding
void register_encoder(py::module_ &m);   // FastOrdinalEncoder

namespace quimbel {

// Outside callables and types, fetched once in module.cpp before the topic
// files register (leaked, see fx::leak).
struct Handles {
    py::handle ndarray, np_unique, np_setdiff1d, np_isin, np_zeros, np_ones, np_broadcast_to, np_all, np_array,
        np_searchsorted, np_isnan, np_any, np_nan, np_dtype, object_dtype, float64_dtype;
    py::handle int_type, bool_type, builtins_sorted, builtins_super, numbers_real, numbers_integral;
};
inline Handles &handles() { static Handles h; return h; }

}  // namespace quimbel

// The column routines, which the encoder calls directly.
py::object original_encode_check_unknown(py::object values, py::object uniques, py::object return_mask);
py::object fast_encode(py::object values, py::object uniques, py::object encode,
                       py::object check_unknown, py::object table);

// The lookup table of one column: each category to its position, a category
// listed twice keeping its later position. An array's size is known: its table
// is made that size at once (a million numbers otherwise grow it twenty times).
inline py::dict category_table(py::handle categories) {
    PyObject *d = nullptr;
#if PY_VERSION_HEX < 0x030D0000
    if (py::type::handle_of(categories).is(quimbel::handles().ndarray)) {
        auto a = py::reinterpret_borrow<py::array>(categories);
        if (a.ndim() == 1) d = _PyDict_NewPresized(a.shape(0));
    }
#endif
    if (!d) d = PyDict_New();
    if (!d) throw py::error_already_set();
    py::dict table = py::reinterpret_steal<py::dict>(d);
    Py_ssize_t i = 0;
    for (py::handle c : categories) {
        py::object code = fx::steal(PyLong_FromSsize_t(i++));
        if (PyDict_SetItem(d, c.ptr(), code.ptr()) < 0) throw py::error_already_set();
    }
    return table;
}

// scikit-learn's is_scalar_nan: a real, non-integral number that is NaN.
inline bool is_scalar_nan(PyObject *o) {
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (o == Py_None || PyLong_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) return false;
    if (!fx::isinstance(o, quimbel::handles().numbers_real) || fx::isinstance(o, quimbel::handles().numbers_integral))
        return false;
    return std::isnan(fx::as_double(o));
}

// Cache from object identity to a lookup result. Category columns repeat a few
// objects (pandas' parser, like numpy's fancy indexing, reuses one object per
// distinct text), so most values are answered without hashing them. An open
// addressing table keyed by address, filled up to half its slots and never
// emptied: columns of few objects end up answered from it alone, and a column
// of all-distinct objects stops filling it and pays one short probe per value.
// A cache lives for one call and holds a reference to every key it keeps, so
// no key's address can be reused by another object while it answers, even when
// host code (a hash, a comparison) replaces cells of the column; keys are
// compared, never dereferenced.
// Measured by benchmarks/bench_ordinal_encoder.py.
template <typename V> class IdentityCache {
  public:
    explicit IdentityCache(size_t expected) {
        bits_ = 6;
        while (bits_ < kMaxBits && (size_t(1) << bits_) < 4 * expected) ++bits_;
        mask_ = (size_t(1) << bits_) - 1;
        room_ = (mask_ + 1) / 2;
        slots_.assign(mask_ + 1, Slot{nullptr, V{}});
    }
    const V *find(PyObject *key) {
        if (off_) return nullptr;
        for (size_t i = index(key);; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.key == key) {
                ++hits_;
                return &s.value;
            }
            if (!s.key) {
                // Once full, a cache that answers few of the values (one text
                // object per cell) is only probes: it stops being asked.
                if (!room_ && ++misses_ >= kTrial && hits_ < misses_) off_ = true;
                return nullptr;
            }
        }
    }
    void put(PyObject *key, V value) {
        if (!room_) return;
        for (size_t i = index(key);; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (s.key == key) return;
            if (!s.key) {
                s = Slot{key, value};
                held_.push_back(py::reinterpret_borrow<py::object>(key));
                --room_;
                return;
            }
        }
    }

  private:
    static constexpr unsigned kMaxBits = 17;
    static constexpr size_t kTrial = 4096;  // misses after filling up before the cache may give up
    struct Slot {
        PyObject *key;
        V value;
    };
    size_t index(PyObject *p) const {
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >>
                      (64 - bits_));
    }
    unsigned bits_;
    size_t mask_, room_;
    size_t hits_ = 0, misses_ = 0;
    bool off_ = false;
    std::vector<Slot> slots_;
    std::vector<py::object> held_;  // the keys, alive while the cache answers for them
};
