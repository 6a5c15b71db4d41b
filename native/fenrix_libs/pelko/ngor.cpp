// fenrix_libs.pelko.ngor -- the general N-argument transform as a pelko operator
#include "karvel_operators.hpp"

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature transformation via a general wrapper that can be used for most "
    "functions (may not be most efficient though).\n\n" FX_OPERATOR_LINK;

namespace {

// The minimum is 1, so a nullary function is rejected; a binary function passes 2. The two
// per-argument lists below are described as holding arg_count entries, but no schema here checks
// that their lengths match.
Schema arg_count_schema() {
    return Int(kw("desc") = "Number of arguments to the function, e.g., 1 for unary, 2 for binary, and so on.",
               kw("minimum") = 1, kw("default") = 1);
}

// None, or one list of datatype words per argument
Schema datatypes_list_schema() {
    // Each argument's list holds datatype words as strings, each marked forOptimizer.
    Schema per_argument =
        Array(kw("items") = String(kw("forOptimizer") = true),
              kw("desc") = "List of datatypes that are valid input to the corresponding argument (numeric, float, int, "
                           "etc.).");
    // The outer array takes one per_argument list per function argument. For example, a binary
    // function could take [["numeric"], ["int", "float"]]. None, the default, is the other
    // alternative.
    return AnyOf(kw("desc") = "A list of arg_count lists that correspond to the acceptable input data types for each "
                              "argument.",
                 kw("types") = list(array_of(per_argument), enum_none()), kw("default") = none());
}

// None, or one list of feature constraints per argument
Schema feat_constraints_list_schema() {
    // The items are left unconstrained (any), unlike the string items of datatypes_list.
    Schema per_argument =
        Array(kw("desc") = "List of feature constraints for the corresponding argument.", kw("items") = any());
    return AnyOf(kw("types") = list(array_of(per_argument), enum_none()),
                 kw("desc") = "A list of arg_count lists that correspond to some constraints that should be imposed "
                              "on selection of the input features.",
                 kw("default") = none());
}

// fit and transform hand on what pelko's strip_schema makes of X
py::object strip_schema(py::object X) {
    // The function walks pelko.datasets.data_schemas as attributes at call time. That walk only
    // succeeds once the submodule has been imported, which the before_imports hook does.
    return fx::module_attr("pelko").attr("datasets").attr("data_schemas").attr("strip_schema")(X);
}

}  // namespace

FX_MODULE(ngor, m) {
    fx::init_module(m);
    m.doc() = "The general N-argument transform NGor as a pelko operator.";
    // covered by tests/pelko_operators/test_feature_transforms.py
    auto w = pelko_karvel::karvel_operator("NGor", kDoc, ImportOrder::ByName);
    // All five own hyperparameters are transient. add_column_hyperparams then appends its five
    // after them, so tgraph and the column lists come last.
    w.hyperparams = {
        {"fun", factory("_hparams_fun_pointer", "The function pointer."), kTransient},
        {"name", fragment("_hparams_transformer_name"), kTransient},
        {"arg_count", arg_count_schema(), kTransient},
        {"datatypes_list", datatypes_list_schema(), kTransient},
        {"feat_constraints_list", feat_constraints_list_schema(), kTransient},
    };
    pelko_karvel::add_column_hyperparams(w);
    w.fit = Fit::NoParams;
    // Importing the submodule here makes the attribute chain in strip_schema resolvable.
    w.hooks.before_imports = [](py::module_ &) { py::module_::import("pelko.datasets.data_schemas"); };
    w.hooks.data_in = strip_schema;
    build(m, std::move(w));
}
