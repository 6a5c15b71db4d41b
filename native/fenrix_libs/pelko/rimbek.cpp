// fenrix_libs.pelko.rimbek -- the float-string converter as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Replaces columns of strings that represent floats (type ``float_str`` in "
    "dtypes_list) to columns of floats and replaces their missing values with np.nan.\n\n" FX_OPERATOR_LINK;

namespace {

py::object missing_values_reference_list_schema(const Schemas &s) {
    py::list none;
    none.append(py::none());
    py::object listed = s("Array")(py::arg("items") = s.any(),
                                   py::arg("desc") = "Reference list of missing values in the input numpy array X.");
    py::object defaulted = s("Enum")(py::arg("values") = none,
                                     py::arg("desc") = "If None, default to ``['?', '', '-', np.nan]``.");
    return s("AnyOf")(py::arg("types") = Schemas::list_of(listed, defaulted), py::arg("default") = py::none());
}

}  // namespace

PYBIND11_MODULE(rimbek, m) {
    fx::init_module(m);
    m.doc() = "The float-string converter FloatStr2Float as a pelko operator.";
    // covered by tests/pelko_operators/test_preprocessors.py
    build(m, {
        .op_name = "FloatStr2Float",
        .doc = kDoc,
        .constructors = {"JSON", "AllOf", "AnyOf", "Array", "Enum", "Object"},
        .wrapped_module = "fenrix_libs.transformers.exportable",
        .wrapped_class = "FloatStr2Float",
        .fragments = {"_hparam_activate_flag_unmodified", "_hparam_dtypes_list"},
        .import_from = "fenrix_libs.transformers.exportable",
        .X = [](const Schemas &s) { return s.any_1d_or_2d(); },
        .output = [](const Schemas &s) { return s.features_1d_or_2d(); },
        .hyperparams = {
            fragment("dtypes_list", "_hparam_dtypes_list", true),
            written("missing_values_reference_list", missing_values_reference_list_schema),
            fragment("activate_flag", "_hparam_activate_flag_unmodified"),
        },
        .fit = Fit::NoParams,
    });
}
