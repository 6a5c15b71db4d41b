// fx/date_cells.hpp -- a date column's counts read without pandas
//
// pandas' to_datetime spends some 100 ns a cell on a column of ISO texts or of
// Timestamps; the cells users hand in most often take a few tens here. A column
// is read here only where every cell is one pandas reads exactly so, and then
// gives the counts pandas' parse gives, in nanoseconds (the unit the date parts
// count texts and Timestamps in); any other column is left to pandas, whole,
// so that its answer, error or warning stays pandas' own.
//
// Taken, in an object column:
// - ISO texts of one shape: "2015-03-04", "2015-03-04 05:06:07",
//   "2015-03-04T05:06:07", either of the last two with a fraction of 1 to 9
//   digits. pandas infers the format from the first text that it does not read
//   as missing and holds every other text to it: a date alone after a date-time
//   fails there, a space after a T, a fraction after none (and none after one),
//   while fractions of different lengths pass. So the first text fixes the
//   shape and every other text must have it. Exact digits and separators only:
//   pandas also reads "2015-3-4", lower-case "t", other digits of Unicode and
//   the second 60 (as the next minute), which are left to it.
// - naive Timestamps and datetimes (their wall clock is the count).
// - the missing cells: None, NaN (float or numpy float64), NaT, pd.NA, and
//   among texts the empty text and pandas' NaT texts ("NaT", "nan", ...).
// Years 1678 to 2261 only: nanoseconds count them on every pandas release
// (pandas 3 reads texts beyond them in other units; 1677 and 2262 are left
// whole to it, with their bounds).
#pragma once
#include "dates.hpp"
#include "runtime.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include <datetime.h>

