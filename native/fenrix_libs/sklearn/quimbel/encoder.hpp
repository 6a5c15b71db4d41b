// fenrix_libs.sklearn.quimbel -- declarations shared by FastOrdinalEncoder's files
//
// fit and transform take one of several roads through X (an array's object,
// number or text columns, a frame of Arrow texts, the plain way), each in a
// file of its own; encoder.cpp holds the class's entry points, which choose
// among them. What one file defines and another calls is declared here,
// grouped by the file that defines it, in the order of a fit and a transform.
#pragma once
#include "numbers.hpp"
#include "quimbel.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quimbel {

// ================================================================ encoder.cpp
// The class's entry points (init, fit, _transform, fit_transform) and its registration.

inline constexpr const char *kFeatureCount =
    "The number of features in X is different to the number of features of the fitted data. "
    "The fitted data had {} features and the X has {} features.";
inline constexpr const char *kUnknownCategories =
    "Found unknown categories {0} in column {1} during transform";

py::object format(const char *pattern, py::handle a, py::handle b);  // pattern.format(a, b)
bool raises_on_unknown(py::handle self);                              // handle_unknown is 'error'
// Any NaN, and the missing values read as NaN (the forms of X).
bool nan_like(PyObject *v);

// set by register_encoder
extern py::handle encoder_class;
extern py::handle base_transform;  // the class's transform as registered: the base's

// ================================================================ fit_input.cpp
// What the base fits on for an array: one row per distinct value.

// Whether the settings let the base learn from the distinct values alone.
bool reducible_settings(py::handle self);
// What the base fits on, and each cell's position among its column's distinct
// values when `positions` is asked for.
py::object fit_input(py::handle self, py::object X, py::object *positions,
                     std::vector<std::vector<PyObject *>> &firsts, std::vector<Py_ssize_t> &counts);
// Whether categories_ holds the first counts[j] values of each column j of `rows`.
bool rows_are_categories(py::handle categories, const py::array &rows, const std::vector<Py_ssize_t> &counts);

// ================================================================ kept_lookups.cpp
// What transform keeps of the fit: each column's lookups, in the instance's __dict__.

// One column of kept lookups, as a transform reads them.
struct ColumnLookup {
    PyObject *categories = nullptr, *table = nullptr;  // borrowed from the kept tuple
    PyObject *known = nullptr;                         // nullptr: the table's keys
    PyObject *nan_key = nullptr;
    Py_ssize_t size = -1;
    bool nan_known = false, rising = false;
    const int32_t *index = nullptr;  // the slots of the categories' CategoryIndex
    size_t index_size = 0;
};

// Keeps the lookups of the fit just made; any failure leaves them to the first transform.
void keep_fitted_lookups(py::handle self, py::handle categories, py::handle tables);
// The kept lookups as they stand for categories_ and the tables, built again when
// stale; false (and `out` empty) when there are none to be had. `hold` holds what
// `out` points into.
bool fitted_lookups(py::handle self, py::handle categories, py::handle tables, Py_ssize_t n,
                    py::object &hold, std::vector<ColumnLookup> &out);
PyObject *table_at(py::handle tables, Py_ssize_t i);  // table `i` of the tables, or nullptr (borrowed)

// ================================================================ fit_transform_once.cpp
// fit_transform in one reading of X: the codes fit keeps for transform.

// What fit keeps for transform within fit_transform.
struct PendingCodes {
    PyObject *self = nullptr;  // the encoder inside fit_transform
    py::object X, codes;       // X as fit saw it, and its codes once fitted
    bool arrow = false;        // X a frame of Arrow texts
    bool final = false;        // the codes are transform's whole result (arrow_codes)
    py::object frame, columns; // a frame of Arrow texts fit_transform was given, and its columns
};
extern thread_local PendingCodes pending;  // per thread

// Within fit_transform of this class itself, `pending` names the encoder; emptied
// however the call ends.
struct PendingScope {
    explicit PendingScope(py::handle self);
    ~PendingScope();
};

// Within fit_transform (`positions` set), the codes of the cells of X fit has
// just read, kept in `pending`.
void keep_pending_codes(py::handle self, const py::object &X, const py::object &positions, py::handle input,
                        py::handle categories, const py::dict &tables,
                        const std::vector<std::vector<PyObject *>> &firsts, const std::vector<Py_ssize_t> &counts);
// Whether the output dtype is float64, in which the codes are written.
bool float64_output(py::handle self);
// Whether the codes fit_transform kept are a two-dimensional array of `shape`.
bool codes_of_shape(const py::object &codes, const py::tuple &shape);

// ================================================================ arrow_fit.cpp
// A frame of Arrow texts at fit.

