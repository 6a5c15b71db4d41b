// fenrix_libs.pelko.qv2 -- model-based feature selection as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc = "Operator from `fenrix_libs`_. Feature selection, type 2.\n\n" FX_OPERATOR_LINK;

namespace {

py::object eval_algo_schema(const Schemas &s) {
    py::dict d;
    d["description"] = "A supervised model where fit() sets `feature_importances_`.";
    d["pelkoType"] = "Any";
    d["default"] = py::none();
    return s.json(d);
}

}  // namespace

PYBIND11_MODULE(qv2, m) {
    fx::init_module(m);
    m.doc() = "The model-based feature selector QV2 as a pelko operator.";
    // covered by tests/pelko/test_selectors.py
    build(m, with_column_metadata({
        .op_name = "QV2",
        .doc = kDoc,
        .constructors = {"JSON", "AllOf", "Array", "Object"},
        .wrapped_module = "fenrix_libs.morvane.transforms.karvel",
        .wrapped_class = "QV2",
        .fragments = {"_hparam_fs_cols_ids_must_keep", "_hparams_fs_additional_col_count_to_keep",
                      "_hparams_fs_ptype"},
        .import_from = "fenrix_libs.morvane.transforms.karvel",
        .y_required = true,
        .X = [](const Schemas &s) { return s.any_2d(); },
        .y = [](const Schemas &s) { return s("Array")(py::arg("items") = s.any(), py::arg("desc") = "Target values."); },
        .output = [](const Schemas &s) { return s.features_2d(); },
        .hyperparams = {
            fragment("cols_ids_must_keep", "_hparam_fs_cols_ids_must_keep", true),
            fragment("additional_col_count_to_keep", "_hparams_fs_additional_col_count_to_keep", true),
            fragment("ptype", "_hparams_fs_ptype", true),
            written("eval_algo", eval_algo_schema, true),
        },
        .fit = Fit::NoParams,
    }));
}
