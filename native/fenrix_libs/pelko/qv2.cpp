// fenrix_libs.pelko.qv2 -- model-based feature selection as a pelko operator
#include "karvel_operators.hpp"

using namespace fx::op;

constexpr const char *kDoc = "Operator from `fenrix_libs`_. Feature selection, type 2.\n\n" FX_OPERATOR_LINK;

FX_MODULE(qv2, m) {
    fx::init_module(m);
    m.doc() = "The model-based feature selector QV2 as a pelko operator.";
    // covered by tests/pelko_operators/test_selectors.py
    auto w = pelko_karvel::selector("QV2", kDoc);
    // eval_algo is appended after the three transient selection hyperparameters that selector
    // sets. It accepts any value and defaults to None.
    w.hyperparams.emplace_back("eval_algo",
                               JSON(dict({{"description", "A supervised model where fit() sets `feature_importances_`."},
                                          {"pelkoType", "Any"},
                                          {"default", none()}})),
                               kTransient);
    // QV1 uses Fit::DropParams; QV2 uses NoParams instead.
    w.fit = Fit::NoParams;
    build(m, std::move(w));
}
