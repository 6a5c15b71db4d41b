// fenrix_libs.morvane.transforms.karvel -- the proxy and no-op transforms: Tproxy, TNoOp
#include "karvel.hpp"

// The two classes come with the catalogue work; their place in the module's
// definition order is already listed in module.cpp.
void register_proxies(py::module_ &m) {}
