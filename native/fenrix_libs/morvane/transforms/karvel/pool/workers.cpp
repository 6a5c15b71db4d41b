// fenrix_libs.morvane.transforms.karvel -- the process pool's watch over its workers
//
// Pool.map waits forever for the tasks of a worker that ended (a column
// function calling os._exit, a crash in native code, the out-of-memory killer).
// The call waits on its result a short while at a time and looks at the
// sentinels of every worker the pool started: a worker of a pool without
// maxtasksperchild never ends on its own before the pool does, so any end is a
// death, also in the initializer (where the pool would start workers again and
// again). The call then fails, naming the transform and how the worker ended.
// The records kept here serve the call's end too (ending.cpp), which kills
// every worker they hold and reads each one's end.
#include "pool.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <vector>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/ioctl.h>
#endif

namespace kv {

namespace {
constexpr double kKilledEndSeconds = 0.5;  // what a killed worker's end is given, whatever cut the end's waits
}  // namespace

// 3.13 and later: its handle; before: the lock its end releases
bool thread_ended(py::handle thread) {
    py::object flag = py::getattr(py::getattr(thread, "_started", py::none()), "_flag", py::none());
    if (flag.ptr() == Py_False) return false;  // not started yet: the pool starts it
    if (flag.ptr() == Py_True) {
        py::object handle = py::getattr(thread, "_handle", py::none());
        if (py::hasattr(handle, "is_done")) return fx::truthy(handle.attr("is_done")());
        py::object stopped = py::getattr(thread, "_is_stopped", py::none());
        if (stopped.ptr() == Py_True) return true;
        py::object lock = py::getattr(thread, "_tstate_lock", py::none());
        if (stopped.ptr() == Py_False && py::hasattr(lock, "locked")) return !fx::truthy(lock.attr("locked")());
    }
    return !fx::truthy(thread.attr("is_alive")());  // a thread of another make
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
// Whether each worker's sentinel is ready, without waiting.
std::vector<bool> sentinels_ready(const py::tuple &workers) {
    py::list sentinels;
    for (py::handle w : workers) sentinels.append(w.attr("sentinel"));
    py::object ready = py::module_::import("multiprocessing.connection").attr("wait")(sentinels, 0);
    std::vector<bool> out;
    for (py::handle s : sentinels) out.push_back(fx::contains(ready, s));
    return out;
}
}  // namespace

// ---------------------------------------------------------------- a worker's own process

py::object recorded_code(py::handle worker) {
    return py::getattr(py::getattr(worker, "_popen", py::none()), "returncode", py::none());
}

namespace {
// Whether a forkserver worker's sentinel holds its server's report of its end
// (ready with bytes), rather than the end of a server that ended (ready, empty).
bool end_reported(py::handle worker) {
#if defined(__unix__) || defined(__APPLE__)
    int bytes = 0;
    const int fd = static_cast<int>(fx::index(worker.attr("sentinel")));
    return ::ioctl(fd, FIONREAD, &bytes) != 0 || bytes > 0;
#else
    return true;
#endif
}
}  // namespace

bool Workers::Process::runs() const {
    if (held) return !held->ended();
    return child && recorded_code(worker).is_none() && !own_child_ended(pid);
}

bool Workers::Process::kill() {
    if (held) {
        const bool ran = !held->ended();
        const bool sent = held->kill();
        killed = killed || (ran && sent);
        return sent;
    }
    // without a pidfd, a child of the caller's own while it is checked to run unreaped
    if (!child || !recorded_code(worker).is_none() || own_child_ended(pid)) return child;
    killed = kill_own_child(pid);
    return killed;
}

void Workers::record_end(const Process &p) {
    if (by_server_ || !p.held || !p.held->ended() || p.held->is_child()) return;
    py::object popen = py::getattr(p.worker, "_popen", py::none());
    if (popen.is_none() || !py::getattr(popen, "returncode", py::none()).is_none()) return;
    // killed by this call, or an end whose code the system took with it
    popen.attr("returncode") = py::int_(p.killed ? -SIGKILL : 255);
}

// ---------------------------------------------------------------- the workers

void Workers::interrupted(bool again) {
    if (interrupted_at_ < 0 || again) interrupted_at_ = now_seconds();
}

void Workers::stuck_on(const char *what) {
    if (stuck) return;
    stuck = what;
    stuck_by_interrupt = interrupted_at_ >= 0;
}

double Workers::deadline(double start, double seconds) {
    if (interrupted_at_ < 0 && interrupt_recorded()) interrupted();
    if (interrupted_at_ < 0) return start + seconds;
    return std::min(start + seconds, interrupted_at_ + kInterruptedEndSeconds);
}

double Workers::bound(double seconds) {
    const double now = now_seconds();
    return std::max(0.0, deadline(now, seconds) - now);
}

Workers::Workers(py::handle pool, py::handle method, py::handle server_pid)
    : pool_(pool), method_(py::reinterpret_borrow<py::object>(method)), by_server_(fx::text_is(method, "forkserver")),
      server_pid_(py::reinterpret_borrow<py::object>(server_pid)), unheld_(py::none()) {
    if (by_server_) server_ = held_server(server_pid_);
}

py::object Workers::ended() {
    py::tuple workers = all();
    std::vector<bool> ready = sentinels_ready(workers);
    for (size_t i = 0; i < workers.size(); ++i)
        if (ready[i]) return workers[i];
    return py::none();
}

py::tuple Workers::all() {
    look();
    py::tuple out(processes_.size());
    for (size_t i = 0; i < processes_.size(); ++i) out[i] = processes_[i].worker;
    return out;
}

bool Workers::unheld_server_ended(int ms) const {
    if (server_ || server_pid_.is_none()) return false;
    const long pid = static_cast<long>(fx::index(server_pid_));
    return own_child_ended(pid) || (ms > 0 && own_child_ends(pid, ms));
}

bool Workers::server_ended() {
    if (server_ended_ || !by_server_) return server_ended_;
    if (server_ ? server_->ended() : unheld_server_ended(0)) return server_ended_ = true;
    if (closed) return false;
    // Only the server writes to a worker's sentinel: its report of the worker's
    // end, then the end of the pipe. A sentinel ready while its worker runs, or
    // ready with no report where none was read, was closed by a server that is
    // ending; its pidfd tells so a moment later (under load, later still).
    py::tuple workers = all();
    std::vector<bool> ready = sentinels_ready(workers);
    bool ended = false;
    for (size_t i = 0; i < workers.size(); ++i) {
        if (!ready[i]) continue;
        const Process &p = processes_[i];
        if ((p.held && p.runs()) || (!end_reported(workers[i]) && recorded_code(workers[i]).is_none())) ended = true;
    }
    return server_ended_ = server_ended_ || ended;
}

bool Workers::server_ended(py::handle dead) {
    if (server_ended() || !by_server_) return server_ended_;
    py::object code = dead.attr("exitcode");
    if (code.is_none() || fx::index(code) != 255) return false;
    // the code tells that their server ended; the one recorded serves on
    if (unserved()) return true;
    if (!server_) return server_ended_ = unheld_server_ended(kServerEndGraceMs);
    server_->wait_end(kServerEndGraceMs);
    return server_ended_ = server_->ended();
}

void Workers::kill_all() {
    if (closed) return;  // ended and joined before they were closed
    FirstError errors;
    errors.run([&] { look(); });
    // A forkserver worker's Process takes its server's end for its own and would
    // kill none whose server ended: each is killed through its pidfd. One that
    // could not be held is signalled by nothing, nor waited for while it runs.
    std::vector<char> ends(processes_.size(), 0);
    for (size_t i = 0; i < ends.size(); ++i)
        errors.run([&] { ends[i] = processes_[i].kill() || !processes_[i].worker.attr("exitcode").is_none(); });
    // a killed process ends within milliseconds: its end is given that much
    // however an interrupt cut the waits (it would be left unreaped)
    auto waited = [&](double seconds) { return std::max(bound(seconds), kKilledEndSeconds); };
    for (const Process &p : processes_)
        if (p.held) p.held->wait_end(static_cast<int>(1000 * waited(kEndWaitMs / 1000.0)));
    // multiprocessing reads each end (under forkserver, the server's report of
    // it): where it has not within the bound, the pool's terminate would wait for it
    for (size_t i = 0; i < ends.size(); ++i)
        errors.run([&] {
            record_end(processes_[i]);
            if (!ends[i]) return;
            processes_[i].worker.attr("join")(waited(kEndWaitSeconds));
            if (recorded_code(processes_[i].worker).is_none()) stuck_on("worker process");
        });
    errors.raise();
}

Workers::Process Workers::process_of(py::handle w) {
    Process p;
    p.worker = py::reinterpret_borrow<py::object>(w);
    p.pid = static_cast<long>(fx::index(w.attr("pid")));
    p.child = !by_server_;
    int error = 0;
    p.held = Held::open(p.pid, error);
    if (by_server_) {
        // A server reaps a worker before it reports its end: while the end is
        // not reported, the pid is still the worker's. A worker whose end was
        // reported before it was watched is not watched (its sentinel tells).
        // One whose server ended first ran on as an orphan: it is held while
        // the pidfd's process is a fork of a fork server that runs.
        if (sentinels_ready(py::make_tuple(w))[0]) {
            const bool server_gone = server_ ? server_->ended() : !end_reported(w);
            if (!server_gone || !p.held || p.held->ended() || !runs_fork_server(p.pid) || p.held->ended())
                p.held.reset();
        } else if (p.held && !served_ && !server_pid_.is_none()) {
            const long parent = parent_of(p.pid);
            served_ = !p.held->ended() && parent == static_cast<long>(fx::index(server_pid_));
        } else if (!p.held && unheld_.is_none()) {
            py::object os = py::module_::import("os");
            py::object oserror =
                py::module_::import("builtins").attr("OSError")(error, os.attr("strerror")(error));
            unheld_ = py::make_tuple(p.pid, oserror);
        }
    } else if (p.held && !p.held->is_child()) {
        p.held.reset();  // ended and reaped before it was seen: its pid may name another process
        p.child = false;
    }
    return p;
}

void Workers::look() {
    py::object pool = py::getattr(pool_, "_pool", py::none());  // none where the pool's start raised at once
    if (pool.is_none()) return;
    for (py::handle w : fx::snapshot(pool)) {
        bool known = false;
        for (const Process &p : processes_) known = known || p.worker.is(w);  // identities only: no host code runs
        if (!known) processes_.push_back(process_of(w));
    }
}

const char *pool_thread_ended(py::handle pool) {
    for (const PoolThread &thread : kPoolThreads) {
        py::object handler = py::getattr(pool, thread.attr, py::none());
        if (!handler.is_none() && thread_ended(handler)) return thread.name;
    }
    return nullptr;
}

bool short_of_workers(py::handle pool) {
    py::object list = py::getattr(pool, "_pool", py::none());
    py::object processes = py::getattr(pool, "_processes", py::none());
    // cannot fail: a list's size, and an int the pool was made with
    return PyList_Check(list.ptr()) && PyLong_Check(processes.ptr()) && PyList_GET_SIZE(list.ptr()) < fx::index(processes);
}

// "ended with exit code 3", "was killed by SIGKILL"
py::str how_it_ended(py::handle worker) {
    py::object code = worker.attr("exitcode");
    if (code.is_none()) return py::str("ended");
    const Py_ssize_t c = fx::index(code);
    if (c >= 0) return fx::cat("ended with exit code ", code);
    try {
        return fx::cat("was killed by ", py::module_::import("signal").attr("Signals")(-c).attr("name"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return fx::cat("was killed by signal ", py::int_(-c));
    }
}

}  // namespace kv
