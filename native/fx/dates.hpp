// fx/dates.hpp -- date parts of a parsed date column
//
// One date column is parsed with pandas' to_datetime (its defaults: inferred
// format, naive or zone-aware, None/NaN/empty text as NaT) and each date part
// is then read from the parsed values. The date-part transformers parse per
// call; the date aggregation parses each column once and reads every
// requested part from that one parse, so both give the same values.
//
// Texts with different UTC offsets (local times across a change of summer
// time) parse to an index of date-times each with its own offset (pandas 2
// gives it; pandas 3 refuses such texts, and to_datetime_of builds the same
// index); the fields are then read from each value's own wall clock and the
// counts from its instant, as for a column of one zone.
//
// One unit for the counts, whatever unit pandas picks for the parse: a
// datetime64 column counts in its own (seconds for datetime64[s]); texts,
// Timestamps and anything else in an object column count nanoseconds (pandas 3
// parses texts to microseconds and Timestamps to their own unit; pandas 2 to
// nanoseconds). Zone-aware date-times count their UTC instant. Every
// timestamp form of one column gives the same count. A datetime64 array that
// gains columns of numbers holds its date-times as Timestamps (as_timestamps
// below): its columns still parse in the unit of the datetime64 columns they
// were.
#pragma once
#include "arrays.hpp"
#include "dtypes.hpp"
#include "host.hpp"
#include "forms.hpp"
#include "nulls.hpp"
#include "runtime.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace FX_HIDDEN fx {
namespace dates {

// The date parts, one row of kParts each, in the same order.
enum class Part {
    Day, Hour, DayOfWeek, DayOfYear, Week, Month, Year, Second, Minute,
    DateToFloatTimestamp, DateToTimestamp, Timestamp, FloatTimestamp, Datetime, FloatTimestamp32
};

// The calendar and clock fields of one date-time (civil_of below).
struct Civil {
    int64_t year, month, day, dayofyear, dayofweek, week, hour, minute, second;
};

// ---------------------------------------------------------------- the date-part table
// Everything that names the date parts reads this table: the date-part
// transformer classes, the date aggregation's options, its documentation and
// native loop, and the operator schema's option list. A new date part is a
// row here (with a value of Part) plus its computation: a case of part_of and,
// for the native loop, its Civil field or a case of the aggregation's
// boxed_part.
//
//   class_name  the date-part transformer class; classes are defined in row order
//   func_name   the name of the one-argument function that class builds
//   option      the date aggregation's option that reads the part; null for a
//               part read in another's place (see for_flag)
//   field       the calendar or clock field the part is, null for counts and
//               date-times: the native loop computes the fields only when asked
//   applied     place of the option in the order the aggregation applies (and
//               documents) its options, from 1
//   listed      place of the option in the operator schema's option list, from 1
struct PartRow {
    Part part;
    const char *class_name;
    const char *func_name;
    const char *option;
    int64_t Civil::*field;
    int applied;
    int listed;
};
inline constexpr PartRow kParts[] = {
    {Part::Day, "DayExtractTransformer", "day", "DayOfMonth", &Civil::day, 10, 7},
    {Part::Hour, "HourExtractTransformer", "hour", "Hour", &Civil::hour, 12, 8},
    {Part::DayOfWeek, "DayOfWeekExtractTransformer", "dayofweek", "DayOfWeek", &Civil::dayofweek, 11, 6},
    {Part::DayOfYear, "DayOfYearExtractTransformer", "dayofyear", "DayOfYear", &Civil::dayofyear, 9, 9},
    {Part::Week, "WeekExtractTransformer", "week", "Week", &Civil::week, 8, 10},
    {Part::Month, "MonthExtractTransformer", "month", "Month", &Civil::month, 7, 11},
    {Part::Year, "YearExtractTransformer", "year", "Year", &Civil::year, 6, 12},
    {Part::Second, "SecondExtractTransformer", "second", "Second", &Civil::second, 14, 13},
    {Part::Minute, "MinuteExtractTransformer", "minute", "Minute", &Civil::minute, 13, 14},
    {Part::DateToFloatTimestamp, "DateToFloatTimestampTransformer", "float_timestamp", "DateToFloatTimestamp",
     nullptr, 2, 2},
    {Part::DateToTimestamp, "DateToTimestampTransformer", "timestamp", "DateToTimestamp", nullptr, 3, 3},
    {Part::Timestamp, "TimestampExtractTransformer", "timestamp", "Timestamp", nullptr, 4, 4},
    {Part::FloatTimestamp, "FloatTimestampExtractTransformer", "float_timestamp", "FloatTimestamp", nullptr, 5, 5},
    {Part::Datetime, "DatetimeExtractTransformer", "datetime", "Datetime", nullptr, 1, 1},
    {Part::FloatTimestamp32, "FloatTimestampExtractTransformer32", "float32_timestamp", nullptr, nullptr, 0, 0},
};
inline constexpr std::size_t kPartCount = sizeof(kParts) / sizeof(kParts[0]);

constexpr const PartRow &row(Part p) { return kParts[static_cast<std::size_t>(p)]; }

// The option "FloatTimestamp" reads 32-bit seconds when the aggregation is asked
// for float32-compatible timestamps.
constexpr Part for_flag(Part p, bool float32) {
    return p == Part::FloatTimestamp && float32 ? Part::FloatTimestamp32 : p;
}

namespace detail {
constexpr std::size_t count_options() {
    std::size_t n = 0;
    for (const PartRow &r : kParts) n += r.option != nullptr;
    return n;
}
}  // namespace detail
inline constexpr std::size_t kOptionCount = detail::count_options();
using OptionOrder = std::array<Part, kOptionCount>;

namespace detail {
constexpr bool rows_in_part_order() {
    for (std::size_t i = 0; i < kPartCount; ++i)
        if (static_cast<std::size_t>(kParts[i].part) != i) return false;
    return true;
}
// Whether the places of one order number the options 1..n, each once, and
// give the rows without an option none.
constexpr bool places_are_a_permutation(int PartRow::*place) {
    for (int want = 1; want <= static_cast<int>(kOptionCount); ++want) {
        int seen = 0;
        for (const PartRow &r : kParts) seen += r.option && r.*place == want;
        if (seen != 1) return false;
    }
    for (const PartRow &r : kParts)
        if (!r.option && r.*place != 0) return false;
    return true;
}
constexpr OptionOrder in_order(int PartRow::*place) {
    OptionOrder out{};
    for (const PartRow &r : kParts)
        if (r.option) out[static_cast<std::size_t>(r.*place - 1)] = r.part;
    return out;
}
}  // namespace detail

static_assert(detail::rows_in_part_order(), "kParts holds one row per Part, in the order of Part");
static_assert(detail::places_are_a_permutation(&PartRow::applied), "each option needs one place in `applied`");
static_assert(detail::places_are_a_permutation(&PartRow::listed), "each option needs one place in `listed`");
static_assert(row(Part::FloatTimestamp).option && !row(Part::FloatTimestamp32).option,
              "the 32-bit seconds are read in the place of the option FloatTimestamp");

// The options in the order the date aggregation applies and documents them.
inline constexpr OptionOrder kApplied = detail::in_order(&PartRow::applied);
// The options in the order of the operator schema's option list.
inline constexpr OptionOrder kListed = detail::in_order(&PartRow::listed);

// The one-timestamp list of the aggregation: the options it applies from
// FloatTimestamp on, that is the fields without the other timestamp forms.
// The aggregation takes it as a suffix of kApplied.
inline constexpr std::size_t kFirstOneTimestamp = static_cast<std::size_t>(row(Part::FloatTimestamp).applied - 1);
namespace detail {
constexpr bool one_timestamp_list_is_the_fields() {
    for (std::size_t k = 0; k < kOptionCount; ++k)
        if ((row(kApplied[k]).field != nullptr) != (k > kFirstOneTimestamp)) return false;
    return true;
}
}  // namespace detail
static_assert(detail::one_timestamp_list_is_the_fields(),
              "the aggregation applies the timestamp forms first, FloatTimestamp last among them");

struct Handles {
    py::handle to_datetime, np_int64, np_float32, epoch, builtins_float, pd_Index, pd_Series, pd_ExtensionArray,
        pd_DatetimeIndex, pd_Timestamp, datetime_type, warnings, user_warning, pandas, timestamps_dtype;
};
// The key in the dtype metadata of an object array whose Timestamps stand for
// the date-times of a datetime64 array (see as_timestamps).
inline constexpr const char *kTimestampsKey = "fenrix_libs.timestamps_of_datetime64";
// One per extension module, fetched on first use.
inline const Handles &handles() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Handles> storage;
    return storage
        .call_once_and_store_result([] {
            Handles h;
            h.to_datetime = import_attr("pandas", "to_datetime");
            h.np_int64 = import_attr("numpy", "int64");
            h.np_float32 = import_attr("numpy", "float32");
            h.builtins_float = import_attr("builtins", "float");
            h.pd_Index = import_attr("pandas", "Index");
            h.pd_Series = import_attr("pandas", "Series");
            h.pd_ExtensionArray = import_attr("pandas.api.extensions", "ExtensionArray");
            h.pd_DatetimeIndex = import_attr("pandas", "DatetimeIndex");
            h.pd_Timestamp = import_attr("pandas", "Timestamp");
            h.datetime_type = import_attr("datetime", "datetime");
            h.timestamps_dtype = leak(py::module_::import("numpy").attr("dtype")(
                "O", py::arg("metadata") = dict_of({{kTimestampsKey, py::bool_(true)}})));
            // the 32-bit timestamps count from a fixed naive epoch
            h.epoch = leak(py::module_::import("datetime").attr("datetime")(1970, 1, 1));
            h.warnings = import_module("warnings");
            h.user_warning = import_attr("builtins", "UserWarning");
            h.pandas = import_module("pandas");
            return h;
        })
        .get_stored();
}

