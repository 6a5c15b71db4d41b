// fenrix_libs.transformers.date_time.carvash -- date aggregation
//
// apply_date_aggregations derives date parts and timestamps from the date
// columns of an array and names the new columns. Each date column is read once
// per call and every requested part is computed from that one reading; the
// values are those of running one date-part transformer per option. A column
// of ISO texts or naive Timestamps, and a datetime64 table's column, are read
// here (fx/date_cells.hpp) into the counts pandas' parse gives; any other
// column is parsed by pandas. benchmarks/bench_dates.py times both against
// pandas' own way to the same parts.
#include <fx/arrays.hpp>
#include <fx/date_cells.hpp>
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
    py::handle np_column_stack, np_delete, np_arange, np_asarray, np_datetime_data, slice_all, ndarray,
        pd_DatetimeIndex;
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
// to nanoseconds), the date parts are computed from the counts and written
// straight into the object result, with the element types numpy's casts would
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

// n 64-bit counts `stride` bytes apart: a column of an array of counts or of
// a datetime64 table.
struct Counts {
    const char *base = nullptr;
    Py_ssize_t stride = 0;
    int64_t operator[](Py_ssize_t i) const {
        int64_t v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
};

struct ParsedColumn {
    // pandas' parse; for a column read here, made when a part asks for it (parse_of)
    dates::Parsed parsed;
    bool native = false;     // counts of one unit the loop reads
    int64_t per_second = 0;  // ticks of the counts per second
    Py_ssize_t rows = 0;     // the counts
    Counts utc, wall;        // raw counts; wall-clock counts (the same when naive)
    bool one_clock = false;  // utc and wall the same counts, each read once
    py::object owner;        // the array the counts are in
    py::object column;       // a datetime64 table's column, read in place
    // Found by the scan just before the fill (a datetime64 table's cells may
    // change whenever host code runs): whether a NaT is among the counts, the
    // least and greatest wall clock (lo > hi: NaT alone), and whether the
    // 32-bit seconds are computed here (see seconds32_of).
    bool has_nat = false;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    bool seconds32 = true;
};

// pandas takes the 32-bit seconds as (wall - datetime(1970, 1, 1)).total_seconds():
// the difference is counted in microseconds at least, so a count of a coarser
// unit is first made microseconds; total_seconds divides by the ticks per second.
template <class PerSecond> int64_t seconds32_resolution(PerSecond per_second) {
    return static_cast<int64_t>(per_second) < 1000000 ? 1000000 : static_cast<int64_t>(per_second);
}
template <class PerSecond> double seconds32_of(int64_t wall, PerSecond per_second) {
    const int64_t r = seconds32_resolution(per_second);
    return static_cast<double>(static_cast<float>(static_cast<double>(wall * (r / static_cast<int64_t>(per_second))) /
                                                  static_cast<double>(r)));
}

// Whether a wall clock's count in microseconds (what pandas subtracts the
// epoch in, see seconds32_of) fits 64 bits; pandas raises for one that does not.
template <class PerSecond> bool seconds32_within(int64_t wall, PerSecond per_second) {
    const int64_t factor = seconds32_resolution(per_second) / static_cast<int64_t>(per_second);
    if (factor == 1) return true;  // counts of microseconds or finer are taken as they stand
    const int64_t limit = std::numeric_limits<int64_t>::max() / factor;
    return wall >= -limit && wall <= limit;
}

// One pass over a column's counts: whether it holds a NaT, its least and
// greatest wall clock and, when `seconds32` (a 32-bit seconds part is asked
// for), whether their seconds fit.
void scan_counts(ParsedColumn &p, bool seconds32) {
    bool nat = false;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (Py_ssize_t i = 0; i < p.rows; ++i) {
        const int64_t u = p.utc[i];
        if (u == dates::kNaT) {
            nat = true;
            continue;
        }
        const int64_t w = p.one_clock ? u : p.wall[i];
        lo = std::min(lo, w);
        hi = std::max(hi, w);
    }
    p.has_nat = nat;
    p.lo = lo;
    p.hi = hi;
    p.seconds32 = !seconds32 || lo > hi || (seconds32_within(lo, p.per_second) && seconds32_within(hi, p.per_second));
}

ParsedColumn parsed_column(dates::Parsed parsed) {
    ParsedColumn p;
    p.parsed = std::move(parsed);
    const py::object &instant = p.parsed.instant, &wall = p.parsed.wall;
    const int64_t per_second = dates::ticks_per_second(instant);
    // dates without a nanosecond count go through pandas, whose counts refuse them
    if (!per_second || dates::ticks_per_second(wall) != per_second || p.parsed.beyond_nanoseconds) return p;
    p.native = true;
    p.per_second = per_second;
    py::array_t<int64_t> utc(instant.attr("asi8"));
    py::array_t<int64_t> local = wall.attr("tz").is_none()
                                     ? py::array_t<int64_t>(wall.attr("asi8"))
                                     : py::array_t<int64_t>(wall.attr("tz_localize")(py::none()).attr("asi8"));
    if (local.shape(0) != utc.shape(0)) throw std::runtime_error("a date column parsed to counts of two lengths");
    p.rows = utc.shape(0);
    p.utc = {reinterpret_cast<const char *>(utc.data()), utc.strides(0)};
    p.wall = {reinterpret_cast<const char *>(local.data()), local.strides(0)};
    p.owner = py::make_tuple(utc, local);
    return p;
}

// A column read here: its n counts, `per_second` a second, in `owner`.
ParsedColumn counted_column(py::object owner, const char *base, Py_ssize_t stride, int64_t per_second,
                            Py_ssize_t n) {
    ParsedColumn p;
    p.native = true;
    p.per_second = per_second;
    p.rows = n;
    p.utc = p.wall = {base, stride};
    p.one_clock = true;
    p.owner = std::move(owner);
    return p;
}

// pandas' parse of a column, for the parts the loop does not write (the
// date-times; 32-bit seconds that overflow where pandas raises): a column read
// here has it made when first asked for, a datetime64 table's column parsed
// as before, texts and Timestamps as the date-times of their counts in
// nanoseconds, the index their parse gives once counted in nanoseconds.
const dates::Parsed &parse_of(ParsedColumn &p) {
    if (!p.parsed.idx) {
        if (p.column) {
            p.parsed = dates::parse(p.column);
        } else {
            py::object idx = handles().pd_DatetimeIndex(p.owner.attr("view")("M8[ns]"));
            p.parsed.idx = p.parsed.wall = p.parsed.instant = idx;
        }
    }
    return p.parsed;
}

// How the native loop writes a part: a calendar or clock field, the raw count
// as an int or a float, or the 32-bit seconds. A part without a native form
// (the date-times themselves) goes through pandas.
enum class Native { None, Field, Count, FloatCount, Seconds32 };
constexpr Native native_form(dates::Part part) {
    if (dates::row(part).field) return Native::Field;
    switch (part) {
        case dates::Part::DateToTimestamp:
        case dates::Part::Timestamp: return Native::Count;
        case dates::Part::DateToFloatTimestamp:
        case dates::Part::FloatTimestamp: return Native::FloatCount;
        case dates::Part::FloatTimestamp32: return Native::Seconds32;
        default: return Native::None;
    }
}
// The form the loop writes a part of one parsed column in; None: through pandas.
Native native_form(const ParsedColumn &p, dates::Part part) {
    if (!p.native) return Native::None;
    Native form = native_form(part);
    return form == Native::Seconds32 && !p.seconds32 ? Native::None : form;
}

// One part the loop writes: its form, its field, its column of the result.
struct Writer {
    Native form;
    int64_t dates::Civil::*field;
    Py_ssize_t column;
};

// The fields of a count in a unit known at run time only (one pandas does not parse to).
void civil_into(dates::Civil &c, int64_t count, int64_t per_second, unsigned need) {
    c = dates::civil_of(count, per_second, need);
}
using dates::civil_into;

// The rows of the parts of one column that have a native form, a block of
// rows at a time: first the fields of the block's dates, then each part's
// cells of the block, a loop of its own without a branch on the part.
// A block's counts, fields and the rows of the result it writes stay in the
// first-level cache while each part's loop passes over them.
constexpr Py_ssize_t kBlockRows = 32;
constexpr Py_ssize_t kPrefetchBlocks = 4;
struct Block {
    bool nat[kBlockRows];
    int64_t utc[kBlockRows], wall[kBlockRows];
    int64_t field[9][kBlockRows];  // the Civil fields, in the order of its members
    double seconds32[kBlockRows];
};
constexpr int civil_index(int64_t dates::Civil::*field) {
    return field == &dates::Civil::year        ? 0
           : field == &dates::Civil::month     ? 1
           : field == &dates::Civil::day       ? 2
           : field == &dates::Civil::dayofyear ? 3
           : field == &dates::Civil::dayofweek ? 4
           : field == &dates::Civil::week      ? 5
           : field == &dates::Civil::hour      ? 6
           : field == &dates::Civil::minute    ? 7
                                               : 8;
}

// The cell of a field's value v: a shared box where one holds it; a new object otherwise.
inline PyObject *field_cell(int64_t v, PyObject *const *boxed, bool real) {
    if (static_cast<uint64_t>(v) < static_cast<uint64_t>(Boxes::kSize)) {
        PyObject *o = boxed[v];
        Py_INCREF(o);
        return o;
    }
    return real ? PyFloat_FromDouble(static_cast<double>(v)) : PyLong_FromLongLong(v);
}

// A table of the calendar fields of the days a column's dates fall on, where
// it has at least two rows a day of its span: then making the table costs less
// than it saves.
template <class PerSecond>
bool make_day_table(dates::DayTable &table, const ParsedColumn &p, Py_ssize_t n, PerSecond per_second) {
    if (n < 2048 || p.lo > p.hi) return false;  // too few rows to pay for a table of their days; NaT alone
    int64_t first, last, ticks;
    dates::split_day(p.lo, per_second, first, ticks);
    dates::split_day(p.hi, per_second, last, ticks);
    return last - first < n / 2 && table.make(first, last);
}

// The cells of the writers' parts; false when a 32-bit seconds' count left
// the range the scan found (a cell changed since, by another thread): that
// part is then left to pandas.
//
// Each count is read once, and all that is written of it follows from that
// reading alone, checked against the day table's bounds and the scan's NaT:
// what another thread writes meanwhile gives the old value's parts or the new's.
template <class PerSecond>
bool fill_rows(py::array &out, const ParsedColumn &p, const std::vector<Writer> &writers, unsigned need_civil,
               PerSecond per_second) {
    const Boxes &b = boxes();
    PyObject *const nan = b.nan;
    // a field is an int, or a float in a column with a NaT
    PyObject *const *boxed = p.has_nat ? b.floats.data() : b.ints.data();
    const Py_ssize_t n = out.shape(0), rs = out.strides(0), cs = out.strides(1);
    char *base = static_cast<char *>(out.mutable_data());
    std::unique_ptr<Block> block(new Block);
    dates::Civil c{};
    dates::DayTable table;
    const bool by_day = (need_civil & ~dates::kNeedClock) && make_day_table(table, p, n, per_second);
    bool seconds32_here = true;
    for (Py_ssize_t first = 0; first < n; first += kBlockRows) {
        const Py_ssize_t m = std::min(kBlockRows, n - first);
        bool block_nat = false;
        for (Py_ssize_t r = 0; r < m; ++r) {
            const int64_t u = p.utc[first + r], w = p.one_clock ? u : p.wall[first + r];
            block->utc[r] = u;
            block->wall[r] = w;
            block->nat[r] = u == dates::kNaT;
            block_nat |= block->nat[r];
            if (!need_civil) continue;
            if (!block->nat[r]) {
                int64_t day = 0, ticks = 0;
                if (by_day) dates::split_day(w, per_second, day, ticks);
                if (by_day && table.holds(day)) {
                    table.into(c, day);
                    if (need_civil & dates::kNeedClock) dates::clock_into(c, ticks, per_second);
                } else {  // no table, or a day outside it (a cell changed since the scan)
                    civil_into(c, w, per_second, need_civil);
                }
            }
            block->field[0][r] = c.year, block->field[1][r] = c.month, block->field[2][r] = c.day;
            block->field[3][r] = c.dayofyear, block->field[4][r] = c.dayofweek, block->field[5][r] = c.week;
            block->field[6][r] = c.hour, block->field[7][r] = c.minute, block->field[8][r] = c.second;
        }
        // the cells are new: an array made by this call, no cell of it set yet
        char *at = base + first * rs;
        // the result's rows some blocks ahead asked for now: their first writes
        // would otherwise wait on memory, one row at a time
        if (first + (kPrefetchBlocks + 1) * kBlockRows <= n) {
            const char *ahead = at + kPrefetchBlocks * kBlockRows * rs;
            for (Py_ssize_t k = 0; k < kBlockRows * rs; k += 64) __builtin_prefetch(ahead + k, 1);
        }
        for (const Writer &wr : writers) {
            char *slot = at + wr.column * cs;
            auto put = [&](Py_ssize_t r, PyObject *v) {
                if (!v) throw py::error_already_set();
                *reinterpret_cast<PyObject **>(slot + r * rs) = v;
            };
            switch (wr.form) {
                case Native::Field: {
                    const int64_t *values = block->field[civil_index(wr.field)];
                    // every field but the year lies within the boxes, and the year mostly does:
                    // then a box per cell, without a branch
                    constexpr uint64_t kBoxed = static_cast<uint64_t>(Boxes::kSize);
                    bool within = true;
                    if (wr.field == &dates::Civil::year)
                        for (Py_ssize_t r = 0; r < m; ++r)
                            within &= block->nat[r] || static_cast<uint64_t>(values[r]) < kBoxed;
                    // a NaT the scan did not see has no field: its cell is NaN, below
                    if (within && (p.has_nat || !block_nat)) {
                        auto box_cells = [&](auto box_of) {
                            for (Py_ssize_t r = 0; r < m; ++r) {
                                PyObject *o = boxed[box_of(r)];
                                Py_INCREF(o);
                                *reinterpret_cast<PyObject **>(slot + r * rs) = o;
                            }
                        };
                        if (p.has_nat)
                            box_cells([&](Py_ssize_t r) { return block->nat[r] ? Boxes::kSize : values[r]; });
                        else
                            box_cells([&](Py_ssize_t r) { return values[r]; });
                        break;
                    }
                    for (Py_ssize_t r = 0; r < m; ++r) {
                        if (block->nat[r]) {
                            Py_INCREF(nan);
                            put(r, nan);
                        } else {
                            put(r, field_cell(values[r], boxed, p.has_nat));
                        }
                    }
                    break;
                }
                case Native::Count:
                    for (Py_ssize_t r = 0; r < m; ++r) put(r, PyLong_FromLongLong(block->utc[r]));
                    break;
                case Native::FloatCount:
                    for (Py_ssize_t r = 0; r < m; ++r) put(r, PyFloat_FromDouble(static_cast<double>(block->utc[r])));
                    break;
                case Native::Seconds32: {
                    // the divisions of the block first, apart from the calls that box them (a
                    // NaT's count, and one beyond the scan's range, which would overflow, is
                    // read as 0: the one not boxed, the other's part left to pandas)
                    bool within = true;
                    for (Py_ssize_t r = 0; r < m; ++r) {
                        const int64_t w = block->nat[r] ? 0 : block->wall[r];
                        const bool fits = seconds32_within(w, per_second);
                        within &= fits;
                        block->seconds32[r] = seconds32_of(fits ? w : 0, per_second);
                    }
                    seconds32_here &= within;
                    for (Py_ssize_t r = 0; r < m; ++r) {
                        if (block->nat[r] || !within) {
                            Py_INCREF(nan);
                            put(r, nan);
                        } else {
                            put(r, PyFloat_FromDouble(block->seconds32[r]));
                        }
                    }
                    break;
                }
                case Native::None: break;  // never listed
            }
        }
    }
    return seconds32_here;
}

// out[:, first + s * stride] for every step s with a native form, from one
// parsed column, scanned first: no host code runs between the scan and the
// fill, so what the scan finds holds for the cells the fill reads. A 32-bit
// seconds part whose counts left the scan's range meanwhile is then left to
// pandas (native_form gives None).
void fill_native(py::array &out, ParsedColumn &p, const std::vector<dates::Part> &parts, Py_ssize_t first,
                 Py_ssize_t stride) {
    if (p.rows != out.shape(0)) throw std::runtime_error("a date column of another length than its table");
    scan_counts(p, std::find(parts.begin(), parts.end(), dates::Part::FloatTimestamp32) != parts.end());
    std::vector<Writer> writers;
    unsigned need_civil = 0;  // the fields the writers read
    for (size_t s = 0; s < parts.size(); ++s) {
        const Native form = native_form(p, parts[s]);
        if (form == Native::None) continue;
        writers.push_back({form, dates::row(parts[s]).field, first + static_cast<Py_ssize_t>(s) * stride});
        if (form == Native::Field) need_civil |= dates::civil_need(dates::row(parts[s]).field);
    }
    // a unit known to the compiler where it is one of pandas' four (see dates::civil_of)
    bool seconds32_here;
    switch (p.per_second) {
        case 1: seconds32_here = fill_rows(out, p, writers, need_civil, dates::Unit<1>{}); break;
        case 1000: seconds32_here = fill_rows(out, p, writers, need_civil, dates::Unit<1000>{}); break;
        case 1000000: seconds32_here = fill_rows(out, p, writers, need_civil, dates::Unit<1000000>{}); break;
        case 1000000000: seconds32_here = fill_rows(out, p, writers, need_civil, dates::Unit<1000000000>{}); break;
        default: seconds32_here = fill_rows(out, p, writers, need_civil, p.per_second);
    }
    p.seconds32 &= seconds32_here;
}

// The ticks per second of a datetime64 table's unit where it is one of pandas'
// four and its counts are in the machine's byte order; 0 otherwise (pandas
// then reads the column, as it reads other units in seconds).
int64_t datetime64_ticks(const py::array &X) {
    const py::dtype dtype = X.dtype();
    if (dtype.kind() != 'M' || dtype.itemsize() != 8) return 0;
    if (!fx::truthy(dtype.attr("isnative"))) return 0;
    py::tuple unit = handles().np_datetime_data(dtype);
    if (unit.size() != 2 || !fx::compare(unit[1], py::int_(1), Py_EQ)) return 0;
    for (auto [name, ticks] : {std::pair<const char *, int64_t>{"s", 1}, {"ms", 1000}, {"us", 1000000},
                               {"ns", 1000000000}})
        if (fx::text_is(unit[0], name)) return ticks;
    return 0;
}

// Column r of X read here where it can be (see date_cells.hpp); else pandas' parse.
ParsedColumn parse_column(const py::array &X, Py_ssize_t r, int64_t datetime64_per_second, bool stamps) {
    const Py_ssize_t n = X.shape(0);
    const char *base = static_cast<const char *>(X.data()) + r * X.strides(1);
    py::object column = X[py::make_tuple(handles().slice_all, py::int_(r))];
    if (datetime64_per_second) {
        ParsedColumn p = counted_column(X, base, X.strides(0), datetime64_per_second, n);
        p.column = column;
        return p;
    }
    if (fx::is_object_array(X)) {
        py::array_t<int64_t> counts(n);
        if (dates::read_date_cells(base, n, X.strides(0), stamps, counts.mutable_data())) {
            const char *at = reinterpret_cast<const char *>(counts.data());
            return counted_column(counts, at, static_cast<Py_ssize_t>(sizeof(int64_t)), dates::kNanosPerSecond, n);
        }
    }
    return parsed_column(dates::parse(column));
}

// The aggregation into a new object array; the sources are left out when asked.
// The date parts come from one parse of each date column of X; the kept
// columns are X's cells, or with `datetimes_as_timestamps` (X a datetime64
// array) the Timestamps that stand for its date-times beside numbers. The
// result is marked as holding a datetime64 array's date-times when X was one
// or held them so, as the base's stacking marks it.
py::object fill_object_result(py::array X, bool datetimes_as_timestamps, py::object date_column_indices,
                              py::tuple refs, const std::vector<Step> &steps, bool float32, bool delete_at_end) {
    const bool timestamps = datetimes_as_timestamps || dates::holds_timestamps(X);
    Py_ssize_t n = X.shape(0), width = X.shape(1), d = static_cast<Py_ssize_t>(refs.size());
    std::vector<dates::Part> parts;
    for (const Step &s : steps) parts.push_back(dates::for_flag(s.option, float32));
    // parsed in the order the first transformer would parse them
    // a datetime64 table's columns in place; an object table's read here where
    // their cells allow (Timestamps not in a marked table, whose columns pandas
    // reads in the Timestamps' own unit), else by pandas
    const int64_t datetime64_per_second = datetime64_ticks(X);
    const bool stamps = !dates::holds_timestamps(X);
    std::vector<ParsedColumn> parsed;
    for (py::handle r : refs)
        parsed.push_back(parse_column(X, fx::index(r), datetime64_per_second, stamps));

    py::object positions = handles().np_arange(width);
    if (delete_at_end) positions = handles().np_delete(positions, date_column_indices);
    py::array_t<int64_t> kept(positions);
    Py_ssize_t nk = kept.shape(0);
    Py_ssize_t total = nk + static_cast<Py_ssize_t>(steps.size()) * d;
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{n, total});

