// fenrix_libs.onnx_converters.estimators.xgboost -- conversion of the package's XGBoost classifier
// The converter swaps the skl2onnx operator's inputs and outputs for the time of onnxmltools' call.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>
#include <fx/onnx_trees.hpp>

#include <cmath>

namespace py = pybind11;
using fx::list_of;
using fx::module_attr;

namespace {

py::object le_classes(py::handle model) { return model.attr("_le_transformer").attr("classes_"); }

// The tensor type skl2onnx infers for the class labels.
py::object label_tensor_type(py::handle classes) {
    return fx::item(fx::item(module_attr("guess_data_type")(classes), 0), 1);
}

py::list fenrix_libs_xgb_parser(py::object scope, py::object model, py::object inputs, py::object custom_parsers) {
    (void)custom_parsers;
    py::object alias = module_attr("get_model_alias")(py::type::of(model));
    py::object op = scope.attr("declare_local_operator")(alias, model);
    op.attr("inputs").attr("append")(fx::item(inputs, 0));
    py::object label_type = py::type::of(label_tensor_type(le_classes(model)))();
    py::object label = scope.attr("declare_local_variable")("val_label", label_type);
    py::object proba = scope.attr("declare_local_variable")("val_prob", module_attr("FloatTensorType")());
    op.attr("outputs").attr("append")(label);
    op.attr("outputs").attr("append")(proba);
    return fx::new_list(op.attr("outputs"));
}

// XGBoost reads numbers: float, double and integer inputs.
void fenrix_libs_xgb_converter_shape_calculator(py::object op) {
    fx::onnx::check_operator(op, {1, 1}, {2, 2},
                             {"FloatTensorType", "DoubleTensorType", "Int64TensorType", "Int32TensorType"});
    py::object k = py::int_(fx::length(le_classes(op.attr("raw_operator"))));
    py::object n = fx::item(fx::onnx::first_input_type(op).attr("shape"), 0);
    py::object outputs = op.attr("outputs");
    for (int i : {0, 1}) {
        py::object out = fx::item(outputs, i);
        py::list shape = i == 0 ? list_of({n}) : list_of({n, k});
        out.attr("type") = py::type::of(out.attr("type"))(shape);
    }
}

// onnxmltools takes a first tree that is a lone leaf of 0 to mean that the base
// score is a margin already, and writes it as one. XGBoost saves a logistic
// model's base score as a probability whatever its trees hold (a node that
// weighs less than min_child_weight keeps the leaf 0: small tables, constant or
// rare indicator columns), so the tree node's base value is made its margin.
void base_score_as_margin(py::handle container, Py_ssize_t first, py::handle model) {
    py::handle loads = fx::once([] { return py::module_::import("json").attr("loads"); });
    for (py::object node : fx::onnx::tree_nodes(container, first, {"TreeEnsembleClassifier"})) {
        py::dict attrs = fx::onnx::attributes_by_name(node);
        if (!attrs.contains("base_values") || !attrs.contains("post_transform") ||
            !fx::compare(attrs["post_transform"].attr("s"), py::bytes("LOGISTIC"), Py_EQ))
            continue;
        // one logistic output, so one base score (a multi-class model has one per
        // class), read where XGBoost keeps it: the booster's configuration
        py::object config = loads(model.attr("get_booster")().attr("save_config")());
        py::object base =
            fx::item(fx::item(config, py::str("learner")), py::str("learner_model_param")).attr("get")("base_score");
        const float probability = static_cast<float>(fx::onnx::base_score_number(base));
        const float margin = -std::log(1.0f / probability - 1.0f);  // as onnxmltools computes it
        py::object base_values = attrs["base_values"];
        base_values.attr("ClearField")("floats");
        base_values.attr("floats").attr("append")(margin);
    }
}

// onnxmltools writes the trees over the encoder's positions; the position of each
// row's largest probability, a Gather turns back into the label given for
// fitting. XGBoost compares float32 features, so the trees read a double input
// cast to float. A classifier fitted on one class gives that class with
// probability 1.
void fenrix_libs_xgb_converter(py::object scope, py::object op, py::object container) {
    py::object model = op.attr("raw_operator");
    py::object declared = op.attr("outputs");
    py::object label = fx::item(declared, 0), proba = fx::item(declared, 1);
    py::object position = scope.attr("declare_local_variable")(
        "intermediate_label", module_attr("Int64TensorType")(label.attr("type").attr("shape")));
    py::object raw_proba = scope.attr("declare_local_variable")("intermediate_proba", proba.attr("type"));
    py::object inputs = op.attr("inputs");
    py::object input = fx::item(inputs, 0);
    if (fx::length(le_classes(model)) == 1) {
        fx::onnx::one_class_outputs(scope, container, input.attr("full_name"), position.attr("full_name"),
                                    raw_proba.attr("full_name"), module_attr("guess_proto_type")(proba.attr("type")));
    } else {
        bool double_input = fx::onnx::is_elem(input.attr("type"), "DOUBLE");
        if (double_input) op.attr("inputs") = list_of({fx::onnx::float_features(scope, container, input)});
        op.attr("outputs") = list_of({position, raw_proba});
        Py_ssize_t first = fx::length(container.attr("nodes"));
        py::object intermediate;
        fx::then_restore(
            [&] {
                fx::onnx::within_supported_ml_opset(container,
                                                    [&] { module_attr("convert_xgboost")(scope, op, container); });
                intermediate = op.attr("outputs");
            },
            [&] {  // the operator gets its own inputs and outputs back
                op.attr("inputs") = inputs;
                op.attr("outputs") = declared;
            });
        raw_proba = fx::item(intermediate, 1);
        base_score_as_margin(container, first, model);
        fx::onnx::keep_margins_signed(container, first);
    }

    py::object classes = le_classes(model);
    // XGBoost labels a row by its float probabilities, the first of the tied (two
    // classes: class 1 past 0.5). They tie where the margins are close to each
    // other (or to 0) without being equal, so the tree node's label, chosen from
    // the margins, is left unread.
    py::object positions = fx::length(classes) == 1
                               ? py::object(position.attr("full_name"))
                               : fx::onnx::positions_of_largest(scope, container, raw_proba.attr("full_name"),
                                                                fx::length(classes), fx::onnx::Ties::kFirst);
    fx::onnx::gather_labels(scope, container, module_attr("guess_proto_type")(label_tensor_type(classes)),
                            classes.attr("shape"), classes, positions, label.attr("full_name"));
    module_attr("apply_identity")(scope, raw_proba.attr("full_name"), proba.attr("full_name"), container);
}

}  // namespace

