// fenrix_libs.pelko.qv1 -- univariate feature selection as a pelko operator
#include <fx/operator.hpp>

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature selection, type 1 (using pairwise correlation between each feature "
    "and target.)\n\n" FX_OPERATOR_LINK;

PYBIND11_MODULE(qv1, m) {
    fx::init_module(m);
    m.doc() = "The univariate feature selector QV1 as a pelko operator.";
    // covered by tests/pelko/test_selectors.py
    build(m, with_column_metadata({
        .op_name = "QV1",
        .doc = kDoc,
        .constructors = {"JSON", "AllOf", "Array", "Object"},
        .wrapped_module = "fenrix_libs.morvane.transforms.karvel",
        .wrapped_class = "QV1",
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
        },
        .fit = Fit::DropParams,
    }));
}
