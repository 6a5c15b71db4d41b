// fx/forms.hpp -- the column forms users hand in, read as the forms the package works on
//
// The package's routines work on numpy columns as pandas 2 and numpy handed
// them out: numbers in numeric dtypes or object arrays, texts in object arrays,
// NaN as the missing value. Users' columns also come as pandas' nullable dtypes
// (Int64, Float64, boolean, string, pandas 3's str), pyarrow-backed dtypes,
// numpy 'U' and 'S' text arrays, with None, pd.NA or NaT as the missing value.
// Every entry point reads its input through this one rule, so a form gives the
// answer that the same values give in the plain form:
//
//   missing value   is_missing: NaN (of any float type), None, pd.NA, NaT
//                   (pandas' and numpy's), Decimal("NaN") -- pandas' own test.
//                   In an object column the ones other than NaN read as NaN
//                   where a routine compares or converts cells (nan_for_missing).
//   numpy 'U'       an object array of the same texts.
//   numpy 'S'       an object array of its bytes decoded as UTF-8 (ASCII among
//                   them); bytes that are no UTF-8 raise a ValueError saying
//                   what to pass instead.
//   pandas nullable and pyarrow dtypes (a Series, Index, array or frame column;
//   the kind is read from the dtype object, never from its text):
//     integers      their numpy dtype; float64 with NaN when a value is missing
//     floats        their numpy dtype, NaN for a missing value
//     booleans      bool; an object array of True, False and NaN when a value is missing
//     date-times    naive: datetime64 of their unit, NaT for a missing value;
//                   zone-aware: pandas' datetime64[unit, zone] (numpy holds no zone)
//     durations     timedelta64 of their unit
//     texts, decimals and the rest: an object array, NaN for a missing value
//   Everything else (numpy's numeric, object, datetime64 and timedelta64 dtypes
//   of any unit, pandas' datetime64[unit, zone] and categorical dtypes, lists)
//   is already plain and is returned as it is, the very object.
//
// A dtype given as a dtype object or its text (a frame's `dtypes`, a list of
// their texts) reads as the plain dtype of its values (plain_dtype): "Int64" as
// "int64", "double[pyarrow]" as "float64", "string" and "str" as "object".
#pragma once
#include "runtime.hpp"
#include "host.hpp"
#include "nulls.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

