// fenrix_libs.utils.moskin -- module globals, constants and error reporting
//
// The module's imports, its constants and the two general-purpose functions
// the rest of the package calls: the default for None and the error raiser.
#include "moskin.hpp"

namespace {

// The default text is used when error_message is None; kTraceEnd closes only messages that carry a
// traceback.
const char *const kDefaultErrorMessage = "Exception raised!\n";
const char *const kTraceEnd = "\nExiting ...";

constexpr const char *kSetValueOrDefaultDoc =
    "Return `variable` unless it is None, else `def_value` (nothing is copied).";

// The default is chosen only for None, so falsy values are kept: setValueOrDefault(0, 5) returns 0
// and setValueOrDefault("", "x") returns "".
py::object setValueOrDefault(py::object variable, py::object def_value) {
    return variable.is_none() ? def_value : variable;
}

constexpr const char *kRaiseDoc =
    "Log an error message and raise it as FileNotFoundError, ValueError, TypeError\n"
    "or Exception, chosen by `exception_type` (a class name).\n\n"
    "With `exception_obj` and a true `exception_trace_flag`, the formatted traceback\n"
    "of `exception_obj` and \"\\nExiting ...\" are appended to the message.";

// Exception classes chosen by their name; anything else raises Exception.
PyObject *exception_class(py::handle exception_type) {
    // Holds the addresses of the interpreter's exception globals, which are read at each lookup.
    static const std::pair<const char *, PyObject **> named[] = {
        {"FileNotFoundError", &PyExc_FileNotFoundError},
        {"ValueError", &PyExc_ValueError},
        {"TypeError", &PyExc_TypeError},
    };
    // Matching uses the host's ==, so text equal to a listed name matches; any other name, such as
    // "KeyError", falls through to Exception.
    for (auto &n : named)
        if (fx::compare(exception_type, py::str(n.first), Py_EQ)) return *n.second;
    return PyExc_Exception;
}

py::object QVX_raise_exception(py::object error_message, py::object exception_type,
                               py::object exception_obj, py::object exception_trace_flag,
                               py::object logger_error_flag) {
    py::object message = error_message.is_none() ? py::str(kDefaultErrorMessage) : error_message;
    // The traceback is added only when an exception object is given and the flag is true; a flag
    // alone adds nothing.
    if (!exception_obj.is_none() && fx::truthy(exception_trace_flag)) {
        // This relies on the single-argument form of traceback.format_exception, which takes the
        // exception object alone.
        py::object lines = fx::module_attr("traceback").attr("format_exception")(exception_obj);
        py::object trace = py::str("").attr("join")(lines);
        // The order is message, then the joined traceback lines, then "\nExiting ...".
        message = fx::add(fx::add(message, trace), py::str(kTraceEnd));
    }
    // Logging comes before the raise, so the final text, traceback included, reaches the log.
    if (fx::truthy(logger_error_flag)) fx::log_obj(fx::level::ERROR, message);
    fx::raise_with(exception_class(exception_type), message);
}

}  // namespace

void register_globals(py::module_ &m) {
    // Each module is exposed as an attribute so that other code can reach it through this module.
    for (const char *name : {"datetime", "hashlib", "logging", "numbers", "time", "traceback"})
        m.attr(name) = py::module_::import(name);
    m.attr("Counter") = py::module_::import("collections").attr("Counter");
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("pd") = py::module_::import("pandas");
    m.attr("six") = py::module_::import("six");
    m.attr("FC") = py::module_::import("fenrix_libs.utils.drumlet");

    // the system-wide default markers; np.nan itself, so that `in` finds it by identity
    m.attr("global_missing_values_reference_list") = py::make_tuple("?", "", "-", np.attr("nan"));
    m.attr("logger") = fx::rt().fixed_logger;
    py::module_ builtins = py::module_::import("builtins");
    // The | of the three builtin types builds a union type that isinstance accepts.
    m.attr("AlphaNumeric") = builtins.attr("int") | builtins.attr("float") | builtins.attr("str");

    // covered by tests/utils/moskin/test_globals.py
    fx::def_function(m, "setValueOrDefault", &setValueOrDefault, py::arg("variable"),
                     py::arg("def_value"), kSetValueOrDefaultDoc);
    // By default this raises Exception and logs first; logging is skipped only when
    // logger_error_flag is passed as false.
    fx::def_function(m, "QVX_raise_exception", &QVX_raise_exception,
                     py::arg("error_message") = py::none(), py::arg("exception_type") = "Exception",
                     py::arg("exception_obj") = py::none(),
                     py::arg("exception_trace_flag") = false, py::arg("logger_error_flag") = true,
                     kRaiseDoc);
}
