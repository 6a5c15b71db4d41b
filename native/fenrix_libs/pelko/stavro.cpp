// fenrix_libs.pelko.stavro -- the boolean converter as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Converts strings that represent booleans to floats and replaces missing "
    "values with np.nan.\n\n" FX_OPERATOR_LINK;
constexpr const char *kTransformSchemaDoc = "Used internally by Pelko for type-checking downstream operators.";

namespace {

// A converted result is a 2-D array of numbers; switched off, the input comes back
// as it was. A switch never given is the converter's default, on.
py::object transform_schema(py::object self, py::object s_X) {
    py::object flag = self.attr("_hyperparams").attr("get")("activate_flag", true);
    if (!fx::truthy(flag)) return s_X;
    py::dict numbers, rows, out;
    numbers["type"] = "number";
    rows["type"] = "array";
    rows["items"] = numbers;
    out["type"] = "array";
    out["items"] = rows;
    return out;
}

// arrays and frames come back carrying the schema of the output
py::object attach_schema(py::object self, py::object X, py::object raw) {
    bool array = py::isinstance(raw, fx::module_attr("np").attr("ndarray"));
    if (!array && !py::isinstance(raw, fx::module_attr("pd").attr("DataFrame"))) return raw;
    py::object data_schemas = fx::module_attr("pelko").attr("datasets").attr("data_schemas");
    py::object s_X = data_schemas.attr("to_schema")(X);
    py::object s_result = self.attr("transform_schema")(s_X);
    return data_schemas.attr("add_schema")(raw, s_result, py::arg("recalc") = true);
}

}  // namespace

PYBIND11_MODULE(stavro, m) {
    fx::init_module(m);
    m.doc() = "The boolean converter stavro as a pelko operator.";
    // covered by tests/pelko_operators/test_preprocessors.py
    build(m, {
        .op_name = "stavro",
        .doc = kDoc,
        .libs = {{"np", "numpy"}, {"pd", "pandas"}},
        .constructors = {"JSON", "AllOf", "AnyOf", "Array", "Object"},
        .wrapped_module = "fenrix_libs.transformers.exportable",
        .wrapped_class = "stavro",
        .fragments = {"_hparam_activate_flag_unmodified"},
        .import_from = "fenrix_libs.transformers.exportable",
        .X = [](const Schemas &s) { return s.any_1d_or_2d(); },
        .output = [](const Schemas &s) { return s.features_2d(); },
        .hyperparams = {fragment("activate_flag", "_hparam_activate_flag_unmodified")},
        .keep_hyperparams = true,
        .fit = Fit::NoParams,
        .after_transform = attach_schema,
        .extra_methods = [](fx::ClassBuilder &cb) {
            cb.def("transform_schema", &transform_schema, py::arg("self"), py::arg("s_X"), kTransformSchemaDoc);
        },
    });
}