namespace FX_HIDDEN fx {
namespace forms {

struct Handles {
    py::handle np, np_nan, np_nat, np_tdnat, np_float64, np_object, np_bool;
    py::handle pd_Series, pd_Index, pd_RangeIndex, pd_DataFrame, pd_ExtensionArray, pd_ExtensionDtype,
        pd_StringDtype, pd_ArrowDtype, pd_DatetimeTZDtype, pd_masked_dtype, pandas_dtype, pd_isna;
};
inline const Handles &handles() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Handles> storage;
    return storage
        .call_once_and_store_result([] {
            Handles h;
            py::module_ np = py::module_::import("numpy");
            h.np = leak(np);
            h.np_nan = leak(np.attr("nan"));
            h.np_nat = leak(np.attr("datetime64")("NaT", "ns"));
            h.np_tdnat = leak(np.attr("timedelta64")("NaT", "ns"));
            h.np_float64 = leak(np.attr("dtype")("float64"));
            h.np_object = leak(np.attr("dtype")("O"));
            h.np_bool = leak(np.attr("dtype")("bool"));
            py::module_ pd = py::module_::import("pandas");
            h.pd_Series = leak(pd.attr("Series"));
            h.pd_Index = leak(pd.attr("Index"));
            h.pd_RangeIndex = leak(pd.attr("RangeIndex"));
            h.pd_DataFrame = leak(pd.attr("DataFrame"));
            h.pd_ExtensionArray = import_attr("pandas.api.extensions", "ExtensionArray");
            h.pd_ExtensionDtype = import_attr("pandas.api.extensions", "ExtensionDtype");
            h.pd_StringDtype = leak(pd.attr("StringDtype"));
            h.pd_ArrowDtype = leak(pd.attr("ArrowDtype"));
            h.pd_DatetimeTZDtype = leak(pd.attr("DatetimeTZDtype"));
            // the base of Int64, Float64 and boolean on every pandas release the ranges admit
            h.pd_masked_dtype = import_attr("pandas.core.dtypes.dtypes", "BaseMaskedDtype");
            h.pandas_dtype = import_attr("pandas.api.types", "pandas_dtype");
            h.pd_isna = leak(pd.attr("isna"));
            return h;
        })
        .get_stored();
}

// ---------------------------------------------------------------- missing values
// The one test of a missing value, pandas' own (see nulls.hpp).
inline bool is_missing(PyObject *o) { return is_null(o); }

// A missing value that is not a float NaN: None, pd.NA, NaT.
inline bool is_missing_other_than_nan(PyObject *o) {
    if (PyFloat_Check(o)) return false;  // NaN or a number: nothing to replace
    return is_null(o);
}

// The cells of an array as one C-ordered run: the array itself, or a copy
// holding each cell, when it is not one run already.
inline py::array one_run(const py::array &arr) {
    if (arr.ndim() == 1 && (arr.flags() & py::array::c_style)) return arr;  // the common column, without a call
    py::object c = handles().np.attr("ascontiguousarray")(arr);
    return py::reinterpret_borrow<py::array>(c.attr("reshape")(-1));
}

// An object array whose cells `reads(cell)` takes for a missing value read as
// numpy's NaN: the array itself when it holds none, else a new array of its
// shape. Anything that is no object array is returned as it is. `reads` may run
// host code (pandas' null test of a cell of an unknown type).
template <typename Reads>
py::object nan_where(py::handle a, Reads &&reads) {
    if (!py::isinstance<py::array>(a)) return py::reinterpret_borrow<py::object>(a);
    py::array arr = py::reinterpret_borrow<py::array>(a);
    if (arr.dtype().kind() != 'O') return py::reinterpret_borrow<py::object>(a);
    py::array run = one_run(arr);
    const Py_ssize_t n = run.size();
    Py_ssize_t first = -1;
    PyObject *kept = nullptr;  // the last cell found not missing: columns repeat their objects
    for (Py_ssize_t i = 0; i < n && first < 0; ++i) {
        // read again at each cell: the test may run host code
        PyObject *o = static_cast<PyObject *const *>(run.data())[i];
        if (!o || o == kept) continue;
        if (reads(py::reinterpret_borrow<py::object>(o).ptr())) first = i;
        else kept = o;
    }
    if (first < 0) return py::reinterpret_borrow<py::object>(a);
    // a C-ordered copy of the caller's shape, written through a flat view of it
    py::array out = py::reinterpret_borrow<py::array>(handles().np.attr("array")(arr, py::arg("order") = "C"));
    py::array flat = py::reinterpret_borrow<py::array>(out.attr("reshape")(-1));
    for (Py_ssize_t i = first; i < n; ++i) {
        PyObject *o = static_cast<PyObject **>(flat.mutable_data())[i];
        if (!o || !reads(py::reinterpret_borrow<py::object>(o).ptr())) continue;
        PyObject **p = static_cast<PyObject **>(flat.mutable_data()) + i;  // read again after the test
        PyObject *old = *p;
        Py_INCREF(handles().np_nan.ptr());
        *p = handles().np_nan.ptr();
        Py_XDECREF(old);
    }
    return std::move(out);
}

// An object array with its missing values other than NaN (None, pd.NA, NaT)
// read as numpy's NaN (nan_where).
inline py::object nan_for_missing(py::handle a) { return nan_where(a, is_missing_other_than_nan); }

// ---------------------------------------------------------------- numpy texts
// A numpy 'U' array as an object array of the same texts, an 'S' array as an
// object array of its bytes decoded as UTF-8; any other array as it is.
inline py::object plain_array(py::handle a) {
    py::array arr = py::reinterpret_borrow<py::array>(a);  // the caller checked it is one
    const char kind = arr.dtype().kind();
    if (kind != 'U' && kind != 'S') return py::reinterpret_borrow<py::object>(a);
    // numpy's own astype and ravel: a subclass's may give anything
    py::object objects = handles().np.attr("asarray")(arr).attr("astype")(handles().np_object);
    if (kind == 'U') return objects;
    // numpy gives each cell as bytes without its trailing NUL padding
    py::array out = py::reinterpret_borrow<py::array>(objects);
    py::array flat = py::reinterpret_borrow<py::array>(handles().np.attr("ravel")(out));  // a view of the new array
    const Py_ssize_t n = flat.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject **p = static_cast<PyObject **>(flat.mutable_data()) + i;
        if (!*p || !PyBytes_Check(*p)) continue;
        PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(*p), PyBytes_GET_SIZE(*p), "strict");
        if (!text) {
            py::error_already_set e;
            raise_from(e, PyExc_ValueError,
                       "a numpy bytes column (dtype S" + std::to_string(arr.itemsize()) +
                           ") holds bytes that are not UTF-8 text; decode it first, for instance with "
                           "numpy.char.decode(X, encoding), or pass an object or 'U' array of texts");
        }
        Py_SETREF(*p, text);
    }
    return std::move(out);
}

