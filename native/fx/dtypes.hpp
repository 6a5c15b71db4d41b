// fx/dtypes.hpp -- what a column's dtype holds, read from the dtype object
//
// The texts of dtypes differ between pandas releases for the same data:
// pandas 3 parses dates to "datetime64[us]" where pandas 2 gave
// "datetime64[ns]", and holds texts as "str" where pandas 2 held "object". A
// question about what a column holds (date-times, texts) is answered from the
// dtype's class and numpy kind, never from its text, so any unit and any
// string dtype answer alike on every release.
#pragma once
#include "runtime.hpp"
#include "host.hpp"

#include <pybind11/numpy.h>

namespace FX_HIDDEN fx {
namespace dtypes {

enum class Holds {
    Other,
    Text,            // numpy's object and fixed-width text ('U') dtypes; pandas' StringDtype of any storage
    NaiveDatetime,   // numpy's datetime64 of any unit
    ZonedDatetime,   // pandas' DatetimeTZDtype of any unit
    Timedelta,       // numpy's timedelta64 of any unit
};

// What a dtype object holds. An object column counts as text: it is where
// pandas 2 and numpy keep texts, whatever else it may hold.
inline Holds holds(py::handle dtype) {
    if (py::isinstance<py::dtype>(dtype)) {
        switch (py::reinterpret_borrow<py::dtype>(dtype).kind()) {
            case 'O':
            case 'U': return Holds::Text;
            case 'M': return Holds::NaiveDatetime;
            case 'm': return Holds::Timedelta;
            default: return Holds::Other;
        }
    }
    py::handle string_dtype = once([] { return py::module_::import("pandas").attr("StringDtype"); });
    py::handle zoned_dtype = once([] { return py::module_::import("pandas").attr("DatetimeTZDtype"); });
    if (fx::isinstance(dtype, string_dtype)) return Holds::Text;
    if (fx::isinstance(dtype, zoned_dtype)) return Holds::ZonedDatetime;
    return Holds::Other;
}

inline bool is_text(py::handle dtype) { return holds(dtype) == Holds::Text; }
// A date-time of any unit; zone-aware ones too when `zoned` is true.
inline bool is_datetime(py::handle dtype, bool zoned) {
    const Holds k = holds(dtype);
    return k == Holds::NaiveDatetime || (zoned && k == Holds::ZonedDatetime);
}
inline bool is_timedelta(py::handle dtype) { return holds(dtype) == Holds::Timedelta; }

}  // namespace dtypes
}  // namespace fx
