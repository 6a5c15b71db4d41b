// fenrix_libs.transformers.date_time.carvash -- date aggregation
//
// apply_date_aggregations derives date parts and timestamps from the date
// columns of an array and names the new columns. Each date column is read once
// per call and every requested part is computed from that one reading; the
// values are those of running one date-part transformer per option. A column
// of ISO texts or naive Timestamps, and a datetime64 table's column, are read
// here (fx/date_fill.hpp) into the counts pandas' parse gives; any other
// column is parsed by pandas. benchmarks/bench_dates.py times both against
// pandas' own way to the same parts.
#include <fx/arrays.hpp>
#include <fx/date_fill.hpp>
#include <fx/dates.hpp>
#include <fx/fx.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace dates = fx::dates;

namespace {

// "Transform date columns ...": the options listed in the order they are applied.
std::string documentation() {
    std::string doc = "Transform date columns from X based on date_column_indices.\n\nSupported options:\n";
    for (dates::Part p : dates::kApplied) doc += std::string(dates::row(p).option) + "\n";
    return doc + "'all' requests all transformations.\n";
}

struct Handles {
    py::handle np_column_stack, np_delete, np_arange, np_asarray, slice_all, ndarray;
};
Handles &handles() {
    static Handles h;  // filled by the module's init
    return h;
}

using fx::contains;

py::str text_of(py::handle o) {
    return PyUnicode_Check(o.ptr()) ? py::reinterpret_borrow<py::str>(o) : py::str(o);
}
py::str concat(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!r) throw py::error_already_set();
        out = py::reinterpret_steal<py::str>(r);
    }
    return out;
}

struct Step {
    dates::Part option;  // the part its option names
    bool delete_sources;
};


// ---------------------------------------------------------------- native fill
//
// For an object array and columns read as 64-bit counts of one unit (seconds
// to nanoseconds; see fx/date_fill.hpp), the date parts are computed from the
// counts and written straight into the object result, with the element types numpy's casts would
// give: a field is an int, or a float (NaN at NaT) when the column holds a NaT;
// raw counts are ints in the column's unit, their float forms floats, the
// 32-bit seconds floats of float32 values.

// Shared boxed small numbers: the result holds equal values, not distinct objects.
// Each table has one more box, at kSize: NaN, a NaT's cell.
struct Boxes {
    static constexpr int64_t kSize = 10000;
    std::vector<PyObject *> ints, floats;
    PyObject *nan = nullptr;
    Boxes() {
        ints.resize(kSize + 1);
        floats.resize(kSize + 1);
        for (int64_t v = 0; v < kSize; ++v) {
            ints[v] = PyLong_FromLongLong(v);
            floats[v] = PyFloat_FromDouble(static_cast<double>(v));
            if (!ints[v] || !floats[v]) throw py::error_already_set();
        }
        nan = PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
        if (!nan) throw py::error_already_set();
        ints[kSize] = floats[kSize] = nan;
    }
};
const Boxes &boxes() {
    static const Boxes *b = new Boxes();  // leaked, like every handle fetched at import
    return *b;
}

// One part the fill writes: its form, its field, its column of the result.
struct Writer {
    dates::Native form;
    int64_t dates::Civil::*field;
    Py_ssize_t column;
};

// blocks of the result's rows asked of memory ahead of their first writes
constexpr Py_ssize_t kPrefetchBlocks = 4;

// The cell of a field's value v: a shared box where one holds it; a new object otherwise.
inline PyObject *field_cell(int64_t v, PyObject *const *boxed, bool real) {
    if (static_cast<uint64_t>(v) < static_cast<uint64_t>(Boxes::kSize)) {
        PyObject *o = boxed[v];
        Py_INCREF(o);
        return o;
    }
    return real ? PyFloat_FromDouble(static_cast<double>(v)) : PyLong_FromLongLong(v);
}

