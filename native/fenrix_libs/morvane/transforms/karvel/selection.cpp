// fenrix_libs.morvane.transforms.karvel -- feature selection: MakeDFReady, QV1, QV2, FS3
#include "karvel.hpp"

// The selection classes come with the feature-selection work; their place in the
// module's definition order is already listed in module.cpp.
void register_selection(py::module_ &m) {}
