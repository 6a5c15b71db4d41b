// fenrix_libs.pelko.sorvil -- the numeric imputer as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Missing value imputation for numerical features, currently internally uses "
    "the sklearn SimpleImputer_.\n\n" FX_OPERATOR_LINK "\n"
    ".. _SimpleImputer: https://scikit-learn.org/0.20/modules/generated/sklearn.impute.SimpleImputer.html";
constexpr const char *kStrategyDesc = "The imputation strategy.";
constexpr const char *kMissingDesc =
    "The placeholder for the missing values. All occurrences of missing_values will be imputed.";
// The first package version whose imputer takes fill values and the two further strategies.
constexpr const char *kWidenedSince = "1.12.18";

namespace {

py::list listed(std::initializer_list<py::object> items) {
    py::list l;
    for (const auto &i : items) l.append(i);
    return l;
}
py::object nan() { return fx::module_attr("np").attr("nan"); }

py::object strategy_schema(const Schemas &s) {
    return s("Enum")(py::arg("values") = listed({py::str("mean"), py::str("median"), py::str("most_frequent")}),
                     py::arg("desc") = kStrategyDesc, py::arg("default") = "mean");
}

py::object missing_values_schema(const Schemas &s) {
    py::object nan_only =
        s("Enum")(py::arg("values") = listed({nan()}), py::arg("desc") = "For missing values encoded as np.nan.");
    return s("AnyOf")(py::arg("types") = Schemas::list_of(s.any(), nan_only), py::arg("desc") = kMissingDesc,
                      py::arg("default") = nan());
}

// a number, a text, NaN or None
py::list scalar_types(const Schemas &s) {
    return listed({s("Float")(), s("String")(), s("Enum")(py::arg("values") = listed({nan()})), s("Null")()});
}

// ---------------------------------------------------------------- version gate
struct Strategy {
    const char *value, *desc;
};
constexpr Strategy kStrategies[] = {
    {"mean", "Replace using the mean along each column. Can only be used with numeric data."},
    {"median", "Replace using the median along each column. Can only be used with numeric data."},
    {"most_frequent", "Replace using most frequent value each column. Used with strings or numeric data."},
    {"constant", "Replace with fill_value. Can be used with strings or numeric data."},
    {"constants", "Replace missing values in columns with values in fill_values list. Can be used with list of "
                  "strings or numeric data."},
};

py::list constraints(const Schemas &s) {
    py::object both = s("AnyOf")(
        py::arg("desc") = "fill_value and fill_values cannot both be specified", py::arg("forOptimizer") = false,
        py::arg("types") = Schemas::list_of(s("Object")(py::arg("fill_value") = s("Null")()),
                                            s("Object")(py::arg("fill_values") = s("Null")())));
    py::object constants = s("AnyOf")(
        py::arg("desc") = "if strategy=constants, the fill_values cannot be None", py::arg("forOptimizer") = false,
        py::arg("types") = Schemas::list_of(
            s("Object")(py::arg("strategy") = s("Not")(s("Enum")(listed({py::str("constants")})))),
            s("Not")(s("Object")(py::arg("fill_values") = s("Null")()))));
    return Schemas::list_of(both, constants);
}

// Packages from kWidenedSince on widen the schema. Versions compare number by
// number (1.9.99 < 1.12.18); a pre-release sorts before its release and never
// fails the import. A version that is not a text keeps the schema as it is.
void version_gate(py::module_ &m) {
    // an absent version is None; any other failure of the lookup propagates
    py::object version = fx::optional_attr(fx::module_attr("fenrix_libs"), "__version__");
    m.attr("fenrix_libs_version_str") = version ? version : py::none();
    py::object text = fx::module_attr("fenrix_libs_version_str");
    if (!PyUnicode_Check(text.ptr())) return;
    m.attr("typing") = py::module_::import("typing");
    py::object Version = py::module_::import("packaging.version").attr("Version");
    m.attr("fenrix_libs_version") = Version(text);
    if (fx::compare(fx::module_attr("fenrix_libs_version"), Version(kWidenedSince), Py_LT)) return;

    const Schemas s{m};
    py::object planned = fx::module_attr("pelko").attr("operators").attr("PlannedIndividualOp");
    py::list strategies;
    for (const Strategy &st : kStrategies)
        strategies.append(s("Enum")(py::arg("values") = listed({py::str(st.value)}), py::arg("desc") = st.desc));
    py::object widened = fx::module_attr("NumImputer").attr("customize_schema")(
        py::arg("set_as_available") = true, py::arg("constraint") = constraints(s),
        py::arg("fill_value") = s("AnyOf")(py::arg("types") = scalar_types(s),
                                           py::arg("desc") = "The placeholder for fill value used in constant strategy",
                                           py::arg("default") = py::none()),
        py::arg("fill_values") = s("AnyOf")(
            py::arg("types") = Schemas::list_of(s("Array")(py::arg("items") = s("AnyOf")(py::arg("types") = scalar_types(s))),
                                                s("Null")()),
            py::arg("desc") = "The placeholder for fill values used in constants strategy",
            py::arg("default") = py::none()),
        py::arg("missing_values") = s("AnyOf")(py::arg("types") = scalar_types(s), py::arg("desc") = kMissingDesc,
                                               py::arg("default") = nan()),
        py::arg("sklearn_version_family") = s("_hparam_sklearn_version_family"),
        py::arg("strategy") = s("AnyOf")(py::arg("types") = strategies, py::arg("desc") = kStrategyDesc,
                                         py::arg("default") = "mean"));
    m.attr("NumImputer") = fx::module_attr("typing").attr("cast")(planned, widened);
}

}  // namespace

PYBIND11_MODULE(sorvil, m) {
    fx::init_module(m);
    m.doc() = "The numeric imputer NumImputer as a pelko operator.";
    // covered by tests/pelko_operators/test_num_imputer.py
    build(m, {
        .op_name = "NumImputer",
        .doc = kDoc,
        .libs = {{"np", "numpy"}},
        .constructors = {"AllOf", "AnyOf", "Array", "Enum", "Float", "JSON", "Not", "Null", "Object", "String"},
        .wrapped_module = "fenrix_libs.transformers.exportable",
        .wrapped_class = "NumImputer",
        .fragments = {"_hparam_activate_flag_unmodified", "_hparam_sklearn_version_family"},
        .import_from = "fenrix_libs.transformers.exportable",
        .X = [](const Schemas &s) { return s.any_1d_or_2d(); },
        .output = [](const Schemas &s) { return s.features_1d_or_2d(); },
        .hyperparams = {
            written("strategy", strategy_schema),
            written("missing_values", missing_values_schema),
            fragment("activate_flag", "_hparam_activate_flag_unmodified"),
        },
        .relevant = {"strategy"},
        .after_tags = version_gate,
        .ctor = Ctor::ArgsAndKeywords,
    });
}
