// fenrix_libs.morvane.transforms.velquist -- the extra transforms
#include "velquist.hpp"

PYBIND11_MODULE(velquist, m) {
    register_globals(m);
    register_imputer_wrapper(m);
    register_string_labeler(m);
    register_frequency(m);
    register_groupby(m);
    register_derived(m);
    register_to_values(m);
    // the module's definition order
    fx::order_attributes(m, {
        "uuid", "np", "pd", "DBSCAN", "IsolationForest", "KNeighborsClassifier", "StandardScaler",
        "FC", "MorvaneTransformer", "Imputer", "logging", "logger", "ImputerWrapper",
        "StringLabeler", "Frequency", "GroupByMean", "GroupByStd", "GroupByMedian", "GroupByMin",
        "GroupByMax", "NXOR", "ClusterDBSCAN", "IsolationForestAnomaly", "ToValues",
    });
}