// ---------------------------------------------------------------- pandas dtypes
// Whether a dtype object is one of pandas' nullable dtypes (Int64, Float64,
// boolean, StringDtype of any storage, pandas 3's str) or a pyarrow one: the
// dtypes whose values this rule reads into a plain numpy form.
inline bool needs_reading(py::handle dtype) {
    if (py::isinstance<py::dtype>(dtype)) return false;
    const Handles &h = handles();
    return fx::isinstance(dtype, h.pd_masked_dtype) || fx::isinstance(dtype, h.pd_StringDtype) ||
           fx::isinstance(dtype, h.pd_ArrowDtype);
}

// The zone of a pyarrow timestamp dtype, or None (naive, or no timestamp).
inline py::object arrow_zone(py::handle dtype) {
    if (!fx::isinstance(dtype, handles().pd_ArrowDtype)) return py::none();
    return py::getattr(dtype.attr("pyarrow_dtype"), "tz", py::none());
}

// pandas' datetime64[unit, zone] for a zone-aware pyarrow timestamp dtype.
inline py::object zoned_dtype_of(py::handle dtype, const py::object &zone) {
    return handles().pd_DatetimeTZDtype(py::arg("unit") = dtype.attr("pyarrow_dtype").attr("unit"),
                                        py::arg("tz") = zone);
}

// The plain dtype of the values of a dtype that needs reading (see the rule above).
// `missing`: whether the values hold a missing value (integers and booleans then
// widen to float64 and object).
inline py::object plain_dtype_of(py::handle dtype, bool missing) {
    const Handles &h = handles();
    py::object kind = py::getattr(dtype, "kind", py::none());
    auto is = [&](const char *k) { return text_is(kind, k); };
    if (is("i") || is("u")) return py::reinterpret_borrow<py::object>(missing ? h.np_float64 : dtype.attr("numpy_dtype"));
    if (is("f")) return dtype.attr("numpy_dtype");
    if (is("b")) return py::reinterpret_borrow<py::object>(missing ? h.np_object : h.np_bool);
    if (is("M")) {
        py::object zone = arrow_zone(dtype);
        if (!zone.is_none()) return zoned_dtype_of(dtype, zone);
        return dtype.attr("numpy_dtype");  // datetime64 of the unit; a pyarrow date's is milliseconds
    }
    if (is("m")) return dtype.attr("numpy_dtype");
    return py::reinterpret_borrow<py::object>(h.np_object);
}

