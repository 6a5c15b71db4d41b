// fenrix_libs.sklearn.quimbel -- FastOrdinalEncoder
//
// scikit-learn's OrdinalEncoder whose column encoding reads a table built once
// per column at fit, instead of building one on every transform. The base's own
// transform calls _transform below and turns its codes and mask into the output.
//
// This file holds the class's entry points (init, fit, _transform,
// fit_transform), the forms of X they read, and register_encoder; the roads
// they take through X are files of their own, declared in encoder.hpp.
#include "encoder.hpp"
#include "arrow_texts.hpp"

#include <fx/forms.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quimbel {
namespace {

constexpr const char *kDoc = R"(Ordinal encoder with per-column lookup tables.

Encodes categorical features as an integer array, as scikit-learn's
OrdinalEncoder does. At fit, a table from category to code is built for
every column; transform encodes columns of the object dtype through these
tables and every other column through sorted search.

Parameters
----------
categories : 'auto' or a list of array-like, default='auto'
    Categories per feature, as for OrdinalEncoder.
dtype : number type, default=np.float64
    Desired dtype of output.
handle_unknown : {'error', 'use_encoded_value'}, default='error'
    With 'error', a category unseen at fit raises at transform; with
    'use_encoded_value', unseen categories are encoded as NaN.

Attributes
----------
categories_ : list of arrays
    The categories of each feature determined during fitting.
ordinalEncodingTables_ : dict
    Column number to that column's table, from category to code.
)";

// compared only when a text, by its characters: no argument makes the constructor
// raise (an array would raise numpy's ambiguous truth), and no host code runs;
// scikit-learn's validation refuses bad values in fit
bool is_error(py::handle handle_unknown) { return fx::text_is(handle_unknown, "error"); }

void init(py::object self, py::object categories, py::object dtype, py::object handle_unknown) {
    self.attr("categories") = categories;
    self.attr("dtype") = dtype;
    self.attr("handle_unknown") = handle_unknown;
    // The base's fit and transform read these, which are not parameters here:
    // unseen categories become NaN, a code no category can take, and missing
    // values keep NaN; infrequent categories are never grouped.
    self.attr("unknown_value") = is_error(handle_unknown) ? py::none() : py::reinterpret_borrow<py::object>(handles().np_nan);
    self.attr("encoded_missing_value") = handles().np_nan;
    self.attr("min_frequency") = py::none();
    self.attr("max_categories") = py::none();
}

}  // namespace

py::handle encoder_class;   // set by register_encoder below
py::handle base_transform;  // the class's transform as registered: the base's

py::object format(const char *pattern, py::handle a, py::handle b) {
    return py::str(pattern).attr("format")(a, b);
}

bool raises_on_unknown(py::handle self) { return is_error(self.attr("handle_unknown")); }

// ---------------------------------------------------------------- the forms of X
//
// X is read by the package's rule for column forms (fx::forms): a frame's
// nullable and pyarrow columns as numpy columns with NaN for a missing value,
// and in an object array pd.NA and NaT as NaN, which scikit-learn can neither
// sort beside texts nor count as missing. None stays what scikit-learn makes
// it, a category of its own, and numpy's 'U' and 'S' arrays are scikit-learn's
// own forms (categories of their dtype). A plain X is X itself.

namespace {

// pd.NA, NaT and the other missing values that are neither NaN nor None
bool reads_as_nan(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    // the cells of a plain column, answered without asking pandas
    if (o == Py_None || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type)
        return false;
    return fx::forms::is_missing_other_than_nan(o);
}

// An object array with pd.NA and NaT read as NaN (None kept); anything else as it is.
py::object object_input(py::handle X) { return fx::forms::nan_where(X, reads_as_nan); }

// A frame read by the rule. An object array is read where its cells are met:
// fit reads the distinct values it hands the base, transform's native pass takes
// pd.NA and NaT for NaN, and the plain ways read the array or column they get,
// so the common road pays no pass of its own. A frame of Arrow texts alone is
// kept as it is, its columns' arrays in `arrow`: fit and transform read their
// Arrow memory, and read the frame by the rule (quimbel::plain_frame) only where
// they cannot.
py::object encoder_input(py::handle X, py::object &arrow) {
    arrow = py::object();
    if (!fx::forms::is_frame(X)) return py::reinterpret_borrow<py::object>(X);
    // within fit_transform, fit finds the columns fit_transform read
    if (pending.self && pending.frame.is(X) && pending.columns) {
        arrow = std::move(pending.columns);
        pending.columns = py::object();
        return py::reinterpret_borrow<py::object>(X);
    }
    py::object columns = quimbel::arrow_columns(X);
    if (columns.is_none()) return quimbel::plain_frame(X);
    arrow = std::move(columns);
    return py::reinterpret_borrow<py::object>(X);
}

}  // namespace

