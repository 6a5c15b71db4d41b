// fenrix_libs.pelko.uy1 -- the per-column estimator transform as a pelko operator
#include "karvel_operators.hpp"

using namespace fx::op;

// The operator's docstring, with FX_OPERATOR_LINK joined in by adjacent string literals.
constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature transformation for unary state-based transformations (with "
    "fit/transform), such as frequent count.\n\n" FX_OPERATOR_LINK;

FX_MODULE(uy1, m) {
    fx::init_module(m);
    m.doc() = "The per-column estimator transform UY1 as a pelko operator.";
    // covered by tests/pelko_operators/test_feature_transforms.py
    auto w = pelko_karvel::karvel_operator("UY1", kDoc, ImportOrder::ByName);
    // All four hyperparameters are kTransient; a single datatypes and feat_constraints suffice
    // because the transform takes one column.
    w.hyperparams = {
        {"tans_class", fragment("_hparams_tans_class"), kTransient},
        {"name", fragment("_hparams_transformer_name"), kTransient},
        {"datatypes",
         factory("_hparams_datatypes",
                 "List of datatypes that are valid input to the transformer function (numeric, float, int, etc.)."),
         kTransient},
        {"feat_constraints",
         factory("_hparams_feat_constraints", "All constraints that must be satisfied by a column to be considered "
                                              "a valid input to this transform."),
         kTransient},
    };
    // These are the same shared column hyperparameters UX2 adds, and they too must come before
    // build.
    pelko_karvel::add_column_hyperparams(w);
    build(m, std::move(w));
}
