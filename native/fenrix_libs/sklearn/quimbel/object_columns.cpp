// fenrix_libs.sklearn.quimbel -- all object columns of an array in one pass
//
// _transform (encoder.cpp) gathers an array's object columns as
// ObjectColumnPass entries (encoder.hpp) and hands them to
// encode_object_columns; how one value is looked up in its column's table,
// the pass's work, is here.
#include "encoder.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace quimbel {

// ---------------------------------------------------------------- all object columns in one pass
//
// The columns of a C-ordered object array are interleaved in memory, so they are
// encoded together, row by row: one pass over X and over the codes instead of
// two strided passes per column (the unseen scan, then the encoding). The pass
// gives each column what encode_column gives it. A column leaves the pass at its
// first irregular value (an error of the host, a table without that value, a
// code that is no plain integer) and is encoded the plain way afterwards, in
// column order, so every error is raised as and where the plain way raises it.

// table[v] as a plain integer, or false when the plain way must take over.
inline bool ObjectColumnPass::plain_code(PyObject *v, int64_t &out) {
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
PyObject *ObjectColumnPass::nan_entry() {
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
inline bool ObjectColumnPass::lookup(PyObject *v, bool raise_unknown, Entry &e) {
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

}  // namespace quimbel