namespace FX_HIDDEN fx {
namespace dates {

inline constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kNanosPerSecond = 1000000000;

namespace cells {

struct Types {
    PyTypeObject *timestamp = nullptr, *datetime = nullptr, *float64 = nullptr;
    PyObject *nat = nullptr, *na = nullptr;
    // Timestamp.nanosecond, the nanoseconds of a Timestamp beyond the
    // microseconds its datetime fields hold: the getter of its descriptor,
    // called as the attribute lookup would call it (the cells are of that very
    // class, whose data descriptor no instance overrides), without the lookup;
    // the name when the class holds no such descriptor.
    getter nanosecond_getter = nullptr;
    void *nanosecond_closure = nullptr;
    PyObject *nanosecond = nullptr;
    // Timestamp._value and Timestamp._creso, a Timestamp's count since 1970
    // (UTC) in its unit, and that unit (numpy's NPY_DATETIMEUNIT), read alike;
    // null getters when the class holds no such descriptors.
    getter value_getter = nullptr, unit_getter = nullptr;
    void *value_closure = nullptr, *unit_closure = nullptr;
};
// The getter and closure of the data descriptor `name` of a class (held, with
// the definition they point into), or nulls when it is no getset descriptor.
inline std::pair<getter, void *> getset_of(PyTypeObject *cls, const char *name) {
    py::object descriptor = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(cls)).attr(name);
    if (Py_TYPE(descriptor.ptr()) != &PyGetSetDescr_Type) return {nullptr, nullptr};
    PyGetSetDef *def = reinterpret_cast<PyGetSetDescrObject *>(descriptor.ptr())->d_getset;
    leak(descriptor);
    return {def->get, def->closure};
}
inline const Types &types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Types> storage;
    return storage
        .call_once_and_store_result([] {
            Types t;
            t.timestamp = reinterpret_cast<PyTypeObject *>(import_attr("pandas", "Timestamp").ptr());
            t.datetime = reinterpret_cast<PyTypeObject *>(import_attr("datetime", "datetime").ptr());
            t.float64 = reinterpret_cast<PyTypeObject *>(import_attr("numpy", "float64").ptr());
            t.nat = import_attr("pandas", "NaT").ptr();
            t.na = import_attr("pandas", "NA").ptr();
            PyObject *name = PyUnicode_InternFromString("nanosecond");
            if (!name) throw py::error_already_set();
            t.nanosecond = name;  // leaked with the rest
            std::tie(t.nanosecond_getter, t.nanosecond_closure) = getset_of(t.timestamp, "nanosecond");
            std::tie(t.value_getter, t.value_closure) = getset_of(t.timestamp, "_value");
            std::tie(t.unit_getter, t.unit_closure) = getset_of(t.timestamp, "_creso");
            return t;
        })
        .get_stored();
}

// The shape of the texts of a column; the first text read fixes it.
enum class Shape : uint8_t { Unset, Date, Space, T, SpaceFraction, TFraction, Stamps };

inline int64_t days_in_month(int64_t y, int64_t m) {
    static constexpr int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}
inline constexpr int64_t kFirstYear = 1678, kLastYear = 2261;

// The digit at s[k]; `bad` gathers whether any character read so is no ASCII
// digit, so that a text is tested once, at its end, without a branch per character.
inline unsigned digit(const char *s, int k, unsigned &bad) {
    const unsigned v = static_cast<unsigned char>(s[k]) - static_cast<unsigned>('0');  // wraps below '0'
    bad |= v > 9;
    return v;
}
inline unsigned two_digits(const char *s, int k, unsigned &bad) { return digit(s, k, bad) * 10 + digit(s, k + 1, bad); }
// Days since 1970-01-01 of January 1 of each year taken (days_from_civil,
// made when compiled): a date of those years is then a sum.
constexpr int64_t kYearsTaken = kLastYear - kFirstYear + 1;
constexpr std::array<int32_t, kYearsTaken> january_firsts() {
    std::array<int32_t, kYearsTaken> out{};
    int64_t days = -(1970 - kFirstYear) * 365;  // then a day per leap year between
    for (int64_t y = kFirstYear; y < 1970; ++y) days -= is_leap_year(y);
    for (int64_t k = 0; k < kYearsTaken; ++k) {
        const int64_t y = kFirstYear + k;
        out[static_cast<size_t>(k)] = static_cast<int32_t>(days);
        days += 365 + is_leap_year(y);
    }
    return out;
}
inline constexpr std::array<int32_t, kYearsTaken> kJanuaryFirsts = january_firsts();
static_assert(kJanuaryFirsts[1970 - kFirstYear] == 0 && kJanuaryFirsts[2000 - kFirstYear] == 10957,
              "January 1 of 1970 is day 0, of 2000 day 10957");

// Nanoseconds since 1970 of midnight of a valid date of the years taken.
inline int64_t day_nanoseconds(int64_t y, int64_t m, int64_t d) {
    static constexpr int16_t kBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int64_t days = kJanuaryFirsts[static_cast<size_t>(y - kFirstYear)] + kBeforeMonth[m - 1] + (m > 2 && is_leap_year(y)) +
                         d - 1;
    return days * 86400 * kNanosPerSecond;
}

// An ISO text of one of the shapes taken: its shape and nanoseconds since
// 1970; false for any other text.
__attribute__((always_inline)) inline bool iso_text(const char *s, Py_ssize_t len, Shape &shape, int64_t &count) {
    if (len != 10 && len < 19) return false;
    unsigned bad = (s[4] != '-') | (s[7] != '-');
    const unsigned y = two_digits(s, 0, bad) * 100 + two_digits(s, 2, bad);
    const unsigned m = two_digits(s, 5, bad), d = two_digits(s, 8, bad);
    bad |= (y < kFirstYear) | (y > kLastYear) | (m < 1) | (m > 12);
    if (bad || d - 1 >= static_cast<unsigned>(days_in_month(y, m))) return false;
    if (len == 10) {
        shape = Shape::Date;
        count = day_nanoseconds(y, m, d);
        return true;
    }
    const char sep = s[10];
    bad = (sep != ' ' && sep != 'T') | (s[13] != ':') | (s[16] != ':');
    const unsigned h = two_digits(s, 11, bad), mi = two_digits(s, 14, bad), sec = two_digits(s, 17, bad);
    if (bad | (h > 23) | (mi > 59) | (sec > 59)) return false;
    int64_t fraction = 0;
    if (len == 19) {
        shape = sep == ' ' ? Shape::Space : Shape::T;
    } else {
        const int n = static_cast<int>(len - 20);
        if (s[19] != '.' || n < 1 || n > 9) return false;
        for (int k = 0; k < n; ++k) fraction = fraction * 10 + digit(s, 20 + k, bad);
        if (bad) return false;
        for (int k = n; k < 9; ++k) fraction *= 10;
        shape = sep == ' ' ? Shape::SpaceFraction : Shape::TFraction;
    }
    count = day_nanoseconds(y, m, d) + ((h * 60 + mi) * 60 + int64_t{sec}) * kNanosPerSecond + fraction;
    return true;
}

// pandas reads the empty text and these as NaT among date texts.
inline bool nat_text(const char *s, Py_ssize_t len) {
    if (len == 0) return true;
    if (len != 3) return false;
    for (const char *t : {"NaT", "nat", "NAT", "nan", "NaN", "NAN"})
        if (std::memcmp(s, t, 3) == 0) return true;
    return false;
}

inline bool missing_cell(PyObject *o, const Types &t) {
    if (o == Py_None || o == t.nat || o == t.na) return true;
    PyTypeObject *type = Py_TYPE(o);
    return (type == &PyFloat_Type || type == t.float64) && std::isnan(PyFloat_AS_DOUBLE(o));
}

// A naive Timestamp or datetime within the years taken: its wall clock in
// nanoseconds. False for any other cell. The datetime fields hold a
// Timestamp's wall clock to the microsecond; its `nanosecond` the rest.
inline bool naive_stamp(PyObject *o, const Types &t, int64_t &count) {
    PyTypeObject *type = Py_TYPE(o);
    if (type != t.timestamp && type != t.datetime) return false;
    if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) return false;
    const int64_t y = PyDateTime_GET_YEAR(o);
    if (y < kFirstYear || y > kLastYear) return false;
    const int64_t seconds = (PyDateTime_DATE_GET_HOUR(o) * 60 + PyDateTime_DATE_GET_MINUTE(o)) * 60 +
                            PyDateTime_DATE_GET_SECOND(o);
    count = day_nanoseconds(y, PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)) + seconds * kNanosPerSecond +
            static_cast<int64_t>(PyDateTime_DATE_GET_MICROSECOND(o)) * 1000;
    if (type == t.datetime) return true;
    // pandas' own getter runs no code of the caller's; the cell is held all the same
    Py_INCREF(o);
    PyObject *v = t.nanosecond_getter ? t.nanosecond_getter(o, t.nanosecond_closure) : PyObject_GetAttr(o, t.nanosecond);
    Py_DECREF(o);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    const long nanoseconds = PyLong_CheckExact(v) ? PyLong_AsLong(v) : -1;
    Py_DECREF(v);
    if (nanoseconds < 0 || nanoseconds > 999) {
        PyErr_Clear();  // an int beyond a long: not one pandas gives
        return false;
    }
    count += nanoseconds;
    return true;
}

