// fenrix_libs.morvane.transforms.karvel -- module globals: imports, JSON keys, logger
#include "karvel.hpp"

namespace kv {
Handles &h() {
    static Handles handles;
    return handles;
}
}  // namespace kv

namespace {

void bind_import(py::module_ &m, const char *name, const char *module) {
    m.attr(name) = py::module_::import(module);
}
void bind_from(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ mod = py::module_::import(module);
    for (const char *name : names) m.attr(name) = mod.attr(name);
}

}  // namespace

void register_globals(py::module_ &m) {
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

    m.attr("JSON_FUNCTION_NAME_TOKEN") = kv::kFunctionName;
    m.attr("JSON_PARAMETER_TOKEN") = kv::kParameter;
    m.attr("JSON_TYPE_TOKEN") = kv::kType;
    m.attr("JSON_TYPE_FEATURE_VALUE") = kv::kFeature;
    m.attr("JSON_TYPE_FUNCTION_VALUE") = kv::kFunction;
    m.attr("logger") = fx::rt().fixed_logger;

    auto &g = kv::h();
    g.np_ndarray = fx::import_attr("numpy", "ndarray");
    g.np_bool = fx::import_attr("numpy", "bool_");
    g.np_concatenate = fx::import_attr("numpy", "concatenate");
    g.np_expand_dims = fx::import_attr("numpy", "expand_dims");
    g.np_may_share_memory = fx::import_attr("numpy", "may_share_memory");
    g.np_isnan = fx::import_attr("numpy", "isnan");
    g.np_isinf = fx::import_attr("numpy", "isinf");
    g.np_any = fx::import_attr("numpy", "any");
    g.np_dot = fx::import_attr("numpy", "dot");
    g.np_float64 = fx::import_attr("numpy", "float64");
    g.pd_DataFrame = fx::import_attr("pandas", "DataFrame");
    g.pd_concat = fx::import_attr("pandas", "concat");
    g.builtins_super = fx::import_attr("builtins", "super");
    g.builtins_sorted = fx::import_attr("builtins", "sorted");
    g.inspect_isclass = fx::import_attr("inspect", "isclass");
    g.MorvaneTransformer = fx::leak(py::reinterpret_borrow<py::object>(m.attr("MorvaneTransformer")));
    g.all_rows = fx::leak(py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)));
}
