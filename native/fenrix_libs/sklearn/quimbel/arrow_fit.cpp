// fenrix_libs.sklearn.quimbel -- a frame of Arrow texts at fit
//
// fit's road (encoder.cpp) for a frame whose columns are all Arrow texts, read
// in place through arrow_texts.hpp: the rows handed to the base and, within
// fit_transform, the codes of the cells. Beside arrow_transform.cpp, the same
// frame's road at transform.
#include "encoder.hpp"
#include "arrow_texts.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace quimbel {

// ---------------------------------------------------------------- a frame of Arrow texts at fit
//
// Each column's distinct texts are found by their bytes (arrow_texts.hpp), and
// the base is handed one row per distinct value of the widest column, each
// column listing its texts in code-point order as Python strs, one per
// distinct text, then NaN where a text is missing, then its first value again:
// the same categories as the object columns the rule reads would give, from
// one pass over the Arrow memory. Within fit_transform each cell's id is kept
// too, and becomes its code once the base has fitted.

// The rows for the base, or false when X is not read here (the plain way then fits).
bool arrow_rows(py::handle self, py::handle X, py::handle arrays, bool keep_positions, ArrowFit &f) {
    if (!reducible_settings(self)) return false;  // the instance first: its attributes may run host code
    std::vector<quimbel::TextColumn> columns;
    const Py_ssize_t n = fx::length(X.attr("index"));
    if (n < 1 || !quimbel::read_columns(arrays, n, columns)) return false;  // no rows: the base says so
    const size_t m = columns.size();
    int32_t *at = nullptr;
    if (keep_positions) {
        py::array_t<int64_t> positions({n, static_cast<Py_ssize_t>(m)});
        at = reinterpret_cast<int32_t *>(positions.mutable_data());
        f.positions = std::move(positions);
    }
    f.texts.assign(m, {});
    f.rank.assign(m, {});
    f.missing.assign(m, 0);
    Py_ssize_t widest = 0;
    for (size_t j = 0; j < m; ++j) {
        // made for a thousand texts from some eight thousand rows (fewer rows seldom hold as many)
        quimbel::DistinctTexts distinct(std::min<size_t>(static_cast<size_t>(n) / 8, 1024));
        bool missing = false;
        int32_t *const column_at = at ? at + j : nullptr;  // the column's ids, m apart
        quimbel::each_row(
            columns[j], quimbel::add_to(distinct),
            [column_at, m](int64_t r, int64_t id) __attribute__((always_inline)) {
                // an id fits: DistinctTexts numbers fewer than INT32_MAX texts
                if (column_at) column_at[static_cast<size_t>(r) * m] = static_cast<int32_t>(id);
            },
            [&missing, column_at, m](int64_t r) {
                missing = true;
                if (column_at) column_at[static_cast<size_t>(r) * m] = static_cast<int32_t>(quimbel::kMissing);
            });
        f.missing[j] = missing;
        const std::vector<int64_t> order = distinct.sorted();
        auto &rank = f.rank[j];
        auto &texts = f.texts[j];
        rank.resize(order.size());
        texts.reserve(order.size());
        for (size_t p = 0; p < order.size(); ++p) {
            rank[static_cast<size_t>(order[p])] = static_cast<int64_t>(p);
            texts.push_back(quimbel::decode(distinct.text(order[p])));
        }
        widest = std::max<Py_ssize_t>(widest, static_cast<Py_ssize_t>(texts.size()) + missing);
    }
    py::array out(py::dtype("O"), {widest, static_cast<Py_ssize_t>(m)});  // C order: item (r, j) at r * m + j
    PyObject **p = static_cast<PyObject **>(out.mutable_data());
    PyObject *nan = handles().np_nan.ptr();
    for (Py_ssize_t r = 0; r < widest; ++r)
        for (size_t j = 0; j < m; ++j) {
            const auto &texts = f.texts[j];
            const Py_ssize_t k = static_cast<Py_ssize_t>(texts.size());
            PyObject *v = r < k ? texts[static_cast<size_t>(r)].ptr()
                          : (r == k && f.missing[j]) || k == 0 ? nan
                                                                : texts[0].ptr();
            Py_INCREF(v);
            Py_XSETREF(p[static_cast<size_t>(r) * m + j], v);
        }
    f.rows = std::move(out);
    return true;
}

