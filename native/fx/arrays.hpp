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
