// fenrix_libs.sklearn.quimbel -- FastOrdinalEncoder
//
// scikit-learn's OrdinalEncoder whose column encoding reads a table built once
// per column at fit, instead of building one on every transform. The base's own
// transform calls _transform below and turns its codes and mask into the output.
#include "arrow_texts.hpp"
#include "numbers.hpp"
#include "texts.hpp"

#include <fx/forms.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

using quimbel::handles;
using quimbel::NumberKind;

constexpr const char *kDoc = R"(Ordinal encoder with per-column lookup tables.

Encodes categorical features as an integer array, as scikit-learn's
OrdinalEncoder does. At fit, a table from category to code is built for
every column; transform encodes columns of the object dtype through these
tables and every other column through sorted search.

Parameters
----------
categories : 'auto' or a list of array-like, default='auto'
    Categories per feature, as for OrdinalEncoder.
dtype : number type, default=np.float64
    Desired dtype of output.
handle_unknown : {'error', 'use_encoded_value'}, default='error'
    With 'error', a category unseen at fit raises at transform; with
    'use_encoded_value', unseen categories are encoded as NaN.

Attributes
----------
categories_ : list of arrays
    The categories of each feature determined during fitting.
ordinalEncodingTables_ : dict
    Column number to that column's table, from category to code.
)";

constexpr const char *kFeatureCount =
    "The number of features in X is different to the number of features of the fitted data. "
    "The fitted data had {} features and the X has {} features.";
constexpr const char *kUnknownCategories =
    "Found unknown categories {0} in column {1} during transform";

py::object format(const char *pattern, py::handle a, py::handle b) {
    return py::str(pattern).attr("format")(a, b);
}

// compared only when a text, by its characters: no argument makes the constructor
// raise (an array would raise numpy's ambiguous truth), and no host code runs;
// scikit-learn's validation refuses bad values in fit
bool is_error(py::handle handle_unknown) { return fx::text_is(handle_unknown, "error"); }

void init(py::object self, py::object categories, py::object dtype, py::object handle_unknown) {
    self.attr("categories") = categories;
    self.attr("dtype") = dtype;
    self.attr("handle_unknown") = handle_unknown;
    // The base's fit and transform read these, which are not parameters here:
    // unseen categories become NaN, a code no category can take, and missing
    // values keep NaN; infrequent categories are never grouped.
    self.attr("unknown_value") = is_error(handle_unknown) ? py::none() : py::reinterpret_borrow<py::object>(handles().np_nan);
    self.attr("encoded_missing_value") = handles().np_nan;
    self.attr("min_frequency") = py::none();
    self.attr("max_categories") = py::none();
}

// ---------------------------------------------------------------- the forms of X
//
// X is read by the package's rule for column forms (fx::forms): a frame's
// nullable and pyarrow columns as numpy columns with NaN for a missing value,
// and in an object array pd.NA and NaT as NaN, which scikit-learn can neither
// sort beside texts nor count as missing. None stays what scikit-learn makes
// it, a category of its own, and numpy's 'U' and 'S' arrays are scikit-learn's
// own forms (categories of their dtype). A plain X is X itself.

// pd.NA, NaT and the other missing values that are neither NaN nor None
bool reads_as_nan(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    // the cells of a plain column, answered without asking pandas
    if (o == Py_None || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type)
        return false;
    return fx::forms::is_missing_other_than_nan(o);
}

// An object array with pd.NA and NaT read as NaN (None kept); anything else as it is.
py::object object_input(py::handle X) { return fx::forms::nan_where(X, reads_as_nan); }

// A frame read by the rule. An object array is read where its cells are met:
// fit reads the distinct values it hands the base, transform's native pass takes
// pd.NA and NaT for NaN, and the plain ways read the array or column they get,
// so the common road pays no pass of its own. A frame of Arrow texts alone is
// kept as it is, its columns' arrays in `arrow`: fit and transform read their
// Arrow memory, and read the frame by the rule (quimbel::plain_frame) only where
// they cannot.
py::object encoder_input(py::handle X, py::object &arrow);

// Any NaN, and the missing values read as NaN.
bool nan_like(PyObject *v) { return is_scalar_nan(v) || reads_as_nan(v); }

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

// X an array of objects or of numbers read natively, of one row and one column at
// least. The instance is asked first: its attributes may run host code, which may
// change X's dtype or shape, and nothing runs between the array's checks and its reading.
// Whether the settings let the base learn from the distinct values alone.
bool reducible_settings(py::handle self) {
    return fx::text_is(self.attr("categories"), "auto") && py::getattr(self, "min_frequency", py::none()).is_none() &&
           py::getattr(self, "max_categories", py::none()).is_none();
}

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
// and the reduction always pays: transform then reads no cell again.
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

// ---------------------------------------------------------------- what transform keeps of the fit
//
// What a transform needs that depends only on the fitted categories and tables
// (the set of an object column's categories, its NaN key, whether a number
// column's categories rise and their positions by value) is built once per fit and kept in the instance's
// __dict__ as plain containers: it pickles, deep-copies and travels to process
// pools with the instance, and concurrent transforms only read it. It names the
// categories_ list, the tables and each column's categories and table it was
// built from; a transform that finds one of them replaced, or a table of
// another size, builds it again and keeps the new one. A call then reads only
// its own rows.
//
// One tuple per column: (categories, table, len(table), set of the categories or
// None when the table's keys are that set, a NaN among the categories, the
// table's first NaN key or None, numbers in strictly rising order, and then
// their CategoryIndex or None).

constexpr const char *kLookups = "_fitted_lookups_";

struct ColumnLookup {
    PyObject *categories = nullptr, *table = nullptr;  // borrowed from the kept tuple
    PyObject *known = nullptr;                         // nullptr: the table's keys
    PyObject *nan_key = nullptr;
    Py_ssize_t size = -1;
    bool nan_known = false, rising = false;
    const int32_t *index = nullptr;  // the slots of the categories' CategoryIndex
    size_t index_size = 0;
};

// A one-dimensional array of numbers read natively, or None.
py::object number_array(py::handle values) {
    if (!py::type::handle_of(values).is(handles().ndarray)) return py::none();
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1 || quimbel::number_kind(a.dtype()) == NumberKind::None) return py::none();
    return std::move(a);
}

// (whether the categories are numbers in rising order, their CategoryIndex or None)
std::pair<bool, py::object> number_order(py::handle categories) {
    if (py::type::handle_of(categories).is(handles().ndarray)) {
        auto a = py::reinterpret_borrow<py::array>(categories);
        const quimbel::TextKind kind = quimbel::text_kind(a.dtype());
        if (kind != quimbel::TextKind::None && a.ndim() == 1 && a.itemsize() > 0) {
            const bool rising = quimbel::with_text_type(kind, a.itemsize(), [&](auto t) {
                return quimbel::texts_rise(t, static_cast<const char *>(a.data()), a.shape(0), a.strides(0));
            });
            return {rising, py::none()};
        }
    }
    py::object numbers = number_array(categories);
    if (numbers.is_none()) return {false, py::none()};
    auto a = py::reinterpret_borrow<py::array>(numbers);
    const char *p = static_cast<const char *>(a.data());
    return quimbel::with_number_type(quimbel::number_kind(a.dtype()), [&](auto t) -> std::pair<bool, py::object> {
        using T = decltype(t);
        if (!quimbel::rises<T>(p, a.shape(0), a.strides(0))) return {false, py::none()};
        return {true, quimbel::CategoryIndex<T>::build(a)};
    });
}

// The slots of a kept CategoryIndex as it is found in the instance's __dict__,
// or false when it is not one: int32 slots, a power of two of them, in order.
bool index_slots(PyObject *index, const int32_t *&slots, size_t &size) {
    slots = nullptr;
    size = 0;
    if (index == Py_None) return true;
    if (!py::type::handle_of(index).is(handles().ndarray)) return false;
    auto a = py::reinterpret_borrow<py::array>(index);
    if (a.ndim() != 1 || a.shape(0) < 2 || (a.shape(0) & (a.shape(0) - 1)) || !a.dtype().equal(py::dtype::of<int32_t>()) ||
        a.strides(0) != static_cast<Py_ssize_t>(sizeof(int32_t)))
        return false;
    slots = static_cast<const int32_t *>(a.data());
    size = static_cast<size_t>(a.shape(0));
    return true;
}

// Whether an array of numbers holds no NaN: its table then has no NaN key,
// and its numpy scalars need no NaN test.
bool numbers_without_nan(py::handle categories) {
    py::object numbers = number_array(categories);
    if (numbers.is_none()) return false;
    auto a = py::reinterpret_borrow<py::array>(numbers);
    const char *p = static_cast<const char *>(a.data());
    return quimbel::with_number_type(quimbel::number_kind(a.dtype()), [&](auto t) {
        using T = decltype(t);
        if constexpr (std::is_floating_point_v<T>) {
            for (Py_ssize_t i = 0; i < a.shape(0); ++i)
                if (std::isnan(quimbel::read_at<T>(p, i, a.strides(0)))) return false;
        }
        return true;
    });
}

