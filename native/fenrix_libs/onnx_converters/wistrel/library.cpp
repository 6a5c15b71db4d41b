// fenrix_libs.onnx_converters.wistrel -- the module's file as an onnxruntime custom-operator library
//
// onnxruntime dlopens the file given to register_custom_ops_library and calls
// RegisterCustomOps; given the imported module's own file it finds this module
// loaded, with its kernels. Each operator of fx::ops gets an operator struct of
// version 16 whose status-returning compute calls the same kernel as the
// onnxruntime-extensions declaration: a kernel's exception, or a result that
// cannot become the declared output, fails the run with the exception's type
// and message, and the process and the session go on.
//
// The runtime may call a compute on its own threads, several at once on one
// kernel: a kernel's state is read only, texts are copied out of the runtime's
// buffers before the host lock is taken and numbers into host arrays under it,
// all before the compute returns; the lock is held only while host objects are
// in hand (the result is written out of them). No exception leaves a callback.
#include "wistrel.hpp"
#include "ort_api.hpp"

#include <pybind11/numpy.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace ops = fx::ops;

std::atomic<const ort::Api *> g_api{nullptr};
std::atomic<bool> g_module_ready{false};

const ort::Api &api() { return *g_api.load(std::memory_order_acquire); }

ort::Status fail(const std::string &message) { return api().CreateStatus(ort::kFail, message.c_str()); }

// A failure found by the bridge itself, its message as the run reports it.
struct BridgeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A status of the runtime as a C++ exception (released here).
void check(ort::Status s) {
    if (!s) return;
    std::string message = api().GetErrorMessage(s);
    api().ReleaseStatus(s);
    throw BridgeError(message);
}

// True when the call succeeded; an error status is released.
bool succeeded(ort::Status s) {
    if (!s) return true;
    api().ReleaseStatus(s);
    return false;
}

const char *elem_name(int elem) {
    switch (static_cast<ops::Elem>(elem)) {
        case ops::Elem::Float: return "float";
        case ops::Elem::Int64: return "int64";
        case ops::Elem::String: return "string";
        case ops::Elem::Double: return "double";
    }
    return "another type";
}

std::size_t elem_size(ops::Elem e) {
    switch (e) {
        case ops::Elem::Float: return 4;
        case ops::Elem::Int64: case ops::Elem::Double: return 8;
        case ops::Elem::String: break;
    }
    return 0;
}

// ---------------------------------------------------------------- operator structs

struct OpEntry {
    ort::CustomOp base;  // first: the runtime hands this address back
    const wistrel::Kernel *kernel;
};
static_assert(offsetof(OpEntry, base) == 0, "the runtime's pointer is the entry's");

const ops::OpDecl &decl_of(const ort::CustomOp *op) {
    return *reinterpret_cast<const OpEntry *>(op)->kernel->decl;
}

// An attribute the node carries, read when the kernel is made.
struct AttrValue {
    bool present = false;
    double number = 0;
    int64_t integer = 0;
    std::string text;
};

struct KernelState {
    const wistrel::Kernel *kernel;
    AttrValue attrs[2];
};

