// fenrix_libs.sklearn.quimbel -- column routines: unseen-value scan and encoding
//
// Object columns are walked natively: one hash lookup per value against the
// categories (a set) or the fitted table (a dict), exactly as the host's own
// `in` and `table[v]` would answer, with missing values matched the way
// scikit-learn's encoders match them (any NaN object finds a NaN category).
// Every other dtype goes through numpy's sorted search.
#include "quimbel.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

namespace {

using quimbel::handles;

constexpr const char *kUnseenLabels = "y contains previously unseen labels: ";

bool is_object_dtype(py::handle values) {
    return fx::compare(values.attr("dtype"), handles().object_dtype, Py_EQ);
}

// The values of a column, one borrowed object each: the items of a
// one-dimensional object array in place, or the items of list(values).
class ValueSeq {
  public:
    explicit ValueSeq(py::handle values) {
        if (py::isinstance<py::array>(values)) {
            auto a = py::reinterpret_borrow<py::array>(values);
            if (a.ndim() == 1 && a.dtype().kind() == 'O') {
                keep_ = a;
                base_ = static_cast<const char *>(a.data());
                stride_ = a.strides(0);
                n_ = a.shape(0);
                return;
            }
        }
        PyObject *l = PySequence_List(values.ptr());
        if (!l) throw py::error_already_set();
        keep_ = py::reinterpret_steal<py::object>(l);
        n_ = PyList_GET_SIZE(l);
    }
    Py_ssize_t size() const { return n_; }
    PyObject *operator[](Py_ssize_t i) const {
        if (!base_) return PyList_GET_ITEM(keep_.ptr(), i);  // safe: our own copy of the values
        PyObject *o = *reinterpret_cast<PyObject *const *>(base_ + i * stride_);
        return o ? o : Py_None;  // an unfilled np.empty(dtype=object) slot reads as None
    }