// A parsed date column: the parse as to_datetime gives it, the date-times whose
// fields are read (each value's wall clock) and those whose counts are read
// (each value's instant). For a naive or one-zone column all three are the one
// parsed index.
struct Parsed {
    py::object idx, wall, instant;
    // Dates that pandas 3 reads but nanoseconds cannot count (after 2262, before
    // 1677): the parse keeps pandas' unit, whose fields are read; the counts and
    // the date-times raise pandas' OutOfBoundsDatetime (see count_nanoseconds).
    bool beyond_nanoseconds = false;
};

// The ticks per second of a date-time index's unit; 0 for another unit or an
// object that is no date-time index.
inline int64_t ticks_per_second(py::handle idx) {
    if (!fx::isinstance(idx, handles().pd_DatetimeIndex)) return 0;
    py::object unit = idx.attr("unit");
    for (auto [name, ticks] : {std::pair<const char *, int64_t>{"s", 1}, {"ms", 1000}, {"us", 1000000},
                               {"ns", 1000000000}})
        if (text_is(unit, name)) return ticks;
    return 0;
}

// A UTC offset (a timedelta) in ticks of `per_second`, rounded down to a whole tick.
inline int64_t offset_ticks(const py::object &delta, int64_t per_second) {
    auto whole = [&](const char *name) {  // datetime makes utcoffset a timedelta, of int fields
        long long v = PyLong_AsLongLong(delta.attr(name).ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<int64_t>(v);
    };
    const int64_t micro = whole("microseconds");  // 0 to 999999: the days carry the sign
    const int64_t sub = per_second >= 1000000 ? micro * (per_second / 1000000) : micro / (1000000 / per_second);
    return (whole("days") * 86400 + whole("seconds")) * per_second + sub;
}

// The wall and instant indexes of an index of aware date-times with different
// offsets (NaT among them), or false when `idx` is anything else. The wall
// clock is counted in the unit pandas gives the instants.
inline bool split_offsets(const py::object &idx, Parsed &p) {
    if (Py_TYPE(idx.ptr()) != reinterpret_cast<PyTypeObject *>(handles().pd_Index.ptr())) return false;
    // a plain Index may hold a pandas array (pyarrow's, say) rather than a numpy one
    py::object held = idx.attr("values");
    if (!py::isinstance<py::array>(held)) return false;
    py::array values = py::reinterpret_borrow<py::array>(held);
    if (values.ndim() != 1 || values.dtype().kind() != 'O') return false;
    const Py_ssize_t n = values.shape(0);
    const std::vector<py::object> cells = held_items(values);  // held: utcoffset may run host code
    std::vector<py::object> offsets(static_cast<size_t>(n));  // None at NaT
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object &v = cells[static_cast<size_t>(i)];
        if (is_null(v.ptr())) {
            offsets[static_cast<size_t>(i)] = py::none();
            continue;
        }
        if (!fx::isinstance(v, handles().datetime_type)) return false;
        offsets[static_cast<size_t>(i)] = v.attr("utcoffset")();
        if (offsets[static_cast<size_t>(i)].is_none()) return false;
    }
    py::object instant = handles().to_datetime(idx, py::arg("utc") = true);
    const int64_t per_second = ticks_per_second(instant);
    if (!per_second) return false;
    py::array_t<int64_t> counts(instant.attr("asi8"));
    py::array_t<int64_t> wall(n);
    auto c = counts.unchecked<1>();
    auto w = wall.mutable_unchecked<1>();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object &offset = offsets[static_cast<size_t>(i)];
        w(i) = offset.is_none() ? std::numeric_limits<int64_t>::min() : c(i) + offset_ticks(offset, per_second);
    }
    p.instant = instant;
    p.wall = handles().pd_DatetimeIndex(wall.attr("view")(cat("M8[", instant.attr("unit"), "]")));
    return true;
}

