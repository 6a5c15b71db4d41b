// fenrix_libs.pelko.gorvash -- the optional standard scaler as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Acts like an optional StandardScaler_.\n\n" FX_OPERATOR_LINK "\n"
    ".. _StandardScaler: https://scikit-learn.org/stable/modules/generated/sklearn.preprocessing.StandardScaler.html";

namespace {

// a truth value or None, True by default
HyperParam flag(const char *name, const char *desc) {
    return written(name, [desc](const Schemas &s) {
        return s("AnyOf")(py::arg("types") = Schemas::list_of(s("Bool")(), s.enum_none()), py::arg("desc") = desc,
                          py::arg("default") = true);
    });
}

py::object numbers_1d_or_2d(const Schemas &s) {
    return Schemas::list_of(s.array_of(s("Float")()), s.array_of(s.array_of(s("Float")())));
}

}  // namespace

PYBIND11_MODULE(gorvash, m) {
    fx::init_module(m);
    m.doc() = "The optional standard scaler OptStandardScaler as a pelko operator.";
    // covered by tests/pelko_operators/test_preprocessors.py
    build(m, {
        .op_name = "OptStandardScaler",
        .doc = kDoc,
        .constructors = {"JSON", "AllOf", "AnyOf", "Array", "Bool", "Enum", "Float", "Object"},
        .wrapped_module = "fenrix_libs.transformers.exportable",
        .wrapped_class = "OptStandardScaler",
        .import_from = "fenrix_libs.transformers.exportable",
        .X = [](const Schemas &s) { return s("AnyOf")(numbers_1d_or_2d(s)); },
        .y = [](const Schemas &s) { return s.json(py::dict()); },
        .output = [](const Schemas &s) {
            return s("AnyOf")(py::arg("desc") = kFeaturesDesc, py::arg("types") = numbers_1d_or_2d(s));
        },
        .hyperparams = {
            flag("use_scaler_flag", "If False, return the input array unchanged."),
            flag("num_scaler_copy", "If False, try to avoid a copy and do inplace scaling instead."),
            flag("num_scaler_with_mean", "If True, center the data before scaling."),
            flag("num_scaler_with_std",
                 "If True, scale the data to unit variance (or equivalently, unit standard deviation)."),
        },
        .relevant = {"use_scaler_flag", "num_scaler_with_mean", "num_scaler_with_std"},
        .fit = Fit::NoParams,
    });
}
