// fenrix_libs.utils.moskin -- distinct values and float-to-text conversion
#include "moskin.hpp"

#include <fx/arrays.hpp>
#include <fx/distinct.hpp>

#include <algorithm>
#include <vector>

#include <cmath>

using moskin::handles;

namespace {

// pandas.isnull(entry) as a truth value: built-in kinds answer at once.
bool entry_isnull(PyObject *o) {
    if (moskin::is_builtin_scalar(o)) return fx::is_null(o);
    return fx::truthy(handles().pd_isnull(py::handle(o)));
}

// The text the entry-by-entry conversion stores for one entry; nullptr leaves
// a text entry as it is.
py::object entry_text(PyObject *o) {
    if (PyUnicode_Check(o)) return py::object();
    if (entry_isnull(o)) return py::str("?");
    if (PyFloat_Check(o)) {
        bool integral;
        if (PyFloat_CheckExact(o)) {
            double v = PyFloat_AS_DOUBLE(o);
            integral = std::isfinite(v) && std::floor(v) == v;
        } else {
            integral = fx::truthy(py::handle(o).attr("is_integer")());
        }
        if (integral) {
            // the integer's own digits: 3.0 gives "3", 1e20 a one and twenty zeros
            PyObject *as_int = PyNumber_Long(o);
            if (!as_int) throw py::error_already_set();
            py::object i = py::reinterpret_steal<py::object>(as_int);
            return py::str(i);
        }
    }
    return py::str(py::handle(o));
}

constexpr const char *kFloat2StrDoc =
    "Turn column `X` into texts.\n\n"
    "With `fast_conversion_flag` true, return `X.astype(str)`. Otherwise rewrite `X` in\n"
    "place entry by entry (texts kept, null entries \"?\", integral floats without a\n"
    "fraction, anything else its text form) and return `X` itself.";

// numpy.unique(values.astype(str), return_counts=...) for a one-dimensional
// object column, without numpy's sort of a million fixed-width texts: each
// row's str() (a text is its own), the distinct texts hashed and sorted alone,
// the result a text array as astype(str) gives. None when the column is not
// such, or when a text ends in NUL (numpy's fixed-width texts drop trailing
// NULs, merging such texts with others).
py::object unique_as_texts(const py::object &values, bool return_counts) {
    if (!moskin::is_object_column(values)) return py::none();
    auto a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 1 || a.shape(0) == 0) return py::none();
    const Py_ssize_t n = a.shape(0);
    std::vector<py::object> texts(static_cast<size_t>(n));  // each held: str() may run host code
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = *reinterpret_cast<PyObject *const *>(static_cast<const char *>(a.data()) + i * a.strides(0));
        auto cell = py::reinterpret_borrow<py::object>(o ? o : Py_None);
        if (moskin::stands_for_nan(cell.ptr())) cell = py::reinterpret_borrow<py::object>(handles().np_nan);  // as numpy_column_float2str reads it
        texts[i] = PyUnicode_CheckExact(cell.ptr()) ? cell : fx::text(cell);
        if (!PyUnicode_CheckExact(texts[i].ptr())) return py::none();  // a str subclass from __str__
    }
    std::vector<PyObject *> distinct;
    std::vector<int64_t> counts;
    if (!fx::distinct_texts(n, [&](Py_ssize_t i) { return texts[i].ptr(); }, distinct, counts)) return py::none();
    Py_ssize_t width = 1;  // numpy's narrowest text dtype
    for (PyObject *t : distinct) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        if (len > 0 && PyUnicode_READ_CHAR(t, len - 1) == 0) return py::none();
        width = std::max(width, len);
    }
    // the fixed-width array written directly: code points, zero padded
    const Py_ssize_t k = static_cast<Py_ssize_t>(distinct.size());
    py::array uniques(py::dtype("<U" + std::to_string(width)), py::array::ShapeContainer{k});
    auto *out = static_cast<Py_UCS4 *>(uniques.mutable_data());
    std::fill(out, out + k * width, Py_UCS4(0));
    for (Py_ssize_t r = 0; r < k; ++r) {
        PyObject *t = distinct[r];
        const int kind = PyUnicode_KIND(t);
        const void *data = PyUnicode_DATA(t);
        const Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        for (Py_ssize_t c = 0; c < len; ++c) out[r * width + c] = PyUnicode_READ(kind, data, c);
    }
    if (!return_counts) return std::move(uniques);
    py::array_t<int64_t> rows(static_cast<Py_ssize_t>(counts.size()));
    std::copy(counts.begin(), counts.end(), rows.mutable_data());
    return py::make_tuple(uniques, rows);
}