// Reads attribute `d` of the node; an attribute of another type than declared
// fails the session's creation, an absent one is left to the kernel's default.
ort::Status read_attribute(const ort::Api &a, const OrtKernelInfo *info, const ops::OpDecl &op,
                           const ops::AttrDecl &d, AttrValue &v) {
    float f;
    int64_t i;
    std::size_t size = 0;
    const bool is_float = succeeded(a.KernelInfoGetAttribute_float(info, d.name, &f));
    const bool is_int = !is_float && succeeded(a.KernelInfoGetAttribute_int64(info, d.name, &i));
    const bool is_text = !is_float && !is_int && succeeded(a.KernelInfoGetAttribute_string(info, d.name, nullptr, &size));
    const bool wanted = d.type == ops::AttrType::Float ? is_float : d.type == ops::AttrType::Int64 ? is_int : is_text;
    if (!wanted) {
        if (!is_float && !is_int && !is_text) return nullptr;  // absent
        const char *kind = d.type == ops::AttrType::Float ? "a float" : d.type == ops::AttrType::Int64 ? "an integer"
                                                                                                      : "a string";
        return a.CreateStatus(ort::kFail, (std::string("attribute '") + d.name + "' of " + op.type + " must be " +
                                           kind)
                                              .c_str());
    }
    v.present = true;
    if (is_float) v.number = f;
    if (is_int) v.integer = i;
    if (is_text) {
        std::vector<char> buf(size ? size : 1);
        if (ort::Status s = a.KernelInfoGetAttribute_string(info, d.name, buf.data(), &size)) return s;
        v.text.assign(buf.data(), size ? size - 1 : 0);  // the size counts the closing NUL
    }
    return nullptr;
}

ort::Status create_kernel(const ort::CustomOp *op, const ort::Api *a, const OrtKernelInfo *info,
                          void **out) noexcept {
    try {
        auto state = std::make_unique<KernelState>();
        state->kernel = reinterpret_cast<const OpEntry *>(op)->kernel;
        const ops::OpDecl &d = *state->kernel->decl;
        for (std::size_t k = 0; k < d.n_attrs; ++k)
            if (ort::Status s = read_attribute(*a, info, d, d.attrs[k], state->attrs[k])) return s;
        *out = state.release();
        return nullptr;
    } catch (const std::exception &e) {
        return a->CreateStatus(ort::kFail, e.what());
    } catch (...) {
        return a->CreateStatus(ort::kFail, "the kernel could not be made");
    }
}

void destroy_kernel(void *state) noexcept { delete static_cast<KernelState *>(state); }

// ---------------------------------------------------------------- inputs

// One input as read out of the runtime before any host call.
struct Input {
    ops::Elem elem;
    std::vector<py::ssize_t> dims;
    std::size_t count = 0;
    const void *data = nullptr;  // numbers: the runtime's buffer, copied into the host array
    std::string bytes;           // strings: their bytes back to back (copied here)
    std::vector<std::size_t> offsets;
};

struct ShapeInfo {
    OrtTensorTypeAndShapeInfo *info = nullptr;
    ~ShapeInfo() {
        if (info) api().ReleaseTensorTypeAndShapeInfo(info);
    }
};

void read_input(OrtKernelContext *ctx, std::size_t index, const ops::Port &port, Input &in) {
    const ort::Api &a = api();
    const OrtValue *value = nullptr;
    check(a.KernelContext_GetInput(ctx, index, &value));
    if (!value) throw BridgeError(std::string("input ") + port.name + " is missing");
    ShapeInfo shape;
    check(a.GetTensorTypeAndShape(value, &shape.info));
    int elem = 0;
    std::size_t rank = 0;
    check(a.GetTensorElementType(shape.info, &elem));
    if (elem != static_cast<int>(port.elem))
        throw BridgeError(std::string("input ") + port.name + " is a " + elem_name(elem) + " tensor, declared " +
                          elem_name(static_cast<int>(port.elem)));
    check(a.GetDimensionsCount(shape.info, &rank));
    std::vector<int64_t> dims(rank);
    check(a.GetDimensions(shape.info, dims.data(), rank));
    check(a.GetTensorShapeElementCount(shape.info, &in.count));
    in.elem = port.elem;
    in.dims.assign(dims.begin(), dims.end());
    if (port.elem != ops::Elem::String) {
        void *data = nullptr;
        check(a.GetTensorMutableData(const_cast<OrtValue *>(value), &data));
        in.data = data;
        return;
    }
    std::size_t length = 0;
    check(a.GetStringTensorDataLength(value, &length));
    in.bytes.resize(length);
    in.offsets.resize(in.count + 1);
    check(a.GetStringTensorContent(value, &in.bytes[0], length, in.offsets.data(), in.count));
    in.offsets[in.count] = length;
}

