// fenrix_libs.transformers.brellik -- module frame: imports, SEED, logger, sub-transformer keys
#include "brellik.hpp"

// Binds the libraries and classes that the module's Python code reads by name as attributes of the
// module. register_text_transformer takes BaseEstimator and TransformerMixin from here as its
// bases, so this must run before it.
void register_frame(py::module_ &m) {
    m.attr("logging") = py::module_::import("logging");
    m.attr("statistics") = py::module_::import("statistics");
    m.attr("typing") = py::module_::import("typing");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ base = py::module_::import("sklearn.base");
    m.attr("BaseEstimator") = base.attr("BaseEstimator");
    m.attr("TransformerMixin") = base.attr("TransformerMixin");
    m.attr("TruncatedSVD") = py::module_::import("sklearn.decomposition").attr("TruncatedSVD");
    m.attr("TfidfVectorizer") =
        py::module_::import("sklearn.feature_extraction.text").attr("TfidfVectorizer");
    // This imports another fenrix_libs module while brellik is being imported, so a failure there
    // stops brellik's import.
    m.attr("DateDatasetDetector") =
        py::module_::import("fenrix_libs.detectors.date_time.olvane").attr("DateDatasetDetector");
    m.attr("SEED") = py::int_(brellik::kSeed);
    m.attr("logger") = fx::rt().fixed_logger;
}

void register_keys(py::module_ &m) {
    // These are the keys of text_processing_options; TextTransformer's init maps both, tf_idf and
    // word2vec, to TfIdfTransformer.
    fx::ClassBuilder(m, "TextTransformersList")
        .attr("tf_idf", py::str("tf_idf"))
        .attr("word2vec", py::str("word2vec"))
        .finish();
}
