// fenrix_libs.transformers.brellik -- text cleaning in batches and run counting
//
// The host way cleans a text column by numpy's text conversion (astype(str)),
// "nan" emptied, then replace_unicode element by element through np.vectorize.
// The native pass gives the same texts cell by cell; benchmarks/bench_text.py
// measures it against np.vectorize.
#include "brellik.hpp"

#include <fx/arrays.hpp>
#include <fx/ascii.hpp>
#include <fx/forms.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using brellik::handles;

// ---------------------------------------------------------------- cell kernels

// A text without its trailing NUL characters: numpy's fixed-width text
// elements cannot end in NUL, so the host's astype(str) drops them.
py::object without_trailing_nuls(py::object text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t end = n;
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    while (end > 0 && PyUnicode_READ(kind, data, end - 1) == 0) --end;
    if (end == n) return text;
    return fx::steal(PyUnicode_Substring(text.ptr(), 0, end));
}

// The text that numpy's astype(str) gives one cell of an object array (an exact
// str). Exact built-in scalars are converted with str(), as numpy does; every
// other type (bytes, numpy scalars, user objects) is converted by numpy itself.
py::object text_form(PyObject *cell) {
    PyTypeObject *t = Py_TYPE(cell);
    py::object text;
    if (t == &PyUnicode_Type) {
        text = py::reinterpret_borrow<py::object>(cell);
    } else if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || cell == Py_None) {
        text = fx::steal(PyObject_Str(cell));
    } else {
        // a one-cell object array holding the cell itself (a list stays one cell)
        py::array one = fx::new_object_array(1);
        fx::set_item(one, py::int_(0), py::handle(cell));
        py::object converted = one.attr("astype")(handles().str_text);
        text = fx::steal(PyObject_Str(fx::item(converted, py::int_(0)).ptr()));
    }
    return without_trailing_nuls(std::move(text));
}

bool is_nan_text(PyObject *text) {
    return PyUnicode_GET_LENGTH(text) == 3 && PyUnicode_CompareWithASCIIString(text, "nan") == 0;
}

// text_form with the exact text "nan" emptied: what replace_nan makes of a cell.
// A missing value other than NaN (None, pd.NA, NaT) reads as NaN, and is emptied alike.
py::object nan_cleaned(PyObject *cell) {
    if (!PyUnicode_CheckExact(cell) && fx::forms::is_missing_other_than_nan(cell))
        return py::reinterpret_borrow<py::object>(handles().empty_text);
    py::object text = text_form(cell);
    if (is_nan_text(text.ptr())) return py::reinterpret_borrow<py::object>(handles().empty_text);
    return text;
}

// replace_unicode of a text that is already nan-cleaned, stored as numpy would
// store it: the same object when nothing changes.
py::object ascii_cleaned(const py::object &text) {
    if (PyUnicode_IS_ASCII(text.ptr())) return text;  // no trailing NUL: text_form dropped them
    return fx::ascii_of(text.ptr());
}

// Both cleanings of one cell; an exact str by the rule the CleanText kernel shares.
py::object cell_cleaned(PyObject *cell) {
    if (PyUnicode_CheckExact(cell)) return fx::cleaned_text(cell);
    return ascii_cleaned(nan_cleaned(cell));
}

bool is_object_array(py::handle o, int ndim) {
    if (!py::isinstance<py::array>(o)) return false;
    auto a = py::reinterpret_borrow<py::array>(o);
    return a.ndim() == ndim && fx::is_object_array(a);
}

// The array a pass reads as objects, checked again once copied: `a` itself when
// it is an object array of `ndim` dimensions, a TypeError otherwise.
py::array object_array_of(py::object a, int ndim, const char *call) {
    if (!is_object_array(a, ndim))
        fx::raise(PyExc_TypeError, std::string(call) + ": the copy of a read-only " +
                                       fx::utf8(py::type::handle_of(a).attr("__name__")) +
                                       " is no object array of " + std::to_string(ndim) +
                                       " dimension(s): pass a numpy.ndarray");
    return py::reinterpret_borrow<py::array>(a);
}