// A pyarrow-backed text column (pandas' string[pyarrow], pandas 3's str, an
// ArrowDtype of strings) as an object array with NaN for a missing value, through
// pyarrow's own conversion (the Arrow protocol, __arrow_array__): one str per
// distinct text, as pandas gives them, in a third of the time pandas' to_numpy
// takes for the same array. None when the dtype holds no Arrow texts.
inline py::object arrow_texts(py::handle x, py::handle dtype) {
    const Handles &h = handles();
    bool arrow = false;
    if (fx::isinstance(dtype, h.pd_StringDtype)) {
        py::object storage = py::getattr(dtype, "storage", py::none());
        arrow = text_is(storage, "pyarrow") || text_is(storage, "pyarrow_numpy");
    } else if (fx::isinstance(dtype, h.pd_ArrowDtype)) {
        py::object type = text(dtype.attr("pyarrow_dtype"));
        arrow = text_is(type, "string") || text_is(type, "large_string");
    }
    if (!arrow) return py::none();
    py::object values = fx::isinstance(x, h.pd_ExtensionArray) ? py::reinterpret_borrow<py::object>(x) : x.attr("array");
    if (!py::hasattr(values, "__arrow_array__")) return py::none();
    py::object out = values.attr("__arrow_array__")().attr("to_numpy")(py::arg("zero_copy_only") = false);
    if (!py::isinstance<py::array>(out)) return py::none();
    py::array a = py::reinterpret_borrow<py::array>(out);
    if (a.ndim() != 1 || a.dtype().kind() != 'O') return py::none();
    if (!a.writeable()) a = py::reinterpret_borrow<py::array>(h.np.attr("array")(a));
    // pyarrow's missing value is None; its cells are its own texts, read in place
    PyObject **p = static_cast<PyObject **>(a.mutable_data());
    const Py_ssize_t n = a.shape(0), stride = a.strides(0) / static_cast<Py_ssize_t>(sizeof(PyObject *));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *&cell = p[i * stride];
        if (cell && cell != Py_None) continue;
        Py_INCREF(h.np_nan.ptr());
        Py_XSETREF(cell, h.np_nan.ptr());
    }
    return std::move(a);
}

// The values of a pandas Series, Index or array whose dtype needs reading, in
// the plain form: a numpy array, or pandas' zone-aware date-time array.
inline py::object plain_values(py::handle x, py::handle dtype) {
    const Handles &h = handles();
    const bool missing = truthy(h.pd_isna(x).attr("any")());
    py::object to = plain_dtype_of(dtype, missing);
    if (fx::isinstance(to, h.pd_DatetimeTZDtype)) {
        py::object zoned = x.attr("astype")(to);
        return fx::isinstance(zoned, h.pd_Series) || fx::isinstance(zoned, h.pd_Index) ? zoned.attr("array") : zoned;
    }
    const char kind = py::reinterpret_borrow<py::dtype>(to).kind();
    // pandas casts a pyarrow date to datetime64 where to_numpy refuses it
    if (kind == 'M') return h.np.attr("asarray")(x.attr("astype")(to));
    if (kind == 'O') {
        py::object texts = arrow_texts(x, dtype);
        if (!texts.is_none()) return texts;
    }
    py::handle na = kind == 'm' ? h.np_tdnat : h.np_nan;
    if ((kind == 'b' || kind == 'i' || kind == 'u') && !missing) return x.attr("to_numpy")(py::arg("dtype") = to);
    return x.attr("to_numpy")(py::arg("dtype") = to, py::arg("na_value") = na);
}

// ---------------------------------------------------------------- containers
inline bool is_frame(py::handle x) { return fx::isinstance(x, handles().pd_DataFrame); }
// A pandas Series, Index or array (a column of a frame, or what it holds).
inline bool is_pandas_column(py::handle x) {
    const Handles &h = handles();
    return fx::isinstance(x, h.pd_Series) || fx::isinstance(x, h.pd_Index) || fx::isinstance(x, h.pd_ExtensionArray);
}

// A frame whose columns are read by the rule: the frame itself when none needs
// reading, else a new frame of the same index and columns.
inline py::object plain_frame(py::handle df) {
    const Handles &h = handles();
    py::object dtypes = snapshot(df.attr("dtypes"));
    py::object out = py::none();
    const Py_ssize_t n = length(dtypes);
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::object dtype = item(dtypes, j);
        if (!needs_reading(dtype)) continue;
        if (out.is_none()) out = df.attr("copy")(py::arg("deep") = false);
        py::object column = df.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
        py::object values = plain_values(column, dtype);
        out.attr("isetitem")(j, h.pd_Series(values, py::arg("index") = df.attr("index"),
                                            py::arg("dtype") = values.attr("dtype"), py::arg("copy") = false));
    }
    return out.is_none() ? py::reinterpret_borrow<py::object>(df) : out;
}