// Whether a failed sort is numpy's failing to order texts among other values:
// a TypeError over cells that hold both texts (str, or a subclass such as
// numpy.str_) and something else. Its wording is not read: it names the
// cells' types as Python spells them ('str', 'numpy.str_').
bool is_text_order_error(const py::error_already_set &e, const py::object &values) {
    if (!e.matches(PyExc_TypeError)) return false;
    py::object cells = handles().np_asanyarray(values);
    if (!py::isinstance<py::array>(cells)) return false;
    // a flat object array of our own: the type tests below run no host code
    py::object raveled = cells.attr("ravel")();  // an array subclass may answer with anything
    if (!py::isinstance<py::array>(raveled)) return false;
    py::array flat = py::reinterpret_borrow<py::array>(raveled);
    if (flat.dtype().kind() != 'O' || flat.ndim() != 1) return false;
    bool texts = false, others = false;
    const char *base = static_cast<const char *>(flat.data());
    for (Py_ssize_t i = 0; i < flat.shape(0) && !(texts && others); ++i) {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * flat.strides(0));
        (o && PyUnicode_Check(o) ? texts : others) = true;
    }
    return texts && others;
}

// astype(str) of a column read by plain_cells. pandas 3 leaves a Series' or an
// Index's missing cell missing there, where numpy and pandas 2 write its text
// ("nan", "NaT"): such a cell gets that text.
py::object as_texts(const py::object &column) {
    py::object str = py::module_::import("builtins").attr("str");
    py::object texts = column.attr("astype")(str);
    const bool series = fx::isinstance(texts, fx::forms::handles().pd_Series);
    if (!series && !fx::isinstance(texts, fx::forms::handles().pd_Index)) return texts;
    py::object gaps = texts.attr("isna")();
    if (!fx::truthy(handles().np_any(gaps))) return texts;
    if (series) return texts.attr("mask")(gaps, fx::item(column, gaps).attr("map")(str));
    return texts.attr("putmask")(gaps, column.attr("map")(str));
}

}  // namespace

