// fenrix_libs.utils.moskin -- FCplus: column, data-set and target predicates
//
// The methods reach each other, numpy_whatis and the array utilities through
// their module-level names at call time, as host code would.
#include "whatis.hpp"
#include <fx/dates.hpp>
#include <fx/dtypes.hpp>

#include <fx/nulls.hpp>
#include <fx/unique_logged.hpp>
#include <pybind11/numpy.h>

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {


using moskin::handles;

// Thresholds of the numeric categorical test: below `uni_max` distinct values
// and `uni_ratio` of the rows; three or four distinct values count only in
// short columns.
constexpr long kAlwaysCategoricalDistinct = 2;
// A numeric column that failed the uni_max and uni_ratio test can still count with up to this many
// distinct values, provided it is shorter than kShortColumnRows.
constexpr long kFewDistinctMax = 4;
constexpr long kShortColumnRows = 30;
// The least distinct count is_column_categorical_mult_cats asks for once a column is already
// categorical.
constexpr long kMultCatsMinDistinct = 3;

// Looked up on every call, so the predicates reach one another through the module's current FCplus
// class.
py::object fcplus(const char *name) { return fx::module_attr("FCplus").attr(name); }
py::object word(const char *w) { return py::str(w); }

// None stands for the module's default markers; anything else is used as given.
py::object resolve(const py::object &reference) {
    // setValueOrDefault is fetched by name and given the module's global marker list as the
    // fallback.
    return fx::module_attr("setValueOrDefault")(reference, fx::module_attr("global_missing_values_reference_list"));
}
// (markers found, type word) of a column
std::pair<py::object, py::object> whatis_pair(const py::object &column, const py::object &reference) {
    // numpy_whatis must answer with a pair. The first item is tested for truth as "markers were
    // found", and the second is compared with the type words used below.
    auto r = fx::unpack(fx::module_attr("numpy_whatis")(column, reference), 2);
    return {r[0], r[1]};
}
// Uses host equality, so a type word of another string type that compares equal also matches.
bool is_one_of(const py::object &w, std::initializer_list<const char *> words) {
    for (const char *x : words)
        if (fx::compare(w, word(x), Py_EQ)) return true;
    return false;
}
bool ndim_is_one(const py::object &X) { return fx::compare(X.attr("ndim"), py::int_(1), Py_EQ); }
// The guard of several frame predicates: the first cell of the frame is a text.
bool first_cell_is_text(const py::object &dfc) {
    // Indexes values with (0, 0), so the column needs at least one row and two-dimensional values.
    py::object first = dfc.attr("values")[py::make_tuple(0, 0)];
    return PyUnicode_Check(first.ptr());
}

// ---------------------------------------------------------------- pass-through predicates

py::object numpy_is_column_datetime(py::object column) {
    // Only whether parsing raises matters. An exception accepted by fx::is_exception_family
    // becomes False; any other propagates.
    try {
        fx::dates::parses_quietly(moskin::plain_column(column));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return fx::pybool(false);
    }
    return fx::pybool(true);
}

// Goes through the module attribute, so a replaced numpy_is_column_datetime is the one called.
py::object is_column_datetime(py::object column) { return fx::module_attr("numpy_is_column_datetime")(column); }

// Answers False for a text first cell without calling FC; otherwise FC's method of that name
// decides on the plain column.
template <const char *Name> py::object guarded(py::object dfc) {
    dfc = moskin::plain_column(dfc);
    if (first_cell_is_text(dfc)) return fx::pybool(false);
    return fx::module_attr("FC").attr(Name)(dfc);
}
template <const char *Name> py::object passed(py::object column) { return fx::module_attr("FC").attr(Name)(column); }
template <const char *Name> py::object passed_named(py::object column, py::object name) {
    return fx::module_attr("FC").attr(Name)(column, name);
}
// These are named char arrays rather than string literals because only objects with linkage can be
// template arguments for guarded, passed and passed_named.
constexpr char kIsPositive[] = "is_positive", kIsNonNegative[] = "is_non_negative",
               kIsNotAllNonNegative[] = "is_not_all_non_negative", kIsLt80[] = "is_lt80pc_unique_int",
               kIsConstant[] = "is_constant", kIsDateText[] = "is_string_in_datetime_format",
               kIsEpoch[] = "is_epoch", kIsLongitude[] = "is_longitude", kIsLatitude[] = "is_latitude",
               kIsDistance[] = "is_distance";

// ---------------------------------------------------------------- column kind tests

py::object is_num_column_categorical(py::object dfc, py::object uni_max, py::object uni_ratio) {
    // Runs two tests in turn. First, a distinct count below uni_max together with a distinct share
    // below uni_ratio gives True: 5 distinct in 100 rows is a share of 0.05 < 0.1. Otherwise,
    // exactly two distinct values is True, more than four is False, and three or four are True
    // only under 30 rows. So 3 distinct in 20 rows (share 0.15) is True, and 5 in 40 rows (0.125)
    // is False.
    dfc = moskin::plain_column(dfc);
    py::object uniques = moskin::ordered_unique(dfc, true);
    py::int_ n_unique(py::len(uniques)), n_rows(py::len(dfc));
    PyObject *ratio = PyNumber_TrueDivide(n_unique.ptr(), n_rows.ptr());  // the host's ZeroDivisionError
    if (!ratio) throw py::error_already_set();
    py::object share = py::reinterpret_steal<py::object>(ratio);
    // Compared with host ordering, so any host numbers work as thresholds.
    if (fx::compare(n_unique, uni_max, Py_LT) && fx::compare(share, uni_ratio, Py_LT)) return fx::pybool(true);
    const long nu = static_cast<long>(py::len(uniques));
    if (nu == kAlwaysCategoricalDistinct) return fx::pybool(true);
    if (nu > kFewDistinctMax) return fx::pybool(false);
    return fx::pybool(static_cast<long>(py::len(dfc)) < kShortColumnRows);
}

// Always passes the defaults, 100 and 0.1, and goes through the FCplus attribute.
py::object num_categorical(const py::object &column) {
    return fcplus("is_num_column_categorical")(column, py::arg("uni_max") = 100, py::arg("uni_ratio") = 0.1);
}

// Text columns decide at once: int_str and char_str are categorical, while float_str and any other
// word outside the numeric pair are not. int_num and float_int_num columns go to the numeric test,
// after the rows holding a found marker are dropped.
py::object is_column_categorical(py::object y, py::object reference) {
    y = moskin::plain_cells(y);  // the markers found are compared with its cells
    reference = resolve(reference);
    auto [markers, type_word] = whatis_pair(y, reference);
    if (is_one_of(type_word, {"int_str", "char_str"})) return fx::pybool(true);
    if (!is_one_of(type_word, {"int_num", "float_int_num"})) return fx::pybool(false);
    if (!fx::truthy(markers)) return num_categorical(y);
    // the rows that hold no marker found (a NaN read from a float array is a
    // new object equal to nothing, so it stays)
    const Py_ssize_t n = fx::shape(y, 0);
    py::list kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = fx::item(y, i);
        // For example, markers [-1] and y [1, -1, 2, 2] keep [1, 2, 2], so the numeric test sees 2
        // distinct values in 3 rows.
        if (!fx::contains(markers, v)) kept.append(v);
    }
    return num_categorical(handles().np_asarray(kept));
}

