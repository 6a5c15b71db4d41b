// fenrix_libs.pelko.rimbek -- the float-string converter as a pelko operator
#include <fx/operator.hpp>

using namespace fx::op;

constexpr const char *kDoc =
    "Operator from `fenrix_libs`_. Replaces columns of strings that represent floats (type ``float_str`` in "
    "dtypes_list) to columns of floats and replaces their missing values with np.nan.\n\n" FX_OPERATOR_LINK;

namespace {

// Two alternatives: a list of any items, or the single value None. The fallback list belongs only
// to the None branch's description; the schema itself just admits None.
Schema missing_values_reference_list_schema() {
    Schema listed = Array(kw("items") = any(), kw("desc") = "Reference list of missing values in the input numpy array X.");
    Schema defaulted = Enum(kw("values") = list(none()), kw("desc") = "If None, default to ``['?', '', '-', np.nan]``.");
    return AnyOf(kw("types") = list(listed, defaulted), kw("default") = none());
}

}  // namespace

FX_MODULE(rimbek, m) {
    fx::init_module(m);
    m.doc() = "The float-string converter FloatStr2Float as a pelko operator.";
    // covered by tests/pelko_operators/test_preprocessors.py
    Wrapper w("FloatStr2Float", kDoc, wrapped("fenrix_libs.transformers.exportable", "FloatStr2Float"));
    w.constructor_order = ImportOrder::JsonFirst;
    w.X = any_1d_or_2d();
    w.output = features_1d_or_2d();
    // dtypes_list is transient and comes from a shared fragment. The other two are ordinary
    // hyperparameters.
    w.hyperparams = {
        {"dtypes_list", fragment("_hparam_dtypes_list"), kTransient},
        {"missing_values_reference_list", missing_values_reference_list_schema()},
        {"activate_flag", fragment("_hparam_activate_flag_unmodified")},
    };
    w.fit = Fit::NoParams;
    build(m, std::move(w));
}
