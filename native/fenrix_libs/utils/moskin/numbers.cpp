// fenrix_libs.utils.moskin -- number-string tests and numeric conversions
//
// isint/isfloat answer what int(value)/float(value) would, without raising and
// catching an exception per failed text: ASCII texts are decided by the host's
// own grammar natively (fx/numparse.hpp), anything else is handed to the host.
// benchmarks/bench_numbers.py measures the column loops against a vectorised
// host conversion.
#include "moskin.hpp"

#include <fx/numparse.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using moskin::handles;

namespace {

// Runs `convert` (a host conversion returning a new reference or nullptr) and
// maps its outcome: success true, one of the listed errors false, anything
// else raised.
template <typename Convert>
bool converts(Convert convert, std::initializer_list<PyObject *> failures) {
    PyObject *r = convert();
    if (r) {
        Py_DECREF(r);
        return true;
    }
    for (PyObject *f : failures)
        if (PyErr_ExceptionMatches(f)) {
            PyErr_Clear();
            return false;
        }
    throw py::error_already_set();
}

bool isint_kernel(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == &PyLong_Type || t == &PyBool_Type) return true;
    if (t == &PyUnicode_Type) {
        fx::Parsed p = fx::parse_int_text(v);
        if (p != fx::Parsed::Unknown) return p == fx::Parsed::Yes;
    }
    return converts([v] { return PyNumber_Long(v); }, {PyExc_ValueError});
}

// float(v) for a value `isfloat` accepts, or NaN when it does not.
double float_or_nan(PyObject *v, bool *accepted) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == &PyFloat_Type) {
        *accepted = true;
        return PyFloat_AS_DOUBLE(v);
    }
    if (t == &PyUnicode_Type) {
        double out;
        fx::Parsed p = fx::parse_float_text(v, &out);
        if (p != fx::Parsed::Unknown) {
            *accepted = p == fx::Parsed::Yes;
            return *accepted ? out : std::numeric_limits<double>::quiet_NaN();
        }
    }
    if (v == Py_None) {  // float(None) raises TypeError
        *accepted = false;
        return std::numeric_limits<double>::quiet_NaN();
    }
    PyObject *r = PyNumber_Float(v);  // ints too: one too large for a float raises OverflowError
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            *accepted = false;
            return std::numeric_limits<double>::quiet_NaN();
        }
        throw py::error_already_set();
    }
    double d = PyFloat_AS_DOUBLE(r);
    Py_DECREF(r);
    *accepted = true;
    return d;
}

bool isfloat_kernel(PyObject *v) {
    bool accepted;
    float_or_nan(v, &accepted);
    return accepted;
}

constexpr const char *kIsintDoc = "True when int(value) succeeds, False when it raises ValueError.";
constexpr const char *kIsfloatDoc =
    "True when float(value) succeeds, False when it raises ValueError or TypeError.";

py::object isint_fn(py::object value) { return fx::pybool(isint_kernel(value.ptr())); }
py::object isfloat_fn(py::object value) { return fx::pybool(isfloat_kernel(value.ptr())); }

// Row i of a column, as X[i] reads it.
template <typename F>
void for_each_entry(py::handle X, F &&visit) {
    if (moskin::is_object_column(X)) {
        fx::ObjectColumn col(py::reinterpret_borrow<py::array>(X));
        for (Py_ssize_t i = 0; i < col.size(); ++i) {
            // held: a comparison may run host code that replaces the entry in X
            auto entry = py::reinterpret_borrow<py::object>(col[i]);
            visit(i, entry.ptr());
        }
        return;
    }
    Py_ssize_t n = fx::shape(X, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object entry = X[py::int_(i)];
        visit(i, entry.ptr());
    }
}

py::object missing_list(py::object missing_values_reference_list) {
    return missing_values_reference_list.is_none() ? py::list() : missing_values_reference_list;
}

constexpr const char *kIsintstrDoc =
    "True when every entry of column `X` that is not in `missing_values_reference_list`\n"
    "passes isint (so also for a column of markers only or an empty column).";

