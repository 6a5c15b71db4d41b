// fenrix_libs.utils.moskin -- distinct values and float-to-text conversion
#include "moskin.hpp"

void register_unique(py::module_ &m) {}
