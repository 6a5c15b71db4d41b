// fenrix_libs.morvane.transforms.karvel -- module globals: imports, JSON keys, logger
#include "karvel.hpp"

namespace {

// Binds the imported module object itself, so `m.name` is that module, e.g. `np` for numpy.
void bind_import(py::module_ &m, const char *name, const char *module) {
    m.attr(name) = py::module_::import(module);
}
// Imports `module` once, then copies each listed attribute onto `m` under its own name; a failed
// import or a missing attribute raises, and registration stops there.
void bind_from(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ mod = py::module_::import(module);
    for (const char *name : names) m.attr(name) = mod.attr(name);
}

}  // namespace

void register_globals(py::module_ &m) {
    // Each of these standard modules is bound under its own name.
    for (const char *name : {"copy", "inspect", "logging", "multiprocessing", "operator", "random", "uuid"})
        bind_import(m, name, name);
    bind_from(m, "abc", {"ABC", "abstractmethod"});
    bind_import(m, "np", "numpy");
    bind_import(m, "pd", "pandas");
    bind_from(m, "sklearn.cluster", {"FeatureAgglomeration"});
    bind_from(m, "sklearn.decomposition", {"PCA", "FastICA"});
    bind_from(m, "sklearn.feature_selection", {"SelectKBest", "f_classif", "f_regression"});
    bind_from(m, "sklearn.kernel_approximation", {"Nystroem"});
    bind_from(m, "sklearn.preprocessing", {"KBinsDiscretizer", "MinMaxScaler", "OneHotEncoder", "StandardScaler"});
    bind_import(m, "TExtras", "fenrix_libs.morvane.transforms.textras_methods");
    bind_import(m, "FC", "fenrix_libs.utils.drumlet");
    bind_from(m, "fenrix_libs.morvane.transforms.yarvik", {"MorvaneTransformer"});
    bind_from(m, "fenrix_libs.utils.moskin", {"QVX_raise_exception"});

    // The `JSON_` constants expose the description keys from karvel.hpp, e.g. `JSON_TYPE_TOKEN` is
    // "type".
    m.attr("JSON_FUNCTION_NAME_TOKEN") = kv::kFunctionName;
    m.attr("JSON_PARAMETER_TOKEN") = kv::kParameter;
    m.attr("JSON_TYPE_TOKEN") = kv::kType;
    m.attr("JSON_TYPE_FEATURE_VALUE") = kv::kFeature;
    m.attr("JSON_TYPE_FUNCTION_VALUE") = kv::kFunction;
    // The module's `logger` is the runtime's fixed logger, not one made here.
    m.attr("logger") = fx::rt().fixed_logger;
}