// The cells of the writers' parts, from a scanned column; false when a 32-bit
// seconds' count left the scan's range (another thread wrote it since): that
// part is then left to pandas.
template <class PerSecond>
bool fill_rows(py::array &out, const dates::DateColumn &p, const std::vector<Writer> &writers, unsigned need_civil,
               PerSecond per_second) {
    using dates::Native;
    const Boxes &b = boxes();
    PyObject *const nan = b.nan;
    // a field is an int, or a float in a column with a NaT
    PyObject *const *boxed = p.has_nat ? b.floats.data() : b.ints.data();
    const Py_ssize_t n = out.shape(0), rs = out.strides(0), cs = out.strides(1);
    char *base = static_cast<char *>(out.mutable_data());
    bool seconds32_here = true;
    dates::each_block(p, need_civil, per_second, [&](Py_ssize_t first, Py_ssize_t m, dates::Block &block) {
        // the cells are new: an array made by this call, no cell of it set yet
        char *at = base + first * rs;
        // the result's rows some blocks ahead asked for now: their first writes
        // would otherwise wait on memory, one row at a time
        if (first + (kPrefetchBlocks + 1) * dates::kBlockRows <= n) {
            const char *ahead = at + kPrefetchBlocks * dates::kBlockRows * rs;
            for (Py_ssize_t k = 0; k < dates::kBlockRows * rs; k += 64) __builtin_prefetch(ahead + k, 1);
        }
        for (const Writer &wr : writers) {
            char *slot = at + wr.column * cs;
            auto put = [&](Py_ssize_t r, PyObject *v) {
                if (!v) throw py::error_already_set();
                *reinterpret_cast<PyObject **>(slot + r * rs) = v;
            };
            switch (wr.form) {
                case Native::Field: {
                    const int64_t *values = block.field[dates::civil_index(wr.field)];
                    // every field but the year lies within the boxes, and the year mostly does:
                    // then a box per cell, without a branch
                    constexpr uint64_t kBoxed = static_cast<uint64_t>(Boxes::kSize);
                    bool within = true;
                    if (wr.field == &dates::Civil::year)
                        for (Py_ssize_t r = 0; r < m; ++r)
                            within &= block.nat[r] || static_cast<uint64_t>(values[r]) < kBoxed;
                    // a NaT the scan did not see has no field: its cell is NaN, below
                    if (within && (p.has_nat || !block.any_nat)) {
                        auto box_cells = [&](auto box_of) {
                            for (Py_ssize_t r = 0; r < m; ++r) {
                                PyObject *o = boxed[box_of(r)];
                                Py_INCREF(o);
                                *reinterpret_cast<PyObject **>(slot + r * rs) = o;
                            }
                        };
                        if (p.has_nat)
                            box_cells([&](Py_ssize_t r) { return block.nat[r] ? Boxes::kSize : values[r]; });
                        else
                            box_cells([&](Py_ssize_t r) { return values[r]; });
                        break;
                    }
                    for (Py_ssize_t r = 0; r < m; ++r) {
                        if (block.nat[r]) {
                            Py_INCREF(nan);
                            put(r, nan);
                        } else {
                            put(r, field_cell(values[r], boxed, p.has_nat));
                        }
                    }
                    break;
                }
                case Native::Count:
                    for (Py_ssize_t r = 0; r < m; ++r) put(r, PyLong_FromLongLong(block.utc[r]));
                    break;
                case Native::FloatCount:
                    for (Py_ssize_t r = 0; r < m; ++r) put(r, PyFloat_FromDouble(static_cast<double>(block.utc[r])));
                    break;
                case Native::Seconds32: {
                    const bool within = dates::seconds32_into(block, m, per_second);
                    seconds32_here &= within;
                    for (Py_ssize_t r = 0; r < m; ++r) {
                        if (block.nat[r] || !within) {
                            Py_INCREF(nan);
                            put(r, nan);
                        } else {
                            put(r, PyFloat_FromDouble(block.seconds32[r]));
                        }
                    }
                    break;
                }
                case Native::None: break;  // never listed
            }
        }
    });
    return seconds32_here;
}

