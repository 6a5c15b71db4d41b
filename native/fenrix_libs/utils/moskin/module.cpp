// fenrix_libs.utils.moskin -- array utilities, column type inference and column statistics
#include "moskin.hpp"

namespace {

// Fills the shared Handles that every topic file reads through moskin::handles(). The callables
// come from numpy, pandas, time, builtins, numbers and datetime.
void fill_handles() {
    moskin::Handles &h = moskin::handles();
    py::module_ np = py::module_::import("numpy");
    py::module_ pd = py::module_::import("pandas");
    h.numpy = fx::leak(np);
    h.time_module = fx::import_module("time");
    h.ndarray = fx::leak(np.attr("ndarray"));
    h.np_asarray = fx::leak(np.attr("asarray"));
    h.np_asanyarray = fx::leak(np.attr("asanyarray"));
    h.np_array = fx::leak(np.attr("array"));
    h.np_any = fx::leak(np.attr("any"));
    h.np_unique = fx::leak(np.attr("unique"));
    h.np_argsort = fx::leak(np.attr("argsort"));
    h.np_concatenate = fx::leak(np.attr("concatenate"));
    h.np_where = fx::leak(np.attr("where"));
    h.np_isin = fx::leak(np.attr("isin"));
    h.np_empty = fx::leak(np.attr("empty"));
    h.np_zeros = fx::leak(np.attr("zeros"));
    h.np_logical_and = fx::leak(np.attr("logical_and"));
    h.np_logical_or = fx::leak(np.attr("logical_or"));
    h.np_vectorize = fx::leak(np.attr("vectorize"));
    h.np_nan = fx::leak(np.attr("nan"));
    h.np_str = fx::leak(np.attr("str_"));
    h.np_integer = fx::leak(np.attr("integer"));
    h.np_bool = fx::leak(np.attr("bool_"));
    // The object dtype is built once here, so it is not constructed again at each call.
    h.object_dtype = fx::leak(np.attr("dtype")("O"));
    h.pd_isnull = fx::leak(pd.attr("isnull"));
    h.pd_isna = fx::leak(pd.attr("isna"));
    h.pd_NA = fx::leak(pd.attr("NA"));
    h.pd_timestamp = fx::leak(pd.attr("Timestamp"));
    h.time_time = fx::import_attr("time", "time");
    h.bool_type = fx::import_attr("builtins", "bool");
    h.float_type = fx::import_attr("builtins", "float");
    h.numbers_integral = fx::import_attr("numbers", "Integral");
    h.datetime_date = fx::import_attr("datetime", "date");
    // 2**64 does not fit in a C 64-bit integer, so it is kept as a host int built by shifting.
    h.two_to_64 = fx::leak(py::int_(1) << py::int_(64));
}

}  // namespace

// Runs fx::init_module first, then fills the handles, then lets each topic file register its
// functions. Finally it sets the attribute order and names the attributes through which calls may
// be replaced.
FX_MODULE(moskin, m) {
    fx::init_module(m);
    // The handles are filled before any topic file registers, since the header says the topic
    // files use them from that point on.
    fill_handles();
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