// Pointer to cell (r, c) of a two-dimensional object array.
PyObject **cell_at(py::array &a, Py_ssize_t r, Py_ssize_t c) {
    char *base = static_cast<char *>(a.mutable_data());
    return reinterpret_cast<PyObject **>(base + r * a.strides(0) + c * a.strides(1));
}
// Cell (r, c) of a two-dimensional object array, for reading (a read-only array too).
PyObject *cell_read(const py::array &a, Py_ssize_t r, Py_ssize_t c) {
    const char *base = static_cast<const char *>(a.data());
    PyObject *o = *reinterpret_cast<PyObject *const *>(base + r * a.strides(0) + c * a.strides(1));
    return o ? o : Py_None;
}

// Stores a new reference in an object array cell (an unfilled cell holds NULL).
void store(PyObject **slot, const py::object &value) {
    PyObject *old = *slot;
    *slot = value.inc_ref().ptr();
    Py_XDECREF(old);
}

// replace_nan writes its cleaned text back one batch of rows at a time, each
// batch once it is converted whole: a failing cell leaves the earlier batches
// written and its own batch as it was.
bool batch_ends(Py_ssize_t row, Py_ssize_t rows) {
    return (row + 1) % brellik::kBatchSize == 0 || row + 1 == rows;
}
template <typename Slot, typename Text>
void write_batch(Py_ssize_t last_row, Slot &&slot_of, Text &&text_of) {
    for (Py_ssize_t r = last_row - last_row % brellik::kBatchSize; r <= last_row; ++r) {
        PyObject **slot = slot_of(r);
        PyObject *text = text_of(r);
        if (*slot != text) store(slot, py::reinterpret_borrow<py::object>(text));
    }
}

// ---------------------------------------------------------------- custom_unique

// Run lengths of a sorted one-dimensional object or fixed-width text array: a
// run starts where aux[i] != aux[i - 1] (no identity shortcut, as numpy compares).
py::object run_lengths(const py::array &aux) {
    const Py_ssize_t n = aux.ndim() ? aux.shape(0) : 0;
    std::vector<Py_ssize_t> counts;
    Py_ssize_t start = 0;
    if (fx::is_object_array(aux)) {
        fx::ObjectColumn col(aux);
        for (Py_ssize_t i = 1; i < n; ++i) {
            // strong references: a user comparison may rewrite the array
            py::object a = py::reinterpret_borrow<py::object>(col[i]);
            py::object b = py::reinterpret_borrow<py::object>(col[i - 1]);
            bool differ;
            if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
                differ = PyUnicode_Compare(a.ptr(), b.ptr()) != 0;
            else
                differ = fx::compare(a, b, Py_NE);
            if (differ) {
                counts.push_back(i - start);
                start = i;
            }
        }
    } else {  // fixed-width text: equal texts have equal bytes
        const char *base = static_cast<const char *>(aux.data());
        const Py_ssize_t stride = aux.strides(0), width = aux.itemsize();
        for (Py_ssize_t i = 1; i < n; ++i) {
            if (std::memcmp(base + i * stride, base + (i - 1) * stride, width) != 0) {
                counts.push_back(i - start);
                start = i;
            }
        }
    }
    if (n > 0) counts.push_back(n - start);
    py::array out(py::dtype::from_args(py::reinterpret_borrow<py::object>(handles().np_intp)),
                  std::vector<py::ssize_t>{(py::ssize_t) counts.size()});
    std::copy(counts.begin(), counts.end(), static_cast<Py_ssize_t *>(out.mutable_data()));
    return std::move(out);
}

// Sorts `aux` in place and counts its runs.
py::object sorted_run_lengths(py::object aux) {
    aux.attr("sort")(py::arg("kind") = handles().stable_text);
    if (py::isinstance<py::array>(aux)) {
        auto a = py::reinterpret_borrow<py::array>(aux);
        const char kind = a.dtype().kind();
        if (a.ndim() == 1 && (kind == 'O' || kind == 'U')) return run_lengths(a);
    }
    // numeric and other arrays: numpy's own vectorised comparison
    py::object mask = handles().np_empty(aux.attr("shape"), py::arg("dtype") = handles().np_bool);
    fx::set_item(mask, py::slice(py::none(), py::int_(1), py::none()), py::bool_(true));
    py::object tail = fx::item(aux, py::slice(py::int_(1), py::none(), py::none()));
    py::object head = fx::item(aux, py::slice(py::none(), py::int_(-1), py::none()));
    fx::set_item(mask, py::slice(py::int_(1), py::none(), py::none()),
                      fx::rich_compare(tail, head, Py_NE));
    py::object parts = fx::add(handles().np_nonzero(mask), py::make_tuple(fx::list_of({mask.attr("size")})));
    return handles().np_diff(handles().np_concatenate(parts));
}

