// fenrix_libs.utils.moskin -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>
#include <fx/arrays.hpp>
#include <fx/forms.hpp>
#include <fx/unique_logged.hpp>
#include <fx/nulls.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace py = pybind11;

// array utilities
void register_globals(py::module_ &m);       // imports, constants, setValueOrDefault, QVX_raise_exception
void register_columns(py::module_ &m);   // column selection, permutation, reshaping
void register_membership(py::module_ &m);  // membership masks, value replacement
void register_unique(py::module_ &m);      // distinct values, float-to-text
void register_missing(py::module_ &m);     // missing-value indicators, constant columns
void register_numbers(py::module_ &m);     // number-string tests, numeric conversions
void register_compress(py::module_ &m);    // string compression, transform_row
void register_dataset(py::module_ &m);     // DatasetS
// column type inference and column statistics
void register_type_inference(py::module_ &m);  // numpy_whatis, numpy_get_categories, monotonic tests
void register_fcplus(py::module_ &m);    // FCplus, numpy_is_column_datetime

namespace moskin {

// The calls that go through a module attribute (a replaced function is called
// instead of the native path); declared in module.cpp.
inline fx::Rebindable rebind_isint{"isint"}, rebind_isfloat{"isfloat"},
    rebind_get_unique_values{"get_unique_values"}, rebind_compress_string{"compress_string"},
    rebind_missing_indicator{"numpy_compute_missing_indicator"}, rebind_whatis{"numpy_whatis"};

// Outside callables and types the module uses, fetched once in module.cpp
// before the topic files register (leaked, see fx::leak).
struct Handles {
    // modules whose attributes are read at call time
    py::handle numpy, time_module;
    py::handle ndarray, np_asarray, np_asanyarray, np_array, np_any, np_unique, np_argsort,
        np_concatenate, np_where, np_isin, np_empty, np_zeros, np_logical_and, np_logical_or,
        np_vectorize, np_nan, np_str, np_integer, np_bool, object_dtype;
    py::handle pd_isnull, pd_isna, pd_NA, pd_timestamp;
    py::handle time_time, bool_type, float_type, numbers_integral, datetime_date;
    py::handle two_to_64;  // the int 2**64
};
inline Handles &handles() { static Handles h; return h; }

// ---------------------------------------------------------------- column forms
// Every entry point reads what it is handed by the one rule of fx/forms.hpp, so
// a form gives the answer the same values give in the plain form. What is plain
// already comes back as the very object and takes the road it always took.

using fx::forms::nan_for_missing_in;
using fx::forms::plain_cells;
using fx::forms::plain_column;

// numpy's unique of a column read by plain_column (fx::ordered_unique), through
// the categorical tests' failure handler when `logged`.
inline py::object ordered_unique(const py::object &dfc, bool logged) {
    return fx::ordered_unique(handles().numpy.attr("unique"), dfc, logged);
}

// A missing value other than NaN (None, pd.NA, NaT), which reads as NaN. The
// native loops ask it of each cell they meet, so that the column pays no pass
// of its own to be read; the common cells (texts, numbers) answer at once.
inline bool stands_for_nan(PyObject *o) {
    if (o == Py_None) return true;
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) return false;
    return fx::forms::is_missing_other_than_nan(o);
}

// ---------------------------------------------------------------- array kinds

