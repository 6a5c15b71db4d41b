// fenrix_libs.utils.moskin -- membership masks and value replacement
#include "moskin.hpp"

void register_membership(py::module_ &m) {}
