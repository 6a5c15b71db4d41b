// fenrix_libs.utils.moskin -- column statistics and predicates
#include "moskin.hpp"

void register_column_stats(py::module_ &m) {}