py::object numpy_isintstr(py::object X, py::object missing_values_reference_list) {
    X = moskin::plain_column(X);
    py::object markers = missing_list(missing_values_reference_list);
    moskin::Membership missing(markers);
    bool result = true;
    // every non-missing entry is tested: one that makes int() raise otherwise stops the call
    for_each_entry(X, [&](Py_ssize_t, PyObject *entry) {
        PyObject *cell = moskin::stands_for_nan(entry) ? handles().np_nan.ptr() : entry;
        if (!missing.contains(cell) && !isint_kernel(cell)) result = false;
    });
    return fx::pybool(result);
}

constexpr const char *kFloatstr2floatDoc =
    "Column `X` as a new float64 array: entries in `missing_values_reference_list` and\n"
    "entries float() cannot read become NaN. `X` is not changed.";

// The types whose float64 value numpy's cast takes from float(); any other
// type takes numpy's own cast of the whole column.
bool cast_like_float(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || v == Py_None;
}

py::object floatstr2float_generic(py::object X, const moskin::Membership &missing) {
    py::object copy = X.attr("copy")();
    for_each_entry(X, [&](Py_ssize_t i, PyObject *entry) {
        if (moskin::stands_for_nan(entry) || missing.contains(entry) || !isfloat_kernel(entry))
            copy[py::int_(i)] = handles().np_nan;
    });
    return copy.attr("astype")(py::module_::import("builtins").attr("float"));
}

// The values a float64 cell is missing at, as the host's membership test finds
// them: X[i] reads a new numpy float64, the same object as no marker, which
// numpy compares as a double, with a float as itself, a bool as 0 or 1 and an
// int as its nearest double; a text or None it never equals. False, and the
// host's own test answers, for a container other than a list or tuple, a
// marker of any other kind, or an int no double holds (numpy's comparison
// with it raises OverflowError).
bool float_markers(py::handle markers, std::vector<double> &numbers) {
    if (!PyList_CheckExact(markers.ptr()) && !PyTuple_CheckExact(markers.ptr())) return false;
    py::tuple items = fx::snapshot(markers);
    for (py::handle item : items) {
        PyObject *m = item.ptr();
        PyTypeObject *t = Py_TYPE(m);
        if (t == &PyUnicode_Type || m == Py_None) continue;
        double v;
        if (t == &PyFloat_Type) {
            v = PyFloat_AS_DOUBLE(m);
        } else if (t == &PyBool_Type) {
            v = m == Py_True ? 1.0 : 0.0;
        } else if (t == &PyLong_Type) {
            v = PyLong_AsDouble(m);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
        } else {
            return false;
        }
        if (v == v) numbers.push_back(v);  // NaN equals no cell
    }
    return true;
}

// The cells read by `read`, NaN where one of `numbers` equals them; without a
// branch per cell, which a column whose cells often match would mispredict.
template <typename Read>
void cells_or_nan(double *o, Py_ssize_t n, Read read, const std::vector<double> &numbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (numbers.size() == 1) {
        const double m = numbers[0];
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double v = read(i);
            o[i] = v == m ? nan : v;
        }
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double v = read(i);
        bool hit = false;
        for (double m : numbers) hit |= v == m;
        o[i] = hit ? nan : v;
    }
}

// numpy_floatstr2float of a one-dimensional float64 array: the cells as they
// are, NaN where a marker equals them (every float passes isfloat).
py::object floatstr2float_of_floats(const py::array &a, const std::vector<double> &numbers) {
    const Py_ssize_t n = a.shape(0), stride = a.strides(0);
    const char *base = static_cast<const char *>(a.data());
    py::array_t<double> out(n);
    double *o = out.mutable_data();
    if (stride == static_cast<Py_ssize_t>(sizeof(double)) && reinterpret_cast<uintptr_t>(base) % alignof(double) == 0) {
        const double *x = reinterpret_cast<const double *>(base);
        if (numbers.empty()) {
            if (n) std::memcpy(o, x, static_cast<size_t>(n) * sizeof(double));
        } else {
            cells_or_nan(o, n, [x](Py_ssize_t i) { return x[i]; }, numbers);
        }
    } else {
        cells_or_nan(o, n, [base, stride](Py_ssize_t i) {
            double v;
            std::memcpy(&v, base + i * stride, sizeof v);  // a view may be unaligned
            return v;
        }, numbers);
    }
    return std::move(out);
}

