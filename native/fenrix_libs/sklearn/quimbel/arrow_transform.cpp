// fenrix_libs.sklearn.quimbel -- a frame of Arrow texts at transform
//
// _transform's road (encoder.cpp) for a frame whose columns are all Arrow
// texts, with the index of each table's texts that it keeps beside the fitted
// lookups; None sends _transform the plain way. Beside arrow_fit.cpp, the
// same frame's road at fit.
#include "encoder.hpp"
#include "arrow_texts.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <string_view>
#include <vector>

namespace quimbel {

// ---------------------------------------------------------------- a frame of Arrow texts at transform
//
// Each column's texts are looked up by their bytes in an index of its table's
// text keys (arrow_texts.hpp), built at the first such transform and kept in
// the instance's __dict__ beside the fitted lookups; a gap takes the code of
// the table's NaN key. Codes, mask and errors are the object path's: an
// unseen text takes the code of the column's first category and a false mask
// entry, or is listed, in the order the object path lists it, in the error of
// the first column holding one. A text is decoded only when unseen, where the
// object path would have decoded it too: bytes that are no UTF-8 raise.
//
// The tables are the caller's to edit (swap two codes, add a category): the
// object path reads them as they are at every call, and so does this one. The
// kept index holds the items of the table it was built from (the very key and
// value objects, in the dict's order) and stands for the table while the dict
// holds those same objects in that order, which one pass over the dict tells
// with no host code run; the objects held cannot be freed and others made at
// their addresses. A call of few rows beside its table's size, for which that
// pass would cost more than the call's own lookups, looks its distinct texts
// up in the table itself, as the object path does, and keeps nothing.

namespace {

// (tables, one (table, items, TextIndex bytes or None) per column): `items` the
// keys and values of the table the index was built from, side by side
constexpr const char *kTextIndex = "_fitted_text_index_";

// A call of fewer rows than a sixteenth of its table's entries looks its texts
// up in the table (bench_ordinal_encoder: serving sizes against many categories).
constexpr Py_ssize_t kDirectShare = 16;

// An exact dict's keys and values side by side, in the dict's order (held).
py::object table_items(PyObject *table) {
    if (!PyDict_CheckExact(table)) return py::none();
    py::tuple items(2 * PyDict_GET_SIZE(table));
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(table, &pos, &key, &value)) {  // no host code runs: the dict cannot change meanwhile
        PyTuple_SET_ITEM(items.ptr(), i, py::reinterpret_borrow<py::object>(key).release().ptr());
        PyTuple_SET_ITEM(items.ptr(), i + 1, py::reinterpret_borrow<py::object>(value).release().ptr());
        i += 2;
    }
    return std::move(items);
}

// Whether an exact dict holds the items kept: the same key and value objects in
// the same order, so that it maps each key to what it mapped to then. Only
// addresses are compared, and PyDict_Next runs no host code: neither the dict
// nor `items` (a tuple the caller holds) can change during the pass.
bool holds_items(PyObject *table, PyObject *items) {
    if (!PyDict_CheckExact(table) || !PyTuple_CheckExact(items) || PyTuple_GET_SIZE(items) != 2 * PyDict_GET_SIZE(table))
        return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(table, &pos, &key, &value)) {
        if (key != PyTuple_GET_ITEM(items, i) || value != PyTuple_GET_ITEM(items, i + 1)) return false;
        i += 2;
    }
    return true;
}

// The index of each column whose entry in `wanted` is set, as it stands for the
// column's table now: the kept one while its table holds the items it was built
// from, else built again; all kept. Another column's entry is None.
std::vector<py::object> text_indexes(py::handle self, py::handle tables, Py_ssize_t n, const std::vector<char> &wanted) {
    // the kept entry as a snapshot of held tuples: the table lookups below may run
    // host code (a key of the tables' dict, its __eq__), which may replace the attribute
    std::vector<py::object> kept(static_cast<size_t>(n));
    py::object entry = py::getattr(self, kTextIndex, py::none());
    if (PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
        const py::tuple parts = fx::snapshot(entry);
        if (parts[0].ptr() == tables.ptr() && PyTuple_CheckExact(parts[1].ptr()) && PyTuple_GET_SIZE(parts[1].ptr()) == n) {
            const py::tuple columns = fx::snapshot(parts[1]);
            for (Py_ssize_t i = 0; i < n; ++i) kept[static_cast<size_t>(i)] = columns[static_cast<size_t>(i)];
        }
    }
    std::vector<py::object> out(static_cast<size_t>(n), py::none());
    bool built = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // c, a tuple held here, is read by address: its items live while it does
        py::object &c = kept[static_cast<size_t>(i)];
        PyObject *at = table_at(tables, i);
        py::object table = at ? py::reinterpret_borrow<py::object>(at) : py::none();
        bool stands = c && PyTuple_CheckExact(c.ptr()) && PyTuple_GET_SIZE(c.ptr()) == 3 &&
                      PyTuple_GET_ITEM(c.ptr(), 0) == table.ptr() && holds_items(table.ptr(), PyTuple_GET_ITEM(c.ptr(), 1));
        if (stands) {
            // an index of another format (an older hash) is built again
            PyObject *index = PyTuple_GET_ITEM(c.ptr(), 2);
            quimbel::TextIndex reader;
            stands = index == Py_None || reader.read(index);
        }
        if (!wanted[static_cast<size_t>(i)]) {
            if (!c) c = py::make_tuple(table, py::none(), py::none());  // nothing kept: kept as never built
            continue;
        }
        if (!stands) {
            c = py::make_tuple(table, table_items(table.ptr()), quimbel::TextIndex::build(table));
            built = true;
        }
        out[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(c.ptr(), 2));
    }
    if (built) {
        py::tuple columns(n);
        for (Py_ssize_t i = 0; i < n; ++i) columns[i] = kept[static_cast<size_t>(i)];
        self.attr(kTextIndex) = py::make_tuple(tables, columns);
    }
    return out;
}

