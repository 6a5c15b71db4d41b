// fenrix_libs.utils.moskin -- string compression
#include "moskin.hpp"

void register_compress(py::module_ &m) {}
