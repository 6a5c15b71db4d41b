// fenrix_libs.utils.moskin -- membership masks and value replacement
//
// The masks answer, cell by cell, what the host would: pandas' null test, and
// set membership by hash then identity or equality (1, 1.0 and True are one
// value, a text never equals a number, a NaN is found only as the very object
// held). Object columns are scanned natively in one pass; every other input
// takes the plain numpy/pandas route. benchmarks/bench_membership.py measures
// the native pass against pandas' isnull and isin.
#include "moskin.hpp"

#include <algorithm>
#include <cmath>

using moskin::handles;

namespace moskin {

py::array null_mask(const fx::ObjectColumn &col) {
    py::array out = new_bool_array(col.size());
    auto *o = static_cast<uint8_t *>(out.mutable_data());
    moskin::scan_cells(col, [&](Py_ssize_t i, PyObject *c, PyTypeObject *) {
        if (moskin::is_builtin_scalar(c)) {
            o[i] = fx::is_null(c);
            return false;
        }
        py::object held = py::reinterpret_borrow<py::object>(c);
        o[i] = fx::is_null(c);
        return true;
    });
    return out;
}

}  // namespace moskin

namespace {

// `value in container`: a host set takes the set probe, anything else the
// host's own membership test (with its native path for lists and tuples).
class ContainerProbe {
  public:
    explicit ContainerProbe(py::handle c)
        : is_set_(PySet_CheckExact(c.ptr()) || PyFrozenSet_CheckExact(c.ptr())),
          set_(is_set_ ? moskin::SetProbe(c) : moskin::SetProbe()),
          seq_(c) {}
    bool contains(PyObject *v) const { return is_set_ ? set_.contains(v) : seq_.contains(v); }
    // Whether contains(v) is answered without running host code.
    bool native_for(PyObject *v) const {
        return moskin::is_builtin_scalar(v) && (is_set_ ? set_.fast() : seq_.fast());
    }

  private:
    bool is_set_;
    moskin::SetProbe set_;
    moskin::Membership seq_;
};

// pandas' null test or set membership, cell by cell; the host probes every
// cell, but a None or NaN cell cannot be a member (SetProbe::skips_null).
void null_or_member(const fx::ObjectColumn &col, const moskin::SetProbe &probe, uint8_t *out) {
    const bool fast = probe.fast();
    const bool numbers = probe.may_hold_numbers();
    // the texts that need comparing, by object (most texts leave on their length)
    moskin::CellMemo<uint8_t> memo;
    moskin::scan_cells(col, [&](Py_ssize_t i, PyObject *c, PyTypeObject *t) {
        if (fast && t == &PyUnicode_Type) {
            if (!probe.text_candidate(PyUnicode_GET_LENGTH(c))) {
                out[i] = 0;
                return false;
            }
            auto &seen = memo.slot(c);
            if (seen.key != c) {
                seen.key = c;
                seen.value = probe.contains_text(c);
            }
            out[i] = seen.value;
        } else if (fast && t == &PyFloat_Type) {
            double v = PyFloat_AS_DOUBLE(c);
            out[i] = (v != v) || (numbers && probe.contains_number(c));
        } else if (fast && c == Py_None) {
            out[i] = 1;
        } else if (fast && (t == &PyLong_Type || t == &PyBool_Type)) {
            out[i] = numbers && probe.contains_number(c);
        } else {
            // other kinds answer through their own methods, every time
            py::object held = py::reinterpret_borrow<py::object>(c);
            bool null = fx::is_null(c);
            bool member = !(null && probe.skips_null(c)) && probe.contains(c);
            out[i] = null || member;
            memo.clear();
            return true;
        }
        return false;
    });
}

py::object object_dtype_array(py::handle l) {
    return handles().np_asanyarray(l, py::arg("dtype") = handles().object_dtype);
}

constexpr const char *kIndicatorMaskDoc =
    "Boolean array of the shape of `l`, true where the cell is a member of `reference_set`.";

}  // namespace

