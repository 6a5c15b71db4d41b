// fenrix_libs.transformers.brellik -- the column and table forms callers hand in
//
// The module's routines work on numpy arrays: texts in object arrays, NaN for a
// missing value. A caller's column or table may also be a pandas Series, array
// or frame of any dtype, numpy 'U' or 'S' texts, or hold None, pd.NA or NaT;
// each is read here by fx::forms' rule, so it gives the answer of the same
// values in the plain form. A frame's memory is never written: what a routine
// writes into (the cleaning, custom_unique's sort) is then an array of its own.
#include "brellik.hpp"

#include <fx/forms.hpp>

#include <string>

namespace brellik {

bool is_frame(py::handle X) { return fx::forms::is_frame(X); }

py::object column_values(py::object x) {
    if (!fx::forms::is_pandas_column(x)) return x;
    return fx::forms::plain_numpy(x);
}

py::object column_of(py::object x, const char *call) {
    if (fx::forms::is_frame(x))
        fx::raise(PyExc_TypeError, std::string(call) +
                                       " takes one column, a one-dimensional array; a pandas DataFrame was given: "
                                       "pass one of its columns, for instance df[name].to_numpy()");
    if (!fx::forms::is_pandas_column(x)) return x;
    // numpy.array copies: an object column's values may be the frame's own memory
    return handles().np_array(fx::forms::plain_numpy(x));
}

py::object rows_of(py::handle column, py::handle positions) {
    // a Series indexes by label; its rows by position are iloc's
    if (fx::isinstance(column, fx::forms::handles().pd_Series)) return fx::item(column.attr("iloc"), positions);
    return fx::item(column, positions);
}

py::object texts_as_objects(py::object x) {
    if (!py::isinstance<py::array>(x)) return x;
    return fx::forms::plain_array(x);
}

py::object table_of(py::object X) {
    if (fx::forms::is_frame(X))
        return fx::forms::plain_frame(X).attr("to_numpy")(py::arg("copy") = true);
    return texts_as_objects(X);
}

py::object missing_as_nan(py::object column) { return fx::forms::nan_for_missing(column); }

}  // namespace brellik
