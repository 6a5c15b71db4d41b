// fenrix_libs.onnx_converters.wistrel -- the kernels of the custom ONNX operators
//
// The string, permutation, replacement and date kernels hand each column to the
// package's own routines (moskin, carvash), the text cleaning to the text
// transformer's (brellik), each read from this module's globals at call time;
// the group-by mapping and margin kernels are array loops here. Both roads call
// these functions: onnxruntime-extensions through the declarations made here,
// the package's own library (library.cpp) through the table at the end.
#include "wistrel.hpp"

#include <fx/arrays.hpp>
#include <fx/ascii.hpp>
#include <fx/dates.hpp>
#include <fx/nulls.hpp>
#include <fx/unpack.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace ops = fx::ops;
using fx::module_attr;
using wistrel::kModule;
using wistrel::handles;

// X[:, j] as a key
py::tuple column_key(Py_ssize_t j) { return py::make_tuple(py::slice(py::none(), py::none(), py::none()), j); }

// Fills `out` column by column with `routine(X[:, j], *extra)`.
template <typename... A>
py::object by_column(py::object out, py::handle X, py::handle routine, const A &...extra) {
    const Py_ssize_t n = fx::shape(X, 1);
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::tuple key = column_key(j);
        py::object col = routine(X[key], extra...);
        if (PyObject_SetItem(out.ptr(), key.ptr(), col.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// A flag attribute read as the host's truth test of text ("" false, any other
// true); the declared value when the node lacks it.
template <class Op> bool flag(const py::kwargs &kw, typename Op::Attr a) {
    const ops::AttrDecl &d = Op::decl.attrs[a];
    if (!kw.contains(d.name)) return d.absent != 0;
    return fx::truthy(kw[d.name]);
}

// A number attribute as the node gives it; the declared value when it lacks it.
template <class Op> py::object number(const py::kwargs &kw, typename Op::Attr a) {
    const ops::AttrDecl &d = Op::decl.attrs[a];
    if (kw.contains(d.name)) return kw[d.name];
    if (d.type == ops::AttrType::Int64) return py::int_(static_cast<long long>(d.absent));
    return py::float_(d.absent);
}

py::object op_remove_whitespaces(py::object X, py::object misslist) {
    return by_column(X.attr("copy")(), X, module_attr("compress_str_column"), misslist, py::str("string"));
}

py::object op_compress_to_hash(py::object X, py::object misslist) {
    py::object np = module_attr("np");
    py::object out = np.attr("zeros")(X.attr("shape"), py::arg("dtype") = np.attr("float64"));
    return by_column(out, X, module_attr("compress_str_column"), misslist, py::str("hash"));
}

py::object op_floatstr2float(py::object X, py::object missing_values_reference_list) {
    py::object np = module_attr("np");
    py::object out = np.attr("zeros")(X.attr("shape"), py::arg("dtype") = np.attr("float32"));
    return by_column(out, X, module_attr("numpy_floatstr2float"), missing_values_reference_list);
}

py::object op_replace_missing_values_num(py::object X, py::object reference_values_list, py::kwargs kw) {
    using Op = ops::ReplaceFloatValues;
    const bool invert_flag = flag<Op>(kw, Op::invert_flag);
    py::object filling_values = number<Op>(kw, Op::filling_values);
    // one list for every column, or row c for column c
    py::object refs = reference_values_list.attr("tolist")();
    return module_attr("numpy_replace_values")(X, py::arg("filling_values") = filling_values,
                                     py::arg("reference_values_list") = refs,
                                     py::arg("invert_flag") = fx::pybool(invert_flag));
}

py::object op_permute_array_num(py::object X, py::object permutation_indices, py::kwargs kw) {
    using Op = ops::PermuteNumericArrays;
    py::object axis = number<Op>(kw, Op::axis);
    return module_attr("quessel")(X, py::arg("permutation_indices") = permutation_indices.attr("tolist")(),
                        py::arg("axis") = axis);
}

// A date-time cell of the date aggregation's result: a datetime (Timestamps
// included) or a numpy datetime64.
bool is_datetime_cell(PyObject *cell) {
    const wistrel::Handles &h = handles();
    return PyObject_TypeCheck(cell, reinterpret_cast<PyTypeObject *>(h.datetime_type.ptr())) ||
           PyObject_TypeCheck(cell, reinterpret_cast<PyTypeObject *>(h.np_datetime64.ptr()));
}

// An object array as doubles: pandas' nulls as NaN, every other cell as float()
// takes it (numpy's astype(float64) of an object array, with its errors), but
// the date-times of a column as the count each timestamp form of that column
// gives: their instants in nanoseconds, as an object column counts.
py::object nulls_as_nan(py::array data) {
    py::array cells = module_attr("np").attr("ascontiguousarray")(data);
    std::vector<py::ssize_t> shape(cells.shape(), cells.shape() + cells.ndim());
    py::array_t<double> out(shape);
    double *o = out.mutable_data();
    PyObject *const *p = static_cast<PyObject *const *>(cells.data());
    const Py_ssize_t n = cells.size();
    // columns of a table; any other shape is one column
    const Py_ssize_t width = cells.ndim() == 2 ? cells.shape(1) : 1;
    std::vector<bool> dated(static_cast<size_t>(width), false);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *raw = p[i] ? p[i] : Py_None;
        // the date parts: a float, or an int with float()'s own rounding and overflow; no host code runs
        if (PyFloat_CheckExact(raw)) {
            o[i] = PyFloat_AS_DOUBLE(raw);
            continue;
        }
        if (PyLong_CheckExact(raw)) {
            o[i] = PyLong_AsDouble(raw);
            if (o[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        // a strong reference: the null test and float() may run host code
        py::object cell = py::reinterpret_borrow<py::object>(raw);
        if (is_datetime_cell(cell.ptr())) {
            dated[static_cast<size_t>(i % width)] = true;
            o[i] = NAN;  // its count below
        } else if (fx::is_null(cell.ptr())) {
            o[i] = NAN;
        } else {
            PyObject *f = PyNumber_Float(cell.ptr());
            if (!f) throw py::error_already_set();
            o[i] = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        }
    }
    if (std::find(dated.begin(), dated.end(), true) == dated.end()) return out;
    const int64_t kNaT = std::numeric_limits<int64_t>::min();
    py::object table = cells.attr("reshape")(-1, width);
    for (Py_ssize_t c = 0; c < width; ++c) {
        if (!dated[static_cast<size_t>(c)]) continue;
        // one zone or several offsets alike: the UTC instants, as the counts read them. Not the
        // transform's own parse: the date-times of texts with several offsets are datetimes with
        // several offsets, which pandas parses only to UTC.
        py::object stamps = fx::dates::nanoseconds(
            module_attr("pd").attr("to_datetime")(table[column_key(c)], py::arg("utc") = true));
        py::array_t<int64_t> counts(stamps.attr("asi8"));
        auto k = counts.unchecked<1>();
        for (Py_ssize_t r = 0; r < k.shape(0); ++r)
            o[r * width + c] = k(r) == kNaT ? NAN : static_cast<double>(k(r));
    }
    return out;
}

// onnxruntime hands a string input over as str() of each cell it was fed: a
// missing None or pd.NA arrives as the text "None" or "<NA>", which the date
// parse refuses where the transform reads the cell as a missing date (NaN and
// NaT arrive as "nan" and "NaT", which the parse reads as missing already).
// Such texts read as None again; X itself when it holds none.
bool is_missing_text(PyObject *cell) {
    // both are four ASCII characters: a date text, of ten or more, is told apart by its length
    if (!PyUnicode_CheckExact(cell) || PyUnicode_GET_LENGTH(cell) != 4 || !PyUnicode_IS_COMPACT_ASCII(cell))
        return false;
    const char *s = static_cast<const char *>(PyUnicode_DATA(cell));
    return std::memcmp(s, "None", 4) == 0 || std::memcmp(s, "<NA>", 4) == 0;
}
py::object missing_texts_as_none(py::object X) {
    if (!py::isinstance<py::array>(X) || !fx::is_object_array(py::reinterpret_borrow<py::array>(X))) return X;
    // exact texts only are compared: no host code runs while the cells are read
    py::array run = module_attr("np").attr("ascontiguousarray")(X);
    PyObject *const *cells = static_cast<PyObject *const *>(run.data());
    Py_ssize_t first = 0;
    while (first < run.size() && !(cells[first] && is_missing_text(cells[first]))) ++first;
    if (first == run.size()) return X;
    py::array out = module_attr("np").attr("array")(run);  // a copy: the input stays as fed
    PyObject **p = static_cast<PyObject **>(out.mutable_data());
    for (Py_ssize_t i = first; i < out.size(); ++i) {
        if (!p[i] || !is_missing_text(p[i])) continue;
        Py_INCREF(Py_None);
        Py_SETREF(p[i], Py_None);
    }
    return std::move(out);
}

// A number among the dates. The transform parses an object column of
// Timestamps beside a number (a float cell in a frame's date column) with
// pandas, which reads the number as nanoseconds since 1970; the kernel gets
// str() of each cell, and pandas refuses a number's text ("1.5") among date
// texts, whose format it infers from the first. Where the parse of the texts
// fails so, a column holding a number's text is read again as the cells the
// texts were written from: a number's text as the number (an int's as an int,
// whole to the last digit), any other text as the Timestamp it writes (the
// missing ones as NaT). Columns that parse as texts are read as texts.

// The number the text of an int or a float writes; null for any other text.
py::object number_of(PyObject *text) {
    for (PyObject *(*read)(PyObject *) : {+[](PyObject *t) { return PyLong_FromUnicodeObject(t, 10); },
                                          +[](PyObject *t) { return PyFloat_FromString(t); }}) {
        if (PyObject *v = read(text)) return py::reinterpret_steal<py::object>(v);
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::object();
}

// Whether column j of the table of texts holds a number's text (other than NaN's).
bool holds_a_number(const py::array &table, Py_ssize_t j) {
    for (Py_ssize_t i = 0; i < table.shape(0); ++i) {
        // held: the reads below may run host code
        py::object cell = py::reinterpret_borrow<py::object>(
            *reinterpret_cast<PyObject *const *>(static_cast<const char *>(table.data()) + i * table.strides(0) +
                                                 j * table.strides(1)));
        if (!cell || !PyUnicode_CheckExact(cell.ptr())) continue;
        py::object number = number_of(cell.ptr());
        if (number && !(PyFloat_Check(number.ptr()) && std::isnan(PyFloat_AS_DOUBLE(number.ptr())))) return true;
    }
    return false;
}

// X with each column that holds a number's text and does not parse as texts
// read as the cells its texts were written from; null when no column is so
// read, or a text of one writes no Timestamp.
py::object numbers_read_again(py::handle X) {
    if (!py::isinstance<py::array>(X)) return py::object();
    py::array table = py::reinterpret_borrow<py::array>(X);
    if (!fx::is_object_array(table) || table.ndim() != 2) return py::object();
    py::object out;
    for (Py_ssize_t j = 0; j < table.shape(1); ++j) {
        if (!holds_a_number(table, j)) continue;
        py::object column = table[column_key(j)];
        try {
            fx::dates::quietly([&] { return fx::dates::parse(column).idx; });
            continue;  // the texts are dates as they stand
        } catch (py::error_already_set &e) {
            if (!fx::is_exception_family(e)) throw;
        }
        py::tuple cells = fx::snapshot(column);
        std::vector<py::object> values;
        for (py::handle cell : cells) {
            py::object value = py::reinterpret_borrow<py::object>(cell);
            if (PyUnicode_CheckExact(cell.ptr())) {
                value = number_of(cell.ptr());
                if (!value) {
                    try {
                        value = module_attr("pd").attr("Timestamp")(cell);
                    } catch (py::error_already_set &e) {
                        if (!fx::is_exception_family(e)) throw;
                        return py::object();
                    }
                }
            }
            values.push_back(std::move(value));
        }
        py::array read = fx::new_object_array(static_cast<Py_ssize_t>(values.size()));
        PyObject **slots = static_cast<PyObject **>(read.mutable_data());  // our own array, contiguous
        for (size_t i = 0; i < values.size(); ++i) Py_XSETREF(slots[i], values[i].release().ptr());
        if (!out) out = module_attr("np").attr("array")(table);  // a copy: the input stays as fed
        if (PyObject_SetItem(out.ptr(), column_key(j).ptr(), read.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

py::object op_apply_date_aggregations(py::object given, py::object options, py::kwargs kw) {
    using Op = ops::ApplyDateAggregations;
    py::object X = missing_texts_as_none(given);
    const bool one_timestamp = flag<Op>(kw, Op::one_timestamp_type_flag);
    const bool float32_processing = flag<Op>(kw, Op::float32_processing_flag);
    const Py_ssize_t n = fx::shape(X, 1);
    py::list indices(n);
    for (Py_ssize_t j = 0; j < n; ++j) indices[j] = py::int_(j);
    auto aggregate = [&](const py::object &table) {
        return module_attr("apply_date_aggregations")(
            py::arg("X") = table, py::arg("date_column_indices") = indices,
            py::arg("options") = options.attr("tolist")(), py::arg("delete_source_columns") = true,
            py::arg("one_timestamp_type_flag") = fx::pybool(one_timestamp),
            py::arg("float32_processing_flag") = fx::pybool(float32_processing));
    };
    py::object result;
    try {
        result = aggregate(X);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        // a missing text written into the caller's table after it was looked for
        // (host code runs in the aggregation) is a missing date too
        py::object table = X.is(given) ? missing_texts_as_none(given) : X;
        py::object read = numbers_read_again(table);
        if (!read && table.is(X)) throw;
        try {
            result = aggregate(read ? read : table);
        } catch (py::error_already_set &again) {
            if (!fx::is_exception_family(again)) throw;
        }
        if (!result) throw;  // the texts' own error
    }
    py::object data = fx::unpack(result, 2)[0];
    if (py::isinstance<py::array>(data) && fx::is_object_array(py::reinterpret_borrow<py::array>(data)))
        return nulls_as_nan(py::reinterpret_borrow<py::array>(data));
    py::object np = module_attr("np");
    py::object nulls = module_attr("pd").attr("isna")(data);
    if (fx::truthy(np.attr("any")(nulls)))
        data = np.attr("where")(nulls, np.attr("nan"), data);
    return np.attr("asarray")(data, py::arg("dtype") = np.attr("float64"));
}

// ------------------------------------------------------------ array loops

// numpy's sort order: NaN after every number
inline bool sorts_before(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

template <typename T>
py::array mapping_loop(const py::array_t<double, py::array::c_style | py::array::forcecast> &x,
                       const py::array_t<double, py::array::c_style | py::array::forcecast> &keys,
                       const py::array_t<T, py::array::c_style | py::array::forcecast> &vals) {
    const Py_ssize_t n = x.size(), nk = keys.size();
    std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    py::array_t<T> out(shape);
    const double *xp = x.data(), *kp = keys.data();
    const T *vp = vals.data();
    T *op = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t pos = std::lower_bound(kp, kp + nk, xp[i], sorts_before) - kp;
        if (pos >= nk)
            fx::raise(PyExc_IndexError, "index " + std::to_string(pos) + " is out of bounds for axis 0 with size " +
                                            std::to_string(nk));
        op[i] = vp[pos];
    }
    return out;
}

// The value of the first key not below each element (searchsorted, side "left").
py::object op_ngor_fun_mapping(py::object X, py::object aggs, py::kwargs) {
    py::object np = module_attr("np");
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object keys = aggs[py::make_tuple(all, 0)];
    py::object vals = aggs[py::make_tuple(all, 1)];
    py::object kind = vals.attr("dtype");
    // float32 keys and elements widen to double exactly, so comparisons are unchanged
    if (kind.equal(np.attr("dtype")("float32")))
        return mapping_loop<float>(X, keys, vals);
    if (kind.equal(np.attr("dtype")("float64")))
        return mapping_loop<double>(X, keys, vals);
    return vals[np.attr("searchsorted")(keys, X, py::arg("side") = "left")];
}

template <typename T> py::array margin_loop(Py_ssize_t rows, Py_ssize_t n, const py::array_t<T> &score) {
    py::array_t<T> out({rows, n});
    const T *s = score.data();
    T *o = out.mutable_data();
    const bool single = score.size() == 1;
    for (Py_ssize_t r = 0; r < rows; ++r)
        for (Py_ssize_t c = 0; c < n; ++c) o[r * n + c] = single ? s[0] : s[c];
    return out;
}

// A [rows, n_classes] array filled with the base score (one value, or one per column).
py::object op_bte_multi_create_margin(py::object X, py::object base_score, py::object n_classes, py::kwargs) {
    py::object np = module_attr("np");
    const Py_ssize_t rows = fx::shape(X, 0);
    py::object flat = np.attr("ravel")(n_classes);
    if (fx::length(flat) != 1) fx::raise(PyExc_TypeError, "only length-1 arrays can be converted to Python scalars");
    const Py_ssize_t n = fx::index(py::int_(fx::item(flat, 0)));
    py::array score = py::array::ensure(base_score);
    if (score && score.ndim() <= 1 && n >= 0 && (score.size() == 1 || score.size() == n) &&
        (score.flags() & py::array::c_style)) {
        // the element type and C order are checked: the array is one as it stands
        if (score.dtype().equal(py::dtype::of<float>()))
            return margin_loop<float>(rows, n, py::reinterpret_borrow<py::array_t<float>>(score));
        if (score.dtype().equal(py::dtype::of<double>()))
            return margin_loop<double>(rows, n, py::reinterpret_borrow<py::array_t<double>>(score));
    }
    // other shapes and types: numpy's own broadcasting and errors
    return np.attr("full")(py::arg("shape") = py::make_tuple(rows, n), py::arg("fill_value") = base_score);
}

// ------------------------------------------------------------ text cleaning

// Rows cleaned per call of a replaced routine: its result is a fixed-width text
// block as wide as the longest text, so a bounded block keeps that copy small.
constexpr Py_ssize_t kCleanRows = 4096;

// An object array whose every cell is an exact str (what onnxruntime hands over).
bool all_exact_texts(py::handle X) {
    if (!py::isinstance<py::array>(X)) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (!fx::is_object_array(a) || !(a.flags() & py::array::c_style)) return false;
    PyObject *const *cells = static_cast<PyObject *const *>(a.data());
    for (Py_ssize_t i = 0; i < a.size(); ++i)
        if (!cells[i] || !PyUnicode_CheckExact(cells[i])) return false;
    return true;
}

// The text transformer's own cleaning of every cell ("nan" emptied, characters
// outside ASCII removed), as its transform cleans a text column before the
// TF-IDF; the result has X's shape and holds str. While replace_special_chars is
// the transformer's own, the cells of a text array are cleaned here as its
// transform cleans them; a replaced routine is called block by block.
py::object op_clean_text(py::object X) {
    py::object np = module_attr("np");
    py::object clean = module_attr("TextTransformer").attr("replace_special_chars");
    if (clean.is(handles().own_cleaning) && all_exact_texts(X)) {
        auto a = py::reinterpret_borrow<py::array>(X);
        py::array out(py::dtype("O"), std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
        PyObject *const *in = static_cast<PyObject *const *>(a.data());
        PyObject **cells = static_cast<PyObject **>(out.mutable_data());
        for (Py_ssize_t i = 0; i < a.size(); ++i) Py_XSETREF(cells[i], fx::cleaned_text(in[i]).release().ptr());
        return std::move(out);
    }
    py::object column = X.attr("reshape")(-1, 1);
    const Py_ssize_t n = fx::length(column);
    py::object out = np.attr("empty")(column.attr("shape"), py::arg("dtype") = np.attr("object_"));
    for (Py_ssize_t start = 0; start < n || start == 0; start += kCleanRows) {
        py::slice rows(py::int_(start), py::int_(std::min(n, start + kCleanRows)), py::none());
        // the routine reads no state of its instance
        py::object cleaned = clean(py::none(), column[rows]);
        if (PyObject_SetItem(out.ptr(), rows.ptr(), cleaned.ptr()) < 0) throw py::error_already_set();
        if (n == 0) break;
    }
    return out.attr("reshape")(X.attr("shape"));
}

// ------------------------------------------------------------ the kernel table

template <class F> struct Signature;
template <class... A> struct Signature<py::object (*)(A...)> {
    static constexpr bool takes_keywords = (std::is_same<std::decay_t<A>, py::kwargs>::value || ...);
    static constexpr std::size_t positional = sizeof...(A) - (takes_keywords ? 1 : 0);
};

template <auto F, std::size_t... K>
py::object invoke(py::object *in, const py::kwargs &kw, std::index_sequence<K...>) {
    if constexpr (Signature<decltype(F)>::takes_keywords)
        return F(in[K]..., kw);
    else
        return F(in[K]...);
}

template <auto F> py::object call(py::object *in, const py::kwargs &kw) {
    return invoke<F>(in, kw, std::make_index_sequence<Signature<decltype(F)>::positional>{});
}

template <class Op, auto F> constexpr wistrel::Kernel entry() {
    static_assert(Signature<decltype(F)>::positional == Op::decl.n_inputs,
                  "the kernel takes one argument per declared input");
    static_assert(Signature<decltype(F)>::takes_keywords || Op::decl.n_attrs == 0,
                  "the kernel of an operator with attributes takes them as keywords");
    return {&Op::decl, &call<F>};
}

// Each operator with its kernel, in the order of fx::ops::All: the order of the
// module's declarations. One kernel body serves both precisions of a pair.
#define WISTREL_KERNELS(X)                                  \
    X(RemoveWhitespaces, op_remove_whitespaces)             \
    X(CompressToHash, op_compress_to_hash)                  \
    X(ReplaceFloatValues, op_replace_missing_values_num)    \
    X(FloatStr2Float, op_floatstr2float)                    \
    X(PermuteNumericArrays, op_permute_array_num)           \
    X(ApplyDateAggregations, op_apply_date_aggregations)    \
    X(CustomNGorGroupByMapping_float64, op_ngor_fun_mapping) \
    X(CustomNGorGroupByMapping_float32, op_ngor_fun_mapping) \
    X(CustomMarginCreation_32, op_bte_multi_create_margin)  \
    X(CustomMarginCreation_64, op_bte_multi_create_margin)  \
    X(CleanText, op_clean_text)

#define WISTREL_ENTRY(Op, f) entry<ops::Op, &f>(),
constexpr wistrel::Kernel kKernels[] = {WISTREL_KERNELS(WISTREL_ENTRY)};
#undef WISTREL_ENTRY
static_assert(sizeof(kKernels) / sizeof(kKernels[0]) == ops::kCount, "one kernel per declared operator");

template <std::size_t... K> constexpr bool in_declaration_order(std::index_sequence<K...>) {
    return ((kKernels[K].decl == &std::tuple_element_t<K, ops::All>::decl) && ...);
}
static_assert(in_declaration_order(std::make_index_sequence<ops::kCount>{}), "kernels in the order of fx::ops::All");

// ------------------------------------------------------------ onnxruntime-extensions

py::object type_constant(py::handle T, ops::Elem e) {
    switch (e) {
        case ops::Elem::String: return T.attr("dt_string");
        case ops::Elem::Float: return T.attr("dt_float");
        case ops::Elem::Double: return T.attr("dt_double");
        case ops::Elem::Int64: return T.attr("dt_int64");
    }
    return py::none();
}

py::object attribute_constant(py::handle T, ops::AttrType a) {
    switch (a) {
        case ops::AttrType::Float: return T.attr("dt_float");
        case ops::AttrType::Int64: return T.attr("dt_int64");
        case ops::AttrType::Flag: return T.attr("dt_string");
    }
    return py::none();
}

// The kernel as a host function named and signed after its declaration.
template <auto F, std::size_t... K> py::object host_function(const ops::OpDecl &d, std::index_sequence<K...>) {
    return fx::native_function(kModule, d.kernel, F, py::arg(d.inputs[K].name)...);
}

// onnx_op(op_type=..., inputs=[...], outputs=[...][, attrs={...}])(kernel), bound
// under the kernel's name; no domain: the library's default custom domain.
template <class Op, auto F> void declare(py::module_ &m) {
    const ops::OpDecl &d = Op::decl;
    py::object T = m.attr("PyCustomOpDef");
    py::list inputs, outputs;
    for (std::size_t i = 0; i < d.n_inputs; ++i) inputs.append(type_constant(T, d.inputs[i].elem));
    outputs.append(type_constant(T, d.output));
    py::dict kw;
    kw["op_type"] = d.type;
    kw["inputs"] = inputs;
    kw["outputs"] = outputs;
    if (d.n_attrs) {
        py::dict attrs;
        for (std::size_t a = 0; a < d.n_attrs; ++a) attrs[d.attrs[a].name] = attribute_constant(T, d.attrs[a].type);
        kw["attrs"] = attrs;
    }
    py::object fn = host_function<F>(d, std::make_index_sequence<Signature<decltype(F)>::positional>{});
    m.attr(d.kernel) = m.attr("onnx_op")(**kw)(fn);
}

}  // namespace

namespace wistrel {

const Kernel *kernels() { return kKernels; }

// The module name of a pair's kernel ends bound to the second declaration.
void register_kernels(py::module_ &m) {
#define WISTREL_DECLARE(Op, f) declare<ops::Op, &f>(m);
    WISTREL_KERNELS(WISTREL_DECLARE)
#undef WISTREL_DECLARE
}

}  // namespace wistrel
