// fenrix_libs.sklearn.quimbel -- ordinal encoder with per-column tables built at fit
#include "quimbel.hpp"

namespace {

// Looks up each numpy and builtins object once, when the module is imported, and stores it in the
// shared handles() so that later calls read it from there instead of looking it up again.
void fill_handles() {
    quimbel::Handles &h = quimbel::handles();
    py::module_ np = py::module_::import("numpy");
    h.ndarray = fx::leak(np.attr("ndarray"));
    h.np_unique = fx::leak(np.attr("unique"));
    h.np_setdiff1d = fx::leak(np.attr("setdiff1d"));
    // numpy 2 deprecates in1d in favour of isin, which gives the same mask
    h.np_isin = fx::leak(np.attr("isin"));
    h.np_zeros = fx::leak(np.attr("zeros"));
    h.np_ones = fx::leak(np.attr("ones"));
    h.np_broadcast_to = fx::leak(np.attr("broadcast_to"));
    h.np_all = fx::leak(np.attr("all"));
    h.np_array = fx::leak(np.attr("array"));
    h.np_searchsorted = fx::leak(np.attr("searchsorted"));
    h.np_isnan = fx::leak(np.attr("isnan"));
    h.np_any = fx::leak(np.attr("any"));
    h.np_nan = fx::leak(np.attr("nan"));
    h.np_dtype = fx::leak(np.attr("dtype"));
    // These dtypes are built once here. float64_output compares the encoder's dtype against
    // float64_dtype, and pending codes are viewed as that dtype.
    h.object_dtype = fx::leak(np.attr("dtype")("O"));
    h.float64_dtype = fx::leak(np.attr("dtype")("float64"));
    h.int_type = fx::import_attr("builtins", "int");
    h.bool_type = fx::import_attr("builtins", "bool");
    h.builtins_sorted = fx::import_attr("builtins", "sorted");
    h.builtins_super = fx::import_attr("builtins", "super");
    h.numbers_real = fx::import_attr("numbers", "Real");
    h.numbers_integral = fx::import_attr("numbers", "Integral");
}

}  // namespace

FX_MODULE(quimbel, m) {
    fx::init_module(m);
    // The handles are filled before the routines and the encoder are registered, so any use of
    // handles() during registration finds them set.
    fill_handles();
    m.attr("np") = py::module_::import("numpy");
    // Importing scikit-learn here makes importing this module fail when scikit-learn is not
    // installed.
    m.attr("OrdinalEncoder") = py::module_::import("sklearn.preprocessing").attr("OrdinalEncoder");
    m.attr("validation") = py::module_::import("sklearn.utils.validation");
    register_routines(m);
    register_encoder(m);
}
