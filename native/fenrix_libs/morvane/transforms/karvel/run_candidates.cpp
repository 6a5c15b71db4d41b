// fenrix_libs.morvane.transforms.karvel -- running the candidates: in turn, in a process pool, or preallocated
#include "pool.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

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
// default is fork, forkserver, as Python 3.14 chooses (pool_server.cpp), or
// spawn where the system offers no pidfds: the pool could not hold a fork
// server's workers (pool_held.cpp). Under fork the workers inherit the
// transform and the array; under the other methods an object that does not
// pickle is named before any worker starts, and one that cannot be loaded in a
// worker fails the call rather than the worker's start (the pool would start
// workers again and again). The call's shared file carries the data both ways
// (pool_share.cpp), what the work reports is made again in the caller
// (pool_reports.cpp), and a worker that ends fails the call (pool_workers.cpp).
//
// However a call ends, its workers are stopped and the pool's pipes, the
// workers' sentinels and the shared file are closed before it returns or
// raises.

namespace {
PyObject *worker_transform = nullptr;  // set in pool workers only; lives as long as the worker
PyObject *worker_array = nullptr;
PyObject *worker_load_error = nullptr;  // what loading the transform raised in this worker

// Calls in flight with a pool, and those that found no start method set
// (GIL-guarded), in the process that counted them: a child forked meanwhile
// runs none of them.
int pool_calls = 0, unset_calls = 0;
long calls_owner = 0;

void own_calls() {
    const long self = static_cast<long>(::getpid());
    if (calls_owner != self) calls_owner = self, pool_calls = unset_calls = 0;
}

int &unset_calls_here() {
    own_calls();
    return unset_calls;
}

int &pool_calls_here() {
    own_calls();
    return pool_calls;
}

void interrupt_forked_in_child();

// In a child just forked: what the parent's calls in flight set for their time
// is set back, as they would have set it back themselves had they run there. A
// call that found no method set fixed the platform's default (see above): the
// child has none set, and its own calls start what such a caller gets (a fork
// server of its own).
py::object forked_in_child() {
    const bool inherited = calls_owner != 0 && calls_owner != static_cast<long>(::getpid());
    const bool calls_ran = inherited && pool_calls > 0;
    const bool unset_ran = inherited && unset_calls > 0;
    own_calls();
    interrupt_forked_in_child();
    server_forked_in_child(calls_ran);
    if (unset_ran) {
        py::object mp = fx::module_attr("multiprocessing");
        py::object chosen = mp.attr("get_start_method")(py::arg("allow_none") = true);
        if (!chosen.is_none() && fx::compare(chosen, fx::item(mp.attr("get_all_start_methods")(), 0), Py_EQ))
            mp.attr("set_start_method")(py::none(), py::arg("force") = true);
    }
    return py::none();
}

// The start method of the call's pool (see above), and whether the caller set
// none. Starting a worker other than by fork fixes the process's method to the
// platform's default (multiprocessing asks for it): while a call that found
// none set runs, the platform's default in its place is that call's doing, not
// the caller's choice, and a call from another thread finds none set as well.
std::pair<py::object, bool> start_method(py::handle mp) {
    py::object chosen = mp.attr("get_start_method")(py::arg("allow_none") = true);
    py::object methods = mp.attr("get_all_start_methods")();  // the platform's default first
    py::object first = fx::item(methods, 0);
    const bool unset = chosen.is_none() || (unset_calls_here() > 0 && fx::compare(chosen, first, Py_EQ));
    if (!unset) return {chosen, false};
    if (fx::text_is(first, "fork") && fx::contains(methods, py::str("forkserver")))
        return {py::str(pidfds_offered() ? "forkserver" : "spawn"), true};
    return {first, true};
}

// Ctrl-C deferred while the call's pool lives, in the main thread (where
// Python runs signal handlers) with a handler of Python's own for SIGINT:
// multiprocessing starts and ends its processes in Python code that an
// interrupt leaves half done (a worker forked and never recorded, pipes never
// closed, a terminate that stopped midway). A SIGINT meanwhile is recorded and
// the caller's handler run for it at the next safe point: each round of the
// wait for results (a twentieth of a second), and the call's end. A child
// forked meanwhile (a fork worker, or another thread's fork) has the caller's
// handler back at once (forked_in_child).
int deferred_signal = 0;               // the SIGINT recorded meanwhile (main thread only)
PyObject *deferring_for = nullptr;     // the caller's handler, while SIGINT is deferred

py::object defer_interrupt(py::object signum, py::object) {
    deferred_signal = static_cast<int>(fx::index(signum));
    return py::none();
}

class DeferredInterrupt {
  public:
    DeferredInterrupt() = default;
    DeferredInterrupt(const DeferredInterrupt &) = delete;
    DeferredInterrupt &operator=(const DeferredInterrupt &) = delete;

