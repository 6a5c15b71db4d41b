// fx/custom_ops.hpp -- the package's custom ONNX operators, each declared once
//
// Type name, inputs, output and typed attributes (with the kernel's value for an
// attribute a node lacks) of every operator of the domain "ai.onnx.contrib",
// version 1. The kernels' declarations to onnxruntime-extensions, the package's
// own onnxruntime library (wistrel) and every converter that writes one of these
// nodes read them from here, so that a node written with the wrong inputs or
// attributes, or a kernel of the wrong arity, does not compile.
#pragma once
#include "runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace FX_HIDDEN fx {
namespace ops {

constexpr const char *kDomain = "ai.onnx.contrib";
constexpr int kVersion = 1;

// ONNX element types (TensorProto's numbers, which onnxruntime uses too)
enum class Elem : int32_t { Float = 1, Int64 = 7, String = 8, Double = 11 };
// A flag is a string attribute read by the host's truth test of text: "" false, any other true.
enum class AttrType { Float, Int64, Flag };

struct Port {
    const char *name;
    Elem elem;
};
struct AttrDecl {
    const char *name;
    AttrType type;
    double absent;  // the kernel's value when the node lacks it (a flag: 1 true, 0 false)
};
struct OpDecl {
    const char *type;
    const char *kernel;  // the kernel's module attribute in wistrel
    Port inputs[3];
    std::size_t n_inputs;
    Elem output;
    AttrDecl attrs[2];
    std::size_t n_attrs;
};

constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr Elem S = Elem::String, F = Elem::Float, D = Elem::Double, I = Elem::Int64;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The operators in the order the module declares them. `Attr` names each
// attribute's position in `decl.attrs`; a static_assert keeps the two in step.
struct RemoveWhitespaces {
    static constexpr OpDecl decl{"RemoveWhitespaces", "op_remove_whitespaces", {{"X", S}, {"misslist", S}}, 2, S, {}, 0};
};
struct CompressToHash {
    static constexpr OpDecl decl{"CompressToHash", "op_compress_to_hash", {{"X", S}, {"misslist", S}}, 2, D, {}, 0};
};
struct ReplaceFloatValues {
    static constexpr OpDecl decl{"ReplaceFloatValues",
                                 "op_replace_missing_values_num",
                                 {{"X", F}, {"reference_values_list", F}},
                                 2,
                                 F,
                                 {{"filling_values", AttrType::Float, kNaN}, {"invert_flag", AttrType::Flag, 0}},
                                 2};
    enum Attr { filling_values, invert_flag };
};
struct FloatStr2Float {
    static constexpr OpDecl decl{
        "FloatStr2Float", "op_floatstr2float", {{"X", S}, {"missing_values_reference_list", S}}, 2, F, {}, 0};
};
struct PermuteNumericArrays {
    static constexpr OpDecl decl{"PermuteNumericArrays",
                                 "op_permute_array_num",
                                 {{"X", F}, {"permutation_indices", I}},
                                 2,
                                 F,
                                 {{"axis", AttrType::Int64, 0}},
                                 1};
    enum Attr { axis };
};
struct ApplyDateAggregations {
    static constexpr OpDecl decl{
        "ApplyDateAggregations",
        "op_apply_date_aggregations",
        {{"X", S}, {"options", S}},
        2,
        D,
        {{"one_timestamp_type_flag", AttrType::Flag, 1}, {"float32_processing_flag", AttrType::Flag, 1}},
        2};
    enum Attr { one_timestamp_type_flag, float32_processing_flag };
};
struct CustomNGorGroupByMapping_float64 {
    static constexpr OpDecl decl{
        "CustomNGorGroupByMapping_float64", "op_ngor_fun_mapping", {{"X", D}, {"aggs", D}}, 2, D, {}, 0};
};
struct CustomNGorGroupByMapping_float32 {
    static constexpr OpDecl decl{
        "CustomNGorGroupByMapping_float32", "op_ngor_fun_mapping", {{"X", F}, {"aggs", F}}, 2, F, {}, 0};
};
struct CustomMarginCreation_32 {
    static constexpr OpDecl decl{"CustomMarginCreation_32",
                                 "op_bte_multi_create_margin",
                                 {{"X", F}, {"base_score", F}, {"n_classes", I}},
                                 3,
                                 F,
                                 {},
                                 0};
};
struct CustomMarginCreation_64 {
    static constexpr OpDecl decl{"CustomMarginCreation_64",
                                 "op_bte_multi_create_margin",
                                 {{"X", D}, {"base_score", D}, {"n_classes", I}},
                                 3,
                                 D,
                                 {},
                                 0};
};
// The text transformer's own cleaning, before each TF-IDF of an exported text graph.
struct CleanText {
    static constexpr OpDecl decl{"CleanText", "op_clean_text", {{"X", S}}, 1, S, {}, 0};
};

using All = std::tuple<RemoveWhitespaces, CompressToHash, ReplaceFloatValues, FloatStr2Float, PermuteNumericArrays,
                       ApplyDateAggregations, CustomNGorGroupByMapping_float64, CustomNGorGroupByMapping_float32,
                       CustomMarginCreation_32, CustomMarginCreation_64, CleanText>;
constexpr std::size_t kCount = std::tuple_size<All>::value;

#define FX_OP_ATTR_IS(Op, a) \
    static_assert(same_text(Op::decl.attrs[Op::a].name, #a), #Op "::" #a " names another attribute")
FX_OP_ATTR_IS(ReplaceFloatValues, filling_values);
FX_OP_ATTR_IS(ReplaceFloatValues, invert_flag);
FX_OP_ATTR_IS(PermuteNumericArrays, axis);
FX_OP_ATTR_IS(ApplyDateAggregations, one_timestamp_type_flag);
FX_OP_ATTR_IS(ApplyDateAggregations, float32_processing_flag);
#undef FX_OP_ATTR_IS

// The onnx element type of an operator's input, for the initializer a converter writes for it.
template <class Op> py::int_ input_elem(std::size_t i) { return py::int_(static_cast<int>(Op::decl.inputs[i].elem)); }

// The attribute's value as a node carries it: a flag as the text "True" or the empty text.
inline py::object attribute_value(const AttrDecl &, bool flag) { return py::str(flag ? "True" : ""); }
inline py::object attribute_value(const AttrDecl &, const py::object &value) { return value; }

template <class Op, class... V> struct FlagsTakeBools {
    template <std::size_t... K> static constexpr bool check(std::index_sequence<K...>) {
        return (((Op::decl.attrs[K].type == AttrType::Flag) == std::is_same<std::decay_t<V>, bool>::value) && ...);
    }
};

// container.add_node(type, inputs, output, op_domain, op_version[, name], **attributes):
// one name per declared input, every declared attribute in declaration order (a
// flag as a bool, a number as a host object); `name` may be empty (no node name).
template <class Op, std::size_t NI, class... V>
void add_node(py::handle container, const py::object (&inputs)[NI], py::handle output, py::object name,
              const V &...attributes) {
    static_assert(NI == Op::decl.n_inputs, "one input per declared input of the operator");
    static_assert(sizeof...(V) == Op::decl.n_attrs, "every declared attribute, in declaration order");
    static_assert(FlagsTakeBools<Op, V...>::check(std::index_sequence_for<V...>{}),
                  "a flag attribute takes a bool, a number attribute a host object");
    py::list in;
    for (const py::object &i : inputs) in.append(i);
    py::dict kwargs;
    kwargs["op_domain"] = kDomain;
    kwargs["op_version"] = kVersion;
    if (name) kwargs["name"] = name;
    std::size_t k = 0;
    ((kwargs[Op::decl.attrs[k].name] = attribute_value(Op::decl.attrs[k], attributes), ++k), ...);
    container.attr("add_node")(Op::decl.type, in, output, **kwargs);
}

}  // namespace ops
}  // namespace fx
