// fenrix_libs.pelko.ux2 -- the two-argument function transform as a pelko operator
#include "karvel_operators.hpp"

using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature transformation for binary stateless functions, such as sum or "
    "product.\n\n" FX_OPERATOR_LINK;

PYBIND11_MODULE(ux2, m) {
    fx::init_module(m);
    m.doc() = "The two-argument function transform UX2 as a pelko operator.";
    // covered by tests/pelko_operators/test_feature_transforms.py
    auto w = pelko_karvel::karvel_operator(
        "UX2", kDoc, {"JSON", "AllOf", "Array", "Object"},
        {"_hparam_col_dtypes", "_hparams_apply_all", "_hparams_col_as_json_objects", "_hparams_col_names",
         "_hparams_datatypes", "_hparams_feat_constraints", "_hparams_fun_pointer", "_hparams_tgraph",
         "_hparams_transformer_name"});
    w.hyperparams = {
        factory("fun", "_hparams_fun_pointer", "The function pointer.", true),
        fragment("name", "_hparams_transformer_name", true),
        factory("datatypes1", "_hparams_datatypes",
                "List of datatypes that are valid input to the first argument of the transformer function "
                "(`numeric`, `float`, `int`, `integer`).", true),
        factory("feat_constraints1", "_hparams_feat_constraints",
                "All constraints that must be satisfied by a column to be considered a valid first argument to "
                "this transform.", true),
        factory("datatypes2", "_hparams_datatypes",
                "List of datatypes that are valid input to the second argument of the transformer function "
                "(numeric, float, int, etc.).", true),
        factory("feat_constraints2", "_hparams_feat_constraints",
                "All constraints that must be satisfied by a column to be considered a valid second argument to "
                "this transform.", true),
    };
    pelko_karvel::add_column_hyperparams(w);
    build(m, std::move(w));
}
