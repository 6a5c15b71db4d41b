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
// `logged`. A column numpy cannot order for a None, pd.NA or NaT among its values
// is ordered again with NaN in their place; one that orders as it is keeps its
// cells (NaT among date-times).
inline py::object ordered_unique(py::handle unique, const py::object &dfc, bool logged) {
    try {
        return unique(dfc);
    } catch (py::error_already_set &e) {
        if (!is_exception_family(e)) throw;
        py::object read = forms::nan_for_missing_in(dfc);
        if (read.is(dfc) && !logged) throw;
        // the handler logs the failure of the last attempt, the one raised
        return logged ? unique_logged(unique, read) : unique(read);
    }
}

}  // namespace fx