// An exact numpy array (not a subclass such as a masked array).
inline bool is_exact_ndarray(py::handle o) { return Py_TYPE(o.ptr()) == (PyTypeObject *) handles().ndarray.ptr(); }
// An exact one-dimensional numpy array of objects: the columns the native loops read.
inline bool is_object_column(py::handle o) {
    if (!is_exact_ndarray(o)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    return a.ndim() == 1 && a.dtype().kind() == 'O';
}
inline py::array new_bool_array(Py_ssize_t n) { return py::array(py::dtype("bool"), py::array::ShapeContainer{n}); }

// The exact built-in scalars (str, float, int, bool, None): their tests and
// comparisons run no host code, and they never change.
inline bool is_builtin_scalar(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
           o == Py_None;
}

// Two texts (str, or a str subclass) hold the same characters; the canonical
// form makes equal texts share their kind.
inline bool text_equal(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    if (n == 0) return true;
    int kind = PyUnicode_KIND(a);
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    // markers are short: the first character settles most comparisons
    if (PyUnicode_READ(kind, da, 0) != PyUnicode_READ(kind, db, 0)) return false;
    return n == 1 || std::memcmp(da, db, n * kind) == 0;
}

// The answers of a scan for the cells it has met, by object: an object column
// often holds the same objects many times (pandas' csv reader shares equal
// texts, None and NaN are shared), and the answer for an immutable built-in
// scalar depends on the object alone. Direct-mapped; a slot is overwritten by
// the next object that maps to it.
template <typename Value>
class CellMemo {
  public:
    struct Slot {
        PyObject *key = nullptr;
        Value value{};
    };
    Slot &slot(PyObject *c) {
        uintptr_t p = reinterpret_cast<uintptr_t>(c);
        return slots_[((p >> 4) ^ (p >> 12)) & (kSlots - 1)];
    }
    // After host code ran: objects may have been freed and their addresses reused.
    void clear() {
        for (auto &s : slots_) s.key = nullptr;
    }

  private:
    static constexpr size_t kSlots = 64;
    Slot slots_[kSlots];
};

// Visits the cells of an object column as visit(i, cell, type). The cells of
// a large column lie scattered over the heap and reading each one's type waits
// on memory: loading the types of a block of cells first, with no decision in
// between, lets those loads overlap (benchmarks/bench_membership.py).
// The cells are borrowed from the array. A visit that runs host code (a
// method of the cell or of a reference) holds its cell itself and returns
// true: that code may have replaced cells, so the rest of the block is read
// again from the array.
template <typename Visit>
void scan_cells(const fx::ObjectColumn &col, Visit &&visit) {
    constexpr Py_ssize_t kBlock = 64;
    PyObject *cells[kBlock];
    PyTypeObject *types[kBlock];
    auto load = [&](Py_ssize_t base, Py_ssize_t from, Py_ssize_t m) {
        for (Py_ssize_t j = from; j < m; ++j) cells[j] = col[base + j];
        for (Py_ssize_t j = from; j < m; ++j) types[j] = Py_TYPE(cells[j]);
    };
    for (Py_ssize_t base = 0; base < col.size(); base += kBlock) {
        const Py_ssize_t m = std::min(kBlock, col.size() - base);
        load(base, 0, m);
        // the next block's cells are fetched while this one is decided
        for (Py_ssize_t j = base + kBlock, e = std::min(base + 2 * kBlock, col.size()); j < e; ++j)
            __builtin_prefetch(col[j]);
        for (Py_ssize_t j = 0; j < m; ++j)
            if (visit(base + j, cells[j], types[j])) load(base, j + 1, m);
    }
}

// The lengths of a few texts, to dismiss most candidates before comparing:
// bit n of `bits` stands for a text of n characters.
struct TextLengths {
    uint64_t bits = 0;
    bool long_texts = false;  // one of 64 characters or more
    void add(Py_ssize_t n) {
        if (n < 64)
            bits |= uint64_t(1) << n;
        else
            long_texts = true;
    }
    void merge(const TextLengths &o) {
        bits |= o.bits;
        long_texts |= o.long_texts;
    }
    bool text_candidate(Py_ssize_t n) const { return n < 64 ? (bits >> n & 1) : long_texts; }
};

// `value in container`, the host's membership test (identity, then equality),
// answered natively when the container is a list or tuple of built-in scalars
// and the value is one too. Equal built-in scalars of different kinds (1, 1.0,
// True) still meet through the host's own comparison; a text only ever equals
// a text.
class Membership {
  public:
    explicit Membership(py::handle container) : container_(container) { build(); }
    bool contains(PyObject *v) const {
        if (fast_) {
            PyTypeObject *t = Py_TYPE(v);
            if (t == &PyUnicode_Type) {
                if (!lengths_.text_candidate(PyUnicode_GET_LENGTH(v))) return false;
                for (PyObject *s : texts_)
                    if (text_equal(s, v)) return true;
                return false;
            }
            if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || v == Py_None) {
                for (PyObject *o : others_) {
                    int r = PyObject_RichCompareBool(o, v, Py_EQ);
                    if (r < 0) throw py::error_already_set();
                    if (r) return true;
                }
                return false;
            }
        }
        return fx::contains(container_, v);
    }
    // Whether contains() runs no host code for built-in scalar values.
    bool fast() const { return fast_; }

  private:
    // A snapshot of the listed items, read by the native path; it holds its
    // items, so host code that changes the list cannot free them under us.
    void build() {
        fast_ = false;
        texts_.clear();
        others_.clear();
        lengths_ = TextLengths();
        PyObject *c = container_.ptr();
        if (!PyList_CheckExact(c) && !PyTuple_CheckExact(c)) return;
        items_ = py::reinterpret_steal<py::object>(PySequence_Tuple(c));
        if (!items_) throw py::error_already_set();
        for (py::handle item : py::reinterpret_borrow<py::tuple>(items_)) {
            PyObject *it = item.ptr();
            if (!is_builtin_scalar(it)) return;
            if (Py_TYPE(it) == &PyUnicode_Type) {
                texts_.push_back(it);
                lengths_.add(PyUnicode_GET_LENGTH(it));
            } else {
                others_.push_back(it);
            }
        }
        fast_ = true;
    }
    py::handle container_;
    py::object items_;
    bool fast_ = false;
    std::vector<PyObject *> texts_, others_;
    TextLengths lengths_;  // of the listed texts
};

