// fenrix_libs.morvane.transforms.velquist -- module globals: imports, imputer class, logger
#include "velquist.hpp"

namespace {

// `from sklearn.preprocessing import Imputer`, falling back on SimpleImputer
// only when that import fails with ImportError (newer scikit-learn dropped Imputer).
py::object imputer_class() {
    try {
        py::object preprocessing = py::module_::import("sklearn.preprocessing");
        PyObject *cls = PyObject_GetAttrString(preprocessing.ptr(), "Imputer");
        if (cls) return py::reinterpret_steal<py::object>(cls);
        // `from ... import` turns a missing name into ImportError; other errors pass
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::module_::import("sklearn.impute").attr("SimpleImputer");
}

}  // namespace

void register_globals(py::module_ &m) {
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("DBSCAN") = py::module_::import("sklearn.cluster").attr("DBSCAN");
    m.attr("IsolationForest") = py::module_::import("sklearn.ensemble").attr("IsolationForest");
    m.attr("KNeighborsClassifier") =
        py::module_::import("sklearn.neighbors").attr("KNeighborsClassifier");
    m.attr("StandardScaler") = py::module_::import("sklearn.preprocessing").attr("StandardScaler");
    m.attr("FC") = py::module_::import("fenrix_libs.utils.drumlet");
    m.attr("MorvaneTransformer") =
        py::module_::import("fenrix_libs.morvane.transforms.yarvik").attr("MorvaneTransformer");
    m.attr("Imputer") = imputer_class();
    m.attr("logging") = py::module_::import("logging");
    m.attr("logger") = fx::rt().fixed_logger;
}
