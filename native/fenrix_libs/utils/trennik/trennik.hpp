// fenrix_libs.utils.trennik -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>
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

}  // namespace trennik