py::object custom_unique(py::object aux) {
    if (fx::forms::is_pandas_column(aux))  // sorted in an array of its own: never the frame's column
        return sorted_run_lengths(brellik::missing_as_nan(brellik::column_of(aux, "custom_unique")));
    aux = brellik::column_of(aux, "custom_unique");  // a frame: its TypeError
    py::object read = brellik::missing_as_nan(aux);
    if (read.is(aux)) return sorted_run_lengths(fx::writable(aux));  // a read-only array is sorted in a copy
    // None, pd.NA or NaT among the cells: the counts of the cells read as NaN, and
    // the caller's own cells left in the order those sort in
    py::object counts = sorted_run_lengths(read.attr("copy")());
    auto a = py::reinterpret_borrow<py::array>(aux);  // nan_for_missing copies object arrays only
    if (a.ndim() == 1 && a.writeable())
        fx::set_item(aux, py::ellipsis(), fx::item(aux, read.attr("argsort")(py::arg("kind") = handles().stable_text)));
    return counts;
}

// ---------------------------------------------------------------- replace_nan

// The host way on any argument: text conversion, "nan" emptied, batches of
// 10000 written back into a text or object argument.
py::object host_replace_nan(py::object column) {
    auto clean = [](py::object part) {
        py::object text = part.attr("astype")(handles().str_text);
        // pandas 3 keeps a missing cell missing in its text dtype, where pandas 2
        // (and numpy) gave the cell's text form ("nan", "None"): such cells take it
        py::object missing = brellik::np().attr("asarray")(fx::module_attr("pd").attr("isna")(text));
        if (fx::truthy(missing.attr("any")())) {
            py::object cells = brellik::np().attr("asarray")(fx::item(part, missing), py::arg("dtype") = handles().object_dtype);
            fx::set_item(text, missing, cells.attr("astype")(handles().str_text));
        }
        fx::set_item(text, fx::rich_compare(text, handles().nan_text, Py_EQ),
                          handles().empty_text);
        return text;
    };
    const Py_ssize_t n = fx::length(column);
    bool write_back = n >= brellik::kBatchSize;
    // a numeric argument is never written into: its cleaned text may not convert back
    if (write_back && PyObject_HasAttrString(column.ptr(), "dtype")) {
        std::string kind = fx::utf8(fx::text(column.attr("dtype").attr("kind")));
        write_back = kind == "O" || kind == "U" || kind == "S";
    }
    if (!write_back) return clean(column).attr("astype")(handles().object_text);
    column = fx::writable(column);  // a read-only array is written in a copy
    py::object batch(py::int_(brellik::kBatchSize));
    const Py_ssize_t num_batches = fx::index(fx::module_attr("_compute_num_batches")(column, batch));
    for (Py_ssize_t index = 0; index < num_batches; ++index) {
        const Py_ssize_t start = index * brellik::kBatchSize;
        const Py_ssize_t end = index == num_batches - 1 ? n : (index + 1) * brellik::kBatchSize;
        py::slice rows{py::int_(start), py::int_(end), py::none()};
        fx::set_item(column, rows, clean(fx::item(column, rows)));
    }
    return column.attr("astype")(handles().object_text);
}

py::object replace_nan(py::object column);

// numpy 'S' texts: the texts of their UTF-8 bytes; a long column receives the
// cleaned texts back as their UTF-8 bytes, as an object column receives the texts.
py::object bytes_replace_nan(py::object column) {
    py::object out = replace_nan(brellik::texts_as_objects(column));
    auto a = py::reinterpret_borrow<py::array>(column);  // the caller checked it is one
    if (fx::length(column) >= brellik::kBatchSize && a.writeable()) {
        py::object texts = out.attr("astype")(handles().str_text);
        fx::set_item(column, py::ellipsis(), brellik::np().attr("char").attr("encode")(texts, handles().utf8_text));
    }
    return out;
}

