// fenrix_libs.pelko.lembo -- the no-op transform as a pelko operator
#include "karvel_operators.hpp"

namespace py = pybind11;
using namespace fx::op;

constexpr const char *kDoc = "Operator from `fenrix_libs`_. Passes the data through unchanged.\n\n" FX_OPERATOR_LINK;
constexpr const char *kDataDesc = "Features; no restrictions on data type.";

namespace {

py::object data_schema(const Schemas &s) {
    py::dict d;
    d["description"] = kDataDesc;
    return s.json(d);
}

py::object output_schema(const Schemas &s) {
    py::dict d;
    d["description"] = kDataDesc;
    d["pelkoType"] = "Any";
    return s.json(d);
}

py::object datatypes_schema(const Schemas &s) {
    py::dict d;
    d["description"] = "List of datatypes that are valid input (ignored).";
    d["pelkoType"] = "Any";
    d["default"] = py::none();
    return s.json(d);
}

py::object tgraph_schema(const Schemas &s) {
    py::list none;
    none.append(py::none());
    return s("AnyOf")(py::arg("types") = Schemas::list_of(s.any(), s("Enum")(py::arg("values") = none)),
                      py::arg("desc") = "Should be the invoking TGraph() object.", py::arg("default") = py::none());
}

}  // namespace

PYBIND11_MODULE(lembo, m) {
    fx::init_module(m);
    m.doc() = "The no-op transform TNoOp as a pelko operator.";
    // covered by tests/pelko_operators/test_feature_transforms.py
    auto w = pelko_karvel::karvel_operator(
        "TNoOp", kDoc, {"AllOf", "AnyOf", "Enum", "JSON", "Object"},
        {"_hparams_feat_constraints", "_hparams_fun_pointer", "_hparams_transformer_name"});
    w.X = data_schema;  // no restriction on the data at all
    w.output = output_schema;
    w.hyperparams = {
        factory("fun", "_hparams_fun_pointer", "Function pointer (ignored).", true),
        fragment("name", "_hparams_transformer_name", true),
        written("datatypes", datatypes_schema, true),
        factory("feat_constraints", "_hparams_feat_constraints",
                "Constraints that must be satisfied by a column to be considered a valid input to this transform "
                "(ignored).", true),
        written("tgraph", tgraph_schema),
    };
    build(m, std::move(w));
}
