// fenrix_libs.pelko.ux2 -- the two-argument function transform as a pelko operator
#include "karvel_operators.hpp"

using namespace fx::op;

// The operator's docstring, with FX_OPERATOR_LINK joined in by adjacent string literals.
constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature transformation for binary stateless functions, such as sum or "
    "product.\n\n" FX_OPERATOR_LINK;

FX_MODULE(ux2, m) {
    fx::init_module(m);
    m.doc() = "The two-argument function transform UX2 as a pelko operator.";
    // covered by tests/pelko_operators/test_feature_transforms.py
    auto w = pelko_karvel::karvel_operator("UX2", kDoc, ImportOrder::JsonFirst);
    // Every hyperparameter is marked kTransient. datatypes and feat_constraints come in pairs,
    // suffix 1 for the function's first argument and 2 for its second, each pair built from the
    // same factory with its own description.
    w.hyperparams = {
        {"fun", factory("_hparams_fun_pointer", "The function pointer."), kTransient},
        {"name", fragment("_hparams_transformer_name"), kTransient},
        {"datatypes1",
         factory("_hparams_datatypes", "List of datatypes that are valid input to the first argument of the "
                                       "transformer function (`numeric`, `float`, `int`, `integer`)."),
         kTransient},
        {"feat_constraints1",
         factory("_hparams_feat_constraints", "All constraints that must be satisfied by a column to be considered "
                                              "a valid first argument to this transform."),
         kTransient},
        {"datatypes2",
         factory("_hparams_datatypes", "List of datatypes that are valid input to the second argument of the "
                                       "transformer function (numeric, float, int, etc.)."),
         kTransient},
        {"feat_constraints2",
         factory("_hparams_feat_constraints", "All constraints that must be satisfied by a column to be considered "
                                              "a valid second argument to this transform."),
         kTransient},
    };
    // The shared column hyperparameters are added to the list above, so they must be added before
    // w is moved into build.
    pelko_karvel::add_column_hyperparams(w);
    build(m, std::move(w));
}
