// fenrix_libs.morvane.transforms.karvel -- the process pool's fork server
//
// Under forkserver (the caller's choice, or the default where the platform's is
// fork, as Python 3.14 chooses: forking a process that runs threads, numpy's
// BLAS or onnxruntime, may deadlock the child) the workers are forked by a
// server process that runs none of the caller's work. A server started while a
// call runs imports this module (its name joins the preload list for the
// call; the caller's list is kept, and given back after the last call), so its
// workers start in milliseconds instead of importing the package (over a
// second each). That holds for the first server, for one started when the call
// finds the last one ended, and for one that multiprocessing's own pool thread
// starts in place of a server that ended during a call. A server that runs
// already is left as it is: its workers import the package themselves.
//
// The server is held through a pidfd (held.cpp) from the moment it is
// known to be this process's child and multiprocessing's server: its end is
// read off the pidfd, and it is signalled and reaped through it alone.
#include "pool.hpp"

#include <cerrno>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv {

namespace {
// This process's own state (GIL-guarded). A child forked from it starts with a
// copy, which names its parent's server and calls: it is dropped at the fork
// (an at-fork hook), or on first use where the fork ran none.
long state_owner = 0;
std::shared_ptr<Held> held;  // the fork server held; replaced when multiprocessing records another
int preload_calls = 0;       // the calls that run with the module preloaded
PyObject *caller_list = nullptr, *our_list = nullptr;  // the caller's preload list, and ours in its place
std::vector<int> retired;  // the alive pipes of servers forgotten, to be closed once no call runs

void own_state() {
    const long self = static_cast<long>(::getpid());
    if (state_owner == self) return;
    state_owner = self;
    held.reset();  // the child's copy of its parent's pidfd, left open (Held::own)
    retired.clear();  // the parent's numbers: not the child's to close
    preload_calls = 0;
    Py_CLEAR(caller_list);
    Py_CLEAR(our_list);
}

// multiprocessing's fork server object, or None where it is not the one this code knows
py::object fork_server() {
    py::object server = py::getattr(py::module_::import("multiprocessing.forkserver"), "_forkserver", py::none());
    if (server.is_none() || !py::hasattr(server, "_forkserver_pid") || !py::hasattr(server, "_lock")) return py::none();
    return server;
}

py::object recorded_pid(py::handle server) {
    return server.is_none() ? py::none() : py::object(server.attr("_forkserver_pid"));
}

bool same_pid(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    return fx::index(a) == fx::index(b);
}
}  // namespace

// ---------------------------------------------------------------- the preload list

void ServerPreload::add(py::handle method) {
    if (added_ || !fx::text_is(method, "forkserver")) return;
    own_state();
    py::object server = fork_server();
    if (server.is_none()) return;
    added_ = true;
    if (preload_calls++ > 0) return;  // an earlier call's list stands
    py::object found = py::getattr(server, "_preload_modules", py::none());
    if (!PyList_Check(found.ptr()) && !PyTuple_Check(found.ptr())) return;
    py::object name = fx::module_attr("__name__");
    if (fx::contains(found, name)) return;
    py::list wanted = fx::new_list(found);
    wanted.append(name);
    // kept before the list is set: whatever the setting raises, the caller's list goes back
    caller_list = found.inc_ref().ptr();
    our_list = wanted.inc_ref().ptr();
    server.attr("set_forkserver_preload")(wanted);
}

// the caller's list again once the last call ends, unless the caller set another meanwhile
void ServerPreload::restore() {
    if (!added_) return;
    added_ = false;
    own_state();
    if (--preload_calls > 0 || !caller_list) return;
    py::object found = py::reinterpret_steal<py::object>(caller_list);
    py::object ours = py::reinterpret_steal<py::object>(our_list);
    caller_list = our_list = nullptr;
    // the records are whole already: the list is given back a few times over should a call raise
    FirstError errors;
    errors.complete([&] {
        py::object server = fork_server();
        if (!server.is_none() && py::getattr(server, "_preload_modules", py::none()).is(ours))
            server.attr("set_forkserver_preload")(found);
    });
    errors.raise();
}