// `value in s` for a host set s, answered natively for built-in scalar values.
// The host's set lookup compares the value's hash with each member's, then
// tests identity or equality. Among built-in scalars equal values have equal
// hashes, so comparing by value gives the same answer:
// - a text equals only a text with the same characters; numpy's text scalar
//   compares with a text as the two texts do, and never equals a number or
//   None (numpy answers False), so it is read as a text;
// - numbers (int, float, bool) compare with the host's own comparison, which
//   runs no host code for these types;
// - a set holding any other kind of member, or a value of another kind, takes
//   the host's own lookup.
class SetProbe {
  public:
    SetProbe() = default;
    explicit SetProbe(py::handle s) : set_(s) { build(); }
    bool contains(PyObject *v) const {
        if (fast_) {
            PyTypeObject *t = Py_TYPE(v);
            if (t == &PyUnicode_Type) return contains_text(v);
            if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) return contains_number(v);
            if (v == Py_None) return has_none_;
        }
        return contains_any(v);
    }
    // Whether the native paths below apply: every member a built-in scalar or a
    // text (they then run no host code).
    bool fast() const { return fast_; }
    // Whether a text of this length may be a member (false: certainly not).
    bool text_candidate(Py_ssize_t n) const { return lengths_.text_candidate(n); }
    const TextLengths &text_lengths() const { return lengths_; }
    bool may_hold_numbers() const { return !numbers_.empty(); }
    // `v in s` for an exact text v; most texts are dismissed by their length alone.
    bool contains_text(PyObject *v) const {
        if (lengths_.text_candidate(PyUnicode_GET_LENGTH(v)))
            for (PyObject *m : texts_)
                if (text_equal(m, v)) return true;
        return false;
    }
    // `v in s` for an exact int, float or bool v.
    bool contains_number(PyObject *v) const {
        for (PyObject *m : numbers_) {
            int r = PyObject_RichCompareBool(m, v, Py_EQ);  // the set's own test: identity, then ==
            if (r < 0) throw py::error_already_set();
            if (r) return true;
        }
        return false;
    }
    // The host's own lookup.
    bool contains_any(PyObject *v) const {
        return fx::contains(set_, v);  // unhashable values raise TypeError here
    }
    // Whether a null cell `c` can be left unprobed: a None or float NaN cell is
    // a member of a set of built-in scalars only as the very object held, and
    // the sets probed beside the null test hold no null value.
    bool skips_null(PyObject *c) const { return fast_ && is_builtin_scalar(c); }

  private:
    // A snapshot of the members, read by the native paths; it holds them (see
    // Membership::build).
    void build() {
        fast_ = has_none_ = false;
        texts_.clear();
        numbers_.clear();
        lengths_ = TextLengths();
        PyObject *o = set_.ptr();
        if (!o || (!PySet_CheckExact(o) && !PyFrozenSet_CheckExact(o))) return;
        if (PySet_GET_SIZE(o) > kMaxNative) return;
        members_ = py::reinterpret_steal<py::object>(PySequence_List(o));
        if (!members_) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members_.ptr()); ++i) {
            PyObject *m = PyList_GET_ITEM(members_.ptr(), i);  // safe: our own snapshot, no host code here
            PyTypeObject *t = Py_TYPE(m);
            if (t == &PyUnicode_Type || t == (PyTypeObject *) handles().np_str.ptr()) {
                texts_.push_back(m);
                lengths_.add(PyUnicode_GET_LENGTH(m));
            } else if (m == Py_None) {
                has_none_ = true;
            } else if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type) {
                numbers_.push_back(m);
            } else {
                return;
            }
        }
        fast_ = true;
    }
    static constexpr Py_ssize_t kMaxNative = 16;  // beyond this the hash table wins
    py::handle set_;
    py::object members_;
    bool fast_ = false, has_none_ = false;
    std::vector<PyObject *> texts_;  // str and numpy.str_
    TextLengths lengths_;            // of the member texts
    std::vector<PyObject *> numbers_;
};

// Functions of the module that other topic files call directly (same names,
// same arguments as in Python).
py::object numpy_flatten_column(py::object X, py::object remove_second_dim);
py::object numpy_remove_second_dim(py::object X);
py::object numpy_isin(py::object X, py::object values_reference_list, py::object debug);
py::object indicator_mask(py::object reference_set, py::object l);
py::object get_unique_values(py::object y, py::object exclusion_list, py::object return_index,
                             py::object return_inverse, py::object return_counts,
                             py::object fast_str_conversion_flag);
py::object numpy_column_float2str(py::object X, py::object fast_conversion_flag);
py::object isint(py::object value);
py::object isfloat(py::object value);
py::object compress_string(py::object s, py::object compress_type);

// The null mask of a one-dimensional object column, as pandas.isnull gives it.
py::array null_mask(const fx::ObjectColumn &col);
// pandas.isnull(l_X), natively for an object column.
py::object isnull(py::object l_X);

// How numpy_isin reads a reference list: whether it holds a null reference
// (matched by the null test), and the host set of the other references (empty
// handle when there are none).
struct ReferenceSplit {
    bool nulls = false;
    py::object members;
};
ReferenceSplit split_references(py::object values_reference_list);

}  // namespace moskin
