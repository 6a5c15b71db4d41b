// fenrix_libs.transformers.exportable.heblin -- float64 to float32 preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

namespace {

constexpr const char *kClass = "heblin";
constexpr const char *kDoc = "Transforms a float64 numpy array to float32";

void init(py::object self, py::object activate_flag) { self.attr("activate_flag") = activate_flag; }

py::object fit(py::object self, py::object X, py::object y) {
    return fx::preproc::fit_frame(self, X, y, kClass);
}

py::object transform(py::object self, py::object X) {
    return fx::preproc::transform_frame(self, X, kClass, true, [&]() -> py::object {
        if (!fx::truthy(self.attr("activate_flag"))) return X;
        return fx::module_attr("convert_float32")(X);
    });
}

}  // namespace

PYBIND11_MODULE(heblin, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    m.attr("convert_float32") = py::module_::import("fenrix_libs.utils.moskin").attr("convert_float32");
    // covered by tests/transformers/exportable/heblin/test_float32.py
    fx::ClassBuilder(m, kClass, fx::preproc::frame_bases(m), kDoc)
        .def("__init__", &init, py::arg("self"), py::arg("activate_flag") = true)
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &transform, py::arg("self"), py::arg("X"))
        .finish();
}