// The table's first NaN key, or None. Keys of the kinds whose NaN test runs no
// host code (exact texts, ints, floats, None) are read in place; any other key
// sends the search to a snapshot of the keys.
py::object first_nan_key(py::handle table) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
        if (PyUnicode_CheckExact(key) || PyLong_CheckExact(key) || PyBool_Check(key) || key == Py_None) continue;
        if (PyFloat_CheckExact(key)) {
            if (std::isnan(PyFloat_AS_DOUBLE(key))) return py::reinterpret_borrow<py::object>(key);
            continue;
        }
        for (py::handle k : fx::snapshot(table))
            if (is_scalar_nan(k.ptr())) return py::reinterpret_borrow<py::object>(k);
        return py::none();
    }
    return py::none();
}

// One column's lookups. `fitted`: the table was just built from these categories,
// so its keys are their set.
py::tuple column_lookup(py::handle categories, py::handle table, bool fitted) {
    const bool dict = PyDict_CheckExact(table.ptr());
    py::object known = py::none(), nan_key = py::none();
    bool nan_known = false;
    if (dict && PyDict_GET_SIZE(table.ptr()) > 0) {
        if (!fitted || !numbers_without_nan(categories)) nan_key = first_nan_key(table);
        if (fitted) {
            nan_known = !nan_key.is_none();  // the keys are the categories' set
        } else {
            PyObject *s = PySet_New(categories.ptr());
            if (!s) throw py::error_already_set();
            known = py::reinterpret_steal<py::object>(s);
            for (py::handle u : fx::snapshot(known))
                if (is_scalar_nan(u.ptr())) nan_known = true;
            PyObject *keys = PySet_New(table.ptr());
            if (!keys) throw py::error_already_set();
            if (fx::compare(py::reinterpret_steal<py::object>(keys), known, Py_EQ)) known = py::none();
        }
    }
    auto [rising, index] = number_order(categories);
    return py::make_tuple(categories, dict ? py::reinterpret_borrow<py::object>(table) : py::none(),
                          dict ? PyDict_GET_SIZE(table.ptr()) : -1, known, nan_known, nan_key, rising, index);
}

// table `i` of the tables, or nullptr (borrowed; the tables hold it)
PyObject *table_at(py::handle tables, Py_ssize_t i) {
    if (!PyDict_CheckExact(tables.ptr())) return nullptr;
    py::int_ key(i);
    PyObject *t = PyDict_GetItemWithError(tables.ptr(), key.ptr());
    if (!t && PyErr_Occurred()) throw py::error_already_set();
    return t;
}

// categories[i] of an exact list (borrowed), or nullptr
PyObject *categories_at(py::handle categories, Py_ssize_t i) {
    if (!PyList_CheckExact(categories.ptr()) || i >= PyList_GET_SIZE(categories.ptr())) return nullptr;
    return PyList_GET_ITEM(categories.ptr(), i);  // safe: compared by address, or held by the caller
}

py::object build_lookups(py::handle categories, py::handle tables, Py_ssize_t n, bool fitted) {
    if (!PyList_CheckExact(categories.ptr()) || !PyDict_CheckExact(tables.ptr())) return py::none();
    py::tuple columns(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // both held: the table lookup and the column's lookup may run host code
        PyObject *at = categories_at(categories, i);
        if (!at) return py::none();
        py::object cats = py::reinterpret_borrow<py::object>(at);
        PyObject *table_at_i = table_at(tables, i);
        if (!table_at_i) return py::none();
        py::object table = py::reinterpret_borrow<py::object>(table_at_i);
        columns[i] = column_lookup(cats, table, fitted);
    }
    return py::make_tuple(categories, tables, columns);
}

// Keeps the lookups of the fit just made; any failure leaves them to the first transform.
void keep_fitted_lookups(py::handle self, py::handle categories, py::handle tables) {
    try {
        py::object kept = build_lookups(categories, tables, PyList_CheckExact(categories.ptr())
                                                                ? PyList_GET_SIZE(categories.ptr()) : 0, true);
        if (!kept.is_none()) self.attr(kLookups) = kept;
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
    }
}

// One column of kept lookups read into `l`, or false when the tuple is not of
// the shape kept (the instance's __dict__ is the caller's too). Its items stay
// borrowed from the kept tuple: an exact tuple, held while `l` is used.
bool read_column(PyObject *c, ColumnLookup &l) {
    if (!PyTuple_CheckExact(c) || PyTuple_GET_SIZE(c) != 8 || !PyLong_CheckExact(PyTuple_GET_ITEM(c, 2)))
        return false;
    PyObject *known = PyTuple_GET_ITEM(c, 3);
    if (known != Py_None && !PySet_CheckExact(known)) return false;
    if (!index_slots(PyTuple_GET_ITEM(c, 7), l.index, l.index_size)) return false;
    int overflow = 0;
    l.size = static_cast<Py_ssize_t>(PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(c, 2), &overflow));
    if (overflow) return false;
    l.categories = PyTuple_GET_ITEM(c, 0);
    l.table = PyTuple_GET_ITEM(c, 1) == Py_None ? nullptr : PyTuple_GET_ITEM(c, 1);
    l.known = known == Py_None ? nullptr : known;
    l.nan_known = PyTuple_GET_ITEM(c, 4) == Py_True;
    l.nan_key = PyTuple_GET_ITEM(c, 5) == Py_None ? nullptr : PyTuple_GET_ITEM(c, 5);
    l.rising = PyTuple_GET_ITEM(c, 6) == Py_True;
    return true;
}

// The kept lookups read into `out` when they stand for categories_ and the tables
// as they are now (compared by address, so nothing of theirs is called).
bool read_lookups(const py::object &kept, py::handle categories, py::handle tables, Py_ssize_t n,
                  std::vector<ColumnLookup> &out) {
    if (!PyTuple_CheckExact(kept.ptr()) || PyTuple_GET_SIZE(kept.ptr()) != 3) return false;
    if (PyTuple_GET_ITEM(kept.ptr(), 0) != categories.ptr() || PyTuple_GET_ITEM(kept.ptr(), 1) != tables.ptr())
        return false;
    PyObject *columns = PyTuple_GET_ITEM(kept.ptr(), 2);
    if (!PyTuple_CheckExact(columns) || PyTuple_GET_SIZE(columns) != n) return false;
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        ColumnLookup &l = out[static_cast<size_t>(i)];
        if (!read_column(PyTuple_GET_ITEM(columns, i), l)) return false;
        PyObject *table = table_at(tables, i);
        if (!table || l.categories != categories_at(categories, i)) return false;
        if (!l.table) {
            if (PyDict_CheckExact(table)) return false;
            continue;
        }
        if (l.table != table || PyDict_GET_SIZE(table) != l.size) return false;
    }
    return true;
}

// The kept lookups as they stand for categories_ and the tables, built again when
// stale; false (and `out` empty) when there are none to be had: the plain way then
// answers for every column.
bool fitted_lookups(py::handle self, py::handle categories, py::handle tables, Py_ssize_t n,
                    py::object &hold, std::vector<ColumnLookup> &out) {
    try {
        py::object kept = py::getattr(self, kLookups, py::none());
        if (!read_lookups(kept, categories, tables, n, out)) {
            // building runs host code (hashes), which may change categories_ or the
            // tables: the new lookups are read against them as they then stand
            kept = build_lookups(categories, tables, n, false);
            if (kept.is_none() || !read_lookups(kept, categories, tables, n, out)) {
                out.clear();
                return false;
            }
            self.attr(kLookups) = kept;
        }
        hold = kept;
        return true;
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        out.clear();
        return false;
    }
}

// ---------------------------------------------------------------- fit_transform in one reading of X
//
// fit(X).transform(X) reads every cell of X twice: once for the distinct
// values, once for the codes. Within fit_transform nothing can change X
// between the two, so the first reading keeps each cell's position among its
// column's distinct values, the positions become codes through the fitted
// tables (one lookup per distinct value), and _transform hands the base those
// codes instead of reading X again. Anything unusual (a subclass, another X,
// a value without a plain code) leaves the codes unset and transform reads X.

struct PendingCodes {
    PyObject *self = nullptr;  // the encoder inside fit_transform
    py::object X, codes;       // X as fit saw it, and its codes once fitted
    bool arrow = false;        // X a frame of Arrow texts
    bool final = false;        // the codes are transform's whole result (arrow_codes)
    py::object frame, columns; // a frame of Arrow texts fit_transform was given, and its columns
};
// per thread: a transform on another thread never takes these codes (emptied
// by PendingScope, so nothing is left to release at thread exit)
thread_local PendingCodes pending;
py::handle encoder_class;
py::handle base_transform;  // the class's transform as registered: the base's

struct PendingScope {
    explicit PendingScope(py::handle self) {
        if (py::type::handle_of(self).is(encoder_class)) pending.self = self.ptr();
    }
    ~PendingScope() {
        pending.self = nullptr;
        pending.X = py::object();
        pending.codes = py::object();
        pending.arrow = false;
        pending.final = false;
        pending.frame = py::object();
        pending.columns = py::object();
    }
};

