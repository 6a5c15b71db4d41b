// fenrix_libs.onnx_converters.morvane.ux1 -- skl2onnx conversion of a fitted UX1
//
// The graph appends one column per chosen column: Gather, the ONNX operator of
// the transform's function, then NaN/infinity cleaning; Concat after the input.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;

namespace {

using fx::list_of;
using fx::module_attr;

py::object np_fn(const char *name) { return module_attr("np").attr(name); }

py::object tensor_int64() { return module_attr("onnx_proto").attr("TensorProto").attr("INT64"); }

// A capped candidate is a one-element tuple holding the position.
py::object position(py::handle entry) {
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 1)
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
    return py::reinterpret_borrow<py::object>(entry);
}

py::object text(py::handle o) {
    PyObject *r = PyObject_Format(o.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The graph computes in double, the tangent and cosine in float, whatever the
// inputs: the converter casts them to this class.
py::object output_class(py::handle op) {
    py::object fun = op.attr("raw_operator").attr("fun");
    if (fx::compare(fun, np_fn("tan"), Py_EQ) || fx::compare(fun, np_fn("cos"), Py_EQ))
        return module_attr("FloatTensorType");
    return module_attr("DoubleTensorType");
}

py::object ux1_shape_calculator(py::object op) {
    fx::onnx::check_operator(op, {1, -1}, {1, 1}, fx::onnx::kJoinable);
    py::object n_new_cols = py::int_(fx::length(op.attr("raw_operator").attr("colids_")));
    py::list dims = fx::onnx::joined_dims(op, fx::add(fx::onnx::joined_width(op), n_new_cols));
    fx::onnx::set_output_type(op, output_class(op)(dims));
    return py::none();
}

// The output declared in the class the graph gives, so that a step after it is
// parsed for that type.
py::object ux1_parser(py::object scope, py::object model, py::object inputs, py::object) {
    return fx::onnx::declare_one_output(scope, model, inputs, output_class);
}

py::dict function_table() {
    py::object TExtras = module_attr("TExtras");
    py::dict t;
    const std::pair<py::object, const char *> rows[] = {
        {np_fn("absolute"), "Abs"}, {np_fn("log"), "Log"},     {np_fn("sin"), "Sin"},
        {np_fn("cos"), "Cos"},      {np_fn("tan"), "Tan"},     {np_fn("tanh"), "Tanh"},
        {np_fn("cbrt"), "Pow"},     {np_fn("square"), "Pow"},  {np_fn("rint"), "Round"},
        {np_fn("exp"), "Exp"},      {np_fn("sqrt"), "Sqrt"},   {TExtras.attr("cube"), "Pow"},
        {TExtras.attr("sigmoid"), "Sigmoid"},
    };
    for (auto &r : rows) t[r.first] = py::str(r.second);
    return t;
}

// One new column: the transform's function applied to `col` into `out`.
void add_function_nodes(py::handle scope, py::handle container, py::handle fun, py::handle onnx_op,
                        py::handle col, py::handle out, py::handle initializer_type) {
    const fx::onnx::Names names{py::reinterpret_borrow<py::object>(scope)};
    py::object c = py::reinterpret_borrow<py::object>(col);
    auto node = [&](py::object type, py::list ins, py::handle o, py::object n) {
        container.attr("add_node")(type, py::arg("inputs") = ins,
                                   py::arg("outputs") = list_of({py::reinterpret_borrow<py::object>(o)}),
                                   py::arg("name") = n);
    };
    const bool is_cbrt = fx::compare(fun, np_fn("cbrt"), Py_EQ);
    double exponent = 0;
    if (fx::compare(fun, np_fn("square"), Py_EQ))
        exponent = 2.0;
    else if (is_cbrt)
        exponent = 1.0 / 3.0;
    else if (fx::compare(fun, module_attr("TExtras").attr("cube"), Py_EQ))
        exponent = 3.0;
    if (exponent == 0) {
        node(py::reinterpret_borrow<py::object>(onnx_op), list_of({c}), out, names.node("Fun"));
        return;
    }
    py::object exponent_name = names.var("exponent");
    container.attr("add_initializer")(exponent_name, initializer_type, py::list(), list_of({py::float_(exponent)}));
    if (!is_cbrt) {
        node(py::str("Pow"), list_of({c, exponent_name}), out, names.node("Pow"));
        return;
    }
    // sign(x) * |x| ** (1/3): a plain power of a negative number is NaN, np.cbrt is not
    py::object magnitude = names.var("abs"), root = names.var("root"), sign = names.var("sign");
    node(py::str("Abs"), list_of({c}), magnitude, names.node("Abs"));
    node(py::str("Pow"), list_of({magnitude, exponent_name}), root, names.node("Pow"));
    node(py::str("Sign"), list_of({c}), sign, names.node("Sign"));
    node(py::str("Mul"), list_of({sign, root}), out, names.node("Mul"));
}

// Whether the transform's new columns are float32 where the graph computes them
// in double: every input is float (the transform keeps a float32 array's dtype)
// and the declared output double. Each new column is then rounded to float
// before it is cleaned, as the transform's float32 result is (a value beyond
// float's range becomes an infinity, then 0), and a step after the graph sees
// the values the transform gives.
bool rounds_to_float(py::handle op, py::handle declared) {
    if (!declared.is(module_attr("DoubleTensorType"))) return false;
    py::object float_class = module_attr("FloatTensorType");
    for (py::handle v : fx::snapshot(op.attr("inputs")))
        if (!py::type::handle_of(v.attr("type")).is(float_class)) return false;
    return true;
}

// `col` rounded to float and widened back to double, into a new variable.
py::object rounded_to_float(py::handle scope, py::handle container, py::handle col) {
    const fx::onnx::Names names{py::reinterpret_borrow<py::object>(scope)};
    py::object proto = module_attr("onnx_proto").attr("TensorProto");
    py::object as_float = names.var("as_float"), widened = names.var("widened");
    names.add(container, "Cast", list_of({py::reinterpret_borrow<py::object>(col)}), as_float,
              py::arg("to") = proto.attr("FLOAT"));
    names.add(container, "Cast", list_of({as_float}), widened, py::arg("to") = proto.attr("DOUBLE"));
    return widened;
}

py::object ux1_transformer_converter(py::object scope, py::object op, py::object container) {
    py::object outputs_tensor = fx::item(op.attr("outputs"), 0);
    py::object transform = op.attr("raw_operator");
    py::object selected_cols = transform.attr("colids_");
    py::object fun = transform.attr("fun");
    py::object onnx_op = function_table().attr("get")(fun);
    if (onnx_op.is_none())
        fx::raise_with(PyExc_ValueError, fx::add(py::str("Unsupported function: "), text(fun)));
    py::list new_log_outputs;
    py::object initializer_type = module_attr("guess_proto_type")(outputs_tensor.attr("type"));
    py::object casted_input = fx::onnx::join_inputs(scope, op.attr("inputs"), container,
                                                    py::type::handle_of(outputs_tensor.attr("type")));
    const bool to_float = rounds_to_float(op, py::type::handle_of(outputs_tensor.attr("type")));
    // a snapshot: the loop calls back into skl2onnx
    for (py::handle entry : fx::snapshot(selected_cols)) {
        py::object pos = position(entry);
        py::object idx_name = scope.attr("get_unique_variable_name")(fx::add(py::str("col_idx_"), text(pos)));
        container.attr("add_initializer")(idx_name, tensor_int64(), list_of({py::int_(1)}), list_of({pos}));
        py::object col_output = scope.attr("get_unique_variable_name")(fx::add(py::str("col_"), text(pos)));
        container.attr("add_node")("Gather", py::arg("inputs") = list_of({casted_input, idx_name}),
                                   py::arg("outputs") = list_of({col_output}),
                                   py::arg("name") = scope.attr("get_unique_operator_name")("GatherColumn"),
                                   py::arg("axis") = 1);
        py::object fun_output = scope.attr("get_unique_variable_name")("fun_output");
        add_function_nodes(scope, container, fun, onnx_op, col_output, fun_output, initializer_type);
        if (to_float) fun_output = rounded_to_float(scope, container, fun_output);
        new_log_outputs.append(module_attr("add_node_to_replace_nan_and_inf")(
            py::arg("scope") = scope, py::arg("container") = container, py::arg("input") = fun_output,
            py::arg("initializer_type") = initializer_type));
    }
    if (fx::length(selected_cols) == 0) {
        module_attr("apply_identity")(scope, list_of({casted_input}), outputs_tensor.attr("full_name"), container);
        return py::none();
    }
    py::list inputs = list_of({casted_input});
    for (py::handle o : new_log_outputs) inputs.append(o);
    container.attr("add_node")("Concat", py::arg("inputs") = inputs,
                               py::arg("outputs") = list_of({outputs_tensor.attr("full_name")}),
                               py::arg("name") = scope.attr("get_unique_operator_name")("ConcatTA"),
                               py::arg("axis") = 1);
    return py::none();
}

}  // namespace

FX_MODULE(ux1, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::onnx::bind(m, "onnxconverter_common", {"apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"get_model_alias", "update_registered_converter"});
    fx::onnx::bind_topology(m, false);
    fx::onnx::bind(m, "skl2onnx.common.data_types", {"DoubleTensorType", "FloatTensorType", "guess_proto_type"});
    fx::onnx::bind(m, "skl2onnx.operator_converters.common", {"concatenate_variables"});
    fx::onnx::bind(m, "skl2onnx.proto", {"onnx_proto"});
    m.attr("TExtras") = py::module_::import("fenrix_libs.morvane.transforms.textras_methods");
    fx::onnx::bind(m, "fenrix_libs.morvane.transforms.karvel", {"UX1"});
    fx::onnx::bind(m, "fenrix_libs.onnx_converters.morvane.utils", {"add_node_to_replace_nan_and_inf"});
    // covered by tests/onnx_converters/morvane/test_ux1.py
    fx::onnx::def_hooks(m, "ux1_shape_calculator", &ux1_shape_calculator, "ux1_transformer_converter",
                        &ux1_transformer_converter, true);
    fx::onnx::def_parser(m, "ux1_parser", &ux1_parser, "UX1");
    m.attr("transformer") = m.attr("UX1");
    fx::onnx::register_hooks(m, fx::onnx::Hooks(m.attr("transformer"), "ux1_shape_calculator",
                                                "ux1_transformer_converter")
                                    .parser("ux1_parser")
                                    .by_keyword());
}