    // the kept input columns: column c of `cells` at column kept[c] of X, or at c
    // when only the kept columns are turned to Timestamps
    if (nk) {
        py::array cells = datetimes_as_timestamps
                              ? dates::as_timestamps(X[py::make_tuple(handles().slice_all, kept)])
                              : py::object(X);
        char *dst = static_cast<char *>(out.mutable_data());
        const char *src = static_cast<const char *>(cells.data());
        Py_ssize_t ors = out.strides(0), ocs = out.strides(1), xrs = cells.strides(0), xcs = cells.strides(1);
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
        ParsedColumn &p = parsed[j];
        if (p.native) fill_native(out, p, parts, nk + j, d);
        for (size_t s = 0; s < parts.size(); ++s) {
            if (native_form(p, parts[s]) != Native::None) continue;
            py::object value = dates::part_of(parse_of(p), parts[s]);
            if (timestamps && parts[s] == dates::Part::Datetime) value = value.attr("astype")("object");
            out[py::make_tuple(handles().slice_all, py::int_(nk + static_cast<Py_ssize_t>(s) * d + j))] =
                handles().np_asarray(value);
        }
    }
    return timestamps ? dates::marked(out) : py::object(std::move(out));
}

// Positions that stay put while columns are appended: plain ints below the width.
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