// out[:, first + s * stride] for every step s with a native form, from one
// column, scanned first: no host code runs between the scan and the fill, so
// what the scan finds holds for the cells the fill reads. A 32-bit seconds
// part whose counts left the scan's range meanwhile is then left to pandas
// (native_form gives None).
void fill_native(py::array &out, dates::DateColumn &p, const std::vector<dates::Part> &parts, Py_ssize_t first,
                 Py_ssize_t stride) {
    using dates::Native;
    if (p.rows != out.shape(0)) throw std::runtime_error("a date table reshaped while it was read");
    dates::scan_counts(p, std::find(parts.begin(), parts.end(), dates::Part::FloatTimestamp32) != parts.end());
    std::vector<Writer> writers;
    unsigned need_civil = 0;  // the fields the writers read
    for (size_t s = 0; s < parts.size(); ++s) {
        const Native form = dates::native_form(p, parts[s]);
        if (form == Native::None) continue;
        writers.push_back({form, dates::row(parts[s]).field, first + static_cast<Py_ssize_t>(s) * stride});
        if (form == Native::Field) need_civil |= dates::civil_need(dates::row(parts[s]).field);
    }
    p.seconds32 &= dates::with_unit(p.per_second, [&](auto unit) { return fill_rows(out, p, writers, need_civil, unit); });
}

// A plain two-dimensional array's cells as read once: every native read of
// the table takes this, so that host code reshaping the caller's array in place
// meanwhile (`X.shape = ...`; the cells stay where they are) never has it read
// with another shape than its positions were checked against.
struct Geometry {
    const char *data = nullptr;
    Py_ssize_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;
};
Geometry geometry_of(const py::array &a) {
    return {static_cast<const char *>(a.data()), a.shape(0), a.shape(1), a.strides(0), a.strides(1)};
}