// A pandas column or array of date-times (a Series, a DatetimeArray) parses to
// its own kind, whose fields and counts are read through its index.
inline py::object as_index(const py::object &parsed) {
    const Handles &h = handles();
    if (fx::isinstance(parsed, h.pd_Series) || fx::isinstance(parsed, h.pd_ExtensionArray))
        return h.pd_Index(parsed);
    return parsed;
}

// ---------------------------------------------------------------- date-times beside numbers
// numpy has no common type of date-times and numbers: beside columns of numbers
// a datetime64 array's date-times are held as pandas Timestamps in an object
// array. An object column of Timestamps counts nanoseconds, whatever their own
// unit, so the array's dtype is marked (kTimestampsKey in its
// metadata, which numpy keeps through slicing, np.delete, copies and pickling)
// and such a column parses in the unit its Timestamps keep, as the datetime64
// column did.

inline bool is_object_ndarray(py::handle a) {
    return py::isinstance<py::array>(a) && is_object_array(py::reinterpret_borrow<py::array>(a));
}
inline bool is_datetime_ndarray(py::handle a) {
    return py::isinstance<py::array>(a) && py::reinterpret_borrow<py::array>(a).dtype().kind() == 'M';
}

// Whether `a` is an object array marked as holding a datetime64 array's date-times.
inline bool holds_timestamps(py::handle a) {
    if (!is_object_ndarray(a)) return false;
    py::object metadata = a.attr("dtype").attr("metadata");
    return !metadata.is_none() && contains(metadata, py::str(kTimestampsKey));
}

// `a` as a view marked as holding a datetime64 array's date-times; `a` itself
// when it is no object array.
inline py::object marked(const py::object &a) {
    if (!is_object_ndarray(a)) return a;
    return a.attr("view")(handles().timestamps_dtype);
}

// The ticks per second of a datetime64 array's unit where it is one of
// pandas' four and its counts are in the machine's byte order; 0 otherwise
// (pandas then reads the column, as it reads other units in seconds).
inline int64_t datetime64_ticks(const py::array &a) {
    const py::dtype dtype = a.dtype();
    if (dtype.kind() != 'M' || dtype.itemsize() != 8) return 0;
    if (!fx::truthy(dtype.attr("isnative"))) return 0;
    py::tuple unit = once([] { return py::module_::import("numpy").attr("datetime_data"); })(dtype);
    if (unit.size() != 2 || !compare(unit[1], py::int_(1), Py_EQ)) return 0;
    for (auto [name, ticks] : {std::pair<const char *, int64_t>{"s", 1}, {"ms", 1000}, {"us", 1000000},
                               {"ns", 1000000000}})
        if (text_is(unit[0], name)) return ticks;
    return 0;
}

// pandas' boxing of date-time counts into Timestamps, the function its
// DatetimeIndex.astype(object) calls, without the index around it (at a few
// rows the index costs thirty times the boxing); None where pandas has none.
inline py::handle timestamp_boxing() {
    return once([]() -> py::object {
        try {
            return py::module_::import("pandas._libs.tslibs.vectorized").attr("ints_to_pydatetime");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            return py::none();
        }
    });
}

// pandas' Timestamps of a datetime64 array's dates, in a new one-dimensional
// object array in `a`'s order (pandas' boxing, see timestamp_boxing); null
// where pandas has no boxing or `a` has another unit or byte order.
inline py::object boxed_timestamps(const py::object &a) {
    const int64_t per_second = is_datetime_ndarray(a) ? datetime64_ticks(py::reinterpret_borrow<py::array>(a)) : 0;
    py::handle box = timestamp_boxing();
    if (!per_second || box.is_none()) return py::object();
    // numpy's unit numbers, which pandas counts its resolutions in: seconds 7, then milli-, micro-, nano-
    const int reso = per_second == 1 ? 7 : per_second == 1000 ? 8 : per_second == 1000000 ? 9 : 10;
    return box(a.attr("ravel")().attr("view")(handles().np_int64), py::arg("box") = "timestamp",
               py::arg("reso") = reso);
}