namespace {
// multiprocessing's resource tracker as this process inherited it at its fork:
// the number of the pipe to it and what that number named then (a child that
// closes its inherited descriptors, as a daemon does, may open its own files on
// that number, and multiprocessing would write its probe into one, or close it).
struct Inherited {
    long fd = -1;
    unsigned long long dev = 0, ino = 0;
} inherited_tracker;

py::object resource_tracker() {
    py::object tracker = py::module_::import("sys").attr("modules").attr("get")("multiprocessing.resource_tracker");
    return py::getattr(tracker, "_resource_tracker", py::none());
}

bool names(long fd, unsigned long long &dev, unsigned long long &ino) {
    struct stat st;
    if (fd < 0 || ::fstat(static_cast<int>(fd), &st) != 0) return false;
    dev = static_cast<unsigned long long>(st.st_dev), ino = static_cast<unsigned long long>(st.st_ino);
    return true;
}

void note_inherited_tracker() {
    inherited_tracker = Inherited{};
    py::object fd = py::getattr(resource_tracker(), "_fd", py::none());
    if (!PyLong_Check(fd.ptr())) return;
    Inherited noted;
    noted.fd = static_cast<long>(fx::index(fd));
    if (names(noted.fd, noted.dev, noted.ino)) inherited_tracker = noted;
}
}  // namespace

void drop_stale_tracker() {
    if (inherited_tracker.fd < 0) return;
    py::object tracker = resource_tracker();
    py::object fd = py::getattr(tracker, "_fd", py::none());
    unsigned long long dev = 0, ino = 0;
    if (!PyLong_Check(fd.ptr()) || fx::index(fd) != inherited_tracker.fd) {
        inherited_tracker = Inherited{};  // another tracker recorded since: this process's own
        return;
    }
    if (names(inherited_tracker.fd, dev, ino) && dev == inherited_tracker.dev && ino == inherited_tracker.ino) return;
    // the number names something else now: the record is forgotten, nothing
    // closed, and the next use starts a tracker of this process's own
    fx::with_scope(tracker.attr("_lock"), [&] {
        for (const char *field : {"_fd", "_pid"}) tracker.attr(field) = py::none();
    });
    inherited_tracker = Inherited{};
}

void server_forked_in_child(bool calls_ran) {
    note_inherited_tracker();
    if (state_owner != static_cast<long>(::getpid())) {
        // the lists of the parent's calls in flight: they run on in the parent alone
        py::object caller = py::reinterpret_borrow<py::object>(preload_calls > 0 ? caller_list : nullptr);
        py::object ours = py::reinterpret_borrow<py::object>(preload_calls > 0 ? our_list : nullptr);
        own_state();
        if (caller && ours) {
            py::object server = fork_server();
            if (!server.is_none() && py::getattr(server, "_preload_modules", py::none()).is(ours))
                server.attr("set_forkserver_preload")(caller);
        }
    }
    if (!calls_ran) return;
    // A call of another thread of the parent may have held multiprocessing's
    // locks over its fork server and resource tracker (a server's start takes a
    // second): that thread runs on in the parent alone, and the child's own
    // calls would wait for the locks forever. The forking thread holds neither
    // (the resource tracker's lock is reentrant: taken here, it was free).
    py::object modules = py::module_::import("sys").attr("modules");
    py::object forkserver = modules.attr("get")("multiprocessing.forkserver");
    py::object lock = py::getattr(py::getattr(forkserver, "_forkserver", py::none()), "_lock", py::none());
    if (!lock.is_none() && fx::truthy(lock.attr("locked")())) lock.attr("_at_fork_reinit")();
    py::object tracker = modules.attr("get")("multiprocessing.resource_tracker");
    lock = py::getattr(py::getattr(tracker, "_resource_tracker", py::none()), "_lock", py::none());
    if (lock.is_none()) return;
    if (fx::truthy(lock.attr("acquire")(false))) lock.attr("release")();
    else lock.attr("_at_fork_reinit")();
}

// ---------------------------------------------------------------- the server held

std::shared_ptr<Held> held_server(py::handle pid) {
    own_state();
    if (pid.is_none() || !held || held->pid() != static_cast<long>(fx::index(pid))) return nullptr;
    return held;
}

