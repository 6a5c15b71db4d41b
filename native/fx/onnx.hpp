// fx/onnx.hpp -- pieces the skl2onnx converter modules share
//
// The hooks work on skl2onnx's own objects (scope, operator, variables,
// container) through the host, by attribute name. Every name a module imports
// is bound as a module attribute at import (`bind`) and read back at call time
// (`fx::module_attr`), as a Python module reads its globals.
#pragma once
#include "custom_ops.hpp"
#include "host.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

namespace FX_HIDDEN fx {

namespace onnx {

// hasattr() as the host has it: only an AttributeError answers no.
inline bool has_attr(py::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// Sum of the column counts (second shape entry) of skl2onnx variables, with the
// host's + (a None count fails as sum() would).
inline py::object column_count(py::handle variables) {
    py::object total = py::int_(0);
    for (py::handle v : py::tuple(py::reinterpret_borrow<py::object>(variables)))
        total = add(total, v.attr("type").attr("shape")[py::int_(1)]);
    return total;
}

// The name of one variable holding every input column side by side, as a tensor
// of `main_type`. One input goes through skl2onnx's concatenate_variables (a
// cast when its type differs). Several inputs are each cast to `main_type` and
// joined by Concat: skl2onnx's FeatureVectorizer would round doubles to float.
inline py::object join_inputs(py::handle scope, py::handle inputs, py::handle container, py::handle main_type) {
    py::tuple vars(py::reinterpret_borrow<py::object>(inputs));
    py::module_ common = py::module_::import("skl2onnx.operator_converters.common");
    if (vars.size() <= 1)
        return common.attr("concatenate_variables")(scope, py::list(vars), container, py::arg("main_type") = main_type);
    py::module_ occ = py::module_::import("onnxconverter_common");
    py::object proto = py::module_::import("skl2onnx.common.data_types").attr("guess_proto_type")(main_type());
    py::list names;
    for (py::handle v : vars) {
        if (PyObject_IsInstance(v.attr("type").ptr(), main_type.ptr()) == 1) {
            names.append(v.attr("full_name"));
            continue;
        }
        py::object cast = scope.attr("get_unique_variable_name")("cast");
        occ.attr("apply_cast")(scope, v.attr("full_name"), cast, container, py::arg("to") = proto);
        names.append(cast);
    }
    py::object joined = scope.attr("get_unique_variable_name")("concatenated");
    occ.attr("apply_concat")(scope, names, joined, container, py::arg("axis") = 1);
    return joined;
}

// `from module import name, ...` into the module's globals.
inline void bind(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

// The skl2onnx classes the hooks are annotated with.
inline void bind_topology(py::module_ &m, bool with_variable) {
    bind(m, "skl2onnx.common._container", {"ModelComponentContainer"});
    bind(m, "skl2onnx.common._topology", {"Operator", "Scope"});
    if (with_variable) bind(m, "skl2onnx.common._topology", {"Variable"});
}

inline bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// list(seq): a new list even when seq is one (an operator keeps its own)
inline py::list new_list(py::handle seq) {
    PyObject *l = PySequence_List(seq.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// tuple(iterable): a snapshot of the caller's container, safe to walk while the
// loop calls back into the host
inline py::tuple snapshot(py::handle iterable) {
    PyObject *t = PySequence_Tuple(iterable.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

// The names of the modules whose step joins its inputs as float into one node
// of the package's custom domain (or one Identity).
inline void bind_custom_node_names(py::module_ &m) {
    m.attr("np") = py::module_::import("numpy");
    bind(m, "onnxconverter_common", {"apply_identity"});
    bind(m, "skl2onnx", {"update_registered_converter"});
    bind_topology(m, false);
    bind(m, "skl2onnx.common.data_types", {"FloatTensorType"});
    bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    bind(m, "skl2onnx.proto", {"onnx_proto"});
}

// ---------------------------------------------------------------- parsers
// The operator declared for `model` under its registered alias, holding every
// given input in order.
inline py::object declare_operator(py::handle scope, py::handle model, py::handle inputs) {
    py::object alias = module_attr("get_model_alias")(py::type::of(model));
    py::object op = scope.attr("declare_local_operator")(alias, model);
    op.attr("inputs").attr("extend")(inputs);
    return op;
}

// A new output of `op` raw-named prefix + the input's raw name, of the input's
// tensor class and shape.
inline void declare_output_like(py::handle scope, py::handle op, py::handle input, py::handle prefix) {
    py::object in_type = input.attr("type");
    py::object out_type = py::type::of(in_type)(py::arg("shape") = in_type.attr("shape"));
    py::object out =
        scope.attr("declare_local_variable")(add(prefix, input.attr("raw_name")), py::arg("type") = out_type);
    op.attr("outputs").attr("append")(out);
}

// ---------------------------------------------------------------- converters
// The names below are the module's own imports (its globals), read at call time.

// One Identity per output from the input whose prefixed raw name the output
// carries; of two inputs with the same raw name the later wins, and an output
// that finds no input gets no node.
inline void identity_by_raw_name(py::handle scope, py::handle op, py::handle container, py::handle prefix) {
    py::dict source;
    for (py::handle v : snapshot(op.attr("inputs"))) source[add(prefix, v.attr("raw_name"))] = v;
    for (py::handle out : snapshot(op.attr("outputs"))) {
        py::object key = out.attr("raw_name");
        PyObject *found = PyDict_GetItemWithError(source.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object in = py::reinterpret_borrow<py::object>(found);
        module_attr("apply_identity")(scope, list_of({in.attr("full_name")}), list_of({out.attr("full_name")}),
                                      container);
    }
}

inline py::object first_input_type(py::handle op) {
    return py::object(op.attr("inputs"))[py::int_(0)].attr("type");
}

inline void set_output_type(py::handle op, py::handle type) {
    py::object(op.attr("outputs"))[py::int_(0)].attr("type") = type;
}

// [first input's batch dimension, `width`]; `width` defaults to the sum of the
// inputs' widths.
inline py::list joined_dims(py::handle op, py::object width = py::object()) {
    py::object inputs = op.attr("inputs");
    if (!width) width = column_count(inputs);
    py::list dims;
    dims.append(py::object(inputs[py::int_(0)]).attr("get_first_dimension")());
    dims.append(width);
    return dims;
}

// The inputs joined as float, the main type of the custom numeric nodes.
inline py::object join_as_float(py::handle scope, py::handle op, py::handle container) {
    return module_attr("concatenate_variables")(scope, op.attr("inputs"), container,
                                                py::arg("main_type") = module_attr("FloatTensorType"));
}

// One node of the package's custom operator `Op` over the joined inputs and a
// constant table (`seed` names it, its element type is the operator's second
// input's), writing the step's output; `attributes` as ops::add_node takes them.
template <class Op, class... V>
void custom_node_over_table(py::handle scope, py::handle op, py::handle container, py::handle feature_name,
                            const char *seed, py::handle shape, py::handle table, const V &...attributes) {
    py::object name = scope.attr("get_unique_variable_name")(seed);
    container.attr("add_initializer")(name, ops::input_elem<Op>(1), shape, table);
    ops::add_node<Op>(container, {py::reinterpret_borrow<py::object>(feature_name), name},
                      op.attr("output_full_names"), py::object(), attributes...);
}

// The switched-off step of the categorical imputer and encoder: string inputs
// are joined by one Concat, numeric ones as the first input's type and one Identity.
inline void join_pass_through(py::handle scope, py::handle op, py::handle container) {
    py::object inputs = op.attr("inputs");
    if (truthy(module_attr("is_all_non_numeric")(inputs))) {
        module_attr("apply_concat")(scope, op.attr("input_full_names"), op.attr("output_full_names"), container,
                                    py::arg("axis") = 1);
        return;
    }
    if (truthy(module_attr("is_all_numeric")(inputs))) {
        py::object feature_name = join_inputs(scope, inputs, container, py::type::of(first_input_type(op)));
        module_attr("apply_identity")(scope, feature_name, op.attr("output_full_names"), container);
        return;
    }
    raise(PyExc_RuntimeError, "Numerical tensor(s) and string tensor(s) cannot be concatenated.");
}

// OnnxSubEstimator(model, *inputs, op_version=target_opset, output_names=outputs).add_to(scope, container):
// the model converted by the converter skl2onnx holds for its class; `outputs`
// are names or the operator's own output variables.
inline void add_sub_estimator_over(py::handle scope, py::handle container, py::handle model, py::tuple inputs,
                                   py::handle outputs) {
    static py::handle sub_estimator = import_attr("skl2onnx.algebra.onnx_operator", "OnnxSubEstimator");
    py::list args;
    args.append(model);
    for (py::handle v : inputs) args.append(v);
    sub_estimator(*args, py::arg("op_version") = container.attr("target_opset"), py::arg("output_names") = outputs)
        .attr("add_to")(scope, container);
}

// A held estimator converted over `inputs` (the operator's own by default),
// its nodes writing the operator's own outputs.
inline void convert_held_estimator(py::handle scope, py::handle op, py::handle container, py::handle estimator,
                                   py::object inputs = py::object()) {
    add_sub_estimator_over(scope, container, estimator, snapshot(inputs ? inputs : py::object(op.attr("inputs"))),
                           op.attr("outputs"));
}

// The shape calculator and the converter, with skl2onnx's hook signatures;
// `returns_none` annotates their result as None.
template <typename Shape, typename Convert>
void def_hooks(py::module_ &m, const char *shape_name, Shape &&shape, const char *convert_name, Convert &&convert,
               bool returns_none) {
    annotate shape_notes{{"operator", "Operator"}};
    annotate convert_notes{{"scope", "Scope"}, {"operator", "Operator"}, {"container", "ModelComponentContainer"}};
    if (returns_none) {
        shape_notes.items.push_back({"return", "None"});
        convert_notes.items.push_back({"return", "None"});
    }
    def_function(m, shape_name, std::forward<Shape>(shape), py::arg("operator"), shape_notes);
    def_function(m, convert_name, std::forward<Convert>(convert), py::arg("scope"), py::arg("operator"),
                 py::arg("container"), convert_notes);
}

// The parser of a class converted with one output per column.
template <typename Parse> void def_parser(py::module_ &m, const char *name, Parse &&parse, const char *model_class) {
    def_function(m, name, std::forward<Parse>(parse), py::arg("scope"), py::arg("model"), py::arg("inputs"),
                 py::arg("custom_parsers") = py::none(),
                 annotate{{"scope", "Scope"}, {"model", model_class}, {"inputs", "list[Variable]"},
                          {"return", "list[Variable]"}});
}

inline py::object alias_of(py::handle cls) { return add(py::str("Fenrix"), py::str(cls.attr("__name__"))); }

// update_registered_converter(cls, alias, shape, converter), all by position
inline void register_by_position(py::module_ &m, py::handle cls, const char *shape_fct, const char *convert_fct) {
    m.attr("update_registered_converter")(cls, alias_of(cls), m.attr(shape_fct), m.attr(convert_fct));
}

// update_registered_converter(model=cls, alias="Fenrix" + cls.__name__, ...)
inline void register_converter(py::module_ &m, py::handle cls, const char *shape_fct, const char *convert_fct) {
    m.attr("update_registered_converter")(py::arg("model") = cls, py::arg("alias") = alias_of(cls),
                                          py::arg("shape_fct") = m.attr(shape_fct),
                                          py::arg("convert_fct") = m.attr(convert_fct));
}

// update_registered_converter(cls, alias, shape, converter, parser=parser)
inline void register_with_parser(py::module_ &m, py::handle cls, const char *shape_fct, const char *convert_fct,
                                 const char *parser) {
    m.attr("update_registered_converter")(cls, alias_of(cls), m.attr(shape_fct), m.attr(convert_fct),
                                          py::arg("parser") = m.attr(parser));
}

// The unique names a converter requests from skl2onnx's scope.
struct Names {
    py::object scope;
    py::object var(const char *request) const { return scope.attr("get_unique_variable_name")(request); }
    py::object var(py::handle request) const { return scope.attr("get_unique_variable_name")(request); }
    py::object node(const char *request) const { return scope.attr("get_unique_operator_name")(request); }
};

// getattr(obj, name, default)
inline py::object attr_or(py::handle obj, const char *name, py::object fallback) {
    return py::getattr(obj, name, fallback);
}

// A fitted number bound for a scalar initializer: skl2onnx would write a None as
// NaN, a graph that converts and then predicts NaN.
inline py::object fitted_number(py::object value, const char *attribute) {
    if (value.is_none()) raise(PyExc_TypeError, std::string(attribute) + " must be a number, got None.");
    return value;
}

// operator.index(value) as a C++ integer (the host's TypeError for None)
inline long index_value(py::handle value) {
    PyObject *i = PyNumber_Index(value.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i).cast<long>();
}

inline void add_sub_estimator(py::handle scope, py::handle container, py::handle model, py::handle input,
                              py::list outputs) {
    add_sub_estimator_over(scope, container, model, py::make_tuple(input), outputs);
}

// ---------------------------------------------------------------- trees
// scikit-learn's trees compare float32 features (predict casts X to float32).
// skl2onnx's tree converters given a float input write float thresholds that
// decide as the fitted trees do; given a double input they compare the doubles
// against thresholds that an ONNX attribute still holds as float (and an infinite
// threshold makes their double adjustment loop for ever). So a double input
// reaches such trees through a Cast to float.

// The scikit-learn trees (`tree_`) of a fitted model in skl2onnx's numbering: its
// own, or those of its estimators_ flattened row by row; empty for anything else.
inline py::list fitted_trees(py::handle model) {
    py::list trees;
    py::object own = optional_attr(model, "tree_");
    if (own) {
        trees.append(own);
        return trees;
    }
    py::object estimators = optional_attr(model, "estimators_");
    if (!estimators || estimators.is_none()) return trees;
    py::object flat = has_attr(estimators, "ravel") ? estimators.attr("ravel")() : estimators;
    for (py::handle est : snapshot(flat)) {
        py::object tree = optional_attr(est, "tree_");
        if (!tree) return py::list();
        trees.append(tree);
    }
    return trees;
}

inline bool holds_trees(py::handle model) { return py::len(fitted_trees(model)) > 0; }

// A new variable, requested as `seed`, holding the features of `input` cast to
// `tensor_class`'s element type `elem`.
inline py::object cast_features(py::handle scope, py::handle container, py::handle input, const char *seed,
                                py::handle tensor_class, py::handle elem) {
    static py::handle apply_cast = import_attr("onnxconverter_common", "apply_cast");
    py::object shape = py::list(input.attr("type").attr("shape"));
    py::object var = scope.attr("declare_local_variable")(seed, tensor_class(shape));
    apply_cast(scope, input.attr("full_name"), var.attr("full_name"), container, py::arg("to") = elem);
    return var;
}

inline py::object float_features(py::handle scope, py::handle container, py::handle input) {
    static py::handle float_tensor = import_attr("skl2onnx.common.data_types", "FloatTensorType");
    static py::handle tensor_proto = import_attr("onnx", "TensorProto");
    return cast_features(scope, container, input, "float_input", float_tensor, tensor_proto.attr("FLOAT"));
}

inline bool is_elem(py::handle tensor_type, const char *elem) {
    static py::handle guess_proto_type = import_attr("skl2onnx.common.data_types", "guess_proto_type");
    static py::handle tensor_proto = import_attr("onnx", "TensorProto");
    return compare(guess_proto_type(tensor_type), tensor_proto.attr(elem), Py_EQ);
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
    static py::handle make_attribute = import_attr("onnx.helper", "make_attribute");
    py::list trees = fitted_trees(model);
    if (trees.empty() || !has_attr(trees[0], "missing_go_to_left")) return;
    py::tuple nodes = snapshot(container.attr("nodes"));
    std::vector<py::object> ensembles;
    for (Py_ssize_t i = first; i < static_cast<Py_ssize_t>(nodes.size()); ++i) {
        py::object node = nodes[i];
        py::object type = node.attr("op_type");
        if (compare(node.attr("domain"), py::str("ai.onnx.ml"), Py_EQ) &&
            (compare(type, py::str("TreeEnsembleRegressor"), Py_EQ) ||
             compare(type, py::str("TreeEnsembleClassifier"), Py_EQ)))
            ensembles.push_back(node);
    }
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
        py::dict attrs;
        for (py::handle a : snapshot(node.attr("attribute"))) attrs[a.attr("name")] = a;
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
    static py::handle get_converter = import_attr("skl2onnx.common._registration", "get_converter");
    bool trees = holds_trees(model);
    py::tuple before = trees ? snapshot(scope.attr("operators").attr("values")()) : py::tuple();
    add();
    if (!trees) return;
    std::vector<PyObject *> seen;
    for (py::handle op : before) seen.push_back(op.ptr());
    for (py::handle op : snapshot(scope.attr("operators").attr("values")())) {
        if (std::find(seen.begin(), seen.end(), op.ptr()) != seen.end()) continue;
        if (!py::object(op.attr("raw_operator")).is(model) || truthy(op.attr("is_evaluated"))) continue;
        Py_ssize_t first = py::len(container.attr("nodes"));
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
    static py::handle apply_cast = import_attr("onnxconverter_common", "apply_cast");
    static py::handle tensor_proto = import_attr("onnx", "TensorProto");
    py::list names;
    std::vector<std::pair<py::object, py::object>> casts;  // (sub-estimator result, declared output)
    for (int i : positions) {
        py::object out = outputs[py::int_(i)];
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
    for (auto &c : casts) apply_cast(scope, c.first, c.second, container, py::arg("to") = tensor_proto.attr("DOUBLE"));
}

// Squeeze of axis 1 only, so that one row keeps its row axis: [N, 1] -> [N]. The
// axes are an input from opset 13 on and an attribute before.
inline void squeeze_axis1(const Names &names, py::handle container, py::handle input, py::handle output,
                          const char *node_request) {
    static py::handle tensor_proto = import_attr("onnx", "TensorProto");
    py::object name = names.node(node_request);
    if (container.attr("target_opset").cast<long>() >= 13) {
        py::object axes = names.var("squeeze_axes");
        container.attr("add_initializer")(axes, tensor_proto.attr("INT64"), list_of({py::int_(1)}),
                                          list_of({py::int_(1)}));
        container.attr("add_node")("Squeeze", list_of({py::reinterpret_borrow<py::object>(input), axes}),
                                   list_of({py::reinterpret_borrow<py::object>(output)}), py::arg("name") = name);
    } else {
        container.attr("add_node")("Squeeze", list_of({py::reinterpret_borrow<py::object>(input)}),
                                   list_of({py::reinterpret_borrow<py::object>(output)}), py::arg("name") = name,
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
        static py::handle guess_proto_type = import_attr("skl2onnx.common.data_types", "guess_proto_type");
        static py::handle tensor_proto = import_attr("onnx", "TensorProto");
        input = py::reinterpret_borrow<py::object>(input_);
        input_type = input.attr("type");
        input_name = input.attr("full_name");
        elem = guess_proto_type(input_type);
        is_double = compare(elem, tensor_proto.attr("DOUBLE"), Py_EQ);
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
    void start(py::object base_shape, py::object base_values, long n_classes, py::object rate) {
        static py::handle tensor_proto = import_attr("onnx", "TensorProto");
        py::object base = initializer("base_score", elem, base_shape, base_values);
        py::object count = initializer("n_classes", tensor_proto.attr("INT64"), py::list(),
                                       list_of({py::int_(n_classes)}));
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
        static py::handle apply_cast = import_attr("onnxconverter_common", "apply_cast");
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
        apply_cast(names.scope, out, cast, container, py::arg("to") = elem);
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