bool is_float64_column(py::handle X) {
    if (!moskin::is_exact_ndarray(X)) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    return a.ndim() == 1 && a.dtype().equal(py::dtype::of<double>());
}

py::object numpy_floatstr2float(py::object X, py::object missing_values_reference_list) {
    X = moskin::plain_column(X);
    py::object markers = missing_list(missing_values_reference_list);
    if (is_float64_column(X)) {
        std::vector<double> numbers;
        if (float_markers(markers, numbers))
            return floatstr2float_of_floats(py::reinterpret_borrow<py::array>(X), numbers);
    }
    moskin::Membership missing(markers);
    if (!moskin::is_object_column(X)) return floatstr2float_generic(X, missing);
    fx::ObjectColumn col(py::reinterpret_borrow<py::array>(X));
    for (Py_ssize_t i = 0; i < col.size(); ++i) {
        if (cast_like_float(col[i])) continue;
        auto held = py::reinterpret_borrow<py::object>(col[i]);  // the null test may run host code
        if (!moskin::stands_for_nan(held.ptr())) return floatstr2float_generic(X, missing);
    }
    py::array_t<double> out(col.size());
    double *o = out.mutable_data();
    for (Py_ssize_t i = 0; i < col.size(); ++i) {
        auto held = py::reinterpret_borrow<py::object>(col[i]);  // see for_each_entry
        PyObject *entry = held.ptr();
        if (moskin::stands_for_nan(entry) || missing.contains(entry)) {
            o[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        bool accepted;
        o[i] = float_or_nan(entry, &accepted);
    }
    return std::move(out);
}

constexpr const char *kStavroDoc =
    "A boolean array `X` as a new float64 array (1.0 for true, 0.0 for false), NaN\n"
    "where `X` matches `missing_values_reference_list`; any other array is returned\n"
    "itself. `X` is not changed.";

py::object numpy_stavro(py::object X, py::object missing_values_reference_list) {
    X = moskin::plain_column(X);  // a boolean column with a gap reads as objects, and is returned
    if (!fx::compare(X.attr("dtype"), py::str("bool"), Py_EQ)) return X;
    py::object result = X.attr("astype")(py::module_::import("builtins").attr("float"));
    if (!missing_values_reference_list.is_none()) {
        py::object mask = moskin::numpy_isin(X, missing_values_reference_list, py::bool_(false));
        result[mask] = handles().np_nan;
    }
    return result;
}

constexpr const char *kFloat32Doc =
    "A float64 array `X` (or any array, with `force_flag`) as a new float32 array;\n"
    "otherwise `X` itself.";

py::object convert_float32(py::object X, py::object force_flag) {
    X = moskin::plain_column(X);
    if (fx::compare(X.attr("dtype"), py::str("float64"), Py_EQ) || fx::truthy(force_flag))
        return moskin::plain_cells(X).attr("astype")("float32");  // a missing value of any kind as NaN
    return X;
}

}  // namespace

namespace moskin {
py::object isint(py::object value) { return isint_fn(value); }
py::object isfloat(py::object value) { return isfloat_fn(value); }
}  // namespace moskin

void register_numbers(py::module_ &m) {
    // covered by tests/utils/moskin/test_numbers.py
    fx::def_function(m, "numpy_floatstr2float", fx::forms::reading_by_position(&numpy_floatstr2float), py::arg("X"),
                     py::arg("missing_values_reference_list") = py::none(), kFloatstr2floatDoc);
    fx::def_function(m, "numpy_stavro", fx::forms::reading_by_position(&numpy_stavro), py::arg("X"),
                     py::arg("missing_values_reference_list") = py::none(),
                     fx::annotate{{"X", "np.array"}, {"missing_values_reference_list", "list"}}, kStavroDoc);
    fx::def_function(m, "convert_float32", fx::forms::reading_by_position(&convert_float32), py::arg("X"),
                     py::arg("force_flag") = false, kFloat32Doc);
    fx::def_function(m, "isint", &isint_fn, py::arg("value"), kIsintDoc);
    fx::def_function(m, "numpy_isintstr", &numpy_isintstr, py::arg("X"),
                     py::arg("missing_values_reference_list") = py::none(), kIsintstrDoc);
    fx::def_function(m, "isfloat", &isfloat_fn, py::arg("value"), kIsfloatDoc);
}
