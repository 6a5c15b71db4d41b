// fenrix_libs.pelko.qv1 -- univariate feature selection as a pelko operator
#include "karvel_operators.hpp"

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Feature selection, type 1 (using pairwise correlation between each feature "
    "and target.)\n\n" FX_OPERATOR_LINK;

FX_MODULE(qv1, m) {
    fx::init_module(m);
    m.doc() = "The univariate feature selector QV1 as a pelko operator.";
    // covered by tests/pelko_operators/test_selectors.py
    auto w = pelko_karvel::selector("QV1", kDoc);
    w.fit = fx::op::Fit::DropParams;
    fx::op::build(m, std::move(w));
}
