// fenrix_libs.morvane.transforms.karvel -- small host operations, module helpers, constructor conventions
#include "karvel.hpp"

namespace kv {

// ---------------------------------------------------------------- small host operations

py::object call_super_init(py::handle cls, py::handle self) {
    return handles().builtins_super(cls, self).attr("__init__")();
}

// X[:, list(ids)]
py::object columns(py::handle X, py::handle ids) {
    return fx::item(X, py::make_tuple(handles().all_rows, py::list(py::reinterpret_borrow<py::object>(ids))));
}

// the object's type itself (an object may answer isinstance through its __class__)
bool is_ndarray(py::handle o) { return py::isinstance<py::array>(o); }

// A frame as its plain values, a numpy array by fx::forms (texts as object
// arrays; an object array's None, pd.NA and NaT as NaN, numbers with such a gap as
// float64); anything else as it is.
py::object plain_array(py::handle X) {
    if (fx::forms::is_frame(X)) return fx::forms::read_gaps(fx::forms::plain_frame(X).attr("to_numpy")());
    if (!py::isinstance<py::array>(X)) return py::reinterpret_borrow<py::object>(X);
    return fx::forms::read_gaps(fx::forms::plain_array(X));
}

py::object plain_table(py::handle X) {
    if (fx::forms::is_frame(X)) return fx::forms::plain_frame(X);
    return plain_array(X);
}

// only compared with ASCII names: a name that has no UTF-8 form (escaped here) never matches
std::string type_name(py::handle o) { return fx::log_text(py::type::handle_of(o).attr("__name__")); }

py::object add_trailing_axis(py::handle a) {
    return handles().np_expand_dims(a, py::arg("axis") = 1);
}

py::object detach_from(py::object result, py::handle X) {
    if (is_ndarray(result) && fx::truthy(handles().np_may_share_memory(result, X)))
        return result.attr("copy")();
    return result;
}

// ---------------------------------------------------------------- module helpers read at call time

py::object data_utils() { return fx::module_attr("DataUtils"); }
py::object clean(py::handle col) { return data_utils().attr("replace_nan_and_inf")(col); }
fx::Rebindable rebind_resolve_basic_datatypes{"resolve_basic_datatypes"};
py::object resolve_datatypes(py::handle words) {
    return rebind_resolve_basic_datatypes.call(&resolve_basic_datatypes,
                                               py::reinterpret_borrow<py::object>(words));
}
py::object json_for_name(py::handle name) {
    py::object f = data_utils().attr("get_json_for_name");
    if (f.is(handles().native_json_for_name)) return feature_description(name);  // its own body, without a host call
    return f(name);
}

py::dict function_description(py::handle function_name, py::list params) {
    const Handles::Texts &t = handles().text;
    py::dict d;
    if (PyDict_SetItem(d.ptr(), t.function_name.ptr(), function_name.ptr()) < 0 ||
        PyDict_SetItem(d.ptr(), t.type.ptr(), t.function.ptr()) < 0 ||
        PyDict_SetItem(d.ptr(), t.parameter.ptr(), params.ptr()) < 0)
        throw py::error_already_set();
    return d;
}

py::dict feature_description(py::handle name) {
    const Handles::Texts &t = handles().text;
    py::str text(name);
    py::dict d;
    if (PyDict_SetItem(d.ptr(), t.feature_name.ptr(), text.ptr()) < 0 ||
        PyDict_SetItem(d.ptr(), t.type.ptr(), t.feature.ptr()) < 0)
        throw py::error_already_set();
    return d;
}

// ---------------------------------------------------------------- constructor conventions

void init_with_column_lists(py::handle cls, py::handle self, py::object col_names, py::object col_dtypes,
                            py::object col_as_json_objects) {
    call_super_init(cls, self);
    self.attr("col_names") = std::move(col_names);
    self.attr("col_dtypes") = std::move(col_dtypes);
    self.attr("col_as_json_objects") = std::move(col_as_json_objects);
}

py::object name_or(py::object name, py::handle named) {
    return name.is_none() ? py::object(named.attr("__name__")) : name;
}

py::object or_new_list(py::object value) { return value.is_none() ? py::list() : value; }

void set_identity(py::handle self, const char *prefix, py::handle name) {
    py::object uuid = fx::uuid_text(fx::module_attr("uuid"));
    py::object uid = fx::add(fx::add(fx::add(py::str(prefix), py::str(name)), py::str("_")), uuid);
    self.attr("uid") = uid;
    self.attr("long_name") = uid;
}

}  // namespace kv