// Any column or table as the package's routines read it (the rule above):
// numpy arrays with 'U' and 'S' as object texts; a pandas Series or Index of a
// dtype that needs reading as the same container (index and name kept) with
// plain values; a pandas array as its plain values; a frame by plain_frame.
// Anything else, and what is plain already, is returned as it is.
inline py::object plain(py::handle x) {
    if (py::isinstance<py::array>(x)) return plain_array(x);
    const Handles &h = handles();
    if (is_frame(x)) return plain_frame(x);
    if (!is_pandas_column(x)) return py::reinterpret_borrow<py::object>(x);
    py::object dtype = x.attr("dtype");
    if (!needs_reading(dtype)) return py::reinterpret_borrow<py::object>(x);
    py::object values = plain_values(x, dtype);
    // the values' own dtype: pandas 3 would infer its str dtype for an object array of texts
    if (fx::isinstance(x, h.pd_Series))
        return h.pd_Series(values, py::arg("index") = x.attr("index"), py::arg("dtype") = values.attr("dtype"),
                           py::arg("name") = x.attr("name"), py::arg("copy") = false);
    if (fx::isinstance(x, h.pd_Index))
        return h.pd_Index(values, py::arg("dtype") = values.attr("dtype"), py::arg("name") = x.attr("name"));
    return values;
}

// The plain numpy values of any column: plain(x) as a numpy array (np.asarray
// of a pandas container; a zone-aware date-time column keeps pandas' array,
// which numpy cannot hold).
inline py::object plain_numpy(py::handle x) {
    py::object p = plain(x);
    if (py::isinstance<py::array>(p) || !is_pandas_column(p)) return p;
    py::object dtype = p.attr("dtype");
    if (fx::isinstance(dtype, handles().pd_DatetimeTZDtype)) return fx::isinstance(p, handles().pd_ExtensionArray) ? p : p.attr("array");
    return p.attr("to_numpy")();
}

// A dtype (a dtype object, or its text as str(dtype) gives it) as the dtype of
// its values in the plain form, in the form it was given: "Int64" reads as
// "int64", "double[pyarrow]" as "float64", "boolean" as "bool", "string",
// "str" and "string[pyarrow]" as "object", "timestamp[ns, tz=UTC][pyarrow]" as
// "datetime64[ns, UTC]". A text pandas does not know is returned as it is.
inline py::object plain_dtype(py::handle dtype) {
    const Handles &h = handles();
    if (py::isinstance<py::str>(dtype)) {
        if (text_is(dtype, "str")) return py::str("object");  // pandas 3's text dtype, on any release
        py::object parsed;
        try {
            parsed = h.pandas_dtype(dtype);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            return py::reinterpret_borrow<py::object>(dtype);
        }
        if (!needs_reading(parsed)) return py::reinterpret_borrow<py::object>(dtype);
        return text(plain_dtype_of(parsed, false));
    }
    if (!needs_reading(dtype)) return py::reinterpret_borrow<py::object>(dtype);
    return plain_dtype_of(dtype, false);
}

// ---------------------------------------------------------------- gaps in object arrays
// What to_numpy() hands out of a frame of nullable numbers with a gap (an object
// array of numbers and pd.NA) is read as the float64 column the same values make.
// A cell counts as a number as numpy's float cast takes it: an int (not a bool), a
// float, numpy's integers and floats.
inline bool is_real_number(PyObject *o) {
    if (PyFloat_Check(o)) return true;
    if (PyLong_Check(o)) return !PyBool_Check(o);
    py::handle integer = once([] { return py::module_::import("numpy").attr("integer"); });
    py::handle floating = once([] { return py::module_::import("numpy").attr("floating"); });
    return fx::isinstance(o, integer) || fx::isinstance(o, floating);
}

// An object array read by nan_for_missing, and, when it held a None, pd.NA or NaT
// and every cell is then a number, as float64. An object array without such a gap
// keeps the road it always took: the very object comes back; so does anything
// that is no object array.
inline py::object read_gaps(py::handle a) {
    py::object read = nan_for_missing(a);
    if (read.is(a)) return read;
    py::array run = one_run(py::reinterpret_borrow<py::array>(read));  // our own copy: no host code writes it
    const Py_ssize_t n = run.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = static_cast<PyObject *const *>(run.data())[i];
        if (!o || !is_real_number(o)) return read;
    }
    return read.attr("astype")(handles().np_float64);
}

