// fenrix_libs.morvane.transforms.karvel -- the end of a call's pool
//
// However a call ends (its work done, a worker dead, a candidate failed, an
// interrupt), its workers are killed before the pool's terminate, each of the
// pool's threads is told to end and waited for within a bound, and the pool's
// pipes and the workers' sentinels are closed before the call returns or
// raises: what a dead or killed worker leaves in the pool's queues is met
// here, and nowhere else. multiprocessing's own terminate would signal pids it
// no longer holds and wait for its threads without a bound. A wait that passes
// its bound stops the pool by force; a later call finishes it once no thread
// of the pool runs.
#include "pool.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace kv {

namespace {
constexpr double kSendGraceSeconds = 1.0;  // the longest a live worker takes to finish sending a result

bool alive(py::handle thread) { return !thread.is_none() && fx::truthy(thread.attr("is_alive")()); }

// Whether a thread of the pool has nothing left to run: none, not started (a
// pool whose start raised), or ended.
bool thread_done(py::handle thread) {
    if (thread.is_none()) return true;
    py::object flag = py::getattr(py::getattr(thread, "_started", py::none()), "_flag", py::none());
    return flag.ptr() == Py_False || thread_ended(thread);
}

// Waits until done() (each round first runs `round`, where given), `seconds`
// at most as Workers::deadline cuts them (not while `uncut` says so), looking
// every few milliseconds with the GIL released; the main thread's Python signal
// handlers run between looks (the call's own records a SIGINT, which cuts the
// wait). No host code of Python runs for a look. Answers whether done() came true.
bool wait_for(Workers &workers, double seconds, const std::function<bool()> &done,
              const std::function<void()> &round = nullptr, const std::function<bool()> &uncut = nullptr) {
    const double start = now_seconds();
    bool held_up = false;  // the cut was held off meanwhile
    for (;;) {
        if (round) round();
        if (done()) {
            // the rest of the end has its cut from here: the time it was held off is not its own
            if (held_up) workers.interrupted(true);
            return true;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (interrupt_recorded()) workers.interrupted();
        double until = workers.deadline(start, seconds);
        if (until < start + seconds && uncut && uncut()) until = start + seconds, held_up = true;
        if (now_seconds() >= until) return false;
        py::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Whether the pool's worker thread may start a worker: it maintains the pool
// (joins ended workers, then starts others: under forkserver perhaps a new
// fork server first, which the worker's start waits for as it loads its
// modules, a second or more), or runs its own loop's code, about to. What it
// starts then would outlive the call that gave it up. Once it waits for news
// of its workers, or is past its loop, it reads the state the call set and
// starts none. Read off the thread's frames (no host code of Python runs).
bool may_start_workers(py::handle thread) {
    py::object ident = py::getattr(thread, "_ident", py::none());
    if (ident.is_none()) return false;
    py::object frame = py::module_::import("sys").attr("_current_frames")().attr("get")(ident);
    for (int depth = 0; !frame.is_none() && depth < 64; ++depth, frame = frame.attr("f_back")) {
        py::object name = frame.attr("f_code").attr("co_name");
        if (fx::text_is(name, "_maintain_pool") || fx::text_is(name, "_repopulate_pool_static")) return true;
        if (fx::text_is(name, "_handle_workers")) return depth == 0;
    }
    return false;
}
}  // namespace

void close_connection(py::handle connection) {
    py::object handle = py::getattr(connection, "_handle", py::none());
    if (!PyLong_Check(handle.ptr())) {
        // not the Connection this code knows: its own close
        if (!handle.is_none() && py::hasattr(connection, "close")) connection.attr("close")();
        return;
    }
    const int fd = static_cast<int>(fx::index(handle));
    connection.attr("_handle") = py::none();
#if defined(__unix__) || defined(__APPLE__)
    ::close(fd);
#endif
}

namespace {
py::object pool_thread(py::handle pool, const char *name) { return py::getattr(pool, name, py::none()); }

// The pool's worker thread stopped, as terminate first stops it, so that it
// starts no worker again; false where the pool has none. Its last word to the
// task thread is then said again: a worker thread that died (its fork server
// ended and refused it a new worker) never said it, and the task thread, and
// terminate after it, would wait for it forever. A second one is never read.
// (A pool whose start raised may have the thread made and never started.)
// The thread may be starting a fork server: its end is waited for that long.
bool stop_worker_thread(py::handle pool, Workers &workers) {
    py::object handler = pool_thread(pool, "_worker_handler");
    if (handler.is_none()) return false;
    if (alive(handler)) {
        handler.attr("_state") = py::module_::import("multiprocessing.pool").attr("TERMINATE");
        pool.attr("_change_notifier").attr("put")(py::none());
        // an interrupt does not cut the wait while the thread may start a worker
        // (and perhaps a fork server): what it starts then would outlive the call
        if (!wait_for(workers, kWorkerThreadEndSeconds, [&] { return thread_done(handler); }, nullptr,
                      [&] { return may_start_workers(handler); }))
            workers.stuck_on("worker");
    }
    py::object tasks = py::getattr(pool, "_taskqueue", py::none());
    if (!tasks.is_none()) tasks.attr("put")(py::none());
    return true;
}

// A lock of the pool's queues made free: ours released, or a dead worker's
// (every worker has ended by now, so a lock that is not free is a dead one's).
void free_lock(py::handle lock, bool ours) {
    if (lock.is_none()) return;
    if (!ours) lock.attr("acquire")(false);
    lock.attr("release")();
}

// The descriptor of a Connection of multiprocessing's, or -1 where it is not
// the Connection this code knows (or it is closed).
int connection_fd(py::handle connection) {
    py::object handle = py::getattr(connection, "_handle", py::none());
    return PyLong_Check(handle.ptr()) ? static_cast<int>(fx::index(handle)) : -1;
}

// What a pool pipe's reading end holds, thrown away unread (the caller holds
// the write end too: the pipe is never at its end). No host code runs for it,
// so that the rounds of a wait cost nothing but the reads.
void drain(py::handle reader) {
    if (reader.is_none() || py::getattr(reader, "_handle", py::none()).is_none()) return;  // none, or closed
#if defined(__unix__) || defined(__APPLE__)
    const int own = connection_fd(reader);
    if (own >= 0) {
        static char bytes[1 << 16];
        for (;;) {
            struct pollfd p = {own, POLLIN, 0};
            int r;
            do r = ::poll(&p, 1, 0);
            while (r < 0 && errno == EINTR);
            if (r <= 0 || (p.revents & POLLNVAL)) return;
            ssize_t n;
            do n = ::read(own, bytes, sizeof bytes);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return;
        }
    }
#endif
    py::object read = py::module_::import("os").attr("read");
    py::object fd = reader.attr("fileno")();
    while (fx::truthy(reader.attr("poll")(0)))
        if (fx::length(read(fd, 1 << 16)) == 0) return;
}

// Whether a pipe's writing end takes a small message now (a sentinel) without waiting.
bool takes_small_message(py::handle writer) {
#if defined(__unix__) || defined(__APPLE__)
    const int fd = connection_fd(writer);
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLOUT);
#else
    return true;
#endif
}

// The pool's result thread has ended (or never ran): nothing reads the result pipe.
bool results_unread(py::handle pool) { return thread_done(pool_thread(pool, "_result_handler")); }

// A worker killed while it reads a task can leave the rest of the message in
// the task pipe, and terminate's own drain of the pipe would unpickle what
// follows as a message (an EOFError, or a wait for bytes that never come).
// With every worker dead, the bytes are thrown away unread until the pool's
// task thread has ended (it ends once the worker thread has, after sending
// the result thread and each worker a last None; `tasks_end` tells that the
// worker thread has ended), and then the rest: terminate finds the pipe empty.
// Where the result thread died, the result pipe that none reads is emptied
// too: the task thread's last None waits there on a full pipe.
void drop_tasks(py::handle pool, Workers &workers, bool tasks_end) {
    py::object reader = py::getattr(py::getattr(pool, "_inqueue", py::none()), "_reader", py::none());
    if (reader.is_none()) return;
    py::object results = py::getattr(py::getattr(pool, "_outqueue", py::none()), "_reader", py::none());
    py::object tasks = pool_thread(pool, "_task_handler");
    if (tasks_end && !thread_done(tasks)) {
        auto round = [&] {
            drain(reader);
            if (results_unread(pool)) drain(results);
        };
        if (!wait_for(workers, kEndWaitSeconds, [&] { return thread_done(tasks); }, round)) workers.stuck_on("task");
    }
    drain(reader);
}

// Where the pool's result thread ended, nothing reads the results any more:
// terminate would take the tasks still waiting for theirs for a fault of its
// own (an AssertionError, its threads left running), and its last word to that
// thread would wait on a full pipe. The tasks are forgotten and the pipe
// emptied (every worker has ended by now).
void drop_results(py::handle pool) {
    if (!results_unread(pool)) return;
    py::object cache = py::getattr(pool, "_cache", py::none());
    if (PyDict_Check(cache.ptr())) PyDict_Clear(cache.ptr());
    drain(py::getattr(py::getattr(pool, "_outqueue", py::none()), "_reader", py::none()));
}

// The pool's result thread told to end, as terminate tells it, and its end
// waited for within a bound (terminate waits for it without one); then its
// tasks are forgotten and its pipe emptied. A result thread that does not read
// (its pipe full) is not sent its last word: the wait's bound meets it.
void end_result_thread(py::handle pool, Workers &workers) {
    py::object results = pool_thread(pool, "_result_handler");
    if (!thread_done(results)) {
        results.attr("_state") = py::module_::import("multiprocessing.pool").attr("TERMINATE");
        py::object outqueue = py::getattr(pool, "_outqueue", py::none());
        if (takes_small_message(py::getattr(outqueue, "_writer", py::none()))) outqueue.attr("put")(py::none());
        if (!wait_for(workers, kEndWaitSeconds, [&] { return thread_done(results); })) workers.stuck_on("result");
    }
    drop_results(pool);
}
}  // namespace

// The workers of a call, stopped before the pool's terminate, whether its work
// is done or not (a worker ended, a candidate failed, an interrupt): the pool
// stops starting workers, they are killed, and the locks a dead worker may hold
// are freed, so that terminate cannot wait for them forever. An idle worker
// waits for its next task holding the task queue's read lock; a worker sending
// a result holds the result queue's write lock, and one killed then would leave
// part of a message in the pipe and the lock taken: the workers are killed
// while the caller holds it, unless nothing reads that pipe any more (the
// result thread ended), where a sender waits on a full pipe for good.
// (Pool.terminate kills workers that may be sending, and then waits for its
// task thread, which waits for that lock.) A worker killed while reading a
// task is met by drop_tasks. Each step may be taken again: the workers count
// as stopped once the last one is through.
void stop_workers(py::handle pool, Workers &workers) {
    if (workers.stopped) return;
    const bool stopped_thread = stop_worker_thread(pool, workers);
    workers.server_ended();  // asked while the workers run
    py::object wlock = py::getattr(py::getattr(pool, "_outqueue", py::none()), "_wlock", py::none());
    if (!wlock.is_none() && !workers.wlock_held)
        workers.wlock_held = fx::truthy(results_unread(pool) ? wlock.attr("acquire")(false)
                                                              : wlock.attr("acquire")(true, workers.bound(kSendGraceSeconds)));
    workers.kill_all();
    if (!wlock.is_none()) {
        free_lock(wlock, workers.wlock_held);
        workers.wlock_held = false;
    }
    free_lock(py::getattr(py::getattr(pool, "_inqueue", py::none()), "_rlock", py::none()), false);
    drop_tasks(pool, workers, stopped_thread);
    drop_results(pool);
    workers.stopped = true;
}

namespace {
// The pools stopped by force (GIL-guarded), in the process that stopped them:
// the numbers of each one's pipes, each naming /dev/null until no thread of
// the pool runs, the pool itself and a watch over its workers (its worker
// thread may have started one as it was stopped). A record is shared: whoever
// looks at it holds it, since another thread's call may drop it from the list
// while this one waits or runs Python code; and while one call has it in hand
// (it parks the numbers, waits for the pool's threads or finishes it), the
// others pass it by: its numbers are closed once. The list is made apart and
// never freed at exit: its records hold host objects.
struct Stopped {
    Stopped(long owner, py::handle pool) : owner(owner), pool(pool.inc_ref().ptr()) {}
    ~Stopped() {
        watch.reset();  // it borrows the pool
        Py_XDECREF(pool);
    }
    Stopped(const Stopped &) = delete;
    Stopped &operator=(const Stopped &) = delete;

    long owner;
    std::vector<int> fds;
    PyObject *pool;                  // a reference of its own
    std::unique_ptr<Workers> watch;  // over the pool, which this record holds
    bool waited = false;             // a call waited for its threads once
    bool busy = false;               // a call has it in hand
};
std::vector<std::shared_ptr<Stopped>> &stopped_pools = *new std::vector<std::shared_ptr<Stopped>>();

// A record in hand for a scope, whatever it raises.
class InHand {
  public:
    explicit InHand(Stopped &s) : s_(s) { s_.busy = true; }
    ~InHand() { s_.busy = false; }
    InHand(const InHand &) = delete;
    InHand &operator=(const InHand &) = delete;

  private:
    Stopped &s_;
};

void drop_stopped(const std::shared_ptr<Stopped> &s) {
    auto at = std::find(stopped_pools.begin(), stopped_pools.end(), s);
    if (at != stopped_pools.end()) stopped_pools.erase(at);
}

bool threads_done(py::handle pool) {
    for (const PoolThread &thread : kPoolThreads)
        if (!thread_done(pool_thread(pool, thread.attr))) return false;
    return true;
}

// The pool stopped by force: a wait of its end passed its bound, and what is
// left is left to end on its own. multiprocessing waits for nothing of it any
// more (its terminate, which would wait for the threads without a bound, is
// not run; the pool reads as ended), its threads are told to end, every worker
// is killed, and its pipes are closed: a thread blocked on one meets its end
// (a worker holds none any more), and a worker its worker thread starts from
// now on is sent /dev/null for them and ends. A thread may still hold a number
// of them between its reads, so each number names /dev/null, not another file
// opened meanwhile, until no thread of the pool runs; then a later call kills
// what the pool's worker thread started after the look here, closes the
// workers' sentinels and the numbers (finish_stopped_pools).
void stop_by_force(py::handle pool, Workers &workers) {
    FirstError errors;
    py::object terminated = py::module_::import("multiprocessing.pool").attr("TERMINATE");
    errors.run([&] {
        pool.attr("_state") = terminated;
        py::object finalizer = py::getattr(pool, "_terminate", py::none());
        if (!finalizer.is_none()) finalizer.attr("cancel")();
    });
    for (const PoolThread &t : kPoolThreads)
        errors.run([&] {
            py::object thread = pool_thread(pool, t.attr);
            if (!thread_done(thread)) thread.attr("_state") = terminated;
        });
#if defined(__unix__) || defined(__APPLE__)
    errors.run([&] {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        // kept before any number is parked: whatever a call below raises, each parked one is closed in time
        std::shared_ptr<Stopped> record;
        try {
            record = std::make_shared<Stopped>(static_cast<long>(::getpid()), pool);
            record->watch = std::make_unique<Workers>(pool, workers.method(), workers.server_pid());
            stopped_pools.push_back(record);
        } catch (...) {
            ::close(null);
            throw;
        }
        InHand in_hand(*record);
        try {
            // room for every end first: a number parked is recorded without allocating
            record->fds.reserve(6);
            for (const char *queue : {"_inqueue", "_outqueue", "_change_notifier"}) {
                py::object q = py::getattr(pool, queue, py::none());
                for (const char *end : {"_reader", "_writer"}) {
                    py::object c = py::getattr(q, end, py::none());
                    const int fd = connection_fd(c);
                    if (fd < 0) continue;
                    c.attr("_handle") = py::none();  // multiprocessing's own calls raise from now on
                    if (::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);  // the pipe's end closed either way
                    else record->fds.push_back(fd);
                }
            }
        } catch (...) {
            ::close(null);
            throw;
        }
        ::close(null);
    });
#endif
    errors.run([&] { workers.kill_all(); });
    errors.raise();
}

#if defined(__unix__) || defined(__APPLE__)
// A stopped pool finished, where no thread of it runs (`wait`: they are waited
// for first, once); answers whether it is. Each step is marked done before the
// next call into Python, so that the record stays whole whatever a call raises
// (Ctrl-C, a MemoryError): the finishing is taken again, by the call's end or a
// later call, and nothing is closed twice.
bool finish_stopped(Stopped &stopped, bool wait) {
    py::handle pool(stopped.pool);
    if (!threads_done(pool) && wait && !stopped.waited) {
        // once, each thread as long as a call's end gives it (Ctrl-C cuts
        // it): a thread that does not end by then is looked at by later
        // calls, not waited for
        stopped.waited = true;
        for (const PoolThread &t : kPoolThreads) {
            py::object thread = pool_thread(pool, t.attr);
            if (!wait_for(*stopped.watch, t.end_seconds, [&] { return thread_done(thread); })) break;
        }
    }
    if (!threads_done(pool)) return false;
    // what the call's end would have done: any worker its worker thread
    // started after the stop looked killed and its end taken, the workers'
    // sentinels closed, its tasks forgotten; then the pipes' numbers go
    Workers &watch = *stopped.watch;
    watch.kill_all();
    if (watch.stuck) {
        // a worker whose end was not read cannot be closed: a later call looks again
        watch.stuck = nullptr;
        return false;
    }
    py::tuple all = watch.all();
    // nothing is read off a closed process object: the closes, taken again, are all that is left
    watch.closed = true;
    FirstError errors;
    for (py::handle w : all) errors.run([&] { w.attr("close")(); });
    errors.raise();
    py::object cache = py::getattr(pool, "_cache", py::none());
    if (PyDict_Check(cache.ptr())) PyDict_Clear(cache.ptr());
    std::vector<int> fds;
    fds.swap(stopped.fds);
    for (int fd : fds) ::close(fd);
    return true;
}
#endif
}  // namespace

void finish_stopped_pools(bool wait) {
#if defined(__unix__) || defined(__APPLE__)
    const long self = static_cast<long>(::getpid());
    // the records as they are now: the calls into Python below let other
    // threads' calls add records and drop them meanwhile
    const std::vector<std::shared_ptr<Stopped>> records = stopped_pools;
    // each pool finished whatever another's finishing raised; a record is
    // dropped only once its pool is finished
    FirstError errors;
    for (const std::shared_ptr<Stopped> &record : records) {
        // a forked child's copy names its parent's numbers and processes: dropped, nothing closed
        if (record->owner != self) {
            drop_stopped(record);
            continue;
        }
        if (record->busy) continue;  // another call has it in hand
        errors.run([&] {
            InHand in_hand(*record);
            if (finish_stopped(*record, wait)) drop_stopped(record);
        });
    }
    errors.raise();
#else
    (void)wait;
#endif
}

namespace {
// What the pool's terminate left undone, where it did not run to its end (an
// interrupt in it, or a pool whose start raised before terminate was set up;
// terminate runs once): each of the pool's threads told to end, with every
// worker ended and the locks free, and its end waited for within a bound.
// Then, however terminate ended, the workers' ends taken and the pool's pipes
// and the workers' sentinels closed at once: a failed call's traceback would
// hold them until the collector runs. Where a thread did not end, nothing is
// closed here: the pool is stopped by force.
void finish(py::handle pool, Workers &workers) {
    if (workers.stuck) return;
    py::object terminated = py::module_::import("multiprocessing.pool").attr("TERMINATE");
    if (alive(pool_thread(pool, "_worker_handler"))) stop_worker_thread(pool, workers);
    py::object tasks = pool_thread(pool, "_task_handler");
    if (alive(tasks)) {
        tasks.attr("_state") = terminated;
        py::object queue = py::getattr(pool, "_taskqueue", py::none());
        if (!queue.is_none()) queue.attr("put")(py::none());
        drop_tasks(pool, workers, true);
    }
    end_result_thread(pool, workers);
    workers.kill_all();
    // a thread that still runs may hold a pipe's number: the pool is stopped by force instead
    for (const PoolThread &thread : kPoolThreads)
        if (!thread_done(pool_thread(pool, thread.attr))) workers.stuck_on(thread.name);
    if (workers.stuck) return;
    FirstError errors;
    // each pipe's end closed whatever its Connection's close would raise
    for (const char *queue : {"_inqueue", "_outqueue", "_change_notifier"}) {
        py::object q = py::getattr(pool, queue, py::none());
        if (q.is_none()) continue;
        for (const char *end : {"_reader", "_writer"}) {
            py::object c = py::getattr(q, end, py::none());
            if (!c.is_none()) errors.run([&] { close_connection(c); });
        }
    }
    py::tuple all = workers.all();
    workers.closed = true;
    for (py::handle w : all) errors.run([&] { w.attr("close")(); });
    errors.raise();
}

// A pool that ends by its own close and join: no task was sent, and each
// worker takes the pool's last None and ends (one not held is signalled by
// nothing). Its join is waited for within the bounds of the call's end.
void close_and_join(py::handle pool, Workers &workers) {
    pool.attr("close")();
    for (const PoolThread &t : kPoolThreads) {
        py::object thread = pool_thread(pool, t.attr);
        if (!wait_for(workers, t.end_seconds, [&] { return thread_done(thread); })) {
            workers.stuck_on(t.name);
            return;
        }
    }
    for (py::handle w : workers.all()) {
        w.attr("join")(workers.bound(kEndWaitSeconds));
        if (recorded_code(w).is_none()) {
            workers.stuck_on("worker process");
            return;
        }
    }
}

// The error of a pool stopped by force.
[[noreturn]] void raise_stopped_by_force(Workers &workers) {
    std::string what = workers.stuck;
    const bool process = what == "worker process";
    double seconds = kEndWaitSeconds;  // a worker's end, as its join is given
    for (const PoolThread &t : kPoolThreads)
        if (what == t.name) seconds = t.end_seconds;
    py::object head = workers.transform ? py::object(fx::cat(pool_label(workers.transform), ": ")) : py::str("");
    py::object waited = process ? py::object(py::str("a worker's end as its process pool reads it"))
                                : py::object(fx::cat("its process pool's ", py::str(what), " thread"));
    py::object when = workers.stuck_by_interrupt
                          ? py::object(py::str(process ? " had not come when the call was interrupted"
                                                       : " had not ended when the call was interrupted"))
                          : py::object(fx::cat(process ? " did not come within " : " did not end within ",
                                               py::int_(static_cast<long>(seconds)), " s of the call's end"));
    fx::raise_with(PyExc_RuntimeError,
                   fx::cat(head, waited, when, " (start method ", fx::text_repr(workers.method()),
                           "); the pool was stopped by force: its workers killed, its pipes closed."));
}
}  // namespace

void shut(py::handle pool, Workers &workers, FirstError &errors) {
    // an interrupt that ends the call cuts every wait below (Workers::bound)
    if (errors.interrupted()) workers.interrupted();
    // Every worker ends before the pool's terminate, which then signals none of
    // them by its pid, nor waits for a lock a killed one held: they are killed
    // through their pidfds, idle or not (terminate would have sent them SIGTERM).
    // Its threads end before it too, each within a bound: terminate waits for
    // them without one.
    errors.complete([&] {
        if (workers.closing) close_and_join(pool, workers);
        else stop_workers(pool, workers);
    });
    if (!workers.stuck) errors.complete([&] { end_result_thread(pool, workers); });
    if (!workers.stuck && py::hasattr(pool, "_terminate")) errors.complete([&] { pool.attr("terminate")(); });
    // A fork server that ended (or is ending) meanwhile closed the sentinels of
    // workers that run on, and terminate took them for ended: whatever still
    // runs is killed, and its end waited for. None outlives the call.
    errors.complete([&] { finish(pool, workers); });
    if (workers.stuck) {
        errors.run([&] { stop_by_force(pool, workers); });
        errors.run([&] { raise_stopped_by_force(workers); });
    }
    errors.run([&] {
        if (!workers.server_ended()) return;
        // The server that ended is forgotten where it is held and multiprocessing
        // still records it: its descriptors go, and the next call starts a new one.
        // One that multiprocessing's pool thread started in its place meanwhile
        // preloads the module too: it is held from now on, and serves on.
        if (held_server(workers.server_pid())) forget_server(workers.server_pid(), false);
        py::object server =
            py::getattr(py::module_::import("multiprocessing.forkserver"), "_forkserver", py::none());
        py::object now = py::getattr(server, "_forkserver_pid", py::none());
        if (!now.is_none() && !held_server(now)) hold_server(now);
    });
}

}  // namespace kv
