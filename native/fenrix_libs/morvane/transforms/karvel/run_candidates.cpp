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
// initializer (inherited without a copy under fork), and then only candidate
// arguments: the array is not pickled once per candidate. The tasks run the
// transform's own exec_tr, so the columns equal those of the sequential path.

namespace {
PyObject *worker_transform = nullptr;  // set in pool workers only; lives as long as the worker
PyObject *worker_array = nullptr;
}  // namespace

py::object pool_init(py::object transform, py::object X) {
    Py_XSETREF(worker_transform, transform.release().ptr());
    Py_XSETREF(worker_array, X.release().ptr());
    return py::none();
}

py::object pool_task(py::object arg) {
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
    py::object mod = fx::module_attr("multiprocessing");
    py::object pool = mod.attr("Pool")(n_jobs, py::arg("initializer") = fx::module_attr("_pool_init"),
                                       py::arg("initargs") = py::make_tuple(self, X));
    // As `with Pool(...) as pool:` does, the workers are terminated when the
    // block is left, normally or by an exception.
    try {
        results = py::list(pool.attr("map")(fx::module_attr("_pool_task"), args));
    } catch (...) {
        try {
            pool.attr("terminate")();
            pool.attr("join")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    pool.attr("terminate")();
    pool.attr("join")();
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
    fx::def_function(m, "_pool_task", &kv::pool_task, py::arg("arg"));
}
