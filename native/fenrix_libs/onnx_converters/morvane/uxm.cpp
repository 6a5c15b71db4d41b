// fenrix_libs.onnx_converters.morvane.uxm -- skl2onnx conversion of a fitted UXM
//
// The graph joins the input columns, runs the fitted estimator on them (the
// cluster and anomaly transforms through the scikit-learn models they hold),
// cleans NaN/infinity in its output and appends it after the input.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>
#include <fx/onnx_trees.hpp>

namespace py = pybind11;

namespace {

using fx::list_of;
using fx::module_attr;

// The class is looked up by name among the module's attributes, so every name passed here must be
// bound in FX_MODULE below; a name that was never bound fails the lookup instead of returning
// false.
bool is_a(py::handle obj, const char *cls) { return fx::isinstance(obj, module_attr(cls)); }

// Columns the estimator appends. A PCA reports its components; any other
// scikit-learn transformer its output feature names; otherwise it is asked once
// on a row of zeros.
py::object new_width(py::handle est, py::handle op_features) {
    if (is_a(est, "PCA")) return fx::item(est.attr("components_").attr("shape"), 0);
    // Both transforms append exactly one column, the label their sub-model predicts (see
    // label_column).
    if (is_a(est, "ClusterDBSCAN") || is_a(est, "IsolationForestAnomaly")) return py::int_(1);
    if (fx::optional_attr(est, "get_feature_names_out"))
        return py::int_(fx::length(est.attr("get_feature_names_out")()));
    py::object np = py::module_::import("numpy");
    py::object probe = np.attr("zeros")(py::make_tuple(1, op_features));
    // Only column 1 of the probe's result counts. For example, with 4 joined input columns the
    // probe is zeros of shape (1, 4), and a result of shape (1, 6) gives 6 new columns.
    return fx::item(np.attr("shape")(est.attr("transform")(probe)), 1);
}

// The output takes the first input's precision (the isolation forest's, float),
// so that input must be a float or double tensor.
py::object uxm_shape_calculator(py::object op) {
    fx::onnx::check_operator(op, {1, -1}, {1, 1}, fx::onnx::kJoinable);
    py::object op_features = fx::onnx::joined_width(op);
    py::object est = op.attr("raw_operator").attr("trans_class_obj_");
    // The isolation forest's graph works in float whatever the inputs are, so its output is always
    // FloatTensorType. Every other estimator follows the first input's tensor class.
    py::object type_class = is_a(est, "IsolationForestAnomaly") ? module_attr("FloatTensorType")
                                                                : py::type::of(fx::onnx::first_input_type(op));
    // A default-constructed instance of the class is enough to read its element type.
    if (!fx::onnx::is_elem(type_class(), "FLOAT") && !fx::onnx::is_elem(type_class(), "DOUBLE"))
        fx::raise_with(PyExc_RuntimeError,
                       fx::cat("UXM computes in its first input's precision: ",
                               fx::text_repr(fx::item(op.attr("inputs"), 0).attr("full_name")), " is declared as ",
                               type_class.attr("__name__"), ", not a float or double tensor."));
    // The width matches the converter's Concat, with the input columns first and then the new
    // ones. For example, 3 joined columns with a 2-component PCA give 5.
    py::object width = fx::add(op_features, new_width(est, op_features));
    fx::onnx::set_output_type(op, type_class(fx::onnx::joined_dims(op, width)));
    return py::none();
}

// A classifier's label (first output) as one column of the output's element type.
void label_column(py::handle scope, py::handle container, py::handle label, py::handle out, py::handle proto) {
    py::object casted = scope.attr("get_unique_variable_name")("casted_label");
    module_attr("apply_cast")(scope, label, casted, container, py::arg("to") = proto);
    // Reshaping to (-1, 1) turns n labels into an n×1 column, so the Concat on axis 1 can join it
    // to the 2-D input.
    module_attr("apply_reshape")(scope, casted, out, container, py::arg("desired_shape") = py::make_tuple(-1, 1));
}

py::object uxm_transformer_converter(py::object scope, py::object op, py::object container) {
    py::object opv = container.attr("target_opset");
    py::object est = op.attr("raw_operator").attr("trans_class_obj_");
    py::object output_type = py::type::of(fx::item(op.attr("outputs"), 0).attr("type"));
    // The proto element type follows the declared output class and is also used to clean NaN and
    // infinity.
    py::object proto = module_attr("guess_proto_type")(output_type());
    py::list shape = list_of({py::none(), fx::onnx::joined_width(op)});
    // Every sub-estimator reads this one named variable. It holds the joined inputs in the
    // output's precision, with shape [None, joined width].
    py::object float64_input =
        scope.attr("declare_local_variable")("float64_input", py::arg("type") = output_type(py::arg("shape") = shape));
    py::object input_name = float64_input.attr("full_name");
    py::object concatenated = fx::onnx::join_inputs(scope, op.attr("inputs"), container, output_type);
    // The join's result is copied into that declared name, so the sub-graphs and the final Concat
    // share a single input.
    module_attr("apply_identity")(scope, concatenated, input_name, container);
    py::object onnx_transformer = scope.attr("get_unique_variable_name")("onnx_transformer");
    py::object sub = module_attr("OnnxSubEstimator");
    // The seeds are taken as (proba, label), but the pair comes back as (label, proba), which is
    // the order the output_names lists below expect.
    auto names = [&](const char *proba_seed, const char *label_seed) {
        py::object proba = scope.attr("get_unique_variable_name")(proba_seed);
        py::object label = scope.attr("get_unique_variable_name")(label_seed);
        return std::make_pair(label, proba);
    };
    if (is_a(est, "ClusterDBSCAN")) {
        // The scaler's graph is applied first, and the KNN classifier reads the scaler's output
        // rather than the raw input.
        py::object scaler = sub(est.attr("scaler"), input_name, py::arg("op_version") = opv);
        auto [label, proba] = names("knn_proba", "knn_label");
        // Only the label output is used. The probabilities get a name only so the classifier has
        // both of its outputs.
        py::object knn = sub(est.attr("knn"), scaler, py::arg("op_version") = opv,
                             py::arg("output_names") = list_of({label, proba}));
        knn.attr("add_to")(scope, container);
        label_column(scope, container, label, onnx_transformer, proto);
    } else if (is_a(est, "IsolationForestAnomaly")) {
        auto [label, proba] = names("isoforest_proba", "isoforest_label");
        py::object forest = est.attr("isoforest");
        py::object iso = sub(forest, input_name, py::arg("op_version") = opv,
                             py::arg("output_names") = list_of({label, proba}));
        // skl2onnx's forest converter writes its label encoders at the container's ml opset
        fx::onnx::within_supported_ml_opset(container, [&] {
            // The forest's nodes are added through add_to inside both wrappers, so they are
            // written while both are in effect.
            fx::onnx::add_trees(scope, container, forest, [&] { iso.attr("add_to")(scope, container); });
        });
        label_column(scope, container, label, onnx_transformer, proto);
    } else {
        // Any other estimator writes straight into onnx_transformer, with no label reshaping.
        sub(est, input_name, py::arg("op_version") = opv,
            py::arg("output_names") = list_of({onnx_transformer}))
            .attr("add_to")(scope, container);
    }
    // Each branch leaves its columns in onnx_transformer, so the cleaning step applies to all
    // three branches alike.
    py::object cleaned = module_attr("add_node_to_replace_nan_and_inf")(
        py::arg("scope") = scope, py::arg("container") = container, py::arg("input") = onnx_transformer,
        py::arg("initializer_type") = proto);
    // The input comes before the cleaned columns, the same order the shape calculator uses to
    // count the width.
    module_attr("apply_concat")(scope, list_of({input_name, cleaned}), op.attr("output_full_names"), container,
                                py::arg("axis") = 1);
    return py::none();
}

}  // namespace

