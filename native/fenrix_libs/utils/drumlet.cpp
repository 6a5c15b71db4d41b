// fenrix_libs.utils.drumlet -- feature-constraint predicates over one column
//
// Every predicate answers with the host's True or False object itself: the
// feature transforms reject a column by testing a cached result `is False`.
#include <fx/fx.hpp>
#include <fx/unique_logged.hpp>
#include <fx/dates.hpp>
#include <fx/dtypes.hpp>
#include <fx/forms.hpp>

namespace py = pybind11;

namespace {

struct Handles {
    py::handle np_min, np_unique, float_type;
    py::handle lat_range_fun, lon_range_fun;
};
Handles &handles() { static Handles h; return h; }  // filled in the module's init

// Bounds and thresholds of the value predicates.
constexpr long kMaxCategoricalDistinct = 19;   // at most this many distinct values ...
constexpr double kMaxCategoricalRatio = 0.1;   // ... and fewer than one per ten rows
constexpr long kAlwaysCategoricalDistinct = 2; // two values are categorical at any length
constexpr double kLt80pcRatio = 0.8;
constexpr long kMultCatsMinDistinct = 3;
constexpr int kSampleSize = 1000;              // draws of the location predicates

std::string dtype_text(py::handle column) { return fx::utf8(fx::text(column.attr("dtype"))); }

// ---------------------------------------------------------------- column forms
// Every predicate reads its column by the one rule of fx/forms.hpp, so a form
// answers as the same values do in the plain form; what is plain already is
// the very object.

using fx::forms::plain_cells;
using fx::forms::plain_column;

// numpy's unique of a column read by plain_column (fx::ordered_unique), through
// the failure handler when `logged`.
py::object ordered_unique(const py::object &dfc, bool logged) {
    return fx::ordered_unique(handles().np_unique, dfc, logged);
}

// ---------------------------------------------------------------- value predicates

// the minimum is compared with 0: a None, pd.NA or NaT reads as the NaN that fails it
py::object is_positive(py::object dfc) {
    return fx::pybool(fx::compare(handles().np_min(plain_cells(dfc)), py::int_(0), Py_GT));
}
py::object is_non_negative(py::object dfc) {
    return fx::pybool(fx::compare(handles().np_min(plain_cells(dfc)), py::int_(0), Py_GE));
}
fx::Rebindable rebind_is_non_negative{"is_non_negative"}, rebind_is_categorical{"is_categorical"};

py::object is_not_all_non_negative(py::object dfc) {
    return fx::pybool(!fx::truthy(rebind_is_non_negative.call(&is_non_negative, dfc)));
}

// len(unique) / len(dfc), with the host's own ZeroDivisionError for an empty column
double distinct_ratio(py::handle unique, py::handle dfc) {
    py::int_ nu(py::len(unique)), nd(py::len(dfc));
    PyObject *r = PyNumber_TrueDivide(nu.ptr(), nd.ptr());
    if (!r) throw py::error_already_set();
    double v = PyFloat_AsDouble(r);
    Py_DECREF(r);
    return v;
}

py::object is_categorical(py::object dfc) {
    dfc = plain_column(dfc);
    py::object u = ordered_unique(dfc, true);
    double ratio = distinct_ratio(u, dfc);
    long n = static_cast<long>(py::len(u));
    return fx::pybool((n <= kMaxCategoricalDistinct && ratio < kMaxCategoricalRatio) ||
                      n == kAlwaysCategoricalDistinct);
}
py::object is_lt80pc_unique_int(py::object dfc) {
    dfc = plain_column(dfc);
    py::object u = ordered_unique(dfc, true);
    return fx::pybool(distinct_ratio(u, dfc) < kLt80pcRatio);
}
py::object is_constant(py::object dfc) {
    return fx::pybool(py::len(ordered_unique(plain_column(dfc), false)) == 1);
}
py::object is_categorical_mult_cats(py::object dfc) {
    dfc = plain_column(dfc);
    if (!fx::truthy(rebind_is_categorical.call(&is_categorical, dfc))) return fx::pybool(false);
    return fx::pybool(static_cast<long>(py::len(ordered_unique(dfc, false))) >= kMultCatsMinDistinct);
}
py::object is_not_categorical(py::object dfc) {
    return fx::pybool(!fx::truthy(rebind_is_categorical.call(&is_categorical, dfc)));
}

// ---------------------------------------------------------------- name- and format-based predicates

// Texts of any string dtype and naive date-times of any unit are parsed;
// zone-aware date-times and time differences are not date strings.
py::object is_string_in_datetime_format(py::object column) {
    column = plain_column(column);
    py::object dtype = column.attr("dtype");
    if (!fx::dtypes::is_text(dtype) && !fx::dtypes::is_datetime(dtype, false)) return fx::pybool(false);
    try {
        fx::dates::parses_quietly(column);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return fx::pybool(false);
    }
    return fx::pybool(true);
}

// The name predicates read a Series' own name (and the location predicates a
// sample of its values): a column without them is refused by name, with the
// host's AttributeError the missing attribute raised, at the step that reads it
// (a dtype gate that fails first answers False without reading the name).
void require_series(py::handle column, const char *call, const char *reads, bool name_only) {
    if (fx::isinstance(column, fx::forms::handles().pd_Series)) return;
    if (name_only && py::hasattr(column, "name")) return;
    std::string given = py::isinstance<py::array>(column)
                            ? "a numpy array"
                            : "a '" + fx::log_text(py::type::handle_of(column).attr("__name__")) + "' object";
    fx::raise(PyExc_AttributeError, std::string(call) + " takes a pandas Series (it reads " + reads + "); " + given +
                                        " was given: pass one, for instance pd.Series(X, name=name)");
}

py::object is_epoch(py::object column) {
    column = plain_column(column);
    if (dtype_text(column) != "int64") return fx::pybool(false);
    require_series(column, "is_epoch", "the column's name", true);
    py::str name = fx::text(column.attr("name"));  // any code point: stays a host text
    if (fx::truthy(name.attr("endswith")("__dt"))) return fx::pybool(true);
    py::object lower = name.attr("lower")();
    return fx::pybool(fx::contains(lower, py::str("date")) || fx::contains(lower, py::str("time")) ||
                      fx::contains(lower, py::str("epoch")));
}

// The part of a name before its first "(": a derived column's function name.
py::object name_stem(py::handle name) { return name.attr("split")("(")[py::int_(0)]; }

bool passes_float_gate(py::handle column) {
    if (fx::isinstance(fx::forms::cell(column, 0), handles().float_type)) return true;
    py::object floats = fx::module_attr("DataUtils").attr("FloatDataTypes")();
    return fx::contains(floats, py::str(dtype_text(column)));
}

py::object location_predicate(py::object column, py::object name, const char *call, const char *long_word,
                              const char *short_word, py::handle range_fun) {
    column = plain_cells(column);  // a missing value of any kind fails the range test as NaN does
    // the name is read first and the sample last: a column without them (a numpy
    // array) is refused only where a step reads one, and answers False before that
    const char *reads = "the column's name and a sample of its values";
    py::object text = name;
    if (name.is_none()) {
        require_series(column, call, reads, true);
        text = py::str(column.attr("name"));
    }
    if (!passes_float_gate(column)) return fx::pybool(false);
    py::object stem = name_stem(text);
    if (!fx::contains(stem, py::str(long_word)) && !fx::contains(stem, py::str(short_word)))
        return fx::pybool(false);
    require_series(column, call, reads, false);
    py::object sample = column.attr("sample")(py::int_(kSampleSize), py::arg("replace") = true);
    return fx::pybool(fx::truthy(sample.attr("apply")(range_fun).attr("all")()));
}

py::object is_longitude(py::object column, py::object name) {
    return location_predicate(column, name, "is_longitude", "longitude", "long", handles().lon_range_fun);
}
py::object is_latitude(py::object column, py::object name) {
    return location_predicate(column, name, "is_latitude", "latitude", "lat", handles().lat_range_fun);
}

py::object is_distance(py::object column) {
    column = plain_column(column);
    py::object numeric = fx::module_attr("DataUtils").attr("NumericDataTypes")();
    if (!fx::contains(numeric, py::str(dtype_text(column)))) return fx::pybool(false);
    require_series(column, "is_distance", "the column's name", true);
    return fx::pybool(fx::contains(name_stem(py::str(column.attr("name"))), py::str("distance")));
}

// x <= bound and x >= -bound, with Python's `and` (the first false operand is the answer)
py::object in_range(py::object x, long bound) {
    py::object first = fx::rich_compare(x, py::int_(bound), Py_LE);
    if (!fx::truthy(first)) return first;
    return fx::rich_compare(x, py::int_(-bound), Py_GE);
}

}  // namespace

