// fx/arrays.hpp -- strided access to one-dimensional numpy arrays
#pragma once
#include "runtime.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace FX_HIDDEN fx {

// A read view of a one-dimensional object array: item i is a borrowed PyObject*.
// Entries are never NULL in arrays numpy hands out, but an array made with
// np.empty(dtype=object) and not filled holds NULLs, which read as None.
struct ObjectColumn {
    const char *base;
    Py_ssize_t stride, n;
    explicit ObjectColumn(const py::array &a)
        : base(static_cast<const char *>(a.data())), stride(a.ndim() ? a.strides(0) : 0),
          n(a.ndim() ? a.shape(0) : 1) {}
    PyObject *operator[](Py_ssize_t i) const {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * stride);
        return o ? o : Py_None;
    }
    Py_ssize_t size() const { return n; }
};

inline bool is_object_array(const py::array &a) { return a.dtype().kind() == 'O'; }

// The items of a one-dimensional object array, each held: for a walk during
// which host code may run (and change the array).
inline std::vector<py::object> held_items(const py::array &a) {
    ObjectColumn column(a);
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(column.size()));
    for (Py_ssize_t i = 0; i < column.size(); ++i) items.push_back(py::reinterpret_borrow<py::object>(column[i]));
    return items;
}

// The array a function that writes into its argument works on: the argument
// itself, or a copy of a read-only numpy array. pandas 3 hands out a frame's
// columns as read-only views (copy-on-write), which pandas 2 left writable;
// the result is the same, and the caller's array stays as it is (it cannot
// change). Anything else is returned as it is.
// A subclass's copy() may give anything: one that is no numpy array, an array
// of another dtype or shape (whose cells the caller would misread) or a
// read-only one is refused, so the result is writable with the argument's
// dtype and shape.
inline py::object writable(py::object a) {
    if (!py::isinstance<py::array>(a)) return a;
    auto original = py::reinterpret_borrow<py::array>(a);
    if (original.writeable()) return a;
    // as the caller met it: copy() may run host code that changes the argument
    const py::dtype dtype = original.dtype();
    const std::vector<py::ssize_t> shape(original.shape(), original.shape() + original.ndim());
    py::object copy = a.attr("copy")();
    auto refuse = [&](const char *what) {
        raise(PyExc_TypeError, "copy() of a read-only " + utf8(py::type::handle_of(a).attr("__name__")) + " gave " +
                                   what + ": pass a numpy.ndarray");
    };
    if (!py::isinstance<py::array>(copy)) refuse("no numpy array");
    auto made = py::reinterpret_borrow<py::array>(copy);
    if (!made.dtype().equal(dtype)) refuse("an array of another dtype");
    if (std::vector<py::ssize_t>(made.shape(), made.shape() + made.ndim()) != shape)
        refuse("an array of another shape");
    if (!made.writeable()) refuse("a read-only array");
    return copy;
}

// A new one-dimensional object array of length n, filled with None.
inline py::array new_object_array(Py_ssize_t n) {
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{n});
    PyObject **p = static_cast<PyObject **>(out.mutable_data());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(Py_None);
        Py_XSETREF(p[i], Py_None);
    }
    return out;
}

}  // namespace fx
