// fenrix_libs.sklearn.quimbel -- the lookups transform keeps of the fit
//
// fit builds them (keep_fitted_lookups) and every native road of _transform
// reads them (fitted_lookups): an array's object, number and text columns and
// a frame of Arrow texts. Kept in a file of their own so that what is kept,
// and when it still stands for the fitted tables, is told in one place.
#include "encoder.hpp"
#include "numbers.hpp"
#include "texts.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

namespace quimbel {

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

namespace {

constexpr const char *kLookups = "_fitted_lookups_";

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

}  // namespace

// table `i` of the tables, or nullptr (borrowed; the tables hold it)
PyObject *table_at(py::handle tables, Py_ssize_t i) {
    if (!PyDict_CheckExact(tables.ptr())) return nullptr;
    py::int_ key(i);
    PyObject *t = PyDict_GetItemWithError(tables.ptr(), key.ptr());
    if (!t && PyErr_Occurred()) throw py::error_already_set();
    return t;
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

}  // namespace quimbel
