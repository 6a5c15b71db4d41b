// fenrix_libs.morvane.transforms.karvel -- data-set holder
#include "karvel.hpp"

namespace {

py::object dataset_init(py::object self, py::object dataframe) {
    self.attr("df") = dataframe;
    return py::none();
}

// For every column present at the start, the frame's withColumn adds "log" + name
// holding fun(column); the held frame is rebound after each column.
py::object add_new_columns(py::object self, py::object fun) {
    py::list names(self.attr("df").attr("columns"));
    for (py::handle name : names) {
        py::object df = self.attr("df");
        py::object new_name = kv::add(py::str("log"), name);
        py::object values = fun(kv::item(df, name));
        self.attr("df") = df.attr("withColumn")(new_name, values);
    }
    return py::none();
}

py::object get_target_type(py::object y) {
    bool regression = fx::truthy(fx::module_attr("FC").attr("is_not_categorical")(y));
    return py::str(regression ? "regression" : "classification");
}

}  // namespace

void register_dataset(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_dataset.py
    fx::ClassBuilder(m, "DatasetS")
        .def("__init__", &dataset_init, py::arg("self"), py::arg("dataframe"))
        .def("AddNewColumns", &add_new_columns, py::arg("self"), py::arg("fun"))
        .def_static("GetTargetType", &get_target_type, py::arg("y"))
        .finish();
}
