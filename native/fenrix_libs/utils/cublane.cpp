// fenrix_libs.utils.cublane -- outlier mitigation by interquartile limits
//
// The limits are Q1 - 1.5 IQR and Q3 + 1.5 IQR, by default moved by exp(a MC)
// and exp(b MC), MC being the mean of the quartile and octile skewness: a cheap
// stand-in for the medcouple, whose cost grows with the square of the rows.
#include <fx/fx.hpp>
#include <fx/forms.hpp>

namespace py = pybind11;

namespace {

struct Handles {
    py::handle np_exp, np_where, np_logical_or, np_flatnonzero, np_nan, pd_DataFrame, pd_Series,
        pd_RangeIndex, warnings;
};
Handles &handles() { static Handles h; return h; }  // filled in the module's init

// The element types whose columns are examined; 8-bit and unsigned integers,
// booleans, dates, texts and objects never are.
const char *const kNumerics[] = {"int16", "int32", "int64", "float16", "float32", "float64"};

constexpr double kFence = 1.5;
constexpr double kMedianLevel = 0.5, kOctileLow = 0.125, kOctileHigh = 0.875;
// Exponent coefficients of the lower (a) and upper (b) limit, for MC >= 0 and MC < 0.
constexpr double kAPositive = -3.5, kANegative = -4.0, kBPositive = 4.0, kBNegative = 3.5;

constexpr const char *kIQRDoc = R"(Calculates the interquartile-range (IQR).

Parameters
----------
data : pandas.DataFrame or pandas.Series
    Numeric data; missing values are left out of the quantiles.
lower_q, upper_q : float
    Quantile levels of Q1 and Q3.

Returns
-------
tuple
    (Q1, Q3, IQR): series labelled by column for a frame, numbers for a column.
)";

constexpr const char *kBoundariesDoc = R"(Calculates the boundaries for outliers detection using either IQR or adjusted IQR (skewness adjustment).

Parameters
----------
data : pandas.DataFrame or pandas.Series
    Numeric data.
lower_q, upper_q : float
    Quantile levels of Q1 and Q3.
IQR_adjusted : bool
    False gives Q1 - 1.5 IQR and Q3 + 1.5 IQR. True moves them by the
    skewness measure MC, the mean of the quartile and octile skewness:
    Q1 - 1.5 exp(a MC) IQR and Q3 + 1.5 exp(b MC) IQR, with (a, b) = (-3.5, 4)
    when MC >= 0 and (-4, 3.5) otherwise.

Returns
-------
tuple
    (lower limit, upper limit): series labelled by column for a frame,
    numbers for a column.
)";

constexpr const char *kRemoveDoc = R"(Detects, removes or replaces with NaNs numerical outliers. The IQR (interquartile range) method is used.

Parameters
----------
data : pandas.DataFrame
    The frame, changed in place.
columns : list
    Labels of the columns to examine; those that are not numeric columns of
    the frame (int16, int32, int64, float16, float32, float64) are skipped.
lower_q, upper_q : float
    Quantile levels of Q1 and Q3.
replace_with_nan : bool
    True replaces each outlier with NaN (an integer column becomes a float
    column when it gets one); False removes every row holding an outlier.
IQR_adjusted : bool
    Use the skewness-adjusted limits (see calculate_boundaries).

Returns
-------
pandas.DataFrame
    `data` itself. Values equal to a limit and missing values are never
    outliers; limits are computed once, from the frame as given.
)";

// The data are read by the rule (fx/forms.hpp): a nullable or pyarrow column as
// the numpy column of its values, NaN where one is missing, so its quantiles and
// limits are those of the same values in float64 or int64.
py::object calculate_IQR(py::object data, py::object lower_q, py::object upper_q) {
    data = fx::forms::plain(data);
    py::object q3 = data.attr("quantile")(upper_q);
    py::object q1 = data.attr("quantile")(lower_q);
    return py::make_tuple(q1, q3, q3 - q1);
}

