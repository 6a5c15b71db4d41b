// fenrix_libs.morvane.transforms.karvel -- the process pool's fork server
//
// Under forkserver (the caller's choice, or the default where the platform's is
// fork, as Python 3.14 chooses: forking a process that runs threads, numpy's
// BLAS or onnxruntime, may deadlock the child) the workers are forked by a
// server process that runs none of the caller's work. The server is started
// with this module imported (the module's name joins its preload list while no
// server runs; the caller's list is kept, and given back after the call), so its
// workers start in milliseconds instead of importing the package (over a second
// each). A server that runs already is left as it is: its workers import the
// package themselves. A server that no longer serves is replaced here.
#include "pool.hpp"

namespace kv {

void ServerPreload::add(py::handle method) {
    if (!fx::text_is(method, "forkserver")) return;
    py::object server = py::getattr(py::module_::import("multiprocessing.forkserver"), "_forkserver", py::none());
    if (server.is_none() || !py::hasattr(server, "_forkserver_pid") || !server.attr("_forkserver_pid").is_none())
        return;  // running, or not the server this code knows
    py::object found = py::getattr(server, "_preload_modules", py::none());
    if (!PyList_Check(found.ptr()) && !PyTuple_Check(found.ptr())) return;
    py::object name = fx::module_attr("__name__");
    if (fx::contains(found, name)) return;
    py::list wanted = fx::new_list(found);
    wanted.append(name);
    server.attr("set_forkserver_preload")(wanted);
    server_ = server;
    found_ = found;
}

// the caller's list again: the server started with ours keeps what it imported
void ServerPreload::restore() {
    if (server_) server_.attr("set_forkserver_preload")(found_);
}

// ---------------------------------------------------------------- a fork server that died
//
// A fork server whose loop ended (an EOFError in its descriptor exchange, where
// the caller ran out of descriptors mid-request) closes its listener and takes
// a while to exit; until it has, multiprocessing takes it for running, and
// every pool fails to connect. A call whose pool cannot reach the server (the
// connection refused, or closed mid-request) kills, reaps and forgets the
// server, and opens its pool once more with a new one.

bool forget_server() {
    py::object server = py::getattr(py::module_::import("multiprocessing.forkserver"), "_forkserver", py::none());
    if (server.is_none() || !py::hasattr(server, "_forkserver_pid") || !py::hasattr(server, "_lock")) return false;
    bool forgot = false;
    fx::with_scope(server.attr("_lock"), [&] {
        py::object pid = server.attr("_forkserver_pid");
        if (pid.is_none()) return;
        py::object os = py::module_::import("os");
        auto quietly = [](PyObject *expected, auto &&step) {
            try {
                step();
            } catch (py::error_already_set &e) {
                if (!e.matches(expected)) throw;
            }
        };
        quietly(PyExc_ProcessLookupError, [&] { os.attr("kill")(pid, py::module_::import("signal").attr("SIGKILL")); });
        quietly(PyExc_ChildProcessError, [&] { os.attr("waitpid")(pid, 0); });
        py::object alive = py::getattr(server, "_forkserver_alive_fd", py::none());
        if (!alive.is_none()) quietly(PyExc_OSError, [&] { os.attr("close")(alive); });
        py::object address = py::getattr(server, "_forkserver_address", py::none());
        py::object abstract = py::module_::import("multiprocessing.util").attr("is_abstract_socket_namespace");
        if (!address.is_none() && !fx::truthy(abstract(address)))
            quietly(PyExc_OSError, [&] { os.attr("unlink")(address); });
        server.attr("_forkserver_alive_fd") = py::none();
        server.attr("_forkserver_address") = py::none();
        server.attr("_forkserver_pid") = py::none();
        forgot = true;
    });
    return forgot;
}

py::object open_pool(py::handle context, py::handle method, py::handle n_jobs, py::handle initializer,
                     py::handle initargs, ServerPreload &preload) {
    auto start = [&] {
        return context.attr("Pool")(n_jobs, py::arg("initializer") = initializer, py::arg("initargs") = initargs);
    };
    if (!fx::text_is(method, "forkserver")) return start();
    try {
        return start();
    } catch (py::error_already_set &e) {
        if (!(e.matches(PyExc_ConnectionError) || e.matches(PyExc_EOFError)) || !forget_server()) throw;
    }
    preload.add(method);  // the new server preloads the module too
    return start();
}

}  // namespace kv