// Any NaN, and the missing values read as NaN.
bool nan_like(PyObject *v) { return is_scalar_nan(v) || reads_as_nan(v); }

// ---------------------------------------------------------------- fit, _transform and fit_transform

namespace {

// The tables of the categories the base has just learnt, and what transform keeps of them.
py::object fit_tables(py::handle self, py::dict &tables) {
    self.attr("ordinalEncodingTables_") = tables;
    py::object categories = self.attr("categories_");
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(categories));
    for (Py_ssize_t i = 0; i < n; ++i) tables[py::int_(i)] = category_table(categories[py::int_(i)]);
    keep_fitted_lookups(self, categories, tables);
    return categories;
}

py::object fit(py::object self, py::object X, py::object y) {
    if (!validated_frame(self, X, true))
        fx::module_attr("validation")
            .attr("validate_data")(self, py::arg("X") = X, py::arg("y") = y, py::arg("reset") = true,
                                   py::arg("skip_check_array") = true, py::arg("ensure_2d") = true);
    // The base's fit refuses an unknown value that does not go with handle_unknown,
    // which set_params may have changed since the constructor: the value the
    // constructor gives for one setting becomes the one it gives for the other.
    // A value the caller set is the caller's.
    py::object arrow;
    X = encoder_input(X, arrow);
    py::object unknown_value = py::getattr(self, "unknown_value", py::none());
    if (is_error(self.attr("handle_unknown"))) {
        if (is_scalar_nan(unknown_value.ptr())) self.attr("unknown_value") = py::none();
    } else if (unknown_value.is_none()) {
        self.attr("unknown_value") = handles().np_nan;
    }
    const bool in_fit_transform = pending.self == self.ptr();
    if (arrow) {
        ArrowFit f;
        if (arrow_rows(self, X, arrow, in_fit_transform, f)) {
            // The base validates the rows it fits on, which carry no column names:
            // the frame's, which validation recorded above, stay the instance's,
            // also when the base refuses the rows (as it keeps a frame's names).
            py::object names = py::getattr(self, "feature_names_in_", py::none());
            fx::then_restore([&] { fx::module_attr("OrdinalEncoder").attr("fit")(self, f.rows); },
                             [&] {
                                 if (!names.is_none() && !py::hasattr(self, "feature_names_in_"))
                                     self.attr("feature_names_in_") = names;
                             });
            py::dict tables;
            py::object categories = fit_tables(self, tables);
            if (f.positions && arrow_categories(categories, f)) {
                pending.codes = arrow_codes(self, f, pending.final);
                pending.X = X;
                pending.arrow = true;
            }
            return self;
        }
        X = quimbel::plain_frame(X);
    }
    py::object positions;
    std::vector<std::vector<PyObject *>> firsts;  // held by `input` while it lives
    std::vector<Py_ssize_t> counts;               // of the distinct numbers, when X reduced as numbers
    py::object input = object_input(fit_input(self, X, in_fit_transform ? &positions : nullptr, firsts, counts));
    fx::module_attr("OrdinalEncoder").attr("fit")(self, input);
    py::dict tables;
    py::object categories = fit_tables(self, tables);
    keep_pending_codes(self, X, positions, input, categories, tables, firsts, counts);
    return self;
}

