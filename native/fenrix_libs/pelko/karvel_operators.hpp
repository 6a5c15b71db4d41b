// fenrix_libs/pelko/karvel_operators.hpp -- what the operators of karvel's transforms share
//
// The wrapped class bears the operator's name and comes from karvel; data go in
// and out as 2-D arrays of any items.
#pragma once
#include <fx/operator.hpp>

namespace FX_HIDDEN pelko_karvel {
namespace py = pybind11;
using namespace fx::op;

constexpr const char *kKarvel = "fenrix_libs.morvane.transforms.karvel";

inline Wrapper karvel_operator(const char *op, const char *doc, std::vector<const char *> constructors,
                               std::vector<const char *> fragments) {
    Wrapper w{};
    w.op_name = op;
    w.doc = doc;
    w.constructors = std::move(constructors);
    w.wrapped_module = kKarvel;
    w.wrapped_class = op;
    w.fragments = std::move(fragments);
    w.import_from = kKarvel;
    w.X = [](const Schemas &s) { return s.any_2d(); };
    w.output = [](const Schemas &s) { return s.features_2d(); };
    return w;
}

// The transform graph, the switch and the three column lists of the transforms.
inline void add_column_hyperparams(Wrapper &w) {
    for (HyperParam h : {fragment("tgraph", "_hparams_tgraph"), fragment("apply_all", "_hparams_apply_all"),
                         fragment("col_names", "_hparams_col_names"), fragment("col_dtypes", "_hparam_col_dtypes"),
                         fragment("col_as_json_objects", "_hparams_col_as_json_objects")})
        w.hyperparams.push_back(h);
}

// A selector: the target is required, the three selection hyperparameters come
// first, and the impl keeps the caller's column metadata.
inline Wrapper selector(const char *op, const char *doc) {
    Wrapper w = karvel_operator(op, doc, {"JSON", "AllOf", "Array", "Object"},
                                {"_hparam_fs_cols_ids_must_keep", "_hparams_fs_additional_col_count_to_keep",
                                 "_hparams_fs_ptype"});
    w.y_required = true;
    w.y = [](const Schemas &s) { return s("Array")(py::arg("items") = s.any(), py::arg("desc") = "Target values."); };
    w.hyperparams = {
        fragment("cols_ids_must_keep", "_hparam_fs_cols_ids_must_keep", true),
        fragment("additional_col_count_to_keep", "_hparams_fs_additional_col_count_to_keep", true),
        fragment("ptype", "_hparams_fs_ptype", true),
    };
    return with_column_metadata(std::move(w));
}

}  // namespace pelko_karvel
