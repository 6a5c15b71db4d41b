// fx/runtime.hpp -- module context, errors, assertions and logging
#pragma once
#include "function.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace FX_HIDDEN fx {

// Handles fetched at import are leaked on purpose: a static py::object would be
// destroyed after the interpreter is gone.
inline py::handle leak(py::object o) { return o.release(); }
inline py::handle import_module(const char *module) { return leak(py::module_::import(module)); }
inline py::handle import_attr(const char *module, const char *attr) {
    return leak(py::module_::import(module).attr(attr));
}

// The new reference a C API call returned, or its error raised: steal(PyNumber_Add(a, b))
inline py::object steal(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// bool(o), the host's truth value
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace level {
constexpr int DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40;
}

struct Runtime {
    py::handle module;        // this extension module
    py::handle fixed_logger;  // logging.getLogger("fenrix_libs")
    bool assertions = true;   // false under `python -O`, as Python's own assert
    // the names declared rebindable and the module's own function for each (see host.hpp)
    std::vector<std::pair<std::string, PyObject *>> rebindable;
};
inline Runtime &rt() {
    static Runtime r;  // one per extension module
    return r;
}

// Called first in every module's init: in a one-file module first in its
// PYBIND11_MODULE body, in a module of several files first in module.cpp's init
// body, before the topic files register. With `bind_logger`, the module gets
// the attribute `logger`, which the logging helpers then read at call time
// (so a caller may replace it, as with a Python module global).
inline void init_module(py::module_ &m, bool bind_logger = false) {
    rt().module = m.ptr();
    rt().fixed_logger = leak(py::module_::import("logging").attr("getLogger")("fenrix_libs"));
    py::object optimize = py::module_::import("sys").attr("flags").attr("optimize");
    rt().assertions = !truthy(optimize);
    if (bind_logger) m.attr("logger") = rt().fixed_logger;
}

namespace detail {
// How a failed init reaches the importer. An ImportError (a missing outside
// module's ModuleNotFoundError among them) goes through as it is, as from a
// Python module's body, so `except ModuleNotFoundError` and `e.name` see the
// missing module; any other error becomes pybind11's ImportError, chained.
inline void init_failed(py::error_already_set &e) {
    if (e.matches(PyExc_ImportError))
        e.restore();
    else
        py::raise_from(e, PyExc_ImportError, "initialization failed");
}
}  // namespace detail

// Puts the listed module attributes, those present, in the given order after all
// others: topic files register by topic, and the module's own attribute order
// (its definition order, as vars() shows it) is stated once in module.cpp.
inline void order_attributes(py::module_ &m, std::initializer_list<const char *> names) {
    py::dict d = m.attr("__dict__");
    for (const char *name : names) {
        if (!d.contains(name)) continue;
        py::object value = d[name];
        PyDict_DelItemString(d.ptr(), name);
        d[name] = value;
    }
}

// A module global read at call time, as Python code reads it.
inline py::object module_attr(const char *name) { return rt().module.attr(name); }

// ---------------------------------------------------------------- errors
[[noreturn]] inline void raise(PyObject *exc_type, const std::string &msg) {
    PyErr_SetString(exc_type, msg.c_str());
    throw py::error_already_set();
}
// `raise exc_type` with no message
[[noreturn]] inline void raise(PyObject *exc_type) {
    PyErr_SetNone(exc_type);
    throw py::error_already_set();
}
// `raise exc_type(arg)` with any object as the only argument. The instance is
// built here: PyErr_SetObject would unpack a tuple into several arguments and
// take None for "no argument".
[[noreturn]] inline void raise_with(PyObject *exc_type, py::handle arg) {
    PyObject *exc = PyObject_CallOneArg(exc_type, arg.ptr());
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}
// `raise exc_type(msg) from cause`, cause being the exception now caught
[[noreturn]] inline void raise_from(py::error_already_set &cause, PyObject *exc_type,
                                    const std::string &msg) {
    cause.restore();
    py::raise_from(exc_type, msg.c_str());
    throw py::error_already_set();
}
// Whether a caught error belongs to the Exception family (an `except Exception`
// clause), as opposed to KeyboardInterrupt, SystemExit, GeneratorExit.
inline bool is_exception_family(const py::error_already_set &e) { return e.matches(PyExc_Exception); }
// The caught exception as `except E as e` binds it, its traceback attached:
// pybind11 may keep the traceback beside the value, and a record logged with
// exc_info=<value> would then show no frames.
inline py::object caught(const py::error_already_set &e) {
    py::object value = e.value();
    const py::object &trace = e.trace();
    if (trace && PyTraceBack_Check(trace.ptr()) && PyException_SetTraceback(value.ptr(), trace.ptr()) < 0)
        throw py::error_already_set();
    return value;
}

// ---------------------------------------------------------------- logging
// The logger a module logs on: its `logger` attribute when it binds one, read at
// call time; otherwise the package logger "fenrix_libs".
inline py::object logger() {
    PyObject *l = PyObject_GetAttrString(rt().module.ptr(), "logger");
    if (l) return py::reinterpret_steal<py::object>(l);
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(rt().fixed_logger);
}
inline bool log_enabled(py::handle lg, int lvl) { return truthy(lg.attr("isEnabledFor")(lvl)); }
// Log a message object as it is (a text, or any object the handlers format).
inline void log_obj(int lvl, py::handle msg) {
    py::object lg = logger();
    if (log_enabled(lg, lvl)) lg.attr("log")(lvl, msg);
}
inline void log(int lvl, const std::string &msg) {
    py::object lg = logger();
    if (log_enabled(lg, lvl)) lg.attr("log")(lvl, msg);
}
// Build the message only when the level is enabled: log_lazy(DEBUG, [&]{ return ...; })
template <typename F> void log_lazy(int lvl, F &&make_msg) {
    py::object lg = logger();
    if (log_enabled(lg, lvl)) lg.attr("log")(lvl, make_msg());
}
inline void log_debug(const std::string &m) { log(level::DEBUG, m); }
inline void log_warning(const std::string &m) { log(level::WARNING, m); }
inline void log_error(const std::string &m) { log(level::ERROR, m); }
// logger.error(msg, exc_info=exc)
inline void log_exception(int lvl, const std::string &msg, py::handle exc) {
    py::object lg = logger();
    if (log_enabled(lg, lvl)) lg.attr("log")(lvl, msg, py::arg("exc_info") = exc);
}

// ---------------------------------------------------------------- small conversions
// The UTF-8 form of a host text, utf8(text(o)) for any object's str(). Only for
// texts known to be encodable: a lone surrogate raises the host's
// UnicodeEncodeError. Names and messages that may hold any code point stay host
// texts (fx::text, fx::cat in host.hpp); log lines take fx::log_text.
inline std::string utf8(py::handle text) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(n));
}
// float(o) for a real number as the host's arithmetic reads it (__float__, then
// __index__), as a C++ double; the host's TypeError for anything else
inline double as_double(py::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}
// a + b, the host's operator (texts concatenate, numbers add)
inline py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// `getattr(obj, name)` where only AttributeError means absent, as the host's
// hasattr: an empty object when missing, any other error raised.
inline py::object optional_attr(py::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}
inline py::object pybool(bool b) { return py::reinterpret_borrow<py::object>(b ? Py_True : Py_False); }
// Python's `a <op> b` as the host's own result (an array for arrays), op one of Py_LT .. Py_GE
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
// Python's `a <op> b` taken as a truth value, op one of Py_LT .. Py_GE. Unlike
// PyObject_RichCompareBool there is no identity shortcut: NaN == NaN is false.
inline bool compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

}  // namespace fx