// The coefficient for MC >= 0 or for MC < 0 (NaN included), column by column
// when MC is a series.
py::object coefficient(py::handle mc, double non_negative, double negative) {
    py::object test = fx::rich_compare(mc, py::int_(0), Py_GE);
    if (py::isinstance(mc, handles().pd_Series))
        return handles().pd_Series(handles().np_where(test, non_negative, negative),
                                   py::arg("index") = mc.attr("index"));
    return py::float_(fx::truthy(test) ? non_negative : negative);
}

py::object calculate_boundaries(py::object data, py::object lower_q, py::object upper_q,
                                py::object IQR_adjusted) {
    data = fx::forms::plain(data);
    py::tuple iqr_parts = calculate_IQR(data, lower_q, upper_q);
    py::object q1 = iqr_parts[0], q3 = iqr_parts[1], iqr = iqr_parts[2];
    py::float_ fence(kFence);
    if (!fx::truthy(IQR_adjusted)) return py::make_tuple(q1 - fence * iqr, q3 + fence * iqr);
    py::object q2 = data.attr("quantile")(kMedianLevel);
    py::object q875 = data.attr("quantile")(kOctileHigh);
    py::object q125 = data.attr("quantile")(kOctileLow);
    py::object quartile_skew = ((q3 - q2) - (q2 - q1)) / (q3 - q1);
    py::object octile_skew = ((q875 - q2) - (q2 - q125)) / (q875 - q125);
    py::object mc = (quartile_skew + octile_skew) / py::int_(2);
    py::object a = coefficient(mc, kAPositive, kANegative);
    py::object b = coefficient(mc, kBPositive, kBNegative);
    py::object lower = q1 - fence * handles().np_exp(a * mc) * iqr;
    py::object upper = q3 + fence * handles().np_exp(b * mc) * iqr;
    return py::make_tuple(lower, upper);
}

// Removes the rows at the given positions from the frame itself. drop works by
// label, and would also take rows that merely share a flagged row's label, so
// the labels are set aside while the rows are dropped by position.
void drop_positions(py::handle data, py::handle positions, py::handle keep) {
    py::object labels = data.attr("index");
    data.attr("index") = handles().pd_RangeIndex(py::len(labels));
    try {
        // pandas 3.1 deprecates drop's inplace, the one way to take rows out of the
        // caller's frame itself; its warning would name the caller's line
        fx::with_scope(handles().warnings.attr("catch_warnings")(), [&] {
            handles().warnings.attr("filterwarnings")(
                "ignore", py::arg("message") = "The inplace keyword in DataFrame.drop is deprecated");
            data.attr("drop")(positions, py::arg("axis") = 0, py::arg("inplace") = true);
        });
    } catch (py::error_already_set &) {
        data.attr("index") = labels;
        throw;
    }
    data.attr("index") = labels.attr("__getitem__")(keep);
}

// The labels of the numeric columns: pandas' select_dtypes among numpy dtypes,
// and the nullable and pyarrow columns whose plain dtype (fx::forms::plain_dtype:
// "Int64" as "int64", "double[pyarrow]" as "float64") is one of kNumerics.
py::list numeric_columns(py::handle data) {
    py::list numerics;
    for (const char *name : kNumerics) numerics.append(name);
    py::list out(data.attr("select_dtypes")(py::arg("include") = numerics).attr("columns"));
    py::object dtypes = fx::snapshot(data.attr("dtypes"));
    py::object labels = fx::snapshot(data.attr("columns"));
    const Py_ssize_t n = fx::length(dtypes);
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::object dtype = fx::item(dtypes, j);
        if (!fx::forms::needs_reading(dtype)) continue;
        py::object plain = fx::text(fx::forms::plain_dtype(dtype));
        for (const char *name : kNumerics)
            if (fx::text_is(plain, name)) out.append(fx::item(labels, j));
    }
    return out;
}

