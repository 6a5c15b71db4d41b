// fenrix_libs.pelko.skelvo -- the date transformer as a pelko operator
#include <fx/dates.hpp>
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Detects date columns on an input array and adds new feature columns for each "
    "detected date column.\n\n" FX_OPERATOR_LINK;


namespace {

py::object date_column_indices_schema(const Schemas &s) {
    return s("AnyOf")(py::arg("desc") = "List specifying indexes for date columns. Providing one omits automatic "
                                        "date column detection in fit() call",
                      py::arg("types") = Schemas::list_of(s.array_of(s("Float")()), s.enum_none()),
                      py::arg("default") = py::none());
}

py::object options_schema(const Schemas &s) {
    // "all", then the option names of the date aggregation in this schema's order
    py::list names;
    names.append("all");
    for (fx::dates::Part part : fx::dates::kListed) names.append(fx::dates::row(part).option);
    return s("AnyOf")(py::arg("desc") = "List containing the types of new feature columns to add for each detected "
                                        "datetime column.\nDefault is None, in this case all the above options are "
                                        "applied",
                      py::arg("types") = Schemas::list_of(s.array_of(s.enum_of(names)), s.enum_none()),
                      py::arg("default") = py::none());
}

py::object flag_schema(const Schemas &s, const char *desc) {
    return s("Bool")(py::arg("desc") = desc, py::arg("default") = true);
}

py::object missing_values_reference_list_schema(const Schemas &s) {
    return s("AnyOf")(py::arg("desc") = "List containing missing values of the input array",
                      py::arg("types") = Schemas::list_of(s.any_1d(), s.enum_none()), py::arg("default") = py::none());
}

}  // namespace

PYBIND11_MODULE(skelvo, m) {
    fx::init_module(m);
    m.doc() = "The date transformer DateTransformer as a pelko operator.";
    // covered by tests/pelko_operators/test_date_transformer.py
    build(m, {
        .op_name = "DateTransformer",
        .doc = kDoc,
        .libs = {{"pd", "pandas"}},
        .constructors = {"JSON", "AllOf", "AnyOf", "Array", "Bool", "Enum", "Float", "Object"},
        .wrapped_module = "fenrix_libs.transformers.date_time.pendrox",
        .wrapped_class = "DateTransformer",
        .wrapped_alias = "model_to_be_wrapped",
        .fragments = {"_hparam_activate_flag_active", "_hparam_column_headers_list"},
        .import_from = "fenrix_libs.transformers.date_time.pendrox",
        .transform_required_first = true,
        .X = [](const Schemas &s) { return s.any_1d_or_2d(); },
        .output = [](const Schemas &s) { return s.features_1d_or_2d(); },
        .hyperparams = {
            written("date_column_indices", date_column_indices_schema, false, /*required=*/false),
            written("options", options_schema),
            written("delete_source_columns",
                    [](const Schemas &s) {
                        return flag_schema(s, "Flag determining whether the original date columns will be deleted "
                                              "or not.");
                    }),
            factory("column_headers_list", "_hparam_column_headers_list",
                    "List containing the column names of the input array"),
            written("missing_values_reference_list", missing_values_reference_list_schema),
            fragment("activate_flag", "_hparam_activate_flag_active"),
            written("float32_processing_flag",
                    [](const Schemas &s) {
                        return flag_schema(s, "Flag that determines whether timestamps will be float32-compatible.");
                    }),
        },
        .fit = Fit::NoParams,
        .data_in = DataIn::FrameToArray,
    });
}
