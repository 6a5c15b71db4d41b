// fenrix_libs.utils.trennik -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>
#include <fx/forms.hpp>
#include <fx/unpack.hpp>

namespace py = pybind11;

void register_holdout(py::module_ &m);      // make_holdout_split
void register_target_rows(py::module_ &m);  // row indicators and splits by target value

namespace trennik {

// Outside callables and types, fetched once in module.cpp before the topic
// files register (leaked, see fx::leak).
struct Handles {
    py::handle np_isin, np_where, np_zeros, np_invert, np_int64, np_ndarray, pd_DataFrame,
        pd_Series, int_type, numbers_real;
};
inline Handles &handles() { static Handles h; return h; }

// A target or a table as the routines compare and count it (fx/forms.hpp): a
// frame's nullable and pyarrow columns as numpy columns, numpy texts as object
// texts, None, pd.NA and NaT as NaN (numbers with such a gap as float64). Rows
// are still cut from what the caller passed: only the values are read.
inline py::object read_values(py::handle y) {
    if (fx::forms::is_frame(y)) return fx::forms::read_gaps(fx::forms::plain_frame(y).attr("to_numpy")());
    return fx::forms::plain_gaps(y);
}

}  // namespace trennik
