// fenrix_libs.transformers.brellik -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>
#include <pybind11/numpy.h>

#include <initializer_list>

namespace py = pybind11;

void register_frame(py::module_ &m);             // imports, SEED, logger
void register_cleaning(py::module_ &m);          // custom_unique .. replace_unicode
void register_keys(py::module_ &m);              // TextTransformersList
void register_detector(py::module_ &m);          // SmallDataTextDetector
void register_text_transformer(py::module_ &m);  // TextTransformer
void register_features(py::module_ &m);          // SmallDataTextTransformer, TfIdfTransformer

namespace brellik {

constexpr long kSeed = 33;
constexpr long kBatchSize = 10000;

// Outside callables and types, and the texts the cleaning passes as arguments,
// made once in module.cpp before the topic files register (leaked, see fx::leak).
struct Handles {
    py::handle np_array, np_empty, np_zeros, np_intp, np_bool, np_ceil, np_nonzero, np_concatenate,
        np_diff, np_apply_along_axis, object_dtype;
    py::handle nan_text, empty_text, str_text, object_text, stable_text, ascii_text, ignore_text,
        utf8_text;
};
inline Handles &handles() { static Handles h; return h; }

inline bool is_2d_array(py::handle o) {
    return py::isinstance<py::array>(o) && py::reinterpret_borrow<py::array>(o).ndim() == 2;
}
// the module global np, read at call time
inline py::object np() { return fx::module_attr("np"); }

// numpy's hstack of two arrays: for two-dimensional arrays its concatenate
// along axis 1, called directly (hstack's own steps cost more than a small
// call's work); anything else goes to hstack.
inline py::object hstack2(py::handle a, py::handle b) {
    if (is_2d_array(a) && is_2d_array(b))
        return handles().np_concatenate(py::make_tuple(a, b), py::arg("axis") = 1);
    return np().attr("hstack")(py::make_tuple(a, b));
}

// The object of type T kept in the instance's own dict under `key`, made on
// first use (an instance unpickled from an earlier version has none); the
// instance dict is read directly, so no property or __getattr__ of the class runs.
template <class T> T own_entry(py::handle self, const char *key) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    py::dict instance = py::reinterpret_steal<py::dict>(d);
    PyObject *e = PyDict_GetItemString(instance.ptr(), key);
    if (e && py::isinstance<T>(e)) return py::reinterpret_borrow<T>(e);
    T fresh;
    instance[key] = fresh;
    return fresh;
}

// Cleans the text columns of X in place, as writing replace_special_chars of
// X[:, text_columns] back into X does (shared by TextTransformer.fit and transform).
void clean_text_columns(py::object self, py::object X, py::object text_columns);

}  // namespace brellik

namespace brellik {
// The caller's values of the parameters that fit and transform overwrite (params.cpp).
void keep_caller_params(py::handle self, std::initializer_list<const char *> names);
// The caller's value of `name`: the one given before fit or transform wrote the attribute.
py::object caller_value(py::handle self, const char *name);
// Sets the attribute to a fitted value, the caller's value kept apart.
void write_fitted(py::handle self, const char *name, py::object value);
// Sets the attribute back to the caller's value.
void restore_caller(py::handle self, const char *name);
// type(self)(**params): each of get_params' values cloned, the caller's value for
// each of `written`, the parameters fit and transform overwrite.
py::object clone_from_caller_params(py::handle self, std::initializer_list<const char *> written);

// TextTransformer.replace_special_chars(X)
py::object replace_special_chars(py::object self, py::object X);
}  // namespace brellik

namespace brellik {
// The forms callers hand in, read as the arrays the module works on (reading.cpp).

// One column: a pandas Series, Index or array as the numpy values of its plain
// form, in an array of its own (what is written into it never reaches a frame);
// anything else as it is. A DataFrame raises a TypeError naming `call`.
py::object column_of(py::object x, const char *call);
// A pandas Series, Index or array as the numpy values of its plain form (no copy
// asked for: for readers); anything else as it is.
py::object column_values(py::object x);
// Rows `positions` of a column, by position whatever its index.
py::object rows_of(py::handle column, py::handle positions);
// A numpy 'U' or 'S' array as an object array of its texts; anything else as it is.
py::object texts_as_objects(py::object x);
// A table: a pandas DataFrame as the numpy values of its plain form, in an array
// of its own; numpy 'U' and 'S' texts as an object array; anything else as it is.
py::object table_of(py::object X);
bool is_frame(py::handle X);
// An object column with its missing values other than NaN (None, pd.NA, NaT) as
// NaN; anything else as it is.
py::object missing_as_nan(py::object column);
}  // namespace brellik
