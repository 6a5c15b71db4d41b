// fenrix_libs.morvane.transforms.karvel -- feature transforms, catalogue and feature selection
#include "catalogue_selection.hpp"

namespace {
// The module's imports, as far as the catalogue and the selectors read them.
void bind_imports(py::module_ &m) {
    for (const char *name : {"copy", "inspect", "logging", "operator", "uuid"})
        m.attr(name) = py::module_::import(name);
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    struct From {
        const char *module;
        std::initializer_list<const char *> names;
    };
    for (const From &f : {From{"sklearn.cluster", {"FeatureAgglomeration"}},
                          From{"sklearn.decomposition", {"PCA", "FastICA"}},
                          From{"sklearn.feature_selection", {"SelectKBest", "f_classif", "f_regression"}},
                          From{"sklearn.kernel_approximation", {"Nystroem"}},
                          From{"sklearn.preprocessing",
                               {"KBinsDiscretizer", "MinMaxScaler", "OneHotEncoder", "StandardScaler"}}}) {
        py::module_ mod = py::module_::import(f.module);
        for (const char *name : f.names) m.attr(name) = mod.attr(name);
    }
    m.attr("FC") = py::module_::import("fenrix_libs.utils.drumlet");
    m.attr("MorvaneTransformer") =
        py::module_::import("fenrix_libs.morvane.transforms.yarvik").attr("MorvaneTransformer");
    py::module_ moskin = py::module_::import("fenrix_libs.utils.moskin");
    if (py::hasattr(moskin, "QVX_raise_exception"))
        m.attr("QVX_raise_exception") = moskin.attr("QVX_raise_exception");
    m.attr("DataUtils") = py::module_::import("fenrix_libs.utils.data_utils").attr("DataUtils");
}
}  // namespace

PYBIND11_MODULE(karvel, m) {
    fx::init_module(m, /*bind_logger=*/true);
    bind_imports(m);
    register_selection(m);
    register_catalogue(m);
}
