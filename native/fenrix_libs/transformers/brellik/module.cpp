// fenrix_libs.transformers.brellik -- text column detection, cleaning and TF-IDF features
#include "brellik.hpp"

PYBIND11_MODULE(brellik, m) {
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
