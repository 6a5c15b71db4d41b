// fenrix_libs.onnx_converters.ensembles.zabrun -- conversion of the batched tree-ensemble regressor
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;
using fx::list_of;
using fx::onnx::attr_or;
using fx::onnx::fitted_number;

namespace {

// The boosting sum leaves an [N, 1] margin, squeezed to the [N] prediction; a base
// ensemble writes the output itself, in the [N, 1] of skl2onnx's regressors. The
// element type follows the input's type as it is now, as skl2onnx's parser
// chose it from the input's type then: a step before may have changed it since.
void zabrun_shape_calculator(py::object op) {
    py::object input_type = op.attr("inputs")[py::int_(0)].attr("type");
    py::object n = input_type.attr("shape")[py::int_(0)];
    py::object out = op.attr("outputs")[py::int_(0)];
    bool base = fx::truthy(attr_or(op.attr("raw_operator"), "base_ensemble_fitted_", py::bool_(false)));
    py::object out_class = py::type::of(fx::module_attr("guess_tensor_type")(input_type));
    out.attr("type") = out_class(base ? list_of({n, py::int_(1)}) : list_of({n}));
}

void zabrun_converter(py::object scope, py::object op, py::object container) {
    py::object input = op.attr("inputs")[py::int_(0)];
    py::object reg = op.attr("raw_operator");
    py::object output_name = op.attr("outputs")[py::int_(0)].attr("full_name");
    py::object base = attr_or(reg, "base_ensemble_fitted_", py::bool_(false));
    if (fx::truthy(base)) {
        fx::onnx::add_base_ensemble(scope, container, base, input, op.attr("outputs"), {0});
        return;
    }
    py::object ensembles = attr_or(reg, "ensembles_", py::none());
    fx::onnx::BoostingSum sum(scope, container, input);
    sum.start(py::list(), list_of({fitted_number(attr_or(reg, "base_score_", py::none()), "base_score_")}), 1,
              fitted_number(attr_or(reg, "learning_rate", py::none()), "learning_rate"));
    for (auto est : fx::onnx::snapshot(ensembles)) sum.accumulate(sum.sub_ensemble(est));
    fx::onnx::squeeze_axis1(sum.names, container, sum.margin, output_name, "squeeze_predict");
}

}  // namespace

PYBIND11_MODULE(zabrun, m) {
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
    m.attr("update_registered_converter")(m.attr("BatchedTreeEnsembleRegressor"),
                                          "FenrixLibsBatchedTreeEnsembleRegressor",
                                          m.attr("zabrun_shape_calculator"), m.attr("zabrun_converter"));
}