py::dtype numpy_type(ops::Elem e) {
    switch (e) {
        case ops::Elem::Float: return py::dtype::of<float>();
        case ops::Elem::Int64: return py::dtype::of<int64_t>();
        case ops::Elem::Double: return py::dtype::of<double>();
        case ops::Elem::String: break;
    }
    return py::dtype("O");
}

std::string take_host_error();

// The input as a new host array of its own (strings as str, decoded as UTF-8).
py::array host_array(const Input &in, const ops::Port &port) {
    py::array out(numpy_type(in.elem), in.dims);
    if (in.elem != ops::Elem::String) {
        if (in.count) std::memcpy(out.mutable_data(), in.data, in.count * elem_size(in.elem));
        return out;
    }
    PyObject **cells = static_cast<PyObject **>(out.mutable_data());
    for (std::size_t i = 0; i < in.count; ++i) {
        const std::size_t begin = in.offsets[i], end = in.offsets[i + 1];
        PyObject *text = PyUnicode_DecodeUTF8(in.bytes.data() + begin, static_cast<Py_ssize_t>(end - begin), nullptr);
        if (!text) {
            std::string reason = take_host_error();
            throw BridgeError(std::string("UnicodeDecodeError: element ") + std::to_string(i) + " of input " +
                              port.name + " is not UTF-8 text (" + reason.substr(reason.find(": ") + 2) + ")");
        }
        Py_XSETREF(cells[i], text);
    }
    return out;
}

// ---------------------------------------------------------------- host errors

