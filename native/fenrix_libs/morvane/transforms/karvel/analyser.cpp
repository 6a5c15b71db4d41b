// fenrix_libs.morvane.transforms.karvel -- the non-significant feature analyser: VEXO
#include "karvel.hpp"

// The analyser comes with the feature-selection work; its place in the module's
// definition order is already listed in module.cpp.
void register_analyser(py::module_ &m) {}
