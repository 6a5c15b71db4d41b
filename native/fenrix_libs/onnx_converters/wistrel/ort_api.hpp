// The part of onnxruntime's C interface a custom-operator library uses, declared
// here from the runtime's documented layout (Linux x86-64): the entry point's
// API base, the function table up to what the kernels call, and the operator
// struct of version 16. No onnxruntime header or library is needed to build.
// Every position is pinned by a static_assert: the table only grows at its end.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
struct OrtStatus;
struct OrtSessionOptions;
struct OrtCustomOpDomain;
struct OrtKernelInfo;
struct OrtKernelContext;
struct OrtValue;
struct OrtTensorTypeAndShapeInfo;
}

namespace ort {

using Status = OrtStatus *;  // NULL: success
constexpr int kFail = 1;       // ORT_FAIL: Python sees onnxruntime's Fail
constexpr uint32_t kApiVersion = 16;
constexpr int kRequired = 0;    // OrtCustomOpInputOutputCharacteristic
constexpr int kMemDefault = 0;  // OrtMemType

struct Api {
    Status (*CreateStatus)(int code, const char *msg);  // 0, copies msg
    void *GetErrorCode;                                 // 1
    const char *(*GetErrorMessage)(const OrtStatus *);  // 2
    void *unused_3_25[23];
    Status (*CreateCustomOpDomain)(const char *domain, OrtCustomOpDomain **out);   // 26
    Status (*CustomOpDomain_Add)(OrtCustomOpDomain *, const struct CustomOp *op);  // 27
    Status (*AddCustomOpDomain)(OrtSessionOptions *, OrtCustomOpDomain *);         // 28
    void *unused_29_50[22];
    Status (*GetTensorMutableData)(OrtValue *, void **out);                   // 51
    void *FillStringTensor;                                                   // 52
    Status (*GetStringTensorDataLength)(const OrtValue *, std::size_t *len);  // 53
    Status (*GetStringTensorContent)(const OrtValue *, void *s, std::size_t s_len, std::size_t *offsets,
                                     std::size_t offsets_len);  // 54
    void *unused_55_59[5];
    Status (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo *, int *out);                // 60
    Status (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo *, std::size_t *out);          // 61
    Status (*GetDimensions)(const OrtTensorTypeAndShapeInfo *, int64_t *dims, std::size_t n);   // 62
    void *SetDimensions;                                                                        // 63
    Status (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo *, std::size_t *out);  // 64
    Status (*GetTensorTypeAndShape)(const OrtValue *, OrtTensorTypeAndShapeInfo **out);         // 65
    void *unused_66_84[19];
    Status (*KernelInfoGetAttribute_float)(const OrtKernelInfo *, const char *name, float *out);    // 85
    Status (*KernelInfoGetAttribute_int64)(const OrtKernelInfo *, const char *name, int64_t *out);  // 86
    Status (*KernelInfoGetAttribute_string)(const OrtKernelInfo *, const char *name, char *out,
                                            std::size_t *size);                               // 87
    Status (*KernelContext_GetInputCount)(const OrtKernelContext *, std::size_t *out);        // 88
    Status (*KernelContext_GetOutputCount)(const OrtKernelContext *, std::size_t *out);       // 89
    Status (*KernelContext_GetInput)(const OrtKernelContext *, std::size_t i, const OrtValue **out);  // 90
    Status (*KernelContext_GetOutput)(OrtKernelContext *, std::size_t i, const int64_t *dims, std::size_t n,
                                      OrtValue **out);  // 91
    void *unused_92;
    void (*ReleaseStatus)(OrtStatus *);  // 93
    void *unused_94_98[5];
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo *);  // 99
    void *unused_100_251[152];
    Status (*GetResizedStringTensorElementBuffer)(OrtValue *, std::size_t i, std::size_t length,
                                                  char **buffer);  // 252, since API 15
};

