// fenrix_libs.utils.trennik -- row indicators and splits by target value
//
// Rows are found by one membership mask over the whole target, and reported by
// their positions counted from 0, never by the row labels of a frame.
#include "trennik.hpp"

namespace {

using trennik::handles;

// Docstring of `filter_list`.
constexpr const char *kFilterListDoc = R"(Returns the items of full_list that are not in exclude_list.

Parameters
----------
full_list : list
    Items, in the order kept; duplicates stay.
exclude_list : list
    Items to leave out (hashable).

Returns
-------
list
    A new list; full_list is not changed.
)";

// Docstring of `ref_values_indicator`.
constexpr const char *kRefValuesDoc = R"(Marks the rows whose target holds one of the reference values.

Parameters
----------
y : numpy.ndarray, pandas.Series or pandas.DataFrame
    Target values.
ref_values : list or set
    Reference values; None or empty gives an empty list.
output_non_reference_indicator_flag : bool
    Mark the rows that hold none of them instead.
output_type : str
    "int": a list of 1 and 0, one per row; "bool": a list of truth values;
    anything else: the list of the marked row positions, ascending.

Returns
-------
list
)";

// Docstring of `missing_values_indicator`.
constexpr const char *kMissingValuesDoc = R"(Marks the rows whose target is a missing-value marker.

Parameters
----------
y : numpy.ndarray or pandas.DataFrame
    Target values.
missing_values_reference_list : sequence, optional
    Markers; None stands for the default markers "?", "", "-" and NaN. A NaN
    marker matches null targets. An empty list finds nothing missing.
output_non_missing_indicator_flag : bool, optional
    Mark the rows that are not missing instead.
output_type : str, optional
    "bool": the boolean mask (numpy array); "int": the mask as int64;
    anything else: the list of the marked row positions, ascending.

Returns
-------
numpy.ndarray or list
)";

// Docstring of `numpy_remove_missing_target_rows`.
constexpr const char *kRemoveMissingDoc = R"(Separates the rows with a missing target from the others.

Parameters
----------
y : numpy.ndarray
    Target values, one per row.
X : numpy.ndarray, optional
    Feature rows, one per entry of y.
missing_values_reference_list : sequence, optional
    Markers of missing targets; None stands for the default markers.

Returns
-------
tuple
    With X: (X_non_missing_target_rows, y_non_missing_target_rows,
    non_missing_target_rows, X_missing_target_rows, y_missing_target_rows,
    missing_target_rows); without X the four y and position parts. When no
    target is missing, y and X come back themselves and their missing parts
    are None.
)";

// The rows of y at positions: a Series' by iloc, its labels being its frame's.
py::object get_rows(py::handle data, py::handle rows) {
    if (fx::isinstance(data, handles().pd_Series)) return data.attr("iloc").attr("__getitem__")(rows);
    // For an ndarray, a list of positions selects those rows by fancy indexing.
    return data.attr("__getitem__")(rows);
}
// Indexes with `(rows, :)`, which keeps every column of the chosen rows; X must therefore accept
// two-axis indexing.
py::object get_rows_all_columns(py::handle X, py::handle rows) {
    return X.attr("__getitem__")(py::make_tuple(rows, py::slice()));
}
// Positions along the first axis where the mask is true, as plain host ints in ascending order.
// Example: mask [False, True, True] gives [1, 2].
py::object first_axis_positions(py::handle mask) {
    return handles().np_where(mask)[py::int_(0)].attr("tolist")();
}

// Builds a set from `exclude_list` once, so its items must be hashable, then keeps `full_list`'s
// order and duplicates. Example: [0, 1, 2, 1] minus [1] gives [0, 2].
py::list filter_list(py::object full_list, py::object exclude_list) {
    py::set excluded(exclude_list);
    py::list out;
    for (py::handle item : full_list) {
        int in = PySet_Contains(excluded.ptr(), item.ptr());
        // A negative result means the membership test raised, for example on an unhashable item,
        // and the pending host error is rethrown.
        if (in < 0) throw py::error_already_set();
        if (!in) out.append(item);
    }
    return out;
}

