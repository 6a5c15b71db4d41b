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
//   - SIGINT blocked in the calling thread while the pool starts: none of the
//     pool's processes takes it (below).
//   - what a child forked meanwhile (a fork worker, another thread's os.fork)
//     gets back: it knows no call that would give it back.
#include "pool.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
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

namespace {
// In a worker of the pool: SIGINT is the caller's to decide on (set as the
// worker loads its work). Inherited by a child the worker forks.
bool worker_takes_none = false;
}  // namespace

// The handler the package installs: while a call defers, it records the
// signal; in a worker, it does nothing; otherwise (a call could not put the
// caller's back) it is the caller's.
py::object pool_interrupted(py::object signum, py::object frame) {
    if (worker_takes_none) return py::none();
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

// ---------------------------------------------------------------- the pool's processes take no SIGINT
//
// A terminal's Ctrl-C sends SIGINT to the whole process group: the caller, its
// fork server and the pool's workers. The caller's handler decides for the call
// (Python's raises KeyboardInterrupt, one that sets a flag lets the call give
// its columns), and the call stops its workers itself; a worker that took the
// signal printed multiprocessing's traceback, or ended before it had loaded its
// work and failed the call, and its column function's KeyboardInterrupt came
// back as the call's. So none of the pool's processes takes it. A signal mask
// is inherited through fork, through the fork and exec of a spawned worker and
// of the fork server's start, and by the threads made meanwhile: SIGINT is
// blocked in the calling thread while the pool starts (the pool's threads are
// made then, and start any later worker or fork server), and each worker, as
// it loads its work, takes SIGINT as the caller does (ignored, the system's
// default, or else a handler that does nothing) and unblocks it. A SIGINT that
// arrived meanwhile reaches the caller the moment its thread unblocks it, and
// the worker's handler. A fork server started so keeps it blocked (it ignores
// SIGINT once it serves); a process it forks that is no worker of the pool (one
// of the caller's own) has it unblocked as it starts, as any server gives it.

namespace {
#if defined(__unix__) || defined(__APPLE__)
// SIGINT blocked in this thread by a pool's start (the thread's own mask had it
// unblocked); a child forked from the thread meanwhile inherits that
thread_local bool start_blocks = false;

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

bool interrupt_blocked() {
    sigset_t now;
    sigemptyset(&now);
    return pthread_sigmask(SIG_BLOCK, nullptr, &now) == 0 && sigismember(&now, SIGINT) == 1;
}

void unblock_interrupt() {
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Whether the Python code that called os.fork (read in an at-fork hook) is
// `function` of a file ending in `file`.
bool forked_in(const char *function, const char *file) {
    PyFrameObject *frame = PyEval_GetFrame();
    if (!frame) return false;
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
    return fx::text_is(code.attr("co_name"), function) && fx::truthy(code.attr("co_filename").attr("endswith")(file));
}

// Whether this process is a worker of the pool, as multiprocessing's record
// of it tells once it bootstraps: its initializer is the module's.
bool pool_worker_bootstrapping() {
    py::object process = py::module_::import("multiprocessing.process").attr("current_process")();
    py::object target = py::getattr(process, "_target", py::none());
    py::object args = py::getattr(process, "_args", py::none());
    if (!target.is(py::module_::import("multiprocessing.pool").attr("worker")) || !PyTuple_Check(args.ptr()) ||
        PyTuple_GET_SIZE(args.ptr()) < 3)
        return false;
    py::handle initializer = PyTuple_GET_ITEM(args.ptr(), 2);
    return initializer.is(fx::module_attr("_pool_load")) || initializer.is(fx::module_attr("_pool_init"));
}

// In a process a fork server forked with SIGINT blocked (a server a pool's
// start made): multiprocessing runs this as the process bootstraps (its
// after-fork hooks), once it knows what the process runs.
void server_child_bootstrapped(long pid) {
    if (static_cast<long>(::getpid()) != pid) return;  // a child of that process: its mask is its own
    if (!pool_worker_bootstrapping()) unblock_interrupt();  // a worker's initializer unblocks it
}
#endif
}  // namespace

StartWithoutInterrupts::StartWithoutInterrupts(py::handle method) {
#if defined(__unix__) || defined(__APPLE__)
    if (pthread_sigmask(SIG_BLOCK, nullptr, &old_) != 0) return;
    // multiprocessing's resource tracker, started on the first use of the
    // spawn and forkserver methods, unblocks SIGINT (and SIGTERM) in the thread
    // that starts it: started first, before the block (and the mask put back)
    try {
        if (!fx::text_is(method, "fork")) py::module_::import("multiprocessing.resource_tracker").attr("ensure_running")();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        throw;
    }
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked_ = true;
    was_ = start_blocks;
    start_blocks = start_blocks || sigismember(&old_, SIGINT) != 1;
#else
    (void)method;
#endif
}

StartWithoutInterrupts::~StartWithoutInterrupts() {
#if defined(__unix__) || defined(__APPLE__)
    if (!blocked_) return;
    // the thread's mask as it was: a SIGINT pending reaches the caller now
    start_blocks = was_;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
#endif
}

py::object caller_interrupts() {
    py::object signal = signal_module();
    py::object handler = signal.attr("getsignal")(signal.attr("SIGINT"));
    if (PyLong_Check(handler.ptr())) return py::int_(fx::index(handler));
    return py::none();
}

void take_no_interrupts(py::handle caller) {
    worker_takes_none = true;
    py::object signal = signal_module();
    py::object handler = caller.is_none() ? fx::module_attr("_pool_interrupted") : py::reinterpret_borrow<py::object>(caller);
    signal.attr("signal")(signal.attr("SIGINT"), handler);
#if defined(__unix__) || defined(__APPLE__)
    unblock_interrupt();
#endif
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

// In a child just forked from a thread whose SIGINT a pool's start blocks:
// the caller's mask back, unless it is a worker the start forks (its
// initializer unblocks it). In a child a fork server forked with SIGINT
// blocked: unblocked as it bootstraps, unless it is a worker of the pool.
void mask_forked_in_child() {
#if defined(__unix__) || defined(__APPLE__)
    if (start_blocks) {
        start_blocks = false;
        if (!forked_in("_launch", "popen_fork.py")) unblock_interrupt();
        return;
    }
    if (!interrupt_blocked() || !forked_in("main", "forkserver.py")) return;
    const long pid = static_cast<long>(::getpid());
    py::module_::import("multiprocessing.util")
        .attr("register_after_fork")(fx::rt().module, py::cpp_function([pid](py::handle) { server_child_bootstrapped(pid); }));
#endif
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
    mask_forked_in_child();
    interrupt_forked_in_child();
    server_forked_in_child(calls_ran);
    if (unset_ran) unset_fixed_method(fx::module_attr("multiprocessing"));
    return py::none();
}

}  // namespace kv
