// fenrix_libs.onnx_converters.wistrel -- declarations shared by the module's files
#pragma once
#include <fx/fx.hpp>
#include <fx/custom_ops.hpp>

namespace py = pybind11;

namespace wistrel {

constexpr const char *kModule = "fenrix_libs.onnx_converters.wistrel";

// Handles filled once in module.cpp (leaked, see fx::leak): a compute may run on
// any thread, where a first-use import could wait on the host lock.
struct Handles {
    py::handle own_cleaning;  // brellik's TextTransformer.replace_special_chars
    py::handle np_asarray, np_ndarray, np_generic;
    py::handle datetime_type, np_datetime64;  // the date-time cells of the date kernel's result
};
inline Handles &handles() {
    static Handles h;
    return h;
}

// A kernel called with the node's inputs as host arrays, in declaration order,
// and the attributes the node carries as keywords.
using KernelCall = py::object (*)(py::object *inputs, const py::kwargs &attributes);
struct Kernel {
    const fx::ops::OpDecl *decl;
    KernelCall call;
};

// One per operator, in the order of fx::ops::All (kernels.cpp).
const Kernel *kernels();

// kernels.cpp: each kernel declared to onnxruntime-extensions and bound under its module name
void register_kernels(py::module_ &m);
// library.cpp: from now on the library may register with a session
void library_ready();

}  // namespace wistrel