FX_MODULE(drumlet, m) {
    fx::init_module(m);
    Handles &h = handles();
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("DataUtils") = py::module_::import("fenrix_libs.utils.data_utils").attr("DataUtils");
    m.attr("logger") = fx::rt().fixed_logger;

    h.np_min = fx::import_attr("numpy", "min");
    h.np_unique = fx::import_attr("numpy", "unique");
    h.float_type = fx::import_attr("builtins", "float");
    const std::string mod = fx::utf8(m.attr("__name__"));
    h.lon_range_fun = fx::leak(fx::native_function(
        mod, "is_longitude.<locals>.lon_range_fun", [](py::object x) { return in_range(x, 180); },
        py::arg("x")));
    h.lat_range_fun = fx::leak(fx::native_function(
        mod, "is_latitude.<locals>.lat_range_fun", [](py::object x) { return in_range(x, 90); },
        py::arg("x")));

    // covered by tests/utils/drumlet/test_value_predicates.py
    fx::def_function(m, "is_positive", &is_positive, py::arg("dfc"));
    fx::def_function(m, "is_non_negative", &is_non_negative, py::arg("dfc"));
    fx::def_function(m, "is_not_all_non_negative", &is_not_all_non_negative, py::arg("dfc"));
    fx::def_function(m, "is_categorical", &is_categorical, py::arg("dfc"));
    fx::def_function(m, "is_lt80pc_unique_int", &is_lt80pc_unique_int, py::arg("dfc"));
    fx::def_function(m, "is_constant", &is_constant, py::arg("dfc"));
    fx::def_function(m, "is_categorical_mult_cats", &is_categorical_mult_cats, py::arg("dfc"));
    fx::def_function(m, "is_not_categorical", &is_not_categorical, py::arg("dfc"));
    // covered by tests/utils/drumlet/test_name_predicates.py
    fx::def_function(m, "is_string_in_datetime_format", &is_string_in_datetime_format, py::arg("column"));
    fx::def_function(m, "is_epoch", &is_epoch, py::arg("column"));
    fx::def_function(m, "is_longitude", &is_longitude, py::arg("column"), py::arg("name") = py::none());
    fx::def_function(m, "is_latitude", &is_latitude, py::arg("column"), py::arg("name") = py::none());
    fx::def_function(m, "is_distance", &is_distance, py::arg("column"));
    // calls that go through these module attributes: a replacement is called
    fx::declare_rebindable(m, {"is_non_negative", "is_categorical"});
}