// Passes the reference list on unresolved, since is_column_categorical resolves it itself.
py::object is_not_categorical(py::object column, py::object reference) {
    return fx::pybool(!fx::truthy(
        fcplus("is_column_categorical")(column, py::arg("missing_values_reference_list") = reference)));
}

py::object is_column_categorical_mult_cats(py::object dfc, py::object reference) {
    dfc = moskin::plain_column(dfc);
    py::object r = fcplus("is_column_categorical")(dfc, py::arg("missing_values_reference_list") = reference);
    // A falsy answer is returned exactly as it came, not converted to False.
    if (!fx::truthy(r)) return r;
    // For example, a text column with values a and b gives False, and one with a, b and c gives
    // True.
    return fx::pybool(static_cast<long>(py::len(moskin::ordered_unique(dfc, false))) >= kMultCatsMinDistinct);
}

py::object is_column_string(py::object column, py::object reference) {
    auto [markers, type_word] = whatis_pair(column, resolve(reference));
    return fx::pybool(fx::compare(type_word, word("char_str"), Py_EQ));
}

py::object is_column_missing(py::object column, py::object reference) {
    auto [markers, type_word] = whatis_pair(column, resolve(reference));
    return fx::pybool(fx::truthy(markers));
}

// ---------------------------------------------------------------- data-set predicates

