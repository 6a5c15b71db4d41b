// fx/dates.hpp -- date parts of a parsed date column
//
// One date column is parsed with pandas' to_datetime (its defaults: inferred
// format, naive or zone-aware, None/NaN/empty text as NaT) and each date part
// is then read from the parsed values. The date-part transformers parse per
// call; the date aggregation parses each column once and reads every
// requested part from that one parse, so both give the same values.
//
// Texts with different UTC offsets (local times across a change of summer
// time) parse to an index of date-times each with its own offset; the fields
// are then read from each value's own wall clock and the counts from its
// instant, as for a column of one zone.
#pragma once
#include "host.hpp"
#include "nulls.hpp"
#include "runtime.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace FX_HIDDEN fx {
namespace dates {

enum class Part {
    Day, Hour, DayOfWeek, DayOfYear, Week, Month, Year, Second, Minute,
    DateToFloatTimestamp, DateToTimestamp, Timestamp, FloatTimestamp, Datetime, FloatTimestamp32
};

// The date-part transformer classes, in the order their module defines them,
// with the name of the function each builds and the part it reads.
struct PartClass {
    const char *name;
    const char *func_name;
    Part part;
};
inline constexpr PartClass kPartClasses[] = {
    {"DayExtractTransformer", "day", Part::Day},
    {"HourExtractTransformer", "hour", Part::Hour},
    {"DayOfWeekExtractTransformer", "dayofweek", Part::DayOfWeek},
    {"DayOfYearExtractTransformer", "dayofyear", Part::DayOfYear},
    {"WeekExtractTransformer", "week", Part::Week},
    {"MonthExtractTransformer", "month", Part::Month},
    {"YearExtractTransformer", "year", Part::Year},
    {"SecondExtractTransformer", "second", Part::Second},
    {"MinuteExtractTransformer", "minute", Part::Minute},
    {"DateToFloatTimestampTransformer", "float_timestamp", Part::DateToFloatTimestamp},
    {"DateToTimestampTransformer", "timestamp", Part::DateToTimestamp},
    {"TimestampExtractTransformer", "timestamp", Part::Timestamp},
    {"FloatTimestampExtractTransformer", "float_timestamp", Part::FloatTimestamp},
    {"DatetimeExtractTransformer", "datetime", Part::Datetime},
    {"FloatTimestampExtractTransformer32", "float32_timestamp", Part::FloatTimestamp32},
};
inline const char *class_of(Part p) {
    for (const PartClass &c : kPartClasses)
        if (c.part == p) return c.name;
    return nullptr;
}

struct Handles {
    py::handle to_datetime, np_float64, np_int64, np_float32, epoch, builtins_float, pd_Index,
        pd_DatetimeIndex, datetime_type, ns_type_text;
};
inline Handles &h() {
    static Handles g;  // one per extension module, filled under the GIL
    if (!g.to_datetime) {
        g.to_datetime = import_attr("pandas", "to_datetime");
        g.np_float64 = import_attr("numpy", "float64");
        g.np_int64 = import_attr("numpy", "int64");
        g.np_float32 = import_attr("numpy", "float32");
        g.builtins_float = import_attr("builtins", "float");
        g.pd_Index = import_attr("pandas", "Index");
        g.pd_DatetimeIndex = import_attr("pandas", "DatetimeIndex");
        g.datetime_type = import_attr("datetime", "datetime");
        g.ns_type_text = leak(py::str("M8[ns]"));
        // the 32-bit timestamps count from a fixed naive epoch
        g.epoch = leak(py::module_::import("datetime").attr("datetime")(1970, 1, 1));
    }
    return g;
}

// A parsed date column: the parse as to_datetime gives it, the date-times whose
// fields are read (each value's wall clock) and those whose counts are read
// (each value's instant). For a naive or one-zone column all three are the one
// parsed index.
struct Parsed {
    py::object idx, wall, instant;
};

// Offset of an aware date-time from UTC in nanoseconds; false when it has none.
inline bool offset_ns(py::handle value, int64_t &out) {
    py::object delta = value.attr("utcoffset")();
    if (delta.is_none()) return false;
    auto whole = [&](const char *name) {  // datetime makes utcoffset a timedelta, of int fields
        long long v = PyLong_AsLongLong(delta.attr(name).ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<int64_t>(v);
    };
    out = (whole("days") * 86400 + whole("seconds")) * 1000000000LL + whole("microseconds") * 1000LL;
    return true;
}

// The wall and instant indexes of an index of aware date-times with different
// offsets (NaT among them), or false when `idx` is anything else.
inline bool split_offsets(const py::object &idx, Parsed &p) {
    if (Py_TYPE(idx.ptr()) != reinterpret_cast<PyTypeObject *>(h().pd_Index.ptr())) return false;
    py::array values = py::reinterpret_borrow<py::array>(idx.attr("values"));
    if (values.ndim() != 1 || values.dtype().kind() != 'O') return false;
    const Py_ssize_t n = values.shape(0);
    std::vector<py::object> cells;  // held: utcoffset may run host code
    cells.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = *reinterpret_cast<PyObject *const *>(static_cast<const char *>(values.data()) +
                                                         i * values.strides(0));
        cells.push_back(py::reinterpret_borrow<py::object>(o ? o : Py_None));
    }
    std::vector<int64_t> offsets(static_cast<size_t>(n), 0);
    std::vector<bool> missing(static_cast<size_t>(n), false);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object &v = cells[static_cast<size_t>(i)];
        if (is_null(v.ptr())) {
            missing[static_cast<size_t>(i)] = true;
            continue;
        }
        if (!fx::isinstance(v, h().datetime_type) || !offset_ns(v, offsets[static_cast<size_t>(i)])) return false;
    }
    py::object instant = h().to_datetime(idx, py::arg("utc") = true);
    py::array_t<int64_t> counts(instant.attr("asi8"));
    py::array_t<int64_t> wall(n);
    auto c = counts.unchecked<1>();
    auto w = wall.mutable_unchecked<1>();
    for (Py_ssize_t i = 0; i < n; ++i)
        w(i) = missing[static_cast<size_t>(i)] ? std::numeric_limits<int64_t>::min()
                                               : c(i) + offsets[static_cast<size_t>(i)];
    p.instant = instant;
    p.wall = h().pd_DatetimeIndex(wall.attr("view")(h().ns_type_text));
    return true;
}

