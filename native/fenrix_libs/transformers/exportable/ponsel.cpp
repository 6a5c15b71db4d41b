// fenrix_libs.transformers.exportable.ponsel -- float-string preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

namespace {

constexpr const char *kClass = "FloatStr2Float";
constexpr const char *kDoc = R"(Converts the columns typed "float_str" of a numpy array to floats.

Missing-value markers and entries that do not parse as a number become NaN;
every other column keeps its values. The result has object dtype.

Parameters
----------
dtypes_list : list of str
    Type word of each column; only "float_str" columns are converted.
missing_values_reference_list : list, optional
    Values that count as missing in the converted columns; by default
    "?", "", "-" and NaN.
activate_flag : bool, default=True
    When false, transform returns its input itself.
)";
// Only a type word equal to this text is converted; every other column is left as object_copy made
// it.
constexpr const char *kConvertedType = "float_str";

void init(py::object self, py::object dtypes_list, py::object missing_values_reference_list,
          py::object activate_flag) {
    // Kept as given: convert iterates over it on each active call, so a value that cannot be
    // iterated fails there, not at construction.
    self.attr("dtypes_list") = dtypes_list;
    self.attr("missing_values_reference_list") = fx::module_attr("setValueOrDefault")(
        missing_values_reference_list, fx::module_attr("global_missing_values_reference_list"));
    // Read afresh by each convert call, so setting the attribute later turns conversion on or off.
    self.attr("activate_flag") = activate_flag;
}

// Switched off, X comes back as the very object passed in, before any copy is made.
py::object convert(py::object self, py::object X) {
    if (!fx::truthy(self.attr("activate_flag"))) return X;
    // pd.NA and None would otherwise reach the float column as they are
    X = fx::preproc::plain_input(X);
    py::object result = fx::preproc::object_copy(X, kClass);
    py::object markers = self.attr("missing_values_reference_list");
    py::object floatstr2float = fx::module_attr("numpy_floatstr2float");
    // The k-th type word names column k: columns past the list's end are never visited, and a word
    // past X's width does no harm unless it is float_str.
    Py_ssize_t j = 0;
    for (py::handle type_word : self.attr("dtypes_list")) {
        // j moves on before the type test, so a skipped column still advances the count.
        py::tuple at = fx::preproc::column_index(j++);
        if (!fx::preproc::equals_text(type_word, kConvertedType)) continue;
        py::object column = X.attr("__getitem__")(at);
        // Markers go by keyword, so each converted column is read with the instance's own list.
        result.attr("__setitem__")(
            at, floatstr2float(column, py::arg("missing_values_reference_list") = markers));
    }
    return result;
}

}  // namespace

FX_MODULE(ponsel, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    // init and convert look these names up through fx::module_attr at each call, so they are set
    // here before the class is built.
    py::module_ moskin = py::module_::import("fenrix_libs.utils.moskin");
    m.attr("global_missing_values_reference_list") = moskin.attr("global_missing_values_reference_list");
    m.attr("numpy_floatstr2float") = moskin.attr("numpy_floatstr2float");
    m.attr("setValueOrDefault") = moskin.attr("setValueOrDefault");
    // covered by tests/transformers/exportable/ponsel/test_float_strings.py
    // the result is an object array whatever came in; transform refuses sparse input
    fx::preproc::MemberBuilder(m, kClass, kDoc, fx::preproc::frame_tags().preserves_dtype({}))
        .def("__init__", &init, py::arg("self"), py::arg("dtypes_list"),
             py::arg("missing_values_reference_list") = py::none(), py::arg("activate_flag") = true)
        .fit(/*assert_ndim=*/true)  // the dimension assertion opens fit, not transform
        .transform(&convert, /*assert_ndim=*/false)
        .finish();
}