enum class Hit { Missing, NonNumeric, MissingOrNonNumeric };

// float_str counts as non-numeric here, although is_column_categorical answers False for it.
bool column_hits(Hit test, const py::object &column, const py::object &reference) {
    auto [markers, type_word] = whatis_pair(column, reference);
    auto non_numeric = [&] { return is_one_of(type_word, {"char_str", "int_str", "float_str"}); };
    switch (test) {
    case Hit::Missing: return fx::truthy(markers);
    case Hit::NonNumeric: return non_numeric();
    case Hit::MissingOrNonNumeric: return fx::truthy(markers) || non_numeric();
    }
    return false;
}

// True when no column hits; stops at the first column that does.
py::object dataset_free_of(Hit test, py::object X, py::object reference) {
    X = moskin::plain_column(X);
    reference = resolve(reference);
    // A one-dimensional X is tested as a single column.
    if (ndim_is_one(X)) return fx::pybool(!column_hits(test, X, reference));
    const Py_ssize_t n = fx::shape(X, 1);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (column_hits(test, fx::column(X, i), reference)) return fx::pybool(false);
    return fx::pybool(true);
}

// The indices of the columns that hit.
py::list dataset_hits(Hit test, py::object X, py::object reference) {
    X = moskin::plain_column(X);
    py::list out;
    reference = resolve(reference);
    if (ndim_is_one(X)) {
        // A hit on a one-dimensional X reports index 0, the same as the first column of a 2-D one.
        if (column_hits(test, X, reference)) out.append(0);
        return out;
    }
    const Py_ssize_t n = fx::shape(X, 1);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (column_hits(test, fx::column(X, i), reference)) out.append(i);
    return out;
}

// The indices of the columns on which the FCplus predicate `name` answers true;
// the predicate resolves a None reference list itself.
py::list columns_where(const char *name, py::object X, const py::object &reference) {
    X = moskin::plain_column(X);
    py::list out;
    // Fetches the predicate once per call, before any column is tested.
    py::object predicate = fcplus(name);
    auto ask = [&](const py::object &column) {
        return fx::truthy(predicate(column, py::arg("missing_values_reference_list") = reference));
    };
    if (ndim_is_one(X)) {
        // Unlike dataset_hits, this reshapes a one-dimensional X into a single (n, 1) column
        // before the predicate sees it.
        if (ask(X.attr("reshape")(-1, 1))) out.append(0);
        return out;
    }
    const Py_ssize_t n = fx::shape(X, 1);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (ask(fx::column(X, i))) out.append(i);
    return out;
}

// The data-set predicates index the columns of a numpy array (X[:, i], which looks
// up labels in a frame): a frame with columns is refused by name.
void no_frame(py::handle X, const char *method) {
    // A frame whose second dimension is 0 is not refused.
    if (fx::forms::is_frame(X) && fx::shape(X, 1) > 0)
        fx::forms::refuse_frame(X, std::string("FCplus.") + method, false);
}

py::object is_dataset_missing(py::object X, py::object r) {
    // The frame test runs on X as passed, before dataset_free_of converts it with plain_column.
    no_frame(X, "is_dataset_missing");
    return dataset_free_of(Hit::Missing, X, r);
}
py::object is_dataset_numeric(py::object X, py::object r) {
    no_frame(X, "is_dataset_numeric");
    return dataset_free_of(Hit::NonNumeric, X, r);
}
py::object is_dataset_preprocessed(py::object X, py::object r) {
    no_frame(X, "is_dataset_preprocessed");
    return dataset_free_of(Hit::MissingOrNonNumeric, X, r);
}
py::list get_dataset_missing_columns(py::object X, py::object r) {
    no_frame(X, "get_dataset_missing_columns");
    return dataset_hits(Hit::Missing, X, r);
}
py::list get_dataset_non_numeric_columns(py::object X, py::object r) {
    no_frame(X, "get_dataset_non_numeric_columns");
    return dataset_hits(Hit::NonNumeric, X, r);
}
py::list find_categorical_columns(py::object X, py::object r) {
    no_frame(X, "find_categorical_columns");
    return columns_where("is_column_categorical", X, r);
}
py::list find_numerical_columns(py::object X, py::object r) {
    no_frame(X, "find_numerical_columns");
    return columns_where("is_numerical", X, r);
}

