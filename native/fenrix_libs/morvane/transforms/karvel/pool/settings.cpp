// fenrix_libs.morvane.transforms.karvel -- the caller's settings a pool call borrows
//
// A call with a pool borrows some of the caller's process-wide settings for its
// time and gives each back as the caller has it at its end:
//   - SIGINT, deferred in the main thread while the pool lives: multiprocessing
//     starts and stops processes in Python code that an interrupt leaves half
//     done (a worker forked and never recorded, pipes never closed, a terminate
//     stopped midway). A SIGINT meanwhile is recorded and the caller's handler
//     run for it at the next safe point: each round of the wait for results (a
//     twentieth of a second), and the call's end.
//   - the start method: where the caller set none, starting a worker other than
//     by fork fixes the process's method to the platform's default
//     (multiprocessing asks for it); the last such call sets none again.
//   - what a child forked meanwhile (a fork worker, another thread's os.fork)
//     gets back: it knows no call that would give it back.
#include "pool.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace kv {

namespace {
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

// The caller's SIGINT handler while the main thread's call defers SIGINT, and
// after a call that could not put it back (the deferring handler then runs it
// at once, and the next call takes it for the caller's).
PyObject *caller_handler = nullptr;
bool deferring = false;   // a call of the main thread defers SIGINT now
int deferred_signal = 0;  // the SIGINT recorded meanwhile
unsigned long deferring_thread = 0;  // the thread whose call defers it

// signal's own functions, not the module's Python wrappers: the call looks at
// the handler each round of its wait, and runs no host code for it
py::object signal_module() { return py::module_::import("_signal"); }

bool is_deferring_handler(py::handle h) { return h.is(fx::module_attr("_pool_interrupted")); }
}  // namespace

int calls_in_flight() { return pool_calls_here(); }

bool interrupt_recorded() {
    return deferring && deferred_signal != 0 && PyThread_get_thread_ident() == deferring_thread;
}

// The handler the package installs: while a call defers, it records the
// signal; otherwise (a call could not put the caller's back) it is the caller's.
py::object pool_interrupted(py::object signum, py::object frame) {
    if (deferring) {
        deferred_signal = static_cast<int>(fx::index(signum));
        return py::none();
    }
    if (caller_handler) return py::reinterpret_borrow<py::object>(caller_handler)(signum, frame);
    return signal_module().attr("default_int_handler")(signum, frame);
}

// ---------------------------------------------------------------- the start method

std::pair<py::object, bool> start_method(py::handle mp) {
    py::object chosen = mp.attr("get_start_method")(py::arg("allow_none") = true);
    py::object methods = mp.attr("get_all_start_methods")();  // the platform's default first
    py::object first = fx::item(methods, 0);
    // while a call that found none set runs, the platform's default in its place
    // is that call's doing: a call from another thread finds none set as well
    const bool unset = chosen.is_none() || (unset_calls_here() > 0 && fx::compare(chosen, first, Py_EQ));
    if (!unset) return {chosen, false};
    if (fx::text_is(first, "fork") && fx::contains(methods, py::str("forkserver")))
        return {py::str(pidfds_offered() ? "forkserver" : "spawn"), true};
    return {first, true};
}

namespace {
// The platform's default fixed in place of no method, set back to none; a method
// the caller set meanwhile stays (one equal to the default reads as fixed).
void unset_fixed_method(py::handle mp) {
    py::object chosen = mp.attr("get_start_method")(py::arg("allow_none") = true);
    if (chosen.is_none() || !fx::compare(chosen, fx::item(mp.attr("get_all_start_methods")(), 0), Py_EQ)) return;
    mp.attr("set_start_method")(py::none(), py::arg("force") = true);
}
}  // namespace

// ---------------------------------------------------------------- a call's borrowing

BorrowedSettings::BorrowedSettings(py::object mp, bool unset) : mp_(std::move(mp)), unset_(unset) {}

