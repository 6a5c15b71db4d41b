// fenrix_libs.transformers.exportable.tollix -- the pass-through preprocessor
#include <fx/fx.hpp>
#include <fx/preprocessor.hpp>

namespace py = pybind11;

namespace {

// Takes nothing beyond self and stores no attributes, so the instance has no parameters.
void init(py::object self) {}

// Hands back X itself, dense or sparse, with no copy.
py::object pass_through(py::object self, py::object X) { return X; }

}  // namespace

// fit keeps the builder's defaults; the tags declare float and sparse input kept as they are.
FX_MODULE(tollix, m) {
    fx::init_module(m);
    fx::preproc::bind_frame_names(m);
    // covered by tests/transformers/exportable/tollix/test_pass_through.py
    fx::preproc::MemberBuilder(m, "AllPassPreprocessingTransformer", nullptr,
                               fx::preproc::frame_tags().preserves_floats().sparse())
        .def("__init__", &init, py::arg("self"))
        .fit()
        .transform(&pass_through)
        .finish();
}
