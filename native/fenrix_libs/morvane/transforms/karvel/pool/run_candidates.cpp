// fenrix_libs.morvane.transforms.karvel -- running the candidates: in turn, in a process pool, or preallocated
#include "pool.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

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
// initializer, and then only candidate arguments. The tasks run the transform's
// own exec_tr, so the columns equal those of the sequential path.
//
// The start method is the one the caller set
// (multiprocessing.set_start_method); where none is set and the platform's
// default is fork, forkserver, as Python 3.14 chooses (server.cpp), or
// spawn where the system offers no pidfds: the pool could not hold a fork
// server's workers (held.cpp). Under fork the workers inherit the
// transform and the array; under the other methods an object that does not
// pickle is named before any worker starts, and one that cannot be loaded in a
// worker fails the call rather than the worker's start (the pool would start
// workers again and again). The call's shared file carries the data both ways
// (share.cpp), what the work reports is made again in the caller
// (reports.cpp), and a worker that ends fails the call (workers.cpp).
//
// However a call ends, its workers are stopped and the pool's pipes, the
// workers' sentinels and the shared file are closed before it returns or
// raises.

namespace {
PyObject *worker_transform = nullptr;  // set in pool workers only; lives as long as the worker
PyObject *worker_array = nullptr;
PyObject *worker_load_error = nullptr;  // what loading the transform raised in this worker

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
}  // namespace

py::object pool_label(py::handle self) {
    return fx::cat(py::type::handle_of(self).attr("__name__"), " ", fx::text_repr(py::getattr(self, "name", py::none())));
}

// What pickling raises for an object it cannot take (PicklingError, a TypeError
// or AttributeError of the object's own, whatever its __reduce__ raises); a
// MemoryError or an interrupt says nothing of the object.
bool does_not_pickle(const py::error_already_set &e) {
    return fx::is_exception_family(e) && !e.matches(PyExc_MemoryError);
}

bool pickles(py::handle dumps, py::handle o) {
    try {
        dumps(o);
        return true;
    } catch (py::error_already_set &e) {
        if (!does_not_pickle(e)) throw;
        return false;
    }
}