// The Timestamps that stand for the date-times of a datetime64 array `a`
// beside numbers, in a marked object array of its shape.
inline py::object as_timestamps(const py::object &a) {
    if (py::object stamps = boxed_timestamps(a)) return marked(stamps.attr("reshape")(a.attr("shape")));
    py::object stamps = handles().pd_DatetimeIndex(a.attr("ravel")()).attr("astype")("object");
    return marked(stamps.attr("to_numpy")().attr("reshape")(a.attr("shape")));
}

// numpy's column_stack of a two-dimensional datetime64 array's Timestamps
// (as_timestamps) and `values`, one row per row of X (one column, or several),
// marked: a table made here, into which the Timestamps are moved from the
// array pandas boxed them into, which no one else holds (a copy would touch
// each of them twice more). Null where `values` do not stand beside X so, or
// pandas cannot box X.
inline py::object timestamps_beside(const py::array &X, const py::array &values) {
    if (X.ndim() != 2 || values.ndim() < 1 || values.ndim() > 2 || values.shape(0) != X.shape(0)) return py::object();
    py::object boxed = boxed_timestamps(X);
    if (!boxed) return py::object();
    py::array stamps = py::reinterpret_steal<py::array>(boxed.release());  // the one reference
    const Py_ssize_t n = X.shape(0), w = X.shape(1), k = values.ndim() == 2 ? values.shape(1) : 1;
    if (stamps.ndim() != 1 || stamps.shape(0) != n * w || !is_object_array(stamps) || Py_REFCNT(stamps.ptr()) != 1 ||
        !(stamps.flags() & py::array::c_style))
        return py::object();
    // the cells are new: no cell set yet (NULL), numpy's assignment below lets go of none
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{n, w + k});
    PyObject **from = static_cast<PyObject **>(stamps.mutable_data());
    char *to = static_cast<char *>(out.mutable_data());
    const Py_ssize_t rs = out.strides(0), cs = out.strides(1);
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = 0; j < w; ++j) {
            *reinterpret_cast<PyObject **>(to + i * rs + j * cs) = from[i * w + j];
            from[i * w + j] = nullptr;
        }
    py::object slice_all = py::slice(py::none(), py::none(), py::none());
    py::object right = values.ndim() == 2 ? py::object(py::slice(py::int_(w), py::none(), py::none()))
                                          : py::object(py::int_(w));
    if (PyObject_SetItem(out.ptr(), py::make_tuple(slice_all, right).ptr(), values.ptr()) < 0)
        throw py::error_already_set();
    return marked(out);
}

// The date-times of a column of a marked array, when each of its cells is a
// Timestamp of one unit and one zone (or all naive) or missing: an index of
// that unit, in that zone; None otherwise (the column is then read as any other
// object column). A zone is told by its name: pandas 2's zones (pytz) give each
// offset of a zone an object of its own. Zone-aware Timestamps are read by
// their instants (asm8, the UTC count in their unit), which pandas takes some
// forty times faster than the Timestamps themselves.
inline py::object timestamps_index(py::handle x) {
    if (!holds_timestamps(x)) return py::none();
    py::array column = py::reinterpret_borrow<py::array>(x);
    if (column.ndim() != 1) return py::none();
    auto *stamp = reinterpret_cast<PyTypeObject *>(handles().pd_Timestamp.ptr());
    py::object unit = py::none(), zone = py::none(), zone_name = py::none();
    py::list instants;  // zone-aware columns only
    bool first = true;
    for (const py::object &cell : held_items(column)) {  // held: the reads below may run host code
        if (!PyObject_TypeCheck(cell.ptr(), stamp)) {
            if (!is_null(cell.ptr())) return py::none();
            instants.append(py::none());  // numpy's NaT
            continue;
        }
        py::object u = cell.attr("unit"), z = cell.attr("tzinfo");
        if (first) {
            unit = u, zone = z;
            zone_name = z.is_none() ? py::object(py::none()) : py::object(text(z));
            first = false;
        } else if (!compare(unit, u, Py_EQ)) {
            return py::none();
        } else if (!z.is(zone) && (z.is_none() || zone.is_none() || !compare(text(z), zone_name, Py_EQ))) {
            return py::none();
        }
        if (!z.is_none()) instants.append(cell.attr("asm8"));
    }
    if (first) return py::none();
    const Handles &h = handles();
    py::str dtype = cat("datetime64[", unit, "]");
    if (zone.is_none()) return h.pd_DatetimeIndex(x, py::arg("dtype") = dtype);
    py::object counts = py::module_::import("numpy").attr("array")(instants, py::arg("dtype") = dtype);
    return h.pd_DatetimeIndex(counts).attr("tz_localize")("UTC").attr("tz_convert")(zone);
}

// ---------------------------------------------------------------- one unit for the counts

// Whether `x` holds date-times of a datetime64 type: a numpy datetime64 array,
// or a pandas column, index or array of date-times, naive or zone-aware. Its
// parse keeps that type's unit; a parse of anything else counts nanoseconds.
inline bool is_datetime64_typed(py::handle x) {
    if (py::isinstance<py::array>(x)) return py::reinterpret_borrow<py::array>(x).dtype().kind() == 'M';
    const Handles &h = handles();
    if (!fx::isinstance(x, h.pd_Series) && !fx::isinstance(x, h.pd_Index) && !fx::isinstance(x, h.pd_ExtensionArray))
        return false;
    return text_is(py::getattr(x.attr("dtype"), "kind", py::none()), "M");
}