// ---------------------------------------------------------------- statistical recognisers

// A number the host would handle exactly as a double in the comparisons below:
// a float, or an int small enough that numpy's conversion to float64 is exact.
bool exact_double(py::handle o, double limit, double *out) {
    // A float is accepted at any size, but an int only within limit. bool, numpy scalars and other
    // subclasses fail the exact checks and send the caller to the host road.
    if (PyFloat_CheckExact(o.ptr())) {
        *out = PyFloat_AS_DOUBLE(o.ptr());
        return true;
    }
    if (PyLong_CheckExact(o.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        // An int beyond long long sets overflow, and clearing the error leaves no pending
        // exception behind.
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // With the limit at 2**53 the double holds the integer exactly; 2**53 + 1, for one, is
        // refused.
        if (std::fabs(static_cast<double>(v)) > limit) return false;
        *out = static_cast<double>(v);
        return true;
    }
    return false;
}

// Holds plain doubles; deviation carries num_stds * std_value already multiplied.
struct Bounds {
    double mean, deviation, min, max;
};

// Whether every value times k lies within the bounds, on a float64 or integer
// array: the same IEEE arithmetic numpy's scalars would do, without a host
// call per element. Answers -1 when the array or the numbers do not allow it.
int fits_natively(const py::object &X, py::handle k_obj, const Bounds &b) {
    constexpr double kExactLimit = 9007199254740992.0;  // 2**53
    constexpr double kIntValueLimit = 2147483648.0;      // 2**31: k * x stays exact
    constexpr double kIntFactorLimit = 2097152.0;        // 2**21
    if (!py::isinstance<py::array>(X)) return -1;
    py::array a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 1 && a.ndim() != 2) return -1;
    const char kind = a.dtype().kind();
    // Accepts only float64 floats, signed ints of any width, and unsigned ints up to 4 bytes, so
    // every value fits in long long.
    const bool is_float = kind == 'f' && a.itemsize() == 8;
    const bool is_int = kind == 'i' || (kind == 'u' && a.itemsize() <= 4);
    if (!is_float && !is_int) return -1;
    double k;
    // With an int array and an int factor, |k| must stay within 2**21. Since |x| stays below
    // 2**31, the product stays below 2**52 and is exact. In every other case 2**53 bounds k.
    if (!exact_double(k_obj, is_int && PyLong_CheckExact(k_obj.ptr()) ? kIntFactorLimit : kExactLimit, &k))
        return -1;
    auto rejects = [&](double x) {
        double v = k * x;
        // NaN makes every comparison false, so a NaN value is never rejected, just as with the
        // host comparisons.
        return std::fabs(v - b.mean) > b.deviation || v > b.max || v < b.min;
    };
    auto visit = [&](auto arr) -> int {
        auto u = arr.template unchecked<>();
        // A 1-D array is walked as one column of shape(0) rows.
        const Py_ssize_t rows = a.shape(0), cols = a.ndim() == 2 ? a.shape(1) : 1;
        for (Py_ssize_t i = 0; i < rows; ++i)
            for (Py_ssize_t j = 0; j < cols; ++j) {
                double x = static_cast<double>(a.ndim() == 2 ? u(i, j) : u(i));
                // Returning -1 here, even after earlier values passed, makes the caller redo this
                // factor from the start with fits_by_host.
                if (is_int && std::fabs(x) >= kIntValueLimit) return -1;
                if (rejects(x)) return 0;
            }
        return 1;
    };
    // forcecast converts where needed, so an integer array is read as long long.
    if (is_float) return visit(py::array_t<double, py::array::forcecast>(a));
    return visit(py::array_t<long long, py::array::forcecast>(a));
}

// The statistics of one test; num_stds * std_value is formed where the host
// would first need it, after the first value's deviation.
struct Statistics {
    // Borrowed handles to check_statistics's arguments; only deviation_bound is owned.
    py::handle mean, std, min, max, num_stds;
    py::object deviation_bound;
    // Computed once and cached, so the product is formed at most once per check_statistics call.
    py::handle bound() {
        if (!deviation_bound) {
            PyObject *r = PyNumber_Multiply(num_stds.ptr(), std.ptr());
            if (!r) throw py::error_already_set();
            deviation_bound = py::reinterpret_steal<py::object>(r);
        }
        return deviation_bound;
    }
};

