// fenrix_libs.onnx_converters.ensembles.zabrin -- conversion of the batched tree-ensemble classifier
#include <fx/fx.hpp>
#include <fx/onnx.hpp>
#include <fx/onnx_trees.hpp>

namespace py = pybind11;
using fx::list_of;
using fx::module_attr;
using fx::onnx::fitted_attr;
using fx::onnx::fitted_number;

namespace {

// The probabilities take the class of the input's type as it is now: in a
// pipeline a step before may have changed it since the parser ran (a float
// input turned double), and the graph computes in the input's precision.
void zabrin_shape_calculator(py::object op) {
    // The bounds {1, 1} and {2, 2} match the single input and the two outputs, label then
    // probabilities, that zabrin_parser declares.
    fx::onnx::check_operator(op, {1, 1}, {2, 2}, fx::onnx::kFloating);
    py::object input_type = fx::onnx::first_input_type(op);
    // The row count comes from the input's first dimension, and k is the length of classes_. For
    // example, input shape [N, 4] with three classes gives a label of [N] and probabilities of [N,
    // 3].
    py::object n = fx::item(input_type.attr("shape"), 0);
    py::object k = py::int_(fx::length(fitted_attr(op.attr("raw_operator"), "classes_", py::none())));
    py::object outputs = op.attr("outputs");
    py::object label = fx::item(outputs, 0);
    // The label keeps the type class the parser chose from classes_ and only gets its shape reset
    // here.
    label.attr("type") = py::type::of(label.attr("type"))(list_of({n}));
    fx::item(outputs, 1).attr("type") = py::type::of(input_type)(list_of({n, k}));
}

// The class index of each row, [N, 1] int64, becomes the label: strings through a
// label encoder, every other label type gathered from `classes_`, so integer
// labels come out as the class values.
void write_labels(fx::onnx::BoostingSum &sum, py::handle classes, py::handle label_output, py::object index) {
    // The label's element type decides how a class index becomes a label.
    py::object tensor_proto = module_attr("onnx_proto").attr("TensorProto");
    py::object label_elem = module_attr("guess_proto_type")(label_output.attr("type"));
    py::object labels = sum.names.var("label_encode_name");
    // String labels go through a LabelEncoder whose keys are 0..len(classes)-1 and whose values
    // follow classes_ order; for classes ["a", "b", "c"], index 2 becomes "c".
    if (fx::compare(label_elem, tensor_proto.attr("STRING"), Py_EQ)) {
        py::object keys = py::module_::import("builtins").attr("range")(fx::length(classes));
        sum.container.attr("add_node")("LabelEncoder", list_of({index}), list_of({labels}),
                                       py::arg("op_domain") = "ai.onnx.ml",
                                       py::arg("keys_int64s") = py::list(keys), py::arg("values_strings") = classes);
    } else {
        // Any other label type stores classes_ as an initializer of its own shape and element
        // type. Gather on axis 0 maps index i to classes[i]; for classes [3, 7], index 1 gives 7,
        // and an [N, 1] index gives [N, 1] labels.
        py::object table = sum.initializer("classes", label_elem, classes.attr("shape"),
                                           classes.attr("tolist")());
        sum.container.attr("add_node")("Gather", list_of({table, index}), list_of({labels}),
                                       py::arg("name") = sum.names.node("gather_label"), py::arg("axis") = 0);
    }
    // Dropping axis 1 turns the [N, 1] labels into the [N] label output, written straight to that
    // output's name.
    fx::onnx::squeeze_axis1(sum.names, sum.container, labels, label_output.attr("full_name"), "squeeze_predict");
}

// Class column c = i mod n_classes of the margin receives sub-ensemble i.
void multi_class_graph(fx::onnx::BoostingSum &sum, py::handle clf, py::handle classes, py::handle outputs) {
    py::object np = module_attr("np");
    py::object tensor_proto = module_attr("onnx_proto").attr("TensorProto");
    py::object base_score = fitted_attr(clf, "base_score_", py::none());
    py::object n_classes = fitted_attr(clf, "n_classes_", py::none());
    py::object ensembles = fitted_attr(clf, "ensembles_", py::none());
    // k is both the margin width and the modulus that assigns sub-ensembles to classes, so a zero
    // or negative count is rejected before the graph is built.
    const Py_ssize_t k = fx::index(n_classes);
    if (k < 1)  // the class of a sub-ensemble is its position modulo k
        fx::raise_with(PyExc_ValueError, fx::cat("n_classes_ must be a positive count, got ", fx::text_repr(n_classes)));
    // The sum starts from base_score_, passing its shape and flattened values, with k margin
    // columns and the learning_rate read as a number.
    sum.start(py::list(base_score.attr("shape")), base_score.attr("flatten")().attr("tolist")(), py::int_(k),
              fitted_number(fitted_attr(clf, "learning_rate", py::none()), "learning_rate"));
    // The mask uses the numpy type that matches the input type, so both MatMul operands share the
    // input's precision.
    py::object mask_type = module_attr("guess_numpy_type")(sum.input_type);
    // The target [-1, 1] turns each sub-ensemble's output into one column of N rows.
    py::object reshape_to = np.attr("array")(list_of({py::int_(-1), py::int_(1)}), py::arg("dtype") = np.attr("int64"));
    Py_ssize_t i = 0;
    for (auto est : fx::snapshot(ensembles)) {
        // Sub-ensembles cycle through the classes in order; with k = 3 the fifth one (i = 4) feeds
        // column 1.
        const Py_ssize_t c = i++ % k;
        // The mask is a one-hot row of shape [1, k] with a 1 in column c.
        py::object mask = np.attr("zeros")(py::make_tuple(1, k), py::arg("dtype") = mask_type);
        mask[py::make_tuple(0, c)] = 1.0;
        py::object mask_name = sum.initializer(fx::add(py::str("cls_mask_name+"), py::str(py::int_(c))), sum.elem,
                                               py::list(mask.attr("shape")), mask.attr("flatten")().attr("tolist")());
        py::object out = sum.sub_ensemble(est);
        py::object reshape = sum.initializer("reshape", tensor_proto.attr("INT64"), list_of({py::int_(2)}),
                                             reshape_to.attr("tolist")());
        py::object column = sum.names.var("estimator_reshape_cols");
        sum.container.attr("add_node")("Reshape", list_of({out, reshape}), list_of({column}),
                                       py::arg("name") = sum.names.node("reshape_est"));
        py::object contrib = sum.names.var("contrib");
        // Multiplying [N, 1] by [1, k] gives [N, k] with the scores only in column c. For example,
        // a score of 0.2 with c = 1 and k = 3 gives [0, 0.2, 0], which is then added to the
        // margin.
        sum.container.attr("add_node")("MatMul", list_of({column, mask_name}), list_of({contrib}),
                                       py::arg("name") = sum.names.node("MatMul_contrib"));
        sum.accumulate(contrib);
    }
    // keepdims so that the label squeeze takes axis 1 of an [N, 1] index
    py::object argmax = sum.names.var("argmax_name");
    // ArgMax over the classes gives each row's class index; keepdims keeps it at [N, 1] int64, the
    // form write_labels expects.
    sum.container.attr("add_node")("ArgMax", list_of({sum.margin}), list_of({argmax}),
                                   py::arg("name") = sum.names.node("argmax"), py::arg("axis") = 1,
                                   py::arg("keepdims") = 1);
    write_labels(sum, classes, fx::item(outputs, 0), argmax);
    // Softmax across the k margin columns gives the probabilities, written directly to the second
    // output.
    sum.container.attr("add_node")("Softmax", list_of({sum.margin}), list_of({fx::item(outputs, 1).attr("full_name")}),
                                   py::arg("name") = sum.names.node("sigmoid"), py::arg("axis") = 1);
}

// One margin column: class index 1 where it is above 0, probabilities
// [1 - sigmoid(margin), sigmoid(margin)].
void two_class_graph(fx::onnx::BoostingSum &sum, py::handle clf, py::handle classes, py::handle outputs) {
    py::object tensor_proto = module_attr("onnx_proto").attr("TensorProto");
    py::object ensembles = fitted_attr(clf, "ensembles_", py::none());
    // The margin is a single column, started from the scalar base_score_ (shape []).
    sum.start(py::list(), list_of({fitted_number(fitted_attr(clf, "base_score_", py::none()), "base_score_")}),
              py::int_(1), fitted_number(fitted_attr(clf, "learning_rate", py::none()), "learning_rate"));
    // Every sub-ensemble adds into that one column.
    for (auto est : fx::snapshot(ensembles)) sum.accumulate(sum.sub_ensemble(est));
    py::object above = sum.names.var("margin_gt_zero");
    // The zero has the sum's element type, so Greater compares tensors of one type.
    py::object zero = sum.initializer("zero_scalar", sum.elem, py::list(), list_of({py::float_(0.0)}));
    sum.container.attr("add_node")("Greater", list_of({sum.margin, zero}), list_of({above}),
                                   py::arg("name") = sum.names.node("greater"));
    py::object index = sum.names.var("cast_predict");
    // True becomes 1 and false becomes 0. A margin of exactly 0 is not above zero, so it gives
    // class index 0.
    sum.container.attr("add_node")("Cast", list_of({above}), list_of({index}),
                                   py::arg("name") = sum.names.node("cast_to_int64"),
                                   py::arg("to") = tensor_proto.attr("INT64"));
    write_labels(sum, classes, fx::item(outputs, 0), index);
    py::object positive = sum.names.var("proba_pos");
    // For a margin of 2.0, sigmoid gives about 0.881, so the probabilities are about [0.119,
    // 0.881] and the label is classes_[1].
    sum.container.attr("add_node")("Sigmoid", list_of({sum.margin}), list_of({positive}),
                                   py::arg("name") = sum.names.node("sigmoid"));
    py::object one = sum.initializer("one_cost", sum.elem, py::list(), list_of({py::float_(1.0)}));
    py::object negative = sum.names.var("proba_neg");
    sum.container.attr("add_node")("Sub", list_of({one, positive}), list_of({negative}),
                                   py::arg("name") = sum.names.node("one_minus"));
    // Negative before positive puts the columns in class index order 0, 1.
    sum.container.attr("add_node")("Concat", list_of({negative, positive}),
                                   list_of({fx::item(outputs, 1).attr("full_name")}),
                                   py::arg("name") = sum.names.node("concat_proba"), py::arg("axis") = 1);
}

void write_classifier(py::object scope, py::object op, py::object container) {
    py::object input = fx::item(op.attr("inputs"), 0);
    py::object clf = op.attr("raw_operator");
    py::object outputs = op.attr("outputs");
    // A truthy base_ensemble_fitted_ hands the whole model to add_base_ensemble with outputs 0 and
    // 1. When the attribute is absent it defaults to False and the boosting graph is built
    // instead.
    py::object base = fitted_attr(clf, "base_ensemble_fitted_", py::bool_(false));
    if (fx::truthy(base)) {
        fx::onnx::add_base_ensemble(scope, container, base, input, outputs, {0, 1});
        return;
    }
    py::object n_classes = fitted_attr(clf, "n_classes_", py::none());
    py::object classes = fitted_attr(clf, "classes_", py::none());
    // More than two classes selects the multi-class graph; a count of two or fewer takes the
    // single-margin path.
    bool multi = fx::compare(n_classes, py::int_(2), Py_GT);
    fx::onnx::BoostingSum sum(scope, container, input);
    if (multi)
        multi_class_graph(sum, clf, classes, outputs);
    else
        two_class_graph(sum, clf, classes, outputs);
}

// The label encoder and the trees are written at an ml opset skl2onnx supports.
void zabrin_converter(py::object scope, py::object op, py::object container) {
    fx::onnx::within_supported_ml_opset(container, [&] { write_classifier(scope, op, container); });
}

py::list zabrin_parser(py::object scope, py::object model, py::object inputs, py::object custom_parsers) {
    (void)custom_parsers;
    // The operator is declared under the alias registered for the model's type, so the registered
    // shape calculator and converter handle it.
    py::object alias = module_attr("get_model_alias")(py::type::of(model));
    py::object op = scope.attr("declare_local_operator")(alias, model);
    py::object clf = op.attr("raw_operator");
    py::object input = fx::item(inputs, 0);
    op.attr("inputs").attr("append")(input);
    py::object classes = fitted_attr(clf, "classes_", py::none());
    // The label's type class comes from the second element of the first entry that guess_data_type
    // returns for classes_. It is created without a shape, and the shape calculator fills that in
    // later.
    py::object label_type = py::type::of(fx::item(fx::item(module_attr("guess_data_type")(classes), 0), 1));
    py::object label = scope.attr("declare_local_variable")("val_label", label_type());
    // The probability type copies the input's type class; the shape calculator reads that type
    // again, because an earlier pipeline step may have changed it.
    py::object proba = scope.attr("declare_local_variable")("val_prob", py::type::of(input.attr("type"))());
    op.attr("outputs").attr("append")(label);
    op.attr("outputs").attr("append")(proba);
    return fx::new_list(op.attr("outputs"));
}

}  // namespace

FX_MODULE(zabrin, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::onnx::bind(m, "onnxconverter_common", {"apply_cast"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, true);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"guess_data_type", "guess_numpy_type", "guess_proto_type"});
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    // The fitted model class being registered; its name is also used as the parser's target.
    fx::onnx::bind(m, "torvik", {"BatchedTreeEnsembleClassifier"});
    // covered by tests/onnx_converters/ensembles/test_zabrin.py
    fx::onnx::def_hooks(m, "zabrin_shape_calculator", &zabrin_shape_calculator, "zabrin_converter",
                        &zabrin_converter, true);
    fx::onnx::def_parser(m, "zabrin_parser", &zabrin_parser, "BatchedTreeEnsembleClassifier");
    // The shape calculator and the converter are registered for the class under the given alias,
    // with a zipmap option that accepts True, False or "columns".
    fx::onnx::register_hooks(
        m, fx::onnx::Hooks(m.attr("BatchedTreeEnsembleClassifier"), "zabrin_shape_calculator", "zabrin_converter")
               .alias("FenrixLibsBatchedTreeEnsembleClassifier")
               .parser("zabrin_parser")
               .options(fx::dict_of({{"zipmap", list_of({py::bool_(true), py::bool_(false), py::str("columns")})}})));
}