// Python's `assert cond`: not even evaluated under `python -O`.
#define FX_ASSERT_NOMSG(cond)                                                            \
    do {                                                                                 \
        if (::fx::rt().assertions && !(cond)) ::fx::raise(PyExc_AssertionError);         \
    } while (0)

// The entry point of an extension module: PYBIND11_MODULE(name, m) with a failed
// init reported by fx::detail::init_failed. The body calls fx::init_module(m) first.
// pybind11's own macro wraps every error in its ImportError, so its two halves are
// written out here, in the form of the pybind11 release the build requires.
#if PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 0
#define FX_MODULE_PYINIT(name) \
    PYBIND11_MODULE_PYINIT(name, (pybind11::detail::get_num_interpreters_seen() += 1))
#define FX_MODULE_EXEC_START
#else
#define FX_MODULE_PYINIT(name) PYBIND11_MODULE_PYINIT(name)
#define FX_MODULE_EXEC_START pybind11::detail::ensure_internals();
#endif
#define FX_MODULE(name, variable)                                                        \
    FX_MODULE_PYINIT(name)                                                               \
    static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ &);            \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                           \
        try {                                                                            \
            FX_MODULE_EXEC_START                                                         \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);              \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) { \
                PYBIND11_CONCAT(pybind11_init_, name)(m);                                \
                pybind11::detail::cache_completed_module(m);                             \
            }                                                                            \
            return 0;                                                                    \
        } catch (pybind11::error_already_set & e) {                                      \
            ::fx::detail::init_failed(e);                                                \
        } catch (const std::exception &e) {                                              \
            ::pybind11::set_error(PyExc_ImportError, e.what());                          \
        }                                                                                \
        return -1;                                                                       \
    }                                                                                    \
    void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & variable)
