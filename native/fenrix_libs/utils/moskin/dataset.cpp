// fenrix_libs.utils.moskin -- data-set holder
#include "moskin.hpp"

#include <fx/dataset.hpp>

void register_dataset(py::module_ &m) {
    // covered by tests/utils/moskin/test_dataset.py
    fx::def_dataset_class(m);
}
