// fx/converters.hpp -- pieces the skl2onnx conversion hooks of the preprocessors share
//
// The hooks work on skl2onnx's own objects (scope, operator, variables,
// container) through the host, by attribute name. Every name a module "imports"
// is bound as a module attribute at import and read back at call time, as a
// Python module reads its globals.
#pragma once
#include "onnx.hpp"
#include "runtime.hpp"

#include <initializer_list>
#include <utility>

namespace FX_HIDDEN fx {
namespace conv {

// `from module import a, b, ...`: each name becomes an attribute of `m`.
inline void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::object source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

// A strong snapshot of a host sequence: the hooks call back into the host while
// they walk operator.inputs or a caller's list, which may change under them.
inline py::tuple items(py::handle seq) {
    PyObject *t = PySequence_Tuple(seq.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

inline py::object global(const char *name) { return fx::module_attr(name); }

inline py::list one(py::handle item) {
    py::list l;
    l.append(item);
    return l;
}

// The names every converter module imports for its hooks' annotations and its
// registration.
inline void import_hook_names(py::module_ &m, std::initializer_list<const char *> topology = {"Operator", "Scope"}) {
    import_names(m, "skl2onnx", {"update_registered_converter"});
    import_names(m, "skl2onnx.common._container", {"ModelComponentContainer"});
    import_names(m, "skl2onnx.common._topology", topology);
}

// The names of the modules whose step joins its inputs as float into one node
// of the package's custom domain (or one Identity).
inline void import_custom_node_names(py::module_ &m) {
    m.attr("np") = py::module_::import("numpy");
    import_names(m, "onnxconverter_common", {"apply_identity"});
    import_hook_names(m);
    import_names(m, "skl2onnx.common.data_types", {"FloatTensorType"});
    import_names(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    import_names(m, "skl2onnx.proto", {"onnx_proto"});
}

// The two hooks every converter module defines, with the signatures skl2onnx calls.
template <typename F> py::object def_shape_calculator(py::module_ &m, const char *name, F &&f) {
    return fx::def_function(m, name, std::forward<F>(f), py::arg("operator"), fx::annotate{{"operator", "Operator"}});
}
template <typename F> py::object def_converter(py::module_ &m, const char *name, F &&f) {
    return fx::def_function(
        m, name, std::forward<F>(f), py::arg("scope"), py::arg("operator"), py::arg("container"),
        fx::annotate{{"scope", "Scope"}, {"operator", "Operator"}, {"container", "ModelComponentContainer"}});
}

// A parser of its own, for the steps whose outputs depend on the fitted object.
template <typename F> py::object def_parser(py::module_ &m, const char *name, F &&f, const char *model_class) {
    return fx::def_function(m, name, std::forward<F>(f), py::arg("scope"), py::arg("model"), py::arg("inputs"),
                            py::arg("custom_parsers") = py::none(),
                            fx::annotate{{"scope", "Scope"},
                                         {"model", model_class},
                                         {"inputs", "list[Variable]"},
                                         {"return", "list[Variable]"}});
}

// The last statement of every converter module: bind `transformer` to the
// converted class and register the hooks under "Fenrix" + the class's name.
inline void register_hooks(py::module_ &m, const char *cls, py::object shape_calculator, py::object converter,
                           py::object parser = py::none()) {
    m.attr("transformer") = m.attr(cls);
    py::object transformer = m.attr("transformer");
    py::object alias = fx::add(py::str("Fenrix"), py::str(transformer.attr("__name__")));
    py::object update = m.attr("update_registered_converter");
    if (parser.is_none())
        update(transformer, alias, shape_calculator, converter);
    else
        update(transformer, alias, shape_calculator, converter, py::arg("parser") = parser);
}

// ---------------------------------------------------------------- parsers
// The operator declared for `model` under its registered alias, holding every
// given input in order.
inline py::object declare_operator(py::handle scope, py::handle model, py::handle inputs) {
    py::object alias = global("get_model_alias")(py::type::of(model));
    py::object op = scope.attr("declare_local_operator")(alias, model);
    op.attr("inputs").attr("extend")(inputs);
    return op;
}

// A new output of `op` raw-named prefix + the input's raw name, of the input's
// tensor class and shape.
inline void declare_output_like(py::handle scope, py::handle op, py::handle input, py::handle prefix) {
    py::object in_type = input.attr("type");
    py::object out_type = py::type::of(in_type)(py::arg("shape") = in_type.attr("shape"));
    py::object out = scope.attr("declare_local_variable")(fx::add(prefix, input.attr("raw_name")),
                                                          py::arg("type") = out_type);
    op.attr("outputs").attr("append")(out);
}

inline py::list outputs_copy(py::handle op) { return py::list(items(op.attr("outputs"))); }

// ---------------------------------------------------------------- converters
// One Identity per output from the input whose prefixed raw name the output
// carries; of two inputs with the same raw name the later wins, and an output
// that finds no input gets no node.
inline void identity_by_raw_name(py::handle scope, py::handle op, py::handle container, py::handle prefix) {
    py::dict source;
    for (py::handle v : items(op.attr("inputs"))) source[fx::add(prefix, v.attr("raw_name"))] = v;
    for (py::handle out : items(op.attr("outputs"))) {
        py::object key = out.attr("raw_name");
        PyObject *found = PyDict_GetItemWithError(source.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object in = py::reinterpret_borrow<py::object>(found);
        global("apply_identity")(scope, one(in.attr("full_name")), one(out.attr("full_name")), container);
    }
}

// [first input's batch dimension, `width`]; `width` defaults to the sum of the
// inputs' widths.
inline py::list joined_dims(py::handle op, py::object width = py::object()) {
    py::object inputs = op.attr("inputs");
    if (!width) width = fx::onnx::column_count(inputs);
    py::list dims;
    dims.append(py::object(inputs[py::int_(0)]).attr("get_first_dimension")());
    dims.append(width);
    return dims;
}

inline py::object first_input_type(py::handle op) {
    return py::object(op.attr("inputs"))[py::int_(0)].attr("type");
}

inline void set_output_type(py::handle op, py::handle type) {
    py::object(op.attr("outputs"))[py::int_(0)].attr("type") = type;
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

// The inputs joined as float, the main type of the custom numeric nodes.
inline py::object join_as_float(py::handle scope, py::handle op, py::handle container) {
    return global("concatenate_variables")(scope, op.attr("inputs"), container,
                                           py::arg("main_type") = global("FloatTensorType"));
}

// The switched-off step of the categorical imputer and encoder: string inputs
// are joined by one Concat, numeric ones as the first input's type and one Identity.
inline void join_pass_through(py::handle scope, py::handle op, py::handle container) {
    py::object inputs = op.attr("inputs");
    if (fx::truthy(global("is_all_non_numeric")(inputs))) {
        global("apply_concat")(scope, op.attr("input_full_names"), op.attr("output_full_names"), container,
                               py::arg("axis") = 1);
        return;
    }
    if (fx::truthy(global("is_all_numeric")(inputs))) {
        py::object first_type = py::object(inputs[py::int_(0)]).attr("type");
        py::object feature_name = fx::onnx::join_inputs(scope, inputs, container, py::type::of(first_type));
        global("apply_identity")(scope, feature_name, op.attr("output_full_names"), container);
        return;
    }
    fx::raise(PyExc_RuntimeError, "Numerical tensor(s) and string tensor(s) cannot be concatenated.");
}

// The converters that hand a held estimator to skl2onnx: its nodes write the
// operator's own outputs.
// `inputs` defaults to the operator's own.
inline void convert_held_estimator(py::handle scope, py::handle op, py::handle container, py::handle estimator,
                                   py::object inputs = py::object()) {
    py::list args;
    args.append(estimator);
    for (py::handle v : items(inputs ? inputs : py::object(op.attr("inputs")))) args.append(v);
    py::object sub = global("OnnxSubEstimator")(*args, py::arg("op_version") = container.attr("target_opset"),
                                               py::arg("output_names") = op.attr("outputs"));
    sub.attr("add_to")(scope, container);
}

}  // namespace conv
}  // namespace fx
