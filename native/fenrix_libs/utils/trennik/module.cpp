// fenrix_libs.utils.trennik -- hold-out split and row utilities by target value
#include "trennik.hpp"

namespace {

// Fills `trennik`'s shared handles once at import, so the functions in the other files read them
// from `handles()` instead of importing per call.
void fill_handles() {
    trennik::Handles &h = trennik::handles();
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    h.np_isin = fx::leak(np.attr("isin"));
    h.np_where = fx::leak(np.attr("where"));
    h.np_zeros = fx::leak(np.attr("zeros"));
    h.np_invert = fx::leak(np.attr("invert"));
    h.np_int64 = fx::leak(np.attr("int64"));
    h.np_ndarray = fx::leak(np.attr("ndarray"));
    h.pd_DataFrame = fx::leak(pd.attr("DataFrame"));
    h.pd_Series = fx::leak(pd.attr("Series"));
    h.int_type = fx::import_attr("builtins", "int");
    h.numbers_real = fx::import_attr("numbers", "Real");
}

}  // namespace

FX_MODULE(trennik, m) {
    fx::init_module(m);
    // This has to run before `register_holdout` and `register_target_rows`, whose functions rely
    // on the handles.
    fill_handles();
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Optional", "Sequence", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("array") = np.attr("array");
    m.attr("train_test_split") = py::module_::import("sklearn.model_selection").attr("train_test_split");
    // Both names are bound on this module because `target_rows` fetches them with
    // `fx::module_attr`, so they have to exist here before any of its calls.
    py::module_ moskin = py::module_::import("fenrix_libs.utils.moskin");
    m.attr("global_missing_values_reference_list") = moskin.attr("global_missing_values_reference_list");
    m.attr("numpy_compute_missing_indicator") = moskin.attr("numpy_compute_missing_indicator");
    m.attr("__all__") = fx::list_of({py::str("make_holdout_split"), py::str("numpy_remove_missing_target_rows")});
    register_holdout(m);
    register_target_rows(m);
    // These names match the `fx::Rebindable` objects in `target_rows`, which consult the module's
    // current binding of each one.
    fx::declare_rebindable(m, {"missing_values_indicator", "filter_list", "ref_values_indicator"});
}
