// fenrix_libs.pelko.uy1 -- the per-column estimator transform as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature transformation for unary state-based transformations (with "
    "fit/transform), such as frequent count.\n\n" FX_OPERATOR_LINK;

PYBIND11_MODULE(uy1, m) {
    fx::init_module(m);
    m.doc() = "The per-column estimator transform UY1 as a pelko operator.";
    // covered by tests/pelko/test_feature_transforms.py
    build(m, {
        .op_name = "UY1",
        .doc = kDoc,
        .constructors = {"AllOf", "Array", "JSON", "Object"},
        .wrapped_module = "fenrix_libs.morvane.transforms.karvel",
        .wrapped_class = "UY1",
        .fragments = {"_hparam_col_dtypes", "_hparams_apply_all", "_hparams_col_as_json_objects",
                      "_hparams_col_names", "_hparams_datatypes", "_hparams_feat_constraints",
                      "_hparams_tans_class", "_hparams_tgraph", "_hparams_transformer_name"},
        .import_from = "fenrix_libs.morvane.transforms.karvel",
        .X = [](const Schemas &s) { return s.any_2d(); },
        .y = [](const Schemas &s) { return s.any(); },
        .output = [](const Schemas &s) { return s.features_2d(); },
        .hyperparams = {
            fragment("tans_class", "_hparams_tans_class", true),
            fragment("name", "_hparams_transformer_name", true),
            factory("datatypes", "_hparams_datatypes",
                    "List of datatypes that are valid input to the transformer function (numeric, float, int, "
                    "etc.).", true),
            factory("feat_constraints", "_hparams_feat_constraints",
                    "All constraints that must be satisfied by a column to be considered a valid input to this "
                    "transform.", true),
            fragment("tgraph", "_hparams_tgraph"),
            fragment("apply_all", "_hparams_apply_all"),
            fragment("col_names", "_hparams_col_names"),
            fragment("col_dtypes", "_hparam_col_dtypes"),
            fragment("col_as_json_objects", "_hparams_col_as_json_objects"),
        },
    });
}
