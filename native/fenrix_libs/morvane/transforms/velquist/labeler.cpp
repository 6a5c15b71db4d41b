// fenrix_libs.morvane.transforms.velquist -- string labeller
//
// String columns become label columns (categorical), epoch columns (dates) or
// disappear (plain strings); every other column passes through at its dtype.
#include "velquist.hpp"

#include <fx/arrays.hpp>
#include <fx/dates.hpp>
#include <fx/dtypes.hpp>

#include <array>
#include <cstdint>

namespace labeler {
namespace {

using velquist::handles;

// ---------------------------------------------------------------- label maps

// Labels 0, 1, ... in order of first appearance; values told apart as dict keys.
py::dict get_label_map(py::object dfc) {
    dfc = fx::forms::plain(dfc);  // numpy and pandas texts as texts; None stays a value of its own
    py::dict labels;
    long next = 0;
    // While every key so far and the value are exact built-in scalars, the
    // dict's hash and comparisons run no host code: a cell is read in place,
    // and a cell object already met needs no probe (nothing can free it while
    // no host code runs; the objects met are forgotten when host code ran).
    // Otherwise the cell is held for the probe, since a key's __eq__ or the
    // value's __hash__ may replace it in the array.
    const auto builtin = [](PyObject *v) {
        PyTypeObject *t = Py_TYPE(v);
        return t == &PyUnicode_Type || v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type;
    };
    bool pure = true;
    std::array<PyObject *, 256> met{};
    auto add = [&](PyObject *value, bool in_place) {
        const bool plain = in_place && pure && builtin(value);
        const size_t slot = (reinterpret_cast<uintptr_t>(value) >> 4) & (met.size() - 1);
        if (plain && met[slot] == value) return;
        py::object hold = py::reinterpret_borrow<py::object>(value);
        int seen = PyDict_Contains(labels.ptr(), value);
        if (seen < 0) throw py::error_already_set();
        if (!seen) {
            labels[hold] = py::int_(next++);
            if (!builtin(value)) pure = false;
        }
        // host code ran (the value's own hash or __eq__): a cell met may have
        // been freed and its address taken by a new object (once impure, the
        // objects met are no longer read)
        if (pure && !builtin(value)) met.fill(nullptr);
        if (plain) met[slot] = value;
    };
    // a one-dimensional object array yields its own elements: read them in place
    if (py::isinstance<py::array>(dfc) && fx::is_object_array(dfc) &&
        py::reinterpret_borrow<py::array>(dfc).ndim() == 1) {
        fx::ObjectColumn col(py::reinterpret_borrow<py::array>(dfc));
        for (Py_ssize_t i = 0; i < col.size(); ++i) add(col[i], true);
        return labels;
    }
    for (py::handle value : dfc) add(value.ptr(), false);
    return labels;
}

py::object lookup_label(py::handle label_map, py::handle value) {
    if (fx::contains(label_map.attr("keys")(), value)) return fx::item(label_map, value);
    return py::int_(-1);
}

// Labels of a one-dimensional object column from a dict of int labels, written
// straight into an int64 array (what np.vectorize makes of host ints). Returns
// an empty handle when a label is not an int64-sized host int, so the caller
// takes numpy's own path. Measured by benchmarks/bench_string_labeler.py.
py::object labels_fast(const py::array &column, const py::dict &label_map) {
    fx::ObjectColumn col(column);
    py::array_t<int64_t> out(col.size());
    int64_t *dst = out.mutable_data();
    for (Py_ssize_t i = 0; i < col.size(); ++i) {
        // held for the lookup: a key's __eq__ may replace the cell in the array
        py::object cell = py::reinterpret_borrow<py::object>(col[i]);
        PyObject *label = PyDict_GetItemWithError(label_map.ptr(), cell.ptr());
        if (!label) {
            if (PyErr_Occurred()) throw py::error_already_set();
            dst[i] = -1;
            continue;
        }
        if (!PyLong_CheckExact(label)) return py::object();
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(label, &overflow);
        if (overflow) return py::object();
        dst[i] = v;
    }
    return std::move(out);
}

py::object get_labels(py::object column, py::object label_map) {
    column = fx::forms::plain(column);
    if (py::isinstance<py::array>(column)) {
        py::array a = py::reinterpret_borrow<py::array>(column);
        // np.vectorize refuses empty input; an empty column has no labels to give
        if (a.size() == 0) return handles().np_empty(column.attr("shape"), handles().np_int64);
        if (fx::is_object_array(a) && a.ndim() == 1 && PyDict_CheckExact(label_map.ptr())) {
            py::object out = labels_fast(a, py::reinterpret_borrow<py::dict>(label_map));
            if (out) return out;
        }
    }
    py::cpp_function label_of([label_map](py::object value) { return lookup_label(label_map, value); });
    return handles().np_vectorize(label_of)(column);
}

// ---------------------------------------------------------------- StringLabeler

// Whether a dtype entry marks a string column. An entry equal to "object" does
// (numpy's object dtype, or the text itself), as on every release; so does any
// dtype holding texts, since pandas 3 holds a frame's text columns as "str"
// where pandas 2 held "object", and the text forms pandas gives its string
// dtypes ("str", "string"). Other texts, "O" among them, mark none.
// Entry i of a list parallel to the columns. A pandas Series (a frame's dtypes,
// labelled by column name) is read by position where i is none of its labels:
// pandas 2 fell back to the position there, pandas 3 raises a KeyError.
py::object entry_at(py::handle entries, const py::int_ &i) {
    if (fx::isinstance(entries, handles().pd_Series) && !fx::contains(entries.attr("index"), i))
        return fx::item(entries.attr("iloc"), i);
    return fx::item(entries, i);
}

bool marks_strings(py::handle entry, const py::str &object_text) {
    if (fx::compare(entry, object_text, Py_EQ)) return true;
    if (PyUnicode_Check(entry.ptr()) && (fx::text_is(entry, "str") || fx::text_is(entry, "string"))) return true;
    if (!PyUnicode_Check(entry.ptr()) && fx::dtypes::is_text(entry)) return true;
    // a pandas dtype whose values are texts: "string[pyarrow]", its dtype object
    py::object plain = fx::forms::plain_dtype(entry);
    return !plain.is(entry) && fx::compare(plain, object_text, Py_EQ);
}

// The dtype a passed-through column is cast to: its entry, or for a pandas
// nullable or pyarrow dtype (or its text) the plain dtype of the column's values,
// float64 for integers with a gap, as the frame's plain column is.
py::object cast_dtype(py::handle entry, py::handle column) {
    py::object plain = fx::forms::plain_dtype(entry);
    if (plain.is(entry)) return plain;
    const bool text = PyUnicode_Check(entry.ptr());
    py::object dtype = text ? fx::forms::handles().pandas_dtype(entry) : py::reinterpret_borrow<py::object>(entry);
    if (!fx::forms::needs_reading(dtype) || !fx::truthy(fx::forms::handles().pd_isna(column).attr("any")()))
        return plain;
    py::object gapped = fx::forms::plain_dtype_of(dtype, true);
    return text ? py::object(fx::text(gapped)) : gapped;
}

void init(py::object self, py::object drop_string_cols, py::object datetime_to_epoch,
          py::object col_names, py::object col_dtypes) {
    self.attr("drop_string_cols") = drop_string_cols;
    self.attr("datetime_to_epoch") = datetime_to_epoch;
    self.attr("name") = py::str("StringLabeler");
    self.attr("uid") = fx::cat("UX2-", self.attr("name"), "_", fx::uuid_text(fx::module_attr("uuid")));
    self.attr("long_name") = self.attr("uid");
    self.attr("col_names") = col_names;
    self.attr("col_dtypes") = col_dtypes;
}

py::object fit(py::object self, py::object X, py::object y, py::object col_names,
               py::object col_dtypes) {
    X = velquist::read_array(X);  // X is indexed as an array: a frame is read as its values
    if (col_names.is_none()) col_names = self.attr("col_names");
    if (col_dtypes.is_none()) col_dtypes = self.attr("col_dtypes");
    self.attr("col_names_") = col_names;
    self.attr("col_dtypes_") = col_dtypes;
    self.attr("col_count_") = X.attr("shape")[py::int_(1)];
    py::list string_feats, categorical_feats, datetime_feats;
    py::dict label_maps;
    self.attr("string_feats_") = string_feats;
    self.attr("string_categorical_feats_") = categorical_feats;
    self.attr("label_maps_") = label_maps;
    self.attr("string_datetime_feats_") = datetime_feats;

    // dates are looked for only while the flag is the True object itself
    const bool find_dates = self.attr("datetime_to_epoch").ptr() == Py_True;
    const py::str object_text("object");
    const Py_ssize_t n = fx::index(self.attr("col_count_"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ index(i);
        if (!marks_strings(entry_at(col_dtypes, index), object_text)) continue;
        string_feats.append(index);
        py::object FC = fx::module_attr("FC");
        if (find_dates && fx::truthy(FC.attr("is_string_in_datetime_format")(fx::column(X, index)))) {
            datetime_feats.append(index);
            continue;
        }
        if (fx::truthy(FC.attr("is_categorical")(fx::column(X, index)))) {
            categorical_feats.append(index);
            label_maps[index] = self.attr("get_label_map")(fx::column(X, index));
        }
    }
    return self;
}

py::object transform(py::object self, py::object X) {
    X = velquist::read_array(X);
    py::object n_obj = X.attr("shape")[py::int_(1)];
    py::list blocks, names, dtypes;
    self.attr("new_column_names_") = names;
    self.attr("new_column_dtypes_") = dtypes;
    py::object fitted = self.attr("col_count_");
    if (!fx::compare(n_obj, fitted, Py_EQ))
        fx::raise(PyExc_ValueError, "Input dimensions not the same as in fit (" + fx::utf8(fx::text(fitted)) +
                                        ") and predict (" + fx::utf8(fx::text(n_obj)) + ")");
    py::object string_feats = self.attr("string_feats_");
    py::object categorical_feats = self.attr("string_categorical_feats_");
    py::object datetime_feats = self.attr("string_datetime_feats_");
    py::object col_names = self.attr("col_names_");
    py::object col_dtypes = self.attr("col_dtypes_");
    const Py_ssize_t n = fx::index(n_obj);
    for (Py_ssize_t c = 0; c < n; ++c) {
        py::int_ index(c);
        py::object block, name, dtype;
        if (fx::contains(categorical_feats, index)) {
            block = self.attr("get_labels")(fx::column(X, index),
                                            fx::item(self.attr("label_maps_"), index));
            name = fx::cat(fx::item(col_names, index), "__catlist");
            dtype = handles().np_dtype(handles().np_int16);
        } else if (fx::contains(datetime_feats, index)) {
            block = self.attr("get_epochs_from_datetime")(fx::column(X, index));
            name = fx::cat(fx::item(col_names, index), "__dt");
            dtype = handles().np_dtype(handles().np_int64);
        } else if (fx::contains(string_feats, index)) {
            continue;
        } else {
            py::object column = fx::column(X, index);
            dtype = cast_dtype(entry_at(col_dtypes, index), column);
            block = column.attr("astype")(dtype);
            name = fx::item(col_names, index);
        }
        blocks.append(velquist::with_trailing_axis(block));
        names.append(name);
        dtypes.append(dtype);
    }
    py::object out = handles().np_concatenate(blocks, py::arg("axis") = 1);
    FX_ASSERT_NOMSG(fx::shape(out, 1) ==
                    n - static_cast<Py_ssize_t>(py::len(string_feats)) +
                        static_cast<Py_ssize_t>(py::len(categorical_feats)) +
                        static_cast<Py_ssize_t>(py::len(datetime_feats)));
    return out;
}

// Nanoseconds since 1970-01-01, whatever unit pandas parses the texts in; a
// value that does not parse, or that nanoseconds cannot count, raises.
py::object get_epochs_from_datetime(py::object self, py::object column) {
    column = fx::forms::plain(column);  // bytes as texts; pandas parses every missing value as NaT
    py::object parsed = fx::dates::nanoseconds(fx::module_attr("pd").attr("to_datetime")(column));
    return parsed.attr("astype")(handles().np_int64).attr("values");
}

}  // namespace
}  // namespace labeler

void register_string_labeler(py::module_ &m) {
    using namespace labeler;
    // covered by tests/morvane/transforms/velquist/test_string_labeler.py
    fx::ClassBuilder(m, "StringLabeler")
        .def("__init__", &init, py::arg("self"), py::arg("drop_string_cols") = true,
             py::arg("datetime_to_epoch") = true, py::arg("col_names") = py::none(),
             py::arg("col_dtypes") = py::none())
        .def("fit", &fit, py::arg("self"), py::arg("X"), py::arg("y"),
             py::arg("col_names") = py::none(), py::arg("col_dtypes") = py::none())
        .def("transform", &transform, py::arg("self"), py::arg("X"))
        .def("get_epochs_from_datetime", &get_epochs_from_datetime, py::arg("self"),
             py::arg("column"))
        .def_static("get_labels", &get_labels, py::arg("column"), py::arg("label_map"))
        .def_static("get_label_map", &get_label_map, py::arg("dfc"))
        // text and date columns become labels and epochs, number columns stay
        .tags(fx::Tags().string())
        .finish();
}
