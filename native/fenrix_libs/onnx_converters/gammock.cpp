// fenrix_libs.onnx_converters.gammock -- conversion of LightGBM, XGBoost and gradient boosting
// The LightGBM regressor's converter writes the option `split` on the skl2onnx operator.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>
#include <fx/onnx_trees.hpp>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;
using fx::dict_of;
using fx::list_of;
using fx::module_attr;

namespace {

constexpr const char *kIssueTracker = "https://github.com/onnx/sklearn-onnx/issues";
// The onnxmltools release that first honours a LightGBM regressor's "split".
constexpr const char *kSplitRelease = "1.9.2";

// getattr(obj, name) for the first name obj has, else None
py::object first_attr(py::handle obj, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (py::object value = fx::optional_attr(obj, n)) return value;
    return py::none();
}

bool equals_text(py::handle value, const char *text) { return fx::compare(value, py::str(text), Py_EQ); }

// ---------------------------------------------------------------- outside tree converters
// onnxmltools' tree nodes read the operator's input as it is and write float
// whatever the declared outputs. `convert` runs here with `features` as the
// operator's input, and the outputs at `positions` declared other than float are
// written as float into new variables, then cast to their declared type. The
// operator gets its own inputs and outputs back however the call ends. The nodes
// are written at an ml opset skl2onnx supports, their margins kept signed.
void convert_on(py::handle scope, py::handle op, py::handle container, py::handle convert, py::handle features,
                std::initializer_list<int> positions) {
    py::object inputs = op.attr("inputs");
    py::object outputs = op.attr("outputs");
    py::object declared_input = fx::item(inputs, 0);
    std::vector<std::tuple<int, py::object, py::object>> casts;  // (position, written, declared)
    for (int i : positions) {
        py::object out = fx::item(outputs, i);
        if (fx::onnx::is_elem(out.attr("type"), "FLOAT")) continue;
        py::object written = scope.attr("declare_local_variable")(
            "float_output", module_attr("FloatTensorType")(py::list(out.attr("type").attr("shape"))));
        casts.emplace_back(i, written, out);
    }
    // set_element swaps a variable in place, leaving the variables' links to
    // their operators as they are
    auto swap = [&](bool written) {
        inputs.attr("set_element")(0, written ? py::reinterpret_borrow<py::object>(features) : declared_input);
        for (auto &c : casts) outputs.attr("set_element")(std::get<0>(c), written ? std::get<1>(c) : std::get<2>(c));
    };
    Py_ssize_t first = fx::length(container.attr("nodes"));
    swap(true);
    fx::then_restore([&] { fx::onnx::within_supported_ml_opset(container, [&] { convert(scope, op, container); }); },
                     [&] { swap(false); });
    fx::onnx::keep_margins_signed(container, first);
    for (auto &c : casts) {
        py::object declared = std::get<2>(c);
        module_attr("apply_cast")(scope, std::get<1>(c).attr("full_name"), declared.attr("full_name"), container,
                                  py::arg("to") = module_attr("guess_proto_type")(declared.attr("type")));
    }
}

// LightGBM compares double features against double thresholds. onnxmltools hands
// the thresholds and leaf values to the container as lists of doubles, which
// ONNX attributes of floats would round: while `body` runs, the container's
// add_node gives its tree-ensemble nodes those values as double tensors (ai.onnx.ml
// 3), and the nodes read the features as double.
template <typename Body> void with_double_tree_values(py::handle container, Body &&body) {
    py::object own = container.attr("__dict__");
    py::object previous;
    if (fx::contains(own, py::str("add_node"))) previous = fx::item(own, py::str("add_node"));
    py::object add_node = container.attr("add_node");
    container.attr("add_node") = py::cpp_function([add_node](py::args args, py::kwargs kwargs) -> py::object {
        if (args.size() > 0 && (fx::compare(args[0], py::str("TreeEnsembleRegressor"), Py_EQ) ||
                                fx::compare(args[0], py::str("TreeEnsembleClassifier"), Py_EQ))) {
            py::handle from_array =
                fx::once([] { return py::module_::import("onnx.numpy_helper").attr("from_array"); });
            py::object np = module_attr("np");
            for (const char *key : {"nodes_values", "target_weights", "class_weights", "base_values"}) {
                py::str name(key);
                if (!fx::contains(kwargs, name)) continue;
                py::object values = np.attr("asarray")(fx::item(kwargs, name), py::arg("dtype") = np.attr("float64"));
                kwargs[fx::add(name, py::str("_as_tensor"))] = from_array(values);
                if (PyDict_DelItem(kwargs.ptr(), name.ptr()) < 0) throw py::error_already_set();
            }
            kwargs["op_version"] = 3;
        }
        return add_node(*args, **kwargs);
    });
    fx::then_restore(body, [&] {
        if (previous)
            container.attr("add_node") = previous;
        else
            py::delattr(container, "add_node");
    });
}

// onnxmltools' LightGBM converter, its tree nodes comparing as LightGBM does where
// the container targets ai.onnx.ml 3 or later (float thresholds before).
void convert_lightgbm_as_fitted(py::object scope, py::object op, py::object container, int probabilities) {
    py::object input = fx::item(op.attr("inputs"), 0);
    py::object type = input.attr("type");
    Py_ssize_t ml = fx::index(fx::onnx::supported_ml_opset(container));
    bool as_double = ml >= 3 && (fx::onnx::is_elem(type, "FLOAT") || fx::onnx::is_elem(type, "DOUBLE"));
    py::object features = input;
    if (as_double && fx::onnx::is_elem(type, "FLOAT"))
        features = fx::onnx::cast_features(scope, container, input, "double_input", module_attr("DoubleTensorType"),
                                           module_attr("onnx_proto").attr("TensorProto").attr("DOUBLE"));
    auto convert = [&] {
        convert_on(scope, op, container, module_attr("convert_lightgbm"), features, {probabilities});
    };
    if (as_double)
        with_double_tree_values(container, convert);
    else
        convert();
}

// ---------------------------------------------------------------- LightGBM regressor
void skl2onnx_convert_lightgbm(py::object scope, py::object op, py::object container) {
    py::object options = scope.attr("get_options")(op.attr("raw_operator"));
    op.attr("split") = options.attr("get")("split");
    if (!op.attr("split").is_none()) {
        py::object pv = module_attr("pv");
        py::object installed = module_attr("oml_version");
        if (fx::compare(pv.attr("Version")(installed), pv.attr("Version")(kSplitRelease), Py_LT)) {
            py::object msg = fx::add(fx::add(py::str("Option split was released in version 1.9.2 but "),
                                             py::str(installed)),
                                     py::str(" is installed. It will be ignored."));
            module_attr("warnings").attr("warn")(msg, py::arg("stacklevel") = 0);
        }
        // onnxmltools cuts the trees into nodes of `split` trees and never ends
        // for fewer than one (-1 asks for a single node)
        py::object split = op.attr("split");
        if (fx::compare(split, py::int_(1), Py_LT) && !fx::compare(split, py::int_(-1), Py_EQ))
            fx::raise_with(PyExc_ValueError,
                           fx::add(py::str("Option split must be a positive number of trees per node or -1, got "),
                                   fx::add(py::repr(split), py::str("."))));
    }
    convert_lightgbm_as_fitted(scope, op, container, 0);
}

// ---------------------------------------------------------------- LightGBM classifier
// A classifier fitted on one class: onnxmltools would write its raw score as the
// probability and position 0 as the label; every row gets the class with probability 1.
void one_class_classifier(py::object scope, py::object op, py::object container, py::handle classes) {
    py::object outputs = op.attr("outputs");
    py::object label = fx::item(outputs, 0), proba = fx::item(outputs, 1);
    py::object positions = scope.attr("get_unique_variable_name")("class_position");
    fx::onnx::one_class_outputs(scope, container, fx::item(op.attr("inputs"), 0).attr("full_name"), positions,
                                proba.attr("full_name"), module_attr("guess_proto_type")(proba.attr("type")));
    py::object label_elem = module_attr("guess_proto_type")(label.attr("type"));
    py::object tensor_proto = module_attr("onnx_proto").attr("TensorProto");
    py::object np = module_attr("np");
    py::object values = fx::compare(label_elem, tensor_proto.attr("STRING"), Py_EQ)
                            ? np.attr("asarray")(classes).attr("astype")(py::str("str"))
                            : np.attr("asarray")(classes).attr("astype")(np.attr("int64"));
    fx::onnx::gather_labels(scope, container, label_elem, list_of({py::int_(1)}), values.attr("tolist")(), positions,
                            label.attr("full_name"));
}

void skl2onnx_convert_lightgbm_classifier(py::object scope, py::object op, py::object container) {
    fx::onnx::float_probabilities_for_zipmap(fx::item(op.attr("outputs"), 1));
    py::object classes = op.attr("raw_operator").attr("classes_");
    if (fx::length(classes) == 1) {
        one_class_classifier(scope, op, container, classes);
        return;
    }
    convert_lightgbm_as_fitted(scope, op, container, 1);
}

// ---------------------------------------------------------------- XGBoost regressor
// XGBoost compares float32 features: a double input is cast to float first.
void skl2onnx_convert_xgboost(py::object scope, py::object op, py::object container) {
    py::object input = fx::item(op.attr("inputs"), 0);
    py::object features = fx::onnx::is_elem(input.attr("type"), "DOUBLE")
                              ? fx::onnx::float_features(scope, container, input) : input;
    convert_on(scope, op, container, module_attr("convert_xgboost"), features, {0});
}

// ---------------------------------------------------------------- gradient-boosting classifier
// The initial raw prediction, as the base values of the tree-ensemble node.
py::object gb_base_values(py::handle gb) {
    py::object np = module_attr("np");
    py::object init = gb.attr("init");
    if (equals_text(init, "zero")) {
        py::object loss = first_attr(gb, {"_loss", "loss_"});
        // scikit-learn's current loss objects carry no K: one base value per tree
        // column then, so that a multi-class model starts from zeros in every class
        py::object count = fx::optional_attr(loss, "K");
        if (!count) count = fx::item(gb.attr("estimators_").attr("shape"), 1);
        return np.attr("zeros")(count);
    }
    if (!init.is_none())
        fx::raise_with(PyExc_NotImplementedError,
                       fx::add(py::str("Setting init to an estimator is not supported, you may raise an issue at "),
                               py::str(std::string(kIssueTracker) + ".")));
    py::object first = gb.attr("estimators_")[py::make_tuple(0, 0)];
    py::object n_features = first_attr(first, {"n_features_in_", "n_features_"});
    py::object x0 = np.attr("zeros")(py::make_tuple(1, n_features));
    py::object func = first_attr(gb, {"_raw_predict_init", "_init_decision_function"});
    try {
        if (func.is_none()) fx::raise(PyExc_TypeError, "'NoneType' object is not callable");
        return func(x0).attr("ravel")();
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        fx::raise_from(e, PyExc_RuntimeError, "scikit-learn < 0.19 is not supported.");
    }
}

// Every label numeric (booleans included) gives int64 labels, every label a text
// gives string labels.
void gb_class_labels(py::handle gb, py::dict attrs) {
    py::tuple labels = fx::snapshot(gb.attr("classes_"));
    py::object np = module_attr("np");
    py::tuple numeric = py::make_tuple(module_attr("numbers").attr("Real"),
                                       py::module_::import("builtins").attr("bool"), np.attr("bool_"));
    bool all_numeric = true, all_text = true;
    for (auto label : labels)
        if (!fx::isinstance(label, numeric)) { all_numeric = false; break; }
    if (!all_numeric)
        for (auto label : labels)
            if (!PyUnicode_Check(label.ptr())) { all_text = false; break; }
    if (!all_numeric && !all_text) fx::raise(PyExc_ValueError, "Labels must be all integer or all strings.");
    py::list out;
    for (auto label : labels) {
        py::object value = py::reinterpret_borrow<py::object>(label);
        out.append(all_numeric ? py::object(py::int_(value)) : py::object(py::str(value)));
    }
    attrs[all_numeric ? "classlabels_int64s" : "classlabels_strings"] = out;
}

void convert_sklearn_gradient_boosting_classifier(py::object scope, py::object op, py::object container,
                                                  py::object op_type, py::object op_domain,
                                                  py::object op_version) {
    py::object np = module_attr("np");
    py::object gb = op.attr("raw_operator");
    py::object input_type = fx::onnx::first_input_type(op);
    // The trees compare float32 features: a double input is cast to float before
    // the node, whose thresholds are those that decide as the trees do on floats.
    bool double_input = fx::compare(module_attr("guess_numpy_type")(input_type), np.attr("float64"), Py_EQ);
    py::object dtype = np.attr("float32");

    py::object loss = gb.attr("loss");
    if (!equals_text(loss, "deviance") && !equals_text(loss, "log_loss") && !equals_text(loss, "exponential"))
        fx::raise_with(PyExc_NotImplementedError,
                       fx::add(fx::add(py::str("Loss '"), py::str(loss)),
                               py::str(std::string("' is not supported yet. You may raise an issue at ") +
                                       kIssueTracker + ".")));
    bool exponential = equals_text(loss, "exponential");

    py::dict attrs = module_attr("get_default_tree_classifier_attribute_pairs")();
    attrs["name"] = scope.attr("get_unique_operator_name")(op_type);
    py::object n_classes = gb.attr("n_classes_");
    bool two_classes = fx::compare(n_classes, py::int_(2), Py_EQ);
    const char *transform = two_classes ? "LOGISTIC" : "SOFTMAX";
    py::dict defaults;
    defaults["raw_scores"] = false;
    py::object options = container.attr("get_options")(gb, defaults);

    py::object base_values = gb_base_values(gb);
    if (!fx::truthy(options.attr("get")("raw_scores")) && !exponential) attrs["post_transform"] = transform;
    py::list base_list;
    for (auto v : base_values) base_list.append(py::float_(py::reinterpret_borrow<py::object>(v)));
    attrs["base_values"] = base_list;
    gb_class_labels(gb, attrs);

    py::object tree_weight = gb.attr("learning_rate");
    py::object n_est_obj = first_attr(gb, {"n_estimators_", "n_estimators"});
    const Py_ssize_t n_est = fx::index(n_est_obj);
    py::object estimators = gb.attr("estimators_");
    py::object add_tree = module_attr("add_tree_to_attribute_pairs");
    auto add = [&](Py_ssize_t stage, Py_ssize_t column, Py_ssize_t tree_id) {
        py::object tree = estimators[py::make_tuple(stage, column)].attr("tree_");
        add_tree(attrs, true, tree, tree_id, tree_weight, column, false, true, py::arg("dtype") = dtype);
    };
    if (two_classes) {
        for (Py_ssize_t t = 0; t < n_est; ++t) add(t, 0, t);
    } else {
        const Py_ssize_t k = fx::index(n_classes);
        for (Py_ssize_t s = 0; s < n_est; ++s)
            for (Py_ssize_t c = 0; c < k; ++c) add(s, c, s * k + c);
    }
    for (const char *key : {"nodes_values", "class_weights", "target_weights", "nodes_hitrates", "base_values"})
        if (attrs.contains(key)) attrs[key] = np.attr("array")(attrs[key], py::arg("dtype") = dtype);

    py::object input_name = op.attr("input_full_names");
    py::object tensor_proto = module_attr("onnx_proto").attr("TensorProto");
    if (double_input || fx::isinstance(input_type, module_attr("BooleanTensorType"))) {
        py::object cast_name = scope.attr("get_unique_variable_name")("cast_input");
        module_attr("apply_cast")(scope, input_name, cast_name, container, py::arg("to") = tensor_proto.attr("FLOAT"));
        input_name = cast_name;
    }
    py::object outputs = op.attr("outputs");
    py::object label_output = fx::item(outputs, 0).attr("full_name");
    py::object proba_output = scope.attr("get_unique_variable_name")("proba_output");
    // Two classes: the node's label takes class 0 at a decision of 0, where
    // scikit-learn takes class 1; the label is read from the node's scores below.
    py::object node_label = two_classes ? scope.attr("get_unique_variable_name")("tree_label") : label_output;
    py::dict node_kwargs;
    node_kwargs["op_domain"] = op_domain;
    node_kwargs["op_version"] = op_version;
    // dict.update: each name and value held while it is stored
    if (PyDict_Update(node_kwargs.ptr(), attrs.ptr()) < 0) throw py::error_already_set();
    Py_ssize_t first_node = fx::length(container.attr("nodes"));
    container.attr("add_node")(op_type, input_name, list_of({node_label, proba_output}), **node_kwargs);
    fx::onnx::follow_missing_branches(container, first_node, gb);
    fx::onnx::keep_margins_signed(container, first_node);
    py::object scores = proba_output;  // [-decision, decision], or its logistic

    if (exponential) {
        // probabilities of the exponential loss: sigmoid(2 * score)
        py::object scale_name = scope.attr("get_unique_variable_name")("scale2");
        py::object scaled_logits = scope.attr("get_unique_variable_name")("scaled_logits");
        container.attr("add_initializer")(scale_name, tensor_proto.attr("FLOAT"), py::list(), list_of({py::float_(2.0)}));
        container.attr("add_node")("Mul", list_of({proba_output, scale_name}), scaled_logits,
                                   py::arg("name") = scope.attr("get_unique_operator_name")("Mul_Exp2"));
        proba_output = scope.attr("get_unique_variable_name")("routput");
        container.attr("add_node")("Sigmoid", scaled_logits, proba_output,
                                   py::arg("name") = scope.attr("get_unique_operator_name")("Sigmoid_Exp2"));
    }
    // The tree-ensemble node scores in float whatever the input; the shape
    // calculator declares double probabilities for a double input, kept where
    // they do not feed ZipMap.
    fx::onnx::float_probabilities_for_zipmap(fx::item(outputs, 1));
    py::object proba_type = module_attr("guess_proto_type")(fx::item(outputs, 1).attr("type"));
    if (fx::compare(proba_type, tensor_proto.attr("DOUBLE"), Py_EQ)) {
        py::object as_double = scope.attr("get_unique_variable_name")("proba_double");
        module_attr("apply_cast")(scope, proba_output, as_double, container, py::arg("to") = proba_type);
        proba_output = as_double;
    }
    container.attr("add_node")("Identity", proba_output, fx::item(outputs, 1).attr("full_name"));
    if (two_classes) {
        // class 1 where its score is not below class 0's, so at a decision of 0
        // too (onnxruntime's float logistic is [0.5, 0.5] for a decision within
        // about 9e-8 of 0 already; raw scores and the exponential loss's are exact)
        bool text_labels = attrs.contains("classlabels_strings");
        py::object labels = attrs[text_labels ? "classlabels_strings" : "classlabels_int64s"];
        py::object positions =
            fx::onnx::positions_of_largest(scope, container, scores, 2, fx::onnx::Ties::kLast);
        fx::onnx::gather_labels(scope, container, tensor_proto.attr(text_labels ? "STRING" : "INT64"),
                                list_of({py::int_(fx::length(labels))}), labels, positions, label_output);
    }
}

}  // namespace