py::object encoder_input(py::handle X, py::object &arrow) {
    arrow = py::object();
    if (!fx::forms::is_frame(X)) return py::reinterpret_borrow<py::object>(X);
    // within fit_transform, fit finds the columns fit_transform read
    if (pending.self && pending.frame.is(X) && pending.columns) {
        arrow = std::move(pending.columns);
        pending.columns = py::object();
        return py::reinterpret_borrow<py::object>(X);
    }
    py::object columns = quimbel::arrow_columns(X);
    if (columns.is_none()) return quimbel::plain_frame(X);
    arrow = std::move(columns);
    return py::reinterpret_borrow<py::object>(X);
}

// A column's code of each distinct value, through the fitted table; false
// when one is not a plain integer (the plain transform then answers).
bool codes_of(py::handle table, const std::vector<PyObject *> &values, std::vector<int64_t> &out) {
    py::object nan_code;
    bool nan_looked = false;
    out.clear();
    for (PyObject *v : values) {
        PyObject *code = PyDict_GetItemWithError(table.ptr(), v);
        if (!code) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (!is_scalar_nan(v)) return false;
            if (!nan_looked) {  // the table's NaN key is the base's own NaN object
                nan_looked = true;
                for (py::handle key : fx::snapshot(table))
                    if (is_scalar_nan(key.ptr())) {
                        nan_code = fx::item(table, key);
                        break;
                    }
            }
            if (!nan_code) return false;
            code = nan_code.ptr();
        }
        if (!PyLong_CheckExact(code)) return false;
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
        if (overflow || (c == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out.push_back(c);
    }
    return true;
}

// The codes the base's transform casts with astype(self.dtype, copy=False):
// for a float64 dtype (the default) written as float64 over their own memory,
// so that the cast keeps them rather than making a second array of the rows'
// size. `code` gives each cell's code from the position it holds.
bool float64_output(py::handle self) {
    try {
        return fx::compare(handles().np_dtype(self.attr("dtype")), handles().float64_dtype, Py_EQ);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;  // an unreadable dtype: the base's cast will say so
    }
    return false;
}

template <typename Code>
py::object pending_codes(py::handle self, py::array_t<int64_t> &positions, Code &&code) {
    const bool as_float64 = float64_output(self);
    char *p = reinterpret_cast<char *>(positions.mutable_data());
    const Py_ssize_t rows = positions.shape(0), n = positions.shape(1);
    for (Py_ssize_t r = 0; r < rows; ++r)  // row by row, as the positions lie
        for (Py_ssize_t j = 0; j < n; ++j, p += sizeof(int64_t)) {
            int64_t at;
            std::memcpy(&at, p, sizeof at);
            const int64_t c = code(j, at);
            if (as_float64) {
                const double d = static_cast<double>(c);
                std::memcpy(p, &d, sizeof d);
            } else {
                std::memcpy(p, &c, sizeof c);
            }
        }
    return as_float64 ? positions.attr("view")(handles().float64_dtype) : py::object(positions);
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

// ---------------------------------------------------------------- a frame of Arrow texts at fit
//
// Each column's distinct texts are found by their bytes (arrow_texts.hpp), and
// the base is handed one row per distinct value of the widest column, each
// column listing its texts in code-point order as Python strs, one per
// distinct text, then NaN where a text is missing, then its first value again:
// the same categories as the object columns the rule reads would give, from
// one pass over the Arrow memory. Within fit_transform each cell's id is kept
// too, and becomes its code once the base has fitted.

struct ArrowFit {
    py::object rows;                             // what the base fits on
    // only within fit_transform: an (n, m) int64 array whose first half holds each
    // cell's id as int32 (kMissing for a gap), row by row; its codes are written
    // over them (arrow_codes)
    py::object positions;
    std::vector<std::vector<py::object>> texts;  // each column's texts, in order
    std::vector<std::vector<int64_t>> rank;      // each column's id -> the place of its text among them
    std::vector<char> missing;                   // whether a column holds a gap
};

// The rows for the base, or false when X is not read here (the plain way then fits).
bool arrow_rows(py::handle self, py::handle X, py::handle arrays, bool keep_positions, ArrowFit &f) {
    if (!reducible_settings(self)) return false;  // the instance first: its attributes may run host code
    std::vector<quimbel::TextColumn> columns;
    const Py_ssize_t n = fx::length(X.attr("index"));
    if (n < 1 || !quimbel::read_columns(arrays, n, columns)) return false;  // no rows: the base says so
    const size_t m = columns.size();
    int32_t *at = nullptr;
    if (keep_positions) {
        py::array_t<int64_t> positions({n, static_cast<Py_ssize_t>(m)});
        at = reinterpret_cast<int32_t *>(positions.mutable_data());
        f.positions = std::move(positions);
    }
    f.texts.assign(m, {});
    f.rank.assign(m, {});
    f.missing.assign(m, 0);
    Py_ssize_t widest = 0;
    for (size_t j = 0; j < m; ++j) {
        // made for a thousand texts from some eight thousand rows (fewer rows seldom hold as many)
        quimbel::DistinctTexts distinct(std::min<size_t>(static_cast<size_t>(n) / 8, 1024));
        bool missing = false;
        int32_t *const column_at = at ? at + j : nullptr;  // the column's ids, m apart
        quimbel::each_row(
            columns[j], quimbel::add_to(distinct),
            [column_at, m](int64_t r, int64_t id) __attribute__((always_inline)) {
                // an id fits: DistinctTexts numbers fewer than INT32_MAX texts
                if (column_at) column_at[static_cast<size_t>(r) * m] = static_cast<int32_t>(id);
            },
            [&missing, column_at, m](int64_t r) {
                missing = true;
                if (column_at) column_at[static_cast<size_t>(r) * m] = static_cast<int32_t>(quimbel::kMissing);
            });
        f.missing[j] = missing;
        const std::vector<int64_t> order = distinct.sorted();
        auto &rank = f.rank[j];
        auto &texts = f.texts[j];
        rank.resize(order.size());
        texts.reserve(order.size());
        for (size_t p = 0; p < order.size(); ++p) {
            rank[static_cast<size_t>(order[p])] = static_cast<int64_t>(p);
            texts.push_back(quimbel::decode(distinct.text(order[p])));
        }
        widest = std::max<Py_ssize_t>(widest, static_cast<Py_ssize_t>(texts.size()) + missing);
    }
    py::array out(py::dtype("O"), {widest, static_cast<Py_ssize_t>(m)});  // C order: item (r, j) at r * m + j
    PyObject **p = static_cast<PyObject **>(out.mutable_data());
    PyObject *nan = handles().np_nan.ptr();
    for (Py_ssize_t r = 0; r < widest; ++r)
        for (size_t j = 0; j < m; ++j) {
            const auto &texts = f.texts[j];
            const Py_ssize_t k = static_cast<Py_ssize_t>(texts.size());
            PyObject *v = r < k ? texts[static_cast<size_t>(r)].ptr()
                          : (r == k && f.missing[j]) || k == 0 ? nan
                                                                : texts[0].ptr();
            Py_INCREF(v);
            Py_XSETREF(p[static_cast<size_t>(r) * m + j], v);
        }
    f.rows = std::move(out);
    return true;
}

// Whether categories_ holds, for each column, its texts as they were handed over
// (the very objects), then NaN where the column has a gap: each id's code is
// then the place of its text, and a gap's the place after them.
bool arrow_categories(py::handle categories, const ArrowFit &f) {
    if (!PyList_CheckExact(categories.ptr())) return false;
    const py::tuple columns = fx::snapshot(categories);  // each column's categories held while compared
    if (static_cast<size_t>(columns.size()) != f.texts.size()) return false;
    for (size_t j = 0; j < f.texts.size(); ++j) {
        py::handle c = columns[j];
        if (!py::type::handle_of(c).is(handles().ndarray)) return false;
        auto a = py::reinterpret_borrow<py::array>(c);
        const auto &texts = f.texts[j];
        const Py_ssize_t k = static_cast<Py_ssize_t>(texts.size());
        if (a.ndim() != 1 || a.dtype().kind() != 'O' || a.shape(0) != k + f.missing[j]) return false;
        const char *base = static_cast<const char *>(a.data());
        for (Py_ssize_t i = 0; i < a.shape(0); ++i) {
            PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * a.strides(0));
            const bool same = i < k ? o == texts[static_cast<size_t>(i)].ptr()
                                    : o && PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o));
            if (!same) return false;
        }
    }
    return true;
}