// The aggregation into a new object array; the sources are left out when asked.
// The date parts come from one parse of each date column of X; the kept
// columns are X's cells, or with `datetimes_as_timestamps` (X a datetime64
// array) the Timestamps that stand for its date-times beside numbers. The
// result is marked as holding a datetime64 array's date-times when X was one
// or held them so, as the base's stacking marks it.
py::object fill_object_result(py::array X, const Geometry &g, bool datetimes_as_timestamps,
                              py::object date_column_indices, py::tuple refs, const std::vector<Step> &steps,
                              bool float32, bool delete_at_end) {
    const bool timestamps = datetimes_as_timestamps || dates::holds_timestamps(X);
    const Py_ssize_t n = g.rows, width = g.cols, d = static_cast<Py_ssize_t>(refs.size());
    std::vector<dates::Part> parts;
    for (const Step &s : steps) parts.push_back(dates::for_flag(s.option, float32));
    // parsed in the order the first transformer would parse them
    // a datetime64 table's columns in place; an object table's read here where
    // their cells allow (Timestamps not in a marked table, whose columns pandas
    // reads in the Timestamps' own unit), else by pandas
    const int64_t datetime64_per_second = dates::datetime64_ticks(X);
    std::vector<dates::DateColumn> parsed;
    for (py::handle r : refs) {
        const Py_ssize_t at = fx::index(r);
        parsed.push_back(dates::read_column(X, g.data + at * g.col_stride, n, g.row_stride, datetime64_per_second,
                                            X[py::make_tuple(handles().slice_all, py::int_(at))]));
    }

    py::object positions = handles().np_arange(width);
    if (delete_at_end) positions = handles().np_delete(positions, date_column_indices);
    py::array_t<int64_t> kept(positions);
    Py_ssize_t nk = kept.shape(0);
    Py_ssize_t total = nk + static_cast<Py_ssize_t>(steps.size()) * d;
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{n, total});

    // the kept input columns: column c of `cells` at column kept[c] of X, or at c
    // when only the kept columns are turned to Timestamps
    if (nk) {
        // X's own cells as read when the call began, or our own array of Timestamps
        py::object stamps;
        Geometry cells = g;
        if (datetimes_as_timestamps) {
            stamps = dates::as_timestamps(X[py::make_tuple(handles().slice_all, kept)]);
            // pandas' boxing reshaped: checked a numpy object array of the table's shape before it is read
            if (!py::isinstance<py::array>(stamps) || !fx::is_object_array(py::reinterpret_borrow<py::array>(stamps)))
                throw std::runtime_error("a date table's Timestamps not boxed into an object array");
            py::array made = py::reinterpret_borrow<py::array>(stamps);
            if (made.ndim() != 2 || made.shape(0) != n || made.shape(1) != nk)
                throw std::runtime_error("a date table reshaped while it was read");
            cells = geometry_of(made);
        }
        char *dst = static_cast<char *>(out.mutable_data());
        const char *src = cells.data;
        Py_ssize_t ors = out.strides(0), ocs = out.strides(1), xrs = cells.row_stride, xcs = cells.col_stride;
        auto k = kept.unchecked<1>();
        for (Py_ssize_t i = 0; i < n; ++i)
            for (Py_ssize_t c = 0; c < nk; ++c) {
                const Py_ssize_t at = datetimes_as_timestamps ? c : k(c);
                PyObject *v = *reinterpret_cast<PyObject *const *>(src + i * xrs + at * xcs);
                if (!v) v = Py_None;
                Py_INCREF(v);
                Py_XSETREF(*reinterpret_cast<PyObject **>(dst + i * ors + c * ocs), v);
            }
    }
    for (Py_ssize_t j = 0; j < d; ++j) {
        dates::DateColumn &p = parsed[j];
        if (p.native) fill_native(out, p, parts, nk + j, d);
        for (size_t s = 0; s < parts.size(); ++s) {
            if (dates::native_form(p, parts[s]) != dates::Native::None) continue;
            // pandas reads one state of a column read in place, which another thread may be writing
            if (!p.parsed.idx && p.column) p.column = p.column.attr("copy")();
            py::object value = dates::part_of(dates::parse_of(p), parts[s]);
            if (timestamps && parts[s] == dates::Part::Datetime) value = value.attr("astype")("object");
            out[py::make_tuple(handles().slice_all, py::int_(nk + static_cast<Py_ssize_t>(s) * d + j))] =
                handles().np_asarray(value);
        }
    }
    return timestamps ? dates::marked(out) : py::object(std::move(out));
}

