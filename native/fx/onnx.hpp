// fx/onnx.hpp -- pieces the skl2onnx converter modules share
#pragma once
#include "runtime.hpp"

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

// update_registered_converter(model=cls, alias="Fenrix" + cls.__name__, ...)
inline void register_converter(py::module_ &m, py::handle cls, const char *shape_fct, const char *convert_fct) {
    py::object alias = add(py::str("Fenrix"), py::str(cls.attr("__name__")));
    m.attr("update_registered_converter")(py::arg("model") = cls, py::arg("alias") = alias,
                                          py::arg("shape_fct") = m.attr(shape_fct),
                                          py::arg("convert_fct") = m.attr(convert_fct));
}

}  // namespace onnx
}  // namespace fx
