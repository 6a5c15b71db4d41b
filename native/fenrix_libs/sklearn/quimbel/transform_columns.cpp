// fenrix_libs.sklearn.quimbel -- an array's columns at transform, outside the object pass
//
// What _transform (encoder.cpp) does with an array's columns besides the object
// pass (object_columns.cpp): X split into columns as the base splits it, a
// number or numpy text column searched natively, and one column the plain way
// (the scan and encoding of routines.cpp), which answers for any column the
// native ways leave.
#include "encoder.hpp"
#include "numbers.hpp"
#include "texts.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

namespace quimbel {

// ---------------------------------------------------------------- one column the plain way

void set_column(py::handle array, py::int_ col, py::handle values) {
    array.attr("__setitem__")(py::make_tuple(py::slice(), col), values);
}

namespace {

bool is_text_kind(py::handle dtype) {
    std::string kind = fx::utf8(fx::text(dtype.attr("kind")));
    return kind == "U" || kind == "S";
}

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

}  // namespace

// One column the plain way: the unseen scan, then the encoding through the
// column's table (object dtype) or sorted search (any other dtype).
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
    if (values.ndim() != 1 || values.shape(0) != n_rows || cats.ndim() != 1 || !values.dtype().equal(cats.dtype()))
        return false;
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

}  // namespace quimbel
