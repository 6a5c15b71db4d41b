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

inline Wrapper karvel_operator(const char *op, const char *doc, ImportOrder constructor_order) {
    Wrapper w(op, doc, wrapped(kKarvel, op));
    w.constructor_order = constructor_order;
    w.X = any_2d();
    w.output = features_2d();
    return w;
}

// The transform graph, the switch and the three column lists of the transforms.
inline void add_column_hyperparams(Wrapper &w) {
    w.hyperparams.insert(w.hyperparams.end(), {
                                                  {"tgraph", fragment("_hparams_tgraph")},
                                                  {"apply_all", fragment("_hparams_apply_all")},
                                                  {"col_names", fragment("_hparams_col_names")},
                                                  {"col_dtypes", fragment("_hparam_col_dtypes")},
                                                  {"col_as_json_objects", fragment("_hparams_col_as_json_objects")},
                                              });
}

// A selector: the target is required, the three selection hyperparameters come
// first, and the impl keeps the caller's column metadata.
inline Wrapper selector(const char *op, const char *doc) {
    Wrapper w = karvel_operator(op, doc, ImportOrder::JsonFirst);
    w.y = Array(kw("items") = any(), kw("desc") = "Target values.");
    w.hyperparams = {
        {"cols_ids_must_keep", fragment("_hparam_fs_cols_ids_must_keep"), kTransient},
        {"additional_col_count_to_keep", fragment("_hparams_fs_additional_col_count_to_keep"), kTransient},
        {"ptype", fragment("_hparams_fs_ptype"), kTransient},
    };
    w.hooks.combined = [](const Wrapper &w, Combined &c) { c.input_fit = input_fit_schema(w, list("X", "y")); };
    return with_column_metadata(std::move(w));
}

}  // namespace pelko_karvel