namespace moskin {

py::object indicator_mask(py::object reference_set, py::object l) {
    l = plain_column(l);
    py::object arr = object_dtype_array(l);
    if (!is_exact_ndarray(arr)) {
        // an array subclass keeps its own wrapping through numpy's vectorize
        py::object member = py::cpp_function(
            [reference_set](py::object value) {
                return fx::contains(reference_set, value);
            },
            py::arg("value"));
        return handles().np_vectorize(member, py::arg("otypes") = fx::list_of({handles().bool_type}))(l);
    }
    auto a = py::reinterpret_borrow<py::array>(arr);
    ContainerProbe probe(reference_set);
    py::array flat = a.ndim() == 1 ? a : py::array(a.attr("ravel")());
    fx::ObjectColumn col(flat);
    py::array out = new_bool_array(col.size());
    auto *o = static_cast<uint8_t *>(out.mutable_data());
    moskin::scan_cells(col, [&](Py_ssize_t i, PyObject *c, PyTypeObject *) {
        if (probe.native_for(c)) {
            o[i] = probe.contains(c);
            return false;
        }
        py::object held = py::reinterpret_borrow<py::object>(c);
        o[i] = probe.contains(c);
        return true;
    });
    if (a.ndim() == 1) return std::move(out);
    return out.attr("reshape")(a.attr("shape"));
}

// pandas.isnull(l_X) | indicator_mask(reference_set, l_X), reference_set a host set
py::object null_or_member_mask(py::object l_X, py::object reference_set) {
    if (is_object_column(l_X)) {
        fx::ObjectColumn col(py::reinterpret_borrow<py::array>(l_X));
        py::array out = new_bool_array(col.size());
        auto *o = static_cast<uint8_t *>(out.mutable_data());
        moskin::SetProbe probe(reference_set);
        null_or_member(col, probe, o);
        return std::move(out);
    }
    py::object nan_cond = handles().pd_isnull(l_X);
    return nan_cond | indicator_mask(reference_set, l_X);
}

py::object isnull(py::object l_X) {
    if (is_object_column(l_X)) return null_mask(fx::ObjectColumn(py::reinterpret_borrow<py::array>(l_X)));
    return handles().pd_isnull(l_X);
}

ReferenceSplit split_references(py::object values_reference_list) {
    ReferenceSplit split;
    py::object nan_missing_mask = handles().pd_isnull(values_reference_list);
    if (fx::truthy(handles().np_any(nan_missing_mask))) {
        split.nulls = true;
        // through numpy's conversion of the whole list: beside texts, numbers become texts
        py::object kept = handles().np_asarray(values_reference_list)[~nan_missing_mask];
        py::list non_nan_values_reference_list(kept);
        if (py::len(non_nan_values_reference_list) != 0) split.members = py::set(non_nan_values_reference_list);
    } else {
        split.members = py::set(values_reference_list);
    }
    return split;
}

py::object numpy_isin(py::object X, py::object values_reference_list, py::object debug) {
    X = plain_column(X);  // the null test already takes None, pd.NA and NaT
    const bool trace = fx::truthy(debug);
    py::object limit, start_time;
    auto first_rows = [&](py::handle a) { return fx::item(a, fx::range_list(fx::index(limit))); };
    if (trace) {
        py::object rows = X.attr("shape")[py::int_(0)];
        limit = py::module_::import("builtins").attr("min")(rows, 50);
        fx::log_obj(fx::level::DEBUG, fx::add(py::str("Starting numpy_isin(): Starting\n X column: "),
                                               fx::add(py::str(first_rows(X)), py::str("\n"))));
        start_time = handles().time_time();
    }
    py::object l_X = numpy_flatten_column(X, py::bool_(true));
    ReferenceSplit split = split_references(values_reference_list);
    py::object result;
    if (!split.nulls) {
        result = indicator_mask(split.members, l_X);
    } else if (!split.members) {
        result = isnull(l_X);
    } else {
        if (trace) {
            fx::log_obj(fx::level::DEBUG, first_rows(l_X));
            fx::log_obj(fx::level::DEBUG, split.members);
        }
        result = null_or_member_mask(l_X, split.members);
    }
    if (trace) {
        py::object elapsed = handles().time_time() - start_time;
        fx::log_obj(fx::level::DEBUG,
                    fx::add(py::str("Ending numpy_isin(): Ending, elapsed time (s)"), py::str(elapsed)));
    }
    return result;
}

}  // namespace moskin

