// fenrix_libs.sklearn.quimbel -- the rows fit hands the base for an array
//
// fit (encoder.cpp) calls fit_input with an array of objects, numbers or numpy
// texts: each column's distinct values are found natively, in one pass over X,
// and the base fits on them alone. arrow_fit.cpp does the same for a frame of
// Arrow texts and shares the test of the settings.
#include "encoder.hpp"
#include "numbers.hpp"
#include "texts.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quimbel {

// ---------------------------------------------------------------- fit
//
// The base learns from an object column only the set of its distinct values
// (the first of equal values standing for them all), sorted with the missing
// ones last. It is therefore handed one row per distinct value of the widest
// column, each column listing its distinct values in order of first appearance
// and repeating its first value below them: the same categories as from X, at
// the cost of one native pass over X instead of a Python set per column. The
// plain X goes to the base whenever that equivalence is not evident (frames,
// other dtypes, given categories, infrequent-category grouping, mostly
// distinct values, or any error while scanning, which the base then raises).

// Whether the settings let the base learn from the distinct values alone.
bool reducible_settings(py::handle self) {
    return fx::text_is(self.attr("categories"), "auto") && py::getattr(self, "min_frequency", py::none()).is_none() &&
           py::getattr(self, "max_categories", py::none()).is_none();
}

namespace {

// X an array of objects or of numbers read natively, of one row and one column at
// least. The instance is asked first: its attributes may run host code, which may
// change X's dtype or shape, and nothing runs between the array's checks and its reading.
bool reducible(py::handle self, py::handle X) {
    if (!reducible_settings(self)) return false;
    if (!py::type::handle_of(X).is(handles().ndarray)) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2 || a.shape(0) < 1 || a.shape(1) < 1) return false;
    return a.dtype().kind() == 'O' || quimbel::number_kind(a.dtype()) != NumberKind::None ||
           quimbel::text_kind(a.dtype()) != quimbel::TextKind::None;
}

