// fenrix_libs.onnx_converters.morvane.ux1 -- skl2onnx conversion of a fitted UX1
//
// The graph appends one column per chosen column: Gather, the ONNX operator of
// the transform's function, then NaN/infinity cleaning; Concat after the input.
#include <fx/fx.hpp>
#include <fx/onnx.hpp>

namespace py = pybind11;

namespace {

py::object g(const char *name) { return fx::module_attr(name); }

py::object np_fn(const char *name) { return g("np").attr(name); }

py::object tensor_int64() { return g("onnx_proto").attr("TensorProto").attr("INT64"); }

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

py::object ux1_shape_calculator(py::object op) {
    py::object inputs = op.attr("inputs");
    py::object op_features = fx::onnx::column_count(inputs);
    py::object n_new_cols = py::int_(py::len(op.attr("raw_operator").attr("colids_")));
    py::list dims;
    dims.append(inputs[py::int_(0)].attr("get_first_dimension")());
    dims.append(fx::add(op_features, n_new_cols));
    py::object fun = op.attr("raw_operator").attr("fun");
    py::object output_type = g("DoubleTensorType");
    if (fx::compare(fun, np_fn("tan"), Py_EQ) || fx::compare(fun, np_fn("cos"), Py_EQ))
        output_type = g("FloatTensorType");
    op.attr("outputs")[py::int_(0)].attr("type") = output_type(dims);
    return py::none();
}

py::dict function_table() {
    py::object TExtras = g("TExtras");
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
    auto name = [&](const char *seed) { return scope.attr("get_unique_variable_name")(seed); };
    auto op_name = [&](const char *seed) { return scope.attr("get_unique_operator_name")(seed); };
    auto node = [&](py::object type, py::list ins, py::handle o, py::object n) {
        py::list outs;
        outs.append(o);
        container.attr("add_node")(type, py::arg("inputs") = ins, py::arg("outputs") = outs, py::arg("name") = n);
    };
    const bool is_cbrt = fx::compare(fun, np_fn("cbrt"), Py_EQ);
    double exponent = 0;
    if (fx::compare(fun, np_fn("square"), Py_EQ))
        exponent = 2.0;
    else if (is_cbrt)
        exponent = 1.0 / 3.0;
    else if (fx::compare(fun, g("TExtras").attr("cube"), Py_EQ))
        exponent = 3.0;
    if (exponent == 0) {
        node(py::reinterpret_borrow<py::object>(onnx_op), py::list(py::make_tuple(col)), out, op_name("Fun"));
        return;
    }
    py::object exponent_name = name("exponent");
    py::list value;
    value.append(exponent);
    container.attr("add_initializer")(exponent_name, initializer_type, py::list(), value);
    if (!is_cbrt) {
        node(py::str("Pow"), py::list(py::make_tuple(col, exponent_name)), out, op_name("Pow"));
        return;
    }
    // sign(x) * |x| ** (1/3): a plain power of a negative number is NaN, np.cbrt is not
    py::object magnitude = name("abs"), root = name("root"), sign = name("sign");
    node(py::str("Abs"), py::list(py::make_tuple(col)), magnitude, op_name("Abs"));
    node(py::str("Pow"), py::list(py::make_tuple(magnitude, exponent_name)), root, op_name("Pow"));
    node(py::str("Sign"), py::list(py::make_tuple(col)), sign, op_name("Sign"));
    node(py::str("Mul"), py::list(py::make_tuple(sign, root)), out, op_name("Mul"));
}

py::object ux1_transformer_converter(py::object scope, py::object op, py::object container) {
    py::object outputs_tensor = op.attr("outputs")[py::int_(0)];
    py::object transform = op.attr("raw_operator");
    py::object selected_cols = transform.attr("colids_");
    py::object fun = transform.attr("fun");
    py::object onnx_op = function_table().attr("get")(fun);
    if (onnx_op.is_none())
        fx::raise_with(PyExc_ValueError, fx::add(py::str("Unsupported function: "), text(fun)));
    py::list new_log_outputs;
    py::object initializer_type = g("guess_proto_type")(outputs_tensor.attr("type"));
    py::object casted_input = fx::onnx::join_inputs(scope, op.attr("inputs"), container,
                                                    py::type::handle_of(outputs_tensor.attr("type")));
    // a snapshot: the loop calls back into skl2onnx
    for (py::handle entry : py::tuple(selected_cols)) {
        py::object pos = position(entry);
        py::object idx_name = scope.attr("get_unique_variable_name")(fx::add(py::str("col_idx_"), text(pos)));
        py::list value;
        value.append(pos);
        container.attr("add_initializer")(idx_name, tensor_int64(), py::list(py::make_tuple(1)), value);
        py::object col_output = scope.attr("get_unique_variable_name")(fx::add(py::str("col_"), text(pos)));
        py::list outs;
        outs.append(col_output);
        container.attr("add_node")("Gather", py::arg("inputs") = py::list(py::make_tuple(casted_input, idx_name)),
                                   py::arg("outputs") = outs,
                                   py::arg("name") = scope.attr("get_unique_operator_name")("GatherColumn"),
                                   py::arg("axis") = 1);
        py::object fun_output = scope.attr("get_unique_variable_name")("fun_output");
        add_function_nodes(scope, container, fun, onnx_op, col_output, fun_output, initializer_type);
        new_log_outputs.append(g("add_node_to_replace_nan_and_inf")(
            py::arg("scope") = scope, py::arg("container") = container, py::arg("input") = fun_output,
            py::arg("initializer_type") = initializer_type));
    }
    if (py::len(selected_cols) == 0) {
        g("apply_identity")(scope, py::list(py::make_tuple(casted_input)), outputs_tensor.attr("full_name"), container);
        return py::none();
    }
    py::list inputs;
    inputs.append(casted_input);
    for (py::handle o : new_log_outputs) inputs.append(o);
    container.attr("add_node")("Concat", py::arg("inputs") = inputs,
                               py::arg("outputs") = py::list(py::make_tuple(outputs_tensor.attr("full_name"))),
                               py::arg("name") = scope.attr("get_unique_operator_name")("ConcatTA"),
                               py::arg("axis") = 1);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(ux1, m) {
    fx::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    fx::onnx::bind(m, "onnxconverter_common", {"apply_identity"});
    fx::onnx::bind(m, "skl2onnx", {"update_registered_converter"});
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
    m.attr("transformer") = m.attr("UX1");
    fx::onnx::register_converter(m, m.attr("transformer"), "ux1_shape_calculator", "ux1_transformer_converter");
}
