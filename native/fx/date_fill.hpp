// fx/date_fill.hpp -- a date column read once, its parts computed from its counts
//
// The date aggregation and the date-part transformers read a date column the
// same way: a datetime64 array's column in place (the units pandas parses to,
// in the machine's byte order), an object column's cells natively where
// pandas' parse would give the same counts (date_cells.hpp), anything else
// through pandas' parse. The calendar and clock fields, the raw counts and
// the 32-bit seconds are then computed from the counts, a block of rows at a
// time; the aggregation boxes them into its object result, a transformer
// writes one part into the typed array pandas' accessor would give.
//
// A datetime64 column is read where it lies, in the caller's array, whose
// cells host code may change whenever it runs (a gc callback, another
// thread): a column's NaT and the span of its dates are found by a scan just
// before its fill, with no host code between, and the fill checks each count
// against what the scan found where it reads it, so that a cell another
// thread writes meanwhile gives its old value's parts or its new value's.
#pragma once
#include "arrays.hpp"
#include "date_cells.hpp"
#include "dates.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace FX_HIDDEN fx {
namespace dates {

// n 64-bit counts `stride` bytes apart: a column of an array of counts or of
// a datetime64 array.
struct Counts {
    const char *base = nullptr;
    Py_ssize_t stride = 0;
    int64_t operator[](Py_ssize_t i) const {
        int64_t v;
        std::memcpy(&v, base + i * stride, sizeof v);
        return v;
    }
};

// A date column as read: its counts where they are read here, else pandas' parse.
struct DateColumn {
    // pandas' parse; for a column read here, made when a part asks for it (parse_of)
    Parsed parsed;
    bool native = false;     // counts of one unit the loops read
    int64_t per_second = 0;  // ticks of the counts per second
    Py_ssize_t rows = 0;     // the counts
    Counts utc, wall;        // raw counts; wall-clock counts (the same when naive)
    bool one_clock = false;  // utc and wall the same counts, each read once
    py::object owner;        // the array the counts are in
    py::object column;       // a datetime64 array's column, read in place
    // Found by the scan just before a fill: whether a NaT is among the counts,
    // the least and greatest wall clock (lo > hi: NaT alone), and whether the
    // 32-bit seconds are computed here (see seconds32_of).
    bool has_nat = false;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    bool seconds32 = true;
    // whether a fill met counts the scan did not see (another thread writes the
    // column): pandas then reads a copy, one state of it, not the column as it goes on changing
    bool written = false;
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
// epoch in) fits 64 bits; pandas raises for one that does not.
template <class PerSecond> bool seconds32_within(int64_t wall, PerSecond per_second) {
    const int64_t factor = seconds32_resolution(per_second) / static_cast<int64_t>(per_second);
    if (factor == 1) return true;  // counts of microseconds or finer are taken as they stand
    const int64_t limit = std::numeric_limits<int64_t>::max() / factor;
    return wall >= -limit && wall <= limit;
}

// One pass over a column's counts: whether it holds a NaT, its least and
// greatest wall clock and, when `seconds32` (a 32-bit seconds part is asked
// for), whether their seconds fit.
inline void scan_counts(DateColumn &p, bool seconds32) {
    bool nat = false;
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (Py_ssize_t i = 0; i < p.rows; ++i) {
        const int64_t u = p.utc[i];
        if (u == kNaT) {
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

inline DateColumn parsed_column(Parsed parsed) {
    DateColumn p;
    p.parsed = std::move(parsed);
    const py::object &instant = p.parsed.instant, &wall = p.parsed.wall;
    const int64_t per_second = ticks_per_second(instant);
    // dates without a nanosecond count go through pandas, whose counts refuse them
    if (!per_second || ticks_per_second(wall) != per_second || p.parsed.beyond_nanoseconds) return p;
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
inline DateColumn counted_column(py::object owner, const char *base, Py_ssize_t stride, int64_t per_second,
                                 Py_ssize_t n) {
    DateColumn p;
    p.native = true;
    p.per_second = per_second;
    p.rows = n;
    p.utc = p.wall = {base, stride};
    p.one_clock = true;
    p.owner = std::move(owner);
    return p;
}

// numpy's name of a unit of `per_second` ticks a second, one of pandas' four.
inline const char *unit_name(int64_t per_second) {
    switch (per_second) {
        case 1: return "s";
        case 1000: return "ms";
        case 1000000: return "us";
        default: return "ns";
    }
}

// pandas' parse of a column, for the parts the loops do not write (the
// date-times; 32-bit seconds that overflow where pandas raises): a column read
// here has it made when first asked for, a datetime64 array's column parsed
// as before, texts and Timestamps as the date-times of their counts (in
// nanoseconds; a marked array's Timestamps in their own unit), the index their
// parse gives once counted so.
inline const Parsed &parse_of(DateColumn &p) {
    if (!p.parsed.idx) {
        if (p.column) {
            p.parsed = parse(p.column);
        } else {
            py::object idx =
                handles().pd_DatetimeIndex(p.owner.attr("view")(cat("M8[", unit_name(p.per_second), "]")));
            p.parsed.idx = p.parsed.wall = p.parsed.instant = idx;
        }
    }
    return p.parsed;
}

// How the loops write a part: a calendar or clock field, the raw count as an
// int or a float, or the 32-bit seconds. A part without a native form (the
// date-times themselves) goes through pandas.
enum class Native { None, Field, Count, FloatCount, Seconds32 };
constexpr Native native_form(Part part) {
    if (row(part).field) return Native::Field;
    switch (part) {
        case Part::DateToTimestamp:
        case Part::Timestamp: return Native::Count;
        case Part::DateToFloatTimestamp:
        case Part::FloatTimestamp: return Native::FloatCount;
        case Part::FloatTimestamp32: return Native::Seconds32;
        default: return Native::None;
    }
}
// The form the loops write a part of one column in; None: through pandas.
inline Native native_form(const DateColumn &p, Part part) {
    if (!p.native) return Native::None;
    Native form = native_form(part);
    return form == Native::Seconds32 && !p.seconds32 ? Native::None : form;
}

// ---------------------------------------------------------------- the rows, a block at a time
//
// A block's counts and the fields of its dates are worked out first, then each
// part's cells of the block are written in a loop of its own, without a branch
// on the part: a block's counts, fields and the rows written stay in the
// first-level cache while each part's loop passes over them.
inline constexpr Py_ssize_t kBlockRows = 32;
struct Block {
    bool nat[kBlockRows];
    int64_t utc[kBlockRows], wall[kBlockRows];
    int64_t field[9][kBlockRows];  // the Civil fields, in the order of its members
    double seconds32[kBlockRows];
    bool any_nat;  // a NaT among the block's counts
};
constexpr int civil_index(int64_t Civil::*field) {
    return field == &Civil::year        ? 0
           : field == &Civil::month     ? 1
           : field == &Civil::day       ? 2
           : field == &Civil::dayofyear ? 3
           : field == &Civil::dayofweek ? 4
           : field == &Civil::week      ? 5
           : field == &Civil::hour      ? 6
           : field == &Civil::minute    ? 7
                                        : 8;
}

// A table of the calendar fields of the days a column's dates fall on, where
// it has at least two rows a day of its span: then making the table costs less
// than it saves.
template <class PerSecond>
bool make_day_table(DayTable &table, const DateColumn &p, Py_ssize_t n, PerSecond per_second) {
    if (n < 2048 || p.lo > p.hi) return false;  // too few rows to pay for a table of their days; NaT alone
    int64_t first, last, ticks;
    split_day(p.lo, per_second, first, ticks);
    split_day(p.hi, per_second, last, ticks);
    return last - first < n / 2 && table.make(first, last);
}

// The fields of a count in a unit known at run time only (one pandas does not parse to).
inline void civil_into(Civil &c, int64_t count, int64_t per_second, unsigned need) {
    c = civil_of(count, per_second, need);
}

// The rows of a scanned column, a block at a time: each block's counts and the
// fields `need` names of its dates (a NaT's left as they were), then
// `sink(first, m, block)` for its m rows from `first`.
//
// Each count is read once, and all that is made of it follows from that
// reading alone, checked against the day table's bounds: a day outside them
// (a cell another thread wrote since the scan) has its fields worked out.
// A NaT the scan did not see is marked in its block all the same.
template <class PerSecond, class Sink>
void each_block(const DateColumn &p, unsigned need, PerSecond per_second, Sink &&sink) {
    const Py_ssize_t n = p.rows;
    // held in locals: the block's stores could alias the column's fields
    const Counts utc = p.utc, wall = p.wall;
    const bool one_clock = p.one_clock;
    std::unique_ptr<Block> block(new Block);
    Civil c{};
    DayTable table;
    const bool by_day = (need & ~kNeedClock) && make_day_table(table, p, n, per_second);
    for (Py_ssize_t first = 0; first < n; first += kBlockRows) {
        const Py_ssize_t m = std::min(kBlockRows, n - first);
        bool any_nat = false;
        for (Py_ssize_t r = 0; r < m; ++r) {
            const int64_t u = utc[first + r], w = one_clock ? u : wall[first + r];
            block->utc[r] = u;
            block->wall[r] = w;
            block->nat[r] = u == kNaT;
            any_nat |= block->nat[r];
            if (!need) continue;
            if (!block->nat[r]) {
                int64_t day = 0, ticks = 0;
                if (by_day) split_day(w, per_second, day, ticks);
                if (by_day && table.holds(day)) {
                    table.into(c, day);
                    if (need & kNeedClock) clock_into(c, ticks, per_second);
                } else {
                    civil_into(c, w, per_second, need);
                }
            }
            block->field[0][r] = c.year, block->field[1][r] = c.month, block->field[2][r] = c.day;
            block->field[3][r] = c.dayofyear, block->field[4][r] = c.dayofweek, block->field[5][r] = c.week;
            block->field[6][r] = c.hour, block->field[7][r] = c.minute, block->field[8][r] = c.second;
        }
        block->any_nat = any_nat;
        sink(first, m, *block);
    }
}

// The 32-bit seconds of a block's m rows, the divisions apart from the calls
// that box them; false when a count left the scan's range (another thread
// wrote it since), whose seconds would overflow: that part is then pandas'.
// A NaT's count, and such a one, is read as 0.
template <class PerSecond> bool seconds32_into(Block &block, Py_ssize_t m, PerSecond per_second) {
    bool within = true;
    for (Py_ssize_t r = 0; r < m; ++r) {
        const int64_t w = block.nat[r] ? 0 : block.wall[r];
        const bool fits = seconds32_within(w, per_second);
        within &= fits;
        block.seconds32[r] = seconds32_of(fits ? w : 0, per_second);
    }
    return within;
}

// f(unit) with the column's unit known to the compiler where it is one of
// pandas' four (see civil_of), the ticks a second otherwise.
template <class F> decltype(auto) with_unit(int64_t per_second, F &&f) {
    switch (per_second) {
        case 1: return f(Unit<1>{});
        case 1000: return f(Unit<1000>{});
        case 1000000: return f(Unit<1000000>{});
        case 1000000000: return f(Unit<1000000000>{});
        default: return f(per_second);
    }
}

// ---------------------------------------------------------------- reading a column

// A date column of `table`, its n cells `stride` bytes apart from `base` (as
// read of `table` with no call into Python since): in place when `table` is a datetime64
// array of `datetime64_per_second` ticks a second, read from its cells where
// date_cells.hpp takes them (a marked array's Timestamps in their unit), else
// pandas' parse of `column` (that column of `table`), or with `parse_else`
// false the column as not read (native false).
inline DateColumn read_column(const py::array &table, const char *base, Py_ssize_t n, Py_ssize_t stride,
                              int64_t datetime64_per_second, const py::object &column, bool parse_else = true) {
    if (datetime64_per_second) {
        DateColumn p = counted_column(table, base, stride, datetime64_per_second, n);
        p.column = column;
        return p;
    }
    if (is_object_array(table)) {
        const bool marked = holds_timestamps(table);
        py::array_t<int64_t> counts(n);
        const char *at = reinterpret_cast<const char *>(counts.data());
        int64_t per_second = 0;
        // a marked array's Timestamps count in their unit, as the datetime64 array they stand for
        if (marked && read_timestamp_counts(base, n, stride, counts.mutable_data(), per_second))
            return counted_column(counts, at, static_cast<Py_ssize_t>(sizeof(int64_t)), per_second, n);
        if (read_date_cells(base, n, stride, !marked, counts.mutable_data()))
            return counted_column(counts, at, static_cast<Py_ssize_t>(sizeof(int64_t)), kNanosPerSecond, n);
    }
    return parse_else ? parsed_column(parse(column)) : DateColumn();
}

// ---------------------------------------------------------------- one part of one column

// Whether the (ISO) years of a scanned column's dates fit the int32 pandas
// holds a year in; its fields of dates beyond differ between releases (pandas
// 3 refuses their year and week, pandas 2 gives the day of the week of the
// year cut to 32 bits), so pandas gives them.
inline bool year_within_int32(int64_t wall, int64_t per_second) {
    const int64_t year = civil_of(wall, per_second, kNeedDate).year;  // an ISO year may be the one before or after
    return year - 1 >= std::numeric_limits<int32_t>::min() && year + 1 <= std::numeric_limits<int32_t>::max();
}
inline bool years_within_int32(const DateColumn &p) {
    return p.lo > p.hi || (year_within_int32(p.lo, p.per_second) && year_within_int32(p.hi, p.per_second));
}

// One part of a column read here, as the array of values pandas' accessor gives
// for it (see part_of): a field as int32, or float64 with NaN when the column
// holds a NaT (the int32 widened, as pandas masks it), the ISO week as uint32
// with its mask of NaT, the raw counts as int64, their float forms as float64,
// the 32-bit seconds as float32 with NaN at NaT. Null for a part without a
// native form, or one the counts cannot give here (32-bit seconds that
// overflow; a NaT another thread wrote since the scan, in a field of ints):
// pandas' then.
inline py::object part_values(DateColumn &p, Part part, py::array *mask = nullptr) {
    scan_counts(p, part == Part::FloatTimestamp32);
    const Native form = native_form(p, part);
    if (form == Native::None) return py::object();
    if (form == Native::Field && !years_within_int32(p)) return py::object();
    const Py_ssize_t n = p.rows;
    const bool week = part == Part::Week;
    py::array out;
    if (form == Native::Field)
        out = week ? py::array(py::array_t<uint32_t>(n))
                   : p.has_nat ? py::array(py::array_t<double>(n)) : py::array(py::array_t<int32_t>(n));
    else if (form == Native::Count)
        out = py::array_t<int64_t>(n);
    else if (form == Native::FloatCount)
        out = py::array_t<double>(n);
    else
        out = py::array_t<float>(n);
    bool *nats = nullptr;
    if (week) {
        *mask = py::array_t<bool>(n);
        nats = static_cast<bool *>(mask->mutable_data());
    }
    void *data = out.mutable_data();
    const unsigned need = form == Native::Field ? civil_need(row(part).field) : 0;
    const int index = form == Native::Field ? civil_index(row(part).field) : 0;
    const bool has_nat = p.has_nat;
    const int64_t lo = p.lo, hi = p.hi, per_second = p.per_second;
    const bool made = with_unit(p.per_second, [&](auto unit) {
        bool ok = true;
        each_block(p, need, unit, [&](Py_ssize_t first, Py_ssize_t m, Block &block) {
            switch (form) {
                case Native::Field: {
                    const int64_t *values = block.field[index];
                    // a date outside the scanned span (another thread wrote it since)
                    // whose year passes 32 bits: pandas' part, as for such a column
                    for (Py_ssize_t r = 0; r < m; ++r)
                        if (!block.nat[r] && (block.wall[r] < lo || block.wall[r] > hi))
                            ok &= year_within_int32(block.wall[r], per_second);
                    if (week) {
                        uint32_t *o = static_cast<uint32_t *>(data) + first;
                        for (Py_ssize_t r = 0; r < m; ++r) {
                            nats[first + r] = block.nat[r];
                            o[r] = block.nat[r] ? 0 : static_cast<uint32_t>(values[r]);
                        }
                    } else if (has_nat) {
                        double *o = static_cast<double *>(data) + first;
                        for (Py_ssize_t r = 0; r < m; ++r)
                            o[r] = block.nat[r] ? std::numeric_limits<double>::quiet_NaN()
                                                : static_cast<double>(static_cast<int32_t>(values[r]));
                    } else {
                        ok &= !block.any_nat;
                        int32_t *o = static_cast<int32_t *>(data) + first;
                        for (Py_ssize_t r = 0; r < m; ++r) o[r] = static_cast<int32_t>(values[r]);
                    }
                    break;
                }
                case Native::Count: {
                    int64_t *o = static_cast<int64_t *>(data) + first;
                    for (Py_ssize_t r = 0; r < m; ++r) o[r] = block.utc[r];
                    break;
                }
                case Native::FloatCount: {
                    double *o = static_cast<double *>(data) + first;
                    for (Py_ssize_t r = 0; r < m; ++r) o[r] = static_cast<double>(block.utc[r]);
                    break;
                }
                case Native::Seconds32: {
                    ok &= seconds32_into(block, m, unit);
                    float *o = static_cast<float *>(data) + first;
                    for (Py_ssize_t r = 0; r < m; ++r)
                        o[r] = block.nat[r] ? std::numeric_limits<float>::quiet_NaN()
                                            : static_cast<float>(block.seconds32[r]);
                    break;
                }
                case Native::None: break;
            }
        });
        return ok;
    });
    p.written |= !made;
    return made ? py::object(out) : py::object();
}

// What a date-part transformer's function gives for a one-dimensional numpy
// array of dates read here (datetime64 of pandas' units, or an object array
// whose cells date_cells.hpp takes), as part_of gives it for pandas' parse of
// the same column: a field index, the ISO week series, a timestamp array, the
// 32-bit seconds index, the date-times. Null for any other column, or a part
// its counts cannot give here: pandas' then.
inline py::object part_read_here(py::handle x, Part part) {
    const auto &api = py::detail::npy_api::get();
    if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(api.PyArray_Type_)) return py::object();
    py::array a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() != 1) return py::object();
    const int64_t per_second = datetime64_ticks(a);
    if (!per_second && !is_object_array(a)) return py::object();
    // the shape as it is now, with no call into Python until its counts are read
    DateColumn p = read_column(a, static_cast<const char *>(a.data()), a.shape(0), a.strides(0), per_second, a,
                               false);
    if (!p.native) return py::object();
    if (part == Part::Datetime) return parse_of(p).idx;
    py::array mask;
    py::object values = part_values(p, part, &mask);
    if (!values) return p.written ? part_of(parse(a.attr("copy")()), part) : py::object();
    const Handles &h = handles();
    switch (native_form(part)) {
        case Native::Count:
        case Native::FloatCount: return values;
        case Native::Field:
            if (part == Part::Week) {
                // isocalendar()["week"]: nullable UInt32, on the date-times' index
                py::handle integers = once([] { return py::module_::import("pandas.arrays").attr("IntegerArray"); });
                return h.pd_Series(integers(values, mask), py::arg("index") = parse_of(p).wall,
                                   py::arg("name") = "week");
            }
            return h.pd_Index(values);
        default: return h.pd_Index(values);
    }
}

}  // namespace dates
}  // namespace fx
