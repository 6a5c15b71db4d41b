// fenrix_libs.pelko.ngor -- the general N-argument transform as a pelko operator
#include "karvel_operators.hpp"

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
    // covered by tests/pelko_operators/test_feature_transforms.py
    auto w = pelko_karvel::karvel_operator(
        "NGor", kDoc, {"AllOf", "AnyOf", "Array", "Enum", "Int", "JSON", "Object", "String"},
        {"_hparam_col_dtypes", "_hparams_apply_all", "_hparams_col_as_json_objects", "_hparams_col_names",
         "_hparams_fun_pointer", "_hparams_tgraph", "_hparams_transformer_name"});
    w.imports_first = {"pelko.datasets.data_schemas"};
    w.hyperparams = {
        factory("fun", "_hparams_fun_pointer", "The function pointer.", true),
        fragment("name", "_hparams_transformer_name", true),
        written("arg_count", arg_count_schema, true),
        written("datatypes_list", datatypes_list_schema, true),
        written("feat_constraints_list", feat_constraints_list_schema, true),
    };
    pelko_karvel::add_column_hyperparams(w);
    w.fit = Fit::NoParams;
    w.data_in = DataIn::StripSchema;
    build(m, std::move(w));
}