// The distinct values of one column as a dict keeps its keys: a value whose
// hash equals a kept one's and that is that object or == to it takes its
// position; no int object per position, no dict resized. The kept values are
// held: a comparison may run host code that replaces cells of X.
class DistinctObjects {
  public:
    DistinctObjects() { resize(6); }
    int64_t position(PyObject *v, std::vector<PyObject *> &firsts) {
        const Py_hash_t h = PyObject_Hash(v);
        if (h == -1) throw py::error_already_set();
        size_t i = index(h);
        for (;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.pos < 0) break;
            if (s.hash != h) continue;
            PyObject *kept = held_[static_cast<size_t>(s.pos)].ptr();
            if (kept == v) return s.pos;
            const int eq = PyObject_RichCompareBool(kept, v, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) return s.pos;
        }
        const int64_t pos = static_cast<int64_t>(held_.size());
        held_.push_back(py::reinterpret_borrow<py::object>(v));
        firsts.push_back(v);
        slots_[i] = Slot{h, pos};
        if (held_.size() * 2 > slots_.size()) resize(bits_ + 1);
        return pos;
    }
    size_t size() const { return held_.size(); }

  private:
    struct Slot {
        Py_hash_t hash;
        int64_t pos;  // -1: empty
    };
    // hashes of numbers are the numbers: spread them over the table
    size_t index(Py_hash_t h) const {
        return static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void resize(unsigned bits) {
        bits_ = bits;
        mask_ = (size_t(1) << bits) - 1;
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(mask_ + 1, Slot{0, -1});
        for (const Slot &s : old) {
            if (s.pos < 0) continue;
            size_t i = index(s.hash);
            while (slots_[i].pos >= 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::vector<py::object> held_;
    unsigned bits_ = 0;
    size_t mask_ = 0;
};

// The rows described above, or None when X has too many distinct values for
// the reduction to pay. With `positions` (n x m, row-major), each cell's value
// is also told by its position among its column's distinct values (`firsts`),
// and the reduction always pays: transform then reads no cell again. Out of
// line: inlined into fit_input, its loop runs a tenth slower (a fit of object
// texts, bench_ordinal_encoder).
__attribute__((noinline))
py::object distinct_rows(const py::array &X, int64_t *positions, std::vector<std::vector<PyObject *>> &firsts) {
    const Py_ssize_t n = X.shape(0), m = X.shape(1);
    const Py_ssize_t limit = positions ? n : n / 2 + 1;
    const char *base = static_cast<const char *>(X.data());
    const Py_ssize_t rs = X.strides(0), cs = X.strides(1);
    std::vector<DistinctObjects> seen(static_cast<size_t>(m));
    firsts.assign(static_cast<size_t>(m), {});  // held by `seen`, then by the rows returned
    std::vector<IdentityCache<int64_t>> cache(static_cast<size_t>(m), IdentityCache<int64_t>(1024));
    std::vector<int64_t> nan_at(static_cast<size_t>(m), -1);
    Py_ssize_t widest = 0;
    for (Py_ssize_t r = 0; r < n; ++r)
        for (Py_ssize_t j = 0; j < m; ++j) {
            PyObject *v = *reinterpret_cast<PyObject *const *>(base + r * rs + j * cs);
            if (!v) v = Py_None;
            int64_t at;
            if (const int64_t *hit = cache[j].find(v)) {
                at = *hit;
            } else {
                py::object hold = py::reinterpret_borrow<py::object>(v);
                // The base keeps one NaN of all NaN objects (each its own set member).
                const bool nan = PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v));
                if (nan && nan_at[j] >= 0) {
                    at = nan_at[j];
                } else {
                    at = seen[j].position(v, firsts[j]);
                    widest = std::max<Py_ssize_t>(widest, static_cast<Py_ssize_t>(seen[j].size()));
                    if (widest > limit) return py::none();
                    if (nan) nan_at[j] = at;
                }
                cache[j].put(v, at);
            }
            if (positions) positions[r * m + j] = at;
        }
    py::array out(py::dtype("O"), {widest, m});
    PyObject **p = static_cast<PyObject **>(out.mutable_data());
    for (Py_ssize_t r = 0; r < widest; ++r)
        for (Py_ssize_t j = 0; j < m; ++j) {
            const auto &f = firsts[j];
            PyObject *v = r < static_cast<Py_ssize_t>(f.size()) ? f[r] : f[0];
            Py_INCREF(v);
            Py_XSETREF(p[r * m + j], v);
        }
    return std::move(out);
}

// A number array is handed over the same way. Its distinct values are found
// natively (numbers.hpp), and with them each cell's position among its column's
// values, ascending: its code, once the base has sorted the same values into
// categories_ (checked before the codes are used). X itself goes to the base
// where numpy's choice among equal values depends on its sort, for an infinity
// (the base's error) and, outside fit_transform, for many distinct values,
// which the rows do not reduce.
py::object number_rows(const py::array &X, int64_t *positions, std::vector<Py_ssize_t> &counts) {
    const Py_ssize_t n = X.shape(0), m = X.shape(1);
    const NumberKind kind = quimbel::number_kind(X.dtype());
    if (kind == NumberKind::None) return py::none();
    return quimbel::with_number_type(kind, [&](auto t) -> py::object {
        using T = decltype(t);
        const char *base = static_cast<const char *>(X.data());
        std::vector<std::vector<T>> values(static_cast<size_t>(m));
        Py_ssize_t widest = 0;
        for (Py_ssize_t j = 0; j < m; ++j) {
            auto &v = values[static_cast<size_t>(j)];
            if (!quimbel::column_values<T>(base + j * X.strides(1), n, X.strides(0), positions ? positions + j : nullptr,
                                           static_cast<size_t>(m), positions != nullptr, v))
                return py::none();
            widest = std::max<Py_ssize_t>(widest, static_cast<Py_ssize_t>(v.size()));
        }
        py::array out(X.dtype(), {widest, m});  // C order: item (r, j) at r * m + j
        char *p = static_cast<char *>(out.mutable_data());
        const Py_ssize_t item = out.itemsize();
        for (Py_ssize_t j = 0; j < m; ++j) {
            const auto &v = values[static_cast<size_t>(j)];
            const Py_ssize_t k = static_cast<Py_ssize_t>(v.size());
            for (Py_ssize_t r = 0; r < widest; ++r) quimbel::write_at<T>(p, r * m + j, item, r < k ? v[r] : v[0]);
        }
        counts.clear();
        for (const auto &v : values) counts.push_back(static_cast<Py_ssize_t>(v.size()));
        return std::move(out);
    });
}

// A 'U' or 'S' array the same way: each column's distinct texts ascending, as
// numpy.unique gives them (texts.hpp), and each cell's position among them.
py::object text_rows(const py::array &X, int64_t *positions, std::vector<Py_ssize_t> &counts) {
    const Py_ssize_t n = X.shape(0), m = X.shape(1);
    const quimbel::TextKind kind = quimbel::text_kind(X.dtype());
    if (kind == quimbel::TextKind::None || X.itemsize() == 0) return py::none();
    const char *base = static_cast<const char *>(X.data());
    std::vector<std::vector<Py_ssize_t>> rows(static_cast<size_t>(m));
    Py_ssize_t widest = 0;
    quimbel::with_text_type(kind, X.itemsize(), [&](auto t) {
        for (Py_ssize_t j = 0; j < m; ++j) {
            auto &r = rows[static_cast<size_t>(j)];
            quimbel::column_texts(t, base + j * X.strides(1), n, X.strides(0), positions ? positions + j : nullptr,
                                  static_cast<size_t>(m), r);
            widest = std::max<Py_ssize_t>(widest, static_cast<Py_ssize_t>(r.size()));
        }
        return 0;
    });
    py::array out(X.dtype(), {widest, m});  // C order: item (r, j) at r * m + j
    char *p = static_cast<char *>(out.mutable_data());
    const size_t item = static_cast<size_t>(out.itemsize());
    for (Py_ssize_t j = 0; j < m; ++j) {
        const auto &r = rows[static_cast<size_t>(j)];
        const Py_ssize_t k = static_cast<Py_ssize_t>(r.size());
        for (Py_ssize_t i = 0; i < widest; ++i)
            std::memcpy(p + static_cast<size_t>(i * m + j) * item,
                        base + (i < k ? r[static_cast<size_t>(i)] : r[0]) * X.strides(0) + j * X.strides(1), item);
    }
    counts.clear();
    for (const auto &r : rows) counts.push_back(static_cast<Py_ssize_t>(r.size()));
    return std::move(out);
}

}  // namespace

