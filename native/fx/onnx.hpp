// fx/onnx.hpp -- pieces the skl2onnx converter modules share
//
// The hooks work on skl2onnx's own objects (scope, operator, variables,
// container) through the host, by attribute name. Every name a module imports
// is bound as a module attribute at import (`bind`) and read back at call time
// (`fx::module_attr`), as a Python module reads its globals.
#pragma once
#include "runtime.hpp"

#include <initializer_list>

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

// tuple(seq): a strong snapshot of a host sequence, safe to walk while the
// loop calls back into the host (operator.inputs, a caller's list).
inline py::tuple items(py::handle seq) {
    PyObject *t = PySequence_Tuple(seq.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

// [item]
inline py::list one(py::handle item) {
    py::list l;
    l.append(item);
    return l;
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
    for (py::handle v : items(op.attr("inputs"))) source[add(prefix, v.attr("raw_name"))] = v;
    for (py::handle out : items(op.attr("outputs"))) {
        py::object key = out.attr("raw_name");
        PyObject *found = PyDict_GetItemWithError(source.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object in = py::reinterpret_borrow<py::object>(found);
        module_attr("apply_identity")(scope, one(in.attr("full_name")), one(out.attr("full_name")), container);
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

// One node of the package's custom domain ("ai.onnx.contrib", version 1) over
// the joined inputs and a constant table (`seed` names it), writing the step's
// output; its kernel comes from the custom-operator module at run time.
inline void custom_node_over_table(py::handle scope, py::handle op, py::handle container, py::handle feature_name,
                                   const char *op_type, const char *seed, py::handle elem_type, py::handle shape,
                                   py::handle table, py::dict attributes) {
    py::object name = scope.attr("get_unique_variable_name")(seed);
    container.attr("add_initializer")(name, elem_type, shape, table);
    py::list node_inputs;
    node_inputs.append(feature_name);
    node_inputs.append(name);
    py::dict kwargs;
    kwargs["inputs"] = node_inputs;
    kwargs["outputs"] = op.attr("output_full_names");
    kwargs["op_domain"] = "ai.onnx.contrib";
    kwargs["op_version"] = 1;
    for (auto item : attributes) kwargs[item.first] = item.second;
    container.attr("add_node")(op_type, **kwargs);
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

// A held estimator handed to skl2onnx over `inputs` (the operator's own by
// default): its nodes write the operator's own outputs.
inline void convert_held_estimator(py::handle scope, py::handle op, py::handle container, py::handle estimator,
                                   py::object inputs = py::object()) {
    py::list args;
    args.append(estimator);
    for (py::handle v : items(inputs ? inputs : py::object(op.attr("inputs")))) args.append(v);
    py::object sub = module_attr("OnnxSubEstimator")(*args, py::arg("op_version") = container.attr("target_opset"),
                                                    py::arg("output_names") = op.attr("outputs"));
    sub.attr("add_to")(scope, container);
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

}  // namespace onnx
}  // namespace fx
