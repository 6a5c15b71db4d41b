// fenrix_libs.transformers.exportable.heblin -- float64 to float32 preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

constexpr const char *kDoc = "Transforms a float64 numpy array to float32";

FX_MODULE(heblin, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    m.attr("convert_float32") = py::module_::import("fenrix_libs.utils.moskin").attr("convert_float32");
    // covered by tests/transformers/exportable/heblin/test_float32.py
    // float64 comes back as float32, a float32 input as itself; a sparse float64
    // matrix narrows as an array does
    fx::preproc::def_whole_array_member(m, "heblin", kDoc, "convert_float32",
                                        fx::preproc::frame_tags().preserves_dtype({"float32"}).sparse());
}
