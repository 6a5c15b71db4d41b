// fenrix_libs.utils.moskin -- number-string tests and numeric conversions
#include "moskin.hpp"

void register_numbers(py::module_ &m) {}
