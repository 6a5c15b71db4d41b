// fenrix_libs.morvane.transforms.karvel -- data-set holder
#include "karvel.hpp"

#include <fx/dataset.hpp>

void register_dataset(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_dataset.py
    fx::def_dataset_class(m);
}