// The code table[key] as a plain integer, or false.
bool table_code(PyObject *table, PyObject *key, int64_t &out) {
    PyObject *code = PyDict_GetItemWithError(table, key);
    if (!code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyLong_CheckExact(code)) return false;
    int overflow = 0;
    const long long c = PyLong_AsLongLongAndOverflow(code, &overflow);
    if (overflow) return false;
    out = c;
    return true;
}

}  // namespace

// (X_int, X_mask) of a frame of Arrow texts, or None when the plain way must answer.
py::object arrow_transform(py::handle self, py::handle X, py::handle arrays, py::handle ensure_all_finite) {
    // A gap is refused unless NaN is allowed, in scikit-learn's words: the plain way says so.
    if (ensure_all_finite.ptr() != Py_False && !fx::text_is(ensure_all_finite, "allow-nan")) return py::none();
    // the instance and the frame's shape first: host code, which may change X
    if (!own_check_X(self)) return py::none();
    const Py_ssize_t rows = fx::length(X.attr("index")), m = fx::length(X.attr("columns"));
    if (rows < 1) return py::none();  // the base's own error
    py::object X_mask = filled(handles().np_ones, py::int_(rows), py::int_(m), handles().bool_type, 1);
    py::object X_int = filled(handles().np_zeros, py::int_(rows), py::int_(m), handles().int_type, 0);
    py::object categories = self.attr("categories_");
    py::int_ n_fitted(py::len(categories));
    if (!py::int_(m).equal(n_fitted)) fx::raise_with(PyExc_ValueError, format(kFeatureCount, n_fitted, py::int_(m)));
    const bool raise_unknown = raises_on_unknown(self);
    py::object tables = py::getattr(self, "ordinalEncodingTables_", py::none());
    py::object kept;
    std::vector<ColumnLookup> lookups;
    if (tables.is_none() || !fitted_lookups(self, categories, tables, m, kept, lookups)) return py::none();
    struct Column {
        quimbel::TextIndex index;
        bool direct = false;  // looked up in the table itself
        bool nan_known = false;
        int64_t nan_code = 0, first_code = 0;
    };
    std::vector<Column> cols(static_cast<size_t>(m));
    std::vector<char> wanted(static_cast<size_t>(m));
    for (Py_ssize_t j = 0; j < m; ++j) {
        const ColumnLookup &l = lookups[static_cast<size_t>(j)];
        Column &c = cols[static_cast<size_t>(j)];
        // object categories whose table's keys are their set, and an index of its texts
        if (!l.table || l.known || l.size <= 0 || !py::type::handle_of(l.categories).is(handles().ndarray)) return py::none();
        auto cats = py::reinterpret_borrow<py::array>(l.categories);
        if (cats.ndim() != 1 || cats.dtype().kind() != 'O' || cats.shape(0) < 1) return py::none();
        c.direct = rows < l.size / kDirectShare;
        wanted[static_cast<size_t>(j)] = !c.direct;
        if (l.nan_known) {
            if (!l.nan_key || !table_code(l.table, l.nan_key, c.nan_code)) return py::none();
            c.nan_known = true;
        }
        if (!raise_unknown) {
            // an unseen text takes the code of the column's first category
            PyObject *at = *static_cast<PyObject *const *>(cats.data());
            py::object first = py::reinterpret_borrow<py::object>(at ? at : Py_None);
            if (!table_code(l.table, first.ptr(), c.first_code)) {
                if (!nan_like(first.ptr()) || !c.nan_known) return py::none();
                c.first_code = c.nan_code;
            }
        }
    }
    const std::vector<py::object> indexes = text_indexes(self, tables, m, wanted);
    for (Py_ssize_t j = 0; j < m; ++j) {
        Column &c = cols[static_cast<size_t>(j)];
        if (!c.direct && !c.index.read(indexes[static_cast<size_t>(j)])) return py::none();
    }
    if (!py::isinstance<py::array>(X_int) || !py::isinstance<py::array>(X_mask)) return py::none();
    auto codes = py::reinterpret_borrow<py::array>(X_int);
    auto mask = py::reinterpret_borrow<py::array>(X_mask);
    if (codes.dtype().kind() != 'i' || codes.itemsize() != 8 || codes.ndim() != 2 || mask.dtype().kind() != 'b' ||
        mask.ndim() != 2 || codes.shape(0) != rows || codes.shape(1) != m || mask.shape(0) != rows || mask.shape(1) != m)
        return py::none();
    std::vector<quimbel::TextColumn> columns;
    if (!quimbel::read_columns(arrays, rows, columns) || static_cast<Py_ssize_t>(columns.size()) != m) return py::none();
    // Arrow memory from here on; host code only where a text is looked up in its table
    const CodeWriter out(codes, mask);
    constexpr int64_t kUnseen = -2;
    Py_ssize_t first_unknown = -1;
    py::list diff;
    for (Py_ssize_t j = 0; j < m; ++j) {
        const Column &c = cols[static_cast<size_t>(j)];
        quimbel::DistinctTexts unseen;
        bool nan_unseen = false;
        // by value what the row's path reads, kept in registers
        auto emit = [out, j, first_code = c.first_code](int64_t r, int64_t v) __attribute__((always_inline)) {
            if (v >= 0) {
                out.code(r, j, v);
                return;
            }
            out.code(r, j, first_code);  // kUnseen
            out.unseen(r, j);
        };
        auto gap = [&nan_unseen, out, j, nan_known = c.nan_known, nan_code = c.nan_code,
                    first_code = c.first_code](int64_t r) {
            if (nan_known) {
                out.code(r, j, nan_code);
                return;
            }
            nan_unseen = true;
            out.code(r, j, first_code);
            out.unseen(r, j);
        };
        if (c.direct) {
            // each distinct text of the call once, then its code from the table as it is
            quimbel::DistinctTexts seen;
            std::vector<int64_t> ids(static_cast<size_t>(rows));
            quimbel::each_row(
                columns[static_cast<size_t>(j)], quimbel::add_to(seen),
                [&ids](int64_t r, int64_t id) { ids[static_cast<size_t>(r)] = id; },
                [&ids](int64_t r) { ids[static_cast<size_t>(r)] = quimbel::kMissing; });
            PyObject *table = lookups[static_cast<size_t>(j)].table;
            std::vector<int64_t> code(seen.size());
            for (size_t id = 0; id < seen.size(); ++id) {
                const std::string_view t = seen.text(static_cast<int64_t>(id));
                py::object text = quimbel::decode(t);
                PyObject *entry = PyDict_GetItemWithError(table, text.ptr());
                if (!entry) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    code[id] = kUnseen;
                    unseen.find_or_add(t);
                    continue;
                }
                // a code that is no plain integer of 0 or more, which the index refuses too
                if (!PyLong_CheckExact(entry)) return py::none();
                int overflow = 0;
                const long long found = PyLong_AsLongLongAndOverflow(entry, &overflow);
                if (overflow || found < 0) return py::none();
                code[id] = found;
            }
            for (Py_ssize_t r = 0; r < rows; ++r) {
                const int64_t id = ids[static_cast<size_t>(r)];
                if (id == quimbel::kMissing)
                    gap(r);
                else
                    emit(r, code[static_cast<size_t>(id)]);
            }
        } else {
            quimbel::each_row(
                columns[static_cast<size_t>(j)],
                [&c, &unseen](const fx::arrow::KeyBatch &batch, auto &&value) __attribute__((always_inline)) {
                    c.index.find(batch, [&](int q, int64_t code) __attribute__((always_inline)) {
                        if (code < 0) {
                            unseen.find_or_add(batch.text(q), batch.keys[q]);
                            code = kUnseen;
                        }
                        value(q, code);
                    });
                },
                emit, gap);
        }
        std::vector<py::object> texts;
        for (size_t i = 0; i < unseen.size(); ++i) texts.push_back(quimbel::decode(unseen.text(static_cast<int64_t>(i))));
        if (raise_unknown && first_unknown < 0 && (!texts.empty() || nan_unseen)) {
            // the unseen texts in order of first appearance, as the object path adds them to its set
            py::set found;
            for (const py::object &t : texts) found.add(t);
            diff = py::list(found);
            if (nan_unseen) diff.append(handles().np_nan);
            first_unknown = j;
        }
    }
    if (first_unknown >= 0) fx::raise_with(PyExc_ValueError, format(kUnknownCategories, diff, py::int_(first_unknown)));
    return py::make_tuple(X_int, X_mask);
}

}  // namespace quimbel
