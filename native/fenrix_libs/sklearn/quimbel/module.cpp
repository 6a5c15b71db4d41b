// fenrix_libs.sklearn.quimbel -- ordinal encoder with per-column tables built at fit
#include "quimbel.hpp"

PYBIND11_MODULE(quimbel, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("OrdinalEncoder") = py::module_::import("sklearn.preprocessing").attr("OrdinalEncoder");
    m.attr("validation") = py::module_::import("sklearn.utils.validation");
    register_routines(m);
    register_encoder(m);
}
