// fenrix_libs.morvane.transforms.karvel -- running the candidates: in turn, in a process pool, or preallocated
#include "karvel.hpp"

namespace kv {

namespace {
// the transform graph asks for a process pool
bool uses_pool(py::handle self) {
    py::object tgraph = self.attr(handles().text.tgraph);
    return !tgraph.is_none() && fx::truthy(tgraph.attr(handles().text.multiprocessing));
}
}  // namespace

// ---------------------------------------------------------------- process pool
//
// Each worker receives the transform and the array once, through the pool's
// initializer, and then only candidate arguments: the array is not pickled
// once per candidate. The tasks run the transform's own exec_tr, so the
// columns equal those of the sequential path.
//
// The start method is the one the caller set (multiprocessing.set_start_method);
// where none is set and the platform's default is fork, forkserver, as Python
// 3.14 chooses: forking a process that runs threads (numpy's BLAS, onnxruntime)
// may deadlock the child. Under fork the workers inherit the transform and the
// array; under the other methods they are pickled once, here, so that an object
// that does not pickle is named before any worker starts, and each worker loads
// them itself, so that one that cannot be loaded there fails the call rather
// than the worker's start (the pool would start workers again and again).

namespace {
PyObject *worker_transform = nullptr;  // set in pool workers only; lives as long as the worker
PyObject *worker_array = nullptr;
PyObject *worker_load_error = nullptr;  // what loading the transform raised in this worker

// The start method of the call's pool (see above).
py::object start_method(py::handle mp) {
    py::object chosen = mp.attr("get_start_method")(py::arg("allow_none") = true);
    if (!chosen.is_none()) return chosen;
    py::object methods = mp.attr("get_all_start_methods")();  // the platform's default first
    py::object first = fx::item(methods, 0);
    if (fx::text_is(first, "fork") && fx::contains(methods, py::str("forkserver"))) return py::str("forkserver");
    return first;
}

// `raise exc_type(text) from cause`, with a host text as the message.
[[noreturn]] void raise_text_from(py::handle cause, PyObject *exc_type, py::handle text) {
    PyObject *exc = PyObject_CallOneArg(exc_type, text.ptr());
    if (!exc) throw py::error_already_set();
    PyException_SetCause(exc, cause.inc_ref().ptr());
    PyException_SetContext(exc, cause.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// What of (transform, X) does not pickle: the array, an attribute of the
// transform, or the transform as a whole.
py::object unpicklable_part(py::handle dumps, py::handle self, py::handle X) {
    auto pickles = [&](py::handle o) {
        try {
            dumps(o);
            return true;
        } catch (py::error_already_set &e) {
            if (!fx::is_exception_family(e)) throw;
            return false;
        }
    };
    if (!pickles(X)) return py::str("the array X");
    py::object state = py::getattr(self, "__dict__", py::none());
    if (!state.is_none()) {
        for (py::handle pair : fx::snapshot(state.attr("items")())) {
            py::object value = fx::item(pair, 1);
            if (!pickles(value))
                return fx::cat("its attribute ", fx::text_repr(fx::item(pair, 0)), " (", fx::text_repr(value), ")");
        }
    }
    return py::str("the transform");
}

// pickle.dumps((self, X)), or a PicklingError naming what does not pickle,
// chained to the pickling error.
py::object pickled_for_workers(py::handle self, py::handle X, py::handle method) {
    py::object pickle = py::module_::import("pickle");
    py::object dumps = pickle.attr("dumps");
    try {
        return dumps(py::make_tuple(self, X), py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        py::object cause = fx::caught(e);
        py::object part = unpicklable_part(dumps, self, X);
        py::object text = fx::cat(
            py::type::handle_of(self).attr("__name__"), " ", fx::text_repr(py::getattr(self, "name", py::none())),
            " cannot be sent to its process pool's workers (start method ", fx::text_repr(method), "): ", part,
            " does not pickle (", py::type::handle_of(cause).attr("__name__"), ": ", cause,
            "). Give the transform module-level functions and classes, switch its transform graph's "
            "multiprocessing off, or choose the 'fork' start method with multiprocessing.set_start_method.");
        raise_text_from(cause, pickle.attr("PicklingError").ptr(), text);
    }
}
}  // namespace

py::object pool_init(py::object transform, py::object X) {
    Py_XSETREF(worker_transform, transform.release().ptr());
    Py_XSETREF(worker_array, X.release().ptr());
    return py::none();
}

py::object pool_load(py::object payload) {
    try {
        py::object loaded = py::module_::import("pickle").attr("loads")(payload);
        py::object transform = fx::item(loaded, 0), X = fx::item(loaded, 1);
        pool_init(transform, X);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        Py_XSETREF(worker_load_error, fx::caught(e).release().ptr());
    }
    return py::none();
}

py::object pool_task(py::object arg) {
    if (worker_load_error) {
        py::handle err(worker_load_error);
        py::object text = fx::cat("a process pool worker could not load the transform sent to it (",
                                  py::type::handle_of(err).attr("__name__"), ": ", err,
                                  "); the classes and functions it holds must be importable by name in a new process");
        raise_text_from(err, PyExc_RuntimeError, text);
    }
    if (!worker_transform) fx::raise(PyExc_RuntimeError, "pool worker used before its initializer ran");
    return py::handle(worker_transform).attr("exec_tr")(arg, py::handle(worker_array));
}

py::list run_candidates(py::handle self, py::handle X, py::handle n_jobs, const py::list &args) {
    py::list results;
    if (!uses_pool(self)) {
        py::object exec_tr = self.attr("exec_tr");
        for (py::handle a : args) results.append(exec_tr(a, X));
        return results;
    }
    if (py::len(args) == 0) return results;  // nothing to compute: no pool to open
    py::object mp = fx::module_attr("multiprocessing");
    const bool unset = mp.attr("get_start_method")(py::arg("allow_none") = true).is_none();
    py::object method = start_method(mp);
    py::object initializer, initargs;
    if (fx::text_is(method, "fork")) {
        initializer = fx::module_attr("_pool_init");
        initargs = py::make_tuple(self, X);
    } else {
        initializer = fx::module_attr("_pool_load");
        initargs = py::make_tuple(pickled_for_workers(self, X, method));
    }
    fx::then_restore(
        [&] {
            py::object pool = mp.attr("get_context")(method).attr("Pool")(
                n_jobs, py::arg("initializer") = initializer, py::arg("initargs") = initargs);
            // As `with Pool(...) as pool:` does, the workers are terminated when the
            // block is left, normally or by an exception.
            fx::then_restore([&] { results = py::list(pool.attr("map")(fx::module_attr("_pool_task"), args)); },
                             [&] {
                                 pool.attr("terminate")();
                                 pool.attr("join")();
                             });
        },
        [&] {
            // starting a worker other than by fork fixes the process's start method
            // to the platform's default (multiprocessing asks for it): a caller who
            // chose none has chosen none after the call as well
            if (unset) mp.attr("set_start_method")(py::none(), py::arg("force") = true);
        });
    return results;
}

// ---------------------------------------------------------------- one preallocated result

bool own_sequential_transform(py::handle self, py::handle cls, py::handle own_exec_tr) {
    if (!py::type::handle_of(self).is(cls)) return false;
    if (uses_pool(self)) return false;
    return py::object(cls.attr(handles().text.exec_tr)).is(own_exec_tr);
}

bool column_index(PyObject *v, Py_ssize_t width, Py_ssize_t &out) {
    if (!PyLong_CheckExact(v)) return false;
    out = PyLong_AsSsize_t(v);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return out >= 0 && out < width;
}

bool report_as_numpy(const py::dict &state, const std::vector<int> &column_flags, py::handle ufunc) {
    static const std::pair<const char *, const char *> kCategories[] = {
        {"divide", "divide by zero"}, {"over", "overflow"}, {"under", "underflow"}, {"invalid", "invalid value"}};
    int raised = 0;
    for (int f : column_flags) raised |= f;
    if (!raised) return true;
    int warned = 0;
    for (int c = 0; c < 4; ++c) {
        if (!(raised & (1 << c))) continue;
        py::object mode = state[kCategories[c].first];
        if (fx::text_is(mode, "warn")) warned |= 1 << c;
        else if (!fx::text_is(mode, "ignore")) return false;  // raise, call, print, log: the plain way
    }
    if (!warned) return true;
    const std::string name = fx::utf8(fx::text(ufunc.attr("__name__")));
    for (int f : column_flags)
        for (int c = 0; c < 4; ++c)
            if (f & warned & (1 << c)) {
                const std::string text = std::string(kCategories[c].second) + " encountered in " + name;
                if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
            }
    return true;
}

}  // namespace kv

void register_pool(py::module_ &m) {
    fx::def_function(m, "_pool_init", &kv::pool_init, py::arg("transform"), py::arg("X"));
    fx::def_function(m, "_pool_load", &kv::pool_load, py::arg("payload"));
    fx::def_function(m, "_pool_task", &kv::pool_task, py::arg("arg"));
}
