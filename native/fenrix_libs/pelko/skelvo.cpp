// fenrix_libs.pelko.skelvo -- the date transformer as a pelko operator
#include <fx/dates.hpp>
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Detects date columns on an input array and adds new feature columns for each "
    "detected date column.\n\n" FX_OPERATOR_LINK;

namespace {

// Indices are given as an array of floats or None. The entry is also marked kOptional where it is
// listed.
Schema date_column_indices_schema() {
    return AnyOf(kw("desc") = "List specifying indexes for date columns. Providing one omits automatic date column "
                              "detection in fit() call",
                 kw("types") = list(array_of(Float()), enum_none()), kw("default") = none());
}

Schema options_schema() {
    // "all", then the option names of the date aggregation in this schema's order
    std::vector<Schema> names{"all"};
    for (fx::dates::Part part : fx::dates::kListed) names.emplace_back(fx::dates::row(part).option);
    // The option value is either an array of those names or None, which is the default.
    return AnyOf(kw("desc") = "List containing the types of new feature columns to add for each detected datetime "
                              "column.\nDefault is None, in this case all the above options are applied",
                 kw("types") = list(array_of(Enum(kw("values") = list_from(std::move(names)))), enum_none()),
                 kw("default") = none());
}

// Both delete_source_columns and float32_processing_flag use this schema: a boolean that defaults
// to true.
Schema flag_schema(const char *desc) { return Bool(kw("desc") = desc, kw("default") = true); }

// the wrapped transformer takes arrays: a frame becomes its array
py::object frame_to_array(py::object X) {
    // The lookup uses the name "pd", which w.libs lists as pandas. A DataFrame becomes its
    // to_numpy() array; arrays, lists and any other input pass through unchanged.
    return fx::isinstance(X, fx::module_attr("pd").attr("DataFrame")) ? X.attr("to_numpy")() : X;
}

}  // namespace

FX_MODULE(skelvo, m) {
    fx::init_module(m);
    m.doc() = "The date transformer DateTransformer as a pelko operator.";
    // covered by tests/pelko_operators/test_date_transformer.py
    Wrapper w("DateTransformer", kDoc,
              wrapped_as("model_to_be_wrapped", "fenrix_libs.transformers.date_time.pendrox", "DateTransformer"));
    w.libs = {{"pd", "pandas"}};
    w.constructor_order = ImportOrder::JsonFirst;
    w.X = any_1d_or_2d();
    w.output = features_1d_or_2d();
    w.hyperparams = {
        {"date_column_indices", date_column_indices_schema(), kOptional},
        {"options", options_schema()},
        {"delete_source_columns", flag_schema("Flag determining whether the original date columns will be deleted or not.")},
        {"column_headers_list", factory("_hparam_column_headers_list", "List containing the column names of the input array")},
        {"missing_values_reference_list",
         AnyOf(kw("desc") = "List containing missing values of the input array",
               kw("types") = list(any_1d(), enum_none()), kw("default") = none())},
        {"activate_flag", fragment("_hparam_activate_flag_active")},
        {"float32_processing_flag", flag_schema("Flag that determines whether timestamps will be float32-compatible.")},
    };
    w.fit = Fit::NoParams;
    // input_transform names `required` before `additionalProperties`
    w.hooks.combined = [](const Wrapper &w, Combined &c) {
        // Only X is required, and no other property is allowed. X reuses the same any_1d_or_2d
        // schema as w.X.
        c.input_transform = Object(kw("required") = list("X"), kw("additionalProperties") = false, kw("X") = w.X);
    };
    // Every X that reaches the wrapped transformer first goes through frame_to_array.
    w.hooks.data_in = frame_to_array;
    build(m, std::move(w));
}
