// fenrix_libs.morvane.transforms.karvel -- the process pool's watch over its workers
//
// Pool.map waits forever for the tasks of a worker that ended (a column
// function calling os._exit, a crash in native code, the out-of-memory killer).
// The call waits on its result a short while at a time and looks at the
// sentinels of every worker the pool started: a worker of a pool without
// maxtasksperchild never ends on its own before the pool does, so any end is a
// death, also in the initializer (where the pool would start workers again and
// again). The call then fails, naming the transform and how the worker ended.
// However a call ends, its workers are stopped and the pool's pipes and the
// workers' sentinels are closed before it returns or raises: what a dead or
// killed worker leaves in the pool's queues is met here, and nowhere else.
#include "pool.hpp"

namespace kv {

namespace {
constexpr double kSendGraceSeconds = 1.0;  // the longest a live worker takes to finish sending a result
}  // namespace

Workers::Workers(py::handle pool) : pool_(pool) { look(); }

py::object Workers::ended() {
    py::tuple workers = all();
    py::list sentinels;
    for (py::handle w : workers) sentinels.append(w.attr("sentinel"));
    py::object ready = py::module_::import("multiprocessing.connection").attr("wait")(sentinels, 0);
    for (size_t i = 0; i < workers.size(); ++i)
        if (fx::contains(ready, sentinels[i])) return workers[i];
    return py::none();
}

py::tuple Workers::all() {
    look();
    return fx::snapshot(seen_);
}

void Workers::look() {
    for (py::handle w : fx::snapshot(pool_.attr("_pool"))) {
        bool known = false;
        for (py::handle s : seen_) known = known || s.is(w);  // identities only: no host code runs
        if (!known) seen_.append(w);
    }
}

namespace {
// A lock of the pool's queues made free: ours released, or a dead worker's
// (every worker has ended by now, so a lock that is not free is a dead one's).
void free_lock(py::handle lock, bool ours) {
    if (lock.is_none()) return;
    if (!ours) lock.attr("acquire")(false);
    lock.attr("release")();
}

// A worker killed while it reads a task can leave the rest of the message in
// the task pipe, and terminate's own drain of the pipe would unpickle what
// follows as a message (an EOFError, or a wait for bytes that never come).
// With every worker dead, the bytes are thrown away unread until the pool's
// task thread has ended (it ends once the worker thread has, after sending
// each worker a last None; `tasks_end` tells that the worker thread has ended),
// and then the rest: terminate finds the pipe empty.
void drop_tasks(py::handle pool, bool tasks_end) {
    py::object reader = py::getattr(py::getattr(pool, "_inqueue", py::none()), "_reader", py::none());
    if (reader.is_none()) return;
    py::object tasks = py::getattr(pool, "_task_handler", py::none());
    py::object read = py::module_::import("os").attr("read");
    py::object fd = reader.attr("fileno")();
    auto drop = [&] {
        // the caller holds the pipe's write end: it is never at its end
        while (fx::truthy(reader.attr("poll")(0)))
            if (fx::length(read(fd, 1 << 16)) == 0) return;
    };
    while (tasks_end && !tasks.is_none() && fx::truthy(tasks.attr("is_alive")())) {
        drop();
        tasks.attr("join")(kPollSeconds);
    }
    drop();
}
}  // namespace

// The workers of a call that stops before its work is done (a worker ended, a
// candidate failed, an interrupt): the pool stops starting workers, they are
// killed, and the locks a dead worker may hold are freed, so that terminate
// cannot wait for them forever. An idle worker waits for its next task holding
// the task queue's read lock; a worker sending a result holds the result
// queue's write lock, and one killed then would leave part of a message in the
// pipe and the lock taken: the workers are killed while the caller holds it.
// (Pool.terminate kills workers that may be sending, and then waits for its
// task thread, which waits for that lock.) A worker killed while reading a
// task is met by drop_tasks.
void stop_workers(py::handle pool, Workers &workers) {
    if (workers.stopped) return;
    workers.stopped = true;
    py::object handler = py::getattr(pool, "_worker_handler", py::none());
    if (!handler.is_none()) {
        handler.attr("_state") = py::module_::import("multiprocessing.pool").attr("TERMINATE");
        pool.attr("_change_notifier").attr("put")(py::none());
        handler.attr("join")();
    }
    py::tuple all = workers.all();
    py::object wlock = py::getattr(py::getattr(pool, "_outqueue", py::none()), "_wlock", py::none());
    const bool held = !wlock.is_none() && fx::truthy(wlock.attr("acquire")(true, kSendGraceSeconds));
    for (py::handle w : all)
        if (w.attr("exitcode").is_none()) w.attr("kill")();
    for (py::handle w : all) w.attr("join")();
    free_lock(wlock, held);
    free_lock(py::getattr(py::getattr(pool, "_inqueue", py::none()), "_rlock", py::none()), false);
    drop_tasks(pool, !handler.is_none());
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

void shut(py::handle pool, Workers &workers, bool done) {
    if (!done || !workers.ended().is_none()) stop_workers(pool, workers);
    pool.attr("terminate")();
    pool.attr("join")();
    for (const char *queue : {"_inqueue", "_outqueue", "_change_notifier"}) {
        py::object q = py::getattr(pool, queue, py::none());
        if (!q.is_none() && py::hasattr(q, "close")) q.attr("close")();
    }
    for (py::handle w : workers.all()) w.attr("close")();
}

}  // namespace kv