// Builds one membership mask of y against the reference values and renders it as ints, bools or
// positions.
py::object ref_values_indicator(py::object y, py::object ref_values,
                                py::object output_non_reference_indicator_flag,
                                py::object output_type) {
    const trennik::Handles &h = handles();
    // Only DataFrame, ndarray and Series are accepted; the message prints y's type.
    if (!fx::isinstance(y, h.pd_DataFrame) && !fx::isinstance(y, h.np_ndarray) && !fx::isinstance(y, h.pd_Series))
        fx::raise(PyExc_ValueError, "y is not of type: pd.DataFrame or np.array. y type: " +
                                        fx::utf8(fx::text(py::type::handle_of(y))));
    // No reference values gives an empty list whatever `output_type` is.
    if (ref_values.is_none()) return py::list();
    py::list refs(ref_values);  // a set is a collection of values to numpy only as a list
    if (refs.empty()) return py::list();
    // The mask is computed over the form returned by `trennik::read_values`, not over y as passed.
    y = trennik::read_values(y);
    // `invert` flips the mask inside `np.isin`, so the non-reference rows get marked without a
    // second pass.
    py::object mask = h.np_isin(y, refs, py::arg("invert") = fx::truthy(output_non_reference_indicator_flag));
    if (fx::compare(output_type, py::str("int"), Py_EQ)) {
        // Example: y [a, b, a] with refs [a] gives [1, 0, 1].
        py::object out = h.np_zeros(y.attr("shape")[py::int_(0)], py::arg("dtype") = h.int_type);
        out.attr("__setitem__")(mask, 1);
        return out.attr("tolist")();
    }
    if (fx::compare(output_type, py::str("bool"), Py_EQ)) return mask.attr("tolist")();
    // For the same example, the positions come out as [0, 2].
    return first_axis_positions(mask);
}

py::object missing_values_indicator(py::object y, py::object missing_values_reference_list,
                                    py::object output_non_missing_indicator_flag,
                                    py::object output_type) {
    // `None` takes the module's default list bound from `moskin`; an empty list given by the
    // caller is kept as is.
    py::object refs = missing_values_reference_list.is_none()
                          ? fx::module_attr("global_missing_values_reference_list")
                          : missing_values_reference_list;
    py::object values = trennik::read_values(y);
    // Only the first of the three results, the mask, is used.
    py::object mask = fx::unpack(fx::module_attr("numpy_compute_missing_indicator")(
                                     values, refs, py::arg("stop_at_one_missing_value_flag") = false),
                                 3)[0];
    py::object indicator = fx::truthy(output_non_missing_indicator_flag) ? handles().np_invert(mask) : mask;
    // Unlike `ref_values_indicator`, the "bool" and "int" outputs stay numpy arrays rather than
    // host lists.
    if (fx::compare(output_type, py::str("bool"), Py_EQ)) return indicator;
    if (fx::compare(output_type, py::str("int"), Py_EQ)) return indicator.attr("astype")(handles().np_int64);
    return first_axis_positions(indicator);
}

// Each of these either calls the native function or, once the module name has been rebound, the
// current host binding, called by keyword.
fx::Rebindable rebind_missing_values_indicator{"missing_values_indicator"},
    rebind_filter_list{"filter_list"}, rebind_ref_values_indicator{"ref_values_indicator"};

// Splits y, and X when it is given, into rows with a missing target and the other rows, and
// reports the positions of both.
py::object numpy_remove_missing_target_rows(py::object y, py::object X,
                                            py::object missing_values_reference_list) {
    // Asks for the positions of the missing rows, as a list.
    py::object missing =
        rebind_missing_values_indicator.is_own()
            ? missing_values_indicator(y, missing_values_reference_list, py::bool_(false), py::str("list"))
            : rebind_missing_values_indicator.current()(
                  py::arg("y") = y, py::arg("missing_values_reference_list") = missing_values_reference_list,
                  py::arg("output_non_missing_indicator_flag") = false, py::arg("output_type") = "list");
    // These are the values returned when nothing is missing: X stays itself and the missing parts
    // stay `None`.
    py::object non_missing, y_non_missing, y_missing = py::none(), X_non_missing = X,
                                           X_missing = py::none();
    // An empty list of positions is false, which routes to the no-missing branch.
    if (fx::truthy(missing)) {
        // Example: with 5 rows and missing [1, 3], the non-missing positions are [0, 2, 4].
        non_missing = rebind_filter_list.call(&filter_list, fx::range_list(fx::shape(y, 0)), missing);
        y_non_missing = get_rows(y, non_missing);
        y_missing = get_rows(y, missing);
        if (!X.is_none()) {
            X_non_missing = get_rows_all_columns(X, non_missing);
            X_missing = get_rows_all_columns(X, missing);
        }
    } else {
        // y is returned as the same object, and the positions cover every row.
        non_missing = fx::range_list(fx::shape(y, 0));
        y_non_missing = y;
    }
    if (!X.is_none())
        return py::make_tuple(X_non_missing, y_non_missing, non_missing, X_missing, y_missing, missing);
    // When nothing is missing, the last part is the empty list from the indicator, while
    // `y_missing` is `None`.
    return py::make_tuple(y_non_missing, non_missing, y_missing, missing);
}