namespace moskin {

// The entry-by-entry rewrite of a pandas column, in a copy of its values: a
// Series comes back as a Series of the same index and name, anything else as
// a numpy array. The caller's frame is never written.
py::object float2str_of_pandas_column(const py::object &X) {
    py::object p = plain_column(X);
    const bool series = fx::isinstance(p, fx::forms::handles().pd_Series);
    py::object values = handles().np_array(series ? p.attr("to_numpy")() : p, py::arg("copy") = true);
    values = numpy_column_float2str(values, py::bool_(false));
    if (!series) return values;
    return fx::forms::handles().pd_Series(values, py::arg("index") = p.attr("index"),
                                          py::arg("dtype") = values.attr("dtype"), py::arg("name") = p.attr("name"),
                                          py::arg("copy") = false);
}

py::object numpy_column_float2str(py::object X, py::object fast_conversion_flag) {
    // a missing value of any kind gives the text of NaN
    if (fx::truthy(fast_conversion_flag)) return as_texts(plain_cells(X));
    if (fx::forms::is_pandas_column(X)) return float2str_of_pandas_column(X);
    X = fx::writable(plain_column(X));  // a read-only array is rewritten in a copy; 'U' and 'S' texts in object ones
    if (is_object_column(X)) {
        auto a = py::reinterpret_borrow<py::array>(X);
        auto *base = static_cast<char *>(a.mutable_data());
        for (Py_ssize_t i = 0; i < a.shape(0); ++i) {
            auto **slot = reinterpret_cast<PyObject **>(base + i * a.strides(0));
            // held: the host's tests of an odd entry may replace it in X
            auto entry = py::reinterpret_borrow<py::object>(*slot ? *slot : Py_None);
            py::object text = entry_text(entry.ptr());
            if (text) Py_XSETREF(*slot, text.release().ptr());
        }
        return X;
    }
    Py_ssize_t n = fx::shape(X, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object entry = X[py::int_(i)];
        py::object text = entry_text(entry.ptr());
        if (text) X[py::int_(i)] = text;
    }
    return X;
}

py::object get_unique_values(py::object y, py::object exclusion_list, py::object return_index,
                             py::object return_inverse, py::object return_counts,
                             py::object fast_str_conversion_flag) {
    // None and pd.NA among numbers fail the sort, and are reported as its other
    // failures are; where the values become texts they read as NaN does. A NaT
    // reads as NaN: numpy would sort it beside date-times without an order (it
    // compares false with everything), listing one date several times
    const py::object read = fx::forms::nan_where_in(plain_column(y), [](PyObject *o) {
        return o != Py_None && o != handles().pd_NA.ptr() && fx::forms::is_missing_other_than_nan(o);
    });
    py::object values = read;
    if (fx::truthy(exclusion_list)) values = read[~numpy_isin(read, exclusion_list, py::bool_(false))];
    try {
        return handles().np_unique(values, return_index, return_inverse, return_counts);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        if (is_text_order_error(e, values)) {
            fx::log_obj(fx::level::WARNING, fx::cat(e.value(), ", Converting to string column"));
            if (fx::truthy(fast_str_conversion_flag) && !fx::truthy(return_index) && !fx::truthy(return_inverse)) {
                py::object r = unique_as_texts(values, fx::truthy(return_counts));
                if (!r.is_none()) return r;
            }
            // the entry-by-entry conversion writes into what it is given: never the caller's array
            if (values.is(y) && !fx::truthy(fast_str_conversion_flag) && py::isinstance<py::array>(values))
                values = values.attr("copy")();
            values = numpy_column_float2str(values, fast_str_conversion_flag);
        } else {
            // the caught exception carries its traceback, as in an `except ... as e` block
            auto held = py::reinterpret_steal<py::object>(PyException_GetTraceback(e.value().ptr()));
            if (!held && e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
            try {
                fx::module_attr("QVX_raise_exception")(py::arg("exception_obj") = e.value(),
                                                       py::arg("exception_trace_flag") = true);
            } catch (py::error_already_set &raised) {
                // raised while handling the sort failure, as an `except` block would chain it
                if (raised.value().ptr() != e.value().ptr())
                    PyException_SetContext(raised.value().ptr(), e.value().inc_ref().ptr());
                throw;
            }
            throw;  // not reached: the error function always raises
        }
    }
    return handles().np_unique(values, return_index, return_inverse, return_counts);
}

}  // namespace moskin

namespace {

constexpr const char *kUniqueDoc =
    "Distinct values of `y` as numpy's unique gives them, after leaving out the\n"
    "cells that match `exclusion_list`.\n\n"
    "When numpy cannot order texts (str or numpy.str_) mixed with other values, the\n"
    "values are turned into texts (see numpy_column_float2str) and sorted again; any\n"
    "other failure is raised as Exception through QVX_raise_exception.";

}  // namespace

void register_unique(py::module_ &m) {
    // covered by tests/utils/moskin/test_unique.py
    fx::def_function(m, "get_unique_values", &moskin::get_unique_values, py::arg("y"),
                     py::arg("exclusion_list") = py::none(), py::arg("return_index") = false,
                     py::arg("return_inverse") = false, py::arg("return_counts") = false,
                     py::arg("fast_str_conversion_flag") = true, fx::annotate{{"y", "np.ndarray"}}, kUniqueDoc);
    fx::def_function(m, "numpy_column_float2str", fx::forms::reading_by_position(&moskin::numpy_column_float2str),
                     py::arg("X"), py::arg("fast_conversion_flag") = true, kFloat2StrDoc);
}