py::object remove_outliers(py::object data, py::object columns, py::object lower_q,
                           py::object upper_q, py::object replace_with_nan, py::object IQR_adjusted) {
    if (!py::isinstance(data, handles().pd_DataFrame))
        fx::raise_with(PyExc_TypeError,
                       py::str("Data type {0} is not supported. Use Pandas DataFrame.")
                           .attr("format")(py::type::handle_of(data)));
    py::list cols(py::set(columns).attr("intersection")(numeric_columns(data)));
    if (py::len(cols) == 0) fx::raise(PyExc_ValueError, "Numerical columns names are missing.");

    // the limits and flags come from the plain columns; what is written back
    // keeps the caller's dtype
    py::object own = data.attr("__getitem__")(cols);
    py::object restricted = fx::forms::plain_frame(own);
    py::tuple limits = calculate_boundaries(restricted, lower_q, upper_q, IQR_adjusted);
    py::object constrain = handles().np_logical_or(fx::rich_compare(restricted, limits[0], Py_LT),
                                                   fx::rich_compare(restricted, limits[1], Py_GT));
    if (fx::truthy(replace_with_nan)) {
        py::object replaced = restricted.attr("where")(constrain.attr("__invert__")(), handles().np_nan);
        // Whole columns are replaced, so an integer column that gets a NaN becomes
        // a float column instead of being written into.
        for (py::handle col : cols) {
            py::object values = replaced.attr("__getitem__")(col);
            // a nullable or pyarrow column holds the NaN written into it as its missing
            // value (a label that several columns share has no one dtype: left as it is)
            py::object dtype = py::getattr(own.attr("__getitem__")(col), "dtype", py::none());
            if (!dtype.is_none() && fx::forms::needs_reading(dtype)) values = values.attr("astype")(dtype);
            data.attr("__setitem__")(col, values);
        }
    } else {
        py::object mask = constrain.attr("any")(py::arg("axis") = 1).attr("to_numpy")();
        py::object positions = handles().np_flatnonzero(mask);
        if (py::len(positions)) drop_positions(data, positions, mask.attr("__invert__")());
    }
    return data;
}

}  // namespace

FX_MODULE(cublane, m) {
    fx::init_module(m);
    Handles &h = handles();
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    h.np_exp = fx::import_attr("numpy", "exp");
    h.np_where = fx::import_attr("numpy", "where");
    h.np_logical_or = fx::import_attr("numpy", "logical_or");
    h.np_flatnonzero = fx::import_attr("numpy", "flatnonzero");
    h.np_nan = fx::import_attr("numpy", "nan");
    h.pd_DataFrame = fx::import_attr("pandas", "DataFrame");
    h.pd_Series = fx::import_attr("pandas", "Series");
    h.pd_RangeIndex = fx::import_attr("pandas", "RangeIndex");
    h.warnings = fx::import_module("warnings");

    // covered by tests/utils/cublane/test_outliers.py
    fx::def_function(m, "calculate_IQR", &calculate_IQR, kIQRDoc, py::arg("data"),
                     py::arg("lower_q") = 0.25, py::arg("upper_q") = 0.75,
                     fx::annotate{{"data", "pd.DataFrame"}, {"return", "tuple"}});
    fx::def_function(m, "calculate_boundaries", &calculate_boundaries, kBoundariesDoc,
                     py::arg("data"), py::arg("lower_q") = 0.25, py::arg("upper_q") = 0.75,
                     py::arg("IQR_adjusted") = true,
                     fx::annotate{{"data", "pd.DataFrame"}, {"return", "tuple"}});
    fx::def_function(m, "remove_outliers", &remove_outliers, kRemoveDoc, py::arg("data"),
                     py::arg("columns"), py::arg("lower_q") = 0.25, py::arg("upper_q") = 0.75,
                     py::arg("replace_with_nan") = true, py::arg("IQR_adjusted") = true,
                     fx::annotate{{"data", "pd.DataFrame"}, {"columns", "list"},
                                  {"return", "pd.DataFrame"}});
}
