// fenrix_libs.morvane.transforms.karvel -- datatype categories, column names, descriptions, value cleaning
#include "karvel.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>

namespace {

// ---------------------------------------------------------------- datatype categories

const char *const kNumericTypes[] = {"intc",  "intp",  "int_",  "uint8",    "uint16",  "uint32",
                                     "uint64", "int8", "int16", "int32",    "int64",   "short",
                                     "long",  "longlong", "float16", "float32", "float64"};
constexpr int kNumericCount = 17;
constexpr int kIntCount = 14;  // the leading integer names of the numeric list
constexpr int kFloatFirst = 14;

py::list name_list(int first, int last) {
    py::list out;
    for (int i = first; i < last; ++i) out.append(kNumericTypes[i]);
    return out;
}
py::list numeric_data_types() { return name_list(0, kNumericCount); }
py::list int_data_types() { return name_list(0, kIntCount); }
py::list float_data_types() { return name_list(kFloatFirst, kNumericCount); }

// a == text; an exact str is compared in place (its == runs no host code)
bool equals(py::handle a, const char *text) {
    if (PyUnicode_CheckExact(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    return fx::compare(a, py::str(text), Py_EQ);
}

py::object get_basic_types(py::object cat) {
    py::object cls = kv::data_utils();
    if (equals(cat, "numeric")) return cls.attr("NumericDataTypes")();
    if (equals(cat, "float")) return cls.attr("FloatDataTypes")();
    if (equals(cat, "int") || equals(cat, "integer")) return cls.attr("IntDataTypes")();
    return fx::list_of({cat});
}

}  // namespace

namespace kv {
py::list resolve_basic_datatypes(py::object datatypes) {
    py::list out;
    py::object expand;
    for (py::handle word : datatypes) {
        if (!expand) expand = data_utils().attr("get_basic_types");
        if (expand.is(handles().native_basic_types)) {
            // the class's own expansion, without a call through the host: a word
            // that names no category stands for itself
            if (PyUnicode_CheckExact(word.ptr()) && !equals(word, "numeric") && !equals(word, "float") &&
                !equals(word, "int") && !equals(word, "integer")) {
                out.append(word);
                continue;
            }
            for (py::handle name : get_basic_types(py::reinterpret_borrow<py::object>(word))) out.append(name);
            continue;
        }
        for (py::handle name : expand(word)) out.append(name);
    }
    return out;
}
}  // namespace kv

namespace {

// ---------------------------------------------------------------- NaN and infinity cleaning

// Visits every element of a strided array; `write` sets non-finite ones to 0.
// Returns whether any element was non-finite. Contiguous arrays take one flat loop.
template <typename T>
bool clean_strided(char *data, const py::ssize_t *shape, const py::ssize_t *strides, int ndim,
                   bool write) {
    bool found = false;
    auto visit = [&](char *p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        if (!std::isfinite(v)) {
            found = true;
            if (write) {
                T zero = 0;
                std::memcpy(p, &zero, sizeof(T));
            }
        }
    };
    if (ndim == 0) {
        visit(data);
        return found;
    }
    py::ssize_t n = 1;
    for (int d = 0; d < ndim; ++d) n *= shape[d];
    if (n == 0) return false;
    // The innermost dimension loops; the outer ones advance an index counter.
    std::vector<py::ssize_t> idx(ndim, 0);
    const py::ssize_t inner = shape[ndim - 1], step = strides[ndim - 1];
    for (;;) {
        char *row = data;
        for (int d = 0; d < ndim - 1; ++d) row += idx[d] * strides[d];
        for (py::ssize_t i = 0; i < inner; ++i) visit(row + i * step);
        int d = ndim - 2;
        while (d >= 0 && ++idx[d] == shape[d]) idx[d--] = 0;
        if (d < 0) break;
    }
    return found;
}

template <typename T> bool clean_array(py::array &a, bool write) {
    char *data = static_cast<char *>(write ? a.mutable_data() : const_cast<void *>(a.data()));
    if (a.ndim() >= 1 && (a.flags() & (py::array::c_style | py::array::f_style))) {
        py::ssize_t n = a.size(), shape[1] = {n}, strides[1] = {static_cast<py::ssize_t>(sizeof(T))};
        return clean_strided<T>(data, shape, strides, 1, write);
    }
    return clean_strided<T>(data, a.shape(), a.strides(), static_cast<int>(a.ndim()), write);
}

// np.isnan / np.isinf masks and boolean assignment, for every other kind of
// input (float16, extended precision, complex, frames); object arrays raise
// numpy's own type error here.
py::object clean_generic(py::object col) {
    const kv::Handles &h = kv::handles();
    for (py::handle test : {h.np_isnan, h.np_isinf}) {
        py::object mask = test(col);
        if (!fx::truthy(h.np_any(mask))) continue;
        if (kv::is_ndarray(col) && !py::reinterpret_borrow<py::array>(col).writeable())
            col = col.attr("copy")();  // a read-only input is cleaned in a copy
        col[mask] = py::int_(0);
    }
    return col;
}

// Sets NaN, +inf and -inf to 0 in one pass over the array, in place; a read-only
// array holding such values is copied first. Integer and boolean arrays hold none.
py::object replace_nan_and_inf(py::object col) {
    if (!kv::is_ndarray(col)) return clean_generic(col);
    py::array a = py::reinterpret_borrow<py::array>(col);
    const char kind = a.dtype().kind();
    if (kind == 'i' || kind == 'u' || kind == 'b') return col;
    const auto size = a.dtype().itemsize();
    if (kind != 'f' || (size != 4 && size != 8) || !fx::truthy(a.dtype().attr("isnative")))
        return clean_generic(col);
    auto run = [&](py::array &arr, bool write) {
        return size == 4 ? clean_array<float>(arr, write) : clean_array<double>(arr, write);
    };
    if (a.writeable()) {
        run(a, true);
        return col;
    }
    if (!run(a, false)) return col;
    // a subclass's copy may give anything: only an array is cleaned here
    py::object copied = a.attr("copy")();
    if (!py::isinstance<py::array>(copied)) return clean_generic(copied);
    py::array copy = py::reinterpret_borrow<py::array>(copied);
    if (!copy.dtype().equal(a.dtype()) || !copy.writeable()) return clean_generic(copied);
    run(copy, true);
    return std::move(copy);
}

// ---------------------------------------------------------------- column utilities

bool all_feats_numeric(py::object df) {
    df = kv::plain_array(df);
    const Py_ssize_t n = fx::shape(df, 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            py::object dtype = fx::column(df, i).attr("dtype");
            if (!fx::contains(kv::data_utils().attr("NumericDataTypes")(), dtype)) return false;
        } catch (py::error_already_set &e) {
            if (!fx::is_exception_family(e)) throw;
            py::object again = fx::column(df, i);  // a failing index raises from here instead
            fx::log_obj(fx::level::DEBUG, again);
            throw;
        }
    }
    return true;
}

py::object get_unique_column_name(py::object proposed_name, py::object existing_name_list) {
    py::object name = proposed_name;
    py::object randint;
    while (fx::contains(existing_name_list, name)) {
        if (!randint) randint = fx::module_attr("random").attr("randint");
        name = fx::add(fx::add(name, py::str("-")), py::str(randint(0, 9)));
    }
    return name;
}

py::dict get_json_for_name(py::object name) { return kv::feature_description(name); }

py::list build_json_objects(py::object names, py::object name_to_json_map) {
    py::list out;
    for (py::handle name : names) {
        py::object fresh = kv::json_for_name(name);
        out.append(fx::contains(name_to_json_map, name) ? fx::item(name_to_json_map, name) : fresh);
    }
    return out;
}

constexpr const char *kResolveDoc =
    "The dtype names of a list of words: each category (\"numeric\", \"int\", \"integer\",\n"
    "\"float\") expanded, any other word kept as it is, in order.";
constexpr const char *kDataUtilsDoc =
    "Datatype categories, unique column names, column descriptions and value cleaning.";
}  // namespace

void register_data_utils(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_datatypes.py
    fx::def_function(m, "resolve_basic_datatypes", &kv::resolve_basic_datatypes, py::arg("datatypes"), kResolveDoc);
    py::object cls =
        fx::ClassBuilder(m, "DataUtils", py::tuple(), kDataUtilsDoc)
            .def_static("NumericDataTypes", &numeric_data_types)
            .def_static("IntDataTypes", &int_data_types)
            .def_static("FloatDataTypes", &float_data_types)
            .def_static("get_basic_types", &get_basic_types, py::arg("cat"))
            // covered by tests/morvane/transforms/karvel/test_column_utils.py
            .def_static("replace_nan_and_inf", &replace_nan_and_inf, py::arg("col"))
            .def_static("all_feats_numeric", &all_feats_numeric, py::arg("df"))
            .def_static("get_unique_column_name", &get_unique_column_name, py::arg("proposed_name"),
                        py::arg("existing_name_list"))
            .def_static("get_json_for_name", &get_json_for_name, py::arg("name"))
            .def_static("build_json_objects", &build_json_objects, py::arg("names"),
                        py::arg("name_to_json_map"))
            .finish();
    kv::handles().native_unique_name = fx::leak(cls.attr("get_unique_column_name"));
    kv::handles().native_basic_types = fx::leak(cls.attr("get_basic_types"));
    kv::handles().native_json_for_name = fx::leak(cls.attr("get_json_for_name"));
}