// An int a getter gave (then let go), or false when it gave none or another
// object (an error it raised is cleared unless it is no Exception).
inline bool int_from(PyObject *v, long long &out) {
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = PyLong_CheckExact(v) ? PyLong_AsLongLong(v) : -1;
    const bool ok = PyLong_CheckExact(v) && !(out == -1 && PyErr_Occurred());
    Py_DECREF(v);
    PyErr_Clear();
    return ok;
}

}  // namespace cells

// The counts of a column of Timestamps standing for a datetime64 array's
// date-times (see as_timestamps), each in its own unit as pandas reads such a
// column (timestamps_index): naive Timestamps of one unit, the missing cells
// as kNaT, at least one Timestamp; `per_second` the unit's ticks a second.
// False for any other column (a zone, a subclass, another unit or cell),
// which pandas then reads.
inline bool read_timestamp_counts(const char *base, Py_ssize_t n, Py_ssize_t stride, int64_t *out,
                                  int64_t &per_second) {
    const cells::Types &t = cells::types();
    if (!t.value_getter || !t.unit_getter) return false;
    long long unit = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * stride);
        if (!o) o = Py_None;  // an unfilled np.empty(dtype=object) slot
        if (Py_TYPE(o) != t.timestamp) {
            if (!cells::missing_cell(o, t)) return false;
            out[i] = kNaT;
            continue;
        }
        if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) return false;
        // pandas' own getters run no code of the caller's; the cell is held all the same
        Py_INCREF(o);
        long long its = -1, count = 0;
        const bool read = cells::int_from(t.unit_getter(o, t.unit_closure), its) &&
                          cells::int_from(t.value_getter(o, t.value_closure), count);
        Py_DECREF(o);
        if (!read || (unit != -1 && its != unit)) return false;
        unit = its;
        out[i] = count;
    }
    // numpy's units: seconds 7, then milli-, micro- and nanoseconds
    static constexpr int64_t kTicks[] = {1, 1000, 1000000, 1000000000};
    if (unit < 7 || unit > 10) return false;
    per_second = kTicks[unit - 7];
    return true;
}

// The nanosecond counts of a date column as pandas' parse gives them (NaT as
// kNaT), read from the cells of an object column (`n` cells `stride` bytes
// apart from `base`), or false when a cell is not one taken here (the column
// then goes to pandas whole). With `stamps` false only texts and missing cells
// are taken (a column of Timestamps that pandas reads in their own unit).
// A column of missing cells alone (or none) parses to NaT alone, counted in
// nanoseconds as any object column is.
inline bool read_date_cells(const char *base, Py_ssize_t n, Py_ssize_t stride, bool stamps, int64_t *out) {
    using cells::Shape;
    const cells::Types &t = cells::types();
    Shape shape = Shape::Unset;
    bool texts = false;  // a text, missing or not: Timestamps beside texts go to pandas
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * stride);
        if (!o) o = Py_None;  // an unfilled np.empty(dtype=object) slot
        int64_t count = kNaT;
        if (PyUnicode_CheckExact(o)) {
            if (!PyUnicode_IS_COMPACT_ASCII(o) || shape == Shape::Stamps) return false;
            texts = true;
            const char *s = static_cast<const char *>(PyUnicode_DATA(o));
            const Py_ssize_t len = PyUnicode_GET_LENGTH(o);
            Shape its;
            if (cells::iso_text(s, len, its, count)) {
                if (shape == Shape::Unset) shape = its;
                else if (its != shape) return false;
            } else if (!cells::nat_text(s, len)) {
                return false;
            }
        } else if (!cells::missing_cell(o, t)) {
            if (!stamps || texts) return false;
            if (!cells::naive_stamp(o, t, count)) return false;
            shape = Shape::Stamps;
        }
        out[i] = count;
    }
    return true;
}

}  // namespace dates
}  // namespace fx