std::shared_ptr<Held> hold_server(py::handle pid_obj) {
    if (pid_obj.is_none()) return nullptr;
    if (auto h = held_server(pid_obj)) return h;
    held.reset();  // multiprocessing records another server: the old one is not ours to watch
    const long pid = static_cast<long>(fx::index(pid_obj));
    int error = 0;
    std::shared_ptr<Held> h = Held::open(pid, error);
    // A child of this process that has not been reaped keeps its pid. One that
    // runs is taken for multiprocessing's server by its command line, read while
    // the pidfd's process runs (where the system reaped a server, its pid may
    // name another child); one that ended unreaped is the server.
    if (!h || !h->is_child()) return nullptr;
    if (!h->ended() && !(runs_fork_server(pid) && !h->ended())) return nullptr;
    held = h;
    return h;
}

// ---------------------------------------------------------------- a server that ended or stopped serving
//
// A fork server whose loop ended (an EOFError in its descriptor exchange, where
// the caller ran out of descriptors mid-request) closes its listener and takes
// a while to exit; until it has, multiprocessing takes it for running, and
// every pool fails to connect. A server that ended since the last call may
// have been reaped by the system already (SIGCHLD ignored), and multiprocessing
// would ask after its pid, which may be another process's by then. A child
// forked from the caller finds its parent's server recorded, which is no child
// of its own. Each time the call forgets the server and starts a new one; only
// a server it holds is signalled, reaped, and its address removed.

