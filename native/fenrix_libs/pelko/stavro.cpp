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
    bool array = fx::isinstance(raw, fx::module_attr("np").attr("ndarray"));
    if (!array && !fx::isinstance(raw, fx::module_attr("pd").attr("DataFrame"))) return raw;
    py::object data_schemas = fx::module_attr("pelko").attr("datasets").attr("data_schemas");
    py::object s_X = data_schemas.attr("to_schema")(X);
    py::object s_result = self.attr("transform_schema")(s_X);
    return data_schemas.attr("add_schema")(raw, s_result, py::arg("recalc") = true);
}

}  // namespace

FX_MODULE(stavro, m) {
    fx::init_module(m);
    m.doc() = "The boolean converter stavro as a pelko operator.";
    // covered by tests/pelko_operators/test_preprocessors.py
    Wrapper w("stavro", kDoc, wrapped("fenrix_libs.transformers.exportable", "stavro"));
    w.libs = {{"np", "numpy"}, {"pd", "pandas"}};
    w.constructor_order = ImportOrder::JsonFirst;
    w.X = any_1d_or_2d();
    w.output = features_2d();
    w.hyperparams = {{"activate_flag", fragment("_hparam_activate_flag_unmodified")}};
    w.fit = Fit::NoParams;
    // the impl keeps its hyperparameters, which transform_schema reads
    w.hooks.construct = [](py::object self, py::dict &kw) { self.attr("_hyperparams") = kw; };
    w.hooks.after_transform = attach_schema;
    w.hooks.methods = [](fx::ClassBuilder &cb) {
        cb.def("transform_schema", &transform_schema, py::arg("self"), py::arg("s_X"), kTransformSchemaDoc);
    };
    build(m, std::move(w));
}