// The host's element-by-element test of one factor.
bool fits_by_host(const py::object &X, py::handle k, Statistics &st) {
    auto rejects = [&](const py::object &x) {
        py::object v = fx::steal(PyNumber_Multiply(k.ptr(), x.ptr()));
        py::object dev = fx::steal(PyNumber_Absolute(fx::steal(PyNumber_Subtract(v.ptr(), st.mean.ptr())).ptr()));
        // Applies the same three rejections as fits_natively, in host arithmetic, so values that
        // are not plain keep host semantics.
        return fx::compare(dev, st.bound(), Py_GT) || fx::compare(v, st.max, Py_GT) || fx::compare(v, st.min, Py_LT);
    };
    const Py_ssize_t rows = fx::shape(X, 0);
    if (ndim_is_one(X)) {
        for (Py_ssize_t i = 0; i < rows; ++i)
            if (rejects(fx::item(X, i))) return false;
        return true;
    }
    const Py_ssize_t cols = fx::shape(X, 1);
    for (Py_ssize_t i = 0; i < rows; ++i)
        for (Py_ssize_t j = 0; j < cols; ++j)
            if (rejects(X[py::make_tuple(i, j)])) return false;
    return true;
}

py::object check_statistics(py::object dfc, py::object mean_value, py::object std_value, py::object min_value,
                            py::object max_value, py::object num_stds, py::object unit_factors_list) {
    py::object X = moskin::plain_column(dfc).attr("values");
    Statistics st{mean_value, std_value, min_value, max_value, num_stds, py::object()};
    // plain numbers throughout: the native road gives the host's answers
    constexpr double kExactLimit = 9007199254740992.0;  // 2**53
    Bounds b;
    double unused;
    // Because of short-circuit order, st.bound() is formed here only when the five inputs before
    // it are plain; otherwise fits_by_host forms it on first need.
    const bool plain_numbers = exact_double(mean_value, kExactLimit, &b.mean) &&
                               exact_double(min_value, kExactLimit, &b.min) &&
                               exact_double(max_value, kExactLimit, &b.max) &&
                               exact_double(num_stds, kExactLimit, &unused) &&
                               exact_double(std_value, kExactLimit, &unused) &&
                               exact_double(st.bound(), kExactLimit, &b.deviation);
    // Tries factors in list order. The first factor that fits every value answers True, and an
    // empty list answers False.
    for (py::handle k : unit_factors_list) {
        // A -1 from the native road falls back to the host for this factor only.
        int native = plain_numbers ? fits_natively(X, k, b) : -1;
        bool fits = native >= 0 ? native == 1 : fits_by_host(X, k, st);
        if (fits) return fx::pybool(true);
    }
    return fx::pybool(false);
}

py::object is_column_height(py::object dfc) {
    dfc = moskin::plain_column(dfc);
    // A text first cell ends the test before any statistics are computed.
    if (first_cell_is_text(dfc)) return fx::pybool(false);
    // US adult height in inches; the factor 2.54 reads a column of centimetres
    py::list factors = fx::list_of({py::int_(1), py::float_(2.54)});
    return fcplus("check_statistics")(dfc, 66.4, 3.9250000000000003, 21.49, 107.08, 3, factors);
}

py::object is_column_weight(py::object dfc) {
    dfc = moskin::plain_column(dfc);
    if (first_cell_is_text(dfc)) return fx::pybool(false);
    // US adult weight in pounds; the factor 0.453592 reads a column of kilograms
    py::list factors = fx::list_of({py::int_(1), py::float_(0.453592)});
    return fcplus("check_statistics")(dfc, 177.9, 40.9, 102, 300, 3, factors);
}

py::object is_column_age(py::object dfc, py::object reference) {
    dfc = moskin::plain_column(dfc);
    reference = resolve(reference);
    // The type word comes from the first row of values alone, not from the whole column.
    auto [markers, type_word] = whatis_pair(dfc.attr("values")[py::int_(0)], reference);
    if (first_cell_is_text(dfc) || !fx::compare(type_word, word("int_num"), Py_EQ)) return fx::pybool(false);
    // With mean 40, std 20 and 2 stds, the deviation bound is 40, so a value passes only within
    // [0, 80]. 85 is rejected because |85 - 40| = 45 > 40.
    return fcplus("check_statistics")(dfc, 40, 20, 0, 100, 2, fx::list_of({py::int_(1)}));
}