namespace {
// What of (transform, X) does not pickle: the array, an attribute of the
// transform, or the transform as a whole.
py::object unpicklable_part(py::handle dumps, py::handle self, py::handle X) {
    if (!pickles(dumps, X)) return py::str("the array X");
    py::object state = py::getattr(self, "__dict__", py::none());
    if (!state.is_none()) {
        for (py::handle pair : fx::snapshot(state.attr("items")())) {
            py::object value = fx::item(pair, 1);
            if (!pickles(dumps, value))
                return fx::cat("its attribute ", fx::text_repr(fx::item(pair, 0)), " (", fx::text_repr(value), ")");
        }
    }
    return py::str("the transform");
}

// pickle.dumps((self, X)), or a PicklingError naming what does not pickle,
// chained to the pickling error. With `buffers`, the arrays' memory goes there
// out of band.
py::object pickled_for_workers(py::handle self, py::handle X, py::handle method, py::list *buffers) {
    py::object pickle = py::module_::import("pickle");
    py::object dumps = pickle.attr("dumps");
    try {
        py::tuple payload = py::make_tuple(self, X);
        if (buffers)
            return dumps(payload, py::arg("protocol") = 5, py::arg("buffer_callback") = buffers->attr("append"));
        return dumps(payload, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
    } catch (py::error_already_set &e) {
        if (!does_not_pickle(e)) throw;
        py::object cause = fx::caught(e);
        py::object part = unpicklable_part(dumps, self, X);
        py::object text = fx::cat(
            pool_label(self), " cannot be sent to its process pool's workers (start method ", fx::text_repr(method),
            "): ", part, " does not pickle (", py::type::handle_of(cause).attr("__name__"), ": ", cause,
            "). Give the transform module-level functions and classes, switch its transform graph's "
            "multiprocessing off, or choose the 'fork' start method with multiprocessing.set_start_method.");
        raise_text_from(cause, pickle.attr("PicklingError").ptr(), text);
    }
}

// "UX1 'log': the fork server of its process pool (...) ended during the call; ..."
py::object server_ended_text(py::handle self, py::handle method, py::handle pid) {
    return fx::cat(pool_label(self), ": the fork server of its process pool (start method ", fx::text_repr(method),
                   ", pid ", pid,
                   ") ended during the call; the pool's workers were stopped, and the next call starts a new server.");
}

// The call's failure where one of the pool's own threads ended (pool.hpp).
[[noreturn]] void raise_thread_ended(py::handle self, py::handle method, py::handle pool, Workers &workers,
                                     const char *thread) {
    if (std::string(thread) == "worker") {
        // The worker thread ends where it could not start a worker in place of
        // one that ended (its fork server no longer serves, say): a worker that
        // ended before the call first looked was taken off the pool's list by
        // that thread, and the work would never be done. Any other end is a
        // death, as of the other threads.
        if (workers.server_ended() || workers.unserved())
            fx::raise_with(PyExc_RuntimeError, server_ended_text(self, method, workers.server_pid()));
        if (short_of_workers(pool))
            fx::raise_with(PyExc_RuntimeError,
                           fx::cat(pool_label(self), ": its process pool (start method ", fx::text_repr(method),
                                   ") could not start a worker in place of one that ended during the call; the "
                                   "pool's other workers were stopped."));
    }
    fx::raise_with(PyExc_RuntimeError,
                   fx::cat(pool_label(self), ": its process pool's ", thread,
                           " thread ended during the call (start method ", fx::text_repr(method),
                           "); the pool's workers were stopped."));
}

// The call's failure where a worker ended: before it had loaded its work (its
// start failed), or while it worked.
[[noreturn]] void raise_worker_ended(py::handle self, py::handle method, py::handle dead, py::handle share) {
    py::object pid = dead.attr("pid");
    py::object head = fx::cat(pool_label(self), ": a worker of its process pool (start method ", fx::text_repr(method),
                              ", pid ", pid, ") ", how_it_ended(dead));
    if (loaded_work(share, static_cast<long>(fx::index(pid))) == 0) {
        // Under forkserver and spawn a worker first imports the caller's main
        // module, as multiprocessing does for every worker it starts so.
        const bool prepares = !fx::text_is(method, "fork");
        fx::raise_with(PyExc_RuntimeError,
                       fx::cat(head, " before it had loaded its work; the pool's other workers were stopped. ",
                               prepares ? "Such a worker first imports the caller's main module: a script that does "
                                          "its work outside `if __name__ == '__main__':`, or that is read from "
                                          "standard input, fails there. "
                                        : "",
                               "What the worker wrote is on standard error."));
    }
    fx::raise_with(PyExc_RuntimeError,
                   fx::cat(head, " during the call; the pool's other workers were stopped. A column function that "
                                 "ends its process (os._exit, a crash in native code), or a worker the system stops "
                                 "(out of memory), ends the call."));
}

// The call's results as its pool sends them, in candidate order. A candidate
// that fails raises its error once the reports of the candidates before it and
// its own are made, as the sequential path stops there; a worker, or one of
// the pool's threads, that ends fails the call.
py::list collect(py::handle self, py::handle method, py::handle pool, Workers &workers, py::handle share,
                 std::uint64_t results_at, const py::list &args, Replay &replay, BorrowedSettings &settings) {
    // the candidates in chunks, as Pool.map cuts them; imap gives each chunk's
    // results in order, and takes a timeout; four chunks per worker the pool
    // started, as Pool.map counts them (its size is whatever count Pool took)
    const Py_ssize_t n = static_cast<Py_ssize_t>(args.size());
    const Py_ssize_t per_worker = 4 * std::max<Py_ssize_t>(fx::length(pool.attr("_pool")), 1);
    const Py_ssize_t size = (n + per_worker - 1) / per_worker;
    py::list chunks;
    for (Py_ssize_t i = 0; i < n; i += size) chunks.append(args[py::slice(i, std::min(i + size, n), 1)]);
    py::object results = pool.attr("imap")(fx::module_attr("_pool_task"), chunks);
    py::handle timeout = fx::once([] { return py::module_::import("multiprocessing").attr("TimeoutError"); });
    py::list raw;
    for (size_t got = 0; got < chunks.size();) {
        settings.raise_pending();
        py::object sent;
        try {
            sent = results.attr("next")(kPollSeconds);
        } catch (py::error_already_set &e) {
            if (!e.matches(timeout)) throw;
        }
        if (sent) {
            // a failure ends the call: the workers stop before it is loaded (the
            // others may be computing and sending more, large errors among them)
            if (task_failure(sent)) stop_workers(pool, workers);
            take_task(self, method, sent, raw, replay, share, results_at);
            ++got;
            continue;
        }
        py::object dead = workers.ended();
        if (dead.is_none()) {
            const char *thread = pool_thread_ended(pool);
            if (!thread) continue;
            stop_workers(pool, workers);
            raise_thread_ended(self, method, pool, workers, thread);
        }
        // A SIGINT that ended a worker (one that took it: a worker of a fork
        // server that no call of the package started) reached the caller too:
        // its handler decides first, and Python's raises with no worker's end chained.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        settings.raise_pending();
        stop_workers(pool, workers);
        if (workers.server_ended(dead)) fx::raise_with(PyExc_RuntimeError, server_ended_text(self, method, workers.server_pid()));
        raise_worker_ended(self, method, dead, share);
    }
    return raw;
}

// A forkserver worker that no pidfd could be had for could not be stopped
// should the call fail: the call ends before its work begins.
[[noreturn]] void raise_unheld(py::handle self, py::handle method, py::handle unheld) {
    py::object error = fx::item(unheld, 1);
    py::object text = fx::cat(
        pool_label(self), ": its process pool (start method ", fx::text_repr(method), ") could not hold its worker (pid ",
        fx::item(unheld, 0), ") to stop it should the call fail (OSError: ", error,
        "); the pool was closed before any work began. Free some of the process's file descriptors, lower n_jobs, "
        "or choose the 'spawn' start method with multiprocessing.set_start_method.");
    raise_text_from(error, PyExc_RuntimeError, text);
}
}  // namespace

namespace {
// ---------------------------------------------------------------- what a call asks of its pool

// A worker started other than by fork imports the caller's main module before
// its work (as `__mp_main__`), running a script's top level again: a pool call
// made there fails as multiprocessing's own start of a process fails there,
// before any process starts or any column is computed (a worker's own call
// would start workers that import the script again, each one's call more).
void check_not_bootstrapping() {
    // read off multiprocessing's record of this process, running no host code on every call
    py::object current = py::getattr(py::module_::import("multiprocessing.process"), "_current_process", py::none());
    if (!fx::truthy(py::getattr(current, "_inheriting", py::bool_(false)))) return;
    py::module_::import("multiprocessing.spawn").attr("_check_not_importing_main")();
}

// n_jobs as a count, or the number of candidates where n_jobs (None: the
// pool's own default, the processor count) asks for more workers: one with no
// candidate to compute costs its start and nothing else. A numpy bool counts as
// its 0 or 1, as the pool takes it (it counts by subtraction), so the pool is
// given a host int; any other n_jobs (below 1, not an integer) goes to the pool
// as it is, which gives its own error for it.
py::object pool_size(py::handle n_jobs, const py::list &candidates) {
    py::object given = py::reinterpret_borrow<py::object>(n_jobs), asked = given;
    if (asked.is_none()) {
        // as the pool counts them: the processors this process may use, where Python tells them
        py::object os = py::module_::import("os");
        asked = py::getattr(os, "process_cpu_count", os.attr("cpu_count"))();
    }
    if (fx::isinstance(asked, handles().np_bool)) asked = py::int_(fx::truthy(asked) ? 1 : 0);
    if (asked.is_none() || !PyIndex_Check(asked.ptr())) return given;
    py::object wanted;
    try {
        PyObject *count = PyNumber_Index(asked.ptr());
        if (!count) throw py::error_already_set();
        wanted = py::reinterpret_steal<py::object>(count);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        return given;  // the pool meets it
    }
    py::int_ most(static_cast<Py_ssize_t>(candidates.size()));
    return fx::compare(wanted, most, Py_GT) ? py::object(most) : wanted;
}
}  // namespace

namespace {
void keep_work(py::object transform, py::object X, py::object share, py::object errstate) {
    Py_XSETREF(worker_transform, transform.release().ptr());
    Py_XSETREF(worker_array, X.release().ptr());
    if (!share.is_none()) attach_share(share);
    keep_error_state(errstate);
    note_loaded();
}
}  // namespace

py::object pool_init(py::object transform, py::object X, py::object share, py::object errstate,
                     py::object interrupts) {
    take_no_interrupts(interrupts);
    keep_work(std::move(transform), std::move(X), std::move(share), std::move(errstate));
    return py::none();
}

py::object pool_load(py::object payload, py::object errstate, py::object interrupts) {
    take_no_interrupts(interrupts);
    end_with_server();
    keep_error_state(errstate);
    const bool pickled = PyBytes_Check(payload.ptr());
    if (!pickled) attach_share(payload);
    try {
        py::object loaded = pickled ? py::module_::import("pickle").attr("loads")(payload) : load_from_share(payload);
        keep_work(fx::item(loaded, 0), fx::item(loaded, 1), py::none(), errstate);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        // the tasks report it: the pool would start workers again and again
        Py_XSETREF(worker_load_error, fx::caught(e).release().ptr());
        note_loaded();
    }
    return py::none();
}

namespace {
// One candidate of a task, as the worker sends it (crossing.cpp).
py::object run_candidate(py::handle arg) {
    py::object out;
    py::object reports =
        run_reported([&] { out = run_under_caller(py::handle(worker_transform).attr("exec_tr"), arg, py::handle(worker_array)); });
    if (results_placed()) {
        py::object placed = place_result(out, reports);
        if (!placed.is_none()) return placed;
    }
    return py::make_tuple(0, out, reports);
}
}  // namespace

// A task's outcome, pickled here part by part (crossing.cpp): any
// candidate's error, whatever its class, is sent and not raised, so that the
// worker runs on and multiprocessing carries bytes alone.
py::object pool_task(py::object args) {
    if (!worker_transform && !worker_load_error) fx::raise(PyExc_RuntimeError, "pool worker used before its initializer ran");
    // the caller names the transform that did not load here
    if (worker_load_error) return task_unloaded(py::handle(worker_load_error));
    py::list done, sent;
    for (py::handle arg : fx::snapshot(args)) {
        py::object entry;
        try {
            entry = run_candidate(arg);
        } catch (py::error_already_set &e) {
            return task_failed(e, done, true);
        }
        try {
            sent.append(sent_entry(entry));
        } catch (py::error_already_set &e) {
            if (!does_not_pickle(e)) throw;
            return task_failed(e, done, false);
        }
        done.append(entry);
    }
    return task_sent(sent);
}

py::list run_candidates(py::handle self, py::handle X, py::handle n_jobs, const py::list &args) {
    py::list results;
    if (!uses_pool(self)) {
        py::object exec_tr = self.attr("exec_tr");
        for (py::handle a : args) results.append(exec_tr(a, X));
        return results;
    }
    check_not_bootstrapping();
    if (py::len(args) == 0) return results;  // nothing to compute: no pool to open
    py::object mp = fx::module_attr("multiprocessing");
    const std::pair<py::object, bool> chosen = start_method(mp);
    const py::object &method = chosen.first;
    if (!fx::text_is(method, "forkserver") && children_reaped_by_system() && !pidfds_offered()) {
        // The workers would be the caller's children, which the system reaps as
        // they end: with no pidfd to hold them, a worker's pid may name another
        // process by the time it is signalled, and multiprocessing takes an
        // ended one for running. The columns are computed in the caller.
        py::object exec_tr = self.attr("exec_tr");
        for (py::handle a : args) results.append(exec_tr(a, X));
        return results;
    }
    // the error state of the call, which its workers take (see above)
    py::dict modes = handles().np_geterr();
    py::object errcall = handles().numpy.attr("geterrcall")();
    py::tuple errstate = worker_error_state(modes, errcall, !fx::text_is(method, "fork"));
    Replay replay(modes, errcall);
    // From here on every step is taken however the ones before it ended, and
    // the call raises the first error (pool.hpp): nothing of the pool outlives
    // the call, whatever a call into Python raises (an interrupt lands anywhere).
    FirstError errors;
    py::object share = py::none();
    ServerPreload preload;
    BorrowedSettings settings(mp, chosen.second);
    py::list reports;
    py::object interrupts = py::none();  // read before the call defers SIGINT: the caller's
    errors.run([&] {
        interrupts = caller_interrupts();
        settings.begin();
    });
    // what a call stopped by force left is finished first (Ctrl-C deferred meanwhile)
    if (!errors.failed()) errors.run([&] { finish_stopped_pools(true); });
    if (!errors.failed()) errors.run([&] {
        share = open_share();
        std::uint64_t results_at = 0;
        py::object initializer, initargs;
        if (fx::text_is(method, "fork")) {
            if (!share.is_none()) results_at = lay_out(share, py::none(), py::list());
            initializer = fx::module_attr("_pool_init");
            initargs = py::make_tuple(self, X, share, errstate, interrupts);
        } else if (!share.is_none()) {
            py::list buffers;
            py::object pickled = pickled_for_workers(self, X, method, &buffers);
            results_at = lay_out(share, pickled, buffers);
            initializer = fx::module_attr("_pool_load");
            initargs = py::make_tuple(share, errstate, interrupts);
        } else {
            initializer = fx::module_attr("_pool_load");
            initargs = py::make_tuple(pickled_for_workers(self, X, method, nullptr), errstate, interrupts);
        }
        py::object pool = py::none(), server_pid = py::none();
        errors.run([&] {
            bool lost = false;
            try {
                open_pool(mp.attr("get_context")(method), method, pool_size(n_jobs, args), initializer, initargs,
                          preload, pool, server_pid, lost);
            } catch (py::error_already_set &e) {
                // every start met a fork server that no longer serves (killed, and its successor too)
                if (!lost) throw;
                raise_text_from(fx::caught(e), PyExc_RuntimeError, server_ended_text(self, method, server_pid));
            }
        });
        if (pool.is_none()) return;
        py::list raw;
        {
            Workers workers(pool, method, server_pid);
            workers.transform = self;
            if (!errors.failed())
                errors.run([&] {
                    workers.look();
                    if (!workers.unheld().is_none()) {
                        workers.closing = true;
                        raise_unheld(self, method, workers.unheld());
                    }
                    raw = collect(self, method, pool, workers, share, results_at, args, replay, settings);
                });
            // the workers are stopped and the pool's pipes closed however the call ended
            shut(pool, workers, errors);
        }
        if (!errors.failed()) results = results_of(self, raw, share, results_at, reports);
    });
    errors.run([&] { preload.restore(); });
    if (!share.is_none()) errors.complete([&] { close_share(share); });
    settings.end(errors);
    errors.run([&] { close_forgotten(); });
    errors.run([&] { finish_stopped_pools(false); });
    errors.raise();
    for (py::handle r : fx::snapshot(reports)) replay.candidate(r);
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
    int raised = 0;
    for (int f : column_flags) raised |= f;
    if (!raised) return true;
    int warned = 0;
    for (int c = 0; c < 4; ++c) {
        if (!(raised & (1 << c))) continue;
        py::object mode = state[kErrCategories[c].first];
        if (fx::text_is(mode, "warn")) warned |= 1 << c;
        else if (!fx::text_is(mode, "ignore")) return false;  // raise, call, print, log: the plain way
    }
    if (!warned) return true;
    const std::string name = fx::utf8(fx::text(ufunc.attr("__name__")));
    for (int f : column_flags)
        for (int c = 0; c < 4; ++c)
            if (f & warned & (1 << c)) {
                const std::string text = std::string(kErrCategories[c].second) + " encountered in " + name;
                if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
            }
    return true;
}

}  // namespace kv

void register_pool(py::module_ &m) {
    fx::def_function(m, "_pool_init", &kv::pool_init, py::arg("transform"), py::arg("X"), py::arg("share") = py::none(),
                     py::arg("errstate") = py::none(), py::arg("interrupts") = py::none());
    fx::def_function(m, "_pool_load", &kv::pool_load, py::arg("payload"), py::arg("errstate") = py::none(),
                     py::arg("interrupts") = py::none());
    fx::def_function(m, "_pool_task", &kv::pool_task, py::arg("args"));
    fx::def_function(m, "_pool_forked", &kv::pool_forked);
    fx::def_function(m, "_pool_interrupted", &kv::pool_interrupted, py::arg("signum"), py::arg("frame"));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = m.attr("_pool_forked"));
}
