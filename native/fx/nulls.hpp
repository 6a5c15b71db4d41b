// fx/nulls.hpp -- pandas' null test for one object, with a fast path
//
// Same answer as pandas gives for one cell of an object array (its isnaobj,
// which is pandas.isna(value) for a scalar): None, NaN of any float or complex
// type, NaT (pandas' and numpy's), pd.NA and Decimal("NaN"). A cell holding a
// list or an array is not null: pandas.isna(cell) would answer element-wise.
#pragma once
#include "runtime.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cmath>

namespace FX_HIDDEN fx {

struct NullHandles {
    PyObject *pd_NA = nullptr, *pd_NaT = nullptr, *pd_isna = nullptr;
    PyObject *checknull = nullptr;  // pandas' per-cell test
};
// Filled on first use and leaked. The imports may let another thread run: the
// call-once storage (as fx::once in host.hpp) hands every thread the filled struct.
inline const NullHandles &null_handles() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NullHandles> storage;
    return storage
        .call_once_and_store_result([] {
            NullHandles h;
            py::module_ pd = py::module_::import("pandas");
            h.pd_NA = leak(pd.attr("NA")).ptr();
            h.pd_NaT = leak(pd.attr("NaT")).ptr();
            h.pd_isna = leak(pd.attr("isna")).ptr();
            try {
                h.checknull = leak(py::module_::import("pandas._libs.missing").attr("checknull")).ptr();
            } catch (py::error_already_set &) {
                h.checknull = h.pd_isna;  // a pandas without it: scalars still answer alike
            }
            return h;
        })
        .get_stored();
}

// Exact built-in types answer at once; anything else asks pandas itself.
inline bool is_null(PyObject *o) {
    if (o == Py_None) return true;
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyFloat_Type) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyBytes_Type)
        return false;
    const NullHandles &h = null_handles();
    if (o == h.pd_NA || o == h.pd_NaT) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));  // np.float64 and friends
    if (PyUnicode_Check(o)) return false;
    PyObject *r = PyObject_CallOneArg(h.checknull, o);
    if (!r) throw py::error_already_set();
    int b = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (b < 0) throw py::error_already_set();
    return b == 1;
}

}  // namespace fx
