// fenrix_libs.utils.moskin -- module frame, constants and error reporting
#include "moskin.hpp"

void register_frame(py::module_ &m) {}