// With empty or `None` reference values, no split is made and a single object comes back (X if
// given, else y), not a tuple.
py::object numpy_split_on_target_values(py::object y, py::object X, py::object ref_values,
                                        py::object return_indices) {
    if (!fx::truthy(ref_values)) return X.is_none() ? y : X;
    // The rebound indicator is called without the flag, so its own default applies.
    py::object ref_rows =
        rebind_ref_values_indicator.is_own()
            ? ref_values_indicator(y, ref_values, py::bool_(false), py::str("list"))
            : rebind_ref_values_indicator.current()(py::arg("y") = y, py::arg("ref_values") = ref_values,
                                                    py::arg("output_type") = "list");
    py::object other_rows, y_other, y_ref = py::none(), X_other = X, X_ref = py::none();
    if (fx::truthy(ref_rows)) {
        // The other rows are the complement of the reference rows within 0 … n-1, in ascending
        // order.
        other_rows = rebind_filter_list.is_own()
                         ? py::object(filter_list(fx::range_list(fx::shape(y, 0)), ref_rows))
                         : rebind_filter_list.current()(py::arg("full_list") = fx::range_list(fx::shape(y, 0)),
                                                        py::arg("exclude_list") = ref_rows);
        y_other = get_rows(y, other_rows);
        y_ref = get_rows(y, ref_rows);
        if (!X.is_none()) {
            // A DataFrame is cut by position through `iloc` and turned into arrays by `.values`,
            // so both X parts come back as ndarrays.
            if (fx::isinstance(X, handles().pd_DataFrame)) {
                X_other = get_rows(X.attr("iloc"), other_rows).attr("values");
                X_ref = get_rows(X.attr("iloc"), ref_rows).attr("values");
            } else {
                X_other = get_rows_all_columns(X, other_rows);
                X_ref = get_rows_all_columns(X, ref_rows);
            }
        }
    } else {
        // When no row holds a reference value, the reference parts are `None` and y and X come
        // back unchanged.
        other_rows = fx::range_list(fx::shape(y, 0));
        y_other = y;
    }
    // The reference parts always come before the others; the positions are appended only when
    // asked for.
    bool indices = fx::truthy(return_indices);
    if (!X.is_none()) {
        if (indices) return py::make_tuple(X_ref, y_ref, X_other, y_other, ref_rows, other_rows);
        return py::make_tuple(X_ref, y_ref, X_other, y_other);
    }
    if (indices) return py::make_tuple(y_ref, y_other, ref_rows, other_rows);
    return py::make_tuple(y_ref, y_other);
}

}  // namespace

// `numpy_split_on_target_values` is registered without a docstring, unlike the other four
// functions.
void register_target_rows(py::module_ &m) {
    // covered by tests/utils/trennik/test_target_rows.py
    fx::def_function(m, "numpy_split_on_target_values", &numpy_split_on_target_values, py::arg("y"),
                     py::arg("X") = py::none(), py::arg("ref_values") = py::none(),
                     py::arg("return_indices") = false,
                     fx::annotate{{"y", "Union[pd.DataFrame, np.array]"},
                                  {"X", "Union[pd.DataFrame, np.array]"},
                                  {"ref_values", "Union[list, set]"},
                                  {"return_indices", "bool"}});
    fx::def_function(m, "ref_values_indicator", &ref_values_indicator, kRefValuesDoc, py::arg("y"),
                     py::arg("ref_values") = py::none(),
                     py::arg("output_non_reference_indicator_flag") = false,
                     py::arg("output_type") = "list",
                     fx::annotate{{"y", "Union[pd.DataFrame, np.array]"},
                                  {"ref_values", "Union[list, set]"},
                                  {"output_non_reference_indicator_flag", "bool"},
                                  {"output_type", "str"},
                                  {"return", "np.array"}});
    // `filter_list` is registered here, so `rebind_filter_list` can find its module binding.
    fx::def_function(m, "filter_list", &filter_list, kFilterListDoc, py::arg("full_list"),
                     py::arg("exclude_list"),
                     fx::annotate{{"full_list", "list"}, {"exclude_list", "list"}, {"return", "list"}});
    fx::def_function(m, "missing_values_indicator", &missing_values_indicator, kMissingValuesDoc,
                     py::arg("y"), py::arg("missing_values_reference_list") = py::none(),
                     py::arg("output_non_missing_indicator_flag") = false,
                     py::arg("output_type") = "list",
                     fx::annotate{{"y", "Union[pd.DataFrame, np.ndarray]"},
                                  {"missing_values_reference_list", "Optional[Sequence[str]]"},
                                  {"output_non_missing_indicator_flag", "Optional[bool]"},
                                  {"output_type", "Optional[str]"},
                                  {"return", "np.ndarray | list"}});
    // By default X is `None`, which gives the four-part result.
    fx::def_function(m, "numpy_remove_missing_target_rows", &numpy_remove_missing_target_rows,
                     kRemoveMissingDoc, py::arg("y"), py::arg("X") = py::none(),
                     py::arg("missing_values_reference_list") = py::none(),
                     fx::annotate{{"y", "Union[pd.DataFrame, np.ndarray]"},
                                  {"X", "Union[pd.DataFrame, np.ndarray]"},
                                  {"missing_values_reference_list", "Optional[Sequence[str]]"}});
}
