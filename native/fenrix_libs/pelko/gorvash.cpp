// fenrix_libs.pelko.gorvash -- the optional standard scaler as a pelko operator
#include <fx/operator.hpp>

using namespace fx::op;

// The docstring joins a short description, the shared operator-link text and a reST link target,
// so the `StandardScaler_` reference in the first sentence resolves to the target defined on its
// last line.
constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Acts like an optional StandardScaler_.\n\n" FX_OPERATOR_LINK "\n"
    ".. _StandardScaler: https://scikit-learn.org/stable/modules/generated/sklearn.preprocessing.StandardScaler.html";

namespace {

// a truth value or None, True by default
HyperParam flag(const char *name, const char *desc) {
    // Every flag accepts either a boolean or None and defaults to True, so a scaler built with no
    // arguments has all four switches on.
    return {name, AnyOf(kw("types") = list(Bool(), enum_none()), kw("desc") = desc, kw("default") = true)};
}

// X and the output both use this pair of alternatives, a flat array of floats or an array of float
// arrays, so a 1-D input and a 2-D input are both accepted and may both be returned.
Schema numbers_1d_or_2d() { return list(array_of(Float()), array_of(array_of(Float()))); }

}  // namespace

FX_MODULE(gorvash, m) {
    fx::init_module(m);
    m.doc() = "The optional standard scaler OptStandardScaler as a pelko operator.";
    // covered by tests/pelko_operators/test_preprocessors.py
    Wrapper w("OptStandardScaler", kDoc, wrapped("fenrix_libs.transformers.exportable", "OptStandardScaler"));
    w.constructor_order = ImportOrder::JsonFirst;
    w.X = AnyOf(numbers_1d_or_2d());
    // An empty schema dictionary puts no constraint of its own on y.
    w.y = JSON(dict());
    w.output = AnyOf(kw("desc") = kFeaturesDesc, kw("types") = numbers_1d_or_2d());
    w.hyperparams = {
        flag("use_scaler_flag", "If False, return the input array unchanged."),
        flag("num_scaler_copy", "If False, try to avoid a copy and do inplace scaling instead."),
        flag("num_scaler_with_mean", "If True, center the data before scaling."),
        flag("num_scaler_with_std", "If True, scale the data to unit variance (or equivalently, unit standard deviation)."),
    };
    // Three of the four flags are listed here; num_scaler_copy is left out.
    w.relevant = {"use_scaler_flag", "num_scaler_with_mean", "num_scaler_with_std"};
    w.fit = Fit::NoParams;
    // `build` takes the wrapper by move, so `w` must not be read after this line.
    build(m, std::move(w));
}