    void begin() {
        py::object threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        py::object signal = py::module_::import("signal");
        py::object caller = signal.attr("getsignal")(signal.attr("SIGINT"));
        if (!PyCallable_Check(caller.ptr()) || deferring_for) return;  // ignored, the system's default, or not Python's
        // taken for installed first: whatever the setting raises, the caller's goes back
        caller_ = caller;
        deferring_for = caller.inc_ref().ptr();
        deferred_signal = 0;
        try {
            signal.attr("signal")(signal.attr("SIGINT"), fx::module_attr("_pool_interrupted"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            // not the main interpreter's main thread (a subinterpreter): no signal reaches it
            caller_ = py::object();
            Py_CLEAR(deferring_for);
        }
    }
    // at a safe point: the caller's handler run for a SIGINT recorded meanwhile
    // (Python's default raises KeyboardInterrupt)
    void raise_pending() {
        if (!caller_ || !deferred_signal) return;
        const int signum = deferred_signal;
        deferred_signal = 0;
        caller_(signum, py::none());
    }
    // the caller's handler back (a few times over should the setting raise),
    // then run for a SIGINT recorded and not yet raised
    void end(FirstError &errors) {
        if (!caller_) return;
        errors.complete([&] {
            py::object signal = py::module_::import("signal");
            signal.attr("signal")(signal.attr("SIGINT"), caller_);
        });
        Py_CLEAR(deferring_for);
        errors.run([&] { raise_pending(); });
        caller_ = py::object();
    }

  private:
    py::object caller_;
};

// In a child forked while SIGINT was deferred: the caller's handler back, for
// the child knows no call that would give it back.
void interrupt_forked_in_child() {
    deferred_signal = 0;
    if (!deferring_for) return;
    py::object caller = py::reinterpret_steal<py::object>(deferring_for);
    deferring_for = nullptr;
    py::object signal = py::module_::import("signal");
    if (signal.attr("getsignal")(signal.attr("SIGINT")).is(fx::module_attr("_pool_interrupted")))
        signal.attr("signal")(signal.attr("SIGINT"), caller);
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
}  // namespace

// Whether `o` pickles with `dumps`.
bool pickles(py::handle dumps, py::handle o) {
    try {
        dumps(o);
        return true;
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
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

// "UX1 'log': the fork server of its process pool (...) ended during the call; ..."
py::object server_ended_text(py::handle self, py::handle method, py::handle pid) {
    return fx::cat(py::type::handle_of(self).attr("__name__"), " ", fx::text_repr(py::getattr(self, "name", py::none())),
                   ": the fork server of its process pool (start method ", fx::text_repr(method), ", pid ", pid,
                   ") ended during the call; the pool's workers were stopped, and the next call starts a new server.");
}

// The call's results as its pool gives them, in candidate order. A candidate
// that fails raises its error once the reports of the candidates before it and
// its own are made, as the sequential path stops there; a worker that ends
// fails the call.
py::list collect(py::handle self, py::handle method, py::handle pool, Workers &workers, const py::list &args,
                 Replay &replay, DeferredInterrupt &interrupt) {
    // the candidates in chunks, as Pool.map cuts them; imap gives each chunk's
    // results in order, and takes a timeout
    const Py_ssize_t n = static_cast<Py_ssize_t>(args.size());
    const Py_ssize_t per_worker = 4 * std::max<Py_ssize_t>(fx::index(pool.attr("_processes")), 1);
    const Py_ssize_t size = (n + per_worker - 1) / per_worker;
    py::list chunks;
    for (Py_ssize_t i = 0; i < n; i += size) chunks.append(args[py::slice(i, std::min(i + size, n), 1)]);
    py::object results = pool.attr("imap")(fx::module_attr("_pool_task"), chunks);
    py::handle timeout = fx::once([] { return py::module_::import("multiprocessing").attr("TimeoutError"); });
    py::list raw;
    for (size_t got = 0; got < chunks.size();) {
        interrupt.raise_pending();
        try {
            for (py::handle r : fx::snapshot(results.attr("next")(kPollSeconds))) raw.append(r);
            ++got;
            continue;
        } catch (py::error_already_set &e) {
            if (!e.matches(timeout)) {
                if (fx::is_exception_family(e)) {
                    for (py::handle r : fx::snapshot(raw)) replay.candidate(fx::item(r, fx::length(r) - 1));
                    replay.candidate(reports_of_failure(e));
                }
                throw;
            }
        }
        py::object dead = workers.ended();
        if (dead.is_none()) {
            if (!pool_thread_ended(pool)) continue;
            // The pool's worker thread ends only where it could not start a worker
            // in place of one that ended (its fork server no longer serves, say);
            // a worker that ended before the call first looked was taken off the
            // pool's list by that thread, and the work would never be done.
            stop_workers(pool, workers);
            if (workers.server_ended() || workers.unserved()) fx::raise_with(PyExc_RuntimeError, server_ended_text(self, method, workers.server_pid()));
            fx::raise_with(PyExc_RuntimeError,
                           fx::cat(py::type::handle_of(self).attr("__name__"), " ",
                                   fx::text_repr(py::getattr(self, "name", py::none())),
                                   ": its process pool (start method ", fx::text_repr(method),
                                   ") could not start a worker in place of one that ended during the call; the "
                                   "pool's other workers were stopped."));
        }
        stop_workers(pool, workers);
        if (workers.server_ended(dead)) fx::raise_with(PyExc_RuntimeError, server_ended_text(self, method, workers.server_pid()));
        fx::raise_with(PyExc_RuntimeError,
                       fx::cat(py::type::handle_of(self).attr("__name__"), " ",
                               fx::text_repr(py::getattr(self, "name", py::none())),
                               ": a worker of its process pool (start method ", fx::text_repr(method), ", pid ",
                               dead.attr("pid"), ") ", how_it_ended(dead),
                               " during the call; the pool's other workers were stopped. A column function that "
                               "ends its process (os._exit, a crash in native code), or a worker the system stops "
                               "(out of memory), ends the call."));
    }
    return raw;
}

// A forkserver worker that no pidfd could be had for could not be stopped
// should the call fail: the call ends before its work begins.
[[noreturn]] void raise_unheld(py::handle self, py::handle method, py::handle unheld) {
    py::object error = fx::item(unheld, 1);
    py::object text = fx::cat(
        py::type::handle_of(self).attr("__name__"), " ", fx::text_repr(py::getattr(self, "name", py::none())),
        ": its process pool (start method ", fx::text_repr(method), ") could not hold its worker (pid ",
        fx::item(unheld, 0), ") to stop it should the call fail (OSError: ", error,
        "); the pool was closed before any work began. Free some of the process's file descriptors, lower n_jobs, "
        "or choose the 'spawn' start method with multiprocessing.set_start_method.");
    raise_text_from(error, PyExc_RuntimeError, text);
}
}  // namespace

py::object pool_forked() { return forked_in_child(); }

py::object pool_interrupted(py::object signum, py::object frame) { return defer_interrupt(signum, frame); }

py::object pool_init(py::object transform, py::object X, py::object share, py::object errstate) {
    Py_XSETREF(worker_transform, transform.release().ptr());
    Py_XSETREF(worker_array, X.release().ptr());
    if (!share.is_none()) attach_share(share);
    keep_error_state(errstate);
    return py::none();
}

py::object pool_load(py::object payload, py::object errstate) {
    end_with_server();
    keep_error_state(errstate);
    try {
        const bool pickled = PyBytes_Check(payload.ptr());
        py::object loaded = pickled ? py::module_::import("pickle").attr("loads")(payload) : load_from_share(payload);
        pool_init(fx::item(loaded, 0), fx::item(loaded, 1), pickled ? py::none() : payload, errstate);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        Py_XSETREF(worker_load_error, fx::caught(e).release().ptr());
    }
    return py::none();
}

namespace {
// One candidate of a task, `before` the results of the task's candidates run before it.
py::object run_candidate(py::handle arg, const py::list &before) {
    py::object out;
    py::object reports = run_reported(
        [&] { out = py::handle(worker_transform).attr("exec_tr")(arg, py::handle(worker_array)); }, before);
    if (results_placed()) {
        py::object placed = place_result(out, reports);
        if (!placed.is_none()) return placed;
    }
    return py::make_tuple(0, out, reports);
}
}  // namespace

py::object pool_task(py::object args) {
    if (worker_load_error) {
        py::handle err(worker_load_error);
        py::object text = fx::cat("a process pool worker could not load the transform sent to it (",
                                  py::type::handle_of(err).attr("__name__"), ": ", err,
                                  "); the classes and functions it holds must be importable by name in a new process");
        raise_text_from(err, PyExc_RuntimeError, text);
    }
    if (!worker_transform) fx::raise(PyExc_RuntimeError, "pool worker used before its initializer ran");
    py::list done;
    for (py::handle arg : fx::snapshot(args)) done.append(run_candidate(arg, done));
    return std::move(done);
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
    const std::pair<py::object, bool> chosen = start_method(mp);
    const py::object &method = chosen.first;
    const bool unset = chosen.second;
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
    py::tuple errstate = worker_error_state(modes, errcall);
    Replay replay(modes, errcall);
    // From here on every step is taken however the ones before it ended, and
    // the call raises the first error (pool.hpp): nothing of the pool outlives
    // the call, whatever a call into Python raises (an interrupt lands anywhere).
    FirstError errors;
    py::object share = py::none();
    ServerPreload preload;
    DeferredInterrupt interrupt;
    bool counted = false;
    py::list reports;
    errors.run([&] { interrupt.begin(); });
    if (!errors.failed()) errors.run([&] {
        ++pool_calls_here(), counted = true;  // undone below, however the call ends
        if (unset) ++unset_calls_here();
        share = open_share();
        std::uint64_t results_at = 0;
        py::object initializer, initargs;
        if (fx::text_is(method, "fork")) {
            if (!share.is_none()) results_at = lay_out(share, py::none(), py::list());
            initializer = fx::module_attr("_pool_init");
            initargs = py::make_tuple(self, X, share, errstate);
        } else if (!share.is_none()) {
            py::list buffers;
            py::object pickled = pickled_for_workers(self, X, method, &buffers);
            results_at = lay_out(share, pickled, buffers);
            initializer = fx::module_attr("_pool_load");
            initargs = py::make_tuple(share, errstate);
        } else {
            initializer = fx::module_attr("_pool_load");
            initargs = py::make_tuple(pickled_for_workers(self, X, method, nullptr), errstate);
        }
        py::object pool = py::none(), server_pid = py::none();
        errors.run([&] {
            bool lost = false;
            try {
                open_pool(mp.attr("get_context")(method), method, n_jobs, initializer, initargs, preload, pool,
                          server_pid, lost);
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
            if (!errors.failed())
                errors.run([&] {
                    workers.look();
                    if (!workers.unheld().is_none()) {
                        workers.closing = true;
                        raise_unheld(self, method, workers.unheld());
                    }
                    raw = collect(self, method, pool, workers, args, replay, interrupt);
                });
            // the workers are stopped and the pool's pipes closed however the call ended
            shut(pool, workers, errors);
        }
        if (!errors.failed()) results = results_of(raw, share, results_at, reports);
    });
    errors.run([&] { preload.restore(); });
    if (counted) {
        // a caller who chose none has chosen none after the last such call as well
        // (set before the count drops: another thread's call reads both)
        if (unset && unset_calls_here() == 1)
            errors.complete([&] { mp.attr("set_start_method")(py::none(), py::arg("force") = true); });
        if (unset) --unset_calls_here();
        --pool_calls_here();
    }
    if (!share.is_none()) errors.complete([&] { share.attr("close")(); });
    interrupt.end(errors);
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
                     py::arg("errstate") = py::none());
    fx::def_function(m, "_pool_load", &kv::pool_load, py::arg("payload"), py::arg("errstate") = py::none());
    fx::def_function(m, "_pool_task", &kv::pool_task, py::arg("args"));
    fx::def_function(m, "_pool_forked", &kv::pool_forked);
    fx::def_function(m, "_pool_interrupted", &kv::pool_interrupted, py::arg("signum"), py::arg("frame"));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = m.attr("_pool_forked"));
}
