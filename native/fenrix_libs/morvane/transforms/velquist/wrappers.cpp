// fenrix_libs.morvane.transforms.velquist -- imputer wrapper and value extraction
#include "velquist.hpp"

namespace {

// ---------------------------------------------------------------- ImputerWrapper

void imputer_wrapper_init(py::object self) {
    self.attr("sklimputr") = fx::module_attr("Imputer")();  // the imputer's own defaults
    self.attr("name") = py::str("Imputer");
    self.attr("uid") = fx::cat("UX2-", self.attr("name"), "_", fx::uuid_text(fx::module_attr("uuid")));
    self.attr("long_name") = self.attr("uid");
}

// The frame is read by the rule, so the dtypes restored are those of its plain
// columns: Int64 with a gap is float64 (its imputed mean need not be whole).
py::object imputer_wrapper_fit(py::object self, py::object X, py::object y) {
    X = velquist::read_table(X);
    self.attr("sklimputr").attr("fit")(X, y);
    self.attr("dtypes_") = X.attr("dtypes");
    return self;
}

// The imputer answers in floats; every column gets back the dtype it had at fit.
py::object imputer_wrapper_transform(py::object self, py::object X) {
    X = velquist::read_table(X);
    py::object Xnew = self.attr("sklimputr").attr("transform")(X);
    py::object frame = fx::module_attr("pd").attr("DataFrame")(Xnew, py::arg("columns") = X.attr("columns"));
    return frame.attr("astype")(py::arg("dtype") = py::dict(self.attr("dtypes_")));
}

// ---------------------------------------------------------------- ToValues

py::handle to_values_cls;

void to_values_init(py::object self) {
    py::module_::import("builtins").attr("super")(to_values_cls, self).attr("__init__")();
    self.attr("uid") = fx::cat("TV-_", fx::uuid_text(fx::module_attr("uuid")));
    self.attr("long_name") = self.attr("uid");
    self.attr("name") = self.attr("long_name");
}

py::object to_values_fit(py::object self, py::object X, py::object y) { return self; }

// a frame of nullable or pyarrow columns gives the values of its plain columns
py::object to_values_transform(py::object self, py::object X) { return fx::forms::plain(X).attr("values"); }

}  // namespace

void register_imputer_wrapper(py::module_ &m) {
    // covered by tests/morvane/transforms/velquist/test_wrappers.py
    fx::ClassBuilder(m, "ImputerWrapper")
        .def("__init__", &imputer_wrapper_init, py::arg("self"))
        .def("fit", &imputer_wrapper_fit, py::arg("self"), py::arg("X"), py::arg("y"))
        .def("transform", &imputer_wrapper_transform, py::arg("self"), py::arg("X"))
        // a frame of numbers in, NaN filled, the float dtype kept
        .tags(fx::Tags().preserves_floats().allow_nan())
        .finish();
}

void register_to_values(py::module_ &m) {
    // covered by tests/morvane/transforms/velquist/test_wrappers.py
    py::object cls = fx::ClassBuilder(m, "ToValues", py::make_tuple(m.attr("MorvaneTransformer")))
                         .def("__init__", &to_values_init, py::arg("self"))
                         .def("fit", &to_values_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                         .def("transform", &to_values_transform, py::arg("self"), py::arg("X"))
                         // the frame's values, whatever fit saw
                         .tags(fx::Tags().preserves_floats().allow_nan().requires_fit(false))
                         .finish();
    to_values_cls = fx::leak(cls);
}