// pandas' error for a date-time that a unit cannot hold.
inline py::handle out_of_bounds_datetime() {
    return once([] { return py::module_::import("pandas.errors").attr("OutOfBoundsDatetime"); });
}

// A parse (an index, array or column of date-times) in nanoseconds; anything
// else as it is. Raises pandas' OutOfBoundsDatetime for a date nanoseconds
// cannot count.
inline py::object nanoseconds(const py::object &dates) {
    const Handles &h = handles();
    if (fx::isinstance(dates, h.pd_Series))
        return is_datetime64_typed(dates) ? dates.attr("dt").attr("as_unit")("ns") : dates;
    if (fx::isinstance(dates, h.pd_DatetimeIndex) ||
        (fx::isinstance(dates, h.pd_ExtensionArray) && is_datetime64_typed(dates)))
        return dates.attr("as_unit")("ns");
    return dates;
}

// The parse of a column that is no datetime64 column, made to count
// nanoseconds whatever unit pandas chose. Where a date has no nanosecond count
// (pandas 3 reads dates after 2262 that pandas 2 refused), the parse keeps
// pandas' unit and is marked: its fields are read, its counts refused.
inline void count_nanoseconds(Parsed &p) {
    try {
        py::object instant = nanoseconds(p.instant);
        py::object wall = p.wall.is(p.instant) ? instant : nanoseconds(p.wall);
        p.idx = p.idx.is(p.instant) ? instant : nanoseconds(p.idx);
        p.instant = std::move(instant);
        p.wall = std::move(wall);
    } catch (py::error_already_set &e) {
        if (!e.matches(out_of_bounds_datetime())) throw;
        p.beyond_nanoseconds = true;
    }
}

// ---------------------------------------------------------------- texts with several UTC offsets
// pandas 2 parses texts with different UTC offsets (local times across a
// change of summer time) to an Index of Timestamps, each in its own offset,
// with a FutureWarning; pandas 3 refuses them ("Mixed timezones detected").
// to_datetime_of keeps pandas 2's answer on both: where the parse fails with a
// ValueError and the column is such texts, it builds that Index from the UTC
// instants pandas parses (with the format it infers for the column) and each
// text's own zone.

// pandas 2's answer to `x`, texts with different UTC offsets (zone-aware
// datetimes may follow the first); null when `x` is not such a column (a text
// or datetime without an offset, another cell, texts that do not parse to UTC
// either).
inline py::object offset_texts(py::handle to_datetime, py::handle x) {
    const Handles &h = handles();
    try {
        py::tuple cells = snapshot(x);  // held: the parses below run host code
        // pandas infers the format from the first text it does not read as
        // missing: that text must carry an offset
        bool first_has_offset = false;
        for (py::handle cell : cells) {
            if (is_null(cell.ptr())) continue;
            if (!PyUnicode_Check(cell.ptr())) return py::object();
            py::object first = h.pd_Timestamp(cell);
            if (is_null(first.ptr())) continue;
            first_has_offset = !first.attr("utcoffset")().is_none();
            break;
        }
        if (!first_has_offset) return py::object();
        py::object instants = as_index(to_datetime(x, py::arg("utc") = true));
        py::tuple stamps = snapshot(instants.attr("astype")("object"));
        if (stamps.size() != cells.size()) return py::object();
        py::list out;
        for (size_t i = 0; i < cells.size(); ++i) {
            py::handle cell = cells[i], stamp = stamps[i];
            if (is_null(stamp.ptr())) {  // a missing cell, or a text pandas reads as missing
                out.append(stamp);
                continue;
            }
            // the zone of a text, or of a datetime (its utcoffset None when naive)
            py::object dated = PyUnicode_Check(cell.ptr()) ? h.pd_Timestamp(cell)
                                                           : py::reinterpret_borrow<py::object>(cell);
            if (!fx::isinstance(dated, h.datetime_type) || dated.attr("utcoffset")().is_none())
                return py::object();
            out.append(stamp.attr("tz_convert")(dated.attr("tzinfo")));
        }
        if (fx::isinstance(x, h.pd_Series))
            return h.pd_Series(out, py::arg("index") = x.attr("index"), py::arg("name") = x.attr("name"),
                               py::arg("dtype") = "object");
        py::object name = fx::isinstance(x, h.pd_Index) ? py::object(x.attr("name")) : py::object(py::none());
        return h.pd_Index(out, py::arg("dtype") = "object", py::arg("name") = name);
    } catch (py::error_already_set &e) {
        if (!is_exception_family(e)) throw;
        return py::object();
    }
}

// to_datetime(x), with pandas 2's answer to texts of different UTC offsets.
inline py::object to_datetime_of(py::handle to_datetime, py::handle x) {
    try {
        return to_datetime(x);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object apart = offset_texts(to_datetime, x);
        if (!apart) throw;
        return apart;
    }
}