py::object replace_nan(py::object column) {
    column = brellik::column_of(column, "replace_nan");  // a pandas column: an array of its own
    if (py::isinstance<py::array>(column) && py::reinterpret_borrow<py::array>(column).dtype().kind() == 'S')
        return bytes_replace_nan(column);
    if (!is_object_array(column, 1)) return host_replace_nan(column);
    const bool write_back = fx::length(column) >= brellik::kBatchSize;
    // a read-only array is written in a copy, and only read when nothing is written
    py::array a = write_back ? object_array_of(fx::writable(column), 1, "replace_nan")
                             : py::reinterpret_borrow<py::array>(column);
    const Py_ssize_t n = a.shape(0);
    py::array out = fx::new_object_array(n);
    PyObject **dst = static_cast<PyObject **>(out.mutable_data());
    char *base = static_cast<char *>(write_back ? a.mutable_data() : const_cast<void *>(a.data()));
    auto slot = [&](Py_ssize_t i) { return reinterpret_cast<PyObject **>(base + i * a.strides(0)); };
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object cell = py::reinterpret_borrow<py::object>(*slot(i) ? *slot(i) : Py_None);
        Py_SETREF(dst[i], nan_cleaned(cell.ptr()).release().ptr());
        if (write_back && batch_ends(i, n))
            write_batch(i, slot, [&](Py_ssize_t r) { return dst[r]; });
    }
    return std::move(out);
}

// ---------------------------------------------------------------- batches

py::object compute_num_batches(py::object column, py::object batch_size) {
    py::object ratio = fx::steal(PyNumber_TrueDivide(py::int_(fx::length(column)).ptr(), batch_size.ptr()));
    return py::module_::import("builtins").attr("int")(handles().np_ceil(ratio));
}

py::object compute_end_index(py::object column, py::object index, py::object num_batches,
                             py::object batch_size) {
    py::object last = fx::steal(PyNumber_Subtract(num_batches.ptr(), py::int_(1).ptr()));
    if (fx::compare(index, last, Py_EQ)) return py::int_(fx::length(column));
    py::object next = fx::steal(PyNumber_Add(index.ptr(), py::int_(1).ptr()));
    return fx::steal(PyNumber_Multiply(next.ptr(), batch_size.ptr()));
}

// ---------------------------------------------------------------- replace_unicode

py::object replace_unicode(py::object text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        if (PyUnicode_IS_ASCII(text.ptr())) return text;
        std::string buf;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        const int kind = PyUnicode_KIND(text.ptr());
        const void *data = PyUnicode_DATA(text.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (ch < 128) buf.push_back(static_cast<char>(ch));
        }
        return fx::steal(PyUnicode_FromStringAndSize(buf.data(), static_cast<Py_ssize_t>(buf.size())));
    }
    // anything else answers through its own methods (AttributeError without them)
    return text.attr("encode")(handles().ascii_text, handles().ignore_text).attr("decode")(handles().utf8_text);
}

// ---------------------------------------------------------------- replace_special_chars

// A new zero-filled fixed-width text array of `rows` x `cols` elements `width`
// characters wide (numpy's zeros: the pages come zeroed, only text is written).
py::array text_array(Py_ssize_t rows, Py_ssize_t cols, Py_ssize_t width) {
    py::str dt(std::string("<U") + std::to_string(std::max<Py_ssize_t>(width, 1)));
    return handles().np_zeros(py::make_tuple(rows, cols), py::arg("dtype") = dt);
}

// Writes the characters below 128 of `text` into a zero-filled fixed-width
// cell, without trailing NULs (numpy would not read them back).
template <typename Char>
void put_ascii(uint32_t *cell, const Char *chars, Py_ssize_t n) {
    Py_ssize_t w = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (chars[i] < 128) cell[w++] = chars[i];
    while (w > 0 && cell[w - 1] == 0) cell[--w] = 0;
}