FX_MODULE(xgboost, m) {
    fx::init_module(m);
    fx::onnx::bind(m, "onnxconverter_common", {"apply_identity"});
    fx::onnx::bind(m, "onnxmltools.convert.xgboost.operator_converters.XGBoost", {"convert_xgboost"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind_topology(m, true);
    fx::onnx::bind(m, "skl2onnx.common.data_types",
                   {"FloatTensorType", "Int64TensorType", "guess_data_type", "guess_proto_type"});
    m.attr("XGBClassifier_fenrix_libs") = py::module_::import("fenrix_libs.estimators.xgboost").attr("XGBClassifier");
    // covered by tests/onnx_converters/estimators/test_xgboost.py
    fx::onnx::def_hooks(m, "fenrix_libs_xgb_converter_shape_calculator", &fenrix_libs_xgb_converter_shape_calculator,
                        "fenrix_libs_xgb_converter", &fenrix_libs_xgb_converter, true);
    fx::onnx::def_parser(m, "fenrix_libs_xgb_parser", &fenrix_libs_xgb_parser, "XGBClassifier_fenrix_libs");
    fx::onnx::register_hooks(
        m, fx::onnx::Hooks(m.attr("XGBClassifier_fenrix_libs"), "fenrix_libs_xgb_converter_shape_calculator",
                           "fenrix_libs_xgb_converter")
               .alias("FenrixLibsXGBClassifier")
               .parser("fenrix_libs_xgb_parser")
               .options(fx::dict_of({{"nocl", list_of({py::bool_(true), py::bool_(false)})},
                                     {"zipmap", list_of({py::bool_(true), py::bool_(false), py::str("columns")})}})));
}
