// fenrix_libs.transformers.exportable.jobbin -- string-compressing preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

namespace {

constexpr const char *kClass = "CompressStrings";
constexpr const char *kDoc = "Removes spaces and special characters from string columns of a numpy array";
constexpr const char *kCompressedType = "char_str";

void init(py::object self, py::object compress_type, py::object dtypes_list,
          py::object misslist_list, py::object missing_values_reference_list,
          py::object activate_flag) {
    self.attr("compress_type") = compress_type;
    self.attr("dtypes_list") = dtypes_list.is_none() ? py::list() : dtypes_list;
    self.attr("misslist_list") = misslist_list.is_none() ? py::list() : misslist_list;
    self.attr("missing_values_reference_list") =
        missing_values_reference_list.is_none()
            ? fx::module_attr("global_missing_values_reference_list")
            : missing_values_reference_list;
    self.attr("activate_flag") = activate_flag;
}

// transform reads a type word and a marker container for every column: an
// instance without them for each column of X (the default instance has none)
// is refused at fit, not at its first transform. Switched off, transform reads
// neither list.
void check_lists_cover(py::handle self, py::handle X) {
    if (!fx::truthy(self.attr("activate_flag"))) return;
    py::tuple shape;
    try {
        shape = py::tuple(py::module_::import("numpy").attr("shape")(X));
    } catch (py::error_already_set &e) {  // no shape to read: transform's checks answer it
        if (!fx::is_exception_family(e)) throw;
        return;
    }
    if (shape.size() != 2) return;
    const Py_ssize_t width = fx::index(shape[1]);
    const Py_ssize_t words = fx::length(self.attr("dtypes_list"));
    const Py_ssize_t markers = fx::length(self.attr("misslist_list"));
    if (words >= width && markers >= width) return;
    fx::raise_with(PyExc_ValueError,
                   fx::cat(kClass, " needs a type word (dtypes_list) and a container of missing-value markers "
                                   "(misslist_list) for each column of X: X has ",
                           std::to_string(width), " columns, dtypes_list holds ", std::to_string(words),
                           " and misslist_list ", std::to_string(markers), ". Give \"", kCompressedType,
                           "\" as the type word of each column to compress."));
}

py::object compress(py::object self, py::object X) {
    if (!fx::truthy(self.attr("activate_flag"))) return X;
    // a missing value is hashed or kept as NaN is, whatever its form
    X = fx::preproc::plain_input(X);
    py::object result = fx::preproc::object_copy(X, kClass);
    py::object dtypes = self.attr("dtypes_list"), misslists = self.attr("misslist_list");
    py::object compress_type = self.attr("compress_type");
    py::object compress_str_column = fx::module_attr("compress_str_column");
    Py_ssize_t n = fx::shape(X, 1);
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::int_ col(j);
        py::tuple at = fx::preproc::column_index(j);
        py::object column = X.attr("__getitem__")(at);
        py::object type_word = dtypes[col];
        py::object markers = misslists[col];
        if (!fx::preproc::equals_text(type_word, kCompressedType)) continue;
        // hashing keeps missing entries missing (NaN): compress_str_column sees to it
        result.attr("__setitem__")(at, compress_str_column(column, markers, compress_type));
    }
    return result;
}

}  // namespace

FX_MODULE(jobbin, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    py::module_ moskin = py::module_::import("fenrix_libs.utils.moskin");
    m.attr("compress_str_column") = moskin.attr("compress_str_column");
    m.attr("global_missing_values_reference_list") = moskin.attr("global_missing_values_reference_list");
    m.attr("numpy_whatis") = moskin.attr("numpy_whatis");
    // covered by tests/transformers/exportable/jobbin/test_compress_strings.py
    // the result is an object array whatever came in; transform refuses sparse input
    fx::preproc::MemberBuilder(m, kClass, kDoc, fx::preproc::frame_tags().preserves_dtype({}))
        .def("__init__", &init, py::arg("self"), py::arg("compress_type") = "string",
             py::arg("dtypes_list") = py::none(), py::arg("misslist_list") = py::none(),
             py::arg("missing_values_reference_list") = py::none(), py::arg("activate_flag") = true)
        .fit(/*assert_ndim=*/false, &check_lists_cover)
        .transform(&compress)
        .finish();
}
