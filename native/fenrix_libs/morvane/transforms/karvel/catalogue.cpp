// fenrix_libs.morvane.transforms.karvel -- the transform catalogue: TransformBase
#include "karvel.hpp"

namespace {

// Pair functions whose result does not depend on the order of their arguments.
py::list get_commutative_transform_names() {
    py::list names;
    for (const char *n : {"product", "min", "max", "sum"}) names.append(n);
    return names;
}

}  // namespace

void register_catalogue(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_ux2.py
    // The class's static methods, in order: ValidatedTransformNames,
    // GetAllTransformNames, GetAllUnaryTransformNames, GetAllBinaryTransformNames,
    // GetCommutativeTransformNames, GetTransformObj.
    fx::ClassBuilder(m, "TransformBase")
        .def_static("GetCommutativeTransformNames", &get_commutative_transform_names)
        .finish();
}
