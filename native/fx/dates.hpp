// fx/dates.hpp -- date parts of a parsed date column
//
// One date column is parsed with pandas' to_datetime (its defaults: inferred
// format, naive or zone-aware, None/NaN/empty text as NaT) and each date part
// is then read from the parsed index. The date-part transformers parse per
// call; the date aggregation parses each column once and reads every
// requested part from that one index, so both give the same values.
#pragma once
#include "runtime.hpp"

namespace FX_HIDDEN fx {
namespace dates {

enum class Part {
    Day, Hour, DayOfWeek, DayOfYear, Week, Month, Year, Second, Minute,
    DateToFloatTimestamp, DateToTimestamp, Timestamp, FloatTimestamp, Datetime, FloatTimestamp32
};

struct Handles {
    py::handle to_datetime, np_float64, np_int64, np_float32, epoch, builtins_float;
};
inline Handles &h() {
    static Handles g;  // one per extension module, filled under the GIL
    if (!g.to_datetime) {
        g.to_datetime = import_attr("pandas", "to_datetime");
        g.np_float64 = import_attr("numpy", "float64");
        g.np_int64 = import_attr("numpy", "int64");
        g.np_float32 = import_attr("numpy", "float32");
        g.builtins_float = import_attr("builtins", "float");
        // the 32-bit timestamps count from a fixed naive epoch
        g.epoch = leak(py::module_::import("datetime").attr("datetime")(1970, 1, 1));
    }
    return g;
}

inline py::object parse(py::handle x) { return h().to_datetime(x); }

// The value of one date part, read from a parsed date-time index: a field index,
// the ISO week series, a timestamp array or the index itself.
inline py::object part_of(py::handle idx, Part p) {
    switch (p) {
        case Part::Day: return idx.attr("day");
        case Part::Hour: return idx.attr("hour");
        case Part::DayOfWeek: return idx.attr("dayofweek");
        case Part::DayOfYear: return idx.attr("dayofyear");
        case Part::Week: return idx.attr("isocalendar")()[py::str("week")];
        case Part::Month: return idx.attr("month");
        case Part::Year: return idx.attr("year");
        case Part::Second: return idx.attr("second");
        case Part::Minute: return idx.attr("minute");
        case Part::DateToFloatTimestamp: return idx.attr("values").attr("astype")(h().builtins_float);
        case Part::DateToTimestamp: return idx.attr("values").attr("astype")(h().np_int64);
        case Part::Timestamp: return idx.attr("asi8");
        case Part::FloatTimestamp: return idx.attr("asi8").attr("astype")(h().builtins_float);
        case Part::Datetime: return py::reinterpret_borrow<py::object>(idx);
        case Part::FloatTimestamp32: {
            // wall-clock time read as UTC: a zone-aware index drops its zone unconverted
            py::object wall = idx.attr("tz_localize")(py::none());
            PyObject *d = PyNumber_Subtract(wall.ptr(), h().epoch.ptr());
            if (!d) throw py::error_already_set();
            py::object delta = py::reinterpret_steal<py::object>(d);
            return delta.attr("total_seconds")().attr("astype")(h().np_float32);
        }
    }
    return py::none();
}

}  // namespace dates
}  // namespace fx