#define ORT_AT(member, pos) static_assert(offsetof(Api, member) == (pos) * sizeof(void *), #member)
ORT_AT(CreateStatus, 0);
ORT_AT(GetErrorMessage, 2);
ORT_AT(CreateCustomOpDomain, 26);
ORT_AT(CustomOpDomain_Add, 27);
ORT_AT(AddCustomOpDomain, 28);
ORT_AT(GetTensorMutableData, 51);
ORT_AT(FillStringTensor, 52);
ORT_AT(GetStringTensorDataLength, 53);
ORT_AT(GetStringTensorContent, 54);
ORT_AT(GetTensorElementType, 60);
ORT_AT(GetDimensionsCount, 61);
ORT_AT(GetDimensions, 62);
ORT_AT(GetTensorShapeElementCount, 64);
ORT_AT(GetTensorTypeAndShape, 65);
ORT_AT(KernelInfoGetAttribute_float, 85);
ORT_AT(KernelInfoGetAttribute_int64, 86);
ORT_AT(KernelInfoGetAttribute_string, 87);
ORT_AT(KernelContext_GetInputCount, 88);
ORT_AT(KernelContext_GetOutputCount, 89);
ORT_AT(KernelContext_GetInput, 90);
ORT_AT(KernelContext_GetOutput, 91);
ORT_AT(ReleaseStatus, 93);
ORT_AT(ReleaseTensorTypeAndShapeInfo, 99);
ORT_AT(GetResizedStringTensorElementBuffer, 252);
#undef ORT_AT
static_assert(sizeof(void *) == 8, "the layout is that of a 64-bit runtime");

struct ApiBase {
    const Api *(*GetApi)(uint32_t version);  // NULL when the runtime is older than `version`
    const char *(*GetVersionString)();       // e.g. "1.23.2", not to be freed
};
static_assert(offsetof(ApiBase, GetApi) == 0, "GetApi");
static_assert(offsetof(ApiBase, GetVersionString) == 8, "GetVersionString");

// The operator struct of version 16; the runtime keeps a pointer to it for as
// long as a session may use it. The V1 kernel pair stays empty: the runtime
// then takes the status-returning pair.
struct CustomOp {
    uint32_t version;
    void *(*CreateKernel)(const CustomOp *, const Api *, const OrtKernelInfo *);
    const char *(*GetName)(const CustomOp *);
    const char *(*GetExecutionProviderType)(const CustomOp *);
    int (*GetInputType)(const CustomOp *, std::size_t i);
    std::size_t (*GetInputTypeCount)(const CustomOp *);
    int (*GetOutputType)(const CustomOp *, std::size_t i);
    std::size_t (*GetOutputTypeCount)(const CustomOp *);
    void (*KernelCompute)(void *kernel, OrtKernelContext *);
    void (*KernelDestroy)(void *kernel);
    int (*GetInputCharacteristic)(const CustomOp *, std::size_t i);
    int (*GetOutputCharacteristic)(const CustomOp *, std::size_t i);
    int (*GetInputMemoryType)(const CustomOp *, std::size_t i);
    int (*GetVariadicInputMinArity)(const CustomOp *);
    int (*GetVariadicInputHomogeneity)(const CustomOp *);
    int (*GetVariadicOutputMinArity)(const CustomOp *);
    int (*GetVariadicOutputHomogeneity)(const CustomOp *);
    Status (*CreateKernelV2)(const CustomOp *, const Api *, const OrtKernelInfo *, void **kernel);
    Status (*KernelComputeV2)(void *kernel, OrtKernelContext *);
    void *later_versions[7];  // shape inference, version range, in-place and alias maps (17, 18): zero
};

#define ORT_OP_AT(member, k) static_assert(offsetof(CustomOp, member) == (k) * 8, #member)
ORT_OP_AT(version, 0);
ORT_OP_AT(CreateKernel, 1);
ORT_OP_AT(GetName, 2);
ORT_OP_AT(GetExecutionProviderType, 3);
ORT_OP_AT(GetInputType, 4);
ORT_OP_AT(GetInputTypeCount, 5);
ORT_OP_AT(GetOutputType, 6);
ORT_OP_AT(GetOutputTypeCount, 7);
ORT_OP_AT(KernelCompute, 8);
ORT_OP_AT(KernelDestroy, 9);
ORT_OP_AT(GetInputCharacteristic, 10);
ORT_OP_AT(GetOutputCharacteristic, 11);
ORT_OP_AT(GetInputMemoryType, 12);
ORT_OP_AT(GetVariadicInputMinArity, 13);
ORT_OP_AT(GetVariadicInputHomogeneity, 14);
ORT_OP_AT(GetVariadicOutputMinArity, 15);
ORT_OP_AT(GetVariadicOutputHomogeneity, 16);
ORT_OP_AT(CreateKernelV2, 17);
ORT_OP_AT(KernelComputeV2, 18);
ORT_OP_AT(later_versions, 19);
#undef ORT_OP_AT
static_assert(sizeof(CustomOp) == 208, "26 slots of 8 bytes");

}  // namespace ort
