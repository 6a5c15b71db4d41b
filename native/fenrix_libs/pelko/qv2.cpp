// fenrix_libs.pelko.qv2 -- model-based feature selection as a pelko operator
#include "karvel_operators.hpp"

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
    // covered by tests/pelko_operators/test_selectors.py
    auto w = pelko_karvel::selector("QV2", kDoc);
    w.hyperparams.push_back(written("eval_algo", eval_algo_schema, true));
    w.fit = Fit::NoParams;
    build(m, std::move(w));
}
