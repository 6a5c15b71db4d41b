// fenrix_libs.onnx_converters.wistrel -- kernels of the custom ONNX operators
//
// Importing the module declares the ten operator types to onnxruntime-extensions
// (its default custom domain, which converters write as "ai.onnx.contrib", v1).
// The string, permutation, replacement and date kernels hand each column to the
// package's own routines (moskin, carvash), read from this module's globals at
// call time; the group-by mapping and margin kernels are array loops here.
#include <fx/fx.hpp>
#include <fx/arrays.hpp>
#include <fx/nulls.hpp>
#include <fx/unpack.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace py = pybind11;

namespace {

// The dotted module name that kernel() passes with each kernel to fx::native_function.
constexpr const char *kModule = "fenrix_libs.onnx_converters.wistrel";

// Resolves a global of this module by name through fx::module_attr and keeps nothing between
// calls. Every name the kernels ask for is bound on the module in PYBIND11_MODULE, so that init
// must run before any kernel does.
py::object g(const char *name) { return fx::module_attr(name); }

// X[:, j] as a key
py::tuple column_key(Py_ssize_t j) { return py::make_tuple(py::slice(py::none(), py::none(), py::none()), j); }

// Reads X.shape[1], so X must have at least two dimensions: indexing the shape tuple of a
// one-dimensional array raises IndexError.
Py_ssize_t column_count(py::handle X) { return py::cast<Py_ssize_t>(X.attr("shape")[py::int_(1)]); }

// Fills `out` column by column with `routine(X[:, j], *extra)`.
template <typename... A>
py::object by_column(py::object out, py::handle X, py::handle routine, const A &...extra) {
    const Py_ssize_t n = column_count(X);
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::tuple key = column_key(j);
        py::object col = routine(X[key], extra...);
        // Assigns out[:, j] = col through numpy's item assignment, which casts col to out's dtype.
        // On failure the error propagates, and the earlier columns are already written.
        if (PyObject_SetItem(out.ptr(), key.ptr(), col.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// A text attribute read as the host's truth test of text ("" false, any other true).
bool flag(const py::kwargs &kw, const char *name, bool absent) {
    // For example, invert_flag="" reads false and "0" reads true, because any non-empty text is
    // true. The absent value applies only when the node has no such attribute.
    if (!kw.contains(name)) return absent;
    return fx::truthy(kw[name]);
}

// Works on a copy, so the caller's array is not written. Each column becomes
// compress_str_column(col, misslist, "string") and stays in X's own dtype.
py::object op_remove_whitespaces(py::object X, py::object misslist) {
    return by_column(X.attr("copy")(), X, g("compress_str_column"), misslist, py::str("string"));
}

py::object op_compress_to_hash(py::object X, py::object misslist) {
    // A float64 block of X's shape that receives each column's "hash" result, cast on assignment.
    py::object out = g("np").attr("zeros")(X.attr("shape"), py::arg("dtype") = g("np").attr("float64"));
    return by_column(out, X, g("compress_str_column"), misslist, py::str("hash"));
}

py::object op_floatstr2float(py::object X, py::object missing_values_reference_list) {
    // The float32 output matches the operator's declared dt_float output. Each column is converted
    // by numpy_floatstr2float with the reference list.
    py::object out = g("np").attr("zeros")(X.attr("shape"), py::arg("dtype") = g("np").attr("float32"));
    return by_column(out, X, g("numpy_floatstr2float"), missing_values_reference_list);
}

py::object op_replace_missing_values_num(py::object X, py::object reference_values_list, py::kwargs kw) {
    // Both attributes fall back when the node lacks them: invert_flag to false, filling_values to
    // NaN.
    const bool invert_flag = flag(kw, "invert_flag", false);
    py::object filling_values = kw.contains("filling_values") ? py::object(kw["filling_values"])
                                                              : py::object(py::float_(NAN));
    // one list for every column, or row c for column c
    py::object refs = reference_values_list.attr("tolist")();
    // Unlike the string kernels, this passes the whole of X to numpy_replace_values in one call.
    // The references go as nested Python lists from tolist().
    return g("numpy_replace_values")(X, py::arg("filling_values") = filling_values,
                                     py::arg("reference_values_list") = refs,
                                     py::arg("invert_flag") = fx::pybool(invert_flag));
}

py::object op_permute_array_num(py::object X, py::object permutation_indices, py::kwargs kw) {
    // axis defaults to 0 when the node has no axis attribute. The permutation indices reach
    // quessel as a Python list.
    py::object axis = kw.contains("axis") ? py::object(kw["axis"]) : py::object(py::int_(0));
    return g("quessel")(X, py::arg("permutation_indices") = permutation_indices.attr("tolist")(),
                        py::arg("axis") = axis);
}

// An object array as doubles: pandas' nulls as NaN, every other cell as float()
// takes it (numpy's astype(float64) of an object array, with its errors).
py::object nulls_as_nan(py::array data) {
    // Contiguous C order lets the flat index i walk the cells in the same order as out, which has
    // the same shape.
    py::array cells = g("np").attr("ascontiguousarray")(data);
    std::vector<py::ssize_t> shape(cells.shape(), cells.shape() + cells.ndim());
    py::array_t<double> out(shape);
    double *o = out.mutable_data();
    PyObject *const *p = static_cast<PyObject *const *>(cells.data());
    const Py_ssize_t n = cells.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // a strong reference: the null test and float() may run host code
        py::object cell = py::reinterpret_borrow<py::object>(p[i] ? p[i] : Py_None);
        // Exact floats are copied without calling float(), so no host code runs for them.
        if (PyFloat_CheckExact(cell.ptr())) {
            o[i] = PyFloat_AS_DOUBLE(cell.ptr());
        } else if (fx::is_null(cell.ptr())) {
            o[i] = NAN;
        } else {
            // Any other cell goes through float(). The text "1.5" gives 1.5, while "abc" raises
            // ValueError, which propagates.
            PyObject *f = PyNumber_Float(cell.ptr());
            if (!f) throw py::error_already_set();
            o[i] = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
        }
    }
    return out;
}

py::object op_apply_date_aggregations(py::object X, py::object options, py::kwargs kw) {
    // Both flags default to true when the node lacks them, unlike invert_flag, which defaults to
    // false.
    const bool one_timestamp = flag(kw, "one_timestamp_type_flag", true);
    const bool float32_processing = flag(kw, "float32_processing_flag", true);
    const Py_ssize_t n = column_count(X);
    py::list indices(n);
    // Every column of X is treated as a date column: with three columns the list is [0, 1, 2].
    for (Py_ssize_t j = 0; j < n; ++j) indices[j] = py::int_(j);
    // delete_source_columns=true leaves only the aggregated columns in the result.
    py::object result = g("apply_date_aggregations")(
        py::arg("X") = X, py::arg("date_column_indices") = indices,
        py::arg("options") = options.attr("tolist")(), py::arg("delete_source_columns") = true,
        py::arg("one_timestamp_type_flag") = fx::pybool(one_timestamp),
        py::arg("float32_processing_flag") = fx::pybool(float32_processing));
    // The routine's result must unpack into exactly two items. Only the first, the data, is kept.
    py::object data = fx::unpack(result, 2)[0];
    // An object array is converted cell by cell. Any other result goes through pandas' null test
    // and a float64 conversion.
    if (py::isinstance<py::array>(data) && fx::is_object_array(py::reinterpret_borrow<py::array>(data)))
        return nulls_as_nan(py::reinterpret_borrow<py::array>(data));
    py::object np = g("np");
    py::object nulls = g("pd").attr("isna")(data);
    if (fx::truthy(np.attr("any")(nulls)))
        data = np.attr("where")(nulls, np.attr("nan"), data);
    return np.attr("asarray")(data, py::arg("dtype") = np.attr("float64"));
}

// ------------------------------------------------------------ array loops

// numpy's sort order: NaN after every number
inline bool sorts_before(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// forcecast converts X and keys to C-ordered doubles and vals to T, so the loop can index flat
// buffers.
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
        // lower_bound with numpy's ordering needs the keys sorted ascending, with NaN last. With
        // keys [1, 3, 5], x=3 gives 1, x=4 gives 2 and x=6 gives 3.
        const Py_ssize_t pos = std::lower_bound(kp, kp + nk, xp[i], sorts_before) - kp;
        // A position past the last key (x=6 above) raises the same IndexError text that numpy
        // gives for vals[3].
        if (pos >= nk)
            fx::raise(PyExc_IndexError, "index " + std::to_string(pos) + " is out of bounds for axis 0 with size " +
                                            std::to_string(nk));
        op[i] = vp[pos];
    }
    return out;
}

// The value of the first key not below each element (searchsorted, side "left").
py::object op_ngor_fun_mapping(py::object X, py::object aggs, py::kwargs) {
    py::object np = g("np");
    py::object all = py::slice(py::none(), py::none(), py::none());
    // aggs must be two-dimensional: column 0 holds the sorted keys and column 1 the mapped values.
    py::object keys = aggs[py::make_tuple(all, 0)];
    py::object vals = aggs[py::make_tuple(all, 1)];
    // The values' dtype picks the output element type. Any other dtype falls through to numpy's
    // own searchsorted and indexing.
    py::object kind = vals.attr("dtype");
    // float32 keys and elements widen to double exactly, so comparisons are unchanged
    if (kind.equal(np.attr("dtype")("float32")))
        return mapping_loop<float>(X, keys, vals);
    if (kind.equal(np.attr("dtype")("float64")))
        return mapping_loop<double>(X, keys, vals);
    return vals[np.attr("searchsorted")(keys, X, py::arg("side") = "left")];
}

template <typename T> py::array margin_loop(Py_ssize_t rows, Py_ssize_t n, const py::array_t<T> &score) {
    // The output is row-major [rows, n], so element (r, c) sits at r * n + c.
    py::array_t<T> out({rows, n});
    const T *s = score.data();
    T *o = out.mutable_data();
    // A single score fills every cell; otherwise score has n entries and each row copies them.
    // With rows=2, n=3 and score [0.5], all six cells are 0.5; with score [a, b, c], each row is
    // a, b, c.
    const bool single = score.size() == 1;
    for (Py_ssize_t r = 0; r < rows; ++r)
        for (Py_ssize_t c = 0; c < n; ++c) o[r * n + c] = single ? s[0] : s[c];
    return out;
}

// A [rows, n_classes] array filled with the base score (one value, or one per column).
py::object op_bte_multi_create_margin(py::object X, py::object base_score, py::object n_classes, py::kwargs) {
    py::object np = g("np");
    // Only the row count of X is used; its values are never read.
    const Py_ssize_t rows = py::cast<Py_ssize_t>(X.attr("shape")[py::int_(0)]);
    py::object flat = np.attr("ravel")(n_classes);
    // n_classes must hold exactly one element, whatever its shape. The message matches numpy's
    // when a longer array is converted to a scalar.
    if (py::len(flat) != 1) fx::raise(PyExc_TypeError, "only length-1 arrays can be converted to Python scalars");
    const Py_ssize_t n = py::cast<Py_ssize_t>(py::int_(flat[py::int_(0)]));
    // ensure yields an empty handle when base_score cannot be made an array, and the test below
    // rejects that case.
    py::array score = py::array::ensure(base_score);
    // The loop path takes only a float32 or float64 score that is scalar or one-dimensional and
    // C-ordered, of length 1 or n, with n not negative.
    if (score && score.ndim() <= 1 && n >= 0 && (score.size() == 1 || score.size() == n) &&
        (score.flags() & py::array::c_style)) {
        if (score.dtype().equal(py::dtype::of<float>()))
            return margin_loop<float>(rows, n, score.cast<py::array_t<float>>());
        if (score.dtype().equal(py::dtype::of<double>()))
            return margin_loop<double>(rows, n, score.cast<py::array_t<double>>());
    }
    // other shapes and types: numpy's own broadcasting and errors
    return np.attr("full")(py::arg("shape") = py::make_tuple(rows, n), py::arg("fill_value") = base_score);
}

// ------------------------------------------------------------ declarations

template <typename F, typename... Extra>
py::object kernel(const char *name, F &&f, const Extra &...extra) {
    // Wraps f as a host function under kModule and the given name, with the listed argument names.
    return fx::native_function(kModule, name, std::forward<F>(f), extra...);
}

void declare(py::module_ &m, const char *attr, py::object fn, const char *op_type, py::list inputs,
             py::handle output, py::object attrs = py::none()) {
    py::object onnx_op = m.attr("onnx_op");
    py::list outputs;
    outputs.append(output);
    // attrs is passed only when given, so operators without attributes are declared without an
    // attrs keyword.
    py::object decorator = attrs.is_none()
                               ? onnx_op(py::arg("op_type") = op_type, py::arg("inputs") = inputs,
                                         py::arg("outputs") = outputs)
                               : onnx_op(py::arg("op_type") = op_type, py::arg("inputs") = inputs,
                                         py::arg("outputs") = outputs, py::arg("attrs") = attrs);
    // The decorated function replaces whatever was bound under attr, so a second declare with the
    // same attr rebinds it.
    m.attr(attr) = decorator(fn);
}

}  // namespace

PYBIND11_MODULE(wistrel, m) {
    fx::init_module(m);
    // These bindings are the globals that g reads at call time. They precede the declarations,
    // which read onnx_op and PyCustomOpDef from the module.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ ortx = py::module_::import("onnxruntime_extensions");
    m.attr("PyCustomOpDef") = ortx.attr("PyCustomOpDef");
    m.attr("onnx_op") = ortx.attr("onnx_op");
    m.attr("apply_date_aggregations") =
        py::module_::import("fenrix_libs.transformers.date_time.carvash").attr("apply_date_aggregations");
    py::module_ moskin = py::module_::import("fenrix_libs.utils.moskin");
    // The four moskin routines are bound under their own names, which are the names the kernels
    // pass to g.
    for (const char *name : {"compress_str_column", "numpy_floatstr2float", "quessel", "numpy_replace_values"})
        m.attr(name) = moskin.attr(name);

    py::object T = m.attr("PyCustomOpDef");
    py::object s = T.attr("dt_string"), f = T.attr("dt_float"), d = T.attr("dt_double"), i = T.attr("dt_int64");
    auto types = [](std::initializer_list<py::object> l) {
        py::list out;
        for (auto &o : l) out.append(o);
        return out;
    };
    auto attrs = [](std::initializer_list<std::pair<const char *, py::object>> l) {
        py::dict out;
        for (auto &kv : l) out[kv.first] = kv.second;
        return py::object(out);
    };

    // Each declaration lists the input types in argument order and one output type, plus, for some
    // operators, the attribute types by name.
    declare(m, "op_remove_whitespaces",
            kernel("op_remove_whitespaces", &op_remove_whitespaces, py::arg("X"), py::arg("misslist")),
            "RemoveWhitespaces", types({s, s}), s);
    declare(m, "op_compress_to_hash",
            kernel("op_compress_to_hash", &op_compress_to_hash, py::arg("X"), py::arg("misslist")),
            "CompressToHash", types({s, s}), d);
    // filling_values is declared as a float and invert_flag as a string, which flag() reads as
    // text truth.
    declare(m, "op_replace_missing_values_num",
            kernel("op_replace_missing_values_num", &op_replace_missing_values_num, py::arg("X"),
                   py::arg("reference_values_list")),
            "ReplaceFloatValues", types({f, f}), f, attrs({{"filling_values", f}, {"invert_flag", s}}));
    declare(m, "op_floatstr2float",
            kernel("op_floatstr2float", &op_floatstr2float, py::arg("X"), py::arg("missing_values_reference_list")),
            "FloatStr2Float", types({s, s}), f);
    declare(m, "op_permute_array_num",
            kernel("op_permute_array_num", &op_permute_array_num, py::arg("X"), py::arg("permutation_indices")),
            "PermuteNumericArrays", types({f, i}), f, attrs({{"axis", i}}));
    // Both flags are declared as strings, so an empty text is the only way to turn one off.
    declare(m, "op_apply_date_aggregations",
            kernel("op_apply_date_aggregations", &op_apply_date_aggregations, py::arg("X"), py::arg("options")),
            "ApplyDateAggregations", types({s, s}), d,
            attrs({{"one_timestamp_type_flag", s}, {"float32_processing_flag", s}}));
    // one kernel body per precision pair; the module name ends on the second
    declare(m, "op_ngor_fun_mapping",
            kernel("op_ngor_fun_mapping", &op_ngor_fun_mapping, py::arg("X"), py::arg("aggs")),
            "CustomNGorGroupByMapping_float64", types({d, d}), d);
    declare(m, "op_ngor_fun_mapping",
            kernel("op_ngor_fun_mapping", &op_ngor_fun_mapping, py::arg("X"), py::arg("aggs")),
            "CustomNGorGroupByMapping_float32", types({f, f}), f);
    // The two margin operators both take n_classes as int64 and differ only in score and output
    // precision.
    declare(m, "op_bte_multi_create_margin",
            kernel("op_bte_multi_create_margin", &op_bte_multi_create_margin, py::arg("X"), py::arg("base_score"),
                   py::arg("n_classes")),
            "CustomMarginCreation_32", types({f, f, i}), f);
    declare(m, "op_bte_multi_create_margin",
            kernel("op_bte_multi_create_margin", &op_bte_multi_create_margin, py::arg("X"), py::arg("base_score"),
                   py::arg("n_classes")),
            "CustomMarginCreation_64", types({d, d, i}), d);
}