// The cells' codes, written over their ids as pending_codes writes them: a text's
// code is its place among the column's texts, a gap's the place after them. With
// the float64 output and NaN as the encoded missing value a gap is written as
// NaN at once, which the base's transform would write over that code.
// `final` tells whether they are the base's transform's whole result: float64
// codes (its cast keeps them) with NaN where a gap is (a gap's code is the one
// it replaces by the encoded missing value, NaN), and no cell unseen.
py::object arrow_codes(py::handle self, const ArrowFit &f, bool &final) {
    const bool as_float64 = float64_output(self);
    const bool nan_gaps = as_float64 && is_scalar_nan(py::getattr(self, "encoded_missing_value", py::none()).ptr());
    final = as_float64 && (nan_gaps || std::none_of(f.missing.begin(), f.missing.end(), [](char gap) { return gap; }));
    auto positions = py::reinterpret_borrow<py::array_t<int64_t>>(f.positions);
    const size_t rows = static_cast<size_t>(positions.shape(0)), m = static_cast<size_t>(positions.shape(1));
    // per column, the eight bytes written for id + 1 (0: a gap): its code as a
    // float64 or an int64
    std::vector<std::vector<uint64_t>> words(m);
    for (size_t j = 0; j < m; ++j) {
        const size_t k = f.texts[j].size();
        words[j].resize(k + 1);
        for (size_t at = 0; at <= k; ++at) {
            const int64_t code = at == 0 ? static_cast<int64_t>(k) : f.rank[j][at - 1];
            const double value = at == 0 && nan_gaps ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(code);
            if (as_float64)
                std::memcpy(&words[j][at], &value, sizeof value);
            else
                std::memcpy(&words[j][at], &code, sizeof code);
        }
    }
    // From the last cell back: cell i's code takes the bytes of ids 2i and 2i + 1,
    // which lie at or after i and are read by then. Half the memory of int64 ids is
    // written and read again; the codes are written once.
    char *const base = reinterpret_cast<char *>(positions.mutable_data());
    auto write = [base](size_t i, const uint64_t *column) __attribute__((always_inline)) {
        int32_t id;
        std::memcpy(&id, base + i * sizeof(int32_t), sizeof id);
        std::memcpy(base + i * sizeof(uint64_t), column + (int64_t(id) + 1), sizeof(uint64_t));
    };
    if (m == 1) {
        const uint64_t *const column = words[0].data();
        for (size_t i = rows; i-- > 0;) write(i, column);
    } else {
        for (size_t r = rows; r-- > 0;)
            for (size_t j = m; j-- > 0;) write(r * m + j, words[j].data());
    }
    return as_float64 ? positions.attr("view")(handles().float64_dtype) : py::object(positions);
}

// The tables of the categories the base has just learnt, and what transform keeps of them.
py::object fit_tables(py::handle self, py::dict &tables) {
    self.attr("ordinalEncodingTables_") = tables;
    py::object categories = self.attr("categories_");
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(categories));
    for (Py_ssize_t i = 0; i < n; ++i) tables[py::int_(i)] = category_table(categories[py::int_(i)]);
    keep_fitted_lookups(self, categories, tables);
    return categories;
}

// Whether `fitted` is a one-dimensional object array holding, in order, texts
// equal to the str labels given.
bool same_labels(py::handle fitted, const py::tuple &labels) {
    if (!py::isinstance<py::array>(fitted)) return false;
    const auto names = py::reinterpret_borrow<py::array>(fitted);
    if (!fx::compare(names.dtype(), handles().object_dtype, Py_EQ) || names.ndim() != 1) return false;
    const py::tuple held = fx::snapshot(names);  // each name held while compared
    if (held.size() != labels.size()) return false;
    for (size_t j = 0; j < labels.size(); ++j) {
        // exact texts on both sides: the comparison runs no host code
        PyObject *name = held[j].ptr();
        if (!PyUnicode_CheckExact(name) || PyUnicode_Compare(name, labels[j].ptr()) != 0) return false;
    }
    return true;
}

// scikit-learn's validation of X without array checks, made here where its
// outcome is plain: a pandas DataFrame whose column labels are distinct texts gives
// fit those names and their count, and in transform matches what fit recorded.
// scikit-learn reads a frame's names through its checks of container kinds, a
// tenth of a 200,000-row fit_transform (their code is out of the caches once
// the rows are read) and most of a one-row transform (bench_ordinal_encoder).
// Only for this class, whose tags are known (a subclass's may ask for y); false
// leaves every other case to scikit-learn, which then warns or raises.
bool validated_frame(py::handle self, py::handle X, bool reset) {
    if (!py::type::handle_of(self).is(encoder_class) ||
        !py::type::handle_of(X).is(fx::forms::handles().pd_DataFrame))
        return false;
    const py::tuple labels = fx::snapshot(X.attr("columns").attr("tolist")());
    const Py_ssize_t m = static_cast<Py_ssize_t>(labels.size());
    if (m == 0) return false;
    for (py::handle label : labels)
        if (!PyUnicode_CheckExact(label.ptr())) return false;
    // a label given twice: scikit-learn's reading of the frame refuses it on some releases
    py::object distinct = py::reinterpret_steal<py::object>(PySet_New(labels.ptr()));
    if (!distinct) throw py::error_already_set();
    if (PySet_GET_SIZE(distinct.ptr()) != m) return false;
    if (reset) {
        self.attr("feature_names_in_") =
            fx::forms::handles().np.attr("array")(labels, py::arg("dtype") = handles().object_dtype);
        self.attr("n_features_in_") = py::int_(m);
        return true;
    }
    if (!same_labels(py::getattr(self, "feature_names_in_", py::none()), labels)) return false;
    if (!py::hasattr(self, "n_features_in_")) return true;  // scikit-learn checks no count then
    py::object count = self.attr("n_features_in_");
    if (!PyLong_CheckExact(count.ptr())) return false;
    const Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond any count: scikit-learn says so
        return false;
    }
    return n == m;
}

py::object fit(py::object self, py::object X, py::object y) {
    if (!validated_frame(self, X, true))
        fx::module_attr("validation")
            .attr("validate_data")(self, py::arg("X") = X, py::arg("y") = y, py::arg("reset") = true,
                                   py::arg("skip_check_array") = true, py::arg("ensure_2d") = true);
    // The base's fit refuses an unknown value that does not go with handle_unknown,
    // which set_params may have changed since the constructor: the value the
    // constructor gives for one setting becomes the one it gives for the other.
    // A value the caller set is the caller's.
    py::object arrow;
    X = encoder_input(X, arrow);
    py::object unknown_value = py::getattr(self, "unknown_value", py::none());
    if (is_error(self.attr("handle_unknown"))) {
        if (is_scalar_nan(unknown_value.ptr())) self.attr("unknown_value") = py::none();
    } else if (unknown_value.is_none()) {
        self.attr("unknown_value") = handles().np_nan;
    }
    const bool in_fit_transform = pending.self == self.ptr();
    if (arrow) {
        ArrowFit f;
        if (arrow_rows(self, X, arrow, in_fit_transform, f)) {
            // The base validates the rows it fits on, which carry no column names:
            // the frame's, which validation recorded above, stay the instance's,
            // also when the base refuses the rows (as it keeps a frame's names).
            py::object names = py::getattr(self, "feature_names_in_", py::none());
            fx::then_restore([&] { fx::module_attr("OrdinalEncoder").attr("fit")(self, f.rows); },
                             [&] {
                                 if (!names.is_none() && !py::hasattr(self, "feature_names_in_"))
                                     self.attr("feature_names_in_") = names;
                             });
            py::dict tables;
            py::object categories = fit_tables(self, tables);
            if (f.positions && arrow_categories(categories, f)) {
                pending.codes = arrow_codes(self, f, pending.final);
                pending.X = X;
                pending.arrow = true;
            }
            return self;
        }
        X = quimbel::plain_frame(X);
    }
    py::object positions;
    std::vector<std::vector<PyObject *>> firsts;  // held by `input` while it lives
    std::vector<Py_ssize_t> counts;               // of the distinct numbers, when X reduced as numbers
    py::object input = object_input(fit_input(self, X, in_fit_transform ? &positions : nullptr, firsts, counts));
    fx::module_attr("OrdinalEncoder").attr("fit")(self, input);
    py::dict tables;
    py::object categories = fit_tables(self, tables);
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(categories));
    if (positions && !counts.empty()) {
        // the positions are the codes when the base found the values given
        if (rows_are_categories(categories, py::reinterpret_borrow<py::array>(input), counts)) {
            auto codes = py::reinterpret_borrow<py::array_t<int64_t>>(positions);
            pending.codes = pending_codes(self, codes, [](Py_ssize_t, int64_t at) { return at; });
            pending.X = X;
        }
        return self;
    }
    if (positions && static_cast<Py_ssize_t>(firsts.size()) == n) {
        // the positions become codes in place: one lookup per distinct value, then one pass
        auto codes = py::reinterpret_borrow<py::array_t<int64_t>>(positions);
        std::vector<std::vector<int64_t>> code_of(static_cast<size_t>(n));
        for (Py_ssize_t j = 0; j < n; ++j)
            if (!codes_of(tables[py::int_(j)], firsts[static_cast<size_t>(j)], code_of[static_cast<size_t>(j)]))
                return self;
        pending.codes = pending_codes(self, codes, [&](Py_ssize_t j, int64_t at) {
            return code_of[static_cast<size_t>(j)][static_cast<size_t>(at)];
        });
        pending.X = X;
    }
    return self;
}

bool is_text_kind(py::handle dtype) {
    std::string kind = fx::utf8(fx::text(dtype.attr("kind")));
    return kind == "U" || kind == "S";
}

bool raises_on_unknown(py::handle self) { return is_error(self.attr("handle_unknown")); }


void set_column(py::handle array, py::int_ col, py::handle values) {
    array.attr("__setitem__")(py::make_tuple(py::slice(), col), values);
}

