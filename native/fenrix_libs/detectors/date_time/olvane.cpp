// fenrix_libs.detectors.date_time.olvane -- date column detection
//
// A column is a date column when pandas parses all of it as date-times and the
// column type inference flags it as a date-time column.
#include <fx/fx.hpp>
#include <fx/forms.hpp>
#include <fx/unpack.hpp>
#include <fx/dtypes.hpp>
#include <pybind11/numpy.h>

namespace py = pybind11;

namespace {

constexpr const char *kDoc = R"(DateDatasetDetector class for detecting columns with date.

    Parameters
    ----------
    X: np.ndarray
        Required. Input data.
    y: np.ndarray
        Required. Target values.
    column_headers_list: list, optional
        List with column names (strings).
    missing_values_reference_list: list, optional
        List with missing values.
    )";

struct Handles {
    py::handle pd_DataFrame, slice_all, np_asarray;
    py::handle pd_Series, pd_Index, pd_ExtensionArray;  // what a frame's column or index gives
};
Handles &handles() { static Handles h; return h; }  // filled in the module's init

// pandas objects (a frame, what `df[col]` or `.array` gives) are read as the
// numpy arrays they hold, as the same values given as an array are: a
// Series' own label is no column label, and a dtype may be one pandas alone
// has (a zone, pandas 3's string dtype). A frame is read column by column,
// each in its own dtype.
bool is_pandas(py::handle X) {
    const Handles &h = handles();
    return fx::isinstance(X, h.pd_DataFrame) || fx::isinstance(X, h.pd_Series) || fx::isinstance(X, h.pd_Index) ||
           fx::isinstance(X, h.pd_ExtensionArray);
}
py::object held_array(py::object X) { return is_pandas(X) ? handles().np_asarray(X) : X; }

// X[:, columns], the columns of a frame by position
py::object columns_of(const py::object &X, py::handle columns) {
    if (fx::isinstance(X, handles().pd_DataFrame))
        return held_array(X.attr("iloc")[py::make_tuple(handles().slice_all, columns)]);
    return X[py::make_tuple(handles().slice_all, columns)];
}

// The parse test takes texts and naive date-times of any unit; zone-aware
// date-times go to it as the Timestamps they are.
py::object as_parsed(py::object series) {
    if (fx::dtypes::holds(series.attr("dtype")) != fx::dtypes::Holds::ZonedDatetime) return series;
    return series.attr("astype")(py::str("object"));
}

// A one-dimensional X is one column.
py::object width_of(py::handle X) {
    return fx::compare(X.attr("ndim"), py::int_(1), Py_EQ) ? py::object(py::int_(1))
                                                            : py::object(X.attr("shape")[py::int_(1)]);
}

void init(py::object self, py::object X, py::object y, py::object column_headers_list,
          py::object missing_values_reference_list) {
    self.attr("missing_values_reference_list") = fx::module_attr("setValueOrDefault")(
        missing_values_reference_list, fx::module_attr("global_missing_values_reference_list"));
    if (column_headers_list.is_none()) {
        column_headers_list = py::list(py::module_::import("builtins").attr("range")(width_of(X)));
    }
    self.attr("column_headers_list") = column_headers_list;
    self.attr("X") = X;
    self.attr("y") = y;
    self.attr("flag") = fx::pybool(false);
    self.attr("date_columns_indices") = py::list();
    self.attr("num_columns") = width_of(X);
    self.attr("num_rows") = X.attr("shape")[py::int_(0)];
}

py::object get_date_columns_indices(py::object self) { return self.attr("date_columns_indices"); }

py::object get_date_columns(py::object self) {
    py::object X = self.attr("X");
    py::object indices = self.attr("date_columns_indices");
    if (fx::compare(X.attr("ndim"), py::int_(1), Py_EQ)) return fx::truthy(indices) ? X : py::none();
    return columns_of(X, indices);
}

bool detect(py::object self) {
    fx::log(fx::level::DEBUG, "DateDatasetDetector: Starting detection of columns with date values");
    py::object n = self.attr("num_columns");
    // range(num_columns): an integer-like count, the host's TypeError for anything else
    Py_ssize_t count = PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    bool single = fx::compare(n, py::int_(1), Py_EQ);
    for (Py_ssize_t j = 0; j < count; ++j) {
        py::object X = self.attr("X");
        // numpy bytes and texts as the object texts the inference and the parse test read
        py::object column = fx::forms::plain(single ? held_array(X) : columns_of(X, py::int_(j)));
        auto typed = fx::unpack(fx::module_attr("numpy_whatis")(column, self.attr("missing_values_reference_list"),
                                                                py::arg("return_stats_flag") = true),
                                3);
        py::object stats = typed[2];
        py::object series = as_parsed(handles().pd_DataFrame(column)[py::int_(0)]);
        if (!fx::truthy(fx::module_attr("FCplus").attr("is_column_string_in_datetime_format")(series)))
            continue;
        if (!fx::truthy(stats[py::str("datetime_column_flag")])) continue;
        self.attr("flag") = fx::pybool(true);
        self.attr("date_columns_indices").attr("append")(py::int_(j));
    }
    fx::log(fx::level::DEBUG, "DateDatasetDetector: Ending detection of columns with date values");
    return fx::truthy(self.attr("flag"));
}

}  // namespace

FX_MODULE(olvane, m) {
    fx::init_module(m);
    Handles &h = handles();
    m.attr("logging") = py::module_::import("logging");
    m.attr("List") = py::module_::import("typing").attr("List");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ moskin = py::module_::import("fenrix_libs.utils.moskin");
    for (const char *name : {"FCplus", "global_missing_values_reference_list", "numpy_whatis",
                             "setValueOrDefault"})
        m.attr(name) = moskin.attr(name);
    py::object SmallDataDetector =
        py::module_::import("fenrix_libs.detectors.small_data_detector").attr("SmallDataDetector");
    m.attr("SmallDataDetector") = SmallDataDetector;
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("fenrix_libs");
    h.pd_DataFrame = fx::import_attr("pandas", "DataFrame");
    h.slice_all = fx::leak(py::slice(py::none(), py::none(), py::none()));
    h.np_asarray = fx::import_attr("numpy", "asarray");
    h.pd_Series = fx::import_attr("pandas", "Series");
    h.pd_Index = fx::import_attr("pandas", "Index");
    h.pd_ExtensionArray = fx::import_attr("pandas.api.extensions", "ExtensionArray");

    // covered by tests/detectors/date_time/test_date_detector.py
    fx::ClassBuilder(m, "DateDatasetDetector", py::make_tuple(SmallDataDetector), kDoc)
        .def("__init__", &init, py::arg("self"), py::arg("X"), py::arg("y") = py::none(),
             py::arg("column_headers_list") = py::none(),
             py::arg("missing_values_reference_list") = py::none(),
             fx::annotate{{"X", "np.ndarray"}, {"y", "np.ndarray"}})
        .def("get_date_columns_indices", &get_date_columns_indices, py::arg("self"),
             fx::annotate{{"return", "List[int]"}}, "Returns columns indices where date was found.")
        .def("get_date_columns", &get_date_columns, py::arg("self"),
             fx::annotate{{"return", "np.ndarray"}}, "Returns columns where date was found.")
        .def("detect", &detect, py::arg("self"), fx::annotate{{"return", "bool"}},
             "Find out which columns are date columns. Returns True if date column is detected "
             "otherwise returns False.")
        .finish();
}