inline Parsed parse(py::handle x) {
    Parsed p;
    p.idx = h().to_datetime(x);
    if (!split_offsets(p.idx, p)) p.wall = p.instant = p.idx;
    return p;
}

// pandas 2 warns when it cannot infer one date format and parses value by
// value. A predicate that only asks whether a column parses as dates does not
// pass that warning on: the caller asked a yes-or-no question.
template <typename Body> py::object quietly(Body &&body) {
    static py::handle warnings = leak(py::module_::import("warnings"));
    static py::handle user_warning = import_attr("builtins", "UserWarning");
    return with_scope(warnings.attr("catch_warnings")(), [&]() -> py::object {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = "Could not infer format",
                                        py::arg("category") = user_warning);
        return body();
    });
}
// pandas.to_datetime(x), read at call time as the predicates always did
inline py::object parses_quietly(py::handle x) {
    static py::handle pandas = leak(py::module_::import("pandas"));
    return quietly([&] { return pandas.attr("to_datetime")(x); });
}

// The value of one date part of a parsed column: a field index, the ISO week
// series, a timestamp array or the parsed values themselves.
inline py::object part_of(const Parsed &parsed, Part p) {
    const py::object &fields = parsed.wall, &counts = parsed.instant;
    switch (p) {
        case Part::Day: return fields.attr("day");
        case Part::Hour: return fields.attr("hour");
        case Part::DayOfWeek: return fields.attr("dayofweek");
        case Part::DayOfYear: return fields.attr("dayofyear");
        case Part::Week: return fields.attr("isocalendar")()[py::str("week")];
        case Part::Month: return fields.attr("month");
        case Part::Year: return fields.attr("year");
        case Part::Second: return fields.attr("second");
        case Part::Minute: return fields.attr("minute");
        case Part::DateToFloatTimestamp: return counts.attr("values").attr("astype")(h().builtins_float);
        case Part::DateToTimestamp: return counts.attr("values").attr("astype")(h().np_int64);
        case Part::Timestamp: return counts.attr("asi8");
        case Part::FloatTimestamp: return counts.attr("asi8").attr("astype")(h().builtins_float);
        case Part::Datetime: return parsed.idx;
        case Part::FloatTimestamp32: {
            // wall-clock time read as UTC: a zone-aware index drops its zone unconverted
            py::object wall = fields.attr("tz_localize")(py::none());
            PyObject *d = PyNumber_Subtract(wall.ptr(), h().epoch.ptr());
            if (!d) throw py::error_already_set();
            py::object delta = py::reinterpret_steal<py::object>(d);
            return delta.attr("total_seconds")().attr("astype")(h().np_float32);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------- fields from counts
// The calendar and clock fields of a nanosecond count since 1970-01-01 00:00:00
// (proleptic Gregorian, as pandas reads them): what the field accessors of a
// nanosecond index give for a value that is not NaT.

struct Civil {
    int64_t year, month, day, dayofyear, dayofweek, week, hour, minute, second;
};

inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Days since 1970-01-01 of a proleptic Gregorian date.
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
inline void civil_from_days(int64_t z, int64_t &y, int64_t &m, int64_t &d) {
    z += 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}
inline Civil civil_of(int64_t ns) {
    constexpr int64_t kDay = 86400LL * 1000000000LL;
    int64_t days = floor_div(ns, kDay);
    int64_t sod = (ns - days * kDay) / 1000000000LL;
    Civil c;
    civil_from_days(days, c.year, c.month, c.day);
    c.dayofyear = days - days_from_civil(c.year, 1, 1) + 1;
    c.dayofweek = days + 3 - 7 * floor_div(days + 3, 7);  // 1970-01-01 was a Thursday; Monday 0
    // ISO week: the week of the Thursday of the date's week
    int64_t thursday = days - c.dayofweek + 3;
    int64_t ty, tm, td;
    civil_from_days(thursday, ty, tm, td);
    c.week = (thursday - days_from_civil(ty, 1, 1)) / 7 + 1;
    c.hour = sod / 3600;
    c.minute = sod / 60 % 60;
    c.second = sod % 60;
    return c;
}

}  // namespace dates
}  // namespace fx