bool is_plain_matrix(py::handle X) {
    return Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject *>(handles().ndarray.ptr()) &&
           py::reinterpret_borrow<py::array>(X).ndim() == 2;
}
bool is_plain_object_matrix(py::handle X) {
    return is_plain_matrix(X) && fx::is_object_array(py::reinterpret_borrow<py::array>(X));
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
        // the table's shape and dtype as they are now, whatever host code does to it later
        if (is_plain_matrix(X)) X = fx::pinned_view(py::reinterpret_borrow<py::array>(X));
        bool only_last_deletes = true;
        for (size_t s = 0; s + 1 < steps.size(); ++s) only_last_deletes &= !steps[s].delete_sources;
        // A datetime64 array turns to Timestamps beside the first new column of
        // numbers, which would count again in nanoseconds: its date columns
        // are parsed here, once, in their own unit. Otherwise (a position counted
        // from the right) the plain road gives the meaning.
        bool only_datetimes = true;
        for (const Step &s : steps) only_datetimes &= dates::for_flag(s.option, float32) == dates::Part::Datetime;
        const bool turns_to_timestamps = dates::is_datetime_ndarray(X) && !only_datetimes;
        if (only_last_deletes && fixed_positions(X, refs) && (!turns_to_timestamps || is_plain_matrix(X))) {
            bool del_end = steps.back().delete_sources;
            if (is_plain_object_matrix(X) || turns_to_timestamps) {
                py::array a = py::reinterpret_borrow<py::array>(X);
                X = fill_object_result(a, turns_to_timestamps, date_column_indices, refs, steps, float32, del_end);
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
    h.np_datetime_data = fx::import_attr("numpy", "datetime_data");
    h.pd_DatetimeIndex = fx::import_attr("pandas", "DatetimeIndex");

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