py::object is_column_sex(py::object dfc) {
    dfc = moskin::plain_column(dfc);
    if (!first_cell_is_text(dfc)) return fx::pybool(false);
    py::object u = dfc[py::int_(0)].attr("unique")();
    // Needs exactly two distinct values, which lower-cased must form male/female or m/f in either
    // order. So ('Male', 'FEMALE') is True, but ('M', 'female') is False because the long and
    // short forms are not mixed.
    if (py::len(u) != 2) return fx::pybool(false);
    py::object a = u[py::int_(0)].attr("lower")(), b = u[py::int_(1)].attr("lower")();
    auto is = [](const py::object &v, const char *w) { return fx::compare(v, word(w), Py_EQ); };
    if (is(a, "male") && is(b, "female")) return fx::pybool(true);
    if (is(b, "male") && is(a, "female")) return fx::pybool(true);
    if (is(a, "m") && is(b, "f")) return fx::pybool(true);
    return fx::pybool(is(b, "m") && is(a, "f"));
}

// The dtype of the frame's first column: a frame itself has no single dtype.
// Date-times (naive or zone-aware) and time differences count in any unit:
// pandas 3 parses to microseconds where pandas 2 gave nanoseconds.
py::object is_column_timestamp(py::object series) {
    series = moskin::plain_column(series);
    if (first_cell_is_text(series)) return fx::pybool(false);
    // iloc picks the first column by position, whatever its label.
    py::object column = series.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    py::object dtype = column.attr("dtype");
    return fx::pybool(fx::dtypes::is_datetime(dtype, true) || fx::dtypes::is_timedelta(dtype));
}

// ---------------------------------------------------------------- target predicates

py::object is_dataset_for_classification(py::object y, py::object X, py::object reference) {
    // Ignores X; y is judged by is_column_categorical alone.
    return fcplus("is_column_categorical")(y, py::arg("missing_values_reference_list") = reference);
}

// A label that is null and unequal to itself (NaN, NaT) cannot be found again
// in a dict; such labels are grouped per type so that they form one class.
bool needs_null_bucket(PyObject *v, bool may_be_null) {
    // Only float NaN (any float subclass, through PyFloat_Check) and nulls other than None and
    // pd.NA take a bucket. With may_be_null false, no value does.
    if (!may_be_null) return false;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (v == Py_None || v == handles().pd_NA.ptr()) return false;  // singletons group by identity
    return fx::is_null(v);
}

py::list getClasses(py::object y, py::object exclude_missing_class_flag, py::object reference) {
    y = moskin::plain_cells(y);  // None, pd.NA and NaT are the one missing class NaN is
    reference = resolve(reference);
    auto [markers, type_word] = whatis_pair(y, reference);
    // Marker rows are skipped only when markers were found and the flag is truthy.
    const bool exclude = fx::truthy(markers) && fx::truthy(exclude_missing_class_flag);
    // numpy arrays of these kinds hold no null value
    bool may_be_null = true;
    if (py::isinstance<py::array>(y)) {
        char kind = py::reinterpret_borrow<py::array>(y).dtype().kind();
        // Bool, integer, bytes and text arrays hold no null, so every value goes straight to the
        // dict.
        may_be_null = !(kind == 'b' || kind == 'i' || kind == 'u' || kind == 'S' || kind == 'U');
    }
    std::vector<std::pair<py::object, Py_ssize_t>> classes;  // in order of first occurrence
    py::dict index_of;                                         // label -> position in classes
    std::unordered_map<PyTypeObject *, size_t> null_index_of;
    const Py_ssize_t n = fx::shape(y, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = fx::item(y, i);
        if (exclude && fx::contains(markers, v)) continue;
        if (needs_null_bucket(v.ptr(), may_be_null)) {
            // Keeps one bucket per type, so [nan, 1.0, nan] gives [(nan, 2.0), (1.0, 1.0)]. A
            // float NaN and a numpy float64 NaN, however, become two classes. The first null
            // object seen stands for its class.
            auto [it, fresh] = null_index_of.emplace(Py_TYPE(v.ptr()), classes.size());
            if (fresh) classes.emplace_back(v, 0);
            ++classes[it->second].second;
            continue;
        }
        // Dict equality merges equal labels of different types, so 1, 1.0 and True share one class
        // under the first one seen. A null result without an error means a new label; hash or
        // comparison errors propagate.
        PyObject *pos = PyDict_GetItemWithError(index_of.ptr(), v.ptr());
        if (pos) {
            ++classes[PyLong_AsSsize_t(pos)].second;
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            index_of[v] = py::int_(classes.size());
            classes.emplace_back(v, 1);
        }
    }
    py::list out;
    // Returns (label, count) tuples, with each count as a float.
    for (auto &c : classes) out.append(py::make_tuple(c.first, py::float_(static_cast<double>(c.second))));
    return out;
}

}  // namespace