// Whether categories_ holds, for each column, its texts as they were handed over
// (the very objects), then NaN where the column has a gap: each id's code is
// then the place of its text, and a gap's the place after them.
bool arrow_categories(py::handle categories, const ArrowFit &f) {
    if (!PyList_CheckExact(categories.ptr())) return false;
    const py::tuple columns = fx::snapshot(categories);  // each column's categories held while compared
    if (static_cast<size_t>(columns.size()) != f.texts.size()) return false;
    for (size_t j = 0; j < f.texts.size(); ++j) {
        py::handle c = columns[j];
        if (!py::type::handle_of(c).is(handles().ndarray)) return false;
        auto a = py::reinterpret_borrow<py::array>(c);
        const auto &texts = f.texts[j];
        const Py_ssize_t k = static_cast<Py_ssize_t>(texts.size());
        if (a.ndim() != 1 || a.dtype().kind() != 'O' || a.shape(0) != k + f.missing[j]) return false;
        const char *base = static_cast<const char *>(a.data());
        for (Py_ssize_t i = 0; i < a.shape(0); ++i) {
            PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * a.strides(0));
            const bool same = i < k ? o == texts[static_cast<size_t>(i)].ptr()
                                    : o && PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o));
            if (!same) return false;
        }
    }
    return true;
}

// The cells' codes, written over their ids as pending_codes writes them: a text's
// code is its place among the column's texts, a gap's the place after them. With
// the float64 output and NaN as the encoded missing value a gap is written as
// NaN at once, which the base's transform would write over that code.
// `final` tells whether they are the base's transform's whole result: float64
// codes (its cast keeps them) with NaN where a gap is (a gap's code is the one
// it replaces by the encoded missing value, NaN), and no cell unseen.
py::object arrow_codes(py::handle self, const ArrowFit &f, bool &final) {
    const bool as_float64 = float64_output(self);
    const bool nan_gaps = as_float64 && is_scalar_nan(py::getattr(self, "encoded_missing_value", py::none()).ptr());
    final = as_float64 && (nan_gaps || std::none_of(f.missing.begin(), f.missing.end(), [](char gap) { return gap; }));
    auto positions = py::reinterpret_borrow<py::array_t<int64_t>>(f.positions);
    const size_t rows = static_cast<size_t>(positions.shape(0)), m = static_cast<size_t>(positions.shape(1));
    // per column, the eight bytes written for id + 1 (0: a gap): its code as a
    // float64 or an int64
    std::vector<std::vector<uint64_t>> words(m);
    for (size_t j = 0; j < m; ++j) {
        const size_t k = f.texts[j].size();
        words[j].resize(k + 1);
        for (size_t at = 0; at <= k; ++at) {
            const int64_t code = at == 0 ? static_cast<int64_t>(k) : f.rank[j][at - 1];
            const double value = at == 0 && nan_gaps ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(code);
            if (as_float64)
                std::memcpy(&words[j][at], &value, sizeof value);
            else
                std::memcpy(&words[j][at], &code, sizeof code);
        }
    }
    // From the last cell back: cell i's code takes the bytes of ids 2i and 2i + 1,
    // which lie at or after i and are read by then. Half the memory of int64 ids is
    // written and read again; the codes are written once.
    char *const base = reinterpret_cast<char *>(positions.mutable_data());
    auto write = [base](size_t i, const uint64_t *column) __attribute__((always_inline)) {
        int32_t id;
        std::memcpy(&id, base + i * sizeof(int32_t), sizeof id);
        std::memcpy(base + i * sizeof(uint64_t), column + (int64_t(id) + 1), sizeof(uint64_t));
    };
    if (m == 1) {
        const uint64_t *const column = words[0].data();
        for (size_t i = rows; i-- > 0;) write(i, column);
    } else {
        for (size_t r = rows; r-- > 0;)
            for (size_t j = m; j-- > 0;) write(r * m + j, words[j].data());
    }
    return as_float64 ? positions.attr("view")(handles().float64_dtype) : py::object(positions);
}

}  // namespace quimbel
