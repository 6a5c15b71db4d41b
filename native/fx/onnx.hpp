// fx/onnx.hpp -- pieces the skl2onnx converter modules share
//
// The hooks work on skl2onnx's own objects (scope, operator, variables,
// container) through the host, by attribute name. Every name a module imports
// is bound as a module attribute at import (`bind`) and read back at call time
// (`fx::module_attr`), as a Python module reads its globals; what the helpers
// here use themselves they fetch once on first use (`fx::once`), so that a
// module's attributes stay exactly the names it imports. The tree-ensemble
// helpers are in onnx_trees.hpp.
#pragma once
#include "custom_ops.hpp"
#include "host.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace FX_HIDDEN fx {

namespace onnx {

// ---------------------------------------------------------------- handles
inline py::handle tensor_proto() {
    return once([] { return py::module_::import("onnx").attr("TensorProto"); });
}
inline py::handle data_types() { return once([] { return py::module_::import("skl2onnx.common.data_types"); }); }

// Whether a tensor type's ONNX element type is TensorProto.<elem> ("FLOAT", "DOUBLE", ...).
inline bool is_elem(py::handle tensor_type, const char *elem) {
    return compare(data_types().attr("guess_proto_type")(tensor_type), tensor_proto().attr(elem), Py_EQ);
}

// ---------------------------------------------------------------- checks
// skl2onnx's own checks of a hook's operator, as its shape calculators make them
// (skl2onnx.common.utils): the number of inputs and outputs, each a [least,
// most] range with -1 for no bound, then, when `input_types` names them (classes
// of skl2onnx.common.data_types), the tensor classes every input may have.
struct Counts {
    long least, most;
};
constexpr Counts kAny{-1, -1};

inline void check_operator(py::handle op, Counts inputs, Counts outputs,
                           const std::vector<const char *> &input_types = {}) {
    py::handle utils = once([] { return py::module_::import("skl2onnx.common.utils"); });
    auto range = [](Counts c) -> py::object {
        auto bound = [](long n) -> py::object { return n < 0 ? py::object(py::none()) : py::object(py::int_(n)); };
        return list_of({bound(c.least), bound(c.most)});
    };
    utils.attr("check_input_and_output_numbers")(op, py::arg("input_count_range") = range(inputs),
                                                 py::arg("output_count_range") = range(outputs));
    if (input_types.size() == 0) return;
    py::list good;
    for (const char *name : input_types) good.append(data_types().attr(name));
    utils.attr("check_input_and_output_types")(op, py::arg("good_input_types") = good);
}

// The tensor classes a step that joins its inputs into numbers takes: skl2onnx's
// join casts texts and integers to the main type, and refuses Int32 and Boolean.
inline const std::vector<const char *> kJoinable{"FloatTensorType", "DoubleTensorType", "Int64TensorType",
                                                 "StringTensorType"};
// The tensor classes a model that computes in its input's precision takes.
inline const std::vector<const char *> kFloating{"FloatTensorType", "DoubleTensorType"};

// The number of columns of `variable` (the second entry of its shape), for a
// shape calculator whose output needs it fixed: an open (None) or symbolic width,
// or a shape without one, raises a RuntimeError saying so.
inline py::object fixed_width(py::handle op, py::handle variable) {
    py::object shape = variable.attr("type").attr("shape");
    py::object width = py::none();
    if (!shape.is_none() && length(shape) >= 2) width = item(shape, 1);
    if (!width.is_none()) {
        PyObject *i = PyNumber_Index(width.ptr());
        if (i) return py::reinterpret_steal<py::object>(i);
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object converted = py::type::of(op.attr("raw_operator")).attr("__name__");
    raise_with(PyExc_RuntimeError,
               cat(converted, " needs the number of columns of each input: ", text_repr(variable.attr("full_name")),
                   " is declared with the shape ", text_repr(shape), "; give its width in the initial types."));
}

// The width of the inputs side by side: the sum of their fixed widths.
inline py::object joined_width(py::handle op) {
    py::object total = py::int_(0);
    for (py::handle v : snapshot(op.attr("inputs"))) total = add(total, fixed_width(op, v));
    return total;
}

// ---------------------------------------------------------------- joining inputs
// The name of one variable holding every input column side by side, as a tensor
// of `main_type`. One input goes through skl2onnx's concatenate_variables (a
// cast when its type differs). Several inputs are each cast to `main_type` and
// joined by Concat: skl2onnx's FeatureVectorizer would round doubles to float.
inline py::object join_inputs(py::handle scope, py::handle inputs, py::handle container, py::handle main_type) {
    py::tuple vars = snapshot(inputs);
    py::module_ common = py::module_::import("skl2onnx.operator_converters.common");
    if (vars.size() <= 1)
        return common.attr("concatenate_variables")(scope, py::list(vars), container, py::arg("main_type") = main_type);
    py::module_ occ = py::module_::import("onnxconverter_common");
    py::object proto = data_types().attr("guess_proto_type")(main_type());
    py::list names;
    for (py::handle v : vars) {
        if (fx::isinstance(v.attr("type"), main_type)) {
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

// ---------------------------------------------------------------- module set-up
// `from module import name, ...` into the module's globals.
inline void bind(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

// Whether the outside library `library` imports: False where it is not installed
// (its own ModuleNotFoundError), True where it imports; any other failure of its
// import (a module it needs missing, a broken build) is raised.
inline bool library_present(const char *library) {
    try {
        py::module_::import(library);
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object name = optional_attr(e.value(), "name");
        if (!name || !compare(name, py::str(library), Py_EQ)) throw;
        return false;
    }
}

// The skl2onnx classes the hooks are annotated with.
inline void bind_topology(py::module_ &m, bool with_variable) {
    bind(m, "skl2onnx.common._container", {"ModelComponentContainer"});
    bind(m, "skl2onnx.common._topology", {"Operator", "Scope"});
    if (with_variable) bind(m, "skl2onnx.common._topology", {"Variable"});
}

// The names of the modules whose step joins its inputs as float into one node
// of the package's custom domain (or one Identity).
inline void bind_custom_node_names(py::module_ &m) {
    m.attr("np") = py::module_::import("numpy");
    bind(m, "onnxconverter_common", {"apply_identity"});
    bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    bind_topology(m, false);
    bind(m, "skl2onnx.common.data_types", {"FloatTensorType"});
    bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    bind(m, "skl2onnx.proto", {"onnx_proto"});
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

// The parser of a class converted with a parser of its own.
template <typename Parse> void def_parser(py::module_ &m, const char *name, Parse &&parse, const char *model_class) {
    def_function(m, name, std::forward<Parse>(parse), py::arg("scope"), py::arg("model"), py::arg("inputs"),
                 py::arg("custom_parsers") = py::none(),
                 annotate{{"scope", "Scope"}, {"model", model_class}, {"inputs", "list[Variable]"},
                          {"return", "list[Variable]"}});
}

// ---------------------------------------------------------------- registration
// What one converted class registers with skl2onnx: its shape calculator and
// converter (module attributes, by name), the alias ("Fenrix" + the class's
// __name__ unless a published alias is given), a parser or none, conversion
// options or none; the class, alias and hooks go by position, or all four by
// keyword (model=, alias=, shape_fct=, convert_fct=) where a module registers so.
//   fx::onnx::register_hooks(m, fx::onnx::Hooks(cls, "x_shape_calculator", "x_converter").parser("x_parser"));
struct Hooks {
    py::object cls;
    const char *shape_fct, *convert_fct;
    const char *parser_fct = nullptr, *published_alias = nullptr;
    py::object declared_options;
    bool keywords = false;

    Hooks(py::handle cls_, const char *shape, const char *convert)
        : cls(py::reinterpret_borrow<py::object>(cls_)), shape_fct(shape), convert_fct(convert) {}
    Hooks &parser(const char *name) {
        parser_fct = name;
        return *this;
    }
    Hooks &alias(const char *published) {
        published_alias = published;
        return *this;
    }
    Hooks &options(py::dict declared) {
        declared_options = std::move(declared);
        return *this;
    }
    Hooks &by_keyword() {
        keywords = true;
        return *this;
    }
};

// update_registered_converter, the module's global read at call time.
inline void register_hooks(py::module_ &m, const Hooks &h) {
    py::object alias = h.published_alias ? py::object(py::str(h.published_alias))
                                         : py::object(add(py::str("Fenrix"), text(h.cls.attr("__name__"))));
    py::dict kwargs;
    if (h.parser_fct) kwargs["parser"] = m.attr(h.parser_fct);
    if (h.declared_options) kwargs["options"] = h.declared_options;
    py::object update = m.attr("update_registered_converter");
    if (h.keywords)
        update(py::arg("model") = h.cls, py::arg("alias") = alias, py::arg("shape_fct") = m.attr(h.shape_fct),
               py::arg("convert_fct") = m.attr(h.convert_fct), **kwargs);
    else
        update(h.cls, alias, m.attr(h.shape_fct), m.attr(h.convert_fct), **kwargs);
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

// The raw name a step's output takes: `name`, or, when a declared input of the
// graph holds it, its first numbered form no input holds (name1, name2, ...).
// skl2onnx gives each graph output its raw name at the end of a conversion,
// taking it from whatever variable holds it: a declared input would be renamed,
// and the caller could no longer feed it by the name they declared.
inline py::object output_name(py::handle scope, py::object name) {
    py::set inputs;
    for (py::handle v : snapshot(scope.attr("input_variables"))) inputs.add(v.attr("onnx_name"));
    if (!contains(inputs, name)) return name;
    for (long i = 1;; ++i) {
        py::object numbered = add(name, text(py::int_(i)));
        if (!contains(inputs, numbered)) return numbered;
    }
}

// The parser of a step with one output: its operator, holding every given
// input, and the output declared "variable" (as skl2onnx's own parser names it)
// of the tensor class `output_class(operator)` gives, the class its shape
// calculator sets. skl2onnx's own parser declares the first input's type, and a
// step parsed after this one (a classifier's probabilities) would keep that
// type while the graph gives another.
template <typename Class>
py::object declare_one_output(py::handle scope, py::handle model, py::handle inputs, Class &&output_class) {
    py::object op = declare_operator(scope, model, inputs);
    py::object type = output_class(op)();
    py::object name = output_name(scope, py::str("variable"));
    op.attr("outputs").attr("append")(scope.attr("declare_local_variable")(name, py::arg("type") = type));
    return new_list(op.attr("outputs"));
}

// The raw name of the output passing `input` on: prefix + the input's raw name
// (its numbered form where a declared input holds that).
inline py::object passed_on_name(py::handle scope, py::handle input, py::handle prefix) {
    return output_name(scope, add(prefix, input.attr("raw_name")));
}

// A new output of `op` passing `input` on (`passed_on_name`), of the input's
// tensor class and shape.
inline void declare_output_like(py::handle scope, py::handle op, py::handle input, py::handle prefix) {
    py::object in_type = input.attr("type");
    py::object out_type = py::type::of(in_type)(py::arg("shape") = in_type.attr("shape"));
    py::object out =
        scope.attr("declare_local_variable")(passed_on_name(scope, input, prefix), py::arg("type") = out_type);
    op.attr("outputs").attr("append")(out);
}

// ---------------------------------------------------------------- converters
// The names below are the module's own imports (its globals), read at call time.

// The unique names a converter requests from skl2onnx's scope.
struct Names {
    py::object scope;
    py::object var(const char *request) const { return scope.attr("get_unique_variable_name")(request); }
    py::object var(py::handle request) const { return scope.attr("get_unique_variable_name")(request); }
    py::object node(const char *request) const { return scope.attr("get_unique_operator_name")(request); }
    // A node of `type` writing `output`, named after its type; attributes as keywords.
    template <typename... Attributes>
    void add(py::handle container, const char *type, py::list inputs, py::handle output,
             Attributes &&...attributes) const {
        container.attr("add_node")(type, inputs, list_of({output}), py::arg("name") = node(type),
                                   std::forward<Attributes>(attributes)...);
    }
};

// One Identity per output from the input whose passed-on name the output
// carries; of two inputs with the same raw name the later wins, and an output
// that finds no input gets no node.
inline void identity_by_raw_name(py::handle scope, py::handle op, py::handle container, py::handle prefix) {
    py::dict source;
    for (py::handle v : snapshot(op.attr("inputs"))) source[passed_on_name(scope, v, prefix)] = v;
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

inline py::object first_input_type(py::handle op) { return item(op.attr("inputs"), 0).attr("type"); }

inline void set_output_type(py::handle op, py::handle type) { item(op.attr("outputs"), 0).attr("type") = type; }

// [first input's batch dimension, `width`]; `width` defaults to the width of the
// inputs side by side.
inline py::list joined_dims(py::handle op, py::object width = py::object()) {
    if (!width) width = joined_width(op);
    return list_of({item(op.attr("inputs"), 0).attr("get_first_dimension")(), width});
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
    py::handle sub_estimator = once([] {
        return py::module_::import("skl2onnx.algebra.onnx_operator").attr("OnnxSubEstimator");
    });
    py::list args = list_of({py::reinterpret_borrow<py::object>(model)});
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

}  // namespace onnx
}  // namespace fx
