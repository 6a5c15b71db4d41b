// fenrix_libs.utils.moskin -- array utilities, column type inference and column statistics
#include "moskin.hpp"

PYBIND11_MODULE(moskin, m) {
    register_globals(m);
    register_columns(m);
    register_membership(m);
    register_unique(m);
    register_missing(m);
    register_numbers(m);
    register_compress(m);
    register_dataset(m);
    register_type_inference(m);
    register_fcplus(m);
    // the module's definition order
    fx::order_attributes(m, {
        "numpy_select_columns", "numpy_flatten_column", "numpy_replace_values", "quessel",
        "numpy_floatstr2float", "setValueOrDefault", "numpy_stavro", "compress_string",
        "compress_str_column", "convert_float32", "numpy_whatis", "numpy_get_categories",
        "numpy_remove_second_dim", "isint", "numpy_is_column_monotonic_increasing",
        "numpy_is_column_monotonic_decreasing", "numpy_isintstr", "numpy_compute_missing_indicator",
        "numpy_isin", "indicator_mask", "get_unique_values", "isfloat", "numpy_column_float2str",
        "QVX_raise_exception", "FCplus", "numpy_is_column_datetime", "DatasetS",
        "get_constant_column_indices_missingvalues", "transform_row",
    });
    // calls that go through these module attributes: a replacement is called
    fx::declare_rebindable(m, {"isint", "isfloat", "get_unique_values", "compress_string",
                               "numpy_compute_missing_indicator", "numpy_whatis"});
}