// Whether categories_ holds, for each column, the first counts[j] values of
// column j of `rows`, with the same dtype, bit for bit.
bool rows_are_categories(py::handle categories, const py::array &rows, const std::vector<Py_ssize_t> &counts) {
    if (!PyList_CheckExact(categories.ptr())) return false;
    const py::tuple columns = fx::snapshot(categories);  // each column's categories held while compared
    if (static_cast<size_t>(columns.size()) != counts.size()) return false;
    const Py_ssize_t item = rows.itemsize();
    for (size_t j = 0; j < counts.size(); ++j) {
        py::handle c = PyTuple_GET_ITEM(columns.ptr(), static_cast<Py_ssize_t>(j));
        if (!py::type::handle_of(c).is(handles().ndarray)) return false;
        auto a = py::reinterpret_borrow<py::array>(c);
        if (a.ndim() != 1 || a.shape(0) != counts[j] || !a.dtype().equal(rows.dtype())) return false;
        const char *got = static_cast<const char *>(a.data());
        const char *want = static_cast<const char *>(rows.data()) + static_cast<Py_ssize_t>(j) * rows.strides(1);
        for (Py_ssize_t r = 0; r < counts[j]; ++r)
            if (std::memcmp(got + r * a.strides(0), want + r * rows.strides(0), static_cast<size_t>(item)) != 0)
                return false;
    }
    return true;
}

// What the base fits on; `positions` and `firsts` (object arrays) or `counts`
// (number arrays) are filled when asked for (non-null) and X reduces.
py::object fit_input(py::handle self, py::object X, py::object *positions,
                     std::vector<std::vector<PyObject *>> &firsts, std::vector<Py_ssize_t> &counts) {
    if (!reducible(self, X)) return X;
    try {
        auto a = py::reinterpret_borrow<py::array>(X);
        py::array_t<int64_t> at;
        if (positions) at = py::array_t<int64_t>({a.shape(0), a.shape(1)});
        int64_t *at_data = positions ? at.mutable_data() : nullptr;
        py::object rows = a.dtype().kind() == 'O'                                        ? distinct_rows(a, at_data, firsts)
                          : quimbel::text_kind(a.dtype()) != quimbel::TextKind::None ? text_rows(a, at_data, counts)
                                                                                      : number_rows(a, at_data, counts);
        if (!rows.is_none()) {
            if (positions) *positions = at;
            return rows;
        }
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        counts.clear();
    }
    return X;
}

}  // namespace quimbel
