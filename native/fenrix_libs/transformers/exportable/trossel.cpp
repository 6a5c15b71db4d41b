// fenrix_libs.transformers.exportable.trossel -- missing-value replacing preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

namespace {

constexpr const char *kClass = "NumpyReplaceMissingValues";
constexpr const char *kDoc =
    "Given a numpy array and a reference list of missing values for it, replaces the missing "
    "values with a special value, typically a special missing value such as NaN.";
constexpr const char *kInitDoc = R"(Parameters
----------
missing_values : list
    List of values considered missing for the array: one list for every
    column, or a list holding one list per column.
filling_values : scalar, default=np.nan
    Value that replaces the missing values.
)";

void init(py::object self, py::object missing_values, py::object filling_values) {
    self.attr("missing_values") = missing_values.is_none() ? py::list() : missing_values;
    self.attr("filling_values") =
        filling_values.is_none() ? fx::module_attr("np").attr("nan") : filling_values;
}

// fit records the column count only: no debug lines, no timing.
py::object fit(py::object self, py::object X, py::object y) {
    fx::preproc::validate(self, X, y, true);
    return self;
}

py::object replace(py::object self, py::object X) {
    py::object missing_values = self.attr("missing_values");
    // An empty reference list hands X back untouched, also when it is sparse.
    if (fx::truthy(missing_values)) {
        fx::preproc::require_dense(X, kClass);
        // numpy's texts are compared as the object texts they hold; a missing cell
        // no reference names keeps its own value, None and pd.NA included
        X = fx::preproc::plain_input(X, /*missing_as_nan=*/false);
    }
    return fx::module_attr("numpy_replace_values")(
        X, py::arg("filling_values") = self.attr("filling_values"),
        py::arg("reference_values_list") = missing_values, py::arg("invert_flag") = false);
}

}  // namespace

FX_MODULE(trossel, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m, [&] { m.attr("np") = py::module_::import("numpy"); });
    m.attr("numpy_replace_values") =
        py::module_::import("fenrix_libs.utils.moskin").attr("numpy_replace_values");
    // covered by tests/transformers/exportable/trossel/test_replace_missing.py
    // the result is an object array whatever came in; transform refuses sparse input
    fx::preproc::MemberBuilder(m, kClass, kDoc, fx::preproc::frame_tags().preserves_dtype({}))
        .def("__init__", &init, kInitDoc, py::arg("self"), py::arg("missing_values"),
             py::arg("filling_values") = fx::module_attr("np").attr("nan"))
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .transform(&replace)
        .finish();
}