// Positions that stay put while columns are appended: plain ints below `width`.
bool positions_within(py::tuple refs, Py_ssize_t width) {
    for (py::handle r : refs) {
        if (!PyLong_CheckExact(r.ptr())) return false;
        Py_ssize_t v = PyLong_AsSsize_t(r.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v < 0 || v >= width) return false;
    }
    return true;
}
bool fixed_positions(py::handle X, py::tuple refs) {
    PyObject *shape = PyObject_GetAttrString(X.ptr(), "shape");
    if (!shape) {
        PyErr_Clear();
        return false;
    }
    py::object sh = py::reinterpret_steal<py::object>(shape);
    if (!PyTuple_Check(sh.ptr()) || PyTuple_GET_SIZE(sh.ptr()) != 2) return false;
    Py_ssize_t width = PyLong_AsSsize_t(PyTuple_GET_ITEM(sh.ptr(), 1));
    if (width == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return positions_within(refs, width);
}

bool is_plain_matrix(py::handle X) {
    return Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject *>(handles().ndarray.ptr()) &&
           py::reinterpret_borrow<py::array>(X).ndim() == 2;
}

// Every step's new columns from one parse per date column, in the order the
// transformers would append them; the sources leave at the end.
py::object aggregate_parsed_once(py::object X, py::object date_column_indices, py::tuple refs,
                                 const std::vector<Step> &steps, bool float32, bool delete_at_end) {
    std::vector<dates::Parsed> parsed(refs.size());
    py::list blocks;
    blocks.append(X);
    for (const Step &s : steps) {
        dates::Part part = dates::for_flag(s.option, float32);
        for (size_t j = 0; j < refs.size(); ++j) {
            if (!parsed[j].idx) parsed[j] = dates::parse(X[py::make_tuple(handles().slice_all, refs[j])]);
            blocks.append(dates::part_of(parsed[j], part));
        }
    }
    py::object out = handles().np_column_stack(blocks);
    if (delete_at_end) out = handles().np_delete(out, date_column_indices, py::arg("axis") = 1);
    return out;
}

// One transformer per step, each parsing its columns anew.
py::object aggregate_per_option(py::object X, py::object date_column_indices,
                                const std::vector<Step> &steps, bool float32) {
    py::module_ m = py::reinterpret_borrow<py::module_>(fx::rt().module);
    for (const Step &s : steps) {
        py::object cls = m.attr(dates::row(dates::for_flag(s.option, float32)).class_name);
        py::object t = cls(py::arg("cols_to_be_transformed") = date_column_indices,
                           py::arg("delete_source_columns") = fx::pybool(s.delete_sources));
        X = t.attr("fit_transform")(X);
    }
    return X;
}

py::tuple apply_date_aggregations(py::object X, py::object date_column_indices, py::object options,
                                  py::object delete_source_columns, py::object column_headers_list,
                                  py::object one_timestamp_type_flag,
                                  py::object float32_processing_flag) {
    bool all = contains(options, py::str("all"));
    size_t first = (all && fx::truthy(one_timestamp_type_flag)) ? dates::kFirstOneTimestamp : 0;
    py::list supported;
    for (size_t k = first; k < dates::kOptionCount; ++k) supported.append(py::str(dates::row(dates::kApplied[k]).option));

    py::list headers = fx::truthy(column_headers_list) ? py::list(column_headers_list.attr("copy")())
                                                       : py::list();
    if (!fx::truthy(date_column_indices)) return py::make_tuple(X, headers);

    bool del = fx::truthy(delete_source_columns);
    long counter = -1;
    if (del && !all) {
        for (py::handle entry : fx::snapshot(options))
            if (!contains(supported, entry))
                fx::log_obj(fx::level::WARNING, concat({py::str("\n"), text_of(entry),
                                                        py::str(": Invalid aggregation")}));
        counter = 0;
        for (py::handle name : supported)
            if (contains(options, name)) ++counter;
        if (counter == 0) {
            fx::log_obj(fx::level::WARNING, py::str("Valid date aggregations:"));
            fx::log_obj(fx::level::WARNING, supported);
            fx::log_obj(fx::level::WARNING,
                        py::str("No valid date aggregations were found in options. No transforms are applied"));
            return py::make_tuple(X, headers);
        }
    } else if (del) {
        counter = static_cast<long>(supported.size());
    }

    std::vector<Step> steps;
    bool deleting = false;
    for (size_t k = first; k < dates::kOptionCount; ++k) {
        if (!all && !contains(options, supported[k - first])) continue;
        --counter;
        if (del && counter == 0) deleting = true;
        steps.push_back({dates::kApplied[k], deleting});
    }

    bool float32 = fx::truthy(float32_processing_flag);
    if (!X.is_none() && !steps.empty()) {
        // numpy texts and frames read as the plain table of the same values
        X = dates::table_of(X);
        py::tuple refs = fx::snapshot(date_column_indices);
        const bool plain = is_plain_matrix(X);
        const Geometry g = plain ? geometry_of(py::reinterpret_borrow<py::array>(X)) : Geometry();
        bool only_last_deletes = true;
        for (size_t s = 0; s + 1 < steps.size(); ++s) only_last_deletes &= !steps[s].delete_sources;
        // A datetime64 array turns to Timestamps beside the first new column of
        // numbers, which would count again in nanoseconds: its date columns
        // are parsed here, once, in their own unit. Otherwise (a position counted
        // from the right) the plain road gives the meaning.
        bool only_datetimes = true;
        for (const Step &s : steps) only_datetimes &= dates::for_flag(s.option, float32) == dates::Part::Datetime;
        const bool turns_to_timestamps = dates::is_datetime_ndarray(X) && !only_datetimes;
        const bool fixed = plain ? positions_within(refs, g.cols) : fixed_positions(X, refs);
        if (only_last_deletes && fixed && (!turns_to_timestamps || plain)) {
            bool del_end = steps.back().delete_sources;
            if ((plain && fx::is_object_array(py::reinterpret_borrow<py::array>(X))) || turns_to_timestamps) {
                py::array a = py::reinterpret_borrow<py::array>(X);
                X = fill_object_result(a, g, turns_to_timestamps, date_column_indices, refs, steps, float32,
                                       del_end);
            } else {
                X = aggregate_parsed_once(X, date_column_indices, refs, steps, float32, del_end);
            }
        } else {
            X = aggregate_per_option(X, date_column_indices, steps, float32);
        }
    }

    if (fx::truthy(column_headers_list)) {
        py::tuple refs = fx::snapshot(date_column_indices);
        size_t n = refs.size();
        for (size_t i = 0; i < steps.size(); ++i) {
            for (size_t j = 0; j < n; ++j) {
                py::object source = headers[refs[j]];
                headers.append(concat({py::str("NewDateFeature_"), py::str(py::int_(i * n + j)),
                                       py::str("_"), py::str(dates::row(steps[i].option).option), py::str("("),
                                       text_of(py::str(source)), py::str(")")}));
            }
        }
        if (del) {
            py::list kept;
            py::ssize_t k = 0;
            for (py::handle h : py::tuple(headers)) {
                if (!contains(date_column_indices, py::int_(k))) kept.append(h);
                ++k;
            }
            headers = kept;
        }
    }
    return py::make_tuple(X, headers);
}

}  // namespace

