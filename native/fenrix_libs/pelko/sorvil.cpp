// fenrix_libs.pelko.sorvil -- the numeric imputer as a pelko operator
#include <fx/operator.hpp>

#include <functional>

namespace py = pybind11;
using namespace fx::op;

// The operator's docstring: FX_OPERATOR_LINK is joined in by adjacent string literals, and the
// last line defines the reStructuredText target that the SimpleImputer_ reference in the first
// sentence points to.
constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Missing value imputation for numerical features, currently internally uses "
    "the sklearn SimpleImputer_.\n\n" FX_OPERATOR_LINK "\n"
    ".. _SimpleImputer: https://scikit-learn.org/0.20/modules/generated/sklearn.impute.SimpleImputer.html";
// Shared by strategy_schema and the widened strategy, so both schemas carry the same description.
constexpr const char *kStrategyDesc = "The imputation strategy.";
// Shared by missing_values_schema and the widened missing_values, so the two stay worded alike.
constexpr const char *kMissingDesc =
    "The placeholder for the missing values. All occurrences of missing_values will be imputed.";
// The first package version whose imputer takes fill values and the two further strategies.
constexpr const char *kWidenedSince = "1.12.18";

namespace {

// NaN as a schema value, named by attribute of "np", the alias that w.libs maps to numpy.
Schema nan() { return attr_of("np", "nan"); }

// The base strategy offers three values, with mean as the default; widened() adds constant and
// constants when the version gate passes.
Schema strategy_schema() {
    return Enum(kw("values") = list("mean", "median", "most_frequent"), kw("desc") = kStrategyDesc,
                kw("default") = "mean");
}

// Any value is accepted, with np.nan listed as a separate choice so it carries its own
// description; the widened schema narrows this to scalar_types.
Schema missing_values_schema() {
    Schema nan_only = Enum(kw("values") = list(nan()), kw("desc") = "For missing values encoded as np.nan.");
    return AnyOf(kw("types") = list(any(), nan_only), kw("desc") = kMissingDesc, kw("default") = nan());
}

// a number, a text, NaN or None
Schema scalar_types() { return list(Float(), String(), Enum(kw("values") = list(nan())), Null()); }

// ---------------------------------------------------------------- version gate
struct Strategy {
    // value is the literal the one-value Enum accepts, and desc is the text shown for that choice.
    const char *value, *desc;
};
// widened() walks this table in order, so the order here is the order of the strategy
// alternatives.
constexpr Strategy kStrategies[] = {
    {"mean", "Replace using the mean along each column. Can only be used with numeric data."},
    {"median", "Replace using the median along each column. Can only be used with numeric data."},
    {"most_frequent", "Replace using most frequent value each column. Used with strings or numeric data."},
    {"constant", "Replace with fill_value. Can be used with strings or numeric data."},
    {"constants", "Replace missing values in columns with values in fill_values list. Can be used with list of "
                  "strings or numeric data."},
};

// Both rules set forOptimizer to false. The first needs at least one of fill_value and fill_values
// to be None; for example, fill_value=0 with fill_values=[1] matches neither alternative.
Schema constraints() {
    Schema both = AnyOf(kw("desc") = "fill_value and fill_values cannot both be specified",
                        kw("forOptimizer") = false,
                        kw("types") = list(Object(kw("fill_value") = Null()), Object(kw("fill_values") = Null())));
    // strategy="constants" with fill_values=None fails both alternatives, while any other strategy
    // passes the first alternative whatever fill_values holds.
    Schema constants = AnyOf(kw("desc") = "if strategy=constants, the fill_values cannot be None",
                             kw("forOptimizer") = false,
                             kw("types") = list(Object(kw("strategy") = Not(Enum(list("constants")))),
                                                Not(Object(kw("fill_values") = Null()))));
    return list(both, constants);
}

// The keywords of the widening customization.
Schema widened() {
    // Each strategy becomes its own one-value Enum, so every option keeps its description inside
    // the AnyOf.
    std::vector<Schema> strategies;
    for (const Strategy &st : kStrategies)
        strategies.push_back(Enum(kw("values") = list(st.value), kw("desc") = st.desc));
    // These keys are unpacked as keyword arguments to customize_schema in version_gate.
    return dict({
        {"set_as_available", true},
        {"constraint", constraints()},
        {"fill_value", AnyOf(kw("types") = scalar_types(),
                             kw("desc") = "The placeholder for fill value used in constant strategy",
                             kw("default") = none())},
        {"fill_values", AnyOf(kw("types") = list(Array(kw("items") = AnyOf(kw("types") = scalar_types())), Null()),
                              kw("desc") = "The placeholder for fill values used in constants strategy",
                              kw("default") = none())},
        {"missing_values", AnyOf(kw("types") = scalar_types(), kw("desc") = kMissingDesc, kw("default") = nan())},
        {"sklearn_version_family", fragment("_hparam_sklearn_version_family")},
        {"strategy", AnyOf(kw("types") = list_from(std::move(strategies)), kw("desc") = kStrategyDesc,
                           kw("default") = "mean")},
    });
}

// Packages from kWidenedSince on widen the schema. Versions compare number by
// number (1.9.99 < 1.12.18); a pre-release sorts before its release and never
// fails the import. A version that is not a text keeps the schema as it is.
void version_gate(py::module_ &m, const std::function<py::object()> &build_widened) {
    // an absent version is None; any other failure of the lookup propagates
    py::object version = fx::optional_attr(fx::module_attr("fenrix_libs"), "__version__");
    // A version that cannot be found is stored as None, so fenrix_libs_version_str is set on the
    // module either way.
    m.attr("fenrix_libs_version_str") = version ? version : py::none();
    py::object text = fx::module_attr("fenrix_libs_version_str");
    // Any non-text value, None included, returns here: NumImputer keeps its base schema and
    // fenrix_libs_version is never set.
    if (!PyUnicode_Check(text.ptr())) return;
    // typing is stored on the module because the final line reaches it through module_attr.
    m.attr("typing") = py::module_::import("typing");
    py::object Version = py::module_::import("packaging.version").attr("Version");
    // packaging raises InvalidVersion for text it cannot parse, so only a text that parses gets
    // past this line.
    m.attr("fenrix_libs_version") = Version(text);
    // The test is strictly less-than, so kWidenedSince itself is widened.
    if (fx::compare(fx::module_attr("fenrix_libs_version"), Version(kWidenedSince), Py_LT)) return;

    py::object planned = fx::module_attr("pelko").attr("operators").attr("PlannedIndividualOp");
    // This reads the NumImputer that build() already placed on the module and replaces it two
    // lines below.
    py::object customize = fx::module_attr("NumImputer").attr("customize_schema");
    py::dict keywords = build_widened();  // a dict: the step's schemas are one
    // typing.cast hands back the customized operator unchanged; the cast only names its type for
    // typing tools.
    m.attr("NumImputer") = fx::module_attr("typing").attr("cast")(planned, customize(**keywords));
}

}  // namespace

FX_MODULE(sorvil, m) {
    fx::init_module(m);
    m.doc() = "The numeric imputer NumImputer as a pelko operator.";
    // covered by tests/pelko_operators/test_num_imputer.py
    Wrapper w("NumImputer", kDoc, wrapped("fenrix_libs.transformers.exportable", "NumImputer"));
    // This alias is what lets nan() resolve attr_of("np", "nan").
    w.libs = {{"np", "numpy"}};
    w.X = any_1d_or_2d();
    w.output = features_1d_or_2d();
    w.hyperparams = {
        {"strategy", strategy_schema()},
        {"missing_values", missing_values_schema()},
        {"activate_flag", fragment("_hparam_activate_flag_unmodified")},
    };
    // Of the three hyperparameters, only strategy is listed as relevant.
    w.relevant = {"strategy"};
    w.ctor = Ctor::ArgsAndKeywords;
    // The widened keywords travel with version_gate, which alone decides whether they are applied.
    w.hooks.after_tags = {widened(), version_gate};
    // w is moved into build and must not be touched after this call.
    build(m, std::move(w));
}
