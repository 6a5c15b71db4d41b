// fenrix_libs.pelko.ngor -- the general N-argument transform as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature transformation via a general wrapper that can be used for most "
    "functions (may not be most efficient though).\n\n" FX_OPERATOR_LINK;

namespace {

py::object arg_count_schema(const Schemas &s) {
    return s("Int")(py::arg("desc") = "Number of arguments to the function, e.g., 1 for unary, 2 for binary, and so on.",
                    py::arg("minimum") = 1, py::arg("default") = 1);
}

// None, or one list of datatype words per argument
py::object datatypes_list_schema(const Schemas &s) {
    py::object per_argument =
        s("Array")(py::arg("items") = s("String")(py::arg("forOptimizer") = true),
                   py::arg("desc") = "List of datatypes that are valid input to the corresponding argument (numeric, "
                                     "float, int, etc.).");
    return s("AnyOf")(py::arg("desc") = "A list of arg_count lists that correspond to the acceptable input data types "
                                        "for each argument.",
                      py::arg("types") = Schemas::list_of(s.array_of(per_argument), s.enum_none()),
                      py::arg("default") = py::none());
}

// None, or one list of feature constraints per argument
py::object feat_constraints_list_schema(const Schemas &s) {
    py::object per_argument = s("Array")(py::arg("desc") = "List of feature constraints for the corresponding argument.",
                                         py::arg("items") = s.any());
    return s("AnyOf")(py::arg("types") = Schemas::list_of(s.array_of(per_argument), s.enum_none()),
                      py::arg("desc") = "A list of arg_count lists that correspond to some constraints that should be "
                                        "imposed on selection of the input features.",
                      py::arg("default") = py::none());
}

}  // namespace

PYBIND11_MODULE(ngor, m) {
    fx::init_module(m);
    m.doc() = "The general N-argument transform NGor as a pelko operator.";
    // covered by tests/pelko/test_feature_transforms.py
    build(m, {
        .op_name = "NGor",
        .doc = kDoc,
        .imports_first = {"pelko.datasets.data_schemas"},
        .constructors = {"AllOf", "AnyOf", "Array", "Enum", "Int", "JSON", "Object", "String"},
        .wrapped_module = "fenrix_libs.morvane.transforms.karvel",
        .wrapped_class = "NGor",
        .fragments = {"_hparam_col_dtypes", "_hparams_apply_all", "_hparams_col_as_json_objects",
                      "_hparams_col_names", "_hparams_fun_pointer", "_hparams_tgraph", "_hparams_transformer_name"},
        .import_from = "fenrix_libs.morvane.transforms.karvel",
        .X = [](const Schemas &s) { return s.any_2d(); },
        .y = [](const Schemas &s) { return s.any(); },
        .output = [](const Schemas &s) { return s.features_2d(); },
        .hyperparams = {
            factory("fun", "_hparams_fun_pointer", "The function pointer.", true),
            fragment("name", "_hparams_transformer_name", true),
            written("arg_count", arg_count_schema, true),
            written("datatypes_list", datatypes_list_schema, true),
            written("feat_constraints_list", feat_constraints_list_schema, true),
            fragment("tgraph", "_hparams_tgraph"),
            fragment("apply_all", "_hparams_apply_all"),
            fragment("col_names", "_hparams_col_names"),
            fragment("col_dtypes", "_hparam_col_dtypes"),
            fragment("col_as_json_objects", "_hparams_col_as_json_objects"),
        },
        .fit = Fit::NoParams,
        .data_in = DataIn::StripSchema,
    });
}