// A column read by plain(x), then read_gaps: an object array, or the values of an
// object Series or Index (its index and name kept). A frame is read by plain_frame alone.
inline py::object plain_gaps(py::handle x) {
    py::object p = plain(x);
    if (py::isinstance<py::array>(p)) return read_gaps(p);
    const Handles &h = handles();
    const bool series = fx::isinstance(p, h.pd_Series);
    if (!series && !fx::isinstance(p, h.pd_Index)) return p;
    py::object dtype = p.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return p;
    py::object values = p.attr("to_numpy")();
    py::object read = read_gaps(values);
    if (read.is(values)) return p;
    if (series)
        return h.pd_Series(read, py::arg("index") = p.attr("index"), py::arg("dtype") = read.attr("dtype"),
                           py::arg("name") = p.attr("name"), py::arg("copy") = false);
    return h.pd_Index(read, py::arg("dtype") = read.attr("dtype"), py::arg("name") = p.attr("name"));
}


// ---------------------------------------------------------------- frames where an array is taken
// A routine written for numpy arrays refuses a frame by name, saying what to pass:
// a table's values, or one of its columns. `type` is the error a caller met there
// before (an AttributeError where the Parts name the missing attribute).
inline void refuse_frame(py::handle X, const std::string &call, bool one_column,
                         PyObject *type = PyExc_TypeError) {
    if (!is_frame(X)) return;
    if (one_column)
        raise(type, call + " takes one column, a one-dimensional array; a pandas DataFrame was given: "
                           "pass one of its columns, for instance df[name].to_numpy()");
    raise(type, call + " takes a numpy array; a pandas DataFrame was given: "
                       "pass its values, for instance df.to_numpy()");
}

// ---------------------------------------------------------------- positions
// The routines read a column's cells by position, as numpy reads an array's (X[i],
// the first cell). A Series cut from a frame keeps the frame's labels (rows
// filtered, shuffled by a split, df.set_index("id")["x"]), and X[i] of it reads
// the label i: a KeyError, or silently another row (pandas 2 read a text label
// that is no label by position; pandas 3 never does). Such a Series is read as the
// same values on the positions 0..n-1, its dtype, name and memory kept
// (by_position). What a routine hands back for it goes back on the caller's
// index (on_callers_index).

// Whether a Series' index is the positions 0..n-1 (a RangeIndex from 0 by 1).
inline bool on_positions(py::handle series) {
    py::object index = series.attr("index");
    if (!fx::isinstance(index, handles().pd_RangeIndex)) return false;
    return compare(index.attr("start"), py::int_(0), Py_EQ) && compare(index.attr("step"), py::int_(1), Py_EQ);
}

// A Series on another index as the same values on 0..n-1; anything else as it is.
inline py::object by_position(py::handle x) {
    const Handles &h = handles();
    if (!fx::isinstance(x, h.pd_Series) || on_positions(x)) return py::reinterpret_borrow<py::object>(x);
    return h.pd_Series(x.attr("array"), py::arg("index") = h.pd_RangeIndex(length(x)),
                       py::arg("dtype") = x.attr("dtype"), py::arg("name") = x.attr("name"), py::arg("copy") = false);
}

// Cell i of a column by position: a Series' from its values (numpy's IndexError
// past the end, where x[i] would look up the label i), anything else's x[i].
inline py::object cell(py::handle x, Py_ssize_t i) {
    if (fx::isinstance(x, handles().pd_Series)) return item(x.attr("array"), i);
    return item(x, i);
}