// One column the plain way: the unseen scan, then the encoding through the
// column's table (object dtype) or sorted search (any other dtype).
// numpy compares bytes with bytes and texts with texts only: a bytes column
// against text categories, or texts against bytes, is named rather than left
// to numpy's comparison error.
void check_text_or_bytes(py::int_ col, py::handle Xi, py::handle cats) {
    if (!py::isinstance<py::array>(Xi) || !py::isinstance<py::array>(cats)) return;
    const char x = py::reinterpret_borrow<py::array>(Xi).dtype().kind();
    const char c = py::reinterpret_borrow<py::array>(cats).dtype().kind();
    const bool bytes_on_texts = x == 'S' && (c == 'U' || c == 'O');
    if (!bytes_on_texts && !((x == 'U' || x == 'O') && c == 'S')) return;
    fx::raise_with(PyExc_TypeError,
                   fx::cat("column ", fx::text(col), bytes_on_texts ? " is a numpy bytes column (dtype " : " holds texts (dtype ",
                           fx::text(Xi.attr("dtype")), ") and the encoder was fitted on ",
                           bytes_on_texts ? "texts" : "bytes", "; pass the form it was fitted on: ",
                           bytes_on_texts ? "numpy.char.decode(X, 'utf-8') turns bytes into texts"
                                          : "numpy.char.encode(X, 'utf-8') turns texts into bytes"));
}

void encode_column(py::handle self, py::int_ col, py::object Xi, py::object cats,
                   py::handle X_int, py::handle X_mask) {
    check_text_or_bytes(col, Xi, cats);
    py::tuple scan = original_encode_check_unknown(Xi, cats, fx::pybool(true));
    py::object diff = scan[0], valid_mask = scan[1];
    if (!fx::truthy(handles().np_all(valid_mask))) {
        if (raises_on_unknown(self))
            fx::raise_with(PyExc_ValueError, format(kUnknownCategories, diff, col));
        set_column(X_mask, col, valid_mask);
        // A wider text dtype keeps the first category whole when it is written in.
        py::object cats_dtype = cats.attr("dtype");
        if (is_text_kind(cats_dtype) && fx::compare(cats_dtype.attr("itemsize"), Xi.attr("itemsize"), Py_GT))
            Xi = Xi.attr("astype")(cats_dtype);
        else
            Xi = Xi.attr("copy")();
        Xi.attr("__setitem__")(valid_mask.attr("__invert__")(), cats[py::int_(0)]);
    }
    py::object tables = self.attr("ordinalEncodingTables_");
    py::object table = tables.is_none() ? py::none() : py::object(tables[col]);
    py::tuple encoded = fast_encode(Xi, cats, fx::pybool(true), fx::pybool(false), table);
    set_column(X_int, col, encoded[1]);
}

// ---------------------------------------------------------------- all object columns in one pass
//
// The columns of a C-ordered object array are interleaved in memory, so they are
// encoded together, row by row: one pass over X and over the codes instead of
// two strided passes per column (the unseen scan, then the encoding). The pass
// gives each column what encode_column gives it. A column leaves the pass at its
// first irregular value (an error of the host, a table without that value, a
// code that is no plain integer) and is encoded the plain way afterwards, in
// column order, so every error is raised as and where the plain way raises it.

struct Entry {
    bool valid;
    int64_t code;
};

struct ObjectColumnPass {
    Py_ssize_t col;
    py::object keep;  // the column array
    const char *base;
    Py_ssize_t stride;
    const ColumnLookup &fitted;  // the table (an exact dict held by the instance's tables) and its lookups
    py::object first_category;
    bool first_code_looked = false;
    bool nan_looked = false;
    py::object nan_code;  // the table's entry for NaN, once looked up
    int64_t first_code = 0;
    IdentityCache<Entry> cache;
    py::set unseen;
    bool nan_unseen = false, any_unseen = false, left = false;

    // the cache is sized for the call's rows, not for the table
    ObjectColumnPass(Py_ssize_t c, const py::array &a, const ColumnLookup &l, py::object first, Py_ssize_t rows)
        : col(c), keep(a), base(static_cast<const char *>(a.data())), stride(a.strides(0)), fitted(l),
          first_category(std::move(first)), cache(static_cast<size_t>(std::min(l.size, rows))) {}
    PyObject *value(Py_ssize_t row) const {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + row * stride);
        return o ? o : Py_None;
    }
    // table[v] as a plain integer, or false when the plain way must take over.
    bool plain_code(PyObject *v, int64_t &out) {
        PyObject *code = PyDict_GetItemWithError(fitted.table, v);
        if (!code) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (!nan_like(v)) return false;
            code = nan_entry();
            if (!code) return false;
        }
        if (!PyLong_CheckExact(code)) return false;
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
        if (overflow || (c == -1 && PyErr_Occurred())) return false;
        out = c;
        return true;
    }
    // The table's entry for NaN, whichever NaN object is its key: the kept first
    // NaN key answers; a table no longer holding it is walked once per call.
    PyObject *nan_entry() {
        if (!nan_looked) {
            nan_looked = true;
            if (fitted.nan_key) {
                PyObject *code = PyDict_GetItemWithError(fitted.table, fitted.nan_key);
                if (!code && PyErr_Occurred()) throw py::error_already_set();
                nan_code = py::reinterpret_borrow<py::object>(code);
            }
            if (!nan_code) {
                // the keys' NaN test may run host code: walk a snapshot of them
                py::tuple keys = fx::snapshot(py::handle(fitted.table));
                for (py::handle key : keys)
                    if (is_scalar_nan(key.ptr())) {
                        PyObject *code = PyDict_GetItemWithError(fitted.table, key.ptr());
                        if (!code && PyErr_Occurred()) throw py::error_already_set();
                        nan_code = py::reinterpret_borrow<py::object>(code);
                        break;
                    }
            }
        }
        return nan_code ? nan_code.ptr() : nullptr;
    }
    // The entry of one value; false when the column must leave the pass.
    bool lookup(PyObject *v, bool raise_unknown, Entry &e) {
        py::object hold = py::reinterpret_borrow<py::object>(v);
        e.code = 0;
        if (!fitted.known) {  // the table's keys are the categories: one lookup answers both
            PyObject *code = PyDict_GetItemWithError(fitted.table, v);
            if (code) {
                e.valid = true;
                if (!PyLong_CheckExact(code)) return false;
                int overflow = 0;
                long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
                if (overflow) return false;
                e.code = c;
                return true;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            e.valid = fitted.nan_known && nan_like(v);
        } else {
            int in = PySet_Contains(fitted.known, v);
            if (in < 0) throw py::error_already_set();
            e.valid = in == 1 || (fitted.nan_known && nan_like(v));
        }
        if (e.valid) return plain_code(v, e.code);
        any_unseen = true;
        if (nan_like(v))
            nan_unseen = true;
        else
            unseen.add(hold);
        if (raise_unknown) return true;  // the column raises; its codes do not matter
        // An unseen value takes the code of the column's first category.
        if (!first_code_looked) {
            if (!plain_code(first_category.ptr(), first_code)) return false;
            first_code_looked = true;
        }
        e.code = first_code;
        return true;
    }
};

using quimbel::CodeWriter;

void encode_object_columns(std::vector<ObjectColumnPass> &cols, Py_ssize_t n_rows, bool raise_unknown,
                           const CodeWriter &out) {
    size_t active = cols.size();
    for (Py_ssize_t r = 0; r < n_rows && active; ++r) {
        for (ObjectColumnPass &c : cols) {
            if (c.left) continue;
            PyObject *v = c.value(r);
            Entry e;
            if (const Entry *hit = c.cache.find(v)) {
                e = *hit;
            } else {
                // held until the cache holds it: the lookup may take it out of the array
                py::object hold = py::reinterpret_borrow<py::object>(v);
                bool ok;
                try {
                    ok = c.lookup(v, raise_unknown, e);
                } catch (py::error_already_set &err) {
                    if (!fx::is_exception_family(err)) throw;
                    ok = false;  // the plain way raises it again, in column order
                }
                if (!ok) {
                    c.left = true;
                    --active;
                    continue;
                }
                c.cache.put(v, e);
            }
            out.code(r, c.col, e.code);
            if (!e.valid) out.unseen(r, c.col);
        }
    }
}

// ---------------------------------------------------------------- a number column
//
// Searched natively (numbers.hpp) when its dtype is its rising categories' own;
// a column holding an unseen value is left to the plain way when unseen values
// raise, which reports them.

// The number column's codes written, or false when the plain way must answer.
bool encode_number_column(py::handle Xi, const ColumnLookup &l, Py_ssize_t col, Py_ssize_t n_rows,
                          bool raise_unknown, const CodeWriter &out) {
    // the kept categories are read from the instance's __dict__: an ndarray is checked, not assumed
    if (!l.rising || !py::type::handle_of(Xi).is(handles().ndarray) ||
        !py::type::handle_of(l.categories).is(handles().ndarray))
        return false;
    auto values = py::reinterpret_borrow<py::array>(Xi);
    auto cats = py::reinterpret_borrow<py::array>(l.categories);
    if (values.ndim() != 1 || values.shape(0) != n_rows || !values.dtype().equal(cats.dtype())) return false;
    const NumberKind kind = quimbel::number_kind(values.dtype());
    if (kind == NumberKind::None) return false;
    return quimbel::with_number_type(kind, [&](auto t) {
        return quimbel::encode_rising<decltype(t)>(values, cats, l.index, l.index_size, col, raise_unknown, out);
    });
}

