// fenrix_libs.onnx_converters.ensembles.zabrun -- conversion of the batched tree-ensemble regressor
#include <fx/fx.hpp>
#include <fx/onnx.hpp>
#include <fx/onnx_trees.hpp>

namespace py = pybind11;
using fx::list_of;
using fx::onnx::fitted_attr;
using fx::onnx::fitted_number;

namespace {

// The boosting sum leaves an [N, 1] margin, squeezed to the [N] prediction; a base
// ensemble writes the output itself, in the [N, 1] of skl2onnx's regressors. The
// element type follows the input's type as it is now, as skl2onnx's parser
// chose it from the input's type then: a step before may have changed it since.
void zabrun_shape_calculator(py::object op) {
    fx::onnx::check_operator(op, {1, 1}, {1, 1}, fx::onnx::kFloating);
    py::object input_type = fx::onnx::first_input_type(op);
    py::object n = fx::item(input_type.attr("shape"), 0);
    py::object out = fx::item(op.attr("outputs"), 0);
    bool base = fx::truthy(fitted_attr(op.attr("raw_operator"), "base_ensemble_fitted_", py::bool_(false)));
    py::object out_class = py::type::of(fx::module_attr("guess_tensor_type")(input_type));
    out.attr("type") = out_class(base ? list_of({n, py::int_(1)}) : list_of({n}));
}

void zabrun_converter(py::object scope, py::object op, py::object container) {
    py::object input = fx::item(op.attr("inputs"), 0);
    py::object reg = op.attr("raw_operator");
    py::object output_name = fx::item(op.attr("outputs"), 0).attr("full_name");
    py::object base = fitted_attr(reg, "base_ensemble_fitted_", py::bool_(false));
    if (fx::truthy(base)) {
        fx::onnx::add_base_ensemble(scope, container, base, input, op.attr("outputs"), {0});
        return;
    }
    py::object ensembles = fitted_attr(reg, "ensembles_", py::none());
    fx::onnx::BoostingSum sum(scope, container, input);
    sum.start(py::list(), list_of({fitted_number(fitted_attr(reg, "base_score_", py::none()), "base_score_")}),
              py::int_(1), fitted_number(fitted_attr(reg, "learning_rate", py::none()), "learning_rate"));
    for (auto est : fx::snapshot(ensembles)) sum.accumulate(sum.sub_ensemble(est));
    fx::onnx::squeeze_axis1(sum.names, container, sum.margin, output_name, "squeeze_predict");
}

}  // namespace

FX_MODULE(zabrun, m) {
    fx::init_module(m);
    fx::onnx::bind(m, "onnxconverter_common", {"apply_cast"});
    fx::onnx::bind(m, "skl2onnx", {"update_registered_converter"});
    fx::onnx::bind(m, "skl2onnx.algebra.onnx_operator", {"OnnxSubEstimator"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"guess_proto_type", "guess_tensor_type"});
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    fx::onnx::bind(m, "torvik", {"BatchedTreeEnsembleRegressor"});
    // covered by tests/onnx_converters/ensembles/test_zabrun.py
    fx::onnx::def_hooks(m, "zabrun_shape_calculator", &zabrun_shape_calculator, "zabrun_converter",
                        &zabrun_converter, true);
    fx::onnx::register_hooks(
        m, fx::onnx::Hooks(m.attr("BatchedTreeEnsembleRegressor"), "zabrun_shape_calculator", "zabrun_converter")
               .alias("FenrixLibsBatchedTreeEnsembleRegressor"));
}
