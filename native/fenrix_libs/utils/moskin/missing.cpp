// fenrix_libs.utils.moskin -- missing-value indicators
#include "moskin.hpp"

void register_missing(py::module_ &m) {}
