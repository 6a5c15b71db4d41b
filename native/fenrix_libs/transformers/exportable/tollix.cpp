// fenrix_libs.transformers.exportable.tollix -- the pass-through preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

namespace {

constexpr const char *kClass = "AllPassPreprocessingTransformer";

void init(py::object self) {}

py::object fit(py::object self, py::object X, py::object y) {
    return fx::preproc::fit_frame(self, X, y, kClass);
}

py::object transform(py::object self, py::object X) {
    return fx::preproc::transform_frame(self, X, kClass, true, [&] { return X; });
}

}  // namespace

PYBIND11_MODULE(tollix, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    // covered by tests/transformers/exportable/tollix/test_pass_through.py
    fx::ClassBuilder(m, kClass, fx::preproc::frame_bases(m))
        .def("__init__", &init, py::arg("self"))
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &transform, py::arg("self"), py::arg("X"))
        .finish();
}
