// fx/onnx_trees.hpp -- the tree-ensemble converters' share: fitted trees read
// as skl2onnx numbers them, the float features they compare, their missing-value
// branches, and the boosting sum of the batched ensembles
//
// scikit-learn's trees compare float32 features (predict casts X to float32).
// skl2onnx's tree converters given a float input write float thresholds that
// decide as the fitted trees do; given a double input they compare the doubles
// against thresholds that an ONNX attribute still holds as float (and an infinite
// threshold makes their double adjustment loop for ever). So a double input
// reaches such trees through a Cast to float.
#pragma once
#include "onnx.hpp"

#include <algorithm>
#include <cfloat>
#include <initializer_list>
#include <utility>
#include <vector>

namespace FX_HIDDEN fx {
namespace onnx {

inline py::handle apply_cast() {
    return once([] { return py::module_::import("onnxconverter_common").attr("apply_cast"); });
}

// getattr(model, name, fallback): a fitted attribute with the default that
// stands in when the model lacks it (only an AttributeError means it lacks it).
inline py::object fitted_attr(py::handle model, const char *name, py::object fallback) {
    py::object value = optional_attr(model, name);
    return value ? value : fallback;
}

// A fitted number bound for a scalar initializer: skl2onnx would write a None as
// NaN, a graph that converts and then predicts NaN.
inline py::object fitted_number(py::object value, const char *attribute) {
    if (value.is_none()) raise(PyExc_TypeError, std::string(attribute) + " must be a number, got None.");
    return value;
}

// skl2onnx writes a model only while its ai.onnx.ml opset is one it supports (3
// since onnx's opset 18) and refuses it whole otherwise. The ml opset a converter
// writes at: the container's target, at most the one skl2onnx supports.
inline py::object supported_ml_opset(py::handle container) {
    py::handle supported_for = once([] {
        return py::module_::import("skl2onnx.common._topology").attr("get_default_opset_for_domain");
    });
    py::str ml("ai.onnx.ml");
    py::object target = container.attr("target_opset_any_domain")(ml);
    py::object supported = supported_for(ml);
    return supported.is_none() || !compare(target, supported, Py_GT) ? target : supported;
}

// A container whose targets name no ml opset lets a converter take onnx's
// newest, and then skl2onnx refuses the LabelEncoder and tree nodes written at
// that version (its own IsolationForest among them). While `body` adds nodes, the
// container targets at most the ml opset skl2onnx supports; its own targets come
// back however `body` ends.
template <typename Body> void within_supported_ml_opset(py::handle container, Body &&body) {
    py::str ml("ai.onnx.ml");
    py::object capped_ml = supported_ml_opset(container);
    if (compare(capped_ml, container.attr("target_opset_any_domain")(ml), Py_EQ)) {
        body();
        return;
    }
    py::object targets = container.attr("target_opset_all");
    py::object capped = py::module_::import("builtins").attr("dict")(targets);
    set_item(capped, ml, capped_ml);
    container.attr("target_opset_all") = capped;
    then_restore(body, [&] { container.attr("target_opset_all") = targets; });
}

// Whether `variable` feeds skl2onnx's ZipMap, which takes float probabilities only.
inline bool feeds_zipmap(py::handle variable) {
    py::object consumers = optional_attr(variable, "operators_inputs_");
    if (!consumers) return false;
    for (py::handle op : snapshot(consumers))
        if (compare(op.attr("type"), py::str("SklearnZipMap"), Py_EQ)) return true;
    return false;
}

// A classifier's probabilities that feed ZipMap are declared and written as float
// (skl2onnx's shape calculator declares them double for a double input; ZipMap
// refuses those, so the model would not load). Returns whether it retyped them.
inline bool float_probabilities_for_zipmap(py::handle proba) {
    if (!feeds_zipmap(proba) || is_elem(proba.attr("type"), "FLOAT")) return false;
    proba.attr("type") = data_types().attr("FloatTensorType")(py::list(proba.attr("type").attr("shape")));
    return true;
}

// XGBoost's base score as the one number it is for one output. It comes as a
// number, as a list of one number per output (onnxmltools 1.15 on, with xgboost
// 2.1 too), or as the text of the booster's configuration: "5E-1" (xgboost 2),
// "[5E-1]" (xgboost 3 on). None is XGBoost's default, 0.5.
inline double base_score_number(py::handle value) {
    if (value.is_none()) return 0.5;
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(v.ptr())) {
        py::object text = v.attr("strip")();
        if (truthy(text.attr("startswith")("[")) && truthy(text.attr("endswith")("]")))
            text = item(text, py::slice(1, -1, 1));
        v = text.attr("split")(",");
    }
    py::handle ravel = once([] { return py::module_::import("numpy").attr("ravel"); });
    py::tuple items = snapshot(ravel(v));
    if (items.size() != 1)
        raise_with(PyExc_ValueError, cat("base_score must hold one number for one output, got ", text_repr(value)));
    PyObject *number = PyNumber_Float(items[0].ptr());  // float(), which also reads a text
    if (!number) throw py::error_already_set();
    return as_double(py::reinterpret_steal<py::object>(number));
}

inline py::handle attribute_proto() {
    return once([] { return py::module_::import("onnx").attr("AttributeProto"); });
}

// The ai.onnx.ml nodes of the types `op_types` added to `container` from position
// `first` on, in the order they were added.
inline std::vector<py::object> tree_nodes(py::handle container, Py_ssize_t first,
                                          std::initializer_list<const char *> op_types) {
    std::vector<py::object> found;
    py::tuple nodes = snapshot(container.attr("nodes"));
    py::str ml("ai.onnx.ml");
    for (Py_ssize_t i = first; i < static_cast<Py_ssize_t>(nodes.size()); ++i) {
        py::object node = nodes[i];
        if (!compare(node.attr("domain"), ml, Py_EQ)) continue;
        py::object type = node.attr("op_type");
        for (const char *wanted : op_types)
            if (compare(type, py::str(wanted), Py_EQ)) {
                found.push_back(node);
                break;
            }
    }
    return found;
}

// A node's attributes by their names.
inline py::dict attributes_by_name(py::handle node) {
    py::dict attrs;
    for (py::handle a : snapshot(node.attr("attribute"))) attrs[a.attr("name")] = a;
    return attrs;
}

// onnxruntime reads a two-class tree ensemble with one score column whose leaf
// weights are none of them negative as one that sums probabilities: it labels a
// row class 1 when the sum passes 0.5 rather than 0, and gives [1 - sum, sum] as
// its scores where no post-transform applies (older releases also under the
// logistic one). The margins of a boosted model are no probabilities, and such
// weights are common there: XGBoost's leaves around the base score it fits, the
// one leaf of a LightGBM or gradient-boosting tree that found no split. Each such
// node with the logistic post-transform or none (gradient boosting's exponential
// loss and raw scores, XGBoost's hinge), added to `container` from position
// `first` on, gets one more tree: a lone leaf of the weights -FLT_MIN and FLT_MIN.
// They change no sum, not even a sum of 0 (a tie stays one), and its scores are
// then [-sum, sum], or their logistic.
inline void keep_margins_signed(py::handle container, Py_ssize_t first) {
    py::handle np = once([] { return py::module_::import("numpy"); });
    py::handle numpy_helper = once([] { return py::module_::import("onnx.numpy_helper"); });
    py::handle kinds = attribute_proto();
    for (py::object node : tree_nodes(container, first, {"TreeEnsembleClassifier"})) {
        py::dict attrs = attributes_by_name(node);
        auto values = [&](const char *name) -> py::object {  // an attribute's values as an array, or None
            if (!attrs.contains(name)) return py::none();
            py::object a = attrs[name];
            py::object type = a.attr("type");
            if (compare(type, kinds.attr("TENSOR"), Py_EQ)) return numpy_helper.attr("to_array")(a.attr("t"));
            if (compare(type, kinds.attr("FLOATS"), Py_EQ)) return np.attr("array")(py::list(a.attr("floats")));
            if (compare(type, kinds.attr("INTS"), Py_EQ)) return np.attr("array")(py::list(a.attr("ints")));
            return py::list(a.attr("strings"));
        };
        // an absent post-transform is none
        py::object post = attrs.contains("post_transform") ? py::object(attrs["post_transform"].attr("s"))
                                                           : py::object(py::bytes("NONE"));
        if (!compare(post, py::bytes("LOGISTIC"), Py_EQ) && !compare(post, py::bytes("NONE"), Py_EQ)) continue;
        py::object labels = values("classlabels_int64s");
        if (labels.is_none()) labels = values("classlabels_strings");
        py::object class_ids = values("class_ids"), tree_ids = values("nodes_treeids");
        py::object weights = values("class_weights");
        if (weights.is_none()) weights = values("class_weights_as_tensor");
        if (labels.is_none() || length(labels) != 2 || class_ids.is_none() || tree_ids.is_none() ||
            weights.is_none() || length(tree_ids) == 0 || truthy(class_ids.attr("any")()) ||
            truthy(np.attr("less")(weights, 0.0).attr("any")()))
            continue;
        py::object tree = py::int_(add(tree_ids.attr("max")(), py::int_(1)));
        py::object zero = py::int_(0);
        // the node's entry and the two weights' entries
        std::vector<std::pair<const char *, py::list>> leaf{
            {"nodes_treeids", list_of({tree})},
            {"nodes_nodeids", list_of({zero})},
            {"nodes_featureids", list_of({zero})},
            {"nodes_modes", list_of({py::bytes("LEAF")})},
            {"nodes_values", list_of({py::float_(0.0)})},
            {"nodes_truenodeids", list_of({zero})},
            {"nodes_falsenodeids", list_of({zero})},
            {"nodes_missing_value_tracks_true", list_of({zero})},
            {"nodes_hitrates", list_of({py::float_(1.0)})},
            {"class_treeids", list_of({tree, tree})},
            {"class_nodeids", list_of({zero, zero})},
            {"class_ids", list_of({zero, zero})},
            {"class_weights", list_of({py::float_(-FLT_MIN), py::float_(FLT_MIN)})}};
        // every per-node and per-weight list of the node takes its entries, or the node stays as it is
        std::vector<std::pair<py::object, py::list>> extend;  // (attribute, values)
        bool known = true;
        for (auto item : attrs) {
            py::object name = py::reinterpret_borrow<py::object>(item.first);
            if (!truthy(name.attr("startswith")(py::make_tuple("nodes_", "class_")))) continue;
            auto found = std::find_if(leaf.begin(), leaf.end(), [&](auto &e) {
                py::str plain(e.first);
                return compare(name, plain, Py_EQ) || compare(name, add(plain, py::str("_as_tensor")), Py_EQ);
            });
            if (found == leaf.end()) {
                known = false;
                break;
            }
            extend.emplace_back(py::reinterpret_borrow<py::object>(item.second), found->second);
        }
        if (!known) continue;
        for (auto &e : extend) {
            py::object a = e.first;
            py::object type = a.attr("type");
            if (compare(type, kinds.attr("TENSOR"), Py_EQ)) {
                py::object old = numpy_helper.attr("to_array")(a.attr("t"));
                py::object grown = np.attr("append")(old, e.second).attr("astype")(old.attr("dtype"));
                a.attr("t").attr("CopyFrom")(numpy_helper.attr("from_array")(grown, a.attr("t").attr("name")));
            } else if (compare(type, kinds.attr("FLOATS"), Py_EQ)) {
                a.attr("floats").attr("extend")(e.second);
            } else if (compare(type, kinds.attr("INTS"), Py_EQ)) {
                a.attr("ints").attr("extend")(e.second);
            } else {
                a.attr("strings").attr("extend")(e.second);
            }
        }
    }
}

// A classifier fitted on one class: every row gets that class, position 0, with
// probability 1. Writes the int64 positions [N] to `positions` and the [N, 1]
// probabilities, of element type `proba_elem`, to `proba`.
inline void one_class_outputs(py::handle scope, py::handle container, py::handle input_name, py::handle positions,
                              py::handle proba, py::handle proba_elem) {
    py::handle make_tensor = once([] { return py::module_::import("onnx.helper").attr("make_tensor"); });
    py::object int64 = tensor_proto().attr("INT64");
    const Names names{py::reinterpret_borrow<py::object>(scope)};
    auto constant = [&](const char *seed, long long value) {
        py::object name = names.var(seed);
        container.attr("add_initializer")(name, int64, list_of({py::int_(1)}), list_of({py::int_(value)}));
        return name;
    };
    auto node = [&](const char *type, py::list inputs, py::handle output, auto &&...attributes) {
        names.add(container, type, inputs, output, std::forward<decltype(attributes)>(attributes)...);
    };
    py::object shape = names.var("input_shape"), rows = names.var("rows"), dims = names.var("one_class_dims");
    node("Shape", list_of({py::reinterpret_borrow<py::object>(input_name)}), shape);
    node("Gather", list_of({shape, constant("first_axis", 0)}), rows, py::arg("axis") = 0);
    node("ConstantOfShape", list_of({rows}), positions,
         py::arg("value") = make_tensor("value", int64, list_of({py::int_(1)}), list_of({py::int_(0)})));
    node("Concat", list_of({rows, constant("one_column", 1)}), dims, py::arg("axis") = 0);
    node("ConstantOfShape", list_of({dims}), proba,
         py::arg("value") = make_tensor("value", proba_elem, list_of({py::int_(1)}), list_of({py::float_(1.0)})));
}

// `output` = labels[positions], the labels an initializer of element type `elem`
// and shape `shape`.
inline void gather_labels(py::handle scope, py::handle container, py::handle elem, py::handle shape,
                          py::handle labels, py::handle positions, py::handle output) {
    py::handle apply_gather = once([] { return py::module_::import("onnxconverter_common").attr("apply_gather"); });
    py::object table = scope.attr("get_unique_variable_name")("classes");
    container.attr("add_initializer")(table, elem, shape, labels);
    apply_gather(scope, list_of({table, py::reinterpret_borrow<py::object>(positions)}), output, container);
}

// How a fitted classifier breaks an exact tie of its largest scores.
enum class Ties {
    kFirst,  // the first tied class: numpy's argmax (XGBoost, LightGBM, scikit-learn's multi-class models)
    kLast,   // the last: scikit-learn's two-class gradient boosting takes a decision of 0 as the second class
};

// The class position (int64, [N]) of the largest of each row's K `scores` ([N, K]),
// ties broken as `ties` says. onnxruntime's tree nodes choose their label from the
// margins, by rules of their own (a two-class node takes class 0 at a margin of
// 0), so a converter that gives the fitted model's label on ties reads it here from
// the scores it writes. The last of the tied is the first of the columns reversed.
inline py::object positions_of_largest(py::handle scope, py::handle container, py::handle scores, Py_ssize_t k,
                                       Ties ties) {
    const Names names{py::reinterpret_borrow<py::object>(scope)};
    py::object int64 = tensor_proto().attr("INT64");
    py::object from = py::reinterpret_borrow<py::object>(scores);
    if (ties == Ties::kLast) {
        py::list backwards;
        for (Py_ssize_t j = k - 1; j >= 0; --j) backwards.append(py::int_(j));
        py::object order = names.var("columns_reversed");
        container.attr("add_initializer")(order, int64, list_of({py::int_(k)}), backwards);
        py::object reversed = names.var("scores_reversed");
        names.add(container, "Gather", list_of({from, order}), reversed, py::arg("axis") = 1);
        from = reversed;
    }
    py::object largest = names.var("largest_position");
    names.add(container, "ArgMax", list_of({from}), largest, py::arg("axis") = 1, py::arg("keepdims") = 0);
    if (ties == Ties::kFirst) return largest;
    py::object last = names.var("last_position");
    container.attr("add_initializer")(last, int64, py::list(), list_of({py::int_(k - 1)}));
    py::object positions = names.var("class_position");
    names.add(container, "Sub", list_of({last, largest}), positions);
    return positions;
}

// A sub-estimator of `model` over one input, writing `outputs`.
inline void add_sub_estimator(py::handle scope, py::handle container, py::handle model, py::handle input,
                              py::list outputs) {
    add_sub_estimator_over(scope, container, model, py::make_tuple(input), outputs);
}

// The scikit-learn trees (`tree_`) of a fitted model in skl2onnx's numbering: its
// own, or those of its estimators_ flattened row by row; empty for anything else.
inline py::list fitted_trees(py::handle model) {
    py::object own = optional_attr(model, "tree_");
    if (own) return list_of({own});
    py::list trees;
    py::object estimators = optional_attr(model, "estimators_");
    if (!estimators || estimators.is_none()) return trees;
    py::object flat = optional_attr(estimators, "ravel") ? estimators.attr("ravel")() : estimators;
    for (py::handle est : snapshot(flat)) {
        py::object tree = optional_attr(est, "tree_");
        if (!tree) return py::list();
        trees.append(tree);
    }
    return trees;
}

inline bool holds_trees(py::handle model) { return length(fitted_trees(model)) > 0; }

// A new variable, requested as `seed`, holding the features of `input` cast to
// `tensor_class`'s element type `elem`.
inline py::object cast_features(py::handle scope, py::handle container, py::handle input, const char *seed,
                                py::handle tensor_class, py::handle elem) {
    py::object shape = py::list(input.attr("type").attr("shape"));
    py::object var = scope.attr("declare_local_variable")(seed, tensor_class(shape));
    apply_cast()(scope, input.attr("full_name"), var.attr("full_name"), container, py::arg("to") = elem);
    return var;
}

inline py::object float_features(py::handle scope, py::handle container, py::handle input) {
    return cast_features(scope, container, input, "float_input", data_types().attr("FloatTensorType"),
                         tensor_proto().attr("FLOAT"));
}

// The values of a host sequence of integers.
inline std::vector<long long> int_values(py::handle seq) {
    std::vector<long long> out;
    for (py::handle v : snapshot(seq)) {
        long long x = PyLong_AsLongLong(v.ptr());
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(x);
    }
    return out;
}

// Where the fitted trees send a missing value (scikit-learn's per-node
// missing_go_to_left), the tree-ensemble nodes added to `container` from position
// `first` on send it too: skl2onnx writes every node as sending it to the false
// branch. The nodes are matched to `model`'s trees as skl2onnx numbers them (one
// node holding every tree by its id, or one node per tree); a node whose splits
// are not its trees' is left as it is.
inline void follow_missing_branches(py::handle container, Py_ssize_t first, py::handle model) {
    py::handle make_attribute = once([] { return py::module_::import("onnx.helper").attr("make_attribute"); });
    py::list trees = fitted_trees(model);
    if (trees.empty() || !optional_attr(trees[0], "missing_go_to_left")) return;
    std::vector<py::object> ensembles =
        tree_nodes(container, first, {"TreeEnsembleRegressor", "TreeEnsembleClassifier"});
    size_t n_trees = trees.size();
    bool one_per_tree = ensembles.size() == n_trees && n_trees > 1;
    if (ensembles.size() != 1 && !one_per_tree) return;
    std::vector<std::vector<long long>> features(n_trees), go_left(n_trees);
    auto load = [&](size_t t) {
        if (features[t].empty() && go_left[t].empty()) {
            features[t] = int_values(trees[t].attr("feature").attr("tolist")());
            go_left[t] = int_values(trees[t].attr("missing_go_to_left").attr("tolist")());
        }
    };
    py::bytes leaf("LEAF");
    for (size_t k = 0; k < ensembles.size(); ++k) {
        py::object node = ensembles[k];
        py::dict attrs = attributes_by_name(node);
        if (!attrs.contains("nodes_treeids") || !attrs.contains("nodes_nodeids") ||
            !attrs.contains("nodes_featureids") || !attrs.contains("nodes_modes"))
            continue;
        std::vector<long long> tree_ids = int_values(attrs["nodes_treeids"].attr("ints"));
        std::vector<long long> node_ids = int_values(attrs["nodes_nodeids"].attr("ints"));
        std::vector<long long> feature_ids = int_values(attrs["nodes_featureids"].attr("ints"));
        py::tuple modes = snapshot(attrs["nodes_modes"].attr("strings"));
        size_t n = tree_ids.size();
        if (node_ids.size() != n || feature_ids.size() != n || static_cast<size_t>(modes.size()) != n) continue;
        py::list tracks;
        bool matches = true;
        for (size_t i = 0; i < n && matches; ++i) {
            long long t = one_per_tree ? (tree_ids[i] == 0 ? static_cast<long long>(k) : -1) : tree_ids[i];
            if (t < 0 || t >= static_cast<long long>(n_trees)) {
                matches = false;
                break;
            }
            load(static_cast<size_t>(t));
            const auto &feat = features[static_cast<size_t>(t)];
            long long id = node_ids[i];
            if (id < 0 || id >= static_cast<long long>(feat.size())) {
                matches = false;
                break;
            }
            if (compare(modes[i], leaf, Py_EQ)) {
                tracks.append(py::int_(0));
                continue;
            }
            matches = feat[static_cast<size_t>(id)] == feature_ids[i];
            tracks.append(py::int_(go_left[static_cast<size_t>(t)][static_cast<size_t>(id)] != 0 ? 1 : 0));
        }
        if (!matches) continue;
        py::object updated = make_attribute("nodes_missing_value_tracks_true", tracks);
        if (attrs.contains("nodes_missing_value_tracks_true"))
            attrs["nodes_missing_value_tracks_true"].attr("CopyFrom")(updated);
        else
            node.attr("attribute").attr("extend")(list_of({updated}));
    }
}

// `add()` adds a sub-estimator of `model`. skl2onnx converts the operator it
// declares only after the calling converter has returned; a model holding trees
// has its operator converted here at once instead (as skl2onnx's traversal would,
// which then passes it by), so that its tree nodes can be made to send missing
// values where the fitted trees do.
template <typename Add> void add_trees(py::handle scope, py::handle container, py::handle model, Add &&add) {
    py::handle get_converter =
        once([] { return py::module_::import("skl2onnx.common._registration").attr("get_converter"); });
    bool trees = holds_trees(model);
    py::tuple before = trees ? snapshot(scope.attr("operators").attr("values")()) : py::tuple();
    add();
    if (!trees) return;
    std::vector<PyObject *> seen;
    for (py::handle op : before) seen.push_back(op.ptr());
    for (py::handle op : snapshot(scope.attr("operators").attr("values")())) {
        if (std::find(seen.begin(), seen.end(), op.ptr()) != seen.end()) continue;
        if (!py::object(op.attr("raw_operator")).is(model) || truthy(op.attr("is_evaluated"))) continue;
        Py_ssize_t first = length(container.attr("nodes"));
        container.attr("validate_options")(op);
        get_converter(op.attr("type"))(scope, op, container);
        op.attr("init_status")(py::arg("is_evaluated") = true);
        follow_missing_branches(container, first, model);
    }
}

// A base ensemble converted into the operator's own outputs, reading float
// features when it holds trees. scikit-learn's tree converters score in float
// whatever the input, so an output declared double is written by a Cast from the
// sub-estimator's result.
inline void add_base_ensemble(py::handle scope, py::handle container, py::handle model, py::handle input,
                              py::handle outputs, std::initializer_list<int> positions) {
    py::list names;
    std::vector<std::pair<py::object, py::object>> casts;  // (sub-estimator result, declared output)
    for (int i : positions) {
        py::object out = item(outputs, i);
        py::object name = out.attr("full_name");
        if (is_elem(out.attr("type"), "DOUBLE")) {
            py::object raw = scope.attr("get_unique_variable_name")("base_ensemble_output");
            casts.emplace_back(raw, name);
            name = raw;
        }
        names.append(name);
    }
    py::object features = py::reinterpret_borrow<py::object>(input);
    if (is_elem(input.attr("type"), "DOUBLE") && holds_trees(model)) features = float_features(scope, container, input);
    add_trees(scope, container, model, [&] { add_sub_estimator(scope, container, model, features, names); });
    for (auto &c : casts)
        apply_cast()(scope, c.first, c.second, container, py::arg("to") = tensor_proto().attr("DOUBLE"));
}

// Squeeze of axis 1 only, so that one row keeps its row axis: [N, 1] -> [N]. The
// axes are an input from opset 13 on and an attribute before.
inline void squeeze_axis1(const Names &names, py::handle container, py::handle input, py::handle output,
                          const char *node_request) {
    py::object name = names.node(node_request);
    py::object in = py::reinterpret_borrow<py::object>(input), out = py::reinterpret_borrow<py::object>(output);
    if (index(container.attr("target_opset")) >= 13) {
        py::object axes = names.var("squeeze_axes");
        container.attr("add_initializer")(axes, tensor_proto().attr("INT64"), list_of({py::int_(1)}),
                                          list_of({py::int_(1)}));
        container.attr("add_node")("Squeeze", list_of({in, axes}), list_of({out}), py::arg("name") = name);
    } else {
        container.attr("add_node")("Squeeze", list_of({in}), list_of({out}), py::arg("name") = name,
                                   py::arg("axes") = list_of({py::int_(1)}));
    }
}

// The boosting sum of the batched tree-ensemble converters: a margin that a custom
// node fills with the base scores, to which each sub-ensemble's output times the
// learning rate is added in turn.
struct BoostingSum {
    Names names;
    py::object container;
    py::object input;       // the features' variable
    py::object input_type;  // the features' tensor type
    py::object input_name;  // the features' full name
    py::object float_input; // the features cast to float, made on first use
    py::object elem;        // the input's ONNX element type, T
    bool is_double;
    py::object margin;         // the current margin's name
    py::object learning_rate;  // the learning-rate initializer's name

