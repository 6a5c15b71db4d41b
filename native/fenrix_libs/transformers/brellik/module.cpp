// fenrix_libs.transformers.brellik -- text column detection, cleaning and TF-IDF features
#include "brellik.hpp"

#include <pybind11/numpy.h>

namespace {

// Caches numpy callables, the object dtype and constant strings in brellik::handles(), each
// through fx::leak, so the routines read them from there rather than looking them up by name on
// every call.
void fill_handles() {
    brellik::Handles &h = brellik::handles();
    py::module_ np = py::module_::import("numpy");
    h.np_array = fx::leak(np.attr("array"));
    h.np_empty = fx::leak(np.attr("empty"));
    h.np_zeros = fx::leak(np.attr("zeros"));
    h.np_intp = fx::leak(np.attr("intp"));
    h.np_bool = fx::leak(np.attr("bool_"));
    h.np_ceil = fx::leak(np.attr("ceil"));
    h.np_nonzero = fx::leak(np.attr("nonzero"));
    h.np_concatenate = fx::leak(np.attr("concatenate"));
    h.np_diff = fx::leak(np.attr("diff"));
    h.np_apply_along_axis = fx::leak(np.attr("apply_along_axis"));
    // This is the dtype of the object arrays in which the module's routines hold texts, with NaN
    // for a missing value.
    h.object_dtype = fx::leak(py::dtype("O"));
    h.nan_text = fx::leak(py::str("nan"));
    h.empty_text = fx::leak(py::str(""));
    h.str_text = fx::leak(py::str("str"));
    h.object_text = fx::leak(py::str("object"));
    h.stable_text = fx::leak(py::str("stable"));
    h.ascii_text = fx::leak(py::str("ascii"));
    h.ignore_text = fx::leak(py::str("ignore"));
    h.utf8_text = fx::leak(py::str("utf-8"));
}

}  // namespace

// fx::init_module runs first, and the handles are filled before any register call. register_frame
// must precede register_text_transformer, which reads its class bases from the module attributes
// that register_frame sets.
FX_MODULE(brellik, m) {
    fx::init_module(m);
    fill_handles();
    register_frame(m);
    register_cleaning(m);
    register_keys(m);
    register_detector(m);
    register_text_transformer(m);
    register_features(m);
    // the module's definition order
    fx::order_attributes(m, {
        "logging", "statistics", "typing", "np", "pd", "BaseEstimator", "TransformerMixin",
        "TruncatedSVD", "TfidfVectorizer", "DateDatasetDetector", "SEED", "logger",
        "custom_unique", "replace_nan", "_compute_num_batches", "_compute_end_index",
        "replace_unicode", "TextTransformersList", "SmallDataTextDetector", "TextTransformer",
        "SmallDataTextTransformer", "TfIdfTransformer",
    });
}
