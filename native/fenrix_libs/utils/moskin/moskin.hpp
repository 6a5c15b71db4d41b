// fenrix_libs.utils.moskin -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>

namespace py = pybind11;

// array utilities
void register_frame(py::module_ &m);       // imports, constants, setValueOrDefault, QVX_raise_exception
void register_selection(py::module_ &m);   // column selection, permutation, reshaping
void register_membership(py::module_ &m);  // membership masks, value replacement
void register_unique(py::module_ &m);      // distinct values, float-to-text
void register_missing(py::module_ &m);     // missing-value indicators, constant columns
void register_numbers(py::module_ &m);     // number-string tests, numeric conversions
void register_compress(py::module_ &m);    // string compression, transform_row
void register_dataset(py::module_ &m);     // DatasetS
// column type inference and column statistics
void register_type_inference(py::module_ &m);  // numpy_whatis, numpy_get_categories, monotonic tests
void register_column_stats(py::module_ &m);    // FCplus, numpy_is_column_datetime
