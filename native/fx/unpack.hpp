// fx/unpack.hpp -- Python's `a, b, c = value` for native code
#pragma once
#include "runtime.hpp"

#include <vector>

namespace FX_HIDDEN fx {

// The items of an iterable that must hold exactly n of them, with the host's own
// errors: TypeError for a value that cannot be iterated, ValueError for too few
// or too many items.
inline std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " +
                                       utf8(py::type::handle_of(value).attr("__name__")) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    items.reserve(n);
    while (items.size() <= n) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(items.size()) + ")");
    if (items.size() > n)
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    return items;
}

}  // namespace fx