// A 'U' or 'S' column against rising categories of its kind, by bisection
// (texts.hpp); the widths may differ.
bool encode_text_column(py::handle Xi, const ColumnLookup &l, Py_ssize_t col, Py_ssize_t n_rows, bool raise_unknown,
                        const CodeWriter &out) {
    if (!l.rising || !py::type::handle_of(Xi).is(handles().ndarray) ||
        !py::type::handle_of(l.categories).is(handles().ndarray))
        return false;
    auto values = py::reinterpret_borrow<py::array>(Xi);
    auto cats = py::reinterpret_borrow<py::array>(l.categories);
    const quimbel::TextKind kind = quimbel::text_kind(values.dtype());
    if (values.ndim() != 1 || values.shape(0) != n_rows || kind == quimbel::TextKind::None || cats.ndim() != 1 ||
        quimbel::text_kind(cats.dtype()) != kind || values.itemsize() == 0 || cats.itemsize() == 0)
        return false;
    if (kind == quimbel::TextKind::Unicode)
        return quimbel::encode_rising_texts<uint32_t>(values, cats, col, raise_unknown, out);
    return quimbel::encode_rising_texts<unsigned char>(values, cats, col, raise_unknown, out);
}

// ---------------------------------------------------------------- _transform

// np.ones / np.zeros of (rows, columns) with the dtype given, made directly when
// both are plain integers
py::object filled(py::handle maker, py::handle rows, py::handle columns, py::handle dtype_type, int byte) {
    py::tuple shape = py::make_tuple(rows, columns);
    if (PyLong_CheckExact(rows.ptr()) && PyLong_CheckExact(columns.ptr())) {
        Py_ssize_t r = PyLong_AsSsize_t(rows.ptr()), c = PyLong_AsSsize_t(columns.ptr());
        if (r >= 0 && c >= 0 && r < (Py_ssize_t(1) << 40) && c < (Py_ssize_t(1) << 20)) {
            py::array a(py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype_type)), {r, c});
            if (a.nbytes()) std::memset(a.mutable_data(), byte, static_cast<size_t>(a.nbytes()));
            return std::move(a);
        }
        PyErr_Clear();
    }
    return maker(shape, py::arg("dtype") = dtype_type);
}

// The columns of X as the base's _check_X splits it, made here where its checks
// can neither fail nor change anything: X an array of objects or of numbers read
// natively, of one row and one column at least, free of what ensure_all_finite
// refuses (objects are only read with it false or "allow-nan", which the base's
// transform passes), and the instance's _check_X the base's own. None otherwise:
// the base then splits. The checks are scikit-learn's check_array, some twenty
// microseconds a call, as long as a transform of a few rows takes without them.
// Whether the instance's _check_X is the base's own, which native splits stand for.
bool own_check_X(py::handle self) {
    py::object check = self.attr("_check_X");
    return PyMethod_Check(check.ptr()) &&
           PyMethod_GET_FUNCTION(check.ptr()) == py::getattr(fx::module_attr("OrdinalEncoder"), "_check_X", py::none()).ptr();
}

py::object split_columns(py::handle self, py::handle X, py::handle ensure_all_finite) {
    // the instance first: its attributes may run host code that changes X
    if (!own_check_X(self)) return py::none();
    if (!py::type::handle_of(X).is(handles().ndarray)) return py::none();
    auto a = py::reinterpret_borrow<py::array>(X);
    const NumberKind kind = quimbel::number_kind(a.dtype());
    const bool objects = a.dtype().kind() == 'O';
    // texts hold nothing ensure_all_finite refuses
    const bool texts = quimbel::text_kind(a.dtype()) != quimbel::TextKind::None;
    if (a.ndim() != 2 || a.shape(0) < 1 || a.shape(1) < 1 || (kind == NumberKind::None && !objects && !texts))
        return py::none();
    // ensure_all_finite: False checks nothing, "allow-nan" refuses infinite numbers, True NaN too
    const bool allow_nan = fx::text_is(ensure_all_finite, "allow-nan");
    if (ensure_all_finite.ptr() != Py_False && !allow_nan && (objects || ensure_all_finite.ptr() != Py_True))
        return py::none();
    if ((kind == NumberKind::F32 || kind == NumberKind::F64) && ensure_all_finite.ptr() != Py_False) {
        const bool finite = quimbel::with_number_type(kind, [&](auto t) {
            using T = decltype(t);
            if constexpr (std::is_floating_point_v<T>) {
                const char *p = static_cast<const char *>(a.data());
                for (Py_ssize_t r = 0; r < a.shape(0); ++r)
                    for (Py_ssize_t j = 0; j < a.shape(1); ++j) {
                        const T v = quimbel::read_at<T>(p + r * a.strides(0), j, a.strides(1));
                        if (std::isinf(v) || (!allow_nan && std::isnan(v))) return false;
                    }
            }
            return true;
        });
        if (!finite) return py::none();
    }
    const Py_ssize_t m = a.shape(1);
    py::list columns(m);
    for (Py_ssize_t j = 0; j < m; ++j)
        columns[static_cast<size_t>(j)] = fx::column(X, j);
    return py::make_tuple(columns, a.shape(0), m);
}

// ---------------------------------------------------------------- a frame of Arrow texts at transform
//
// Each column's texts are looked up by their bytes in an index of its table's
// text keys (arrow_texts.hpp), built at the first such transform and kept in
// the instance's __dict__ beside the fitted lookups; a gap takes the code of
// the table's NaN key. Codes, mask and errors are the object path's: an
// unseen text takes the code of the column's first category and a false mask
// entry, or is listed, in the order the object path lists it, in the error of
// the first column holding one. A text is decoded only when unseen, where the
// object path would have decoded it too: bytes that are no UTF-8 raise.
//
// The tables are the caller's to edit (swap two codes, add a category): the
// object path reads them as they are at every call, and so does this one. The
// kept index holds the items of the table it was built from (the very key and
// value objects, in the dict's order) and stands for the table while the dict
// holds those same objects in that order, which one pass over the dict tells
// with no host code run; the objects held cannot be freed and others made at
// their addresses. A call of few rows beside its table's size, for which that
// pass would cost more than the call's own lookups, looks its distinct texts
// up in the table itself, as the object path does, and keeps nothing.

// (tables, one (table, items, TextIndex bytes or None) per column): `items` the
// keys and values of the table the index was built from, side by side
constexpr const char *kTextIndex = "_fitted_text_index_";

// A call of fewer rows than a sixteenth of its table's entries looks its texts
// up in the table (bench_ordinal_encoder: serving sizes against many categories).
constexpr Py_ssize_t kDirectShare = 16;

// An exact dict's keys and values side by side, in the dict's order (held).
py::object table_items(PyObject *table) {
    if (!PyDict_CheckExact(table)) return py::none();
    py::tuple items(2 * PyDict_GET_SIZE(table));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(table, &pos, &key, &value)) {  // no host code runs: the dict cannot change meanwhile
        PyTuple_SET_ITEM(items.ptr(), i, py::reinterpret_borrow<py::object>(key).release().ptr());
        PyTuple_SET_ITEM(items.ptr(), i + 1, py::reinterpret_borrow<py::object>(value).release().ptr());
        i += 2;
    }
    return std::move(items);
}

// Whether an exact dict holds the items kept: the same key and value objects in
// the same order, so that it maps each key to what it mapped to then. Only
// addresses are compared, and PyDict_Next runs no host code: neither the dict
// nor `items` (a tuple the caller holds) can change during the pass.
bool holds_items(PyObject *table, PyObject *items) {
    if (!PyDict_CheckExact(table) || !PyTuple_CheckExact(items) || PyTuple_GET_SIZE(items) != 2 * PyDict_GET_SIZE(table))
        return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(table, &pos, &key, &value)) {
        if (key != PyTuple_GET_ITEM(items, i) || value != PyTuple_GET_ITEM(items, i + 1)) return false;
        i += 2;
    }
    return true;
}