void BorrowedSettings::begin() {
    // counted first: whatever the deferral raises, end() drops the counts
    ++pool_calls_here(), counted_ = true;
    if (unset_) ++unset_calls_here();
    py::object threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    py::object signal = signal_module();
    py::object installed = signal.attr("getsignal")(signal.attr("SIGINT"));
    // the package's handler, left in place by a call that could not put the caller's back
    const bool left = is_deferring_handler(installed);
    py::object caller = left ? py::reinterpret_borrow<py::object>(caller_handler) : installed;
    // ignored, the system's default or not Python's: nothing to defer; a nested
    // call's SIGINT is deferred by the outer one
    if (deferring || !caller || !PyCallable_Check(caller.ptr())) return;
    Py_XSETREF(caller_handler, caller.inc_ref().ptr());
    deferred_signal = 0;
    deferring_thread = PyThread_get_thread_ident();
    deferring = defers_ = true;  // taken for installed first: whatever the setting raises, the caller's goes back
    if (left) return;
    try {
        signal.attr("signal")(signal.attr("SIGINT"), fx::module_attr("_pool_interrupted"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // not the main interpreter's main thread (a subinterpreter): no signal reaches it
        deferring = defers_ = false;
        Py_CLEAR(caller_handler);
    }
}

// A handler that the caller's code installed since (its SIGINT handler, a
// callback the call ran) is the caller's from now on: it runs for a later
// SIGINT of the call, and stays after it. SIGINT is deferred again where the
// handler is Python's; where SIGINT is ignored or the system's, no more.
void BorrowedSettings::adopt() {
    if (!defers_) return;
    py::object signal = signal_module();
    py::object installed = signal.attr("getsignal")(signal.attr("SIGINT"));
    if (is_deferring_handler(installed)) return;
    if (!PyCallable_Check(installed.ptr())) {
        deferring = defers_ = false;
        deferred_signal = 0;  // what the caller now ignores
        Py_CLEAR(caller_handler);
        return;
    }
    Py_XSETREF(caller_handler, installed.inc_ref().ptr());
    signal.attr("signal")(signal.attr("SIGINT"), fx::module_attr("_pool_interrupted"));
}

void BorrowedSettings::raise_pending() {
    adopt();
    if (!defers_ || !deferred_signal) return;
    const int signum = deferred_signal;
    deferred_signal = 0;
    py::object handler = py::reinterpret_borrow<py::object>(caller_handler);
    try {
        handler(signum, py::none());
    } catch (py::error_already_set &) {
        // the handler's own error (Python's raises KeyboardInterrupt) is the call's
        try {
            adopt();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    adopt();
}

void BorrowedSettings::end(FirstError &errors) {
    if (counted_) {
        // a caller who chose none has chosen none after the last such call as well
        // (set before the count drops: another thread's call reads both)
        if (unset_ && unset_calls_here() == 1) errors.complete([&] { unset_fixed_method(mp_); });
        if (unset_) --unset_calls_here();
        --pool_calls_here();
        counted_ = false;
    }
    if (!defers_) return;
    // the caller's handler back, unless the caller's code installed one since
    py::object handler;
    const bool back = errors.complete([&] {
        adopt();
        if (!defers_) return;
        handler = py::reinterpret_borrow<py::object>(caller_handler);
        py::object signal = signal_module();
        signal.attr("signal")(signal.attr("SIGINT"), handler);
    });
    deferring = defers_ = false;
    // where it could not be put back, the package's handler stays and runs the caller's
    if (back) Py_CLEAR(caller_handler);
    if (handler && deferred_signal) {
        const int signum = deferred_signal;
        deferred_signal = 0;
        errors.run([&] { handler(signum, py::none()); });
    }
    deferred_signal = 0;
}

// ---------------------------------------------------------------- a child forked meanwhile

namespace {
// In a child forked while SIGINT was deferred: the caller's handler back, for
// the child knows no call that would give it back.
void interrupt_forked_in_child() {
    deferred_signal = 0;
    deferring = false;
    if (!caller_handler) return;
    py::object caller = py::reinterpret_steal<py::object>(caller_handler);
    caller_handler = nullptr;
    py::object signal = signal_module();
    if (is_deferring_handler(signal.attr("getsignal")(signal.attr("SIGINT")))) signal.attr("signal")(signal.attr("SIGINT"), caller);
}
}  // namespace

// In a child just forked: what the parent's calls in flight set for their time
// is set back, as they would have set it back themselves had they run there. A
// call that found no method set fixed the platform's default: the child has
// none set, and its own calls start what such a caller gets (a fork server of
// its own).
py::object pool_forked() {
    const bool inherited = calls_owner != 0 && calls_owner != static_cast<long>(::getpid());
    const bool calls_ran = inherited && pool_calls > 0;
    const bool unset_ran = inherited && unset_calls > 0;
    own_calls();
    interrupt_forked_in_child();
    server_forked_in_child(calls_ran);
    if (unset_ran) unset_fixed_method(fx::module_attr("multiprocessing"));
    return py::none();
}

}  // namespace kv