void register_fcplus(py::module_ &m) {
    const char *ref = "missing_values_reference_list";
    auto none = [] { return py::none(); };
    // Every entry below is a static method of the one FCplus class built here.
    fx::ClassBuilder c(m, "FCplus");
    // covered by tests/utils/moskin/test_passthrough_predicates.py
    c.def_static("is_column_datetime", &is_column_datetime, py::arg("column"),
                 "Whether pandas can parse column as dates.");
    // covered by tests/utils/moskin/test_column_kinds.py
    c.def_static("is_num_column_categorical", &is_num_column_categorical, py::arg("dfc"),
                 py::arg("uni_max") = 100, py::arg("uni_ratio") = 0.1,
                 "Whether a numeric column is categorical by its count and share of distinct values.");
    c.def_static("is_column_categorical", &is_column_categorical, py::arg("y"), py::arg(ref) = none(),
                 fx::annotate{{"y", "np.ndarray"}, {"return", "bool"}},
                 "Whether column y is categorical: any int_str or char_str column, numbers by their distinct values.");
    // covered by tests/utils/moskin/test_dataset_predicates.py
    c.def_static("find_categorical_columns", &find_categorical_columns, py::arg("X"), py::arg(ref) = none(),
                 fx::annotate{{"X", "np.ndarray"}},
                 "Indices of the columns of X that is_column_categorical accepts.");
    // is_numerical and is_column_not_categorical both bind is_not_categorical, under the argument
    // names y and dfc.
    c.def_static("is_numerical", &is_not_categorical, py::arg("y"), py::arg(ref) = none(),
                 fx::annotate{{"y", "np.ndarray"}, {"return", "bool"}},
                 "The negation of is_column_categorical.");
    c.def_static("find_numerical_columns", &find_numerical_columns, py::arg("X"), py::arg(ref) = none(),
                 fx::annotate{{"X", "np.ndarray"}},
                 "Indices of the columns of X that is_numerical accepts.");
    // covered by tests/utils/moskin/test_target_predicates.py
    c.def_static("is_dataset_for_classification", &is_dataset_for_classification, py::arg("y"),
                 py::arg("X") = none(), py::arg(ref) = none(),
                 fx::annotate{{"y", "np.ndarray"}, {"X", "np.ndarray"}, {"return", "bool"}},
                 "Whether target y is categorical; X is not read.");
    c.def_static("is_dataset_preprocessed", &is_dataset_preprocessed, py::arg("X"), py::arg(ref) = none(),
                 fx::annotate{{"X", "np.ndarray"}, {"return", "bool"}},
                 "True when no column of X holds a missing-value marker or text.");
    c.def_static("is_dataset_missing", &is_dataset_missing, py::arg("X"), py::arg(ref) = none(),
                 fx::annotate{{"X", "np.ndarray"}, {"return", "bool"}},
                 "True when no column of X holds a missing-value marker.");
    c.def_static("get_dataset_missing_columns", &get_dataset_missing_columns, py::arg("X"),
                 py::arg(ref) = none(), fx::annotate{{"X", "np.ndarray"}},
                 "Indices of the columns of X that hold a missing-value marker.");
    c.def_static("is_dataset_numeric", &is_dataset_numeric, py::arg("X"), py::arg(ref) = none(),
                 fx::annotate{{"X", "np.ndarray"}, {"return", "bool"}},
                 "True when no column of X holds text (char_str, int_str or float_str).");
    c.def_static("get_dataset_non_numeric_columns", &get_dataset_non_numeric_columns, py::arg("X"),
                 py::arg(ref) = none(), fx::annotate{{"X", "np.ndarray"}},
                 "Indices of the columns of X that hold text (char_str, int_str or float_str).");
    // covered by tests/utils/moskin/test_recognisers.py
    c.def_static("check_statistics", &check_statistics, py::arg("dfc"), py::arg("mean_value"),
                 py::arg("std_value"), py::arg("min_value"), py::arg("max_value"), py::arg("num_stds"),
                 py::arg("unit_factors_list"),
                 "Whether one unit factor brings every value of dfc within the given statistics.");
    c.def_static("is_column_missing", &is_column_missing, py::arg("column"), py::arg(ref) = none(),
                 fx::annotate{{"return", "bool"}},
                 "Whether the type inference finds a missing-value marker in column.");
    c.def_static("is_column_sex", &is_column_sex, py::arg("dfc"),
                 "Whether the two distinct texts of dfc are male and female, or m and f, in any letter case.");
    c.def_static("is_column_height", &is_column_height, py::arg("dfc"),
                 "Whether dfc reads as human heights in inches or centimetres.");
    c.def_static("is_column_weight", &is_column_weight, py::arg("dfc"),
                 "Whether dfc reads as human weights in pounds or kilograms.");
    c.def_static("is_column_age", &is_column_age, py::arg("dfc"), py::arg(ref) = none(),
                 "Whether dfc holds integers that read as ages.");
    c.def_static("is_column_timestamp", &is_column_timestamp, py::arg("series"),
                 "Whether the first column of frame series has a date-time or time-difference dtype, of any unit.");
    c.def_static("is_column_positive", &guarded<kIsPositive>, py::arg("dfc"), fx::annotate{{"return", "bool"}},
                 "drumlet's is_positive, False when the first cell is text.");
    c.def_static("is_column_non_negative", &guarded<kIsNonNegative>, py::arg("dfc"),
                 "drumlet's is_non_negative, False when the first cell is text.");
    c.def_static("is_column_not_all_non_negative", &guarded<kIsNotAllNonNegative>, py::arg("dfc"),
                 "drumlet's is_not_all_non_negative, False when the first cell is text.");
    c.def_static("is_column_lt80pc_unique_int", &guarded<kIsLt80>, py::arg("dfc"),
                 "drumlet's is_lt80pc_unique_int, False when the first cell is text.");
    c.def_static("is_column_constant", &passed<kIsConstant>, py::arg("dfc"),
                 "drumlet's is_constant.");
    c.def_static("is_column_categorical_mult_cats", &is_column_categorical_mult_cats, py::arg("dfc"),
                 py::arg(ref) = none(),
                 "Whether dfc is categorical with three or more distinct values.");
    c.def_static("is_column_not_categorical", &is_not_categorical, py::arg("dfc"), py::arg(ref) = none(),
                 "The negation of is_column_categorical.");
    c.def_static("is_column_string", &is_column_string, py::arg("column"), py::arg(ref) = none(),
                 "Whether the type word of column is char_str.");
    c.def_static("is_column_string_in_datetime_format", &passed<kIsDateText>, py::arg("column"),
                 "drumlet's is_string_in_datetime_format.");
    c.def_static("is_column_epoch", &passed<kIsEpoch>, py::arg("column"),
                 "drumlet's is_epoch.");
    c.def_static("is_column_longitude", &passed_named<kIsLongitude>, py::arg("column"), py::arg("name") = none(),
                 "drumlet's is_longitude.");
    c.def_static("is_column_latitude", &passed_named<kIsLatitude>, py::arg("column"), py::arg("name") = none(),
                 "drumlet's is_latitude.");
    c.def_static("is_column_distance", &passed<kIsDistance>, py::arg("column"),
                 "drumlet's is_distance.");
    c.def_static("getClasses", &getClasses, py::arg("y"), py::arg("exclude_missing_class_flag") = true,
                 py::arg(ref) = none(), fx::annotate{{"y", "np.ndarray"}},
                 "The classes of target y with their counts, in order of first occurrence.");
    c.finish();

    // covered by tests/utils/moskin/test_passthrough_predicates.py
    fx::def_function(m, "numpy_is_column_datetime", &numpy_is_column_datetime,
                     "Whether pandas can parse column as dates.", py::arg("column"));
}
