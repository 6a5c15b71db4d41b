// fenrix_libs.morvane.transforms.velquist -- the extra transforms
#include "velquist.hpp"

namespace {

// Fills the shared handle table that the topic files read, so it has to run before any register_*
// call below; each numpy attribute is leaked so that its handle stays valid for as long as the
// module lives.
void fill_handles() {
    velquist::Handles &h = velquist::handles();
    py::module_ np = py::module_::import("numpy");
    h.np_vectorize = fx::leak(np.attr("vectorize"));
    h.np_concatenate = fx::leak(np.attr("concatenate"));
    h.np_empty = fx::leak(np.attr("empty"));
    h.np_int16 = fx::leak(np.attr("int16"));
    h.np_int64 = fx::leak(np.attr("int64"));
    h.np_dtype = fx::leak(np.attr("dtype"));
    h.pd_Series = fx::import_attr("pandas", "Series");
}

}  // namespace

FX_MODULE(velquist, m) {
    fx::init_module(m);
    fill_handles();
    // Globals go first because later registrations look names up on m: register_to_values, for
    // one, reads m.attr("MorvaneTransformer") as the base of ToValues.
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
