// fx/onnx.hpp -- pieces the skl2onnx converter modules share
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