    BoostingSum(py::object scope, py::object container_, py::handle input_)
        : names{std::move(scope)}, container(std::move(container_)) {
        input = py::reinterpret_borrow<py::object>(input_);
        input_type = input.attr("type");
        input_name = input.attr("full_name");
        elem = data_types().attr("guess_proto_type")(input_type);
        is_double = compare(elem, tensor_proto().attr("DOUBLE"), Py_EQ);
    }

    py::object initializer(const char *request, py::handle type, py::object shape, py::object values) {
        return initializer(py::str(request), type, std::move(shape), std::move(values));
    }
    py::object initializer(py::handle request, py::handle type, py::object shape, py::object values) {
        py::object name = names.var(request);
        container.attr("add_initializer")(name, type, shape, values);
        return name;
    }

    // "base_score", "n_classes", the margin node, then "learning_rate"
    void start(py::object base_shape, py::object base_values, py::object n_classes, py::object rate) {
        py::object base = initializer("base_score", elem, base_shape, base_values);
        py::object count = initializer("n_classes", tensor_proto().attr("INT64"), py::list(), list_of({n_classes}));
        margin = names.var("first_margin");
        py::object node = names.node("CustomMarginCreation");
        if (is_double)
            ops::add_node<ops::CustomMarginCreation_64>(container, {input_name, base, count}, list_of({margin}), node);
        else
            ops::add_node<ops::CustomMarginCreation_32>(container, {input_name, base, count}, list_of({margin}), node);
        learning_rate = initializer("learning_rate", elem, py::list(), list_of({rate}));
    }

