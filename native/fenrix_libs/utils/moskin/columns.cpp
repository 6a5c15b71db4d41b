// fenrix_libs.utils.moskin -- column selection, permutation and reshaping
#include "moskin.hpp"

namespace {

using moskin::handles;

// Builds the index X[:, columns], meaning every row and only the listed columns;
// numpy_select_columns and quessel both use it on arrays.
py::tuple all_rows(py::handle columns) { return py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns); }

constexpr const char *kSelectDoc =
    "Select the listed columns of `X`.\n\n"
    "Returns (selected columns, True), or (X itself, False) when `columns_indices_list`\n"
    "is not a non-empty list, `X` has one column, or an index is out of range.";

// Each index must lie in [-n_cols, n_cols), so negative indices count from the end as in numpy.
// With 5 columns, -5 through 4 pass, while 5 or -6 stops the selection. A list X counts its length
// both as its dimension count and as its column count, so a one-item list is refused like a
// one-dimensional array.
py::object numpy_select_columns(py::object X, py::object columns_indices_list) {
    auto unselected = [&] { return py::make_tuple(X, false); };
    if (!PyList_Check(columns_indices_list.ptr()) || py::len(columns_indices_list) == 0)
        return unselected();
    const bool x_is_list = PyList_Check(X.ptr());
    py::object dims = x_is_list ? py::int_(py::len(X)) : py::object(X.attr("ndim"));
    if (fx::compare(dims, py::int_(1), Py_EQ)) {
        fx::log_warning("numpy_select_columns(): Input array has only one column. No column selection will occur.");
        return unselected();
    }
    py::object n_cols = x_is_list ? py::int_(py::len(X)) : py::object(X.attr("shape")[py::int_(1)]);
    // Uses the host's own negation, so n_cols may be any host number, such as a numpy integer
    // taken from shape.
    PyObject *neg = PyNumber_Negative(n_cols.ptr());
    if (!neg) throw py::error_already_set();
    py::object lower = py::reinterpret_steal<py::object>(neg);
    Py_ssize_t position = 0;
    // a snapshot: the comparisons run host code, which may change the caller's list
    for (py::handle index : fx::snapshot(columns_indices_list)) {
        if (!(fx::compare(lower, index, Py_LE) && fx::compare(index, n_cols, Py_LT))) {
            fx::log_obj(fx::level::WARNING,
                        fx::cat("numpy_select_columns(): train_sample_columns_index_list ",
                                std::to_string(position), "th index is ", index,
                                ": this is out of dataset column range [0,", n_cols, "-1]"));
            fx::log_warning("No column selection will occur.");
            return unselected();
        }
        // position counts the indices that passed, from 0, so the warning names the failing index
        // by its place in the list.
        ++position;
    }
    if (x_is_list) {
        // For a list, numpy indexes along the first axis, so this picks list items: X = [a, b, c]
        // with [2, 0] gives [c, a], handed back as a host list.
        py::object picked = handles().np_array(X)[columns_indices_list];
        return py::make_tuple(py::list(picked), true);
    }
    fx::forms::refuse_frame(X, "numpy_select_columns", false);  // a frame's [:, j] looks up labels
    return py::make_tuple(X[all_rows(columns_indices_list)], true);
}

constexpr const char *kFlattenDoc =
    "Turn a one-column array of shape (n, 1) into a one-dimensional array of n values;\n"
    "return `X` itself when it has another form.";

}  // namespace

namespace moskin {

// Flattens only an array with at least two dimensions whose second dimension has size 1. (5, 1)
// becomes (5,), and (5, 1, 3) becomes 15 values. (5, 2) and (5,) come back as they are.
py::object numpy_remove_second_dim(py::object X) {
    if (fx::compare(X.attr("ndim"), py::int_(1), Py_GT) &&
        fx::compare(X.attr("shape")[py::int_(1)], py::int_(1), Py_EQ))
        return X.attr("reshape")(-1);
    return X;
}

// Handles cells that are themselves arrays. If the first cell is an ndarray whose first dimension
// is 1, all cells are joined end to end with concatenate and raveled, so n cells of shape (1,)
// give n values. Any other first cell returns the column unchanged.
py::object numpy_flatten_column(py::object X, py::object remove_second_dim) {
    X = plain_column(X);  // by the column-form rule: a pandas array of no rows fails as a numpy one
    py::object first = fx::forms::cell(X, 0);  // a Series' first row, not its label 0
    if (fx::isinstance(first, handles().ndarray) &&
        fx::compare(first.attr("shape")[py::int_(0)], py::int_(1), Py_EQ)) {
        py::object Y = handles().np_concatenate(X).attr("ravel")();
        if (fx::truthy(remove_second_dim)) Y = numpy_remove_second_dim(Y);
        return Y;
    }
    return X;
}

}  // namespace moskin

namespace {

constexpr const char *kRemoveSecondDimDoc =
    "Reshape `X` to one dimension when its second dimension has size 1, else return `X`.";

constexpr const char *kQuesselDoc =
    "Permute the columns (axis 0) or rows (axis 1) of `X`: entry k of\n"
    "`permutation_indices` is the new position of column (or row) k. Always a new array.";

// A None permutation becomes an empty list and a None axis becomes 0. An empty permutation, or an
// axis other than 0 or 1, returns a copy of X. Here axis 0 reorders columns (X[:, order]) and axis
// 1 reorders rows.
py::object quessel(py::object X, py::object permutation_indices, py::object axis) {
    py::object p = permutation_indices.is_none() ? py::list() : permutation_indices;
    py::object a = axis.is_none() ? py::int_(0) : axis;
    if (!fx::truthy(p)) return X.attr("copy")();
    fx::forms::refuse_frame(X, "quessel", false);  // a frame's [:, j] looks up labels
    // argsort turns "entry k is the new position of k" into "position j takes old k". For example,
    // [2, 0, 1] gives [1, 2, 0], so new column 0 is old column 1, whose entry was 0.
    py::object order = handles().np_argsort(p);  // the inverse of a true permutation
    if (fx::compare(a, py::int_(0), Py_EQ)) return X[all_rows(order)];
    if (fx::compare(a, py::int_(1), Py_EQ))
        return X[py::make_tuple(order, py::slice(py::none(), py::none(), py::none()))];
    return X.attr("copy")();
}

}  // namespace

// quessel resolves its None defaults itself, so the registered signature keeps None.
void register_columns(py::module_ &m) {
    // covered by tests/utils/moskin/test_selection.py
    fx::def_function(m, "numpy_select_columns", &numpy_select_columns, py::arg("X"),
                     py::arg("columns_indices_list"), kSelectDoc);
    fx::def_function(m, "numpy_flatten_column", fx::forms::reading_by_position(&moskin::numpy_flatten_column),
                     py::arg("X"), py::arg("remove_second_dim") = true, kFlattenDoc);
    fx::def_function(m, "quessel", &quessel, py::arg("X"), py::arg("permutation_indices") = py::none(),
                     py::arg("axis") = py::none(), kQuesselDoc);
    fx::def_function(m, "numpy_remove_second_dim", &moskin::numpy_remove_second_dim, py::arg("X"),
                     kRemoveSecondDimDoc);
}
