// fenrix_libs.utils.moskin -- column selection, permutation and reshaping
#include "moskin.hpp"

void register_selection(py::module_ &m) {}