    // The sub-ensemble's raw score, cast to double on the double path, where
    // trees read the features cast to float (one Cast for all of them).
    py::object sub_ensemble(py::handle model) {
        py::object out = names.var("sub_ensemble_output");
        py::object features = input_name;
        if (is_double && holds_trees(model)) {
            if (!float_input) float_input = float_features(names.scope, container, input);
            features = float_input;
        }
        add_trees(names.scope, container, model,
                  [&] { add_sub_estimator(names.scope, container, model, features, list_of({out})); });
        if (!is_double) return out;
        py::object cast = names.var("casted_name");
        apply_cast()(names.scope, out, cast, container, py::arg("to") = elem);
        return cast;
    }

    // margin += learning_rate * contribution
    void accumulate(py::handle contribution) {
        py::object scaled = names.var("learning_and_sub_ensemble_output");
        container.attr("add_node")("Mul", list_of({learning_rate, py::reinterpret_borrow<py::object>(contribution)}),
                                   list_of({scaled}), py::arg("name") = names.node("mul_learning_ensemble"));
        py::object updated = names.var("updated_margin_output");
        container.attr("add_node")("Add", list_of({margin, scaled}), list_of({updated}),
                                   py::arg("name") = names.node("add_margin_and_ensemble"));
        margin = updated;
    }
};

}  // namespace onnx
}  // namespace fx
