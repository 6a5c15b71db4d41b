// fenrix_libs.sklearn.quimbel -- fit_transform reading X once
//
// The codes fit keeps within fit_transform and their way to transform
// (`pending`): fit writes them (keep_pending_codes here, arrow_codes in
// arrow_fit.cpp for Arrow texts), _transform and fit_transform take them. A
// file of its own as the one state the three entry points share.
#include "encoder.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <utility>
#include <vector>

namespace quimbel {

// ---------------------------------------------------------------- fit_transform in one reading of X
//
// fit(X).transform(X) reads every cell of X twice: once for the distinct
// values, once for the codes. Within fit_transform nothing can change X
// between the two, so the first reading keeps each cell's position among its
// column's distinct values, the positions become codes through the fitted
// tables (one lookup per distinct value), and _transform hands the base those
// codes instead of reading X again. Anything unusual (a subclass, another X,
// a value without a plain code) leaves the codes unset and transform reads X.

// per thread: a transform on another thread never takes these codes (emptied
// by PendingScope, so nothing is left to release at thread exit)
thread_local PendingCodes pending;

PendingScope::PendingScope(py::handle self) {
    if (py::type::handle_of(self).is(encoder_class)) pending.self = self.ptr();
}

PendingScope::~PendingScope() {
    pending.self = nullptr;
    pending.X = py::object();
    pending.codes = py::object();
    pending.arrow = false;
    pending.final = false;
    pending.frame = py::object();
    pending.columns = py::object();
}

// The codes the base's transform casts with astype(self.dtype, copy=False):
// for a float64 dtype (the default) written as float64 over their own memory,
// so that the cast keeps them rather than making a second array of the rows'
// size.
bool float64_output(py::handle self) {
    try {
        return fx::compare(handles().np_dtype(self.attr("dtype")), handles().float64_dtype, Py_EQ);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;  // an unreadable dtype: the base's cast will say so
    }
    return false;
}

namespace {

// `code` gives each cell's code from the position it holds.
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

}  // namespace

// Within fit_transform (`positions` set), the codes of the cells of X that fit
// has just read, from each cell's position among its column's distinct values
// (fit_input): kept in `pending`, which _transform takes.
void keep_pending_codes(py::handle self, const py::object &X, const py::object &positions, py::handle input,
                        py::handle categories, const py::dict &tables,
                        const std::vector<std::vector<PyObject *>> &firsts, const std::vector<Py_ssize_t> &counts) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(categories));
    if (positions && !counts.empty()) {
        // the positions are the codes when the base found the values given
        if (rows_are_categories(categories, py::reinterpret_borrow<py::array>(input), counts)) {
            auto codes = py::reinterpret_borrow<py::array_t<int64_t>>(positions);
            pending.codes = pending_codes(self, codes, [](Py_ssize_t, int64_t at) { return at; });
            pending.X = X;
        }
        return;
    }
    if (positions && static_cast<Py_ssize_t>(firsts.size()) == n) {
        // the positions become codes in place: one lookup per distinct value, then one pass
        auto codes = py::reinterpret_borrow<py::array_t<int64_t>>(positions);
        std::vector<std::vector<int64_t>> code_of(static_cast<size_t>(n));
        for (Py_ssize_t j = 0; j < n; ++j)
            if (!codes_of(tables[py::int_(j)], firsts[static_cast<size_t>(j)], code_of[static_cast<size_t>(j)]))
                return;
        pending.codes = pending_codes(self, codes, [&](Py_ssize_t j, int64_t at) {
            return code_of[static_cast<size_t>(j)][static_cast<size_t>(at)];
        });
        pending.X = X;
    }
}

// Whether the codes fit_transform kept are a two-dimensional array of `shape`.
bool codes_of_shape(const py::object &codes, const py::tuple &shape) {
    if (!py::isinstance<py::array>(codes)) return false;
    auto a = py::reinterpret_borrow<py::array>(codes);
    return a.ndim() == 2 && fx::compare(py::make_tuple(a.shape(0), a.shape(1)), shape, Py_EQ);
}

}  // namespace quimbel
