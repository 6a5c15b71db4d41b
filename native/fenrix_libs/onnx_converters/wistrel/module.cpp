// fenrix_libs.onnx_converters.wistrel -- kernels of the custom ONNX operators
//
// Importing the module declares the operator types to onnxruntime-extensions
// (its default custom domain, which converters write as "ai.onnx.contrib", v1).
// The module's own file is also an onnxruntime custom-operator library
// (library.cpp) that calls the same kernels: register library_path() with a
// session, and a failing kernel fails that run instead of ending the process.
//
// The package's converters write ReplaceFloatValues, PermuteNumericArrays,
// ApplyDateAggregations, CustomMarginCreation_32/_64 and CleanText nodes;
// RemoveWhitespaces, CompressToHash, FloatStr2Float and
// CustomNGorGroupByMapping_float64/_float32 only converters outside the package
// write, and their declarations here fix those nodes' signatures.
#include "wistrel.hpp"

namespace {

constexpr const char *kLibraryPathDoc = R"(
    The file to give onnxruntime's SessionOptions.register_custom_ops_library: this
    module's own, so that the runtime finds the module already loaded and its
    kernels. A session registers either this library or onnxruntime-extensions'
    (both add the domain "ai.onnx.contrib"); this one needs onnxruntime 1.17 or newer.
    Through this library a kernel that raises fails that run and the process goes
    on; through onnxruntime-extensions' it ends the process.
    )";

py::object library_path() { return fx::module_attr("__file__"); }

}  // namespace

FX_MODULE(wistrel, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ ortx = py::module_::import("onnxruntime_extensions");
    m.attr("PyCustomOpDef") = ortx.attr("PyCustomOpDef");
    m.attr("onnx_op") = ortx.attr("onnx_op");
    m.attr("apply_date_aggregations") =
        py::module_::import("fenrix_libs.transformers.date_time.carvash").attr("apply_date_aggregations");
    py::module_ moskin = py::module_::import("fenrix_libs.utils.moskin");
    for (const char *name : {"compress_str_column", "numpy_floatstr2float", "quessel", "numpy_replace_values"})
        m.attr(name) = moskin.attr(name);
    m.attr("TextTransformer") = py::module_::import("fenrix_libs.transformers.brellik").attr("TextTransformer");
    wistrel::Handles &h = wistrel::handles();
    h.own_cleaning = fx::leak(m.attr("TextTransformer").attr("replace_special_chars"));
    h.np_asarray = fx::import_attr("numpy", "asarray");
    h.np_ndarray = fx::import_attr("numpy", "ndarray");
    h.np_generic = fx::import_attr("numpy", "generic");
    h.datetime_type = fx::import_attr("datetime", "datetime");
    h.np_datetime64 = fx::import_attr("numpy", "datetime64");

    // covered by tests/onnx_converters/test_wistrel.py and tests/onnx_converters/test_library.py
    wistrel::register_kernels(m);
    fx::def_function(m, "library_path", &library_path, kLibraryPathDoc);
    wistrel::library_ready();
}
