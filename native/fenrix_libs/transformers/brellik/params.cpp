// fenrix_libs.transformers.brellik -- the caller's parameter values, kept apart
//
// Fit and transform write fitted values into attributes named as constructor
// parameters (the converter and get_params read them there). Each such write
// is recorded, together with the value the caller gave, so that a clone, or a
// refit, starts again from the caller's value. A value the caller assigns
// later (set_params, or the attribute itself) is the caller's value from then
// on: it is not the object that was written.
#include "brellik.hpp"

namespace {

constexpr const char *kCaller = "_caller_params";
constexpr const char *kWritten = "_written_params";

// The instance's record, made on first use.
py::dict record(py::handle self, const char *which) { return brellik::own_entry<py::dict>(self, which); }

}  // namespace

namespace brellik {

void keep_caller_params(py::handle self, std::initializer_list<const char *> names) {
    py::dict caller = record(self, kCaller);
    for (const char *name : names) caller[name] = self.attr(name);
}

py::object caller_value(py::handle self, const char *name) {
    py::object current = self.attr(name);
    py::dict written = record(self, kWritten), caller = record(self, kCaller);
    PyObject *w = PyDict_GetItemString(written.ptr(), name);
    if (w && w == current.ptr()) {
        PyObject *c = PyDict_GetItemString(caller.ptr(), name);
        if (c) return py::reinterpret_borrow<py::object>(c);
    }
    caller[name] = current;
    return current;
}

void write_fitted(py::handle self, const char *name, py::object value) {
    (void) caller_value(self, name);  // records the caller's value before it is replaced
    self.attr(name) = value;
    record(self, kWritten)[name] = self.attr(name);  // what a property stored
}

void restore_caller(py::handle self, const char *name) {
    py::object value = caller_value(self, name);
    if (!value.is(self.attr(name))) self.attr(name) = value;
}

py::object clone_from_caller_params(py::handle self, std::initializer_list<const char *> written) {
    py::object clone = py::module_::import("sklearn.base").attr("clone");
    // dict(get_params()): our own, so neither the writes below nor host code run
    // by a clone can reach a dict the estimator keeps
    PyObject *d = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type),
                                      self.attr("get_params")(py::arg("deep") = false).ptr());
    if (!d) throw py::error_already_set();
    py::dict params = py::reinterpret_steal<py::dict>(d);
    for (const char *name : written) params[name] = caller_value(self, name);
    py::dict copied;
    for (auto kv : params) copied[kv.first] = clone(kv.second, py::arg("safe") = false);
    return py::type::of(self)(**copied);
}

}  // namespace brellik