// A table handed to a routine written for two-dimensional numpy arrays, read
// by the one rule for column forms: numpy 'U' and 'S' texts as object texts
// (so numbers stacked beside them stay numbers), a frame as its values, each
// column read by the rule first (a nullable or pyarrow column gives what its
// plain dtype gives). Anything else, a plain array among it, as it is.
//
// A frame's date-time columns (naive or zone-aware, of any unit) count in their
// own unit, as each column alone does: where its values are no datetime64
// array of that unit (date-times beside other columns, zone-aware ones, or
// several units, which numpy would count in the finest), they are the Timestamps
// of each column in a marked array (see as_timestamps). An object column of the
// frame holding Timestamps of its own keeps the table unmarked: the mark would
// read them in their unit where an object column counts nanoseconds.
inline py::object frame_table(py::handle df) {
    py::object plain = forms::plain_frame(df);
    py::object values = plain.attr("to_numpy")();
    py::tuple dtypes = snapshot(plain.attr("dtypes"));
    std::vector<bool> dated(dtypes.size());
    bool any = false, one_dtype = true;
    for (size_t j = 0; j < dtypes.size(); ++j) {
        dated[j] = dtypes::is_datetime(dtypes[j], true);
        any |= dated[j];
        one_dtype &= compare(dtypes[j], dtypes[0], Py_EQ);
    }
    if (!any) return values;
    if (is_datetime_ndarray(values)) {
        if (one_dtype) return values;
        values = plain.attr("astype")("object").attr("to_numpy")();  // each column's Timestamps in its unit
    }
    if (!is_object_ndarray(values)) return values;
    py::array table = py::reinterpret_borrow<py::array>(values);
    if (table.ndim() != 2 || table.shape(1) != static_cast<py::ssize_t>(dtypes.size())) return values;
    auto *stamp = reinterpret_cast<PyTypeObject *>(handles().pd_Timestamp.ptr());
    const char *base = static_cast<const char *>(table.data());
    // type checks only: no host code runs while the cells are read
    for (py::ssize_t j = 0; j < table.shape(1); ++j) {
        if (dated[static_cast<size_t>(j)]) continue;
        for (py::ssize_t i = 0; i < table.shape(0); ++i) {
            PyObject *cell = *reinterpret_cast<PyObject *const *>(base + i * table.strides(0) + j * table.strides(1));
            if (cell && PyObject_TypeCheck(cell, stamp)) return values;
        }
    }
    return marked(values);
}

inline py::object table_of(py::handle X) {
    if (forms::is_frame(X)) return frame_table(X);
    if (py::isinstance<py::array>(X)) return forms::plain(X);
    return py::reinterpret_borrow<py::object>(X);
}

inline Parsed parse(py::handle given) {
    // nullable, pyarrow and numpy-text columns as the same values in numpy's or pandas' own dtypes
    py::object x = forms::plain(given);
    Parsed p;
    py::object held = timestamps_index(x);
    p.idx = held.is_none() ? to_datetime_of(handles().to_datetime, x) : held;
    py::object idx = as_index(p.idx);
    if (!split_offsets(idx, p)) p.wall = p.instant = idx;
    if (held.is_none() && !is_datetime64_typed(x)) count_nanoseconds(p);
    return p;
}

// pandas 2 warns when it cannot infer one date format and parses value by
// value, and when texts carry different UTC offsets. A predicate that only
// asks whether a column parses as dates does not pass those warnings on: the
// caller asked a yes-or-no question.
inline constexpr const char *kMixedOffsetsWarning =
    "In a future version of pandas, parsing datetimes with mixed time zones";
template <typename Body> py::object quietly(Body &&body) {
    const Handles &h = handles();
    return with_scope(h.warnings.attr("catch_warnings")(), [&]() -> py::object {
        h.warnings.attr("filterwarnings")("ignore", py::arg("message") = "Could not infer format",
                                          py::arg("category") = h.user_warning);
        h.warnings.attr("filterwarnings")("ignore", py::arg("message") = kMixedOffsetsWarning);
        return body();
    });
}
// pandas 2 parses texts, date objects and Timestamps to nanoseconds and refuses
// a date nanoseconds cannot count (OutOfBoundsDatetime); pandas 3 parses them to
// microseconds or their own unit, which reach the year 1, so that team labels
// ("T1"), month names ("Jan"), ranges ("2-10"), "1st" and "8/29" parse there to
// dates of the year 1. The question whether a column holds dates gets pandas 2's
// answer on every release: a parse of such a column is refused as pandas 2
// refuses it. A datetime64 column keeps its own unit on both and is taken.
inline void require_nanoseconds(py::handle x, const py::object &parsed) {
    if (is_datetime64_typed(x)) return;
    const Handles &h = handles();
    if (fx::isinstance(parsed, h.pd_Timestamp)) {
        parsed.attr("as_unit")("ns");
        return;
    }
    py::object dates = as_index(parsed);
    if (fx::isinstance(dates, h.pd_DatetimeIndex)) {
        dates.attr("as_unit")("ns");
    } else if (fx::isinstance(dates, h.pd_Index)) {
        // texts of several UTC offsets: Timestamps each at its own offset, counted by their instants
        h.to_datetime(dates, py::arg("utc") = true).attr("as_unit")("ns");
    }
}

// pandas.to_datetime(x), read at call time as the predicates always did; a
// parse pandas 2 refuses as beyond nanoseconds raises its OutOfBoundsDatetime.
inline py::object parses_quietly(py::handle x) {
    return quietly([&] {
        py::object parsed = to_datetime_of(handles().pandas.attr("to_datetime"), x);
        require_nanoseconds(x, parsed);
        return parsed;
    });
}

// The numpy date-time array of a date-time index, UTC for a zone-aware one:
// what its `values` gave before pandas 3.1 deprecated dropping the zone there.
inline py::object datetime64_values(const py::object &idx) {
    if (!fx::isinstance(idx, handles().pd_DatetimeIndex)) return idx.attr("values");
    return idx.attr("asi8").attr("view")(cat("M8[", idx.attr("unit"), "]"));
}