struct ArrowFit {
    py::object rows;                             // what the base fits on
    // only within fit_transform: an (n, m) int64 array whose first half holds each
    // cell's id as int32 (kMissing for a gap), row by row; its codes are written
    // over them (arrow_codes)
    py::object positions;
    std::vector<std::vector<py::object>> texts;  // each column's texts, in order
    std::vector<std::vector<int64_t>> rank;      // each column's id -> the place of its text among them
    std::vector<char> missing;                   // whether a column holds a gap
};

// The rows for the base, or false when X is not read here (the plain way then fits).
bool arrow_rows(py::handle self, py::handle X, py::handle arrays, bool keep_positions, ArrowFit &f);
// Whether categories_ holds each column's texts as they were handed over.
bool arrow_categories(py::handle categories, const ArrowFit &f);
// The cells' codes, written over their ids; `final`: they are transform's whole result.
py::object arrow_codes(py::handle self, const ArrowFit &f, bool &final);

// ================================================================ frame_names.cpp
// The check of a frame's column names, where its outcome is plain.

// Whether X was validated here (fit: `reset`); false leaves it to scikit-learn.
bool validated_frame(py::handle self, py::handle X, bool reset);

// ================================================================ transform_columns.cpp
// An array's columns at transform: the base's split, a number or text column
// searched natively, one column the plain way.

void set_column(py::handle array, py::int_ col, py::handle values);  // array[:, col] = values
// One column the plain way: the unseen scan, then the encoding.
void encode_column(py::handle self, py::int_ col, py::object Xi, py::object cats,
                   py::handle X_int, py::handle X_mask);
// The column's codes written, or false when the plain way must answer.
bool encode_number_column(py::handle Xi, const ColumnLookup &l, Py_ssize_t col, Py_ssize_t n_rows,
                          bool raise_unknown, const CodeWriter &out);
bool encode_text_column(py::handle Xi, const ColumnLookup &l, Py_ssize_t col, Py_ssize_t n_rows, bool raise_unknown,
                        const CodeWriter &out);
// np.ones / np.zeros of (rows, columns) with the dtype given
py::object filled(py::handle maker, py::handle rows, py::handle columns, py::handle dtype_type, int byte);
// Whether the instance's _check_X is the base's own, which native splits stand for.
bool own_check_X(py::handle self);
// The columns of X as the base's _check_X splits it, or None: the base then splits.
py::object split_columns(py::handle self, py::handle X, py::handle ensure_all_finite);

// ================================================================ object_columns.cpp
// All object columns of an array in one pass: _transform makes an ObjectColumnPass
// of each, encode_object_columns walks the rows; a column that leaves the pass
// (`left`) goes the plain way.

struct Entry {
    bool valid;
    int64_t code;
};

struct ObjectColumnPass {
    Py_ssize_t col;
    py::object keep;  // the column array
    const char *base;
    Py_ssize_t stride;
    const ColumnLookup &fitted;  // the table (an exact dict held by the instance's tables) and its lookups
    py::object first_category;
    bool first_code_looked = false;
    bool nan_looked = false;
    py::object nan_code;  // the table's entry for NaN, once looked up
    int64_t first_code = 0;
    IdentityCache<Entry> cache;
    py::set unseen;
    bool nan_unseen = false, any_unseen = false, left = false;

    // the cache is sized for the call's rows, not for the table
    ObjectColumnPass(Py_ssize_t c, const py::array &a, const ColumnLookup &l, py::object first, Py_ssize_t rows)
        : col(c), keep(a), base(static_cast<const char *>(a.data())), stride(a.strides(0)), fitted(l),
          first_category(std::move(first)), cache(static_cast<size_t>(std::min(l.size, rows))) {}
    PyObject *value(Py_ssize_t row) const {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + row * stride);
        return o ? o : Py_None;
    }
    // defined in object_columns.cpp; a value's lookup stays in line in the pass's loop
    __attribute__((always_inline)) inline bool plain_code(PyObject *v, int64_t &out);
    PyObject *nan_entry();
    __attribute__((always_inline)) inline bool lookup(PyObject *v, bool raise_unknown, Entry &e);
};

void encode_object_columns(std::vector<ObjectColumnPass> &cols, Py_ssize_t n_rows, bool raise_unknown,
                           const CodeWriter &out);

// ================================================================ arrow_transform.cpp
// A frame of Arrow texts at transform.

// (X_int, X_mask) of a frame of Arrow texts, or None when the plain way must answer.
py::object arrow_transform(py::handle self, py::handle X, py::handle arrays, py::handle ensure_all_finite);

}  // namespace quimbel
