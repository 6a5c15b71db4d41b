// fenrix_libs.morvane.transforms.karvel -- feature transforms, candidate spaces, catalogue and selection
#include "karvel.hpp"

PYBIND11_MODULE(karvel, m) {
    fx::init_module(m, true);
    register_globals(m);
    register_data_utils(m);
    register_descriptors(m);
    register_dataset(m);
    register_feature_selection(m);
    register_proxies(m);
    register_ux1(m);
    register_ux2(m);
    register_analyser(m);
    register_ngor(m);
    register_uy1(m);
    register_tb2(m);
    register_uxm(m);
    register_catalogue(m);
    register_pool(m);
    // the module's definition order
    fx::order_attributes(m, {
        "copy", "inspect", "logging", "multiprocessing", "operator", "random", "uuid", "ABC",
        "abstractmethod", "np", "pd", "FeatureAgglomeration", "PCA", "FastICA", "SelectKBest",
        "f_classif", "f_regression", "Nystroem", "KBinsDiscretizer", "MinMaxScaler", "OneHotEncoder",
        "StandardScaler", "TExtras", "FC", "MorvaneTransformer", "QVX_raise_exception",
        "JSON_FUNCTION_NAME_TOKEN", "JSON_PARAMETER_TOKEN", "JSON_TYPE_TOKEN",
        "JSON_TYPE_FEATURE_VALUE", "JSON_TYPE_FUNCTION_VALUE", "logger",
        "resolve_basic_datatypes", "AbstractCandidatesSpaceDescriptor",
        "SingletonCandidateSpaceDescriptor", "CandidatesSpaceDescriptor", "DatasetS", "MakeDFReady",
        "QV1", "QV2", "FS3", "Tproxy", "DataUtils", "TNoOp", "UX1", "UX2", "VEXO", "NGor", "UY1",
        "TB2", "UXM", "TransformBase", "_pool_init", "_pool_task",
    });
    // calls that go through these module attributes: a replacement is called
    fx::declare_rebindable(m, {"resolve_basic_datatypes"});
}