// Each module_attr lookup in this file depends on a binding made here.
FX_MODULE(uxm, m) {
    fx::init_module(m);
    fx::onnx::bind(m, "onnxconverter_common", {"apply_cast", "apply_concat", "apply_identity", "apply_reshape"});
    fx::onnx::bind(m, "skl2onnx", {"update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"FloatTensorType", "guess_proto_type"});
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "sklearn.decomposition", {"PCA"});
    // These bindings let is_a recognise the two transforms that are converted through their held
    // scikit-learn models.
    fx::onnx::bind(m, "fenrix_libs.morvane.transforms.velquist", {"ClusterDBSCAN", "IsolationForestAnomaly"});
    fx::onnx::bind(m, "fenrix_libs.morvane.transforms.karvel", {"UXM"});
    fx::onnx::bind(m, "fenrix_libs.onnx_converters.morvane.utils", {"add_node_to_replace_nan_and_inf"});
    // covered by tests/onnx_converters/morvane/test_uxm.py
    fx::onnx::def_hooks(m, "uxm_shape_calculator", &uxm_shape_calculator, "uxm_transformer_converter",
                        &uxm_transformer_converter, true);
    m.attr("transformer") = m.attr("UXM");
    // No parser is registered, so the output's type comes only from uxm_shape_calculator.
    fx::onnx::register_hooks(
        m, fx::onnx::Hooks(m.attr("transformer"), "uxm_shape_calculator", "uxm_transformer_converter").by_keyword());
}