bool forget_server(py::handle pid, bool stop) {
    py::object server = fork_server();
    if (server.is_none() || pid.is_none()) return false;
    bool forgot = false;
    fx::with_scope(server.attr("_lock"), [&] {
        if (!same_pid(server.attr("_forkserver_pid"), pid)) return;  // replaced meanwhile: the new one serves
        const long p = static_cast<long>(fx::index(pid));
        std::shared_ptr<Held> h = held_server(pid);
        // this process's own child: its alive pipe and address are this process's
        // (not a parent's, whose numbers a forked child may have reused)
        const bool ours = h || own_child(p);
        py::object alive = py::getattr(server, "_forkserver_alive_fd", py::none());
        py::object address = py::getattr(server, "_forkserver_address", py::none());
        const bool unlink =
            ours && !address.is_none() &&
            !fx::truthy(py::module_::import("multiprocessing.util").attr("is_abstract_socket_namespace")(address));
        // the record goes first: whatever a call below raises, multiprocessing
        // never closes that number again
        server.attr("_forkserver_alive_fd") = py::none();
        server.attr("_forkserver_address") = py::none();
        server.attr("_forkserver_pid") = py::none();
        if (h && held == h) held.reset();
        forgot = true;
        if (h) {
            if (stop) h->kill();
            if (h->wait_end(kEndWaitMs)) h->reap();
        } else if (ours) {
            // not held (no pidfd to be had): signalled and reaped only as a child
            // checked to be this process's own
            if (stop) kill_own_child(p);
            reap_own_child(p, stop ? kEndWaitMs : 0);
        }
        py::object os = py::module_::import("os");
        auto quietly = [](auto &&step) {
            try {
                step();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        };
        // closed once no call runs (close_forgotten): another thread's start may
        // have read the number already, to send it to the server
        if (ours && PyLong_Check(alive.ptr())) retired.push_back(static_cast<int>(fx::index(alive)));
        if (unlink) quietly([&] { os.attr("unlink")(address); });
    });
    return forgot;
}

void close_forgotten() {
    own_state();
    if (calls_in_flight() > 0) return;
    std::vector<int> fds;
    fds.swap(retired);
    for (int fd : fds) ::close(fd);
}

namespace {
// Whether a pool's start raised because its fork server no longer serves.
bool server_lost(const py::error_already_set &e) {
    return e.matches(PyExc_ConnectionError) || e.matches(PyExc_EOFError) || e.matches(PyExc_ChildProcessError);
}

// Whether the start's error was raised in multiprocessing's request to its
// fork server as it read the server's record outside its lock, which another
// thread changed meanwhile: a TypeError where another call forgot the server (a
// None for its address or pipe), an EBADF where multiprocessing itself, in
// another thread (a pool thread starting a worker in place of one that ended),
// found the server dead and closed its alive pipe as this start was about to
// send it. Not an error of the pool's own checks (a bad n_jobs).
bool read_forgotten(const py::error_already_set &e) {
    bool closed = false;
    if (e.matches(PyExc_OSError)) {
        py::object code = py::getattr(e.value(), "errno", py::none());
        closed = PyLong_Check(code.ptr()) && fx::index(code) == EBADF;
    }
    if (!closed && !e.matches(PyExc_TypeError)) return false;
    for (py::object tb = e.trace(); tb && !tb.is_none(); tb = tb.attr("tb_next")) {
        py::object code = tb.attr("tb_frame").attr("f_code");
        if (fx::text_is(code.attr("co_name"), "connect_to_new_process") &&
            fx::truthy(code.attr("co_filename").attr("endswith")("forkserver.py")))
            return true;
    }
    return false;
}

// A pool made apart from its start, so that the call holds it whatever its
// start raises: multiprocessing stops the workers it started there where an
// Exception raised, not where an interrupt did.
py::object new_pool() {
    py::object cls = py::module_::import("multiprocessing.pool").attr("Pool");
    return cls.attr("__new__")(cls);
}

void start_pool(py::handle pool, py::handle context, py::handle n_jobs, py::handle initializer, py::handle initargs) {
    try {
        pool.attr("__init__")(n_jobs, py::arg("initializer") = initializer, py::arg("initargs") = initargs,
                              py::arg("context") = context);
    } catch (py::error_already_set &) {
        // a start that raised before its first line: the pool's finalizer reads its state
        if (!py::hasattr(pool, "_state")) {
            try {
                pool.attr("_state") = py::module_::import("multiprocessing.pool").attr("INIT");
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
}
}  // namespace

void open_pool(py::handle context, py::handle method, py::handle n_jobs, py::handle initializer, py::handle initargs,
               ServerPreload &preload, py::object &pool, py::object &server_pid, bool &lost) {
    auto start = [&] {
        StartWithoutInterrupts quiet(method);
        pool = new_pool();
        start_pool(pool, context, n_jobs, initializer, initargs);
    };
    pool = py::none();
    server_pid = py::none();
    lost = false;
    drop_stale_tracker();
    if (!fx::text_is(method, "forkserver")) return start();
    py::object server = fork_server();
    py::object before = recorded_pid(server);
    if (!before.is_none()) {
        // a server that ended since the last call (only one held can be known to have)
        std::shared_ptr<Held> h = hold_server(before);
        if (h && h->ended()) forget_server(before, false);
    }
    preload.add(method);  // a server started now preloads the module
    py::object served = py::none();
    for (int tries = 1;; ++tries) {
        py::object tried = recorded_pid(server);
        try {
            start();
            served = tried;
            break;
        } catch (py::error_already_set &e) {
            // refused, or closed mid-request: a server that stopped serving, or
            // ended (killed, and its successor too, now and then); no child of
            // this process: a server the system reaped, or a parent's. Or the
            // server's record changed under multiprocessing's read of it outside
            // its lock: another call's thread forgot it (a None for its address or
            // pipe), or another thread of multiprocessing's found it dead and
            // closed its pipe (EBADF) as this start sent it.
            py::object now = recorded_pid(server);
            if (!server_lost(e) && !(read_forgotten(e) && (now.is_none() || !same_pid(now, tried)))) throw;
            // the worker whose start met it is held by the error's frames alone,
            // with its pipes: they go now, not when the collector runs
            py::module_::import("traceback").attr("clear_frames")(e.trace());
            // the server met is forgotten where it ended, or where it is still the
            // one the start tried (a server another call's thread put in its
            // place meanwhile serves on)
            py::object met = recorded_pid(server);
            {
                // the pool that met it ends first (its pipes, any worker it started)
                Workers failed(pool, method, py::none());
                FirstError ended;
                shut(pool, failed, ended);
                ended.raise();
            }
            if (same_pid(met, tried)) {
                forget_server(met, true);
            } else if (!met.is_none()) {
                // a server started during the start: the one that failed it is ending
                // (its pipes close a moment before it ends); one that serves on was
                // another thread's
                std::shared_ptr<Held> h = hold_server(met);
                const long p = static_cast<long>(fx::index(met));
                if (h ? h->wait_end(kServerEndGraceMs) : own_child_ends(p, kServerEndGraceMs)) forget_server(met, false);
            }
            if (tries == kStartTries) {
                server_pid = met;
                lost = true;
                throw;
            }
        }
    }
    server_pid = recorded_pid(server);
    hold_server(server_pid);
    // forgotten since by another thread's call, as it ended: the one the start
    // found, where it found one
    if (server_pid.is_none()) server_pid = served;
}

}  // namespace kv
