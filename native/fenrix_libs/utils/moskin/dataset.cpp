// fenrix_libs.utils.moskin -- data-set holder
#include "moskin.hpp"

void register_dataset(py::module_ &m) {}
