// fenrix_libs.transformers.exportable.klavin -- boolean to float preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

constexpr const char *kDoc = "This is a template for classes";

FX_MODULE(klavin, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    m.attr("numpy_stavro") = py::module_::import("fenrix_libs.utils.moskin").attr("numpy_stavro");
    // covered by tests/transformers/exportable/klavin/test_bool_to_float.py
    // only a boolean input changes: float arrays and sparse matrices come back as they are
    fx::preproc::def_whole_array_member(
        m, "stavro", kDoc, "numpy_stavro",
        fx::preproc::frame_tags().preserves_floats().sparse());
}
