// fenrix_libs.pelko.quorbet -- the TF-IDF text transformer as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Converts text columns to numeric features using a combination of TF-IDF and "
    "SVD.\n" FX_OPERATOR_LINK;
constexpr const char *kTextHyperparamsDesc =
    "This transformer converts text columns in the dataset to its embedding vectors.\n"
    "It then performs SVD on those vectors for dimensionality reduction.";

namespace {

// {"type": type, "description": desc, "default": default}
Schema literal(const char *type, const char *desc, Schema deflt) {
    // Builds a plain schema object with exactly these three keys, in this order. `deflt` is moved
    // into the dictionary.
    return JSON(dict({{"type", type}, {"description", desc}, {"default", std::move(deflt)}}));
}

// A schema with only a "type" key; it is used as the item schema of the text_columns arrays.
Schema typed(const char *type) { return JSON(dict({{"type", type}})); }

// Each impl gets a header list and an option dictionary of its own: the
// transformer extends the header list it was given.
void fresh_headers_and_options(py::object, py::dict &kw) {
    // A missing or None column_headers_list is replaced by a new empty list on every construction.
    // This way two impls never share one list for the transformer to extend. A list the caller
    // passes is kept as it is.
    if (!kw.contains("column_headers_list") || kw["column_headers_list"].is_none()) kw["column_headers_list"] = py::list();
    // text_processing_options gets the same treatment, with a new empty dict.
    if (!kw.contains("text_processing_options") || kw["text_processing_options"].is_none())
        kw["text_processing_options"] = py::dict();
}

}  // namespace

FX_MODULE(quorbet, m) {
    fx::init_module(m);
    m.doc() = "The TF-IDF text transformer TfIdfTransformer as a pelko operator.";
    // covered by tests/pelko_operators/test_text_transformer.py
    Wrapper w("TfIdfTransformer", kDoc, wrapped("fenrix_libs.transformers.brellik", "TfIdfTransformer"));
    w.constructor_order = ImportOrder::JsonFirst;
    w.X = any_1d_or_2d();
    w.output = features_1d_or_2d();
    // The defaults here are 30 features per text column, a minimum word frequency of 5, and no
    // column dropping. text_columns accepts column names, column indices or None.
    w.hyperparams = {
        {"output_dim", literal("integer", "Number of numeric features generated per text column.", 30)},
        {"column_headers_list",
         factory("_hparam_column_headers_list",
                 "Column headers passed from fenrix_core. The new feature's column headers are\nappended to this.")},
        {"drop_columns", literal("boolean", "If true, drops text columns", false)},
        {"activate_flag", fragment("_hparam_activate_flag_features")},
        {"min_count", literal("integer", "TF-IDF model ignores all the words whose frequency is less than this.", 5)},
        {"text_columns",
         AnyOf(kw("types") = list(array_of(typed("string")), array_of(typed("integer")), enum_none()),
               kw("desc") = "If passed, then TF-IDF features are applied to these columns.", kw("default") = none())},
        {"text_processing_options",
         AnyOf(kw("types") = list(typed("object"), enum_none()),
               kw("desc") = "The parameter values to initialize this transformer are passed through this dictionary.",
               kw("default") = none())},
    };
    w.fit = Fit::NoParams;
    // its own description, and the required names in an order of their own
    w.hooks.combined = [](const Wrapper &, Combined &c) {
        // The required list differs from the declaration order. Declared order has
        // column_headers_list second and drop_columns third; here min_count is third and
        // drop_columns fifth.
        c.hyperparams = hyperparams_schema(kTextHyperparamsDesc,
                                           list("output_dim", "column_headers_list", "min_count", "text_columns",
                                                "drop_columns", "activate_flag", "text_processing_options"));
    };
    // Runs fresh_headers_and_options on the constructor keywords. Its first argument is not used.
    w.hooks.construct = fresh_headers_and_options;
    build(m, std::move(w));
}