void put_ascii(uint32_t *cell, PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {  // kept whole; text_form dropped its trailing NULs
        const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(text);
        for (Py_ssize_t i = 0; i < n; ++i) cell[i] = chars[i];
        return;
    }
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return put_ascii(cell, PyUnicode_1BYTE_DATA(text), n);
        case PyUnicode_2BYTE_KIND: return put_ascii(cell, PyUnicode_2BYTE_DATA(text), n);
        default: return put_ascii(cell, PyUnicode_4BYTE_DATA(text), n);
    }
}

// Step 4 of the host way on the converted fixed-width array: characters above
// 127 dropped in place, the cell then read as numpy reads it (no trailing NULs).
void drop_non_ascii_in_place(py::array &a) {
    const Py_ssize_t width = a.itemsize() / 4;
    char *base = static_cast<char *>(a.mutable_data());
    for (Py_ssize_t r = 0; r < a.shape(0); ++r)
        for (Py_ssize_t c = 0; c < a.shape(1); ++c) {
            auto *cell = reinterpret_cast<uint32_t *>(base + r * a.strides(0) + c * a.strides(1));
            Py_ssize_t w = 0;
            for (Py_ssize_t i = 0; i < width; ++i)
                if (cell[i] < 128) cell[w++] = cell[i];
            for (; w < width; ++w) cell[w] = 0;
        }
}

}  // namespace

