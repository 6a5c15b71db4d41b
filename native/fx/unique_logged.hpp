// fx/unique_logged.hpp -- the distinct values of a column, with the column logged on failure
#pragma once
#include "runtime.hpp"
#include "forms.hpp"

namespace FX_HIDDEN fx {

// unique(dfc), `unique` being numpy's. An error of the Exception family is
// logged with the column (the error record, then at debug level the column's
// type, the column and dfc.isnull().any()) and raised again unchanged, also
// when a diagnostic cannot be built: a plain array has no isnull().
inline py::object unique_logged(py::handle unique, const py::object &dfc) {
    try {
        return unique(dfc);
    } catch (py::error_already_set &e) {
        if (!is_exception_family(e)) throw;
        log_exception(level::ERROR, "exception ", e.value());
        log_obj(level::DEBUG, py::type::handle_of(dfc));
        log_obj(level::DEBUG, dfc);
        try {
            py::object lg = logger();
            if (log_enabled(lg, level::DEBUG)) lg.attr("debug")(dfc.attr("isnull")().attr("any")());
        } catch (py::error_already_set &inner) {
            if (!is_exception_family(inner)) throw;
        }
        throw;
    }
}


// unique(dfc) of a column read by forms::plain_column, through unique_logged when
// `logged`, with its None, pd.NA and NaT read as NaN first (forms::nan_for_missing_in),
// so the four count alike. numpy sorts NaT beside date-times without an error but
// without an order (NaT compares false with everything): the count it gives then
// depends on the rows' order, the same date counting several times. Read as NaN, such
// a column raises numpy's TypeError, as its plain form does.
inline py::object ordered_unique(py::handle unique, const py::object &dfc, bool logged) {
    py::object read = forms::nan_for_missing_in(dfc);
    return logged ? unique_logged(unique, read) : unique(read);
}

}  // namespace fx