namespace {

constexpr const char *kIsinDoc =
    "Mask of the cells of column `X` that match `values_reference_list`.\n\n"
    "A null reference (NaN, None, NaT) matches every null cell by pandas' null test;\n"
    "the other references match by set membership. An (n, 1) column is flattened.";

// ---------------------------------------------------------------- value replacement

// One column's references as numpy's isin compares them: the items of
// np.asarray(references), as host objects.
struct ColumnReferences {
    py::list items;
    bool any_null;        // the references hold a null marker
    bool nan_matches;     // NaN == r for some reference r
    bool nan_differs;     // NaN != r for every reference r
    bool all_builtin;     // every reference is a str, int, float, bool or None
};

ColumnReferences column_references(py::handle references) {
    ColumnReferences refs;
    py::object arr = handles().np_asarray(references).attr("ravel")();
    refs.items = arr.attr("astype")(handles().object_dtype).attr("tolist")();
    refs.any_null = fx::truthy(handles().np_any(handles().pd_isna(references)));
    py::float_ nan(std::numeric_limits<double>::quiet_NaN());
    refs.nan_matches = false;
    refs.nan_differs = true;
    refs.all_builtin = true;
    for (py::handle r : refs.items) {
        refs.nan_matches = refs.nan_matches || fx::compare(nan.ptr(), r.ptr(), Py_EQ);
        refs.nan_differs = refs.nan_differs && fx::compare(nan.ptr(), r.ptr(), Py_NE);
        refs.all_builtin = refs.all_builtin && moskin::is_builtin_scalar(r.ptr());
    }
    return refs;
}

// Whether cell `c` (not null) is among the references under numpy's
// element-wise == (invert: differs from every one under !=). Built-in scalars
// compare natively: a text equals only an equal text, numbers compare as the
// host compares them; no identity shortcut is needed since no cell here is NaN.
bool matches(PyObject *c, const ColumnReferences &refs, bool invert) {
    const Py_ssize_t n = PyList_GET_SIZE(refs.items.ptr());
    PyObject **items = &PyList_GET_ITEM(refs.items.ptr(), 0);  // safe: our own list, no host code reaches it
    if (refs.all_builtin && moskin::is_builtin_scalar(c)) {
        const bool text = Py_TYPE(c) == &PyUnicode_Type;
        bool found = false;
        for (Py_ssize_t k = 0; k < n && !found; ++k) {
            PyObject *r = items[k];
            if (text || Py_TYPE(r) == &PyUnicode_Type) {
                found = Py_TYPE(r) == Py_TYPE(c) && moskin::text_equal(r, c);
            } else {
                int eq = PyObject_RichCompareBool(c, r, Py_EQ);
                if (eq < 0) throw py::error_already_set();
                found = eq == 1;
            }
        }
        return invert ? !found : found;
    }
    if (invert) {
        for (Py_ssize_t k = 0; k < n; ++k)
            if (!fx::compare(c, items[k], Py_NE)) return false;
        return true;
    }
    for (Py_ssize_t k = 0; k < n; ++k)
        if (fx::compare(c, items[k], Py_EQ)) return true;
    return false;
}

// np.where(mask, filling_values, column) stores filling_values as numpy's cast
// of np.asarray(filling_values) to object makes it.
py::object stored_fill(py::handle filling_values) {
    py::object arr = handles().np_asarray(filling_values);
    return arr.attr("astype")(handles().object_dtype)[py::tuple()];
}

// The native pass over an object matrix of two dimensions.
py::object replace_object_matrix(py::array X, py::object filling_values, py::object reference_values_list,
                                 bool nested, bool invert) {
    const Py_ssize_t rows = X.shape(0), cols = X.shape(1);
    py::object fill = stored_fill(filling_values);
    py::array Y(py::reinterpret_borrow<py::dtype>(handles().object_dtype), py::array::ShapeContainer{rows, cols});
    auto *ybase = static_cast<char *>(Y.mutable_data());
    const auto *xbase = static_cast<const char *>(X.data());
    for (Py_ssize_t j = 0; j < cols; ++j) {
        py::object references = nested ? py::object(reference_values_list[py::int_(j)]) : reference_values_list;
        if (PyTuple_Check(references.ptr())) references = py::list(references);
        ColumnReferences refs = column_references(references);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            PyObject *c = *reinterpret_cast<PyObject *const *>(xbase + i * X.strides(0) + j * X.strides(1));
            // held: a comparison may run host code that replaces the cell in X
            auto cell = py::reinterpret_borrow<py::object>(c ? c : Py_None);
            c = cell.ptr();
            bool replace;
            if (fx::is_null(c)) {
                // the cell reads as NaN in the comparison, and the null rule follows it
                replace = invert ? (refs.nan_differs && !refs.any_null) : (refs.nan_matches || refs.any_null);
            } else {
                replace = matches(c, refs, invert);
            }
            PyObject *v = replace ? fill.inc_ref().ptr() : cell.release().ptr();
            auto **slot = reinterpret_cast<PyObject **>(ybase + i * Y.strides(0) + j * Y.strides(1));
            Py_XSETREF(*slot, v);
        }
    }
    return std::move(Y);
}