namespace detail {
// `r` (or what a tuple, list or dict of the routine's holds, `depth` levels down)
// with `read` replaced by `given`, and the caller's labels set on each Series or
// frame on read's positions: objects the routine made, changed in place, so that
// two places holding one mask still hold one.
inline py::object on_callers_index(const py::object &r, py::handle given, py::handle read,
                                   const py::object &positions, int depth) {
    if (r.is(read)) return py::reinterpret_borrow<py::object>(given);
    if (fx::isinstance(r, handles().pd_Series) || is_frame(r)) {
        if (truthy(r.attr("index").attr("equals")(positions))) r.attr("index") = given.attr("index");
        return r;
    }
    if (depth == 0) return r;
    if (PyTuple_CheckExact(r.ptr())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(r);
        py::tuple out(t.size());
        for (size_t i = 0; i < t.size(); ++i) out[i] = on_callers_index(t[i], given, read, positions, depth - 1);
        return std::move(out);
    }
    if (PyList_CheckExact(r.ptr()) || PyDict_CheckExact(r.ptr())) {
        // keys or positions first: the tests below run host code
        const bool dict = PyDict_CheckExact(r.ptr());
        py::list keys = dict ? py::list(r.attr("keys")()) : range_list(length(r));
        for (py::handle key : keys) {
            py::object held = item(r, key);
            py::object back = on_callers_index(held, given, read, positions, depth - 1);
            if (!back.is(held)) set_item(r, key, back);
        }
    }
    return r;
}
}  // namespace detail

// What a routine handed back for `read`, by_position(given), as the caller sees it:
// `given` itself where it handed back `read`, and the caller's index on a Series or
// frame of read's rows, also inside the tuples, lists and dicts it returns.
inline py::object on_callers_index(const py::object &result, py::handle given, py::handle read) {
    if (read.is(given)) return result;
    return detail::on_callers_index(result, given, read, read.attr("index"), 2);
}

// An entry point whose first parameter is a column, reading a Series on any index
// by position and handing back its result on the caller's index:
// def_function(m, name, reading_by_position(&entry), ...).
template <typename... Rest>
auto reading_by_position(py::object (*entry)(py::object, Rest...)) {
    return [entry](py::object X, Rest... rest) -> py::object {
        py::object read = by_position(X);
        if (read.is(X)) return entry(std::move(X), std::move(rest)...);
        return on_callers_index(entry(read, std::move(rest)...), X, read);
    };
}

// ---------------------------------------------------------------- cells a routine compares
// A column or table as the routines read it: plain(x), a pandas array (a column
// without its index) as its numpy values, a Series by position.
inline py::object plain_column(py::handle x) {
    if (fx::isinstance(x, handles().pd_ExtensionArray)) return plain_numpy(x);
    return plain(by_position(x));
}

// The cells `reads` takes for missing in an object array, an object Series or a
// frame's object columns as NaN (nan_where), in a copy made only where one is met;
// anything else as it is.
template <typename Reads>
py::object nan_where_in(const py::object &p, Reads reads) {
    if (py::isinstance<py::array>(p)) return nan_where(p, reads);
    const Handles &h = handles();
    // the values of one object column, read; null when they hold nothing to read
    auto read = [&reads](const py::object &column) -> py::object {
        py::object dtype = column.attr("dtype");
        if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O')
            return py::object();
        py::object values = column.attr("to_numpy")();
        py::object out = nan_where(values, reads);
        return out.is(values) ? py::object() : out;
    };
    if (fx::isinstance(p, h.pd_Series)) {
        py::object values = read(p);
        if (!values) return p;
        return h.pd_Series(values, py::arg("index") = p.attr("index"), py::arg("dtype") = values.attr("dtype"),
                           py::arg("name") = p.attr("name"), py::arg("copy") = false);
    }
    if (!is_frame(p)) return p;
    py::object out;
    const Py_ssize_t n = length(p.attr("columns"));
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::object values = read(p.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
        if (!values) continue;
        if (!out) out = p.attr("copy")(py::arg("deep") = false);
        out.attr("isetitem")(j, h.pd_Series(values, py::arg("index") = p.attr("index"),
                                            py::arg("dtype") = values.attr("dtype"), py::arg("copy") = false));
    }
    return out ? out : p;
}

// The None, pd.NA and NaT of an object array, of an object Series or of a
// frame's object columns as NaN (nan_for_missing).
inline py::object nan_for_missing_in(const py::object &p) { return nan_where_in(p, is_missing_other_than_nan); }

// A column as a routine that compares or converts its cells reads it.
inline py::object plain_cells(py::handle x) { return nan_for_missing_in(plain_column(x)); }

}  // namespace forms
}  // namespace fx
