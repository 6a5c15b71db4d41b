// fenrix_libs.utils.moskin -- missing-value indicators
//
// Each marker's mask is numpy_isin(X, [marker]). For an object column all the
// markers are tested in one native pass (benchmarks/bench_membership.py); any
// other column, a debug trace, or a cell that makes a test raise takes the
// marker-by-marker route, which also raises exactly where the host would.
#include "moskin.hpp"

#include <cmath>
#include <cstring>
#include <optional>

using moskin::handles;

namespace {

// Indexes X with the list fx::range_list builds from `limit`, which gives the head of the column
// shown by the debug trace.
py::object first_rows(py::handle X, py::handle limit) { return fx::item(X, fx::range_list(fx::index(limit))); }
// Takes the smaller of the row count and 50, using the host's min so that the shape entry is
// compared as the host compares it. For example, 1000 rows give 50 and 7 rows give 7.
py::object row_limit_of(py::handle X) {
    return py::module_::import("builtins").attr("min")(X.attr("shape")[py::int_(0)], 50);
}

// The masks of all markers at once, or nothing when the column is not an
// object column or a test raised (the caller then goes marker by marker).
std::optional<std::vector<py::array>> masks_in_one_pass(py::object X, const py::tuple &markers) {
    // Only an exact one-dimensional object array, after flattening, is scanned natively. Any other
    // column returns nullopt, and the caller then calls numpy_isin once for each marker.
    py::object l_X = moskin::numpy_flatten_column(X, py::bool_(true));
    if (!moskin::is_object_column(l_X)) return std::nullopt;
    try {
        // There is one test for each marker, in marker order, so index k means the same marker in
        // tests, masks, out and the hit bits.
        struct MarkerTest {
            bool nulls;
            py::object members;  // owns the set the probe reads
            moskin::SetProbe probe;
        };
        std::vector<MarkerTest> tests;
        for (py::handle m : markers) {
            // Each marker is split as a one-item reference list. `nulls` tells whether the marker
            // is itself a null reference, and `members` holds the set of it otherwise, or is
            // empty.
            moskin::ReferenceSplit split = moskin::split_references(fx::list_of({m}));
            tests.push_back({split.nulls, split.members, moskin::SetProbe()});
            // The probe is built only when there is a set to probe. A marker with no set keeps the
            // default probe, which is never consulted because every use checks `members` first.
            if (split.members) tests.back().probe = moskin::SetProbe(split.members);
        }
        fx::ObjectColumn col(py::reinterpret_borrow<py::array>(l_X));
        const size_t k_count = tests.size();
        std::vector<py::array> masks;
        std::vector<uint8_t *> out;
        bool all_fast = true, numbers = false;
        std::vector<size_t> null_markers;
        for (size_t k = 0; k < k_count; ++k) {
            // Each mask is zeroed because the native branches write only the 1s.
            masks.push_back(moskin::new_bool_array(col.size()));
            out.push_back(static_cast<uint8_t *>(masks.back().mutable_data()));
            std::memset(out.back(), 0, static_cast<size_t>(col.size()));  // only hits are written
            const MarkerTest &t = tests[k];
            if (t.nulls) null_markers.push_back(k);
            if (t.members) {
                // The native branches need every probe to be fast. `numbers` tells whether any set
                // could match an int, float or bool cell at all.
                all_fast = all_fast && t.probe.fast();
                numbers = numbers || t.probe.may_hold_numbers();
            }
        }
        // The union of all markers' text lengths lets one check dismiss a text for every marker at
        // once. For example, markers "NA" and "?" set bits 2 and 1, so a 5-character text skips
        // all probes.
        moskin::TextLengths any_text;
        for (auto &t : tests)
            if (t.members) any_text.merge(t.probe.text_lengths());
        auto bit = [](size_t k) { return uint64_t(1) << k; };
        // the markers a text meets, by object, as bits (up to 64 markers)
        moskin::CellMemo<uint64_t> memo;
        // A hit set must fit in one uint64_t, so more than 64 markers always go cell by cell.
        const bool native = all_fast && k_count <= 64;
        moskin::scan_cells(col, [&](Py_ssize_t i, PyObject *c, PyTypeObject *type) {
            // built-in cells: read once for all markers (texts are never null,
            // and no set beside a null test holds None or NaN)
            if (native && type == &PyUnicode_Type) {
                Py_ssize_t n = PyUnicode_GET_LENGTH(c);
                if (!any_text.text_candidate(n)) return false;  // a length no marker has
                // A text object met earlier reuses its hit bits. The key check catches a slot that
                // was taken over by another object mapping to it.
                auto &seen = memo.slot(c);
                if (seen.key != c) {
                    uint64_t hits = 0;
                    for (size_t k = 0; k < k_count; ++k)
                        if (tests[k].members && tests[k].probe.contains_text(c)) hits |= bit(k);
                    seen.key = c;
                    seen.value = hits;
                }
                // `__builtin_ctzll` gives the lowest marked marker, and `hits &= hits - 1` clears
                // it. For example, hits 0b1010 sets masks 1 and 3 at row i.
                for (uint64_t hits = seen.value; hits; hits &= hits - 1) out[__builtin_ctzll(hits)][i] = 1;
                // Returning false tells scan_cells that no host code ran, so the rest of the block
                // is not reread.
                return false;
            }
            if (native && (c == Py_None || (type == &PyFloat_Type && std::isnan(PyFloat_AS_DOUBLE(c))))) {
                for (size_t k : null_markers) out[k][i] = 1;
                return false;
            }
            if (native && (type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type)) {
                // When no set holds a number, no number cell can match. Otherwise `==` decides, so
                // a cell True matches a marker 1, as the host's set lookup would.
                if (numbers)
                    for (size_t k = 0; k < k_count; ++k)
                        if (tests[k].members && tests[k].probe.contains_number(c)) out[k][i] = 1;
                return false;
            }
            // every marker asked one by one, through the cell's own methods where needed
            py::object held = py::reinterpret_borrow<py::object>(c);
            const bool null = fx::is_null(c);
            for (size_t k = 0; k < k_count; ++k) {
                const MarkerTest &t = tests[k];
                // A null cell that is a built-in scalar is not probed against a fast set. Every
                // other case asks the probe, which may run the cell's own hash and `==`.
                bool member = t.members && !(null && t.probe.skips_null(c)) && t.probe.contains(c);
                out[k][i] = (t.nulls && null) || member;
            }
            // Host code ran, so cached objects may be gone. Returning true makes scan_cells reread
            // the remaining cells of the block.
            memo.clear();
            return true;
        });
        return masks;
    } catch (py::error_already_set &e) {
        // Only errors that fx::is_exception_family accepts fall back to the marker-by-marker
        // route, which redoes all markers. Any other error propagates.
        if (!fx::is_exception_family(e)) throw;
        return std::nullopt;
    }
}

constexpr const char *kMissingIndicatorDoc =
    "Test column `X` against each marker of `missing_values_list`.\n\n"
    "Returns (mask where any found marker occurs, the mask of each found marker,\n"
    "the found markers). With `stop_at_one_missing_value_flag`, testing stops at\n"
    "the first marker found. When no marker occurs: (an all-false mask, a list of\n"
    "as many false values as rows, []).";

py::object numpy_compute_missing_indicator(py::object X, py::object missing_values_list,
                                           py::object stop_at_one_missing_value_flag, py::object debug) {
    X = moskin::plain_column(X);  // the null test already takes None, pd.NA and NaT
    py::list missing_masks_list, missing_reference_values_exist_list;
    const bool trace = fx::truthy(debug);
    // Stores a found marker with its mask, in marker order. It returns the stop flag, so that with
    // stop_at_one_missing_value_flag the caller breaks after the first marker found.
    auto record = [&](py::handle marker, py::handle mask) {
        missing_reference_values_exist_list.append(marker);
        missing_masks_list.append(mask);
        return fx::truthy(stop_at_one_missing_value_flag);  // true: stop here
    };

    std::optional<std::vector<py::array>> one_pass;
    py::tuple markers;  // a snapshot: the markers' hash and == run host code
    // A debug trace skips both the snapshot and the one pass, and walks missing_values_list
    // itself. An empty snapshot leaves one_pass empty, and the loop below then runs over no
    // markers.
    if (!trace) {
        markers = fx::snapshot(missing_values_list);
        if (py::len(markers) != 0) one_pass = masks_in_one_pass(X, markers);
    }
    if (one_pass) {
        for (size_t k = 0; k < one_pass->size(); ++k) {
            py::array &mask = (*one_pass)[k];
            // Masks of markers that never occur are dropped. markers[k] is the marker whose mask
            // is (*one_pass)[k].
            if (fx::truthy(handles().np_any(mask)) && record(markers[k], mask)) break;
        }
    } else {
        if (trace) {
            fx::log_obj(fx::level::DEBUG,
                        fx::add(py::str("numpy_compute_missing_indicator(): Column: "),
                                         fx::add(py::str(first_rows(X, row_limit_of(X))), py::str("\n\n"))));
        }
        // The fallback uses the snapshot outside a trace, so it meets the same markers the one
        // pass saw.
        py::object iterable = trace ? missing_values_list : py::object(markers);
        for (py::handle marker : iterable) {
            py::object start;
            if (trace) {
                start = handles().time_time();
                fx::log_obj(fx::level::DEBUG,
                            fx::add(py::str("\n\nnumpy_compute_missing_indicator():Checking for missing_value="),
                                             py::str(marker)));
            }
            // Each marker is tested alone as a one-item reference list, which gives the per-marker
            // mask and lets the trace time each marker.
            py::object mask = moskin::numpy_isin(X, fx::list_of({marker}), py::bool_(false));
            bool found = false;
            if (fx::truthy(handles().np_any(mask))) {
                found = true;
                if (record(marker, mask)) break;
            }
            if (trace) {
                py::object elapsed = handles().time_time() - start;
                std::string line = "numpy_compute_missing_indicator():missing_value=" + fx::utf8(fx::text(marker)) +
                                   " found: " + (found ? "True" : "False") +
                                   "\nelapsed_time: numpy_isin_elapsed_end(s): " + fx::utf8(fx::text(elapsed));
                fx::log_debug(line);
            }
        }
    }

    if (py::len(missing_masks_list) != 0) {
        // the first mask itself; each further one joined into a new array
        py::object cum_missing_mask_arr = missing_masks_list[0];
        // The masks are joined with `|`. For example, [T,F,F] and [F,F,T] give [T,F,T].
        for (size_t k = 1; k < py::len(missing_masks_list); ++k)
            cum_missing_mask_arr = cum_missing_mask_arr | missing_masks_list[k];
        return py::make_tuple(cum_missing_mask_arr, missing_masks_list, missing_reference_values_exist_list);
    }
    // When no marker is found, the result is a false mask with one entry per row. Its list form
    // serves as the second item, and the found-marker list is empty.
    py::object cum_missing_mask_arr =
        handles().np_zeros(py::make_tuple(X.attr("shape")[py::int_(0)]), py::arg("dtype") = handles().bool_type);
    return py::make_tuple(cum_missing_mask_arr, py::list(cum_missing_mask_arr), py::list());
}

constexpr const char *kConstantColumnsDoc =
    "Indices of the columns of `X` that hold exactly one distinct value once the\n"
    "markers of `missing_values_reference_list` are left out; with `reverse_flag`,\n"
    "the indices of all the other columns.";

py::object get_constant_column_indices_missingvalues(py::object X, py::object missing_values_reference_list,
                                                     py::object reverse_flag) {
    py::list const_indices;
    // A one-dimensional X counts as a single column. Otherwise the column count is read from
    // shape[1].
    Py_ssize_t num_cols = fx::compare(X.attr("ndim"), py::int_(1), Py_EQ)
                              ? 1
                              : fx::shape(X, 1);
    if (num_cols > 1) fx::forms::refuse_frame(X, "get_constant_column_indices_missingvalues", false);
    for (Py_ssize_t j = 0; j < num_cols; ++j) {
        // A single column is passed whole, even when X is two-dimensional with one column.
        // Otherwise column j is taken as X[:, j].
        py::object Xcol = num_cols == 1 ? X : py::object(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
        py::object unique = moskin::get_unique_values(Xcol, missing_values_reference_list, py::bool_(false),
                                                      py::bool_(false), py::bool_(false), py::bool_(true));
        // Only exactly one distinct value counts as constant. A column left with no values (length
        // 0) is not constant.
        if (py::len(unique) == 1) const_indices.append(j);
    }
    if (!fx::truthy(reverse_flag)) return std::move(const_indices);
    py::list non_const_indices;
    // The complement keeps column order. For example, with 4 columns and constant columns [1, 3],
    // the result is [0, 2].
    for (Py_ssize_t j = 0; j < num_cols; ++j)
        if (!const_indices.contains(py::int_(j))) non_const_indices.append(j);
    return std::move(non_const_indices);
}

}  // namespace

void register_missing(py::module_ &m) {
    // covered by tests/utils/moskin/test_missing.py
    fx::def_function(m, "numpy_compute_missing_indicator",
                     fx::forms::reading_by_position(&numpy_compute_missing_indicator), py::arg("X"),
                     py::arg("missing_values_list"), py::arg("stop_at_one_missing_value_flag") = false,
                     py::arg("debug") = false, kMissingIndicatorDoc);
    fx::def_function(m, "get_constant_column_indices_missingvalues", &get_constant_column_indices_missingvalues,
                     py::arg("X"), py::arg("missing_values_reference_list") = py::none(),
                     py::arg("reverse_flag") = false, kConstantColumnsDoc);
}
