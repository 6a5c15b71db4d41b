// fx/dataset.hpp -- the data-set holder DatasetS
//
// Two modules each define a class DatasetS of their own, with the same code.
// It holds a frame of the caller's own kind: one that offers `columns`, item
// access by column name and `withColumn(name, values)` returning the extended
// frame. The predicate of GetTargetType is read from the module global `FC` at
// call time.
#pragma once
#include "classes.hpp"
#include "host.hpp"

namespace FX_HIDDEN fx {
namespace dataset {

inline void init(py::object self, py::object dataframe) { self.attr("df") = dataframe; }

// Adds "log" + name for every column present at the start, each step stored
// at once: a failure leaves the columns already added in place.
inline void add_new_columns(py::object self, py::object fun) {
    // a snapshot: `fun` is the caller's code and may change the frame's own list
    py::tuple names = snapshot(self.attr("df").attr("columns"));
    for (py::handle name : names) {
        py::object frame = self.attr("df");
        py::object new_name = add(py::str("log"), name);  // the host's `+`
        py::object values = fun(item(frame, name));
        self.attr("df") = frame.attr("withColumn")(new_name, values);
    }
}

inline py::object get_target_type(py::object y) {
    bool not_categorical = truthy(module_attr("FC").attr("is_not_categorical")(y));
    return py::str(not_categorical ? "regression" : "classification");
}

}  // namespace dataset

// Defines the class DatasetS on module `m`.
inline void def_dataset_class(py::module_ &m) {
    ClassBuilder(m, "DatasetS")
        .def("__init__", &dataset::init, py::arg("self"), py::arg("dataframe"))
        .def("AddNewColumns", &dataset::add_new_columns, py::arg("self"), py::arg("fun"))
        .def_static("GetTargetType", &dataset::get_target_type, py::arg("y"))
        .finish();
}

}  // namespace fx
