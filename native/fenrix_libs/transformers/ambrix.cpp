// fenrix_libs.transformers.ambrix -- a column transformer built around one function
//
// SmallDataColumnTransformer supplies the hooks (validate, transform, delete)
// through which its bases run fit_transform; subclasses only hand it a function.
#include <fx/dates.hpp>
#include <fx/fx.hpp>
#include <pybind11/numpy.h>

namespace py = pybind11;

namespace {

struct Handles {
    py::handle cls;  // SmallDataColumnTransformer, once built
    py::handle super_type, np_column_stack, np_delete, np_asarray, slice_all;
};
Handles &handles() { static Handles h; return h; }  // filled in the module's init

void sdct_init(py::object self, py::object func, py::args args, py::kwargs kwargs) {
    self.attr("func") = func;
    handles().super_type(handles().cls, self).attr("__init__")(*args, **kwargs);
}

py::tuple slice_into_tuple(py::object self, py::object X, py::object column_ref_tuple) {
    X = fx::dates::table_of(X);
    // a snapshot: the comparisons below may run Python code
    py::tuple refs = py::reinterpret_steal<py::tuple>(PySequence_Tuple(column_ref_tuple.ptr()));
    if (!refs) throw py::error_already_set();
    py::list columns;
    for (py::handle column : refs) {
        py::object width = X.attr("shape")[py::int_(1)];
        if (!(fx::compare(py::int_(0), column, Py_LE) && fx::compare(column, width, Py_LT))) {
            py::str msg = py::str("Column out of range: {}, X has {} columns.").format(py::str(column), py::str(width));
            fx::raise_with(PyExc_AssertionError, msg);
        }
        columns.append(X[py::make_tuple(handles().slice_all, column)]);
    }
    return py::tuple(columns);
}

// X followed by the new data. numpy has no common type of date-times and
// numbers: beside new columns that are not date-times, the date-times of X are
// held as pandas Timestamps, and an X that holds them so takes new date-times
// as Timestamps too. Such a result stays marked, so that the next column taken
// from it parses in the unit X's date-times had, not in nanoseconds.
py::object stacked(py::object X, py::object new_data) {
    const Handles &h = handles();
    const bool datetimes = fx::dates::is_datetime_ndarray(X), timestamps = fx::dates::holds_timestamps(X);
    if (!datetimes && !timestamps) return h.np_column_stack(py::make_tuple(X, new_data));
    py::object values = h.np_asarray(new_data);
    const bool new_datetimes = fx::dates::is_datetime_ndarray(values);
    if (datetimes && new_datetimes) return h.np_column_stack(py::make_tuple(X, new_data));
    if (datetimes && Py_TYPE(X.ptr()) == Py_TYPE(values.ptr())) {  // both plain numpy arrays
        py::object out = fx::dates::timestamps_beside(py::reinterpret_borrow<py::array>(X),
                                                      py::reinterpret_borrow<py::array>(values));
        if (out) return out;
    }
    py::object left = datetimes ? fx::dates::as_timestamps(X) : X;
    py::object right = new_datetimes ? fx::dates::as_timestamps(values) : new_data;
    return fx::dates::marked(h.np_column_stack(py::make_tuple(left, right)));
}

// X is read by the column-form rule first: a frame as its values, numpy texts
// as object texts, which the new numbers stack beside as numbers.
py::object perform_transformation(py::object self, py::object X, py::object column_ref) {
    X = fx::dates::table_of(X);
    py::object func = self.attr("func");
    py::object new_data;
    if (fx::truthy(self.attr("pass_x_and_col_ref_only"))) {
        new_data = func(X, column_ref);
    } else if (PyTuple_Check(column_ref.ptr())) {
        py::tuple columns = self.attr("slice_into_tuple")(X, column_ref);
        new_data = func(*columns);
    } else {
        new_data = func(X[py::make_tuple(handles().slice_all, column_ref)]);
    }
    return stacked(X, new_data);
}

bool is_colref_valid(py::object self, py::object X, py::object column_ref) {
    try {
        self.attr("perform_transformation")(X, column_ref);
        return true;
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        py::object lg = fx::logger();
        if (fx::log_enabled(lg, fx::level::WARNING)) {
            py::object exc = fx::caught(e);
            py::str msg = py::str("Error accessing column reference {0}, X has type: {1}, error='{2}'")
                              .format(column_ref, py::type::handle_of(X).attr("__name__"), exc);
            lg.attr("warning")(msg, py::arg("exc_info") = exc);
        }
        return false;
    }
}

py::object perform_delete(py::object self, py::object X, py::object column_ref) {
    return handles().np_delete(fx::dates::table_of(X), column_ref, py::arg("axis") = 1);
}

}  // namespace

FX_MODULE(ambrix, m) {
    fx::init_module(m);
    Handles &h = handles();
    m.attr("abc") = py::module_::import("abc");
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = py::module_::import("numpy");
    py::object ColumnTransformer =
        py::module_::import("fenrix_libs.transformers.column_transformer").attr("ColumnTransformer");
    py::object SmallDataTransformer =
        py::module_::import("fenrix_libs.transformers.small_data_transformer").attr("SmallDataTransformer");
    m.attr("ColumnTransformer") = ColumnTransformer;
    m.attr("SmallDataTransformer") = SmallDataTransformer;
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("fenrix_libs");

    h.super_type = fx::import_attr("builtins", "super");
    h.np_column_stack = fx::import_attr("numpy", "column_stack");
    h.np_delete = fx::import_attr("numpy", "delete");
    h.np_asarray = fx::import_attr("numpy", "asarray");
    h.slice_all = fx::leak(py::slice(py::none(), py::none(), py::none()));

    // covered by tests/transformers/ambrix/test_small_data_column_transformer.py
    py::object cls =
        fx::ClassBuilder(m, "SmallDataColumnTransformer",
                         py::make_tuple(ColumnTransformer, SmallDataTransformer))
            .def_abstract("__init__", &sdct_init, py::arg("self"), py::arg("func"))
            .def("is_colref_valid", &is_colref_valid, py::arg("self"), py::arg("X"),
                 py::arg("column_ref"))
            .def("perform_transformation", &perform_transformation, py::arg("self"), py::arg("X"),
                 py::arg("column_ref"))
            .def("perform_delete", &perform_delete, py::arg("self"), py::arg("X"), py::arg("column_ref"))
            .def("slice_into_tuple", &slice_into_tuple, py::arg("self"), py::arg("X"),
                 py::arg("column_ref_tuple"))
            // the bases fit nothing; the function's columns are stacked beside the input,
            // which a sparse matrix does not stack with
            .tags(fx::Tags().preserves_floats().allow_nan().requires_fit(false))
            .finish();
    h.cls = fx::leak(cls);
}