// The filling value np.where(mask, filling_values, column) takes from a Python
// int beside an integer or boolean column: numpy stores the int in the dtype
// the two promote to (the column's; int64 beside booleans). numpy before 2.5
// read an int of up to 64 bits that this dtype cannot hold as its int64 or
// uint64 value, cast around into the dtype (-1 into uint8 is 255, 2**63 into
// int64 is -2**63); numpy 2.5 raises OverflowError, even when no cell is
// replaced. Such an int is handed over as that wrapped value, a scalar of the
// dtype, so every release stores what the earlier ones did. Anything else
// stays as it is: an int the dtype holds, an int beyond 64 bits (which every
// release refuses alike), any other value or column.
py::object fill_for(py::handle column, py::object filling_values) {
    if (!PyLong_CheckExact(filling_values.ptr()) || !py::isinstance<py::array>(column)) return filling_values;
    const py::dtype dtype = py::reinterpret_borrow<py::array>(column).dtype();
    const char kind = dtype.kind();
    if (kind != 'i' && kind != 'u' && kind != 'b') return filling_values;
    const bool is_signed = kind != 'u';  // booleans promote to int64
    const int bits = kind == 'b' ? 64 : static_cast<int>(dtype.itemsize()) * 8;
    if (bits > 64) return filling_values;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(filling_values.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    uint64_t raw;  // the int's 64 bits, as numpy before 2.5 read it
    bool fits;
    if (overflow < 0) return filling_values;  // below -2**63
    if (overflow > 0) {
        raw = PyLong_AsUnsignedLongLong(filling_values.ptr());
        if (raw == static_cast<uint64_t>(-1) && PyErr_Occurred()) {  // 2**64 or more
            PyErr_Clear();
            return filling_values;
        }
        fits = !is_signed && bits == 64;
    } else {
        raw = static_cast<uint64_t>(v);
        if (is_signed) {
            fits = bits == 64 || (v >= -(1LL << (bits - 1)) && v < (1LL << (bits - 1)));
        } else {
            fits = v >= 0 && (bits == 64 || static_cast<uint64_t>(v) < (uint64_t(1) << bits));
        }
    }
    if (fits) return filling_values;
    const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    uint64_t low = raw & mask;
    py::object wrapped;
    if (is_signed) {
        if (bits < 64 && (low >> (bits - 1)) & 1) low |= ~mask;  // the sign carried up
        wrapped = py::int_(static_cast<long long>(low));
    } else {
        wrapped = fx::steal(PyLong_FromUnsignedLongLong(low));
    }
    py::object scalar_type = kind == 'b' ? py::object(handles().numpy.attr("int64")) : dtype.attr("type");
    return scalar_type(wrapped);
}

// The same steps with numpy and pandas, for every other kind of array.
py::object replace_generic(py::object X, py::object filling_values, py::object reference_values_list,
                           bool nested, py::object invert_flag) {
    py::object Y = handles().np_empty(X.attr("shape"), py::arg("dtype") = handles().object_dtype);
    Py_ssize_t cols = fx::shape(X, 1);
    py::slice all = py::slice(py::none(), py::none(), py::none());
    for (Py_ssize_t j = 0; j < cols; ++j) {
        py::tuple at = py::make_tuple(all, j);
        py::object column = X[at];
        py::object x_col = handles().np_where(handles().pd_isna(column), handles().np_nan, column);
        py::object references = nested ? py::object(reference_values_list[py::int_(j)]) : reference_values_list;
        if (PyTuple_Check(references.ptr())) references = py::list(references);
        py::object mask = handles().np_isin(x_col, references, py::arg("invert") = invert_flag);
        if (fx::truthy(handles().np_any(handles().pd_isna(references)))) {
            py::object nan_mask = handles().pd_isna(x_col);
            if (fx::truthy(invert_flag))
                mask = handles().np_logical_and(mask, ~nan_mask);
            else
                mask = handles().np_logical_or(mask, nan_mask);
        }
        Y[at] = handles().np_where(mask, fill_for(column, filling_values), column);
    }
    return Y;
}

constexpr const char *kReplaceDoc =
    "Replace, column by column, the cells of `X` that match the column's references\n"
    "(or, with `invert_flag`, that match none of them) by `filling_values`.\n\n"
    "`reference_values_list` is one flat list for every column, or one list per column.\n"
    "A null reference also matches every null cell; inverted, null cells are then kept.\n"
    "Returns a new object array of the shape of `X`, or `X` itself without references.";

py::object numpy_replace_values(py::object X, py::object filling_values, py::object reference_values_list,
                                py::object invert_flag) {
    if (!fx::truthy(reference_values_list)) return X;
    fx::forms::refuse_frame(X, "numpy_replace_values", false);
    // a tuple of markers is read as the same markers in a list (pandas' null test
    // reads a tuple as one value, which would leave null cells in place)
    if (PyTuple_Check(reference_values_list.ptr())) reference_values_list = py::list(reference_values_list);
    const bool nested = PyList_Check(py::object(reference_values_list[py::int_(0)]).ptr());
    // 'U' and 'S' texts as objects (numpy 2 finds no common dtype for fixed-width
    // texts and a NaN, a usual filling value), nullable and pyarrow columns as
    // numpy ones; a missing cell that is not replaced is kept as it came
    X = moskin::plain_column(X);
    py::object entry_shape = X.attr("shape");
    if (fx::compare(X.attr("ndim"), py::int_(1), Py_EQ)) X = X.attr("reshape")(-1, 1);
    py::object Y;
    if (moskin::is_exact_ndarray(X) && py::reinterpret_borrow<py::array>(X).ndim() == 2 &&
        py::reinterpret_borrow<py::array>(X).dtype().kind() == 'O' &&
        py::len(handles().np_asarray(filling_values).attr("shape")) == 0) {
        Y = replace_object_matrix(py::reinterpret_borrow<py::array>(X), filling_values, reference_values_list,
                                  nested, fx::truthy(invert_flag));
    } else {
        Y = replace_generic(X, filling_values, reference_values_list, nested, invert_flag);
    }
    return Y.attr("reshape")(entry_shape);
}

}  // namespace

void register_membership(py::module_ &m) {
    // covered by tests/utils/moskin/test_membership.py
    fx::def_function(m, "numpy_replace_values", fx::forms::reading_by_position(&numpy_replace_values), py::arg("X"),
                     py::arg("filling_values"), py::arg("reference_values_list"), py::arg("invert_flag") = false,
                     fx::annotate{{"X", "np.ndarray"},
                                  {"filling_values", "AlphaNumeric"},
                                  {"reference_values_list", "list[list[AlphaNumeric]] | list[AlphaNumeric]"},
                                  {"invert_flag", "bool"},
                                  {"return", "np.ndarray"}},
                     kReplaceDoc);
    fx::def_function(m, "numpy_isin", fx::forms::reading_by_position(&moskin::numpy_isin), py::arg("X"),
                     py::arg("values_reference_list"), py::arg("debug") = false, kIsinDoc);
    fx::def_function(m, "indicator_mask", &moskin::indicator_mask, py::arg("reference_set"), py::arg("l"),
                     fx::annotate{{"reference_set", "set"}}, kIndicatorMaskDoc);
}