namespace brellik {

py::object replace_special_chars(py::object self, py::object X) {
    // a frame's values in an array of its own: the write-back never reaches the frame
    if (brellik::is_frame(X)) X = brellik::table_of(X);
    if (!is_object_array(X, 2)) {
        py::object converted =
            handles().np_apply_along_axis(fx::module_attr("replace_nan"), 0, X).attr("astype")(handles().str_text);
        if (!py::isinstance<py::array>(converted)) return converted;  // a subclass's astype may give anything
        py::array a = py::reinterpret_borrow<py::array>(converted);
        if (a.ndim() != 2) (void) converted.attr("shape")[py::int_(1)];  // the host's IndexError
        if (a.dtype().kind() != 'U') return converted;
        if (!a.writeable()) {  // numpy's astype gives a new array; a subclass's, maybe a read-only one
            a = py::reinterpret_borrow<py::array>(handles().np_array(a));
            converted = a;
        }
        drop_non_ascii_in_place(a);
        return converted;
    }
    const bool write_back = fx::shape(X, 0) >= brellik::kBatchSize;  // replace_nan's write-back
    // a read-only array is written in a copy
    py::array a = write_back ? object_array_of(fx::writable(X), 2, "replace_special_chars")
                             : py::reinterpret_borrow<py::array>(X);
    const Py_ssize_t rows = a.shape(0), cols = a.shape(1);
    std::vector<py::object> texts(static_cast<size_t>(rows * cols));
    Py_ssize_t width = 1;
    auto text_at = [&](Py_ssize_t r, Py_ssize_t c) -> py::object & {
        return texts[static_cast<size_t>(r * cols + c)];
    };
    for (Py_ssize_t c = 0; c < cols; ++c)
        for (Py_ssize_t r = 0; r < rows; ++r) {
            py::object cell = py::reinterpret_borrow<py::object>(cell_read(a, r, c));
            text_at(r, c) = nan_cleaned(cell.ptr());
            width = std::max(width, PyUnicode_GET_LENGTH(text_at(r, c).ptr()));
            if (write_back && batch_ends(r, rows))
                write_batch(r, [&](Py_ssize_t i) { return cell_at(a, i, c); },
                            [&](Py_ssize_t i) { return text_at(i, c).ptr(); });
        }
    py::array out = text_array(rows, cols, width);
    char *base = static_cast<char *>(out.mutable_data());
    for (Py_ssize_t r = 0; r < rows; ++r)
        for (Py_ssize_t c = 0; c < cols; ++c) {
            // released while its object is at hand, not in a later sweep over all texts
            py::object text = std::move(text_at(r, c));
            put_ascii(reinterpret_cast<uint32_t *>(base + r * out.strides(0) + c * out.strides(1)),
                      text.ptr());
        }
    return std::move(out);
}

// The columns a list of plain ints, or a one-dimensional int64 array (what
// detection gives), selects as numpy's indexing would (from the end for a
// negative position); false for any other kind of positions or one out of
// range, which numpy's indexing then answers.
bool plain_positions(py::handle positions, Py_ssize_t width, std::vector<Py_ssize_t> &out) {
    if (py::isinstance<py::array_t<int64_t>>(positions)) {
        auto a = py::reinterpret_borrow<py::array>(positions);
        if (a.ndim() != 1) return false;
        const char *base = static_cast<const char *>(a.data());
        for (Py_ssize_t i = 0; i < a.shape(0); ++i) {
            int64_t v = *reinterpret_cast<const int64_t *>(base + i * a.strides(0));
            if (v < 0) v += width;
            if (v < 0 || v >= width) return false;
            out.push_back(static_cast<Py_ssize_t>(v));
        }
        return true;
    }
    if (!PyList_CheckExact(positions.ptr())) return false;
    const Py_ssize_t n = PyList_GET_SIZE(positions.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *p = PyList_GET_ITEM(positions.ptr(), i);  // safe: no host code runs in this loop
        if (!PyLong_CheckExact(p)) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (v < 0) v += width;
        if (v < 0 || v >= width) return false;
        out.push_back(static_cast<Py_ssize_t>(v));
    }
    return true;
}

void clean_text_columns(py::object self, py::object X, py::object text_columns) {
    py::object own = fx::module_attr("TextTransformer").attr("replace_special_chars");
    py::object used = py::type::of(self).attr("replace_special_chars");
    if (!is_object_array(X, 2) || !used.is(own)) {
        py::object block = fx::column(X, text_columns);
        fx::set_column(X, text_columns, self.attr("replace_special_chars")(block));
        return;
    }
    // An object array is cleaned cell by cell where it stands: what writing the
    // cleaned block back gives, without the block and its fixed-width copy. The
    // cells change only once every cell is cleaned, as with the block's write-back.
    auto a = py::reinterpret_borrow<py::array>(X);
    std::vector<Py_ssize_t> columns;
    if (!plain_positions(text_columns, a.shape(1), columns))
        // numpy's indexing rules, the positions read as the second index of X[:, positions]
        for (py::handle p : fx::item(np().attr("arange")(a.shape(1)), py::make_tuple(text_columns)))
            columns.push_back(fx::index(p));
    struct Change {
        Py_ssize_t r, c;
        py::object text;
    };
    std::vector<Change> changes;
    for (const Py_ssize_t c : columns) {
        for (Py_ssize_t r = 0; r < a.shape(0); ++r) {
            py::object cell = py::reinterpret_borrow<py::object>(cell_read(a, r, c));
            py::object cleaned = cell_cleaned(cell.ptr());
            if (cleaned.ptr() != cell.ptr()) changes.push_back({r, c, std::move(cleaned)});
        }
    }
    for (const Change &change : changes) store(cell_at(a, change.r, change.c), change.text);
}

}  // namespace brellik

constexpr const char *kCustomUniqueDoc = R"(
    Replacement of np.unique() for large text columns: with np.unique we are hitting OOM.
    Maps 1:1 to np.unique() in regards to needed functionality: the occurrences of each
    distinct value, in ascending order of the values, without the values themselves.
    For better performance and stable results the 'stable' sort is used; `aux` is sorted
    in place.

    Returns np.array with counts of the unique values in that array
    )";

void register_cleaning(py::module_ &m) {
    // covered by tests/transformers/brellik/test_cleaning.py
    fx::def_function(m, "custom_unique", &custom_unique, py::arg("aux"), kCustomUniqueDoc);
    fx::def_function(m, "replace_nan", &replace_nan, py::arg("column"), "Replaces nan in text columns");
    fx::def_function(m, "_compute_num_batches", &compute_num_batches, py::arg("column"),
                     py::arg("batch_size"));
    fx::def_function(m, "_compute_end_index", &compute_end_index, py::arg("column"),
                     py::arg("index"), py::arg("num_batches"), py::arg("batch_size"));
    fx::def_function(m, "replace_unicode", &replace_unicode, py::arg("text"),
                     "Replaces special characters in text columns");
}