FX_MODULE(carvash, m) {
    fx::init_module(m);
    m.attr("logging") = py::module_::import("logging");
    py::module_ typing = py::module_::import("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("np") = py::module_::import("numpy");
    py::module_ lurvane = py::module_::import("fenrix_libs.transformers.date_time.lurvane");
    for (const dates::PartRow &part : dates::kParts)
        m.attr(part.class_name) = lurvane.attr(part.class_name);
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("fenrix_libs");
    m.attr("__all__") = fx::list_of({py::str("apply_date_aggregations")});

    Handles &h = handles();
    h.np_column_stack = fx::import_attr("numpy", "column_stack");
    h.np_delete = fx::import_attr("numpy", "delete");
    h.slice_all = fx::leak(py::slice(py::none(), py::none(), py::none()));
    h.np_arange = fx::import_attr("numpy", "arange");
    h.np_asarray = fx::import_attr("numpy", "asarray");
    h.ndarray = fx::import_attr("numpy", "ndarray");

    // covered by tests/transformers/date_time/carvash/test_date_aggregations.py
    fx::def_function(m, "apply_date_aggregations", &apply_date_aggregations, py::arg("X"),
                     py::arg("date_column_indices"), py::arg("options"),
                     py::arg("delete_source_columns") = true,
                     py::arg("column_headers_list") = py::none(),
                     py::arg("one_timestamp_type_flag") = true,
                     py::arg("float32_processing_flag") = true,
                     fx::annotate{{"X", "np.ndarray | None"},
                                  {"date_column_indices", "List[int]"},
                                  {"options", "List[str]"},
                                  {"delete_source_columns", "bool"},
                                  {"column_headers_list", "List[str]"},
                                  {"one_timestamp_type_flag", "bool"},
                                  {"float32_processing_flag", "bool"},
                                  {"return", "Tuple[np.ndarray, list]"}},
                     documentation().c_str());
}
