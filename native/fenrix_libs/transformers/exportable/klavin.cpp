// fenrix_libs.transformers.exportable.klavin -- boolean to float preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

namespace {

constexpr const char *kClass = "stavro";
constexpr const char *kDoc = "This is a template for classes";

void init(py::object self, py::object activate_flag) { self.attr("activate_flag") = activate_flag; }

py::object fit(py::object self, py::object X, py::object y) {
    return fx::preproc::fit_frame(self, X, y, kClass);
}

py::object transform(py::object self, py::object X) {
    return fx::preproc::transform_frame(self, X, kClass, true, [&]() -> py::object {
        if (!fx::truthy(self.attr("activate_flag"))) return X;
        return fx::module_attr("numpy_stavro")(X);
    });
}

}  // namespace

PYBIND11_MODULE(klavin, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    m.attr("numpy_stavro") = py::module_::import("fenrix_libs.utils.moskin").attr("numpy_stavro");
    // covered by tests/transformers/exportable/klavin/test_bool_to_float.py
    fx::ClassBuilder(m, kClass, fx::preproc::frame_bases(m), kDoc)
        .def("__init__", &init, py::arg("self"), py::arg("activate_flag") = true)
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &transform, py::arg("self"), py::arg("X"))
        .finish();
}