  private:
    py::object keep_;
    const char *base_ = nullptr;
    Py_ssize_t stride_ = 0, n_ = 0;
};

py::array bool_array(const std::vector<char> &flags) {
    py::array_t<bool> out(static_cast<py::ssize_t>(flags.size()));
    bool *p = out.mutable_data();
    for (size_t i = 0; i < flags.size(); ++i) p[i] = flags[i] != 0;
    return out;
}

// ---------------------------------------------------------------- unseen scan

py::object check_unknown_objects(py::handle values, py::handle uniques, bool return_mask) {
    PyObject *s = PySet_New(uniques.ptr());
    if (!s) throw py::error_already_set();
    py::object uniques_set = py::reinterpret_steal<py::object>(s);
    bool nan_known = false;
    for (py::handle u : uniques_set)
        if (is_scalar_nan(u.ptr())) nan_known = true;

    ValueSeq seq(values);
    const Py_ssize_t n = seq.size();
    std::vector<char> valid(static_cast<size_t>(n), 1);
    py::set unseen;
    bool nan_unseen = false, any_unseen = false;
    IdentityCache<char> cache(static_cast<size_t>(PySet_GET_SIZE(s)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = seq[i];
        if (const char *hit = cache.find(v)) {
            valid[i] = *hit;
            if (!*hit) any_unseen = true;
            continue;
        }
        py::object keep = py::reinterpret_borrow<py::object>(v);
        int in = PySet_Contains(s, v);
        if (in < 0) throw py::error_already_set();
        bool ok = in == 1;
        if (!ok) {
            if (is_scalar_nan(v)) {
                ok = nan_known;  // any NaN object stands for the NaN category
                if (!ok) nan_unseen = true;
            } else {
                unseen.add(keep);
            }
        }
        cache.put(v, ok ? 1 : 0);
        valid[i] = ok ? 1 : 0;
        if (!ok) any_unseen = true;
    }
    py::list diff(unseen);
    if (nan_unseen) diff.append(handles().np_nan);  // one NaN for all NaN objects
    if (!return_mask) return std::move(diff);
    py::object mask = any_unseen ? py::object(bool_array(valid))
                                 : handles().np_ones(n, py::arg("dtype") = handles().bool_type);
    return py::make_tuple(diff, mask);
}

bool has_nan_kind(py::handle arr) {
    if (!py::isinstance<py::array>(arr)) return false;
    char kind = py::reinterpret_borrow<py::array>(arr).dtype().kind();
    return kind == 'f' || kind == 'c';
}

py::object check_unknown_numpy(py::handle values, py::handle uniques, bool return_mask) {
    py::object unique_values = handles().np_unique(values);
    py::object diff = handles().np_setdiff1d(unique_values, uniques, py::arg("assume_unique") = true);
    py::object mask;
    if (return_mask)
        mask = py::len(diff) ? handles().np_isin(values, uniques)
                             : handles().np_ones(py::len(values), py::arg("dtype") = handles().bool_type);
    // NaN never equals itself, so a NaN value is matched to a NaN category here.
    py::object known = handles().np_array(uniques);
    if (has_nan_kind(diff) && has_nan_kind(known) &&
        fx::truthy(handles().np_any(handles().np_isnan(known)))) {
        py::object diff_is_nan = handles().np_isnan(diff);
        if (fx::truthy(handles().np_any(diff_is_nan))) {
            if (return_mask) mask.attr("__setitem__")(handles().np_isnan(values), true);
            diff = diff.attr("__getitem__")(diff_is_nan.attr("__invert__")());
        }
    }
    py::list diff_list(diff);
    if (!return_mask) return std::move(diff_list);
    return py::make_tuple(diff_list, mask);
}

// ---------------------------------------------------------------- encoding

// The table of one column: any mapping, read as `table[v]` would read it. An
// exact dict is read directly and its answers may be cached by identity; a
// subclass or another mapping keeps its own lookup (a __missing__ hook, say).
class Table {
  public:
    explicit Table(py::handle t) : t_(t), exact_(PyDict_CheckExact(t.ptr())) {}
    bool exact() const { return exact_; }
    size_t size() const { return exact_ ? static_cast<size_t>(PyDict_GET_SIZE(t_.ptr())) : 0; }

    // table[v], as a new reference; a value without entry raises the encoder's
    // ValueError, any other failure passes through.
    py::object get(PyObject *v) {
        py::object keep = py::reinterpret_borrow<py::object>(v);
        if (exact_) {
            if (PyObject *code = PyDict_GetItemWithError(t_.ptr(), v))
                return py::reinterpret_borrow<py::object>(code);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            if (PyObject *code = PyObject_GetItem(t_.ptr(), v))
                return py::reinterpret_steal<py::object>(code);
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        // Any NaN object finds the NaN category, whichever NaN object is its key.
        if (is_scalar_nan(v)) {
            py::object code = nan_code();
            if (code) return code;
        }
        fx::raise_with(PyExc_ValueError, fx::cat(kUnseenLabels, fx::text_repr(v)));
    }

  private:
    py::object nan_code() {
        if (!nan_looked_) {
            nan_looked_ = true;
            for (py::handle key : t_)
                if (is_scalar_nan(key.ptr())) {
                    nan_code_ = t_[key];
                    break;
                }
        }
        return nan_code_;
    }
    py::handle t_;
    bool exact_;
    bool nan_looked_ = false;
    py::object nan_code_;
};

// Codes that are plain integers come back as an int64 array; any other kind
// of table entry goes through numpy's own inference over the list of entries.
py::object encode_with_table(py::handle values, py::handle table_obj) {
    ValueSeq seq(values);
    const Py_ssize_t n = seq.size();
    Table table(table_obj);
    if (n > 0 && table.exact()) {
        py::array_t<int64_t> out(n);
        int64_t *p = out.mutable_data();
        IdentityCache<int64_t> cache(table.size());
        bool plain = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = seq[i];
            if (const int64_t *hit = cache.find(v)) {
                p[i] = *hit;
                continue;
            }
            // held until the cache holds it: the lookup may take it out of the array
            py::object keep = py::reinterpret_borrow<py::object>(v);
            py::object code = table.get(v);
            int overflow = 0;
            long long c = 0;
            if (PyLong_CheckExact(code.ptr())) c = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
            if (!PyLong_CheckExact(code.ptr()) || overflow) {
                plain = false;
                break;
            }
            p[i] = c;
            cache.put(v, c);
        }
        if (plain) return std::move(out);
    }
    py::list codes(n);
    for (Py_ssize_t i = 0; i < n; ++i) codes[i] = table.get(seq[i]);
    return handles().np_array(codes);
}

// ---------------------------------------------------------------- the module functions

py::object original_encode_numpy(py::object values, py::object uniques, py::object encode,
                                 py::object check_unknown) {
    if (uniques.is_none()) {
        if (fx::truthy(encode)) {
            py::tuple r = handles().np_unique(values, py::arg("return_inverse") = true);
            return py::make_tuple(r[0], r[1]);
        }
        return handles().np_unique(values);
    }
    if (!fx::truthy(encode)) return uniques;
    if (fx::truthy(check_unknown)) {
        py::object diff = original_encode_check_unknown(values, uniques, fx::pybool(false));
        if (py::len(diff)) fx::raise_with(PyExc_ValueError, fx::cat(kUnseenLabels, diff));
    }
    return py::make_tuple(uniques, handles().np_searchsorted(uniques, values));
}

py::object fast_encode_python(py::object values, py::object uniques, py::object encode,
                              py::object table) {
    if (uniques.is_none()) {
        PyObject *s = PySet_New(values.ptr());
        if (!s) throw py::error_already_set();
        py::object distinct = py::reinterpret_steal<py::object>(s);
        uniques = handles().np_array(handles().builtins_sorted(distinct), py::arg("dtype") = values.attr("dtype"));
    }
    if (!fx::truthy(encode)) return uniques;
    // A table passed in is trusted as it is: the encoder builds one per column at fit.
    if (!fx::truthy(table)) table = category_table(uniques);
    return py::make_tuple(uniques, encode_with_table(values, table));
}

}  // namespace

py::object original_encode_check_unknown(py::object values, py::object uniques,
                                         py::object return_mask) {
    bool mask = fx::truthy(return_mask);
    if (is_object_dtype(values)) return check_unknown_objects(values, uniques, mask);
    return check_unknown_numpy(values, uniques, mask);
}

py::object fast_encode(py::object values, py::object uniques, py::object encode,
                       py::object check_unknown, py::object table) {
    if (is_object_dtype(values)) {
        try {
            return fast_encode_python(values, uniques, encode, table);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            fx::raise_from(e, PyExc_TypeError, "argument must be a string or number");
        }
    }
    return original_encode_numpy(values, uniques, encode, check_unknown);
}

void register_routines(py::module_ &m) {
    // covered by tests/sklearn/quimbel/test_routines.py
    fx::def_function(m, "_original_encode_check_unknown", &original_encode_check_unknown,
                     py::arg("values"), py::arg("uniques"), py::arg("return_mask") = false);
    fx::def_function(m, "_original_encode_numpy", &original_encode_numpy, py::arg("values"),
                     py::arg("uniques") = py::none(), py::arg("encode") = false,
                     py::arg("check_unknown") = true);
    fx::def_function(m, "_fast_encode_python", &fast_encode_python, py::arg("values"),
                     py::arg("uniques") = py::none(), py::arg("encode") = false,
                     py::arg("table") = py::none());
    fx::def_function(m, "_fast_encode", &fast_encode, py::arg("values"),
                     py::arg("uniques") = py::none(), py::arg("encode") = false,
                     py::arg("check_unknown") = true, py::arg("table") = py::none());
}