FX_MODULE(gammock, m) {
    fx::init_module(m);
    m.attr("numbers") = py::module_::import("numbers");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pv") = py::module_::import("packaging.version");
    // LightGBM and XGBoost come with the `boost` extra: their names are imported
    // and their estimators registered where the library is installed (onnxmltools'
    // converters of each import it too); gradient boosting converts without them.
    const bool lightgbm = fx::onnx::library_present("lightgbm");
    const bool xgboost = fx::onnx::library_present("xgboost");
    if (lightgbm) fx::onnx::bind(m, "lightgbm", {"LGBMClassifier", "LGBMRegressor"});
    m.attr("oml_version") = py::module_::import("onnxmltools").attr("__version__");
    if (lightgbm) fx::onnx::bind(m, "onnxmltools.convert.lightgbm.operator_converters.LightGbm", {"convert_lightgbm"});
    if (xgboost) fx::onnx::bind(m, "onnxmltools.convert.xgboost.operator_converters.XGBoost", {"convert_xgboost"});
    fx::onnx::bind(m, "skl2onnx", {"update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.common._apply_operation", {"apply_cast"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"BooleanTensorType", "DoubleTensorType", "FloatTensorType",
                                                     "guess_numpy_type", "guess_proto_type"});
    fx::onnx::bind(m, "skl2onnx.common.shape_calculator",
                   {"calculate_linear_classifier_output_shapes", "calculate_linear_regressor_output_shapes"});
    fx::onnx::bind(m, "skl2onnx.common.tree_ensemble",
                   {"add_tree_to_attribute_pairs", "get_default_tree_classifier_attribute_pairs"});
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    fx::onnx::bind(m, "sklearn.ensemble", {"GradientBoostingClassifier"});
    if (xgboost) fx::onnx::bind(m, "xgboost", {"XGBRegressor"});

    // covered by tests/onnx_converters/gammock/test_outside_registrations.py
    for (auto conv : {std::make_pair("skl2onnx_convert_lightgbm", &skl2onnx_convert_lightgbm),
                      std::make_pair("skl2onnx_convert_lightgbm_classifier", &skl2onnx_convert_lightgbm_classifier),
                      std::make_pair("skl2onnx_convert_xgboost", &skl2onnx_convert_xgboost)})
        fx::def_function(m, conv.first, conv.second, py::arg("scope"), py::arg("operator"), py::arg("container"),
                         fx::annotate{{"scope", "Scope"}, {"operator", "Operator"},
                                      {"container", "ModelComponentContainer"}});
    using fx::onnx::Hooks;
    if (lightgbm) {
        fx::onnx::register_hooks(m, Hooks(m.attr("LGBMRegressor"), "calculate_linear_regressor_output_shapes",
                                          "skl2onnx_convert_lightgbm")
                                        .alias("LightGbmLGBMRegressor")
                                        .options(dict_of({{"split", py::none()}})));
        fx::onnx::register_hooks(
            m, Hooks(m.attr("LGBMClassifier"), "calculate_linear_classifier_output_shapes",
                     "skl2onnx_convert_lightgbm_classifier")
                   .alias("LightGbmLGBMClassifier")
                   .options(dict_of({{"nocl", list_of({py::bool_(true), py::bool_(false)})},
                                     {"zipmap", list_of({py::bool_(true), py::bool_(false), py::str("columns")})}})));
    }
    if (xgboost)
        fx::onnx::register_hooks(m, Hooks(m.attr("XGBRegressor"), "calculate_linear_regressor_output_shapes",
                                          "skl2onnx_convert_xgboost")
                                        .alias("XGBoostXGBRegressor"));

    // covered by tests/onnx_converters/gammock/test_gradient_boosting.py
    fx::def_function(m, "convert_sklearn_gradient_boosting_classifier", &convert_sklearn_gradient_boosting_classifier,
                     py::arg("scope"), py::arg("operator"), py::arg("container"),
                     py::arg("op_type") = "TreeEnsembleClassifier", py::arg("op_domain") = "ai.onnx.ml",
                     py::arg("op_version") = 1);
    fx::onnx::register_hooks(
        m, Hooks(m.attr("GradientBoostingClassifier"), "calculate_linear_classifier_output_shapes",
                 "convert_sklearn_gradient_boosting_classifier")
               .alias("SklearnGradientBoostingClassifier")
               .options(dict_of({
                   {"zipmap", list_of({py::bool_(true), py::bool_(false), py::str("columns")})},
                   {"raw_scores", list_of({py::bool_(true), py::bool_(false)})},
                   {"output_class_labels", list_of({py::bool_(false), py::bool_(true)})},
                   {"nocl", list_of({py::bool_(true), py::bool_(false)})},
               })));
}