// The index of each column whose entry in `wanted` is set, as it stands for the
// column's table now: the kept one while its table holds the items it was built
// from, else built again; all kept. Another column's entry is None.
std::vector<py::object> text_indexes(py::handle self, py::handle tables, Py_ssize_t n, const std::vector<char> &wanted) {
    // the kept entry as a snapshot of held tuples: the table lookups below may run
    // host code (a key of the tables' dict, its __eq__), which may replace the attribute
    std::vector<py::object> kept(static_cast<size_t>(n));
    py::object entry = py::getattr(self, kTextIndex, py::none());
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        const py::tuple parts = fx::snapshot(entry);
        if (parts[0].ptr() == tables.ptr() && PyTuple_CheckExact(parts[1].ptr()) && PyTuple_GET_SIZE(parts[1].ptr()) == n) {
            const py::tuple columns = fx::snapshot(parts[1]);
            for (Py_ssize_t i = 0; i < n; ++i) kept[static_cast<size_t>(i)] = columns[static_cast<size_t>(i)];
        }
    }
    std::vector<py::object> out(static_cast<size_t>(n), py::none());
    bool built = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // c, a tuple held here, is read by address: its items live while it does
        py::object &c = kept[static_cast<size_t>(i)];
        PyObject *at = table_at(tables, i);
        py::object table = at ? py::reinterpret_borrow<py::object>(at) : py::none();
        bool stands = c && PyTuple_CheckExact(c.ptr()) && PyTuple_GET_SIZE(c.ptr()) == 3 &&
                      PyTuple_GET_ITEM(c.ptr(), 0) == table.ptr() && holds_items(table.ptr(), PyTuple_GET_ITEM(c.ptr(), 1));
        if (stands) {
            // an index of another format (an older hash) is built again
            PyObject *index = PyTuple_GET_ITEM(c.ptr(), 2);
            quimbel::TextIndex reader;
            stands = index == Py_None || reader.read(index);
        }
        if (!wanted[static_cast<size_t>(i)]) {
            if (!c) c = py::make_tuple(table, py::none(), py::none());  // nothing kept: kept as never built
            continue;
        }
        if (!stands) {
            c = py::make_tuple(table, table_items(table.ptr()), quimbel::TextIndex::build(table));
            built = true;
        }
        out[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(c.ptr(), 2));
    }
    if (built) {
        py::tuple columns(n);
        for (Py_ssize_t i = 0; i < n; ++i) columns[i] = kept[static_cast<size_t>(i)];
        self.attr(kTextIndex) = py::make_tuple(tables, columns);
    }
    return out;
}

// The code table[key] as a plain integer, or false.
bool table_code(PyObject *table, PyObject *key, int64_t &out) {
    PyObject *code = PyDict_GetItemWithError(table, key);
    if (!code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyLong_CheckExact(code)) return false;
    int overflow = 0;
    const long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
    if (overflow) return false;
    out = c;
    return true;
}

// (X_int, X_mask) of a frame of Arrow texts, or None when the plain way must answer.
py::object arrow_transform(py::handle self, py::handle X, py::handle arrays, py::handle ensure_all_finite) {
    // A gap is refused unless NaN is allowed, in scikit-learn's words: the plain way says so.
    if (ensure_all_finite.ptr() != Py_False && !fx::text_is(ensure_all_finite, "allow-nan")) return py::none();
    // the instance and the frame's shape first: host code, which may change X
    if (!own_check_X(self)) return py::none();
    const Py_ssize_t rows = fx::length(X.attr("index")), m = fx::length(X.attr("columns"));
    if (rows < 1) return py::none();  // the base's own error
    py::object X_mask = filled(handles().np_ones, py::int_(rows), py::int_(m), handles().bool_type, 1);
    py::object X_int = filled(handles().np_zeros, py::int_(rows), py::int_(m), handles().int_type, 0);
    py::object categories = self.attr("categories_");
    py::int_ n_fitted(py::len(categories));
    if (!py::int_(m).equal(n_fitted)) fx::raise_with(PyExc_ValueError, format(kFeatureCount, n_fitted, py::int_(m)));
    const bool raise_unknown = raises_on_unknown(self);
    py::object tables = py::getattr(self, "ordinalEncodingTables_", py::none());
    py::object kept;
    std::vector<ColumnLookup> lookups;
    if (tables.is_none() || !fitted_lookups(self, categories, tables, m, kept, lookups)) return py::none();
    struct Column {
        quimbel::TextIndex index;
        bool direct = false;  // looked up in the table itself
        bool nan_known = false;
        int64_t nan_code = 0, first_code = 0;
    };
    std::vector<Column> cols(static_cast<size_t>(m));
    std::vector<char> wanted(static_cast<size_t>(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
        const ColumnLookup &l = lookups[static_cast<size_t>(j)];
        Column &c = cols[static_cast<size_t>(j)];
        // object categories whose table's keys are their set, and an index of its texts
        if (!l.table || l.known || l.size <= 0 || !py::type::handle_of(l.categories).is(handles().ndarray)) return py::none();
        auto cats = py::reinterpret_borrow<py::array>(l.categories);
        if (cats.ndim() != 1 || cats.dtype().kind() != 'O' || cats.shape(0) < 1) return py::none();
        c.direct = rows < l.size / kDirectShare;
        wanted[static_cast<size_t>(j)] = !c.direct;
        if (l.nan_known) {
            if (!l.nan_key || !table_code(l.table, l.nan_key, c.nan_code)) return py::none();
            c.nan_known = true;
        }
        if (!raise_unknown) {
            // an unseen text takes the code of the column's first category
            PyObject *at = *static_cast<PyObject *const *>(cats.data());
            py::object first = py::reinterpret_borrow<py::object>(at ? at : Py_None);
            if (!table_code(l.table, first.ptr(), c.first_code)) {
                if (!nan_like(first.ptr()) || !c.nan_known) return py::none();
                c.first_code = c.nan_code;
            }
        }
    }
    const std::vector<py::object> indexes = text_indexes(self, tables, m, wanted);
    for (Py_ssize_t j = 0; j < m; ++j) {
        Column &c = cols[static_cast<size_t>(j)];
        if (!c.direct && !c.index.read(indexes[static_cast<size_t>(j)])) return py::none();
    }
    if (!py::isinstance<py::array>(X_int) || !py::isinstance<py::array>(X_mask)) return py::none();
    auto codes = py::reinterpret_borrow<py::array>(X_int);
    auto mask = py::reinterpret_borrow<py::array>(X_mask);
    if (codes.dtype().kind() != 'i' || codes.itemsize() != 8 || codes.ndim() != 2 || mask.dtype().kind() != 'b' ||
        mask.ndim() != 2 || codes.shape(0) != rows || codes.shape(1) != m || mask.shape(0) != rows || mask.shape(1) != m)
        return py::none();
    std::vector<quimbel::TextColumn> columns;
    if (!quimbel::read_columns(arrays, rows, columns) || static_cast<Py_ssize_t>(columns.size()) != m) return py::none();
    // Arrow memory from here on; host code only where a text is looked up in its table
    const CodeWriter out(codes, mask);
    constexpr int64_t kUnseen = -2;
    Py_ssize_t first_unknown = -1;
    py::list diff;
    for (Py_ssize_t j = 0; j < m; ++j) {
        const Column &c = cols[static_cast<size_t>(j)];
        quimbel::DistinctTexts unseen;
        bool nan_unseen = false;
        // by value what the row's path reads, kept in registers
        auto emit = [out, j, first_code = c.first_code](int64_t r, int64_t v) __attribute__((always_inline)) {
            if (v >= 0) {
                out.code(r, j, v);
                return;
            }
            out.code(r, j, first_code);  // kUnseen
            out.unseen(r, j);
        };
        auto gap = [&nan_unseen, out, j, nan_known = c.nan_known, nan_code = c.nan_code,
                    first_code = c.first_code](int64_t r) {
            if (nan_known) {
                out.code(r, j, nan_code);
                return;
            }
            nan_unseen = true;
            out.code(r, j, first_code);
            out.unseen(r, j);
        };
        if (c.direct) {
            // each distinct text of the call once, then its code from the table as it is
            quimbel::DistinctTexts seen;
            std::vector<int64_t> ids(static_cast<size_t>(rows));
            quimbel::each_row(
                columns[static_cast<size_t>(j)], quimbel::add_to(seen),
                [&ids](int64_t r, int64_t id) { ids[static_cast<size_t>(r)] = id; },
                [&ids](int64_t r) { ids[static_cast<size_t>(r)] = quimbel::kMissing; });
            PyObject *table = lookups[static_cast<size_t>(j)].table;
            std::vector<int64_t> code(seen.size());
            for (size_t id = 0; id < seen.size(); ++id) {
                const std::string_view t = seen.text(static_cast<int64_t>(id));
                py::object text = quimbel::decode(t);
                PyObject *entry = PyDict_GetItemWithError(table, text.ptr());
                if (!entry) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    code[id] = kUnseen;
                    unseen.find_or_add(t);
                    continue;
                }
                // a code that is no plain integer of 0 or more, which the index refuses too
                if (!PyLong_CheckExact(entry)) return py::none();
                int overflow = 0;
                const long long found = PyLong_AsLongLongAndOverflow(entry, &overflow);
                if (overflow || found < 0) return py::none();
                code[id] = found;
            }
            for (Py_ssize_t r = 0; r < rows; ++r) {
                const int64_t id = ids[static_cast<size_t>(r)];
                if (id == quimbel::kMissing)
                    gap(r);
                else
                    emit(r, code[static_cast<size_t>(id)]);
            }
        } else {
            quimbel::each_row(
                columns[static_cast<size_t>(j)],
                [&c, &unseen](const fx::arrow::KeyBatch &batch, auto &&value) __attribute__((always_inline)) {
                    c.index.find(batch, [&](int q, int64_t code) __attribute__((always_inline)) {
                        if (code < 0) {
                            unseen.find_or_add(batch.text(q), batch.keys[q]);
                            code = kUnseen;
                        }
                        value(q, code);
                    });
                },
                emit, gap);
        }
        std::vector<py::object> texts;
        for (size_t i = 0; i < unseen.size(); ++i) texts.push_back(quimbel::decode(unseen.text(static_cast<int64_t>(i))));
        if (raise_unknown && first_unknown < 0 && (!texts.empty() || nan_unseen)) {
            // the unseen texts in order of first appearance, as the object path adds them to its set
            py::set found;
            for (const py::object &t : texts) found.add(t);
            diff = py::list(found);
            if (nan_unseen) diff.append(handles().np_nan);
            first_unknown = j;
        }
    }
    if (first_unknown >= 0) fx::raise_with(PyExc_ValueError, format(kUnknownCategories, diff, py::int_(first_unknown)));
    return py::make_tuple(X_int, X_mask);
}

