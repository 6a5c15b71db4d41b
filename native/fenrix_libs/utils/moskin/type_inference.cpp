// fenrix_libs.utils.moskin -- column type inference
#include "moskin.hpp"

void register_type_inference(py::module_ &m) {}
