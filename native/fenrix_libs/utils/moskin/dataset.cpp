// fenrix_libs.utils.moskin -- data-set holder
//
// DatasetS holds a frame of the caller's own kind: one that offers `columns`,
// item access by column name and `withColumn(name, values)` returning the
// extended frame.
#include "moskin.hpp"

namespace {

void datasets_init(py::object self, py::object dataframe) { self.attr("df") = dataframe; }

// Adds "log" + name for every column present at the start, each step stored
// at once: a failure leaves the columns already added in place.
void datasets_add_new_columns(py::object self, py::object fun) {
    py::list names(self.attr("df").attr("columns"));
    for (py::handle name : names) {
        py::object frame = self.attr("df");
        py::object new_name = moskin::host_add(py::str("log"), name);
        py::object values = fun(frame[name]);
        self.attr("df") = frame.attr("withColumn")(new_name, values);
    }
}

py::object datasets_get_target_type(py::object y) {
    bool not_categorical = fx::truthy(fx::module_attr("FC").attr("is_not_categorical")(y));
    return py::str(not_categorical ? "regression" : "classification");
}

}  // namespace

void register_dataset(py::module_ &m) {
    // covered by tests/utils/moskin/test_dataset.py
    fx::ClassBuilder(m, "DatasetS")
        .def("__init__", &datasets_init, py::arg("self"), py::arg("dataframe"))
        .def("AddNewColumns", &datasets_add_new_columns, py::arg("self"), py::arg("fun"))
        .def_static("GetTargetType", &datasets_get_target_type, py::arg("y"))
        .finish();
}