// Whether the codes fit_transform kept are a two-dimensional array of `shape`.
bool codes_of_shape(const py::object &codes, const py::tuple &shape) {
    if (!py::isinstance<py::array>(codes)) return false;
    auto a = py::reinterpret_borrow<py::array>(codes);
    return a.ndim() == 2 && fx::compare(py::make_tuple(a.shape(0), a.shape(1)), shape, Py_EQ);
}

py::object transform_codes(py::object self, py::object X, py::object handle_unknown,
                           py::object ensure_all_finite, py::object warn_on_unknown,
                           py::object ignore_category_indices) {
    // Within fit_transform, fit has just validated this very X and recorded what
    // it learnt of it: checking X against that can neither fail nor warn.
    const bool just_fitted = pending.self == self.ptr() && pending.codes && pending.X.is(X);
    if (!just_fitted && py::hasattr(self, "n_features_in_") && !validated_frame(self, X, false))
        fx::module_attr("validation")
            .attr("validate_data")(self, py::arg("X") = X, py::arg("reset") = false,
                                   py::arg("skip_check_array") = true, py::arg("ensure_2d") = true);
    if (just_fitted && pending.arrow && own_check_X(self)) {
        // fit_transform: fit read the frame of Arrow texts a moment ago (see below)
        py::object codes = std::move(pending.codes);
        pending.codes = py::object();
        py::tuple shape = py::make_tuple(fx::length(X.attr("index")), fx::length(X.attr("columns")));
        if (codes_of_shape(codes, shape))
            return py::make_tuple(codes, handles().np_broadcast_to(py::bool_(true), shape));
    }
    py::object arrow;
    X = encoder_input(X, arrow);
    if (arrow) {
        py::object done = arrow_transform(self, X, arrow, ensure_all_finite);
        if (!done.is_none()) return done;
        X = quimbel::plain_frame(X);
    }
    // The allowance for NaN is passed on: the base's transform asks for "allow-nan",
    // and missing values are categories like any other.
    py::object native_split = split_columns(self, X, ensure_all_finite);
    py::tuple split = !native_split.is_none()
                          ? native_split
                          : self.attr("_check_X")(object_input(X), py::arg("ensure_all_finite") = ensure_all_finite);
    if (split.size() != 3)
        fx::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                        std::to_string(split.size()) + ")");
    py::object X_list = split[0], n_samples = split[1], n_features = split[2];
    if (pending.self == self.ptr() && pending.codes && pending.X.is(X)) {
        // fit read X a moment ago, within fit_transform: its codes are known,
        // and no cell is unseen, so the base's transform reads one shared
        // true for the mask (it only reads it)
        py::object codes = std::move(pending.codes);
        pending.codes = py::object();
        py::tuple shape = py::make_tuple(n_samples, n_features);
        if (codes_of_shape(codes, shape))
            return py::make_tuple(codes, handles().np_broadcast_to(py::bool_(true), shape));
    }
    py::object X_mask = filled(handles().np_ones, n_samples, n_features, handles().bool_type, 1);
    py::object X_int = filled(handles().np_zeros, n_samples, n_features, handles().int_type, 0);

    py::object categories = self.attr("categories_");
    py::int_ n_fitted(py::len(categories));
    if (!n_features.equal(n_fitted))
        fx::raise_with(PyExc_ValueError, format(kFeatureCount, n_fitted, n_features));
    const Py_ssize_t n = fx::index(n_features);

    bool raise_unknown = raises_on_unknown(self);
    // The passes write int64 codes and one-byte flags in place.
    const bool arrays = py::isinstance<py::array>(X_int) && py::isinstance<py::array>(X_mask);
    auto codes = arrays ? py::reinterpret_borrow<py::array>(X_int) : py::array();
    auto mask = arrays ? py::reinterpret_borrow<py::array>(X_mask) : py::array();
    const bool writable = arrays && codes.dtype().kind() == 'i' && codes.itemsize() == 8 && codes.ndim() == 2 &&
                          mask.dtype().kind() == 'b' && mask.ndim() == 2;
    py::object kept;  // holds what `lookups` points into
    std::vector<ColumnLookup> lookups;
    std::vector<ObjectColumnPass> objects;
    std::vector<char> plain(static_cast<size_t>(n), 1);  // columns left to the plain way
    Py_ssize_t rows = 0;
    if (writable && n > 0) {
        rows = codes.shape(0);
        py::object tables = py::getattr(self, "ordinalEncodingTables_", py::none());
        if (!tables.is_none() && fitted_lookups(self, categories, tables, n, kept, lookups)) {
            CodeWriter out(codes, mask);
            try {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    const ColumnLookup &l = lookups[static_cast<size_t>(i)];
                    py::object Xi = X_list[py::int_(i)];
                    if (!py::isinstance<py::array>(Xi)) continue;
                    auto a = py::reinterpret_borrow<py::array>(Xi);
                    if (a.ndim() == 1 && a.dtype().kind() == 'O') {
                        if (!l.table || l.size == 0 || py::len(l.categories) == 0 || a.shape(0) != rows) continue;
                        objects.emplace_back(i, a, l, py::reinterpret_borrow<py::object>(l.categories)[py::int_(0)],
                                             rows);
                        plain[static_cast<size_t>(i)] = 0;
                    } else if (encode_number_column(Xi, l, i, rows, raise_unknown, out) ||
                               encode_text_column(Xi, l, i, rows, raise_unknown, out)) {
                        plain[static_cast<size_t>(i)] = 0;
                    }
                }
            } catch (py::error_already_set &e) {
                if (!fx::is_exception_family(e)) throw;
                objects.clear();
                std::fill(plain.begin(), plain.end(), 1);
            }
            if (!objects.empty()) encode_object_columns(objects, rows, raise_unknown, out);
        }
    }
    size_t next = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ col(i);
        if (next < objects.size() && objects[next].col == i) {
            ObjectColumnPass &c = objects[next++];
            if (!c.left) {
                if (c.any_unseen && raise_unknown) {
                    py::list diff(c.unseen);
                    if (c.nan_unseen) diff.append(handles().np_nan);
                    fx::raise_with(PyExc_ValueError, format(kUnknownCategories, diff, col));
                }
                continue;
            }
            // Back to the plain way: undo what the pass wrote into the mask.
            set_column(X_mask, col, fx::pybool(true));
        } else if (!plain[static_cast<size_t>(i)]) {
            continue;
        }
        encode_column(self, col, object_input(X_list[col]), categories[col], X_int, X_mask);
    }
    return py::make_tuple(X_int, X_mask);
}

py::object fit_transform(py::object self, py::object X, py::object y, py::kwargs fit_params) {
    PendingScope scope(self);
    py::object base = handles().builtins_super(encoder_class, self);
    // read once, so that fit and transform see the one X whose codes fit keeps
    py::object arrow;
    py::object input = encoder_input(X, arrow);
    if (arrow && pending.self) {
        pending.frame = input;
        pending.columns = arrow;
        // Without fit parameters the base's fit_transform is fit, then transform
        // of the same X. Where fit kept the codes transform would return whole,
        // they are returned without the call (its checks and passes over the
        // codes change nothing of them), unless transform is another than the base's.
        if (fit_params.empty() && py::getattr(py::type::handle_of(self), "transform", py::none()).is(base_transform) &&
            !fx::contains(self.attr("__dict__"), py::str("transform"))) {
            py::object fitted = y.is_none() ? self.attr("fit")(input) : self.attr("fit")(input, y);
            if (fitted.is(self) && pending.final && pending.codes && pending.X.is(input)) {
                py::object codes = std::move(pending.codes);
                pending.codes = py::object();
                if (codes_of_shape(codes, py::make_tuple(fx::length(input.attr("index")), fx::length(input.attr("columns")))))
                    return codes;
            }
            return fitted.attr("transform")(input);
        }
    }
    return base.attr("fit_transform")(input, y, **fit_params);
}

}  // namespace

void register_encoder(py::module_ &m) {
    // covered by tests/sklearn/quimbel/test_encoder.py
    encoder_class = fx::leak(
    fx::ClassBuilder(m, "FastOrdinalEncoder", py::make_tuple(m.attr("OrdinalEncoder")), kDoc)
        .def("__init__", &init, py::arg("self"), py::arg("categories") = "auto",
             py::arg("dtype") = m.attr("np").attr("float64"), py::arg("handle_unknown") = "error")
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("_transform", &transform_codes, py::arg("self"), py::arg("X"),
             py::arg("handle_unknown") = "error", py::arg("ensure_all_finite") = true,
             py::arg("warn_on_unknown") = false, py::arg("ignore_category_indices") = py::none())
        .def("fit_transform", &fit_transform, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .finish());
    base_transform = fx::leak(encoder_class.attr("transform"));
}