py::object transform_codes(py::object self, py::object X, py::object handle_unknown,
                           py::object ensure_all_finite, py::object warn_on_unknown,
                           py::object ignore_category_indices) {
    // Within fit_transform, fit has just validated this very X and recorded what
    // it learnt of it: checking X against that can neither fail nor warn.
    const bool just_fitted = pending.self == self.ptr() && pending.codes && pending.X.is(X);
    if (!just_fitted && py::hasattr(self, "n_features_in_") && !validated_frame(self, X, false))
        fx::module_attr("validation")
            .attr("validate_data")(self, py::arg("X") = X, py::arg("reset") = false,
                                   py::arg("skip_check_array") = true, py::arg("ensure_2d") = true);
    if (just_fitted && pending.arrow && own_check_X(self)) {
        // fit_transform: fit read the frame of Arrow texts a moment ago (see below)
        py::object codes = std::move(pending.codes);
        pending.codes = py::object();
        py::tuple shape = py::make_tuple(fx::length(X.attr("index")), fx::length(X.attr("columns")));
        if (codes_of_shape(codes, shape))
            return py::make_tuple(codes, handles().np_broadcast_to(py::bool_(true), shape));
    }
    py::object arrow;
    X = encoder_input(X, arrow);
    if (arrow) {
        py::object done = arrow_transform(self, X, arrow, ensure_all_finite);
        if (!done.is_none()) return done;
        X = quimbel::plain_frame(X);
    }
    // The allowance for NaN is passed on: the base's transform asks for "allow-nan",
    // and missing values are categories like any other.
    py::object native_split = split_columns(self, X, ensure_all_finite);
    py::tuple split = !native_split.is_none()
                          ? native_split
                          : self.attr("_check_X")(object_input(X), py::arg("ensure_all_finite") = ensure_all_finite);
    if (split.size() != 3)
        fx::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                        std::to_string(split.size()) + ")");
    py::object X_list = split[0], n_samples = split[1], n_features = split[2];
    if (pending.self == self.ptr() && pending.codes && pending.X.is(X)) {
        // fit read X a moment ago, within fit_transform: its codes are known,
        // and no cell is unseen, so the base's transform reads one shared
        // true for the mask (it only reads it)
        py::object codes = std::move(pending.codes);
        pending.codes = py::object();
        py::tuple shape = py::make_tuple(n_samples, n_features);
        if (codes_of_shape(codes, shape))
            return py::make_tuple(codes, handles().np_broadcast_to(py::bool_(true), shape));
    }
    py::object X_mask = filled(handles().np_ones, n_samples, n_features, handles().bool_type, 1);
    py::object X_int = filled(handles().np_zeros, n_samples, n_features, handles().int_type, 0);

    py::object categories = self.attr("categories_");
    py::int_ n_fitted(py::len(categories));
    if (!n_features.equal(n_fitted))
        fx::raise_with(PyExc_ValueError, format(kFeatureCount, n_fitted, n_features));
    const Py_ssize_t n = fx::index(n_features);

    bool raise_unknown = raises_on_unknown(self);
    // The passes write int64 codes and one-byte flags in place.
    const bool arrays = py::isinstance<py::array>(X_int) && py::isinstance<py::array>(X_mask);
    auto codes = arrays ? py::reinterpret_borrow<py::array>(X_int) : py::array();
    auto mask = arrays ? py::reinterpret_borrow<py::array>(X_mask) : py::array();
    const bool writable = arrays && codes.dtype().kind() == 'i' && codes.itemsize() == 8 && codes.ndim() == 2 &&
                          mask.dtype().kind() == 'b' && mask.ndim() == 2;
    py::object kept;  // holds what `lookups` points into
    std::vector<ColumnLookup> lookups;
    std::vector<ObjectColumnPass> objects;
    std::vector<char> plain(static_cast<size_t>(n), 1);  // columns left to the plain way
    Py_ssize_t rows = 0;
    if (writable && n > 0) {
        rows = codes.shape(0);
        py::object tables = py::getattr(self, "ordinalEncodingTables_", py::none());
        if (!tables.is_none() && fitted_lookups(self, categories, tables, n, kept, lookups)) {
            CodeWriter out(codes, mask);
            try {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    const ColumnLookup &l = lookups[static_cast<size_t>(i)];
                    py::object Xi = X_list[py::int_(i)];
                    if (!py::isinstance<py::array>(Xi)) continue;
                    auto a = py::reinterpret_borrow<py::array>(Xi);
                    if (a.ndim() == 1 && a.dtype().kind() == 'O') {
                        if (!l.table || l.size == 0 || py::len(l.categories) == 0 || a.shape(0) != rows) continue;
                        objects.emplace_back(i, a, l, py::reinterpret_borrow<py::object>(l.categories)[py::int_(0)],
                                             rows);
                        plain[static_cast<size_t>(i)] = 0;
                    } else if (encode_number_column(Xi, l, i, rows, raise_unknown, out) ||
                               encode_text_column(Xi, l, i, rows, raise_unknown, out)) {
                        plain[static_cast<size_t>(i)] = 0;
                    }
                }
            } catch (py::error_already_set &e) {
                if (!fx::is_exception_family(e)) throw;
                objects.clear();
                std::fill(plain.begin(), plain.end(), 1);
            }
            if (!objects.empty()) encode_object_columns(objects, rows, raise_unknown, out);
        }
    }
    size_t next = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ col(i);
        if (next < objects.size() && objects[next].col == i) {
            ObjectColumnPass &c = objects[next++];
            if (!c.left) {
                if (c.any_unseen && raise_unknown) {
                    py::list diff(c.unseen);
                    if (c.nan_unseen) diff.append(handles().np_nan);
                    fx::raise_with(PyExc_ValueError, format(kUnknownCategories, diff, col));
                }
                continue;
            }
            // Back to the plain way: undo what the pass wrote into the mask.
            set_column(X_mask, col, fx::pybool(true));
        } else if (!plain[static_cast<size_t>(i)]) {
            continue;
        }
        encode_column(self, col, object_input(X_list[col]), categories[col], X_int, X_mask);
    }
    return py::make_tuple(X_int, X_mask);
}

