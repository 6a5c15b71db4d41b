// fenrix_libs.morvane.transforms.velquist -- frequency (count) encoding of one column
#include "velquist.hpp"

namespace frequency {
namespace {

// Raw row counts per distinct non-null value of the first column.
py::object fit(py::object self, py::object X, py::object y) {
    py::object frame = velquist::frame_of(X);
    py::object label = fx::item(frame.attr("columns"), py::int_(0));
    self.attr("hsh_") = fx::item(frame.attr("groupby")(fx::list_of({label})), label).attr("count")();
    return self;
}

// One vectorised label lookup for the whole column: a value unseen at fit,
// a null included, raises pandas' KeyError.
py::object get_hsh(py::object self, py::object x) {
    return fx::item(self.attr("hsh_").attr("loc"), x);
}

py::object transform(py::object self, py::object X) {
    return self.attr("get_hsh")(velquist::first_column(velquist::frame_of(X)));
}

}  // namespace
}  // namespace frequency

void register_frequency(py::module_ &m) {
    using namespace frequency;
    // covered by tests/morvane/transforms/velquist/test_frequency.py
    fx::ClassBuilder(m, "Frequency")
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("transform", &transform, py::arg("self"), py::arg("X"))
        .def("get_hsh", &get_hsh, py::arg("self"), py::arg("x"))
        // counts come back whatever the keys are; a NaN key is not among the fitted keys
        .tags(fx::Tags().preserves_dtype({}).string())
        .finish();
}