// The value of one date part of a parsed column: a field index, the ISO week
// series, a timestamp array or the parsed values themselves.
inline py::object part_of(const Parsed &parsed, Part p) {
    const py::object &fields = parsed.wall, &counts = parsed.instant;
    // counts and date-times of dates nanoseconds cannot count: pandas' error
    if (parsed.beyond_nanoseconds && !row(p).field && p != Part::FloatTimestamp32) nanoseconds(counts);
    switch (p) {
        case Part::Day: return fields.attr("day");
        case Part::Hour: return fields.attr("hour");
        // day_of_week, day_of_year: the names pandas 3 keeps (dayofweek and dayofyear warn there)
        case Part::DayOfWeek: return fields.attr("day_of_week");
        case Part::DayOfYear: return fields.attr("day_of_year");
        case Part::Week: return fields.attr("isocalendar")()[py::str("week")];
        case Part::Month: return fields.attr("month");
        case Part::Year: return fields.attr("year");
        case Part::Second: return fields.attr("second");
        case Part::Minute: return fields.attr("minute");
        case Part::DateToFloatTimestamp: return datetime64_values(counts).attr("astype")(handles().builtins_float);
        case Part::DateToTimestamp: return datetime64_values(counts).attr("astype")(handles().np_int64);
        case Part::Timestamp: return counts.attr("asi8");
        case Part::FloatTimestamp: return counts.attr("asi8").attr("astype")(handles().builtins_float);
        case Part::Datetime: return parsed.idx;
        case Part::FloatTimestamp32: {
            // wall-clock time read as UTC: a zone-aware index drops its zone unconverted
            py::object wall = fields.attr("tz_localize")(py::none());
            PyObject *d = PyNumber_Subtract(wall.ptr(), handles().epoch.ptr());
            if (!d) throw py::error_already_set();
            py::object delta = py::reinterpret_steal<py::object>(d);
            return delta.attr("total_seconds")().attr("astype")(handles().np_float32);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------- fields from counts
// The calendar and clock fields of a count of ticks (`per_second` of them a
// second) since 1970-01-01 00:00:00 (proleptic Gregorian, as pandas reads
// them): what the field accessors of an index of that unit give for a value
// that is not NaT.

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
// The date of a day since 1970-01-01, and its place in its year counted from
// March 1 (0 to 365): the year then ends with February, its leap day last.
inline void civil_from_days(int64_t z, int64_t &y, int64_t &m, int64_t &d, int64_t &from_march) {
    z += 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
    from_march = doy;
}
inline void civil_from_days(int64_t z, int64_t &y, int64_t &m, int64_t &d) {
    int64_t from_march;
    civil_from_days(z, y, m, d, from_march);
}
// without a branch: the loops over many dates would mispredict one in a few
constexpr bool is_leap_year(int64_t y) { return ((y & 3) == 0) & ((y % 100 != 0) | (y % 400 == 0)); }
// The fields of a Civil a caller reads, so that the others are not computed.
enum CivilNeed : unsigned {
    kNeedDate = 1,       // year, month, day
    kNeedDayOfYear = 2,  // with the date
    kNeedDayOfWeek = 4,
    kNeedWeek = 8,       // with the three above
    kNeedClock = 16,     // hour, minute, second
    kNeedAll = 31,
};
inline unsigned civil_need(int64_t Civil::*field) {
    if (field == &Civil::week) return kNeedDate | kNeedDayOfYear | kNeedDayOfWeek | kNeedWeek;
    if (field == &Civil::dayofyear) return kNeedDate | kNeedDayOfYear;
    if (field == &Civil::dayofweek) return kNeedDayOfWeek;
    if (field == &Civil::hour || field == &Civil::minute || field == &Civil::second) return kNeedClock;
    return kNeedDate;
}

namespace detail {
// Whether a year whose January 1 falls on `jan1` (Monday 0) has 53 ISO weeks:
// it begins on a Thursday, or on a Wednesday in a leap year.
inline bool has_week_53(int64_t jan1, bool leap) { return jan1 == 3 || (jan1 == 2 && leap); }

// Days within which date_of_day's 32-bit arithmetic holds: some 32,800 years
// either side of 1970.
inline constexpr int64_t kNearDays = 12000000;
// civil_from_days for a day within kNearDays of 1970-01-01, in unsigned 32-bit
// arithmetic (Neri and Schneider's Euclidean affine functions: the eras are
// shifted to positive days, each division by a constant is a multiplication).
inline void date_of_day(int64_t days, int64_t &y, int64_t &m, int64_t &d, int64_t &from_march) {
    constexpr uint32_t kEras = 82, kShift = 719468 + 146097 * kEras, kYears = 400 * kEras;
    const uint32_t n = static_cast<uint32_t>(days + kShift);
    const uint32_t n1 = 4 * n + 3;
    const uint32_t century = n1 / 146097;
    const uint32_t n2 = n1 % 146097 / 4 * 4 + 3;
    const uint64_t p2 = uint64_t{2939745} * n2;
    const uint32_t year_of_century = static_cast<uint32_t>(p2 >> 32);
    const uint32_t day_of_year = static_cast<uint32_t>(p2) / 2939745 / 4;  // from March 1
    const uint32_t n3 = 2141 * day_of_year + 197913;
    const uint32_t month = n3 >> 16, day = (n3 & 0xFFFF) / 2141;
    const uint32_t january = day_of_year >= 306;  // January or February: the next civil year
    y = static_cast<int64_t>(100 * century + year_of_century + january) - kYears;
    m = january ? month - 12 : month;
    d = day + 1;
    from_march = day_of_year;
}

// `per_second` an int64_t, or a std::integral_constant: a known unit divides by
// constants, which the compiler turns into multiplications (a division by a
// number known at run time alone takes some 25 cycles, and a date takes five).
// A count's day since 1970-01-01 and its ticks since that day's midnight:
// floor division and its remainder without a branch (per_day > 0), nor an
// overflow at the ends of the 64-bit range.
template <class PerSecond>
__attribute__((always_inline)) inline void split_day(int64_t count, PerSecond per_second, int64_t &days,
                                                     int64_t &ticks) {
    const int64_t per_day = 86400 * static_cast<int64_t>(per_second);
    const int64_t remainder = count % per_day;
    days = count / per_day - (remainder < 0);
    ticks = remainder + (remainder < 0) * per_day;
}
// The calendar fields `need` names of a day: one conversion of the day to its
// date; the day of the year and the ISO week follow from it by arithmetic.
// Written into the caller's fields, inlined into its loop: a copy of the
// whole reads in wide words what was just stored field by field, which stalls.
__attribute__((always_inline)) inline void day_into(Civil &c, int64_t days, unsigned need) {
    const bool near = days > -kNearDays && days < kNearDays;
    if (need & kNeedDate) {
        int64_t from_march;
        if (near) date_of_day(days, c.year, c.month, c.day, from_march);
        else civil_from_days(days, c.year, c.month, c.day, from_march);
        // March 1 is day 60 (61 in a leap year); January 1 is day 306 from March
        if (need & kNeedDayOfYear) {
            const int64_t january = from_march >= 306;  // or February: no leap day before it
            c.dayofyear = from_march + 60 - january * 365 + (1 - january) * is_leap_year(c.year);
        }
    }
    if (need & kNeedDayOfWeek) {
        // 1970-01-01 was a Thursday; Monday 0. Near days shifted by whole weeks divide unsigned.
        c.dayofweek = near ? static_cast<int64_t>(static_cast<uint32_t>(days + 3 + 7 * kNearDays) % 7)
                           : days + 3 - 7 * floor_div(days + 3, 7);
    }
    if (need & kNeedWeek) {
        // ISO week: weeks begin on Monday, week 1 holds the year's first Thursday
        c.week = (c.dayofyear - c.dayofweek + 9) / 7;
        const int64_t jan1 = (c.dayofweek - c.dayofyear + 1 + 371) % 7;  // 371 = 53 weeks: the sum stays positive
        if (c.week == 0) {
            const bool leap_before = is_leap_year(c.year - 1);
            c.week = has_week_53((jan1 + 6 - leap_before) % 7, leap_before) ? 53 : 52;  // 365 or 366 days earlier
        } else if (c.week == 53 && !has_week_53(jan1, is_leap_year(c.year))) {
            c.week = 1;
        }
    }
}
// The clock fields of the ticks since midnight (below a day's).
template <class PerSecond>
__attribute__((always_inline)) inline void clock_into(Civil &c, int64_t ticks, PerSecond per_second) {
    const uint32_t sod = static_cast<uint32_t>(ticks / per_second);  // below 86400
    c.hour = sod / 3600;
    c.minute = sod / 60 % 60;
    c.second = sod % 60;
}
// The fields `need` names of a count.
template <class PerSecond>
__attribute__((always_inline)) inline void civil_into(Civil &c, int64_t count, PerSecond per_second, unsigned need) {
    int64_t days, ticks;
    split_day(count, per_second, days, ticks);
    day_into(c, days, need);
    if (need & kNeedClock) clock_into(c, ticks, per_second);
}
template <class PerSecond> inline Civil civil(int64_t count, PerSecond per_second, unsigned need) {
    Civil c{};
    civil_into(c, count, per_second, need);
    return c;
}
}  // namespace detail

template <int64_t PerSecond> using Unit = std::integral_constant<int64_t, PerSecond>;
template <int64_t PerSecond> inline Civil civil_of(int64_t count, Unit<PerSecond> unit, unsigned need = kNeedAll) {
    return detail::civil(count, unit, need);
}
// The fields `need` names of a count in a unit the compiler knows, into `c`
// (the others left as they are): for loops over many counts.
template <int64_t PerSecond>
__attribute__((always_inline)) inline void civil_into(Civil &c, int64_t count, Unit<PerSecond> unit, unsigned need) {
    detail::civil_into(c, count, unit, need);
}
inline Civil civil_of(int64_t count, int64_t per_second, unsigned need = kNeedAll) {
    switch (per_second) {
        case 1: return civil_of(count, Unit<1>{}, need);
        case 1000: return civil_of(count, Unit<1000>{}, need);
        case 1000000: return civil_of(count, Unit<1000000>{}, need);
        case 1000000000: return civil_of(count, Unit<1000000000>{}, need);
        default: return detail::civil(count, per_second, need);
    }
}

// The calendar fields of every day from `first` to `last`, made once for a
// column whose rows fall on few days: a row then reads its day's fields here,
// a third of what computing them costs. Made only where the days are few
// (kMaxDays, a table that stays in the second-level cache) and near 1970.
class DayTable {
  public:
    static constexpr int64_t kMaxDays = 65536;
    // Whether the table was made (see above).
    bool make(int64_t first, int64_t last) {
        if (last < first || last - first >= kMaxDays || first <= -detail::kNearDays || last >= detail::kNearDays)
            return false;
        first_ = first;
        entries_.resize(static_cast<size_t>(last - first + 1));
        Civil c{};
        for (int64_t d = first; d <= last; ++d) {
            detail::day_into(c, d, kNeedDate | kNeedDayOfYear | kNeedDayOfWeek | kNeedWeek);
            entries_[static_cast<size_t>(d - first)] = {
                static_cast<int32_t>(c.year),
                static_cast<uint32_t>(c.month | c.day << 4 | c.dayofyear << 9 | c.dayofweek << 18 | c.week << 21)};
        }
        return true;
    }
    // Whether the table holds a day: the days it was made for, first to last.
    __attribute__((always_inline)) bool holds(int64_t day) const {
        return static_cast<uint64_t>(day - first_) < entries_.size();
    }
    // The calendar fields of a day the table holds.
    __attribute__((always_inline)) void into(Civil &c, int64_t day) const {
        const Entry e = entries_[static_cast<size_t>(day - first_)];
        c.year = e.year;
        c.month = e.packed & 15;
        c.day = e.packed >> 4 & 31;
        c.dayofyear = e.packed >> 9 & 511;
        c.dayofweek = e.packed >> 18 & 7;
        c.week = e.packed >> 21;
    }

  private:
    struct Entry {
        int32_t year;     // near 1970: within 32-bit
        uint32_t packed;  // month 4 bits, day 5, day of year 9, day of week 3, week 6
    };
    int64_t first_ = 0;
    std::vector<Entry> entries_;
};
using detail::clock_into;
using detail::split_day;

}  // namespace dates
}  // namespace fx