py::object fit_transform(py::object self, py::object X, py::object y, py::kwargs fit_params) {
    PendingScope scope(self);
    py::object base = handles().builtins_super(encoder_class, self);
    // read once, so that fit and transform see the one X whose codes fit keeps
    py::object arrow;
    py::object input = encoder_input(X, arrow);
    if (arrow && pending.self) {
        pending.frame = input;
        pending.columns = arrow;
        // Without fit parameters the base's fit_transform is fit, then transform
        // of the same X. Where fit kept the codes transform would return whole,
        // they are returned without the call (its checks and passes over the
        // codes change nothing of them), unless transform is another than the base's.
        if (fit_params.empty() && py::getattr(py::type::handle_of(self), "transform", py::none()).is(base_transform) &&
            !fx::contains(self.attr("__dict__"), py::str("transform"))) {
            py::object fitted = y.is_none() ? self.attr("fit")(input) : self.attr("fit")(input, y);
            if (fitted.is(self) && pending.final && pending.codes && pending.X.is(input)) {
                py::object codes = std::move(pending.codes);
                pending.codes = py::object();
                if (codes_of_shape(codes, py::make_tuple(fx::length(input.attr("index")), fx::length(input.attr("columns")))))
                    return codes;
            }
            return fitted.attr("transform")(input);
        }
    }
    return base.attr("fit_transform")(input, y, **fit_params);
}

}  // namespace
}  // namespace quimbel

void register_encoder(py::module_ &m) {
    using namespace quimbel;
    // covered by tests/sklearn/quimbel/test_encoder.py
    encoder_class = fx::leak(
    fx::ClassBuilder(m, "FastOrdinalEncoder", py::make_tuple(m.attr("OrdinalEncoder")), kDoc)
        .def("__init__", &init, py::arg("self"), py::arg("categories") = "auto",
             py::arg("dtype") = m.attr("np").attr("float64"), py::arg("handle_unknown") = "error")
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .def("_transform", &transform_codes, py::arg("self"), py::arg("X"),
             py::arg("handle_unknown") = "error", py::arg("ensure_all_finite") = true,
             py::arg("warn_on_unknown") = false, py::arg("ignore_category_indices") = py::none())
        .def("fit_transform", &fit_transform, py::arg("self"), py::arg("X"), py::arg("y") = py::none())
        .finish());
    base_transform = fx::leak(encoder_class.attr("transform"));
}