std::string utf8_or_escaped(PyObject *text) {
    Py_ssize_t n = 0;
    if (const char *p = PyUnicode_AsUTF8AndSize(text, &n)) return std::string(p, static_cast<std::size_t>(n));
    PyErr_Clear();
    PyObject *b = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (!b) {
        PyErr_Clear();
        return "?";
    }
    std::string out(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

// "module.Qualname" of an exception type; builtins by their bare name.
std::string type_name(PyObject *type) {
    std::string name = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    PyObject *qual = PyObject_GetAttrString(type, "__qualname__");
    PyObject *mod = PyObject_GetAttrString(type, "__module__");
    if (qual && PyUnicode_Check(qual)) {
        name = utf8_or_escaped(qual);
        if (mod && PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "builtins") != 0)
            name = utf8_or_escaped(mod) + "." + name;
    }
    Py_XDECREF(qual);
    Py_XDECREF(mod);
    PyErr_Clear();
    return name;
}

// The pending host exception as "Type: message", the error indicator cleared.
std::string take_host_error() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    std::string out = type ? type_name(type) : "Exception";
    if (value) {
        if (PyObject *text = PyObject_Str(value)) {
            std::string message = utf8_or_escaped(text);
            Py_DECREF(text);
            if (!message.empty()) out += ": " + message;
        } else {
            PyErr_Clear();
            out += ": <exception str() failed>";
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return out;
}

// ---------------------------------------------------------------- outputs

std::vector<int64_t> dims_of(const py::array &a) { return std::vector<int64_t>(a.shape(), a.shape() + a.ndim()); }

// Appends the UTF-8 form of a fixed-width text cell (trailing NULs are not part of it).
bool append_ucs4(std::string &out, const uint32_t *cell, std::size_t width) {
    while (width && cell[width - 1] == 0) --width;
    for (std::size_t i = 0; i < width; ++i) {
        const uint32_t c = cell[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c < 0xE000) return false;  // a lone surrogate has no UTF-8 form
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

// Element i of a string tensor: sized by length, so a text may hold NUL.
void set_text(OrtValue *out, std::size_t i, const char *text, std::size_t length) {
    char *buffer = nullptr;
    check(api().GetResizedStringTensorElementBuffer(out, i, length, &buffer));
    if (length) std::memcpy(buffer, text, length);
}

// The texts of a fixed-width or object array written into the output tensor,
// each as it is read (the array is in hand, so is the host lock).
void write_texts(const py::array &a, const char *kernel, OrtKernelContext *ctx) {
    std::vector<int64_t> dims = dims_of(a);
    const std::size_t n = static_cast<std::size_t>(a.size());
    const char kind = a.dtype().kind();
    if (kind != 'U' && kind != 'O')
        throw BridgeError(std::string("TypeError: ") + kernel + " returned an array of " +
                          fx::utf8(fx::text(a.dtype())) + ", the output is a string tensor");
    OrtValue *out = nullptr;
    check(api().KernelContext_GetOutput(ctx, 0, dims.data(), dims.size(), &out));
    if (kind == 'U') {
        const std::size_t width = static_cast<std::size_t>(a.itemsize()) / 4;
        const char *base = static_cast<const char *>(a.data());
        std::string text;
        for (std::size_t i = 0; i < n; ++i) {
            text.clear();
            if (!append_ucs4(text, reinterpret_cast<const uint32_t *>(base + i * a.itemsize()), width))
                throw BridgeError(std::string("UnicodeEncodeError: element ") + std::to_string(i) + " of what " +
                                  kernel + " returned has no UTF-8 form");
            set_text(out, i, text.data(), text.size());
        }
        return;
    }
    PyObject *const *cells = static_cast<PyObject *const *>(a.data());
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *cell = cells[i] ? cells[i] : Py_None;
        if (!PyUnicode_Check(cell))
            throw BridgeError(std::string("TypeError: element ") + std::to_string(i) + " of what " + kernel +
                              " returned is a " + Py_TYPE(cell)->tp_name + ", not a str");
        Py_ssize_t length = 0;
        const char *p = PyUnicode_AsUTF8AndSize(cell, &length);
        if (!p) throw py::error_already_set();
        set_text(out, i, p, static_cast<std::size_t>(length));
    }
}

// The kernel's result made the declared output and copied into the runtime's tensor.
void take_result(py::object result, const ops::OpDecl &d, OrtKernelContext *ctx) {
    const char *kernel = d.kernel;
    if (PyTuple_Check(result.ptr())) {  // several results, one per output
        const Py_ssize_t n = PyTuple_GET_SIZE(result.ptr());
        if (n != 1)
            throw BridgeError(std::string("ValueError: ") + kernel + " returned " + std::to_string(n) +
                              " results, the node has 1 output");
        result = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(result.ptr(), 0));
    }
    if (result.is_none()) throw BridgeError(std::string("TypeError: ") + kernel + " returned None, not an array");
    const wistrel::Handles &h = wistrel::handles();
    py::handle np_asarray = h.np_asarray;
    if (!fx::isinstance(result, py::make_tuple(h.np_ndarray, h.np_generic)))
        throw BridgeError(std::string("TypeError: ") + kernel + " returned a " + Py_TYPE(result.ptr())->tp_name +
                          ", not an array");
    if (d.output == ops::Elem::String) {
        write_texts(np_asarray(result, py::arg("order") = "C"), kernel, ctx);
        return;
    }
    // numpy's own conversion of every element to the declared type (its errors)
    py::array a = np_asarray(result, py::arg("dtype") = numpy_type(d.output), py::arg("order") = "C");
    std::vector<int64_t> dims = dims_of(a);
    OrtValue *out = nullptr;
    check(api().KernelContext_GetOutput(ctx, 0, dims.data(), dims.size(), &out));
    void *data = nullptr;
    check(api().GetTensorMutableData(out, &data));
    if (a.nbytes()) std::memcpy(data, a.data(), static_cast<std::size_t>(a.nbytes()));
}

// ---------------------------------------------------------------- compute

bool host_alive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

struct HostLock {
    PyGILState_STATE state = PyGILState_Ensure();
    ~HostLock() { PyGILState_Release(state); }
};

py::object attribute_object(const ops::AttrDecl &d, const AttrValue &v) {
    switch (d.type) {
        case ops::AttrType::Float: return py::float_(v.number);
        case ops::AttrType::Int64: return py::int_(static_cast<long long>(v.integer));
        case ops::AttrType::Flag: break;
    }
    PyObject *text = PyUnicode_DecodeUTF8(v.text.data(), static_cast<Py_ssize_t>(v.text.size()), nullptr);
    if (!text) {
        PyErr_Clear();
        throw BridgeError(std::string("UnicodeDecodeError: attribute ") + d.name + " is not UTF-8 text");
    }
    return py::reinterpret_steal<py::object>(text);
}

// The host part of a run: the inputs as arrays, the kernel, its result written.
// Returns the error text, empty on success.
std::string run_kernel(const KernelState &k, const std::vector<Input> &inputs, OrtKernelContext *ctx) {
    const ops::OpDecl &d = *k.kernel->decl;
    try {
        std::vector<py::object> args;
        args.reserve(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) args.push_back(host_array(inputs[i], d.inputs[i]));
        py::dict kw;
        for (std::size_t a = 0; a < d.n_attrs; ++a)
            if (k.attrs[a].present) kw[d.attrs[a].name] = attribute_object(d.attrs[a], k.attrs[a]);
        py::object result = k.kernel->call(args.data(), py::reinterpret_borrow<py::kwargs>(kw));
        take_result(std::move(result), d, ctx);
        return {};
    } catch (py::error_already_set &e) {
        e.restore();
        return take_host_error();
    } catch (const BridgeError &e) {
        return e.what();
    } catch (const std::bad_alloc &) {
        return "MemoryError";
    } catch (const std::exception &e) {
        return std::string("RuntimeError: ") + e.what();
    }
}

ort::Status compute(void *state, OrtKernelContext *ctx) noexcept {
    try {
        const KernelState &k = *static_cast<const KernelState *>(state);
        const ops::OpDecl &d = *k.kernel->decl;
        std::vector<Input> inputs(d.n_inputs);
        for (std::size_t i = 0; i < d.n_inputs; ++i) read_input(ctx, i, d.inputs[i], inputs[i]);
        if (!host_alive()) return fail(std::string(d.type) + " needs the Python interpreter, which is shutting down");
        std::string error;
        {
            HostLock lock;
            error = run_kernel(k, inputs, ctx);
        }
        return error.empty() ? nullptr : fail(error);
    } catch (const BridgeError &e) {
        return fail(e.what());
    } catch (const std::bad_alloc &) {
        return fail("MemoryError");
    } catch (const std::exception &e) {
        return fail(std::string("RuntimeError: ") + e.what());
    } catch (...) {
        return fail("RuntimeError: the kernel failed");
    }
}

// ---------------------------------------------------------------- the operator struct

const char *op_name(const ort::CustomOp *op) noexcept { return decl_of(op).type; }
const char *op_provider(const ort::CustomOp *) noexcept { return nullptr; }  // CPU
int op_input_type(const ort::CustomOp *op, std::size_t i) noexcept {
    const ops::OpDecl &d = decl_of(op);
    return i < d.n_inputs ? static_cast<int>(d.inputs[i].elem) : 0;
}
std::size_t op_input_count(const ort::CustomOp *op) noexcept { return decl_of(op).n_inputs; }
int op_output_type(const ort::CustomOp *op, std::size_t) noexcept { return static_cast<int>(decl_of(op).output); }
std::size_t op_output_count(const ort::CustomOp *) noexcept { return 1; }
int op_required(const ort::CustomOp *, std::size_t) noexcept { return ort::kRequired; }
int op_memory(const ort::CustomOp *, std::size_t) noexcept { return ort::kMemDefault; }
int op_one(const ort::CustomOp *) noexcept { return 1; }

void fill(OpEntry &e, const wistrel::Kernel *kernel) {
    e = OpEntry{};
    e.kernel = kernel;
    ort::CustomOp &op = e.base;
    op.version = ort::kApiVersion;
    op.GetName = &op_name;
    op.GetExecutionProviderType = &op_provider;
    op.GetInputType = &op_input_type;
    op.GetInputTypeCount = &op_input_count;
    op.GetOutputType = &op_output_type;
    op.GetOutputTypeCount = &op_output_count;
    op.KernelDestroy = &destroy_kernel;
    op.GetInputCharacteristic = &op_required;
    op.GetOutputCharacteristic = &op_required;
    op.GetInputMemoryType = &op_memory;
    op.GetVariadicInputMinArity = &op_one;
    op.GetVariadicInputHomogeneity = &op_one;
    op.GetVariadicOutputMinArity = &op_one;
    op.GetVariadicOutputHomogeneity = &op_one;
    op.CreateKernelV2 = &create_kernel;
    op.KernelComputeV2 = &compute;
}

// ---------------------------------------------------------------- registration

// major.minor of a version text such as "1.23.2"; false when it does not read so.
bool version_of(const char *text, long &major, long &minor) {
    if (!text) return false;
    char *end = nullptr;
    major = std::strtol(text, &end, 10);
    if (end == text || *end != '.') return false;
    const char *rest = end + 1;
    minor = std::strtol(rest, &end, 10);
    return end != rest;
}

ort::Status register_ops(OrtSessionOptions *options, const ort::ApiBase *base) {
    const ort::Api *a = base->GetApi(ort::kApiVersion);
    const char *version = base->GetVersionString ? base->GetVersionString() : nullptr;
    long major = 0, minor = 0;
    const bool readable = version_of(version, major, minor);
    if (!a || (readable && (major < 1 || (major == 1 && minor < 17)))) {
        // any table makes a status
        for (uint32_t v = ort::kApiVersion; !a && v > 0; --v) a = base->GetApi(v);
        if (!a) return nullptr;
        std::string message = std::string("fenrix_libs' custom-operator library needs onnxruntime 1.17 or newer, ") +
                              "this is " + (version ? version : "an older one") +
                              " (an older runtime would drop a kernel's error silently)";
        return a->CreateStatus(ort::kFail, message.c_str());
    }
    if (!g_module_ready.load())
        return a->CreateStatus(ort::kFail,
                               "the custom-operator library is not loaded as its module: import "
                               "fenrix_libs.onnx_converters.wistrel and register wistrel.library_path()");
    const ort::Api *expected = nullptr;
    g_api.compare_exchange_strong(expected, a);

    // One set of operator structs and one domain for every session; the runtime
    // keeps pointers to them, so they are never freed.
    static std::mutex guard;
    static OpEntry entries[ops::kCount];
    static OrtCustomOpDomain *domain = nullptr;
    std::lock_guard<std::mutex> lock(guard);
    if (!domain) {
        OrtCustomOpDomain *made = nullptr;
        if (ort::Status s = a->CreateCustomOpDomain(ops::kDomain, &made)) return s;
        const wistrel::Kernel *kernels = wistrel::kernels();
        for (std::size_t i = 0; i < ops::kCount; ++i) {
            fill(entries[i], &kernels[i]);
            if (ort::Status s = a->CustomOpDomain_Add(made, &entries[i].base)) return s;
        }
        domain = made;
    }
    return a->AddCustomOpDomain(options, domain);
}

}  // namespace

namespace wistrel {
void library_ready() { g_module_ready.store(true); }
}  // namespace wistrel

// The entry point onnxruntime looks up in the file it was given.
extern "C" __attribute__((visibility("default"))) OrtStatus *RegisterCustomOps(OrtSessionOptions *options,
                                                                              const void *api_base) noexcept {
    try {
        return register_ops(options, static_cast<const ort::ApiBase *>(api_base));
    } catch (...) {
        const ort::Api *a = static_cast<const ort::ApiBase *>(api_base)->GetApi(ort::kApiVersion);
        return a ? a->CreateStatus(ort::kFail, "the custom operators could not be registered") : nullptr;
    }
}
