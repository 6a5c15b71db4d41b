// fenrix_libs.pelko.lembo -- the no-op transform as a pelko operator
#include "karvel_operators.hpp"

using namespace fx::op;

constexpr const char *kDoc = "Operator from `fenrix_libs`_. Passes the data through unchanged.\n\n" FX_OPERATOR_LINK;
// X and the output share this description, so both schemas describe the data in the same words.
constexpr const char *kDataDesc = "Features; no restrictions on data type.";

FX_MODULE(lembo, m) {
    fx::init_module(m);
    m.doc() = "The no-op transform TNoOp as a pelko operator.";
    // covered by tests/pelko_operators/test_feature_transforms.py
    auto w = pelko_karvel::karvel_operator("TNoOp", kDoc, ImportOrder::ByName);
    // This replaces the any_2d schema that karvel_operator set; the object carries only a
    // description, with no type or shape keys.
    w.X = JSON(dict({{"description", kDataDesc}}));  // no restriction on the data at all
    // This overrides the features_2d output set by karvel_operator in the same way, adding only
    // the pelkoType marker.
    w.output = JSON(dict({{"description", kDataDesc}, {"pelkoType", "Any"}}));
    // The list is assigned, not appended to, so these five are the whole set. The first four are
    // transient and are documented as ignored. tgraph is the only non-transient entry; it accepts
    // any value or None and defaults to None.
    w.hyperparams = {
        {"fun", factory("_hparams_fun_pointer", "Function pointer (ignored)."), kTransient},
        {"name", fragment("_hparams_transformer_name"), kTransient},
        {"datatypes",
         JSON(dict({{"description", "List of datatypes that are valid input (ignored)."},
                    {"pelkoType", "Any"},
                    {"default", none()}})),
         kTransient},
        {"feat_constraints",
         factory("_hparams_feat_constraints", "Constraints that must be satisfied by a column to be considered a "
                                              "valid input to this transform (ignored)."),
         kTransient},
        {"tgraph", AnyOf(kw("types") = list(any(), enum_none()),
                         kw("desc") = "Should be the invoking TGraph() object.", kw("default") = none())},
    };
    build(m, std::move(w));
}
