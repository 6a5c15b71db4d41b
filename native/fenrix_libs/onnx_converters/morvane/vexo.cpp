// fenrix_libs.onnx_converters.morvane.vexo -- skl2onnx conversion of a fitted VEXO
//
// The graph gathers the significant columns and the leading analyser components
// of the non-significant ones, side by side, in double precision.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;

namespace {

using fx::list_of;
using fx::module_attr;

// Component i is kept while the ratios before it sum to less than 0.9; an
// analyser without ratios gives its first component.
py::list best_components(py::handle analyzer) {
    if (!fx::optional_attr(analyzer, "explained_variance_ratio_")) return list_of({py::int_(0)});
    py::list best;
    py::object ratios = analyzer.attr("explained_variance_ratio_");
    py::object n = analyzer.attr("n_components_");
    py::object np_sum = module_attr("np").attr("sum");
    const Py_ssize_t count = fx::index(py::int_(n));
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object before = np_sum(ratios[py::slice(py::none(), py::int_(i), py::none())]);
        if (fx::compare(before, py::float_(0.9), Py_LT)) best.append(i);
    }
    return best;
}

// The output is as wide as the columns kept, whatever the inputs' widths.
py::object vexo_shape_calculator(py::object op) {
    fx::onnx::check_operator(op, {1, -1}, {1, 1}, fx::onnx::kJoinable);
    py::object raw = op.attr("raw_operator");
    py::object significant = raw.attr("significant_columns");
    if (significant.is_none()) return py::none();
    py::list best = best_components(raw.attr("analyzer"));
    py::list dims = fx::onnx::joined_dims(op, py::int_(fx::length(significant) + fx::length(best)));
    fx::onnx::set_output_type(op, module_attr("inpt_type")(py::arg("shape") = dims));
    return py::none();
}

// The output declared double from the start, so that a step after it is parsed
// for the type the graph gives.
py::object vexo_parser(py::object scope, py::object model, py::object inputs, py::object) {
    return fx::onnx::declare_one_output(scope, model, inputs, [](py::handle) { return module_attr("inpt_type"); });
}

// Whether every input is float: the transform then keeps float32 (the analyser
// fitted on it computes in float32), and the graph's double result is rounded
// to float, so that a step after it sees float values as it does in Python.
bool float_inputs(py::handle op) {
    py::object float_class = py::module_::import("skl2onnx.common.data_types").attr("FloatTensorType");
    for (py::handle v : fx::snapshot(op.attr("inputs")))
        if (!py::type::handle_of(v.attr("type")).is(float_class)) return false;
    return true;
}

// An INT64 index list as an initializer, its name from `seed`.
py::object index_initializer(py::handle scope, py::handle container, const char *seed, py::handle values) {
    py::object name = scope.attr("get_unique_variable_name")(seed);
    py::list list_values(py::reinterpret_borrow<py::object>(values));
    container.attr("add_initializer")(name, module_attr("onnx_proto").attr("TensorProto").attr("INT64"),
                                      list_of({py::int_(fx::length(list_values))}), list_values);
    return name;
}

py::object vexo_transformer_converter(py::object scope, py::object op, py::object container) {
    py::object opv = container.attr("target_opset");
    py::object raw = op.attr("raw_operator");
    py::object feature_name = fx::onnx::join_inputs(scope, op.attr("inputs"), container, module_attr("inpt_type"));
    if (raw.attr("significant_columns").is_none() || raw.attr("nonsignificant_columns").is_none())
        module_attr("QVX_raise_exception")(
            py::arg("error_message") = "Missing column indices - transformer needs to be fitted before transformation.");
    py::object analyzer = raw.attr("analyzer");
    py::list best = best_components(analyzer);
    py::object nonsignificant = raw.attr("nonsignificant_columns");
    py::object non_name = index_initializer(scope, container, "non_significant_columns", nonsignificant);
    py::tuple shape = py::make_tuple(py::none(), fx::length(nonsignificant));
    py::object gathered = scope.attr("declare_local_variable")(
        "gathered_columns", py::arg("type") = module_attr("inpt_type")(py::arg("shape") = shape));
    py::object gather = module_attr("OnnxGather");
    gather(feature_name, non_name, py::arg("axis") = 1, py::arg("op_version") = opv,
           py::arg("output_names") = list_of({gathered.attr("full_name")}))
        .attr("add_to")(scope, container);
    py::object components =
        module_attr("OnnxSubEstimator")(analyzer, gathered.attr("full_name"), py::arg("op_version") = opv);
    // skl2onnx refuses a variable without columns: with no component kept the
    // analyser's graph is left out and the significant columns stand alone
    py::object kept = py::none();
    if (fx::length(best)) {
        py::object best_name = index_initializer(scope, container, "best_components", best);
        kept = gather(components, best_name, py::arg("axis") = 1, py::arg("op_version") = opv);
    }
    py::object sig_name = index_initializer(scope, container, "significant_columns", raw.attr("significant_columns"));
    py::object significant = gather(feature_name, sig_name, py::arg("axis") = 1, py::arg("op_version") = opv);
    const bool to_float = float_inputs(op);
    py::object outputs = to_float ? py::object(py::none()) : py::object(op.attr("outputs"));
    py::object concat = kept.is_none()
                            ? module_attr("OnnxConcat")(significant, py::arg("axis") = 1, py::arg("op_version") = opv,
                                                        py::arg("output_names") = outputs)
                            : module_attr("OnnxConcat")(significant, kept, py::arg("axis") = 1,
                                                        py::arg("op_version") = opv, py::arg("output_names") = outputs);
    if (to_float) {
        py::object cast = py::module_::import("skl2onnx.algebra.onnx_ops").attr("OnnxCast");
        py::object proto = module_attr("onnx_proto").attr("TensorProto");
        py::object as_float = cast(concat, py::arg("to") = proto.attr("FLOAT"), py::arg("op_version") = opv);
        concat = cast(as_float, py::arg("to") = proto.attr("DOUBLE"), py::arg("op_version") = opv,
                      py::arg("output_names") = op.attr("outputs"));
    }
    concat.attr("add_to")(scope, container);
    return py::none();
}

}  // namespace

FX_MODULE(vexo, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_ops", {"OnnxConcat", "OnnxGather"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"DoubleTensorType"});
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    fx::onnx::bind(m, "fenrix_libs.morvane.transforms.karvel", {"VEXO"});
    fx::onnx::bind(m, "fenrix_libs.utils.moskin", {"QVX_raise_exception"});
    m.attr("inpt_type") = m.attr("DoubleTensorType");
    // covered by tests/onnx_converters/morvane/test_vexo.py
    fx::onnx::def_hooks(m, "vexo_shape_calculator", &vexo_shape_calculator, "vexo_transformer_converter",
                        &vexo_transformer_converter, true);
    fx::onnx::def_parser(m, "vexo_parser", &vexo_parser, "VEXO");
    m.attr("transformer") = m.attr("VEXO");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "vexo_shape_calculator",
                                                "vexo_transformer_converter")
                                    .parser("vexo_parser")
                                    .by_keyword());
}
