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
template <typename D> SchemaFn literal(const char *type, const char *desc, D deflt) {
    return [=](const Schemas &s) {
        py::dict d;
        d["type"] = type;
        d["description"] = desc;
        d["default"] = deflt;
        return s.json(d);
    };
}

py::object typed(const Schemas &s, const char *type) {
    py::dict d;
    d["type"] = type;
    return s.json(d);
}

py::object text_columns_schema(const Schemas &s) {
    py::list types;
    types.append(s.array_of(typed(s, "string")));
    types.append(s.array_of(typed(s, "integer")));
    types.append(s.enum_none());
    return s("AnyOf")(py::arg("types") = types,
                      py::arg("desc") = "If passed, then TF-IDF features are applied to these columns.",
                      py::arg("default") = py::none());
}

py::object text_processing_options_schema(const Schemas &s) {
    return s("AnyOf")(py::arg("types") = Schemas::list_of(typed(s, "object"), s.enum_none()),
                      py::arg("desc") = "The parameter values to initialize this transformer are passed through "
                                        "this dictionary.",
                      py::arg("default") = py::none());
}

// Each impl gets a header list and an option dictionary of its own: the
// transformer extends the header list it was given.
void fresh_headers_and_options(py::dict &kw) {
    if (!kw.contains("column_headers_list") || kw["column_headers_list"].is_none()) kw["column_headers_list"] = py::list();
    if (!kw.contains("text_processing_options") || kw["text_processing_options"].is_none())
        kw["text_processing_options"] = py::dict();
}

}  // namespace

PYBIND11_MODULE(quorbet, m) {
    fx::init_module(m);
    m.doc() = "The TF-IDF text transformer TfIdfTransformer as a pelko operator.";
    // covered by tests/pelko_operators/test_text_transformer.py
    build(m, {
        .op_name = "TfIdfTransformer",
        .doc = kDoc,
        .constructors = {"JSON", "AllOf", "AnyOf", "Array", "Enum", "Object"},
        .wrapped_module = "fenrix_libs.transformers.brellik",
        .wrapped_class = "TfIdfTransformer",
        .fragments = {"_hparam_activate_flag_features", "_hparam_column_headers_list"},
        .import_from = "fenrix_libs.transformers.brellik",
        .hyperparams_desc = kTextHyperparamsDesc,
        .required_order = {"output_dim", "column_headers_list", "min_count", "text_columns", "drop_columns",
                           "activate_flag", "text_processing_options"},
        .X = [](const Schemas &s) { return s.any_1d_or_2d(); },
        .output = [](const Schemas &s) { return s.features_1d_or_2d(); },
        .hyperparams = {
            written("output_dim", literal("integer", "Number of numeric features generated per text column.", 30)),
            factory("column_headers_list", "_hparam_column_headers_list",
                    "Column headers passed from fenrix_core. The new feature's column headers are\nappended to this."),
            written("drop_columns", literal("boolean", "If true, drops text columns", false)),
            fragment("activate_flag", "_hparam_activate_flag_features"),
            written("min_count",
                    literal("integer", "TF-IDF model ignores all the words whose frequency is less than this.", 5)),
            written("text_columns", text_columns_schema),
            written("text_processing_options", text_processing_options_schema),
        },
        .fill_hyperparams = fresh_headers_and_options,
        .fit = Fit::NoParams,
    });
}
